import re

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv
import _pyulvarix_testsupport as ts


def test_repr_and_to_string_agree():
    x = ts.TestItem(7)
    assert repr(x) == x.to_string() == x.to_string(ulv.VERBOSITY_REGULAR) == "TestItem(7)"
    assert x.to_string(verbosity=ulv.VERBOSITY_DETAILED) == "TestItem(7)"


def test_to_string_takes_only_verbosity_members():
    x = ts.TestItem(1)
    with pytest.raises(TypeError):
        x.to_string(2)
    assert x.to_string(ulv.Verbosity(2)) == "TestItem(1)"


def test_inherited_members_reach_the_most_derived_object():
    assert isinstance(ts.TestSaveable(), ulv.Printable)
    assert "not implemented" in repr(ts.TestSaveable())


INITIAL = {
    "num_printed_elements": 4,
    "num_printed_last_elements": 1,
    "print_complex_numbers": True,
    "use_scientific_notation": True,
    "precision": 3,
    "table_cell_width": 5,
    "factor": 1.0,
    "print_encrypted_content": False,
    "tt_demo_tiles": False,
}


def test_print_options_initial_values(print_options):
    assert {n: getattr(print_options, n) for n in INITIAL} == INITIAL


def test_print_options_are_the_library_settings_by_reference(print_options):
    print_options.num_printed_elements = 9
    print_options.factor = 2.5
    del print_options
    po = ulv.get_print_options()
    assert po.num_printed_elements == 9
    assert po.factor == 2.5


@pytest.mark.parametrize(
    "name, value",
    [
        ("precision", 2.5),
        ("precision", 2**31),
        ("num_printed_elements", None),
        ("factor", "1"),
    ],
)
def test_print_options_refuse_bad_values(print_options, name, value):
    before = getattr(print_options, name)
    with pytest.raises(TypeError):
        setattr(print_options, name, value)
    assert getattr(print_options, name) == before


@pytest.mark.parametrize(
    "name, low, high",
    [
        ("num_printed_elements", 0, 2**20),
        ("num_printed_last_elements", 0, 2**20),
        ("precision", 0, 100),
        ("table_cell_width", 0, 1000),
    ],
)
def test_print_option_numbers_keep_to_their_range(print_options, name, low, high):
    # Negative counts made printing read before the array; a huge width or precision made one print take gigabytes
    # or minutes.
    for value in (low, high):
        setattr(print_options, name, value)
        assert getattr(print_options, name) == value
    for value in (low - 1, high + 1, -2**31, 2**31 - 1):
        with pytest.raises(ValueError, match=f"^{name} must be from {low} to {high}, not {value}$"):
            setattr(print_options, name, value)
        assert getattr(print_options, name) == high


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")])
def test_print_factor_is_finite(print_options, value):
    with pytest.raises(ValueError, match="^factor must be a finite number"):
        print_options.factor = value
    assert print_options.factor == 1.0
    print_options.factor = -0.5
    assert print_options.factor == -0.5


@pytest.mark.parametrize("head, tail", [(3, 2), (0, 0), (0, 1), (3, 6), (8, 0), (0, 8), (2**20, 2**20)])
def test_a_tile_prints_the_slots_the_counts_ask_for(mockup, print_options, head, tail):
    print_options.num_printed_elements, print_options.num_printed_last_elements = head, tail
    encoder = ulv.Encoder(mockup)
    expected = list(range(min(head, 8))) + list(range(max(head, 8 - tail), 8))
    for tile in (encoder.encode_encrypt(np.arange(8.0)), encoder.encode(np.arange(8.0))):
        values_line = str(tile).splitlines()[2 if isinstance(tile, ulv.CTile) else 1]
        assert [int(v) for v in re.findall(r"\((\d+),0\)", values_line)] == expected
        assert ("..." in values_line) == (head < 8 - tail)


def test_a_tile_tensor_printout_keeps_its_numbers_apart(seal, print_options):
    # Numbers as wide as a table cell or wider once ran together; each decrypted number stays its own word.
    row = [-0.751, -0.423, 0.172, 0.108, 1, 2]
    t = ulv.TTEncoder(seal).encode_encrypt(ulv.TTShape([1, 512]), np.array([row]))
    lines = str(t).splitlines()
    table = lines[lines.index("Tensor[1,6]") + 1]
    assert [float(word) for word in table.split()] == pytest.approx(row, abs=1e-3)
    print_options.table_cell_width = 8
    lines = t.to_string().splitlines()
    assert lines[lines.index("Tensor[1,6]") + 1] == "  -0.751  -0.423   0.172   0.108       1       2"


VERBOSITIES = [ulv.VERBOSITY_NONE, ulv.VERBOSITY_LOW, ulv.VERBOSITY_REGULAR, ulv.VERBOSITY_DETAILED,
               ulv.VERBOSITY_EXTRA_DETAILED]
SECRET = 777.777  # printed as 778


def shows_secret(text):
    """Whether text shows the secret as printed: 778 standing alone, not digits inside another number (a keyless
    print's ciphertext coefficients are random numbers, which hold those digits now and then)."""
    return re.search(r"(?<![0-9.])778(?![0-9])", text) is not None


def encrypted_objects(owner, he):
    """A tile, a tile tensor and their empty forms on he, encrypted by the key holder owner."""
    c = ulv.CTile(he)
    c.load_from_buffer(ulv.Encoder(owner).encode_encrypt(np.full(512, SECRET), 1).save_to_buffer())
    t = ulv.CTileTensor(he)
    t.load_from_buffer(ulv.TTEncoder(owner).encode_encrypt(ulv.TTShape([16, 32]), np.full((3, 3), SECRET), 1)
                       .save_to_buffer())
    return {"tile": c, "tensor": t, "empty tile": ulv.CTile(he), "unpacked tensor": ulv.CTileTensor(he)}



def test_empty_objects_print_as_empty_on_every_context(seal):
    # An empty plaintext raised "The plaintext holds no encoding" from repr, str and to_string, so {}[PTile(he)] gave
    # "KeyError: <exception str() failed>"; on a debug context an empty ciphertext raised at every verbosity.
    mockup = ulv.HeContext.create("Mockup_Mockup", ulv.HeConfigRequirement.insecure(512, 2, 30, 10))
    debug = ulv.DebugContext(ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 2, 30, 10)),
                             mockup)
    for he in (seal, ulv.load_he_context(seal.save_to_buffer()), mockup, debug):
        for cls in (ulv.PTile, ulv.CTile, ulv.PTileTensor, ulv.CTileTensor):
            o = cls(he)
            assert o.to_string(ulv.VERBOSITY_NONE) == ""
            for text in [o.to_string(v) for v in VERBOSITIES[1:]] + [repr(o), str(o)]:
                assert "EMPTY" in text, (type(he).__name__, cls.__name__, text)
            with pytest.raises(KeyError) as missing:
                {}[o]
            assert "EMPTY" in str(missing.value)

def test_printing_never_raises_and_a_repr_shows_no_value(seal):
    # A keyless context raised "This context has no secret key" at the detailed verbosities, and empty objects raised
    # at every one; the key holder's repr decrypted, so {}[c] and [c].index(d) put values into exception texts.
    server = ulv.load_he_context(seal.save_to_buffer())
    for he, mark in ((seal, "VALUES HIDDEN"), (server, "NO SECRET KEY")):
        objects = encrypted_objects(seal, he)
        for name, o in objects.items():
            texts = [o.to_string(v) for v in VERBOSITIES] + [repr(o), str(o)]
            assert repr(o).startswith("CTile"), name
            assert not shows_secret(repr(o)), name
            if he is server:
                assert not any(shows_secret(text) for text in texts), name
        for name in ("tile", "tensor"):
            o = objects[name]
            assert mark in repr(o)
            assert (shows_secret(str(o)) and shows_secret(o.to_string(ulv.VERBOSITY_DETAILED))) == (he is seal), name
            with pytest.raises(KeyError) as missing:
                {}[o]
            with pytest.raises(ValueError) as absent:
                [None].index(o)
            assert not shows_secret(str(missing.value) + str(absent.value))
        listed = repr(ulv.CTileVector([objects["tile"], objects["tile"]]))
        assert listed.startswith("CTileVector[CTile") and mark in listed and not shows_secret(listed)
        for v in VERBOSITIES:
            he.to_string(v)


VECTOR_CLASSES = [ulv.CTileVector, ulv.ProtocolMessageVector, ulv.CTileTensorVector]


@pytest.mark.parametrize("cls", VECTOR_CLASSES, ids=lambda c: c.__name__)
def test_vector_repr_says_what_it_prints(cls):
    # Every list-like class that prints its elements documents its repr as a Python list's (FieldVector prints none).
    assert "Return the canonical string representation of this list." in cls.__repr__.__doc__
    assert repr(cls()) == cls.__name__ + "[]"
