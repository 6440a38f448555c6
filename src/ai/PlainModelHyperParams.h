#ifndef SRC_AI_PLAINMODELHYPERPARAMS_H_
#define SRC_AI_PLAINMODELHYPERPARAMS_H_

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "math/LRDistribution.h"

namespace ulvarix {

class JsonWrapper;

/// Activations of logistic regression (scoped: NONE and DEFAULT are common names).
enum class LRActivationType : uint32_t
{
  SIGMOID_POLY_3 = 0,
  SIGMOID_POLY_7 = 1,
  SIGMOID_POLY_9 = 2,
  SIGN = 3,
  NONE = 4,
  DEFAULT = 2
};

/// The training settings of a model.
struct FitHyperParams
{
  std::optional<int> fitBatchSize;
  double learningRate = 0.1;
  int numberOfIterations = 1;
  int numberOfEpochs = 1;

  void load(const JsonWrapper& json);
  void saveBin(std::ostream& out) const;
  /// Refuses counts below one and leaves this record as it was.
  void loadBin(std::istream& in);
  /// Throws std::invalid_argument naming the first count below one: a fit of no epoch, no iteration or
  /// batches of no sample would return the model untrained as if it had been fitted.
  void validateCounts() const;
};

/// The flat configuration of every model kind; each kind reads the fields it needs.
struct PlainModelHyperParams
{
  /// No JSON key and no binary field: while set, an encrypted model refuses to be saved.
  bool debugMode = false;
  bool verbose = false;
  bool trainable = false;
  bool initRandomWeights = false;
  double minRandValue = -0.5;
  double maxRandValue = 0.5;
  double sparseRate = 0;
  FitHyperParams fitHyperParams;
  int numberOfFeatures = -1;
  std::string modelSubclass;
  LRActivationType logisticRegressionActivation = LRActivationType::SIGMOID_POLY_9;
  bool negateSigmoidInput = false;
  int numberOfClasses = 2;
  bool useLinearRegressionEstimator = true;
  LRDistribution linearRegressionDistributionX = LR_UNIFORM_DISTRIBUTION;
  double linearRegressionMinX = 0;
  double linearRegressionMaxX = 1;
  double linearRegressionMeanX = 0;
  double linearRegressionStdX = 1;
  int inverseApproximationPrecision = 5;
  int p = 1;
  int d = 0;
  int q = 1;
  int numValuesUsedForPrediction = -1;
  int numSamples = -1;
  double mu = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> phi;
  double theta1 = std::numeric_limits<double>::quiet_NaN();
  double varw = std::numeric_limits<double>::quiet_NaN();
  int numCenters = -1;
  double featuresScaleTarget = 500;
  int featuresBinSize = 4;
  int gRep = 3;
  int fRep = 1;
  /// No JSON key and no binary field: set where the caller gives gRep (its JSON key, or by name). Trees left at the
  /// default take the gRep their comparisons need; a given one is kept, and refused where too small.
  bool gRepGiven = false;
  std::vector<std::pair<double, double>> featureRanges;
  int numberOfCachedNodes = 10;
  bool storeThresholds = false;
  bool roundBeforeStoringThresholds = false;
  bool modelSpecifiedFixedBatchSize = false;
  bool plainPolyActivationCoeffsInEncryptedNn = false;
  bool plainBatchNormInEncryptedNn = false;
  double amlDelta = 0.5;
  /// Held as a double; the model that uses it truncates it toward zero.
  double amlIterations = 0.5;
  int numAccounts = 0;

  void load(const std::string& fileName);
  void load(std::istream& stream);
  /// Reads every known key present; absent keys leave their fields unchanged.
  void load(const JsonWrapper& json);

  void saveBin(std::ostream& out) const;
  void loadBin(std::istream& in);
};

} // namespace ulvarix

#endif /* SRC_AI_PLAINMODELHYPERPARAMS_H_ */
