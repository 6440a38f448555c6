// Test-only companion module of the Python tests: small library objects bound on top of the shipped
// module's base classes, so that persistence, storages, list vectors and conversions can be exercised
// before the library's own classes of those kinds are bound.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <map>
#include <vector>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableTestObject.h"
#include "hebase/utils/Storage.h"
#include "python/PyConversions.h"
#include "python/PyVectorBinding.h"

namespace ulvarix {

// The vectors bound here print their items as the shipped module's reprs do (which hide decrypted values): the
// function lives in that module, so its repr is called through Python.
std::string printableRepr(const Printable& p)
{
  return pybind11::repr(pybind11::cast(&p, pybind11::return_value_policy::reference)).cast<std::string>();
}

/// A printable element of a list vector: copyable, not comparable.
struct TestItem : public Printable
{
  int value = 0;
  explicit TestItem(int v = 0) : value(v) {}
  void debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const override
  {
    out << "TestItem(" << value << ")";
  }
};

/// A value record saved without a header.
struct TestRecord : public SaveableBasic
{
  int32_t number = 0;
  std::string text;
  std::streamoff save(std::ostream& out) const override
  {
    std::streamoff start = out.tellp();
    BinIoUtils::writeInt32(out, number);
    BinIoUtils::writeString(out, text);
    return static_cast<std::streamoff>(out.tellp()) - start;
  }
  std::streamoff load(std::istream& in) override
  {
    std::streamoff start = in.tellg();
    number = BinIoUtils::readInt32(in);
    text = BinIoUtils::readString(in, 1000);
    return static_cast<std::streamoff>(in.tellg()) - start;
  }
};

} // namespace ulvarix

PYBIND11_MAKE_OPAQUE(std::vector<ulvarix::TestItem>)

namespace py = pybind11;
using namespace ulvarix;

namespace ulvarix {
void bindAesTestSupport(py::module_& m);
}

PYBIND11_MODULE(_pyulvarix_testsupport, m)
{
  py::module_::import("_pyulvarix_cppwrappers");

  py::class_<TestItem, Printable, std::shared_ptr<TestItem>>(m, "TestItem")
      .def(py::init<int>(), py::arg("value") = 0)
      .def_readwrite("value", &TestItem::value);
  bindListVector<std::vector<TestItem>>(m, "TestItemVector", "A vector (list) of TestItem objects.");

  py::class_<TestRecord, SaveableBasic, std::shared_ptr<TestRecord>>(m, "TestRecord")
      .def(py::init<>())
      .def_readwrite("number", &TestRecord::number)
      .def_readwrite("text", &TestRecord::text);

  py::class_<SaveableTestObject, Saveable, std::shared_ptr<SaveableTestObject>>(m, "TestSaveable")
      .def(py::init([](int32_t value, bool allowsStorage, int32_t contextId, const std::string& className) {
             auto obj = std::make_shared<SaveableTestObject>();
             obj->value = value;
             obj->storageAllowed = allowsStorage;
             obj->contextId = contextId;
             obj->className = className;
             return obj;
           }),
           py::arg("value") = 0, py::arg("allows_storage") = false, py::arg("context_id") = -1,
           py::arg("class_name") = "SaveableTestObject")
      .def_readwrite("value", &SaveableTestObject::value)
      .def_readwrite("metadata", &SaveableTestObject::metadata);

  bindAesTestSupport(m);

  m.def("to_double_list", &numpyToDoubleVector, py::arg("array"));
  m.def("to_int_list", &numpyToIntVector, py::arg("array"));
  m.def("to_complex_list", &numpyToComplexVector, py::arg("array"));
  m.def(
      "double_roundtrip", [](const DoubleArray& a) { return vectorToNumpy(numpyToDoubleVector(a)); },
      py::arg("array"));

  // Saves as a library thread would: without the interpreter lock.
  m.def("save_without_interpreter_lock", [](Storage& storage, Saveable& obj, const std::string& name) {
    py::gil_scoped_release unlocked;
    storage.save(obj, name);
  });

  // A runtime_error with an invalid_argument nested in it, each with the given bytes as message.
  m.def("throw_nested", [](const py::bytes& outer, const py::bytes& inner) {
    try {
      throw std::invalid_argument(std::string(inner));
    } catch (...) {
      std::throw_with_nested(std::runtime_error(std::string(outer)));
    }
  });
  // Throws the named C++ exception, to check how the standard translation maps each kind; the first
  // form with the given bytes as message.
  m.def("throw_cpp", [](const std::string& kind, const py::bytes& message) {
    const std::string text(message);
    if (kind == "invalid_argument")
      throw std::invalid_argument(text);
    if (kind == "out_of_range")
      throw std::out_of_range(text);
    if (kind == "runtime_error")
      throw std::runtime_error(text);
    if (kind == "index_error")
      throw py::index_error(text);
    static std::string kept; // a thrown C string must outlive the unwinding
    kept = text;
    throw kept.c_str();
  });
  m.def("throw_cpp", [](const std::string& kind) {
    if (kind == "invalid_argument")
      throw std::invalid_argument("bad argument");
    if (kind == "domain_error")
      throw std::domain_error("bad domain");
    if (kind == "length_error")
      throw std::length_error("bad length");
    if (kind == "range_error")
      throw std::range_error("bad range");
    if (kind == "out_of_range")
      throw std::out_of_range("bad index");
    if (kind == "overflow_error")
      throw std::overflow_error("too large");
    if (kind == "bad_alloc")
      throw std::bad_alloc();
    if (kind == "runtime_error")
      throw std::runtime_error("bad state");
    if (kind == "assert_error")
      always_assert_fail("1 == 2", "file.cpp", 7, "f");
    if (kind == "vector_at")
      return std::vector<int>(2).at(5);
    if (kind == "map_at")
      return std::map<int, int>().at(1);
    if (kind == "c_string")
      throw "bare message";
    throw 42;
    return 0;
  });
}
