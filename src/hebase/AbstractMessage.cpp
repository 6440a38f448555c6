/*
 * Prints a message's title and, for a context that supports GPUs, the device it is on, without
 * showing any slot values.
 */
#include "hebase/AbstractMessage.h"

#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"

using namespace std;

namespace ulvarix {

void AbstractMessage::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  UlvarixTimer timer("AbstractMessage::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AbstractMessage", title);
  if (he.getTraits().supports_gpu) {
    pair<DeviceType, int> device = getCurrentDevice();
    // Type and id are joined without a space, as in CPU0.
    out << "," << " current device=" << (device.first == DEVICE_CPU ? "CPU" : "GPU") << device.second;
  }
}

} // namespace ulvarix
