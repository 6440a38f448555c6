#ifndef ULVARIX_MATH_BOOTSTRAP_MOCKUP_MOCKUPBOOTSTRAPEVALUATOR_H_
#define ULVARIX_MATH_BOOTSTRAP_MOCKUP_MOCKUPBOOTSTRAPEVALUATOR_H_

#include "math/bootstrap/mockup/TrackingBootstrapEvaluator.h"

namespace ulvarix {

class MockupContext;

/// Simulated bootstrapping of the mockup context: the values stay as they
/// are, and the largest of them is reported to the context's value watch.
class MockupBootstrapEvaluator : public TrackingBootstrapEvaluator
{
public:
  MockupBootstrapEvaluator(const MockupContext& context, const BootstrapConfig& config);
  ~MockupBootstrapEvaluator() override = default;

  void bootstrap(CTile& c) const override;
  void bootstrapReal(CTile& c1, CTile& c2) const override;
  void bootstrapBounded(CTile& c, int boundBits) const override;
  void bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const override;
};

} // namespace ulvarix

#endif
