/*
 * Holds the shared life cycle of clear-text models: settings are checked once, after which guards
 * decide what the model may do, and prediction and training go through input checks to the type's
 * own predictImpl and fitImpl. The initialized flag and hyperParams are the state behind it;
 * isFitMode, isVerbose and getHyperParams throw until initCommon has marked the model initialised.
 * Input shapes and the batch dimension come from the metadata that the concrete type reports, and
 * the batch checks compare it with the fixed-batch-size and fit-batch-size settings.
 */
#include "ai/PlainModel.h"

#include <functional>
#include <iostream>
#include <stdexcept>

#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

// Closes the parenthesis that the initCommon messages open before naming the offending field.
const string FIT_MODE_HINT = " in the PlainModelHyperParams object)";

} // namespace

// Runs before the type's doInit or doInitFromFiles, so the guarded getters already work inside
// those. The settings are stored before they are checked; when a check throws, initOrUndo puts
// default settings back.
void PlainModel::initCommon(const PlainModelHyperParams& hp)
{
  hyperParams = hp;
  const FitHyperParams& fit = hyperParams.fitHyperParams;
  const string cls = getClassNameImpl();
  fit.validateCounts();
  // A batch size counts as given when the optional is set, whatever its value, so even 1 is
  // refused in predict mode.
  if (fit.fitBatchSize.has_value() && !hyperParams.trainable)
    throw runtime_error(cls + " cannot be set with a fit batch size in non-fit mode (the \"fitBatchSize\" field it set to " +
                        to_string(*fit.fitBatchSize) + ", while the \"trainable\" flag is set to \"false\"" +
                        FIT_MODE_HINT);
  if (fit.numberOfEpochs != 1 && !hyperParams.trainable)
    throw runtime_error(cls + " cannot be set with a number of epochs (other than 1) in non-fit mode (the \"numberOfEpochs\" field it set to " +
                        to_string(fit.numberOfEpochs) + ", while the \"trainable\" flag is set to \"false\"" +
                        FIT_MODE_HINT);
  // The remaining checks concern several iterations only. With 5 iterations, a predict-mode model
  // is refused first for its mode, and a trainable one is refused if it has no fit batch size.
  if (fit.numberOfIterations == 1) {
    markInit();
    return;
  }
  if (!hyperParams.trainable)
    throw runtime_error(cls + " cannot be set with a number of iterations (other than 1) in non-fit mode (the \"numberOfIterations\" field it set to " +
                        to_string(fit.numberOfIterations) + ", while the \"trainable\" flag is set to \"false\"" +
                        FIT_MODE_HINT);
  if (!fit.fitBatchSize.has_value())
    throw runtime_error(cls + " cannot be set with a number of iterations (other than 1) if fit batch size is not set (the \"numberOfIterations\" field it set to " +
                        to_string(fit.numberOfIterations) + ", while the \"fitBatchSize\" is not set" + FIT_MODE_HINT);
  markInit();
}

// The model can be marked only once: a second call throws and leaves the flag as it was.
void PlainModel::markInit()
{
  validateNotInit();
  initialized = true;
}

void PlainModel::validateInit() const
{
  if (!initialized)
    throw runtime_error(getClassNameImpl() + " has not been initialized yet");
}

void PlainModel::validateNotInit() const
{
  if (initialized)
    throw runtime_error(getClassNameImpl() + " has already been initialized");
}

bool PlainModel::isFitMode() const
{
  validateInit();
  return hyperParams.trainable;
}

bool PlainModel::isVerbose() const
{
  validateInit();
  return hyperParams.verbose;
}

const PlainModelHyperParams& PlainModel::getHyperParams() const
{
  validateInit();
  return hyperParams;
}

void PlainModel::validateFitMode() const
{
  validateInit();
  if (!hyperParams.trainable)
    throw runtime_error(getClassNameImpl() +
                        " cannot perform fit-related operations at it is in predict mode. To create a model in fit "
                        "mode, set the \"trainable\" flag to \"true\" in the PlainModelHyperParams object.");
}

void PlainModel::validatePredictMode() const
{
  validateInit();
  if (hyperParams.trainable)
    throw runtime_error(getClassNameImpl() +
                        " cannot perform predict-related operations at it is in fit mode. To create a model in "
                        "predict mode, set the \"trainable\" flag to \"false\" in the PlainModelHyperParams object.");
}

// Changes the mode flag alone. A fit batch size or epoch count stays in hyperParams, so the
// settings may then hold a combination that initCommon refuses for a new model.
void PlainModel::setPredictMode()
{
  validateInit();
  hyperParams.trainable = false;
}

// Accepts a model in either mode; the base validateInputs is what refuses an uninitialised one.
vector<shared_ptr<DoubleTensor>> PlainModel::predict(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  validateInputs(inputs);
  return predictImpl(inputs);
}

void PlainModel::fit(const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  validateFitMode();
  validateInputs(inputs);
  // A negative epoch count trains no epoch, as zero does.
  const function<void()> restore = fitStateRestorer();
  // The restorer is obtained before the first epoch, so a failure undoes the whole fit and not
  // just the failing epoch. With 3 epochs and a throw in the second, the changes of the first are
  // rolled back too.
  try {
    for (int epoch = 0; epoch < hyperParams.fitHyperParams.numberOfEpochs; ++epoch)
      fitImpl(inputs);
  } catch (...) {
    // An empty restorer means there is nothing to put back; calling an empty std::function would
    // throw bad_function_call and hide the real error.
    if (restore)
      restore();
    // The bare throw passes on the original exception with its type intact.
    throw;
  }
}

// Default for types that cannot train: fit reaches it even for a trainable model and passes the
// refusal on to the caller.
void PlainModel::fitImpl(const vector<shared_ptr<const DoubleTensor>>&)
{
  throw runtime_error("Fit is not supported for " + getClassNameImpl() + " model");
}

void PlainModel::compareWeights(const PlainModel&, bool, double) const
{
  throw runtime_error("PlainModel::compareWeights - not implemented");
}

void PlainModel::validateInputs(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  validateInit();
  vector<PlainTensorMetadata> metadata = getInputsPlainTensorMetadata();
  // The loop below indexes metadata by input position, so it relies on the two counts having been
  // compared here.
  ModelIoEncoder::validateNumInputs(static_cast<int>(inputs.size()), static_cast<int>(metadata.size()));
  if (metadata.empty())
    return;
  // The first input's batch dimension serves for all inputs, which rests on the rule that they
  // share one.
  optional<int> batchDim = metadata.at(0).getBatchDim();
  for (size_t i = 0; i < inputs.size(); ++i)
    ModelIoEncoderImpl::validateGivenInputShape(inputs[i]->getShape(), metadata[i].getShape(), batchDim);
}

// All inputs must agree on the batch dimension, and agreeing on having none is allowed. At least
// one metadata entry is needed, since at(0) throws on an empty list.
optional<int> PlainModel::getInputsBatchDim() const
{
  validateInit();
  vector<PlainTensorMetadata> metadata = getInputsPlainTensorMetadata();
  for (size_t i = 0; i < metadata.size(); ++i)
    always_assert(metadata.at(i).getBatchDim() == metadata.at(0).getBatchDim());
  return metadata.at(0).getBatchDim();
}

void PlainModel::validateBatchDim() const
{
  validateInit();
  optional<int> batchDim = getInputsBatchDim();
  const string cls = getClassNameImpl();
  // Without a batch dimension there is nothing for either batch size setting to apply to, so both
  // are refused before the inputs are looked at.
  if (!batchDim.has_value()) {
    if (hyperParams.modelSpecifiedFixedBatchSize)
      throw runtime_error(cls + " cannot be set with a fixed batch size, no batch dimension exists for the model");
    if (hyperParams.fitHyperParams.fitBatchSize.has_value())
      throw runtime_error(cls + " cannot be set with a fit batch size, no batch dimension exists for the model");
  }
  for (const PlainTensorMetadata& m : getInputsPlainTensorMetadata()) {
    m.validate();
    // getInputsBatchDim is virtual, so an override may skip the comparison between inputs that the
    // base version makes; this check does not depend on it.
    if (m.getBatchDim() != batchDim)
      throw runtime_error(cls + " plainTensorMetadata batch dimension is inconsistent");
    if (!batchDim.has_value())
      continue;
    // A size of -1 marks a dynamic batch, and the setting must match it. With batch dimension 0,
    // shape [-1, 28] passes only when modelSpecifiedFixedBatchSize is false, and [16, 28] only
    // when it is true.
    int size = m.getDimSize(*batchDim);
    string shape = vectorToString(m.getShape(), false, true);
    if (hyperParams.modelSpecifiedFixedBatchSize && size == -1)
      throw runtime_error(cls + " defines input shape of " + shape +
                          " with dimension of size -1 marking a dynamic batch dimension, cannot set model-specified "
                          "fixed batch size");
    if (!hyperParams.modelSpecifiedFixedBatchSize && size != -1)
      throw runtime_error(cls + " defines a dynamic batch dimension " + to_string(*batchDim) +
                          " but the input shape " + shape + " specifies a specific size for this dimension. Should be -1");
  }
}

optional<int> PlainModel::getRequirementForFixedBatchSize() const
{
  validateInit();
  validateBatchDim();
  if (!hyperParams.modelSpecifiedFixedBatchSize)
    return nullopt;
  optional<int> batchDim = getInputsBatchDim();
  // Holds because validateBatchDim has already thrown for a fixed batch size without a batch
  // dimension. For a first input of shape [16, 28] with batch dimension 0, the result is 16.
  always_assert(batchDim.has_value());
  return getInputsPlainTensorMetadata().at(0).getDimSize(*batchDim);
}

void PlainModel::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  // Returns before the guarded getters below, which throw on an uninitialised model.
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Plain Model", title);
  out << "\tinitialized=" << PrintUtils::boolToString(initialized) << endl;
  bool fitMode = isFitMode();
  out << "\tfitMode=" << PrintUtils::boolToString(fitMode) << endl;
  bool verbose = isVerbose();
  out << "\tverbose=" << PrintUtils::boolToString(verbose) << endl;
}

} // namespace ulvarix
