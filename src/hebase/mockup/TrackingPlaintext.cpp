/*
 * Simulates a plaintext as a chain index and a device, with no encoded values. Saving and loading
 * pass just the index through the stream and report themselves to the context under the current
 * device.
 */
#include "hebase/mockup/TrackingPlaintext.h"

#include <iostream>

#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {

TrackingPlaintext::TrackingPlaintext(const TrackingContext& context)
    : AbstractPlaintext(context), trackingContext(context)
{}

std::streamoff TrackingPlaintext::save(std::ostream& stream) const
{
  std::streampos start = stream.tellp();
  BinIoUtils::writeInt32(stream, chainIndex);
  increaseOpCounter(RunStats::P_SAVE);
  return stream.tellp() - start;
}

std::streamoff TrackingPlaintext::load(std::istream& stream)
{
  std::streampos start = stream.tellg();
  chainIndex = BinIoUtils::readInt32(stream);
  // Counted after the assignment, so the load is recorded at the chain index just read, not at the
  // earlier one.
  increaseOpCounter(RunStats::P_LOAD);
  return stream.tellg() - start;
}

void TrackingPlaintext::toDevice(DeviceType type, int id)
{
  device = type;
  deviceId = id;
}

std::pair<DeviceType, int> TrackingPlaintext::getCurrentDevice() const { return {device, deviceId}; }

void TrackingPlaintext::increaseOpCounter(RunStats::OperationType type) const
{
  trackingContext.increaseOpCounter(type, getChainIndex(), device, 1);
}

} // namespace ulvarix
