/*
 * Changes the layout of encrypted tile tensors in place, working on whole tiles without masks. One
 * group stores two real values in one slot as real and imaginary parts and separates them again
 * with the conjugate; the other merges or splits dims by copying, rotating and adding tiles, or by
 * metadata alone. Operations that rearrange tiles fill a second tensor, mark it packed and then
 * move it over the input, so tiles are still read from the old layout while the new one is
 * written. The others keep the tiles and replace the shape once the arithmetic is done.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"
#include "math/TensorIterator.h"

using namespace std;

namespace ulvarix {

namespace {

// Calls f with the tile indices of every tile of the shape.
template <typename F>
void forEachTile(const TTShape& shape, F f)
{
  TensorIterator it(shape.getExternalSizes(), true);
  do
    f(it.getIndices());
  while (it.next());
}

// Takes the indices by value, so the caller's tile position stays unchanged and calls can be
// nested.
vector<int> withIndex(vector<int> inds, int dim, int value)
{
  inds[dim] = value;
  return inds;
}

// A slot has only one imaginary part to give, so a shape that already uses it cannot be packed
// again. The dim number completes the message.
void reportIfComplexPacked(const TTShape& shape, const string& message)
{
  int packed = shape.getComplexPackedDim();
  if (packed != -1)
    shape.reportError(message + to_string(packed), packed);
}

} // namespace

// Result tile k holds tile 2k as its real part and tile 2k+1 as its imaginary part. With negate
// the imaginary part changes sign, so a later uncompress returns the odd tiles negated.
void TTRemapOps::compressDimensionByComplexPacking(CTileTensor& tensor, int dim, bool negate)
{
  TimerSection timer("compressDimensionByComplexPacking");
  tensor.validatePacked();
  const TTShape& shape = tensor.getShape();
  reportIfComplexPacked(shape, "compressDimensionByComplexPacking() failed: The tileTensor to be compressed is "
                               "already complex packed in dimension ");
  TTShape newShape = shape;
  newShape.getDim(dim).setIsComplexPacked(true);
  int oldExternal = shape.getDim(dim).getExternalSize();
  CTileTensor result(tensor.getHeContext(), newShape);
  forEachTile(newShape, [&](const vector<int>& inds) {
    int k = inds[dim];
    CTile& out = result.getTileAtImpl(inds);
    const CTile& even = tensor.getTileAt(withIndex(inds, dim, 2 * k));
    // With an odd number of tiles the last one has no partner: out of 5 tiles, k = 2 takes tile 4
    // alone and its imaginary part stays empty.
    if (2 * k + 1 < oldExternal) {
      out = tensor.getTileAt(withIndex(inds, dim, 2 * k + 1));
      out.multiplyImaginaryUnit();
      if (negate)
        out.negate();
      out.add(even);
    } else {
      out = even;
    }
  });
  // Set only after the loop has filled the tiles directly through getTileAtImpl.
  result.internalSetPacked();
  tensor = move(result);
}

// Splits each tile t = a + ib with its conjugate c = a - ib: t + c gives 2a, and i(c - t) gives
// 2b. With halve false both parts stay doubled, which saves the scalar multiplication but leaves
// the factor 2 to the caller.
void TTRemapOps::uncompressComplexPackedDimension(CTileTensor& tensor, int dim, bool halve)
{
  TimerSection timer("uncompressComplexPackedDimension");
  tensor.validatePacked();
  const TTShape& shape = tensor.getShape();
  shape.validateDimExists(dim);
  if (!shape.getDim(dim).getIsComplexPacked())
    shape.reportError("uncompressComplexPackedDimension() failed: dimension " + to_string(dim) +
                          " is not complex packed",
                      dim);
  TTShape newShape = shape;
  newShape.getDim(dim).setIsComplexPacked(false);
  int newExternal = newShape.getDim(dim).getExternalSize();
  CTileTensor result(tensor.getHeContext(), newShape);
  forEachTile(shape, [&](const vector<int>& inds) {
    int k = inds[dim];
    const CTile& t = tensor.getTileAt(inds);
    CTile conj = t.getConjugate();
    CTile& real = result.getTileAtImpl(withIndex(inds, dim, 2 * k));
    real = t;
    real.add(conj);
    if (halve)
      real.multiplyScalar(0.5);
    // The last packed tile may hold a real part only, in which case there is no odd tile to write.
    if (2 * k + 1 < newExternal) {
      CTile& imag = result.getTileAtImpl(withIndex(inds, dim, 2 * k + 1));
      // For a = 3 and b = 2, c - t is -4i; times i this is 4, and halved it is 2.
      imag = conj;
      imag.sub(t);
      imag.multiplyImaginaryUnit();
      if (halve)
        imag.multiplyScalar(0.5);
    }
  });
  result.internalSetPacked();
  tensor = move(result);
}

// Stores second as the imaginary part of first. Only first changes, and the two shapes must be
// equal so that slots line up.
void TTRemapOps::concatenateUsingComplexPacking(CTileTensor& first, const CTileTensor& second, int dim)
{
  const TTShape& shape = first.getShape();
  if (shape != second.getShape())
    shape.reportError("concatenateUsingComplexPacking() failed: shape1 and shape2 are not equal", second.getShape());
  reportIfComplexPacked(shape, "concatenateUsingComplexPacking() failed: the tile tensor is already complex packed "
                               "in dimension ");
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  if (d.getOriginalSize() != 1)
    shape.reportError("concatenateUsingComplexPacking() failed: the dimension to concatenate along must have an "
                      "original size of 1",
                      dim);
  TTShape newShape = shape;
  // The dim now has original size 2 but still one tile, as both elements share a slot.
  newShape.getDim(dim) = TTDim(2, d.getTileSize(), 1, false, false, true);
  first.add(second.getMultiplyImaginaryUnit());
  first.internalChangeMetadata(newShape);
}

// Undoes the concatenation: first keeps the real part and second, whatever it held, is replaced by
// the imaginary part. With halve false both come out doubled.
void TTRemapOps::deconcatenateUsingComplexPacking(CTileTensor& first, CTileTensor& second, int dim, bool halve)
{
  const TTShape& shape = first.getShape();
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  if (!d.getIsComplexPacked())
    shape.reportError("deconcatenateUsingComplexPacking() failed: The given dimension is not complex packed", dim);
  if (d.getOriginalSize() != 2)
    shape.reportError("deconcatenateUsingComplexPacking() failed: The dimension to deconcatenate must have an "
                      "original size of 2",
                      dim);
  TTShape newShape = shape;
  newShape.getDim(dim) = TTDim(1, d.getTileSize());
  CTileTensor c = first.getConjugate();
  // Must be computed before first is changed by the addition below, since both parts are derived
  // from the packed values.
  CTileTensor imag = c.getSub(first);
  imag.multiplyImaginaryUnit();
  first.add(c);
  second = move(imag);
  // The shapes are changed after the additions, so both operands still have the same layout when
  // they are combined.
  first.internalChangeMetadata(newShape);
  second.internalChangeMetadata(newShape);
  if (halve) {
    first.multiplyScalar(0.5);
    second.multiplyScalar(0.5);
  }
}

// Element (d, s) moves to index d + D*s of the merged dim, where D is the old original size of
// dst. Each slice of src becomes a run of E tiles, brought into place by a rotation.
void TTRemapOps::specialMergeDimensions(CTileTensor& tensor, int srcDimInd, int dstDimInd)
{
  if (dstDimInd >= srcDimInd)
    throw runtime_error("Currently only dstDimInd<srcDimInd allowed");
  tensor.validatePacked();
  const TTShape& shape = tensor.getShape();
  shape.allowDimPacking(srcDimInd, {BASIC_TILING}, {}, "specialMergeDimensions");
  shape.allowDimPacking(dstDimInd, {BASIC_TILING}, {}, "specialMergeDimensions");
  const TTDim& dstDim = shape.getDim(dstDimInd);
  const TTDim& srcDim = shape.getDim(srcDimInd);
  // A partly filled last tile of dst would leave gaps inside the merged index.
  always_assert_msg(dstDim.getOriginalSize() % dstDim.getTileSize() == 0, "dst dim must not have unused slots");
  // All src elements must lie in one tile, because a rotation cannot fetch them from another.
  always_assert_msg(srcDim.getExternalSize() == 1, "Source dim must have external size 1");
  if (srcDim.getOriginalSize() == 1)
    return;
  TTShape newShape = shape;
  newShape.getDim(dstDimInd).setOriginalSize(dstDim.getOriginalSize() * srcDim.getOriginalSize());
  newShape.getDim(srcDimInd).setOriginalSize(1);
  // Rotation brings the wanted src element to the front but does not erase the others, so what
  // remains along src is no longer known to be zero.
  newShape.getDim(srcDimInd).setUnusedSlotsUnknown();
  int rotation = shape.getRotateOffsetOfDim(srcDimInd);
  int E = dstDim.getExternalSize();
  CTileTensor result(tensor.getHeContext(), newShape);
  forEachTile(newShape, [&](const vector<int>& inds) {
    int m = inds[dstDimInd];
    CTile& out = result.getTileAtImpl(inds);
    // Take dst of size 8 with tile size 4, so E = 2, and src of size 3. The merged dim has 24
    // elements in 6 tiles; tile 5 reads old tile 1 rotated by 2 src positions, which gives
    // elements 20 to 23.
    out = tensor.getTileAt(withIndex(withIndex(inds, dstDimInd, m % E), srcDimInd, 0));
    out.rotate((m / E) * rotation);
  });
  result.internalSetPacked();
  tensor = move(result);
}

// After the split src fits in one tile, and its former tile number i becomes the index along dst.
// Nothing changes if src already fits.
void TTRemapOps::splitDimensionExcessLogical(CTileTensor& tensor, int src, int dst)
{
  tensor.validatePacked();
  const TTShape& shape = tensor.getShape();
  shape.allowDimPacking(src, {BASIC_TILING}, {}, "splitDimensionExcessLogical");
  shape.allowDimPacking(dst, {BASIC_TILING}, {}, "splitDimensionExcessLogical");
  const TTDim& srcDim = shape.getDim(src);
  const TTDim& dstDim = shape.getDim(dst);
  if (srcDim.getTileSize() >= srcDim.getOriginalSize())
    return;
  always_assert_msg(srcDim.getOriginalSize() % srcDim.getTileSize() == 0, "src dim must not have unused slots");
  always_assert_msg(dstDim.getOriginalSize() == 1, "Dst dim must have original size 1");
  // Several tiles are added into one below, so anything left in the free slots of dst would be
  // mixed into the values.
  always_assert_msg(!dstDim.getAreUnusedSlotsUnknown(), "Dst dim must not have unknown slots");
  int K = srcDim.getOriginalSize() / srcDim.getTileSize();
  TTShape newShape = shape;
  newShape.getDim(src).setOriginalSize(srcDim.getTileSize());
  newShape.getDim(dst).setOriginalSize(K);
  int rotation = shape.getRotateOffsetOfDim(dst);
  int T = dstDim.getTileSize();
  CTileTensor result(tensor.getHeContext(), newShape);
  forEachTile(shape, [&](const vector<int>& inds) {
    int i = inds[src];
    // Tile i goes to slot i % T of dst tile i / T. With T = 2 and four src tiles, tile 3 lands in
    // slot 1 of tile 1.
    CTile& out = result.getTileAtImpl(withIndex(withIndex(inds, src, 0), dst, i / T));
    const CTile& in = tensor.getTileAt(inds);
    // The indices of src come in rising order, so the first tile to reach an empty output has i %
    // T equal to 0 and needs no rotation.
    if (out.isEmpty()) {
      out = in;
      return;
    }
    CTile moved = in;
    // The sign is negative because the tile moves away from slot 0 of dst, the opposite direction
    // to specialMergeDimensions.
    moved.rotate(-(i % T) * rotation);
    out.add(moved);
  });
  result.internalSetPacked();
  tensor = move(result);
}

// Leaves the ciphertexts alone and replaces one dim by several. Original size 24 with tile size 8
// can become original sizes 12, 2 with tile sizes 4, 2, since the products 24 and 8 are kept. Dims
// after the split one move up by the number of added dims.
void TTRemapOps::splitDimensionTile(CTileTensor& tensor, int dim, const vector<int>& newLogicalShape,
                                    const vector<int>& newTileShape)
{
  always_assert(newTileShape.size() == newLogicalShape.size());
  always_assert(newTileShape.size() > 1);
  const TTShape& shape = tensor.getShape();
  shape.allowDimPacking(dim, {BASIC_TILING}, {}, "");
  const TTDim& d = shape.getDim(dim);
  int logical = 1, tiles = 1;
  for (size_t i = 0; i < newLogicalShape.size(); ++i) {
    logical *= newLogicalShape[i];
    tiles *= newTileShape[i];
  }
  if (logical != d.getOriginalSize())
    shape.reportError("Cannot split this dimension to logical sizes " + vectorToString(newLogicalShape),
                      dim);
  if (tiles != d.getTileSize())
    shape.reportError("Cannot split this dimension to tile sizes " + vectorToString(newTileShape), dim);
  // Only the first new dim may continue into further tiles. The others must fit their tile
  // exactly, otherwise the existing slots would not match the new indices.
  for (size_t i = 1; i < newTileShape.size(); ++i)
    if (newTileShape[i] != newLogicalShape[i])
      throw invalid_argument("New tile shape must equal new logical shape for all but first dimension");
  TTShape newShape;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    if (i != dim) {
      newShape.addDim(shape.getDim(i));
      continue;
    }
    for (size_t k = 0; k < newLogicalShape.size(); ++k)
      newShape.addDim(TTDim(newLogicalShape[k], newTileShape[k]));
  }
  // The new shape is built dim by dim and starts without this flag, so it has to be carried over.
  if (shape.isDiagonalized())
    newShape.setDiagonalized(true);
  tensor.internalChangeMetadata(newShape);
}

} // namespace ulvarix
