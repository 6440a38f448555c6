#ifndef SRC_PYTHON_PYCONVERSIONS_H_
#define SRC_PYTHON_PYCONVERSIONS_H_

// The conversions between numpy arrays and the library's vectors, shared by every binding source so
// that all bindings agree on element order (row-major), dtype and ownership (always a copy).

#include <nlohmann/json_fwd.hpp>
#include <pybind11/numpy.h>

#include "python/PyEnumFields.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace ulvarix {

class DoubleTensor;

// Array parameters: without conversion only a C-contiguous array of the exact dtype matches; with
// conversion, anything numpy can force-cast becomes a new C-contiguous array of that dtype.
using IntArray = pybind11::array_t<int32_t, pybind11::array::c_style | pybind11::array::forcecast>;
using Uint64Array = pybind11::array_t<uint64_t, pybind11::array::c_style | pybind11::array::forcecast>;
using Uint8Array = pybind11::array_t<uint8_t, pybind11::array::c_style | pybind11::array::forcecast>;
using ComplexArray = pybind11::array_t<std::complex<double>, pybind11::array::c_style | pybind11::array::forcecast>;

/// True for a complex number (a Python complex, a numpy complex scalar or an array of a complex dtype), for
/// an object that numpy turns into an array of a complex dtype (one with __array__, __array_interface__,
/// __array_struct__ or a buffer) and for a list or tuple that holds one at any depth.
bool holdsComplexValues(pybind11::handle obj);

/// The array numpy makes of an object that offers one (see holdsComplexValues), so that its __array__ runs
/// once; the object itself for anything else (numpy arrays, lists, numbers); a null object when numpy
/// cannot convert it.
pybind11::object asArrayIfArrayLike(pybind11::handle obj);

/// A float64 array parameter, as above, that refuses complex input: numpy would cast it keeping only the
/// real parts, with a mere warning. Overload resolution then moves on to a complex overload, or the call
/// raises TypeError.
struct DoubleArray : pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>
{
  using Base = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
  using Base::Base;
  DoubleArray() = default;
  explicit DoubleArray(Base&& array) : Base(std::move(array)) {}
};

/// A double argument that refuses complex numbers, for the same reason: a numpy complex scalar would
/// otherwise arrive as its real part.
struct RealScalar
{
  double value = 0;
  operator double() const { return value; }
};

/// A list of doubles that refuses complex values, like RealScalar.
struct RealList
{
  std::vector<double> values;
  operator const std::vector<double>&() const { return values; }
};

/// An int argument that only integers fill: Python ints and numpy integer scalars or 0-d arrays. A
/// floating value (a numpy float32 scalar, say) is refused so that overload resolution moves on to the
/// floating overload instead of truncating it.
struct IntegerScalar
{
  int value = 0;
  operator int() const { return value; }
};

/// A list of ints that only integers fill: a sequence of integers or a numpy array of an integer or
/// boolean dtype. A floating array is refused, like IntegerScalar.
struct IntegerList
{
  std::vector<int> values;
  operator const std::vector<int>&() const { return values; }
};

/// An integer setting (a count, a size, a limit) that only integers fill: Python ints and numpy integer scalars or
/// 0-d arrays. Floats and booleans are refused, and the call raises TypeError: True would otherwise be read as 1
/// (a one-byte memory limit, one slot).
template <typename T>
struct StrictInteger
{
  T value = 0;
  operator T() const { return value; }
};

/// True for a Python int (bool included) or a numpy integer scalar or 0-d integer array.
bool isIntegerValue(pybind11::handle obj);
/// True for a Python bool, a numpy bool scalar or a 0-d array of a boolean dtype.
bool isBooleanValue(pybind11::handle obj);
/// True for a numpy array of an integer or boolean dtype, or a sequence (not a string) of integer values.
bool isIntegerSequence(pybind11::handle obj);

/// All elements in row-major order, shape dropped (one value for a 0-dimensional array).
std::vector<double> numpyToDoubleVector(const DoubleArray& array);
std::vector<int32_t> numpyToIntVector(const IntArray& array);
std::vector<std::complex<double>> numpyToComplexVector(const ComplexArray& array);
std::vector<uint64_t> numpyToUint64Vector(const Uint64Array& array);
std::vector<uint8_t> numpyToUint8Vector(const Uint8Array& array);

/// A tensor of the array's shape (order 0 for a 0-dimensional array) holding a copy of its elements.
/// Throws std::invalid_argument for an extent that does not fit the tensor's int shape, or of 0.
DoubleTensor numpyToDoubleTensor(const DoubleArray& array);
/// The same, an extent of 0 included for a one-dimensional array: for a caller that names what is wrong with an
/// empty tensor itself (an array of more dimensions with an empty one is refused as numpyToDoubleTensor does).
DoubleTensor numpyToPossiblyEmptyDoubleTensor(const DoubleArray& array);
std::shared_ptr<DoubleTensor> numpyToDoubleTensorPtr(const DoubleArray& array);

/// A new C-contiguous float64 array of the tensor's shape that owns a copy of its values.
pybind11::array_t<double> doubleTensorToNumpy(const DoubleTensor& tensor);

/// A JSON value from None, bool, int, float, str, bytes (as base64 text), list, tuple, dict (keys by str()) and
/// other mappings, and numpy scalars and 0-d arrays as the numbers they hold (np.longdouble at double precision).
/// Throws pybind11::type_error for anything else and
/// for an int outside both 64-bit ranges, and pybind11::value_error for containers nested deeper than
/// maxJsonNesting (a container holding itself too).
nlohmann::json pythonToJson(pybind11::handle obj);

/// Settings given as a mapping: a dict, any collections.abc.Mapping, or None for no settings.
struct JsonSettings
{
  pybind11::object mapping;
};
bool isSettingsMapping(pybind11::handle obj);
/// The JSON object of a mapping (pythonToJson); null for None.
nlohmann::json settingsToJson(pybind11::handle obj);

/// Null to None, booleans, numbers and strings to their Python types, arrays to lists and objects to
/// dicts in the JSON object's key order. Throws pybind11::value_error past maxJsonNesting levels.
pybind11::object jsonToPython(const nlohmann::json& value);

/// The deepest nesting of lists and dicts either conversion walks: far beyond any setting or output,
/// far below what the stack holds.
constexpr int maxJsonNesting = 200;

/// A class name with its indefinite article ("a CTile", "an Encoder"), for messages.
inline std::string withArticle(const std::string& name)
{
  return (name.find_first_of("AEIOUaeiou") == 0 ? "an " : "a ") + name;
}

/// An item of a list argument converted to T (with the conversions a call's arguments allow). Anything else
/// raises TypeError "<where> is a <item's class>, not a <T's class>" (or not <expected>, where given): where
/// names the item by its position, never by its value.
template <typename T>
T castItem(pybind11::handle item, const std::string& where, const char* expected = nullptr)
{
  try {
    return item.cast<T>();
  } catch (const pybind11::cast_error&) {
    const auto nameOf = [](pybind11::handle cls) {
      return withArticle(pybind11::str(cls.attr("__name__")).template cast<std::string>());
    };
    std::string wanted = expected != nullptr ? expected : "";
    // Only a registered class has a Python class to name; other types are named by the caller.
    if constexpr (std::is_base_of_v<pybind11::detail::type_caster_generic, pybind11::detail::make_caster<T>>) {
      if (expected == nullptr)
        wanted = nameOf(pybind11::type::handle_of<T>());
    }
    throw pybind11::type_error(where + " is " + nameOf(pybind11::type::handle_of(item)) + ", not " + wanted);
  }
}

/// A new one-dimensional array that owns a copy of the values.
template <typename T>
pybind11::array_t<T> vectorToNumpy(const std::vector<T>& values)
{
  return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(values.size()), values.data());
}

} // namespace ulvarix

namespace pybind11::detail {

template <>
struct type_caster<ulvarix::DoubleArray>
{
  PYBIND11_TYPE_CASTER(ulvarix::DoubleArray, const_name("numpy.ndarray[numpy.float64]"));

  bool load(handle src, bool convert)
  {
    using Base = ulvarix::DoubleArray::Base;
    if (!convert && !Base::check_(src))
      return false;
    object given = ulvarix::asArrayIfArrayLike(src);
    if (!given || ulvarix::holdsComplexValues(given))
      return false;
    value = ulvarix::DoubleArray(Base::ensure(given));
    return static_cast<bool>(value);
  }

  static handle cast(const ulvarix::DoubleArray& src, return_value_policy, handle) { return src.inc_ref(); }
};

template <>
struct type_caster<ulvarix::RealScalar>
{
  PYBIND11_TYPE_CASTER(ulvarix::RealScalar, const_name("float"));

  bool load(handle src, bool convert)
  {
    if (ulvarix::holdsComplexValues(src))
      return false;
    make_caster<double> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = cast_op<double>(inner);
    return true;
  }

  static handle cast(const ulvarix::RealScalar& src, return_value_policy, handle)
  {
    return PyFloat_FromDouble(src.value);
  }
};

template <>
struct type_caster<ulvarix::RealList>
{
  PYBIND11_TYPE_CASTER(ulvarix::RealList, const_name("list[float]"));

  bool load(handle src, bool convert)
  {
    if (ulvarix::holdsComplexValues(src))
      return false;
    make_caster<std::vector<double>> inner;
    if (!inner.load(src, convert))
      return false;
    value.values = cast_op<std::vector<double>&&>(std::move(inner));
    return true;
  }

  static handle cast(const ulvarix::RealList& src, return_value_policy policy, handle parent)
  {
    return make_caster<std::vector<double>>::cast(src.values, policy, parent);
  }
};

template <>
struct type_caster<ulvarix::IntegerScalar>
{
  PYBIND11_TYPE_CASTER(ulvarix::IntegerScalar, const_name("int"));

  bool load(handle src, bool convert)
  {
    if (!ulvarix::isIntegerValue(src))
      return false;
    make_caster<int> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = cast_op<int>(inner);
    return true;
  }

  static handle cast(const ulvarix::IntegerScalar& src, return_value_policy, handle)
  {
    return PyLong_FromLong(src.value);
  }
};

template <typename T>
struct type_caster<ulvarix::StrictInteger<T>>
{
  PYBIND11_TYPE_CASTER(ulvarix::StrictInteger<T>, const_name("int"));

  bool load(handle src, bool convert)
  {
    if (ulvarix::isBooleanValue(src) || !ulvarix::isIntegerValue(src))
      return false;
    make_caster<T> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = cast_op<T>(inner);
    return true;
  }

  static handle cast(const ulvarix::StrictInteger<T>& src, return_value_policy policy, handle parent)
  {
    return make_caster<T>::cast(src.value, policy, parent);
  }
};

template <>
struct type_caster<ulvarix::IntegerList>
{
  PYBIND11_TYPE_CASTER(ulvarix::IntegerList, const_name("list[int]"));

  bool load(handle src, bool convert)
  {
    if (!ulvarix::isIntegerSequence(src))
      return false;
    make_caster<std::vector<int>> inner;
    if (!inner.load(src, convert))
      return false;
    value.values = cast_op<std::vector<int>&&>(std::move(inner));
    return true;
  }

  static handle cast(const ulvarix::IntegerList& src, return_value_policy policy, handle parent)
  {
    return make_caster<std::vector<int>>::cast(src.values, policy, parent);
  }
};

/// Settings typed for type checkers as the mapping they are; anything else is refused (TypeError).
template <>
struct type_caster<ulvarix::JsonSettings>
{
  PYBIND11_TYPE_CASTER(ulvarix::JsonSettings, const_name("collections.abc.Mapping[str, typing.Any] | None"));

  bool load(handle src, bool)
  {
    if (!ulvarix::isSettingsMapping(src))
      return false;
    value.mapping = reinterpret_borrow<object>(src);
    return true;
  }

  static handle cast(const ulvarix::JsonSettings&, return_value_policy, handle) { return none().release(); }
};

} // namespace pybind11::detail

#endif /* SRC_PYTHON_PYCONVERSIONS_H_ */
