// Bindings of the public-key selection: RotationSetType, ConjugationSupport and PublicFunctions.
#include <pybind11/pybind11.h>

#include "hebase/PublicFunctions.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"

namespace py = pybind11;

namespace ulvarix {

// Registers two enumerations and then the structure whose fields choose what an HeContext's public
// keys can do. A Python caller sets those fields directly, except the rotation steps, which
// conversion functions carry between NumPy arrays and the C++ vector. SaveableBasic must already
// be registered, because pybind11 refuses a class whose base it does not know.
void bindPublicFunctions(py::module_& m)
{
  // Members stay class attributes: FALSE and TRUE would be poor module-level names.
  py::enum_<RotationSetType>(m, "RotationSetType", "The set of rotations an HeContext supports.")
      .value("NO_ROTATIONS", NO_ROTATIONS, "Rotations are not supported.")
      .value("DEFAULT_ROTATIONS", DEFAULT_ROTATIONS,
             "The default rotation set of the HeContext in use is supported.")
      .value("CUSTOM_ROTATIONS", CUSTOM_ROTATIONS, "A rotation set given by the user is supported.");

  // Upper case matters here: True and False are Python keywords, so ConjugationSupport.True would
  // be a syntax error.
  py::enum_<ConjugationSupport>(m, "ConjugationSupport", "The conjugation support of an HeContext.")
      .value("FALSE", FALSE, "Conjugation is not supported.")
      .value("DEFAULT", DEFAULT, "Conjugation support follows the default of the library in use.")
      .value("TRUE", TRUE, "Conjugation is supported.");

  // The holder is a shared_ptr because SaveableBasic's is, and pybind11 needs matching holders
  // along a class hierarchy. That base supplies save_to_buffer and load_from_buffer.
  // set_rotation_steps replaces the whole vector and leaves rotate alone: to use steps 1, 4 and
  // 16, a caller also sets rotate to CUSTOM_ROTATIONS, in either order.
  py::class_<PublicFunctions, SaveableBasic, std::shared_ptr<PublicFunctions>>(m, "PublicFunctions", R"(
A structure specifying the functionalities that the public keys of an HeContext should support.
)")
      .def(py::init<>(), R"(
Supports the default functionalities.
)")
      .def_readwrite("encrypt", &PublicFunctions::encrypt,
                     "\nWhether the public keys should support encryption.")
      .def_readwrite("relinearize", &PublicFunctions::relinearize,
                     "\nWhether the public keys should support relinearization.")
      .def_readwrite("rotate", &PublicFunctions::rotate,
                     "\nThe type of the supported rotation set; see RotationSetType.")
      .def_readwrite("conjugate", &PublicFunctions::conjugate,
                     "\nWhether the public keys should support conjugation.")
      .def(
          "set_rotation_steps",
          [](PublicFunctions& pf, const IntArray& rotationSteps) { pf.rotationSteps = numpyToIntVector(rotationSteps); },
          py::arg("rotation_steps"), R"(
Sets the rotation offsets that can be performed in one step. A non-empty set is supported only when
rotate is CUSTOM_ROTATIONS.

:param rotation_steps: the rotation offsets.
:type rotation_steps: numpy.ndarray[numpy.int32]
)")
      .def(
          "get_rotation_steps", [](const PublicFunctions& pf) { return vectorToNumpy(pf.rotationSteps); }, R"(
When rotate is CUSTOM_ROTATIONS, the rotation offsets that can be performed in one step.

:rtype: numpy.ndarray[numpy.int32]
)")
      .def("clear", &PublicFunctions::clear, R"(
Turns off support for all functionalities.
)");
}

} // namespace ulvarix
