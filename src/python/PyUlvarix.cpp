// Entry of the Python module: version check, VERSION, and the registration of every binding family
// in a fixed order (bases before derived classes, enums before the functions whose defaults use them).
#include <pybind11/pybind11.h>

#include "hebase/utils/UlvarixVersion.h"

namespace py = pybind11;

// pybind11's module macro refuses, with ImportError, any interpreter whose version is not the one
// the module was compiled for ("3.11" followed by a non-digit).
PYBIND11_MODULE(_pyulvarix_cppwrappers, m)
{
  m.attr("VERSION") = ulvarix::CURRENT_VERSION.getVersionStr();
}
