#ifndef ULVARIX_MATH_HYBRIDDEVICEPOLICY_H_
#define ULVARIX_MATH_HYBRIDDEVICEPOLICY_H_

#include <utility>

#include "hebase/DeviceType.h"

namespace ulvarix {

class CTileTensor;
class HeContext;

/// Scope guard for hybrid device use: while it lives, a tile tensor sits on a
/// GPU and the context's default device is that GPU; on exit a tensor (the
/// same one, or the operation's output) returns to the first one's device and
/// the context's default device and hybrid flag are restored. Without hybrid
/// utilisation it only records the devices at entry.
class HybridDevicePolicy
{
public:
  HybridDevicePolicy(HeContext& he, CTileTensor& tensor);
  HybridDevicePolicy(HeContext& he, CTileTensor& tensor, CTileTensor& returnTensor);
  ~HybridDevicePolicy();
  HybridDevicePolicy(const HybridDevicePolicy&) = delete;
  HybridDevicePolicy& operator=(const HybridDevicePolicy&) = delete;

  void moveToGpu();
  void switchBackFromGpu();

private:
  HeContext& he;
  CTileTensor& tensor;
  CTileTensor& returnTensor;
  std::pair<DeviceType, int> originalTensorDevice;
  std::pair<DeviceType, int> originalDefaultDevice;
};

} // namespace ulvarix

#endif
