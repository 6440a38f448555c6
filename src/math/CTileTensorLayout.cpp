// Layout changes of ciphertext tile tensors that move, drop or add whole tiles: flattening,
// reordering, trivial dims, resizing, slices and combining.

#include <set>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TensorIterator.h"
#include "math/TensorUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// Returns a copy of the shape in which dims startDim to endDim - 1 give way to the single merged
// dim. With four dims and the range 1 to 3, the result is old dim 0, merged, old dim 3.
TTShape replaceRange(const TTShape& shape, int startDim, int endDim, const TTDim& merged)
{
  TTShape res;
  for (int i = 0; i < startDim; ++i)
    res.addDim(shape.getDim(i));
  res.addDim(merged);
  for (int i = endDim; i < shape.getNumDims(); ++i)
    res.addDim(shape.getDim(i));
  return res;
}

} // namespace

// Puts a new shape over the same tiles without touching a ciphertext. Only the tile counts are
// checked, so the caller must make sure that the slots and the flat tile order mean the same under
// newShape.
void CTileTensor::internalChangeMetadata(const TTShape& newShape)
{
  always_assert(shape.getNumUsedTiles() == newShape.getNumUsedTiles());
  always_assert(shape.getNumUsedTiles() == static_cast<int>(tiles.size()));
  // Computed before either member is assigned, so that an exception here leaves shape and
  // tileExtents in agreement.
  vector<int> extents = tileArrayExtents(newShape.getExternalSizes());
  shape = newShape;
  tileExtents = extents;
}

// Merges dims of original size 1 into one whose tile size is the product of theirs. Each dim holds
// a single value, so what has to be carried over is the state of the remaining slots, which the
// three flags collect over the range.
void CTileTensor::flatten(int startDim, int endDim)
{
  TimerSection timer("CTileTensor::flatten");
  validatePacked();
  if (startDim >= endDim)
    throw runtime_error("In flatten, startDim must be < endDim");
  if (startDim + 1 == endDim)
    return;
  int p = 1;
  bool allFullyDuplicated = true;
  bool allInterleaved = true;
  bool allPlain = true;
  for (int i = startDim; i < endDim; ++i) {
    shape.allowDimPacking(i, {BASIC_TILING, INTERLEAVED_TILING},
                          {UNKNOWN_UNUSED_SLOTS, FULLY_DUPLICATED_DIM, CUSTOM_DUPLICATED_DIM}, "flatten");
    const TTDim& d = shape.getDim(i);
    if (d.getOriginalSize() != 1)
      shape.reportError("The flattened dimensions must all be of original size 1", i);
    p *= d.getTileSize();
    allFullyDuplicated = allFullyDuplicated && d.isFullyDuplicated();
    allInterleaved = allInterleaved && d.isInterleaved();
    allPlain = allPlain && d.getNumDuplicated() <= 1 && !d.getAreUnusedSlotsUnknown();
  }
  // Fully duplicated dims merge into a fully duplicated one: tile sizes 4 and 8 give 32 copies. If
  // no dim has copies or unknown slots, the merged dim has neither. In a mix, say one duplicated
  // and one plain dim, copies fill only part of the slots, so the unused slots are marked unknown
  // instead.
  TTDim merged(1, p, allFullyDuplicated ? p : 1, !(allFullyDuplicated || allPlain), allInterleaved, false);
  internalChangeMetadata(replaceRange(shape, startDim, endDim, merged));
}

CTileTensor CTileTensor::getFlatten(int startDim, int endDim) const
{
  CTileTensor res(*this);
  res.flatten(startDim, endDim);
  return res;
}

// Merges dims that hold several values by multiplying both original and tile sizes. Original sizes
// 6 and 8 in tiles of 4 and 8 become 48 values in tiles of 32, which is still two tiles, so the
// metadata change is enough.
void CTileTensor::flattenFullDims(int startDim, int endDim)
{
  TimerSection timer("CTileTensor::flattenFullDims");
  validatePacked();
  if (startDim >= endDim)
    throw runtime_error("In flatten, startDim must be < endDim");
  if (startDim + 1 == endDim)
    return;
  int o = 1;
  int p = 1;
  for (int i = startDim; i < endDim; ++i) {
    shape.allowDimPacking(i, {BASIC_TILING}, {UNKNOWN_UNUSED_SLOTS}, "flatten");
    const TTDim& d = shape.getDim(i);
    // A gap in a later dim would recur for each index of the first one, whereas the merged basic
    // dim can describe unused slots only at its end. Hence only the first dim may have them or
    // span several tiles.
    if (i > startDim) {
      if (d.getExternalSize() != 1)
        shape.reportError("All flattened dimensions after the first one must have external size 1", i);
      if (d.getNumUnusedSlots() != 0)
        shape.reportError("All flattened dimensions after the first one must have no unused slots", i);
    }
    o *= d.getOriginalSize();
    p *= d.getTileSize();
  }
  // The unknown flag comes from the first dim alone, as the others were just required to have no
  // unused slots.
  TTDim merged(o, p, 1, shape.getDim(startDim).getAreUnusedSlotsUnknown(), false, false);
  internalChangeMetadata(replaceRange(shape, startDim, endDim, merged));
}

// Permutes dims by rearranging whole tiles; slots inside a tile never move. Entry i of dimOrder
// names the old dim that ends up at position i.
void CTileTensor::reorderDims(const vector<int>& dimOrder)
{
  TimerSection timer("CTileTensor::reorderDims");
  if (shape.isDiagonalized())
    shape.reportError("Currently reordering dims of  a diagonal shape is not supported", -1);
  int n = shape.getNumDims();
  if (static_cast<int>(dimOrder.size()) != n)
    throw runtime_error("dimOrder size doesn't match number of dims.");
  set<int> seen;
  for (int d : dimOrder)
    if (d < 0 || d >= n || !seen.insert(d).second)
      throw invalid_argument("dimOrder must be a permutation of the tensor's dims.");
  // Dims with tile size above 1 determine the slot order within a tile, so they must keep their
  // relative order. The set is sorted and its first element is the next one expected: tile sizes
  // 4, 1, 8 accept the order 1, 0, 2 but refuse 2, 0, 1, because dim 2 turns up while dim 0 is
  // still waiting.
  set<int> wide;
  for (int i = 0; i < n; ++i)
    if (shape.getDim(i).getTileSize() > 1)
      wide.insert(i);
  for (int d : dimOrder) {
    if (!wide.count(d))
      continue;
    if (d != *wide.begin())
      throw runtime_error("The relative order of dimensions with tile size > 1 is not the same as in dimOrder.");
    wide.erase(wide.begin());
  }
  vector<int> oldExtents = tileExtents;
  TTShape newShape(shape);
  newShape.reorderDims(dimOrder);
  vector<int> newExtents = tileArrayExtents(newShape.getExternalSizes());
  // Tiles are copied into a separate vector, and the members change only after the loop, so a
  // failed copy leaves the tensor as it was.
  vector<CTile> fresh;
  fresh.reserve(tiles.size());
  TensorIterator it(newExtents, true);
  vector<int> oldIndices(n);
  do {
    // Translates the new tile position back into old dim order, to find the source tile under the
    // old extents.
    for (int i = 0; i < n; ++i)
      oldIndices[dimOrder[i]] = it.getIndices()[i];
    fresh.emplace_back(tiles.at(TensorUtils::columnMajorIndex(oldIndices, oldExtents)));
  } while (it.next());
  shape = newShape;
  tiles.swap(fresh);
  tileExtents = newExtents;
}

void CTileTensor::addDim(int pos)
{
  // A dim of original size 1 and tile size 1 multiplies neither the tile count nor the slot count,
  // so the tiles stay where they are.
  shape.addDim(TTDim(1, 1, 1, false, false, false), pos);
  tileExtents = shape.getExternalSizes();
}

void CTileTensor::removeDim(int dim)
{
  const TTDim& d = shape.getDim(dim);
  // Only such a dim can go without moving data: it contributes one tile index and one slot index,
  // both zero.
  if (d.getOriginalSize() != 1 || d.getTileSize() != 1)
    shape.reportError("Cannot remove dimension: it must have original size 1 and tile size 1.", -1);
  TTShape newShape(shape);
  newShape.removeDim(dim);
  tileExtents = tileArrayExtents(newShape.getExternalSizes());
  shape = newShape;
}

// Changes how many values the dim holds while its tile size stays. Three cases follow: same size,
// same number of tiles (metadata only), and a different number of tiles, where tiles are dropped
// or zero tiles are added.
void CTileTensor::resizeOriginalDim(int dim, int size)
{
  shape.allowDimPacking(dim, {BASIC_TILING}, {UNKNOWN_UNUSED_SLOTS}, "resizeOriginalDim");
  TTDim& d = shape.getDim(dim);
  if (size == d.getOriginalSize())
    return;
  if (size < 1)
    throw runtime_error("Size cannot be non-positive when resizing.");
  // Validate the resized dim on a copy first, so that a refusal leaves the tensor as it was.
  TTDim resized(d);
  int oldExternal = d.getExternalSize();
  bool shrinking = size < d.getOriginalSize();
  resized.setOriginalSize(size, false);
  // Values cut off by shrinking remain in the last tile's slots. With tile size 4, going from 10
  // to 6 leaves old values behind index 5, so the flag is set; going from 10 to 8 ends on a full
  // tile and clears it.
  if (shrinking)
    resized.setAreUnusedSlotsUnknown(size % resized.getTileSize() != 0);
  if (resized.getExternalSize() == oldExternal) {
    d = resized;
    return;
  }
  TTShape newShape(shape);
  newShape.getDim(dim) = resized;
  vector<int> oldExtents = tileExtents;
  vector<int> newExtents = tileArrayExtents(newShape.getExternalSizes());
  // New tiles join at the chain index of the others. They are encrypted before any old tile moves, so
  // that a failed encryption leaves the tensor as it was.
  int chainIndex = getChainIndex();
  vector<CTile> fresh;
  vector<int> moved;
  Encoder encoder(*he);
  TensorIterator it(newExtents, true);
  do {
    const vector<int>& idx = it.getIndices();
    bool inside = true;
    // A new position has an old tile behind it only if it lies within the old extents in every
    // dim.
    for (size_t k = 0; k < idx.size(); ++k)
      inside = inside && idx[k] < oldExtents[k];
    fresh.emplace_back(*he);
    // Old tiles change flat position even though their indices stay. When extents go from 2 x 2 to
    // 3 x 2, tile (0, 1) moves from position 2 to position 3. The value -1 marks a newly encrypted
    // zero tile.
    moved.push_back(inside ? TensorUtils::columnMajorIndex(idx, oldExtents) : -1);
    if (!inside)
      encoder.encodeEncrypt(fresh.back(), 0.0, chainIndex);
  } while (it.next());
  // Distinct new indices refer to distinct old tiles, so none is moved from twice.
  for (size_t i = 0; i < fresh.size(); ++i)
    if (moved[i] >= 0)
      fresh[i] = std::move(tiles.at(moved[i]));
  tiles.swap(fresh);
  tileExtents = newExtents;
  shape = newShape;
}

void CTileTensor::setDimInterleaved(int dim, bool interleaved)
{
  if (interleaved && shape.isDiagonalized() && (dim == 0 || dim == 1))
    shape.reportError(
        "Setting interleaved is not supported for first and second dimensions of a diagonalized shapes", -1);
  TTDim& d = shape.getDim(dim);
  // With original size 1 the only value has index 0, which lies in the same slot in both layouts,
  // so changing the flag needs no data movement.
  if (d.getOriginalSize() != 1)
    throw runtime_error("setDimInterleaved - dim tile size must be 1.");
  d.setInterleaved(interleaved, 1);
}

// Decides whether the unused slots of a slice of n values from index s may hold leftovers. The dim
// passed in must be the source dim, before its size is changed.
bool CTileTensor::computeUnknownFlagAfterSlice(int s, int n, const TTDim& dim)
{
  int o = dim.getOriginalSize();
  bool toEnd = s + n == o;
  // When an interleaved dim has more values than tiles, tiles hold several values each, and a
  // partial slice leaves excluded ones behind in the slots. Otherwise the slice inherits the flag.
  if (dim.isInterleaved())
    return dim.getExternalSize() < o && (s > 0 || !toEnd) ? true : dim.getAreUnusedSlotsUnknown();
  // A slice that fills its last tile has no unused slots. One that reaches the end of the dim
  // shares its last tile with the source and so keeps the source's flag; one that stops earlier
  // within a tile still has the following values in it.
  if (n % dim.getTileSize() == 0)
    return false;
  return toEnd ? dim.getAreUnusedSlotsUnknown() : true;
}

// Extracts sliceDepth values along one dim into a new tensor. A negative dim counts from the end.
// Basic dims need only tile copies, while interleaved ones may also need a rotation per tile.
CTileTensor CTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  if (dim < 0)
    dim += shape.getNumDims();
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {UNKNOWN_UNUSED_SLOTS}, "getSlice");
  const TTDim& d = shape.getDim(dim);
  int o = d.getOriginalSize();
  int t = d.getTileSize();
  bool interleavedSlicing = d.isInterleaved() && t > 1;
  if (sliceDepth <= 0)
    throw invalid_argument("Slice depth must be positive. Received: " + to_string(sliceDepth));
  if (startIndex < 0 || startIndex >= o)
    shape.reportError("getSlice: Invalid startIndex " + to_string(startIndex), dim);
  if (startIndex + sliceDepth > o)
    shape.reportError("getSlice: Invalid sliceDepth " + to_string(sliceDepth) + " when startIndex is " +
                          to_string(startIndex),
                      dim);
  // Without interleaving, whole tiles are copied, so the slice has to start at a tile border: with
  // tile size 4, index 8 is allowed and starts at tile 2.
  if (!interleavedSlicing && startIndex % t != 0)
    shape.reportError("getSlice: for a non-interleaved dimension, startIndex " + to_string(startIndex) +
                          " must be a multiple of the current dimension's tile size",
                      dim);
  TTShape resShape(shape);
  TTDim& rd = resShape.getDim(dim);
  rd.setAreUnusedSlotsUnknown(false);
  rd.setOriginalSize(sliceDepth, interleavedSlicing);
  // Uses d, which still refers to the unchanged source shape, and replaces the flag cleared for
  // the size change.
  rd.setAreUnusedSlotsUnknown(computeUnknownFlagAfterSlice(startIndex, sliceDepth, d));
  CTileTensor res(*he, resShape);
  int oldExternal = d.getExternalSize();
  int r = shape.getRotateOffsetOfDim(dim);
  TensorIterator it(res.tileExtents, true);
  vector<int> src;
  do {
    src = it.getIndices();
    int j = src[dim];
    int q = 0;
    if (interleavedSlicing) {
      // Consecutive interleaved values go to consecutive tiles and wrap to the next slot after the
      // last tile. With 4 tiles and startIndex 3, result tile 2 begins with source value 5, found
      // in tile 1 at slot 1; q is 1, and rotating by one step of the dim brings it to slot 0.
      src[dim] = (j + startIndex) % oldExternal;
      q = (startIndex + j) / oldExternal;
    } else
      src[dim] = j + startIndex / t;
    CTile& target = res.tiles.at(it.getPos());
    target = tiles.at(TensorUtils::columnMajorIndex(src, tileExtents));
    if (q != 0)
      target.rotate(q * r);
  } while (it.next());
  res.packed = true;
  return res;
}

namespace {

void checkCombinable(const CTileTensor& first, const CTileTensor& t)
{
  if (t.getShape().isDiagonalized())
    t.getShape().reportError("Combining is not supported for diagonalized shapes", -1);
  if (t.getShape() != first.getShape())
    throw invalid_argument("CTileTensors with different shapes are given. Can not combine");
  // The tiles of all inputs end up in one tensor, which has to have a single chain index.
  if (t.getChainIndex() != first.getChainIndex())
    throw invalid_argument("CTileTensors with different chain indexes are given. Can not combine");
}

} // namespace

// Rebuilds the tensor under another shape from its own tiles, taken in flat order. They are copied
// out first because the assignment replaces the tensor they come from.
void CTileTensor::relabelSlots(const TTShape& sameSlots)
{
  vector<CTile> kept;
  for (int t = 0; t < sameSlots.getNumUsedTiles(); ++t)
    kept.push_back(getTileByFlatIndex(t));
  *this = internalCreateFromCTileVector(*he, sameSlots, kept);
}

// Concatenates equally shaped tensors along an existing dim by lining up their tiles. An empty
// vector is refused, since the shape and context are taken from the first tensor.
CTileTensor CTileTensor::combineAlongDim(const vector<CTileTensor>& tensors, int dim)
{
  if (tensors.empty())
    throw invalid_argument("Empty vector is given. Can not combine.");
  const CTileTensor& first = tensors[0];
  for (const CTileTensor& t : tensors)
    checkCombinable(first, t);
  const TTShape& common = first.getShape();
  common.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {}, "combine along dim");
  const TTDim& d = common.getDim(dim);
  // Unused slots at the end of one tensor would become gaps between its values and those of the
  // next.
  if (d.getNumUnusedSlots() != 0)
    common.reportError("Combining along a dimension with unused slots is not supported", -1);
  // Interleaving several values spreads them by the total tile count, so joining tensors would
  // require moving slots. A single value without unused slots has nothing to spread, and the
  // result can be labelled non-interleaved.
  if (d.isInterleaved() && d.getOriginalSize() != 1)
    common.reportError("Combining along an interleaved dimension is only supported when the original size is 1",
                       dim);
  int n = static_cast<int>(tensors.size());
  int e = d.getExternalSize();
  TTShape resShape(common);
  TTDim& rd = resShape.getDim(dim);
  rd.setOriginalSize(d.getOriginalSize() * n, false);
  rd.setInterleaved(false, 1);
  CTileTensor res(first.getHeContext(), resShape);
  TensorIterator it(res.tileExtents, true);
  vector<int> src;
  do {
    src = it.getIndices();
    int h = src[dim];
    // Each tensor supplies e consecutive tiles along the dim. With e = 2, result tile 5 is tile 1
    // of tensor 2.
    src[dim] = h % e;
    const CTileTensor& from = tensors[h / e];
    res.tiles.at(it.getPos()) = from.tiles.at(TensorUtils::columnMajorIndex(src, from.tileExtents));
  } while (it.next());
  res.packed = true;
  return res;
}

// Stacks a 3D array of equally shaped tensors into one tensor with three new leading dims,
// followed by the original ones.
CTileTensor CTileTensor::combine(const vector<vector<vector<CTileTensor>>>& cts)
{
  if (cts.empty() || cts[0].empty() || cts[0][0].empty())
    throw invalid_argument("Empty vector is given. Can not combine.");
  const CTileTensor& first = cts[0][0][0];
  for (size_t i = 0; i < cts.size(); ++i) {
    if (cts[i].size() != cts[0].size())
      throw invalid_argument("The given vector does not represent a 3D tensor: cts[" + to_string(i) +
                             "].size() = " + to_string(cts[i].size()) +
                             ", while cts[0].size() = " + to_string(cts[0].size()));
    for (size_t j = 0; j < cts[i].size(); ++j) {
      // The nested vectors must be rectangular, because the copy loops index every row with the
      // sizes of the first one.
      if (cts[i][j].size() != cts[0][0].size())
        throw invalid_argument("The given vector does not represent a 3D tensor: cts[" + to_string(i) + "][" +
                               to_string(j) + "].size() = " + to_string(cts[i][j].size()) +
                               ", while cts[0][0].size() = " + to_string(cts[0][0].size()));
      for (const CTileTensor& t : cts[i][j])
        checkCombinable(first, t);
    }
  }
  TTShape resShape;
  // Tile size 1 keeps the new dims out of the slots, so each input tile is reused unchanged.
  resShape.addDim(TTDim(static_cast<int>(cts.size()), 1, 1, false, false, false));
  resShape.addDim(TTDim(static_cast<int>(cts[0].size()), 1, 1, false, false, false));
  resShape.addDim(TTDim(static_cast<int>(cts[0][0].size()), 1, 1, false, false, false));
  for (const TTDim& d : first.getShape().getDims())
    resShape.addDim(d);
  CTileTensor res(first.getHeContext(), resShape);
  int perTensor = first.getShape().getNumUsedTiles();
  int next = 0;
  // Column-major over (i, j, k, x): x is the slowest index, i the fastest.
  for (int x = 0; x < perTensor; ++x)
    for (size_t k = 0; k < cts[0][0].size(); ++k)
      for (size_t j = 0; j < cts[0].size(); ++j)
        for (size_t i = 0; i < cts.size(); ++i)
          res.tiles.at(next++) = cts[i][j][k].tiles.at(x);
  res.packed = true;
  return res;
}

} // namespace ulvarix
