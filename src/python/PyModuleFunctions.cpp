// Module-level functions of the core.
#include <pybind11/pybind11.h>

#include <string>

#include "hebase/HeLibraryNames.h"
#include "hebase/utils/InternalFlags.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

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
  m.def("set_parameter", &InternalFlags::setParameter, py::arg("param_name"), py::arg("val"), R"(
Sets an internal flag of the library by name.

:param param_name: the name of the flag.
:type param_name: str
:param val: the new value, as text.
:type val: str
:raises ValueError: for an unknown flag or a value the flag does not accept.
)");
}

} // namespace ulvarix
