/*
 * Packs a tile tensor into fewer tiles by moving whole tiles of a dim that spans several into the
 * spare slots of a dim that fits in one, and reverses that on request. One step picks the two
 * dims, the next builds the smaller shape with a slot-by-slot permutation, and a loop composes
 * such steps until no pair of dims qualifies. Shape and permutation are kept in a static cache
 * under a mutex, and both directions look them up there by the uncompressed shape.
 */
#include <cmath>
#include <mutex>
#include <vector>

#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "math/CTileTensor.h"
#include "math/PermutationUtils.h"
#include "math/TTPermutator.h"
#include "math/TTRemapOps.h"
#include "math/TensorIterator.h"

using namespace std;

namespace ulvarix {

// Negative results are stored too, so a shape that cannot be compressed is not examined again.
// Hold cacheMutex for each access.
vector<CompressionCacheEntry> TTRemapOps::compressionCache;
mutex TTRemapOps::cacheMutex;

namespace {

CTileTensor permuted(const CTileTensor& src, const FlatPermutation& perm, const TTShape& shape)
{
  TTPermutator p(src, perm, shape, 1);
  CTileTensor res(src.getHeContext());
  p.getPermutation(res);
  return res;
}

// Duplications and unknown flags are dropped because the permutation moves a single copy of each
// element, and so that shapes differing in nothing else share a cache entry.
TTShape normalised(const TTShape& shape)
{
  TTShape res = shape;
  res.removeDuplications();
  res.clearUnknowns();
  return res;
}

} // namespace

// With 32 elements in tiles of 8 and 3 elements in one tile of 8, the external sizes are 4 and 1,
// the ratio is floor(8 / 3) = 2, and f = min(4, 2) = 2. Ties go to the earlier dim. On false, f is
// left unset.
bool TTRemapOps::getSingleIterationCompressDims(const TTShape& shape, int& extDim, int& intoDim, int& f)
{
  extDim = intoDim = -1;
  int bestExternal = 1;
  double bestRatio = 1;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    const TTDim& d = shape.getDim(i);
    if (d.getExternalSize() > bestExternal) {
      bestExternal = d.getExternalSize();
      extDim = i;
    }
    if (d.getExternalSize() == 1) {
      double ratio = floor(static_cast<double>(d.getTileSize()) / d.getOriginalSize());
      if (ratio > bestRatio) {
        bestRatio = ratio;
        intoDim = i;
      }
    }
  }
  if (extDim == -1 || intoDim == -1)
    return false;
  f = min(bestExternal, static_cast<int>(bestRatio));
  return true;
}

bool TTRemapOps::requiresCompress(const TTShape& shape)
{
  int b, c, f;
  return getSingleIterationCompressDims(shape, b, c, f);
}

// shape and newShape must be different objects: db and dc refer into shape and are still read
// after newShape is written.
bool TTRemapOps::getSingleIterationCompressInfo(const TTShape& shape, TTShape& newShape, FlatPermutation& perm)
{
  int b, c, f;
  if (!getSingleIterationCompressDims(shape, b, c, f))
    return false;
  const TTDim& db = shape.getDim(b);
  const TTDim& dc = shape.getDim(c);
  // Rounded up so that an incomplete last group keeps a tile of its own: 5 tiles with f = 2 become
  // 3.
  int e = MathUtils::integerDivisionCeil(db.getExternalSize(), f);
  TTShape src = normalised(shape);
  newShape = src;
  newShape.getDim(b) = TTDim(db.getTileSize() * e, db.getTileSize());
  newShape.getDim(c) = TTDim(dc.getOriginalSize() * f, dc.getTileSize());

  vector<int> origSizes = src.getOriginalSizes(false);
  vector<int> newExternal = newShape.getExternalSizes();
  vector<int> newTiles = newShape.getTileSizes();
  int n = src.getNumDims();
  perm.assign(src.getNumOriginalSlots(), {});
  TensorIterator tiles(src.getExternalSizes(), true);
  do {
    vector<int> tileInds = tiles.getIndices();
    // Tile 3 with f = 2 lands in new tile 1 with r = 1, so an original size of 3 in dim c puts its
    // elements in slots 3 to 5 of that dim.
    int r = tileInds[b] % f;
    vector<int> newTileInds = tileInds;
    newTileInds[b] = tileInds[b] / f;
    int newTile = PermutationUtils::cordsToFlat(newExternal, newTileInds, true);
    TensorIterator slots(src.getTileSizes(), false);
    do {
      vector<int> inTile = slots.getIndices();
      vector<int> coords(n);
      bool used = true;
      for (int i = 0; i < n && used; ++i) {
        const TTDim& d = src.getDim(i);
        // Slot 2 of tile 3 is element 2 * 4 + 3 = 11 when 4 tiles are interleaved, but 3 * 8 + 2 =
        // 26 in plain order with tiles of 8.
        coords[i] = d.isInterleaved() ? inTile[i] * d.getExternalSize() + tileInds[i]
                                      : tileInds[i] * d.getTileSize() + inTile[i];
        used = coords[i] < origSizes[i];
      }
      if (!used)
        continue;
      vector<int> newInTile = inTile;
      newInTile[c] += r * dc.getOriginalSize();
      int newSlot = PermutationUtils::cordsToFlat(newTiles, newInTile, false);
      int flat = PermutationUtils::cordsToFlat(origSizes, coords, true);
      // The destination comes first and the source second; the entry's index is the element's flat
      // position in the original sizes.
      perm.at(flat) = {FlatIndexDetails(newTile, newSlot), FlatIndexDetails(tiles.getPos(), slots.getPos())};
    } while (slots.next());
  } while (tiles.next());
  return true;
}

// The loop ends because f is at least 2 in each step, which lowers the tile count. Steps are
// composed onto perm, so callers pass it empty.
bool TTRemapOps::getMultiIterationsCompressInfo(const TTShape& shape, TTShape& compressedShape,
                                                FlatPermutation& perm)
{
  TimerSection timer("TTRemapOps::getMultiIterationsCompressInfo");
  TTShape current = shape;
  bool found = false;
  for (;;) {
    FlatPermutation step;
    if (!getSingleIterationCompressInfo(current, compressedShape, step))
      break;
    current = compressedShape;
    perm = PermutationUtils::composePermutations(perm, step);
    found = true;
  }
  return found;
}

bool TTRemapOps::getCompressInfo(const TTShape& shape, TTShape& compressedShape, FlatPermutation& perm)
{
  TimerSection timer("TTRemapOps::getCompressInfo");
  TTShape key = normalised(shape);
  {
    lock_guard<mutex> lock(cacheMutex);
    for (const CompressionCacheEntry& entry : compressionCache)
      if (entry.key == key) {
        if (entry.compressible) {
          compressedShape = entry.compressedShape;
          perm = entry.permutation;
        }
        return entry.compressible;
      }
  }
  // Computed with the mutex released, so other lookups need not wait. Two threads may both append
  // the same key; the search takes the first match.
  CompressionCacheEntry entry;
  entry.key = key;
  entry.compressible = getMultiIterationsCompressInfo(shape, compressedShape, perm);
  if (entry.compressible) {
    entry.compressedShape = compressedShape;
    entry.permutation = perm;
  }
  lock_guard<mutex> lock(cacheMutex);
  compressionCache.push_back(move(entry));
  return compressionCache.back().compressible;
}

CTileTensor TTRemapOps::getCompress(const CTileTensor& input)
{
  TimerSection timer("TTRemapOps::getCompress");
  input.validatePacked();
  TTShape compressed;
  FlatPermutation perm;
  if (!getCompressInfo(input.getShape(), compressed, perm))
    return input;
  return permuted(input, perm, compressed);
}

CTileTensor TTRemapOps::getUncompress(const CTileTensor& input, const TTShape& uncompressedShape)
{
  TimerSection timer("TTRemapOps::getUncompress");
  input.validatePacked();
  TTShape compressedShape;
  FlatPermutation perm;
  if (!getCompressInfo(uncompressedShape, compressedShape, perm))
    return input;
  const TTShape& shape = input.getShape();
  always_assert(shape.getIncompleteTileSizesAndInterleaved() == compressedShape.getIncompleteTileSizesAndInterleaved());
  always_assert(shape.getOriginalSizes() == compressedShape.getOriginalSizes());
  always_assert(shape.getTileSizes() == uncompressedShape.getTileSizes());
  // Compression multiplies the receiving dim's original size by at least 2, so equal sizes mean
  // the input is not in compressed form.
  always_assert(shape.getOriginalSizes() != uncompressedShape.getOriginalSizes());
  return permuted(input, PermutationUtils::getReversedPermutation(perm), normalised(uncompressedShape));
}

} // namespace ulvarix
