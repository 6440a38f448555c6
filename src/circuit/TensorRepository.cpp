/*
 * Stores plain tensors by id and hands out the values of single tiles on request. Adding a tensor
 * copies it with its shape and looks up the tile mapping; extraction finds the entry and lets
 * TTEncoder read the tile from these. Saving leaves the mapping out, and loading goes through add,
 * which looks it up afresh.
 */
#include "circuit/TensorRepository.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/TTEncoder.h"
#include "math/TTTileMapping.h"

using namespace std;

namespace ulvarix {

namespace {

constexpr uint64_t MAX_ENTRIES = 100000;

} // namespace

shared_ptr<const TTTileMapping> TensorRepository::mappingFor(const TTShape& shape)
{
  if (!ulvarixInternalFlags().useTileMappings)
    return nullptr;
  return TTTileMappingRepository::get().getTileMapping(shape);
}

void TensorRepository::add(int id, const DoubleTensor& tensor, const TTShape& shape)
{
  lock_guard<std::mutex> lock(mutex);
  // An id already present keeps its first tensor; returning early also spares the copy and the
  // mapping lookup.
  if (tensors.count(id) > 0)
    return;
  Entry e;
  e.doubleTensor = tensor;
  e.shape = shape;
  e.tileMapping = mappingFor(shape);
  tensors.emplace(id, std::move(e));
}

void TensorRepository::add(int id, const ComplexTensor& tensor, const TTShape& shape)
{
  lock_guard<std::mutex> lock(mutex);
  Entry e;
  e.complexTensor = tensor;
  e.shape = shape;
  e.tileMapping = mappingFor(shape);
  // emplace does nothing when the id exists, so here too the first tensor stays.
  tensors.emplace(id, std::move(e));
}

void TensorRepository::remove(int id)
{
  lock_guard<std::mutex> lock(mutex);
  tensors.erase(id);
}

const TensorRepository::Entry& TensorRepository::getEntry(int id) const
{
  auto it = tensors.find(id);
  if (it == tensors.end())
    throw runtime_error("Tensor " + to_string(id) + " does not exist in repository");
  // The reference points into the map and stays valid while other ids are added, until this entry
  // is erased.
  return it->second;
}

void TensorRepository::extractTileValues(vector<double>& out, int id, int tileFlatIndex) const
{
  const Entry& data = getEntry(id);
  // Leaves out untouched for a complex tensor; a caller that passed an empty vector takes the
  // empty result as its cue to use the complex overload.
  if (data.complexTensor.size() > 0)
    return;
  TTEncoder::extractTileValues(out, data.doubleTensor, data.shape, tileFlatIndex, data.tileMapping);
}

void TensorRepository::extractTileValues(vector<complex<double>>& out, int id, int tileFlatIndex) const
{
  const Entry& data = getEntry(id);
  always_assert(data.doubleTensor.size() == 0);
  TTEncoder::extractTileValues(out, data.complexTensor, data.shape, tileFlatIndex, data.tileMapping);
}

streamoff TensorRepository::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeInt32(out, nextTensorId.load());
  BinIoUtils::writeUint64(out, tensors.size());
  for (const auto& e : tensors) {
    BinIoUtils::writeInt32(out, e.first);
    e.second.doubleTensor.save(out);
    e.second.complexTensor.save(out);
    e.second.shape.save(out);
  }
  return out.tellp() - start;
}

streamoff TensorRepository::load(istream& in)
{
  streampos start = in.tellg();
  nextTensorId = BinIoUtils::readInt32(in);
  // Cleared first because add keeps existing entries, which would otherwise win over loaded ones
  // with the same id.
  tensors.clear();
  uint64_t n = BinIoUtils::readSizeTChecked(in, MAX_ENTRIES);
  for (uint64_t k = 0; k < n; ++k) {
    int id = BinIoUtils::readInt32(in);
    DoubleTensor doubleTensor;
    doubleTensor.load(in);
    ComplexTensor complexTensor;
    complexTensor.load(in);
    TTShape shape;
    shape.load(in);
    if (doubleTensor.size() > 0) {
      always_assert(complexTensor.size() == 0);
      add(id, doubleTensor, shape);
    } else {
      // An entry must hold values in exactly one of its tensors; two empty ones fail here.
      always_assert(complexTensor.size() > 0);
      add(id, complexTensor, shape);
    }
  }
  return in.tellg() - start;
}

} // namespace ulvarix
