// Bindings of AES transciphering: the number layouts of AES plaintext, the AES key encrypted under the
// scheme, and the module functions of the client side (blocks to encrypt) and the server side
// (decrypting AES blocks under the scheme).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/LoadEncryptedData.h"
#include "math/aes/NumberConfig.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// Every byte string that the AES functions need as a vector comes through here: the plain key, the
// IV and each encrypted block. Lengths are not checked at this point, so an empty bytes object
// gives an empty vector and a wrong size is left for the called library function to handle.
std::vector<uint8_t> bytesOf(const py::bytes& b)
{
  // The view takes its length from the Python object, not from a terminator, so zero bytes inside
  // a key or block are kept. It only borrows Python's buffer, which stays valid while b is alive;
  // the return below copies out of it.
  const std::string_view view = b;
  return std::vector<uint8_t>(view.begin(), view.end());
}

/// A copy of secret bytes that is wiped when it goes out of scope.
struct SecretBytes
{
  // The buffer must keep its size and place after construction: the destructor clears only the
  // memory that the vector holds at that moment, so growing it would leave an uncleared copy in
  // the released block.
  std::vector<uint8_t> bytes;
  // Only this copy is wiped. The Python bytes object it was made from belongs to the caller, is
  // immutable and stays as it was.
  explicit SecretBytes(const py::bytes& b) : bytes(bytesOf(b)) {}
  // Runs on a normal return and equally when an exception unwinds the scope, so a failing
  // encryption does not skip the wipe. The vector itself is destroyed after this body, so its
  // memory is still valid here.
  ~SecretBytes()
  {
    // Writes through a volatile pointer count as observable behaviour, so the compiler has to keep
    // them. Ordinary writes to memory that is about to be freed could be removed as dead stores.
    volatile uint8_t* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i)
      p[i] = 0;
  }
};

/// What a key's text form shows: its state only. The round keys are never printed, since on a
/// context that holds the secret key printing a ciphertext shows its decrypted values.
std::string describeKey(const AesKey& key)
{
  // The size and form are asked for only once the key holds something; before he_encrypt has
  // filled it, the state alone is reported.
  if (!key.isInitialized())
    return "AesKey (not encrypted yet)";
  // An initialised 128-bit key held in compressed form gives "AesKey (128-bit, compressed)", and a
  // 256-bit key held as separate round keys gives "AesKey (256-bit, expanded)".
  return "AesKey (" + std::to_string(key.getKeySize()) + "-bit, " +
         (key.isCompressed() ? "compressed" : "expanded") + ")";
}

} // namespace

// SaveableBasic must already be registered when this runs, because pybind11 looks up a class's
// base while creating the class and raises if it is unknown, which would make the module import
// fail.
void bindNumberConfig(py::module_& m)
{
  // Neither enum exports its values into the module, so Python reaches them through the class, as
  // in NumberSize.SIZE_8_BIT. pybind11 does not turn a plain int into such an enum either:
  // integer(8, ...) raises TypeError rather than being read as 8 bits.
  py::enum_<NumberSize>(m, "NumberSize")
      .value("SIZE_1_BIT", SIZE_1_BIT)
      .value("SIZE_8_BIT", SIZE_8_BIT)
      .value("SIZE_16_BIT", SIZE_16_BIT)
      .value("SIZE_32_BIT", SIZE_32_BIT);
  py::enum_<NumberSigned>(m, "NumberSigned").value("SIGNED", SIGNED).value("UNSIGNED", UNSIGNED);

  // Configurations are normally built through the static factories. The no-argument constructor
  // gives a default object, which the loading inherited from the base can then fill.
  py::class_<NumberConfig, SaveableBasic, std::shared_ptr<NumberConfig>>(
      m, "NumberConfig", "\nA class to define the configuration of a number when represented in memory.")
      .def(py::init<>())
      .def_static("bit", &NumberConfig::bit, "\nBuilds a configuration describing a 1-bit number.")
      .def_static("integer", &NumberConfig::integer, py::arg("size"), py::arg("sign"), R"(
Builds a configuration describing an integer.

:param size: the number of bits of the integer.
:type size: NumberSize
:param sign: whether the integer is signed.
:type sign: NumberSigned
:rtype: NumberConfig
)")
      .def_static("fixed_point", &NumberConfig::fixedPoint, py::arg("size"), py::arg("sign"),
                  py::arg("fractional_part_bits"), R"(
Builds a configuration describing a fraction represented in fixed point.

:param size: the number of bits of the number.
:type size: NumberSize
:param sign: whether the number is signed.
:type sign: NumberSigned
:param fractional_part_bits: the number of bits given to the fractional part.
:type fractional_part_bits: int
:rtype: NumberConfig
)")
      .def_static("floating_point", &NumberConfig::floatingPoint, py::arg("size"), R"(
Builds a configuration describing a fraction represented in floating point (16 or 32 bits).

:param size: the number of bits of the number.
:type size: NumberSize
:rtype: NumberConfig
)")
      .def(
          "get_fractional_part_bits",
          [](const NumberConfig& c, int numSlots, int integerBits) {
            // Both checks run before the library sees the values and quote the Python argument
            // names, so the caller reads num_slots and not the C++ name. A value of 1 passes and 0
            // raises ValueError; a number too large for a C++ int is already turned down by
            // pybind11's conversion with TypeError.
            if (numSlots < 1)
              throw py::value_error("num_slots must be positive, while it is " + std::to_string(numSlots));
            // Both ends are accepted: 0 and 1000 pass, while -1 and 1001 raise ValueError.
            if (integerBits < 0 || integerBits > 1000)
              throw py::value_error("integer_bits must lie from 0 to 1000, while it is " + std::to_string(integerBits));
            return c.getFractionalPartBits(numSlots, integerBits);
          },
          py::arg("num_slots"), py::arg("integer_bits"), R"(
The fractional bits a context of num_slots slots and integer_bits integer bits needs to extract the numbers
of this layout exactly after an AES decryption under HE (0 for bits). On SEAL_CKKS the fractional bits, the
integer bits and a sign bit share one prime of at most 61 bits.

:param num_slots: the context's slot count.
:type num_slots: int
:param integer_bits: the context's integer bits.
:type integer_bits: int
:rtype: int
)");
}

// Saveable, HeContext and the Verbosity enum have to be registered first. The base is looked up
// when the class is made, and the default VERBOSITY_REGULAR of to_string is converted to a Python
// object while def runs, not when the method is called.
void bindAesKey(py::module_& m)
{
  // keep_alive<1, 2> ties the context (argument 2) to the new key (argument 1), so Python cannot
  // collect the context while the key exists. The to_string defined below hides every inherited
  // overload of that name, since pybind11 does not chain a derived class's method to its parent's;
  // removing it would bring the inherited printing back.
  py::class_<AesKey, Saveable, std::shared_ptr<AesKey>>(m, "AesKey", R"(
Holds the AES secret key encrypted under the homomorphic scheme, as required to decrypt AES
ciphertexts under it.
)")
      .def(py::init([](const HeContext& he) { return std::make_shared<AesKey>(he, VERBOSITY_NONE); }), py::arg("he"),
           py::keep_alive<1, 2>(), R"(
Constructs a new AES key object for the context.

:param he: the HE context.
:type he: HeContext
)")
      .def(
          "he_encrypt",
          [](AesKey& key, const py::bytes& plainKey, std::optional<bool> compress) {
            // The copy lives until the lambda ends, so it covers whichever heEncrypt call runs and
            // is wiped even if that call throws. With compress left at None the overload without a
            // flag is used and the key picks its own form; True or False is passed on unchanged,
            // so an explicit False is not the same as leaving the argument out.
            SecretBytes plain(plainKey);
            if (compress.has_value())
              key.heEncrypt(plain.bytes, *compress);
            else
              key.heEncrypt(plain.bytes);
          },
          py::arg("plain_key"), py::arg("compress") = py::none(), R"(
Encrypts the given plain AES key under the homomorphic scheme.

:param plain_key: the AES key of 128, 192 or 256 bits (16, 24 or 32 bytes).
:type plain_key: bytes
:param compress: store the key compressed (recommended): one ciphertext of key bits, saved and held as
    such; a converter builds each round key from it under encryption when its round runs, so a server holds
    one round key at a time rather than all of them (about 15 GB at 32768 slots). The compressed form takes
    a slot per bit of every round key: 1408, 1664 or 1920 slots for 128-, 192- and 256-bit keys, so a context
    of at least 2048 slots. By default (None) the key is compressed where the context has those slots and
    expanded where it has fewer.
:type compress: Optional[bool]
:raises RuntimeError: for a key of another size.
:raises ValueError: when compress is True and the context has too few slots for the compressed form.
)")
      // The inherited printing would print the round keys, which a context holding the secret key
      // shows decrypted: the text form states the key's state only.
      .def(
          "to_string", [](const AesKey& key, Verbosity) { return describeKey(key); },
          py::arg("verbosity") = VERBOSITY_REGULAR, "\nThe key's size and state; the key bits are never shown.")
      .def("__repr__", &describeKey);
}

// The functions serve two sides. A client arranges its numbers into blocks with the second one and
// encrypts them with ordinary AES outside this module; a server passes the results to the third
// one. Both sides must use the same NumberConfig, or the bits are cut into numbers at the wrong
// places.
void bindAesFunctions(py::module_& m)
{
  m.def(
      "load_encrypted_data",
      [](const HeContext& context, const py::bytes& buf) {
        // The saved-object readers check every read against the end of input.
        std::istringstream in(static_cast<std::string>(buf), std::ios::in | std::ios::binary);
        // The stream owns its own copy of the buffer, so loading does not depend on the Python
        // object's memory, and it is a local, gone once the call returns.
        return loadEncryptedData(context, in);
      },
      py::arg("context"), py::arg("buf"), KeepsContextAlive(), R"(
Loads encrypted data from the buffer, bound to the given context.

:param context: the HE context.
:type context: HeContext
:param buf: the saved bytes.
:type buf: bytes
:rtype: EncryptedData
:raises RuntimeError: when the buffer does not hold an EncryptedData or was saved by a mismatching
    version of the library.
)");
  // The context is taken as a pointer because pybind11 passes None as a null pointer, which a
  // reference parameter could not accept. Null here means that no context was given, and the
  // checks that depend on one do not apply.
  m.def(
      "prepare_default_plain_blocks_for_aes_encryption",
      [](const std::vector<DoubleArray>& inputs, const NumberConfig& numberConfig, const HeContext* context) {
        // All arrays are converted before any block is built, and their order is kept, since it
        // decides where each number lands in the blocks.
        std::vector<std::shared_ptr<const DoubleTensor>> tensors;
        for (const auto& a : inputs)
          tensors.push_back(numpyToDoubleTensorPtr(a));
        // The result reaches Python as nested lists of ints, while the decrypting function below
        // takes bytes objects, so a caller turns each block into bytes before encrypting it.
        return prepareDefaultPlainBlocksForAesEncryption(tensors, numberConfig, context);
      },
      py::arg("inputs"), py::arg("number_config"), py::arg("context") = py::none(), R"(
Arranges the numbers of the input tensors into blocks of bytes to be encrypted under AES, in a default
arrangement that does not consider how the data will be packed and used after the AES decryption.

:param inputs: the tensors whose numbers are arranged, one after another.
:type inputs: List[numpy.ndarray[numpy.float64]]
:param number_config: how each number is written.
:type number_config: NumberConfig
:param context: the HE context the numbers will be decrypted under; when given, a layout it cannot extract
    exactly (too few fractional bits, or too few multiplication levels between bootstraps: 10 for floating
    point, 3 for integers, 4 for fixed point) and any number whose magnitude reaches 2 to its integer bits are
    refused.
:type context: Optional[HeContext]
:return: the 16-byte blocks, each a list of ints from 0 to 255.
:rtype: List[List[int]]
:raises ValueError: naming the first number that is not finite, lies outside the layout's range (it would wrap
    into another number), or, given a context, does not fit its integer bits.
:raises RuntimeError: when the layout cannot be written to bytes (NumberConfig.bit() and 16-bit floating point:
    "Number config not supported for bytes extraction"), or the context has too few fractional bits for it (the
    layout's own, and at least 26 and 12 more than the context's integer bits, which the AES rounds' cleaning of
    the bits takes) or too few levels between bootstraps.

Numbers come back from ``decrypt_default_aes_encrypted_blocks_under_fhe`` as the layout carries them:
integers and fixed point truncated toward zero to the layout's last place, and within half a unit of it; 32-bit
floating point rounded to single precision, and within half a unit of its mantissa's last place or 2^-(f - 14)
for a context of f fractional bits, whichever is larger, up to 512 slots (the chain's error grows with the slots:
1.2 bits more per doubling beyond, which the fractional bits a layout needs include too); numbers below 2^-31
travel as 0 of their sign; whatever numbers share their ciphertext, as the bits are moved into data_packing
before they are combined into numbers. This
holds for numbers below 2 to the context's integer bits, which passing the context checks: a larger number
spoils the precision of the numbers decrypted beside it.
)");
  // Nothing is returned: res is taken by reference and changed in place, so the caller's own
  // object receives the numbers. The reference parameters also mean that None for res, the key,
  // the number configuration or the packing raises TypeError before the body runs.
  m.def(
      "decrypt_default_aes_encrypted_blocks_under_fhe",
      [](EncryptedData& res, const std::vector<py::bytes>& encryptedBlocks, const AesKey& aesKey, const py::bytes& iv,
         const NumberConfig& numberConfig, const DataPacking& dataPacking) {
        // In counter mode the IV and the encrypted blocks are public values, so they are held in
        // ordinary vectors, unlike the plain key, which goes through SecretBytes.
        const std::vector<uint8_t> ivBytes = bytesOf(iv);
        std::vector<std::vector<uint8_t>> blocks;
        blocks.reserve(encryptedBlocks.size());
        // The order of the blocks must be kept, because counter mode ties each block to its
        // position: with an IV ending in 00 00 00 01, the first block belongs to counter 1 and the
        // third to counter 3. Swapping two blocks would pair each with the other's key stream and
        // yield unrelated numbers.
        for (const auto& b : encryptedBlocks)
          blocks.push_back(bytesOf(b));
        decryptDefaultAesEncryptedBlocksUnderFhe(res, blocks, aesKey, ivBytes, numberConfig, dataPacking);
      },
      py::arg("res"), py::arg("encrypted_blocks"), py::arg("aes_key"), py::arg("iv"), py::arg("number_config"),
      py::arg("data_packing"), R"(
Decrypts AES-encrypted blocks by running AES decryption under the homomorphic scheme with the encrypted
key, and appends the numbers, packed as data_packing describes, to res. Supports the counter (CTR)
mode only, and assumes the numbers were arranged into blocks by the default arrangement.

:param res: the object to populate.
:type res: EncryptedData
:param encrypted_blocks: the AES-encrypted 16-byte blocks.
:type encrypted_blocks: List[bytes]
:param aes_key: the AES key encrypted under the scheme (compressed or expanded).
:type aes_key: AesKey
:param iv: the 16-byte initialisation vector of the counter mode, ending with the counter 00 00 00 01.
:type iv: bytes
:param number_config: how the numbers are written in the blocks.
:type number_config: NumberConfig
:param data_packing: the packing wanted for the numbers.
:type data_packing: DataPacking
)");
}

} // namespace ulvarix
