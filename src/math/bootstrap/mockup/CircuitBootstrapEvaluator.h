#ifndef SRC_MATH_BOOTSTRAP_MOCKUP_CIRCUITBOOTSTRAPEVALUATOR_H_
#define SRC_MATH_BOOTSTRAP_MOCKUP_CIRCUITBOOTSTRAPEVALUATOR_H_

#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace ulvarix {

class CircuitContext;

/// Records bootstraps as circuit nodes instead of running them.
class CircuitBootstrapEvaluator : public AbstractBootstrapEvaluator
{
  const CircuitContext& context;
  BootstrapConfig config;

public:
  CircuitBootstrapEvaluator(const CircuitContext& context, const BootstrapConfig& config);
  void bootstrap(CTile& c) const override;
  void bootstrapReal(CTile& c1, CTile& c2) const override;
  // Recorded with their bound, which a replay passes on to the back end that runs them.
  void bootstrapBounded(CTile& c, int boundBits) const override;
  void bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const override;
  // As the real back end would on a chain built for the context's requirement.
  int passCount(int boundBits) const override;
};

} // namespace ulvarix

#endif
