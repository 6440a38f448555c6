/*
 * Joins two tile tensors along one dim, after checking that their shapes agree elsewhere. In the
 * plain case the second tensor is first shifted so that its elements start right after the first
 * one's, and the result is then assembled tile by tile, with an addition where both share a tile.
 * If either operand is interleaved in that dim, both are instead permuted into the final shape and
 * added whole.
 */
#include <map>
#include <string>
#include <vector>

#include "hebase/impl/TimerSection.h"
#include "math/CTileTensor.h"
#include "math/PermutationUtils.h"
#include "math/TTPermutator.h"
#include "math/TTRemapOps.h"
#include "math/TensorIterator.h"

using namespace std;

namespace ulvarix {

namespace {

using CoordMap = map<vector<int>, vector<int>>;

CTileTensor permuted(const CTileTensor& src, const CoordMap& perm, const TTShape& shape)
{
  TTPermutator p(src, perm, shape, 1);
  CTileTensor res(src.getHeContext());
  p.getPermutation(res);
  return res;
}

// Every element of the shape, keyed by its coordinates moved by offset along dim.
CoordMap shiftedMap(const TTShape& shape, int dim, int offset)
{
  // Keys are destination coordinates and values are source coordinates: with offset 3 along dim 0,
  // key (3, 1) holds (0, 1).
  CoordMap perm;
  TensorIterator it(shape.getOriginalSizes(false), true);
  do {
    vector<int> key = it.getIndices();
    key[dim] += offset;
    perm[key] = it.getIndices();
  } while (it.next());
  return perm;
}

} // namespace

void TTRemapOps::validateConcatenateShapes(const TTShape& shape1, const TTShape& shape2, int dim)
{
  if (shape1.getNumDims() != shape2.getNumDims())
    shape1.reportError("Cannot concatenate, shapes have different number of dimensions", shape2);
  if (dim >= shape1.getNumDims())
    shape1.reportError("Cannot concatenate, dimension " + to_string(dim) + " does not exist in shape", -1);
  if (shape1.isDiagonalized())
    shape1.reportError("Currently concat is not supported for diagonalized shapes", -1);
  if (shape2.isDiagonalized())
    shape2.reportError("Currently concat is not supported for diagonalized shapes", -1);
  // A negative dim passes the upper-bound test above and is refused here.
  shape1.validateDimExists(dim);
  shape2.validateDimExists(dim);
  if (shape1.getDim(dim).getNumDuplicated() > 1)
    shape1.reportError("Cannot concatenate, concatenation dimension cannot be duplicated", dim);
  if (shape2.getDim(dim).getNumDuplicated() > 1)
    shape2.reportError("Cannot concatenate, concatenation dimension cannot be duplicated", dim);
  // Tiles are copied and added without being resized, so both operands need the same tile size
  // along dim.
  if (shape1.getDim(dim).getTileSize() != shape2.getDim(dim).getTileSize())
    shape1.reportError("Cannot concatenate, shapes do not have the same tile size", dim, shape2.getDim(dim));
  for (int i = 0; i < shape1.getNumDims(); ++i)
    if (i != dim && !shape1.getDim(i).isCompatible(shape2.getDim(i), ADDITIVE_ACTION_TYPE))
      shape1.reportError("Cannot concatenate, shapes are not compatible", i, shape2.getDim(i));
}

// The size is passed in because a shifted second shape also counts its leading gap: 11 and 10
// elements with a gap of 3 give shapes of 11 and 13, yet the result has 21.
TTShape TTRemapOps::getConcatenateResultShape(const TTShape& shape1, const TTShape& shape2, int dim,
                                              int newOrigSize)
{
  validateConcatenateShapes(shape1, shape2, dim);
  TTShape res = shape1;
  const TTDim& d1 = shape1.getDim(dim);
  const TTDim& d2 = shape2.getDim(dim);
  for (int i = 0; i < res.getNumDims(); ++i)
    if (i != dim)
      res.getDim(i).applyCompatibilityAdjustments(shape2.getDim(i), ADDITIVE_ACTION_TYPE);
  TTDim joined(newOrigSize, d1.getTileSize(), 1, false, d1.isInterleaved() || d2.isInterleaved());
  // The flag is set last: a basic dim may only carry it when it has unused slots.
  if (d2.getAreUnusedSlotsUnknown())
    joined.setUnusedSlotsUnknown();
  res.getDim(dim) = joined;
  return res;
}

CTileTensor TTRemapOps::getConcatenate(const CTileTensor& a, const CTileTensor& b, int dim)
{
  TimerSection timer("TTRemapOps::getConcatenate");
  a.validatePacked();
  b.validatePacked();
  const TTShape& sa = a.getShape();
  const TTShape& sb = b.getShape();
  validateConcatenateShapes(sa, sb, dim);
  if (sa.getDim(dim).isInterleaved() || sb.getDim(dim).isInterleaved())
    return getConcatenateInterleaved(a, b, dim);

  int origA = sa.getDim(dim).getOriginalSize();
  int origB = sb.getDim(dim).getOriginalSize();
  // The number of elements in the first operand's last tile, or 0 if that tile is full. With tiles
  // of 8 and 11 elements it is 3, so the second operand must start at position 3.
  int d = origA % sa.getDim(dim).getTileSize();
  CTileTensor second = b;
  if (d != 0) {
    TTShape shifted = sb;
    shifted.clearUnknowns();
    shifted.getDim(dim).setOriginalSize(d + origB);
    second = permuted(b, shiftedMap(sb, dim, d), shifted);
  }
  // The shared tile is a sum, so unknown values behind the first operand's last element would
  // corrupt the second operand's elements.
  if (sa.getDim(dim).getAreUnusedSlotsUnknown())
    return buildConcatenateResult(a.getClearUnknowns(), second, dim, d == 0, origA + origB);
  return buildConcatenateResult(a, second, dim, d == 0, origA + origB);
}

CTileTensor TTRemapOps::buildConcatenateResult(const CTileTensor& first, const CTileTensor& second, int dim,
                                               bool aligned, int newOrigSize)
{
  TTShape shape = getConcatenateResultShape(first.getShape(), second.getShape(), dim, newOrigSize);
  CTileTensor res(first.getHeContext(), shape);
  int E = first.getShape().getDim(dim).getExternalSize();
  // An unaligned second operand begins in the first one's last tile. With tiles of 8 and sizes 11
  // and 10, E is 2 and secondStart is 1: tile 0 comes from the first, tile 1 is a sum, and tile 2
  // is the second's tile 1.
  int secondStart = aligned ? E : E - 1;
  TensorIterator it(shape.getExternalSizes(), true);
  do {
    vector<int> inds = it.getIndices();
    int l = inds[dim];
    CTile& out = res.getTileAtImpl(inds);
    if (l < secondStart || (l == E - 1 && aligned)) {
      out = first.getTileAt(inds);
      continue;
    }
    vector<int> secondInds = inds;
    secondInds[dim] = l - secondStart;
    if (l == E - 1) {
      out = first.getTileAt(inds);
      out.add(second.getTileAt(secondInds));
    } else {
      out = second.getTileAt(secondInds);
    }
  } while (it.next());
  res.internalSetPacked();
  // The tiles come from two tensors, and one may have been permuted, so their chain indexes can
  // differ.
  res.alignChainIndexes();
  return res;
}

CTileTensor TTRemapOps::getConcatenateInterleaved(const CTileTensor& a, const CTileTensor& b, int dim)
{
  TimerSection timer("TTRemapOps::getConcatenateInterleaved");
  int origA = a.getShape().getDim(dim).getOriginalSize();
  int origB = b.getShape().getDim(dim).getOriginalSize();
  TTShape shape = getConcatenateResultShape(a.getShape(), b.getShape(), dim, origA + origB);
  // The two permuted tensors are added slot by slot, so each must hold zero where the other has
  // its elements.
  shape.clearUnknowns();
  // The first operand has to move too, because the tile count decides where an interleaved element
  // sits. In tiles of 8, element 5 is in tile 1, slot 2 with 16 elements (2 tiles), but in tile 2,
  // slot 1 with 24 (3 tiles).
  CTileTensor r1 = permuted(a, PermutationUtils::getIdentityPermutation(a.getShape().getOriginalSizes(false)), shape);
  CTileTensor r2 = permuted(b, shiftedMap(b.getShape(), dim, origA), shape);
  r1.add(r2);
  return r1;
}

} // namespace ulvarix
