/*
 * Maps the dimensions of a clear-text tensor to those of its packed form and rearranges tensors
 * and shapes between the two. The state is a pair of tables: a list of packed dimensions for each
 * original one, and the inverse, which computeInverseMap rebuilds after the lists change. A map
 * built from a packed-to-original vector gives each original dimension exactly one packed
 * dimension; a general map may give it none or several. defaultSplitSizes decides how an original
 * size is divided over several packed dimensions, and both buildSimpleTtShape and the tensor
 * conversion rely on it. Several methods refuse general maps, because they need a one-to-one
 * relation.
 */
#include "ai/TensorDimensionMapping.h"

#include <iostream>
#include <stdexcept>

#include "ai/PlainTensorMetadata.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "math/TensorIterator.h"
#include "math/TensorIteratorTargets.h"

using namespace std;

namespace ulvarix {

namespace {

TensorDimensionMapping generalConstant(const vector<vector<int>>& list)
{
  return TensorDimensionMapping::createOriginalToPackedGeneral(list, 3);
}

string allElements(const vector<int>& v) { return vectorToString(v, false, true); }

} // namespace

// Packed dimension 0 is unmapped, original 1 goes to packed 1 and original 0 to packed 2.
const TensorDimensionMapping TENSOR_DIM_MAPPING_XB(vector<optional<int>>{nullopt, 1, 0});
// Original dimension 1 has an empty list, so defaultSplitSizes accepts a shape here only if its
// size in that dimension is 1. In the channels-last variant the same holds for original dimension
// 3.
const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C = generalConstant({{2}, {}, {0}, {1}});
const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST = generalConstant({{2}, {0}, {1}, {}});

// The mapped entries must be exactly the numbers 0 to n-1, where n counts the entries that have a
// value. A number outside that range fails in at(), a repeated one throws, and n distinct values
// in range leave no original dimension without a place. {nullopt, 1, 0} gives n = 2 and the lists
// {{2}, {1}}, while {nullopt, 2, 0} throws because 2 is not below n.
TensorDimensionMapping::TensorDimensionMapping(const vector<optional<int>>& packedToOriginal)
    : packedOrder(static_cast<int>(packedToOriginal.size())), packedToOriginalMap(packedToOriginal)
{
  int n = 0;
  for (const auto& v : packedToOriginal)
    if (v.has_value())
      ++n;
  originalToPackedMap.assign(n, {});
  for (int i = 0; i < packedOrder; ++i) {
    if (!packedToOriginal[i].has_value())
      continue;
    int v = *packedToOriginal[i];
    vector<int>& list = originalToPackedMap.at(v);
    if (!list.empty())
      throw invalid_argument("Illegal map provided. Plain dimension " + to_string(v) + " appears more than once");
    list.push_back(i);
  }
}

TensorDimensionMapping TensorDimensionMapping::createOriginalToPackedGeneral(const vector<vector<int>>& originalToPacked,
                                                                            int packedOrder)
{
  TensorDimensionMapping res;
  res.originalToPackedMap = originalToPacked;
  res.packedOrder = packedOrder;
  // The flag is set even if each list holds a single entry, so methods that refuse general maps
  // refuse this one too. The packed order has to be in place before the inverse is computed, since
  // it sizes the inverse and bounds its indices.
  res.isGeneral = true;
  res.computeInverseMap();
  return res;
}

// Here -1 stands for an unmapped packed dimension, so {-1, 1, 0} gives the same map as
// TENSOR_DIM_MAPPING_XB.
TensorDimensionMapping TensorDimensionMapping::createFromPerm(const vector<int>& perm)
{
  vector<optional<int>> p;
  for (int v : perm)
    p.push_back(v == -1 ? nullopt : optional<int>(v));
  return TensorDimensionMapping(p);
}

// Enforces that a packed dimension belongs to at most one original dimension; those that no list
// names stay empty. The lists {{2}, {}, {0}, {1}} with packed order 3 give the inverse 2, 3, 0.
// The result is built aside and moved in last, so a throw leaves the previous inverse in place.
void TensorDimensionMapping::computeInverseMap()
{
  vector<optional<int>> inverse(packedOrder);
  for (size_t i = 0; i < originalToPackedMap.size(); ++i)
    for (int p : originalToPackedMap[i]) {
      if (p < 0 || p >= packedOrder)
        throw out_of_range("Packed dimension " + to_string(p) + " is outside the " + to_string(packedOrder) +
                           " packed dimensions");
      if (inverse[p].has_value())
        throw invalid_argument("Duplicate dim");
      inverse[p] = static_cast<int>(i);
    }
  packedToOriginalMap = std::move(inverse);
}

// Has an answer only for an original dimension with exactly one packed dimension; an empty or
// longer list throws.
int TensorDimensionMapping::origToPackedDim(int origDim) const
{
  const vector<int>& list = originalToPackedMap.at(origDim);
  if (list.size() == 1)
    return list[0];
  throw runtime_error("Tensor dimension mapping " + text() + " defined that original dimension " +
                      to_string(origDim) + (list.empty() ? " is unmapped" : " is mapped to multiple dimensions"));
}

const vector<optional<int>>& TensorDimensionMapping::getPackedToOrigMapping() const
{
  // The flat form cannot express the order within a list: {{0, 1}} and {{1, 0}} have the same
  // inverse, yet they split a size differently.
  if (isGeneral)
    throw runtime_error("getPackedToOringMapping not implemented for general mapping");
  return packedToOriginalMap;
}

vector<int> TensorDimensionMapping::getOrigToPackedMapping() const
{
  if (isGeneral)
    throw runtime_error("getOrigToPackedMapping not implemented for general mapping");
  vector<int> res(getOrigOrder(), -1);
  for (size_t i = 0; i < packedToOriginalMap.size(); ++i)
    if (packedToOriginalMap[i].has_value())
      res.at(*packedToOriginalMap[i]) = static_cast<int>(i);
  return res;
}

int TensorDimensionMapping::getFirstUnmappedPackedDim() const
{
  for (size_t i = 0; i < packedToOriginalMap.size(); ++i)
    if (!packedToOriginalMap[i].has_value())
      return static_cast<int>(i);
  throw runtime_error("No unmapped packed dims left in tensor dimension mapping " + text());
}

int TensorDimensionMapping::getUnmappedPackedDimWithLargestTile(const TTShape& tileLayout) const
{
  if (tileLayout.getNumDims() != static_cast<int>(packedToOriginalMap.size()))
    throw runtime_error("Tile layout: " + tileLayout.toString(VERBOSITY_REGULAR) +
                        " mismatches tensor dimension mapping: " + text());
  int best = -1;
  for (size_t i = 0; i < packedToOriginalMap.size(); ++i) {
    if (packedToOriginalMap[i].has_value())
      continue;
    // The strict comparison keeps the earliest dimension when tile sizes tie.
    if (best == -1 || tileLayout.getDim(static_cast<int>(i)).getTileSize() > tileLayout.getDim(best).getTileSize())
      best = static_cast<int>(i);
  }
  if (best == -1)
    throw runtime_error("No unmapped packed dims left in tensor dimension mapping " + text());
  return best;
}

// Computes the packed shape that holds a tensor of originalShape. In each list, all but the last
// packed dimension take exactly their tile size and the last takes the remaining quotient. An
// original size of 96 with list {0, 2} and tile size 8 in packed dimension 0 gives 8 there and 12
// in dimension 2. Packed dimensions that no list names keep size 1.
vector<int> TensorDimensionMapping::defaultSplitSizes(const vector<int>& originalShape, const vector<int>& tileShape) const
{
  always_assert(tileShape.size() == static_cast<size_t>(getOrder()));
  always_assert(originalShape.size() == static_cast<size_t>(getOrigOrder()));
  vector<int> res(packedOrder, 1);
  optional<int> dynamicDim;
  for (int i = 0; i < getOrigOrder(); ++i) {
    const vector<int>& list = originalToPackedMap[i];
    int logSize = originalShape[i];
    // An unknown size cannot be divided among several packed dimensions, so a dynamic dimension
    // needs exactly one, which inherits the -1. A second dynamic dimension is refused.
    if (logSize == -1) {
      if (dynamicDim.has_value())
        throw runtime_error("Duplicate dynamic batch dim: " + to_string(*dynamicDim) + " and " + to_string(i));
      dynamicDim = i;
      if (list.empty())
        throw runtime_error("TensorDimensionMapping: " + text() + " must map a dynamic batch dimension " +
                            to_string(i));
      if (list.size() > 1)
        throw runtime_error("TensorDimensionMapping: " + text() + " maps the dynamic batch dimension " +
                            to_string(i) + " to multiple packed dimensions");
      res[list[0]] = -1;
      continue;
    }
    if (list.empty()) {
      // Dropping a dimension of size 1 loses no elements; a larger one would have nowhere to go.
      if (logSize != 1)
        throw runtime_error("Plain shape " + allElements(originalShape) + " mismatches tensor dimension mapping: " +
                            text() + ", unmapped original dimension " + to_string(i) + " has a non-trivial size");
      continue;
    }
    for (size_t k = 0; k + 1 < list.size(); ++k) {
      int ts = tileShape[list[k]];
      always_assert(ts > 0);
      // The division must be exact, or the product of the split sizes would no longer equal the
      // original size.
      always_assert(logSize % ts == 0);
      res[list[k]] = ts;
      logSize /= ts;
    }
    // This entry is not limited by its tile size and may span several tiles. A list with one entry
    // skips the loop above and receives the whole original size.
    res[list.back()] = logSize;
  }
  return res;
}

TTShape TensorDimensionMapping::buildSimpleTtShape(const PlainTensorMetadata& metadata, const TTShape& tileLayout) const
{
  if (metadata.getOrder() != getOrigOrder())
    throw runtime_error("Plain tensor metadata: " + metadata.toString(VERBOSITY_REGULAR) +
                        " has order that mismatches the original order of tensor dimension mapping: " + text());
  if (tileLayout.getNumDims() != packedOrder)
    throw runtime_error("Tile layout: " + tileLayout.toString(VERBOSITY_REGULAR) +
                        " has number of dims that mismatches the order of tensor dimension mapping: " + text());
  vector<int> tileSizes = tileLayout.getTileSizes();
  vector<TTDim> dims;
  for (int ts : tileSizes)
    dims.emplace_back(1, ts, ts);
  vector<int> splits = defaultSplitSizes(metadata.getShape(), tileSizes);
  // Only packed dimensions claimed by an original one are replaced; the others keep the size 1
  // entry made above from their tile size.
  for (const vector<int>& list : originalToPackedMap)
    for (int p : list)
      dims[p] = TTDim(splits[p], tileSizes[p], 1);
  TTShape res;
  for (int i = 0; i < packedOrder; ++i) {
    const TTDim& layoutDim = tileLayout.getDim(i);
    dims[i].setInterleaved(layoutDim.isInterleaved(), 1);
    // A negative external size is not carried over; the dimension then keeps what setInterleaved
    // gave it.
    if (layoutDim.isInterleaved() && layoutDim.getExternalSize() >= 0)
      dims[i].setInterleavedExternalSize(layoutDim.getExternalSize());
    res.addDim(dims[i]);
  }
  return res;
}

// Undoes the split by multiplying the packed sizes in each list, so 8 and 12 give back 96. An
// empty list yields 1, which matches the rule that unmapped dimensions have size 1.
vector<int> TensorDimensionMapping::computeOriginalShape(const vector<int>& packedShape) const
{
  vector<int> res;
  for (const vector<int>& list : originalToPackedMap) {
    int prod = 1;
    for (int p : list)
      prod *= packedShape.at(p);
    res.push_back(prod);
  }
  return res;
}

void TensorDimensionMapping::convertPermFromOrigToPacked(vector<int>& perm) const
{
  if (isGeneral)
    throw runtime_error("convertPermFromOrigToPacked not implemented");
  // Entries are renamed in place order, with -1 passed through. Working on a copy keeps the
  // caller's vector intact if a lookup throws.
  vector<int> res = perm;
  for (int& v : res)
    if (v != -1)
      v = origToPackedDim(v);
  perm = std::move(res);
}

// Later original dimensions move down to close the gaps, while the packed order stays and the
// packed dimensions of removed ones become unmapped. Removing dimension 1 from {{2}, {}, {0}, {1}}
// leaves {{2}, {0}, {1}}, with inverse 1, 2, 0. The whole request is checked before the lists
// change.
void TensorDimensionMapping::removeDimsFromOrig(const vector<int>& dims)
{
  vector<bool> removed(originalToPackedMap.size(), false);
  for (int d : dims) {
    if (d < 0 || d >= getOrigOrder())
      throw out_of_range("Original dimension " + to_string(d) + " is outside the " + to_string(getOrigOrder()) +
                         " original dimensions");
    if (removed[d])
      throw invalid_argument("Original dimension " + to_string(d) + " is listed more than once");
    removed[d] = true;
  }
  vector<vector<int>> kept;
  for (size_t i = 0; i < originalToPackedMap.size(); ++i)
    if (!removed[i])
      kept.push_back(originalToPackedMap[i]);
  originalToPackedMap = std::move(kept);
  computeInverseMap();
}

// Entry i of newOrder names the old dimension that becomes dimension i, so {1, 0} turns {{2}, {1}}
// into {{1}, {2}}. Repeating a mapped dimension makes computeInverseMap throw, and because that
// runs on a copy, this map is then unchanged.
void TensorDimensionMapping::reorderOriginalDims(const vector<int>& newOrder)
{
  always_assert(newOrder.size() == originalToPackedMap.size());
  vector<vector<int>> reordered;
  for (int d : newOrder)
    reordered.push_back(originalToPackedMap.at(d));
  TensorDimensionMapping copy(*this);
  copy.originalToPackedMap = reordered;
  copy.computeInverseMap();
  *this = std::move(copy);
}

void TensorDimensionMapping::convertTensorFromOrigToPacked(DoubleTensor& tensor) const
{
  if (isGeneral)
    throw runtime_error("convertTensorFromOrigToPacked without ttshape not implemented for generalized");
  vector<int> shape = tensor.getShape();
  if (tensor.order() != getOrigOrder())
    throw runtime_error("Original tensor of shape: " + allElements(shape) +
                        " has order that mismatches the original order of tensor dimension mapping: " + text());
  // Unmapped packed dimensions stay at size 1. With TENSOR_DIM_MAPPING_XB, a 5 by 7 tensor gets
  // the packed shape {1, 7, 5}.
  vector<int> packedShape(packedOrder, 1);
  for (int i = 0; i < getOrigOrder(); ++i) {
    const vector<int>& dims = originalToPackedMap[i];
    if (dims.empty()) {
      if (shape[i] != 1)
        throw runtime_error("Original tensor of shape: " + allElements(shape) +
                            " mismatches tensor dimension mapping: " + text() + ", unmapped original dimension " +
                            to_string(i) + " must be of size 1 in the tensor");
      continue;
    }
    always_assert(dims.size() == 1);
    packedShape[dims[0]] = shape[i];
  }
  mapTensor(tensor, packedShape);
}

// The shape matters only for general maps, where it settles how an original size is split. If it
// still has incomplete dimensions, the split is worked out from the tensor's own sizes and the
// tile sizes instead of being read from the shape.
void TensorDimensionMapping::convertTensorFromOrigToPacked(DoubleTensor& tensor, const TTShape& shape) const
{
  if (!isGeneral) {
    convertTensorFromOrigToPacked(tensor);
    return;
  }
  vector<int> packedShape = shape.getNumIncompleteDims() > 0 ? defaultSplitSizes(tensor.getShape(), shape.getTileSizes())
                                                             : shape.getOriginalSizes(false);
  mapTensor(tensor, packedShape);
}

// Walks the source in its own order while the target moves dst to the matching packed position, so
// each element is copied by a pair of positions. The result replaces the tensor only after the
// loop, so the source stays readable throughout.
void TensorDimensionMapping::mapTensor(DoubleTensor& tensor, const vector<int>& packedShape) const
{
  DoubleTensor res(packedShape);
  TensorIterator dst(packedShape, true);
  GeneralRemapIteratorTarget target(dst, originalToPackedMap);
  vector<int> srcShape = tensor.getShape();
  target.validate(srcShape);
  // The do-while loop copies before it tests, so an empty tensor must skip it.
  if (tensor.size() > 0) {
    TensorIterator src(srcShape, true);
    src.setTarget(target);
    const double* in = tensor.data();
    double* out = res.data();
    do {
      out[dst.getPos()] = in[src.getPos()];
    } while (src.next());
  }
  tensor = std::move(res);
}

// Runs the walk of mapTensor with the copy reversed: the original positions drive the loop and the
// packed iterator says where to read. No tile shape is needed even for a general map, since the
// packed tensor already shows how each size was split.
void TensorDimensionMapping::convertTensorFromPackedToOrig(DoubleTensor& tensor) const
{
  vector<int> packedShape = tensor.getShape();
  if (tensor.order() != packedOrder)
    throw runtime_error("Packed tensor of shape: " + allElements(packedShape) +
                        " has order that mismatches the order of tensor dimension mapping: " + text());
  vector<int> origShape = computeOriginalShape(packedShape);
  DoubleTensor res(origShape);
  TensorIterator packedIt(packedShape, true);
  GeneralRemapIteratorTarget target(packedIt, originalToPackedMap);
  if (res.size() > 0) {
    TensorIterator origIt(origShape, true);
    origIt.setTarget(target);
    const double* in = tensor.data();
    double* out = res.data();
    do {
      out[origIt.getPos()] = in[packedIt.getPos()];
    } while (origIt.next());
  }
  tensor = std::move(res);
}

bool TensorDimensionMapping::operator==(const TensorDimensionMapping& other) const
{
  // The inverse is left out because it follows from the lists and the packed order. A general map
  // and a plain one with identical lists still compare unequal.
  return isGeneral == other.isGeneral && originalToPackedMap == other.originalToPackedMap &&
         packedOrder == other.packedOrder;
}

// Both tables are written, so load restores the inverse by reading it instead of calling
// computeInverseMap. The flag before each inverse entry tells load whether a number follows; a
// change to this order must be made in load as well.
streamoff TensorDimensionMapping::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeBool(out, isGeneral);
  BinIoUtils::writeSizeT(out, originalToPackedMap.size());
  for (const vector<int>& list : originalToPackedMap)
    BinIoUtils::writeDimIntVector(out, list);
  BinIoUtils::writeDimInt(out, packedOrder);
  BinIoUtils::writeSizeT(out, packedToOriginalMap.size());
  for (const auto& v : packedToOriginalMap) {
    BinIoUtils::writeBool(out, v.has_value());
    if (v.has_value())
      BinIoUtils::writeDimInt(out, *v);
  }
  return out.tellp() - start;
}

streamoff TensorDimensionMapping::load(istream& in)
{
  streampos start = in.tellg();
  isGeneral = BinIoUtils::readBool(in);
  uint64_t numOrig = BinIoUtils::readSizeTChecked(in, 100);
  // Entries are appended below, so whatever the object held before must be cleared first.
  originalToPackedMap.clear();
  for (uint64_t i = 0; i < numOrig; ++i)
    originalToPackedMap.push_back(BinIoUtils::readDimIntVector(in, 100000));
  packedOrder = BinIoUtils::readDimInt(in);
  uint64_t numPacked = BinIoUtils::readSizeTChecked(in, 100);
  packedToOriginalMap.clear();
  for (uint64_t i = 0; i < numPacked; ++i) {
    if (BinIoUtils::readBool(in))
      packedToOriginalMap.emplace_back(BinIoUtils::readDimInt(in));
    else
      packedToOriginalMap.emplace_back(nullopt);
  }
  return in.tellg() - start;
}

void TensorDimensionMapping::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "TensorDimensionMapping", title);
    out << endl;
  }
  out << "plainToPacked: [";
  for (size_t i = 0; i < originalToPackedMap.size(); ++i) {
    if (i > 0)
      out << ", ";
    out << allElements(originalToPackedMap[i]);
  }
  out << "] (packedOrder=" << packedOrder << ") packedToPlain=";
  // An unmapped packed dimension prints as an underscore: TENSOR_DIM_MAPPING_XB ends in "_,1,0,".
  for (const auto& v : packedToOriginalMap) {
    if (v.has_value())
      out << *v;
    else
      out << "_";
    out << ",";
  }
}

} // namespace ulvarix
