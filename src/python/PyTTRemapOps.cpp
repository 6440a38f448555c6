// Binding of TTRemapOps: rearranging an encrypted tile tensor into a new dim order and tile layout.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"
#include "python/PyBindings.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

// Exposes one static operation that gives a tile tensor a new dim order and tile layout. The
// arguments go straight from Python to TTRemapOps, and the result is a new tensor, so ctt needs no
// view guard. KeepsContextAlive is attached because the caller may drop ctt while still using the
// result.
void bindTTRemapOps(py::module_& m)
{
  // No constructor is bound, so Python uses the class only as a namespace for its static function.
  // With the defaults, a factor of 1 leaves the values unscaled, and the permutator may be skipped
  // where the rearrangement can do without it. pybind11/stl.h copies the dim_order list on the way
  // in, so later edits to that list do not affect the result.
  py::class_<TTRemapOps, std::shared_ptr<TTRemapOps>>(m, "TTRemapOps", R"(
Advanced tile tensor operations performed with the permutator (TTPermutator). All operations may consume
one chain index and may clear unknown values as a side effect.
)")
      .def_static("get_reorder_dims_and_modify_tile_layout", &TTRemapOps::getReorderDimsAndModifyTileLayout,
                  py::arg("ctt"), py::arg("dim_order"), py::arg("new_tile_layout"), py::arg("factor") = 1,
                  py::arg("always_use_permutator") = false, KeepsContextAlive(), R"(
A new tensor whose dims are those of ctt in the order dim_order gives, laid out in new tiles.

The result takes the original sizes of ctt's dims in the order of dim_order, and from new_tile_layout
the tile sizes, interleaved flags and, where specified, interleaved external sizes; elsewhere each dim
gets the smallest external size its sizes allow. dim_order has one entry per dim of new_tile_layout:
entry k names the dim of ctt whose original size dim k of the result takes, and -1 gives a dim of
original size 1 without content. Every dim of ctt that dim_order does not name must have original size
1. Example: with dim_order [3, -1, 1] the result has three dims, of the original sizes of input dim 3,
1, and of input dim 1; input dims 0 and 2 must have original size 1. Every dim of new_tile_layout must
be incomplete. Duplicated values may be removed or created, and unknown values cleared or introduced.
Diagonalized shapes and complex-packed dims are not supported.

:param ctt: the tensor to rearrange; unchanged.
:type ctt: CTileTensor
:param dim_order: the input dim of each output dim, or -1.
:type dim_order: List[int]
:param new_tile_layout: the tile layout of the result.
:type new_tile_layout: TTShape
:param factor: a number by which the output is multiplied, folded into the operation where possible.
:type factor: float
:param always_use_permutator: runs the permutator even when the rearrangement could avoid it.
:type always_use_permutator: bool
:rtype: CTileTensor
)");
}

} // namespace ulvarix
