"""Encoder on the mockup back end: overload selection, result arrays, checks and errors."""
import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv


@pytest.fixture
def enc(mockup):
    return ulv.Encoder(mockup)


# Integer forms are seen in the decoded values: the mockup keeps what was encoded, ints exactly.
@pytest.mark.parametrize(
    "val, expected",
    [
        (3, [3.0] * 8),
        (3.5, [3.5] * 8),
        (2 + 1j, [2 + 1j] * 8),
        (True, [1.0] * 8),
        ([1, 2, 3], [1, 2, 3] + [0] * 5),
        ([1.0, 2.5], [1.0, 2.5] + [0] * 6),
        ([1, 2.5], [1.0, 2.5] + [0] * 6),
        ((1j, 2), [1j, 2] + [0] * 6),
        (np.array([0.5, 1.5]), [0.5, 1.5] + [0] * 6),
        (np.array([4, 5], dtype=np.int64), [4, 5] + [0] * 6),
    ],
)
def test_encode_and_encode_encrypt_forms(enc, val, expected):
    p = enc.encode(val)
    c = enc.encode_encrypt(val)
    assert type(p) is ulv.PTile and type(c) is ulv.CTile
    assert p.get_chain_index() == c.get_chain_index() == 3
    assert enc.decode_complex(p).tolist() == pytest.approx(expected)
    assert enc.decrypt_decode_complex(c).tolist() == pytest.approx(expected)


def test_keyword_names_of_list_forms(enc):
    assert enc.encode(val=[1, 2]).slot_count() == 8
    assert enc.encode(vals=[1.5]).slot_count() == 8
    assert enc.encode_encrypt(vals=[1, 2], chain_index=1).get_chain_index() == 1
    with pytest.raises(TypeError):
        enc.encode("12")


@pytest.mark.parametrize("chain_index", [-2, 4])
def test_illegal_chain_index(enc, chain_index):
    with pytest.raises(ValueError, match=f"^Illegal chain index value {chain_index} where max=3$"):
        enc.encode(1.0, chain_index)


@pytest.mark.parametrize(
    "method, dtype",
    [("decode_int", np.int32), ("decode_double", np.float64), ("decode_complex", np.complex128),
     ("decrypt_decode_int", np.int32), ("decrypt_decode_double", np.float64),
     ("decrypt_decode_complex", np.complex128), ("decrypt_decode_tile_double", np.float64)],
)
def test_result_arrays(enc, method, dtype):
    tile = enc.encode([1, 2]) if method.startswith("decode") else enc.encode_encrypt([1, 2])
    arr = getattr(enc, method)(tile)
    assert arr.dtype == dtype and arr.shape == (8,) and arr.flags.owndata
    assert arr[:2].tolist() == [1, 2]


def test_decrypt_decode_tile_double_takes_both_tiles(enc):
    assert enc.decrypt_decode_tile_double(enc.encode([7.0]))[0] == 7.0
    assert enc.decrypt_decode_tile_double(src=enc.encode_encrypt([7.0]))[0] == 7.0


def test_encrypt_tile(enc):
    p = enc.encode([1.0, 2.0])
    c = enc.encrypt_tile(p)
    assert type(c) is ulv.CTile and enc.decrypt_decode_double(c)[:2].tolist() == [1.0, 2.0]
    d = enc.encrypt_tile(c)
    d.negate()
    assert enc.decrypt_decode_double(c)[:2].tolist() == [1.0, 2.0]


def test_settings(enc):
    enc.set_default_device(ulv.DEVICE_CPU)
    assert enc.get_default_device() == (ulv.DEVICE_CPU, 0)
    enc.set_default_scale(8.0)
    assert enc.get_default_scale(chain_index=3) == 8.0
    enc.restore_default_scale()
    with pytest.raises(TypeError):
        enc.get_default_scale()
    assert enc.get_decrypt_added_noise_enabled() is False
    with pytest.raises(TypeError):
        enc.set_decrypt_added_noise_precision(val=3)


@pytest.mark.parametrize("scale", [float("nan"), float("inf"), -float("inf"), -1e308, -5.0, 0.0, -0.0])
def test_a_scale_neither_positive_nor_finite_is_refused_when_set(mockup, enc, scale):
    # Taken, it failed only at the next encoding, with an error about the values.
    before = enc.get_default_scale(3)
    with pytest.raises(ValueError, match="is not a positive finite number"):
        enc.set_default_scale(scale)
    assert enc.get_default_scale(3) == before
    assert enc.decrypt_decode_double(enc.encode_encrypt([1.0, 2.0]))[:2].tolist() == [1.0, 2.0]
    context_scale = mockup.get_default_scale()
    with pytest.raises(ValueError, match="is not a positive finite number"):
        mockup.set_default_scale(scale)
    assert mockup.get_default_scale() == context_scale


def test_print_error_stats(enc):
    c = enc.encode_encrypt(np.arange(8.0))
    report = enc.print_error_stats(c, np.arange(8.0).reshape(2, 4))
    assert [line[:11] for line in report.splitlines()] == ["Max diff  :", "Max diff% :", "Mean diff :", "STD diff  :"]
    csv = enc.print_error_stats(actual_c=c, expected_z=np.arange(8.0), as_csv=True)
    assert len(csv.split(", ")) == 3 and "\n" not in csv
    with pytest.raises(ValueError, match="expects at least 8 expected values"):
        enc.print_error_stats(c, np.arange(2.0))


def test_assert_equals_forms(enc, capfd):
    c = enc.encode_encrypt([1.5, 2.0])
    assert enc.assert_equals(c, "ok", np.array([1.5, 2.0])) <= 1e-6
    # Not a C-contiguous float64 array: taken by the int32 form, fractions cut off.
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        enc.assert_equals(c, "cut", [1.5, 2.0])
    assert enc.assert_equals(c, "cut", [1.5, 2.0], eps=0.6) == pytest.approx(0.5)
    assert enc.assert_equals(c, "rel", np.array([1.5, 2.0], dtype=np.complex128), percent=True) <= 1e-6
    with pytest.raises(RuntimeError, match="^Size of expected values vector is bigger than size of cipher$"):
        enc.assert_equals(c, "long", np.zeros(9))
    capfd.readouterr()


def test_none_for_tiles_and_context(enc):
    with pytest.raises(TypeError):
        ulv.Encoder(None)
    with pytest.raises(TypeError):
        enc.decrypt_decode_double(None)
    with pytest.raises(TypeError):
        enc.decode_double(enc.encode_encrypt(1.0))
