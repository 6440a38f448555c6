#ifndef ULVARIX_HEBASE_DEVICETYPE_H
#define ULVARIX_HEBASE_DEVICETYPE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace ulvarix {

// Where a tile is computed; paired with a device index. Saved as an int32.
enum DeviceType : int32_t { DEVICE_CPU = 0, DEVICE_GPU = 1 };

// A device type read from saved input, refused unless it names one.
inline DeviceType deviceTypeOf(int32_t value)
{
  if (value != DEVICE_CPU && value != DEVICE_GPU)
    throw std::runtime_error("Invalid device type: " + std::to_string(value));
  return static_cast<DeviceType>(value);
}

using DeviceId = std::pair<DeviceType, int>;

} // namespace ulvarix

#endif
