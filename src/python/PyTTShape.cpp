// Binding of TTShape, the shape of a tile tensor: its dims, with int32 numpy arrays for lists of sizes.
// get_dim hands out the dim inside the shape; the members that rebuild the dims keep such views valid.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "math/TTShape.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyViews.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// Exposes tile tensor shapes to Python, with lists of sizes crossing as int32 arrays. toInts and
// toArray do the conversion in each direction, and the lambdas in bindTTShape wrap the TTShape
// members whose arguments or results are such lists; the other members are bound directly. get_dim
// returns a reference into the shape, so a change made through the returned dim changes the shape
// itself. Adding or inserting a dim can move the dims in memory, which is why those bindings go
// through guarded or a ViewGuard.
std::vector<int> toInts(const IntArray& a)
{
  // The values are copied out of the array first, so the shape built from them does not depend on
  // the numpy buffer. The second copy turns int32_t elements into the int that TTShape takes.
  std::vector<int32_t> v = numpyToIntVector(a);
  return std::vector<int>(v.begin(), v.end());
}

// Builds a fresh int32_t vector, so writing into the returned array leaves the shape as it was.
// Sizes are changed through members such as set_original_sizes instead.
py::array_t<int32_t> toArray(const std::vector<int>& v)
{
  return vectorToNumpy(std::vector<int32_t>(v.begin(), v.end()));
}

} // namespace

// SaveableBasic has to be registered before this runs, since pybind11 refuses a class whose base
// it does not know. The same goes for the type of OTHER_ACTION_TYPE, which is converted to a
// Python default argument while the methods are being defined.
void bindTTShape(py::module_& m)
{
  // Overloads that share a name are tried in the order they are defined: add_dim first looks for a
  // ready-made dim object, then for separate sizes and flags. __deepcopy__ accepts the memo dict
  // that Python's copy module passes but does not consult it; like __copy__, it relies on the
  // TTShape copy constructor.
  py::class_<TTShape, SaveableBasic, std::shared_ptr<TTShape>>(m, "TTShape", R"(
A tile tensor shape: the metadata that defines how a tile tensor is packed. It prints as a string in
tile tensor shape notation.
)")
      .def(py::init<>())
      .def(py::init([](const IntArray& tileSizes) { return TTShape(toInts(tileSizes)); }), py::arg("tshape"),
           R"(
Builds a shape with only the tile sizes defined: one incomplete dim per value.

:param v: the tile sizes.
:type v: pyarray<int>
)")
      .def(py::init<const TTShape&>(), py::arg("src"), R"(
Copy constructor.

:param src: the object to copy.
:type src: TTShape
)")
      .def(py::init<const TTShape&>())
      .def("__copy__", [](const TTShape& self) { return TTShape(self); })
      .def("__deepcopy__", [](const TTShape& self, const py::dict&) { return TTShape(self); })
      .def("add_dim", guarded(&TTShape::addDim), py::arg("dim"), py::arg("place") = -1)
      .def(
          "add_dim",
          [](TTShape& s, int originalSize, int tileSize, int numDuplicated, bool unknown, bool interleaved,
             bool complexPacked) {
            // Has to exist before addDim runs and outlive it, because dims handed out earlier by
            // get_dim point into the storage that addDim may rebuild.
            ViewGuard guard(s);
            // This form passes -1 as the place, the value the other overload has as its default,
            // so a caller who needs another position must pass a dim object. For example,
            // add_dim(5, 8) builds TTDim(5, 8, 1, false, false, false): original size 5, tile size
            // 8, one duplicate and no flags set.
            s.addDim(TTDim(originalSize, tileSize, numDuplicated, unknown, interleaved, complexPacked), -1);
          },
          py::arg("original_size"), py::arg("tile_size"), py::arg("num_duplicated") = 1,
          py::arg("are_unused_slots_unkown") = false, py::arg("is_interleaved") = false,
          py::arg("is_complex_packed") = false)
      // The dim inside the shape; the returned object keeps the shape alive.
      .def("get_dim", py::overload_cast<int>(&TTShape::getDim), py::arg("dim"),
           py::return_value_policy::reference_internal)
      .def("get_dim", py::overload_cast<int>(&TTShape::getDim), py::arg("dim"),
           py::return_value_policy::reference_internal)
      .def("get_sub_shape", &TTShape::getSubShape, py::arg("first"), py::arg("last"), R"(
A sub-shape of the dimensions [first, last).

:param first: the index of its first dim.
:type first: int
:param last: the end index.
:type last: int
:rtype: TTShape
)")
      .def(
          "get_original_sizes", [](const TTShape& s, bool dup) { return toArray(s.getOriginalSizes(dup)); },
          py::arg("include_duplications") = false)
      .def("get_tile_sizes", [](const TTShape& s) { return toArray(s.getTileSizes()); })
      .def("get_external_sizes", [](const TTShape& s) { return toArray(s.getExternalSizes()); })
      .def("get_with_duplicated_dim", &TTShape::getWithDuplicatedDim, py::arg("dim"),
           "\nA copy of the shape with the dim fully duplicated along the tile size.")
      .def(
          "get_with_duplicated_dims",
          [](const TTShape& s, const IntArray& dims) { return s.getWithDuplicatedDims(toInts(dims)); },
          py::arg("dims_to_duplicate"), R"(
A copy of the shape with the given dims fully duplicated along their tile sizes.

:param dims_to_duplicate: the dims.
:type dims_to_duplicate: pyarray<int>
)")
      .def("get_incomplete_tile_sizes_and_interleaved", &TTShape::getIncompleteTileSizesAndInterleaved)
      .def(
          "set_original_sizes",
          [](TTShape& s, const IntArray& sizes, bool keep) { s.setOriginalSizes(toInts(sizes), keep); },
          py::arg("org_sizes"), py::arg("keep_interleaved_external_sizes") = false)
      .def("is_incomplete", &TTShape::isIncomplete)
      .def("are_all_dims_incomplete", &TTShape::areAllDimsIncomplete)
      .def("is_diagonalized", &TTShape::isDiagonalized,
           "\nWhether the shape is diagonalized in its first two dims.")
      .def("set_diagonalized", &TTShape::setDiagonalized, py::arg("val"), R"(
Sets the diagonalized flag. A diagonalized shape needs at least 2 dims, dims 0 and 1 neither
duplicated, interleaved nor complex packed, and an original size of dim 0 divisible by the product of
the first two tile sizes.
)")
      .def("is_compatible", &TTShape::isCompatible, py::arg("other"), py::arg("actionType") = OTHER_ACTION_TYPE)
      .def("assert_compatible", &TTShape::assertCompatible, py::arg("other"),
           py::arg("action_type") = OTHER_ACTION_TYPE, py::arg("text") = "")
      .def("apply_compatibility_adjustments", &TTShape::applyCompatibilityAdjustments, py::arg("other"),
           py::arg("action_type"))
      .def("tile_layout_to_string", &TTShape::tileLayoutToString)
      .def("get_num_used_tiles", &TTShape::getNumUsedTiles)
      .def("get_num_slots_in_tile", &TTShape::getNumSlotsInTile)
      .def("get_num_dims", &TTShape::getNumDims)
      .def("get_rotate_offset_of_dim", &TTShape::getRotateOffsetOfDim, py::arg("i"))
      .def("contains_unknown_unused_slots", &TTShape::containsUnknownUnusedSlots)
      .def("clear_unknowns", &TTShape::clearUnknowns)
      .def("set_all_unused_slots_unknown", &TTShape::setAllUnusedSlotsUnknown,
           "\nTurns on the unknown flag of every dim that has unused slots.")
      .def("insert_dim_at", guarded(&TTShape::insertDimAt), py::arg("dim"), py::arg("pos"),
           "\nInserts a dim at a position; the dim at position i becomes i+1.")
      .def("is_first_non_degenerate_tile_dim", &TTShape::isFirstNonDegenerateTileDim, py::arg("dim"));
}

} // namespace ulvarix
