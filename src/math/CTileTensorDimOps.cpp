// Sums, products and duplication of ciphertext tile tensors over one dim.

#include <algorithm>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TensorIterator.h"

using namespace std;

namespace ulvarix {

namespace {

const vector<TTDimTilingMethod> anyTiling = {BASIC_TILING, INTERLEAVED_TILING};

int roundUpToPowerOf2(int n)
{
  int res = 1;
  while (res < n)
    res *= 2;
  return res;
}

enum class FactorToClear { NONE, THIS, OTHER };

// A product summed over a dim whose unused slots it leaves unknown would carry them into the sum: the sum over
// tiles adds each tile's unknown slots onto the used slots of the others, where no later mask can tell them
// apart. So the factor whose unknown slots meet values there is cleared first: one level, as the sum's own
// clearing costs, on values smaller than their products. Of two such factors, the one at the higher chain index,
// so that the product starts where it would have.
FactorToClear factorToClearBeforeSum(const TTShape& a, int chainA, const TTShape& b, int chainB, int dim)
{
  a.validateDimExists(dim);
  b.validateDimExists(dim);
  if (a.isDiagonalized() || b.isDiagonalized())
    return FactorToClear::NONE;
  const TTDim& da = a.getDim(dim);
  const TTDim& db = b.getDim(dim);
  TTDim product(da);
  product.applyCompatibilityAdjustments(db, MULTIPLICATIVE_ACTION_TYPE);
  if (!product.getAreUnusedSlotsUnknown())
    return FactorToClear::NONE;
  const int ua = da.getNumUnusedSlots();
  const int ub = db.getNumUnusedSlots();
  if (ua != ub)
    return ua > ub ? FactorToClear::THIS : FactorToClear::OTHER;
  return chainB > chainA ? FactorToClear::OTHER : FactorToClear::THIS;
}

// Without bootstrapping the product's rescale takes a level, and clearing a factor first one more. Where they are
// missing the back end would refuse a product the caller did not take (at chain index 0, after the clearing) or
// speak of the plaintext's magnitude: refused first, naming the levels.
void requireLevelsForProductAndSum(const CTileTensor& factor, bool clearsFirst, int dim, const string& operation)
{
  const int needed = clearsFirst ? 2 : 1;
  if (factor.getChainIndex() >= needed || factor.getHeContext().getAutomaticBootstrapping())
    return;
  string msg = "CTileTensor::" + operation + " - ";
  if (clearsFirst)
    msg += "the product summed over dim " + to_string(dim) +
           " would keep unknown unused slots there, so a factor is cleared first (one level) and then multiplied "
           "(one more): the factor to clear is at chain index " +
           to_string(factor.getChainIndex()) + ", which leaves none for the product. Call clear_unknowns() on it "
           "while it is at chain index 2 or higher, or encrypt it at a higher chain index";
  else
    msg += "the tensor is at chain index 0, which has no level left for a product. Encrypt it at a higher chain "
           "index, or use a context of a larger multiplication depth or one that bootstraps";
  throw invalid_argument(msg);
}

} // namespace

TTShape CTileTensor::shapeWithDimAtMaxUsedSlots(int dim) const
{
  TTShape res(shape);
  TTDim& d = res.getDim(dim);
  // A complex-packed tile carries 2t elements along the dim, t in the real and t in the imaginary halves; the
  // tiles' sum keeps both halves, so it has 2t elements, not t.
  if (d.getIsComplexPacked() && d.getNumDuplicated() == 1)
    d.setOriginalSize(min(d.getOriginalSize(), 2 * d.getTileSize()), false);
  else
    d.setOriginalSize(d.getMaxUsedSlotsInTile(), false);
  return res;
}

bool CTileTensor::summedAfterClearingUnknownDim(int dim, const function<void(CTileTensor&)>& sum)
{
  validatePacked();
  if (dim < 0 || dim >= shape.getNumDims() || !shape.getDim(dim).getAreUnusedSlotsUnknown() || getChainIndex() == 0)
    return false;
  try {
    commitOnSuccess([&sum](CTileTensor& t) {
      t.clearUnknowns();
      sum(t);
    });
    return true;
  } catch (const invalid_argument&) {
    // Not clearable, or not summable even then: the sum's own refusal says why.
    return false;
  }
}

void CTileTensor::sumOverDim(int dim)
{
  TimerSection timer("CTileTensor::sumOverDim");
  if (summedAfterClearingUnknownDim(dim, [dim](CTileTensor& t) { t.sumOverDim(dim); }))
    return;
  shape.allowDimPacking(dim, anyTiling, {}, "sumOverDim");
  validatePacked();
  commitOnSuccess([dim](CTileTensor& t) {
    t.sumTilesOverDim(dim);
    t.sumInTilesOverDim(dim);
  });
}

void CTileTensor::sumTilesOverDim(int dim)
{
  TimerSection timer("CTileTensor::sumTilesOverDim");
  if (summedAfterClearingUnknownDim(dim, [dim](CTileTensor& t) { t.sumTilesOverDim(dim); }))
    return;
  validatePacked();
  shape.allowDimPacking(dim, anyTiling, {COMPLEX_PACKED_DIM, FULLY_DUPLICATED_DIM}, "sumTilesOverDim");
  const TTDim& d = shape.getDim(dim);
  if (d.getExternalSize() == 1)
    return;
  vector<int> oldSizes = shape.getExternalSizes();
  TTShape summed = shapeWithDimAtMaxUsedSlots(dim);
  vector<int> newSizes = tileArrayExtents(summed.getExternalSizes());
  vector<vector<int>> groups;
  groupByProjection(oldSizes, newSizes, groups);
  vector<CTile> fresh;
  fresh.reserve(groups.size());
  for (const vector<int>& group : groups) {
    fresh.emplace_back(*he);
    for (size_t k = 0; k < group.size(); ++k) {
      if (k == 0)
        fresh.back() = tiles[group[0]];
      else
        fresh.back().add(tiles[group[k]]);
    }
  }
  tiles.swap(fresh);
  tileExtents = newSizes;
  shape = summed;
}

void CTileTensor::sumOrDuplicateOverDim(int dim, int n, bool reverse)
{
  int r = shape.getRotateOffsetOfDim(dim);
  int count = n < 0 ? shape.getDim(dim).getTileSize() : roundUpToPowerOf2(n);
  updateTiles([r, count, reverse](CTile& t) { t.innerSum(r, count * r, reverse); });
}

void CTileTensor::sumInTilesOverDim(int dim)
{
  TimerSection timer("CTileTensor::sumInTilesOverDim");
  validatePacked();
  shape.validateDimExists(dim);
  // Checked first: that the dim's unused slots are unknown (which a sum in tiles clears) is not why it fails.
  if (shape.getDim(dim).getExternalSize() >= 2)
    shape.reportError("Dimension " + to_string(dim) + " spans " + to_string(shape.getDim(dim).getExternalSize()) +
                          " tiles, and a sum in tiles sums within one: sum over the tiles first "
                          "(sum_tiles_over_dim), or sum over the whole dimension (sum_over_dim)",
                      dim);
  if (summedAfterClearingUnknownDim(dim, [dim](CTileTensor& t) { t.sumInTilesOverDim(dim); }))
    return;
  shape.allowDimPacking(dim, anyTiling, {}, "sumInTilesOverDim");
  TTDim& d = shape.getDim(dim);
  bool first = shape.isFirstNonDegenerateTileDim(dim);
  if (d.getTileSize() == 1)
    return;
  if (d.getOriginalSize() == 1 && !first)
    return;
  sumOrDuplicateOverDim(dim, first ? -1 : d.getOriginalSize(), false);
  d.setAreUnusedSlotsUnknown(false);
  d.setOriginalSize(1, false);
  if (first)
    d.setNumDuplicated(d.getTileSize());
  else {
    d.setNumDuplicated(1);
    d.setAreUnusedSlotsUnknown(true);
  }
}

void CTileTensor::multiplyOverDim(int dim)
{
  TimerSection timer("CTileTensor::multiplyOverDim");
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getTileSize() != 1)
    throw runtime_error("CTileTensor::multiplyOverDim - dim to multiply over must be of width 1");
  multiplyTilesOverDim(dim);
}

void CTileTensor::multiplyTilesOverDim(int dim)
{
  TimerSection timer("CTileTensor::multiplyTilesOverDim");
  validatePacked();
  shape.validateNotComplexPacked("multiplyTilesOverDim()");
  shape.allowDimPacking(dim, anyTiling, {FULLY_DUPLICATED_DIM}, "multiplyTilesOverDim");
  if (shape.getDim(dim).getExternalSize() == 1)
    return;
  if (shouldBootstrap()) {
    afterAutomaticBs([dim](CTileTensor& t) { t.multiplyTilesOverDim(dim); });
    return;
  }
  vector<int> oldSizes = shape.getExternalSizes();
  TTShape multiplied = shapeWithDimAtMaxUsedSlots(dim);
  vector<int> newSizes = tileArrayExtents(multiplied.getExternalSizes());
  vector<vector<int>> groups;
  groupByProjection(oldSizes, newSizes, groups);
  // The products are taken on copies, so that a failed multiplication leaves the factors as they were.
  vector<CTile> factors(tiles);
  vector<CTile> fresh;
  fresh.reserve(groups.size());
  for (const vector<int>& p : groups) {
    int m = static_cast<int>(p.size());
    for (int g = 1; g < m; g *= 2)
      for (int j = 0; j < m - g; j += 2 * g)
        factors[p[j]].multiply(factors[p[j + g]]);
    fresh.emplace_back(*he);
    if (m > 0)
      fresh.back() = factors[p[0]];
  }
  tiles.swap(fresh);
  tileExtents = newSizes;
  shape = multiplied;
}

void CTileTensor::duplicateOverDim(int dim)
{
  TimerSection timer("CTileTensor::duplicateOverDim");
  validatePacked();
  shape.allowDimPacking(dim, anyTiling, {FULLY_DUPLICATED_DIM}, "duplicateOverDim");
  TTDim& d = shape.getDim(dim);
  if (d.getOriginalSize() != 1)
    shape.reportError("Duplicate operator not allowed with original size larger than one", dim);
  if (d.getTileSize() == 1 || d.isFullyDuplicated())
    return;
  int r = shape.getRotateOffsetOfDim(dim);
  int count = d.getTileSize();
  updateTiles([r, count](CTile& t) { t.innerSum(r, count * r, true); });
  d.setAreUnusedSlotsUnknown(false);
  d.setNumDuplicated(d.getTileSize());
}

void CTileTensor::multiplyImaginaryUnit()
{
  TimerSection timer("CTileTensor::multiplyImaginaryUnit");
  validatePacked();
  updateTiles([](CTile& t) { t.multiplyImaginaryUnit(); });
}

void CTileTensor::multiplyAndSum(const CTileTensor& other, int dim)
{
  TimerSection timer("CTileTensor::multiplyAndSum");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // On a copy whether or not it bootstraps first: the steps below may each fail.
  commitOnSuccess([&other, dim](CTileTensor& t) {
    unique_ptr<CTileTensor> cleared;
    const FactorToClear toClear =
        factorToClearBeforeSum(t.shape, t.getChainIndex(), other.shape, other.getChainIndex(), dim);
    if (toClear != FactorToClear::NONE)
      requireLevelsForProductAndSum(toClear == FactorToClear::THIS ? t : other, true, dim, "multiplyAndSum");
    switch (toClear) {
    case FactorToClear::THIS:
      t.clearUnknowns();
      break;
    case FactorToClear::OTHER:
      cleared = make_unique<CTileTensor>(other);
      cleared->clearUnknowns();
      break;
    case FactorToClear::NONE:
      break;
    }
    const CTileTensor& second = cleared ? *cleared : other;
    shared_ptr<CTileTensor> bs = t.handleAutomaticBs(second);
    const CTileTensor& factor = bs ? *bs : second;
    {
      TimerSection inner("CTileTensor::binaryOperation");
      t.binaryOperationAndSum(factor, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, nullptr, dim);
    }
    t.relinearize();
    t.rescale();
    t.sumInTilesOverDim(dim);
  });
}

void CTileTensor::multiplyPlainAndSum(const PTileTensor& other, int dim)
{
  TimerSection timer("CTileTensor::multiplyPlainAndSum");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  commitOnSuccess([&other, dim](CTileTensor& t) {
    // A plaintext's unused slots are known zeros: only this factor can need clearing.
    const bool clearsFirst = factorToClearBeforeSum(t.shape, t.getChainIndex(), other.getShape(),
                                                    t.getChainIndex(), dim) != FactorToClear::NONE;
    requireLevelsForProductAndSum(t, clearsFirst, dim, "multiplyPlainAndSum");
    if (clearsFirst)
      t.clearUnknowns();
    t.handleAutomaticBs();
    t.binaryOperationAndSum(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, nullptr, dim);
    t.rescale();
    t.sumInTilesOverDim(dim);
  });
}

CTileTensor CTileTensor::duplicateAndMaskTile(const CTile& tile) const
{
  TimerSection timer("CTileTensor::duplicateAndMaskTile");
  validatePacked();
  PTileTensor mask = getPlainScalarMask(1);
  vector<int> all;
  for (int i = 0; i < shape.getNumDims(); ++i)
    all.push_back(i);
  TTShape dupShape = shape.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(all);
  always_assert(dupShape.getNumUsedTiles() == 1);
  CTileTensor dup(*he, dupShape);
  dup.tiles.at(0) = tile;
  dup.packed = true;
  return mask.getMultiply(dup);
}

bool CTileTensor::shouldParallelize() const
{
  if (getCurrentDevice().first == DEVICE_GPU)
    return false;
  return shape.getNumUsedTiles() >= 2;
}

CTileTensor CTileTensor::getSumOverDim(int dim) const
{
  CTileTensor res(*this);
  res.sumOverDim(dim);
  return res;
}

CTileTensor CTileTensor::getSumTilesOverDim(int dim) const
{
  CTileTensor res(*this);
  res.sumTilesOverDim(dim);
  return res;
}

CTileTensor CTileTensor::getSumInTilesOverDim(int dim) const
{
  CTileTensor res(*this);
  res.sumInTilesOverDim(dim);
  return res;
}

CTileTensor CTileTensor::getDuplicateOverDim(int dim) const
{
  CTileTensor res(*this);
  res.duplicateOverDim(dim);
  return res;
}

CTileTensor CTileTensor::getMultiplyAndSum(const CTileTensor& other, int sumDim) const
{
  CTileTensor res(*this);
  res.multiplyAndSum(other, sumDim);
  return res;
}

CTileTensor CTileTensor::getMultiplyPlainAndSum(const PTileTensor& other, int sumDim) const
{
  CTileTensor res(*this);
  res.multiplyPlainAndSum(other, sumDim);
  return res;
}

void CTileTensor::multiplyAndSumTo(CTileTensor& other, int sumDim) const { other.multiplyAndSum(*this, sumDim); }

} // namespace ulvarix
