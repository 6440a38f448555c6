#include "ai/logistic_regression/LogisticRegressionIoEncoderImpl.h"

#include "ai/logistic_regression/LogisticRegression.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<LogisticRegressionIoEncoderImpl>("LogisticRegressionIoEncoderImpl");

} // namespace

LogisticRegressionIoEncoderImpl::LogisticRegressionIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

LogisticRegressionIoEncoderImpl::LogisticRegressionIoEncoderImpl(const HeModel& model) : ModelIoEncoderImpl(model) {}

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
