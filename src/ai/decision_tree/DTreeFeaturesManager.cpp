#include "ai/decision_tree/DTreeFeaturesManager.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/FunctionEvaluator.h"

using namespace std;

namespace ulvarix {

const int DTreeFeaturesManager::MAX_NUM_FEATURES = 30000;

namespace {

const uint64_t MAX_THRESHOLDS_PER_FEATURE = 100000;
// The index of the set that, in a saved manager with thresholds rounded before storing, separates the stored sets
// from the thresholds of the encoder's checks ("RAWT").
const int CHECKED_THRESHOLDS_MARKER = 0x52415754;

// An empty or reversed range would divide by zero or reverse the order of the mapped values.
void validateRanges(const vector<pair<double, double>>& ranges)
{
  for (size_t i = 0; i < ranges.size(); ++i)
    if (!(ranges[i].second > ranges[i].first))
      throw invalid_argument("The range of feature #" + to_string(i) + " must have its high end above its low end, " +
                             "while it is (" + to_string(ranges[i].first) + ", " + to_string(ranges[i].second) + ")");
}

// A value as a message shows it: the fewest digits that read back as the value, so that a value just past a bound
// differs from the bound (to_string showed 9.0000001 as 9.000000, outside [0.000000, 9.000000]).
string formatValue(double value)
{
  for (int digits = 6;; ++digits) {
    ostringstream out;
    out << setprecision(digits) << value;
    if (digits >= 17 || !std::isfinite(value) || stod(out.str()) == value)
      return out.str();
  }
}

} // namespace

void Threshold::save(ostream& out) const
{
  BinIoUtils::writeDouble(out, val);
  BinIoUtils::writeInt32(out, index);
}

void Threshold::load(istream& in)
{
  val = BinIoUtils::readDouble(in);
  index = BinIoUtils::readInt32(in);
}

DTreeFeaturesManager::DTreeFeaturesManager(const PlainModelHyperParams& hp, const vector<set<double>>& thresholds)
    : storeThresholds(hp.storeThresholds), roundBeforeStoringThresholds(hp.roundBeforeStoringThresholds),
      featuresScaleTarget(hp.featuresScaleTarget), featuresBinSize(hp.featuresBinSize), featureRanges(hp.featureRanges)
{
  validateRanges(featureRanges);
  if (featuresScaleTarget <= 0 || featuresBinSize <= 0)
    throw invalid_argument("featuresScaleTarget and featuresBinSize must be positive");
  // A range is scaled to [0, featuresScaleTarget] and rounded to bins of featuresBinSize: a bin wider than that
  // puts every feature and threshold on 0 or past the range, and the refusal would blame a threshold instead.
  if (!featureRanges.empty() && featuresBinSize > featuresScaleTarget)
    throw invalid_argument("features_bin_size (" + to_string(featuresBinSize) + ") is larger than "
                           "features_scale_target (" + to_string(featuresScaleTarget) +
                           "), the width each feature range is scaled to: every feature would fall in one bin");
  // Ranges are given by feature index: every feature the model compares needs one (mapping its thresholds failed
  // an assertion).
  for (size_t i = featureRanges.size(); !featureRanges.empty() && i < thresholds.size(); ++i)
    if (!thresholds[i].empty())
      throw invalid_argument("feature_ranges holds " + to_string(featureRanges.size()) +
                             " ranges, one for each of the features 0 to " + to_string(featureRanges.size() - 1) +
                             ", while the model compares feature " + to_string(i) + ": give a range for every feature");
  storedThresholds.reserve(thresholds.size());
  for (size_t i = 0; storeThresholds && i < thresholds.size(); ++i) {
    set<double> values;
    for (double t : thresholds[i])
      values.insert(roundsFirst() ? scaleAndRoundThreshold(asTreeFeature(t), static_cast<int>(i)) : asTreeFeature(t));
    set<Threshold> stored;
    int index = 1;
    for (double v : values)
      stored.insert(Threshold{v, index++});
    storedThresholds.push_back(std::move(stored));
  }
  deriveChecks(thresholds);
}

void DTreeFeaturesManager::deriveChecks(const vector<set<double>>& thresholds)
{
  identityOffsets.clear();
  mappedThresholds.clear();
  checkedThresholds.clear();
  if (!storeThresholds || roundsFirst())
    checkedThresholds = thresholds;
  if (!storeThresholds) {
    // A quarter of the smallest gap between two thresholds of a feature, at most IDENTITY_THRESHOLD_OFFSET: a
    // feature on the grid of the thresholds (trees trained on histograms split on data values) or halfway between
    // two (trees that split between data values) then lies at least that far from every lowered threshold, on its
    // side. With half the gap, integer features were compared with thresholds at halves as equal to them.
    for (const set<double>& values : thresholds) {
      double offset = IDENTITY_THRESHOLD_OFFSET;
      double previous = NAN;
      for (double t : values) {
        const double v = asTreeFeature(t);
        if (v > previous)
          offset = min(offset, (v - previous) / 4);
        previous = v;
      }
      identityOffsets.push_back(offset);
    }
  }
  if (storeThresholds && !roundsFirst())
    return;
  for (size_t i = 0; i < thresholds.size(); ++i) {
    const int feature = static_cast<int>(i);
    vector<pair<double, double>> mapped;
    // A feature without a range fails when the model maps its thresholds.
    const bool scaled = storeThresholds || !featureRanges.empty();
    for (double t : scaled && i >= featureRanges.size() ? set<double>() : thresholds[i]) {
      const double v = asTreeFeature(t);
      if (mapped.empty() || v > mapped.back().first)
        mapped.emplace_back(v, storeThresholds ? mapUsingStoredThresholds(v, feature, true)
                               : featureRanges.empty() ? v - identityOffsets[i]
                                                       : lowerPastRange(mapUsingScale(v, feature, true)));
    }
    mappedThresholds.push_back(std::move(mapped));
  }
}

vector<set<Threshold>> DTreeFeaturesManager::checkedAsStored() const
{
  vector<set<Threshold>> res;
  for (const set<double>& values : checkedThresholds) {
    res.emplace_back();
    int index = 1;
    for (double v : values)
      res.back().insert(Threshold{v, index++});
  }
  return res;
}

const set<Threshold>& DTreeFeaturesManager::thresholdsOf(int featureIndex) const
{
  always_assert(featureIndex >= 0 && static_cast<size_t>(featureIndex) < storedThresholds.size());
  return storedThresholds[featureIndex];
}

double DTreeFeaturesManager::mapUsingScale(double value, int featureIndex, bool isThreshold) const
{
  always_assert(featureIndex >= 0);
  always_assert(featureRanges.size() > static_cast<size_t>(featureIndex));
  const pair<double, double>& range = featureRanges[featureIndex];
  double scaled = (value - range.first) * (featuresScaleTarget / (range.second - range.first));
  double bin = featuresBinSize;
  double grid = std::round(scaled / bin) * bin;
  // A tree sends a feature left only when it is below the threshold: a threshold half a bin below its grid point
  // sends a feature on that point (a feature equal to the threshold among them) right, as the trained tree does,
  // and never coincides with a mapped feature.
  if (isThreshold)
    grid -= bin / 2;
  return grid / (featuresScaleTarget * 1.2);
}

double DTreeFeaturesManager::lowerPastRange(double mappedThreshold) const
{
  // Features within their ranges map to at most 1 / 1.2: a threshold farther above sends them all left as the
  // threshold a step above 1 / 1.2 does, and stays within the bound of a feature placed a step below grid point 0.
  return min(mappedThreshold, (featuresScaleTarget + featuresBinSize / 2.0) / (featuresScaleTarget * 1.2));
}

double DTreeFeaturesManager::scaleAndRoundFeature(double value, int featureIndex) const
{
  return featureRanges.empty() ? value : mapUsingScale(value, featureIndex, false);
}

double DTreeFeaturesManager::scaleAndRoundThreshold(double value, int featureIndex) const
{
  return featureRanges.empty() ? value : mapUsingScale(value, featureIndex, true);
}

double DTreeFeaturesManager::mapThresholdUsingStoredThresholds(double value, int featureIndex) const
{
  const set<Threshold>& stored = thresholdsOf(featureIndex);
  auto it = stored.lower_bound(Threshold{value, -1});
  if (it != stored.end() && it->val == value)
    return it->index;
  throw runtime_error("Failed encoding the given threshold. The given threshold value (" + to_string(value) +
                      ") is not found in the set of the stored thresholds.");
}

double DTreeFeaturesManager::mapFeatureUsingStoredThresholds(double origVal, int featureIndex) const
{
  const set<Threshold>& stored = thresholdsOf(featureIndex);
  auto it = stored.lower_bound(Threshold{origVal, -1});
  if (it == stored.end())
    return stored.size() + 0.5;
  if (it->val == origVal)
    return it->index + 0.5;
  always_assert(origVal < it->val);
  return it->index - 0.5;
}

double DTreeFeaturesManager::mapUsingStoredThresholds(double value, int featureIndex, bool isThreshold) const
{
  always_assert(storeThresholds);
  if (roundsFirst())
    value = mapUsingScale(value, featureIndex, isThreshold);
  double n = thresholdsOf(featureIndex).size();
  if (isThreshold)
    return mapThresholdUsingStoredThresholds(value, featureIndex) / (n + 1);
  return mapFeatureUsingStoredThresholds(value, featureIndex) / (n + 1);
}

double DTreeFeaturesManager::mapFeatureValue(double value, int featureIndex) const
{
  // Trees compare features and thresholds in single precision, where a value and the threshold taken from it are
  // equal.
  value = asTreeFeature(value);
  double mapped = storeThresholds         ? mapUsingStoredThresholds(value, featureIndex, false)
                  : featureRanges.empty() ? value
                                          : mapUsingScale(value, featureIndex, false);
  return placeFeature(value, mapped, featureIndex);
}

double DTreeFeaturesManager::placementStep(int featureIndex) const
{
  // What separates a mapped threshold from the mapped features next to it: the identity mapping's offset, half a
  // bin of the grid, or half a rank.
  if (storeThresholds)
    return 0.5 / (thresholdsOf(featureIndex).size() + 1);
  if (!featureRanges.empty())
    return (featuresBinSize / 2.0) / (featuresScaleTarget * 1.2);
  return identityOffsets[featureIndex];
}

double DTreeFeaturesManager::placeFeature(double feature, double mapped, int featureIndex) const
{
  // Only the sides of the thresholds decide a prediction: a value that the mapping alone puts on a threshold's wrong
  // side or near it (one less than half a bin below a threshold rounds onto its grid point; one less than the
  // offset below it passes the lowered threshold; data values lie that near split values all the time) is moved
  // to the nearest value on its side that the comparisons tell apart, which leaves every comparison exact.
  if (!std::isfinite(feature) || featureIndex < 0 || static_cast<size_t>(featureIndex) >= mappedThresholds.size() ||
      mappedThresholds[featureIndex].empty())
    return mapped;
  const vector<pair<double, double>>& thresholds = mappedThresholds[featureIndex];
  const double step = placementStep(featureIndex);
  // The mapping is monotone: the nearest threshold on either side bounds the value.
  auto above = upper_bound(thresholds.begin(), thresholds.end(), make_pair(feature, static_cast<double>(INFINITY)));
  double low = above == thresholds.begin() ? -INFINITY : prev(above)->second + step;
  double high = above == thresholds.end() ? INFINITY : above->second - step;
  const bool identity = !storeThresholds && featureRanges.empty();
  const bool ranged = !storeThresholds && !featureRanges.empty();
  // Two thresholds two steps apart leave one value between them, reached from each side with its own rounding.
  const bool sideFits = low <= high || low - high <= step * 1e-6;
  if (identity || ranged) {
    // Compared with every threshold of its feature, a value lies within the bound of all of them: a value past
    // the outermost ones goes to the same side of them all from nearer in. With ranges, a value below a split
    // value on grid point 0 is moved a step below 0, which a threshold near 1 would see past the bound.
    const double bound = getComparisonBound();
    low = max(low, thresholds.back().second - bound);
    high = min(high, thresholds.front().second + bound);
  }
  if (low > high && low - high <= step * 1e-6)
    high = low;
  if (low <= high)
    return min(max(mapped, low), high);
  const string where = above == thresholds.begin()  ? "below the split value " + formatValue(above->first)
                       : above == thresholds.end() ? "at or above the split value " + formatValue(prev(above)->first)
                                                   : "between the split values " + formatValue(prev(above)->first) +
                                                         " and " + formatValue(above->first);
  if (identity)
    throw invalid_argument("Feature " + to_string(featureIndex) + " holds the value " + formatValue(feature) + ", " +
                           where + ": the split values of this feature span " +
                           formatValue(thresholds.back().first - thresholds.front().first) +
                           ", so that no value on this side lies within the comparison's bound (" +
                           to_string(static_cast<int>(IDENTITY_BOUND)) +
                           ") of all of them and its comparisons would be wrong. Store the thresholds "
                           "(store_thresholds), which compares every value exactly, or give feature_ranges");
  if (ranged && sideFits)
    throw invalid_argument("Feature " + to_string(featureIndex) + " holds the value " + formatValue(feature) + ", " +
                           where + ": the split values of this feature lie so far apart on the grid of "
                           "feature_ranges that no value on this side lies within the comparison's bound (1) of all "
                           "of them, a step from the nearest, and its comparisons would be wrong. Store the "
                           "thresholds (store_thresholds), or give a finer features_bin_size");
  throw invalid_argument("Feature " + to_string(featureIndex) + " holds the value " + formatValue(feature) + ", " +
                         where + ", which the features' mapping puts on one point of its grid, so that the "
                         "prediction would be wrong. To predict such values, " +
                         (storeThresholds ? "store the thresholds without rounding them first"
                                          : "store the thresholds (store_thresholds), or give a finer "
                                            "features_bin_size"));
}

void DTreeFeaturesManager::validateSplitValueSpans() const
{
  if (storeThresholds || !featureRanges.empty())
    return;
  const double bound = getComparisonBound();
  // The widest feature is named: scaling it, or the features past the bound, is what the user does next.
  int widest = -1;
  int numPast = 0;
  auto spanOf = [&](size_t i) { return mappedThresholds[i].back().first - mappedThresholds[i].front().first; };
  for (size_t i = 0; i < mappedThresholds.size(); ++i) {
    const vector<pair<double, double>>& thresholds = mappedThresholds[i];
    if (thresholds.empty())
      continue;
    // The condition placeFeature meets below the lowest split value and above the highest: each needs a value a
    // step past the nearest split value and within the bound of the farthest.
    const double step = placementStep(static_cast<int>(i));
    const double span = thresholds.back().second - thresholds.front().second;
    if (span - (bound - step) <= step * 1e-6)
      continue;
    ++numPast;
    if (widest < 0 || spanOf(i) > spanOf(static_cast<size_t>(widest)))
      widest = static_cast<int>(i);
  }
  if (widest < 0)
    return;
  const vector<pair<double, double>>& thresholds = mappedThresholds[widest];
  const double step = placementStep(widest);
  const string others = numPast == 1 ? ""
                        : numPast == 2 ? "; the split values of 1 other feature span past it too"
                                       : "; the split values of " + to_string(numPast - 1) +
                                             " other features span past it too";
  throw invalid_argument("The split values of feature " + to_string(widest) + " span " +
                         formatValue(thresholds.back().first - thresholds.front().first) + " (from " +
                         formatValue(thresholds.front().first) + " to " + formatValue(thresholds.back().first) +
                         "), more than the " + formatValue(bound - step) + " that the comparisons without stored "
                         "thresholds take (the bound " + to_string(static_cast<int>(IDENTITY_BOUND)) +
                         " less the split values' lowering)" + others +
                         ": the encoder would refuse every value below or above all of them. Store the thresholds "
                         "(store_thresholds = True in the hyper-parameters), which compares every value exactly, or "
                         "give feature_ranges, or scale the features before training");
}

double DTreeFeaturesManager::mapThresholdValue(double value, int featureIndex) const
{
  value = asTreeFeature(value);
  if (storeThresholds)
    return mapUsingStoredThresholds(value, featureIndex, true);
  // Features pass unchanged; a threshold equal to one would compare as 0.5, half of each branch. Lowered by a quarter
  // of the gap to the feature's next threshold (at most a quarter of a unit) it sends a feature equal to it right, as
  // the trained tree does (trees trained on histograms split on data values, so such ties are common), while features
  // on the grid of the thresholds or halfway between them stay that far from every threshold.
  if (!featureRanges.empty()) {
    // Features within their ranges map into [0, 1 / 1.2]: a threshold is within the bound (1) of all of them only
    // inside [1 / 1.2 - 1, 1].
    const double mapped = mapUsingScale(value, featureIndex, true);
    if (mapped < 1 / 1.2 - 1 || mapped > 1)
      throw invalid_argument("The threshold " + to_string(value) + " of feature " + to_string(featureIndex) +
                             " lies too far outside the feature's range [" +
                             to_string(featureRanges[featureIndex].first) + ", " +
                             to_string(featureRanges[featureIndex].second) +
                             "] given in feature_ranges: its comparisons would be wrong. Widen the range");
    return lowerPastRange(mapped);
  }
  const bool known = featureIndex >= 0 && static_cast<size_t>(featureIndex) < identityOffsets.size();
  return value - (known ? identityOffsets[featureIndex] : IDENTITY_THRESHOLD_OFFSET);
}

int DTreeFeaturesManager::getNumUniqueThresholds(int featureIndex) const
{
  always_assert(storeThresholds);
  return static_cast<int>(thresholdsOf(featureIndex).size());
}

double DTreeFeaturesManager::getLargestMappedMagnitude() const
{
  double largest = 0;
  for (const auto& feature : mappedThresholds)
    for (const auto& t : feature)
      largest = max(largest, fabs(t.second));
  // Stored thresholds map to their ranks; ranges to [0, featuresScaleTarget].
  for (const set<Threshold>& stored : storedThresholds)
    largest = max(largest, static_cast<double>(stored.size()) + 1);
  if (!featureRanges.empty())
    largest = max(largest, featuresScaleTarget);
  // An accepted feature lies within the comparison's bound of its thresholds, or in its range.
  return largest + getComparisonBound();
}

int DTreeFeaturesManager::getLeastIntegerBits() const
{
  const double largest = getLargestMappedMagnitude();
  int bits = 0;
  while (bits < 1024 && !(largest < ldexp(1.0, bits)))
    ++bits;
  return bits;
}

double DTreeFeaturesManager::getComparisonBound() const
{
  if (storeThresholds)
    return 1;
  return featureRanges.empty() ? IDENTITY_BOUND : 1;
}

void DTreeFeaturesManager::validateFeatureValue(double value, int featureIndex) const
{
  // Past the comparison's bound the sign approximation diverges (1e40 for a feature twice its range) and the
  // prediction is garbage returned as success; only the data owner sees the features, so the check is here.
  if (!storeThresholds && !featureRanges.empty() && isfinite(value) && featureIndex >= 0 &&
      static_cast<size_t>(featureIndex) < featureRanges.size()) {
    const pair<double, double>& range = featureRanges[featureIndex];
    if (value < range.first || value > range.second)
      throw invalid_argument("Feature " + to_string(featureIndex) + " holds the value " + formatValue(value) +
                             ", outside [" + formatValue(range.first) + ", " + formatValue(range.second) +
                             "], its range given in feature_ranges: its comparisons would be wrong");
  }
  validateFeatureSide(value, featureIndex);
}

void DTreeFeaturesManager::validateFeatureSide(double value, int featureIndex) const
{
  if (!isfinite(value) || featureIndex < 0 || static_cast<size_t>(featureIndex) >= mappedThresholds.size())
    return;
  const vector<pair<double, double>>& thresholds = mappedThresholds[featureIndex];
  const double feature = asTreeFeature(value);
  const double mapped = mapFeatureValue(value, featureIndex);
  const double gap = getSmallestMappedGap();
  // The placement keeps the value on its side of every threshold, the step or more away: this holds it to that.
  // The mapping is monotone: only the nearest thresholds on either side can fall to its wrong side or come within
  // the gap.
  auto above = upper_bound(thresholds.begin(), thresholds.end(), make_pair(feature, static_cast<double>(INFINITY)));
  for (auto it = above == thresholds.begin() ? above : prev(above); it != thresholds.end() && it <= above; ++it) {
    const bool wrongSide = (feature < it->first) != (mapped < it->second);
    if (!wrongSide && fabs(mapped - it->second) >= gap * (1 - 1e-9))
      continue;
    const string advice = storeThresholds ? "store the thresholds without rounding them first"
                          : featureRanges.empty()
                              ? "store the thresholds (store_thresholds), which compares every value exactly"
                              : "store the thresholds (store_thresholds), or give a finer features_bin_size";
    throw invalid_argument("Feature " + to_string(featureIndex) + " holds the value " + formatValue(value) +
                           ", too close to the split value " + formatValue(it->first) +
                           " for the encrypted comparison: the features' mapping " +
                           (wrongSide ? "puts it on the other side of the split value"
                                      : "leaves them nearer than the comparisons can tell apart") +
                           ", so that the prediction would be wrong. To predict such values, " + advice);
  }
}

double DTreeFeaturesManager::getSmallestMappedGap() const
{
  if (storeThresholds) {
    size_t most = 0;
    for (const set<Threshold>& stored : storedThresholds)
      most = max(most, stored.size());
    return 0.5 / (most + 1);
  }
  if (!featureRanges.empty())
    return (featuresBinSize / 2.0) / (featuresScaleTarget * 1.2);
  double smallest = IDENTITY_THRESHOLD_OFFSET;
  for (double offset : identityOffsets)
    smallest = min(smallest, offset);
  return smallest;
}

double DTreeFeaturesManager::getComparisonError(int gRep, int fRep) const
{
  // A comparison off by e moves a sample's weight by e times the difference of the leaves it separates: the
  // approximate sign must tell a feature from a threshold at the smallest distance the mapping leaves between them.
  // The approximation oscillates about 1 before it settles: its error is taken over every distance from the
  // smallest gap to the bound.
  const double gap = getSmallestMappedGap() / getComparisonBound();
  double worst = 0;
  const int points = 400;
  for (int i = 0; i <= points; ++i) {
    const double u = gap * pow(1 / gap, static_cast<double>(i) / points);
    worst = max(worst, fabs(1 - FunctionEvaluator::signInClear(u, gRep, fRep)));
  }
  return worst;
}

int DTreeFeaturesManager::getLeastSufficientGRep(int from, int fRep) const
{
  for (int g = max(from, 0); g <= MAX_CHOSEN_GREP; ++g)
    if (getComparisonError(g, fRep) <= COMPARISON_TOLERANCE)
      return g;
  return -1;
}

int DTreeFeaturesManager::chooseGRep(const PlainModelHyperParams& hyperParams) const
{
  if (hyperParams.gRepGiven)
    return hyperParams.gRep;
  // Left at the default, the comparisons take the repetitions the mapping's smallest gap needs (each one three
  // more levels, which the optimiser prices in its dry run) rather than refusing the model.
  const int least = getLeastSufficientGRep(hyperParams.gRep, hyperParams.fRep);
  return least < 0 ? hyperParams.gRep : least;
}

void DTreeFeaturesManager::validateComparisonResolution(int gRep, int fRep) const
{
  const double error = getComparisonError(gRep, fRep);
  if (error <= COMPARISON_TOLERANCE)
    return;
  const int enough = getLeastSufficientGRep(gRep + 1, fRep);
  string advice = enough >= 0 ? "set gRep to at least " + to_string(enough) : "store the thresholds";
  throw invalid_argument("Tree comparisons: a feature and a threshold can lie " +
                         to_string(getSmallestMappedGap() / getComparisonBound()) +
                         " apart in the domain of the encrypted comparison, where the sign approximation with gRep=" +
                         to_string(gRep) + " and fRep=" + to_string(fRep) + " is off by " + to_string(error) +
                         " (at most " + to_string(COMPARISON_TOLERANCE) +
                         " is accepted), so that predictions would be wrong: " + advice);
}

shared_ptr<DTreeNodeEvaluator> DTreeFeaturesManager::createEvaluator(const HeContext& he, int gRep, int fRep) const
{
  validateComparisonResolution(gRep, fRep);
  return make_shared<DTreeDefaultEvaluator>(he, getComparisonBound(), gRep, fRep);
}

shared_ptr<DTreeNodeEvaluator> DTreeFeaturesManager::createEvaluator(const HeContext& he,
                                                                     const PlainModelHyperParams& hyperParams) const
{
  return createEvaluator(he, chooseGRep(hyperParams), hyperParams.fRep);
}

streamoff DTreeFeaturesManager::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeBool(out, storeThresholds);
  BinIoUtils::writeBool(out, roundBeforeStoringThresholds);
  // Without stored thresholds the sets' place holds the thresholds the encoder's checks are taken from; with
  // thresholds rounded before storing, they follow the stored sets after a marker set. Earlier versions read both
  // forms and leave the sets they do not use unused.
  vector<set<Threshold>> sets = storeThresholds ? storedThresholds : checkedAsStored();
  if (roundsFirst()) {
    sets.push_back({Threshold{NAN, CHECKED_THRESHOLDS_MARKER}});
    for (set<Threshold>& checked : checkedAsStored())
      sets.push_back(std::move(checked));
  }
  BinIoUtils::writeSizeT(out, sets.size());
  for (const set<Threshold>& stored : sets) {
    BinIoUtils::writeSizeT(out, stored.size());
    for (const Threshold& t : stored)
      t.save(out);
  }
  BinIoUtils::writeDouble(out, featuresScaleTarget);
  BinIoUtils::writeInt32(out, featuresBinSize);
  BinIoUtils::writeSizeT(out, featureRanges.size());
  for (const auto& range : featureRanges) {
    BinIoUtils::writeDouble(out, range.first);
    BinIoUtils::writeDouble(out, range.second);
  }
  return out.tellp() - start;
}

streamoff DTreeFeaturesManager::load(istream& in)
{
  streampos start = in.tellg();
  storeThresholds = BinIoUtils::readBool(in);
  roundBeforeStoringThresholds = BinIoUtils::readBool(in);
  // With rounded stored thresholds, twice the sets and a marker (see save).
  uint64_t numSets = BinIoUtils::readSizeTChecked(in, 2 * static_cast<uint64_t>(MAX_NUM_FEATURES) + 1);
  for (uint64_t i = 0; i < numSets; ++i) {
    uint64_t count = BinIoUtils::readSizeTChecked(in, MAX_THRESHOLDS_PER_FEATURE);
    set<Threshold> stored;
    for (uint64_t j = 0; j < count; ++j) {
      Threshold t;
      t.load(in);
      stored.insert(t);
    }
    storedThresholds.push_back(std::move(stored));
  }
  featuresScaleTarget = BinIoUtils::readDouble(in);
  featuresBinSize = BinIoUtils::readInt32(in);
  uint64_t numRanges = BinIoUtils::readSizeTChecked(in, MAX_NUM_FEATURES);
  featureRanges.clear();
  for (uint64_t i = 0; i < numRanges; ++i) {
    double lo = BinIoUtils::readDouble(in);
    double hi = BinIoUtils::readDouble(in);
    featureRanges.emplace_back(lo, hi);
  }
  validateRanges(featureRanges);
  if (featuresScaleTarget <= 0 || featuresBinSize <= 0)
    throw runtime_error("Saved features manager holds a non-positive scale target or bin size");
  if (!storeThresholds) {
    vector<set<double>> thresholds;
    for (const set<Threshold>& stored : storedThresholds) {
      thresholds.emplace_back();
      for (const Threshold& t : stored)
        thresholds.back().insert(t.val);
    }
    storedThresholds.clear();
    deriveChecks(thresholds);
  } else {
    // After the stored sets, a marker set and the thresholds of the checks (see save).
    vector<set<double>> thresholds;
    auto marker = find_if(storedThresholds.begin(), storedThresholds.end(), [](const set<Threshold>& stored) {
      return stored.size() == 1 && std::isnan(stored.begin()->val) &&
             stored.begin()->index == CHECKED_THRESHOLDS_MARKER;
    });
    if (marker != storedThresholds.end()) {
      for (auto it = next(marker); it != storedThresholds.end(); ++it) {
        thresholds.emplace_back();
        for (const Threshold& t : *it)
          thresholds.back().insert(t.val);
      }
      storedThresholds.erase(marker, storedThresholds.end());
    }
    deriveChecks(roundsFirst() ? thresholds : vector<set<double>>());
  }
  return in.tellg() - start;
}

void DTreeFeaturesManager::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "featuresManager", title);
  out << endl;
  PrintOptions& po = getPrintOptions();
  int32_t saved = po.numPrintedElements;
  bool printRanges = true;
  if (storeThresholds) {
    out << storedThresholds.size() << " features." << endl;
    for (size_t i = 0; i < storedThresholds.size(); ++i) {
      out << "feature #" << i << " is compared with " << storedThresholds[i].size() << " unique thresholds." << endl;
      if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
        po.numPrintedElements = static_cast<int32_t>(storedThresholds[i].size());
        vector<double> vals;
        for (const Threshold& t : storedThresholds[i])
          vals.push_back(t.val);
        out << "thresholds of feature #" << i << ": ";
        printVector<double>(out, vals);
        out << endl;
      }
    }
    printRanges = roundBeforeStoringThresholds;
  }
  if (printRanges) {
    if (featureRanges.empty()) {
      out << "no scaling or rounding is applied" << endl;
    } else {
      out << "featuresScaleTarget = " << featuresScaleTarget << endl;
      out << "featuresBinSize = " << featuresBinSize << endl;
      out << "featureRanges:" << endl << "{";
      for (size_t i = 0; i < featureRanges.size(); ++i)
        out << (i > 0 ? ", " : "") << "(" << featureRanges[i].first << ", " << featureRanges[i].second << ")";
      out << "}" << endl;
    }
  }
  po.numPrintedElements = saved;
}

void DTreePlainHist::add(int featureIndex, double threshold) { ++counts[Key(featureIndex, threshold)]; }

void DTreePlainHist::calcTop(int maxCodes)
{
  vector<pair<Key, int>> ordered(counts.begin(), counts.end());
  // Stable: equal counts keep key order.
  stable_sort(ordered.begin(), ordered.end(),
              [](const pair<Key, int>& a, const pair<Key, int>& b) { return a.second > b.second; });
  int total = 0;
  for (const auto& e : ordered)
    total += e.second;
  codes.clear();
  int saved = 0;
  for (int i = 0; maxCodes >= 1 && i < static_cast<int>(ordered.size()) && i < maxCodes; ++i) {
    if (ordered[i].second == 1)
      break;
    codes[ordered[i].first] = "N" + to_string(i);
    saved += ordered[i].second - 1;
  }
  if (verbose)
    cout << saved << " duplicate nodes out of " << total << " saved." << endl;
}

string DTreePlainHist::getCode(int featureIndex, double threshold) const
{
  auto it = codes.find(Key(featureIndex, threshold));
  return it == codes.end() ? "" : it->second;
}

void DTreePlainHist::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "Plain hist " << title << ": " << endl;
  for (const auto& e : counts)
    out << "Ind=" << e.first.first << ", threshold=" << e.first.second << " count=" << e.second << endl;
  out << "Codes:" << endl;
  for (const auto& e : codes)
    out << "Ind=" << e.first.first << ", threshold=" << e.first.second << " count=" << counts.at(e.first)
        << " code=" << e.second << endl;
}

} // namespace ulvarix
