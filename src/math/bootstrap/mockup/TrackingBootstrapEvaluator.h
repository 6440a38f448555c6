#ifndef ULVARIX_MATH_BOOTSTRAP_MOCKUP_TRACKINGBOOTSTRAPEVALUATOR_H_
#define ULVARIX_MATH_BOOTSTRAP_MOCKUP_TRACKINGBOOTSTRAPEVALUATOR_H_

#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace ulvarix {

class TrackingContext;

/// Simulated bootstrapping of the counting contexts: raises the chain index
/// to the target and counts the operation, as a one-pass bootstrap where the
/// real back end would take one pass on a chain built for the context's
/// requirement.
class TrackingBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  TrackingBootstrapEvaluator(const TrackingContext& context, const BootstrapConfig& config);
  ~TrackingBootstrapEvaluator() override = default;

  void bootstrap(CTile& c) const override;
  void bootstrapReal(CTile& c1, CTile& c2) const override;
  void bootstrapBounded(CTile& c, int boundBits) const override;
  void bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const override;
  int passCount(int boundBits) const override;

  int getTargetChainIndex() const { return config.targetChainIndex; }

protected:
  void track(CTile& c, int boundBits) const;
  void trackReal(CTile& c1, CTile& c2, int boundBits) const;

private:
  void setTarget(CTile& c) const;

  const TrackingContext& context;
  BootstrapConfig config;
};

} // namespace ulvarix

#endif
