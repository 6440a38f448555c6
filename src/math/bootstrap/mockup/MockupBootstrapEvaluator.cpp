/*
 * Simulates bootstrapping on mockup ciphertexts: it tests the slot values against the caller's
 * bound, lets the tracking base class update the chain index and counters, then reports the
 * ciphertext to the context. Calls without a bound pass -1, which turns the value test off. The
 * test comes first, so a value outside the bound throws before the chain index or a counter
 * changes.
 */
#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"

namespace ulvarix {

namespace {

// A bound below the declared integer bits is a promise the real back end refuses to bootstrap past.
void checkBound(const CTile& c, int boundBits)
{
  int integerBits = c.getHeContext().getHeConfigRequirement().integerPartPrecision;
  if (boundBits < 0 || (integerBits >= 0 && boundBits >= integerBits) || c.isEmpty())
    return;
  // With boundBits 3 the bound is 8: a part of 7.9 or -7.9 passes, 8 is refused.
  const long double bound = std::ldexp(1.0L, boundBits);
  // As the real back end's refusal: the bound, never a value nor where one lies.
  const auto& values = dynamic_cast<const MockupCiphertext&>(c.getImpl()).getRawVals();
  // Real and imaginary parts are tested separately, and the negated comparison also refuses NaN,
  // which is not less than anything.
  for (size_t i = 0; i < values.size(); ++i)
    if (!(std::fabs(values[i].real()) < bound && std::fabs(values[i].imag()) < bound))
      throw std::runtime_error("Bootstrapping input outside the bound its caller gave: a slot is not within |x| < 2^" +
                               std::to_string(boundBits) + ", the bound given");
}

} // namespace

MockupBootstrapEvaluator::MockupBootstrapEvaluator(const MockupContext& context, const BootstrapConfig& config)
    : TrackingBootstrapEvaluator(context, config)
{}

void MockupBootstrapEvaluator::bootstrap(CTile& c) const { bootstrapBounded(c, -1); }

void MockupBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const { bootstrapRealBounded(c1, c2, -1); }

void MockupBootstrapEvaluator::bootstrapBounded(CTile& c, int boundBits) const
{
  TimerSection t("MockupBootstrapEvaluator::bootstrap");
  // Needed here because checkBound returns quietly on an empty tile.
  if (c.isEmpty())
    throw std::runtime_error("MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
  checkBound(c, boundBits);
  track(c, boundBits);
  dynamic_cast<const MockupContext&>(getHeContext()).updateBsSeenValues(c.getImpl());
}

void MockupBootstrapEvaluator::bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const
{
  TimerSection t("MockupBootstrapEvaluator::bootstrapReal");
  if (c1.isEmpty() || c2.isEmpty())
    throw std::runtime_error("MockupBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  // Both are checked before either is touched.
  checkBound(c1, boundBits);
  checkBound(c2, boundBits);
  trackReal(c1, c2, boundBits);
  // trackReal counts the pair as one operation, but each ciphertext's values are reported on their
  // own.
  const MockupContext& mc = dynamic_cast<const MockupContext&>(getHeContext());
  mc.updateBsSeenValues(c1.getImpl());
  mc.updateBsSeenValues(c2.getImpl());
}

} // namespace ulvarix
