#ifndef SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSIONIOENCODERIMPL_H_
#define SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSIONIOENCODERIMPL_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/ModelIoEncoderImpl.h"
#include "ai/logistic_regression/LogisticRegression.h"

namespace ulvarix {

/// The client-side input policy of a logistic regression that predicts: unused batch rows repeat real ones, so
/// their logits are those of real rows. With zeros there the logit would be the bias alone, which may lie past
/// the activation's approximation range while every real logit is within it; the diverging slot would then spoil
/// the real rows sharing its ciphertext. Saved as the base encoder, under its own class name.
class LogisticRegressionIoEncoderImpl : public ModelIoEncoderImpl
{
  // Unless the model told that the logit of an all-zero row (the bias alone) lies within its activation's range, a
  // batch packed on the server, which leaves its unused rows at zero, is refused unless it fills them all. Not
  // saved: a loaded encoder knows neither the bias nor the activation.
  ZeroRowLogit zeroRowLogit = ZeroRowLogit::UNKNOWN;

public:
  explicit LogisticRegressionIoEncoderImpl(const HeContext& he);
  explicit LogisticRegressionIoEncoderImpl(const LogisticRegression& model);
  ~LogisticRegressionIoEncoderImpl() override = default;

  std::string getClassNameImpl() const override { return "LogisticRegressionIoEncoderImpl"; }
  EncryptedBatch encodeEncryptBatch(const std::vector<std::shared_ptr<const DoubleTensor>>& batch) const override;
  using ModelIoEncoderImpl::getDataPacking;
  DataPacking getDataPacking(std::optional<int> numElements) const override;
};

/// The client-side input policy of a linear regression fitted in closed form: the data owner, who sees the
/// feature, refuses a training set the encrypted fit would get wrong (a value outside the declared range, or a
/// spread whose inverse the fit cannot hold), before anything is encrypted.
class LinearRegressionFitIoEncoderImpl : public ModelIoEncoderImpl
{
  int distribution = 0;
  double minX = 0;
  double maxX = 1;
  double meanX = 0;
  double stdX = 1;
  int inverseApproximationPrecision = 5;
  int epochs = 1;

public:
  explicit LinearRegressionFitIoEncoderImpl(const HeContext& he);
  LinearRegressionFitIoEncoderImpl(const LogisticRegression& model, const LinearRegressionEstimator& estimator);
  ~LinearRegressionFitIoEncoderImpl() override = default;

  std::string getClassNameImpl() const override { return "LinearRegressionFitIoEncoderImpl"; }
  void validateWholeInputs(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

} // namespace ulvarix

#endif /* SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSIONIOENCODERIMPL_H_ */
