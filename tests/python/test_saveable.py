import struct

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv
import _pyulvarix_testsupport as ts
from saved_forms import content, earlier_file, header_size, sealed


def saved(value=41, **kw):
    return ts.TestSaveable(value, **kw).save_to_buffer()


def test_bytes_round_trip_and_header_layout():
    buf = saved(41)
    magic, version, name_len = struct.unpack_from("<IIi", buf)
    # The magic of the form that carries a checksum.
    assert magic == 0x55564353
    assert buf[4:8] == bytes([0, 4, 5, 1])
    assert buf[12 : 12 + name_len] == b"SaveableTestObject\x00"
    y = ts.TestSaveable()
    assert y.load_from_buffer(buf) is None
    assert y.value == 41
    assert y.get_class_name() == "SaveableTestObject"


def test_value_record_round_trip_has_no_header():
    r = ts.TestRecord()
    r.number, r.text = -3, "h\u00e9llo"
    buf = r.save_to_buffer()
    assert buf[:4] == struct.pack("<i", -3)
    back = ts.TestRecord()
    back.load_from_buffer(buf)
    assert (back.number, back.text) == (-3, "h\u00e9llo")


def test_file_round_trip_matches_bytes(tmp_path):
    x = ts.TestSaveable(17)
    path = str(tmp_path / "x.bin")
    written = x.save_to_file(path)
    assert open(path, "rb").read() == x.save_to_buffer()
    assert written == len(x.save_to_buffer())
    y = ts.TestSaveable()
    assert y.load_from_file(file_name=path) == written
    assert y.value == 17


@pytest.mark.parametrize("buf", [bytearray(saved()), memoryview(saved()), "abc", None, 5])
def test_load_from_buffer_takes_only_bytes(buf):
    y = ts.TestSaveable()
    with pytest.raises(TypeError):
        y.load_from_buffer(buf)
    assert y.value == 0


def test_bytes_subclass_and_trailing_bytes_are_accepted():
    class Sub(bytes):
        pass

    y = ts.TestSaveable()
    y.load_from_buffer(Sub(saved(5) + b"trailing junk"))
    assert y.value == 5


def record_bytes():
    r = ts.TestRecord()
    r.number, r.text = 8, "abc"
    return r.save_to_buffer()


@pytest.mark.parametrize(
    "make, buf",
    [(ts.TestSaveable, saved()[:cut]) for cut in range(len(saved()))]
    + [(ts.TestRecord, record_bytes()[:cut]) for cut in range(len(record_bytes()))],
)
def test_truncated_bytes_raise(make, buf):
    with pytest.raises(RuntimeError):
        make().load_from_buffer(buf)


@pytest.mark.parametrize(
    "buf, message",
    [
        (b"\x00" * 64, "not an Ulvarix file"),
        (saved()[:4] + b"\x00\x00\x00\x09" + saved()[8:], "unsupported version"),
        (saved()[:8] + struct.pack("<i", 2**31 - 1) + saved()[12:], "corrupt"),
        (saved()[:8] + struct.pack("<i", -5) + saved()[12:], "corrupt"),
        (saved(class_name="Other"), "class name"),
        (saved(context_id=3), "mismatching contexts"),
    ],
)
def test_foreign_bytes_raise(buf, message, capfd):
    with pytest.raises((RuntimeError, ValueError), match=message):
        ts.TestSaveable().load_from_buffer(buf)
    assert capfd.readouterr() == ("", "")


def test_foreign_bytes_are_reported_by_the_exception_alone(capfd):
    he = ulv.SealCkksContext()
    he.init(ulv.HeConfigRequirement.insecure(512, 2, 30, 10))
    junk = b"\x01\x02\x03\x04" + b"\x00" * 60
    expected = (
        r"^Input file is corrupt, or not an Ulvarix file\. First 4 bytes are 4030201\. "
        r"Ulvarix files start with 55564353 \(or 55565258 when saved without a checksum\)\.$"
    )
    for load in (ulv.SealCkksContext().load_from_buffer, ulv.CTile(he).load_from_buffer):
        with pytest.raises(RuntimeError, match=expected):
            load(junk)
    assert capfd.readouterr() == ("", "")


def test_plaintext_tiles_load_under_any_context():
    y = ts.TestSaveable(class_name="PTile", context_id=1)
    y.load_from_buffer(saved(9, class_name="PTile", context_id=2))
    assert y.value == 9


def test_attached_objects_refuse_whole_saves_and_loads(tmp_path):
    x = ts.TestSaveable(allows_storage=True)
    x.attach_output_storage(ulv.FileStorage(str(tmp_path / "store"), True))
    with pytest.raises(RuntimeError, match="^Cannot save an object that is attached"):
        x.save_to_buffer()
    with pytest.raises(RuntimeError, match="^Cannot save an object that is attached"):
        x.save_to_file(str(tmp_path / "f"))
    with pytest.raises(RuntimeError, match="^Cannot load an object that is attached"):
        x.load_from_buffer(saved())
    with pytest.raises(RuntimeError, match="^This object is already attached to a Storage object$"):
        x.attach_output_storage(ulv.FileStorage(str(tmp_path / "other"), True))


def test_attach_refusals(tmp_path):
    store = ulv.FileStorage(str(tmp_path / "store"), True)
    plain = ts.TestSaveable()
    with pytest.raises(RuntimeError, match="^This object type doesn't support Storage$"):
        plain.attach_output_storage(store)
    assert plain.save_to_buffer() == saved(0)
    loaded = ts.TestSaveable(allows_storage=True)
    loaded.load_from_buffer(saved(allows_storage=True))
    with pytest.raises(RuntimeError, match="already fully or partially populated"):
        loaded.attach_input_storage(store)
    with pytest.raises(RuntimeError, match="^This object is not attached to a Storage object, cannot flush"):
        loaded.flush_to_storage()
    with pytest.raises(TypeError):
        ts.TestSaveable(allows_storage=True).attach_output_storage(None)


# What a tile tensor saved before its saves dropped the bounds of its values wrote after its lazy-load file, by the
# flags of its lazy mode: two bounds, a flag and a third bound (1 << 16), a fourth (1 << 17), a fifth (1 << 18), and
# 14 moments (1 << 19), each flag with the ones before it.
EARLIER_BOUNDS = [
    (1 << 16, struct.pack("<d?d", 0.06, True, 1e300)),
    (1 << 16 | 1 << 17, struct.pack("<d?dd", 0.06, False, 1e300, -4.0)),
    (1 << 16 | 1 << 17 | 1 << 18, struct.pack("<d?ddd", float("nan"), True, 1e300, -4.0, 0.5)),
    (1 << 16 | 1 << 17 | 1 << 18 | 1 << 19, struct.pack("<d?ddd14d", 0.06, True, 1e300, -4.0, 0.5, *range(14))),
]


# The shape (its dim count, diagonal flag and 16 bytes per dim), packed, then the lazy mode, the lazy chain index
# and the empty lazy-load file's name: where an earlier tensor wrote its bounds.
MODE_AT = 4 + 1 + 16 * 2 + 1
AFTER_NAME = MODE_AT + 4 + 4 + 5


def with_earlier_bounds(body, flags, bounds):
    """The saved tensor's content up to its lazy-load name, with the mode flags and bounds an earlier tensor wrote."""
    return body[:MODE_AT] + struct.pack("<i", flags) + body[MODE_AT + 4:AFTER_NAME] + bounds


def saved_tensor_of_two_tiles():
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 2, 30, 10))
    enc = ulv.TTEncoder(he)
    x = np.linspace(-1, 1, 3 * 200).reshape(3, 200)
    buf = enc.encode_encrypt(ulv.TTShape([2, 256]), x).save_to_buffer()
    return he, enc, x, buf


@pytest.mark.parametrize("flags, bounds", EARLIER_BOUNDS, ids=["bounds", "zeroing", "used-scale", "moments"])
def test_a_tile_tensor_saved_with_bounds_loads_without_them(flags, bounds):
    he, enc, x, buf = saved_tensor_of_two_tiles()
    head, body = buf[:header_size(buf)], content(buf)
    assert struct.unpack_from("<ii", body, MODE_AT) == (0, -1) and body[AFTER_NAME - 5:AFTER_NAME] == b"\1\0\0\0\0"
    forged = with_earlier_bounds(body, flags, bounds) + body[AFTER_NAME:]
    loaded = ulv.CTileTensor(he)
    loaded.load_from_buffer(sealed(head, forged))
    assert np.abs(enc.decrypt_decode_double(loaded) - x).max() < 1e-4
    # Saved again in the current form, with nothing of them.
    assert loaded.save_to_buffer() == buf
    # Cut inside them, the load is refused and the tensor kept.
    with pytest.raises(RuntimeError):
        loaded.load_from_buffer(sealed(head, with_earlier_bounds(body, flags, bounds[:-1])))
    assert np.abs(enc.decrypt_decode_double(loaded) - x).max() < 1e-4


def test_a_cut_file_saved_before_checksums_is_refused_as_truncated():
    # That form states no length: a load that runs past its end is what tells it was cut, wherever the cut falls
    # (in the tensor's fields, between its tiles, inside one; with the bounds an earlier tensor wrote).
    he, enc, x, buf = saved_tensor_of_two_tiles()
    head, body = buf[:header_size(buf)], content(buf)
    with_bounds = sealed(head, with_earlier_bounds(body, *EARLIER_BOUNDS[0]) + body[AFTER_NAME:])
    loaded = ulv.CTileTensor(he)
    for old in (earlier_file(buf), earlier_file(with_bounds)):
        loaded.load_from_buffer(old)
        assert np.abs(enc.decrypt_decode_double(loaded) - x).max() < 1e-4
        first_tile = old.index(b"XRVU", header_size(old) + 4)
        second_tile = old.index(b"XRVU", first_tile + 4)
        # Where a size is checked against what remains, before any read past the end, that check says it.
        for cut in (header_size(old) + 10, first_tile - 1, first_tile, first_tile + 30, second_tile - 20,
                    second_tile, second_tile + 2, len(old) - 1):
            with pytest.raises(RuntimeError, match="truncated") as refused:
                loaded.load_from_buffer(old[:cut])
            assert "not an Ulvarix file" not in str(refused.value)
            assert np.abs(enc.decrypt_decode_double(loaded) - x).max() < 1e-4
        with pytest.raises(RuntimeError, match="^The input ends before the saved CTileTensor does: the file is "
                                               "truncated or incomplete$"):
            loaded.load_from_buffer(old[:second_tile])
    tile = earlier_file(ulv.Encoder(he).encode_encrypt([0.5]).save_to_buffer())
    with pytest.raises(RuntimeError, match="truncated or incomplete"):
        ulv.load_ctile(he, tile[:-9])
