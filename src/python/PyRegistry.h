#ifndef SRC_PYTHON_PYREGISTRY_H_
#define SRC_PYTHON_PYREGISTRY_H_

// What pybind11 registered: the Python object already wrapping a C++ object, and the record behind a bound
// function. pybind11 offers no public call for either, and its 3.x series moved both; these are the only
// places that reach into its internals for them, for the 2.13 and 3.x series alike.

#include <pybind11/pybind11.h>

#include <typeinfo>
#include <utility>

namespace ulvarix {

/// The live Python object that wraps exactly obj, found by obj's most derived registered class (as a
/// returned object is converted), with that class's type record; an empty object and null when there is
/// none.
template <typename Base>
std::pair<pybind11::object, const pybind11::detail::type_info*> registeredInstance(const Base& obj)
{
  namespace py = pybind11;
  const void* address = &obj;
  const py::detail::type_info* tinfo = nullptr;
  if constexpr (std::is_polymorphic_v<Base>) {
    if (typeid(obj) != typeid(Base)) {
      tinfo = py::detail::get_type_info(typeid(obj));
      address = dynamic_cast<const void*>(&obj);
    }
  }
  if (tinfo == nullptr) {
    tinfo = py::detail::get_type_info(typeid(Base));
    address = &obj;
  }
  if (tinfo == nullptr)
    return {py::object(), nullptr};
  return {py::reinterpret_steal<py::object>(
              py::detail::find_registered_python_instance(const_cast<void*>(address), tinfo)),
          tinfo};
}

/// The record of a function pybind11 bound, from the self object of its builtin function; null for any
/// other builtin function.
inline const pybind11::detail::function_record* boundFunctionRecord(pybind11::handle self)
{
  namespace py = pybind11;
  if (!self)
    return nullptr;
#if PYBIND11_VERSION_MAJOR >= 3
  return py::detail::function_record_ptr_from_PyObject(self.ptr());
#else
  if (!PyCapsule_CheckExact(self.ptr()))
    return nullptr;
  auto capsule = py::reinterpret_borrow<py::capsule>(self);
  return py::detail::is_function_record_capsule(capsule) ? capsule.get_pointer<py::detail::function_record>()
                                                         : nullptr;
#endif
}

} // namespace ulvarix

#endif // SRC_PYTHON_PYREGISTRY_H_
