// Bindings of the hyper-parameter records and of the members of PlainModel, whose class object is
// declared beforehand by the model-framework registration.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "ai/PlainModelHyperParams.h"
#include "hebase/HeContext.h"
#include "math/DoubleTensor.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// Binds the settings records and the life of a plain model: it is created or initialised from
// settings, files or memory, then fitted or used for prediction. Settings travel from Python as
// one flat record with the training settings nested inside it. Buffers become streams and numpy
// arrays become tensors on the way in, and output tensors become arrays on the way out. The
// records are registered before the model members, and the model's class object has to be in the
// module already, because members are added to it rather than to a new class.
std::vector<std::shared_ptr<std::istream>> streamsOf(const std::vector<py::bytes>& buffers)
{
  // Each stream owns its copy, so the library can rewind and read it again.
  std::vector<std::shared_ptr<std::istream>> streams;
  // The conversion to std::string goes by the length of the bytes object, so zero bytes inside a
  // binary model file survive. One stream is made for each buffer, in the same order, which keeps
  // buffer i matched with file name i.
  for (const auto& b : buffers)
    streams.push_back(
        std::make_shared<std::istringstream>(static_cast<std::string>(b), std::ios::in | std::ios::binary));
  // An empty list of buffers gives an empty vector, not an error; whether that is acceptable is
  // left to the model.
  return streams;
}

// Turns the arrays of one call into the form that predict and fit take. The tensors are shared
// pointers to const, so the model may hold on to them after the call but cannot alter them through
// these pointers.
std::vector<std::shared_ptr<const DoubleTensor>> tensorsOf(const std::vector<DoubleArray>& arrays)
{
  std::vector<std::shared_ptr<const DoubleTensor>> tensors;
  // Order is kept, so the position of an array in the Python list decides which model input it
  // feeds.
  for (const auto& a : arrays)
    tensors.push_back(numpyToDoubleTensorPtr(a));
  return tensors;
}

// Registers the nested training record. Reading fit_hyper_params from the outer record gives a
// view of this type, so h.fit_hyper_params.learning_rate = 0.1 changes h itself, while assigning a
// whole object to that field copies its values in.
void bindFitHyperParams(py::module_& m)
{
  // No constructor: objects are views into a PlainModelHyperParams or copies returned by a model.
  py::class_<FitHyperParams, std::shared_ptr<FitHyperParams>>(m, "FitHyperParams", R"(
The training settings common to most fitting algorithms.
)")
      .def_readwrite("fit_batch_size", &FitHyperParams::fitBatchSize,
                     "\nSize of the batches used in stochastic gradient descent, or None.")
      .def_readwrite("learning_rate", &FitHyperParams::learningRate, "\nLearning rate for training.")
      .def_readwrite("number_of_iterations", &FitHyperParams::numberOfIterations,
                     "\nNumber of iterations in training.")
      .def_readwrite("number_of_epochs", &FitHyperParams::numberOfEpochs, "\nNumber of epochs in training.");
}

// Registers the flat settings record. Nearly all fields are bound directly to C++ members, so an
// assignment is checked for type but not for range or for agreement with other fields. A field
// that is a standard container reads as a fresh Python list: appending to it changes only that
// list, so a changed list has to be assigned back.
void bindHyperParamsRecord(py::module_& m)
{
  using H = PlainModelHyperParams;
  // Loading from a path and loading from memory have different Python names, while in C++ both are
  // overloads of load; the lambdas choose between them by argument type.
  py::class_<H, std::shared_ptr<H>>(m, "PlainModelHyperParams", R"(
Every setting of every model kind in one flat record, handed to PlainModel.create and PlainModel.init.
)")
      .def(py::init<>(), "\nConstructs an object with every default.")
      .def(
          "load", [](H& h, const std::string& file) { h.load(file); }, py::arg("file"),
          "\nReads the settings that the JSON file holds into this record.")
      .def(
          "load_from_buffer",
          [](H& h, const py::bytes& buffer) {
            // The stream is a local object with its own copy of the bytes, so load has to finish
            // reading before it returns and must not keep a reference to the stream. Binary mode
            // prevents any newline translation.
            std::istringstream in(static_cast<std::string>(buffer), std::ios::in | std::ios::binary);
            h.load(in);
          },
          py::arg("buffer"), "\nReads the settings that the JSON document in buffer holds into this record.")
      .def_readwrite("debug_mode", &H::debugMode, "\nDebug mode.")
      .def_readwrite("verbose", &H::verbose, "\nVerbosity flag.")
      .def_readwrite("trainable", &H::trainable,
                     "\nWhether the plain model allows fit (fit mode when true, otherwise predict mode).")
      .def_readwrite("init_random_weights", &H::initRandomWeights, "\nInitialise the plain model with random weights.")
      .def_readwrite("min_rand_value", &H::minRandValue, "\nWith random weights: lower limit of the values.")
      .def_readwrite("max_rand_value", &H::maxRandValue, "\nWith random weights: upper limit of the values.")
      .def_readwrite("sparse_rate", &H::sparseRate, "\nWith random weights: the rate of values set to zero.")
      .def_readwrite("fit_hyper_params", &H::fitHyperParams, "\nThe training settings (a view into this record).")
      .def_readwrite("number_of_features", &H::numberOfFeatures,
                     "\nNumber of features of an input sample; -1 lets the model file determine it.")
      .def_readwrite("model_subclass", &H::modelSubclass, "\nNames a specific model type.")
      .def_readwrite("logistic_regression_activation", &H::logisticRegressionActivation,
                     "\nActivation used in logistic regression.")
      .def_readwrite("negate_sigmoid_input", &H::negateSigmoidInput,
                     "\nWhether to negate the input of the sigmoid activation.")
      .def_readwrite("number_of_classes", &H::numberOfClasses, "\nNumber of classes.")
      .def_readwrite("use_linear_regression_estimator", &H::useLinearRegressionEstimator,
                     "\nWith the activation NONE, train by the closed-form least-squares fit of one feature (plain: "
                     "exact; encrypted: 1/Sxx approximated over the range the declared distribution of x gives, "
                     "within 1e-3 relative, data it would not hold refused by the encoder) instead of gradient "
                     "descent.")
      .def_readwrite("linear_regression_distribution_x", &H::linearRegressionDistributionX,
                     "\nDistribution of the X values in linear-regression training.")
      .def_readwrite("linear_regression_min_x", &H::linearRegressionMinX, "\nMinimum of the X values: a training value below it is refused.")
      .def_readwrite("linear_regression_max_x", &H::linearRegressionMaxX, "\nMaximum of the X values: a training value above it is refused.")
      .def_readwrite("linear_regression_mean_x", &H::linearRegressionMeanX, "\nMean of the X values.")
      .def_readwrite("linear_regression_std_x", &H::linearRegressionStdX, "\nStandard deviation of the X values.")
      .def_readwrite("inverse_approximation_precision", &H::inverseApproximationPrecision,
                     "\nApproximation precision of the inverse in linear regression.")
      .def_readwrite("p", &H::p, "\nARIMA: number of past values that affect the current value.")
      .def_readwrite("d", &H::d, "\nARIMA: number of differentiations.")
      .def_readwrite("q", &H::q, "\nARIMA: number of past errors that affect the current value.")
      .def_readwrite("num_values_used_for_prediction", &H::numValuesUsedForPrediction,
                     "\nNumber of previous values of the time series used in prediction. The plain model takes a "
                     "series of at least this many values and at least p + d (0 asks for p + d) and forecasts from "
                     "its last max(this, p + d) values, as the encrypted model's encoder does (earlier values are "
                     "ignored); the encrypted model refuses a value below p + d.")
      .def_readwrite("num_samples", &H::numSamples, "\nNumber of values used for fitting.")
      .def_readwrite("mu", &H::mu, "\nThe mu coefficient of the ARIMA model.")
      .def_readwrite("phi", &H::phi, "\nThe phi coefficients of the ARIMA model.")
      .def_readwrite("theta1", &H::theta1, "\nThe theta1 coefficient of the ARIMA model.")
      .def_readwrite("varw", &H::varw, "\nThe error variance of the ARIMA model.")
      .def_readwrite("num_centers", &H::numCenters, "\nNumber of centres of k-means.")
      .def_readwrite("features_scale_target", &H::featuresScaleTarget,
                     "\nDecision trees: features and thresholds are scaled into [0, this value].")
      .def_readwrite("features_bin_size", &H::featuresBinSize,
                     "\nDecision trees: feature values are approximated to multiples of this size.")
      .def_property(
          "grep", [](const H& h) { return h.gRep; },
          [](H& h, int gRep) {
            // This setting needs a property rather than a plain field because writing it has to
            // update two members together.
            h.gRep = gRep;
            // The flag records that the caller chose the value, which the number alone cannot
            // show. Even h.grep = h.grep leaves the number as it was but marks it as given. The
            // flag has no Python attribute of its own here, so assigning grep can only turn it on.
            h.gRepGiven = true;
          },
          "\nDecision trees: accuracy of the comparison approximation (repetitions of its giant step, three levels "
          "each). Left unset, the model takes the least from 3 up whose comparisons tell a feature from a split "
          "value at the smallest distance the features' mapping leaves between them; a value set here is kept, and "
          "encoding refuses it (naming the least that would do) where it is too small.")
      .def_readwrite("frep", &H::fRep, "\nDecision trees: accuracy of the comparison approximation.")
      .def_readwrite("feature_ranges", &H::featureRanges,
                     "\nDecision trees: the minimum and maximum supported value of each feature.")
      .def_readwrite("number_of_cached_nodes", &H::numberOfCachedNodes,
                     "\nNumber of shared tree nodes whose results are cached.")
      .def_readwrite("store_thresholds", &H::storeThresholds,
                     "\nDecision trees: keep the thresholds in the clear on the user side.")
      .def_readwrite("round_before_storing_thresholds", &H::roundBeforeStoringThresholds,
                     "\nWith stored thresholds: scale and round them before storing.")
      .def_readwrite("model_specified_fixed_batch_size", &H::modelSpecifiedFixedBatchSize,
                     "\nWhether the batch size fixed in the plain neural network binds.")
      .def_readwrite("plain_poly_activation_coeffs_in_encrypted_nn", &H::plainPolyActivationCoeffsInEncryptedNn,
                     "\nKeep polynomial activation coefficients of an encrypted network in plaintext.")
      .def_readwrite("plain_batch_norm_in_encrypted_nn", &H::plainBatchNormInEncryptedNn,
                     "\nKeep batch-normalisation constants of an encrypted network in plaintext.")
      .def_readwrite("aml_delta", &H::amlDelta, "\nRisk propagation: weight of the other banks' risk.")
      .def_readwrite("aml_iterations", &H::amlIterations, "\nRisk propagation: the number of iterations.")
      .def_readwrite("num_accounts", &H::numAccounts, "\nRisk propagation: the number of accounts at all banks.");
}

// Adds creation, training, prediction and query members to the model class. The lambda of
// get_hyper_params returns by value, so the caller gets a separate record:
// m.get_hyper_params().verbose = True leaves the model as it was.
void bindPlainModelMembers(py::module_& m)
{
  // Fetches the class object by name, and raises AttributeError if the model-framework
  // registration has not run yet. The template arguments have to repeat those of that
  // registration, including the shared_ptr holder, since the members added below are built from
  // them.
  py::class_<PlainModel, Printable, std::shared_ptr<PlainModel>> cls = m.attr("PlainModel");
  // Replaces whatever docstring the class received when it was declared.
  cls.doc() = "\nA clear-text model: created from files, buffers or hyper-parameters; predicts and trains.";
  using Params = const PlainModelHyperParams&;
  using Files = const std::vector<std::string>&;
  // The three create overloads take one, two or three arguments, and pybind11 tries them in the
  // order of registration, so the argument count tells them apart. The file names must be a list
  // even for one file: pybind11 does not accept a bare str as a list of strings and raises
  // TypeError.
  cls.def_static(
         "create", [](Params h) { return PlainModel::create(h); }, py::arg("hyper_params"),
         "\nCreates a plain model from the hyper-parameters alone.")
      .def_static(
          "create", [](Params h, Files files) { return PlainModel::create(h, files); }, py::arg("hyper_params"),
          py::arg("files"), "\nCreates a plain model from the hyper-parameters and the model files named.")
      .def(
          "init",
          [](PlainModel& self, Params h, const std::vector<py::bytes>& buffers, Files files) {
            // Fills an existing object, such as a plain network that was constructed empty. The
            // vector of streams lasts only for this call, but each stream is held by a shared_ptr,
            // so a model that keeps the pointer can read it later.
            self.init(h, streamsOf(buffers), files);
          },
          py::arg("hyper_params"), py::arg("buffers"), py::arg("files"),
          "\nInitialises this model from in-memory contents, each buffer with the file name that tells what it holds.")
      .def("init_from_files", &PlainModel::initFromFiles, py::arg("hyper_params"), py::arg("files"),
           "\nInitialises this model from the named files.")
      .def_static(
          "create",
          [](Params h, const std::vector<py::bytes>& buffers, Files files) {
            // Converts buffers just as init does, but makes a new model, with the settings
            // deciding its kind. The numbers of buffers and file names are not compared here.
            return PlainModel::create(h, streamsOf(buffers), files);
          },
          py::arg("hyper_params"), py::arg("buffers"), py::arg("files"),
          "\nCreates a plain model from in-memory contents, each buffer with its file name.")
      .def(
          "predict",
          [](const PlainModel& self, const std::vector<DoubleArray>& inputs) {
            // The result is a list even when the model has a single output, so a caller reads it
            // as model.predict([x])[0].
            py::list res;
            // Each output is dereferenced to convert it, so predict must not return null entries.
            // The arrays are appended in the order in which the model returns its outputs.
            for (const auto& t : self.predict(tensorsOf(inputs)))
              res.append(doubleTensorToNumpy(*t));
            return res;
          },
          py::arg("inputs"), "\nRuns prediction and returns one array per model output.")
      .def(
          "fit", [](PlainModel& self, const std::vector<DoubleArray>& inputs) { self.fit(tensorsOf(inputs)); },
          py::arg("inputs"), "\nTrains the model on the training inputs.")
      .def("is_fit_mode", &PlainModel::isFitMode, "\nWhether the model is in fit-only mode.")
      .def("is_verbose", &PlainModel::isVerbose, "\nWhether the model's verbosity is on.")
      .def("get_empty_he_model", &PlainModel::getEmptyHeModel, py::arg("he_context"), ResultKeepsAlive<2>(),
           "\nAn empty encrypted model of the matching kind, bound to the context.")
      .def("validate_init", &PlainModel::validateInit, "\nRaises unless the model has been initialised.")
      .def(
          "get_hyper_params", [](const PlainModel& self) { return self.getHyperParams(); },
          "\nA copy of the model's hyper-parameters.")
      .def("get_inputs_plain_tensor_metadata", &PlainModel::getInputsPlainTensorMetadata,
           "\nOne metadata object per model input.")
      .def("compare_weights", &PlainModel::compareWeights, py::arg("plain"), py::arg("verbose"), py::arg("eps"),
           "\nCompares this model's weights with those of a model of the same kind within eps.");
}

} // namespace

// Entry point for this group of registrations. It needs PlainModel to be present in m, so it has
// to be called after the model framework has declared that class.
void bindPlainModelHyperParams(py::module_& m)
{
  // Goes first so that the generated signature of the outer record's fit_hyper_params property can
  // name the Python type.
  bindFitHyperParams(m);
  // Comes before the model members because create and init take this record; otherwise their
  // generated help text would show the raw C++ type name.
  bindHyperParamsRecord(m);
  bindPlainModelMembers(m);
}

} // namespace ulvarix
