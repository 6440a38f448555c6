#include "hebase/mockup/TrackingCiphertext.h"

#include <iostream>

#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {

TrackingCiphertext::TrackingCiphertext(const TrackingContext& context)
    : AbstractCiphertext(context), trackingContext(context)
{}

std::streamoff TrackingCiphertext::save(std::ostream& stream) const
{
  std::streampos start = stream.tellp();
  BinIoUtils::writeInt32(stream, chainIndex);
  increaseOpCounter(RunStats::C_SAVE);
  return stream.tellp() - start;
}

std::streamoff TrackingCiphertext::load(std::istream& stream)
{
  std::streampos start = stream.tellg();
  chainIndex = BinIoUtils::readInt32(stream);
  increaseOpCounter(RunStats::C_LOAD);
  return stream.tellg() - start;
}

void TrackingCiphertext::toDevice(DeviceType type, int id)
{
  device = type;
  deviceId = id;
}

std::pair<DeviceType, int> TrackingCiphertext::getCurrentDevice() const { return {device, deviceId}; }

void TrackingCiphertext::increaseOpCounter(RunStats::OperationType type) const
{
  trackingContext.increaseOpCounter(type, getChainIndex(), device, 1);
}

void TrackingCiphertext::increaseRotationCounter(int rotation) const
{
  trackingContext.increaseRotationCounter(rotation, getChainIndex(), device);
}

} // namespace ulvarix
