#ifndef ULVARIX_MATH_BOOTSTRAP_BOOTSTRAPEVALUATOR_H
#define ULVARIX_MATH_BOOTSTRAP_BOOTSTRAPEVALUATOR_H

#include "math/bootstrap/BootstrapConfig.h"

#include <memory>

namespace ulvarix {

class HeContext;
class CTile;
class AbstractBootstrapEvaluator;

// Bootstraps tiles through the implementation the context supplies.
class BootstrapEvaluator
{
public:
  BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config,
                     std::shared_ptr<AbstractBootstrapEvaluator> impl);

  // On SEAL_CKKS: correct for every value of the declared range, |x| < 2^integer bits, from the bootstrapping
  // minimum (chain index 1) or above, to an absolute error of about 2^-20 or less; from chain index 0 only
  // while the coefficients stay under 2^(integer bits - 9). With the secret key, an input outside raises.
  void bootstrap(CTile& c) const;
  // Two tiles of real values, with the range and precision of bootstrap.
  void bootstrapReal(CTile& c1, CTile& c2) const;
  void bootstrapMockup(CTile& c) const;

private:
  std::shared_ptr<AbstractBootstrapEvaluator> impl;
};

} // namespace ulvarix

#endif
