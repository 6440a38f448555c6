// Binding of CTileTensor, the encrypted tile tensor. In-place members return None; members named get_...
// leave the tensor unchanged and return a new one, which keeps the Python context object alive.
#include <pybind11/pybind11.h>

#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTShape.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"
#include "python/PyViews.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// The product is taken slot by slot, so the duplicated dimension of the vector decides which index
// is matched and summed. With matrix [[1,2],[3,4]] and vector [5,6], a vector duplicated along
// dimension 1 and summed over dimension 0 gives [1*5+3*6, 2*5+4*6] = [23,34]; duplicated along
// dimension 0 and summed over dimension 1 it gives [1*5+2*6, 3*5+4*6] = [17,39]. A factor to clear
// at chain index 1 is refused because clearing takes it to 0, which leaves no level for the
// product.
const char* const multiplyAndSumDoc = R"(
Multiplies this and other element-wise, then sums over the given dimension.

Two vectors of the same length summed over dimension 0 give their inner product. A matrix of shape
[a/t1, b/t2] with a vector [a/t1, */t2], summed over dimension 0, gives the matrix-vector product; with
a vector [*/t1, b/t2] the sum is over dimension 1. For a matrix-matrix product: [a/t1, b/t2, */t3]
with [a/t1, */t2, c/t3] summed over dimension 0, or [a/t1, b/t2, */t3] with [*/t1, b/t2, c/t3] summed
over dimension 1. (n/t is a dimension of original size n and tile size t; * a duplicated dimension.)

One level; one more where the product would keep unknown unused slots along sum_dim (both factors
have them there, as after centring on a mean): that factor is cleared first, then multiplied, and a
factor to clear at chain index 1 is refused.

:param other: the other tensor.
:param sum_dim: the dimension to sum over.
:type sum_dim: int
)";

// A positive offset moves elements towards index 0: with original size 5 and rot 2, [a,b,c,d,e]
// becomes [c,d,e,a,b]. Unused slots would break this, since the slots wrap around at the end of
// the tile and not at the original size: with 5 elements in 8 slots, a would land in slot 6
// instead of slot 3.
const char* const rotateDoc = R"(
Rotates along a dimension: the element at index (i+rot) modulo the original size moves to i, and the
elements that fall out of one end enter at the other. A dimension whose external size is not 1 must be
interleaved. The dimension must be the first non-trivial one and have no unused slots.

:param dim: the dimension.
:type dim: int
:param rot: the rotation offset.
:type rot: int
:raises ValueError: when the rotation is not possible.
)";

// The case without real_rotate, traced: 5 elements in 8 slots, [a,b,c,d,e,0,0,0], rotated by 2
// give [c,d,e,0,0,0,a,b]. The used slots then read c,d,e,0,0, while a and b sit in unused slots 6
// and 7, which is why these are marked unknown and may have to be cleared before later steps. With
// real_rotate the same call is refused, because a and b do not come back at indices 3 and 4.
const char* const pseudoRotateDoc = R"(
Applies a pseudo rotation by offset along dim. With real_rotate it verifies that a real rotation takes
place (the values that fall out of one end come back at the other, which needs the first non-trivial
dimension without unused slots); without, the values that fall out need not come back, and may land in
unused slots of any dimension, which are then marked unknown. The used slots the caller ignores receive
what the slots beyond held (zeros, or the unknown values of unused slots), and are decrypted with the
others: as every used value, their products must stay within the declared range. A dimension whose
external size is not 1 must be interleaved.

:param dim: the dimension.
:type dim: int
:param offset: the rotation offset.
:type offset: int
:param real_rotate: whether to verify a real rotation.
:type real_rotate: bool
:raises ValueError: when the rotation is not possible.
)";

// The start rules follow from which elements share a tile. With tile size 4 and no interleaving,
// tile k holds elements 4k to 4k+3, so a slice from 8 begins exactly at tile 2, while one from 6
// would begin in the middle of tile 1 and need values moved between slots. With tile size 1 each
// element has its own tile along the dimension, so there is no such limit. For a tensor of three
// dimensions, dim -1 means 2.
const char* const sliceDoc = R"(
Returns a slice along one dimension; the result has as many dimensions as this tensor. A dimension of
tile size 1 can be sliced at any valid start and depth; a non-interleaved dimension of tile size above
1 only from a start that is a multiple of the tile size; an interleaved dimension of tile size above 1
only from start 0.

:param dim: the dimension; negative values count from the last one backwards (-1 is the last).
:type dim: int
:param start_index: where the slice begins along the dimension.
:type start_index: int
:param slice_depth: the size of the slice.
:type slice_depth: int
:rtype: CTileTensor
)";

const char* const matMulDoc = R"(
Computes the product of the matrix other with this vector. When other is not diagonalized this is
multiply-and-sum. When it is: this tensor is not diagonalized; its tile size in dimension 0 equals the
product of other's tile sizes in dimensions 0 and 1; the original sizes in dimension 0 agree; this
tensor's dimensions from 1 on equal other's from 2 on; sum_dim is 0. Example: other
[(d)16/t1, 6/t2, 1/t3], this [16/t1*t2, 1/t3], result [*/t1, 6/t2, 1/t3].

:param other: the matrix, encrypted or plain.
:type other: TileTensor
:param sum_dim: the dimension to sum over.
:type sum_dim: int
:rtype: CTileTensor
)";

} // namespace

// Fills in the Python class for CTileTensor, whose members follow three patterns that a new one
// has to match. A member that changes the tensor goes through guarded, or, when it is a lambda,
// creates a ViewGuard before the change. A member that returns a new tensor takes the alive
// policy, so that the result does not outlive its context. A member that returns a plain value,
// such as get_chain_index, needs neither. Argument names and defaults given here are part of the
// Python interface, so renaming one breaks keyword callers.
void bindCTileTensor(py::module_& m)
{
  // The class object is looked up, not created, so it must already be registered in the module
  // when this function runs; otherwise the attribute lookup throws and the import fails. The base
  // class and the shared_ptr holder in the template arguments have to agree with that
  // registration, because the constructors added below build the holder of this type.
  py::class_<CTileTensor, TileTensor, std::shared_ptr<CTileTensor>> cls = m.attr("CTileTensor");
  // The text is assigned to the docstring attribute of the existing Python type, since the class_
  // constructor that accepts a docstring is not the one used here.
  cls.doc() = R"(
An encrypted tile tensor. A tile tensor is a data structure that stores tensors (vectors, matrices or
higher-dimensional arrays) in a set of fixed-size tiles, here ciphertexts.
)";
  using C = CTileTensor;
  // One policy object is shared by the definitions below that produce a tensor from another
  // tensor. These have no context among their arguments, so a plain keep_alive on an argument
  // would tie the result to the source tensor and keep all its tiles in memory, instead of tying
  // it to the context.
  const KeepsContextAlive alive;
  // In keep_alive<1, 2>, index 1 is the tensor being constructed and index 2 the first argument
  // after it, the context. The Python context object therefore stays alive at least as long as the
  // tensor, even if the script drops its own reference. The copy constructor cannot use these
  // indices, as its argument 2 is the source tensor, so it takes alive instead. Where a name has
  // several C++ overloads, overload_cast selects one by its parameter types, with py::const_ for
  // const members.
  cls.def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
An empty, unpacked tensor bound to the context.

:param he: the context.
:type he: HeContext
)")
      .def(py::init<const HeContext&, const TTShape&>(), py::arg("HeContext"), py::arg("s"),
           py::keep_alive<1, 2>(), R"(
An unpacked tensor of the given shape.

:param he: the context.
:type he: HeContext
:param s: the shape.
:type s: TTShape
)")
      .def(py::init<const C&>(), py::arg("src"), alive, R"(
Copy constructor: a new tensor with its own tiles.

:param src: the tensor to copy.
:type src: CTileTensor
)")
      .def("__copy__", [](const C& self) { return C(self); }, alive)
      .def("__deepcopy__", [](const C& self, const py::dict&) { return C(self); }, alive)
      .def("add", guarded(&C::add), py::arg("other"),
           "\nRelies on CTile::add.\n\n:param other: the other encrypted tensor.")
      .def("add_raw", guarded(&C::addRaw), py::arg("other"), "\nRelies on CTile::addRaw.")
      .def("sub", guarded(&C::sub), py::arg("other"),
           "\nRelies on CTile::sub.\n\n:param other: the other encrypted tensor.")
      .def("sub_raw", guarded(&C::subRaw), py::arg("other"), "\nRelies on CTile::subRaw.")
      .def("multiply", guarded(&C::multiply), py::arg("other"),
           "\nRelies on CTile::multiply.\n\n:param other: the other encrypted tensor.")
      .def("multiply_raw", guarded(&C::multiplyRaw), py::arg("other"), "\nRelies on CTile::multiplyRaw.")
      .def("add_plain", guarded(&C::addPlain), py::arg("other"),
           "\nRelies on CTile::addPlain.\n\n:param other: the plaintext tensor.")
      .def("add_plain_raw", guarded(&C::addPlainRaw), py::arg("other"), "\nRelies on CTile::addPlainRaw.")
      .def("sub_plain", guarded(&C::subPlain), py::arg("other"),
           "\nRelies on CTile::subPlain.\n\n:param other: the plaintext tensor.")
      .def("sub_plain_raw", guarded(&C::subPlainRaw), py::arg("other"), "\nRelies on CTile::subPlainRaw.")
      .def("multiply_plain", guarded(&C::multiplyPlain), py::arg("other"),
           "\nRelies on CTile::multiplyPlain.\n\n:param other: the plaintext tensor.")
      .def("multiply_plain_raw", guarded(&C::multiplyPlainRaw), py::arg("other"),
           "\nRelies on CTile::multiplyPlainRaw.")
      .def(
          "multiply_scalar",
          [](C& self, IntegerScalar scalar) {
            // The guard is a named local so that it lives until the lambda returns and covers the
            // whole change; an unnamed temporary would end before the call. It comes first so that
            // an exception from its constructor leaves the tensor untouched.
            ViewGuard guard(self);
            // The type of scalar.value selects the integer form of multiplyScalar. pybind11 tries
            // overloads in the order they are registered, so this one has to stay ahead of the
            // RealScalar one for integers to reach it. The choice is visible to callers:
            // multiply_scalar(3) leaves unknown unused slots as unknown, whereas
            // multiply_scalar(3.0) zeroes them.
            self.multiplyScalar(scalar.value);
          },
          py::arg("scalar"), R"(
Multiplies all used elements by an integer, as CTile.multiply_scalar does; does not clear unknowns.
The float form zeroes the unused elements, so unknown unused elements disappear.
)")
      .def(
          "multiply_scalar",
          [](C& self, RealScalar scalar) {
            // Taking the guard by hand is needed because the argument is a wrapper that must be
            // unpacked, so the member cannot be passed to guarded directly. When the call below
            // raises ValueError, unwinding the stack still destroys the guard.
            ViewGuard guard(self);
            // The cost depends on both number and tensor. Without unknown unused slots, 3.0 takes
            // no chain index, while 0.5 and 0.0 take one each; with unknown unused slots, 3.0
            // takes one as well, for the zeroing. get_multiply_scalar is bound for RealScalar
            // alone, so it has no integer form to choose.
            self.multiplyScalar(scalar.value);
          },
          py::arg("scalar"), R"(
Multiplies by a number and zeroes the unused elements. Consumes one chain index, except for an
integral number other than 0 on a tensor without unknown unused elements, which multiplies exactly, as
CTile.multiply_scalar does (by doublings and additions where it is large), at no chain index; on a tensor
with unknown unused elements it zeroes them first, one chain index. A non-integral number whose encoding
would pass what the chain index holds raises ValueError, naming the bound; the tensor is then left as it
was. The products, as every value, must stay within the declared range (README, Precision).
)")
      .def(
          "multiply_scalar_raw",
          [](C& self, RealScalar scalar) {
            ViewGuard guard(self);
            // The result keeps the enlarged scale of the product until the caller applies rescale.
            // Unused slots are multiplied like the others: an unknown value of 7 times 2 becomes
            // 14 and stays unknown.
            self.multiplyScalarRaw(scalar.value);
          },
          py::arg("scalar"),
           "\nMultiplies every slot by a number without rescaling; does not clear unknowns.")
      .def(
          "add_scalar",
          [](C& self, RealScalar scalar, bool keepUnknownsClear) {
            ViewGuard guard(self);
            // With 5 elements in 8 slots, adding 3 by default also puts 3 into the three unused
            // slots and marks them unknown, so a later sum_over_dim along that dimension clears
            // them first, at the cost of a chain index. With the flag set they stay zero. In the
            // documented case, the square of -40 is 1600, which is past the 1024 that 10 bits can
            // count. get_add_scalar has no such flag, so callers who need zeros there must use
            // this member on a copy.
            self.addScalar(scalar.value, keepUnknownsClear);
          },
          py::arg("scalar"), py::arg("keep_unknowns_clear") = false, R"(
Adds a double to all elements.

:param scalar: the number to add.
:type scalar: float
:param keep_unknowns_clear: keeps the unused slots known zeros (default False). Without it the scalar lands in
    the unused slots too, which become unknown: a later product squares it there, and where that passes what
    the chain index it lands at holds (a square of -40 at chain index 0 with 10 integer bits) every slot is
    spoiled. Pass True wherever the scalar's products could pass the range: it adds a plaintext, at no level.
:type keep_unknowns_clear: bool
)")
      .def("square", guarded(&C::square), "\nRelies on CTile::square.")
      .def("square_raw", guarded(&C::squareRaw), "\nRelies on CTile::squareRaw.")
      .def("negate", guarded(&C::negate), "\nRelies on CTile::negate.")
      .def("multiply_and_sum", guarded(&C::multiplyAndSum), py::arg("other"), py::arg("sum_dim"),
           multiplyAndSumDoc)
      .def("multiply_plain_and_sum", guarded(&C::multiplyPlainAndSum), py::arg("other"), py::arg("sum_dim"),
           "\nAs multiply_and_sum, with a plaintext tensor.")
      .def("relinearize", guarded(&C::relinearize), "\nCalls the corresponding function for every tile.")
      .def("rescale", guarded(&C::rescale), "\nCalls the corresponding function for every tile.")
      .def("relinearize_and_rescale", guarded(&C::relinearizeAndRescale),
           "\nCalls the corresponding function for every tile.")
      .def("rotate_along_dim", guarded(&C::rotateAlongDim), py::arg("dim"), py::arg("rot"), rotateDoc)
      .def("pseudo_rotate_along_dim", guarded(&C::pseudoRotateAlongDim), py::arg("dim"), py::arg("offset"),
           py::arg("real_rotate") = false, pseudoRotateDoc)
      .def("get_pseudo_rotate_along_dim", &C::getPseudoRotateAlongDim, py::arg("dim"), py::arg("offset"),
           py::arg("real_rotate") = false, alive, "\nReturns the result of pseudo_rotate_along_dim.")
      .def("sum_over_dim", guarded(&C::sumOverDim), py::arg("dim"), R"(
Sums over a dimension. The rotations leave in the unused slots partial sums (windows of as many slots as are
summed, running from a row's tail into the next row's head, so up to two rows' sums of magnitudes): keep them within the range as the used values (the README says how), or clear
them (clear_unknowns) before a product. A dimension whose own unused slots are unknown is cleared first (one chain
index) where a level is left.
)")
      .def("multiply_over_dim", guarded(&C::multiplyOverDim), py::arg("dim"),
           "\nMultiplies over a dimension of tile size 1.")
      .def("sum_tiles_over_dim", guarded(&C::sumTilesOverDim), py::arg("dim"),
           "\nSums the tiles over a dimension.")
      .def("sum_in_tiles_over_dim", guarded(&C::sumInTilesOverDim), py::arg("dim"),
           "\nSums inside the tiles over a dimension.")
      .def("duplicate_over_dim", guarded(&C::duplicateOverDim), py::arg("dim"),
           "\nMakes a dimension of size 1 duplicated. A dimension whose own unused slots are unknown is refused\n"
           "(clear_unknowns first).")
      .def("clear_unknowns", guarded(&C::clearUnknowns), "\nClears all unknown unused slots.")
      .def("flatten", guarded(&C::flatten), py::arg("start_dim"), py::arg("end_dim"), R"(
Flattens the consecutive fully duplicated dimensions [start_dim, end_dim) into one fully duplicated
dimension whose tile size is the product of theirs, interleaved exactly when all of them are.

:raises RuntimeError: when start_dim is not below end_dim.
:raises ValueError: when the dimensions do not exist or are not fully duplicated.
)")
      .def("get_flatten", &C::getFlatten, py::arg("start_dim"), py::arg("end_dim"), alive,
           "\nReturns the result of flatten.")
      .def("reduce_chain_index", guarded(&C::reduceChainIndex), "\nCalls the corresponding function for every tile.")
      .def("set_chain_index", guarded(py::overload_cast<const C&>(&C::setChainIndex)), py::arg("other"), R"(
Calls the corresponding function for every tile.

:param other: the tensor to take the chain index from.
:type other: CTileTensor
)")
      .def("set_chain_index", guarded(py::overload_cast<int>(&C::setChainIndex)), py::arg("chain_index"), R"(
Calls the corresponding function for every tile.

:param chain_index: the required chain index.
:type chain_index: int
)")
      .def("adjust_chain_index", guarded(&C::adjustChainIndex), py::arg("chain_index"), R"(
Calls the corresponding function for every tile, re-encrypting first when the chain index is lower.

:param chain_index: the required chain index.
:type chain_index: int
)")
      .def("get_chain_index", &TileTensor::getChainIndex,
           "\nReturns the chain index of the tiles, which the tensor maintains equal.")
      .def("get_sub", &C::getSub, py::arg("other"), alive, "\nReturns the result of sub with other.")
      .def("get_sub_raw", &C::getSubRaw, py::arg("other"), alive, "\nReturns the result of sub_raw with other.")
      .def("get_add_plain", &C::getAddPlain, py::arg("plain"), alive, "\nReturns the result of add_plain.")
      .def("get_add_plain_raw", &C::getAddPlainRaw, py::arg("plain"), alive, "\nReturns the result of add_plain_raw.")
      .def("get_sub_plain", &C::getSubPlain, py::arg("plain"), alive, "\nReturns the result of sub_plain.")
      .def("get_sub_plain_raw", &C::getSubPlainRaw, py::arg("plain"), alive, "\nReturns the result of sub_plain_raw.")
      .def("get_multiply_plain", &C::getMultiplyPlain, py::arg("plain"), alive,
           "\nReturns the result of multiply_plain.")
      .def("get_multiply_plain_raw", &C::getMultiplyPlainRaw, py::arg("plain"), alive,
           "\nReturns the result of multiply_plain_raw.")
      .def(
          "get_add_scalar", [](const C& self, RealScalar val) { return self.getAddScalar(val.value); }, py::arg("val"),
          alive,
           "\nReturns the result of add_scalar, with unknowns not kept clear.")
      .def(
          "get_multiply_scalar", [](const C& self, RealScalar val) { return self.getMultiplyScalar(val.value); },
          py::arg("val"), alive,
           "\nReturns the result of the floating multiply_scalar.")
      .def("get_square", &C::getSquare, alive, "\nReturns the result of square.")
      .def("get_square_raw", &C::getSquareRaw, alive, "\nReturns the result of square_raw.")
      .def("get_matrix_multiplication",
           py::overload_cast<const TileTensor&, int>(&C::getMatrixMultiplication, py::const_), py::arg("other"),
           py::arg("sum_dim"), alive, matMulDoc)
      .def("get_multiply_and_sum", py::overload_cast<const C&, int>(&C::getMultiplyAndSum, py::const_),
           py::arg("other"), py::arg("sum_dim"), alive,
           "\nReturns the result of multiply_and_sum.")
      .def("get_multiply_plain_and_sum", &C::getMultiplyPlainAndSum, py::arg("other"), py::arg("sum_dim"),
           alive, "\nReturns the result of multiply_plain_and_sum.")
      .def("get_relinearize", &C::getRelinearize, alive, "\nReturns the result of relinearize on every tile.")
      .def("get_rescale", &C::getRescale, alive, "\nReturns the result of rescale on every tile.")
      .def("get_sum_over_dim", &C::getSumOverDim, py::arg("dim"), alive, "\nReturns the result of sum_over_dim.")
      .def("get_sum_tiles_over_dim", &C::getSumTilesOverDim, py::arg("dim"), alive,
           "\nReturns the result of sum_tiles_over_dim.")
      .def("get_sum_in_tiles_over_dim", &C::getSumInTilesOverDim, py::arg("dim"),
           alive,
           "\nReturns the result of sum_in_tiles_over_dim.")
      .def("get_duplicate_over_dim", &C::getDuplicateOverDim, py::arg("dim"), alive,
           "\nReturns the result of duplicate_over_dim.")
      .def("get_clear_unknowns", &C::getClearUnknowns, alive, "\nReturns the result of clear_unknowns.")
      .def("add_dim", guarded(&C::addDim), py::arg("place") = -1,
           "\nAdds a dimension of original size 1 and tile size 1 at place; -1 appends it after the last one.")
      .def("get_reduce_chain_index", &C::getReduceChainIndex, alive,
           "\nReturns the result of reduce_chain_index on every tile.")
      .def("get_set_chain_index", py::overload_cast<const C&>(&C::getSetChainIndex, py::const_), py::arg("other"),
           alive, "\nReturns the result of set_chain_index on every tile.")
      .def("get_set_chain_index", py::overload_cast<int>(&C::getSetChainIndex, py::const_), py::arg("chain_index"),
           alive, "\nReturns the result of set_chain_index on every tile.")
      .def(
          "get_convolution",
          [](const C& self, const TileTensor& filters, const TileTensor* biases, int strideRows, int strideCols) {
            // Passing None for biases arrives here as a null pointer and is handed on as such,
            // while filters is a reference, so pybind11 rejects None for it with a TypeError.
            // Taking the base type TileTensor lets each of the two be encrypted or plain
            // independently. An example of the result's layout: a 5x5 image, 3x3 filters and
            // strides of 2 give 2 rows and 2 columns, so 4 filters make T = 2*2*4 = 16, and row 1,
            // column 0, filter 3 is tile (1*2+0)*4+3 = 11.
            return self.getConvolution(filters, biases, strideRows, strideCols);
          },
          py::arg("filters"), py::arg("biases"), py::arg("stride_rows"), py::arg("stride_cols"), alive, R"(
Returns the convolution of this tensor (the image) with filters, adding biases, with the given row and
column strides and no padding. The image has shape [a/1, b/1, n/s]; the filters [c/1, d/1, e/1, *f/s]
with f >= n, at the image's chain index; the biases [1/1, 1/1, e/1, *g/s] with g >= n, one chain index
below it. The result has shape [1/1, T/1, n/s] with T = rows x columns x e: tile
(row x columns + column) x e + filter.

:param filters: the filters, encrypted or plain.
:type filters: TileTensor
:param biases: the biases, encrypted or plain, or None.
:type biases: TileTensor
:rtype: CTileTensor
:raises ValueError: for shapes, strides or chain indexes that do not fit, or filters larger than the image.
)")
      .def("get_slice", &C::getSlice, py::arg("dim"), py::arg("start_index"), py::arg("slice_depth"), alive, sliceDoc)
      .def("re_encrypt", guarded(&C::reEncrypt),
           "\nDecrypts the tensor and encrypts it again, to bring it to the top chain index. Raises ValueError, leaving\n"
           "the tensor as it was, where a slot shows that it wrapped around its modulus, as decrypt_decode_double does.");
}

} // namespace ulvarix
