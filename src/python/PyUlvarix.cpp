// Entry of the Python module: version check, the module docstring, VERSION and __version__, the
// registration of every binding family in a fixed order (bases before derived classes, enums before the
// functions whose defaults use them), and last the signatures tools read (PyIntrospection.cpp).
//
// Library exceptions reach Python with the mapping of pybind11's standard translation, the module's
// one mapping: std::invalid_argument, std::domain_error, std::length_error and std::range_error
// become ValueError, std::out_of_range IndexError, std::overflow_error OverflowError, std::bad_alloc
// MemoryError, a file to read that does not exist (the library's FileNotFoundError) FileNotFoundError,
// and every other std::exception (assert_error included) RuntimeError with its message; a pending
// Python error (raised by a storage handler) is re-raised unchanged. Our own translator applies that
// mapping but decodes every message with replacement, so that a message holding bytes that are not
// UTF-8 (a name read from foreign input) still reaches Python; it also turns a bare C string, thrown by
// the table's field arithmetic, into RuntimeError with that text. The range checks of standard
// containers (whose wording names the standard library's internals and differs between its builds) reach
// Python as IndexError "vector" and "map::at:  key not found". A circuit run stopped by an interrupt
// raises the interrupt itself. A call no overload takes raises pybind11's TypeError, whose list of the arguments
// names their types, not their reprs (PyArgumentErrors.cpp).
#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "circuit/Runner.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/UlvarixVersion.h"
#include "python/PyBindings.h"

namespace py = pybind11;
using namespace ulvarix;

namespace {

// The message as valid UTF-8: bytes that are not UTF-8 become the replacement character.
std::string decodedMessage(const char* message)
{
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace"));
  if (!text)
    throw py::error_already_set();
  return text.cast<std::string>();
}

void translateException(std::exception_ptr p);

// Raises type with e's message; an exception nested in e is raised first and becomes the cause.
template <typename E>
void raiseAs(PyObject* type, const E& e, const std::exception_ptr& p)
{
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (nested != nullptr && nested->nested_ptr() != nullptr && nested->nested_ptr() != p) {
    try {
      translateException(nested->nested_ptr());
    } catch (...) {
      PyErr_Clear(); // a cause we cannot translate is dropped, the error itself still goes through
    }
  }
  const std::string text = decodedMessage(e.what());
  if (PyErr_Occurred())
    py::raise_from(type, text.c_str());
  else
    PyErr_SetString(type, text.c_str());
}

// The Python class pybind11 gives each of its own exceptions.
PyObject* pythonTypeOf(const py::builtin_exception& e)
{
  if (dynamic_cast<const py::stop_iteration*>(&e) != nullptr)
    return PyExc_StopIteration;
  if (dynamic_cast<const py::index_error*>(&e) != nullptr)
    return PyExc_IndexError;
  if (dynamic_cast<const py::key_error*>(&e) != nullptr)
    return PyExc_KeyError;
  if (dynamic_cast<const py::value_error*>(&e) != nullptr)
    return PyExc_ValueError;
  if (dynamic_cast<const py::type_error*>(&e) != nullptr)
    return PyExc_TypeError;
  if (dynamic_cast<const py::buffer_error*>(&e) != nullptr)
    return PyExc_BufferError;
  if (dynamic_cast<const py::import_error*>(&e) != nullptr)
    return PyExc_ImportError;
  if (dynamic_cast<const py::attribute_error*>(&e) != nullptr)
    return PyExc_AttributeError;
  return PyExc_RuntimeError;
}

void translateException(std::exception_ptr p)
{
  try {
    if (p)
      std::rethrow_exception(p);
  } catch (const py::error_already_set&) {
    throw;
  } catch (const FileNotFoundError& e) {
    raiseAs(PyExc_FileNotFoundError, e, p);
  } catch (const circuit::RunInterrupted& e) {
    // The interrupt itself (KeyboardInterrupt for Ctrl-C) reaches the interpreter.
    translateException(e.nested_ptr());
  } catch (const py::builtin_exception& e) {
    raiseAs(pythonTypeOf(e), e, p);
  } catch (const std::bad_alloc& e) {
    raiseAs(PyExc_MemoryError, e, p);
  } catch (const nlohmann::json::type_error& e) {
    // A setting of the wrong type ("grep": "3", "confidence_level": True): the caller's mistake.
    raiseAs(PyExc_TypeError, e, p);
  } catch (const nlohmann::json::exception& e) {
    raiseAs(PyExc_ValueError, e, p);
  } catch (const std::domain_error& e) {
    raiseAs(PyExc_ValueError, e, p);
  } catch (const std::invalid_argument& e) {
    raiseAs(PyExc_ValueError, e, p);
  } catch (const std::length_error& e) {
    raiseAs(PyExc_ValueError, e, p);
  } catch (const std::out_of_range& e) {
    const std::string what = e.what();
    if (what.rfind("vector::_M_range_check", 0) == 0)
      PyErr_SetString(PyExc_IndexError, "vector");
    else if (what == "map::at")
      PyErr_SetString(PyExc_IndexError, "map::at:  key not found");
    else
      raiseAs(PyExc_IndexError, e, p);
  } catch (const std::range_error& e) {
    raiseAs(PyExc_ValueError, e, p);
  } catch (const std::overflow_error& e) {
    raiseAs(PyExc_OverflowError, e, p);
  } catch (const std::exception& e) {
    raiseAs(PyExc_RuntimeError, e, p);
  } catch (const char* message) {
    PyErr_SetString(PyExc_RuntimeError, decodedMessage(message).c_str());
  }
}

const char* const moduleDoc = R"(Computing on encrypted data with the CKKS homomorphic-encryption scheme.

A data owner creates a context (keys included), encrypts numpy arrays, and lets a server compute on them
without the secret key: tile tensors, polynomial approximations of functions, matrix products,
bootstrapping, models (neural networks, logistic and linear regression, trees), statistics and tables.
The owner decrypts the results.

Example::

    import numpy as np
    import _pyulvarix_cppwrappers as ulv
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement(num_slots=8192, multiplication_depth=3,
                              fractional_part_precision=40, integer_part_precision=10, security_level=128))
    encoder = ulv.Encoder(he)
    c = encoder.encode_encrypt(np.linspace(-1, 1, 8192))
    c.square()
    print(encoder.decrypt_decode_double(c)[:4])

Nothing is printed at the default verbosity; ulv.set_thread_count(n) spreads each operation over n
threads. The type stubs ship as the stub package _pyulvarix_cppwrappers-stubs beside the module, where
type checkers (mypy, pyright) and IDEs find them.)";

} // namespace

// pybind11's module macro refuses, with ImportError, any interpreter whose version is not the one
// the module was compiled for ("3.11" followed by a non-digit).
PYBIND11_MODULE(_pyulvarix_cppwrappers, m)
{
  m.doc() = moduleDoc;
  m.attr("VERSION") = CURRENT_VERSION.getVersionStr();
  m.attr("__version__") = CURRENT_VERSION.getVersionStr();

  py::register_exception_translator(translateException);
  // A circuit run waits on the calling thread, which holds the interpreter lock: let Ctrl-C stop it.
  circuit::Runner::interruptCheck = [] {
    if (PyGILState_Check() != 0 && PyErr_CheckSignals() != 0)
      throw py::error_already_set();
  };

  bindVerbosity(m);
  bindPrintable(m);
  bindPrintOptions(m);
  bindSaveableBasic(m);
  bindSaveable(m);
  bindBootstrapConfig(m);
  bindPublicFunctions(m);
  bindDeviceType(m);
  bindHeTraits(m);
  bindHeConfigRequirement(m);
  bindHeContext(m);
  bindLoadFunctions(m);
  bindLibraryConstants(m);
  bindSetParameter(m);
  bindDoubleTensor(m);
  bindTile(m);
  bindPTile(m);
  bindCTile(m);
  bindEncoder(m);
  bindStorage(m);
  bindFileStorage(m);
  bindPythonBackedStorage(m);
  bindMultiPartyConfig(m);
  bindProtocols(m);
  bindProtocolMessage(m);
  bindTTDim(m);
  bindTTShape(m);
  bindTTRemapOps(m);
  declareTileTensors(m);
  bindTileTensor(m);
  bindCTileTensor(m);
  bindPTileTensor(m);
  bindGenericPacking(m);
  bindTTEncoder(m);
  bindEncryptedBatch(m);
  bindEncryptedData(m);
  bindCTileVector(m);
  bindNativeFunctionEvaluator(m);
  bindFunctionEvaluator(m);
  bindTTFunctionEvaluator(m);
  bindNumberConfig(m);
  bindDataPacking(m);
  bindAesKey(m);
  bindAesFunctions(m);
  bindPadding2d(m);
  bindAi(m);
  // The models, analytics and record linkage, after the model bases that the models derive from.
  bindKvoPsiManager(m);
  bindAggregatorPsiManager(m);
  bindKMeans(m);
  bindCrf(m);
  bindRecordLinkage(m);
  bindArimaAndXGBoost(m);
  bindField(m);
  bindTable(m);
  bindModelLoaders(m);
  bindAml(m);
  bindStatistics(m);
  // The context classes come last, so that a context of any of them reaches Python as its own class.
  bindSealCkksContext(m);
  bindTrackingContext(m);
  bindMockupContext(m);
  bindDebugContext(m);
  refuseNoneAsSelf(m);
  finishIntrospection(m);
  hideArgumentValuesInTypeErrors(m);
  // Last: the classes take no attribute after this.
  guardClasses(m);
}
