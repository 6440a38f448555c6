// Module-level functions of the core.
#include <pybind11/pybind11.h>

#include <string>

#include "hebase/HeLibraryNames.h"
#include "hebase/utils/InternalFlags.h"
#include "python/PyBindings.h"

#include "ckks/word/Parallel.h"

namespace py = pybind11;

namespace ulvarix {

// Fills the Python module with library and scheme names as plain attributes, and with functions
// that read or change settings held by the library itself. The names are converted to Python
// objects once, while the module loads. The setters and the getter are bound straight to C++
// functions that belong to no object, so Python calls them on the module, and what they raise
// comes from the library rather than from code here.
void bindLibraryConstants(py::module_& m)
{
  // Copies: assigning a module attribute leaves the library's names untouched.
  m.attr("SEAL_LIBRARY_NAME") = SEAL_LIBRARY_NAME;
  m.attr("HEAAN_LIBRARY_NAME") = HEAAN_LIBRARY_NAME;
  m.attr("OPENFHE_LIBRARY_NAME") = OPENFHE_LIBRARY_NAME;
  m.attr("PALISADE_LIBRARY_NAME") = PALISADE_LIBRARY_NAME;
  m.attr("LATTIGO_LIBRARY_NAME") = LATTIGO_LIBRARY_NAME;
  m.attr("MOCKUP_LIBRARY_NAME") = MOCKUP_LIBRARY_NAME;
  m.attr("EMPTY_LIBRARY_NAME") = EMPTY_LIBRARY_NAME;
  m.attr("CKKS_SCHEME_NAME") = CKKS_SCHEME_NAME;
  m.attr("TFHE_SCHEME_NAME") = TFHE_SCHEME_NAME;
  m.attr("BGV_SCHEME_NAME") = BGV_SCHEME_NAME;
  m.attr("MOCKUP_SCHEME_NAME") = MOCKUP_SCHEME_NAME;
  m.attr("EMPTY_SCHEME_NAME") = EMPTY_SCHEME_NAME;
}

void bindSetParameter(py::module_& m)
{
  // Both arguments are text, so a number has to be passed as a string: with 5 instead of "5",
  // pybind11 raises TypeError before the library is called.
  m.def("set_parameter", &InternalFlags::setParameter, py::arg("param_name"), py::arg("val"), R"(
Sets an internal flag of the library by name.

:param param_name: the name of the flag.
:type param_name: str
:param val: the new value, as text.
:type val: str
:raises ValueError: for an unknown flag or a value the flag does not accept.
)");
  // The binding adds no range test of its own; the limits rest with setThreadCount. An argument
  // that cannot become an integer, such as 2.5, raises TypeError before that function runs.
  m.def("set_thread_count", &ckks::Parallel::setThreadCount, py::arg("count"), R"(
Sets how many threads the real CKKS back end spreads each of its operations over (1 when the module loads).
Large operations, such as bootstrapping at 32768 slots, run several times faster on several threads; a
model compiled as a circuit also has workers of its own (its run requirements' thread count).

:param count: the number of threads, from 1 to 1024.
:type count: int
:raises ValueError: for a count outside that range.
)");
  m.def("get_thread_count", &ckks::Parallel::getThreadCount, R"(
The number of threads the real CKKS back end spreads each of its operations over.

:rtype: int
)");
}

} // namespace ulvarix
