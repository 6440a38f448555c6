/*
 * Checks that the packings of a data set agree with each other, and expands the flat slot mapping
 * of one packing into pairs of coordinates. A DataPacking starts with placeholder slot counts, is
 * filled in through its accessors, and is then validated as a whole. TensorPacking::validate
 * covers the checks that need no knowledge of other batches.
 */
#include "math/DataPacking.h"

#include "hebase/utils/Assert.h"
#include "math/TensorIterator.h"

using namespace std;

namespace ulvarix {

namespace {

int productOf(const vector<int>& sizes)
{
  int res = 1;
  for (int s : sizes)
    res *= s;
  return res;
}

} // namespace

void TensorPacking::validate() const
{
  if (!packedToOrigTensorMapping.empty())
    always_assert(packedToOrigTensorMapping.size() == static_cast<size_t>(shape.getNumOriginalSlots()));
  always_assert(!shape.containsUnknownUnusedSlots());
}

map<vector<int>, vector<int>> TensorPacking::getPackedToOrigCordsMapping(int origOrder) const
{
  vector<int> origActualShape = origTensorShape;
  // Trailing dims of size 1 are added or dropped to reach origOrder, which leaves flat positions
  // unchanged: {4, 5} with origOrder 3 becomes {4, 5, 1}.
  while (static_cast<int>(origActualShape.size()) < origOrder)
    origActualShape.push_back(1);
  while (static_cast<int>(origActualShape.size()) > origOrder) {
    always_assert(origActualShape.back() == 1);
    origActualShape.pop_back();
  }
  map<vector<int>, vector<int>> res;
  TensorIterator packedIt(shape.getOriginalSizes(false), true);
  TensorIterator origIt(origActualShape, true);
  do {
    // An empty mapping makes at() throw out_of_range, so a packing without one cannot be expanded
    // here.
    origIt.setPos(packedToOrigTensorMapping.at(packedIt.getPos()));
    res[packedIt.getIndices()] = origIt.getIndices();
  } while (packedIt.next());
  return res;
}

// The count -1 means not set yet; validate() refuses it, so setNumSlotsInOrigTensor must come
// first for each item.
DataPacking::DataPacking(size_t numItems, size_t numBatches)
    : packings(numBatches, vector<TensorPacking>(numItems)), numSlotsInOrigTensors(numItems, -1)
{
}

void DataPacking::validate() const
{
  size_t numItems = packings.at(0).size();
  always_assert(numSlotsInOrigTensors.size() == numItems);
  for (size_t batch = 0; batch < packings.size(); ++batch)
    always_assert(packings.at(batch).size() == numItems);
  for (size_t item = 0; item < numItems; ++item) {
    always_assert(numSlotsInOrigTensors.at(item) > 0);
    for (size_t batch = 0; batch < packings.size(); ++batch) {
      const TensorPacking& p = packings[batch][item];
      const vector<int>& packedToOrigTensorMapping = p.packedToOrigTensorMapping;
      const TTShape& shape = p.shape;
      if (!packedToOrigTensorMapping.empty())
        always_assert(packedToOrigTensorMapping.size() == static_cast<size_t>(shape.getNumOriginalSlots()));
      always_assert(!shape.containsUnknownUnusedSlots());
      // Batches may shape an item differently, such as {2, 6} and {3, 4}, as long as the element
      // count agrees.
      int numSlotsInOrigTensor = productOf(p.origTensorShape);
      always_assert(numSlotsInOrigTensor == numSlotsInOrigTensors.at(item));
    }
  }
}

} // namespace ulvarix
