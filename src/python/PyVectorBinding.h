#ifndef SRC_PYTHON_PYVECTORBINDING_H_
#define SRC_PYTHON_PYVECTORBINDING_H_

// The list-like binding of a std::vector of library objects (CTileVector, ProtocolMessageVector):
// pybind11's standard vector binding, with slice deletion bound by hand so that a negative step deletes
// the same items as a Python list does.

#include <pybind11/pybind11.h>
#include <pybind11/stl_bind.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace ulvarix {

namespace detail {

/// Removes exactly the positions that reading the slice selects, keeping the others in order.
/// Compacts in place: the vector's storage is not reallocated.
template <typename Vector>
void deleteVectorSlice(Vector& v, const pybind11::slice& slice)
{
  size_t start = 0, stop = 0, step = 0, count = 0;
  if (!slice.compute(v.size(), &start, &stop, &step, &count))
    throw pybind11::error_already_set();
  std::vector<bool> doomed(v.size(), false);
  // step is a wrapped negative value for backward slices; unsigned arithmetic still lands on each position.
  for (size_t i = 0, pos = start; i < count; ++i, pos += step)
    doomed[pos] = true;
  size_t kept = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (doomed[i])
      continue;
    if (kept != i)
      v[kept] = std::move(v[i]);
    ++kept;
  }
  v.erase(v.begin() + static_cast<typename Vector::difference_type>(kept), v.end());
}

} // namespace detail

/// Binds Vector as an opaque list class; the caller declares it opaque (PYBIND11_MAKE_OPAQUE) first.
/// Extra arguments (a docstring) go to the class. The class is local to the module exactly when its
/// element class is, or when the element class is not registered yet.
template <typename Vector, typename... Extra>
pybind11::class_<Vector> bindListVector(pybind11::handle scope, const std::string& name, Extra&&... extra)
{
  namespace py = pybind11;
  using DiffType = typename Vector::difference_type;
  py::class_<Vector> cl = py::bind_vector<Vector>(scope, name, std::forward<Extra>(extra)...);

  // Replace both __delitem__ overloads, keeping their order: by index, then by slice.
  py::delattr(cl, "__delitem__");
  cl.def(
      "__delitem__",
      [](Vector& v, DiffType i) {
        const DiffType n = static_cast<DiffType>(v.size());
        if (i < 0)
          i += n;
        if (i < 0 || i >= n)
          throw py::index_error();
        v.erase(v.begin() + i);
      },
      "Delete the list elements at index ``i``");
  cl.def(
      "__delitem__", [](Vector& v, const py::slice& slice) { detail::deleteVectorSlice(v, slice); },
      "Delete list elements using a slice object");

  // Replace both extend overloads: inserting a vector's own range into itself reads elements that
  // the growth has already moved, so the source is copied first.
  using T = typename Vector::value_type;
  py::delattr(cl, "extend");
  cl.def(
      "extend",
      [](Vector& v, const Vector& src) {
        Vector copy(src);
        v.insert(v.end(), std::make_move_iterator(copy.begin()), std::make_move_iterator(copy.end()));
      },
      py::arg("L"), "Extend the list by appending all the items in the given list");
  cl.def(
      "extend",
      [](Vector& v, const py::iterable& it) {
        Vector added;
        for (py::handle h : it)
          added.push_back(h.cast<T>());
        v.insert(v.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
      },
      py::arg("L"), "Extend the list by appending all the items in the given list");
  return cl;
}

} // namespace ulvarix

#endif /* SRC_PYTHON_PYVECTORBINDING_H_ */
