// Registration of the model framework: the profile, the input/output encoder, the tensor metadata and
// the two model bases, then the families built on them, in a fixed order (every Python base before
// its subclasses; PlainModel and HeModel declared before the sources that add their members).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/ModelLoaders.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "ai/PlainTensorMetadata.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// Shared by both decrypt_decode_outputs overloads, so outputs over all batches and over a single
// batch reach Python in the same form. Each pointer is dereferenced without a check, so the vector
// must hold no null entry; an empty vector gives an empty list.
py::list tensorsToNumpyList(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors)
{
  py::list res;
  // Elements are converted one at a time, so Python receives numpy arrays rather than wrapped
  // tensor objects, in the order of the model's outputs.
  for (const auto& t : tensors)
    res.append(doubleTensorToNumpy(*t));
  return res;
}

// Two getters differ in ownership. get_he_config_requirement uses reference_internal: the returned
// object points into the profile and keeps it alive, so a change made through it changes the
// profile. The lambda behind get_tile_layout returns by value, so changing that layout leaves the
// profile as it was.
void bindHeProfile(py::module_& m)
{
  // Printable has to be registered before this line, since pybind11 resolves the base while
  // creating the class. The shared_ptr holder lets Python and C++ own one profile together, and it
  // must stay the same kind of holder as the base's.
  py::class_<HeProfile, Printable, std::shared_ptr<HeProfile>>(m, "HeProfile", R"(
The profile of one model run as chosen by the optimiser: the configuration requirement of the context,
the context type, the tile layout, the mode, the optimal batch size, estimated measures and run options.
)")
      .def(py::init<>(), "\nAn empty profile with the library's defaults.")
      .def("to_string", &HeProfile::toString, "\nReturns a string (JSON text) with the content of the object.")
      .def("from_string", &HeProfile::fromString, py::arg("content"), R"(
Loads the object from a string in the format that to_string returns. A text that does not parse raises
RuntimeError; one that states a value out of range (a chain index outside 0 to the multiplication depth, or -1
where the depth is set, a slot count not a power of two, a negative size) raises ValueError naming the field.
Either leaves the profile as it was.

:param content: the JSON text.
:type content: str
)")
      .def("get_optimal_batch_size", &HeProfile::getOptimalBatchSize, R"(
The number of elements in one batch that the model was optimised for, or -1 when batching does not
apply. Inputs may hold any number of elements along the batch dimension, but the cost is paid in whole
batches.
)")
      .def("get_he_config_requirement", &HeProfile::getHeConfigRequirement, py::return_value_policy::reference_internal,
           "\nThe configuration requirement to initialise the context with (a view into the profile).")
      .def("get_context_name", &HeProfile::getContextName,
           "\nThe registered name of the context type to use (library name, '_', scheme name).")
      .def(
          "get_tile_layout", [](const HeProfile& p) { return p.getTileLayout(); }, "\nA copy of the tile layout.")
      .def("get_is_model_encrypted", &HeProfile::getIsModelEncrypted,
           "\nWhether the model weights are to be encrypted.")
      .def("get_estimated_output_error", &HeProfile::getEstimatedOutputError, R"(
An upper estimate of the absolute error of the model's outputs on inputs of magnitude up to 1, for weights that
keep values' size (rows whose squares sum to 1 or less), times output_error_growth, the growth the optimiser read
from the model's own weights (noise followed as independent errors through the layers, slopes where the values go;
see the README). With u = slots * 2^-fractional_part_precision and t the
largest tile size of the layout: 12 * u * ((d + 1) + sqrt(t) * d), d the chain indexes the model consumes (at least
its base chain index; the multiplication depth when not measured), or, for a bootstrappable profile, whose
bootstraps refresh the error, 32 * u * (1 + sqrt(t)) + 4 * 2^-min(20, fractional_part_precision - 14) (the
bootstrap's own). The optimiser offers no profile whose bound is above 2^-(r // 3), r the requested fractional
part precision. Raises ValueError for an incomplete requirement, and RuntimeError for a profile read from its
binary form (a saved model or profile) or from a text without output_error_growth, which do not hold the growth.
)")
      .def("allow_insecure", &HeProfile::allowInsecure,
           "\nAccepts running this profile as it stands, even below 128-bit security or on a context that computes "
           "in the clear, after it was read from text or a saved form.")
      .def("set_not_secure", &HeProfile::setNotSecure,
           "\nSets the security level of the configuration requirement to 0 (experiments only).")
      .def("set_not_secure_mockup", &HeProfile::setNotSecureMockup, R"(
Sets the security level to 0 and names the mockup context, so that a context created from the profile
is the mockup (simulation) context.
)");
}

// An encoder is usable once it is tied to a model, either by constructing it from a prepared
// HeModel or by constructing it from a context and then loading a saved encoder. Data then goes
// through encode_encrypt, the model's predict and decrypt_decode_outputs, with EncryptedData
// objects carrying it between the steps.
void bindModelIoEncoder(py::module_& m)
{
  // One constructor takes HeModel, although bindAi registers that class only after this function
  // has run. That works because pybind11 looks argument types up at each call; only bases and
  // default values must be known at registration, and the defaults used here are None and 1.
  py::class_<ModelIoEncoder, Saveable, std::shared_ptr<ModelIoEncoder>>(m, "ModelIoEncoder", R"(
The client-side encoder of an encrypted model's inputs and decoder of its outputs.

Data it encrypts must go to the model whose encoder it is (the one it was made from, or whose saved encoder it
loaded): nothing in the ciphertexts names their model, and a model given another model's data with the same shape
computes on it and returns a wrong result as success (a tree model's features are selected and mapped by its own
split values). An encoder made from a model refuses another model's saved encoder; one made from the context takes
any.
)")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           "\nConstructs an empty encoder bound to the context, to be loaded.")
      .def(py::init<const HeModel&>(), py::arg("he_model"), KeepsContextAlive(), R"(
An encoder for the given model, which must have been prepared (encoded or encrypted).

:param he_model: the prepared model.
:type he_model: HeModel
)")
      .def(
          "encode_encrypt",
          [](const ModelIoEncoder& enc, EncryptedData& res, const std::vector<DoubleArray>& inputs) {
            // Every array is converted before anything is encrypted, so an exception raised by a
            // conversion reaches the caller while res is still untouched. The position in the list
            // decides which model input an array is for.
            std::vector<std::shared_ptr<const DoubleTensor>> tensors;
            for (const auto& a : inputs)
              tensors.push_back(numpyToDoubleTensorPtr(a));
            // The encoder is const here and the result goes into the caller's res, so Python gets
            // None back. Because batches are appended, reusing one res for a second call keeps the
            // first call's batches in front.
            enc.encodeEncrypt(res, tensors);
          },
          py::arg("res"), py::arg("inputs"), R"(
Encodes and encrypts the model's inputs, split into batches, and appends them to res.

:param res: the output, to which the encrypted batches are appended.
:type res: EncryptedData
:param inputs: one array per model input.
:type inputs: List[numpy.ndarray]
)")
      .def("encode_encrypt_random_inputs", &ModelIoEncoder::encodeEncryptRandomInputs, py::arg("res"),
           py::arg("num_batches") = 1, "\nAppends batches of encrypted random inputs of the model's input shapes.")
      .def(
          "adjust_generic_packing_inputs",
          [](const ModelIoEncoder& enc, EncryptedData& res, const std::vector<std::shared_ptr<CTileTensor>>& inputs) {
            // pybind11 converts the Python list to pointers to non-const tile tensors; the braces
            // build the container that the callee expects from the iterator pair. Only the shared
            // pointers are copied, not the ciphertexts behind them. The returned flag goes to
            // Python and is worth checking, since a consumed chain index leaves fewer for the
            // model.
            return enc.adjustGenericPackingInputs(res, {inputs.begin(), inputs.end()});
          },
          py::arg("res"), py::arg("inputs"), R"(
Re-packs inputs given in the generic packing into the model's layout and stores them in res; returns
whether a chain index was consumed.
)")
      .def(
          "decrypt_decode_outputs",
          [](const ModelIoEncoder& enc, const EncryptedData& outputs) {
            // pybind11 tries overloads in the order they were registered, so this one is tested
            // first and accepts an EncryptedData. Any other argument fails its conversion and
            // moves on to the overload below.
            return tensorsToNumpyList(enc.decryptDecodeOutputs(outputs));
          },
          py::arg("outputs"), "\nDecrypts and decodes the outputs of predict over all batches, one array per output.")
      .def(
          "decrypt_decode_outputs",
          [](const ModelIoEncoder& enc, const EncryptedBatch& outputs) {
            // Reached when the argument is not an EncryptedData. An object that is neither class
            // matches no overload and raises TypeError.
            return tensorsToNumpyList(enc.decryptDecodeOutputs(outputs));
          },
          py::arg("outputs"), "\nThe same for the outputs of predict over a single batch.")
      .def(
          "decrypt_decode_output",
          [](const ModelIoEncoder& enc, const EncryptedData& output) {
            // The returned pointer is a temporary that lives until the end of the whole
            // expression, so the tensor still exists while it is turned into an array.
            return doubleTensorToNumpy(*enc.decryptDecodeOutput(output));
          },
          py::arg("output"), "\nFor a model with exactly one output: that output as one array.")
      .def("get_data_packing", &ModelIoEncoder::getDataPacking, py::arg("num_elements") = py::none(), R"(
The packing the model requires for its inputs.

:param num_elements: the number of elements along the batch dimension, where one applies.
:type num_elements: Optional[int]
)");
}

// Only getters are bound beside the empty constructor, so Python code reads the shape and batch
// dimension but cannot set them one by one through this class.
void bindPlainTensorMetadata(py::module_& m)
{
  // An unset batch dimension can appear as None because pybind11/stl.h, included above, supplies
  // the conversion of std::optional. Without that header the call would fail when the value is
  // returned.
  py::class_<PlainTensorMetadata, SaveableBasic, std::shared_ptr<PlainTensorMetadata>>(m, "PlainTensorMetadata", R"(
The description of one plain tensor: its shape and optional batch dimension.
)")
      .def(py::init<>(), "\nConstructs a new empty object.")
      .def("get_shape", &PlainTensorMetadata::getShape, "\nThe sizes of the tensor's dimensions, in order.")
      .def("get_batch_dimension", &PlainTensorMetadata::getBatchDim,
           "\nThe batch dimension's index, or None when it is not set.");
}

// The stream holds its own copy of the bytes and is returned by value, so it stays valid whatever
// happens to the Python buffer. All three buffer loaders below start from it, which keeps their
// handling of input identical.
std::istringstream inputOf(const py::bytes& buf)
{
  // The saved-object readers check every read against the end of input, so short or foreign bytes raise.
  return std::istringstream(static_cast<std::string>(buf), std::ios::in | std::ios::binary);
}

} // namespace

// Each kind of object has two loaders, one from a buffer and one from a file. The context is the
// first parameter of all six, the position that the 1 in ResultKeepsAlive<1> names when arguments
// are counted from 1 as pybind11 does; moving the context means changing that number too.
void bindModelLoaders(py::module_& m)
{
  m.def(
      "load_statistic_output",
      [](const HeContext& context, const py::bytes& buf) {
        // The stream is a named local so that it outlives the loader call; the loaded object is
        // returned after reading is done.
        std::istringstream in = inputOf(buf);
        return loadStatisticOutput(context, in);
      },
      py::arg("context"), py::arg("buf"), ResultKeepsAlive<1>(),
      "\nLoads a statistic output from a buffer; fails on another kind of object or a mismatching version.");
  // Bound directly, with no lambda, because there is no bytes object to turn into a stream first:
  // the file name goes straight to the library, which does the opening and reading.
  m.def("load_statistic_output_from_file", &loadStatisticOutputFromFile, py::arg("context"), py::arg("file_name"),
        ResultKeepsAlive<1>(), "\nLoads a statistic output from a file.");
  m.def(
      "load_he_model",
      [](const HeContext& context, const py::bytes& buf) {
        std::istringstream in = inputOf(buf);
        // When the result is polymorphic, pybind11 wraps it as the most derived class registered
        // with it, so a concrete model comes back as its own Python class if that class is bound,
        // and as plain HeModel otherwise.
        return loadHeModel(context, in);
      },
      py::arg("context"), py::arg("buf"), ResultKeepsAlive<1>(), "\nLoads an encrypted model from a buffer.");
  m.def("load_he_model_from_file", &loadHeModelFromFile, py::arg("context"), py::arg("file_name"),
        ResultKeepsAlive<1>(), "\nLoads an encrypted model from a file.");
  m.def(
      "load_io_encoder",
      [](const HeContext& context, const py::bytes& buf) {
        std::istringstream in = inputOf(buf);
        // The result is the second way to obtain a ready encoder in one step: it replaces
        // constructing ModelIoEncoder from the context and loading it afterwards.
        return loadIoEncoder(context, in);
      },
      py::arg("context"), py::arg("buf"), ResultKeepsAlive<1>(),
      "\nLoads a model input/output encoder from a buffer.");
  m.def("load_io_encoder_from_file", &loadIoEncoderFromFile, py::arg("context"), py::arg("file_name"),
        ResultKeepsAlive<1>(), "\nLoads a model input/output encoder from a file.");
}

// Runs once while the module is imported, after Printable, Saveable and SaveableBasic are
// registered. Registering a class twice, or a subclass before its base, makes pybind11 raise, and
// the whole import then fails.
void bindAi(py::module_& m)
{
  bindHeProfile(m);
  bindHeRunRequirements(m);
  bindModelIoEncoder(m);
  bindPlainTensorMetadata(m);
  // Declarations only: the sources below fetch both classes by name and add their members.
  py::class_<PlainModel, Printable, std::shared_ptr<PlainModel>>(m, "PlainModel");
  // The py::class_ object is a temporary, but the class it creates stays on the module as an
  // attribute, which is how later code can fetch it by name. Base and holder are fixed at this
  // point, so a change to either belongs here and not where the members are added.
  py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>(m, "HeModel");
  bindPlainModelHyperParams(m);
  bindHeModel(m);
  // From here on the model families are bound. A new family whose classes derive from PlainModel
  // or HeModel has to be added after the two declarations above, since its base lookup would
  // otherwise fail.
  bindLinearRegressionEstimator(m);
  bindLogisticRegression(m);
  bindNeuralNet(m);
  // The concrete model, analytics and record-linkage families follow here, in their fixed order.
}

} // namespace ulvarix
