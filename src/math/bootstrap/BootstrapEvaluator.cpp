/*
 * Forwards bootstrapping calls to an implementation object, once the constructor has refused the
 * contexts and settings it does not take. The implementation works on the caller's tiles in place,
 * and an error it throws reaches the caller unchanged.
 */
#include "math/bootstrap/BootstrapEvaluator.h"

#include "hebase/HeContext.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

#include <stdexcept>

using namespace std;

namespace ulvarix {

// The implementation is created before the checks of the other constructor run, so an error from
// its creation comes first.
BootstrapEvaluator::BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config)
    : BootstrapEvaluator(he, config, he.createAbstractBootstrapEvaluator(config))
{
}

BootstrapEvaluator::BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config,
                                       shared_ptr<AbstractBootstrapEvaluator> impl)
    : impl(std::move(impl))
{
  if (!he.getTraits().getSupportsCKKSBootstrapping())
    throw runtime_error("Expecting HeContext that supports CKKS Bootstrapping, and given " + he.getLibraryName() +
                        "-" + he.getSchemeName());
  // Of the four combinations of these two flags, only slot2coefViaFFT without coef2slotViaFFT is
  // refused.
  if (!config.coef2slotViaFFT && config.slot2coefViaFFT)
    throw runtime_error("!coef2slotViaFFT & slot2coefViaFFT not supported together");
}

void BootstrapEvaluator::bootstrap(CTile& c) const { impl->bootstrap(c); }

void BootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const { impl->bootstrapReal(c1, c2); }

void BootstrapEvaluator::bootstrapMockup(CTile& c) const { impl->bootstrapMockup(c); }

void BootstrapEvaluator::bootstrapBounded(CTile& c, int boundBits) const { impl->bootstrapBounded(c, boundBits); }

void BootstrapEvaluator::bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const
{
  impl->bootstrapRealBounded(c1, c2, boundBits);
}

int BootstrapEvaluator::passCount(int boundBits) const { return impl->passCount(boundBits); }

} // namespace ulvarix
