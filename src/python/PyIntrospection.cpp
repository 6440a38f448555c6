// What tools see once every family is registered. pybind11 writes a function's signature when the function
// is defined, so a parameter or result whose class is registered later shows its C++ name
// ("ulvarix::StatisticOutput"); those names are replaced here by the Python classes they became. Each
// class also gets an inspect signature taken from its constructor's documented signature, since
// inspect.signature cannot read one from a compiled class.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python/PyBindings.h"

namespace py = pybind11;

namespace {

using NameMap = std::vector<std::pair<std::string, std::string>>;

// C++ name of every registered class against its Python name; longest first, so that a template's name
// is replaced before the names of its arguments.
NameMap registeredNames()
{
  NameMap names;
  // A list binding made before its element class is local to the module and registered apart.
  for (const auto* registry :
       {&py::detail::get_internals().registered_types_cpp, &py::detail::get_local_internals().registered_types_cpp})
    for (const auto& entry : *registry) {
      std::string cppName = entry.first.name();
      py::detail::clean_type_id(cppName);
      py::handle type(reinterpret_cast<PyObject*>(entry.second->type));
      names.emplace_back(cppName, py::str(type.attr("__module__")).cast<std::string>() + "." +
                                      py::str(type.attr("__qualname__")).cast<std::string>());
    }
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return names;
}

bool replaceNames(std::string& doc, const NameMap& names)
{
  bool changed = false;
  for (const auto& [cppName, pythonName] : names)
    for (size_t at = doc.find(cppName); at != std::string::npos; at = doc.find(cppName, at + pythonName.size())) {
      doc.replace(at, cppName.size(), pythonName);
      changed = true;
    }
  return changed;
}

// Rewrites the documented signatures of one pybind11 function, and puts in front the plain signature that
// inspect.signature reads (names and literal defaults, ended by CPython's "--" line); anything else is
// left alone.
void renameIn(py::handle object, const NameMap& names, const py::object& textSignature)
{
  PyObject* f = object.ptr();
  if (PyInstanceMethod_Check(f))
    f = PyInstanceMethod_GET_FUNCTION(f);
  else if (Py_TYPE(f) == &PyStaticMethod_Type)
    f = py::handle(f).attr("__func__").ptr();
  if (PyFunction_Check(f)) {
    // A Python wrapper (the list bindings use some): its documentation is an ordinary attribute.
    py::handle function(f);
    if (!py::isinstance<py::str>(function.attr("__doc__")))
      return;
    std::string doc = function.attr("__doc__").cast<std::string>();
    if (replaceNames(doc, names))
      function.attr("__doc__") = doc;
    return;
  }
  if (!PyCFunction_Check(f))
    return;
  PyObject* self = PyCFunction_GET_SELF(f);
  if (self == nullptr || !PyCapsule_CheckExact(self) ||
      !py::detail::is_function_record_capsule(py::reinterpret_borrow<py::capsule>(self)))
    return;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
  if (def->ml_doc == nullptr)
    return;
  std::string doc = def->ml_doc;
  bool changed = replaceNames(doc, names);
  py::object plain = textSignature(def->ml_name, doc);
  if (!plain.is_none()) {
    doc = plain.cast<std::string>() + doc;
    changed = true;
  }
  if (!changed)
    return;
  // pybind11 owns the text as a malloc'd copy and frees it the same way.
  char* copy = static_cast<char*>(std::malloc(doc.size() + 1));
  if (copy == nullptr)
    throw std::bad_alloc();
  std::memcpy(copy, doc.c_str(), doc.size() + 1);
  std::free(const_cast<char*>(def->ml_doc));
  def->ml_doc = copy;
}

void renameInNamespace(py::handle space, const NameMap& names, const py::object& textSignature)
{
  for (py::handle item : space.attr("items")()) {
    py::object value = item[py::int_(1)];
    if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset"})
        renameIn(value.attr(accessor), names, textSignature);
    } else {
      renameIn(value, names, textSignature);
    }
  }
}

// Python helpers over documented signatures "name(self: M.C, a: int, b: float = 1.0) -> None" (an
// overloaded function documents "name(*args, **kwargs)"):
// - _text_signature(name, doc): "name(self, a, b=1.0)\n--\n\n" for CPython's text signature, or None when a
//   default is not a Python literal (inspect cannot show it);
// - _attach_class_signatures(module): an inspect.Signature on each class from its constructor's signature,
//   annotations included; defaults that are not literals keep their printed text.
const char* const introspectionHelpers = R"py(
import ast, inspect, re

def _arguments(name, doc):
    line = doc.lstrip().split("\n", 1)[0]
    if line == name + "(*args, **kwargs)":
        return "*args, **kwargs"
    if not line.startswith(name + "(") or "->" not in line:
        return None
    return line[len(name) + 1:line.rindex("->")].rstrip()[:-1]

def _text_signature(name, doc):
    inner = _arguments(name, doc)
    if inner is None or "\n--\n\n" in doc:
        return None
    if inner.strip() == "*args, **kwargs":
        return name + "(*args, **kwargs)\n--\n\n"
    try:
        tree = ast.parse("def f(" + inner + "): pass").body[0].args
    except SyntaxError:
        return None
    if tree.vararg or tree.kwarg or tree.kwonlyargs:
        return None
    args = tree.posonlyargs + tree.args
    defaults = [None] * (len(args) - len(tree.defaults)) + list(tree.defaults)
    parts = []
    for arg, default in zip(args, defaults):
        if default is None:
            parts.append(arg.arg)
            continue
        try:
            value = ast.literal_eval(default)
        except Exception:
            return None
        if not isinstance(value, (str, int, float, bytes, bool, type(None))):
            return None
        parts.append(arg.arg + "=" + repr(value))
    return name + "(" + ", ".join(parts) + ")\n--\n\n"

def _attach_class_signatures(module):
    class _Default:
        def __init__(self, text):
            self.text = text
        def __repr__(self):
            return self.text

    def parameters_of(doc):
        inner = _arguments("__init__", doc)
        if inner is None:
            return None
        if inner.strip() == "*args, **kwargs":
            P = inspect.Parameter
            return [P("args", P.VAR_POSITIONAL), P("kwargs", P.VAR_KEYWORD)]
        # Defaults printed as "<... object at 0x...>" are no Python expression: parse them as a name.
        printed = {}
        def keep(match):
            key = "_printed_%d" % len(printed)
            printed[key] = match.group(0)
            return key
        source = re.sub(r"<[^<>]*>", keep, inner)
        try:
            tree = ast.parse("def f(" + source + "): pass").body[0].args
        except SyntaxError:
            return None
        args = tree.posonlyargs + tree.args
        defaults = [None] * (len(args) - len(tree.defaults)) + list(tree.defaults)
        result = []
        for arg, default in list(zip(args, defaults))[1:]:
            annotation = ast.unparse(arg.annotation) if arg.annotation is not None else inspect.Parameter.empty
            value = inspect.Parameter.empty
            if default is not None:
                text = ast.unparse(default)
                text = printed.get(text, text)
                try:
                    value = ast.literal_eval(default)
                except Exception:
                    value = _Default(text)
            result.append(inspect.Parameter(arg.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                            default=value, annotation=annotation))
        return result

    for name in dir(module):
        cls = getattr(module, name)
        if not isinstance(cls, type) or cls.__module__ != module.__name__:
            continue
        init = cls.__dict__.get("__init__")
        parameters = parameters_of(getattr(init, "__doc__", None) or "") if init is not None else None
        if parameters is None:
            continue
        try:
            cls.__signature__ = inspect.Signature(parameters)
        except (TypeError, ValueError):
            pass
)py";

} // namespace

void ulvarix::finishIntrospection(py::module_& m)
{
  py::dict scope;
  py::exec(introspectionHelpers, scope);
  const py::object textSignature = scope["_text_signature"];
  const NameMap names = registeredNames();
  const py::object moduleName = m.attr("__name__");
  renameInNamespace(m.attr("__dict__"), names, textSignature);
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    py::handle value = item.second;
    if (PyType_Check(value.ptr()) && py::hasattr(value, "__module__") && moduleName.equal(value.attr("__module__")))
      renameInNamespace(value.attr("__dict__"), names, textSignature);
  }
  scope["_attach_class_signatures"](m);
}
