// Binding of CTile, one ciphertext tile. Every member converts, calls one CTile operation and converts back.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

// Registers the Python class through which scripts hold and compute on encrypted slot vectors.
// Arguments are converted by pybind11, most members then go straight to the C++ method of the same
// purpose, and short lambdas step in where a copy, a scalar type or the context needs handling.
// Arithmetic works on the tile it is called on, while the copies and the get_ variants for
// conjugates and products build a new tile, which must be tied to its context again. Tile has to
// be registered on the interpreter before this runs, and the enum behind to_device and
// get_current_device before those are called.
void bindCTile(py::module_& m)
{
  using Complex = std::complex<double>;
  // Naming Tile as base lets a CTile be passed wherever a Tile reference is expected, as in
  // add_tile; pybind11 throws here if Tile is not yet registered, and both classes must use the
  // same kind of holder. In keep_alive<1, 2>, 1 is the new tile and 2 the he argument, so after t
  // = CTile(he); del he the context lives as long as t. A new member that returns a tile needs
  // KeepsContextAlive too. Overloads are tried in registration order, first without implicit
  // conversion and then with it, so moving a scalar overload can change which one a number
  // reaches.
  py::class_<CTile, Tile, std::shared_ptr<CTile>>(m, "CTile", R"(
An encrypted vector of numbers. Operations change the tile in place unless their name begins with get_.
Operations with a _raw suffix skip the back end's additional steps, such as relinearization and
rescaling after a multiplication.
)")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
An empty ciphertext of the context.

:param he: the context.
:type he: HeContext
)")
      .def(py::init<const CTile&>(), py::arg("src"), KeepsContextAlive(), R"(
Copy constructor: a new, independent ciphertext tile equal to src.

:param src: the tile to copy.
:type src: CTile
)")
      .def("__copy__", [](const CTile& self) { return CTile(self); }, KeepsContextAlive())
      .def(
          "__deepcopy__", [](const CTile& self, const py::dict&) { return CTile(self); }, KeepsContextAlive())
      .def("conjugate", &CTile::conjugate, "\nReplaces every slot by its complex conjugate.")
      .def("get_conjugate", &CTile::getConjugate, KeepsContextAlive(), R"(
A new tile holding the complex conjugates; this tile is unchanged.

:rtype: CTile
)")
      .def("conjugate_raw", &CTile::conjugateRaw, "\nconjugate() without the back end's additional steps.")
      .def("add", &CTile::add, py::arg("other"), "\nAdds another ciphertext slot by slot.")
      .def("add_raw", &CTile::addRaw, py::arg("other"), "\nadd() without the back end's additional steps.")
      .def("add_tile", &CTile::addTile, py::arg("other"), "\nAdds a ciphertext or a plaintext slot by slot.")
      .def("add_tile_raw", &CTile::addTileRaw, py::arg("other"),
           "\nadd_tile() without the back end's additional steps.")
      .def("sub_tile", &CTile::subTile, py::arg("other"), "\nSubtracts a ciphertext or a plaintext slot by slot.")
      .def("sub_tile_raw", &CTile::subTileRaw, py::arg("other"),
           "\nsub_tile() without the back end's additional steps.")
      .def("multiply_tile", &CTile::multiplyTile, py::arg("other"),
           "\nMultiplies by a ciphertext or a plaintext slot by slot.")
      .def("multiply_tile_raw", &CTile::multiplyTileRaw, py::arg("other"),
           "\nmultiply_tile() without relinearization and rescaling.")
      .def("multiply", &CTile::multiply, py::arg("other"), "\nMultiplies by another ciphertext slot by slot.")
      .def("multiply_raw", &CTile::multiplyRaw, py::arg("other"),
           "\nmultiply() without relinearization and rescaling.")
      .def("get_multiply", &CTile::getMultiply, py::arg("other"), KeepsContextAlive(), R"(
A new tile holding the product; this tile is unchanged.

:param other: the other factor.
:type other: CTile
:rtype: CTile
)")
      .def("sub", &CTile::sub, py::arg("other"), "\nSubtracts another ciphertext slot by slot.")
      .def("sub_raw", &CTile::subRaw, py::arg("other"), "\nsub() without the back end's additional steps.")
      .def("add_plain", &CTile::addPlain, py::arg("other"), "\nAdds a plaintext slot by slot.")
      .def("add_plain_raw", &CTile::addPlainRaw, py::arg("other"),
           "\nadd_plain() without the back end's additional steps.")
      .def("sub_plain", &CTile::subPlain, py::arg("other"), "\nSubtracts a plaintext slot by slot.")
      .def("sub_plain_raw", &CTile::subPlainRaw, py::arg("other"),
           "\nsub_plain() without the back end's additional steps.")
      .def("multiply_plain", &CTile::multiplyPlain, py::arg("other"), R"(
Multiplies by a plaintext slot by slot. A plaintext holding values whose product would pass what the
chain index holds raises ValueError, naming the bound, as a scalar too large does.
)")
      .def("multiply_plain_raw", &CTile::multiplyPlainRaw, py::arg("other"),
           "\nmultiply_plain() without rescaling.")
      .def("square", &CTile::square, "\nSquares every slot.")
      .def("square_raw", &CTile::squareRaw, "\nsquare() without relinearization and rescaling.")
      .def("rotate", &CTile::rotate, py::arg("n"), R"(
Rotates left by n slots: slot i moves to slot i - n, and the first n slots wrap around to the end.

:param n: the rotation offset; negative values rotate right.
:type n: int
)")
      .def("multiply_by_changing_scale", &CTile::multiplyByChangingScale, py::arg("factor"),
           R"(
Multiplies every slot by factor by changing only the scale the ciphertext carries (the scale is divided by
factor).

:param factor: a positive finite number; multiply by a negative number or zero with multiply_scalar.
:type factor: float
:raises ValueError: when the factor is not a positive finite number, or would take the scale past what a
    double holds; the tile is left as it was.
)")
      .def("add_scalar", py::overload_cast<const Complex&>(&CTile::addScalar), py::arg("scalar"),
           "\nAdds a number to every slot.")
      .def(
          "add_scalar", [](CTile& c, RealScalar scalar) { c.addScalar(scalar.value); }, py::arg("scalar"))
      .def(
          "add_scalar", [](CTile& c, IntegerScalar scalar) { c.addScalar(scalar.value); }, py::arg("scalar"))
      .def(
          "multiply_scalar", [](CTile& c, IntegerScalar scalar) { c.multiplyScalar(scalar.value); }, py::arg("scalar"),
           "\nMultiplies every slot by a number.")
      .def("multiply_scalar", py::overload_cast<const Complex&>(&CTile::multiplyScalar), py::arg("scalar"))
      .def(
          "multiply_scalar", [](CTile& c, RealScalar scalar) { c.multiplyScalar(scalar.value); }, py::arg("scalar"))
      .def("multiply_scalar_raw", py::overload_cast<const Complex&>(&CTile::multiplyScalarRaw), py::arg("scalar"),
           "\nmultiply_scalar() without rescaling.")
      .def(
          "multiply_scalar_raw", [](CTile& c, RealScalar scalar) { c.multiplyScalarRaw(scalar.value); },
          py::arg("scalar"))
      .def("multiply_imaginary_unit", &CTile::multiplyImaginaryUnit, "\nMultiplies every slot by i.")
      .def("nullify_imaginary_part", &CTile::nullifyImaginaryPart, "\nSets the imaginary part of every slot to 0.")
      .def("relinearize", &CTile::relinearize, "\nRelinearizes the ciphertext.")
      .def("rescale", &CTile::rescale, "\nRescales the ciphertext, lowering its chain index.")
      .def("rescale_raw", &CTile::rescaleRaw, "\nrescale() without the back end's additional steps.")
      .def("negate", &CTile::negate, "\nNegates every slot.")
      .def("inner_sum", py::overload_cast<>(&CTile::innerSum), "\nLeaves the sum of all slots in every slot.")
      .def("inner_sum", py::overload_cast<int, int, bool>(&CTile::innerSum), py::arg("rot1"), py::arg("rot2"),
           py::arg("reverse") = false, R"(
Rotates and adds with rotations rot1, 2*rot1, 4*rot1, ... while they stay below rot2.

:param rot1: the first rotation, at least 1.
:type rot1: int
:param rot2: the bound of the rotations, at least 1.
:type rot2: int
:param reverse: rotates the other way.
:type reverse: bool
)")
      .def("sum_exp_by_squaring_left_to_right", &CTile::sumExpBySquaringLeftToRight, py::arg("n"),
           R"(
Leaves in slot i the sum of slots i to i+n-1, cyclically.

:param n: the number of slots to sum, at least 1.
:type n: int
:raises ValueError: when n is below 1; the tile is left as it was.
)")
      .def("sum_exp_by_squaring_right_to_left", &CTile::sumExpBySquaringRightToLeft, py::arg("n"),
           R"(
Leaves in slot i the sum of slots i to i+n-1, cyclically.

:param n: the number of slots to sum, at least 1.
:type n: int
:raises ValueError: when n is below 1; the tile is left as it was.
)")
      .def("clear_last_n_slots", &CTile::clearLastNSlots, R"(
Sets the last n slots to 0.

:raises ValueError: when n is negative or above the slot count.
)")
      .def("bootstrap", &CTile::bootstrap, R"(
Refreshes the ciphertext and raises its chain index.

On SEAL_CKKS every input inside the context's declared range, |x| < 2^integer_part_precision, is
bootstrapped from chain index 1 (the bootstrapping minimum) or above, with an absolute error within
HeContext.get_bootstrap_error_bound(): about 2^-20 or less for values spread over their slots, measured 21 to 28
bits mean at 40/20 and 50/10 fractional/integer bits (at least 19 bits relative to the bound). At narrow scales
the error follows the scale: about 2^-(fractional bits - 14), measured from 20 to 30 fractional bits at 512
slots. A tile whose slots are all alike or take few values (a broadcast mean, a constant, alternating signs)
near 2^I puts its whole magnitude in one coefficient, where the modular reduction's cubic error reaches every
slot: about 2^(3I - 81) after two passes (4.4e-7 at 20 integer bits, 2.9e-5 at 22, 2e-3 at 24; up to 22 times
more for complex values), falling as the ninth power of the values below 2^I. That error grows eightfold with each
integer bit, so a bootstrappable context is refused at creation where 3 integer bits exceed 2 fractional bits (at
most 13 integer bits at 20 fractional, 20 at 30, 23 at 35; from 36 fractional bits the first prime's 60 bits bind
first).
At narrow scales the error also grows with the slot count: 30 fractional and 10 integer bits measured 5.6e-4 at
32768 slots.

From chain index 0 (below the minimum) no level is left to scale the values down, and a bootstrap there holds
values whose coefficients stay 2^9 below the first prime at the scale. Where the first prime is fractional plus
integer bits plus the sign's bit (from 10 integer bits, and wherever 12 more bits would pass 60) that is
|x| < 2^(integer bits - 8) on the chains measured (2^12 at 40/20, 2^10 at 42/18, 2^2 at 50/10, 2^0 at 52/8),
never less than 2^(integer bits - 9); where the first prime takes those 12 bits (fewer than 10 integer bits,
fractional plus integer bits plus 12 up to 60, such as 40/8) it is the whole declared range. Where chain index 0
does not hold the declared range, bootstrap refuses a tile there with RuntimeError before any work, with or
without the secret key, and names the bound it holds: bootstrap at chain index 1 or above, before the step that
lowers the tile to 0, or call bootstrap_bounded with that bound where the values are known to stay below it. For
a tile marked holds_complex_data the bound holds each part to half a bit less. Where chain index 0 holds less than
2^0 (2^-7 at 50 fractional bits and 1 integer bit) no bound can be given, and the chain does not bootstrap from
chain index 0 at all. The mockup and simulation contexts refuse the same tiles.

The declared range binds at every chain index: a value past it (a product or a sum that passed it at a chain
index that still holds it) comes back wrong with no error where the context lacks the secret key, and is
refused with it (also by the bootstraps automatic bootstrapping runs). Keeping it is the caller's part.

Complex values are bootstrapped as such, imaginary parts included, also where the context's bootstrap
configuration is for real data (support_complex_data False, the default): a tile takes the complex path
when it holds_complex_data (set by encoding or encrypting values with an imaginary part and by the
operations that bring one in, such as multiply_imaginary_unit or a product with a complex scalar or tile)
or, when the context holds the secret key, when its decrypted values have an imaginary part above 2^-20
of their magnitude. The complex path reduces both halves of the coefficients and takes about twice the
time of the real one. A tile bootstrapped as real data returns its real parts within the precision above
whatever imaginary part it carries (a product's or a conversion's noise, small imaginary parts left unmarked);
that imaginary part is not kept. The mark is saved with the tile (and with the tensors and models that hold it);
a tile saved by an earlier version (without a checksum) loads unmarked, and when its values are complex
and the context lacks the secret key it must be marked (holds_complex_data = True) before it is
bootstrapped, or its imaginary parts are lost.

:raises ValueError: for an input whose scale is not the context's scale for its chain index (a product
    that was not rescaled, a scale set by hand); for a product that was not relinearized.
:raises RuntimeError: when the context does not support bootstrapping; at chain index 0 where that index
    does not hold the declared range; when the context holds the secret key, for an input outside the declared
    range, past
    the noise that a narrow scale carries (up to 2^20 units of the scale, at most the bound); for complex
    values under a configuration for real data whose transforms are not by FFT layers.
)")
      .def("bootstrap_bounded", &CTile::bootstrapBounded, py::arg("bound_bits"), R"(
Bootstraps values known to lie in |x| < 2^bound_bits, a bound below the context's declared range, as bootstrap
does, in one pass where that bound leaves room under the first prime (a bound of one bit on the usual chains)
rather than the two that the declared range may take. A negative bound_bits, or one at or above the declared
integer bits, bootstraps over the declared range.

The one pass is about twice as fast and less precise than the two: at 40 fractional and 20 integer bits, values
in |x| < 2 measured a largest error of 2.9e-6 against 3.9e-7 for bootstrap at 32768 slots (128-bit security),
and 1.4e-7 against 3.4e-8 at 4096 slots (insecure): 3 to 8 times bootstrap's error, still within about 2^-18.
Where that precision matters, call bootstrap.

The bound is the caller's part, as the declared range is: every slot's real and imaginary part must stay below
2^bound_bits. A context without the secret key cannot see the values, and values past the bound come back
wrong with no error (values up to 1e5 under a bound of one bit came back about 1e5 off); such a result stays
within what its chain index holds, so no decryption can tell it either. With the secret key a value past the
bound is refused. From chain index 0 the bound must lie within what that index holds (see bootstrap): a
larger one is refused with RuntimeError before any work.

:param bound_bits: the bound's exponent.
:type bound_bits: int
:raises RuntimeError: as bootstrap; at chain index 0 for a bound past what that index holds; when the context
    holds the secret key, for a value outside the bound.
)")
      .def_property("holds_complex_data", &CTile::holdsComplexData, &CTile::setHoldsComplexData, R"(
Whether the tile may hold values with an imaginary part, which bootstrapping must keep (see bootstrap).
Set by encoding or encrypting such values and by the operations that bring an imaginary part in, kept by
the others, cleared by nullify_imaginary_part; saved with the tile (False for a tile loaded from the
form saved before checksums).
)")
      .def("to_device", &CTile::toDevice, py::arg("type"), py::arg("device_id") = 0, R"(
Moves this ciphertext to another device.

:param type: the device type.
:type type: DeviceType
:param device_id: the device index.
:type device_id: int
)")
      .def("get_current_device", &CTile::getCurrentDevice, R"(
The device type and device index of this ciphertext.

:rtype: tuple[DeviceType, int]
)")
      .def("get_size", &CTile::getSize, "\nThe number of polynomials of the ciphertext.")
      .def("is_empty", &CTile::isEmpty, "\nWhether the tile holds no encryption.")
      .def("get_estimated_memory_usage_bytes", &CTile::getEstimatedMemoryUsageBytes,
           "\nThe back end's estimate of the tile's memory, or -1 where it gives none.")
      .def(
          "get_he_context",
          [](const CTile& self) {
            // The look-up starts from the C++ context the tile refers to and yields the Python
            // object already standing for it, so a script gets back that object with its Python
            // identity and attributes instead of a second wrapper around the same context. The
            // result is a py::object that may be a null handle, which is how a context without a
            // Python counterpart shows up here.
            py::object he = findContextObject(self.getHeContext());
            // The test is for a null handle, not for Python truth: a py::object holding None or an
            // empty container would count as present. Returning the null handle would make
            // pybind11 raise a TypeError about an unconvertible return value, which says nothing
            // about the cause; the runtime_error reaches Python as a RuntimeError with this
            // message instead.
            if (!he)
              throw std::runtime_error("The context of this CTile has no Python object");
            // Returning by value hands the caller a strong reference of its own, so the context
            // object stays valid even if the tile is deleted right after the call. That is why
            // this member, unlike get_conjugate or get_multiply, carries no keep-alive policy: the
            // result is the context itself, not a new object that depends on it.
            return he;
          },
          R"(
The context of this tile, as the Python object that represents it.

:rtype: HeContext
)")
      .def("assert_correct_scale", &CTile::assertCorrectScale, py::arg("message") = "",
           py::arg("warn_epsilon") = 1e-20, py::arg("error_epsilon") = 1e-10, py::arg("fix") = true,
           py::arg("target_scale") = -1.0, R"(
Checks the tile's scale against target_scale or, when it is negative, the context's accurate scale for
the tile's chain index. Small differences print a warning; when the check passes and fix is True the
scale is set to the target.

:raises RuntimeError: when the difference is beyond error_epsilon.
)");
}

} // namespace ulvarix
