/*
 * Simulates bootstrapping by bookkeeping alone: the chain index is set to the target and an
 * operation counter goes up, while the values are left as they are. The bootstrap calls end in
 * track or trackReal, with -1 standing for no bound. Both check the chain index, move to the GPU
 * in hybrid mode, update, and then return each ciphertext to its earlier device.
 */
#include "math/bootstrap/mockup/TrackingBootstrapEvaluator.h"

#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/mockup/TrackingCiphertext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/BootstrapPasses.h"

namespace ulvarix {

TrackingBootstrapEvaluator::TrackingBootstrapEvaluator(const TrackingContext& context,
                                                       const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(context), context(context), config(config)
{
  always_assert(getHeContext().getTraits().getSupportsCKKSBootstrapping());
  int target = context.getChainIndexAfterBootstrapping();
  // The member is resolved here, not the parameter of the same name. If the context's target is 5,
  // a configured -1 becomes 5, 5 is accepted and 4 throws.
  if (this->config.targetChainIndex == -1)
    this->config.targetChainIndex = target;
  else if (this->config.targetChainIndex != target)
    throw std::invalid_argument("The given BootstrapConfig specifies a target chain index of " +
                                std::to_string(this->config.targetChainIndex) +
                                ", while the target chain index of the given HE context is " +
                                std::to_string(target));
}

void TrackingBootstrapEvaluator::setTarget(CTile& c) const
{
  TrackingCiphertext& tc = dynamic_cast<TrackingCiphertext&>(c.getImpl());
  // The field itself: nothing that a chain-index change triggers happens.
  tc.chainIndex = config.targetChainIndex;
}

void TrackingBootstrapEvaluator::bootstrap(CTile& c) const { track(c, -1); }

void TrackingBootstrapEvaluator::bootstrapBounded(CTile& c, int boundBits) const { track(c, boundBits); }

void TrackingBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const { trackReal(c1, c2, -1); }

void TrackingBootstrapEvaluator::bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const
{
  trackReal(c1, c2, boundBits);
}

int TrackingBootstrapEvaluator::passCount(int boundBits) const
{
  // The requirement, with this evaluator's configuration: the chain the real back end would build for it.
  HeConfigRequirement req = context.getHeConfigRequirement();
  // Changes the local copy only; the target chain index in config was already resolved by the
  // constructor.
  req.bootstrapConfig = config;
  return BootstrapPasses::passCount(req, boundBits);
}

void TrackingBootstrapEvaluator::track(CTile& c, int boundBits) const
{
  checkChainIndex0(c, boundBits, config);
  // The earlier device is returned even when no move happens, and the later switch back then does
  // nothing because the device type is unchanged.
  std::pair<DeviceType, int> previous = moveToGpuIfHybrid(c);
  const TrackingContext& tctx = dynamic_cast<const TrackingContext&>(getHeContext());
  TrackingCiphertext& tc = dynamic_cast<TrackingCiphertext&>(c.getImpl());
  tctx.addChainIndex(config.targetChainIndex);
  setTarget(c);
  // Counted before the switch back, while the ciphertext is still on the device the bootstrap is
  // simulated on.
  tc.increaseOpCounter(passCount(boundBits) == 1 ? RunStats::BOOTSTRAP_ONE_PASS : RunStats::BOOTSTRAP);
  switchBackFromGpuIfHybrid(c, previous);
}

void TrackingBootstrapEvaluator::trackReal(CTile& c1, CTile& c2, int boundBits) const
{
  if (!getHeContext().getTraits().supportsBootstrapReal)
    throw std::runtime_error("HE scheme does not support bootstrap optimization for two ciphertexts at once");
  // Both are checked before either is moved, so a refusal leaves neither on another device.
  checkChainIndex0(c1, boundBits, config);
  checkChainIndex0(c2, boundBits, config);
  std::pair<DeviceType, int> previous1 = moveToGpuIfHybrid(c1);
  std::pair<DeviceType, int> previous2 = moveToGpuIfHybrid(c2);
  const TrackingContext& tctx = dynamic_cast<const TrackingContext&>(getHeContext());
  tctx.addChainIndex(config.targetChainIndex);
  setTarget(c1);
  setTarget(c2);
  // One count for the pair, made on c1 alone.
  dynamic_cast<TrackingCiphertext&>(c1.getImpl())
      .increaseOpCounter(passCount(boundBits) == 1 ? RunStats::BOOTSTRAP_REAL_ONE_PASS : RunStats::BOOTSTRAP_REAL);
  // Each goes back to its own device, as the two may have started on different ones.
  switchBackFromGpuIfHybrid(c1, previous1);
  switchBackFromGpuIfHybrid(c2, previous2);
}

} // namespace ulvarix
