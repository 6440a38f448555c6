/*
 * Supplies the behaviour a back end inherits unless it overrides it: the optional operations
 * throw, the bounded ones drop the bound and call the back end's unbounded operation, and the pass
 * count is 1. A separate guard refuses tiles at chain index 0 whose bound exceeds the limit
 * computed by BootstrapPasses.
 */
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

#include <cmath>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/bootstrap/BootstrapPasses.h"

namespace ulvarix {

// The device moves need CTile and live beside the simulation evaluators.

void AbstractBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  throw std::runtime_error("bootstrapReal not implemented");
}

void AbstractBootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  throw std::runtime_error("bootstrapMockup not implemented");
}

void AbstractBootstrapEvaluator::bootstrapBounded(CTile& c, int) const { bootstrap(c); }

// Throws too, unless the back end overrides bootstrapReal.
void AbstractBootstrapEvaluator::bootstrapRealBounded(CTile& c1, CTile& c2, int) const { bootstrapReal(c1, c2); }

int AbstractBootstrapEvaluator::passCount(int) const { return 1; }

void AbstractBootstrapEvaluator::checkChainIndex0(const CTile& c, int boundBits, const BootstrapConfig& config) const
{
  const int minChainIndex = he.getMinChainIndexForBootstrapping();
  if (c.getChainIndex() != 0 || minChainIndex < 1)
    return;
  HeConfigRequirement req = he.getHeConfigRequirement().withDefaultPrecisions();
  // The given config replaces the context's own because its flags decide whether the limit is
  // finite.
  req.bootstrapConfig = config;
  const int integerBits = req.integerPartPrecision;
  const bool declared = boundBits < 0 || boundBits >= integerBits;
  const double bound = std::ldexp(1.0, declared ? integerBits : boundBits);
  const double held = BootstrapPasses::chainIndex0Bound(req, c.holdsComplexData());
  // A bound exactly equal to the held limit is accepted.
  if (bound > held)
    throw std::runtime_error(
        BootstrapPasses::chainIndex0Refusal(bound, declared, held, c.holdsComplexData(), minChainIndex));
}

} // namespace ulvarix
