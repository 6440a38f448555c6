// Members of HeModel, the encrypted-model base, whose class object is declared beforehand by the
// model-framework registration.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "ai/PlainModelHyperParams.h"
#include "hebase/HeContext.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// Converts the arrays one by one with numpyToDoubleTensorPtr and keeps their order, so array i
// becomes tensor i. An empty list gives an empty vector, and this is how the wrappers below tell
// the library that no representative inputs were given.
std::vector<std::shared_ptr<const DoubleTensor>> tensorsOf(const std::vector<DoubleArray>& arrays)
{
  std::vector<std::shared_ptr<const DoubleTensor>> tensors;
  for (const auto& a : arrays)
    tensors.push_back(numpyToDoubleTensorPtr(a));
  return tensors;
}

/// One stream per byte string, each over its own copy, positioned at its start.
std::vector<std::shared_ptr<std::istream>> streamsOf(const std::vector<py::bytes>& contents)
{
  // The cast to std::string takes the length from the bytes object, so a zero byte inside a model
  // file doesn't cut the content short. Shared pointers are used because the streams go on to the
  // library, whose from-contents forms take them in this shape.
  std::vector<std::shared_ptr<std::istream>> streams;
  for (const auto& c : contents)
    streams.push_back(std::make_shared<std::istringstream>(static_cast<std::string>(c),
                                                           std::ios::in | std::ios::binary));
  return streams;
}

} // namespace

// Adds members to an existing Python class. The wrappers turn Python values into library types
// with the two helpers above, then forward to the HeModel method. pybind11 converts default
// arguments while each def runs, so the types of the defaults, PlainModelHyperParams among them,
// must be registered before this function is called or the registration fails. Overloads that
// share a name are tried in the order in which they are defined here.
void bindHeModel(py::module_& m)
{
  // No type is registered by this line: it looks up the class object that the module already
  // holds. If the declaration has not run yet, the lookup raises AttributeError, so this function
  // has to come after it.
  py::class_<HeModel, Saveable, std::shared_ptr<HeModel>> cls = m.attr("HeModel");
  // The class object already exists, so its docstring can't be handed to a constructor and is
  // assigned to it here.
  cls.doc() = "\nAn encrypted model: prepared from a plain model and a profile, then used for inference or training.";
  // Static because it runs before any model is prepared. The profile it returns is the one to pass
  // to create_context, and then to the forms of encode_encrypt or encode that take a plain model.
  // A caller has to check for None before going on.
  cls.def_static("compile", &HeModel::compile, py::arg("plain"), py::arg("he_run_req"), R"(
Runs the profile optimiser for an initialised plain model under the run requirements.

:param plain: the initialised plain model.
:type plain: PlainModel
:param he_run_req: the requirements the profile must meet.
:type he_run_req: HeRunRequirements
:return: the best profile found, or None when no profile meets the requirements.
:rtype: Optional[HeProfile]
)");
  cls.def_static("create_context", &HeModel::createContext, py::arg("profile"), py::arg("allow_insecure") = false,
                 R"(
Creates and initialises a new context of the type and configuration the profile names.

A profile read back (``from_string``, or in C++ ``fromJsonFile`` or a saved form) may have been edited: below 128-bit
security, or naming a context that computes in the clear (a mockup), it is refused with a ValueError unless
``allow_insecure`` is True or the profile was allowed (``set_not_secure``, ``set_not_secure_mockup``,
``allow_insecure``). A requirement with missing sizes, a negative depth or one below what its model uses, or a
slot count other than its tile layout's, and a base chain index the model cannot start at, are always refused,
with a ValueError.
)")
      .def(
          "encode_encrypt",
          [](HeModel& self, const PlainModel& plain, const HeProfile& profile, const std::vector<DoubleArray>& inputs) {
            // The context is not an argument of this form, unlike the forms that start from files
            // and create one themselves. The tensor vector is a temporary that lives until the
            // call returns.
            self.encodeEncrypt(plain, profile, tensorsOf(inputs));
          },
          py::arg("plain"), py::arg("profile"), py::arg("inputs") = std::vector<DoubleArray>(), R"(
Prepares the model with encrypted weights.

:param plain: the initialised plain model.
:param profile: the profile to run with.
:param inputs: optional representative plaintext inputs, used to prevent overflows.
)")
      .def(
          "encode_encrypt",
          [](HeModel& self, const std::vector<py::bytes>& streams, const std::vector<std::string>& files,
             const HeRunRequirements& req, const PlainModelHyperParams& hyperParams,
             const std::vector<DoubleArray>& inputs) {
            // Contents and names travel as two parallel lists, so their order matters: with
            // streams [a, b] and files ["x", "y"], a is read as the content of "x" and b as that
            // of "y". Reordering one list without the other pairs a name with the wrong content.
            self.encodeEncrypt(streamsOf(streams), files, req, hyperParams, tensorsOf(inputs));
          },
          py::arg("streams"), py::arg("files"), py::arg("he_run_req"), py::arg("hyper_params") = PlainModelHyperParams(),
          py::arg("inputs") = std::vector<DoubleArray>(), R"(
In one step: builds this model type's plain model from the contents of its files, compiles it under the
run requirements, creates the context of the profile found (owned by the model) and prepares the model
with encrypted weights.

:param streams: the contents of the model files, one bytes object per file.
:param files: the matching file names.
:param he_run_req: the requirements the profile must meet.
:param hyper_params: the plain model's hyper-parameters.
:param inputs: optional representative plaintext inputs, used to prevent overflows.
)")
      .def(
          "encode_encrypt",
          [](HeModel& self, const std::vector<std::string>& files, const HeRunRequirements& req,
             const PlainModelHyperParams& hyperParams, const std::vector<DoubleArray>& inputs) {
            // A call such as encode_encrypt(["x"], req) gets here after two overloads have turned
            // it down: a list is no PlainModel, and a str item is no bytes object. Changing the
            // leading parameter types of any of the three can therefore alter which one a call
            // reaches.
            self.encodeEncrypt(files, req, hyperParams, tensorsOf(inputs));
          },
          py::arg("files"), py::arg("he_run_req"), py::arg("hyper_params") = PlainModelHyperParams(),
          py::arg("inputs") = std::vector<DoubleArray>(), "\nAs the form with contents, reading the model files by name.")
      .def(
          "encode",
          [](HeModel& self, const PlainModel& plain, const HeProfile& profile, const std::vector<DoubleArray>& inputs) {
            // The three forms of encode take the same arguments, in the same order and with the
            // same defaults, as the three of encode_encrypt. A change to one family's signature
            // should be repeated in the other, or switching between them breaks callers.
            self.encode(plain, profile, tensorsOf(inputs));
          },
          py::arg("plain"), py::arg("profile"), py::arg("inputs") = std::vector<DoubleArray>(),
          "\nAs encode_encrypt, but the weights are only encoded, not encrypted.")
      .def(
          "encode",
          [](HeModel& self, const std::vector<py::bytes>& streams, const std::vector<std::string>& files,
             const HeRunRequirements& req, const PlainModelHyperParams& hyperParams,
             const std::vector<DoubleArray>& inputs) {
            // Streams and names are paired by position here too, and the streams are built anew
            // for this call, so each is read from its first byte.
            self.encode(streamsOf(streams), files, req, hyperParams, tensorsOf(inputs));
          },
          py::arg("streams"), py::arg("files"), py::arg("he_run_req"), py::arg("hyper_params") = PlainModelHyperParams(),
          py::arg("inputs") = std::vector<DoubleArray>(),
          "\nAs encode_encrypt from file contents, but the weights are only encoded, not encrypted.")
      .def(
          "encode",
          [](HeModel& self, const std::vector<std::string>& files, const HeRunRequirements& req,
             const PlainModelHyperParams& hyperParams, const std::vector<DoubleArray>& inputs) {
            // Only names cross from Python in this form, so no streams are built and opening the
            // files is left to the library.
            self.encode(files, req, hyperParams, tensorsOf(inputs));
          },
          py::arg("files"), py::arg("he_run_req"), py::arg("hyper_params") = PlainModelHyperParams(),
          py::arg("inputs") = std::vector<DoubleArray>(),
          "\nAs encode_encrypt from file names, but the weights are only encoded, not encrypted.")
      .def(
          "get_profile", [](const HeModel& self) { return self.getProfile(); },
          "\nA copy of the profile the model was built with.")
      .def(
          "predict",
          [](const HeModel& self, EncryptedData& res, const EncryptedData& inputs) { self.predict(res, inputs); },
          py::arg("res"), py::arg("inputs"),
          "\nInference on every batch of inputs; one batch of encrypted predictions per input batch is appended to res.\n"
          "Inputs of no batch raise ValueError, res left as it was.")
      .def(
          "predict",
          [](const HeModel& self, EncryptedBatch& res, const EncryptedBatch& inputs) { self.predict(res, inputs); },
          py::arg("res"), py::arg("inputs"), "\nInference on one batch; the prediction tensors are appended to res.")
      .def(
          "fit", [](HeModel& self, const EncryptedData& inputs) { self.fit(inputs); }, py::arg("inputs"),
          "\nTraining on the encrypted batches.")
      .def(
          "get_fit_hyperparams", [](const HeModel& self) { return self.getFitHyperParams(); },
          "\nA copy of the training hyper-parameters.")
      .def("decrypt_decode", &HeModel::decryptDecode,
           "\nDecrypts a trained model into a plain model of the matching type (needs the secret key).")
      .def("get_encrypted_internals", &HeModel::getEncryptedInternals, KeepsContextAlive(),
           "\nThe model's encrypted internals (such as weights), packed in a model-specific way.")
      .def(
          "get_plain_model_from_decoded_internals",
          [](const HeModel& self, const py::list& decoded) {
            // Each item is cast by numpy itself, so an item that is not numeric raises numpy's own error.
            std::vector<DoubleArray> arrays;
            // Iterating gives handles that own no reference. Borrowing adds one for the new
            // object, which releases it again; stealing instead would drop a reference that
            // belongs to the list.
            for (py::handle item : decoded)
              arrays.emplace_back(py::reinterpret_borrow<py::object>(item));
            // Item i of the list ends up as tensor i, so the caller's order reaches the library
            // unchanged. If an item fails to convert, the exception leaves the loop and the
            // library is not called.
            return self.getPlainModelFromDecodedInternals(tensorsOf(arrays));
          },
          py::arg("decoded_internals"),
          "\nBuilds a plain model from the decrypted and decoded internals of this same model.")
      .def("create_model_io_encoder", &HeModel::createModelIoEncoder, KeepsContextAlive(),
           "\nA new input/output encoder for this model.")
      .def(
          "load_encrypted_data",
          [](const HeModel& self, const py::bytes& buf) {
            // The saved-object readers check every read against the end of input.
            std::istringstream in(static_cast<std::string>(buf), std::ios::in | std::ios::binary);
            // The stream is local to this lambda and is destroyed on return, so the data has to be
            // read completely within this call.
            return self.loadEncryptedData(in);
          },
          py::arg("buf"), KeepsContextAlive(), "\nLoads an EncryptedData saved in the bytes, bound to the model's context.")
      .def("load_encrypted_data_from_file", &HeModel::loadEncryptedDataFromFile, py::arg("path"), KeepsContextAlive(),
           "\nThe same from a file.")
      .def("get_can_switch_between_predict_fit_modes", &HeModel::getCanSwitchBetweenPredictFitModes,
           "\nWhether the model can be switched from fit mode to predict mode.")
      .def("switch_to_predict_mode", &HeModel::switchToPredictMode, "\nSwitches the model from fit to predict mode.")
      .def(
          "get_he_context",
          [](const HeModel& self) {
            // A context cannot be copied: only the Python object that already stands for it is returned.
            py::object context = findContextObject(self.getHeContext());
            // This tests for a null handle, not for Python truth: an object that Python counts as
            // false would still pass. A context that the model created from files may have no
            // Python object until get_created_he_context hands one out, which is why the message
            // names that call. Python sees the exception as RuntimeError.
            if (!context)
              throw std::runtime_error("The model's context has no Python object; call get_created_he_context first");
            // The caller receives the very object found, so an identity test with "is" against the
            // context already held in Python succeeds.
            return context;
          },
          "\nThe context the model uses.")
      .def("get_created_he_context", &HeModel::getCreatedHeContext,
           "\nThe context the model created and owns when prepared from files, or None.");
}

} // namespace ulvarix
