// The saved body of the model base, shared by every encrypted model.
#include <stdexcept>

#include "ai/HeModel.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// Far above any real model; guards the reader against corrupted counts.
const uint64_t MAX_METADATA_ENTRIES = 1 << 16;

// The count goes first because loadList must know how many items follow; an empty list is saved as
// the count alone.
template <typename T>
void saveList(ostream& out, const vector<T>& items)
{
  BinIoUtils::writeSizeT(out, items.size());
  for (const T& item : items)
    item.save(out);
}

// Replaces whatever the list held. The count is read against the limit of 65536 before the vector
// is sized, and T needs a default constructor since items are created first and then loaded in
// place.
template <typename T>
void loadList(istream& in, vector<T>& items)
{
  items.assign(BinIoUtils::readSizeTChecked(in, MAX_METADATA_ENTRIES), T());
  for (T& item : items)
    item.load(in);
}

} // namespace

// The order of writes is the format: loadImpl reads the same sequence, so a field added or moved
// here must change there too.
void HeModel::saveImpl(ostream& out) const
{
  // Checked ahead of the first write, so a refused save leaves the stream untouched.
  if (hyperParams.debugMode)
    throw runtime_error(getClassNameImpl() + " cannot be saved in debug mode");
  profile.saveImpl(out);
  mode.save(out);
  BinIoUtils::writeBool(out, initialized);
  BinIoUtils::writeBool(out, circuitInitialized);
  BinIoUtils::writeBool(out, fitMode);
  BinIoUtils::writeBool(out, canSwitchBetweenPredictFitModes);
  hyperParams.saveBin(out);
  // An optional is saved as a presence flag, followed by the value only when there is one.
  BinIoUtils::writeBool(out, requirementForFixedBatchSize.has_value());
  if (requirementForFixedBatchSize)
    BinIoUtils::writeInt32(out, *requirementForFixedBatchSize);
  saveList(out, inputsHeTensorMetadata);
  saveList(out, outputsHeTensorMetadata);
  saveList(out, inputsPlainTensorMetadata);
}

void HeModel::loadImpl(istream& in)
{
  profile.loadImpl(in);
  mode.load(in);
  initialized = BinIoUtils::readBool(in);
  circuitInitialized = BinIoUtils::readBool(in);
  fitMode = BinIoUtils::readBool(in);
  canSwitchBetweenPredictFitModes = BinIoUtils::readBool(in);
  hyperParams.loadBin(in);
  // Cleared first, so a fixed batch size held from before does not survive a stream whose flag
  // says there is none.
  requirementForFixedBatchSize.reset();
  if (BinIoUtils::readBool(in))
    requirementForFixedBatchSize = BinIoUtils::readInt32(in);
  loadList(in, inputsHeTensorMetadata);
  loadList(in, outputsHeTensorMetadata);
  loadList(in, inputsPlainTensorMetadata);
}

} // namespace ulvarix
