// A method bound from a member function receives self as a pointer, and pybind11 converts None to a null
// pointer (a holder to an empty one) for any argument whose record allows None. It writes a record that refuses
// None for self only when the method was given named arguments; a method given none, or a property accessor,
// has no record, so CTile.square(None) would call through a null pointer. Once every class is registered, each
// method and accessor gets that record here, in one place: None as self then converts to no overload and raises
// TypeError, as an object of another class does. The members pybind11 gives every enumeration get a check of
// self's class.
//
// An object's C++ parts are laid out for the class it was made as, and pybind11 reads them by the object's class
// at each call: assigning __class__ another class of the module (a CTile's to PTile) had the new class's methods
// read the old C++ object as theirs. Python checks only that the two classes lay out their Python objects alike,
// which all of pybind11's do, so the change is refused here where it would change what C++ classes the object
// holds; between classes of the same C++ parts (two Python subclasses of CTile) it is harmless and stands. A
// class's __bases__ changed its objects' classes alike (a Python class over CTile given PTile as its base), and is
// refused for a class over pybind11's or one given such bases.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "python/PyBindings.h"
#include "python/PyRegistry.h"

namespace py = pybind11;

namespace {

void refuseNoneSelfIn(py::detail::function_record* rec)
{
  for (; rec != nullptr; rec = rec->next) {
    // A constructor's self is checked by pybind11 itself before anything runs.
    if (!rec->is_method || rec->is_constructor || rec->is_new_style_constructor)
      continue;
    if (rec->args.empty()) {
      // pybind11 frees the names of its argument records.
      char* name = static_cast<char*>(std::malloc(sizeof("self")));
      if (name == nullptr)
        throw std::bad_alloc();
      std::memcpy(name, "self", sizeof("self"));
      rec->args.emplace_back(name, nullptr, py::handle(), /*convert=*/true, /*none=*/false);
    } else {
      rec->args.front().none = false;
    }
  }
}

void refuseNoneSelfOf(py::handle function)
{
  PyObject* f = function.ptr();
  if (f != nullptr && PyInstanceMethod_Check(f))
    f = PyInstanceMethod_GET_FUNCTION(f);
  if (f == nullptr || !PyCFunction_Check(f))
    return;
  refuseNoneSelfIn(const_cast<py::detail::function_record*>(ulvarix::boundFunctionRecord(PyCFunction_GET_SELF(f))));
}

// pybind11's enumerations share members that take self as any object and read it by its class: another
// class's object reached them as an AttributeError, another enumeration's value as that enumeration's name.
// Each enumeration's own copies of them check self's class first.
void refuseForeignEnumSelf(py::handle cls)
{
  const auto checked = [&cls](py::handle function, const char* name) {
    py::object f = py::reinterpret_borrow<py::object>(function);
    py::object type = py::reinterpret_borrow<py::object>(cls);
    return py::cpp_function(
        [f, type, name](py::handle self) {
          if (!py::isinstance(self, type))
            throw py::type_error(std::string(name) + "() takes a " +
                                 py::str(type.attr("__name__")).cast<std::string>() + " value");
          return py::str(f(self));
        },
        py::name(name), py::is_method(cls));
  };
  py::object members = cls.attr("__dict__");
  if (!members.contains("__entries") || !members.contains("name") || !members.contains("__str__") ||
      !members.contains("__repr__"))
    return;
  cls.attr("__str__") = checked(cls.attr("__str__"), "__str__");
  // __repr__ reads the value's name and integer in an order the compiler picks: another class's object got
  // TypeError from one and AttributeError from the other.
  cls.attr("__repr__") = checked(cls.attr("__repr__"), "__repr__");
  cls.attr("name") = py::module_::import("builtins").attr("property")(
      checked(members["name"].attr("fget"), "name"));
  // The docstring and the members are properties that read the entries of whatever they are given: another
  // enumeration's value reached the docstring as a crash and the members as that enumeration's. Every value is
  // registered by now, so what they give is fixed: keep it, the members read-only as a Python enumeration's are.
  const auto fix = [&cls](const char* name, const py::object& value) {
    if (PyType_Type.tp_setattro(cls.ptr(), py::str(name).ptr(), value.ptr()) != 0)
      throw py::error_already_set();
  };
  fix("__doc__", cls.attr("__doc__"));
  fix("__members__", py::module_::import("types").attr("MappingProxyType")(py::dict(cls.attr("__members__"))));
}

void refuseNoneSelfInClass(py::handle cls, const py::object& moduleName, std::set<PyObject*>& seen)
{
  if (!seen.insert(cls.ptr()).second)
    return;
  refuseForeignEnumSelf(cls);
  for (py::handle value : py::list(cls.attr("__dict__").attr("values")())) {
    if (PyType_Check(value.ptr())) {
      if (py::hasattr(value, "__module__") && moduleName.equal(value.attr("__module__")))
        refuseNoneSelfInClass(value, moduleName, seen);
    } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      refuseNoneSelfOf(value.attr("fget"));
      refuseNoneSelfOf(value.attr("fset"));
    } else {
      // Static and class methods are no instance methods: they take no self.
      refuseNoneSelfOf(value);
    }
  }
}

PyTypeObject* instanceBase = nullptr;

// Whether type is a class over pybind11's.
bool bound(PyObject* type)
{
  return PyType_Check(type) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), instanceBase) != 0;
}

// A class whose bases change (__bases__ assigned) changes the C++ classes its objects would be read as, while
// pybind11 keeps reading them by the bases they were made with: refused for a class over pybind11's or one
// given such bases.
bool basesChangeAccepted(PyObject* type, PyObject* bases)
{
  bool touchesBound = bound(type);
  for (Py_ssize_t i = 0; PyTuple_Check(bases) && i < PyTuple_GET_SIZE(bases); ++i)
    touchesBound = touchesBound || bound(PyTuple_GET_ITEM(bases, i));
  if (!touchesBound)
    return true;
  PyErr_Format(PyExc_TypeError,
               "the bases of '%s' cannot change: its objects keep the C++ classes they were constructed as",
               reinterpret_cast<PyTypeObject*>(type)->tp_name);
  return false;
}

bool classChangeAccepted(PyObject* obj, PyObject* value)
{
  auto* from = Py_TYPE(obj);
  auto* to = reinterpret_cast<PyTypeObject*>(value);
  const bool fromBound = bound(reinterpret_cast<PyObject*>(from));
  const bool toBound = bound(value);
  if ((!fromBound && !toBound) ||
      (fromBound && toBound && py::detail::all_type_info(from) == py::detail::all_type_info(to)))
    return true;
  PyErr_Format(PyExc_TypeError,
               "__class__ cannot change from '%s' to '%s': an object keeps the C++ classes it was constructed as",
               from->tp_name, to->tp_name);
  return false;
}

// Every road to __class__ or __bases__ assignment (the attribute, setattr, object.__setattr__, object's and
// type's own descriptors) goes through one place in Python, which reports it to the audit hooks first; a hook that
// fails stops it.
int refuseClassChange(const char* event, PyObject* args, void*)
{
  if (std::strcmp(event, "object.__setattr__") != 0 || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 3)
    return 0;
  PyObject* obj = PyTuple_GET_ITEM(args, 0);
  PyObject* name = PyTuple_GET_ITEM(args, 1);
  PyObject* value = PyTuple_GET_ITEM(args, 2);
  if (!PyUnicode_Check(name))
    return 0;
  try {
    if (PyUnicode_CompareWithASCIIString(name, "__class__") == 0 && PyType_Check(value))
      return classChangeAccepted(obj, value) ? 0 : -1;
    if (PyUnicode_CompareWithASCIIString(name, "__bases__") == 0 && PyType_Check(obj))
      return basesChangeAccepted(obj, value) ? 0 : -1;
    return 0;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return -1;
}

} // namespace

void ulvarix::refuseClassChanges()
{
  if (instanceBase != nullptr)
    return;
  instanceBase = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  if (PySys_AddAuditHook(&refuseClassChange, nullptr) != 0) {
    instanceBase = nullptr;
    throw py::import_error("the module could not add its audit hook, which keeps objects of its classes from "
                           "changing class: another audit hook refused it");
  }
}

void ulvarix::refuseNoneAsSelf(py::module_& m)
{
  const py::object moduleName = m.attr("__name__");
  std::set<PyObject*> seen;
  for (py::handle value : py::list(m.attr("__dict__").attr("values")()))
    if (PyType_Check(value.ptr()) && py::hasattr(value, "__module__") && moduleName.equal(value.attr("__module__")))
      refuseNoneSelfInClass(value, moduleName, seen);
}
