#ifndef SRC_AI_DECISION_TREE_DTREEFEATURESMANAGER_H_
#define SRC_AI_DECISION_TREE_DTREEFEATURESMANAGER_H_

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ai/PlainModelHyperParams.h"
#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

class DTreeNodeEvaluator;
class HeContext;

/// One stored split threshold: its value and its 1-based rank among its feature's thresholds.
struct Threshold
{
  double val = 0;
  int index = -1;

  bool operator<(const Threshold& other) const { return val < other.val; }
  void save(std::ostream& out) const;
  void load(std::istream& in);
};

/// Maps feature values and split thresholds of tree models into the domain of the encrypted
/// comparison, where mapped features and mapped thresholds never coincide, and picks the
/// comparison bound that fits. Shared by a plain tree or ensemble, its encrypted model and its
/// input encoder, so client and server map through the same object.
class DTreeFeaturesManager : public SaveableBasic
{
  bool storeThresholds = false;
  bool roundBeforeStoringThresholds = false;
  std::vector<std::set<Threshold>> storedThresholds;
  double featuresScaleTarget = 500;
  int featuresBinSize = 4;
  std::vector<std::pair<double, double>> featureRanges;
  // Without stored thresholds or ranges: how far below each feature's thresholds they are compared. Taken from the
  // thresholds the model gives, for the model's own mapping and its encoder's.
  std::vector<double> identityOffsets;
  // Unless the thresholds are stored unrounded: each feature's thresholds (as trees compare them) with their mapped
  // values, ascending. A mapped feature is placed on its side of each, at least a step away (see placeFeature).
  std::vector<std::vector<std::pair<double, double>>> mappedThresholds;
  // Without stored thresholds: the model's thresholds the checks above are derived from, saved in the place of the
  // stored ones, so that a loaded encoder keeps its checks.
  std::vector<std::set<double>> checkedThresholds;
  void deriveChecks(const std::vector<std::set<double>>& thresholds);
  std::vector<std::set<Threshold>> checkedAsStored() const;

  bool roundsFirst() const { return roundBeforeStoringThresholds && !featureRanges.empty(); }
  /// The least distance placeFeature keeps between a mapped feature and a mapped threshold of the feature.
  double placementStep(int featureIndex) const;
  /// With ranges: a mapped threshold above every feature of its range, brought down to a step above them.
  double lowerPastRange(double mappedThreshold) const;
  /// The mapped value of a feature moved, where the mapping alone would put it on the wrong side of a threshold of
  /// its feature or nearer to one than the step, to the nearest value on its side a step away; without stored
  /// thresholds or ranges, also within the comparison's bound of every threshold. Throws std::invalid_argument
  /// where no such value exists (thresholds nearer than the mapping can keep apart, or spread wider than the bound).
  double placeFeature(double feature, double mapped, int featureIndex) const;
  const std::set<Threshold>& thresholdsOf(int featureIndex) const;

public:
  static const int MAX_NUM_FEATURES;
  /// Without stored thresholds or feature ranges, thresholds are compared lowered by a quarter of the smallest gap
  /// between two thresholds of their feature, at most this much: a feature equal to a threshold goes right, and the
  /// encoder maps one less than twice the offset below a threshold to twice the offset below it.
  static constexpr double IDENTITY_THRESHOLD_OFFSET = 0.25;
  /// The bound on |feature - threshold| of the comparisons without stored thresholds or ranges.
  static constexpr double IDENTITY_BOUND = 10;

  /// A feature or threshold value as trees compare it: rounded to single precision, so that a value and a threshold
  /// taken from it are equal. Values beyond the single-precision range, and NaN, stay as they are.
  static double asTreeFeature(double value)
  {
    return std::fabs(value) <= std::numeric_limits<float>::max() ? static_cast<float>(value) : value;
  }

  DTreeFeaturesManager(const PlainModelHyperParams& hyperParams, const std::vector<std::set<double>>& thresholds);
  ~DTreeFeaturesManager() override = default;

  /// The number of features of the model (one set of thresholds each, kept in every mode and in a saved manager).
  int getNumFeatures() const
  {
    return static_cast<int>(storeThresholds ? storedThresholds.size() : checkedThresholds.size());
  }
  double mapFeatureValue(double value, int featureIndex) const;
  double mapThresholdValue(double value, int featureIndex) const;
  double scaleAndRoundFeature(double value, int featureIndex) const;
  double scaleAndRoundThreshold(double value, int featureIndex) const;
  double mapUsingScale(double value, int featureIndex, bool isThreshold) const;
  double mapUsingStoredThresholds(double value, int featureIndex, bool isThreshold) const;
  double mapFeatureUsingStoredThresholds(double origVal, int featureIndex) const;
  double mapThresholdUsingStoredThresholds(double value, int featureIndex) const;
  int getNumUniqueThresholds(int featureIndex) const;
  /// The bound on |feature - threshold| in the mapped domain.
  double getComparisonBound() const;
  /// The largest magnitude a mapped threshold, or a mapped feature the encoder accepts, can take: the range of the
  /// values the encrypted model computes its comparisons from.
  double getLargestMappedMagnitude() const;
  /// The least integer bits b of a context holding every such value (|x| < 2^b).
  int getLeastIntegerBits() const;
  /// Refuses (std::invalid_argument) a feature value whose comparisons would be wrong: outside its range when ranges
  /// are given; unless the thresholds are stored unrounded, a value that no mapped value tells apart from the
  /// thresholds of its feature (between two that the rounding merges, or, without stored thresholds or ranges, on a
  /// side of thresholds spread wider than the comparison's bound). Other values are mapped to their side of every
  /// threshold, the smallest gap the comparisons were checked at or more away. The thresholds are known to a
  /// manager made from the model and, without stored thresholds, to a loaded one; with rounded stored thresholds a
  /// loaded manager knows only the rounded ones and maps without placing.
  void validateFeatureValue(double value, int featureIndex) const;
  /// Without stored thresholds or ranges: refuses (std::invalid_argument, naming store_thresholds) a feature whose
  /// split values span so much that values below or above all of them cannot lie within the comparison's bound of
  /// every one, which the encoder would refuse whatever the data. The message names the widest such feature and
  /// how many others pass the bound.
  void validateSplitValueSpans() const;
  /// The second part of validateFeatureValue: the mapped value lies on the value's side of every threshold of its
  /// feature, the smallest gap or more away.
  void validateFeatureSide(double value, int featureIndex) const;
  /// The smallest |feature - threshold| the mapping leaves for features on the thresholds' grid (with stored
  /// thresholds, any feature).
  double getSmallestMappedGap() const;
  /// The largest error of the approximate sign (in [-1, 1]) accepted from the smallest gap up to the bound: each
  /// comparison then weighs a branch by a number within 0.01 of 0 or 1.
  static constexpr double COMPARISON_TOLERANCE = 0.02;
  /// The largest gRep chooseGRep takes; past it the advice is to store the thresholds.
  static constexpr int MAX_CHOSEN_GREP = 12;
  /// The largest error of the approximate sign from the smallest gap up to the bound, in the clear.
  double getComparisonError(int gRep, int fRep) const;
  /// The least gRep from `from` up to MAX_CHOSEN_GREP whose comparisons are within COMPARISON_TOLERANCE at the
  /// smallest gap, or -1 when none is.
  int getLeastSufficientGRep(int from, int fRep) const;
  /// The gRep the comparisons run with: the hyper-parameter when the caller gave it; otherwise the least from it up
  /// that resolves the smallest gap (the hyper-parameter itself where none does, which validation then refuses).
  int chooseGRep(const PlainModelHyperParams& hyperParams) const;
  /// Refuses (std::invalid_argument, naming the gRep that would do) approximation settings whose comparisons cannot
  /// tell a feature from a threshold at the smallest gap.
  void validateComparisonResolution(int gRep, int fRep) const;
  /// Validates the resolution, then creates the evaluator of the comparisons.
  std::shared_ptr<DTreeNodeEvaluator> createEvaluator(const HeContext& he, int gRep, int fRep) const;
  /// The same with the gRep chooseGRep takes and the hyper-parameter fRep.
  std::shared_ptr<DTreeNodeEvaluator> createEvaluator(const HeContext& he,
                                                      const PlainModelHyperParams& hyperParams) const;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

/// Counts the (feature, mapped threshold) pairs of an ensemble's inner nodes; the most frequent
/// get codes, and nodes with one code share one encrypted comparison.
class DTreePlainHist : private Printable
{
  using Key = std::pair<int, double>;
  std::map<Key, int> counts;
  std::map<Key, std::string> codes;

public:
  bool verbose = false;

  DTreePlainHist() = default;
  ~DTreePlainHist() override = default;

  void add(int featureIndex, double threshold);
  void calcTop(int maxCodes);
  std::string getCode(int featureIndex, double threshold) const;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_DECISION_TREE_DTREEFEATURESMANAGER_H_ */
