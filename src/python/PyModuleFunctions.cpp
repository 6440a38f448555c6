// Module-level functions of the core.
#include <pybind11/pybind11.h>

#include <string>

#include "hebase/utils/InternalFlags.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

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
