#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/mockup/MockupContext.h"

namespace ulvarix {

MockupBootstrapEvaluator::MockupBootstrapEvaluator(const MockupContext& context, const BootstrapConfig& config)
    : TrackingBootstrapEvaluator(context, config)
{}

void MockupBootstrapEvaluator::bootstrap(CTile& c) const
{
  TimerSection t("MockupBootstrapEvaluator::bootstrap");
  if (c.isEmpty())
    throw std::runtime_error("MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
  TrackingBootstrapEvaluator::bootstrap(c);
  dynamic_cast<const MockupContext&>(getHeContext()).updateBsSeenValues(c.getImpl());
}

void MockupBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  TimerSection t("MockupBootstrapEvaluator::bootstrapReal");
  if (c1.isEmpty() || c2.isEmpty())
    throw std::runtime_error("MockupBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  TrackingBootstrapEvaluator::bootstrapReal(c1, c2);
  const MockupContext& mc = dynamic_cast<const MockupContext&>(getHeContext());
  mc.updateBsSeenValues(c1.getImpl());
  mc.updateBsSeenValues(c2.getImpl());
}

} // namespace ulvarix
