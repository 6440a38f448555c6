#ifndef SRC_AI_ARIMA_ARIMAPLAIN_H_
#define SRC_AI_ARIMA_ARIMAPLAIN_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModel.h"

namespace ulvarix {

/// Clear-text ARIMA(p, d, 1): forecasts the next value of a series from given coefficients.
/// A trainable instance only describes the model the encrypted Arima is to estimate.
class ArimaPlain : public PlainModel
{
public:
  int p = 0;
  int d = 0;
  int q = 0;
  int numValuesUsedForPrediction = 0;
  int numSamples = 0;
  double mu = 0;
  std::vector<double> phi;
  double theta1 = 0;
  double varw = 0;

  ArimaPlain() = default;
  ~ArimaPlain() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  void doInit(const PlainModelHyperParams& hyperParams, const std::vector<std::shared_ptr<std::istream>>& streams,
              const std::vector<std::string>& files) override;
  /// The one-step forecast from the last max(numValuesUsedForPrediction, p + d) values of the series (earlier
  /// values are ignored, as the encrypted model's encoder drops them): the error recursion runs over that window.
  std::vector<std::shared_ptr<DoubleTensor>>
  predictImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const override;
  void validateInputs(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const override;
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& context) const override;
  std::string getClassNameImpl() const override { return "ArimaPlain"; }

  /// Refuses (std::invalid_argument, naming the setting) orders the model does not take.
  static void validateOrders(int p, int d, int q);
  /// The shortest series a fit takes. The fit's residuals number num_samples - d - p: below two it divides by zero,
  /// and with two their lag-1 autocorrelation is -1 whatever the series (a theta1 the encoder refuses).
  static int minFitSamples(int p, int d) { return p + d + 3; }
  /// Refuses (std::invalid_argument: the caller's mistakes, all of one type) the inputs given by their shapes,
  /// where ARIMA takes one series: a number of inputs other than one; a tensor that is not one series (shapes
  /// [n], [n, 1], [n, 1, 1] and so on are); and, for a fit (numSamples >= 0), a series whose length n differs from
  /// num_samples, the length the model's input metadata holds. (The encrypted fit reads the length from its
  /// input's shape.)
  static void validateSeries(const std::vector<std::vector<int>>& shapes, int numSamples = -1);
  /// mu + phi1 x(index-1) + ... + phip x(index-p).
  double predictByAr(const std::vector<double>& x, int index) const;
  double getErrorVariance() const { return varw; }
};

} // namespace ulvarix

#endif /* SRC_AI_ARIMA_ARIMAPLAIN_H_ */
