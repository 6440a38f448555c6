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
// read the old C++ object as theirs, and a class's __bases__ changed its objects' classes alike. Python checks only
// that two classes lay out their Python objects alike, which all of pybind11's do. Once every registration is
// done, each class of the module is made immutable, as Python's built-in classes are: Python then refuses a
// __class__ change from or to it and any change of its bases, on every road, at no cost to other code. Python
// classes over the module's take its metaclass, which fixes their bases; between two of them Python's own layout
// check stands, which lets a change through only where both derive from the same one of the module's classes.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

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
PyTypeObject* guardedClassType = nullptr;

PyObject* refuseFixedAttribute(PyObject* cls, const char* what)
{
  PyErr_Format(PyExc_TypeError,
               "cannot change %s of '%s': the objects of a class over the module's keep the C++ classes they were "
               "constructed as",
               what, reinterpret_cast<PyTypeObject*>(cls)->tp_name);
  return nullptr;
}

// The ordinary road to a class's bases or metaclass: refused with a message that says why.
int guardedClassSetattro(PyObject* cls, PyObject* name, PyObject* value)
{
  if (PyUnicode_Check(name) && (PyUnicode_CompareWithASCIIString(name, "__bases__") == 0 ||
                                PyUnicode_CompareWithASCIIString(name, "__class__") == 0)) {
    refuseFixedAttribute(cls, PyUnicode_CompareWithASCIIString(name, "__bases__") == 0 ? "the bases"
                                                                                       : "the class");
    return -1;
  }
  return guardedClassType->tp_base->tp_setattro(cls, name, value);
}

// type's own __bases__ descriptor bypasses __setattr__, but Python asks the metaclass for the new method resolution
// order of the class (and of every class below it) before the change takes: an order that differs from the one the
// class has is refused there. At creation, a class whose bases join more than one of pybind11's classes is refused:
// its objects hold C++ parts laid out unlike those of a class over one of them, and Python's own check of a
// __class__ change (layouts alike) could not tell the two apart.
PyObject* guardedClassMro(PyObject* cls, PyObject*)
{
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  static PyObject* const defaultOrder = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "mro");
  if (defaultOrder == nullptr)
    return nullptr;
  PyObject* order = PyObject_CallOneArg(defaultOrder, cls);
  if (order == nullptr || !PyList_Check(order))
    return order;
  if (type->tp_mro != nullptr) {
    bool same = PyTuple_Check(type->tp_mro) && PyTuple_GET_SIZE(type->tp_mro) == PyList_GET_SIZE(order);
    for (Py_ssize_t i = 0; same && i < PyList_GET_SIZE(order); ++i)
      same = PyList_GET_ITEM(order, i) == PyTuple_GET_ITEM(type->tp_mro, i);
    if (!same) {
      Py_DECREF(order);
      return refuseFixedAttribute(cls, "the bases");
    }
    return order;
  }
  try {
    std::vector<py::detail::type_info*> parts;
    py::detail::all_type_info_populate(type, parts);
    if (parts.size() > 1) {
      Py_DECREF(order);
      PyErr_Format(PyExc_TypeError,
                   "cannot create '%s': a class over the module's classes derives from one C++ class only",
                   type->tp_name);
      return nullptr;
    }
  } catch (...) {
    Py_DECREF(order);
    PyErr_SetString(PyExc_RuntimeError, "the C++ classes of a new class could not be read");
    return nullptr;
  }
  return order;
}

PyMethodDef guardedClassMethods[] = {
    {"mro", &guardedClassMro, METH_NOARGS, "The method resolution order, fixed once the class is made."},
    {nullptr, nullptr, 0, nullptr}};

// The metaclass of the module's pybind11 classes and so of every Python class over them: pybind11's own, with
// their bases fixed. It takes no subclass, so no metaclass of the caller's can replace its mro() or __setattr__.
PyTypeObject* makeGuardedClassType(PyTypeObject* pybindMetaclass)
{
  PyType_Slot slots[] = {{Py_tp_setattro, reinterpret_cast<void*>(&guardedClassSetattro)},
                         {Py_tp_methods, guardedClassMethods},
                         {0, nullptr}};
  PyType_Spec spec = {"_pyulvarix_cppwrappers.GuardedClassType", 0, 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  py::tuple bases = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(pybindMetaclass)));
  PyObject* made = PyType_FromSpecWithBases(&spec, bases.ptr());
  if (made == nullptr) {
    const std::string why = py::error_already_set().what();
    throw py::import_error("the module cannot make the metaclass that keeps its classes' bases: " + why);
  }
  return reinterpret_cast<PyTypeObject*>(made);
}

// pybind11's deallocation of an object, which every class of the module otherwise shares with pybind11's base
// class. Python lets a class change its bases, or an object its class, only where the old and new classes reach,
// through bases of one layout and one deallocation, the same class: a class over pybind11's base (its own
// metaclass, not ours) could otherwise take one of the module's classes as its base, make objects, then take another
// and have its objects read as that one. With a deallocation of their own, the module's classes are a layout of
// their own to Python, and no class but those over them reaches them.
destructor pybindObjectDealloc = nullptr;

void guardedObjectDealloc(PyObject* self)
{
  pybindObjectDealloc(self);
}

[[noreturn]] void guardNotSet(PyTypeObject* cls, const char* why)
{
  throw py::import_error(std::string("the module cannot keep the objects of its class '") + cls->tp_name +
                         "' from changing class: " + why);
}

// An immutable class: Python itself refuses, on every road (the attribute, object's and type's own descriptors),
// a __class__ change of its objects or to it, and any change of its bases or attributes. A pybind11 class also
// takes the guarded metaclass, which Python classes over it inherit.
void guardClass(PyTypeObject* cls, PyTypeObject* pybindMetaclass)
{
  if (PyType_IsSubtype(cls, instanceBase)) {
    if (Py_TYPE(cls) != guardedClassType) {
      if (Py_TYPE(cls) != pybindMetaclass)
        guardNotSet(cls, "its metaclass is not pybind11's");
      Py_INCREF(guardedClassType);
      Py_SET_TYPE(cls, guardedClassType);
      Py_DECREF(pybindMetaclass);
    }
    if (cls->tp_dealloc != guardedObjectDealloc) {
      if (cls->tp_dealloc != pybindObjectDealloc)
        guardNotSet(cls, "its objects are not deallocated as pybind11's");
      cls->tp_dealloc = guardedObjectDealloc;
    }
  }
  if (!(cls->tp_flags & Py_TPFLAGS_HEAPTYPE))
    guardNotSet(cls, "it is not a heap type");
  cls->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(cls);
}

void collectClasses(py::handle scope, const py::object& moduleName, std::set<PyObject*>& found)
{
  for (py::handle value : py::list(scope.attr("__dict__").attr("values")()))
    if (PyType_Check(value.ptr()) && py::hasattr(value, "__module__") &&
        moduleName.equal(value.attr("__module__")) && found.insert(value.ptr()).second)
      collectClasses(value, moduleName, found);
}

} // namespace

void ulvarix::guardClasses(py::module_& m)
{
  const py::object moduleName = m.attr("__name__");
  auto& internals = py::detail::get_internals();
  instanceBase = reinterpret_cast<PyTypeObject*>(internals.instance_base);
  pybindObjectDealloc = instanceBase->tp_dealloc;
  auto* pybindMetaclass = reinterpret_cast<PyTypeObject*>(internals.default_metaclass);
  if (guardedClassType == nullptr)
    guardedClassType = makeGuardedClassType(pybindMetaclass);
  // The module's classes: those it holds (nested ones included, exceptions too) and every pybind11 class it
  // registered, those local to it included.
  std::set<PyObject*> found;
  collectClasses(m, moduleName, found);
  for (const auto& registered : internals.registered_types_py) {
    py::handle type(reinterpret_cast<PyObject*>(registered.first));
    if (py::hasattr(type, "__module__") && moduleName.equal(type.attr("__module__")))
      found.insert(type.ptr());
  }
  for (PyObject* cls : found)
    guardClass(reinterpret_cast<PyTypeObject*>(cls), pybindMetaclass);
}

void ulvarix::refuseNoneAsSelf(py::module_& m)
{
  const py::object moduleName = m.attr("__name__");
  std::set<PyObject*> seen;
  for (py::handle value : py::list(m.attr("__dict__").attr("values")()))
    if (PyType_Check(value.ptr()) && py::hasattr(value, "__module__") && moduleName.equal(value.attr("__module__")))
      refuseNoneSelfInClass(value, moduleName, seen);
}
