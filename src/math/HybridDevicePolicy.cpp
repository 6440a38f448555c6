/*
 * Moves a tile tensor to a randomly picked GPU on construction and brings a tensor back on
 * destruction. The devices recorded at the start drive the way back: each is compared with the
 * present one, so what was not moved is not touched.
 */
#include "math/HybridDevicePolicy.h"

#include <exception>
#include <iostream>

#include "hebase/HeContext.h"
#include "hebase/utils/MathUtils.h"
#include "math/CTileTensor.h"

namespace ulvarix {

HybridDevicePolicy::HybridDevicePolicy(HeContext& he, CTileTensor& tensor)
    : HybridDevicePolicy(he, tensor, tensor)
{}

HybridDevicePolicy::HybridDevicePolicy(HeContext& he, CTileTensor& tensor, CTileTensor& returnTensor)
    : he(he), tensor(tensor), returnTensor(returnTensor)
{
  moveToGpu();
}

HybridDevicePolicy::~HybridDevicePolicy()
{
  // A destructor that throws, above all during stack unwinding, ends the program, so a failure is
  // reported instead.
  try {
    switchBackFromGpu();
  } catch (const std::exception& e) {
    std::cerr << "HybridDevicePolicy: could not restore the devices: " << e.what() << std::endl;
  }
}

void HybridDevicePolicy::moveToGpu()
{
  // Recorded before the early return, because switchBackFromGpu compares against both records even
  // when nothing was moved.
  originalTensorDevice = tensor.getCurrentDevice();
  originalDefaultDevice = he.getDefaultDevice();
  if (!he.getHybridDeviceUtilization())
    return;
  int numGpus = he.getNumDevicesOfType(DEVICE_GPU);
  // Without a GPU the tensor stays where it is.
  if (originalTensorDevice.first != DEVICE_GPU && numGpus > 0)
    tensor.toDevice(DEVICE_GPU, MathUtils::randInt(0, numGpus - 1));
  std::pair<DeviceType, int> current = tensor.getCurrentDevice();
  if (current != originalDefaultDevice)
    he.setDefaultDevice(current.first, current.second, false);
}

void HybridDevicePolicy::switchBackFromGpu()
{
  if (returnTensor.getCurrentDevice() != originalTensorDevice)
    returnTensor.toDevice(originalTensorDevice.first, originalTensorDevice.second);
  if (he.getDefaultDevice() != originalDefaultDevice)
    he.setDefaultDevice(originalDefaultDevice.first, originalDefaultDevice.second, true);
}

} // namespace ulvarix
