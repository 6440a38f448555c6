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


def test_verbosity_has_no_ordering():
    with pytest.raises(TypeError):
        ulv.VERBOSITY_LOW < ulv.VERBOSITY_REGULAR


@pytest.mark.parametrize(
    "cls", ["Printable", "SaveableBasic", "Saveable", "Storage", "PrintOptions"]
)
def test_abstract_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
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
