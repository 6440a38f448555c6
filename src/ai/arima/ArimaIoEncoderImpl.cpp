#include "ai/arima/ArimaIoEncoderImpl.h"

#include <stdexcept>

#include "ai/ModelIoEncoder.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<ArimaIoEncoderImpl>("ArimaIoEncoderImpl");

} // namespace

void ArimaIoEncoderImpl::validateInputShapes(const vector<vector<int>>& shapes) const
{
  if (getIsFitMode()) {
    ModelIoEncoderImpl::validateInputShapes(shapes);
    return;
  }
  ModelIoEncoder::validateNumInputs(static_cast<int>(shapes.size()), 1);
  validateGivenInputShape(shapes[0], inputsPlainTensorMetadata.at(0).getShape(), 0);
  if (shapes[0].at(0) < numValuesUsedForPrediction)
    throw invalid_argument("Input has shape " + vectorToString(shapes[0]) + ", but expecting at least " +
                           to_string(numValuesUsedForPrediction) + " elements for prediction");
}

vector<shared_ptr<const DoubleTensor>> ArimaIoEncoderImpl::preprocess(const vector<shared_ptr<const DoubleTensor>>& originals,
                                                                      bool) const
{
  always_assert_msg(originals.size() == 1, "expecting input series to be a single DoubleTensor vector");
  if (getIsFitMode())
    return originals;
  const DoubleTensor& series = *originals[0];
  always_assert_msg(series.getDimSize(0) >= numValuesUsedForPrediction,
                    "expecting input series with at least " + to_string(numValuesUsedForPrediction) +
                        " values, as set by the hyper parameter 'numValuesUsedForPrediction'.");
  int m = series.getDimSize(0);
  return {make_shared<DoubleTensor>(
      series.getSlice(0, m - numValuesUsedForPrediction, numValuesUsedForPrediction))};
}

vector<shared_ptr<const DoubleTensor>>
ArimaIoEncoderImpl::postprocess(const vector<shared_ptr<const DoubleTensor>>& originals) const
{
  always_assert(originals.size() == 1);
  const DoubleTensor& o = *originals[0];
  if (numValuesUsedForPrediction < 0 || numValuesUsedForPrediction >= o.size())
    throw out_of_range("The decrypted output has " + to_string(o.size()) + " elements, no forecast at position " +
                       to_string(numValuesUsedForPrediction));
  auto res = make_shared<DoubleTensor>();
  res->init(vector<int>{1, 1}, o.getImpl().at(numValuesUsedForPrediction));
  return {res};
}

void ArimaIoEncoderImpl::saveImpl(ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeInt32(out, numValuesUsedForPrediction);
}

void ArimaIoEncoderImpl::loadImpl(istream& in)
{
  ArimaIoEncoderImpl loaded(*this);
  loaded.loadFields(in);
  loaded.numValuesUsedForPrediction = BinIoUtils::readInt32(in);
  requireContentReadWhole(in);
  *this = std::move(loaded);
}

} // namespace ulvarix
