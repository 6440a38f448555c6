import inspect

import pytest

import _pyulvarix_cppwrappers as ulv


def test_version_is_the_library_version():
    assert ulv.VERSION == "1.5.4.0"


@pytest.mark.parametrize(
    "name, value",
    [
        ("VERBOSITY_NONE", 0),
        ("VERBOSITY_LOW", 1),
        ("VERBOSITY_REGULAR", 2),
        ("VERBOSITY_DETAILED", 3),
        ("VERBOSITY_EXTRA_DETAILED", 4),
    ],
)
def test_verbosity_members_are_exported_plain_enum_values(name, value):
    member = getattr(ulv.Verbosity, name)
    assert getattr(ulv, name) is member
    assert int(member) == value
    assert ulv.Verbosity(value) == member
    assert member == value
    assert member.name == name


def test_enumeration_docstrings_and_members_are_fixed_values():
    # Both were properties that read the entries of whatever object they were given: another enumeration's value
    # crashed the docstring and read as that enumeration's members.
    for cls in [c for c in vars(ulv).values() if isinstance(c, type) and hasattr(c, "__members__")]:
        doc = vars(cls)["__doc__"]
        assert isinstance(doc, str)
        assert all(name in doc for name in cls.__members__)
        assert next(iter(cls.__members__.values())).__doc__ == doc
        assert all(type(value) is cls and getattr(cls, name) == value for name, value in cls.__members__.items())
        with pytest.raises(TypeError):
            cls.__members__["EXTRA"] = 0


def test_verbosity_has_no_ordering():
    with pytest.raises(TypeError):
        ulv.VERBOSITY_LOW < ulv.VERBOSITY_REGULAR


@pytest.mark.parametrize(
    "cls", ["Printable", "SaveableBasic", "Saveable", "Storage", "PrintOptions"]
)
def test_abstract_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match="^" + cls + " cannot be constructed directly: "):
        getattr(ulv, cls)()


@pytest.mark.parametrize(
    "derived, base",
    [
        ("SaveableBasic", "Printable"),
        ("Saveable", "SaveableBasic"),
        ("FileStorage", "Storage"),
        ("PythonBackedStorage", "Storage"),
    ],
)
def test_python_bases(derived, base):
    assert getattr(ulv, derived).__bases__ == (getattr(ulv, base),)


def test_set_parameter_refuses_unknown_name_and_bad_value():
    with pytest.raises(ValueError, match="^Unknown parameter 'noSuchFlag'$"):
        ulv.set_parameter("noSuchFlag", "true")
    with pytest.raises(ValueError, match="Illegal value 'sideways'"):
        ulv.set_parameter(param_name="transformerComplexPackedMode", val="sideways")
    ulv.set_parameter("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_COMMON_DIM")


@pytest.mark.parametrize(
    "name, value",
    [
        ("SEAL_LIBRARY_NAME", "SEAL"),
        ("HEAAN_LIBRARY_NAME", "HEaaN"),
        ("OPENFHE_LIBRARY_NAME", "OpenFHE"),
        ("PALISADE_LIBRARY_NAME", "PALISADE"),
        ("LATTIGO_LIBRARY_NAME", "Lattigo"),
        ("MOCKUP_LIBRARY_NAME", "Mockup"),
        ("EMPTY_LIBRARY_NAME", "Empty"),
        ("CKKS_SCHEME_NAME", "CKKS"),
        ("TFHE_SCHEME_NAME", "TFHE"),
        ("BGV_SCHEME_NAME", "BGV"),
        ("MOCKUP_SCHEME_NAME", "Mockup"),
        ("EMPTY_SCHEME_NAME", "Empty"),
    ],
)
def test_library_and_scheme_names(name, value):
    assert getattr(ulv, name) == value


def test_only_the_twelve_names_are_exposed():
    names = [n for n in dir(ulv) if n.endswith(("_LIBRARY_NAME", "_SCHEME_NAME"))]
    assert len(names) == 12


def test_module_explains_itself():
    assert ulv.__version__ == ulv.VERSION
    assert "CKKS" in ulv.__doc__ and "import _pyulvarix_cppwrappers" in ulv.__doc__


def _documented_signatures():
    """(owner, first lines of every documented signature) for each function, method and property."""
    import re

    seen = set()

    def docs_of(owner, namespace):
        for name, value in list(namespace.items()):
            functions = [value.fget, value.fset] if isinstance(value, property) else [value]
            for f in functions:
                doc = getattr(f, "__doc__", None)
                if callable(f) and doc and id(f) not in seen:
                    seen.add(id(f))
                    lines = [l for l in doc.split("\n") if re.match(r"^(\d+\. )?\w*\(", l)]
                    yield owner + "." + name, lines

    yield from docs_of("module", vars(ulv))
    for cls in vars(ulv).values():
        if isinstance(cls, type) and cls.__module__ == ulv.__name__:
            yield from docs_of(cls.__name__, dict(vars(cls)))


def test_no_signature_names_a_cpp_type():
    offenders = [(where, line) for where, lines in _documented_signatures() for line in lines
                 if "ulvarix::" in line or "std::" in line]
    assert offenders == []


@pytest.mark.parametrize("cls, first", [
    (ulv.HeConfigRequirement, "num_slots"),
    (ulv.Encoder, "he"),
    (ulv.TTEncoder, "he"),
    (ulv.CTile, None),
    (ulv.CTileTensor, None),
    (ulv.Table, None),
    (ulv.LogisticRegression, None),
    (ulv.NeuralNet, None),
])
def test_inspect_signature_of_main_classes(cls, first):
    parameters = list(inspect.signature(cls).parameters)
    if first is None:  # overloaded constructors
        assert parameters == ["args", "kwargs"]
    else:
        assert parameters[0] == first


def test_inspect_signature_of_functions_and_methods(seal):
    assert list(inspect.signature(ulv.load_ctile).parameters) == ["context", "buf"]
    assert list(inspect.signature(ulv.CTile.rotate).parameters) == ["self", "n"]
    assert list(inspect.signature(ulv.CTile(seal).rotate).parameters) == ["n"]
    security = inspect.signature(ulv.HeConfigRequirement).parameters["security_level"]
    assert security.default == 128 and security.annotation == "int"


def _module_callables():
    """(where, callable) for every public function, class, method and property accessor."""
    for name, value in vars(ulv).items():
        if name.startswith("_"):
            continue
        if isinstance(value, type) and value.__module__ == ulv.__name__:
            yield name, value
            for member, item in vars(value).items():
                if member.startswith("_pybind11"):
                    continue
                accessors = [("fget", item.fget), ("fset", item.fset)] if isinstance(item, property) else [("", item)]
                for kind, f in accessors:
                    if f is not None and callable(f) and not isinstance(f, type):
                        yield name + "." + member + ("." + kind if kind else ""), f
        elif callable(value):
            yield name, value


def test_inspect_signature_over_the_whole_module():
    unreadable, unnamed_by_keyword = [], []
    for where, f in _module_callables():
        try:
            signature = inspect.signature(f)
        except ValueError:
            unreadable.append(where)
            continue
        # pybind11 names parameters it was given no name for arg0, arg1, ...; they take no keyword.
        unnamed_by_keyword += [where + ":" + p.name for p in signature.parameters.values()
                               if p.name.startswith("arg") and p.name[3:].isdigit()
                               and p.kind is not p.POSITIONAL_ONLY]
    assert unreadable == []
    assert unnamed_by_keyword == []


# The README names every callable whose overloads take different parameters: they alone show (*args, **kwargs).
VECTORS = ["CTileVector", "CTileTensorVector", "FieldVector", "ProtocolMessageVector"]
OVERLOADS_APART = set(
    ["PTile", "CTile", "TTShape", "CTileTensor", "PTileTensor", "Padding2d", "ModelIoEncoder", "LogisticRegression",
     "NeuralNet", "KMeans", "Arima", "XGBoost", "Aml", "Table", "RecordLinkageConfig", "RecordLinkageRule"]
    + VECTORS + [v + m for v in VECTORS for m in (".__getitem__", ".pop")]
    + ["HeContext.create", "HeContext.save_to_file", "HeContext.save_to_buffer", "CTile.inner_sum", "Encoder.encode",
       "Encoder.encode_encrypt", "TTShape.add_dim", "CTileTensor.set_chain_index", "CTileTensor.get_set_chain_index",
       "PTileTensor.set_chain_index", "PTileTensor.get_set_chain_index", "TTFunctionEvaluator.poly_eval_in_place",
       "HeRunRequirements.set_he_context_options", "PlainModel.create", "HeModel.encode", "HeModel.encode_encrypt",
       "Table.sum_query", "Table.sum_squares_query", "Table.average_query", "Table.standard_deviation_query",
       "Table.create_compare_value"])


def test_overloads_show_the_parameters_they_share():
    shown = {}
    for where, f in _module_callables():
        signature = inspect.signature(f)
        if str(signature) == "(*args, **kwargs)" and not where.endswith(".__init__"):
            shown[where] = signature
    assert set(shown) == OVERLOADS_APART
    # Overloads over the same parameters: one signature, by keyword as by position.
    assert str(inspect.signature(ulv.CTile.add_scalar)) == "(self, scalar)"
    assert str(inspect.signature(ulv.CTileTensor.multiply_scalar)) == "(self, scalar)"
    assert str(inspect.signature(ulv.Encoder.assert_equals)) == "(self, c, title, expected_vals, eps=1e-06, percent=False)"
    assert str(inspect.signature(ulv.CTileVector.__setitem__)) == "(self, arg0, arg1, /)"


@pytest.mark.parametrize("cls, advice", [
    (ulv.HeContext, "construct one of its subclasses (DebugContext, MockupContext, SealCkksContext)"),
    (ulv.TileTensor, "construct one of its subclasses (CTileTensor, PTileTensor)"),
    (ulv.HeTraits, "its objects are returned by the library's functions and methods"),
])
def test_classes_without_constructor_say_so(cls, advice):
    signature = inspect.signature(cls)
    assert str(signature) == "(*args, **kwargs) -> NoReturn"
    for args, kwargs in [((), {}), ((1,), {"x": 2})]:
        with pytest.raises(TypeError) as refused:
            cls(*args, **kwargs)
        assert str(refused.value) == cls.__name__ + " cannot be constructed directly: " + advice


def test_constructors_refuse_objects_they_did_not_make_or_made_already(seal):
    # pybind11 reads a constructor's self as an object of the constructor's own class: a base class's constructor
    # given an object of a class derived from it in C++ aborted the interpreter, and a constructor called again on
    # its own object returned None as if it had run.
    import numpy as np

    encoder = ulv.Encoder(seal)
    tile = encoder.encode_encrypt(np.full(512, 0.5))
    tensor = ulv.TTEncoder(seal).encode_encrypt(ulv.TTShape([2, 256]), np.ones((2, 256)))
    stats = ulv.SimpleStats(seal)

    class DerivedInPython(ulv.CTile):
        def __init__(self, he):
            super().__init__(he)

    derived = DerivedInPython(seal)
    for cls, obj in [(ulv.Printable, tile), (ulv.Saveable, tile), (ulv.SaveableBasic, ulv.PublicFunctions()),
                     (ulv.Tile, tile), (ulv.TileTensor, tensor), (ulv.HeContext, seal), (ulv.StatisticApi, stats),
                     (ulv.Statistic, stats), (ulv.Printable, derived), (ulv.Tile, derived)]:
        with pytest.raises(TypeError) as refused:
            cls.__init__(obj)
        given = type(obj).__name__
        assert str(refused.value) == (cls.__name__ + ".__init__() cannot construct a " + given + " object: a " +
                                      given + " is constructed by its own class")
    shape = ulv.TTShape([2, 4])
    # The class's own __init__, a Python subclass's included, which reaches CTile's.
    for obj, args, refusing in [(tile, (seal,), "CTile"), (encoder, (seal,), "Encoder"),
                                (derived, (seal,), "CTile"), (shape, ([3],), "TTShape")]:
        with pytest.raises(TypeError) as refused:
            type(obj).__init__(obj, *args)
        name = type(obj).__name__
        assert str(refused.value) == refusing + ".__init__() was called on " + \
            ("an " if name == "Encoder" else "a ") + name + " object already constructed"
    # Left as they were (to well above a fresh encryption's noise at 30 fractional bits, a few times 512 * 2^-30).
    np.testing.assert_allclose(encoder.decrypt_decode_double(tile), np.full(512, 0.5), atol=1e-4)
    assert shape.get_tile_sizes().tolist() == [2, 4]


def test_objects_never_constructed_refuse_their_methods_until_constructed():
    # An object made by __new__ alone, or whose __init__ raised, has no C++ object behind it: its methods read
    # through a null pointer (its repr crashed, a copy allocated a size read from nowhere).
    import copy
    import pickle

    shape = ulv.TTShape.__new__(ulv.TTShape)
    with pytest.raises(TypeError):
        shape.__init__("not a shape")
    for call, method in [(repr, "Printable.__repr__"), (copy.copy, "TTShape.__copy__"),
                         (ulv.TTShape.get_num_dims, "TTShape.get_num_dims")]:
        with pytest.raises(TypeError) as refused:
            call(shape)
        assert str(refused.value) == (method + "() was called on a TTShape object that was never constructed: "
                                      "its __init__ did not run or raised")
    with pytest.raises(TypeError, match="Verbosity.__int__"):
        int(ulv.Verbosity.__new__(ulv.Verbosity))
    shape.__init__([2, 4])
    assert shape.get_tile_sizes().tolist() == [2, 4]
    # Pickling at protocols 0 and 1 makes an object of pybind11's base class, which aborted the process.
    for protocol in (0, 1):
        with pytest.raises(TypeError, match="cannot create 'pybind11_object' instances"):
            pickle.dumps(shape, protocol=protocol)


def test_objects_never_constructed_are_refused_as_arguments(seal):
    # pybind11 read an argument never constructed from raw memory it allocated in place of the C++ object: calls
    # crashed, a shape copied a length from nowhere (MemoryError), a statistic was bound to no context.
    import numpy as np

    encoder = ulv.Encoder(seal)
    tile = encoder.encode_encrypt(np.full(512, 0.5))
    unmade = ulv.CTile.__new__(ulv.CTile)
    raised = ulv.CTile.__new__(ulv.CTile)
    with pytest.raises(TypeError):
        raised.__init__("not a context")

    class TileInPython(ulv.CTile):
        pass

    never = "object that was never constructed (its __init__ did not run or raised)"
    for call, message in [
        (lambda: tile.add(unmade), "CTile.add() was given a CTile " + never + " as argument 1"),
        (lambda: tile.add(raised), "CTile.add() was given a CTile " + never + " as argument 1"),
        (lambda: tile.add(TileInPython.__new__(TileInPython)),
         "CTile.add() was given a TileInPython " + never + " as argument 1"),
        (lambda: tile.add(other=unmade), "CTile.add() was given a CTile " + never + " as argument 'other'"),
        (lambda: encoder.decrypt_decode_double(unmade),
         "Encoder.decrypt_decode_double() was given a CTile " + never + " as argument 1"),
        # A class derived from the one expected, to a constructor, by position and by name.
        (lambda: ulv.Encoder(ulv.SealCkksContext.__new__(ulv.SealCkksContext)),
         "Encoder.__init__() was given a SealCkksContext " + never + " as argument 1"),
        (lambda: ulv.Encoder(he=ulv.SealCkksContext.__new__(ulv.SealCkksContext)),
         "Encoder.__init__() was given a SealCkksContext " + never + " as argument 'he'"),
        (lambda: ulv.RecordLinkagePackage(ulv.RecordLinkagePackage.__new__(ulv.RecordLinkagePackage)),
         "RecordLinkagePackage.__init__() was given a RecordLinkagePackage " + never + " as argument 1"),
        (lambda: ulv.TTShape(ulv.TTShape.__new__(ulv.TTShape)),
         "TTShape.__init__() was given a TTShape " + never + " as argument 1"),
        (lambda: ulv.SimpleStats(ulv.MockupContext.__new__(ulv.MockupContext)),
         "SimpleStats.__init__() was given a MockupContext " + never + " as argument 1"),
        # Items of lists at any depth, sets, tuples, a dict's keys and values, numpy arrays of objects.
        (lambda: ulv.CTileVector([tile, unmade]), "CTileVector.__init__() was given a CTile " + never +
         " inside argument 1"),
        (lambda: ulv.CTileVector({tile, unmade}), "CTileVector.__init__() was given a CTile " + never +
         " inside argument 1"),
        (lambda: ulv.HeRunRequirements().set_he_context_options([[seal], [unmade]]),
         "HeRunRequirements.set_he_context_options() was given a CTile " + never + " inside argument 1"),
        (lambda: ulv.TTEncoder(seal).encode_encrypt(ulv.TTShape([2, 256]), {"x": (unmade,)}),
         "TTEncoder.encode_encrypt() was given a CTile " + never + " inside argument 2"),
        (lambda: ulv.TTEncoder(seal).encode_encrypt(ulv.TTShape([2, 256]), {unmade: 1}),
         "TTEncoder.encode_encrypt() was given a CTile " + never + " inside argument 2"),
        (lambda: ulv.HeRunRequirements().set_he_context_options(np.array([seal, unmade], dtype=object)),
         "HeRunRequirements.set_he_context_options() was given a CTile " + never + " inside argument 1"),
    ]:
        with pytest.raises(TypeError) as refused:
            call()
        assert str(refused.value) == message
    # The conversion refuses too where no check of the call's arguments sees the object: an item of a sequence
    # of the caller's own class, or of an iterator that a binding reads item by item.
    class Items:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    vector = ulv.CTileVector([tile])
    for call in [lambda: vector.extend(Items([unmade])), lambda: ulv.CTileVector(iter([tile, unmade])),
                 lambda: vector.extend(iter([unmade]))]:
        with pytest.raises(TypeError, match="never constructed"):
            call()
    assert len(vector) == 1
    # A holder (shared_ptr) parameter: pybind11 refuses an object with no holder by itself, with RuntimeError.
    with pytest.raises(RuntimeError, match="non-held to held"):
        ulv.HeRunRequirements().set_he_context_options(Items([ulv.MockupContext.__new__(ulv.MockupContext)]))
    # The refused calls changed nothing.
    np.testing.assert_allclose(encoder.decrypt_decode_double(tile), np.full(512, 0.5), atol=1e-4)


def test_objects_keep_their_class(seal):
    # Python lets __class__ change between classes that lay out their Python objects alike, which all of
    # pybind11's do; the C++ object stayed the old class's, read as the new one's (a CTile as a PTile crashed, as a
    # context it gave a slot count from nowhere).
    import numpy as np

    encoder = ulv.Encoder(seal)
    tile = encoder.encode_encrypt(np.full(512, 0.5))

    class TileInPython(ulv.CTile):
        pass

    class OtherTileInPython(ulv.CTile):
        pass

    class PlainInPython(ulv.PTile):
        pass

    class Unrelated:
        pass

    derived = TileInPython(tile)
    # The attribute, setattr, object's __setattr__ and object's own descriptor.
    roads = [lambda obj, cls: setattr(obj, "__class__", cls),
             lambda obj, cls: object.__setattr__(obj, "__class__", cls),
             lambda obj, cls: object.__dict__["__class__"].__set__(obj, cls)]
    for obj, cls in [(tile, ulv.PTile), (tile, ulv.StatisticOutputs), (tile, ulv.CTileVector),
                     (tile, ulv.SealCkksContext), (tile, ulv.Tile), (tile, TileInPython), (seal, ulv.MockupContext),
                     (seal, ulv.HeContext), (encoder.encode([1.0]), ulv.CTile), (derived, PlainInPython),
                     (derived, ulv.CTile), (Unrelated(), ulv.CTile), (ulv.Verbosity.VERBOSITY_REGULAR, ulv.DeviceType)]:
        before = type(obj)
        for road in roads:
            with pytest.raises(TypeError):
                road(obj, cls)
            assert type(obj) is before
    assert seal.slot_count() == 512
    assert ulv.Verbosity.VERBOSITY_REGULAR.name == "VERBOSITY_REGULAR"
    # A class's bases, which its objects' C++ parts follow: neither those of the module's classes, nor those of a
    # class over them, nor the module's classes as new bases (the attribute and type's own descriptor).
    class Mixin:
        pass

    for cls, bases in [(TileInPython, (ulv.PTile,)), (TileInPython, (ulv.SealCkksContext,)),
                       (TileInPython, (ulv.CTile, Mixin)), (TileInPython, (ulv.CTile, ulv.PTile)),
                       (Unrelated, (ulv.CTile,)), (ulv.CTile, (ulv.PTile,)), (ulv.CTile, (ulv.Tile, Mixin)),
                       (ulv.SealCkksContext, (ulv.MockupContext,)), (ulv.DeviceType, (ulv.Verbosity,))]:
        before = cls.__bases__
        for road in [lambda: setattr(cls, "__bases__", bases), lambda: type.__dict__["__bases__"].__set__(cls, bases)]:
            with pytest.raises(TypeError):
                road()
            assert cls.__bases__ == before
    # The attribute refuses even the bases a class has; type's own descriptor lets that through, as it changes nothing.
    with pytest.raises(TypeError, match="cannot change the bases"):
        TileInPython.__bases__ = (ulv.CTile,)
    # A class over two of the module's classes would hold C++ parts laid out unlike either's.
    with pytest.raises(TypeError, match=r"derives from one C\+\+ class only"):
        class TileAndPlain(ulv.CTile, ulv.PTile):
            pass
    # Nor can a class over the module's take another metaclass, which would drop the fixed bases.
    with pytest.raises(TypeError):
        TileInPython.__class__ = type(ulv.PTile).__base__
    with pytest.raises(TypeError):
        object.__dict__["__class__"].__set__(ulv.CTile, type(ulv.PTile).__base__)

    # A metaclass of the caller's own could give a class over the module's an order of its own (PTile's methods
    # found for CTile's parts) or take back its bases: the module's metaclass takes no subclass, and one over
    # pybind11's own conflicts with it.
    with pytest.raises(TypeError):
        class OwnOrder(type(ulv.CTile)):
            pass
    with pytest.raises(TypeError, match="metaclass conflict"):
        class OverPybind(type(ulv.CTile).__base__):
            pass

        class Reordered(ulv.CTile, metaclass=OverPybind):
            pass
    # The classes of other pybind11 modules keep pybind11's metaclass: one whose metaclass gives it an order of its
    # own makes no objects.
    import _pyulvarix_testsupport as ts

    class RecordFirst(type(ts.TestItem)):
        def mro(cls):
            return [cls, ts.TestRecord] + [c for c in type.mro(cls)[1:] if c is not ts.TestRecord]

    class BasesOrder(type(ts.TestItem)):
        def mro(cls):
            return type.mro(cls)

    class ReorderedItem(ts.TestItem, metaclass=RecordFirst):
        pass

    class OrderedItem(ts.TestItem, metaclass=BasesOrder):
        pass

    with pytest.raises(TypeError, match="method resolution order"):
        ReorderedItem.__new__(ReorderedItem)
    assert isinstance(OrderedItem.__new__(OrderedItem), ts.TestItem)
    # Between Python classes over the same C++ class, the object holds what the new class reads: it stands.
    derived.__class__ = OtherTileInPython
    assert type(derived) is OtherTileInPython
    np.testing.assert_allclose(encoder.decrypt_decode_double(derived), np.full(512, 0.5), atol=1e-4)
    np.testing.assert_allclose(encoder.decrypt_decode_double(tile), np.full(512, 0.5), atol=1e-4)


def _module_classes():
    """Every class the module holds, nested ones included."""
    found = {}

    def collect(scope):
        for value in vars(scope).values():
            if isinstance(value, type) and value.__module__ == ulv.__name__ and value not in found:
                found[value] = None
                collect(value)

    collect(ulv)
    return list(found)


def test_every_class_of_the_module_keeps_its_objects_and_bases():
    classes = _module_classes()
    assert {ulv.CTile, ulv.CTileVector, ulv.ProtocolMessageVector, ulv.CTileTensorVector, ulv.FieldVector,
            ulv.Verbosity, ulv.DeviceType, ulv.HeContext} <= set(classes)

    class Unrelated:
        pass

    roads = [lambda obj, cls: setattr(obj, "__class__", cls),
             lambda obj, cls: object.__setattr__(obj, "__class__", cls),
             lambda obj, cls: object.__dict__["__class__"].__set__(obj, cls)]
    pybind_classes = 0
    for cls in classes:
        # Immutable, as Python's built-in classes are: Python itself refuses every change below.
        assert cls.__flags__ & (1 << 8), cls
        for bases in [cls.__bases__, (object,)]:
            for road in [lambda: setattr(cls, "__bases__", bases),
                         lambda: type.__dict__["__bases__"].__set__(cls, bases)]:
                with pytest.raises(TypeError):
                    road()
        with pytest.raises(TypeError):
            cls.added_later = 1
        # No object takes the class, nor leaves it (an object made by __new__ alone: never constructed).
        for road in roads:
            stranger = Unrelated()
            with pytest.raises(TypeError):
                road(stranger, cls)
            assert type(stranger) is Unrelated
        obj = cls.__new__(cls)
        for road in roads:
            with pytest.raises(TypeError):
                road(obj, Unrelated)
            assert type(obj) is cls
        if issubclass(cls, ulv.Printable.__mro__[-2]):
            pybind_classes += 1
            assert type(cls).__name__ == "GuardedClassType"
    assert pybind_classes > 100


def test_a_class_over_pybind11s_base_takes_no_class_of_the_module_as_base(seal):
    # Such a class keeps pybind11's metaclass, not the module's: given PTile as its base it made objects with PTile's
    # parts, then, given CTile, had CTile's methods read them (the process aborted).
    import numpy as np

    he, encoder = seal, ulv.Encoder(seal)
    pybind_base = ulv.CTile.__mro__[-2]

    class OverPybind(pybind_base):
        pass

    class SlotsOverPybind(pybind_base):
        __slots__ = ()

    for cls in (OverPybind, SlotsOverPybind):
        for bases in [(ulv.PTile,), (ulv.CTile,), (ulv.Printable,)]:
            with pytest.raises(TypeError, match="layout differs"):
                cls.__bases__ = bases
            assert cls.__bases__ == (pybind_base,)
    # Python classes over the same class of the module still swap their objects.
    class First(ulv.CTile):
        __slots__ = ()

    class Second(ulv.CTile):
        __slots__ = ()

    tile = First(encoder.encode_encrypt(np.full(he.slot_count(), 0.5)))
    tile.__class__ = Second
    tile.square()
    np.testing.assert_allclose(encoder.decrypt_decode_double(tile), np.full(he.slot_count(), 0.25), atol=1e-4)


def test_class_guard_adds_no_audit_hook_and_needs_none():
    # The user's own audit hook counts and refuses every new hook, which Python then drops while reporting
    # success: the guard holds without one, and the module adds none (a hook would see every event of the process).
    import os
    import subprocess
    import sys

    script = """
import sys
added = []

def refuse_new_hooks(event, args):
    if event == "sys.addaudithook":
        added.append(event)
        raise RuntimeError("no more audit hooks")

sys.addaudithook(refuse_new_hooks)
import numpy as np
import _pyulvarix_cppwrappers as ulv
he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 2, 30, 10))
encoder = ulv.Encoder(he)
c = encoder.encode_encrypt(np.full(512, 0.25))
for road in [lambda: setattr(c, "__class__", ulv.PTile),
             lambda: object.__dict__["__class__"].__set__(c, ulv.PTile)]:
    try:
        road()
    except TypeError:
        pass
    else:
        c.is_all_zeroes()
        raise SystemExit("__class__ changed")
assert type(c) is ulv.CTile
c.square()
print(len(added), round(float(encoder.decrypt_decode_double(c)[0]), 4))
"""
    module_dir = os.path.dirname(ulv.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert run.returncode == 0, (run.returncode, run.stdout, run.stderr[-2000:])
    assert run.stdout.split() == ["0", "0.0625"]


def test_unnamed_parameters_are_positional_only_as_the_call_is():
    import numpy as np

    values = np.array([1.0, 2.0])
    signature = inspect.signature(ulv.DoubleTensor)
    assert [p.kind for p in signature.parameters.values()] == [inspect.Parameter.POSITIONAL_ONLY]
    with pytest.raises(TypeError):
        signature.bind(arg0=values)
    with pytest.raises(TypeError):
        ulv.DoubleTensor(arg0=values)
    assert np.array_equal(ulv.DoubleTensor(*signature.bind(values).args).to_numpy(), values)
    assert str(inspect.signature(ulv.CTile.clear_last_n_slots)) == "(self, arg0, /)"


def test_signatures_with_object_defaults_show_them_and_still_call(seal):
    to_string = inspect.signature(ulv.Printable.to_string).parameters["verbosity"]
    assert to_string.default == ulv.Verbosity.VERBOSITY_REGULAR
    action = inspect.signature(ulv.TTDim.is_compatible).parameters["action_type"]
    assert action.default == ulv.ActionType.OTHER_ACTION_TYPE
    config = inspect.signature(ulv.TTEncoder.encode_encrypt_generic_packing).parameters["generic_packing_config"]
    assert isinstance(config.default, ulv.GenericPackingConfig)
    assert list(inspect.signature(ulv.CTileVector.append).parameters) == ["self", "x"]

    c = ulv.Encoder(seal).encode_encrypt([1.0, 2.0])
    assert c.to_string() == c.to_string(ulv.Verbosity.VERBOSITY_REGULAR)
    assert c.to_string() != c.to_string(verbosity=ulv.Verbosity.VERBOSITY_NONE)
    assert ulv.TTDim(2, 4).is_compatible(ulv.TTDim(2, 4))
    with pytest.raises(TypeError):
        c.to_string(ulv.Verbosity.VERBOSITY_NONE, 1)
    assert ulv.Printable.to_string.__qualname__ == "Printable.to_string"
    assert "verbosity" in ulv.Printable.to_string.__doc__


def test_no_call_with_a_wrong_self_or_wrong_arguments_ends_the_interpreter():
    # In a process of its own: a crash fails this test, and the last call it wrote names the culprit.
    import os
    import subprocess
    import sys

    module_dir = os.path.dirname(ulv.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")]))
    sweep = os.path.join(os.path.dirname(__file__), "call_sweep.py")
    run = subprocess.run([sys.executable, sweep], env=env, capture_output=True, text=True)
    last_calls = run.stderr.splitlines()[-3:]
    assert run.returncode == 0, (run.returncode, run.stdout, last_calls)
    assert last_calls[-1] == "swept"
