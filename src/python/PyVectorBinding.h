#ifndef SRC_PYTHON_PYVECTORBINDING_H_
#define SRC_PYTHON_PYVECTORBINDING_H_

// The list-like binding of a std::vector of library objects (CTileVector, ProtocolMessageVector):
// pybind11's standard vector binding, with the members that move or destroy elements bound by hand.
//
// An element read by index or iteration is a Python object that refers to the element inside the
// vector's storage. Before a member moves or destroys elements, it finds those objects; afterwards each
// refers to its element's new place, or, when its element left the vector, owns that element. So, as
// with a Python list, an element read earlier stays usable whatever happens to the vector.

#include <pybind11/pybind11.h>
#include <pybind11/stl_bind.h>

#include "hebase/utils/Printable.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ulvarix {

namespace detail {

/// The Python objects that refer to elements of a vector from a given position on.
template <typename Vector>
class ElementReferences
{
  using T = typename Vector::value_type;

  struct Reference
  {
    pybind11::detail::instance* inst;
    size_t index;
  };
  std::vector<Reference> refs;

  static const pybind11::detail::type_info* elementType() { return pybind11::detail::get_type_info(typeid(T)); }

  static pybind11::detail::value_and_holder valueOf(const Reference& r)
  {
    return r.inst->get_value_and_holder(elementType());
  }

  static void pointTo(const Reference& r, T* element)
  {
    pybind11::detail::value_and_holder vh = valueOf(r);
    pybind11::detail::deregister_instance(r.inst, vh.value_ptr(), elementType());
    vh.value_ptr() = element;
    pybind11::detail::register_instance(r.inst, element, elementType());
  }

  static void giveOwnership(const Reference& r, T&& element)
  {
    const pybind11::detail::type_info* type = elementType();
    pybind11::detail::value_and_holder vh = valueOf(r);
    pybind11::detail::deregister_instance(r.inst, vh.value_ptr(), type);
    vh.set_instance_registered(false);
    vh.value_ptr() = new T(std::move(element));
    r.inst->owned = true;
    // Registers the object under its new address and builds its holder, as for a returned value.
    type->init_instance(r.inst, nullptr);
  }

public:
  /// Collects the objects that refer to the elements at positions from on.
  ElementReferences(Vector& v, size_t from)
  {
    const pybind11::detail::type_info* type = elementType();
    if (type == nullptr)
      return;
    for (size_t i = from; i < v.size(); ++i) {
      void* element = &v[i];
      pybind11::detail::with_instance_map(element, [&](pybind11::detail::instance_map& instances) {
        auto range = instances.equal_range(element);
        for (auto it = range.first; it != range.second; ++it) {
          pybind11::detail::instance* inst = it->second;
          if (inst->owned)
            continue;
          pybind11::detail::value_and_holder vh = inst->get_value_and_holder(type, false);
          if (vh && vh.value_ptr() == element && !vh.holder_constructed())
            refs.push_back({inst, i});
        }
      });
    }
  }

  bool empty() const { return refs.empty(); }

  /// Before element index leaves the vector: its objects take it over. Returns one of them, if any.
  pybind11::object release(Vector& v, size_t index)
  {
    pybind11::object first;
    const T* taken = nullptr;
    for (const Reference& r : refs) {
      if (r.index != index || r.inst->owned)
        continue;
      giveOwnership(r, taken != nullptr ? T(*taken) : std::move(v[index]));
      taken = valueOf(r).template value_ptr<T>();
      if (!first)
        first = pybind11::reinterpret_borrow<pybind11::object>(reinterpret_cast<PyObject*>(r.inst));
    }
    return first;
  }

  /// Before the elements leave the vector: each object takes a copy of its element.
  void detach(const Vector& v)
  {
    for (const Reference& r : refs)
      giveOwnership(r, T(v[r.index]));
    refs.clear();
  }

  /// After the change: the object of old position i refers to position newIndex(i), or was released
  /// when newIndex gives v.size() or more.
  template <typename NewIndex>
  void follow(Vector& v, NewIndex newIndex)
  {
    for (const Reference& r : refs) {
      if (r.inst->owned)
        continue;
      size_t to = newIndex(r.index);
      if (to < v.size())
        pointTo(r, &v[to]);
    }
  }
};

/// Appends copies of src's elements; src may be v itself.
template <typename Vector>
void extendVector(Vector& v, const Vector& src)
{
  if (&src == &v) {
    const Vector copy(src);
    extendVector(v, copy);
    return;
  }
  if (v.size() + src.size() <= v.capacity()) {
    v.insert(v.end(), src.begin(), src.end());
    return;
  }
  ElementReferences<Vector> refs(v, 0);
  v.insert(v.end(), src.begin(), src.end());
  refs.follow(v, [](size_t i) { return i; });
}

/// Inserts a copy of x before position pos (0 <= pos <= size); x may be an element of v.
template <typename Vector>
void insertIntoVector(Vector& v, size_t pos, const typename Vector::value_type& x)
{
  ElementReferences<Vector> refs(v, v.size() < v.capacity() ? pos : 0);
  v.insert(v.begin() + static_cast<typename Vector::difference_type>(pos), x);
  refs.follow(v, [pos](size_t i) { return i < pos ? i : i + 1; });
}

/// Removes the element at position pos and returns it: the object that referred to it, or a new one.
template <typename Vector>
pybind11::object removeFromVector(Vector& v, size_t pos, bool wanted)
{
  ElementReferences<Vector> refs(v, pos);
  pybind11::object res = refs.release(v, pos);
  if (!res && wanted)
    res = pybind11::cast(std::move(v[pos]), pybind11::return_value_policy::move);
  v.erase(v.begin() + static_cast<typename Vector::difference_type>(pos));
  refs.follow(v, [pos](size_t i) { return i - 1; });
  return res;
}

/// Removes exactly the positions that reading the slice selects, keeping the others in order.
/// Compacts in place: the vector's storage is not reallocated.
template <typename Vector>
void deleteVectorSlice(Vector& v, const pybind11::slice& slice)
{
  size_t start = 0, stop = 0, step = 0, count = 0;
  if (!slice.compute(v.size(), &start, &stop, &step, &count))
    throw pybind11::error_already_set();
  if (count == 0)
    return;
  std::vector<bool> doomed(v.size(), false);
  size_t first = v.size();
  // step is a wrapped negative value for backward slices; unsigned arithmetic still lands on each position.
  for (size_t i = 0, pos = start; i < count; ++i, pos += step) {
    doomed[pos] = true;
    first = std::min(first, pos);
  }
  ElementReferences<Vector> refs(v, first);
  std::vector<size_t> newIndex(v.size(), v.size());
  size_t kept = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (doomed[i]) {
      refs.release(v, i);
      continue;
    }
    newIndex[i] = kept;
    if (kept != i)
      v[kept] = std::move(v[i]);
    ++kept;
  }
  v.erase(v.begin() + static_cast<typename Vector::difference_type>(kept), v.end());
  refs.follow(v, [&newIndex](size_t i) { return newIndex[i]; });
}

/// Index rule of the list members: a negative index counts from the end once.
inline size_t wrapVectorIndex(std::ptrdiff_t i, size_t n)
{
  if (i < 0)
    i += static_cast<std::ptrdiff_t>(n);
  if (i < 0 || static_cast<size_t>(i) >= n)
    throw pybind11::index_error();
  return static_cast<size_t>(i);
}

/// Iterates by position, as a Python list iterator does: a change of the vector cannot leave it
/// pointing into freed storage. Each step reads the vector's __getitem__.
class VectorIndexIterator
{
  pybind11::object vector;
  size_t next = 0;

public:
  explicit VectorIndexIterator(pybind11::object vector) : vector(std::move(vector)) {}

  pybind11::object step()
  {
    if (!vector || next >= pybind11::len(vector)) {
      vector = pybind11::object();
      throw pybind11::stop_iteration();
    }
    return vector.attr("__getitem__")(next++);
  }

  static void bindOnce(pybind11::handle scope)
  {
    if (pybind11::detail::get_type_info(typeid(VectorIndexIterator)) != nullptr)
      return;
    pybind11::class_<VectorIndexIterator>(scope, "_ListVectorIterator", pybind11::module_local())
        .def(
            "__iter__", [](VectorIndexIterator& self) -> VectorIndexIterator& { return self; },
            pybind11::return_value_policy::reference)
        .def("__next__", &VectorIndexIterator::step);
  }
};

} // namespace detail

/// Before a library operation that may move or destroy v's elements: every object that refers to an
/// element takes a copy of it.
template <typename Vector>
void detachElementReferences(Vector& v)
{
  detail::ElementReferences<Vector>(v, 0).detach(v);
}

/// Binds Vector as an opaque list class; the caller declares it opaque (PYBIND11_MAKE_OPAQUE) first.
/// Extra arguments (a docstring) go to the class. The class is local to the module exactly when its
/// element class is, or when the element class is not registered yet.
template <typename Vector, typename... Extra>
pybind11::class_<Vector> bindListVector(pybind11::handle scope, const std::string& name, Extra&&... extra)
{
  namespace py = pybind11;
  using T = typename Vector::value_type;
  using DiffType = typename Vector::difference_type;
  py::class_<Vector> cl = py::bind_vector<Vector>(scope, name, std::forward<Extra>(extra)...);
  detail::VectorIndexIterator::bindOnce(scope);

  // Replace the members that move or destroy elements, and the constructors, keeping the order of their overloads.
  for (const char* member :
       {"__init__", "append", "clear", "extend", "insert", "pop", "__setitem__", "__delitem__", "__iter__"})
    py::delattr(cl, member);
  // An item of another type raises TypeError naming its position and type. No reserve from the iterable's length
  // hint: an object may announce any length.
  const auto itemsOf = [name](const py::iterable& it) {
    Vector items;
    size_t position = 0;
    for (py::handle h : it)
      items.push_back(castItem<T>(h, name + " item " + std::to_string(position++)));
    return items;
  };
  // Items that print themselves show their reprs, never their decrypted values (pybind11's own repr prints them
  // as to_string does).
  if constexpr (std::is_base_of_v<Printable, T>) {
    if (cl.attr("__dict__").contains("__repr__"))
      py::delattr(cl, "__repr__");
    cl.def("__repr__", [name](const Vector& v) {
      std::string res = name + "[";
      for (size_t i = 0; i < v.size(); ++i)
        res += (i > 0 ? ", " : "") + printableRepr(v[i]);
      return res + "]";
    }, "Return the canonical string representation of this list.");
  }
  cl.def(py::init<>());
  cl.def(py::init<const Vector&>(), "Copy constructor");
  cl.def(py::init([itemsOf](const py::iterable& it) { return itemsOf(it); }));
  cl.def(
      "append", [](Vector& v, const T& x) { detail::insertIntoVector(v, v.size(), x); }, py::arg("x"),
      "Add an item to the end of the list");
  cl.def(
      "clear",
      [](Vector& v) {
        detail::ElementReferences<Vector> refs(v, 0);
        for (size_t i = 0; i < v.size() && !refs.empty(); ++i)
          refs.release(v, i);
        v.clear();
      },
      "Clear the contents");
  cl.def(
      "extend", [](Vector& v, const Vector& src) { detail::extendVector(v, src); }, py::arg("L"),
      "Extend the list by appending all the items in the given list");
  cl.def(
      "extend",
      [itemsOf](Vector& v, const py::iterable& it) {
        // Converted in full first: a failed item, or an iterable that changes v, leaves v as it was.
        detail::extendVector(v, itemsOf(it));
      },
      py::arg("L"), "Extend the list by appending all the items in the given list");
  cl.def(
      "insert",
      [](Vector& v, DiffType i, const T& x) {
        if (i < 0)
          i += static_cast<DiffType>(v.size());
        if (i < 0 || static_cast<size_t>(i) > v.size())
          throw py::index_error();
        detail::insertIntoVector(v, static_cast<size_t>(i), x);
      },
      py::arg("i"), py::arg("x"), "Insert an item at a given position.");
  cl.def(
      "pop",
      [](Vector& v) {
        if (v.empty())
          throw py::index_error();
        return detail::removeFromVector(v, v.size() - 1, true);
      },
      "Remove and return the last item");
  cl.def(
      "pop",
      [](Vector& v, DiffType i) { return detail::removeFromVector(v, detail::wrapVectorIndex(i, v.size()), true); },
      py::arg("i"), "Remove and return the item at index ``i``");
  cl.def("__setitem__",
         [](Vector& v, DiffType i, const T& t) { v[detail::wrapVectorIndex(i, v.size())] = t; });
  cl.def(
      "__setitem__",
      [](Vector& v, const py::slice& slice, const Vector& value) {
        size_t start = 0, stop = 0, step = 0, count = 0;
        if (!slice.compute(v.size(), &start, &stop, &step, &count))
          throw py::error_already_set();
        if (count != value.size())
          throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
        // Assigning v into a slice of itself reads the elements before any is overwritten.
        std::unique_ptr<Vector> copy;
        if (&value == &v)
          copy = std::make_unique<Vector>(value);
        const Vector& src = copy ? *copy : value;
        for (size_t i = 0; i < count; ++i, start += step)
          v[start] = src[i];
      },
      "Assign list elements using a slice object");
  cl.def(
      "__delitem__",
      [](Vector& v, DiffType i) { detail::removeFromVector(v, detail::wrapVectorIndex(i, v.size()), false); },
      "Delete the list elements at index ``i``");
  cl.def(
      "__delitem__", [](Vector& v, const py::slice& slice) { detail::deleteVectorSlice(v, slice); },
      "Delete list elements using a slice object");
  // The iterator reads through the Python object, found from the vector (a typed self refuses other objects).
  cl.def("__iter__",
         [](Vector& v) { return detail::VectorIndexIterator(py::cast(&v, py::return_value_policy::reference)); });
  return cl;
}

} // namespace ulvarix

#endif /* SRC_PYTHON_PYVECTORBINDING_H_ */
