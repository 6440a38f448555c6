/*
 * Holds a logistic or linear regression in the clear and loads, trains and runs it. Initialisation
 * takes the settings, then fills the weights, an (n, 1, 1) column, and the bias, a (1, 1, 1)
 * tensor, from JSON, HDF5, a tensor, random values or zeros. Prediction and gradient descent share
 * computePrediction, which refuses logits outside the activation's range before applying it.
 * Fitting checks its data first, then either solves one feature in closed form or takes one
 * gradient step a batch.
 */
#include "ai/logistic_regression/LogisticRegressionPlain.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "ai/H5Parser.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <boost/property_tree/ptree.hpp>
#include "hebase/utils/PrintUtils.h"
#include "math/FunctionEvaluator.h"
#include "math/LinearRegressionEstimator.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = PlainModel::registerModelType(
    "LogisticRegressionPlain", []() -> shared_ptr<PlainModel> { return make_shared<LogisticRegressionPlain>(); });

// A JSON list or object (what the tree holds as children), as against a single value.
bool isJsonList(const JsonSubtree& node) { return !node.getTree().empty(); }

// The tree holds an object's members under their names and a list's entries under empty ones.
void requireJsonListIfAny(const JsonSubtree& node, const string& where)
{
  // A single value has no keys, so the loop does not run and a scalar intercept passes.
  for (const string& key : node.getAllKeys())
    if (!key.empty())
      throw invalid_argument("Logistic regression JSON model: " + where + " is an object (member \"" + key +
                             "\"), not a list of numbers");
}

// The finite numbers of a JSON list, refusing (by its position) any entry that is not one: a null, a string, a
// nested list, NaN or infinity. Skipping it would shift the weights after it onto the wrong features.
vector<double> readJsonNumbers(const vector<JsonSubtree>& entries, const string& where)
{
  vector<double> res;
  for (size_t i = 0; i < entries.size(); ++i) {
    const JsonSubtree& e = entries[i];
    // The empty path stands for the node's own value. Lists are ruled out first, then text that
    // does not parse as a number.
    bool ok = !isJsonList(e) && e.doesDoubleExist("");
    // The 0 is a filler that is not stored, because a failed entry throws just below.
    double v = ok ? e.getDouble("") : 0;
    if (!ok || !isfinite(v))
      throw invalid_argument("Logistic regression JSON model: entry " + to_string(i) + " of " + where + " is " +
                             (isJsonList(e) ? string("a list") : "\"" + e.getTree().data() + "\"") +
                             ", not a finite number");
    res.push_back(v);
  }
  return res;
}

} // namespace

// Takes over the settings that fitting and prediction use, without touching the weights or the
// bias. It must run before a model file is read, because updateNumFeatures compares the file's
// feature count with the one set here.
void LogisticRegressionPlain::initCommonInternal(const PlainModelHyperParams& hp)
{
  // Neither this model nor its encrypted counterpart negates the logit, and training and the bias range checks
  // assume it is not: taking the setting would silently predict sigma(z) for sigma(-z).
  if (hp.negateSigmoidInput)
    throw invalid_argument("Logistic regression does not support negate_sigmoid_input: the activation is applied to "
                           "the logit x.w + b; negate the weights and the bias instead");
  // A negative count means it was not given, and the file or tensor then decides it.
  numFeatures = hp.numberOfFeatures;
  activation = hp.logisticRegressionActivation;
  distributionX = hp.linearRegressionDistributionX;
  minX = hp.linearRegressionMinX;
  maxX = hp.linearRegressionMaxX;
  meanX = hp.linearRegressionMeanX;
  stdX = hp.linearRegressionStdX;
  LinearRegressionEstimator::requireInverseApproximationPrecision(hp.inverseApproximationPrecision);
  inverseApproximationPrecision = hp.inverseApproximationPrecision;
}

// Chooses the source of the weights in a fixed order: random values if asked for, then a single
// stream, then zeros for a trainable model. Any other combination is refused.
void LogisticRegressionPlain::doInit(const PlainModelHyperParams& hp, const vector<shared_ptr<istream>>& streams,
                                     const vector<string>& fileNames)
{
  initCommonInternal(hp);
  if (hp.numberOfClasses != 2)
    throw invalid_argument("LogisticRegressionPlain::init - unsupported number of classes. Only 2 classes supported.");
  if (hp.initRandomWeights) {
    // Random weights and a weights stream contradict each other, so the call is refused instead of
    // one being ignored.
    if (!streams.empty())
      throw invalid_argument("LogisticRegressionPlain::init - input streams not allowed when initRandomWeights=true");
    if (numFeatures < 0)
      throw invalid_argument(
          "LogisticRegressionPlain::init - numberOfFeatures must be specified if initRandomWeights=true");
    initRandomWeights(hp.minRandValue, hp.maxRandValue, hp.sparseRate);
    return;
  }
  if (streams.size() == 1) {
    // The stream does not tell its format, so the extension of the file name at the same position
    // decides.
    string ext = FileUtils::extractExtension(fileNames.at(0));
    if (ext == PlainModel::JSON) {
      initFromJsonStream(*streams[0]);
    } else if (ext == PlainModel::HDF5) {
      H5Parser parser(*streams[0]);
      initFromHdf5(parser);
    } else {
      throw runtime_error("Logistic regression initialization through stream is supported only from JSON or HDF5, " +
                          ext + " given");
    }
    return;
  }
  // Training can start without a file, but with nothing to read the count from, the number of
  // features must be given.
  if (streams.empty() && hp.trainable) {
    if (numFeatures < 0)
      throw invalid_argument("LogisticRegressionPlain::init - numberOfFeatures must be specified if trainable=true "
                             "and no initial weight file is given.");
    initZeroWeights();
    return;
  }
  if (streams.size() > 1)
    throw invalid_argument("LogisticRegressionPlain::init - at most one stream is expected. Recieved: " +
                           to_string(streams.size()));
  // Reached with no stream for a model that is neither trainable nor randomly initialised: there
  // is nothing to predict with and no way to obtain it.
  throw invalid_argument("LogisticRegressionPlain::init - no weights file specified in streams. This is only "
                         "supported if trainable=true or initRandomWeights=true.");
}

// With no file, doInit makes the choice between random and zero weights. With one file, its
// extension selects the reader, and a second file is refused.
void LogisticRegressionPlain::doInitFromFiles(const PlainModelHyperParams& hp, const vector<string>& files)
{
  if (files.empty()) {
    doInit(hp, {}, {});
    return;
  }
  initCommonInternal(hp);
  if (files.size() > 1)
    throw invalid_argument("LogisticRegressionPlain::initFromFiles - at most one file is expected. Recieved: " +
                           to_string(files.size()));
  const string& file = files[0];
  string ext = FileUtils::extractExtension(file);
  if (ext == PlainModel::JSON)
    initFromJsonFile(file);
  else if (ext == PlainModel::HDF5)
    initFromHdf5File(file);
  else
    throw runtime_error("LogisticRegressionPlain::initFromFiles: The provided file named " + file +
                        " has a name with invalid file extension. Extension must either be " + PlainModel::JSON +
                        " or " + PlainModel::HDF5);
}

void LogisticRegressionPlain::initFromJsonFile(const string& path)
{
  ifstream in = FileUtils::openIfstream(path, ios::in | ios::binary, ios::failbit | ios::badbit);
  initFromJsonStream(in);
}

// Reads two layouts of the same model. A flat "coef_" of [0.5, -1] with "intercept_" 0.2, and a
// nested [[0.5, -1]] with [0.2], both give two features and a bias of 0.2. The weights and bias
// are assigned after the checks, so a refused file leaves them unchanged.
void LogisticRegressionPlain::initFromJsonStream(istream& in)
{
  JsonWrapper json;
  json.load(in);
  JsonSubtree root = json.getRoot();
  if (!root.doesChildExist("coef_"))
    throw invalid_argument("Logistic regression JSON model has no \"coef_\"");
  if (!root.doesChildExist("intercept_"))
    throw invalid_argument("Logistic regression JSON model has no \"intercept_\"");
  // An object must be refused before it is read as an array, or its members would pass for list
  // entries with their names dropped.
  requireJsonListIfAny(root.getChild("coef_"), "\"coef_\"");
  requireJsonListIfAny(root.getChild("intercept_"), "\"intercept_\"");
  vector<JsonSubtree> rows = root.getArrayChild("coef_");
  if (rows.empty())
    throw invalid_argument("Logistic regression JSON model has an empty \"coef_\" array");
  // A linear regression's export holds one flat row of coefficients (and a scalar intercept); a classifier's, one
  // row per class. A multi-class export read by its first row only would predict one class against the rest as if
  // the model were binary.
  const bool flat = !isJsonList(rows[0]);
  // The single row gets the same test, since it too could be an object with named members.
  if (!flat)
    requireJsonListIfAny(rows[0], "\"coef_\"[0]");
  if (!flat && rows.size() > 1)
    throw invalid_argument("Logistic regression JSON model holds " + to_string(rows.size()) +
                           " rows in \"coef_\", a model of " + to_string(rows.size()) +
                           " classes: only binary models (one row of coefficients) are supported");
  // The first entry alone decides between flat and nested. A mixed list such as [1, [2]] counts as
  // flat, and readJsonNumbers then refuses its entry 1 as a list.
  vector<double> coefs = flat ? readJsonNumbers(rows, "\"coef_\"") : readJsonNumbers(rows[0].getArrayChild(""), "\"coef_\"[0]");
  if (coefs.empty())
    throw invalid_argument("Logistic regression JSON model has no coefficients in \"coef_\"");
  const JsonSubtree interceptNode = root.getChild("intercept_");
  // A scalar intercept is wrapped as a list of one, so it goes through the same finite-number
  // check.
  vector<double> intercepts = isJsonList(interceptNode)
                                  ? readJsonNumbers(root.getArrayChild("intercept_"), "\"intercept_\"")
                                  : readJsonNumbers({interceptNode}, "\"intercept_\"");
  if (intercepts.empty())
    throw invalid_argument("Logistic regression JSON model has an empty \"intercept_\" array");
  if (intercepts.size() > 1)
    throw invalid_argument("Logistic regression JSON model holds " + to_string(intercepts.size()) +
                           " numbers in \"intercept_\", a model of " + to_string(intercepts.size()) +
                           " classes: only binary models (one intercept) are supported");
  // This comes before the tensors are built, because they take their size from numFeatures, and a
  // contradiction with the declared count must throw while the old weights are still in place.
  updateNumFeatures(static_cast<int>(coefs.size()), "Value loaded from json file");
  weights = DoubleTensor({numFeatures, 1, 1});
  weights.init({numFeatures, 1, 1}, coefs, true);
  bias = DoubleTensor({1, 1, 1});
  bias.init({1, 1, 1}, intercepts[0]);
}

void LogisticRegressionPlain::initFromHdf5Stream(istream& in)
{
  H5Parser parser(in);
  initFromHdf5(parser);
}

void LogisticRegressionPlain::initFromHdf5File(const string& path)
{
  H5Parser parser(path);
  initFromHdf5(parser);
}

// Reads "weights" of shape (1, n) and "bias" of shape (1, 1), and turns the row of weights into
// the (n, 1, 1) column used here. Shapes are tested before the values, since the finite checks
// index by them.
void LogisticRegressionPlain::initFromHdf5(const H5Parser& parser)
{
  DoubleTensor w;
  DoubleTensor b;
  parser.readData("weights", w);
  parser.readData("bias", b);
  if (w.order() != 2 || w.getDimSize(0) != 1)
    throw invalid_argument("Weights should have dimensions of (1, n)");
  if (b.order() != 2 || b.getDimSize(0) != 1 || b.getDimSize(1) != 1)
    throw invalid_argument("Bias should have dimensions of (1, 1)");
  // As in a JSON model: NaN or infinity would predict as success.
  for (int i = 0; i < w.getDimSize(1); ++i)
    if (!isfinite(w.at(0, i)))
      throw invalid_argument("Logistic regression HDF5 model: weight " + to_string(i) + " is " + to_string(w.at(0, i)) +
                             ", not a finite number");
  if (!isfinite(b.at(0, 0)))
    throw invalid_argument("Logistic regression HDF5 model: the bias is " + to_string(b.at(0, 0)) +
                           ", not a finite number");
  int n = w.getDimSize(1);
  // For 3 features this turns (1, 3) into (3, 1, 1); the order of the values stays the same.
  w.reshape({n, 1, 1}, false, true);
  // The comparison with a declared count has to happen here, because initFromTensor takes the
  // count from the tensor without comparing.
  updateNumFeatures(n, "Value loaded from hdf5 file");
  initFromTensor(PlainModelHyperParams(), w, b.at(0, 0));
}

// Adopts n if no count was set, accepts an equal one and refuses another. With 4 features
// declared, a file holding 5 weights throws instead of changing the model's input width.
void LogisticRegressionPlain::updateNumFeatures(int n, const string& source)
{
  if (numFeatures < 0 || numFeatures == n) {
    numFeatures = n;
    return;
  }
  throw invalid_argument(source + ", " + to_string(n) + " contradicts previous setting of " + to_string(numFeatures));
}

// Settings are applied only while the model is not yet initialised. On an initialised model the
// call replaces the weights, the bias and the feature count and keeps the rest.
void LogisticRegressionPlain::initFromTensor(const PlainModelHyperParams& hp, const DoubleTensor& w, double b)
{
  if (!isInitialized()) {
    initCommon(hp);
    initCommonInternal(hp);
  }
  if (w.order() != 3 || w.getDimSize(1) != 1 || w.getDimSize(2) != 1)
    throw invalid_argument("Weights should have dimensions of (n, 1, 1)");
  numFeatures = w.getDimSize(0);
  weights = w;
  bias = DoubleTensor({1, 1, 1});
  bias.init({1, 1, 1}, b);
}

// The bias is drawn with the same range and sparse rate as the weights, so it may come out as zero
// too.
void LogisticRegressionPlain::initRandomWeights(double minValue, double maxValue, double sparseRate)
{
  weights = DoubleTensor({numFeatures, 1, 1});
  weights.initRandom(minValue, maxValue, sparseRate);
  bias = DoubleTensor({1, 1, 1});
  bias.initRandom(minValue, maxValue, sparseRate);
}

// With zero weights and bias the logit of a finite sample is 0, which lies within the range of
// each activation, so the first training batch passes the range check.
void LogisticRegressionPlain::initZeroWeights()
{
  weights = DoubleTensor({numFeatures, 1, 1});
  weights.init({numFeatures, 1, 1}, 0.0);
  bias = DoubleTensor({1, 1, 1});
  bias.init({1, 1, 1}, 0.0);
}

// Reads the first input alone, so labels passed along with the samples have no effect.
vector<shared_ptr<DoubleTensor>>
LogisticRegressionPlain::predictImpl(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  validateInit();
  always_assert(!inputs.empty());
  return {computePrediction(inputs[0])};
}

// Computes x.w + b for a batch and applies the activation in place. The result is a (rows, 1)
// tensor, the shape gradient needs to subtract the labels. firstRow is the batch's position in the
// whole data and serves the error message only.
shared_ptr<DoubleTensor> LogisticRegressionPlain::computePrediction(shared_ptr<const DoubleTensor> samples,
                                                                    int firstRow) const
{
  auto res = make_shared<DoubleTensor>();
  samples->getMatrixMultiply(weights, *res);
  res->addScalar(bias.at(0, 0, 0));
  // The check has to come before the switch, which overwrites the logits with activation values.
  // NONE has no range and skips it, so linear regression may give results of any size.
  if (activation == LRActivationType::SIGMOID_POLY_3 || activation == LRActivationType::SIGMOID_POLY_7 ||
      activation == LRActivationType::SIGMOID_POLY_9 || activation == LRActivationType::SIGN)
    validateLogitsInRange(*res, firstRow);
  switch (activation) {
  case LRActivationType::SIGMOID_POLY_3:
    // The polynomial's coefficients belong to the scaled logit, so the factor must be applied
    // before the evaluation, here and in the two cases below.
    res->multiplyScalar(FunctionEvaluator::sig3Factor);
    res->elementPolyEval(FunctionEvaluator::sig3Coeffs);
    break;
  case LRActivationType::SIGMOID_POLY_7:
    res->multiplyScalar(FunctionEvaluator::sig7Factor);
    res->elementPolyEval(FunctionEvaluator::sig7Coeffs);
    break;
  case LRActivationType::SIGMOID_POLY_9:
    res->multiplyScalar(FunctionEvaluator::sig9Factor);
    res->elementPolyEval(FunctionEvaluator::sig9Coeffs);
    break;
  case LRActivationType::SIGN: {
    double* z = res->data();
    for (int i = 0; i < res->size(); ++i)
      z[i] = signStep(z[i]);
    break;
  }
  case LRActivationType::NONE:
    break;
  default:
    throw runtime_error("Invalid activation function.");
  }
  vector<int> shape = res->getShape();
  // The weights' trailing dimension of 1 carries over into the product. It is checked and dropped,
  // so (m, 1, 1) becomes (m, 1).
  always_assert(shape.back() == 1);
  shape.pop_back();
  res->reshape(shape, false, true);
  return res;
}

// Maps the approximated sign from [-1, 1] to a class value: -1 gives 0 and 1 gives 1. The division
// brings the logit into the domain of the approximation, so a logit of 500 with the range of 2000
// enters as 0.25.
double LogisticRegressionPlain::signStep(double z)
{
  return (FunctionEvaluator::signInClear(z / SIGN_LOGIT_RANGE, SIGN_GIANT_STEPS, SIGN_BABY_STEPS) + 1) / 2;
}

void LogisticRegressionPlain::validateLogitsInRange(const DoubleTensor& logits, int firstRow) const
{
  // Past its range the polynomial sigmoid leaves [0, 1] at once (9 gives 1.5 by the default activation, 11 gives
  // 15): garbage returned as a probability. The encrypted sign scales z by 1/2000 into its [-1, 1] domain; past it the
  // approximation grows without bound (3000 gives 2.5e34). The encrypted model computes the same functions and
  // cannot see its logits, so this clear pass is where the user can learn of it.
  const bool sign = activation == LRActivationType::SIGN;
  const double range = sign ? SIGN_LOGIT_RANGE : FunctionEvaluator::SIGMOID_POLY_RANGE;
  const string remedy = sign ? "the range over which the encrypted sign approximation holds: its result would not be "
                               "0 or 1. Scale the features or the weights down so that the logits stay within the "
                               "range"
                             : "the range over which the polynomial sigmoid approximates the sigmoid: its result "
                               "would not be a probability. Scale the features down, train with stronger "
                               "regularisation so that the logits stay within the range, or use the activation NONE "
                               "and apply the sigmoid after decryption";
  const double* z = logits.data();
  // The negated comparison refuses NaN along with values past the range, while a logit exactly on
  // the limit passes. In a batch that starts at row 64, the entry i = 3 is reported as row 67.
  for (int i = 0; i < logits.size(); ++i)
    if (!(fabs(z[i]) <= range))
      throw runtime_error("LogisticRegressionPlain: the logit x.w + b of the sample at row " + to_string(firstRow + i) +
                          " is " + to_string(z[i]) + ", outside [-" + to_string(static_cast<int>(range)) + ", " +
                          to_string(static_cast<int>(range)) + "], " + remedy);
}

// Makes one pass over the data. It checks counts and values first, then hands over to the
// closed-form fit or takes one gradient step a batch, in row order, so later batches see the
// weights left by earlier ones.
void LogisticRegressionPlain::fitImpl(const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  validateInit();
  always_assert(inputs.size() >= 2);
  const DoubleTensor& samples = *inputs[0];
  const DoubleTensor& labels = *inputs[1];
  if (samples.getDimSize(0) != labels.getDimSize(0))
    throw runtime_error("LogisticRegressionPlain::fit was called with " + to_string(samples.getDimSize(0)) +
                        " samples and" + to_string(labels.getDimSize(0)) +
                        " labels. Please provide an equal number of samples and labels.");
  const FitHyperParams& fit = getHyperParams().fitHyperParams;
  // Without a batch size the whole set is one batch, and numberOfIterations must then be 1.
  int batchSize = fit.fitBatchSize ? *fit.fitBatchSize : samples.getDimSize(0);
  vector<shared_ptr<DoubleTensor>> samplesBatches = samples.getSlices(0, batchSize);
  vector<shared_ptr<DoubleTensor>> labelsBatches = labels.getSlices(0, batchSize);
  always_assert(samplesBatches.size() == labelsBatches.size());
  // The number of batches must match the declared iterations. For example, 96 samples in batches
  // of 32 make 3 batches and need numberOfIterations = 3.
  if (static_cast<int>(samplesBatches.size()) != fit.numberOfIterations)
    throw runtime_error("LogisticRegressionPlain::fit was called with inputs divided into " +
                        to_string(samplesBatches.size()) +
                        " batches, while the number of iterations defined in the model hyperparameters per epoch is " +
                        to_string(fit.numberOfIterations) +
                        ". Please provide a different number of elements or set a different number of iterations or "
                        "fit batch size in the model hyperparameters");
  // A single NaN would spread through the sums into the weights, so the values are checked before
  // either way of fitting begins.
  validateFiniteFitInputs(samples, labels);
  if (isLinearRegressionFitByEstimator()) {
    fitClosedForm(samples, labels);
    return;
  }
  for (size_t i = 0; i < samplesBatches.size(); ++i) {
    // The offset lets a range error name the row in the full training set: the batch with index 2
    // and size 32 starts at row 64.
    shared_ptr<DoubleTensor> p = computePrediction(samplesBatches[i], static_cast<int>(i) * batchSize);
    // The gradient is complete before the weights or the bias move, so both are updated from the
    // same predictions.
    pair<DoubleTensor, double> g = gradient(*samplesBatches[i], *p, *labelsBatches[i]);
    g.first.multiplyScalar(fit.learningRate);
    // The gradient has shape (n, 1) and the weights (n, 1, 1), so a trailing dimension is added
    // before the subtraction.
    g.first.addDim(2, 1);
    weights.elementSub(g.first);
    bias.at(0, 0, 0) -= fit.learningRate * g.second;
    // The step has already been applied when this check throws. Returning to the earlier weights
    // takes the closure from fitStateRestorer, obtained before the fit.
    const double* w = weights.data();
    if (!isfinite(bias.at(0, 0, 0)) || !all_of(w, w + weights.size(), [](double v) { return isfinite(v); }))
      throw invalid_argument("LogisticRegressionPlain::fit: the gradient step on batch " + to_string(i) +
                             " overflowed, leaving a weight or the bias not finite: lower the learning rate (" +
                             to_string(fit.learningRate) + ") or scale the data down");
  }
}

// Names the first feature or label that is NaN or infinite, by its row. Samples without a second
// dimension are read as one feature a row.
void LogisticRegressionPlain::validateFiniteFitInputs(const DoubleTensor& samples, const DoubleTensor& labels)
{
  const int features = samples.order() >= 2 ? samples.getDimSize(1) : 1;
  for (int r = 0; r < samples.getDimSize(0); ++r)
    for (int f = 0; f < features; ++f) {
      const double v = samples.order() >= 2 ? samples.at(r, f) : samples.data()[r];
      if (!isfinite(v))
        throw invalid_argument("LogisticRegressionPlain::fit: feature " + to_string(f) + " of the sample at row " +
                               to_string(r) + " is " + to_string(v) + ", not a finite number");
    }
  // One label a row.
  for (int r = 0; r < labels.size(); ++r)
    if (!isfinite(labels.data()[r]))
      throw invalid_argument("LogisticRegressionPlain::fit: the label at row " + to_string(r) + " is " +
                             to_string(labels.data()[r]) + ", not a finite number");
}

// Fits weight and bias to one feature by simple linear regression, with no iteration. The results
// are stored after the overflow check, so a refused fit keeps the old weights and bias.
void LogisticRegressionPlain::fitClosedForm(const DoubleTensor& samples, const DoubleTensor& labels)
{
  if (numFeatures != 1)
    throw invalid_argument("LogisticRegressionPlain::fit: the closed-form linear fit (use_linear_regression_estimator) "
                           "takes one feature, the model has " + to_string(numFeatures) +
                           "; fit by gradient descent (use_linear_regression_estimator = False)");
  const int epochs = getHyperParams().fitHyperParams.numberOfEpochs;
  // These are the checks the encrypted fit's encoder makes on the feature, so data outside the
  // declared distribution or range is refused here as well, although the clear arithmetic could
  // handle it.
  LinearRegressionEstimator::validateSimpleFitSamples(samples, epochs, distributionX, minX, maxX, meanX, stdX,
                                                      inverseApproximationPrecision);
  const auto [slope, intercept] = LinearRegressionEstimator::simpleFitInClear(samples, labels);
  // Finite inputs can still overflow in the sums: the square of a feature of 1e200 is already past
  // the largest double.
  if (!isfinite(slope) || !isfinite(intercept))
    throw invalid_argument("LogisticRegressionPlain::fit: the closed-form fit overflowed (slope " + to_string(slope) +
                           ", intercept " + to_string(intercept) +
                           "): its sums of the features and labels pass the largest double; scale the data down");
  // With one feature the (n, 1, 1) weights are a single value, the slope.
  weights.init({1, 1, 1}, slope);
  bias.init({1, 1, 1}, intercept);
}

// The closure holds copies by value, so it can be run again after more training. It captures this
// and must not outlive the model.
function<void()> LogisticRegressionPlain::fitStateRestorer()
{
  return [this, w = weights, b = bias] {
    weights = w;
    bias = b;
  };
}

pair<DoubleTensor, double> LogisticRegressionPlain::gradient(const DoubleTensor& samples,
                                                             const DoubleTensor& predictions,
                                                             const DoubleTensor& labels) const
{
  // Held as a double so that both divisions by m are floating-point ones.
  double m = samples.getDimSize(0);
  DoubleTensor d = predictions;
  d.elementSub(labels);
  // The transposition works in place, so it needs a copy to leave the caller's samples alone.
  DoubleTensor xt = samples;
  xt.transpose(0, 1);
  DoubleTensor gW;
  xt.getMatrixMultiply(d, gW);
  gW.multiplyScalar(1.0 / m);
  return {gW, d.sumOfElements() / m};
}

// Describes the inputs in the order fitImpl takes them: samples, then, in fit mode, one label a
// row. The -1 leaves the number of rows open.
vector<PlainTensorMetadata> LogisticRegressionPlain::getInputsPlainTensorMetadata() const
{
  vector<PlainTensorMetadata> res = {PlainTensorMetadata({-1, numFeatures}, true, 0)};
  if (isFitMode())
    res.push_back(PlainTensorMetadata({-1, 1}, true, 0));
  return res;
}

// The estimator setting counts only in fit mode and without an activation, since the closed form
// solves a linear model. In other cases the setting is ignored and fitting uses gradient descent.
bool LogisticRegressionPlain::isLinearRegressionFitByEstimator() const
{
  return activation == LRActivationType::NONE && isFitMode() && getHyperParams().useLinearRegressionEstimator;
}

// The model returned is bound to the context but holds no weights yet.
shared_ptr<HeModel> LogisticRegressionPlain::getEmptyHeModel(const HeContext& he) const
{
  return make_shared<LogisticRegression>(he);
}

// Prints nothing at VERBOSITY_NONE. At other levels the output includes the weights and the bias
// in the clear, so it discloses the model.
void LogisticRegressionPlain::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LogisticRegressionPlain", title);
  out << endl;
  PlainModel::debugPrint("", verbosity, out);
  out << endl;
  const FitHyperParams& fit = getHyperParams().fitHyperParams;
  out << "numFeatures=" << numFeatures << "activation=" << static_cast<int>(activation)
      << " numIterations=" << fit.numberOfIterations << " numEpochs=" << fit.numberOfEpochs
      << " learningRate=" << fit.learningRate << endl;
  out << "Weights:" << weights << endl;
  out << "Bias: " << bias << endl;
}

} // namespace ulvarix
