// Entry of the Python module: version check, VERSION, and the registration of every binding family
// in a fixed order (bases before derived classes, enums before the functions whose defaults use them).
//
// Library exceptions reach Python through pybind11's standard translation, which is the module's
// one mapping: std::invalid_argument, std::domain_error, std::length_error and std::range_error
// become ValueError, std::out_of_range IndexError, std::overflow_error OverflowError, std::bad_alloc
// MemoryError, and every other std::exception (assert_error included) RuntimeError with its message;
// a pending Python error (raised by a storage handler) is re-raised unchanged. One translator of our
// own: a bare C string thrown by the table's field arithmetic becomes RuntimeError with that text, and
// the range checks of standard containers (whose wording names the standard library's internals and
// differs between its builds) reach Python as IndexError "vector" and "map::at:  key not found".
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "hebase/utils/UlvarixVersion.h"
#include "python/PyBindings.h"

namespace py = pybind11;
using namespace ulvarix;

// pybind11's module macro refuses, with ImportError, any interpreter whose version is not the one
// the module was compiled for ("3.11" followed by a non-digit).
PYBIND11_MODULE(_pyulvarix_cppwrappers, m)
{
  m.attr("VERSION") = CURRENT_VERSION.getVersionStr();

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p)
        std::rethrow_exception(p);
    } catch (const char* message) {
      PyErr_SetString(PyExc_RuntimeError, message);
    } catch (const std::out_of_range& e) {
      std::string message = e.what();
      if (message.rfind("vector::_M_range_check", 0) == 0)
        message = "vector";
      else if (message == "map::at")
        message = "map::at:  key not found";
      PyErr_SetString(PyExc_IndexError, message.c_str());
    }
  });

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
}
