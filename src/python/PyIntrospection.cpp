// What tools see once every family is registered. pybind11 writes a function's signature when the function
// is defined, so a parameter or result whose class is registered later shows its C++ name
// ("ulvarix::StatisticOutput"); those names are replaced here by the Python classes they became. Each
// class also gets an inspect signature taken from its constructor's documented signature, since
// inspect.signature cannot read one from a compiled class; a class given no constructor gets one that
// refuses every call and says what to construct instead.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "python/PyBindings.h"
#include "python/PyRegistry.h"

namespace py = pybind11;

namespace {

using NameMap = std::vector<std::pair<std::string, std::string>>;

// C++ name of every class of the module (nested classes included) against its Python name.
void collectNames(py::handle owner, const std::string& moduleName, NameMap& names, std::set<PyObject*>& seen)
{
  for (py::handle item : py::list(owner.attr("__dict__").attr("values")())) {
    if (!PyType_Check(item.ptr()) || !seen.insert(item.ptr()).second || !py::hasattr(item, "__module__") ||
        py::str(item.attr("__module__")).cast<std::string>() != moduleName)
      continue;
    auto* type = reinterpret_cast<PyTypeObject*>(item.ptr());
    const py::detail::type_info* tinfo = py::detail::get_type_info(type);
    // Only a class pybind11 registered itself, not one merely deriving from such a class.
    if (tinfo == nullptr || tinfo->type != type)
      continue;
    std::string cppName = tinfo->cpptype->name();
    py::detail::clean_type_id(cppName);
    names.emplace_back(cppName, moduleName + "." + py::str(item.attr("__qualname__")).cast<std::string>());
    collectNames(item, moduleName, names, seen);
  }
}

// pybind11 3 documents a number parameter by the protocols it converts from; the bindings refuse a float where
// an int is wanted, so documents and signatures keep the types pybind11 2.13 writes.
NameMap namesToReplace(py::module_& m)
{
  NameMap names = {{"complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex", "complex"},
                   {"typing.SupportsFloat | typing.SupportsIndex", "float"},
                   {"typing.SupportsInt | typing.SupportsIndex", "int"}};
  std::set<PyObject*> seen;
  collectNames(m, m.attr("__name__").cast<std::string>(), names, seen);
  // Longest first, so that a template's name is replaced before the names of its arguments.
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

struct Helpers
{
  py::object signatureOf; // _signature_of of the helpers below
  py::object noDefault;   // stands for a parameter without default in the lists given to it
};

// The defaults of a pybind11 function of one overload, one entry per named parameter (self included),
// noDefault where there is none; None for an overloaded function or one whose parameters are unnamed.
py::object recordDefaults(const py::detail::function_record* rec, const py::object& noDefault)
{
  if (rec->next != nullptr || rec->args.empty())
    return py::none();
  py::list res;
  for (const auto& a : rec->args)
    res.append(a.value ? py::reinterpret_borrow<py::object>(a.value) : noDefault);
  return std::move(res);
}

// Rewrites the documented signatures of one pybind11 function, and puts in front the plain signature that
// inspect.signature reads (names and literal defaults, ended by CPython's "--" line); anything else is
// left alone. Returns the inspect.Signature to show instead when a default is no literal, which a text
// signature cannot hold; else None.
py::object renameIn(py::handle object, const NameMap& names, const Helpers& helpers)
{
  PyObject* f = object.ptr();
  if (PyInstanceMethod_Check(f))
    f = PyInstanceMethod_GET_FUNCTION(f);
  else if (Py_TYPE(f) == &PyStaticMethod_Type)
    f = py::handle(f).attr("__func__").ptr();
  if (PyFunction_Check(f)) {
    // A Python wrapper (the list bindings use some): its documentation is an ordinary attribute, and
    // inspect.signature reads the function it wraps.
    py::handle function(f);
    if (py::hasattr(function, "__wrapped__"))
      renameIn(function.attr("__wrapped__"), names, helpers);
    if (!py::isinstance<py::str>(function.attr("__doc__")))
      return py::none();
    std::string doc = function.attr("__doc__").cast<std::string>();
    if (replaceNames(doc, names))
      function.attr("__doc__") = doc;
    return py::none();
  }
  if (!PyCFunction_Check(f))
    return py::none();
  const py::detail::function_record* record = ulvarix::boundFunctionRecord(PyCFunction_GET_SELF(f));
  if (record == nullptr)
    return py::none();
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
  if (def->ml_doc == nullptr)
    return py::none();
  std::string doc = def->ml_doc;
  bool changed = replaceNames(doc, names);
  py::object signature = helpers.signatureOf(def->ml_name, doc, recordDefaults(record, helpers.noDefault));
  if (py::isinstance<py::str>(signature)) {
    doc = signature.cast<std::string>() + doc;
    changed = true;
    signature = py::none();
  }
  if (changed) {
    // pybind11 owns the text as a malloc'd copy and frees it the same way.
    char* copy = static_cast<char*>(std::malloc(doc.size() + 1));
    if (copy == nullptr)
      throw std::bad_alloc();
    std::memcpy(copy, doc.c_str(), doc.size() + 1);
    std::free(const_cast<char*>(def->ml_doc));
    def->ml_doc = copy;
  }
  return signature;
}

// Renames in every function of a module's or class's namespace; a function whose signature a text
// signature cannot hold is replaced by a Python wrapper that carries it, once the namespace is walked.
void renameInNamespace(py::handle owner, const NameMap& names, const Helpers& helpers, const py::object& wrap)
{
  std::vector<std::pair<py::object, py::object>> toWrap;
  for (py::handle item : py::list(owner.attr("__dict__").attr("items")())) {
    py::object value = item[py::int_(1)];
    if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset"})
        renameIn(value.attr(accessor), names, helpers);
    } else {
      py::object signature = renameIn(value, names, helpers);
      if (!signature.is_none())
        toWrap.emplace_back(item[py::int_(0)], signature);
    }
  }
  for (const auto& [name, signature] : toWrap)
    wrap(owner, name, signature);
}

// Python helpers over documented signatures "name(self: M.C, a: int, b: float = 1.0) -> None" (an
// overloaded function documents "name(*args, **kwargs)", then each overload):
// - _signature_of(name, doc, defaults): "name(self, a, b=1.0)\n--\n\n" for CPython's text signature (for an
//   overloaded function, the parameters all its overloads share, else (*args, **kwargs)); an
//   inspect.Signature when a default (taken from defaults, the function's own values, where given) is no
//   Python literal, which a text signature cannot show; None when the documented signature is unreadable.
//   Unnamed parameters, which pybind11 documents as arg0, arg1, ..., take no keyword: they are shown
//   positional-only;
// - _wrap_with_signature(owner, name, signature): replaces owner.name by a Python function that calls it
//   and shows the signature;
// - _attach_class_signatures(module): an inspect.Signature on each class from its constructor's signature,
//   annotations included; defaults that are not literals keep their printed text; (*args, **kwargs) ->
//   NoReturn on a class whose construction is refused;
// - _refuse_construction(module, refusing_init): a class given no constructor gets one that refuses every
//   call with a TypeError saying what to construct instead.
const char* const introspectionHelpers = R"py(
import ast, functools, inspect, math, re, typing

_NO_DEFAULT = object()

def _arguments(name, doc):
    line = doc.lstrip().split("\n", 1)[0]
    if line == name + "(*args, **kwargs)":
        return "*args, **kwargs"
    if not line.startswith(name + "(") or "->" not in line:
        return None
    return line[len(name) + 1:line.rindex("->")].rstrip()[:-1]

def _is_literal(value):
    if isinstance(value, float):
        return math.isfinite(value)  # inspect reads "nan" and "inf" as unknown names
    return isinstance(value, (str, int, bytes, bool, type(None)))

def _positional_only_count(names):
    unnamed = [i for i, n in enumerate(names) if re.fullmatch(r"arg\d+", n)]
    return unnamed[-1] + 1 if unnamed else 0

def _overloads_in_common(name, doc):
    """The parameter list every overload of an overloaded function shares, names and literal defaults alike
    (add_scalar(self, scalar) over complex, float and int), as text; None where they differ."""
    common = None
    for line in doc.split("\n"):
        match = re.match(r"^\d+\. " + re.escape(name) + r"\((.*)\) -> ", line)
        if match is None:
            continue
        source = re.sub(r"<[^<>]*>", "_printed", match.group(1))
        try:
            tree = ast.parse("def f(" + source + "): pass").body[0].args
        except SyntaxError:
            return None
        if tree.kwonlyargs or tree.vararg or tree.kwarg:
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
            if not _is_literal(value):
                return None
            parts.append(arg.arg + "=" + repr(value))
        if common is not None and parts != common:
            return None
        common = parts
    if not common:
        return None
    positional = _positional_only_count([p.split("=")[0] for p in common])
    if positional:
        common = common[:positional] + ["/"] + common[positional:]
    return ", ".join(common)

def _signature_of(name, doc, defaults):
    inner = _arguments(name, doc)
    if inner is None or "\n--\n\n" in doc:
        return None
    if inner.strip() == "*args, **kwargs":
        shared = _overloads_in_common(name, doc)
        return name + "(" + (shared if shared is not None else "*args, **kwargs") + ")\n--\n\n"
    # Defaults printed as "<... object at 0x...>" are no Python expression: parse them as a name.
    source = re.sub(r"<[^<>]*>", "_printed", inner)
    try:
        tree = ast.parse("def f(" + source + "): pass").body[0].args
    except SyntaxError:
        return None
    if tree.kwonlyargs or ((tree.vararg or tree.kwarg) and tree.defaults):
        return None
    args = tree.posonlyargs + tree.args
    rest = ["*" + tree.vararg.arg] if tree.vararg else []
    rest += ["**" + tree.kwarg.arg] if tree.kwarg else []
    if defaults is None or len(defaults) != len(args):
        # The documented defaults: only literals are known.
        defaults = []
        for default in [None] * (len(args) - len(tree.defaults)) + list(tree.defaults):
            if default is None:
                defaults.append(_NO_DEFAULT)
                continue
            try:
                defaults.append(ast.literal_eval(default))
            except Exception:
                return None
    names = [arg.arg for arg in args]
    positional = _positional_only_count(names)
    if all(d is _NO_DEFAULT or _is_literal(d) for d in defaults):
        parts = [n if d is _NO_DEFAULT else n + "=" + repr(d) for n, d in zip(names, defaults)]
        if positional:
            parts.insert(positional, "/")
        return name + "(" + ", ".join(parts + rest) + ")\n--\n\n"
    P = inspect.Parameter
    return inspect.Signature([
        P(n, P.POSITIONAL_ONLY if i < positional else P.POSITIONAL_OR_KEYWORD,
          default=P.empty if d is _NO_DEFAULT else d,
          annotation=ast.unparse(arg.annotation) if arg.annotation is not None else P.empty)
        for i, (n, d, arg) in enumerate(zip(names, defaults, args))])

def _wrap_with_signature(owner, name, signature):
    raw = vars(owner)[name]
    static = isinstance(raw, staticmethod)
    function = raw.__func__ if static else getattr(owner, name)

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)

    wrapper.__signature__ = signature
    if isinstance(owner, type):
        wrapper.__qualname__ = owner.__qualname__ + "." + name
    setattr(owner, name, staticmethod(wrapper) if static else wrapper)

_refused = set()

def _refuse_construction(module, refusing_init):
    classes = [cls for cls in vars(module).values() if isinstance(cls, type) and cls.__module__ == module.__name__]
    # pybind11's own slot, which refuses every call, stands where a class was given no constructor.
    unconstructible = {cls for cls in classes if type(cls.__dict__.get("__init__")).__name__ == "wrapper_descriptor"}
    for cls in unconstructible:
        subclasses = sorted(c.__name__ for c in classes
                            if c is not cls and issubclass(c, cls) and c not in unconstructible)
        message = cls.__name__ + " cannot be constructed directly: "
        if subclasses:
            shown = subclasses[:6] + (["..."] if len(subclasses) > 6 else [])
            message += "construct one of its subclasses (" + ", ".join(shown) + ")"
        else:
            message += "its objects are returned by the library's functions and methods"
        cls.__init__ = refusing_init(cls, message)
        _refused.add(cls)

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
            shared = _overloads_in_common("__init__", doc)
            if shared is None:
                P = inspect.Parameter
                return [P("args", P.VAR_POSITIONAL), P("kwargs", P.VAR_KEYWORD)]
            inner = shared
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
        positional = _positional_only_count([arg.arg for arg in args])
        for i, (arg, default) in list(enumerate(zip(args, defaults)))[1:]:
            annotation = ast.unparse(arg.annotation) if arg.annotation is not None else inspect.Parameter.empty
            value = inspect.Parameter.empty
            if default is not None:
                text = ast.unparse(default)
                text = printed.get(text, text)
                try:
                    value = ast.literal_eval(default)
                except Exception:
                    value = _Default(text)
            kind = inspect.Parameter.POSITIONAL_ONLY if i < positional else inspect.Parameter.POSITIONAL_OR_KEYWORD
            result.append(inspect.Parameter(arg.arg, kind,
                                            default=value, annotation=annotation))
        return result

    P = inspect.Parameter
    for name in dir(module):
        cls = getattr(module, name)
        if not isinstance(cls, type) or cls.__module__ != module.__name__:
            continue
        if cls in _refused:
            cls.__signature__ = inspect.Signature([P("args", P.VAR_POSITIONAL), P("kwargs", P.VAR_KEYWORD)],
                                                  return_annotation=typing.NoReturn)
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

// A constructor that refuses every call with the given message. It is C++, so that no Python frame holds the
// instance that was never built (its repr, in a traceback, would read it).
py::object refusingInit(py::handle cls, const std::string& message)
{
  // Made as py::init makes one: pybind11 checks self and leaves the instance unbuilt when the call throws.
  return py::cpp_function(
      [message](py::detail::value_and_holder&, const py::args&, const py::kwargs&) { throw py::type_error(message); },
      py::name("__init__"), py::is_method(cls), py::detail::is_new_style_constructor(), py::doc(message.c_str()));
}

} // namespace

void ulvarix::finishIntrospection(py::module_& m)
{
  py::dict scope;
  py::exec(introspectionHelpers, scope);
  const Helpers helpers{scope["_signature_of"], scope["_NO_DEFAULT"]};
  const py::object wrap = scope["_wrap_with_signature"];
  // First, so that the constructors it adds get their signatures below.
  scope["_refuse_construction"](m, py::cpp_function(&refusingInit));
  const NameMap names = namesToReplace(m);
  const py::object moduleName = m.attr("__name__");
  renameInNamespace(m, names, helpers, wrap);
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    py::handle value = item.second;
    if (PyType_Check(value.ptr()) && py::hasattr(value, "__module__") && moduleName.equal(value.attr("__module__")))
      renameInNamespace(value, names, helpers, wrap);
  }
  scope["_attach_class_signatures"](m);
}
