"""Writes the type stubs of the module as the PEP 561 stub package `_pyulvarix_cppwrappers-stubs`, which
type checkers (mypy, pyright) find in site-packages; a .pyi beside a top-level extension module they do not.

Usage: python3 write_stubs.py OUTPUT_DIR, where OUTPUT_DIR holds the built module. The folder is put first on
the import path here rather than through PYTHONPATH, which a build frontend (pip's isolated build) uses for
its own packages, pybind11_stubgen among them.

Every function of the module carries a plain text signature for inspect.signature (names and literal
defaults, no types). pybind11-stubgen would prefer it over the documented signature, which has the types,
and write untyped stubs; so here no function of the module counts as having a readable signature, and the
generator reads the documented one.

Parameters then get the types the bindings accept rather than the ones they document: a list parameter takes
any sequence (and numbers also a numpy array), an array parameter anything numpy converts.
"""
import ast
import importlib
import inspect
import os
import sys
import typing

import pybind11_stubgen

MODULE = "_pyulvarix_cppwrappers"
NUMBERS = {"int", "float", "complex"}

_getfullargspec = inspect.getfullargspec


def _documented_signature_only(func):
    target = inspect.unwrap(func)  # the list bindings wrap some methods in Python
    if type(target).__name__ in ("builtin_function_or_method", "instancemethod"):
        raise TypeError("read the documented signature instead")
    return _getfullargspec(func)


def _accepted(annotation, top=True):
    """The text of a parameter annotation widened to what the binding converts (pybind11 3 documents an array
    parameter with its element type, and a list one as a sequence)."""
    if isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "typing.Annotated":
        return _accepted(annotation.slice.elts[0], top)
    if isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) in ("list", "collections.abc.Sequence"):
        inner = _accepted(annotation.slice, False)
        text = "collections.abc.Sequence[" + inner + "]"
        return text + " | numpy.ndarray" if top and inner in NUMBERS else text
    if ast.unparse(annotation) == "numpy.ndarray":
        return "numpy.typing.ArrayLike"
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return _accepted(annotation.left, top) + " | " + _accepted(annotation.right, top)
    return ast.unparse(annotation)


def widen_parameters(text):
    """The stub text with every parameter annotation replaced by _accepted's."""
    lines = text.split("\n")
    edits = []
    for node in ast.walk(ast.parse(text)):
        if not isinstance(node, ast.FunctionDef):
            continue
        a = node.args
        # *args and **kwargs (a constructor that refuses every call takes them) accept anything.
        for arg in (a.vararg, a.kwarg):
            if arg is not None and arg.annotation is None:
                edits.append((arg.lineno - 1, arg.end_col_offset, arg.end_col_offset, ": typing.Any"))
        for arg in a.posonlyargs + a.args + a.kwonlyargs:
            if arg.annotation is None:
                continue
            new = _accepted(arg.annotation)
            if new != ast.unparse(arg.annotation):
                n = arg.annotation
                if n.lineno != n.end_lineno:
                    raise ValueError("annotation over several lines at line %d" % n.lineno)
                edits.append((n.lineno - 1, n.col_offset, n.end_col_offset, new))
    # From the end of each line backwards, so that earlier offsets stay valid (offsets count UTF-8 bytes).
    for line, start, end, new in sorted(edits, reverse=True):
        raw = lines[line].encode()
        lines[line] = (raw[:start] + new.encode() + raw[end:]).decode()
    out = "\n".join(lines)
    for module in ("collections.abc", "numpy.typing", "typing"):
        if "import " + module + "\n" not in out:
            out = out.replace("import numpy\n", "import numpy\nimport " + module + "\n", 1)
    return out


def refuse_construction(text, refused):
    """The stub text with the constructor of each class in refused made abstract, so that a type checker
    reports a call that would raise TypeError ("Cannot instantiate abstract class"); pyright asks for the
    metaclass as well."""
    lines = text.split("\n")
    edits = []
    for node in ast.parse(text).body:
        if not isinstance(node, ast.ClassDef) or node.name not in refused:
            continue
        init = next((f for f in node.body if isinstance(f, ast.FunctionDef) and f.name == "__init__"), None)
        if init is None or init.decorator_list:
            raise ValueError("no plain constructor to refuse in class " + node.name)
        indent = lines[init.lineno - 1][:init.col_offset]
        edits.append((init.lineno - 1, indent + "@abc.abstractmethod"))
        header = lines[node.lineno - 1]
        if not header.endswith(":"):
            raise ValueError("class header over several lines: " + node.name)
        bases = [ast.unparse(b) for b in node.bases] + ["metaclass=abc.ABCMeta"]
        lines[node.lineno - 1] = header[:header.index("class ")] + "class %s(%s):" % (node.name, ", ".join(bases))
    for line, inserted in sorted(edits, reverse=True):
        lines.insert(line, inserted)
    out = "\n".join(lines)
    if edits and "import abc\n" not in out:
        out = out.replace("import numpy\n", "import abc\nimport numpy\n", 1)
    return out


def refused_classes(module):
    """The classes whose construction the module refuses: their signature returns NoReturn."""
    return {name for name, cls in vars(module).items()
            if isinstance(cls, type) and getattr(cls, "__signature__", None) is not None
            and inspect.signature(cls).return_annotation is typing.NoReturn}


def main(output_dir):
    inspect.getfullargspec = _documented_signature_only
    pybind11_stubgen.main([
        MODULE, "-o", output_dir, "--root-suffix=-stubs",
        # numpy.ndarray takes a shape and a dtype type argument, not the element type the bindings name.
        "--numpy-array-remove-parameters",
        # Enum defaults name their class; defaults printed as "<... object at 0x...>" become "...".
        "--enum-class-locations", "Verbosity|ActionType|EvalType:" + MODULE,
        "--ignore-invalid-expressions", "<.* object at 0x[0-9a-f]+>",
    ])
    path = os.path.join(output_dir, MODULE + "-stubs", "__init__.pyi")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(refuse_construction(widen_parameters(text), refused_classes(importlib.import_module(MODULE))))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: write_stubs.py OUTPUT_DIR")
    sys.path.insert(0, os.path.abspath(sys.argv[1]))
    main(sys.argv[1])
