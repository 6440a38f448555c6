// The tile-layout searches of the profile optimiser.

#include <algorithm>
#include <cmath>
#include <ostream>

#include "ai/HeProfileOptimizer.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/mockup/RunStats.h"
#include "ai/PlainModel.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"

using namespace std;

namespace ulvarix {

// Doubles the first numDimsToPopulate entries in turn until their product reaches
// numSlotsToPopulate, then reverses the list, so the populated dimensions end up last with the
// largest at the very end. For 3 dimensions, 2 to populate and 32 slots, the entries grow to {8,
// 4, 1} and come back as {1, 4, 8}. The slot count should be a power of two: 48 would yield a
// product of 64.
vector<int> HeProfileOptimizer::getDimsSizes(int numDims, int numDimsToPopulate, int numSlotsToPopulate)
{
  always_assert(numDims >= 1);
  always_assert(numDims >= numDimsToPopulate);
  always_assert(numDimsToPopulate >= 1);
  always_assert(numSlotsToPopulate >= 1);
  vector<int> sizes(numDims, 1);
  long long product = 1;
  int pos = 0;
  while (product < numSlotsToPopulate) {
    sizes[pos] *= 2;
    product *= 2;
    pos = (pos + 1) % numDimsToPopulate;
  }
  reverse(sizes.begin(), sizes.end());
  return sizes;
}

// Scans the dimensions that are neither degenerate nor the batch dimension. With three
// such-or-batch dimensions and the batch at index 1, the result is first 0, last 2 and one after
// the batch. If no dimension qualifies, first stays at tileDims and last at 0.
UnrestrictedDimsLocations HeProfileOptimizer::getUnrestrictedDimsLocations(const ModelMode& modelMode)
{
  always_assert(modelMode.hasInputsBatchDim());
  const int batchDim = *modelMode.getInputsBatchDim();
  int first = modelMode.tileDims;
  int last = 0;
  int numAfterBatch = 0;
  for (int d = 0; d < modelMode.tileDims; ++d) {
    if (modelMode.isDimDegenerate(d) || d == batchDim)
      continue;
    first = min(first, d);
    last = max(last, d);
    if (d > batchDim)
      ++numAfterBatch;
  }
  return UnrestrictedDimsLocations(first, last, numAfterBatch);
}

// Reads the sizes in dimension order, leaving out degenerate and batch dimensions. buildShape
// consumes them in the same order, so a list taken from one shape can be altered and turned back
// into a shape.
vector<int> HeProfileOptimizer::getUnrestrictedDimSizes(const ModelMode& modelMode, const TTShape& shape)
{
  vector<int> res;
  for (int d = 0; d < modelMode.tileDims; ++d) {
    if (modelMode.isDimDegenerate(d) || modelMode.isInputsBatchDim(d))
      continue;
    shape.validateDimExists(d);
    res.push_back(shape.getDim(d).getTileSize());
  }
  return res;
}

// A batchSize of -1 means that no separate batch size is given; a non-degenerate batch dimension
// then takes its size from the list like the others. With three dimensions, the batch last, sizes
// {64, 64} and batch size 8 give 64, 64, 8.
TTShape HeProfileOptimizer::buildShape(const ModelMode& modelMode, const vector<int>& unrestrictedDimSizes,
                                       int batchSize)
{
  const size_t numDims = modelMode.tileDims;
  const size_t numDegenerateDims = modelMode.degenerateDims.size();
  // The list must hold exactly one size for each dimension filled from it, since a surplus entry
  // would otherwise be dropped silently by the loop below.
  if (modelMode.hasNonDegenerateInputsBatchDim()) {
    if (batchSize == -1)
      always_assert(unrestrictedDimSizes.size() == (numDims - numDegenerateDims));
    else
      always_assert(unrestrictedDimSizes.size() == (numDims - numDegenerateDims - 1));
  } else {
    always_assert(unrestrictedDimSizes.size() == (numDims - numDegenerateDims));
    always_assert(batchSize == -1);
  }
  vector<int> tileSizes;
  size_t next = 0;
  for (int d = 0; d < modelMode.tileDims; ++d) {
    if (modelMode.isDimDegenerate(d))
      tileSizes.push_back(1);
    else if (batchSize != -1 && modelMode.isInputsBatchDim(d))
      tileSizes.push_back(batchSize);
    else
      tileSizes.push_back(unrestrictedDimSizes.at(next++));
  }
  return TTShape(tileSizes);
}

int HeProfileOptimizer::getNumSlotsInTile(const vector<int>& sizes, int batchSize)
{
  int res = batchSize == -1 ? 1 : batchSize;
  for (int s : sizes)
    res *= s;
  return res;
}

int HeProfileOptimizer::getMaxSupportedNumSlots() const { return he->getMaxSupportedNumSlots(); }

int HeProfileOptimizer::getMinSupportedNumSlots(const ModelMode& modelMode) const
{
  int res = he->getMinSupportedNumSlots();
  // Tile sizes are built by doubling, so a model minimum of 3000 slots counts as 4096.
  if (modelMode.minNumSlotsInTile != -1)
    res = max(res, static_cast<int>(MathUtils::roundUpToPowerOf2(modelMode.minNumSlotsInTile)));
  return res;
}

// A fixed batch is rounded up to a power of two and then capped by what a tile can hold: 100
// samples give 128, or 64 if the slot count is fixed at 64. It may be called only while the tile's
// batch size is fixed, which callers must check first.
int HeProfileOptimizer::getBatchTileSize(const ModelMode& modelMode) const
{
  always_assert(modelMode.hasNonDegenerateInputsBatchDim());
  always_assert(!noFixedTileBatchSize);
  if (!fixedBatchSize.has_value())
    return heRunReq.getEffectiveBatchSize();
  int res = min(static_cast<int>(MathUtils::roundUpToPowerOf2(*fixedBatchSize)), getMaxSupportedNumSlots());
  if (heRunReq.hasFixedNumSlots())
    res = min(res, heRunReq.getFixedNumSlots());
  return res;
}

vector<int> HeProfileOptimizer::getNumSlotsOptions(const ModelMode& modelMode) const
{
  // A slot count fixed by the request is the sole option and skips the batch and pricing filters
  // below.
  if (heRunReq.hasFixedNumSlots())
    return {heRunReq.getFixedNumSlots()};
  vector<int> res;
  const bool batchLimits = modelMode.hasNonDegenerateInputsBatchDim() && !noFixedTileBatchSize;
  // A back end may support slot counts that its estimated measures do not price (they are measured
  // separately, and the largest take long): those cannot be compared, so they are not offered.
  auto priced = [&](long long s) {
    // The encode time at chain index 0 on the CPU serves as the probe for whether a slot count was
    // measured. With no estimated measures at all, nothing is filtered out.
    return estimatedMeasures.empty() ||
           estimatedMeasures.count(RunStats::getTimeKey(RunStats::ENCODE, 0, static_cast<int>(s), DEVICE_CPU)) > 0;
  };
  // The counter is a long long so that the doubling past the largest supported count cannot
  // overflow an int. The batchLimits test must come first, because getBatchTileSize asserts when
  // the tile's batch size is not fixed.
  for (long long s = getMinSupportedNumSlots(modelMode); s <= he->getMaxSupportedNumSlots(); s *= 2)
    if ((!batchLimits || s >= getBatchTileSize(modelMode)) && priced(s))
      res.push_back(static_cast<int>(s));
  return res;
}

// Builds the first layout for a slot count: the batch takes its share and the rest is spread over
// all other dimensions, or packed into the trailing ones when unbalanced. For 16384 slots with a
// last batch dimension of 16, 1024 slots remain, giving 32, 32, 16 balanced and 1, 1024, 16
// unbalanced.
optional<TTShape> HeProfileOptimizer::getStartState(const ModelMode& modelMode, int numSlots, bool balanced) const
{
  const bool hasBatch = modelMode.hasNonDegenerateInputsBatchDim();
  const int numUnrestrictedDims =
      modelMode.tileDims - static_cast<int>(modelMode.degenerateDims.size()) - (hasBatch ? 1 : 0);
  always_assert(numUnrestrictedDims >= 1);
  int bt = -1;
  int numSlotsToPopulate = numSlots;
  if (hasBatch) {
    bt = noFixedTileBatchSize ? 1 : getBatchTileSize(modelMode);
    // Circuit optimization runs on one tile along the batch (HeModel::circuitFault): a batch the model fixes starts
    // whole in it.
    if (noFixedTileBatchSize && heRunReq.circuitOptimization && fixedBatchSize.has_value())
      bt = std::min(static_cast<int>(MathUtils::roundUpToPowerOf2(*fixedBatchSize)), numSlots);
    // A batch tile larger than the slot count makes this quotient 0, which the assertion below
    // catches.
    numSlotsToPopulate = numSlots / bt;
  }
  always_assert(numSlotsToPopulate >= 1);
  int d = numUnrestrictedDims;
  if (!balanced) {
    d = 1;
    if (hasBatch && bt != 1) {
      UnrestrictedDimsLocations loc = getUnrestrictedDimsLocations(modelMode);
      const int batchDim = *modelMode.getInputsBatchDim();
      // With the batch ahead of all the unrestricted dimensions, populating those after it would
      // populate all of them, which is the balanced layout again, so there is no separate
      // unbalanced one.
      if (batchDim < loc.firstUnrestrictedDim)
        return nullopt;
      // A batch behind the others leaves just the last unrestricted dimension populated; a batch
      // between them populates those that follow it.
      if (batchDim > loc.lastUnrestrictedDim)
        d = 1;
      else
        d = loc.numUnrestrictedDimsAfterBatchDim;
    }
  }
  return buildShape(modelMode, getDimsSizes(numUnrestrictedDims, d, numSlotsToPopulate), bt);
}

// Balanced layouts of all slot options are tried first, and the unbalanced ones are a fallback for
// when these yield nothing.
optional<HeProfile> HeProfileOptimizer::getStartProfile(const ModelMode& modelMode) const
{
  vector<TTShape> balancedList;
  vector<TTShape> unbalancedList;
  for (int s : getNumSlotsOptions(modelMode)) {
    optional<TTShape> balanced = getStartState(modelMode, s, true);
    always_assert(balanced.has_value());
    balancedList.push_back(*balanced);
    optional<TTShape> unbalanced = getStartState(modelMode, s, false);
    if (unbalanced.has_value())
      unbalancedList.push_back(*unbalanced);
  }
  optional<HeProfile> p = evaluateLayouts(balancedList, modelMode);
  if (p.has_value())
    return p;
  // An empty result can also mean that the balanced layouts were all tried earlier. If a profile
  // that meets the limitations is already known, the fallback is not worth its simulations.
  if (bestProfile.has_value() && doesProfileSatisfiesLimitations(*bestProfile))
    return nullopt;
  return evaluateLayouts(unbalancedList, modelMode);
}

// Collects the layouts one factor of two away: moved between two dimensions, added to or taken
// from the slot count, or traded with the batch dimension.
vector<TTShape> HeProfileOptimizer::getNeighbourStates(const ModelMode& modelMode, const TTShape& shape) const
{
  const vector<int> sizes = getUnrestrictedDimSizes(modelMode, shape);
  const int numUnrestrictedDims = static_cast<int>(sizes.size());
  always_assert(numUnrestrictedDims >= 1);
  const bool hasBatch = modelMode.hasNonDegenerateInputsBatchDim();
  const int bt = hasBatch ? shape.getDim(*modelMode.getInputsBatchDim()).getTileSize() : -1;
  const long long mult = bt == -1 ? 1 : bt;
  auto product = [](const vector<int>& v) {
    long long p = 1;
    for (int x : v)
      p *= x;
    return p;
  };

  vector<vector<int>> moves;
  // Each ordered pair moves a factor of two from i to j and keeps the slot count: {4, 8} gives {2,
  // 16} and {8, 4}. A size of 1 has nothing to give.
  for (int i = 0; i < numUnrestrictedDims; ++i) {
    if (sizes[i] <= 1)
      continue;
    for (int j = 0; j < numUnrestrictedDims; ++j) {
      if (j == i)
        continue;
      vector<int> v = sizes;
      v[i] /= 2;
      v[j] *= 2;
      moves.push_back(v);
    }
  }
  // On ties the first smallest and first largest dimension are taken, so equal sizes yield one
  // grow and one shrink move rather than one per dimension.
  const int imin = static_cast<int>(min_element(sizes.begin(), sizes.end()) - sizes.begin());
  const int imax = static_cast<int>(max_element(sizes.begin(), sizes.end()) - sizes.begin());
  const int largest = sizes[imax];
  if (!heRunReq.hasFixedNumSlots()) {
    vector<int> grow = sizes;
    grow[imin] *= 2;
    // The list excludes the batch dimension, so its size is multiplied back in before comparing
    // with the limits on whole tiles.
    if (product(grow) * mult <= he->getMaxSupportedNumSlots())
      moves.push_back(grow);
    if (largest > 1) {
      vector<int> shrink = sizes;
      shrink[imax] /= 2;
      long long minSlots = he->getMinSupportedNumSlots();
      if (modelMode.minNumSlotsInTile != -1)
        minSlots = max<long long>(minSlots, MathUtils::roundUpToPowerOf2(modelMode.minNumSlotsInTile));
      if (product(shrink) * mult >= minSlots)
        moves.push_back(shrink);
    }
  }
  vector<TTShape> res;
  for (const auto& v : moves)
    res.push_back(buildShape(modelMode, v, bt));

  // Trades a factor of two with the batch, so the slot count stays the same and these moves are
  // allowed even when it is fixed. From 32, 32, 16 with the batch last come 64, 32, 8 and 16, 32,
  // 32.
  if (hasBatch && noFixedTileBatchSize) {
    if (bt > 1) {
      vector<int> v = sizes;
      v[imin] *= 2;
      res.push_back(buildShape(modelMode, v, bt / 2));
    }
    if (largest > 1) {
      vector<int> v = sizes;
      v[imax] /= 2;
      res.push_back(buildShape(modelMode, v, bt * 2));
    }
  }
  return res;
}

// Enumerates the ordered ways to split numSlots into power-of-two sizes, choosing the last
// dimension and recursing on the rest. Two dimensions and 4 slots give {4, 1}, {2, 2} and {1, 4}.
// It needs numDims of at least 1 to terminate, and a power of two for the products to equal
// numSlots.
vector<vector<int>> HeProfileOptimizer::getDimSizesOptionsRecursive(int numDims, int numSlots)
{
  if (numDims == 1)
    return {{numSlots}};
  vector<vector<int>> res;
  for (int e = 1; e <= numSlots; e *= 2)
    for (vector<int> option : getDimSizesOptionsRecursive(numDims - 1, numSlots / e)) {
      option.push_back(e);
      res.push_back(option);
    }
  return res;
}

vector<TTShape> HeProfileOptimizer::getAllLayouts(const ModelMode& modelMode, int numSlots) const
{
  int numDims = modelMode.tileDims - static_cast<int>(modelMode.degenerateDims.size());
  int bt = -1;
  // A fixed batch tile is set aside first: 8192 slots with a batch of 8 leave 1024 over two
  // dimensions, which is 11 layouts. Otherwise bt stays -1 and the batch dimension is enumerated
  // with the others.
  if (modelMode.hasNonDegenerateInputsBatchDim() && !noFixedTileBatchSize) {
    bt = getBatchTileSize(modelMode);
    numDims -= 1;
    numSlots /= bt;
  }
  const int numUnrestrictedDims = numDims;
  const int numSlotsToPopulate = numSlots;
  always_assert(numUnrestrictedDims >= 1);
  always_assert(numSlotsToPopulate >= 1);
  vector<TTShape> res;
  for (const auto& option : getDimSizesOptionsRecursive(numDims, numSlots))
    res.push_back(buildShape(modelMode, option, bt));
  return res;
}

optional<HeProfile> HeProfileOptimizer::evaluateLayout(const TTShape& layout, const ModelMode& modelMode) const
{
  optional<HeProfile> a = evaluateLayoutHelper(layout, modelMode, true);
  optional<HeProfile> b = evaluateLayoutHelper(layout, modelMode, false);
  // The profile without bootstrapping is returned unless the bootstrapping one is better.
  return isBetter(a, b) ? a : b;
}

optional<HeProfile> HeProfileOptimizer::evaluateLayouts(const vector<TTShape>& layouts,
                                                        const ModelMode& modelMode) const
{
  optional<HeProfile> best;
  for (const TTShape& layout : layouts) {
    const string key = layout.tileLayoutToString();
    // Layouts already tried are skipped, not looked up, so an empty result may just mean that the
    // list held nothing new. Callers must keep their own best profile.
    if (triedLayouts.count(key) > 0 && triedLayouts[key])
      continue;
    optional<HeProfile> p = evaluateLayout(layout, modelMode);
    triedLayouts[key] = true;
    if (isBetter(p, best))
      best = p;
  }
  return best;
}

// Climbs from the start profile to the best neighbour until a round brings no improvement, so the
// result is a local optimum and may miss a better layout further away.
optional<HeProfile> HeProfileOptimizer::runLocalSearch(const ModelMode& modelMode, bool verbose, ostream& out) const
{
  optional<HeProfile> current = getStartProfile(modelMode);
  if (!current.has_value())
    return nullopt;
  while (true) {
    if (verbose)
      out << "Current best layout: " << current->tileLayout.tileLayoutToString() << endl;
    // Neighbours overlap from round to round, and the record of tried layouts keeps each round to
    // the new ones.
    optional<HeProfile> cand = evaluateLayouts(getNeighbourStates(modelMode, current->tileLayout), modelMode);
    if (!isBetter(cand, current))
      break;
    current = cand;
  }
  return current;
}

optional<HeProfile> HeProfileOptimizer::run1DModeSearch(const ModelMode& modelMode, bool verbose, ostream& out) const
{
  vector<TTShape> layouts;
  for (int s : getNumSlotsOptions(modelMode))
    layouts.push_back(buildShape(modelMode, {s}, -1));
  if (modelMode.hasNonDegenerateInputsBatchDim() && heRunReq.userProvidedBatchSize())
    out << "Model defines mode that leaves no freedom to choose a batch size, ignoring the requested batch size."
        << endl;
  if (verbose)
    out << "Running " << layouts.size() << " simulations . . ." << endl;
  return evaluateLayouts(layouts, modelMode);
}

optional<HeProfile> HeProfileOptimizer::runExhaustiveSearch(const ModelMode& modelMode, bool verbose,
                                                            ostream& out) const
{
  vector<TTShape> layouts;
  for (int s : getNumSlotsOptions(modelMode)) {
    vector<TTShape> all = getAllLayouts(modelMode, s);
    layouts.insert(layouts.end(), all.begin(), all.end());
  }
  // The number counts candidate layouts. Those already tried are skipped, and each of the others
  // is evaluated both with and without bootstrapping.
  if (verbose)
    out << "Running " << layouts.size() << " simulations . . ." << endl;
  return evaluateLayouts(layouts, modelMode);
}

// Gives the heads their own dimension and splits the remaining slots into a square: 8 heads leave
// 4096, hence 64, 64, 8. 16 heads leave 2048, whose root rounds to 45, and the last assertion
// rejects it.
TTShape HeProfileOptimizer::getTransformerLayout(int heads)
{
  const int slots = 32768;
  always_assert(heads > 0);
  always_assert(slots % heads == 0);
  const int rt = static_cast<int>(lround(sqrt(static_cast<double>(slots / heads))));
  always_assert(rt * rt * heads == slots);
  return TTShape({rt, rt, heads});
}

// Evaluates a single candidate instead of searching: the requested layout if there is one, else
// one derived from the attention heads, else a default. It calls evaluateLayout directly, so the
// record of tried layouts is neither consulted nor updated.
optional<HeProfile> HeProfileOptimizer::runTransformerSearch(const ModelMode& modelMode, bool verbose,
                                                             ostream& out) const
{
  if (verbose)
    out << "Starting transformer search for " << modelMode.name << endl;
  TTShape candidate;
  if (heRunReq.fixedTileLayout.has_value()) {
    candidate = *heRunReq.fixedTileLayout;
  } else if (ModelMode::usesTransformerSplitDims(plain.isFitMode())) {
    // The cast is to a reference, so a model that is not a NeuralNetPlain throws here.
    const int heads = dynamic_cast<const NeuralNetPlain&>(plain).getNumTransformerAttentionHeads();
    if (verbose)
      out << "Found " << heads << " attention heads" << endl;
    const int slots = 32768;
    always_assert(slots % heads == 0);
    // Rounding guards against a root that lands just under an integer, and the check after it
    // rejects slot counts per head that are not perfect squares. 32 heads leave 1024, giving 32,
    // 32, 32.
    const int rt = static_cast<int>(std::lround(std::sqrt(static_cast<double>(slots / heads))));
    always_assert(rt * rt * heads == slots);
    candidate = TTShape({rt, rt, heads});
  } else {
    // This default also fills 32768 slots, as 64 * 64 * 8.
    candidate = TTShape({64, 64, 8});
  }
  if (verbose)
    out << "Trying shape: " << candidate.tileLayoutToString() << endl;
  // The layout is priced with and without bootstrapping, as every other layout is, and the better profile
  // kept: a network that fits an ordinary chain does not pay for bootstrapping (its time, and the precision
  // each bootstrap costs), while a deeper one, or a training over several batches, bootstraps.
  optional<HeProfile> kept = evaluateLayout(candidate, modelMode);
  if (verbose) {
    if (kept.has_value())
      out << "Profile: " << *kept << flush;
    else
      out << "No profile " << endl;
  }
  return kept;
}

} // namespace ulvarix
