// Binding of Encoder: numbers into single tiles and back.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

using Complex = std::complex<double>;

// The caller's values as the encoder checks them against the declared range.
std::vector<int> asList(const IntegerScalar& v) { return {v.value}; }
// The scalar overloads build a one-element vector by value, so 2.5 becomes {2.5}. That temporary
// lives until the range check it is passed to has returned.
std::vector<double> asList(const RealScalar& v) { return {v.value}; }
// Complex has no wrapper type here, so the argument itself is the element.
std::vector<Complex> asList(const Complex& v) { return {v}; }
// The list overloads return a reference to the caller's own storage and copy nothing. The
// reference is valid only while the argument lives, which holds in encodeEncryptTile, where the
// value outlasts the check.
const std::vector<int>& asList(const IntegerList& v) { return v.values; }
const std::vector<double>& asList(const RealList& v) { return v.values; }
// A complex list is already the vector the check wants and is handed back as it is. With this
// overload, each type encodeEncryptTile is instantiated with has a match.
const std::vector<Complex>& asList(const std::vector<Complex>& v) { return v; }

// A new plaintext on the encoder's context holding value(s). A plaintext is an operand the caller keeps in clear
// (a factor of 1e9 at a chain index that holds the product is taken): only what fits its chain index bounds it.
template <typename T>
PTile encodeTile(const Encoder& enc, const T& value, int chainIndex)
{
  // The tile is created on the encoder's context, so the plaintext and the encoder that fills it
  // share one set of parameters.
  PTile res(enc.getHeContext());
  // No declared-range check precedes this call, in contrast to encodeEncryptTile. The chain index
  // is passed on untouched, including the default -1 that the bindings supply.
  enc.encode(res, value, chainIndex);
  // Returned by value, so Python owns a new tile that can outlive the encoder. That is why the
  // bindings add KeepsContextAlive to this function.
  return res;
}

// The caller's values are clear here, on the client: values past the declared range are refused before they
// reach a ciphertext.
template <typename T>
CTile encodeEncryptTile(const Encoder& enc, const T& value, int chainIndex)
{
  // This has to come before the encryption: it throws on a refused value, so no ciphertext is made
  // from it. asList is chosen by T, which lets one template serve scalars and lists; the chain
  // index goes along because the check takes it as well.
  enc.requireWithinDeclaredRange(asList(value), chainIndex);
  CTile res(enc.getHeContext());
  // Receives the original value and not the list built for the check, so the encoder can still
  // tell a scalar, which fills every slot, from a list, which fills the first slots.
  enc.encodeEncrypt(res, value, chainIndex);
  return res;
}

// Attached to the first encode overload only. pybind11 joins the overloads of a name into one
// docstring, so passing it to each of them would repeat the text.
const char* const encodeDoc = R"(
Encodes a number into every slot, or a list of numbers into the first slots (zeros after), as a new
plaintext. A plaintext is an operand kept in clear: it takes any value its chain index holds
(encode_encrypt and encrypt_tile refuse values past the context's range).

:param chain_index: the chain index of the plaintext; -1 for the context's top chain index.
:type chain_index: int
:rtype: PTile
)";

// The modulus rule matters for complex input: 768+768j has both parts below 1024, yet its modulus
// is about 1086, so it is refused when the limit is 2^10. Like encodeDoc, this text goes with the
// first overload alone.
const char* const encodeEncryptDoc = R"(
Encodes and encrypts a number into every slot, or a list of numbers into the first slots (zeros
after), as a new ciphertext. Values past the context's range, |x| >= 2^integer_part_precision (for a
complex value its modulus |z|: 768+768j passes 2^10), are refused with ValueError.

:param chain_index: the chain index of the ciphertext; -1 for the context's top chain index.
:type chain_index: int
:rtype: CTile
)";

// Shared by the integer, real and complex forms of assert_equals and registered with the integer
// one. The wording stays neutral about the element type for that reason.
const char* const assertEqualsDoc = R"(
Compares the decrypted tile with expected values, slot by slot.

:param c: the tile to check.
:type c: CTile
:param title: names the comparison in the report.
:type title: str
:param expected_vals: the expected values, read flattened in row-major order.
:type expected_vals: numpy.ndarray
:param eps: the largest allowed difference.
:type eps: float
:param percent: compares relative differences instead of absolute ones.
:type percent: bool
:return: the largest absolute difference.
:rtype: float
:raises RuntimeError: when a slot differs by more than eps.
)";

} // namespace

// pybind11 tries the overloads of a name in registration order, first without implicit conversions
// and then with them. The encode, encode_encrypt and assert_equals groups therefore run from
// integer through real to complex, with scalars ahead of lists in the first two. Moving a wider
// type forward could make it take values meant for a narrower one, so a new overload has to be
// placed with care.
void bindEncoder(py::module_& m)
{
  // Two lifetimes are handled separately. keep_alive<1, 2> ties the context to the encoder, which
  // is built from a reference to it. KeepsContextAlive is put on the methods that return a new
  // tile, because that tile may still be in use after the encoder is gone. Methods that return
  // arrays or numbers need neither.
  py::class_<Encoder>(m, "Encoder", R"(
Encodes numbers into plaintext tiles, encrypts them into ciphertext tiles, and decrypts and decodes
tiles back into numpy arrays.
)")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
:param he: the context to encode and encrypt with.
:type he: HeContext
)")
      .def("set_default_device", &Encoder::setDefaultDevice, py::arg("type"), py::arg("device_id") = 0,
           "\nSets the device of the tiles this encoder makes.")
      .def("get_default_device", &Encoder::getDefaultDevice, R"(
The device of the tiles this encoder makes.

:rtype: tuple[DeviceType, int]
)")
      .def("set_default_scale", &Encoder::setDefaultScale, py::arg("scale"), R"(
Sets the scale used in encoding.

:param scale: the scale, a positive finite number.
:type scale: float
:raises ValueError: when it is not; the encoder keeps its scale.
)")
      .def("get_default_scale", &Encoder::getDefaultScale, py::arg("chain_index"),
           "\nThe scale used in encoding at a chain index.")
      .def("restore_default_scale", &Encoder::restoreDefaultScale, "\nReturns to the context's default scale.")
      .def("set_decrypt_added_noise_enabled", &Encoder::setDecryptAddedNoiseEnabled, py::arg("val"),
           "\nSwitches the noise added to decrypted values.")
      .def("get_decrypt_added_noise_enabled", &Encoder::getDecryptAddedNoiseEnabled,
           "\nWhether noise is added to decrypted values.")
      .def("set_decrypt_added_noise_precision", &Encoder::setDecryptAddedNoisePrecision,
           "\nSets the precision, in bits, of the noise added to decrypted values.")
      .def("get_decrypt_added_noise_precision", &Encoder::getDecryptAddedNoisePrecision,
           "\nThe precision, in bits, of the noise added to decrypted values.")
      .def("encode", &encodeTile<IntegerScalar>, py::arg("val"), py::arg("chain_index") = -1, KeepsContextAlive(),
           encodeDoc)
      .def("encode", &encodeTile<RealScalar>, py::arg("val"), py::arg("chain_index") = -1, KeepsContextAlive())
      .def("encode", &encodeTile<Complex>, py::arg("val"), py::arg("chain_index") = -1, KeepsContextAlive())
      .def("encode", &encodeTile<IntegerList>, py::arg("val"), py::arg("chain_index") = -1,
           KeepsContextAlive())
      .def("encode", &encodeTile<RealList>, py::arg("vals"), py::arg("chain_index") = -1,
           KeepsContextAlive())
      .def("encode", &encodeTile<std::vector<Complex>>, py::arg("vals"), py::arg("chain_index") = -1,
           KeepsContextAlive())
      .def(
          "decode_int", [](const Encoder& enc, const PTile& src) { return vectorToNumpy(enc.decodeInt(src)); },
          py::arg("src"), "\nDecodes a plaintext into an int32 array, one value per slot.")
      .def(
          "decode_double", [](const Encoder& enc, const PTile& src) { return vectorToNumpy(enc.decodeDouble(src)); },
          py::arg("src"), "\nDecodes a plaintext into a float64 array, one value per slot.")
      .def(
          "decode_complex",
          [](const Encoder& enc, const PTile& src) { return vectorToNumpy(enc.decodeComplex(src)); }, py::arg("src"),
          "\nDecodes a plaintext into a complex128 array, one value per slot.")
      .def("encode_encrypt", &encodeEncryptTile<IntegerScalar>, py::arg("val"), py::arg("chain_index") = -1,
           KeepsContextAlive(), encodeEncryptDoc)
      .def("encode_encrypt", &encodeEncryptTile<RealScalar>, py::arg("val"), py::arg("chain_index") = -1,
           KeepsContextAlive())
      .def("encode_encrypt", &encodeEncryptTile<Complex>, py::arg("val"), py::arg("chain_index") = -1,
           KeepsContextAlive())
      .def("encode_encrypt", &encodeEncryptTile<IntegerList>, py::arg("vals"), py::arg("chain_index") = -1,
           KeepsContextAlive())
      .def("encode_encrypt", &encodeEncryptTile<RealList>, py::arg("vals"), py::arg("chain_index") = -1,
           KeepsContextAlive())
      .def("encode_encrypt", &encodeEncryptTile<std::vector<Complex>>, py::arg("vals"), py::arg("chain_index") = -1,
           KeepsContextAlive())
      .def(
          "encrypt_tile",
          [](const Encoder& enc, const Tile& src) {
            // A plaintext becomes a ciphertext here: its values meet the declared range as encode_encrypt's do.
            if (const auto* plain = dynamic_cast<const PTile*>(&src))
              enc.requireWithinDeclaredRange(*plain);
            // A CTile gets here without a range check: the dynamic_cast yields null for it, and
            // its values are not readable without decrypting. A refused PTile has already thrown,
            // before any result tile exists.
            CTile res(enc.getHeContext());
            // Writes into the new tile and takes the source as const, so the caller's tile stays
            // as it was whether it is encrypted or copied.
            enc.encryptTile(res, src);
            return res;
          },
          py::arg("src"), KeepsContextAlive(), R"(
A new ciphertext from a tile: a PTile is encrypted, a CTile copied. A PTile holding values past the
context's range, |x| >= 2^integer_part_precision (|z| for complex values), is refused with ValueError.

:param src: the tile.
:type src: Tile
:rtype: CTile
)")
      .def(
          "decrypt_decode_tile_double",
          [](const Encoder& enc, const Tile& src) { return vectorToNumpy(enc.decryptDecodeTileDouble(src)); },
          py::arg("src"), "\nDecrypts (for a CTile) and decodes a tile into a float64 array.")
      .def(
          "decrypt_decode_double",
          [](const Encoder& enc, const CTile& ctxt) { return vectorToNumpy(enc.decryptDecodeDouble(ctxt)); },
          py::arg("ctxt"), R"(
Decrypts and decodes a ciphertext into a float64 array, one value per slot.

:raises ValueError: where a slot shows that the ciphertext wrapped around its modulus: a modulus |z|
    past what its chain index holds (about 2^integer_part_precision at chain index 0). So do
    decrypt_decode_int and decrypt_decode_complex.
)")
      .def(
          "decrypt_decode_int",
          [](const Encoder& enc, const CTile& ctxt) { return vectorToNumpy(enc.decryptDecodeInt(ctxt)); },
          py::arg("ctxt"), "\nDecrypts and decodes a ciphertext into an int32 array, one value per slot.")
      .def(
          "decrypt_decode_complex",
          [](const Encoder& enc, const CTile& ctxt) { return vectorToNumpy(enc.decryptDecodeComplexChecked(ctxt)); },
          py::arg("ctxt"), "\nDecrypts and decodes a ciphertext into a complex128 array, one value per slot.")
      .def(
          "print_error_stats",
          [](const Encoder& enc, CTile& actual, const DoubleArray& expected, bool asCsv) {
            // The statistics are written to a C++ stream. Collecting them in a string gives Python
            // a str to print or log, instead of output that would bypass sys.stdout.
            std::ostringstream out;
            // The expected array is flattened before the comparison, so its shape does not matter,
            // only its row-major order: a [2, 4] array supplies slots 0 to 3 from its first row
            // and 4 to 7 from its second.
            enc.printErrorStats(actual, numpyToDoubleVector(expected), out, asCsv);
            return out.str();
          },
          py::arg("actual_c"), py::arg("expected_z"), py::arg("as_csv") = false, R"(
Statistics of the difference between the decrypted tile and the expected values.

:param actual_c: the tile to check.
:type actual_c: CTile
:param expected_z: at least one expected value per slot, read flattened in row-major order.
:type expected_z: numpy.ndarray[numpy.float64]
:param as_csv: one comma-separated line instead of a report.
:type as_csv: bool
:rtype: str
)")
      .def(
          "assert_equals",
          [](const Encoder& enc, const CTile& c, const std::string& title, const IntArray& expected, double eps,
             bool percent) { return enc.assertEquals(c, title, numpyToIntVector(expected), eps, percent); },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6, py::arg("percent") = false,
          assertEqualsDoc)
      .def(
          "assert_equals",
          [](const Encoder& enc, const CTile& c, const std::string& title, const DoubleArray& expected, double eps,
             bool percent) { return enc.assertEquals(c, title, numpyToDoubleVector(expected), eps, percent); },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6, py::arg("percent") = false)
      .def(
          "assert_equals",
          [](const Encoder& enc, const CTile& c, const std::string& title, const ComplexArray& expected, double eps,
             bool percent) { return enc.assertEquals(c, title, numpyToComplexVector(expected), eps, percent); },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6, py::arg("percent") = false);
}

} // namespace ulvarix
