#ifndef SRC_AI_ARIMA_ARIMAIOENCODERIMPL_H_
#define SRC_AI_ARIMA_ARIMAIOENCODERIMPL_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/ModelIoEncoderImpl.h"

namespace ulvarix {

/// Client side of ARIMA: keeps the last numValuesUsedForPrediction values of a series before
/// encryption and picks the forecast out of slot numValuesUsedForPrediction after decryption.
/// In fit mode the series passes through unchanged.
class ArimaIoEncoderImpl : public ModelIoEncoderImpl
{
  int numValuesUsedForPrediction = 0;

public:
  explicit ArimaIoEncoderImpl(const HeContext& context) : ModelIoEncoderImpl(context) {}
  ArimaIoEncoderImpl(const HeModel& model, int numValuesUsedForPrediction)
      : ModelIoEncoderImpl(model), numValuesUsedForPrediction(numValuesUsedForPrediction)
  {
  }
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
