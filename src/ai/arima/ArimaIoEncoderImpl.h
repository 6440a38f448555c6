#ifndef SRC_AI_ARIMA_ARIMAIOENCODERIMPL_H_
#define SRC_AI_ARIMA_ARIMAIOENCODERIMPL_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/ModelIoEncoderImpl.h"

namespace ulvarix {

/// Client side of ARIMA: keeps the last numValuesUsedForPrediction values of a series before
/// encryption and picks the forecast out of slot numValuesUsedForPrediction after decryption.
/// In fit mode the series is checked against the ranges the encrypted fit holds and, where a statistic the fit
/// inverts falls outside, scaled into them (fitScaleForSeries): the fit takes the scaled series as column 0 and the
/// inverse of the factor as column 1, and unscales mu and varw under encryption. For p = 1 a third column holds
/// the sign of the series' lag-1 autocovariance, which the fit inverts: it inverts its magnitude.
class ArimaIoEncoderImpl : public ModelIoEncoderImpl
{
  int numValuesUsedForPrediction = 0;
  // The model's order, needed to check a series for the fit; -1 in a fit encoder saved without it.
  int p = -1;
  int d = 0;

  // Columns of an encrypted fit input: the series, the inverse of its scale and, for p = 1, the sign of its lag-1
  // autocovariance.
  int fitColumns() const { return p == 1 ? 3 : 2; }

public:
  explicit ArimaIoEncoderImpl(const HeContext& context) : ModelIoEncoderImpl(context) {}
  ArimaIoEncoderImpl(const HeModel& model, int numValuesUsedForPrediction, int p, int d)
      : ModelIoEncoderImpl(model), numValuesUsedForPrediction(numValuesUsedForPrediction), p(p), d(d)
  {
  }

  /// The factor by which to multiply a series so that its encrypted fit of order (p, d, 1) divides only by
  /// quantities within the range of its encrypted inverse and forms no sum past the 2^integerBits the context
  /// holds: 1 where the series is so already, else the geometric middle of the factors that achieve it. Refuses
  /// (std::invalid_argument, naming the first quantity outside, its value and its range, and what to set: the
  /// least integer bits that hold the series' fit and, undifferenced, whether its centring holds it) a series that
  /// no factor brings into every range: the fit would return wrong coefficients as success. The checks mirror the
  /// fit's steps in the clear, on the caller's side. For p = 1, lagOneSign (where given) receives the sign of the lag-1 autocovariance.
  static double fitScaleForSeries(const std::vector<double>& series, int p, int d, int integerBits, bool bootstraps,
                                  double* lagOneSign = nullptr);
  ~ArimaIoEncoderImpl() override = default;

  std::string getClassNameImpl() const override { return "ArimaIoEncoderImpl"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  void validateInputShapes(const std::vector<std::vector<int>>& shapes) const override;
  /// In fit mode, packs the series and its inverse scale as the two columns of the input (a series given alone
  /// gets the inverse scale 1).
  EncryptedBatch encodeEncryptBatch(const std::vector<std::shared_ptr<const DoubleTensor>>& batch) const override;
  std::vector<std::shared_ptr<const DoubleTensor>>
  preprocess(const std::vector<std::shared_ptr<const DoubleTensor>>& originals, bool skipScaling) const override;
  std::vector<std::shared_ptr<const DoubleTensor>>
  postprocess(const std::vector<std::shared_ptr<const DoubleTensor>>& outputs) const override;

  int getNumValuesUsedForPrediction() const { return numValuesUsedForPrediction; }
};

} // namespace ulvarix

#endif /* SRC_AI_ARIMA_ARIMAIOENCODERIMPL_H_ */
