// Maximum and argmax indicators of MinMaxEvaluator over a tile-tensor dimension.

#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MinMaxEvaluator.h"
#include "math/TTEncoder.h"

namespace ulvarix {

namespace {

int product(const std::vector<int>& sizes)
{
  int res = 1;
  for (int s : sizes)
    res *= s;
  return res;
}

// The flat column-major index, over `to`, of the position of flat index q over
// `from`; a dim of size 1 in `to` takes every position of that dim to 0.
int project(int q, const std::vector<int>& from, const std::vector<int>& to)
{
  // For example, from = {2, 3} and to = {1, 3} take q = 5, at position (1, 2), to index 2: the
  // first dim adds nothing and leaves the stride at 1, and the second adds 2.
  int res = 0;
  int stride = 1;
  for (size_t d = 0; d < from.size(); ++d) {
    int i = q % from[d];
    q /= from[d];
    res += (to[d] == 1 ? 0 : i) * stride;
    stride *= to[d];
  }
  return res;
}

std::vector<CTile> tilesOf(const CTileTensor& t)
{
  std::vector<CTile> res;
  int n = product(t.getShape().getExternalSizes());
  for (int i = 0; i < n; ++i)
    res.push_back(t.getTileByFlatIndex(i));
  return res;
}

} // namespace

void MinMaxEvaluator::maxOverDim(CTileTensor& src, CTileTensor& ind, int dim, int gRep, int fRep,
                                 double maxDiff) const
{
  UlvarixTimer timer("MinMaxEvaluator::maxOverDim");
  const TTShape& shape = src.getShape();
  if (dim >= shape.getNumDims())
    shape.reportError("Dimension " + std::to_string(dim) + " does not exist in this tile tensor", -1);
  shape.validateDimExists(dim);
  // The in-tile stage rotates through the whole tile size of the dim, so a slot without an element
  // would compete like a real value.
  if (shape.getDim(dim).getNumUnusedSlots() > 0)
    shape.reportError(
        "MinMaxEvaluator::maxOverDim() does not support computing maximum over a dimension with unused slots", dim);
  // Along a fully duplicated dim the slots are equal, so src already is its own maximum and only
  // the indicators have to be made.
  if (shape.getDim(dim).isFullyDuplicated()) {
    maxOverDuplicatedDim(src, ind, dim);
    return;
  }
  // Without a tile stage the indicators are gathered into a fresh tensor as well.
  if (shape.getDim(dim).getExternalSize() == 1)
    ind = CTileTensor(he, shape);
  // Tiles are reduced first because the in-tile stage accepts only an external size of 1 along
  // dim. The second call multiplies its slot indicators into the tile indicators that the first
  // one left in ind.
  maxTilesOverDim(src, ind, dim, gRep, fRep, maxDiff);
  maxInTilesOverDim(src, ind, dim, gRep, fRep, maxDiff);
  // The tiles of ind were filled one by one through the flat accessor, so the tensor is marked
  // packed by hand.
  ind.internalSetPacked();
}

void MinMaxEvaluator::maxOverDuplicatedDim(CTileTensor& src, CTileTensor& ind, int dim) const
{
  src.getShape().validateDimExists(dim);
  always_assert(src.getShape().getDim(dim).isFullyDuplicated());
  TTShape shape = src.getShape();
  shape.clearUnknowns();
  DoubleTensor ones;
  ones.init(shape.getOriginalSizes(false), 1.0);
  TTEncoder(he, NONE).encodeEncrypt(ind, shape, ones, src.getChainIndex());
}

void MinMaxEvaluator::maxTilesOverDim(CTileTensor& src, CTileTensor& ind, int dim, int gRep, int fRep,
                                      double maxDiff) const
{
  UlvarixTimer timer("MinMaxEvaluator::maxTilesOverDim");
  // Returns with ind untouched; maxOverDim() has already given it a fresh tensor for this case.
  if (src.getShape().getDim(dim).getExternalSize() == 1)
    return;
  ind = CTileTensor(he, src.getShape());

  std::vector<int> before = src.getShape().getExternalSizes();
  TTShape shape = src.getShape();
  // An original size equal to the tile size leaves one tile along dim, so a dim of 12 with tiles
  // of 4 goes from three tiles to one while the other dims keep theirs.
  shape.getDim(dim).setOriginalSize(shape.getDim(dim).getTileSize(), false);
  std::vector<int> after = shape.getExternalSizes();

  // One list per line along dim, in increasing order along it.
  std::vector<std::vector<int>> lists(product(after));
  // With external sizes {2, 3} reduced to {2, 1}, the lists are 0, 2, 4 and 1, 3, 5.
  for (int q = 0; q < product(before); ++q)
    lists[project(q, before, after)].push_back(q);

  std::vector<CTile> srcTiles = tilesOf(src);
  std::vector<CTile> indTiles(srcTiles.size(), CTile(he));
  std::vector<CTile> outs;
  for (const auto& list : lists) {
    CTile out(he);
    maxOnListOfTiles(out, indTiles, srcTiles, list, gRep, fRep, maxDiff);
    outs.push_back(out);
  }
  for (size_t i = 0; i < indTiles.size(); ++i)
    ind.getTileByFlatIndexImpl(static_cast<int>(i)) = indTiles[i];
  src = CTileTensor::internalCreateFromCTileVector(he, shape, outs);
}

void MinMaxEvaluator::maxOnListOfTiles(CTile& out, std::vector<CTile>& indTiles, const std::vector<CTile>& srcTiles,
                                       const std::vector<int>& idx, int gRep, int fRep, double maxDiff) const
{
  int n = static_cast<int>(idx.size());
  if (n == 1) {
    out = srcTiles[idx[0]];
    // A lone tile wins everywhere. Its ones must be written here, since no tournament round runs
    // to produce an indicator.
    indTiles[idx[0]] = encryptConstant(1, out.getChainIndex());
    return;
  }
  int h = static_cast<int>(MathUtils::roundUpToPowerOf2(n));
  std::vector<CTile> maxes(n, CTile(he));
  std::vector<CTile> pairs(h, CTile(he));
  for (int size = h; size >= 2; size /= 2)
    maxTreeRound(maxes, pairs, srcTiles, idx, size, gRep, fRep, maxDiff);
  out = maxes[0];
  computeMaxIndicators(indTiles, idx, pairs);
}

void MinMaxEvaluator::maxTreeRound(std::vector<CTile>& maxes, std::vector<CTile>& pairs,
                                   const std::vector<CTile>& srcTiles, const std::vector<int>& idx, int size,
                                   int gRep, int fRep, double maxDiff) const
{
  int n = static_cast<int>(idx.size());
  int half = std::max(1, size / 2);
  // Read once before the loop: k = 0 fills maxes[0], and testing it again would mix source tiles
  // with round results.
  bool first = maxes[0].isEmpty();
  for (int k = 0; k < half; ++k) {
    const CTile& left = first ? srcTiles[idx[k]] : maxes[k];
    if (half + k < n) {
      const CTile& right = first ? srcTiles[idx[half + k]] : maxes[half + k];
      // left may be the very tile being written; max() reads both inputs before it assigns its
      // outputs. pairs[half + k] is 1 where left won.
      max(maxes[k], pairs[half + k], left, right, gRep, fRep, maxDiff, false);
    } else {
      // Without an opponent the tile moves on unchanged and pairs[half + k] stays empty, which
      // computeMaxIndicators() treats as a factor of one.
      maxes[k] = left;
    }
  }
}

void MinMaxEvaluator::computeMaxIndicators(std::vector<CTile>& indTiles, const std::vector<int>& idx,
                                           const std::vector<CTile>& pairs) const
{
  int n = static_cast<int>(idx.size());
  int h = static_cast<int>(pairs.size());
  if (n == 0 || h < 2)
    return;
  // Multiplies a factor into a target that may still be empty; an empty
  // factor (no opponent in the first round) leaves it as it is.
  auto combine = [](CTile& target, const CTile& factor) {
    if (factor.isEmpty())
      return;
    if (target.isEmpty())
      target = factor;
    else
      target.multiply(factor);
  };
  for (int i = 0; i < n; ++i) {
    // The target has to be empty on entry, or its old content would be multiplied into the
    // indicator.
    CTile& target = indTiles[idx[i]];
    int c = h;
    int index = i;
    // Retraces the rounds of maxTreeRound() for element i. With h = 4, i = 2 takes 1 - pairs[2] as
    // the right side of the first round, moves to index 0, and then takes pairs[1] as the left
    // side of the final.
    for (;;) {
      int d = c / 2;
      if (index < d) {
        combine(target, pairs[index + d]);
      } else {
        // Negated on a copy, because the left side of the same pair uses the entry as it stands.
        CTile lost(pairs[index]);
        if (!lost.isEmpty()) {
          lost.negate();
          lost.addScalar(1);
        }
        combine(target, lost);
        index -= d;
      }
      // The round with c = 2 is the final, so the walk stops after it.
      if (c < 4)
        break;
      c = d;
    }
  }
}

void MinMaxEvaluator::maxInTilesOverDim(CTileTensor& src, CTileTensor& ind, int dim, int gRep, int fRep,
                                        double maxDiff) const
{
  UlvarixTimer timer("MinMaxEvaluator::maxInTilesOverDim");
  const TTShape& shape = src.getShape();
  if (shape.getDim(dim).getExternalSize() >= 2)
    shape.reportError(
        "maxInTilesOverDim: Dimension has external size larger than one. Perform maximum over tiles first.", dim);
  int rot = shape.getRotateOffsetOfDim(dim);
  int ts = shape.getDim(dim).getTileSize();
  CTileTensor t(he, shape);
  int numTiles = product(shape.getExternalSizes());
  // Elements next to each other along dim lie rot slots apart, so the tournament rotates by rot, 2
  // * rot and so on below ts * rot. With rot = 8 and ts = 4 that is 8 and 16. It replaces the src
  // tile by its maximum and puts the slot indicator in t.
  for (int i = 0; i < numTiles; ++i)
    tournamentMax(src.getTileByFlatIndexImpl(i), t.getTileByFlatIndexImpl(i), rot, ts * rot, gRep, fRep, maxDiff);

  // The tournament left the maximum in all ts slots along dim, which the metadata now states as
  // size 1 duplicated ts times. The change is made on a copy, as shape refers to the shape held by
  // src.
  TTShape reduced = shape;
  reduced.getDim(dim).setOriginalSize(1, false);
  reduced.getDim(dim).setNumDuplicated(ts);
  src.internalChangeMetadata(reduced);

  std::vector<int> indSizes = ind.getShape().getExternalSizes();
  std::vector<int> tSizes = t.getShape().getExternalSizes();
  for (int q = 0; q < product(indSizes); ++q) {
    // ind may have several tiles along dim where t has one, so those tiles share a factor. A slot
    // ends up as 1 only where its tile won and its position within the tile won too.
    const CTile& factor = t.getTileByFlatIndex(project(q, indSizes, tSizes));
    // With a tile size of 1 the tournament has no rounds and leaves its indicator empty, so the
    // target stays as it is.
    if (factor.isEmpty())
      continue;
    CTile& target = ind.getTileByFlatIndexImpl(q);
    if (target.isEmpty())
      target = factor;
    else
      target.multiply(factor);
  }
}

} // namespace ulvarix
