/*
 * Computes a linear or logistic model on encrypted samples: weights times features, summed, plus
 * bias, then an approximated activation. init copies the activation and tile layout from the plain
 * model and fixes featuresDim and batchDim, which packing, tensor metadata and prediction all
 * share, so they must be settled before anything is packed. Prediction uses [features, 1, batch]
 * and gradient fitting [batch, 1, features]. A closed-form linear fit instead uses two dimensions,
 * an estimator and weights that start out empty.
 */
#include "ai/logistic_regression/LogisticRegression.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/EncryptedBatch.h"
#include "math/FunctionEvaluator.h"
#include "math/LinearRegressionEstimator.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"

using namespace std;

namespace ulvarix {

LogisticRegression::LogisticRegression() = default;

LogisticRegression::LogisticRegression(const HeContext& he) : HeModel(he) {}

LogisticRegression::~LogisticRegression() = default;

// The answer depends on activation and the fit mode, so it is meaningful only once both are set.
bool LogisticRegression::isLinearRegressionFitByEstimator() const
{
  return activation == LRActivationType::NONE && isFitMode() && hyperParams.useLinearRegressionEstimator;
}

// Checks that the objects exist, not that they hold values: in a closed-form fit the weights and
// bias may still be unpacked.
void LogisticRegression::validateInitInternal() const
{
  always_assert(!isLinearRegressionFitByEstimator() || linearRegressionEstimator != nullptr);
  always_assert(weights != nullptr && bias != nullptr);
}

// The closed-form fit packs batch and feature dimensions only, hence 2; the other modes carry an
// extra middle dimension of size 1, hence 3.
void LogisticRegression::validateTileLayout(const TTShape& layout) const
{
  if (isLinearRegressionFitByEstimator()) {
    if (layout.getNumDims() != 2)
      throw invalid_argument("A 2-dimensional shape is expected, while the received shape has " +
                             to_string(layout.getNumDims()) + " dimensions.");
  } else if (layout.getNumDims() != 3) {
    throw invalid_argument("A 3-dimensional shape is expected, while the received shape has " +
                           to_string(layout.getNumDims()) + " dimensions.");
  }
  if (!layout.areAllDimsIncomplete())
    throw invalid_argument("Tile layout is expected to be incomplete");
}

void LogisticRegression::init(const PlainModel& plainBase, const HeProfile& prof,
                              const vector<shared_ptr<const DoubleTensor>>&)
{
  always_assert(getProfile().getLazyMode() == NONE);
  plainBase.validateInit();
  const auto* plainOfType = dynamic_cast<const LogisticRegressionPlain*>(&plainBase);
  // The pointer form of dynamic_cast gives null on a wrong type, so the error can name the class
  // received.
  if (plainOfType == nullptr)
    throw invalid_argument("LogisticRegression: the plain model is a " + plainBase.getClassNameImpl() +
                           ", while a LogisticRegression is built from a LogisticRegressionPlain");
  const auto& plain = *plainOfType;
  // Must precede validateTileLayout, which picks the expected number of dimensions through the
  // activation.
  activation = plain.getActivation();
  validateTileLayout(prof.getTileLayout());
  tileLayout = prof.getTileLayout();
  // Overrides the prediction layout (features in 0, batch in 2). The closed-form fit changes
  // featuresDim once more in initLinearRegressionFit.
  if (plain.isFitMode()) {
    featuresDim = 2;
    batchDim = 0;
  }
  if (plain.isLinearRegressionFitByEstimator()) {
    initLinearRegressionFit(plain);
  } else {
    initWeights(plain.getWeights());
    initBias(plain.getBias());
    // For an all-zero row the weighted sum vanishes and the logit is the bias itself. Its size is
    // compared with the range of the chosen activation and kept in zeroRowLogit; a bias exactly at
    // the limit counts as within, and without an activation there is no limit.
    const double b = fabs(plain.getBias().at(0, 0, 0));
    const bool pastRange = activation == LRActivationType::SIGN ? b > LogisticRegressionPlain::SIGN_LOGIT_RANGE
                           : activation != LRActivationType::NONE && b > FunctionEvaluator::SIGMOID_POLY_RANGE;
    zeroRowLogit = pastRange ? ZeroRowLogit::PAST_RANGE : ZeroRowLogit::WITHIN_RANGE;
  }
  // Reads the final batchDim, so it has to follow the branches above.
  fillHeTensorMetadata();
  canSwitchBetweenPredictFitModes = getHeContext().getBootstrappable();
}

// Puts the dimensions back to the prediction layout as well. init overwrites them only when
// fitting, so leftovers from a fit would otherwise make a later prediction model pack along the
// wrong dimensions.
void LogisticRegression::discardModelState() noexcept
{
  numFeatures = 0;
  negateSigmoid = false;
  tileLayout = TTShape();
  weights.reset();
  bias.reset();
  activation = LRActivationType::NONE;
  featuresDim = 0;
  batchDim = 2;
  linearRegressionEstimator.reset();
  zeroRowLogit = ZeroRowLogit::WITHIN_RANGE;
}

// The result is a ciphertext or a plaintext tensor according to the encrypted mode, behind the
// common base type. encryptedWeights and encryptedBias later tell the two apart by a cast.
shared_ptr<TileTensor> LogisticRegression::pack(const DoubleTensor& vals, const TTShape& shape, int chainIndex) const
{
  TTEncoder enc(getHeContext(), NONE);
  if (getIsEncryptedMode()) {
    auto res = make_shared<CTileTensor>(getHeContext());
    enc.encodeEncrypt(*res, shape, vals, chainIndex);
    return res;
  }
  auto res = make_shared<PTileTensor>(getHeContext());
  enc.encode(*res, shape, vals, chainIndex);
  return res;
}

void LogisticRegression::initWeights(const DoubleTensor& w)
{
  if (w.order() != 3 || w.getDimSize(1) != 1 || w.getDimSize(2) != 1)
    throw invalid_argument("Weights should have dimensions of (n, 1, 1)");
  numFeatures = w.getDimSize(0);
  DoubleTensor copy = w;
  // In fit mode the features lie along the last dimension: weights of shape [5, 1, 1] become [1,
  // 1, 5].
  if (featuresDim == 2)
    copy.reshape({1, 1, numFeatures}, false, true);
  // Duplicated along the batch dimension, so that each sample's slots meet the same weights.
  weights = pack(copy, tileLayout.getWithDuplicatedDim(batchDim), getBaseChainIndex());
}

void LogisticRegression::initBias(const DoubleTensor& b)
{
  if (b.order() != 3 || b.getDimSize(0) != 1 || b.getDimSize(1) != 1 || b.getDimSize(2) != 1)
    throw invalid_argument("Bias should have dimensions of (1, 1, 1)");
  // Placed one chain index below the weights, because the bias is added only after the
  // multiplication by them: with a base index of 5 it sits at 4. Its single value is duplicated
  // over both features and batch.
  bias = pack(b, tileLayout.getWithDuplicatedDims({featuresDim, batchDim}), getBaseChainIndex() - 1);
}

void LogisticRegression::initLinearRegressionFit(const LogisticRegressionPlain& plain)
{
  if (plain.getNumFeatures() != 1)
    throw invalid_argument("LogisticRegression: the closed-form linear fit (use_linear_regression_estimator) takes "
                           "one feature, the model has " + to_string(plain.getNumFeatures()) +
                           "; fit by gradient descent (use_linear_regression_estimator = False)");
  featuresDim = 1;
  batchDim = 0;
  numFeatures = 1;
  linearRegressionEstimator = make_shared<LinearRegressionEstimator>(getHeContext());
  LinearRegressionEstimator& est = *linearRegressionEstimator;
  est.setInverseApproximationPrecision(plain.getInverseApproximationPrecision());
  // An unknown distribution is described by its range, as a uniform one is, and a normal one by
  // mean and standard deviation. Other values leave the estimator's own settings alone.
  switch (plain.getDistributionX()) {
  case LR_UNKNOWN_DISTRIBUTION:
  case LR_UNIFORM_DISTRIBUTION:
    est.distribution = plain.getDistributionX();
    est.minX = plain.getMinX();
    est.maxX = plain.getMaxX();
    break;
  case LR_NORMAL_DISTRIBUTION:
    est.distribution = plain.getDistributionX();
    est.meanX = plain.getMeanX();
    est.stdX = plain.getStdX();
    break;
  default:
    break;
  }
  // Empty placeholders, which satisfy the null checks in validateInitInternal while getUsedTiles
  // still sees them as unpacked.
  weights = make_shared<CTileTensor>(getHeContext());
  bias = make_shared<CTileTensor>(getHeContext());
}

void LogisticRegression::fillHeTensorMetadata()
{
  vector<optional<int>> samplesMapping;
  vector<optional<int>> labelsMapping;
  int order = 3;
  if (!isFitMode()) {
    // Entry i names the plain dimension that goes into packed dimension i: {1, 2, 0} puts plain
    // dimension 0, the batch, into packed dimension 2, in line with batchDim.
    samplesMapping = {1, 2, 0};
  } else if (isLinearRegressionFitByEstimator()) {
    samplesMapping = {0, 1};
    labelsMapping = {0, 1};
    order = 2;
  } else {
    samplesMapping = {0, 2, 1};
    labelsMapping = {0, 1, 2};
  }
  always_assert(inputsHeTensorMetadata.size() > 0);
  inputsHeTensorMetadata[0].tensorDimensionMapping = TensorDimensionMapping(samplesMapping);
  if (isFitMode()) {
    always_assert(inputsHeTensorMetadata.size() == 2);
    inputsHeTensorMetadata[1].tensorDimensionMapping = TensorDimensionMapping(labelsMapping);
  }
  for (HeTensorMetadata& m : inputsHeTensorMetadata) {
    // Pads the plain shape to as many dimensions as the mapping has entries, so that entry 2 has a
    // dimension to refer to.
    m.plainTensorMetadata.padToDimNum(order);
    m.setBatchDimByPackedDim(batchDim);
  }
  if (!isFitMode()) {
    always_assert(outputsHeTensorMetadata.size() == 1);
    outputsHeTensorMetadata[0].tensorDimensionMapping = TensorDimensionMapping({1, nullopt, 0});
    outputsHeTensorMetadata[0].setBatchDimByPackedDim(batchDim);
  }
}

// Works from the plain model rather than this object's fields. The batch dimensions named here
// must stay equal to the batchDim that init chooses, 0 for fitting and 2 for prediction.
vector<ModelMode> LogisticRegression::getModelModes(const PlainModel& plainBase) const
{
  ModelMode mode;
  if (plainBase.isFitMode()) {
    mode.name = "FITMODE";
    mode.tileDims = 3;
    mode.inputsBatchDim = 0;
    const auto* plain = dynamic_cast<const LogisticRegressionPlain*>(&plainBase);
    if (plain != nullptr && plain->isLinearRegressionFitByEstimator()) {
      mode.tileDims = 2;
      // The closed-form fit takes a single feature, so its feature dimension has size 1.
      mode.degenerateDims = {1};
    }
  } else {
    mode.name = "DEFAULT";
    mode.tileDims = 3;
    mode.inputsBatchDim = 2;
    mode.outputsBatchDim = 2;
  }
  return {mode};
}

vector<shared_ptr<const CTileTensor>> LogisticRegression::predictImpl(const vector<shared_ptr<const CTileTensor>>& inputs) const
{
  validateInitInternal();
  always_assert(inputs.size() == 1);
  // The steps below change x in place, so they work on a copy and leave the caller's input as it
  // is.
  CTileTensor x = *inputs[0];
  weights->multiplyAndSumTo(x, featuresDim);
  bias->addTo(x);
  // Since sigmoid(-z) = 1 - sigmoid(z), negating the logit swaps the two classes' probabilities.
  // It has to happen before the activation.
  if (negateSigmoid)
    x.negate();
  TTFunctionEvaluator fe(getHeContext());
  switch (activation) {
  case LRActivationType::SIGMOID_POLY_3:
  case LRActivationType::SIGMOID_POLY_7:
  case LRActivationType::SIGMOID_POLY_9:
    // The cast goes through int, so the sigmoid entries of LRActivationType must keep the same
    // numeric values as those of SigmoidType.
    fe.sigmoidInPlace(x, static_cast<SigmoidType>(static_cast<int>(activation)));
    break;
  case LRActivationType::SIGN:
    // Scaled into the sign approximation's [-1, 1] domain, then mapped from [-1, 1] to [0, 1].
    x.multiplyScalar(1 / LogisticRegressionPlain::SIGN_LOGIT_RANGE);
    fe.signInPlace(x, LogisticRegressionPlain::SIGN_GIANT_STEPS, LogisticRegressionPlain::SIGN_BABY_STEPS, 1.0,
                   false);
    // A sign of -1 becomes 0 and 1 stays 1, while a logit of 0, whose sign is 0, lands at 0.5.
    x.multiplyScalar(0.5);
    x.addScalar(0.5, false);
    break;
  case LRActivationType::NONE:
    break;
  default:
    throw runtime_error("Invalid activation function.");
  }
  return {make_shared<const CTileTensor>(x)};
}

map<int, int> LogisticRegression::getUsedTiles() const
{
  validateInit();
  validateInitInternal();
  map<int, int> res;
  if (isLinearRegressionFitByEstimator()) {
    always_assert(weights->isPacked() == bias->isPacked());
    // Before a closed-form fit has produced them, the weights and bias occupy no tiles and the map
    // is empty.
    if (!weights->isPacked())
      return res;
  }
  // Counts are added rather than assigned, so that weights and bias at the same chain index are
  // summed under one key.
  res[weights->getChainIndex()] += weights->getNumUsedTiles();
  res[bias->getChainIndex()] += bias->getNumUsedTiles();
  return res;
}

bool LogisticRegression::isWeightsAndBiasPacked() const
{
  always_assert(weights->isPacked() == bias->isPacked());
  return weights->isPacked();
}

// Returns a fresh, uninitialized plain model; the weights are not decrypted into it.
shared_ptr<PlainModel> LogisticRegression::getPlainModel() const { return make_shared<LogisticRegressionPlain>(); }

// The cast yields null when pack made plaintext weights. The reference refers to the tensor this
// model holds and is not an independent copy.
const CTileTensor& LogisticRegression::encryptedWeights() const
{
  auto* res = dynamic_cast<const CTileTensor*>(weights.get());
  if (res == nullptr)
    throw runtime_error("LogisticRegression weights are not encrypted: the model was initialized with a "
                        "non-encrypted profile");
  return *res;
}

const CTileTensor& LogisticRegression::encryptedBias() const
{
  auto* res = dynamic_cast<const CTileTensor*>(bias.get());
  if (res == nullptr)
    throw runtime_error("LogisticRegression bias is not encrypted: the model was initialized with a "
                        "non-encrypted profile");
  return *res;
}

} // namespace ulvarix
