#ifndef SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSIONPLAIN_H_
#define SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSIONPLAIN_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/PlainModel.h"
#include "math/DoubleTensor.h"

namespace ulvarix {

class H5Parser;

/// Clear-text binary logistic regression: z = x·w + b passed through a polynomial sigmoid, the
/// sign's smooth step, or nothing (linear regression). The polynomials are those the encrypted model evaluates.
class LogisticRegressionPlain : public PlainModel
{
  DoubleTensor weights;
  DoubleTensor bias;
  int numFeatures = -1;
  LRActivationType activation = LRActivationType::NONE;

  // Settings of the encrypted closed-form linear fit; carried only for the encrypted model.
  LRDistribution distributionX = LR_UNIFORM_DISTRIBUTION;
  double minX = 0;
  double maxX = 1;
  double meanX = 0;
  double stdX = 1;
  int inverseApproximationPrecision = 5;

  /// Throws, naming the row (from firstRow) and the value, when a logit lies outside the range of the activation
  /// (the polynomial sigmoids' or the sign's).
  void validateLogitsInRange(const DoubleTensor& logits, int firstRow) const;

public:
  /// The sign activation holds for logits within +-this: the encrypted model scales them by its inverse into the
  /// [-1, 1] domain of its sign approximation.
  static constexpr double SIGN_LOGIT_RANGE = 2000;
  /// The sign activation's approximation: this many giant steps, then baby steps, of degree 7.
  static constexpr int SIGN_GIANT_STEPS = 4;
  static constexpr int SIGN_BABY_STEPS = 1;

  /// The sign activation of a logit z, |z| <= SIGN_LOGIT_RANGE: the smooth step (f(g(g(g(g(z / 2000))))) + 1) / 2
  /// that the encrypted model evaluates, so that plain and encrypted predictions and training steps agree up to
  /// encryption noise. It is 0.5 at 0 and within 0.011 of 0 (z < 0) or 1 (z > 0) once |z| >= 4; nearer 0 it is
  /// smooth (0.61 at 0.5, 0.87 at 2), not the exact step.
  static double signStep(double z);

  LogisticRegressionPlain() = default;
  ~LogisticRegressionPlain() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  void doInit(const PlainModelHyperParams& hyperParams, const std::vector<std::shared_ptr<std::istream>>& streams,
              const std::vector<std::string>& fileNames) override;
  void doInitFromFiles(const PlainModelHyperParams& hyperParams, const std::vector<std::string>& files) override;

  void initCommonInternal(const PlainModelHyperParams& hyperParams);
  void initFromJsonStream(std::istream& in);
  void initFromJsonFile(const std::string& path);
  void initFromHdf5Stream(std::istream& in);
  void initFromHdf5File(const std::string& path);
  void initFromHdf5(const H5Parser& parser);
  void initFromTensor(const PlainModelHyperParams& hyperParams, const DoubleTensor& w, double b);
  void initRandomWeights(double minValue, double maxValue, double sparseRate);
  void initZeroWeights();
  void updateNumFeatures(int n, const std::string& source);

  std::vector<std::shared_ptr<DoubleTensor>>
  predictImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const override;
  /// firstRow numbers the first sample in messages (a fit batch's place in the whole input).
  std::shared_ptr<DoubleTensor> computePrediction(std::shared_ptr<const DoubleTensor> samples, int firstRow = 0) const;
  /// Gradient descent; with the activation NONE and use_linear_regression_estimator (the default), the closed-form
  /// least-squares fit of one feature the encrypted model computes, exact here, refusing what the encrypted fit
  /// would get wrong (LinearRegressionEstimator::validateSimpleFitSamples).
  void fitImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) override;
  /// Refuses, naming the row, a feature or label that is not finite.
  static void validateFiniteFitInputs(const DoubleTensor& samples, const DoubleTensor& labels);
  void fitClosedForm(const DoubleTensor& samples, const DoubleTensor& labels);
  /// Every batch moves the weights before the next one's logits are checked.
  std::function<void()> fitStateRestorer() override;
  std::pair<DoubleTensor, double> gradient(const DoubleTensor& samples, const DoubleTensor& predictions,
                                           const DoubleTensor& labels) const;

  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;
  bool isLinearRegressionFitByEstimator() const;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassNameImpl() const override { return "LogisticRegressionPlain"; }

  const DoubleTensor& getWeights() const { return weights; }
  const DoubleTensor& getBias() const { return bias; }
  int getNumFeatures() const { return numFeatures; }
  LRActivationType getActivation() const { return activation; }
  LRDistribution getDistributionX() const { return distributionX; }
  double getMinX() const { return minX; }
  double getMaxX() const { return maxX; }
  double getMeanX() const { return meanX; }
  double getStdX() const { return stdX; }
  int getInverseApproximationPrecision() const { return inverseApproximationPrecision; }
};

} // namespace ulvarix

#endif /* SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSIONPLAIN_H_ */
