// Bindings of the private set intersection that prepares federated learning: the client side
// (KvoPsiManager), the aggregator side (AggregatorPsiManager) and CTileTensorVector, through which a
// client hands all indicator vectors to one call. Each tensor a manager returns is made on one of its two
// contexts and keeps that context's Python object alive; so does each manager.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/psi_federated_learning/AggregatorPsiManager.h"
#include "ai/psi_federated_learning/KvoPsiManager.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"
#include "python/PyOpaqueVectors.h"
#include "python/PyVectorBinding.h"

namespace py = pybind11;

namespace ulvarix {

/// An argument of 64-bit words that must hold integers: numpy would cast floats or booleans to other words
/// (0.25 and 0.75 both to 0), turning a secret into one anyone can guess and UIDs 5.5 and 5 into one. Taken as is; integerWords checks it.
struct IntegerWords
{
  // An owned reference to the caller's object, unconverted, so its dtype, signs and item types are
  // still there when integerWords, integerIndexes or uidWords looks at it.
  py::object value;
};

/// Client ids (0 to 255), taken as is: numpy would cast 1.7, 257 and -255 to 1. clientIds checks them.
struct ClientIds
{
  // Holds whatever was passed, even something that is no sequence; clientIds judges it item by
  // item.
  py::object value;
};

/// One small unsigned integer (a client id or a UID width), taken as is: pybind11 would read True as 1.
/// byteArgument checks it.
struct ByteArgument
{
  // Stays a Python object until byteArgument runs, so a value such as 257 arrives as given and can
  // be quoted in the error.
  py::object value;
};

} // namespace ulvarix

namespace pybind11::detail {

// Lets the bound lambdas take ClientIds as a parameter. The specialisation must be visible before
// the bindings that use it, hence its place ahead of them.
template <>
struct type_caster<ulvarix::ClientIds>
{
  // The macro declares the member named value that load fills; the text is the type shown in the
  // Python signature. It checks nothing, so a list or a tuple gets through as well.
  PYBIND11_TYPE_CASTER(ulvarix::ClientIds, const_name("numpy.ndarray[numpy.uint8]"));

  // Accepts any object and ignores the convert flag. A bad argument therefore does not end in
  // pybind11's general mismatch error: the bound lambda runs, and clientIds raises an error that
  // names the parameter.
  bool load(handle src, bool)
  {
    // src is borrowed from the call, so the stored object takes a reference of its own; stealing
    // it would drop one count too many on destruction.
    value.value = reinterpret_borrow<object>(src);
    return true;
  }
};

// The same scheme for a single number: the signature shows int, yet a float or a boolean loads too
// and is left for byteArgument to refuse.
template <>
struct type_caster<ulvarix::ByteArgument>
{
  PYBIND11_TYPE_CASTER(ulvarix::ByteArgument, const_name("int"));

  // Succeeds for anything, None included; the type and range rules are applied later, where the
  // argument's name is known.
  bool load(handle src, bool)
  {
    value.value = reinterpret_borrow<object>(src);
    return true;
  }
};

// The same scheme for words. For session_nonce, which is wrapped in std::optional, the optional's
// own caster takes None first and leaves it empty, so None does not reach this load.
template <>
struct type_caster<ulvarix::IntegerWords>
{
  PYBIND11_TYPE_CASTER(ulvarix::IntegerWords, const_name("numpy.ndarray[numpy.uint64]"));

  // Nothing may be converted here: once cast to 64-bit words, 0.75 would already be 0 and no later
  // check could tell.
  bool load(handle src, bool)
  {
    value.value = reinterpret_borrow<object>(src);
    return true;
  }
};

} // namespace pybind11::detail

namespace ulvarix {

namespace {

// One 64-bit word from a Python or numpy integer: a negative one keeps its two's-complement bits.
uint64_t wordOf(py::handle item, const std::string& name)
{
  // Python's bool is a subclass of int, so PyNumber_Index would accept True and pass it on as 1;
  // this test has to come first.
  if (PyBool_Check(item.ptr()))
    throw py::type_error(name + " must hold integers (64-bit words), not booleans.");
  // PyNumber_Index takes integers and objects with __index__, and refuses a float instead of
  // truncating it. It returns a new reference, hence the steal.
  py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
  if (!value)
    throw py::error_already_set();
  // On failure this returns the largest word, which is also the right answer for 2^64 - 1. The
  // error indicator alone tells the two apart, so it is tested instead of the value.
  const unsigned long long word = PyLong_AsUnsignedLongLong(value.ptr());
  if (!PyErr_Occurred())
    return word;
  // A negative value, or one of 2^64 and above, arrives here with an OverflowError set. Without
  // the clear, the next PyErr_Occurred would see this old error even when the signed read works.
  PyErr_Clear();
  // The signed read serves -2^63 to -1, and the cast keeps the bits: -1 becomes 2^64 - 1, and -2
  // becomes 2^64 - 2.
  const long long negative = PyLong_AsLongLong(value.ptr());
  if (!PyErr_Occurred())
    return static_cast<uint64_t>(negative);
  // Neither reading fits, as with 2^64 or -2^63 - 1. The pending error is dropped so that the
  // ValueError naming the parameter takes its place.
  PyErr_Clear();
  throw py::value_error(name + " holds " + py::str(value).cast<std::string>() + ", which is no 64-bit word.");
}

/// The words of an integer array or of a list or tuple of integers (signed words keep their bits); anything
/// else raises TypeError naming the parameter.
std::vector<uint64_t> integerWords(const IntegerWords& words, const std::string& name)
{
  const py::handle obj = words.value;
  // A list of Python ints can mix words above 2^63 with smaller ones, which numpy would turn into floats.
  if ((PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) && isIntegerSequence(obj)) {
    // Each item goes through wordOf as a Python integer, so [2^63, 5] gives exactly those two
    // words, in order. The first bad item throws and no partial result is returned.
    std::vector<uint64_t> res;
    for (py::handle item : obj)
      res.push_back(wordOf(item, name));
    return res;
  }
  // asarray returns an existing array as it is and builds one from other input, so a list that did
  // not take the branch above meets the same dimension and dtype tests as an array.
  py::array array = py::module_::import("numpy").attr("asarray")(obj);
  // Nested lists or a 2-D array would be read row-major, as if one list: refused rather than guessed at.
  if (array.ndim() != 1)
    throw py::value_error(name + " must be one-dimensional, not of shape " +
                          py::str(array.attr("shape")).cast<std::string>() + ".");
  // Kind i is a signed and u an unsigned integer dtype. Booleans (b), floats (f) and object arrays
  // (O) stop here, before a cast could change their values.
  const char kind = array.dtype().kind();
  if (kind != 'i' && kind != 'u')
    throw py::type_error(name + " must be an array of integers (64-bit words), not of dtype " +
                         py::str(array.dtype()).cast<std::string>() + ": its values would be cast to other words.");
  // Only integer kinds are left, so the cast widens them without losing bits: an int8 of -1 is
  // sign-extended to 2^64 - 1, the same word wordOf gives for a Python -1.
  Uint64Array cast = Uint64Array::ensure(array);
  if (!cast)
    throw py::error_already_set();
  return numpyToUint64Vector(cast);
}

/// Indexes from an integer array or a list or tuple of integers: as integerWords, and a negative one, which
/// would wrap around to a huge word, raises ValueError naming the parameter.
std::vector<size_t> integerIndexes(const IntegerWords& words, const std::string& name)
{
  // Serves the sign test alone. integerWords gets the original object afterwards and applies its
  // own tests of dimension and dtype.
  py::object numbers = py::module_::import("numpy").attr("asarray")(words.value);
  // The kind is tested first, so the comparison runs on signed arrays alone. For [3, -1] it gives
  // [False, True], and any() leads to the error instead of an index of 2^64 - 1. An empty signed
  // array passes, as any() of nothing is false.
  if (numbers.attr("dtype").attr("kind").cast<std::string>() == "i" &&
      numbers.attr("__lt__")(0).attr("any")().cast<bool>())
    throw py::value_error(name + " must hold non-negative integers.");
  const std::vector<uint64_t> res = integerWords(words, name);
  // Converted entry by entry, because uint64_t and size_t need not be the same type; the order is
  // kept.
  return std::vector<size_t>(res.begin(), res.end());
}

/// A client id or a UID width from a Python or numpy integer: a boolean raises ValueError naming the argument,
/// a value that is no integer from 0 to 255 TypeError, as the plain uint8 argument did.
uint8_t byteArgument(const ByteArgument& arg, const std::string& name)
{
  const py::handle item = arg.value;
  // numpy's boolean is not a subclass of Python's bool, so PyBool_Check misses it and the
  // isinstance test is needed. The message then tells the number the boolean would become.
  if (PyBool_Check(item.ptr()) || py::isinstance(item, py::module_::import("numpy").attr("bool_")))
    throw py::value_error(name + " must be an integer, not the boolean " + py::repr(item).cast<std::string>() +
                          ", which would be read as " + (PyObject_IsTrue(item.ptr()) == 1 ? "1." : "0."));
  // Only what is an integer (Python int, numpy integer): a conversion would truncate np.float32(1.7),
  // Fraction(17, 2) or Decimal('1.9') to another id or width.
  py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
  // A float or a string has no __index__, which leaves value null and a Python error pending. It
  // is cleared because the error raised next, with the argument's name, replaces it.
  if (!value)
    PyErr_Clear();
  // The null test comes first, as a null value cannot be compared. The bounds are compared as
  // Python integers, so even 2^70 is judged correctly instead of overflowing a C type.
  if (!value || value < py::int_(0) || value > py::int_(255))
    throw py::type_error(name + " must be an integer from 0 to 255, not " + py::repr(item).cast<std::string>() + ".");
  // The value is between 0 and 255 by now, so neither cast can lose anything. 255 passes as well:
  // this function bounds the range and does not judge which ids may name a client.
  return static_cast<uint8_t>(value.cast<int>());
}

/// The UIDs, as integerWords reads them; a negative one, which would be read as its bit pattern (-1 as
/// 2^64 - 1), raises ValueError naming its position (the UIDs are private: messages never show them).
std::vector<uint64_t> uidWords(const IntegerWords& uids)
{
  // Runs first, so dtype and dimension errors come before any about the sign. The returned words
  // no longer show a sign, which is why the original object is examined again below.
  std::vector<uint64_t> res = integerWords(uids, "uids");
  const py::handle obj = uids.value;
  // Always throws, so control does not return to the loop or the array branch that calls it.
  // Positions count from 0.
  auto refuse = [](size_t position) {
    throw py::value_error("The UID at position " + std::to_string(position) +
                          " is negative; UIDs must be positive integers.");
  };
  // Lists and tuples are checked as Python integers, where the sign is plain whatever the other
  // items are. Through numpy, a list mixing 2^63 with small numbers could become floats and miss
  // the test for a signed dtype.
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    size_t position = 0;
    for (py::handle item : obj) {
      // An item without __index__ gives null; its error is cleared and the item passed over, since
      // such a sequence goes on to the numpy check below.
      py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
      if (!value)
        PyErr_Clear();
      else if (value < py::int_(0))
        refuse(position);
      // Advances for passed-over items too, so a reported position is the item's place in the
      // caller's sequence.
      ++position;
    }
    // A nested list was read as one array by integerWords: look at it as numpy does.
    if (isIntegerSequence(obj))
      return res;
  }
  py::module_ numpy = py::module_::import("numpy");
  py::object array = numpy.attr("asarray")(obj);
  // Only a signed dtype can hold a negative number, so unsigned arrays need no scan.
  if (array.attr("dtype").attr("kind").cast<std::string>() == "i") {
    // flatnonzero lists the positions of the negatives in ascending order, so its entry 0 is the
    // first one: for [7, -3, 9, -1] it gives [1, 3], and the error names position 1.
    py::object negative = numpy.attr("flatnonzero")(array.attr("__lt__")(0));
    if (negative.attr("size").cast<size_t>() > 0)
      refuse(negative.attr("__getitem__")(0).cast<size_t>());
  }
  return res;
}

/// The ids of a one-dimensional array, list or tuple of integers from 0 to 255; a boolean, a non-integer or an
/// integer out of that range raises ValueError naming it.
std::vector<uint8_t> clientIds(const ClientIds& ids, const std::string& name)
{
  py::module_ numpy = py::module_::import("numpy");
  // The object dtype stops numpy from casting the items to one number type: [1, 1.7] would
  // otherwise become two floats, and with a uint8 dtype a given 257 could not be told from 1.
  py::object array = numpy.attr("asarray")(ids.value, py::arg("dtype") = py::str("object"));
  // A bare number becomes an array of 0 dimensions and is refused, like a nested list that forms a
  // 2-D array. An empty list has one dimension and gives an empty result.
  if (array.attr("ndim").cast<int>() != 1)
    throw py::value_error(name + " must be one-dimensional: one client id per indicator vector.");
  std::vector<uint8_t> res;
  for (py::handle item : array) {
    // Made before the checks, so that each of the three errors below can quote the offending item.
    const std::string shown = py::repr(item).cast<std::string>();
    const std::string what = name + " holds " + shown + ", which is no client id (an integer from 0 to 255)";
    // Tested before PyNumber_Index, which would turn True into 1. numpy booleans in a list stay
    // numpy objects in the object array, hence the second test.
    if (PyBool_Check(item.ptr()) || py::isinstance(item, numpy.attr("bool_")))
      throw py::value_error(what + ": a boolean would be read as client 0 or 1.");
    py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
    if (!value) {
      // The pending Python error is cleared because a non-integer item is reported as a ValueError
      // here, not as the TypeError that PyNumber_Index sets.
      PyErr_Clear();
      throw py::value_error(what + ".");
    }
    // 257 and -255 stop here, compared as Python integers; cast to 8 bits, both would be 1.
    if (value < py::int_(0) || value > py::int_(255))
      throw py::value_error(what + ".");
    // Order and repeats are kept: ids pair with the indicator vectors by position, and an id given
    // twice is left for the manager to refuse.
    res.push_back(static_cast<uint8_t>(value.cast<int>()));
  }
  return res;
}

} // namespace

using CTileTensorVector = std::vector<CTileTensor>;

// A client's calls run in the order bound here: insert_to_hash makes its table,
// generate_indicator_vector answers the other clients' tables, multiply_indicator_vectors combines
// the vectors the aggregator rearranged, and compaction applies that product to the client's data.
void bindKvoPsiManager(py::module_& m)
{
  auto vec = bindListVector<CTileTensorVector>(m, "CTileTensorVector", "A vector (list) of CTileTensor objects.");
  // Each tensor refers to its context, so the vector has to hold the contexts of its elements. The
  // callback returns one address per tensor, with repeats when tensors share a context.
  keepVectorElementContextsAlive(vec, [](py::handle v) {
    std::vector<const HeContext*> res;
    for (const CTileTensor& t : v.cast<const CTileTensorVector&>())
      res.push_back(&t.getHeContext());
    return res;
  });

  // Attached to the four methods below that return a tensor. Without it a script could drop the
  // manager and the contexts while it still holds a result that refers to one of them.
  const KeepsContextAlive alive;
  // The constructor is a lambda, so that raw arguments can be checked under their own names before
  // a manager exists. In keep_alive, 1 is the manager and 2 and 3 are psi_he and fl_he, which it
  // goes on using in later calls.
  py::class_<KvoPsiManager>(m, "KvoPsiManager",
                            "The client side of the private set intersection of the federated-learning module.")
      .def(py::init([](const HeContext& psiHe, const HeContext& flHe, const ByteArgument& givenId,
                       const IntegerWords& uids, const DoubleArray& data, const IntegerWords& secret,
                       const ByteArgument& givenBits, std::optional<IntegerWords> nonce) {
             // The two small integers are judged before the arrays, so a wrong id or width is the
             // first error reported.
             const uint8_t kvoId = byteArgument(givenId, "kvo_id");
             const uint8_t uidBits = byteArgument(givenBits, "uid_bits");
             // None is "no nonce"; any array given, an empty one included, must hold the two words.
             std::optional<std::vector<uint64_t>> words;
             // words stays empty for None alone. An empty array becomes a vector that is present
             // with length 0, so the manager can tell it from no nonce and refuse it.
             if (nonce)
               words = integerWords(*nonce, "session_nonce");
             std::vector<uint64_t> uidList = uidWords(uids);
             // Said here: the data of no samples would be refused first, as a tensor of no elements.
             if (uidList.empty())
               throw py::value_error("A private set intersection needs at least one UID.");
             // Shape (5, 0), five samples without a feature, is caught here with its reason. Data
             // that is not two-dimensional skips this test and goes on to numpyToDoubleTensor.
             if (data.ndim() == 2 && data.shape(1) == 0)
               throw py::value_error("KvoPsiManager: the data must hold at least one feature (column) per sample.");
             // C++ leaves the order in which these arguments are evaluated open: when both data
             // and clients_secret are bad, either error may be the one raised.
             return std::make_unique<KvoPsiManager>(psiHe, flHe, kvoId, uidList, numpyToDoubleTensor(data),
                                                    integerWords(secret, "clients_secret"), uidBits, words);
           }),
           py::arg("psi_he"), py::arg("fl_he"), py::arg("kvo_id"), py::arg("uids"), py::arg("data"),
           py::arg("clients_secret"), py::arg("uid_bits") = py::int_(64), py::arg("session_nonce") = py::none(),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(), R"(
:param psi_he: the aggregator's context for the private set intersection.
:type psi_he: HeContext
:param fl_he: the aggregator's context for federated learning.
:type fl_he: HeContext
:param kvo_id: this client's unique id, an integer (Python or numpy) from 0 to 254; a boolean raises ValueError,
    and so does 255, which check values use for every client at once; any other value (a float of any type, a
    Fraction, a Decimal, an integer out of 0 to 255) TypeError.
:type kvo_id: int
:param uids: the UIDs of the client's samples, one-dimensional: an array or nested list of another number of
    dimensions raises ValueError naming its shape (it is not flattened). UIDs are positive integers: a negative one
    (which would be read as its 64-bit pattern, -1 as 2^64 - 1) raises ValueError naming its position.
:type uids: numpy.ndarray[numpy.uint64]
:param data: the samples, one row per UID, finite numbers (NaN or an infinity raises ValueError).
:type data: numpy.ndarray[numpy.float64]
:param clients_secret: two 64-bit words shared by all clients and kept from the aggregator, drawn at random
    (for example ``np.frombuffer(secrets.token_bytes(16), dtype=np.uint64)``). An array of another dtype than an
    integer one (floats, booleans) raises TypeError, two zero words ValueError.
:type clients_secret: numpy.ndarray[numpy.uint64]
:param uid_bits: the maximal width of a UID in bits, an integer (a boolean raises ValueError, a non-integer such
    as a float or Fraction TypeError). The PSI context needs a
    multiplication depth of 4 + ceil(log2(uid_bits)): 7 for 8 bits, 8 for 16, 9 for 32, 10 for 64; a shallower one raises ValueError.
:type uid_bits: int
:param session_nonce: two words every client of this session was given, like the secret, and fresh for every
    session: the pads and permutations derive from it, so no two sessions share them. Privacy requires a fresh
    nonce per session: without one, two sessions under the same clients_secret mask with the same pads. An
    array of other than two words (an empty one too) or of two zero words (the same as none) raises ValueError,
    one of a non-integer dtype TypeError.
:type session_nonce: numpy.ndarray[numpy.uint64]

Every UID is placed in the client's hash table (cuckoo hashing into at least 3 * len(uids) bins), so every
client obtains the same intersection. A UID held twice is placed once: both its samples read its one bin (the
aggregator, who re-orders by get_uids_mapping(), sees that they share it, not the UID), and both are in the
intersection or neither. A UID held more than twice raises ValueError; UID 0, which cannot be told from an
empty bin, raises ValueError; the distinct UIDs fit none of the 16 table sizes tried with a probability below
2^-96 (RuntimeError: start the session again with a fresh nonce for every client).
)")
      .def(
          "insert_to_hash",
          [](const KvoPsiManager& k) {
            // The manager writes into a tensor made by the caller, so the context is chosen here:
            // the PSI one for hash tables and the answers to them, the federated-learning one for
            // products and compacted data.
            CTileTensor out(k.getPsiHe());
            k.insertToHash(out);
            return out;
          },
          alive, R"(
The client's first step: its UIDs placed in a hash table, masked and encrypted under psi_he. The result
goes to the aggregator, which passes it to the other clients.

On the checked route, the table travels with its check value, last_message_check() right after this call,
which the other clients pass to generate_indicator_vector as table_check.

:rtype: CTileTensor
)")
      .def("last_message_check", [](const KvoPsiManager& k) { return py::bytes(k.lastMessageCheck()); }, R"(
The check value of the message this client last produced in the calling thread, to send along with it: the
table of insert_to_hash, or the answer of generate_indicator_vector given a table_check. Call it right after
the call that produced the message. The check value binds the message to the session nonce and the clients'
secret (an HMAC-SHA256 under the secret, which the aggregator lacks), to this client as its producer, to its
receiver, to the table size and UID width, to the tensor's bytes (which survive save_to_buffer and loading
unchanged) and, for an answer, to the table it answers. RuntimeError when this thread has produced no message
yet, or when its last one is an answer to a table given without table_check (that table may be another
client's: its answer gets no check value).

:rtype: bytes
)")
      .def(
          "get_uids_mapping",
          [](const KvoPsiManager& k) {
            // The mapping is a reference into the manager. It is copied element by element into
            // uint64_t, since size_t can be a distinct type even at equal width, and the array
            // handed to Python does not alias the manager's state.
            const std::vector<size_t>& mapping = k.getUidsMapping();
            return vectorToNumpy(std::vector<uint64_t>(mapping.begin(), mapping.end()));
          },
          R"(
A copy of the UID-to-bin mapping, one entry per UID in the order of uids.

:rtype: numpy.ndarray[numpy.uint64]
)")
      .def("get_num_dropped_samples", &KvoPsiManager::getNumDroppedSamples, R"(
The number of samples left out of the intersection for want of a bin: 0, since every UID is placed (the
constructor raises otherwise).

:rtype: int
)")
      .def(
          "get_uninserted_uids", [](const KvoPsiManager& k) { return vectorToNumpy(k.getUninsertedUids()); },
          R"(
The UIDs that found no bin in the hash table: empty, since every UID is placed.

:rtype: numpy.ndarray[numpy.uint64]
)")
      .def(
          "generate_indicator_vector",
          [](const KvoPsiManager& k, const ByteArgument& givenSource, const CTileTensor& table,
             const std::optional<py::bytes>& tableCheck) {
            // Checked before the output tensor is made, so a bad id is refused before any other
            // work.
            const uint8_t sourceId = byteArgument(givenSource, "source_kvo_id");
            CTileTensor out(k.getPsiHe());
            // Tests whether a check value was given, not whether it has content: empty bytes still
            // take the checked route and are refused there, instead of quietly falling back to the
            // unchecked one.
            if (tableCheck) {
              // This overload needs a place to write the answer's check value. The local string is
              // then dropped, because Python reads the value through last_message_check.
              std::string answerCheck;
              k.generateIndicatorVector(sourceId, out, answerCheck, table, std::string(*tableCheck));
            } else
              k.generateIndicatorVector(sourceId, out, table);
            return out;
          },
          py::arg("source_kvo_id"), py::arg("masked_hash_table"), py::arg("table_check") = py::none(), alive, R"(
Processes the masked hash table that another client generated, received through the aggregator; the
result goes back to the aggregator. Every bin of the result decrypts to one masked bit under flooded noise
(the client is refused on a PSI context of fewer than 36 fractional bits, whose noise would show through).
The table needs 4 + ceil(log2(uid_bits)) levels left (as it comes from insert_to_hash); fewer raise
ValueError before any work.
A client answers each source once per session: the same table again gets the same answer, a different table
from the same source raises RuntimeError (a second answer under the same pad would unmask both).
A client answers the other clients only: on either route, source_kvo_id equal to this client's own id or to 255
(which names no client), and a byte-identical copy of this client's own table under any id, raise ValueError before
any work, leaving the client as it was. A re-encrypted copy of its own table is refused on the checked route only
(it matches no check value but its own, which names this client as its producer); the unchecked route cannot tell
it from another client's table and answers it. An id that names no client of the session cannot be told on the unchecked route (no client
knows the session's ids); the checked route refuses it, since the table's check value names its producer.

Checked route: given table_check (the check value the source gave with the table), the call first verifies it and
raises ValueError, before any work and leaving the client as it was, for a check value that is empty or
malformed, another tensor's, does not verify under this client's secret and session nonce (a table of another
session or secret), or names another client than source_kvo_id or another size; last_message_check() then
gives the answer's check value. Without table_check the table is not checked: a table of another client than
source_kvo_id, or of another session, is answered, and that answer marks no bin (a wrong intersection later).

:param source_kvo_id: the id of the client that generated the table, another client's, an integer from 0 to 254
    (a boolean, this client's own id or 255 raises ValueError, a non-integer such as np.float32(0.7) or an integer
    out of 0 to 255 TypeError).
:type source_kvo_id: int
:param masked_hash_table: that client's insert_to_hash result.
:type masked_hash_table: CTileTensor
:param table_check: the table's check value, for the checked route; None (default) for the unchecked one.
:type table_check: bytes
:rtype: CTileTensor
)")
      .def(
          "multiply_indicator_vectors",
          [](const KvoPsiManager& k, const ClientIds& givenIds, const CTileTensorVector& vectors,
             const std::optional<std::vector<py::bytes>>& checks) {
            // Position i of the ids belongs to position i of the vectors and, when given, of the
            // checks, so clientIds must not sort or merge them.
            const std::vector<uint8_t> ids = clientIds(givenIds, "kvos_ids");
            CTileTensor out(k.getFlHe());
            // An empty list counts as given, so it takes the checked route and fails on its
            // length. Each bytes object becomes a std::string, which carries its length and so
            // keeps zero bytes inside a check value.
            if (checks)
              k.multiplyIndicatorVectors(out, ids, vectors, std::vector<std::string>(checks->begin(), checks->end()));
            else
              k.multiplyIndicatorVectors(out, ids, vectors);
            return out;
          },
          py::arg("kvos_ids"), py::arg("masked_indicator_vectors"), py::arg("checks") = py::none(), alive, R"(
The product of the indicator vectors that the other clients generated, encrypted under fl_he. The
result is not masked: it must not go to the aggregator. The vectors need 1 + ceil(log2(len(vectors))) levels
of fl_he; fewer raise ValueError before any work.

Checked route: given checks (the check value the aggregator gave with each vector, in the same order), the call first
raises ValueError, before any work, for a list of another length (an empty one too) or a vector whose check
value is malformed or another tensor's, does not verify under this client's secret and session nonce, was made
by another client than the id it is paired with (swapped ids or vectors), answers another client's table or
one this client did not send (one of a client that took its id), or was re-ordered by another mapping than
this client's. Without checks, only the ids are checked (below): a vector paired with the wrong id, meant for
another client or re-ordered by another mapping gives a wrong intersection, returned as success.
A missing client cannot be detected: given the vectors of fewer clients than take part, the product is the
intersection with those clients alone, returned as success; neither this client nor the check values know how
many clients the session has, so the caller must pass one vector from every other client.
What even the checked route cannot detect: the aggregator decrypts each answer and re-encrypts it itself, so a
client cannot see that a vector's content is the re-ordering of the answer its check value names. Every
misrouting between the calls of this library is caught; an aggregator that alters the content on purpose, or
runs altered code, is not. The binding to a session is as fresh as the session nonce.

:param kvos_ids: the ids of the clients that generated the vectors, in the same order: each another client's,
    once (this client's own id, 255, which names no client, or an id given twice, raises ValueError); each an
    integer from 0 to 254 (a boolean, a non-integer or an integer out of 0 to 255 raises ValueError naming it).
:type kvos_ids: numpy.ndarray[numpy.uint8]
:param masked_indicator_vectors: the rearranged indicator vectors.
:type masked_indicator_vectors: CTileTensorVector
:param checks: the vectors' check values, for the checked route; None (default) for the unchecked one.
:type checks: list[bytes]
:rtype: CTileTensor
)")
      .def(
          "compaction",
          [](const KvoPsiManager& k, const CTileTensor& finalIndicator) {
            // The rows are produced on the federated-learning context, the one the final indicator
            // is encrypted under, so training can go on from them without the PSI context.
            CTileTensor out(k.getFlHe());
            k.compaction(out, finalIndicator);
            return out;
          },
          py::arg("final_indicator_vector"), alive, R"(
This client's data under fl_he with the samples in the intersection moved to the first rows and the
other rows encryptions of zero. Compacting n samples consumes n + 1 levels of the final indicator (2 for
one sample); an indicator with fewer left raises ValueError before any work, and so does data holding a value
that the chain index where the rows end cannot hold (6.2e26 for three samples at depth 7, 40 fractional and 10
integer bits), which would wrap around its modulus and turn every row into noise.

Precision: the rows are approximate. For n samples of w features, fl_he of S slots and F fractional bits,
every element of the rows errs by at most

    (max|X| + 1/16) * S * (32 * (n + 1) + 64 * sqrt((n + 1) * P)) * 2^-F

with max|X| the largest magnitude in the data and P the smallest power of two at or above w (at most S): a
part relative to the data and an absolute floor that does not shrink with them (scale data far below 1 up
first). The error grows with the slots, the samples and the features; over repeated runs (512 to 16384 slots,
20 to 40 bits, 1 to 24 samples, 1 to more than S features, magnitudes 1e-4 to 300) the worst seen stayed below
half of the bound, and few features stay well inside it (3 samples of 2 features at 8192 slots and 40 bits:
5e-8 of max|X|, bound 2.5e-6). Below 25 bits the rows are coarse; round or compare them with that error in
mind.

:param final_indicator_vector: the product from multiply_indicator_vectors.
:type final_indicator_vector: CTileTensor
:rtype: CTileTensor
)")
      .def("set_verbosity", &KvoPsiManager::setVerbosity, py::arg("verbosity"),
           "\nSets the level at which the manager prints its progress.")
      .def("get_verbosity", &KvoPsiManager::getVerbosity, "\nThe current verbosity level.");
}

// The aggregator's part lies between two client steps: it takes an answer made by
// generate_indicator_vector and returns the vector that another client passes to
// multiply_indicator_vectors.
void bindAggregatorPsiManager(py::module_& m)
{
  // The constructor needs no argument checks and is bound directly. As for the client, the manager
  // holds both contexts, arguments 2 and 3, for as long as it lives.
  py::class_<AggregatorPsiManager>(m, "AggregatorPsiManager",
                                   "The aggregator side of the private set intersection of the federated-learning "
                                   "module.")
      .def(py::init<const HeContext&, const HeContext&>(), py::arg("psi_he"), py::arg("fl_he"),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(), R"(
:param psi_he: the context of the private set intersection.
:type psi_he: HeContext
:param fl_he: the context of federated learning.
:type fl_he: HeContext
)")
      .def(
          "rearrange_indicator_vector",
          [](const AggregatorPsiManager& a, const CTileTensor& indicator, const IntegerWords& mapping,
             const std::optional<py::bytes>& indicatorCheck) {
            // A float index would be truncated to another bin, silently: the mapping must hold integers.
            const std::vector<size_t> bins = integerIndexes(mapping, "mapping");
            // The vector changes context here: the indicator comes in under psi_he, and the result
            // is made under fl_he, where multiply_indicator_vectors expects it.
            CTileTensor out(a.getFlHe());
            // As on the client side, presence decides the route, so empty bytes are checked and
            // refused rather than treated as no check value.
            if (indicatorCheck) {
              // Receives the result's check value, which the overload must write somewhere; the
              // caller gets it from last_message_check, in the same thread and before the next
              // rearrangement there replaces it.
              std::string check;
              a.rearrangeIndicatorVector(out, check, indicator, std::string(*indicatorCheck), bins);
            } else
              a.rearrangeIndicatorVector(out, indicator, bins);
            return out;
          },
          py::arg("indicator_vector"), py::arg("mapping"), py::arg("indicator_check") = py::none(),
          KeepsContextAlive(), R"(
Rearranges an indicator vector by the mapping that the first client sent (get_uids_mapping). Each bin
is rounded to the bit it encodes; a bin that does not round to 0 or 1 raises RuntimeError, and a tensor
that is not of the shape [bins, 1] of an indicator (a hash table, for instance) ValueError.

Checked route: given indicator_check (the check value the producing client gave with the answer), the call first
raises ValueError, before any work, for a check value that is empty or malformed, another tensor's, or of
another table size (the aggregator lacks the clients' secret: the receiving client verifies the rest);
last_message_check() then gives the result's check value, which carries the answer's, the digest of the
mapping and that of the result, so that the receiving client refuses a vector meant for another client, paired
with another id, or re-ordered by another mapping. Without indicator_check nothing is checked and the result
has no check value.

:param indicator_vector: the indicator vector.
:type indicator_vector: CTileTensor
:param mapping: the UID-to-bin mapping, a one-dimensional array (or list) of non-negative integers: an array of
    floats, complex numbers or booleans raises TypeError, a negative entry, one past the indicator's bins or
    another number of dimensions ValueError.
:type mapping: numpy.ndarray[numpy.uint64]
:param indicator_check: the answer's check value, for the checked route; None (default) for the unchecked one.
:type indicator_check: bytes
:rtype: CTileTensor
)")
      .def("last_message_check", [](const AggregatorPsiManager& a) { return py::bytes(a.lastMessageCheck()); }, R"(
The check value of the vector this aggregator last rearranged in the calling thread given an indicator_check,
to send along with it to the receiving client; call it right after that call. RuntimeError when this thread has
rearranged no vector yet, or its last one without indicator_check.

:rtype: bytes
)")
      .def("set_verbosity", &AggregatorPsiManager::setVerbosity, py::arg("verbosity"), "\nSets the verbosity level.")
      .def("get_verbosity", &AggregatorPsiManager::getVerbosity, "\nThe current verbosity level.");
}

} // namespace ulvarix
