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
  // For the library's own tiles whose values it knows to lie in |x| < 2^boundBits, below the declared range
  // (bits: boundBits 1). On SEAL_CKKS one pass serves where that bound leaves room under the first prime,
  // two passes otherwise; with the secret key a value outside the bound raises. A boundBits of -1, or one at
  // or above the declared integer bits, bootstraps as bootstrap does.
  void bootstrapBounded(CTile& c, int boundBits) const;
  void bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const;
  // 1 or 2: the passes a bootstrap within |x| < 2^boundBits takes (-1: the declared range).
  int passCount(int boundBits = -1) const;

private:
  std::shared_ptr<AbstractBootstrapEvaluator> impl;
};

} // namespace ulvarix

#endif
