/*
 * Rearranges encrypted tile tensors into other dimension orders, original sizes and tile layouts.
 * Most routes build a map from each result coordinate to the source coordinate it reads, plus a
 * target shape, and hand both to permute; flatten only works out two sizes and goes through
 * reshape. Reordering has a second route: when reorderFitsMoveDim finds that at most one dim has
 * to trade places with a dim of size 1, getMoveDim does the work by duplicating, masking and
 * summing. The public operations on tensors need a packed input and check it first.
 */
#include "math/TTRemapOps.h"

#include <map>
#include <set>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTPermutator.h"
#include "math/TensorIterator.h"

using namespace std;

namespace ulvarix {

namespace {

using CoordMap = map<vector<int>, vector<int>>;

// The tolerance lets a factor that differs from 1 only by rounding skip the scalar multiplication.
bool isOne(double x) { return MathUtils::isEqual(x, 1, 1e-10); }

// Runs the general route. Keys of perm are coordinates in the result and values are coordinates in
// ctt, so the two may have different numbers of dims. The factor is handed to the permutator, so
// callers must not scale again.
CTileTensor permute(const CTileTensor& ctt, const CoordMap& perm, const TTShape& shape, double factor)
{
  TTPermutator p(ctt, perm, shape, factor);
  CTileTensor res(ctt.getHeContext());
  p.getPermutation(res);
  return res;
}

// Used where the layout already fits, so that only the factor is left to apply.
CTileTensor scaledCopy(const CTileTensor& ctt, double factor)
{
  CTileTensor res(ctt);
  if (!isOne(factor))
    res.multiplyScalar(factor);
  return res;
}

} // namespace

// Entry i of order names the source dim that ends up at position i. Tile sizes stay with the
// position while original sizes and interleaving travel with the dim: order {1, 0} on original
// sizes 5, 3 with tile sizes 8, 16 gives original sizes 3, 5, still with tile sizes 8, 16.
CTileTensor TTRemapOps::getReorderDims(const CTileTensor& ctt, const vector<int>& order, double factor)
{
  TimerSection timer("TTRemapOps::getReorderDims");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  int n = shape.getNumDims();
  set<int> seen(order.begin(), order.end());
  // The two size tests together rule out repeats, since {0, 0, 2} leaves only two members in the
  // set. The loop then rules out values outside 0 to n-1.
  bool complete = static_cast<int>(order.size()) == n && static_cast<int>(seen.size()) == n;
  for (int i = 0; complete && i < n; ++i)
    complete = seen.count(i) == 1;
  if (!complete)
    throw invalid_argument("New order of dimensions must include all the dimensions of the tile tensor");
  TTShape layout;
  for (int i = 0; i < n; ++i) {
    const TTDim& from = shape.getDim(order[i]);
    // The original size stays open as -1, because the callee accepts only incomplete dims and
    // fills in the sizes itself.
    TTDim d(-1, shape.getDim(i).getTileSize());
    if (from.isInterleaved()) {
      d.setInterleaved(true, 1);
      // An external size belongs to one pairing of original size and tile size, so it is carried
      // over only for a dim that keeps its position.
      if (order[i] == i)
        d.setInterleavedExternalSize(from.getExternalSize());
    }
    layout.addDim(d);
  }
  return getReorderDimsAndModifyTileLayout(ctt, order, layout, factor, false);
}

// Entry i of dimOrder is the source dim for result dim i, or -1 for a new dim of original size 1.
// The number of dims may thus change, but the number of slots in a tile may not. Depending on the
// shapes, the work is done by getMoveDim or by a full permutation.
CTileTensor TTRemapOps::getReorderDimsAndModifyTileLayout(const CTileTensor& ctt, const vector<int>& dimOrder,
                                                          const TTShape& newTileLayout, double factor,
                                                          bool alwaysUsePermutator)
{
  TimerSection timer("TTRemapOps::getReorderDimsAndModifyTileLayout");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (shape.isDiagonalized())
    shape.reportError("Currently reorder dims is not supported for diagonalized shapes", -1);
  if (shape.getNumComplexPackedDims() > 0)
    shape.reportError("Currently reorder dims is not supported for shapes with complex-packed dimensions", -1);
  always_assert(newTileLayout.getNumSlotsInTile() == ctt.getShape().getNumSlotsInTile());
  always_assert(newTileLayout.areAllDimsIncomplete());
  always_assert(!newTileLayout.isDiagonalized());
  always_assert(newTileLayout.getNumComplexPackedDims() == 0);
  always_assert(dimOrder.size() == static_cast<size_t>(newTileLayout.getNumDims()));
  // No source dim may be used twice, otherwise one source coordinate would have to supply two
  // result coordinates.
  set<int> mappedDims;
  for (int dim : dimOrder) {
    if (dim == -1)
      continue;
    always_assert(mappedDims.count(dim) == 0);
    always_assert(dim >= 0);
    always_assert(dim < ctt.getShape().getNumDims());
    mappedDims.insert(dim);
  }
  // A source dim can be dropped only if it has original size 1; dropping a larger one would lose
  // elements.
  for (int i = 0; i < shape.getNumDims(); ++i)
    if (mappedDims.count(i) == 0)
      always_assert(ctt.getShape().getDim(i).getOriginalSize() == 1);
  vector<int> newOrigSizes(dimOrder.size());
  for (size_t i = 0; i < dimOrder.size(); ++i)
    newOrigSizes[i] = dimOrder[i] == -1 ? 1 : shape.getDim(dimOrder[i]).getOriginalSize();
  // An external size of -1 means that the layout prescribes none. A prescribed one may not exceed
  // the number of elements, or some tiles would have nothing to hold.
  for (int i = 0; i < newTileLayout.getNumDims(); ++i) {
    int newOrigSize = newOrigSizes[i];
    if (newTileLayout.getDim(i).getExternalSize() != -1)
      always_assert(newTileLayout.getDim(i).getExternalSize() <= newOrigSize);
  }

  int src = -1;
  int dst = -1;
  // The outputs src and dst are not passed on, as getMoveDim runs the same test again to find
  // them. Setting alwaysUsePermutator forces the general route even where the shorter one fits.
  if (!alwaysUsePermutator && reorderFitsMoveDim(shape, dimOrder, newTileLayout, src, dst))
    return getMoveDim(ctt, dimOrder, newTileLayout, factor);

  TTShape resShape = newTileLayout.getIncompleteTileSizesAndInterleaved();
  resShape.setOriginalSizes(newOrigSizes, true);
  CoordMap perm;
  TensorIterator it(shape.getOriginalSizes(false), true);
  do {
    const vector<int>& c = it.getIndices();
    // New dims keep coordinate 0. With dimOrder {2, -1, 0} the source element (4, 0, 7) is stored
    // under the key (7, 0, 4).
    vector<int> key(dimOrder.size(), 0);
    for (size_t i = 0; i < dimOrder.size(); ++i)
      if (dimOrder[i] != -1)
        key[i] = c.at(dimOrder[i]);
    perm[key] = c;
  } while (it.next());
  return permute(ctt, perm, resShape, factor);
}

// Tells whether src can be moved into dst by getMoveDim. The one element of dst gets spread over
// its whole tile there, so its other slots must either be known or already hold copies, and a
// partial duplication does not qualify. The moved dim itself must hold each element once, or the
// sum over src would count the copies too.
bool TTRemapOps::isShapeValidForMoveDim(const TTShape& shape, int src, int dst)
{
  const TTDim& s = shape.getDims().at(src);
  const TTDim& d = shape.getDims().at(dst);
  return s.getNumDuplicated() == 1 && d.getOriginalSize() == 1 &&
         (d.getNumDuplicated() == 1 || d.isFullyDuplicated()) && !d.getAreUnusedSlotsUnknown();
}

// Decides whether a reorder needs at most one move. It returns true with src and dst both -1 when
// no dim changes position, so callers must treat that pair as a valid answer. After a false result
// both are -1 as well.
bool TTRemapOps::reorderFitsMoveDim(const TTShape& shape, const vector<int>& dimOrder, const TTShape& newTileLayout,
                                    int& src, int& dst)
{
  src = dst = -1;
  // The move never changes tile sizes, so the new layout must match them position by position.
  // This also ensures equal numbers of dims for the loop below.
  if (shape.getTileSizes() != newTileLayout.getTileSizes())
    return false;
  vector<int> perm = dimOrder;
  // Replaces the -1 entries so that perm is a full permutation, which the assert in the loop
  // relies on.
  MathUtils::fillPerm(perm);
  vector<int> moved;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    int dim = i;
    always_assert(perm.at(dim) != -1);
    if (perm[i] == i) {
      const TTDim& sd = shape.getDim(i);
      const TTDim& ld = newTileLayout.getDim(i);
      // With a single element the interleaving flag is free to change, and getMoveDim relabels it.
      // With more elements a different flag or external size would mean that slots really have to
      // move, which this route does not do for dims that stay.
      if (sd.getOriginalSize() != 1) {
        if (sd.isInterleaved() != ld.isInterleaved())
          return false;
        if (ld.isInterleaved() && ld.getExternalSize() != -1 && ld.getExternalSize() != sd.getExternalSize())
          return false;
      }
    } else {
      moved.push_back(i);
    }
  }
  if (moved.empty())
    return true;
  // Exactly two displaced entries in a permutation can only be a swap. Longer cycles go to the
  // permutator.
  if (moved.size() != 2)
    return false;
  int a = moved[0];
  int b = moved[1];
  // Either of the two may be the one of original size 1, so both directions are tried.
  if (isShapeValidForMoveDim(shape, a, b)) {
    src = a;
    dst = b;
    return true;
  }
  if (isShapeValidForMoveDim(shape, b, a)) {
    src = b;
    dst = a;
    return true;
  }
  return false;
}

// Moves dim src into dst by duplicating the input over dst, multiplying by a diagonal mask and
// summing over src. For sizes 3 and 1, the elements x0, x1, x2 first fill whole rows; the mask
// keeps xk only at column k, and the sum over the rows leaves x0, x1, x2 along dst.
CTileTensor TTRemapOps::getMoveDim(const CTileTensor& ctt, const vector<int>& dimOrder, const TTShape& newTileLayout,
                                   double factor)
{
  TimerSection timer("TTRemapOps::getMoveDim");
  ctt.validatePacked();
  int src = -1;
  int dst = -1;
  TTShape shape = ctt.getShape();
  // Fills src and dst, and stops callers that come here directly with a reorder that does not fit.
  always_assert(reorderFitsMoveDim(shape, dimOrder, newTileLayout, src, dst));
  CTileTensor res(ctt);
  TTShape resShape = res.getShape();
  bool shapeChanged = false;
  for (int i = 0; i < resShape.getNumDims(); ++i) {
    if (i == src || i == dst)
      continue;
    // Only the label changes here. The assert holds because reorderFitsMoveDim rejects a differing
    // flag on dims with more than one element.
    TTDim& resDim = resShape.getDim(i);
    if (resDim.isInterleaved() != newTileLayout.getDim(i).isInterleaved()) {
      always_assert(resDim.getOriginalSize() == 1);
      resDim.setInterleaved(newTileLayout.getDim(i).isInterleaved(), 1);
      shapeChanged = true;
    }
  }
  if (shapeChanged)
    res.relabelSlots(resShape);
  // Nothing has to move, so the factor is applied by itself; in the other case it is part of the
  // mask.
  if (src == -1 || dst == -1) {
    always_assert(src == -1 && dst == -1);
    if (!isOne(factor))
      res.multiplyScalar(factor);
    return res;
  }
  always_assert(src != dst);
  // The mask picks element k at position k of dst, so each element must first be present at all
  // positions along dst.
  if (!res.getShape().getDim(dst).isFullyDuplicated())
    res.duplicateOverDim(dst);
  if (res.getShape().getDim(dst).isInterleaved() != newTileLayout.getDim(dst).isInterleaved()) {
    // An original size of 1 fully duplicated: the interleaving flag does not move any slot.
    TTShape s = res.getShape();
    s.getDim(dst).setInterleaved(newTileLayout.getDim(dst).isInterleaved(), 1);
    s.getDim(dst).setFullyDuplicated();
    res.relabelSlots(s);
  }
  int n = res.getShape().getDim(src).getOriginalSize();
  // The mask has size n along both src and dst. All other dims have size 1 and are fully
  // duplicated, so the same diagonal applies to each of their slots.
  TTShape maskShape;
  for (int i = 0; i < res.getShape().getNumDims(); ++i) {
    if (i == src) {
      maskShape.addDim(res.getShape().getDim(src));
    } else if (i == dst) {
      TTDim d = newTileLayout.getDim(dst);
      d.setOriginalSize(n, true);
      maskShape.addDim(d);
    } else {
      TTDim d(1, newTileLayout.getDim(i).getTileSize());
      d.setInterleaved(newTileLayout.getDim(i).isInterleaved(), 1);
      d.setFullyDuplicated();
      maskShape.addDim(d);
    }
  }
  // The mask is freshly encoded, so it must not inherit an unknown-slots flag from src.
  maskShape.clearUnknowns();
  DoubleTensor mask({n, n});
  vector<double> vals(static_cast<size_t>(n) * n, 0.0);
  // Putting the factor on the diagonal saves a separate multiplication. For n = 3 and factor 2,
  // entries 0, 4 and 8 become 2 and the others stay 0.
  for (int k = 0; k < n; ++k)
    vals[static_cast<size_t>(k) * n + k] = factor;
  mask.init(vals, true);
  // Adds the dims of size 1 around the two of size n. Whether src comes before or after dst makes
  // no difference, because a diagonal matrix equals its transpose.
  mask.reshape(maskShape.getOriginalSizes(false), false, true);
  PTileTensor p(res.getHeContext());
  // The mask is encoded at the chain index of res, as the two are multiplied next.
  TTEncoder(res.getHeContext(), NONE).encode(p, maskShape, mask, res.getChainIndex());
  res.multiplyPlainAndSum(p, src);
  TTShape finalShape = res.getShape();
  // After the sum src has one element left, so it can take the flag the new layout asks for.
  finalShape.getDim(src).setInterleaved(newTileLayout.getDim(src).isInterleaved(), 1);
  // The same slots under another flag (a reordered slice's 1e6 in unknown slots, followed no more, was squared to
  // 1e12 and spoiled every slot).
  if (finalShape != res.getShape())
    res.relabelSlots(finalShape);
  return res;
}

// Entry k of srcDims is the tile tensor dim that holds dim k of the logical source, and dstDims
// does the same for newShape. Elements are matched by their running number in both shapes, counted
// in the order colMajor selects. Tile sizes stay as they are.
CTileTensor TTRemapOps::getReshape(const CTileTensor& ctt, const vector<int>& newShape, const vector<int>& srcDims,
                                   const vector<int>& dstDims, bool colMajor, double factor)
{
  TimerSection timer("TTRemapOps::getReshape");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (shape.isDiagonalized())
    shape.reportError("Currently reshape is not supported for diagonalized shapes", -1);
  if (shape.getNumComplexPackedDims() > 0)
    shape.reportError("Currently reshape is not supported for shapes with complex-packed dimensions", -1);
  string shapeText = vectorToString(newShape, false, true);
  if (static_cast<int>(newShape.size()) > shape.getNumDims())
    shape.reportError("Cannot reshape into original shape of " + shapeText +
                          ", not enough dimensions in packed tile tensor",
                      -1);
  // Kept in a wider type than the sizes, so that a product beyond the int range does not wrap
  // before the comparison.
  long long prod = 1;
  for (int s : newShape) {
    if (s <= 0)
      throw runtime_error("Cannot reshape into non-positive dimension size, the destination original shape "
                          "provided is " +
                          shapeText);
    prod *= s;
  }
  if (prod != shape.getNumOriginalSlots())
    shape.reportError("Reshape must keep the same number of original slots, the destination original shape "
                      "provided is " +
                          shapeText,
                      -1);
  set<int> srcSet(srcDims.begin(), srcDims.end());
  for (int i = 0; i < shape.getNumDims(); ++i)
    if (srcSet.count(i) == 0 && shape.getDim(i).getOriginalSize() != 1)
      shape.reportError("Illegal reshape source dimensions mapping " + vectorToString(srcDims, false, true) +
                            ", all dimensions that are not mapped from an original dimension must have original "
                            "size of 1",
                        i);
  if (dstDims.size() != newShape.size())
    throw runtime_error("Illegal reshape destination dimensions mapping " + vectorToString(dstDims, false, true) +
                        ", order does not equal the order of the destination shape " + shapeText);

  vector<int> srcSizes;
  for (int d : srcDims)
    srcSizes.push_back(shape.getDims().at(d).getOriginalSize());
  // Same sizes in the same dims means that each element already sits where it should.
  if (srcSizes == newShape && srcDims == dstDims)
    return scaledCopy(ctt, factor);

  TTShape resShape;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    const TTDim& in = shape.getDim(i);
    // Dims that no destination entry names end up with original size 1.
    int newSize = 1;
    for (size_t k = 0; k < dstDims.size(); ++k)
      if (dstDims[k] == i) {
        newSize = newShape[k];
        break;
      }
    TTDim d(newSize, in.getTileSize(), 1, false, in.isInterleaved());
    // The old external size still fits only when the original size of the dim is unchanged.
    if (in.isInterleaved() && newSize == in.getOriginalSize())
      d.setInterleavedExternalSize(in.getExternalSize());
    resShape.addDim(d);
  }

  CoordMap perm;
  int n = shape.getNumDims();
  TensorIterator a(srcSizes, colMajor);
  TensorIterator b(newShape, colMajor);
  // Both iterators advance in step, so the k-th element of one shape meets the k-th of the other.
  // Going row by row from 2x3 to 3x2, element 3 is read from (1, 0) and stored at (1, 1).
  do {
    vector<int> value(n, 0);
    for (size_t k = 0; k < srcDims.size(); ++k)
      value.at(srcDims[k]) = a.getIndices().at(k);
    vector<int> key(n, 0);
    for (size_t k = 0; k < dstDims.size(); ++k)
      key.at(dstDims[k]) = b.getIndices().at(k);
    perm[key] = value;
    bool wa = a.next();
    bool wb = b.next();
    if (!wa || !wb)
      break;
  } while (true);
  return permute(ctt, perm, resShape, factor);
}

// Collapses the mapped dims into two: those before axis and those from axis on. Sizes 2, 3, 4 with
// axis 1 become 2 and 12. An axis of 0 or of the full order leaves one side with size 1. As the
// new shape has two sizes, dstDims must have two entries.
CTileTensor TTRemapOps::getFlatten(const CTileTensor& ctt, int axis, const vector<int>& srcDims,
                                   const vector<int>& dstDims, bool colMajor, double factor)
{
  TimerSection timer("TTRemapOps::getFlatten");
  ctt.validatePacked();
  if (axis < 0)
    throw runtime_error("Illegal flatten axis " + to_string(axis) + ", axis cannot be negative");
  if (axis > static_cast<int>(srcDims.size()))
    throw runtime_error("Illegal flatten axis " + to_string(axis) +
                        ", axis cannot be greater than the order of the original shape, defined by the source "
                        "dimensions mapping to be " +
                        to_string(srcDims.size()));
  int first = 1;
  int second = 1;
  for (size_t k = 0; k < srcDims.size(); ++k)
    (static_cast<int>(k) < axis ? first : second) *= ctt.getShape().getDims().at(srcDims[k]).getOriginalSize();
  return getReshape(ctt, {first, second}, srcDims, dstDims, colMajor, factor);
}

// An external size of -1 leaves a dim as it is; any other value makes it interleaved with that
// external size. Coordinates do not change, so the permutation is the identity and only the slots
// that hold them differ.
CTileTensor TTRemapOps::getModifyInterleavedDims(const CTileTensor& ctt, const vector<int>& externalSizes,
                                                 double factor)
{
  TimerSection timer("TTRemapOps::getModifyInterleavedDims");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (shape.isDiagonalized())
    shape.reportError("Currently modify interleaved dims is not supported for diagonalized shapes", -1);
  if (static_cast<int>(externalSizes.size()) != shape.getNumDims())
    shape.reportError("Interleaved external sizes info should be of the same order as the current shape", -1);
  TTShape resShape = shape;
  resShape.clearUnknowns();
  for (int i = 0; i < resShape.getNumDims(); ++i) {
    if (externalSizes[i] == -1)
      continue;
    resShape.getDim(i).setInterleaved(true, 1);
    resShape.getDim(i).setInterleavedExternalSize(externalSizes[i]);
  }
  return permute(ctt, PermutationUtils::getIdentityPermutation(shape.getOriginalSizes(false)), resShape, factor);
}

// Keeps the half-open range from starts to ends in each listed dim. With start 2 and end 5 the
// result has size 3, and its index 0 reads source index 2. Dims that are not listed keep their
// size and tiling.
CTileTensor TTRemapOps::getSlice(const CTileTensor& ctt, const vector<int>& starts, const vector<int>& ends,
                                 const vector<int>& dims)
{
  TimerSection timer("TTRemapOps::getSlice");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  for (size_t k = 0; k < dims.size(); ++k)
    shape.allowDimPacking(dims[k], {BASIC_TILING, INTERLEAVED_TILING},
                          {UNKNOWN_UNUSED_SLOTS, FULLY_DUPLICATED_DIM, CUSTOM_DUPLICATED_DIM}, "getSlice");
  TTShape resShape = shape;
  for (size_t k = 0; k < dims.size(); ++k) {
    int d = dims.at(k);
    const TTDim& in = shape.getDim(d);
    // The sliced dim is rebuilt with a duplication count of 1, so copies in the source are not
    // carried over.
    TTDim nd(ends.at(k) - starts.at(k), in.getTileSize(), 1, false, in.isInterleaved());
    if (in.isInterleaved())
      nd.setInterleavedExternalSize(in.getExternalSize());
    resShape.getDim(d) = nd;
  }
  resShape.clearUnknowns();
  CoordMap perm;
  TensorIterator it(resShape.getOriginalSizes(false), true);
  // Walks the coordinates of the result, not the source, so elements outside the slice never enter
  // the map.
  do {
    vector<int> v = it.getIndices();
    for (size_t k = 0; k < dims.size(); ++k)
      v.at(dims[k]) += starts.at(k);
    perm[it.getIndices()] = v;
  } while (it.next());
  return permute(ctt, perm, resShape, 1);
}

} // namespace ulvarix
