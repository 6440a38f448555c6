#ifndef ULVARIX_HEBASE_DEVICETYPE_H
#define ULVARIX_HEBASE_DEVICETYPE_H

#include <utility>

namespace ulvarix {

// Where a tile is computed; paired with a device index.
enum DeviceType { DEVICE_CPU = 0, DEVICE_GPU = 1 };

using DeviceId = std::pair<DeviceType, int>;

} // namespace ulvarix

#endif
