#ifndef ULVARIX_MATH_BOOTSTRAP_MOCKUP_TRACKINGBOOTSTRAPEVALUATOR_H_
#define ULVARIX_MATH_BOOTSTRAP_MOCKUP_TRACKINGBOOTSTRAPEVALUATOR_H_

#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace ulvarix {

class TrackingContext;

/// Simulated bootstrapping of the counting contexts: raises the chain index
/// to the target and counts the operation.
class TrackingBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  TrackingBootstrapEvaluator(const TrackingContext& context, const BootstrapConfig& config);
  ~TrackingBootstrapEvaluator() override = default;

  void bootstrap(CTile& c) const override;
  void bootstrapReal(CTile& c1, CTile& c2) const override;

  int getTargetChainIndex() const { return config.targetChainIndex; }

private:
  void setTarget(CTile& c) const;

  const TrackingContext& context;
  BootstrapConfig config;
};

} // namespace ulvarix

#endif
