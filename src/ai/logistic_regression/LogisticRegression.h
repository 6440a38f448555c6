#ifndef SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSION_H_
#define SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSION_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/HeModel.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"

namespace ulvarix {

class LinearRegressionEstimator;
class LogisticRegressionPlain;
class TileTensor;

/// What a model tells its encoder of the logit of an all-zero batch row, the bias alone.
enum class ZeroRowLogit
{
  WITHIN_RANGE,       ///< within the activation's range, or no activation
  PAST_RANGE,         ///< past the activation's range
  UNKNOWN             ///< the bias is not known (a loaded or trained model whose activation has a range)
};

/// Encrypted logistic regression: weights and bias packed as tile tensors (encrypted or only
/// encoded), z = x·w + b summed over the features dimension, then the polynomial sigmoid, the
/// sign or nothing. Trains by encrypted gradient descent, or, for plain linear regression, by the
/// closed-form fit of one feature.
class LogisticRegression : public HeModel
{
  int numFeatures = 0;
  bool negateSigmoid = false;
  TTShape tileLayout;
  std::shared_ptr<TileTensor> weights;
  std::shared_ptr<TileTensor> bias;
  LRActivationType activation = LRActivationType::NONE;
  int featuresDim = 0;
  int batchDim = 2;
  std::shared_ptr<LinearRegressionEstimator> linearRegressionEstimator;
  // Known only for a model initialised from its plain model; not saved, so UNKNOWN for a loaded or trained model
  // whose activation has a range.
  ZeroRowLogit zeroRowLogit = ZeroRowLogit::WITHIN_RANGE;

  std::shared_ptr<TileTensor> pack(const DoubleTensor& vals, const TTShape& shape, int chainIndex) const;
  const CTileTensor& encryptedWeights() const;
  const CTileTensor& encryptedBias() const;

  void discardModelState() noexcept override;

public:
  /// Bound to no context until compiled or loaded.
  LogisticRegression();
  explicit LogisticRegression(const HeContext& he);
  ~LogisticRegression() override;

  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "LogisticRegression"; }

  void init(const PlainModel& plain, const HeProfile& profile,
            const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  std::vector<std::shared_ptr<const CTileTensor>>
  predictImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  void fitImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) override;
  void fitBegin() override;
  void fitEnd() override;
  std::function<void()> fitStateRestorer() override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  ZeroRowLogit getZeroRowLogit() const { return zeroRowLogit; }
  std::shared_ptr<PlainModel> decryptDecode() const override;
  EncryptedBatch getEncryptedInternals() const override;
  std::shared_ptr<PlainModel>
  getPlainModelFromDecodedInternals(const std::vector<std::shared_ptr<const DoubleTensor>>& internals) const override;
  void switchToPredictMode() override;

  void validateTileLayout(const TTShape& layout) const;
  void initWeights(const DoubleTensor& w);
  void initBias(const DoubleTensor& b);
  void initLinearRegressionFit(const LogisticRegressionPlain& plain);
  void fillHeTensorMetadata();
  bool isLinearRegressionFitByEstimator() const;
  void validateInitInternal() const;
  bool isWeightsAndBiasPacked() const;
  /// The weights and bias steps of one batch, already scaled by learningRate / batch size.
  std::pair<CTileTensor, CTileTensor> gradient(const CTileTensor& samples, const CTileTensor& predictions,
                                               const CTileTensor& labels, const double& learningRate) const;

  LRActivationType getActivation() const { return activation; }
  void setActivation(LRActivationType a) { activation = a; }
  bool getNegateSigmoid() const { return negateSigmoid; }
  int getNumFeatures() const { return numFeatures; }
  int getFeaturesDim() const { return featuresDim; }
  int getBatchDim() const { return batchDim; }
};

} // namespace ulvarix

#endif /* SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSION_H_ */
