// The device moves of AbstractBootstrapEvaluator: they need CTile, which the
// abstract evaluator's own source does not see.

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace ulvarix {

std::pair<DeviceType, int> AbstractBootstrapEvaluator::moveToGpuIfHybrid(CTile& c) const
{
  std::pair<DeviceType, int> previous = c.getCurrentDevice();
  if (he.getHybridDeviceUtilization() && previous.first == DEVICE_CPU) {
    int n = he.getNumDevicesOfType(DEVICE_GPU);
    c.toDevice(DEVICE_GPU, MathUtils::randInt(0, n - 1));
  }
  return previous;
}

void AbstractBootstrapEvaluator::switchBackFromGpuIfHybrid(CTile& c, const std::pair<DeviceType, int>& previous) const
{
  if (c.getCurrentDevice().first == previous.first)
    return;
  always_assert(he.getHybridDeviceUtilization());
  c.toDevice(previous.first, previous.second);
}

} // namespace ulvarix
