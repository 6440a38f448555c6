/*
 * Decides how the data owner's samples are checked and packed for a logistic regression, in
 * prediction and in closed-form fitting. The model picks the encoder in createIoEncoderImpl, which
 * hands over what the checks need: the state of the all-zero row's logit, or the estimator's
 * declared distribution, range and precision. The prediction encoder fills unused rows with real
 * ones or refuses packing that cannot. The fitting encoder runs the fit in the clear first and
 * refuses data whose result the context could not hold.
 */
#include "ai/logistic_regression/LogisticRegressionIoEncoderImpl.h"

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "ai/logistic_regression/LogisticRegression.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/LinearRegressionEstimator.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<LogisticRegressionIoEncoderImpl>("LogisticRegressionIoEncoderImpl");
const bool registeredFit =
    registerSaveableClass<LinearRegressionFitIoEncoderImpl>("LinearRegressionFitIoEncoderImpl");

} // namespace

LogisticRegressionIoEncoderImpl::LogisticRegressionIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

// The logit state is copied once, so the encoder does not follow later changes of the model.
LogisticRegressionIoEncoderImpl::LogisticRegressionIoEncoderImpl(const LogisticRegression& model)
    : ModelIoEncoderImpl(model), zeroRowLogit(model.getZeroRowLogit())
{
}

// Refuses a sample count that would leave zero rows whose logit may be out of range. With a system
// batch size of 8, 16 samples pass and 10 are refused.
DataPacking LogisticRegressionIoEncoderImpl::getDataPacking(optional<int> numElements) const
{
  const int batchSize = getInputsHeTensorMetadata().at(0).getSystemBatchSize();
  // Without a count there is nothing to test, and the base packing is returned.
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

// Needs no look at zeroRowLogit, because no row is left at zero here.
EncryptedBatch LogisticRegressionIoEncoderImpl::encodeEncryptBatch(const vector<shared_ptr<const DoubleTensor>>& batch) const
{
  return encodeEncryptBatchRepeatingRows(batch);
}

LinearRegressionFitIoEncoderImpl::LinearRegressionFitIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

// Copies the estimator's settings, so the checks can run on the client without the model.
LinearRegressionFitIoEncoderImpl::LinearRegressionFitIoEncoderImpl(const LogisticRegression& model,
                                                                   const LinearRegressionEstimator& estimator)
    : ModelIoEncoderImpl(model), distribution(estimator.distribution), minX(estimator.minX), maxX(estimator.maxX),
      meanX(estimator.meanX), stdX(estimator.stdX),
      inverseApproximationPrecision(estimator.inverseApproximationPrecision),
      epochs(model.getFitHyperParams().numberOfEpochs)
{
}

// Checks the feature values first, then the size of the fit's results, which needs the labels as
// well.
void LinearRegressionFitIoEncoderImpl::validateWholeInputs(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  if (inputs.empty())
    return;
  LinearRegressionEstimator::validateSimpleFitSamples(*inputs[0], epochs, distribution, minX, maxX, meanX, stdX,
                                                     inverseApproximationPrecision,
                                                     getHeContext().getHeConfigRequirement().fractionalPartPrecision);
  // The clear fit pairs each sample with one label. With labels absent or different in number, the
  // check stops at the feature values.
  if (inputs.size() < 2 || inputs[1]->size() != inputs[0]->size())
    return;
  // The fit's results must lie within the context's range, or they wrap around the modulus and decrypt wrong.
  const DoubleTensor& x = *inputs[0];
  // The data owner holds the samples in the clear, so the fit can be tried here before encryption.
  const auto [slope, intercept] = LinearRegressionEstimator::simpleFitInClear(x, *inputs[1]);
  const double meanOfX = accumulate(x.data(), x.data() + x.size(), 0.0) / x.size();
  const int bits = getHeContext().getHeConfigRequirement().withDefaultPrecisions().integerPartPrecision;
  const double bound = ldexp(1.0, bits);
  // The product is tested besides its factors because it can overflow alone. With 10 integer bits
  // the bound is 1024: a slope of 30 and a mean of 40 both fit, but their product 1200 does not.
  const pair<const char*, double> results[] = {
      {"slope", slope}, {"intercept", intercept}, {"slope times the mean of x", slope * meanOfX}};
  // The negated comparison also refuses NaN, for which fabs(value) < bound is false.
  for (const auto& [name, value] : results)
    if (!(fabs(value) < bound))
      throw invalid_argument("Linear regression fit: the fit's " + string(name) + " would be " + to_string(value) +
                             ", outside the range the context holds (|x| < 2^" + to_string(bits) +
                             "): the encrypted result would wrap around and decrypt wrong; scale the feature or "
                             "the labels, or compile the model for more integer bits");
}

// The order must stay the one loadImpl reads.
void LinearRegressionFitIoEncoderImpl::saveImpl(ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeInt32(out, distribution);
  BinIoUtils::writeDouble(out, minX);
  BinIoUtils::writeDouble(out, maxX);
  BinIoUtils::writeDouble(out, meanX);
  BinIoUtils::writeDouble(out, stdX);
  BinIoUtils::writeInt32(out, inverseApproximationPrecision);
  BinIoUtils::writeInt32(out, epochs);
}

void LinearRegressionFitIoEncoderImpl::loadImpl(istream& in)
{
  // Reading goes into a copy that is moved over this object at the end, so a read that throws
  // halfway leaves the encoder as it was.
  LinearRegressionFitIoEncoderImpl loaded(*this);
  loaded.loadFields(in);
  loaded.distribution = BinIoUtils::readInt32(in);
  loaded.minX = BinIoUtils::readDouble(in);
  loaded.maxX = BinIoUtils::readDouble(in);
  loaded.meanX = BinIoUtils::readDouble(in);
  loaded.stdX = BinIoUtils::readDouble(in);
  loaded.inverseApproximationPrecision = BinIoUtils::readInt32(in);
  loaded.epochs = BinIoUtils::readInt32(in);
  // Comes before the move, so a stream with content left over is refused without changing the
  // encoder.
  requireContentReadWhole(in);
  *this = std::move(loaded);
}

// Chooses by the mode at the time of the call. After switchToPredictMode a new encoder must be
// created, since one made for fitting keeps its fitting policy.
shared_ptr<ModelIoEncoderImpl> LogisticRegression::createIoEncoderImpl() const
{
  // Fitting sums over the batch: there the unused rows must stay zero.
  if (isFitMode() && isLinearRegressionFitByEstimator())
    return make_shared<LinearRegressionFitIoEncoderImpl>(*this, *linearRegressionEstimator);
  if (isFitMode())
    return HeModel::createIoEncoderImpl();
  return make_shared<LogisticRegressionIoEncoderImpl>(*this);
}

} // namespace ulvarix
