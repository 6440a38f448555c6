#include "ai/logistic_regression/LogisticRegressionIoEncoderImpl.h"

#include <stdexcept>
#include <string>

#include "ai/logistic_regression/LogisticRegression.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<LogisticRegressionIoEncoderImpl>("LogisticRegressionIoEncoderImpl");

} // namespace

LogisticRegressionIoEncoderImpl::LogisticRegressionIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

LogisticRegressionIoEncoderImpl::LogisticRegressionIoEncoderImpl(const LogisticRegression& model)
    : ModelIoEncoderImpl(model), zeroRowLogit(model.getZeroRowLogit())
{
}

DataPacking LogisticRegressionIoEncoderImpl::getDataPacking(optional<int> numElements) const
{
  const int batchSize = getInputsHeTensorMetadata().at(0).getSystemBatchSize();
  if (zeroRowLogit == ZeroRowLogit::WITHIN_RANGE || !numElements.has_value() || *numElements % batchSize == 0)
    return ModelIoEncoderImpl::getDataPacking(numElements);
  const string why = zeroRowLogit == ZeroRowLogit::PAST_RANGE
                         ? "The model's bias lies past its activation's range"
                         : "This encoder does not know whether the model's bias lies within its activation's range "
                           "(it was loaded, or its model was loaded or trained)";
  throw invalid_argument(
      why + ", and a batch packed on the server (generic packing, AES) leaves its unused rows at zero, whose logit "
      "is the bias alone: past that range it would spoil the real rows sharing its ciphertexts. Send a multiple of " +
      to_string(batchSize) +
      " samples, or encrypt them with encode_encrypt, which fills the unused rows with real ones");
}

EncryptedBatch LogisticRegressionIoEncoderImpl::encodeEncryptBatch(const vector<shared_ptr<const DoubleTensor>>& batch) const
{
  return encodeEncryptBatchRepeatingRows(batch);
}

shared_ptr<ModelIoEncoderImpl> LogisticRegression::createIoEncoderImpl() const
{
  // Fitting sums over the batch: there the unused rows must stay zero.
  if (isFitMode())
    return HeModel::createIoEncoderImpl();
  return make_shared<LogisticRegressionIoEncoderImpl>(*this);
}

} // namespace ulvarix
