"""Calls every method of every class of the module with None and with objects of other classes as self, every
constructor on objects of every other class (derived classes included) and on an object of its own class already
constructed, every method on an object made by __new__ alone, and every function, constructor and method with
arguments of the wrong type; every object is copied, deep-copied and pickled at each protocol. Every parameter the
type stubs declare of a class of the module (or a list, dict or tuple of one) is given an object of that class made
by __new__ alone, by position and by name; every object's __class__ is set to every class of the module. Tile and dim
views are held across loads through the base classes' loaders, and objects are printed with print options out of
range.

Run as a script, in a process of its own, so that a call ending the interpreter fails the caller instead of killing
it: each call is written to stderr before it is made, so the last line names the one under way when the process
died. A wrong self, or one never constructed, must raise TypeError (a binary operator may answer NotImplemented
instead, as Python's own do), and so must a constructor called on an object it did not make or that is built already,
an argument never constructed and a __class__ over other C++ classes; a wrong argument must raise
or return, and a list item of the wrong class must be named rather than reported as a failed conversion. A TypeError
names the arguments' types, never their reprs. Calls that broke the rule are printed on stdout, and the exit status
is 1.
The module is imported from the path the caller sets (PYTHONPATH), the developer build's or an installed wheel's.
"""
import ast
import copy
import functools
import inspect
import os
import pickle
import sys
import tempfile

import numpy as np

import _pyulvarix_cppwrappers as ulv


def module_classes():
    """Every class of the module, nested classes included."""
    found = []

    def walk(owner):
        for value in vars(owner).values():
            if isinstance(value, type) and value.__module__ == ulv.__name__ and value not in found:
                found.append(value)
                walk(value)

    walk(ulv)
    return found


SHARED_ENUM_MEMBERS = ("__eq__", "__ne__", "__hash__", "__getstate__")


def instance_methods(cls):
    """(name, function) for each method and property accessor a class defines, taking self first."""
    for name, item in vars(cls).items():
        if name.startswith("_pybind11") or name in ("__new__", "__init_subclass__", "__subclasshook__"):
            continue
        if isinstance(item, (staticmethod, classmethod, type)):
            continue
        if isinstance(item, property):
            for kind in ("fget", "fset"):
                if getattr(item, kind) is not None:
                    yield name + "." + kind, getattr(item, kind)
        elif callable(item):
            yield name, getattr(cls, name)


def argument_counts(f, bound):
    """The counts of positional arguments to try after self: the required ones, or 0, 1 and 2 when the function is
    overloaded and its signature says nothing."""
    try:
        parameters = list(inspect.signature(f).parameters.values())
    except (TypeError, ValueError):
        return [0, 1, 2]
    if any(p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in parameters):
        return [0, 1, 2]
    if bound and parameters and parameters[0].name == "self":
        parameters = parameters[1:]
    return [len([p for p in parameters if p.default is p.empty and p.kind is not p.KEYWORD_ONLY])]


def mockup():
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(8, 3, 40, 10))
    return he


def samples():
    """An object of as many classes as are cheap to build: those built from nothing or from a context, and a few
    returned by the library."""
    he = mockup()
    encoder = ulv.Encoder(he)
    made = [he, ulv.HeConfigRequirement.insecure(8, 3, 40, 10), encoder, encoder.encode_encrypt([1.0, 2.0]),
            encoder.encode([1.0, 2.0]), ulv.TTShape([2, 4]), ulv.TTDim(2, 4),
            ulv.DoubleTensor(np.array([1.0, 2.0])), ulv.StatisticsCalculator(he, {}).compute()]
    made += [he.get_traits(), ulv.get_print_options(), ulv.StatisticsCalculator(he, {})]
    made += [next(iter(cls.__members__.values())) for cls in module_classes() if hasattr(cls, "__members__")]
    tt_encoder = ulv.TTEncoder(he)
    made.append(tt_encoder.encode_encrypt(ulv.TTShape([2, 4]), np.ones((2, 4))))
    made.append(tt_encoder.encode(ulv.TTShape([2, 4]), np.ones((2, 4))))
    for cls in module_classes():
        if any(isinstance(m, cls) for m in made):
            continue
        for args in ((), (he,)):
            try:
                made.append(cls(*args))
                break
            except Exception:
                pass
    return made


class Sweep:
    def __init__(self):
        self.broken = []

    def call(self, where, f, args, must_refuse_self):
        sys.stderr.write(where + "\n")
        try:
            res = f(*args)
        except TypeError as e:
            # pybind11 lists a wrong call's arguments by their reprs, and a tile's repr decrypts where the key is:
            # the module names their types instead.
            if "Invoked with: " in str(e):
                self.broken.append(where + " listed its arguments' reprs: " + str(e).split("\n")[0])
            return
        except Exception as e:
            # pybind11's failed conversion of an item read by hand, which names neither the item nor its place.
            if "Unable to cast" in str(e):
                self.broken.append(where + " raised " + type(e).__name__ + ": " + str(e).split("\n")[0])
            elif must_refuse_self:
                self.broken.append(where + " raised " + type(e).__name__ + ": " + str(e).split("\n")[0])
            return
        if must_refuse_self and res is not NotImplemented:
            self.broken.append(where + " returned " + type(res).__name__)

    def refused(self, where, f, args, kwargs, reason):
        """The call must raise TypeError saying reason."""
        sys.stderr.write(where + "\n")
        try:
            res = f(*args, **kwargs)
        except TypeError as e:
            if reason not in str(e):
                self.broken.append(where + " raised TypeError for another reason: " + str(e).split("\n")[0])
            return
        except Exception as e:
            self.broken.append(where + " raised " + type(e).__name__ + ": " + str(e).split("\n")[0])
            return
        self.broken.append(where + " returned " + type(res).__name__)


def stub_functions():
    """(where, callable, parameters, takes_self) for every function, constructor, method and property setter the
    type stubs declare, once per overload; parameters are (name, annotation, positional_only), self left out."""
    stubs = os.path.join(os.path.dirname(ulv.__file__), ulv.__name__ + "-stubs", "__init__.pyi")
    if os.path.exists(stubs):
        with open(stubs) as f:
            tree = ast.parse(f.read())
    else:
        # Sanitizer builds write no stubs (their module imports only under the sanitizer's runtime, which this
        # process has): they are written here, from the module on this process's path.
        import subprocess
        here = os.path.dirname(os.path.abspath(__file__))
        writer = os.path.join(here, "..", "..", "src", "python", "write_stubs.py")
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run([sys.executable, writer, folder], check=True, stdout=subprocess.DEVNULL)
            with open(os.path.join(folder, ulv.__name__ + "-stubs", "__init__.pyi")) as f:
                tree = ast.parse(f.read())

    def decorators(node):
        return {ast.unparse(d) for d in node.decorator_list}

    def walk(body, owner, where):
        for node in body:
            if isinstance(node, ast.ClassDef) and isinstance(vars(owner).get(node.name), type):
                yield from walk(node.body, vars(owner)[node.name], where + node.name + ".")
            if not isinstance(node, ast.FunctionDef) or not hasattr(owner, node.name):
                continue
            marks = decorators(node)
            arguments = node.args.posonlyargs + node.args.args
            positional_only = len(node.args.posonlyargs)
            if "staticmethod" in marks or owner is ulv:
                f, takes_self = getattr(owner, node.name), False
            elif any(m.endswith(".setter") for m in marks):
                f, takes_self = vars(owner)[node.name].fset, True
            elif "property" in marks or isinstance(vars(owner).get(node.name), property):
                continue
            elif node.name == "__init__":
                # As a caller constructs: the class makes the object and runs __init__ on it.
                f, takes_self = owner, False
                arguments, positional_only = arguments[1:], max(0, positional_only - 1)
            else:
                f, takes_self = getattr(owner, node.name), True
            if takes_self:
                arguments, positional_only = arguments[1:], max(0, positional_only - 1)
            parameters = [(a.arg, a.annotation, i < positional_only) for i, a in enumerate(arguments)]
            parameters += [(a.arg, a.annotation, False) for a in node.args.kwonlyargs]
            yield where + node.name, owner, f, parameters, takes_self

    yield from walk(tree.body, ulv, "")


def module_class_named(node):
    """The class of the module an annotation's name stands for, or None."""
    name = ast.unparse(node).removeprefix(ulv.__name__ + ".")
    value = ulv
    for part in name.split("."):
        value = vars(value).get(part) if isinstance(value, type) or value is ulv else None
    return value if isinstance(value, type) and value.__module__ == ulv.__name__ else None


def never_constructed_for(annotation):
    """A value of an annotation holding an object of a class of the module made by __new__ alone (an item of a
    list, a dict's value, a tuple's item, as the annotation says), or None where it names no such class."""
    if annotation is None:
        return None
    if isinstance(annotation, (ast.Name, ast.Attribute)):
        cls = module_class_named(annotation)
        if cls is None:
            return None
        try:
            return cls.__new__(cls)
        except TypeError:
            return None
    if isinstance(annotation, ast.BinOp):
        return never_constructed_for(annotation.left) or never_constructed_for(annotation.right)
    if isinstance(annotation, ast.Subscript):
        outer = ast.unparse(annotation.value).split(".")[-1]
        items = annotation.slice.elts if isinstance(annotation.slice, ast.Tuple) else [annotation.slice]
        made = [never_constructed_for(item) for item in items]
        inner = next((m for m in made if m is not None), None)
        if inner is None:
            return None
        if outer in ("dict", "Mapping"):
            return {"key": made[-1]} if made[-1] is not None else None
        if outer == "tuple":
            return tuple(inner if m is not None else None for m in made)
        if outer in ("Optional", "Union"):
            return inner
        return [inner]
    return None


def sweep_never_constructed_arguments(sweep, made):
    """Each parameter of a class of the module given an object of it never constructed, by position and by name;
    self is an object of the class where one was made, else None, and the other arguments None."""
    for where, owner, f, parameters, takes_self in stub_functions():
        own = [m for m in made if type(m) is owner][:1] or [None]
        for i, (name, annotation, positional_only) in enumerate(parameters):
            unmade = never_constructed_for(annotation)
            if unmade is None:
                continue
            before = ([own[0]] if takes_self else []) + [None] * i
            what = ("a " if isinstance(unmade, (list, dict, tuple)) else "") + type(unmade).__name__
            sweep.refused(where + "(" + what + " never constructed as " + name + ")", f, before + [unmade], {},
                          "never constructed")
            if not positional_only and not name.startswith("arg"):
                sweep.refused(where + "(" + what + " never constructed as " + name + "=)", f, before[:len(before) - i],
                              {name: unmade}, "never constructed")


def sweep_class_assignments(sweep, made, classes):
    """Every object's __class__ set to every other class of the module: refused, the object left as it was."""
    for obj in made:
        for cls in classes:
            if cls is type(obj):
                continue
            where = type(obj).__name__ + ".__class__ = " + cls.__name__
            sys.stderr.write(where + "\n")
            before = type(obj)
            try:
                obj.__class__ = cls
            except TypeError:
                pass
            else:
                sweep.broken.append(where + " was accepted")
            if type(obj) is not before:
                sweep.broken.append(where + " changed the class")
                obj.__class__ = before


def checked(sweep, where, f):
    """Runs f, which returns whether what it saw is right; a False or an exception is a broken rule."""
    sys.stderr.write(where + "\n")
    try:
        if not f():
            sweep.broken.append(where + " saw a wrong result")
    except Exception as e:
        sweep.broken.append(where + " raised " + type(e).__name__ + ": " + str(e).split("\n")[0])


def refill_freed_memory():
    """Allocates small blocks, which take memory freed just before: a view left pointing there reads them."""
    return [bytes(n) for n in range(16, 4096, 8)]


def sweep_views_across_base_loaders(sweep, tmp_dir):
    """A tile or dim view held while its tensor or shape is loaded through the base classes' loaders (and super() in
    a Python subclass), which once freed the storage under it: afterwards the view is the tensor's own tile where its
    position is left, and owns its element as it was where the position is gone."""
    he = mockup()
    encoder, tt_encoder = ulv.Encoder(he), ulv.TTEncoder(he)
    rows = np.arange(16.0).reshape(2, 8)
    one_tile = tt_encoder.encode_encrypt(ulv.TTShape([1, 8]), rows[:1] + 100)
    path = os.path.join(tmp_dir, "one_tile.bin")
    one_tile.save_to_file(path)

    class Subclassed(ulv.CTileTensor):
        def load_from_buffer(self, buf):
            return super().load_from_buffer(buf)

    def through(load, make=lambda: tt_encoder.encode_encrypt(ulv.TTShape([1, 8]), rows)):
        def run():
            t = make()
            kept, gone = t.get_tile_by_flat_index(0), t.get_tile_by_flat_index(1)
            dim = t.get_shape().get_dim(0)
            load(t)
            refill_freed_memory()
            gone.square()
            return (t.get_tile_by_flat_index(0) is kept and t.get_num_used_tiles() == 1
                    and np.array_equal(encoder.decrypt_decode_double(kept), rows[0] + 100)
                    and np.array_equal(encoder.decrypt_decode_double(gone), rows[1] ** 2)
                    and dim.get_original_size() == 1 and t.get_shape().get_dim(0) is dim)
        return run

    buf = one_tile.save_to_buffer()
    checked(sweep, "SaveableBasic.load_from_buffer(CTileTensor) with tile views",
            through(lambda t: ulv.SaveableBasic.load_from_buffer(t, buf)))
    checked(sweep, "Saveable.load_from_file(CTileTensor) with tile views",
            through(lambda t: ulv.Saveable.load_from_file(t, path)))

    def into_subclass():
        t = Subclassed(he)
        t.load_from_buffer(tt_encoder.encode_encrypt(ulv.TTShape([1, 8]), rows).save_to_buffer())
        return t

    checked(sweep, "super().load_from_buffer in a CTileTensor subclass with tile views",
            through(lambda t: t.load_from_buffer(buf), into_subclass))

    def plain():
        t = tt_encoder.encode(ulv.TTShape([1, 8]), rows)
        kept, gone = t.get_tile_by_flat_index(0), t.get_tile_by_flat_index(1)
        dims = [t.get_shape().get_dim(i) for i in range(2)]
        wider = tt_encoder.encode(ulv.TTShape([1, 8, 1, 1]), np.ones((1, 8, 1, 1)))
        ulv.SaveableBasic.load_from_buffer(t, wider.save_to_buffer())
        refill_freed_memory()
        return (t.get_tile_by_flat_index(0) is kept and np.array_equal(encoder.decode_double(kept), np.ones(8))
                and np.array_equal(encoder.decode_double(gone), rows[1])
                and [d.get_original_size() for d in dims] == [1, 8] and t.get_shape().get_num_dims() == 4)

    checked(sweep, "SaveableBasic.load_from_buffer(PTileTensor) with tile and dim views", plain)

    def shape():
        s = ulv.TTShape([4, 256, 2])
        first, last = s.get_dim(0), s.get_dim(2)
        ulv.SaveableBasic.load_from_buffer(s, ulv.TTShape([8]).save_to_buffer())
        refill_freed_memory()
        last.set_tile_size(16)
        return (s.get_dim(0) is first and first.get_tile_size() == 8 and last.get_tile_size() == 16
                and s.get_tile_sizes().tolist() == [8])

    checked(sweep, "SaveableBasic.load_from_buffer(TTShape) with dim views", shape)


def sweep_print_options_out_of_range(sweep):
    """Counts, widths and precisions out of range are refused, and objects print after each attempt: the negative and
    huge counts once made printing read before and past the printed array."""
    he = mockup()
    encoder, tt_encoder = ulv.Encoder(he), ulv.TTEncoder(he)
    objects = [encoder.encode_encrypt(np.arange(8.0)), encoder.encode(np.arange(8.0)),
               tt_encoder.encode_encrypt(ulv.TTShape([1, 8]), np.ones((2, 8))),
               tt_encoder.encode(ulv.TTShape([1, 8]), np.ones((2, 8)))]
    po = ulv.get_print_options()
    saved = {n: getattr(po, n) for n in dir(po) if not n.startswith("_")}
    ranges = {"num_printed_elements": (0, 2**20), "num_printed_last_elements": (0, 2**20), "precision": (0, 100),
              "table_cell_width": (0, 1000), "factor": (-float("inf"), float("inf"))}
    attempts = [{"num_printed_elements": -2**31, "num_printed_last_elements": 2**31 - 1},
                {"num_printed_last_elements": 1001, "num_printed_elements": -1000},
                {"num_printed_last_elements": -1}, {"num_printed_elements": 2**20 + 1},
                {"table_cell_width": 10**8}, {"precision": 10**6}, {"precision": -1}, {"factor": float("nan")},
                {"num_printed_elements": 0, "num_printed_last_elements": 0},
                {"num_printed_elements": 2**20, "num_printed_last_elements": 2**20},
                {"num_printed_elements": 3, "num_printed_last_elements": 6}]
    for settings in attempts:
        for name, value in settings.items():
            def set_or_refuse(name=name, value=value):
                low, high = ranges[name]
                in_range = low <= value <= high  # never for nan
                before = getattr(po, name)
                try:
                    setattr(po, name, value)
                except ValueError:
                    return not in_range and getattr(po, name) == before
                return in_range and getattr(po, name) == value

            checked(sweep, "PrintOptions." + name + " = " + repr(value), set_or_refuse)
        for obj in objects:
            for verbosity in (ulv.VERBOSITY_REGULAR, ulv.VERBOSITY_EXTRA_DETAILED):
                checked(sweep, type(obj).__name__ + ".to_string after setting " + str(settings),
                        lambda obj=obj, verbosity=verbosity: isinstance(obj.to_string(verbosity), str))
    for n, v in saved.items():
        setattr(po, n, v)


def main():
    classes = module_classes()
    made = samples()
    # Self of another class: one object of each family, and None.
    foreign = [None] + [m for m in made if type(m).__name__ in (
        "MockupContext", "HeConfigRequirement", "CTile", "PTile", "TTShape", "TTDim", "DoubleTensor",
        "StatisticOutputs", "CTileTensor", "Verbosity")]
    # A list holding an object of the module's and one of another class, for the functions that read lists.
    wrong_arguments = [None, object(), foreign[1], [made[3], object()]]
    sweep = Sweep()
    for cls in classes:
        own = [m for m in made if type(m) is cls]
        for name, f in instance_methods(cls):
            where = cls.__name__ + "." + name
            # An accessor's signature may not name its self; a getter takes nothing more, a setter one value.
            counts = [0] if name.endswith(".fget") else [1] if name.endswith(".fset") else argument_counts(f, True)
            # A constructor is tried on an object of each class but its own, derived classes' included, and on its
            # own object already constructed.
            selves = [None] + made if name == "__init__" else foreign
            for other in selves:
                if isinstance(other, cls) and name != "__init__":
                    continue
                # Enumerations share comparison, hashing and pickling members that read any enumeration's value as
                # its integer: an answer, not a crash.
                if hasattr(cls, "__members__") and hasattr(type(other), "__members__") and name in SHARED_ENUM_MEMBERS:
                    continue
                for n in counts:
                    sweep.call(where + "(" + type(other).__name__ + " as self, " + str(n) + " more)", f,
                               [other] + [None] * n, True)
            # An object of the class made by __new__ alone has no C++ object behind it.
            if name != "__init__" and hasattr(cls, "__new__"):
                try:
                    unmade = cls.__new__(cls)
                except TypeError:
                    unmade = None
                if unmade is not None:
                    for n in counts:
                        sweep.call(where + "(" + cls.__name__ + " never constructed, " + str(n) + " more)", f,
                                   [unmade] + [None] * n, True)
            if name == "__init__" and own:
                # With the arguments of a call that constructs: built again, the object is refused, not re-made.
                for args in ((), (made[0],)):
                    sweep.call(where + "(" + cls.__name__ + " constructed, " + str(len(args)) + " more)", f,
                               [own[0], *args], True)
            # Arguments of the wrong type to an object of the class.
            if own and name != "__init__":
                for wrong in wrong_arguments:
                    for n in sorted({max(1, n) for n in counts}):
                        sweep.call(where + "(self, " + str(n) + " x " + type(wrong).__name__ + ")", f,
                                   [own[0]] + [wrong] * n, False)
    # Copies and pickles (which the module's classes refuse) raise or answer.
    for obj in made:
        for what, f in [("copy", copy.copy), ("deepcopy", copy.deepcopy)] + [
                ("pickle protocol " + str(p), functools.partial(pickle.dumps, protocol=p))
                for p in range(pickle.HIGHEST_PROTOCOL + 1)]:
            sweep.call(what + "(" + type(obj).__name__ + ")", f, [obj], False)
    # Functions and constructors given arguments of the wrong type.
    for name, value in vars(ulv).items():
        if name.startswith("_") or not callable(value):
            continue
        if isinstance(value, type) and value.__module__ != ulv.__name__:
            continue
        for wrong in wrong_arguments:
            for n in sorted({max(1, n) for n in argument_counts(value, False)}):
                sweep.call(name + "(" + str(n) + " x " + type(wrong).__name__ + ")", value, [wrong] * n, False)
        if isinstance(value, type):
            for static_name, item in vars(value).items():
                if isinstance(item, staticmethod):
                    f = getattr(value, static_name)
                    for wrong in wrong_arguments:
                        for n in sorted({max(1, n) for n in argument_counts(f, False)}):
                            sweep.call(name + "." + static_name + "(" + str(n) + " x " + type(wrong).__name__ + ")",
                                       f, [wrong] * n, False)
    sweep_never_constructed_arguments(sweep, made)
    sweep_class_assignments(sweep, made, classes)
    with tempfile.TemporaryDirectory() as tmp_dir:
        sweep_views_across_base_loaders(sweep, tmp_dir)
    sweep_print_options_out_of_range(sweep)
    for line in sweep.broken:
        print(line)
    sys.stderr.write("swept\n")
    return 1 if sweep.broken else 0


if __name__ == "__main__":
    sys.exit(main())
