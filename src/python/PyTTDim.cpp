// Bindings of ActionType and TTDim, one dimension of a tile-tensor shape. The setters return the dim
// itself so that calls can be chained; a dim reached through TTShape.get_dim is changed inside its shape.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include "math/TTDim.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// Runs a void setter and hands back the dim; returned by reference, so Python gets the same object.
template <typename... Args>
auto chained(void (TTDim::*setter)(Args...))
{
  // Args is deduced from the member pointer, so the setter must return void and not be overloaded.
  // The pointer is captured by value, since the lambda outlives this call. C++ default arguments
  // do not travel through a member pointer, which is why the bindings state theirs again with
  // py::arg. The explicit TTDim& return type matters: a deduced one would be a plain TTDim, and
  // the next call of a chain would change a copy.
  return [setter](TTDim& d, Args... args) -> TTDim& {
    (d.*setter)(args...);
    // Reached only when the setter did not throw; otherwise the exception ends the Python call
    // chain at that setter.
    return d;
  };
}

} // namespace

// ActionType is registered before TTDim because is_compatible has an ActionType default: pybind11
// converts defaults to Python objects during def and throws for an unregistered type.
// SaveableBasic, the base of TTDim, has to be registered before this function runs.
void bindTTDim(py::module_& m)
{
  // export_values also places the three names in the module itself, beside ActionType. A plain int
  // is not converted to ActionType when passed as an argument.
  py::enum_<ActionType>(m, "ActionType", "Action types for Tile Tensor dimensions.")
      .value("ADDITIVE_ACTION_TYPE", ADDITIVE_ACTION_TYPE)
      .value("MULTIPLICATIVE_ACTION_TYPE", MULTIPLICATIVE_ACTION_TYPE)
      .value("OTHER_ACTION_TYPE", OTHER_ACTION_TYPE)
      .export_values();

  // Tells pybind11 neither to copy the returned dim nor to take ownership of it, since the dim
  // belongs to its Python object or to the shape around it; the default policy for an lvalue
  // reference is a copy. Pass it with each setter wrapped in chained. set_incomplete and duplicate
  // are bound directly, without the wrapper or this policy. This variable is unrelated to py::self
  // in the equality binding below.
  const auto self = py::return_value_policy::reference;
  // The py::arg names are the keywords Python callers write, so changing the spelling of one
  // breaks those calls. The final py::self == py::self binds __eq__ to the C++ operator; Python
  // derives != from it, and comparing with an object of another type gives False rather than an
  // error.
  py::class_<TTDim, SaveableBasic, std::shared_ptr<TTDim>>(m, "TTDim", R"(
One dimension of a tile tensor shape. See TTShape for more.
)")
      .def(py::init<int, int, int, bool, bool, bool>(), py::arg("original_size"), py::arg("tile_size"),
           py::arg("num_duplicated") = 1, py::arg("are_unused_slots_unkown") = false,
           py::arg("is_interleaved") = false, py::arg("is_complex_packed") = false)
      .def("is_incomplete", &TTDim::isIncomplete)
      .def("is_compatible", &TTDim::isCompatible, py::arg("other"), py::arg("action_type") = OTHER_ACTION_TYPE,
           R"(
Whether other is compatible with this dim for a tile tensor operation of the given action type.

:param other: the other dim.
:type other: TTDim
:param at: the action type.
:type at: ActionType
:rtype: bool
)")
      .def("apply_compatibility_adjustments", &TTDim::applyCompatibilityAdjustments, py::arg("other"),
           py::arg("actionType"), R"(
Turns this dim into the dim that results from an operation between this dim and other.

:param other: the other dim.
:type other: TTDim
:param at: the action type.
:type at: ActionType
)")
      .def("reduce_original_size", chained(&TTDim::reduceOriginalSize), py::arg("new_original_size"),
           py::arg("new_interleaved_external_size") = false, self)
      .def("set_original_size", chained(&TTDim::setOriginalSize), py::arg("size"),
           py::arg("keep_interleaved_external_size") = false, self)
      .def("set_tile_size", chained(&TTDim::setTileSize), py::arg("size"), self)
      .def("set_num_duplicated", chained(&TTDim::setNumDuplicated), py::arg("num"), self)
      .def("set_are_unused_slots_unknown", chained(&TTDim::setAreUnusedSlotsUnknown), py::arg("are_unknown"), self,
           R"(
Sets whether the unused slots of this dim hold unknown values.

:param are_unknown: the new flag.
:type are_unknown: bool
:raises ValueError: when the flag is turned on for a dim without unused slots.
)")
      .def("set_unused_slots_unknown", chained(&TTDim::setUnusedSlotsUnknown), self,
           "\nMarks the unused slots as unknown, only if the dim has unused slots.")
      .def("set_interleaved", chained(&TTDim::setInterleaved), py::arg("is_interleaved"),
           py::arg("external_size_divisor") = 1, self, R"(
Turns interleaving on or off. When on, the external size can be forced to a multiple of the divisor.

:param is_interleaved: the new flag.
:type is_interleaved: bool
:param external_size_divisor: the divisor of the external size, default 1.
:type external_size_divisor: int
)")
      .def("set_interleaved_external_size", chained(&TTDim::setInterleavedExternalSize), py::arg("new_size"), self,
           "\nSets the external size of an interleaved dim; it must be at least the minimal external size.")
      .def("set_is_complex_packed", chained(&TTDim::setIsComplexPacked), py::arg("val"), self,
           "\nSets the complex-packed flag.")
      .def("set_incomplete", &TTDim::setIncomplete)
      .def("duplicate", &TTDim::duplicate, py::arg("dup") = -1, R"(
Duplicates the dim over dup slots, or over the whole tile for -1.

:raises ValueError: unless the dim is incomplete or of original size 1 and not yet duplicated.
)")
      .def("get_are_unused_slots_unknown", &TTDim::getAreUnusedSlotsUnknown)
      .def("is_fully_duplicated", &TTDim::isFullyDuplicated)
      .def("get_original_size", &TTDim::getOriginalSize, "\nThe original size; -1 for an incomplete dim.")
      .def("get_original_size_slots", &TTDim::getOriginalSizeSlots,
           "\nThe minimal number of slots that hold the original-size values.")
      .def("get_tile_size", &TTDim::getTileSize)
      .def("get_num_duplicated", &TTDim::getNumDuplicated, "\nThe number of duplications.")
      .def("get_num_duplicated_slots", &TTDim::getNumDuplicatedSlots,
           "\nThe number of slots that hold duplicated values.")
      .def("get_is_complex_packed", &TTDim::getIsComplexPacked, "\nWhether the dim is complex packed.")
      .def("get_external_size", &TTDim::getExternalSize)
      .def("get_num_used_slots", &TTDim::getNumUsedSlots)
      .def("get_num_unused_slots", &TTDim::getNumUnusedSlots)
      .def("is_degenerate_tile", &TTDim::isDegenerateTile)
      .def("is_interleaved", &TTDim::isInterleaved)
      .def("get_max_used_slots_in_tile", &TTDim::getMaxUsedSlotsInTile,
           "\nA bound on the used slots of this dim in one tile.")
      .def("is_equal_on_original_slots", &TTDim::isEqualOnOriginalSlots, py::arg("other"),
           py::arg("enforceInterleavedExternalSize") = true)
      .def(py::self == py::self);
}

} // namespace ulvarix
