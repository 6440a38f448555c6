#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

#include <stdexcept>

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

void AbstractBootstrapEvaluator::bootstrapRealBounded(CTile& c1, CTile& c2, int) const { bootstrapReal(c1, c2); }

int AbstractBootstrapEvaluator::passCount(int) const { return 1; }

} // namespace ulvarix
