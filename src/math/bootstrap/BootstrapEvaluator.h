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

  void bootstrap(CTile& c) const;
  void bootstrapReal(CTile& c1, CTile& c2) const;
  void bootstrapMockup(CTile& c) const;

private:
  std::shared_ptr<AbstractBootstrapEvaluator> impl;
};

} // namespace ulvarix

#endif
