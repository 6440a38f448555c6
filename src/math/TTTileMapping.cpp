/*
 * Works out, once per shape, which dense storage index lands in each slot of each tile, so that
 * cutting a tensor into tiles becomes a table lookup. The repository keys these tables by the
 * shape's text and hands out one shared mapping for equal texts, counting the requests as it goes.
 * Its mutex guards both the map and the updates of those counts. A mapping's table is filled in
 * its constructor and only read afterwards.
 */
#include "math/TTTileMapping.h"

#include <ostream>

#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTIterator.h"

using namespace std;

namespace ulvarix {

namespace {

// Slots marked -1 keep T(), so unused slots come out as zero. The result is built aside and
// swapped in, which leaves out untouched if an access throws.
template <typename T, typename Tensor>
void fillFromTable(vector<T>& out, const Tensor& src, const vector<int32_t>& table)
{
  vector<T> res(table.size(), T());
  for (size_t s = 0; s < table.size(); ++s)
    if (table[s] != -1)
      res[s] = src.getOrder() <= 1 ? src.at(table[s]) : src.data()[table[s]];
  out.swap(res);
}

} // namespace

TTTileMapping::TTTileMapping(const TTShape& s) : shape(s)
{
  TTIterator it(shape);
  int numTiles = shape.getNumUsedTiles();
  int numSlots = shape.getNumSlotsInTile();
  slotIndices.assign(numTiles, vector<int32_t>(numSlots, -1));
  for (int t = 0; t < numTiles; ++t) {
    it.setTile(t);
    vector<int32_t>& table = slotIndices[t];
    // The position setTile leaves the iterator at is a slot too, so it is handled before the first
    // advance.
    do
      if (it.isUsed())
        table[it.getInternalPos()] = it.getOriginalPos();
    while (it.nextInTile());
  }
}

void TTTileMapping::fillTile(vector<double>& out, const DoubleTensor& src, int tile) const
{
  fillFromTable(out, src.getImpl(), slotIndices.at(tile));
}

void TTTileMapping::fillTile(vector<complex<double>>& out, const ComplexTensor& src, int tile) const
{
  fillFromTable(out, src.getImpl(), slotIndices.at(tile));
}

int64_t TTTileMapping::getMemoryUsage() const
{
  int64_t res = 0;
  for (const auto& t : slotIndices)
    res += static_cast<int64_t>(t.size()) * 4;
  return res;
}

TTTileMappingRepository& TTTileMappingRepository::get()
{
  static TTTileMappingRepository instance;
  return instance;
}

shared_ptr<const TTTileMapping> TTTileMappingRepository::getTileMapping(const TTShape& shape)
{
  // Two shapes share a mapping exactly when this text is equal, so it has to tell apart whatever
  // changes the table.
  string key = shape.toString(VERBOSITY_REGULAR);
  lock_guard<std::mutex> lock(mutex);
  auto found = mappings.find(key);
  if (found != mappings.end()) {
    // A new mapping starts at 1 for its first request, so only repeats are counted here.
    ++found->second->numTileTensors;
    return found->second;
  }
  auto mapping = make_shared<TTTileMapping>(shape);
  mappings[key] = mapping;
  return mapping;
}

int TTTileMappingRepository::getNumTileTensors() const
{
  lock_guard<std::mutex> lock(mutex);
  int res = 0;
  for (const auto& m : mappings)
    res += m.second->numTileTensors;
  return res;
}

void TTTileMappingRepository::clear()
{
  lock_guard<std::mutex> lock(mutex);
  // Callers that still hold a mapping keep it alive through their shared pointer; a later request
  // for the shape builds a new one, counted from 1.
  mappings.clear();
}

void TTTileMappingRepository::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  int64_t n = 0;
  int64_t used = 0;
  int64_t wouldBe = 0;
  size_t unique;
  {
    lock_guard<std::mutex> lock(mutex);
    unique = mappings.size();
    for (const auto& m : mappings) {
      n += m.second->numTileTensors;
      used += m.second->getMemoryUsage();
      // The cost if each request had its own table: one of 1 MB served 4 times gives used 1,
      // wouldBe 4 and a 75% reduction.
      wouldBe += m.second->numTileTensors * m.second->getMemoryUsage();
    }
  }
  out << "Serving a total of " << n << " tensors." << endl;
  out << unique << " unique shapes." << endl;
  out << used / 1048576 << " MB used instead of " << wouldBe / 1048576 << " MB ( ";
  // An empty repository has nothing to reduce; say so rather than print a not-a-number.
  if (wouldBe == 0)
    out << 0;
  else
    out << 100 - 100 * static_cast<double>(used) / static_cast<double>(wouldBe);
  out << " reduction)." << endl;
}

} // namespace ulvarix
