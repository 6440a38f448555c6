#include "math/EncryptedData.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "hebase/utils/Storage.h"
#include "math/CTileTensor.h"

using namespace std;

namespace ulvarix {

namespace {

constexpr uint64_t maxBatches = 100000;

const bool registered = registerSaveableClass<EncryptedData>("EncryptedData");

string batchBufferName(size_t i) { return "batch-" + to_string(i); }

// Batches are read from an input storage by index: one added in memory could never be read back.
void refuseAddingToInputStorage(const EncryptedData& data)
{
  if (data.isInputStorageAttached())
    throw runtime_error("This EncryptedData reads its batches from a storage and cannot take more: add them to "
                        "an EncryptedData that keeps its batches in memory or writes them to a storage");
}

} // namespace

EncryptedData::EncryptedData(const HeContext& he) : he(&he) {}

EncryptedData::~EncryptedData() = default;

int32_t EncryptedData::getContextId() const { return he->getContextId(); }

EncryptedBatch EncryptedData::getBatch(size_t i) const
{
  // The batches written went to the storage, not to memory: only a container reading that storage has them.
  if (isOutputStorageAttached())
    throw invalid_argument("This EncryptedData writes its batches to a storage and cannot read them back: attach "
                           "that storage for input to another EncryptedData and read the batches from that one");
  if (i >= numBatches)
    throw out_of_range("Batch index " + to_string(i) + " is out of range: this EncryptedData holds " +
                       to_string(numBatches) + (numBatches == 1 ? " batch" : " batches"));
  if (!isInputStorageAttached())
    return batches.at(i);
  EncryptedBatch batch(*he);
  getInputStorage().read(batchBufferName(i), "EncryptedBatch", [&](istream& in) { batch.load(in); });
  return batch;
}

shared_ptr<const CTileTensor> EncryptedData::getFirstItem() const { return getBatch(0).getItem(0); }

void EncryptedData::addBatch(const EncryptedBatch& batch)
{
  refuseAddingToInputStorage(*this);
  // A batch of another key set would be saved under this container's context id, and no context could load it.
  he->requireSameContext(batch.getHeContext());
  markPopulated();
  if (isOutputStorageAttached()) {
    Buffer buffer = getOutputStorage().openForWrite(batchBufferName(numBatches));
    batch.save(buffer.out());
    buffer.close();
  } else
    batches.push_back(batch);
  ++numBatches;
}

void EncryptedData::addEncryptedData(const EncryptedData& other)
{
  // A storage-backed source holds its batches in its buffers, not in memory: each is read through
  // getBatch. An in-memory target takes them only once all were read, so that a batch that fails to load
  // adds nothing, and adding a container to itself copies its batches once.
  if (other.isOutputStorageAttached())
    throw invalid_argument("The EncryptedData to add writes its batches to a storage and cannot read them back: "
                           "attach that storage for input to another EncryptedData and add that one");
  refuseAddingToInputStorage(*this);
  he->requireSameContext(other.getHeContext());
  if (isOutputStorageAttached()) {
    for (size_t i = 0, n = other.getNumBatches(); i < n; ++i)
      addBatch(other.getBatch(i));
    return;
  }
  vector<EncryptedBatch> read;
  read.reserve(other.getNumBatches());
  for (size_t i = 0; i < other.getNumBatches(); ++i)
    read.push_back(other.getBatch(i));
  for (const EncryptedBatch& batch : read)
    addBatch(batch);
}

void EncryptedData::saveMetadata(ostream& out) const { BinIoUtils::writeSizeT(out, numBatches); }

void EncryptedData::loadMetadata(istream& in)
{
  const size_t loaded = BinIoUtils::readSizeTChecked(in, maxBatches);
  // Read from a storage, the metadata is the whole section: refuse trailing bytes before taking the count.
  if (isInputStorageAttached())
    requireContentReadWhole(in);
  numBatches = loaded;
}

void EncryptedData::saveImpl(ostream& out) const
{
  always_assert(!isInputStorageAttached());
  always_assert(!isOutputStorageAttached());
  always_assert(batches.size() == numBatches);
  BinIoUtils::writeSizeT(out, batches.size());
  for (const EncryptedBatch& batch : batches)
    batch.save(out);
}

void EncryptedData::loadImpl(istream& in)
{
  // The metadata read just before set numBatches: a refused load puts it back, leaving the object as it was.
  try {
    always_assert(!isInputStorageAttached());
    always_assert(!isOutputStorageAttached());
    always_assert(batches.empty());
    uint64_t numElementsToLoad = BinIoUtils::readSizeTChecked(in, maxBatches);
    always_assert(numElementsToLoad == numBatches);
    vector<EncryptedBatch> loaded;
    for (uint64_t i = 0; i < numElementsToLoad; ++i) {
      loaded.emplace_back(*he);
      loaded.back().load(in);
    }
    requireContentReadWhole(in);
    batches = std::move(loaded);
  } catch (...) {
    numBatches = batches.size();
    throw;
  }
}

void EncryptedData::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << endl;
  for (size_t i = 0; i < numBatches; ++i) {
    out << "Batch #" << i + 1 << endl;
    EncryptedBatch batch = getBatch(i);
    for (size_t j = 0; j < batch.getNumItems(); ++j)
      batch.getItem(j)->debugPrint("item #" + to_string(j + 1), verbosity, out);
  }
}

} // namespace ulvarix
