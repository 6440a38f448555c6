/*
 * Simulates a tile with no encrypted or encoded data behind it. Its work is reported to a context
 * held by reference, which must outlive the tile. Operations are counted under the index that
 * getChainIndex() reports, so they go in as -1 where the traits hide it.
 */
#include "hebase/mockup/TrackingTile.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {

template <typename Base, RunStats::OperationType SaveOp, RunStats::OperationType LoadOp>
TrackingTile<Base, SaveOp, LoadOp>::TrackingTile(const TrackingContext& context)
    : Base(context), trackingContext(context)
{}

template <typename Base, RunStats::OperationType SaveOp, RunStats::OperationType LoadOp>
std::streamoff TrackingTile<Base, SaveOp, LoadOp>::save(std::ostream& stream) const
{
  std::streampos start = stream.tellp();
  // Writes the field itself rather than getChainIndex(), so a hidden index still survives saving
  // and loading.
  BinIoUtils::writeInt32(stream, chainIndex);
  increaseOpCounter(SaveOp);
  return stream.tellp() - start;
}

template <typename Base, RunStats::OperationType SaveOp, RunStats::OperationType LoadOp>
std::streamoff TrackingTile<Base, SaveOp, LoadOp>::load(std::istream& stream)
{
  std::streampos start = stream.tellg();
  int32_t loaded = BinIoUtils::readInt32(stream);
  // Operations index per-chain-index tables by it; -1 is a tile that was never assigned one.
  int top = trackingContext.getTopChainIndex();
  // With a top of 4, values from -1 to 4 pass and 5 throws. The check precedes the assignment, so
  // a refused load keeps the tile's index and counts nothing, though the stream has moved on.
  if (loaded < -1 || loaded > top)
    throw std::runtime_error("Loaded tile has chain index " + std::to_string(loaded) + ", outside [0, " +
                             std::to_string(top) + "] of its context");
  chainIndex = loaded;
  increaseOpCounter(LoadOp);
  return stream.tellg() - start;
}

template <typename Base, RunStats::OperationType SaveOp, RunStats::OperationType LoadOp>
void TrackingTile<Base, SaveOp, LoadOp>::toDevice(DeviceType type, int id)
{
  // Just relabels the tile: later operations are counted under the new device, and the move itself
  // is not counted here.
  device = type;
  deviceId = id;
}

template <typename Base, RunStats::OperationType SaveOp, RunStats::OperationType LoadOp>
int TrackingTile<Base, SaveOp, LoadOp>::getChainIndex() const
{
  return trackingContext.getTraits().supports_explicit_chain_indices ? chainIndex : -1;
}

template <typename Base, RunStats::OperationType SaveOp, RunStats::OperationType LoadOp>
int TrackingTile<Base, SaveOp, LoadOp>::slotCount() const
{
  return trackingContext.slotCount();
}

template <typename Base, RunStats::OperationType SaveOp, RunStats::OperationType LoadOp>
void TrackingTile<Base, SaveOp, LoadOp>::increaseOpCounter(RunStats::OperationType type) const
{
  trackingContext.increaseOpCounter(type, getChainIndex(), device, 1);
}

// The member definitions are in this source file, so other sources can link only to combinations
// instantiated here.
template class TrackingTile<AbstractCiphertext, RunStats::C_SAVE, RunStats::C_LOAD>;
template class TrackingTile<AbstractPlaintext, RunStats::P_SAVE, RunStats::P_LOAD>;

} // namespace ulvarix
