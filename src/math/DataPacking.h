#ifndef SRC_MATH_DATAPACKING_H_
#define SRC_MATH_DATAPACKING_H_

#include <cstddef>
#include <map>
#include <vector>

#include "math/TTShape.h"

namespace ulvarix {

/// How one item of one batch is packed: the tile-tensor shape and where each packed element comes
/// from in the item's original tensor.
struct TensorPacking
{
  TTShape shape;
  std::vector<int> origTensorShape;
  // Empty, or per packed slot the flat position of its element in the original tensor; both run with
  // the first dim fastest (storage order), over the shape's original sizes and origTensorShape.
  std::vector<int> packedToOrigTensorMapping;

  void validate() const;
  std::map<std::vector<int>, std::vector<int>> getPackedToOrigCordsMapping(int origOrder) const;
};

/// The packing of every item of every batch of a data set.
class DataPacking
{
  std::vector<std::vector<TensorPacking>> packings;
  std::vector<int> numSlotsInOrigTensors;

public:
  DataPacking(size_t numItems, size_t numBatches);

  size_t getNumItems() const { return packings.at(0).size(); }
  size_t getNumBatches() const { return packings.size(); }
  TensorPacking& at(size_t item, size_t batch) { return packings.at(batch).at(item); }
  const TensorPacking& at(size_t item, size_t batch) const { return packings.at(batch).at(item); }
  int getNumSlotsInOrigTensor(size_t item) const { return numSlotsInOrigTensors.at(item); }
  const std::vector<int>& getNumSlotsInOrigTensors() const { return numSlotsInOrigTensors; }
  void setNumSlotsInOrigTensor(int numSlots, size_t item) { numSlotsInOrigTensors.at(item) = numSlots; }

  void validate() const;
};

} // namespace ulvarix

#endif /* SRC_MATH_DATAPACKING_H_ */
