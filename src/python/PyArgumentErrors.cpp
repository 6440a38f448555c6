// When no overload takes a call's arguments, pybind11 raises TypeError listing the supported signatures and
// then "Invoked with:" and each argument's repr. A tile's repr decrypts where the key is, so a wrong-typed call
// on the key holder's side put decrypted slots into an exception text, which ends up in logs. Every function the
// module binds runs through one guard here: the list after "Invoked with" names the arguments' types instead,
// and a repr of the module's objects asked for while another bound call runs (pybind11 building that list, an
// error text quoting an argument) prints the object's layout only, without decrypting.
//
// pybind11 has no hook for that message. Its bound functions are builtin functions whose method definition
// points at its one dispatcher (METH_VARARGS in the 2.13 series, METH_FASTCALL in 3.x); once every class is
// registered, each such definition of the module is pointed at the guard, which calls the dispatcher.
//
// Constructors pass a check of their self first. pybind11 reads a constructor's self as an object of the
// constructor's own class: given an object of a class derived from it in C++ (Printable.__init__ on a CTile) it
// throws where its dispatcher catches nothing, and the process aborts; given an object already constructed, it
// returns None as if it had built it again. Both raise TypeError here, before pybind11 sees the call.
//
// Methods pass a check of their self too. An object made by __new__ alone, or one whose __init__ raised, has no
// C++ object behind it, and pybind11 hands a method a null pointer for it: each of its methods read or wrote
// through that pointer. Such an object raises TypeError from every method instead.
//
// Passed as an argument, such an object met pybind11's conversion, which allocates raw memory in place of the
// missing C++ object and hands that on as the argument: a function read garbage (a length in the billions, a
// context bound to nothing) or crashed. Every call checks its arguments first, items of lists, tuples, dicts, sets
// and numpy arrays of objects included, and raises TypeError naming the class and the argument. The conversion
// itself refuses too, for the objects no such check sees (an item of a sequence of the caller's own class, an
// object a binding converts by hand): each class of the module refuses that allocation with TypeError.
//
// pybind11's base class makes an object of any class derived from it, and where that class wraps no C++ class
// (the base itself, which pickling at protocols 0 and 1 calls, as copyreg does) it throws through C and the
// process aborts; the guard of its __new__ raises TypeError there. It raises TypeError too for a Python class whose
// method resolution order is not its bases' (a metaclass's mro() putting another pybind11 class before its own):
// a method found through that order read the object's C++ parts, made by the bases, as its own class's.
#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyRegistry.h"

namespace py = pybind11;

namespace {

using VarargsCall = PyObject* (*)(PyObject*, PyObject*, PyObject*);
using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// pybind11's dispatcher and the calling convention it was built with, read from a function it made.
PyCFunction dispatcher = nullptr;
int dispatcherFlags = 0;

thread_local int boundCallDepth = 0;

struct DepthGuard
{
  DepthGuard() { ++boundCallDepth; }
  ~DepthGuard() { --boundCallDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// A list's or tuple's items by type and position, runs of one type together ("list of 3 items: CTile at 0-1, int
// at 2"), so that the item no overload takes is found without showing any value.
std::string describeItems(PyObject* sequence)
{
  constexpr size_t maxRuns = 8;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  std::string text = std::string(Py_TYPE(sequence)->tp_name) + " of " + std::to_string(n) + (n == 1 ? " item" : " items");
  size_t runs = 0;
  for (Py_ssize_t first = 0; first < n;) {
    Py_ssize_t last = first;
    while (last + 1 < n && Py_TYPE(items[last + 1]) == Py_TYPE(items[first]))
      ++last;
    if (runs++ == maxRuns)
      return text + ", ...";
    text += (first == 0 ? ": " : ", ") + std::string(Py_TYPE(items[first])->tp_name) + " at " +
            std::to_string(first) + (last > first ? "-" + std::to_string(last) : "");
    first = last + 1;
  }
  return text;
}

// An argument as the message shows it: its type, for an array its dtype and shape, for a list or tuple the types of
// its items by position; none of them are values.
std::string describeArgument(PyObject* arg)
{
  if (PyList_CheckExact(arg) || PyTuple_CheckExact(arg))
    return describeItems(arg);
  std::string text = Py_TYPE(arg)->tp_name;
  if (text == "numpy.ndarray") {
    py::handle array(arg);
    try {
      text += "[dtype=" + py::str(array.attr("dtype")).cast<std::string>() +
              ", shape=" + py::str(array.attr("shape")).cast<std::string>() + "]";
    } catch (const py::error_already_set&) {
    }
  }
  return text;
}

// Replaces what follows "Invoked with: " in pybind11's overload-resolution TypeError by the arguments' types.
// positional holds the call's positional arguments, self first for a method; names the keyword names, whose
// values follow the positional ones in values.
void rewriteOverloadError(PyObject* const* values, Py_ssize_t positional, PyObject* names)
{
  if (!PyErr_ExceptionMatches(PyExc_TypeError))
    return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  try {
    py::handle error(value);
    const std::string message = py::str(error).cast<std::string>();
    const std::string marker = "\nInvoked with: ";
    const size_t at = message.find(marker);
    const bool resolution = message.find("(): incompatible function arguments") != std::string::npos ||
                            message.find("(): incompatible constructor arguments") != std::string::npos;
    if (resolution && at != std::string::npos) {
      // A constructor's first argument is the object being made, which pybind11 leaves out too.
      const bool constructor = message.find("incompatible constructor arguments") != std::string::npos;
      std::string text = message.substr(0, at) + "\nInvoked with arguments of types: ";
      bool first = true;
      for (Py_ssize_t i = constructor ? 1 : 0; i < positional; ++i) {
        text += first ? "" : ", ";
        text += describeArgument(values[i]);
        first = false;
      }
      const Py_ssize_t keywords = names == nullptr ? 0 : PyTuple_GET_SIZE(names);
      for (Py_ssize_t i = 0; i < keywords; ++i) {
        text += first ? "" : (i == 0 ? "; " : ", ");
        text += py::str(PyTuple_GET_ITEM(names, i)).cast<std::string>() + "=" +
                describeArgument(values[positional + i]);
        first = false;
      }
      // The exception object itself is kept, with its cause and traceback: only its text changes.
      error.attr("args") = py::make_tuple(text);
    }
  } catch (const py::error_already_set&) {
    // The original error stands; its text could not be read or changed.
  }
  PyErr_Restore(type, value, traceback);
}

std::string className(PyTypeObject* type)
{
  try {
    return py::str(py::handle(reinterpret_cast<PyObject*>(type)).attr("__name__")).cast<std::string>();
  } catch (const py::error_already_set&) {
    return type->tp_name;
  }
}

// For a constructor (function, pybind11's self object of the bound function) called on target: false with
// TypeError set where target is an object the constructor cannot build. A target that is no object of the
// constructor's class is left to pybind11, which refuses it itself.
bool constructorTargetAccepted(PyObject* function, PyObject* target)
{
  const py::detail::function_record* rec = ulvarix::boundFunctionRecord(function);
  if (rec == nullptr || target == nullptr || !PyType_Check(rec->scope.ptr()))
    return true;
  auto* cls = reinterpret_cast<PyTypeObject*>(rec->scope.ptr());
  const py::detail::type_info* tinfo = py::detail::get_type_info(cls);
  if (tinfo == nullptr || !PyObject_TypeCheck(target, cls))
    return true;
  const py::detail::value_and_holder part =
      reinterpret_cast<py::detail::instance*>(target)->get_value_and_holder(tinfo, false);
  const std::string name = className(cls);
  const std::string given = className(Py_TYPE(target));
  if (part.inst == nullptr) {
    PyErr_SetString(PyExc_TypeError, (name + ".__init__() cannot construct " + ulvarix::withArticle(given) +
                                      " object: " + ulvarix::withArticle(given) + " is constructed by its own class")
                                         .c_str());
    return false;
  }
  if (part.instance_registered()) {
    PyErr_SetString(PyExc_TypeError,
                    (name + ".__init__() was called on " + ulvarix::withArticle(given) + " object already constructed").c_str());
    return false;
  }
  return true;
}

// For a method (function, pybind11's self object of the bound function) called on target: false with TypeError
// set where target is an object of the method's class whose C++ object was never made. Any other target is left
// to pybind11, which refuses it itself.
bool methodTargetConstructed(PyObject* function, PyObject* target)
{
  const py::detail::function_record* rec = ulvarix::boundFunctionRecord(function);
  if (rec == nullptr || target == nullptr || !PyType_Check(rec->scope.ptr()) ||
      !PyObject_TypeCheck(target, reinterpret_cast<PyTypeObject*>(rec->scope.ptr())))
    return true;
  // Every class a method is bound on is pybind11's, so target is one of its instances. An object whose Python
  // class derives from several of them is made of one part per class, each constructed by its own __init__.
  for (const py::detail::value_and_holder& part :
       py::detail::values_and_holders(reinterpret_cast<py::detail::instance*>(target))) {
    if (!part.instance_registered()) {
      const std::string given = className(Py_TYPE(target));
      PyErr_SetString(PyExc_TypeError, (className(reinterpret_cast<PyTypeObject*>(rec->scope.ptr())) + "." +
                                        rec->name + "() was called on " + ulvarix::withArticle(given) +
                                        " object that was never constructed: its __init__ did not run or raised")
                                           .c_str());
      return false;
    }
  }
  return true;
}

// pybind11's base class of the module's classes, read when the guards are installed.
PyTypeObject* instanceBase = nullptr;

// Whether obj is an object of a pybind11 class with a part whose C++ object was never made.
bool neverConstructed(PyObject* obj)
{
  if (instanceBase == nullptr || !PyObject_TypeCheck(obj, instanceBase))
    return false;
  for (const py::detail::value_and_holder& part :
       py::detail::values_and_holders(reinterpret_cast<py::detail::instance*>(obj)))
    if (!part.instance_registered())
      return true;
  return false;
}

constexpr int maxNesting = 64;

bool objectArray(PyObject* value)
{
  return py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).dtype().kind() == 'O';
}

// The first object never constructed that value is, or holds in a list, tuple, dict, set or numpy array of objects
// at any depth (as conversions to vectors and maps read them); null for none. A container met twice is read once.
PyObject* neverConstructedWithin(PyObject* value, std::unordered_set<PyObject*>& seen, int depth = 0)
{
  if (neverConstructed(value))
    return value;
  const bool container = PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value) ||
                         PyAnySet_Check(value) || objectArray(value);
  if (!container || depth >= maxNesting || !seen.insert(value).second)
    return nullptr;
  // A dict's items as its (key, value) pairs, a set's and an array's in a list.
  py::object items = py::reinterpret_borrow<py::object>(value);
  if (PyDict_Check(value))
    items = py::reinterpret_steal<py::object>(PyDict_Items(value));
  else if (PyAnySet_Check(value))
    items = py::reinterpret_steal<py::object>(PySequence_List(value));
  else if (objectArray(value))
    items = py::reinterpret_steal<py::object>(PySequence_List(items.attr("ravel")().ptr()));
  if (!items)
    throw py::error_already_set();
  // Each item is held while it is read (a list may change meanwhile: its size is read again at each step); numbers,
  // what long lists mostly hold, are passed over first.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
    PyObject* const at = PySequence_Fast_GET_ITEM(items.ptr(), i);
    if (PyFloat_CheckExact(at) || PyLong_CheckExact(at))
      continue;
    const py::object item = py::reinterpret_borrow<py::object>(at);
    if (PyObject* found = neverConstructedWithin(item.ptr(), seen, depth + 1))
      return found;
  }
  return nullptr;
}

// For an argument of a call of function (pybind11's self object of the bound function): false with TypeError set
// where value is, or holds, an object never constructed. position counts the positional arguments from 0, self
// included; keyword is the name of a keyword argument, null for a positional one.
bool argumentConstructed(PyObject* function, PyObject* value, Py_ssize_t position, PyObject* keyword,
                         std::unordered_set<PyObject*>& seen)
{
  PyObject* found = nullptr;
  try {
    found = neverConstructedWithin(value, seen);
    if (found == nullptr)
      return true;
    const py::detail::function_record* rec = ulvarix::boundFunctionRecord(function);
    std::string name = rec == nullptr ? "the function" : std::string(rec->name);
    if (rec != nullptr && PyType_Check(rec->scope.ptr()))
      name = className(reinterpret_cast<PyTypeObject*>(rec->scope.ptr())) + "." + name;
    // Arguments are counted as the caller writes them: after self, from 1.
    const bool hasSelf = rec != nullptr && rec->is_method;
    const std::string place =
        keyword != nullptr         ? "argument '" + py::str(keyword).cast<std::string>() + "'"
        : hasSelf && position == 0 ? "self"
                                   : "argument " + std::to_string(hasSelf ? position : position + 1);
    PyErr_SetString(PyExc_TypeError, (name + "() was given " + ulvarix::withArticle(className(Py_TYPE(found))) +
                                      " object that was never constructed (its __init__ did not run or raised) " +
                                      (found == value ? "as " : "inside ") + place)
                                         .c_str());
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return false;
}

// The arguments of a call in the fast convention (values, positional ones first, then those named in names) from
// the first one that is an argument: a constructor's self is not.
bool argumentsConstructed(PyObject* function, PyObject* const* values, Py_ssize_t positional, PyObject* names,
                          Py_ssize_t first)
{
  const Py_ssize_t keywords = names == nullptr ? 0 : PyTuple_GET_SIZE(names);
  std::unordered_set<PyObject*> seen;
  for (Py_ssize_t i = first; i < positional + keywords; ++i)
    if (!argumentConstructed(function, values[i], i, i < positional ? nullptr : PyTuple_GET_ITEM(names, i - positional),
                             seen))
      return false;
  return true;
}

// The same in the tuple-and-dict convention.
bool argumentsConstructed(PyObject* function, PyObject* args, PyObject* kwargs, Py_ssize_t first)
{
  std::unordered_set<PyObject*> seen;
  for (Py_ssize_t i = first; i < PyTuple_GET_SIZE(args); ++i)
    if (!argumentConstructed(function, PyTuple_GET_ITEM(args, i), i, nullptr, seen))
      return false;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value))
    if (!argumentConstructed(function, value, -1, key, seen))
      return false;
  return true;
}

PyObject* guardedVarargsCall(PyObject* self, PyObject* args, PyObject* kwargs)
{
  PyObject* result = nullptr;
  {
    DepthGuard depth;
    result = reinterpret_cast<VarargsCall>(reinterpret_cast<void (*)()>(dispatcher))(self, args, kwargs);
  }
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
    // Keyword values laid out after the positional ones, as the fast convention passes them.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    const Py_ssize_t keywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    PyObject* names = PyTuple_New(keywords);
    PyObject* values = PyTuple_New(positional + keywords);
    const bool laidOut = names != nullptr && values != nullptr;
    if (laidOut) {
      for (Py_ssize_t i = 0; i < positional; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(values, i, item);
      }
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      Py_ssize_t pos = 0;
      for (Py_ssize_t i = 0; kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &item); ++i) {
        Py_INCREF(key);
        Py_INCREF(item);
        PyTuple_SET_ITEM(names, i, key);
        PyTuple_SET_ITEM(values, positional + i, item);
      }
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    // Without the arguments laid out, the message names none of them, which shows no value either.
    if (laidOut)
      rewriteOverloadError(&PyTuple_GET_ITEM(values, 0), positional, names);
    else
      rewriteOverloadError(nullptr, 0, nullptr);
    Py_XDECREF(names);
    Py_XDECREF(values);
  }
  return result;
}

PyObject* guardedFastCall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
  PyObject* result = nullptr;
  {
    DepthGuard depth;
    result = reinterpret_cast<FastCall>(reinterpret_cast<void (*)()>(dispatcher))(self, args, nargs, kwnames);
  }
  if (result == nullptr)
    rewriteOverloadError(args, PyVectorcall_NARGS(nargs), kwnames);
  return result;
}

enum class Callee
{
  function,
  method,
  constructor
};

template <Callee callee>
bool targetAccepted(PyObject* function, PyObject* target)
{
  if constexpr (callee == Callee::constructor)
    return constructorTargetAccepted(function, target);
  else if constexpr (callee == Callee::method)
    return methodTargetConstructed(function, target);
  else
    return true;
}

// A constructor's or method's target, then every argument, is checked before pybind11 sees the call.
template <Callee callee>
PyObject* guardedVarargs(PyObject* self, PyObject* args, PyObject* kwargs)
{
  if (!targetAccepted<callee>(self, PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr) ||
      !argumentsConstructed(self, args, kwargs, callee == Callee::constructor ? 1 : 0))
    return nullptr;
  return guardedVarargsCall(self, args, kwargs);
}

template <Callee callee>
PyObject* guardedFast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
  const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
  if (!targetAccepted<callee>(self, positional > 0 ? args[0] : nullptr) ||
      !argumentsConstructed(self, args, positional, kwnames, callee == Callee::constructor ? 1 : 0))
    return nullptr;
  return guardedFastCall(self, args, nargs, kwnames);
}

template <typename Call>
PyCFunction asMethodPointer(Call call)
{
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call));
}

PyCFunction guard(Callee callee = Callee::function)
{
  if (dispatcherFlags == (METH_VARARGS | METH_KEYWORDS))
    return callee == Callee::constructor ? asMethodPointer(&guardedVarargs<Callee::constructor>)
           : callee == Callee::method    ? asMethodPointer(&guardedVarargs<Callee::method>)
                                         : asMethodPointer(&guardedVarargs<Callee::function>);
  if (dispatcherFlags == (METH_FASTCALL | METH_KEYWORDS))
    return callee == Callee::constructor ? asMethodPointer(&guardedFast<Callee::constructor>)
           : callee == Callee::method    ? asMethodPointer(&guardedFast<Callee::method>)
                                         : asMethodPointer(&guardedFast<Callee::function>);
  return nullptr;
}

// pybind11's __new__ for every class of its own, read from its base class before the guard replaces it.
newfunc pybindNew = nullptr;

// Whether the method resolution order of a Python class over pybind11's is the one its bases give. pybind11 reads
// an object's C++ parts by the bases; an order of the class's own (a metaclass's mro()) could find a method of a
// class the parts are not, which would read them as its own.
bool resolvesByItsBases(PyTypeObject* type)
{
  const std::vector<py::detail::type_info*>& parts = py::detail::all_type_info(type);
  if (parts.size() == 1 && parts.front()->type == type)
    return true;
  static PyObject* const defaultOrder = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "mro");
  if (defaultOrder == nullptr)
    throw py::error_already_set();
  const py::object order =
      py::reinterpret_steal<py::object>(PyObject_CallOneArg(defaultOrder, reinterpret_cast<PyObject*>(type)));
  if (!order)
    throw py::error_already_set();
  const Py_ssize_t n = PyTuple_GET_SIZE(type->tp_mro);
  if (PyList_GET_SIZE(order.ptr()) != n)
    return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyList_GET_ITEM(order.ptr(), i) != PyTuple_GET_ITEM(type->tp_mro, i))
      return false;
  return true;
}

PyObject* guardedNew(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
  try {
    if (py::detail::all_type_info(type).empty()) {
      PyErr_Format(PyExc_TypeError, "cannot create '%s' instances: the class wraps no C++ class", type->tp_name);
      return nullptr;
    }
    if (!resolvesByItsBases(type)) {
      PyErr_Format(PyExc_TypeError,
                   "cannot create '%s' instances: its method resolution order is not the one its bases give",
                   type->tp_name);
      return nullptr;
    }
    return pybindNew(type, args, kwargs);
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// pybind11's base class and every class made from it take the guarded __new__. Each class copied its base's when
// it was made, and Python's __new__ of a class refuses to run where the class's and its base's differ, so all of
// them are changed together.
void guardNew()
{
  auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  if (base->tp_new == &guardedNew)
    return;
  pybindNew = base->tp_new;
  base->tp_new = &guardedNew;
  for (const auto& registered : py::detail::get_internals().registered_types_py)
    if (registered.first->tp_new == pybindNew)
      registered.first->tp_new = &guardedNew;
}

// Where a conversion reads an object whose C++ object was never made as a value (by reference or pointer),
// pybind11 asks the class's allocator for memory to stand in for it. The classes of the module refuse, with
// TypeError, for the calls whose arguments were not checked before (a sequence of the caller's own class, an object
// a binding converts by hand); the holder conversion (shared_ptr) refuses such an object by itself.
void* refuseValueOfObjectNeverConstructed(size_t)
{
  throw py::type_error("an object that was never constructed (its __init__ did not run or raised) was given where "
                       "a constructed one is needed");
}

void refuseValuesOfObjectsNeverConstructed(const py::object& moduleName)
{
  for (const auto& registered : py::detail::get_internals().registered_types_py) {
    py::handle type(reinterpret_cast<PyObject*>(registered.first));
    if (py::hasattr(type, "__module__") && moduleName.equal(type.attr("__module__")))
      for (py::detail::type_info* tinfo : registered.second)
        tinfo->operator_new = &refuseValueOfObjectNeverConstructed;
  }
}

void guardFunction(py::handle function)
{
  PyObject* f = function.ptr();
  if (f != nullptr && PyInstanceMethod_Check(f))
    f = PyInstanceMethod_GET_FUNCTION(f);
  if (f == nullptr || !PyCFunction_Check(f))
    return;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
  // Only pybind11's own functions, each once: overloads share their first definition.
  if (def->ml_meth == dispatcher && def->ml_flags == dispatcherFlags) {
    const py::detail::function_record* rec = ulvarix::boundFunctionRecord(PyCFunction_GET_SELF(f));
    def->ml_meth = guard(rec == nullptr     ? Callee::function
                         : rec->is_constructor ? Callee::constructor
                         : rec->is_method      ? Callee::method
                                               : Callee::function);
  }
}

void guardMember(py::handle value, const py::object& moduleName, std::set<PyObject*>& seen);

void guardClass(py::handle cls, const py::object& moduleName, std::set<PyObject*>& seen)
{
  if (!seen.insert(cls.ptr()).second)
    return;
  for (py::handle value : py::list(cls.attr("__dict__").attr("values")()))
    guardMember(value, moduleName, seen);
}

void guardMember(py::handle value, const py::object& moduleName, std::set<PyObject*>& seen)
{
  // The module's Python wrappers (signatures, lifetimes) call the bound function they wrap.
  if (PyFunction_Check(value.ptr())) {
    if (py::hasattr(value, "__wrapped__"))
      guardMember(value.attr("__wrapped__"), moduleName, seen);
    return;
  }
  if (PyType_Check(value.ptr())) {
    if (py::hasattr(value, "__module__") && moduleName.equal(value.attr("__module__")))
      guardClass(value, moduleName, seen);
  } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
    guardFunction(value.attr("fget"));
    guardFunction(value.attr("fset"));
  } else if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type) ||
             PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type)) {
    guardFunction(value.attr("__func__"));
  } else {
    guardFunction(value);
  }
}

} // namespace

int ulvarix::nestedBoundCallDepth() { return boundCallDepth; }

void ulvarix::hideArgumentValuesInTypeErrors(py::module_& m)
{
  py::cpp_function probe([]() {});
  const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(probe.ptr())->m_ml;
  dispatcher = def->ml_meth;
  dispatcherFlags = def->ml_flags;
  if (guard() == nullptr)
    throw py::import_error("pybind11 dispatches calls in a way this module does not know (flags " +
                           std::to_string(dispatcherFlags) + ")");
  const py::object moduleName = m.attr("__name__");
  std::set<PyObject*> seen;
  for (py::handle value : py::list(m.attr("__dict__").attr("values")()))
    guardMember(value, moduleName, seen);
  guardNew();
  instanceBase = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  refuseValuesOfObjectsNeverConstructed(moduleName);
}
