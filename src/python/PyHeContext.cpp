// Binding of the abstract HeContext, and the module functions that load contexts and ciphertext tiles.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/WipedStreamBuffers.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// Exposes the encryption context to Python and loads contexts and ciphertext tiles from bytes or
// files. A context comes from create, clone or a load function; the list form of create and clone
// return it uninitialised, ready to be initialised or loaded into. Contexts and tiles in bytes
// pass through ordinary in-memory streams, while the secret key has its own methods, which use
// wiped or borrowed memory instead. Getters of traits, public functions and the requirement return
// copies, and a loaded tile keeps its context's Python object alive.
std::istringstream inputOf(const py::bytes& buf)
{
  // The loaders check every read against the end of input, so short or foreign bytes raise.
  return std::istringstream(static_cast<std::string>(buf), std::ios::in | std::ios::binary);
}

} // namespace

// Printable has to be registered first, as the base class of HeContext. Methods that share a
// Python name, such as create and save_to_file, are told apart by their arguments, so a new
// overload must differ in the number or the types of them.
void bindHeContext(py::module_& m)
{
  // No constructor is bound, because the class is abstract: Python gets its contexts from the
  // factories and the load functions. The shared_ptr holder lets Python and C++ own one context
  // together, so it lasts until the last owner lets go.
  py::class_<HeContext, Printable, std::shared_ptr<HeContext>>(m, "HeContext", R"(
An abstract encryption context: the keys and parameters every tile, encoder and model is made on.
Objects made on a context keep its Python object alive.
)")
      .def_static(
          "create", py::overload_cast<const std::string&, const HeConfigRequirement&>(&HeContext::create),
          py::arg("context_name"), py::arg("req"), R"(
Creates a context of the back end registered under a name and initialises it.

:param context_name: the registered name, such as "SEAL_CKKS".
:type context_name: str
:param req: the configuration requirement.
:type req: HeConfigRequirement
:rtype: HeContext
:raises RuntimeError: when no back end is registered under the name.
:raises ValueError: when the back end cannot meet the requirement; the message says why and what would fit.
)")
      .def_static("create", py::overload_cast<const std::vector<std::string>&>(&HeContext::create),
                  py::arg("prioritized_context_names"), R"(
Creates an uninitialised context of the first registered name in the list.

:param prioritized_context_names: names in order of preference.
:type prioritized_context_names: list[str]
:rtype: HeContext
:raises ValueError: when none of the names is registered.
)")
      .def("clone", &HeContext::clone, R"(
A new, uninitialised context of the same type.

:rtype: HeContext
)")
      .def("init_for_generic_packing", &HeContext::initForGenericPacking, py::arg("light") = false, R"(
Initialises the context for generic packing.

:param light: asks for a lighter context with a smaller multiplication depth.
:type light: bool
)")
      .def("has_secret_key", &HeContext::hasSecretKey, "\nWhether the context holds the secret key.")
      .def("slot_count", &HeContext::slotCount, "\nThe number of slots of each ciphertext.")
      .def("get_context_id", &HeContext::getContextId, "\nThe identifier of the context's key set.")
      .def("get_top_chain_index", &HeContext::getTopChainIndex, "\nThe chain index of freshly encrypted tiles.")
      .def("get_security_level", &HeContext::getSecurityLevel, "\nThe security level in bits.")
      .def(
          "print_signature",
          [](const HeContext& he) {
            // printSignature writes to a C++ stream; collecting its text here returns it to Python
            // as a str, where the caller can print, log or compare it, instead of sending it to
            // the process's output.
            std::ostringstream out;
            he.printSignature(out);
            return out.str();
          },
          "\nA description of the context: library version, library and scheme, context id and secret key.")
      .def(
          "get_modulus_chain",
          [](const HeContext& he) {
            // The local shared_ptr holds the chain while it is converted, whatever the context
            // does with its own pointer in the meantime.
            std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
            // The pointer may be null, and dereferencing it then would be undefined behaviour.
            // That case gives an empty array of the same element type, so callers can take the
            // length or loop without testing for None.
            return chain ? vectorToNumpy(*chain) : vectorToNumpy(std::vector<uint64_t>());
          },
          R"(
The primes of the modulus chain, in chain order.

:rtype: numpy.ndarray[numpy.uint64]
)")
      .def(
          "get_traits", [](const HeContext& he) { return he.getTraits(); }, R"(
A copy of the context's traits: changing it does not change the context.

:rtype: HeTraits
)")
      .def("save_secret_key_to_file", &HeContext::saveSecretKeyToFile, py::arg("file_name"),
           py::arg("seed_only") = false, R"(
Saves the secret key into a file.

:param file_name: the file to write.
:type file_name: str
:param seed_only: saves only the seed the key is regenerated from.
:type seed_only: bool
)")
      .def("load_secret_key_from_file", &HeContext::loadSecretKeyFromFile, py::arg("file_name"),
           py::arg("seed_only") = false, R"(
Loads the secret key from a file written by save_secret_key_to_file.

:param file_name: the file to read.
:type file_name: str
:param seed_only: must match the form the key was saved in.
:type seed_only: bool
:raises RuntimeError: when the file is damaged or cut, or holds the key of another context; the context
    is then left without a key.
)")
      .def("get_num_devices_of_type", &HeContext::getNumDevicesOfType, py::arg("type"),
           "\nThe number of devices of a type.")
      .def("get_default_device", &HeContext::getDefaultDevice, R"(
The default device of new tiles.

:rtype: tuple[DeviceType, int]
)")
      .def("get_hybrid_device_utilization", &HeContext::getHybridDeviceUtilization,
           "\nWhether devices of different types are used together.")
      .def("set_default_device", &HeContext::setDefaultDevice, py::arg("type"), py::arg("device_id") = 0,
           py::arg("hybrid_utilization") = false, R"(
Sets the default device of new tiles.

:param type: the device type.
:type type: DeviceType
:param device_id: the device index.
:type device_id: int
:param hybrid_utilization: use devices of different types together; only with DEVICE_CPU.
:type hybrid_utilization: bool
)")
      .def("get_default_scale", &HeContext::getDefaultScale, "\nThe default scale of encoded values.")
      .def(
          "set_default_scale",
          [](HeContext& he, double scale) {
            // Both tests are needed. NaN compares false with everything, so scale <= 0 alone would
            // let it through, and infinity is greater than 0; isfinite stops both. 2^40 passes,
            // while 0, -1, NaN and infinity raise ValueError.
            if (!std::isfinite(scale) || scale <= 0)
              throw py::value_error("HeContext.set_default_scale - the scale " + shortNumber(scale) +
                                    " is not a positive finite number");
            // The context is changed only after the test, so a refused scale leaves the earlier
            // default in force for later encodings.
            he.setDefaultScale(scale);
          },
          py::arg("v"), R"(
Sets the default scale.

:param v: the scale, a positive finite number.
:type v: float
:raises ValueError: when it is not; the scale is left as it was.
)")
      .def("get_automatic_bootstrapping", &HeContext::getAutomaticBootstrapping,
           "\nWhether ciphertexts are bootstrapped automatically.")
      .def("set_automatic_bootstrapping", &HeContext::setAutomaticBootstrapping, py::arg("v"), R"(
Switches automatic bootstrapping: a ciphertext reaching the bootstrapping minimum (chain index 1 on
SEAL_CKKS) is bootstrapped before the next operation that needs a chain index. The values must stay
inside the declared range, |x| < 2^integer_part_precision; the result then has an absolute error within
get_bootstrap_error_bound(), about 2^-20 or less for values spread over their slots (see CTile.bootstrap).
With the secret key present, an input outside the range raises instead of returning garbage.

:raises RuntimeError: when switching it on for a context that is not bootstrappable.
)")
      .def("get_chain_index_after_bootstrapping", &HeContext::getChainIndexAfterBootstrapping, R"(
The chain index a bootstrapped ciphertext lands on.

:raises RuntimeError: when the context is not bootstrappable.
)")
      .def("get_bootstrap_error_bound", &HeContext::getBootstrapErrorBound, py::arg("complex_data") = false, R"(
A bound of the absolute error a bootstrap leaves in any value of the declared range, from the context's
requirement alone: 4 x 2^-min(20, f - 14) + u S 2^-f + 2^(I - f - 4) + c for S slots, f fractional and I
integer bits, where a chain bootstrapping in two passes (from 2 integer bits, or where the first prime is
fractional plus integer bits plus one) has u = 64 and c = 2^(3I - 79), and one bootstrapping in one pass
(0 or 1 integer bits on a first prime with 12 bits to spare) has u = 256 and c = 2^(I - 19); 0 for a context
that does not bootstrap. The statistics count it where they bootstrap.

The term c is the modular reduction's cubic error, taken on the coefficients: random values leave next to
none of it, while a tile whose slots are all alike or take few values (a broadcast mean, a constant column,
an alternating sign) near 2^I puts it in every slot. Measured (tools/bootstrap_error_by_magnitude.py) such tiles
reach 2^(3I - 81.1) (4.4e-7 at 20 integer bits, 2.9e-5 at 22, 2e-3 at 24) after two passes and 2^(I - 21.3)
after one; random values stay well below.

:param complex_data: the bound for complex values whose real and imaginary parts each stay within the range
    while their modulus passes it (up to sqrt(2) 2^I, as a sum x + i y of in-range tiles reaches; bootstrap takes
    them): their coefficients reach sqrt(2) times further, and c is 32 times (two passes) or 4 times (one pass)
    larger. Complex values within the range by their modulus keep the bound for real ones.
)")
      .def("get_min_chain_index_for_bootstrapping", &HeContext::getMinChainIndexForBootstrapping, R"(
The chain index at which a ciphertext must be bootstrapped.

:raises RuntimeError: when the context is not bootstrappable.
)")
      .def("get_signature", &HeContext::getSignature, "\nA short text identifying the context's parameters.")
      .def(
          "save_secret_key",
          [](HeContext& he, bool seedOnly) {
            // The key passes through wiped memory only, on its way to the bytes returned.
            WipedOutBuf buf;
            // The stream writes straight into buf. An ostringstream would do the same work but
            // would leave the key in ordinary freed memory. buf is declared first so that it
            // outlives the stream that points to it.
            std::ostream out(&buf);
            // seedOnly picks one of two forms, and load_secret_key has to be called with the same
            // value, since the form is given by the caller there too.
            he.saveSecretKey(out, seedOnly);
            // Pointer and length are passed together because the key is binary: a zero byte in it
            // would end a C string early. The bytes object takes its own copy here, before buf
            // goes out of scope.
            return py::bytes(buf.bytes().data(), buf.bytes().size());
          },
          py::arg("seed_only") = false, R"(
Saves the secret key into a buffer.

:param seed_only: saves only the seed the key is regenerated from.
:type seed_only: bool
:rtype: bytes
)")
      .def(
          "load_secret_key",
          [](HeContext& he, const py::bytes& buf, bool seedOnly) {
            // Read where the bytes lie, so that no copy of the key is left behind.
            char* data = nullptr;
            // Asking for the size is what allows zero bytes inside the data: without a size
            // pointer, PyBytes_AsStringAndSize raises ValueError on the first one it finds.
            Py_ssize_t size = 0;
            // On failure the call has already set a Python exception; error_already_set carries
            // that one to the caller instead of a new message. data and size may be used only
            // after this test.
            if (PyBytes_AsStringAndSize(buf.ptr(), &data, &size) != 0)
              throw py::error_already_set();
            // view borrows the memory of the bytes object and owns nothing. That holds because the
            // caller's argument keeps the object alive for the whole call and Python's bytes do
            // not change. The data must only be read, since other Python code may share the same
            // object. The cast is sound, as a successful call gives a size of 0 or more.
            MemoryInBuf view(data, static_cast<size_t>(size));
            std::istream in(&view);
            // The key goes into the existing context. A failed load can cost the context the key
            // it had, so a caller who needs that key should save it before trying another.
            he.loadSecretKey(in, seedOnly);
          },
          py::arg("buf"), py::arg("seed_only") = false, R"(
Loads the secret key from a buffer written by save_secret_key.

:param buf: the saved key.
:type buf: bytes
:param seed_only: must match the form the key was saved in.
:type seed_only: bool
:raises RuntimeError: when the buffer is damaged or cut, or holds the key of another context; the context
    is then left without a key.
)")
      .def("get_library_name", &HeContext::getLibraryName, "\nThe name of the back-end library.")
      .def("get_scheme_name", &HeContext::getSchemeName, "\nThe name of the scheme.")
      .def("save_to_file", py::overload_cast<const std::string&>(&HeContext::saveToFile, py::const_),
           py::arg("file_name"), R"(
Saves the context (never its secret key) into a file.

:param file_name: the file to write.
:type file_name: str
:return: the number of bytes written.
:rtype: int
)")
      // The keyword keeps its historical spelling: callers pass it by name.
      .def("save_to_file",
           py::overload_cast<const std::string&, const PublicFunctions&>(&HeContext::saveToFile, py::const_),
           py::arg("file_name"), py::arg("public_fuctions"), R"(
Saves the context with only the public keys that the given functions need.

:param file_name: the file to write.
:type file_name: str
:param public_fuctions: a subset of the context's public functions.
:type public_fuctions: PublicFunctions
:return: the number of bytes written.
:rtype: int
)")
      .def("load_from_file", &HeContext::loadFromFile, py::arg("file_name"), R"(
Loads a saved context into this uninitialised one.

:param file_name: the file to read.
:type file_name: str
:return: the number of bytes read.
:rtype: int
)")
      .def(
          "save_to_buffer",
          [](const HeContext& he) {
            // The whole context is built in memory: once in the stream, once in the string that
            // str() returns and once in the bytes object. For a large context the peak is
            // therefore about three times the saved size.
            std::ostringstream out(std::ios::out | std::ios::binary);
            he.save(out);
            return py::bytes(out.str());
          },
          R"(
Saves the context (never its secret key) into a buffer.

:rtype: bytes
)")
      .def(
          "save_to_buffer",
          [](const HeContext& he, const PublicFunctions& publicFunctions) {
            // The same steps as in the overload above, which pybind11 picks when no functions are
            // given. The keyword here is public_functions, while save_to_file has public_fuctions;
            // both spellings are part of the Python interface, and changing either breaks callers
            // that pass it by name.
            std::ostringstream out(std::ios::out | std::ios::binary);
            // The choice affects this saved copy only: he is const here and keeps its keys.
            // Whoever loads the bytes can run just the functions chosen now, so the set must cover
            // what the receiver needs.
            he.save(out, publicFunctions);
            return py::bytes(out.str());
          },
          py::arg("public_functions"), R"(
Saves the context with only the public keys that the given functions need.

:param public_functions: a subset of the context's public functions.
:type public_functions: PublicFunctions
:rtype: bytes
)")
      .def(
          "load_from_buffer",
          [](HeContext& he, const py::bytes& buf) {
            // inputOf copies the bytes into the stream, so the load does not depend on the Python
            // buffer. The secret key avoids this route because of that copy.
            std::istringstream in = inputOf(buf);
            // This fills the object Python already holds, so its other references see the loaded
            // context too. The object must be uninitialised and of a type that fits the saved
            // data; load_he_context needs neither.
            he.load(in);
          },
          py::arg("buf"), R"(
Loads a saved context into this uninitialised one.

:param buf: the saved context.
:type buf: bytes
)")
      .def("public_functions_supported", &HeContext::publicFunctionsSupported, py::arg("public_functions"),
           "\nWhether the context can support the given public functions.")
      .def(
          "get_public_functions", [](const HeContext& he) { return he.getPublicFunctions(); }, R"(
A copy of the public functions the context supports.

:rtype: PublicFunctions
)")
      .def(
          "get_he_config_requirement", [](const HeContext& he) { return he.getHeConfigRequirement(); }, R"(
A copy of the requirement the context was initialised with, as the context completed it.

:rtype: HeConfigRequirement
)")
      .def_static("is_registered_context", &HeContext::isRegisteredHeContext, py::arg("context_name"),
                  "\nWhether a back end is registered under the name.");
}

// These are module functions because a caller may have no object yet to load into. They are best
// registered after the context and tile classes: pybind11 writes the signatures into the
// docstrings at definition time, and an unregistered type would appear there under its C++ name.
void bindLoadFunctions(py::module_& m)
{
  // Takes the bytes of HeContext.save_to_buffer and needs no other argument, so the result carries
  // no lifetime policy. Those bytes hold no secret key; a receiver who should decrypt loads the
  // key separately, with load_secret_key.
  m.def(
      "load_he_context",
      [](const py::bytes& buf) {
        std::istringstream in = inputOf(buf);
        // The stream has a name because the loader reads from it and moves its position; a
        // temporary could not bind to a non-const reference.
        return loadHeContext(in);
      },
      py::arg("buf"), R"(
Loads a context saved by save_to_buffer, as an object of its own class.

:param buf: the saved context.
:type buf: bytes
:rtype: HeContext
)");
  // Bound without a wrapper, as a file name needs no conversion to a stream. The new context
  // depends on no other Python object, so no lifetime policy is needed here either.
  m.def("load_he_context_from_file", &loadHeContextFromFile, py::arg("file_name"), R"(
Loads a context saved by save_to_file, as an object of its own class.

:param file_name: the file to read.
:type file_name: str
:rtype: HeContext
)");
  // The loaded tile keeps the context's Python object alive.
  m.def(
      "load_ctile",
      [](HeContext& context, const py::bytes& buf) {
        // Only the tile's own data is read from the bytes; the keys and parameters come from
        // context, so the caller must have that context loaded first.
        std::istringstream in = inputOf(buf);
        // The tile refers to context after the call has returned. Without the policy below, Python
        // could collect the context while the tile is still in use, for instance when the caller
        // drops its last reference to it.
        return loadCTile(context, in);
      },
      py::arg("context"), py::arg("buf"), ResultKeepsAlive<1>(), R"(
Loads a CTile saved by save_to_buffer.

:param context: the context the tile was saved under.
:type context: HeContext
:param buf: the saved tile.
:type buf: bytes
:rtype: CTile
)");
  // The index in ResultKeepsAlive counts arguments from 1. For a module function, 1 is the first
  // argument, here the context, while for a method such as FunctionEvaluator.one_hot it is the
  // object itself. If context moves to another place in the list, the index must move with it.
  m.def("load_ctile_from_file", &loadCTileFromFile, py::arg("context"), py::arg("file_name"), ResultKeepsAlive<1>(),
        R"(
Loads a CTile saved by save_to_file.

:param context: the context the tile was saved under.
:type context: HeContext
:param file_name: the file to read.
:type file_name: str
:rtype: CTile
)");
}

} // namespace ulvarix
