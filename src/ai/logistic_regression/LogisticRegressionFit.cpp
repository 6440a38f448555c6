// Training, internals and persistence of the encrypted logistic regression.
#include <functional>
#include <iostream>
#include <stdexcept>

#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/EncryptedBatch.h"
#include "math/LinearRegressionEstimator.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"

using namespace std;

namespace ulvarix {

namespace {

// The name matches getClassNameImpl, and registering in a static initialiser makes it known before
// main can load a saved model.
const bool registered = registerSaveableClass<LogisticRegression>("LogisticRegression");

} // namespace

// Runs one training step on a batch given as samples, then labels. With the closed-form estimator
// it only gathers the batch, and fitEnd does the solving. Otherwise it predicts, takes the
// gradient and subtracts the steps from the weights and bias in place.
void LogisticRegression::fitImpl(const vector<shared_ptr<const CTileTensor>>& inputs)
{
  validateInitInternal();
  always_assert(inputs.size() == 2);
  const CTileTensor& samples = *inputs[0];
  const CTileTensor& labels = *inputs[1];
  bool estimator = isLinearRegressionFitByEstimator();
  // The in-place subtraction below needs a ciphertext. The estimator path is exempt because fitEnd
  // replaces the weights with fresh ciphertexts whatever they were before.
  if (!estimator && dynamic_cast<CTileTensor*>(weights.get()) == nullptr)
    throw runtime_error("LogisticRegression can only be trained with encrypted weights");
  if (isVerbose()) {
    cout << "Starting LR training iteration. Training set size="
         << samples.getShape().getDim(batchDim).getOriginalSize();
    if (!estimator)
      cout << " (initial chain index=" << weights->getChainIndex() << ")";
    cout << endl;
  }
  if (estimator) {
    // Labels are appended to the samples along dimension 1, so the estimator gets feature and
    // label of a batch as one tensor.
    auto joined = make_shared<CTileTensor>(TTRemapOps::getConcatenate(samples, labels, 1));
    linearRegressionEstimator->addInput(joined);
    return;
  }
  // Prediction and both steps are computed before either parameter changes, so the bias step does
  // not see the new weights.
  vector<shared_ptr<const CTileTensor>> p = predictImpl({inputs[0]});
  pair<CTileTensor, CTileTensor> steps = gradient(samples, *p[0], labels, getFitHyperParams().learningRate);
  auto& w = dynamic_cast<CTileTensor&>(*weights);
  auto& b = dynamic_cast<CTileTensor&>(*bias);
  w.sub(steps.first);
  b.sub(steps.second);
  if (isVerbose())
    cout << "Finished iteration (Chain index=" << weights->getChainIndex() << ")" << endl;
}

// Returns s * X^T(p - y) for the weights and s * sum(p - y) for the bias, with s = learningRate /
// m. A batch of 4 samples at rate 0.1 gives s = 0.025. The caller subtracts the results as they
// are.
pair<CTileTensor, CTileTensor> LogisticRegression::gradient(const CTileTensor& samples, const CTileTensor& predictions,
                                                             const CTileTensor& labels,
                                                             const double& learningRate) const
{
  // The original size counts real rows, not tile slots, so padding does not shrink the average.
  int m = samples.getShape().getDim(batchDim).getOriginalSize();
  double s = learningRate * (1.0 / m);
  // Scaling the samples instead of the product spends this multiplication on a tensor that has not
  // been through the prediction, and so does not deepen the weights step further.
  CTileTensor sX = samples.getMultiplyScalar(s);
  CTileTensor d = predictions;
  // Both sums below run over the batch, so slots with unknown content would be added into the
  // steps if they were not cleared.
  d.clearUnknowns();
  CTileTensor yy = labels;
  // The labels must be laid out like the predictions before the subtraction, or the copies along
  // the features dimension would be left without a label.
  if (d.getShape().getDim(featuresDim).isFullyDuplicated())
    yy.duplicateOverDim(featuresDim);
  d.sub(yy);
  // The errors have been through the prediction, so the samples are brought to the same chain
  // index before the two are multiplied.
  sX.setChainIndex(d);
  // One error belongs to a whole row. Spreading it over the features dimension lets it meet each
  // feature of its sample in a single product.
  d.duplicateOverDim(featuresDim);
  CTileTensor stepW = sX.getMultiplyAndSum(d, batchDim);
  CTileTensor stepB = d.getSumOverDim(batchDim);
  // The bias step comes from the unscaled errors and therefore needs its own factor s, which the
  // weights step took from the scaled samples.
  stepB.multiplyScalar(s);
  stepB.duplicateOverDim(batchDim);
  return {stepW, stepB};
}

// The returned closure captures this and must not be run after the model is gone.
function<void()> LogisticRegression::fitStateRestorer()
{
  // The steps update the weights in place: keep copies of them, and of the estimator's gathered inputs.
  auto copyOf = [](const shared_ptr<TileTensor>& t) -> shared_ptr<TileTensor> {
    // A null pointer fails both casts and is handed back as null, so a model without packed
    // weights can be captured too.
    if (const auto* c = dynamic_cast<const CTileTensor*>(t.get()))
      return make_shared<CTileTensor>(*c);
    if (const auto* p = dynamic_cast<const PTileTensor*>(t.get()))
      return make_shared<PTileTensor>(*p);
    return t;
  };
  shared_ptr<LinearRegressionEstimator> estimator =
      linearRegressionEstimator ? make_shared<LinearRegressionEstimator>(*linearRegressionEstimator) : nullptr;
  return [this, w = copyOf(weights), b = copyOf(bias), estimator] {
    weights = w;
    bias = b;
    linearRegressionEstimator = estimator;
  };
}

// Without an estimator nothing is reset, and gradient descent continues from the current weights.
void LogisticRegression::fitBegin()
{
  // A second fit fits its own data alone, as the plain model does.
  if (linearRegressionEstimator)
    linearRegressionEstimator->clearInputs();
}

// Solves the closed-form fit over the batches gathered since fitBegin. Phi1 multiplies the feature
// and becomes the weights, phi0 is the constant term and becomes the bias. For gradient descent
// there is nothing left to do.
void LogisticRegression::fitEnd()
{
  if (!isLinearRegressionFitByEstimator())
    return;
  linearRegressionEstimator->fitSimpleLinearRegression();
  weights = make_shared<CTileTensor>(linearRegressionEstimator->getPhi1());
  bias = make_shared<CTileTensor>(linearRegressionEstimator->getPhi0());
}

// Turns a model trained by gradient descent into a predicting one: it swaps the features and batch
// dimensions of the weights and describes a single input. The refusals come before the first
// change, so a refused call leaves the model in fit mode.
void LogisticRegression::switchToPredictMode()
{
  if (!canSwitchBetweenPredictFitModes)
    throw runtime_error("switchToPredictMode: unable to switch between fit and predict mode ");
  if (tileLayout.getNumDims() != 3 || linearRegressionEstimator != nullptr)
    throw runtime_error("switchToPredictMode: a linear regression fitted in closed form cannot switch to predict mode");
  auto* w = dynamic_cast<CTileTensor*>(weights.get());
  if (w == nullptr)
    throw runtime_error("switchToPredictMode: the weights are not encrypted");
  fitMode = false;
  ModelMode m;
  m.name = "DEFAULT";
  m.tileDims = 3;
  m.inputsBatchDim = 2;
  m.outputsBatchDim = 2;
  mode = m;
  featuresDim = 0;
  batchDim = 2;
  // Prediction takes the samples alone, so the labels' entry is dropped.
  inputsHeTensorMetadata.resize(1);
  outputsHeTensorMetadata.resize(1);
  outputsHeTensorMetadata[0].plainTensorMetadata.setBatchDim(0);
  // The size -1 leaves the number of samples open; the number of features is fixed.
  PlainTensorMetadata in({-1, numFeatures}, true, 0);
  inputsPlainTensorMetadata = {in};
  inputsHeTensorMetadata[0].plainTensorMetadata = in;
  fillHeTensorMetadata();
  for (HeTensorMetadata& md : inputsHeTensorMetadata)
    md.fillOrigSizesFromPlain();
  // The order {2, 1, 0} exchanges the first and last dimensions, matching featuresDim 0 and
  // batchDim 2 set above.
  auto reordered = make_shared<CTileTensor>(TTRemapOps::getReorderDims(*w, {2, 1, 0}, 1.0));
  // Clearing comes before duplicating, which could otherwise carry unknown slots along the batch
  // dimension.
  reordered->clearUnknowns();
  reordered->duplicateOverDim(batchDim);
  weights = reordered;
  // The trained bias is encrypted.
  if (activation != LRActivationType::NONE)
    zeroRowLogit = ZeroRowLogit::UNKNOWN;
}

// The items are copies, so further training leaves them alone. Weights come first and bias second,
// the order getPlainModelFromDecodedInternals reads.
EncryptedBatch LogisticRegression::getEncryptedInternals() const
{
  validateInit();
  validateFitMode();
  validateInitInternal();
  EncryptedBatch res(getHeContext());
  res.addItem(make_shared<const CTileTensor>(encryptedWeights()));
  res.addItem(make_shared<const CTileTensor>(encryptedBias()));
  return res;
}

shared_ptr<PlainModel> LogisticRegression::decryptDecode() const
{
  TTEncoder enc(getHeContext(), NONE);
  auto decode = [&](const TileTensor& t) {
    if (const auto* c = dynamic_cast<const CTileTensor*>(&t))
      return make_shared<const DoubleTensor>(enc.decryptDecodeDouble(*c));
    return make_shared<const DoubleTensor>(enc.decodeDouble(dynamic_cast<const PTileTensor&>(t)));
  };
  // Validation must come before the dereferences in the next statement.
  validateInitInternal();
  return getPlainModelFromDecodedInternals({decode(*weights), decode(*bias)});
}

// Brings the decoded weights to the (n, 1, 1) form that initFromTensor demands. With 5 features
// and featuresDim 2, a {1, 1, 5} tensor becomes {5, 1, 1}. One that does not match is passed on
// unchanged, for initFromTensor to check.
shared_ptr<PlainModel>
LogisticRegression::getPlainModelFromDecodedInternals(const vector<shared_ptr<const DoubleTensor>>& internals) const
{
  validateInit();
  validateInitInternal();
  PlainModelHyperParams hp;
  hp.verbose = isVerbose();
  hp.logisticRegressionActivation = activation;
  DoubleTensor w = *internals.at(0);
  DoubleTensor c = *internals.at(1);
  if (w.order() > featuresDim && w.getDimSize(featuresDim) == numFeatures)
    w.reshape({numFeatures, 1, 1}, false, true);
  if (c.size() != 1)
    throw invalid_argument("LogisticRegression internals: the bias should hold a single value");
  auto res = make_shared<LogisticRegressionPlain>();
  res->initFromTensor(hp, w, c.data()[0]);
  return res;
}

// The fields are written in the order loadImpl reads them, so a change here needs the same change
// there.
void LogisticRegression::saveImpl(ostream& out) const
{
  validateInit();
  validateInitInternal();
  HeModel::saveImpl(out);
  BinIoUtils::writeDimInt(out, numFeatures);
  BinIoUtils::writeBool(out, negateSigmoid);
  BinIoUtils::writeDimInt(out, featuresDim);
  BinIoUtils::writeDimInt(out, batchDim);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(activation));
  tileLayout.save(out);
  bool packed = true;
  // A model waiting for its closed-form fit may have no weights yet. The flag written below
  // records that, and a false flag ends the record.
  if (isLinearRegressionFitByEstimator()) {
    linearRegressionEstimator->save(out);
    packed = isWeightsAndBiasPacked();
  }
  BinIoUtils::writeBool(out, packed);
  if (!packed)
    return;
  weights->save(out);
  bias->save(out);
}

// Restores the activation and the layout before asking whether the estimator does the fit, since
// that answer decides whether an estimator record comes next in the stream.
void LogisticRegression::loadImpl(istream& in)
{
  HeModel::loadImpl(in);
  numFeatures = BinIoUtils::readDimInt(in);
  negateSigmoid = BinIoUtils::readBool(in);
  featuresDim = BinIoUtils::readDimInt(in);
  batchDim = BinIoUtils::readDimInt(in);
  int32_t act = BinIoUtils::readInt32(in);
  // The check takes NONE as the last enumerator, so an activation added after it would be refused
  // here.
  if (act < 0 || act > static_cast<int32_t>(LRActivationType::NONE))
    throw runtime_error("LogisticRegression: invalid activation " + to_string(act) + " in the saved model");
  activation = static_cast<LRActivationType>(act);
  // The saved form does not tell whether the bias lies within the activation's range.
  zeroRowLogit = activation == LRActivationType::NONE ? ZeroRowLogit::WITHIN_RANGE : ZeroRowLogit::UNKNOWN;
  tileLayout.load(in);
  // Both values are used as indices into the layout's dimensions, so they can be checked only once
  // the layout is loaded.
  if (featuresDim < 0 || featuresDim >= tileLayout.getNumDims() || batchDim < 0 ||
      batchDim >= tileLayout.getNumDims())
    throw runtime_error("LogisticRegression: saved dimensions do not fit the saved tile layout");
  if (isLinearRegressionFitByEstimator()) {
    linearRegressionEstimator = make_shared<LinearRegressionEstimator>(getHeContext());
    linearRegressionEstimator->load(in);
  }
  // A false flag means nothing follows. The pointers get empty ciphertext tensors instead of
  // staying null.
  if (!BinIoUtils::readBool(in)) {
    weights = make_shared<CTileTensor>(getHeContext());
    bias = make_shared<CTileTensor>(getHeContext());
    return;
  }
  weights = loadSaveableAs<TileTensor>(getHeContext(), in, "TileTensor");
  bias = loadSaveableAs<TileTensor>(getHeContext(), in, "TileTensor");
}

} // namespace ulvarix
