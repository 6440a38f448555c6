#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/mockup/MockupContext.h"

namespace ulvarix {

MockupBootstrapEvaluator::MockupBootstrapEvaluator(const MockupContext& context, const BootstrapConfig& config)
    : TrackingBootstrapEvaluator(context, config)
{}

void MockupBootstrapEvaluator::bootstrap(CTile& c) const { bootstrapBounded(c, -1); }

void MockupBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const { bootstrapRealBounded(c1, c2, -1); }

void MockupBootstrapEvaluator::bootstrapBounded(CTile& c, int boundBits) const
{
  TimerSection t("MockupBootstrapEvaluator::bootstrap");
  if (c.isEmpty())
    throw std::runtime_error("MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
  track(c, boundBits);
  dynamic_cast<const MockupContext&>(getHeContext()).updateBsSeenValues(c.getImpl());
}

void MockupBootstrapEvaluator::bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const
{
  TimerSection t("MockupBootstrapEvaluator::bootstrapReal");
  if (c1.isEmpty() || c2.isEmpty())
    throw std::runtime_error("MockupBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  trackReal(c1, c2, boundBits);
  const MockupContext& mc = dynamic_cast<const MockupContext&>(getHeContext());
  mc.updateBsSeenValues(c1.getImpl());
  mc.updateBsSeenValues(c2.getImpl());
}

} // namespace ulvarix
