// Bindings of the generic packing options, of TTEncoder (numpy arrays into tile tensors and back) and of
// the opaque DataPacking.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/GenericPackingUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"
#include "python/PyViews.h"

namespace py = pybind11;

namespace ulvarix {

// Turns numpy arrays into tile tensors, encoded or encrypted, and back, and registers the packing
// types that go with them. Input arrays pass through a DoubleTensor on their way to TTEncoder, and
// decoded values return by the same route. Bindings that return a new tile tensor build it from
// the encoder's own context and carry a keep-alive policy; encrypt and decrypt fill a tensor the
// caller passes in, so they hold a ViewGuard and finish their checks before res changes.
// bindGenericPacking has to run before bindTTEncoder, which uses a GenericPackingConfig as a
// default argument.
void bindGenericPacking(py::module_& m)
{
  // The values are not exported to the module, so Python reaches them through the enum, as in
  // GenericPackingOption.LOW_SPACE.
  py::enum_<GenericPackingOption>(m, "GenericPackingOption", "The option by which to pack data generically")
      .value("LOW_SPACE", LOW_SPACE)
      .value("SEPARATE_ELEMENTS", SEPARATE_ELEMENTS)
      .value("BATCH_PACKING", BATCH_PACKING);

  py::class_<GenericPackingConfig, std::shared_ptr<GenericPackingConfig>>(
      m, "GenericPackingConfig", "\nConfiguration by which to pack data generically.")
      .def(py::init<>())
      .def_readwrite("option", &GenericPackingConfig::option, "\nThe option by which to pack data generically.")
      .def_readwrite("batch_dim", &GenericPackingConfig::batchDim, R"(
The batch dimension, which must be provided when the option is SEPARATE_ELEMENTS or BATCH_PACKING.
)");
}

// pybind11 converts a default argument while def runs, not when the function is called, so an
// unregistered GenericPackingConfig would raise here, during import. The one object made then
// serves each call that leaves the argument out.
void bindTTEncoder(py::module_& m)
{
  // The constructor's keep_alive<1, 2> ties the context only to the encoder. A returned tensor can
  // outlive that encoder, so the bindings that create one need this policy as well.
  const KeepsContextAlive alive;
  py::class_<TTEncoder>(m, "TTEncoder", R"(
An encoder for tile tensors that can encode and/or encrypt a tensor into a tile tensor and back again.
)")
      .def(py::init([](const HeContext& he) { return TTEncoder(he, NONE); }), py::arg("he"), py::keep_alive<1, 2>(),
           R"(
A constructor from the HeContext that builds an empty object.

:param he: the context.
:type he: HeContext
)")
      // The encoder this TTEncoder owns; it keeps the TTEncoder alive.
      .def("get_encoder", &TTEncoder::getEncoder, py::return_value_policy::reference_internal, R"(
Returns the basic encoder used by the TTEncoder.

:rtype: Encoder
)")
      .def(
          "encode",
          // An empty array reaches the encoder, which names the dimension it leaves without elements.
          [](const TTEncoder& enc, const TTShape& shape, const DoubleArray& vals, int chainIndex) {
            // The tensor starts out on the encoder's context and encode fills it. An exception
            // from the conversion or the encoding leaves nothing behind for the caller.
            PTileTensor res(enc.getHeContext());
            enc.encode(res, shape, numpyToPossiblyEmptyDoubleTensor(vals), chainIndex);
            return res;
          },
          py::arg("shape"), py::arg("vals"), py::arg("chain_index") = -1, alive)
      .def(
          "decode_double", [](const TTEncoder& enc, const PTileTensor& src) {
            return doubleTensorToNumpy(enc.decodeDouble(src));
          },
          py::arg("src"))
      .def(
          "encrypt",
          [](const TTEncoder& enc, CTileTensor& res, const PTileTensor& src) {
            // Taken before any other work and held until the lambda ends, because encrypt replaces
            // the contents of res while Python may still hold views into it.
            ViewGuard guard(res);
            // A plaintext becomes a ciphertext here: its values meet the declared range as encode_encrypt's do.
            const Encoder tiles(src.getHeContext());
            // The loop covers each used tile before encrypt runs. If tile 3 of 5 is out of range,
            // the exception leaves with res untouched, which checking and encrypting tile by tile
            // could not promise.
            for (int i = 0; i < src.getNumUsedTiles(); ++i)
              tiles.requireWithinDeclaredRange(src.getTileByFlatIndex(i));
            enc.encrypt(res, src);
          },
          py::arg("res"), py::arg("src"), R"(
Encrypt. A tile holding values past the context's range, |x| >= 2^integer_part_precision (|z| for
complex values, two elements of a complex-packed dim sharing a slot), is refused with ValueError, and res is
left as it was.

:param res: the resulting CTileTensor.
:type res: CTileTensor
:param src: the input PTileTensor.
:type src: PTileTensor
)")
      .def(
          "decrypt",
          [](const TTEncoder& enc, PTileTensor& res, const CTileTensor& src) {
            ViewGuard guard(res);
            // Decrypting into a local tensor rather than into res is what leaves the caller's
            // tensor unchanged when decryption or the check after it throws.
            PTileTensor decrypted(enc.getHeContext());
            enc.decrypt(decrypted, src);
            // This has to stand between decrypt and the assignment: it needs the decrypted slots,
            // and a wrapped result must not reach res.
            enc.requireNoWrap(decrypted);
            // Assigns into the existing object, so Python names already bound to res see the new
            // plaintext.
            res = decrypted;
          },
          py::arg("res"), py::arg("src"), R"(
Decrypt. The plaintext keeps the noise the ciphertext held in its unused slots, so they come back unknown: a
product by it is refused until it is encoded anew from its values.

:raises ValueError: where a slot shows that the ciphertext wrapped around its modulus, as
    decrypt_decode_double does; res is left as it was.

:param res: the resulting PTileTensor.
:type res: PTileTensor
:param src: the input CTileTensor.
:type src: CTileTensor
)")
      .def(
          "encode_encrypt",
          [](const TTEncoder& enc, const TTShape& shape, const DoubleArray& vals, int chainIndex) {
            // The caller's values are clear here, on the client: values past the declared range are refused
            // before they reach a ciphertext, as Encoder.encode_encrypt refuses them.
            const DoubleTensor tensor = numpyToPossiblyEmptyDoubleTensor(vals);
            // Takes the same shape, tensor and chain index as encodeEncrypt below, so the values
            // judged are those that get encrypted. The array is converted once and serves both
            // calls.
            enc.requireWithinDeclaredRange(shape, tensor, chainIndex);
            CTileTensor res(enc.getHeContext());
            enc.encodeEncrypt(res, shape, tensor, chainIndex);
            return res;
          },
          py::arg("shape"), py::arg("vals"), py::arg("chain_index") = -1, alive, R"(
Encodes and encrypts vals, an array of the shape's original sizes, as a new tensor. Values past the
context's range are refused with ValueError: |x| >= 2^integer_part_precision, and, along a complex-packed
dimension, whose two elements share a slot as its real and imaginary parts, a pair whose modulus
sqrt(x^2 + y^2) reaches it.
)")
      .def(
          "encode_encrypt_generic_packing",
          [](const TTEncoder& enc, const DoubleArray& vals, const GenericPackingConfig& config) {
            CTileTensor res(enc.getHeContext());
            // No shape is passed here: the packing is left to the config. The config arrives by
            // const reference, so the shared default object is not changed by this binding.
            enc.encodeEncryptGenericPacking(res, numpyToDoubleTensor(vals), config);
            return res;
          },
          py::arg("vals"), py::arg("generic_packing_config") = GenericPackingConfig(), alive)
      .def(
          "decrypt_decode_double",
          [](const TTEncoder& enc, const CTileTensor& src) {
            return doubleTensorToNumpy(enc.decryptDecodeDouble(src));
          },
          py::arg("src"), R"(
Decrypts and decodes the used slots into an array of the shape's original sizes.

:raises ValueError: where a slot of a tile, used or not, shows that the ciphertext wrapped around its
    modulus: a slot's modulus |z| past what its chain index holds (about 2^integer_part_precision at chain
    index 0). See the README's "What decryption checks".
)")
      .def(
          "assert_equals",
          [](const TTEncoder& enc, const CTileTensor& c, const std::string& title, const DoubleArray& expected,
             double eps, bool percent) {
            return enc.assertEquals(c, title, numpyToDoubleTensor(expected), eps, percent);
          },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6, py::arg("percent") = false);
}

// Registers the type without a constructor or methods. Python can hold a DataPacking and pass it
// on, but calling the class raises TypeError. The shared_ptr holder lets C++ and Python own the
// same object.
void bindDataPacking(py::module_& m)
{
  py::class_<DataPacking, std::shared_ptr<DataPacking>>(m, "DataPacking");
}

} // namespace ulvarix
