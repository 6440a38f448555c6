#include "python/PyConversions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

namespace ulvarix {

namespace {

// The argument type guarantees C-contiguous data, so element k of the buffer is the k-th in row-major order.
template <typename T, int Flags>
std::vector<T> contiguousToVector(const pybind11::array_t<T, Flags>& array)
{
  const pybind11::ssize_t count = array.size();
  if (count == 0)
    return {};
  const T* data = array.data();
  return std::vector<T>(data, data + count);
}

std::vector<int> tensorShapeOf(const DoubleArray& array, bool keepEmpty = false)
{
  std::vector<int> shape;
  shape.reserve(static_cast<size_t>(array.ndim()));
  for (pybind11::ssize_t d = 0; d < array.ndim(); ++d) {
    const pybind11::ssize_t extent = array.shape(d);
    // Narrowing silently would give a tensor of another shape than the array's.
    if (extent > std::numeric_limits<int>::max())
      throw std::invalid_argument("Array extent " + std::to_string(extent) + " of dimension " + std::to_string(d) +
                                  " is too large for a tensor");
    shape.push_back(static_cast<int>(extent));
  }
  for (size_t d = 0; d < shape.size() && !keepEmpty; ++d)
    if (shape[d] == 0)
      throw std::invalid_argument("The array holds no elements: its dimension " + std::to_string(d) +
                                  " is empty (shape " + vectorToString(shape) +
                                  "), while a tensor holds at least one element along every dimension");
  return shape;
}

} // namespace

DoubleTensor numpyToDoubleTensor(const DoubleArray& array)
{
  DoubleTensor res(tensorShapeOf(array));
  res.init(contiguousToVector(array), false);
  return res;
}

DoubleTensor numpyToPossiblyEmptyDoubleTensor(const DoubleArray& array)
{
  // A tensor of one empty dimension exists, and the tile-tensor encoder names its fault; one of more dimensions
  // cannot be made, and the conversion names the empty one.
  DoubleTensor res(tensorShapeOf(array, array.ndim() <= 1));
  res.init(contiguousToVector(array), false);
  return res;
}

std::shared_ptr<DoubleTensor> numpyToDoubleTensorPtr(const DoubleArray& array)
{
  auto res = std::make_shared<DoubleTensor>(tensorShapeOf(array));
  res->init(contiguousToVector(array), false);
  return res;
}

pybind11::array_t<double> doubleTensorToNumpy(const DoubleTensor& tensor)
{
  const std::vector<int> shape = tensor.getShape();
  const std::vector<double> values = tensor.getFlattened(false);
  std::vector<pybind11::ssize_t> extents(shape.begin(), shape.end());
  // Without a base object numpy copies the values into a buffer the array owns.
  pybind11::array_t<double> res(extents);
  if (!values.empty())
    std::copy(values.begin(), values.end(), res.mutable_data());
  return res;
}

bool isIntegerValue(pybind11::handle obj)
{
  if (PyLong_Check(obj.ptr()))
    return true;
  // numpy integer scalars and 0-d arrays offer __index__; floating ones do not.
  return !PyFloat_Check(obj.ptr()) && PyIndex_Check(obj.ptr());
}

bool isBooleanValue(pybind11::handle obj)
{
  if (PyBool_Check(obj.ptr()))
    return true;
  // numpy bool scalars and 0-d arrays: read by kind, without importing numpy for a plain int.
  if (!pybind11::hasattr(obj, "dtype") || !pybind11::hasattr(obj, "ndim"))
    return false;
  try {
    return pybind11::cast<int>(obj.attr("ndim")) == 0 &&
           pybind11::cast<std::string>(obj.attr("dtype").attr("kind")) == "b";
  } catch (const pybind11::error_already_set&) {
    return false;
  } catch (const pybind11::cast_error&) {
    return false;
  }
}

bool isIntegerSequence(pybind11::handle obj)
{
  if (pybind11::isinstance<pybind11::array>(obj)) {
    char kind = pybind11::reinterpret_borrow<pybind11::array>(obj).dtype().kind();
    return kind == 'i' || kind == 'u' || kind == 'b';
  }
  if (!pybind11::isinstance<pybind11::sequence>(obj) || pybind11::isinstance<pybind11::str>(obj) ||
      pybind11::isinstance<pybind11::bytes>(obj))
    return false;
  for (pybind11::handle item : pybind11::reinterpret_borrow<pybind11::sequence>(obj))
    if (!isIntegerValue(item))
      return false;
  return true;
}

namespace {

// Lists nested deeper than numpy's dimension limit are no arrays; numpy refuses them itself.
constexpr int maxNesting = 64;

// Objects numpy converts through an array protocol; their values are known only once converted.
bool isArrayLike(pybind11::handle obj)
{
  PyObject* p = obj.ptr();
  if (PyFloat_Check(p) || PyLong_Check(p) || PyComplex_Check(p) || PyList_Check(p) || PyTuple_Check(p) ||
      PyUnicode_Check(p) || PyBytes_Check(p) || pybind11::isinstance<pybind11::array>(obj))
    return false;
  return PyObject_CheckBuffer(p) || pybind11::hasattr(obj, "__array__") ||
         pybind11::hasattr(obj, "__array_interface__") || pybind11::hasattr(obj, "__array_struct__");
}

// complexScalar: numpy's complexfloating, imported at the first value that needs it.
bool holdsComplexValuesAt(pybind11::handle obj, int depth, pybind11::object& complexScalar)
{
  namespace py = pybind11;
  PyObject* p = obj.ptr();
  if (PyFloat_Check(p) || PyLong_Check(p))
    return false;
  if (PyComplex_Check(p))
    return true;
  if (py::isinstance<py::array>(obj))
    return py::reinterpret_borrow<py::array>(obj).dtype().kind() == 'c';
  if (isArrayLike(obj)) {
    // A numpy scalar is one too, and a complex one becomes a complex 0-d array.
    py::object array = asArrayIfArrayLike(obj);
    return !array || holdsComplexValuesAt(array, depth, complexScalar);
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    if (depth >= maxNesting)
      return false;
    for (py::handle item : obj)
      if (holdsComplexValuesAt(item, depth + 1, complexScalar))
        return true;
    return false;
  }
  // numpy scalars: complex64 is no Python complex, yet numpy turns it into a float by dropping its imaginary part.
  if (!complexScalar)
    complexScalar = py::module_::import("numpy").attr("complexfloating");
  int isComplex = PyObject_IsInstance(p, complexScalar.ptr());
  if (isComplex < 0)
    throw py::error_already_set();
  return isComplex == 1;
}

} // namespace

pybind11::object asArrayIfArrayLike(pybind11::handle obj)
{
  namespace py = pybind11;
  if (!isArrayLike(obj))
    return py::reinterpret_borrow<py::object>(obj);
  try {
    return py::module_::import("numpy").attr("asarray")(obj);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_MemoryError))
      throw;
    return py::object();
  }
}

bool holdsComplexValues(pybind11::handle obj)
{
  pybind11::object complexScalar;
  return holdsComplexValuesAt(obj, 0, complexScalar);
}

std::vector<double> numpyToDoubleVector(const DoubleArray& array) { return contiguousToVector(array); }

std::vector<int32_t> numpyToIntVector(const IntArray& array) { return contiguousToVector(array); }

std::vector<std::complex<double>> numpyToComplexVector(const ComplexArray& array)
{
  return contiguousToVector(array);
}

std::vector<uint64_t> numpyToUint64Vector(const Uint64Array& array) { return contiguousToVector(array); }

std::vector<uint8_t> numpyToUint8Vector(const Uint8Array& array) { return contiguousToVector(array); }

namespace {

std::string base64(const std::string& bytes)
{
  static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string res;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6)
      res += digits[(n >> k) & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (two ? uint8_t(bytes[i + 1]) << 8 : 0);
    res += digits[(n >> 18) & 63];
    res += digits[(n >> 12) & 63];
    res += two ? digits[(n >> 6) & 63] : '=';
    res += '=';
  }
  return res;
}

bool isNumpyScalar(pybind11::handle obj)
{
  // numpy is imported only where an object could be one of its scalars.
  const pybind11::handle type = pybind11::type::handle_of(obj);
  if (!pybind11::hasattr(type, "__module__") || pybind11::str(type.attr("__module__")).cast<std::string>() != "numpy")
    return false;
  return pybind11::isinstance(obj, pybind11::module_::import("numpy").attr("generic"));
}

bool isNumpyZeroDimArray(pybind11::handle obj)
{
  const pybind11::handle type = pybind11::type::handle_of(obj);
  if (!pybind11::hasattr(type, "__module__") || pybind11::str(type.attr("__module__")).cast<std::string>() != "numpy")
    return false;
  return pybind11::isinstance(obj, pybind11::module_::import("numpy").attr("ndarray")) &&
         obj.attr("ndim").cast<int>() == 0;
}

void checkJsonNesting(int depth)
{
  if (depth > maxJsonNesting)
    throw pybind11::value_error("Lists and dicts nested deeper than " + std::to_string(maxJsonNesting) +
                                " levels cannot become a JSON value");
}

nlohmann::json pythonToJsonAt(pybind11::handle obj, int depth)
{
  namespace py = pybind11;
  if (obj.is_none())
    return nullptr;
  if (py::isinstance<py::bool_>(obj))
    return obj.cast<bool>();
  if (py::isinstance<py::int_>(obj)) {
    // Negative values and those within the signed range stay signed; larger ones need the unsigned type.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred()))
      return static_cast<int64_t>(v);
    PyErr_Clear();
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(obj.ptr());
      if (!PyErr_Occurred())
        return static_cast<uint64_t>(u);
      PyErr_Clear();
    }
    throw py::type_error("Integer out of the 64-bit range cannot become a JSON number");
  }
  if (py::isinstance<py::float_>(obj))
    return obj.cast<double>();
  if (py::isinstance<py::str>(obj))
    return obj.cast<std::string>();
  if (py::isinstance<py::bytes>(obj))
    return base64(obj.cast<std::string>());
  if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
    checkJsonNesting(depth + 1);
    nlohmann::json res = nlohmann::json::array();
    for (py::handle item : obj)
      res.push_back(pythonToJsonAt(item, depth + 1));
    return res;
  }
  if (py::isinstance<py::dict>(obj)) {
    checkJsonNesting(depth + 1);
    nlohmann::json res = nlohmann::json::object();
    for (auto item : obj.cast<py::dict>())
      res[py::str(item.first).cast<std::string>()] = pythonToJsonAt(item.second, depth + 1);
    return res;
  }
  // Any other mapping is read as the dict it gives.
  if (py::isinstance(obj, py::module_::import("collections.abc").attr("Mapping")))
    return pythonToJsonAt(py::dict(py::reinterpret_borrow<py::object>(obj)), depth);
  // A numpy scalar (np.int64 bins, np.float32 bounds, np.bool_) is the number it holds; item() gives it as the
  // Python bool, int or float, and anything else it gives (a date, a complex) is refused below.
  // A 0-d array is the scalar it holds. np.longdouble's item() is itself (no Python type holds it): it is taken at
  // double precision, as a JSON number holds it.
  if (isNumpyScalar(obj) || isNumpyZeroDimArray(obj)) {
    py::object item = obj.attr("item")();
    if (!isNumpyScalar(item))
      return pythonToJsonAt(item, depth);
    if (py::isinstance(item, py::module_::import("numpy").attr("floating")))
      return py::float_(item).cast<double>();
  }
  throw py::type_error("Object of type " + std::string(py::str(py::type::handle_of(obj).attr("__name__"))) +
                       " cannot become a JSON value");
}

pybind11::object jsonToPythonAt(const nlohmann::json& value, int depth)
{
  namespace py = pybind11;
  if (value.is_structured() && depth + 1 > maxJsonNesting)
    throw py::value_error("A JSON value nested deeper than " + std::to_string(maxJsonNesting) +
                          " levels cannot become Python lists and dicts");
  switch (value.type()) {
  case nlohmann::json::value_t::null:
  case nlohmann::json::value_t::discarded:
    return py::none();
  case nlohmann::json::value_t::boolean:
    return py::bool_(value.get<bool>());
  case nlohmann::json::value_t::number_integer:
    return py::int_(value.get<int64_t>());
  case nlohmann::json::value_t::number_unsigned:
    return py::int_(value.get<uint64_t>());
  case nlohmann::json::value_t::number_float:
    return py::float_(value.get<double>());
  case nlohmann::json::value_t::string:
    return py::str(value.get_ref<const std::string&>());
  case nlohmann::json::value_t::array: {
    py::list res;
    for (const auto& item : value)
      res.append(jsonToPythonAt(item, depth + 1));
    return std::move(res);
  }
  case nlohmann::json::value_t::object: {
    py::dict res;
    for (const auto& item : value.items())
      res[py::str(item.key())] = jsonToPythonAt(item.value(), depth + 1);
    return std::move(res);
  }
  default:
    // Binary values do not occur in statistics outputs; bytes is their nearest Python form.
    return py::bytes(std::string(value.get_binary().begin(), value.get_binary().end()));
  }
}

} // namespace

nlohmann::json pythonToJson(pybind11::handle obj) { return pythonToJsonAt(obj, 0); }

bool isSettingsMapping(pybind11::handle obj)
{
  if (obj.is_none() || pybind11::isinstance<pybind11::dict>(obj))
    return true;
  return pybind11::isinstance(obj, pybind11::module_::import("collections.abc").attr("Mapping"));
}

nlohmann::json settingsToJson(pybind11::handle obj) { return pythonToJson(obj); }

pybind11::object jsonToPython(const nlohmann::json& value) { return jsonToPythonAt(value, 0); }

} // namespace ulvarix
