// Bindings of the tile-tensor base class with LazyMode, and of plaintext tile tensors.
//
// The three class objects are created first (declareTileTensors), so that the members of each can name
// the others in their signatures; the members are added later, to the class objects looked up by name.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TileTensor.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"
#include "python/PyViews.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// An operation of this tensor written into another one, whose views are kept valid.
auto intoOther(void (TileTensor::*f)(CTileTensor&) const)
{
  // The lambda captures the member pointer by value, so it stays valid after intoOther returns.
  // Its parameter types become the Python signature: self may be any tile tensor, while the target
  // must be a CTileTensor. For example, a.add_to(b) runs a.addTo(b) and changes b.
  return [f](const TileTensor& self, CTileTensor& other) {
    // Guards the target, not self, because only the target is written. It must be a named local
    // built before the call: an unnamed temporary would be destroyed before the operation starts.
    ViewGuard guard(other);
    (self.*f)(other);
  };
}

} // namespace

// Must run before the functions that add the members, whose m.attr lookups would otherwise raise
// AttributeError. pybind11 composes a signature's text at the moment of def, so a class not yet
// registered would show up there under its C++ name.
void declareTileTensors(py::module_& m)
{
  // The base comes first because the two classes below name it as their parent; Saveable must
  // already be registered for the same reason.
  py::class_<TileTensor, Saveable, std::shared_ptr<TileTensor>>(m, "TileTensor");
  // Needed before bindTileTensor, whose members take CTileTensor arguments and, in
  // get_multiply_and_sum, return one.
  py::class_<CTileTensor, TileTensor, std::shared_ptr<CTileTensor>>(m, "CTileTensor");
  // Stays without constructors or other members of its own until bindPTileTensor runs.
  py::class_<PTileTensor, TileTensor, std::shared_ptr<PTileTensor>>(m, "PTileTensor");
}

// Adds the members that plaintext and encrypted tensors share. They fall into three kinds: getters
// that hand out parts of the tensor itself, get_ operations that leave the result to the caller,
// and operations that write into a tensor in place and therefore run under a view guard.
void bindTileTensor(py::module_& m)
{
  // There is no export_values call, so Python code writes LazyMode.NONE and not a bare
  // module-level NONE. pybind11 converts a default argument when the function is defined, so the
  // enum has to be registered before any binding that uses one of its values as a default.
  py::enum_<LazyMode>(m, "LazyMode", "Lazy mode.")
      .value("NONE", NONE)
      .value("LAZY_ENCODING", LAZY_ENCODING)
      .value("LAZY_LOADING", LAZY_LOADING);

  // Converting the attribute checks that it is a class object.
  py::class_<TileTensor, Saveable, std::shared_ptr<TileTensor>> cls = m.attr("TileTensor");
  // Set here because declareTileTensors created the class without a docstring.
  cls.doc() = R"(
A tile tensor: a data structure that stores a tensor (a vector, a matrix or a higher-dimensional array)
in a set of fixed-size tiles.
)";
  // Returns a reference without copying and keeps the owning tensor alive as long as the result.
  // With the default policy an lvalue reference would be copied, and changes made through the
  // returned shape or tile would be lost.
  const auto inside = py::return_value_policy::reference_internal;
  // A member without py::arg, such as get_tile_at, takes its arguments by position only, whereas
  // get_tile_by_flat_index also accepts ind by keyword.
  cls.def("validate_packed", &TileTensor::validatePacked, R"(
Asserts that the object is packed (filled with content).

:raises RuntimeError: when it is not.
)")
      // The tensor's own shape: changes made through it change the tensor, and it keeps the tensor alive.
      .def(
          "get_shape", [](TileTensor& t) -> TTShape& { return const_cast<TTShape&>(t.getShape()); }, inside,
          "\nReturns this object's tile tensor shape.")
      .def(
          "get_tile_at", [](TileTensor& t, const IntArray& ind) -> Tile& {
            // The converted indices are held in a named vector because begin and end below must
            // come from the same object. They are then copied element by element into the int
            // vector the library takes, so an array [1, 2] asks for the tile at {1, 2}.
            std::vector<int32_t> v = numpyToIntVector(ind);
            return t.getTileAtImpl(std::vector<int>(v.begin(), v.end()));
          },
          inside, R"(
Returns the tile specified by the given indices.

:param ind: the tile indices, one per dimension.
:type ind: numpy.ndarray[numpy.int32]
:rtype: Tile
)")
      .def("get_tile_by_flat_index", &TileTensor::getTileByFlatIndexImpl, py::arg("ind"), inside, R"(
Returns the i'th tile in flattened order, by the first-order convention. The tile is the tensor's own: its
unused slots hold what the tensor's unknown unused slots hold (after a sum over a dimension, its partial sums).
Call clear_unknowns on the tensor first where the tile's products could take them past the declared range.

:param ind: the flat index.
:type ind: int
:rtype: Tile
)")
      .def("get_num_used_tiles", &TileTensor::getNumUsedTiles, "\nReturns the number of tiles this tile tensor uses.")
      .def("get_multiply", &TileTensor::getMultiply, py::arg("other"), KeepsContextAlive(),
           "\nRelies on CTile::multiply.")
      .def("get_multiply_raw", &TileTensor::getMultiplyRaw, py::arg("other"), KeepsContextAlive(),
           "\nRelies on CTile::multiplyRaw.")
      .def("get_add", &TileTensor::getAdd, py::arg("other"), KeepsContextAlive(), "\nRelies on CTile::add.")
      .def("get_add_raw", &TileTensor::getAddRaw, py::arg("other"), KeepsContextAlive(),
           "\nRelies on CTile::addRaw.")
      .def("add_to", intoOther(&TileTensor::addTo), py::arg("other"), "\nEquivalent to other.add(this).")
      .def("add_to_raw", intoOther(&TileTensor::addToRaw), py::arg("other"), "\nSee add_to.")
      .def("sub_from", intoOther(&TileTensor::subFrom), py::arg("other"), "\nEquivalent to other.sub(this).")
      .def("sub_from_raw", intoOther(&TileTensor::subFromRaw), py::arg("other"), "\nSee sub_from.")
      .def("multiply_to", intoOther(&TileTensor::multiplyTo), py::arg("other"), "\nEquivalent to other.multiply(this).")
      .def("multiply_to_raw", intoOther(&TileTensor::multiplyToRaw), py::arg("other"), "\nSee multiply_to.")
      .def(
          "get_multiply_and_sum",
          [](const TileTensor& self, const CTileTensor& other, int dim) {
            // multiplyAndSumTo overwrites its first argument, so it gets a copy and the caller's
            // tensor keeps its content. No view guard is needed, since no Python object refers to
            // this local yet.
            CTileTensor res(other);
            // If this throws, only the copy is lost; both operands are const here.
            self.multiplyAndSumTo(res, dim);
            // Returned by value, so pybind11 moves it into a new Python object.
            return res;
          },
          py::arg("other"), py::arg("dim"), KeepsContextAlive(), R"(
See also CTileTensor.multiply_and_sum.

:param other: the other encrypted tile tensor.
:type other: CTileTensor
:param dim: the dimension to sum over.
:type dim: int
:rtype: CTileTensor
)")
      .def(
          "multiply_and_sum_to",
          [](const TileTensor& self, CTileTensor& other, int dim) {
            // Unlike get_multiply_and_sum, this writes into a tensor Python already holds, so its
            // views need the guard. It lives until the lambda ends, also when the call throws.
            ViewGuard guard(other);
            // The result replaces the content of other, and Python receives None.
            self.multiplyAndSumTo(other, dim);
          }, py::arg("other"), py::arg("dim"),
           "\nEquivalent to other.multiply_and_sum(this, dim).")
      .def("to_device", guarded(&TileTensor::toDevice), py::arg("type"), py::arg("device_id") = 0, R"(
Moves every tile to a device.

:param type: the device type.
:type type: DeviceType
:param device_id: the device id, from 0 to n-1 where n is the number of devices of that type.
:type device_id: int
)")
      .def("get_current_device", &TileTensor::getCurrentDevice, R"(
The device type and device id of the tensor.

:rtype: tuple[DeviceType, int]
)")
      .def("assert_integrity", &TileTensor::assertIntegrity, py::arg("epsilon") = 1e-6, R"(
Validates the integrity of the tile tensor; for internal checks only.

:param epsilon: the tolerance for differences.
:type epsilon: float
:rtype: float
:raises RuntimeError: when the check fails.
)")
      .def("get_estimated_memory_usage_bytes", &TileTensor::getEstimatedMemoryUsageBytes,
           "\nAn estimate of the memory the tiles use, or -1 when it is not supported.");
}

// Adds what only plaintext tensors have; the shared members are inherited from the TileTensor
// binding. The set_ and reduce_ forms change the tensor in place through guarded, while the get_
// forms are bound directly.
void bindPTileTensor(py::module_& m)
{
  // Reuses the declared class, since pybind11 refuses to register the same C++ type twice. The
  // template arguments must repeat those of the declaration.
  py::class_<PTileTensor, TileTensor, std::shared_ptr<PTileTensor>> cls = m.attr("PTileTensor");
  // Like the base class, this one was declared without a docstring.
  cls.doc() = R"(
A plaintext tile tensor. A tile tensor is a data structure that stores tensors (vectors, matrices or
higher-dimensional arrays) in a set of fixed-size tiles, here plaintexts.
)";
  // The new tensor keeps its context, argument 2, alive. Further down, overload_cast selects
  // between C++ overloads by parameter type. pybind11 tries the Python overloads in the order
  // defined, so set_chain_index(3) fails to match the PTileTensor form and reaches the int one.
  cls.def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
Constructs an empty PTileTensor object.

:param he: the HeContext to initialise it with.
:type he: HeContext
)")
      .def(py::init<const PTileTensor&>(), py::arg("src"), KeepsContextAlive(), R"(
Copy constructor.

:param src: the object to copy.
:type src: PTileTensor
)")
      .def("__copy__", [](const PTileTensor& self) { return PTileTensor(self); }, KeepsContextAlive())
      .def(
          "__deepcopy__", [](const PTileTensor& self, const py::dict&) { return PTileTensor(self); },
          KeepsContextAlive())
      .def("reduce_chain_index", guarded(&PTileTensor::reduceChainIndex),
           "\nCalls the corresponding function for every PTile.")
      .def("set_chain_index", guarded(py::overload_cast<const PTileTensor&>(&PTileTensor::setChainIndex)),
           py::arg("other"), R"(
Calls the corresponding function for every PTile.

:param other: the PTileTensor to take the chain index from.
:type other: PTileTensor
)")
      .def("set_chain_index", guarded(py::overload_cast<int>(&PTileTensor::setChainIndex)), py::arg("chain_index"), R"(
Calls the corresponding function for every PTile.

:param chain_index: the required chain index.
:type chain_index: int
)")
      .def("get_chain_index", &TileTensor::getChainIndex,
           "\nReturns the chain index of the tiles, which are maintained to have equal chain index.")
      .def("get_reduce_chain_index", &PTileTensor::getReduceChainIndex, KeepsContextAlive(),
           "\nThe result of reducing the chain indexes of every PTile.")
      .def("get_set_chain_index",
           py::overload_cast<const PTileTensor&>(&PTileTensor::getSetChainIndex, py::const_), py::arg("other"),
           KeepsContextAlive(), R"(
The result of calling the corresponding function for every PTile.

:param other: the PTileTensor to take the chain index from.
:type other: PTileTensor
:rtype: PTileTensor
)")
      .def("get_set_chain_index", py::overload_cast<int>(&PTileTensor::getSetChainIndex, py::const_),
           py::arg("chain_index"), KeepsContextAlive(), R"(
The result of calling the corresponding function for every PTile.

:param chain_index: the required chain index.
:type chain_index: int
:rtype: PTileTensor
)");
}

} // namespace ulvarix
