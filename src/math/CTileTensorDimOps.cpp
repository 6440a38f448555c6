// Sums, products and duplication of ciphertext tile tensors over one dim.

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTSlotLimits.h"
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

void CTileTensor::followUncheckedSum(int slotsSummed, int valuesSummed, bool tilesOnly)
{
  // A sum the caller did not check still leaves its window sums in the unknown unused slots: later products and
  // clearings check them (squared after an unchecked sum, windows of +-1000s came back 1.2e5 off at chain index 0).
  if (!followsUnknownValues() || valuesSummed <= 1)
    return;
  const bool unknowns = shape.containsUnknownUnusedSlots();
  if (tilesOnly) {
    // Tiles add slot to slot: an unknown slot meets only the unknown slots at its place in the other tiles.
    if (unknowns)
      slotBounds.windowSums = max(slotBounds.windowSums, TTSlotBounds::afterTileSum(slotsSummed, unknownSlotBound()));
    return;
  }
  const int windowSlots = unknowns ? slotsSummed : min(slotsSummed, valuesSummed);
  if (windowSlots <= 1)
    return;
  slotBounds.windowSums = max(slotBounds.windowSums, TTSlotBounds::afterWindowSum(windowSlots, usedValuesBound(),
                                                                                  unknowns ? unknownSlotBound() : 0.0));
}

double CTileTensor::sumLeft(int slotsSummed, bool tilesOnly) const
{
  return tilesOnly ? TTSlotBounds::afterTileSum(slotsSummed, unknownSlotBound())
                   : TTSlotBounds::afterWindowSum(slotsSummed, usedValuesBound(), unknownSlotBound());
}

bool CTileTensor::sumLeavesUnclearable(int slotsSummed, bool tilesOnly) const
{
  if (!followsUnknownValues() || !holdsWindowSums() || !slotBounds.unbounded ||
      !std::isfinite(slotBounds.windowSums))
    return false;
  return slotLimits().leavesUnclearable(sumLeft(slotsSummed, tilesOnly), true);
}

bool CTileTensor::sumNeedsHeadroom(int slotsSummed, int valuesSummed, const string& operation, bool tilesOnly)
{
  // A window crossing from one row into the next takes the end of one and the start of the other: at most as
  // many values as one row holds, the rest zeros, unless the unused slots are unknown.
  const bool unknowns = shape.containsUnknownUnusedSlots();
  if (!unknowns)
    slotsSummed = min(slotsSummed, valuesSummed);
  const bool unknownsOnly = valuesSummed <= 1;
  if (slotsSummed <= 1 || (tilesOnly && !unknowns))
    return false;
  // Only ciphertexts taken modulo a level's modulus wrap; the simulating and recording back ends hold any value.
  if (!valuesWrap())
    return false;
  // A rotate-and-sum leaves in each slot the sum of a window of slots, which may cross into the next row, or hold
  // half of one row: it is bounded by the count of slots it adds times what each may hold (the used ones the
  // declared range, times a factor taken before; unknown ones their own bound), not by the sums the caller asked
  // for. Tiles add slot to slot: the used slots add up to the sums the caller asked for, which the declared range
  // bounds, and an unknown slot meets only the unknown slots at its place, so n tiles leave n times their bound.
  vector<double> maxAllowed = he->getMaxAllowedValues();
  int chainIndex = getChainIndex();
  const double unknownBound = unknowns ? unknownSlotBound() : 0.0;
  const double slotBound = tilesOnly ? unknownBound : max(usedValuesBound(), unknownBound);
  const double sumBound = tilesOnly ? TTSlotBounds::afterTileSum(slotsSummed, unknownBound)
                                    : TTSlotBounds::afterWindowSum(slotsSummed, usedValuesBound(), unknownBound);
  // Values of the declared range fit every chain index, the lowest included.
  const double held = max(maxAllowed.at(chainIndex), declaredSlotBound());
  if (sumBound <= held) {
    // The window sums stay in the unused slots, which the sum leaves unknown: chain index 0 may not hold them.
    if (valuesSummed > 1 && (tilesOnly || sumBound > maxAllowed.at(0))) {
      const double left = max(holdsWindowSums() ? slotBounds.windowSums : 0.0, sumBound);
      // Nor a sum after which no later step could clear them.
      requireReadableAfter(left, slotBounds.unbounded, chainIndex, operation.c_str());
      slotBounds.windowSums = left;
    }
    return false;
  }
  // Duplication adds zeros to each value where the unknowns are cleared; sums gain nothing from it.
  if (unknowns && unknownsOnly && chainIndex > 0)
    return true;
  slotLimits().requireSumFits(sumBound, slotsSummed, slotBound, held, chainIndex, unknowns, unknownsOnly, operation);
  return false;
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

void CTileTensor::sumOverDim(int dim, bool checkRange)
{
  TimerSection timer("CTileTensor::sumOverDim");
  if (summedAfterClearingUnknownDim(dim, [dim, checkRange](CTileTensor& t) { t.sumOverDim(dim, checkRange); }))
    return;
  shape.allowDimPacking(dim, anyTiling, {}, "sumOverDim");
  validatePacked();
  const TTDim& d = shape.getDim(dim);
  const bool noSum = d.getExternalSize() == 1 &&
                     (d.getTileSize() == 1 || (d.getOriginalSize() == 1 && !shape.isFirstNonDegenerateTileDim(dim)));
  // At the bootstrapping minimum the window sums would pass what the bootstrap that any product or clearing needs
  // there holds: the tensor is bootstrapped first, which a product would have done anyway.
  if (checkRange && followsUnknownValues() && !noSum && he->getAutomaticBootstrapping() &&
      getChainIndex() == he->getMinChainIndexForBootstrapping()) {
    afterAutomaticBs([dim](CTileTensor& t) { t.sumOverDim(dim, true); });
    return;
  }
  // The tiles along dim, then the slots of a tile along it: followed once, for the whole sum. What the headroom
  // check follows is kept only when the whole sum goes through. A dim of tile size 1 is summed over tiles only.
  const bool tilesOnly = d.getTileSize() == 1;
  const int slotsSummed = d.getExternalSize() * d.getTileSize();
  const int valuesSummed = d.getOriginalSize();
  // Values no used value bounds (a duplicated bias, a slice's dropped elements) summed past what a mask zeroes
  // precisely could only be decrypted: they are cleared first, where a level is left for that.
  // Where the sum would not fit the level below, it runs as it is.
  if (checkRange && valuesSummed > 1 && getChainIndex() > 0 && sumLeavesUnclearable(slotsSummed, tilesOnly)) {
    try {
      commitOnSuccess([dim](CTileTensor& t) {
        t.clearUnknowns();
        t.sumOverDim(dim, true);
      });
      return;
    } catch (const invalid_argument&) {
    }
  }
  auto sum = [=](CTileTensor& t, const CTileTensor*) {
    t.commitOnSuccess([=](CTileTensor& w) {
      if (checkRange)
        w.sumNeedsHeadroom(slotsSummed, valuesSummed, "sumOverDim", tilesOnly);
      else
        w.followUncheckedSum(slotsSummed, valuesSummed, tilesOnly);
      w.sumTiles(dim, SumRange::FOLLOWED);
      w.sumInTiles(dim, SumRange::FOLLOWED);
    });
  };
  // Refused for what the unknown unused slots hold, it clears them first where a level is left.
  if (checkRange)
    clearingFirstWhereRefused(nullptr, sum);
  else
    sum(*this, nullptr);
}

void CTileTensor::sumTilesOverDim(int dim, bool checkRange)
{
  if (summedAfterClearingUnknownDim(dim, [dim, checkRange](CTileTensor& t) { t.sumTilesOverDim(dim, checkRange); }))
    return;
  if (!checkRange) {
    sumTiles(dim, SumRange::UNCHECKED);
    return;
  }
  // Refused for what the unknown unused slots hold, the sum clears them first where a level is left, as a product
  // does.
  clearingFirstWhereRefused(nullptr, [dim](CTileTensor& t, const CTileTensor*) { t.sumTiles(dim, SumRange::CHECKED); });
}

void CTileTensor::sumTiles(int dim, SumRange range)
{
  TimerSection timer("CTileTensor::sumTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, anyTiling, {COMPLEX_PACKED_DIM, FULLY_DUPLICATED_DIM}, "sumTilesOverDim");
  const TTDim& d = shape.getDim(dim);
  if (d.getExternalSize() == 1)
    return;
  // Slots said to be zero in every tile add up their noise. Checked first: the headroom check follows what it
  // passes.
  const double masked = requireMaskedNoiseInRange(boundProduct(slotBounds.masked, d.getExternalSize()),
                                                  "sumTilesOverDim");
  if (range == SumRange::CHECKED)
    sumNeedsHeadroom(d.getExternalSize(), d.getOriginalSize(), "sumTilesOverDim", true);
  else if (range == SumRange::UNCHECKED)
    followUncheckedSum(d.getExternalSize(), d.getOriginalSize(), true);
  // Each used slot of the sum adds one value of every tile, unless the dim's unused slots are unknown.
  const double summedScale = d.getAreUnusedSlotsUnknown() ? 1.0 : slotBounds.scaleAfterSum(d.getExternalSize());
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
  tilesChanged();
  setUsedScale(summedScale);
  tileExtents = newSizes;
  shape = summed;
  slotBounds.zeroing = boundProduct(zeroingNoiseBound(), oldSizes.at(dim));
  slotBounds.masked = masked;
}

void CTileTensor::sumOrDuplicateOverDim(int dim, int n, bool reverse)
{
  int r = shape.getRotateOffsetOfDim(dim);
  int count = n < 0 ? shape.getDim(dim).getTileSize() : roundUpToPowerOf2(n);
  updateTiles([r, count, reverse](CTile& t) { t.innerSum(r, count * r, reverse); });
}

void CTileTensor::sumInTilesOverDim(int dim, bool checkRange)
{
  if (summedAfterClearingUnknownDim(dim, [dim, checkRange](CTileTensor& t) { t.sumInTilesOverDim(dim, checkRange); }))
    return;
  if (!checkRange) {
    sumInTiles(dim, SumRange::UNCHECKED);
    return;
  }
  clearingFirstWhereRefused(nullptr,
                            [dim](CTileTensor& t, const CTileTensor*) { t.sumInTiles(dim, SumRange::CHECKED); });
}

void CTileTensor::sumInTiles(int dim, SumRange range)
{
  const bool checkRange = range == SumRange::CHECKED;
  TimerSection timer("CTileTensor::sumInTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, anyTiling, {}, "sumInTilesOverDim");
  TTDim& d = shape.getDim(dim);
  if (d.getExternalSize() >= 2)
    shape.reportError("Dimension has external size larger than one. Sum over tiles first.", dim);
  bool first = shape.isFirstNonDegenerateTileDim(dim);
  if (d.getTileSize() == 1)
    return;
  if (d.getOriginalSize() == 1 && !first)
    return;
  // At the bootstrapping minimum the window sums left in the unused slots would pass what the bootstrap that any
  // later product or clearing needs there holds (a product landing there, then summed, could only be decrypted):
  // the tensor is bootstrapped first, where its unknown slots let it.
  if (checkRange && !first && followsUnknownValues() && he->getAutomaticBootstrapping() &&
      getChainIndex() == he->getMinChainIndexForBootstrapping() &&
      !(holdsWindowSums() && slotBounds.windowSums > declaredSlotBound())) {
    afterAutomaticBs([dim](CTileTensor& t) { t.sumInTilesOverDim(dim, true); });
    return;
  }
  int count = first ? d.getTileSize() : roundUpToPowerOf2(d.getOriginalSize());
  // Slots said to be zero along other dims add up the noise of as many slots as the sum does.
  const double masked = requireMaskedNoiseInRange(boundProduct(slotBounds.masked, count), "sumInTilesOverDim");
  if (checkRange)
    sumNeedsHeadroom(count, d.getOriginalSize(), "sumInTilesOverDim");
  else if (range == SumRange::UNCHECKED)
    followUncheckedSum(count, d.getOriginalSize());
  // Each used slot of the sum adds the dim's values, and its unused slots where they are unknown.
  const double summedScale = d.getAreUnusedSlotsUnknown() ? 1.0 : slotBounds.scaleAfterSum(d.getOriginalSize());
  // Each rotation of the rotate-and-sum adds its error before the next doubling.
  const double zeroing = boundProduct(rotatedZeroingNoise(), count);
  sumOrDuplicateOverDim(dim, first ? -1 : d.getOriginalSize(), false);
  setUsedScale(summedScale);
  slotBounds.masked = masked;
  slotBounds.zeroing = zeroing;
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
  if (holdsWindowSums()) {
    commitOnSuccess([dim](CTileTensor& t) {
      t.clearWindowSums();
      t.multiplyTilesOverDim(dim);
    });
    return;
  }
  if (shouldBootstrap()) {
    afterAutomaticBs([dim](CTileTensor& t) { t.multiplyTilesOverDim(dim); });
    return;
  }
  // The tiles' slots said to be zero multiply their noise together.
  const double masked = requireZeroedSlotsRaised(1, shape.getDim(dim).getExternalSize(), "multiplyTilesOverDim");
  const double zeroing = raisedZeroingNoise(1, shape.getDim(dim).getExternalSize());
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
  tilesChanged();
  tileExtents = newSizes;
  shape = multiplied;
  slotBounds.masked = masked;
  slotBounds.zeroing = zeroing;
}

void CTileTensor::duplicateOverDim(int dim, bool checkRange)
{
  TimerSection timer("CTileTensor::duplicateOverDim");
  validatePacked();
  shape.allowDimPacking(dim, anyTiling, {FULLY_DUPLICATED_DIM}, "duplicateOverDim");
  TTDim& d = shape.getDim(dim);
  if (d.getOriginalSize() != 1)
    shape.reportError("Duplicate operator not allowed with original size larger than one", dim);
  if (d.getTileSize() == 1 || d.isFullyDuplicated())
    return;
  if (checkRange && sumNeedsHeadroom(d.getTileSize(), 1, "duplicateOverDim")) {
    commitOnSuccess([dim](CTileTensor& t) {
      t.clearUnknowns();
      t.duplicateOverDim(dim);
    });
    return;
  }
  int r = shape.getRotateOffsetOfDim(dim);
  int count = d.getTileSize();
  const double masked = requireMaskedNoiseInRange(boundProduct(slotBounds.masked, count), "duplicateOverDim");
  // Each slot takes the dim's one value and zeros, where the unused slots are known zeros.
  const double duplicatedScale = d.getAreUnusedSlotsUnknown() ? 1.0 : trustedUsedScale();
  updateTiles([r, count](CTile& t) { t.innerSum(r, count * r, true); });
  setUsedScale(duplicatedScale);
  slotBounds.zeroing = boundProduct(rotatedZeroingNoise(), count);
  slotBounds.masked = masked;
  d.setAreUnusedSlotsUnknown(false);
  d.setNumDuplicated(d.getTileSize());
}

void CTileTensor::multiplyImaginaryUnit()
{
  TimerSection timer("CTileTensor::multiplyImaginaryUnit");
  validatePacked();
  updateTiles([](CTile& t) { t.multiplyImaginaryUnit(); });
}

double CTileTensor::summedProductScale(double productScale, const TileTensor& other, int dim) const
{
  // Each used slot adds the products at its place in every tile along dim, unless the dim's unused slots are
  // unknown (then one of them may be among what it adds).
  TTShape full(shape);
  try {
    full.applyCompatibilityAdjustments(other.getShape(), MULTIPLICATIVE_ACTION_TYPE);
  } catch (const exception&) {
    return 1; // the product's own validation says why
  }
  if (dim < 0 || dim >= full.getNumDims() || full.getDim(dim).getAreUnusedSlotsUnknown())
    return 1;
  return min(1.0, productScale * full.getDim(dim).getExternalSize());
}

int CTileTensor::tilesAlongDim(const TileTensor& other, int dim) const
{
  if (dim < 0 || dim >= shape.getNumDims() || dim >= other.getShape().getNumDims())
    return 1;
  return max(shape.getDim(dim).getExternalSize(), other.getShape().getDim(dim).getExternalSize());
}

double CTileTensor::requireSummedProductFits(double product, const TileTensor& other, int dim, int landing,
                                             const char* operation) const
{
  // The products' unknown slots are summed over the tiles along dim: 16 products of 900 squared each, taken
  // for the 1024 a factor holds, came back as 1e13 in every slot once squared.
  if (product <= 0 || !followsUnknownValues() || dim < 0 || dim >= shape.getNumDims() ||
      dim >= other.getShape().getNumDims())
    return 0;
  const int tiles = tilesAlongDim(other, dim);
  const double summed = product * tiles;
  const TTSlotLimits limits = slotLimits();
  limits.requireLeftUnknownsPrecise(summed, unboundedValues(), operation);
  if (landing < 0 || !valuesWrap())
    return summed;
  limits.requireSummedProductLands(summed, tiles, limits.heldAt(landing, scaleExcess()), landing,
                                   unboundedValues(), operation);
  // Nor products after which no later step could clear them.
  const auto* cipher = dynamic_cast<const CTileTensor*>(&other);
  const bool unbounded =
      slotBounds.unbounded || (cipher && cipher->slotBounds.unbounded) || limits.productUnbounded(summed);
  limits.requireReadableAfter(summed, unbounded, landing, automaticBsChainIndex(), operation);
  return summed;
}

void CTileTensor::multiplyAndSum(const CTileTensor& other, int dim, bool checkRange)
{
  TimerSection timer("CTileTensor::multiplyAndSum");
  clearingFirstWhereRefused(&other, [dim, checkRange](CTileTensor& t, const CTileTensor* o) {
    t.multiplyAndSumChecked(*o, dim, checkRange);
  });
}

void CTileTensor::multiplyAndSumChecked(const CTileTensor& other, int dim, bool checkRange)
{
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  const double summed = requireSummedProductFits(requireProductFitsWindowSums(&other, "multiplyAndSum"), other, dim,
                                                 min(multipliedAt(), other.multipliedAt()) - 1, "multiplyAndSum");
  const double masked = requireProductZeroingPrecise(other, "multiplyAndSum");
  // The products are summed over the tiles along dim first.
  const double zeroing = boundProduct(productZeroingNoise(other, masked), tilesAlongDim(other, dim));
  const double scale = summedProductScale(productScale(other.trustedUsedScale()), other, dim);
  // On a copy whether or not it bootstraps first: the steps below may each fail.
  commitOnSuccess([&other, dim, checkRange, summed, masked, zeroing, scale](CTileTensor& t) {
    shared_ptr<CTileTensor> bs = t.handleAutomaticBs(other);
    const CTileTensor& factor = bs ? *bs : other;
    {
      TimerSection inner("CTileTensor::binaryOperation");
      t.binaryOperationAndSum(factor, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, nullptr, dim);
    }
    t.relinearize();
    t.rescale();
    t.setUsedScale(scale);
    if (summed > 0)
      t.slotBounds.windowSums = summed;
    t.slotBounds.masked = masked;
    t.slotBounds.zeroing = zeroing;
    t.slotBounds.unbounded = t.slotBounds.unbounded || other.slotBounds.unbounded;
    t.sumInTilesOverDim(dim, checkRange);
  });
}

void CTileTensor::multiplyPlainAndSum(const PTileTensor& other, int dim, bool checkRange)
{
  TimerSection timer("CTileTensor::multiplyPlainAndSum");
  clearingFirstWhereRefused(nullptr, [&other, dim, checkRange](CTileTensor& t, const CTileTensor*) {
    t.multiplyPlainAndSumChecked(other, dim, checkRange);
  });
}

void CTileTensor::multiplyPlainAndSumChecked(const PTileTensor& other, int dim, bool checkRange)
{
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  requireMaskPrecise("multiplyPlainAndSum");
  requirePlainUnknownsCleared(other, "multiplyPlainAndSum");
  const int landing = multipliedAt() - 1;
  const double product = productKeepsUnknowns(other)
                             ? requireProductFitsWindowSums(nullptr, plainSlotsBound(other), landing, "multiplyPlainAndSum",
                                                            true)
                             : 0;
  const double summed = requireSummedProductFits(product, other, dim, landing, "multiplyPlainAndSum");
  const double masked = plainProductMaskedValues(other, "multiplyPlainAndSum");
  const double zeroing = boundProduct(plainProductZeroingNoise(other, masked), tilesAlongDim(other, dim));
  const double scale = summedProductScale(productScale(plainScale(other)), other, dim);
  commitOnSuccess([&other, dim, checkRange, summed, masked, zeroing, scale](CTileTensor& t) {
    t.handleAutomaticBs();
    t.binaryOperationAndSum(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, nullptr, dim);
    t.rescale();
    t.setUsedScale(scale);
    if (summed > 0)
      t.slotBounds.windowSums = summed;
    t.slotBounds.masked = masked;
    t.slotBounds.zeroing = zeroing;
    t.sumInTilesOverDim(dim, checkRange);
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

CTileTensor CTileTensor::getSumOverDim(int dim, bool checkRange) const
{
  CTileTensor res(*this);
  res.sumOverDim(dim, checkRange);
  return res;
}

CTileTensor CTileTensor::getSumTilesOverDim(int dim, bool checkRange) const
{
  CTileTensor res(*this);
  res.sumTilesOverDim(dim, checkRange);
  return res;
}

CTileTensor CTileTensor::getSumInTilesOverDim(int dim, bool checkRange) const
{
  CTileTensor res(*this);
  res.sumInTilesOverDim(dim, checkRange);
  return res;
}

CTileTensor CTileTensor::getDuplicateOverDim(int dim, bool checkRange) const
{
  CTileTensor res(*this);
  res.duplicateOverDim(dim, checkRange);
  return res;
}

CTileTensor CTileTensor::getMultiplyAndSum(const CTileTensor& other, int sumDim) const
{
  return getMultiplyAndSum(other, sumDim, false);
}

CTileTensor CTileTensor::getMultiplyAndSum(const CTileTensor& other, int sumDim, bool checkRange) const
{
  CTileTensor res(*this);
  res.multiplyAndSum(other, sumDim, checkRange);
  return res;
}

CTileTensor CTileTensor::getMultiplyPlainAndSum(const PTileTensor& other, int sumDim, bool checkRange) const
{
  CTileTensor res(*this);
  res.multiplyPlainAndSum(other, sumDim, checkRange);
  return res;
}

void CTileTensor::multiplyAndSumTo(CTileTensor& other, int sumDim, bool checkRange) const
{
  other.multiplyAndSum(*this, sumDim, checkRange);
}

} // namespace ulvarix
