#ifndef SRC_AI_ARIMA_ARIMAIOENCODERIMPL_H_
#define SRC_AI_ARIMA_ARIMAIOENCODERIMPL_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/ModelIoEncoderImpl.h"

namespace ulvarix {

/// Client side of ARIMA: keeps the last numValuesUsedForPrediction values of a series before
/// encryption and picks the forecast out of slot numValuesUsedForPrediction after decryption.
/// In fit mode the series passes through unchanged, once its statistics are checked against the ranges the
/// encrypted fit holds (validateSeriesForFit).
class ArimaIoEncoderImpl : public ModelIoEncoderImpl
{
  int numValuesUsedForPrediction = 0;
  // The model's order, needed to check a series for the fit; -1 in a fit encoder saved without it.
  int p = -1;
  int d = 0;

public:
  explicit ArimaIoEncoderImpl(const HeContext& context) : ModelIoEncoderImpl(context) {}
  ArimaIoEncoderImpl(const HeModel& model, int numValuesUsedForPrediction, int p, int d)
      : ModelIoEncoderImpl(model), numValuesUsedForPrediction(numValuesUsedForPrediction), p(p), d(d)
  {
  }

  /// Refuses (std::invalid_argument, naming the quantity, its value, the range and a scale factor that would bring
  /// it in, if any) a series whose encrypted fit of order (p, d, 1) would divide by a quantity outside the range
  /// of its encrypted inverse, or form a sum past the 2^integerBits the context holds: the fit would return wrong
  /// coefficients as success. The checks mirror the fit's steps in the clear.
  static void validateSeriesForFit(const std::vector<double>& series, int p, int d, int integerBits,
                                   bool bootstraps);
  ~ArimaIoEncoderImpl() override = default;

  std::string getClassNameImpl() const override { return "ArimaIoEncoderImpl"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  void validateInputShapes(const std::vector<std::vector<int>>& shapes) const override;
  std::vector<std::shared_ptr<const DoubleTensor>>
  preprocess(const std::vector<std::shared_ptr<const DoubleTensor>>& originals, bool skipScaling) const override;
  std::vector<std::shared_ptr<const DoubleTensor>>
  postprocess(const std::vector<std::shared_ptr<const DoubleTensor>>& outputs) const override;

  int getNumValuesUsedForPrediction() const { return numValuesUsedForPrediction; }
};

} // namespace ulvarix

#endif /* SRC_AI_ARIMA_ARIMAIOENCODERIMPL_H_ */
