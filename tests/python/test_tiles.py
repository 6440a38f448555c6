"""Tile, PTile and CTile on the mockup back end: overloads, copies, errors and persistence."""
import copy

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

VALUES = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]


@pytest.fixture
def enc(mockup):
    return ulv.Encoder(mockup)


@pytest.fixture
def c(enc):
    return enc.encode_encrypt(VALUES)


def values(enc, tile):
    return enc.decrypt_decode_tile_double(tile).tolist()


def test_tiles_share_the_tile_members(enc, c):
    p = enc.encode(VALUES)
    for t in (c, p):
        assert isinstance(t, ulv.Tile)
        assert ulv.Tile.get_chain_index(t) == 3 and t.slot_count() == 8
        t.set_scale(4.0)
        assert t.get_scale() == 4.0
        t.reduce_chain_index()
        assert t.get_chain_index() == 2
        with pytest.raises(TypeError):
            t.set_chain_index(2.0)
        with pytest.raises(TypeError):
            t.set_chain_index(2**31)


def test_chain_index_cannot_rise(c):
    with pytest.raises(ValueError, match="higher than current"):
        c.set_chain_index(4)


@pytest.mark.parametrize("cls", ["CTile", "PTile"])
def test_copies_are_independent(mockup, enc, cls):
    src = enc.encode_encrypt(VALUES) if cls == "CTile" else enc.encode(VALUES)
    copies = [copy.copy(src), copy.deepcopy(src), getattr(ulv, cls)(src), src.__deepcopy__({})]
    src.set_scale(8.0)
    for cp in copies:
        assert type(cp) is type(src) and cp is not src
        assert cp.get_scale() == 1.0
        assert values(enc, cp) == VALUES
    with pytest.raises(TypeError):
        src.__deepcopy__(None)


def test_ptile_devices_and_zero_test(enc):
    p = enc.encode(VALUES)
    assert p.get_current_device() == (ulv.DEVICE_CPU, 0)
    p.to_device(ulv.DEVICE_GPU)
    assert p.get_current_device() == (ulv.DEVICE_GPU, 0)
    with pytest.raises(TypeError):
        p.to_device(1)
    with pytest.raises(RuntimeError, match="not implemented"):
        p.is_all_zeroes()


def test_empty_tiles(mockup):
    assert ulv.CTile(mockup).is_empty()
    assert ulv.PTile(he=mockup).slot_count() == 8


@pytest.mark.parametrize(
    "op, arg, expected",
    [
        ("add_scalar", 2, [v + 2 for v in VALUES]),
        ("add_scalar", 2.5, [v + 2.5 for v in VALUES]),
        ("add_scalar", 2 + 0j, [v + 2 for v in VALUES]),
        ("add_scalar", np.float32(2.5), [v + 2.5 for v in VALUES]),
        ("multiply_scalar", 2, [v * 2 for v in VALUES]),
        ("multiply_scalar", 2.5, [v * 2.5 for v in VALUES]),
        ("multiply_scalar", np.float32(2.5), [v * 2.5 for v in VALUES]),
        ("multiply_scalar_raw", 3, [v * 3 for v in VALUES]),
        ("rotate", 2, VALUES[2:] + VALUES[:2]),
        ("rotate", -1, VALUES[-1:] + VALUES[:-1]),
        ("clear_last_n_slots", 0, VALUES),
        ("clear_last_n_slots", 3, VALUES[:5] + [0.0] * 3),
        ("clear_last_n_slots", 8, [0.0] * 8),
        ("sum_exp_by_squaring_left_to_right", 2, [VALUES[i] + VALUES[(i + 1) % 8] for i in range(8)]),
        ("sum_exp_by_squaring_right_to_left", 2, [VALUES[i] + VALUES[(i + 1) % 8] for i in range(8)]),
    ],
)
def test_operations_with_a_number(enc, c, op, arg, expected):
    assert getattr(c, op)(arg) is None
    assert values(enc, c) == pytest.approx(expected)


@pytest.mark.parametrize("op", ["negate", "square", "square_raw", "conjugate", "conjugate_raw", "inner_sum",
                                "relinearize", "rescale", "rescale_raw", "nullify_imaginary_part"])
def test_operations_without_argument(enc, c, op):
    getattr(c, op)()
    expected = {"negate": [-v for v in VALUES], "square": [v * v for v in VALUES],
                "square_raw": [v * v for v in VALUES], "inner_sum": [sum(VALUES)] * 8}.get(op, VALUES)
    assert values(enc, c) == pytest.approx(expected)


def test_inner_sum_overloads(enc, c):
    d = copy.copy(c)
    c.inner_sum(1, 4)
    d.inner_sum(rot1=1, rot2=4, reverse=True)
    assert values(enc, c) == pytest.approx([sum(VALUES[i:i + 4] + VALUES[:max(0, i - 4)]) for i in range(8)])
    assert values(enc, c) != values(enc, d)
    with pytest.raises(ValueError, match="^Rotation offsets should be positive.$"):
        c.inner_sum(0, 8)


@pytest.mark.parametrize("call", [lambda c: c.rotate(2.0), lambda c: c.rotate(2**31), lambda c: c.add(None),
                                  lambda c: c.clear_last_n_slots(n=1), lambda c: c.add_plain(c)])
def test_argument_refusals(c, call):
    with pytest.raises(TypeError):
        call(c)


@pytest.mark.parametrize("op", ["sum_exp_by_squaring_left_to_right", "sum_exp_by_squaring_right_to_left"])
@pytest.mark.parametrize("n", [0, -3])
def test_a_sum_of_no_slots_is_refused(enc, c, op, n):
    # It used to return the input unchanged: slot i held its own value, not the sum of no slots.
    with pytest.raises(ValueError, match=f"^CTile::sumExpBySquaring.* - the number of slots to sum, {n}, is not pos"):
        getattr(c, op)(n)
    assert values(enc, c) == VALUES


@pytest.mark.parametrize("n", [-1, 9])
def test_clear_last_n_slots_range(c, n):
    with pytest.raises(ValueError, match=r"^The number of slots to clear must be in the range \[0, 8\], while the "
                                         rf"given number is {n}$"):
        c.clear_last_n_slots(n)


def test_binary_operations(enc, c):
    u = enc.encode_encrypt([2.0] * 8)
    p = enc.encode([2.0] * 8)
    g = c.get_multiply(u)
    assert values(enc, c) == VALUES
    c.multiply(u)
    assert values(enc, g) == values(enc, c) == [2 * v for v in VALUES]
    for tile_op, op, other in [("add_tile", "add", u), ("add_tile", "add_plain", p), ("sub_tile", "sub_plain", p),
                               ("multiply_tile", "multiply_plain", p), ("multiply_tile_raw", "multiply_raw", u)]:
        a, b = copy.copy(c), copy.copy(c)
        getattr(a, tile_op)(other)
        getattr(b, op)(other)
        assert values(enc, a) == values(enc, b)


def test_conjugate_copy_and_imaginary_unit(enc):
    c = enc.encode_encrypt([1 + 2j, 3 - 1j])
    g = c.get_conjugate()
    assert enc.decrypt_decode_complex(g)[:2].tolist() == [1 - 2j, 3 + 1j]
    assert enc.decrypt_decode_complex(c)[:2].tolist() == [1 + 2j, 3 - 1j]
    c.multiply_imaginary_unit()
    assert enc.decrypt_decode_complex(c)[:2].tolist() == [-2 + 1j, 1 + 3j]


def test_queries_and_context(mockup, c):
    assert c.get_he_context() is mockup
    assert c.get_current_device() == (ulv.DEVICE_CPU, 0)
    c.to_device(ulv.DEVICE_CPU)
    assert isinstance(c.get_estimated_memory_usage_bytes(), int)
    assert c.is_empty() is False


def test_scale_check(c, capfd):
    s = c.get_scale()
    c.assert_correct_scale(target_scale=s)
    c.set_scale(s * (1 + 1e-12))
    c.assert_correct_scale(target_scale=s, fix=False)
    assert c.get_scale() != s
    c.assert_correct_scale(target_scale=s)
    assert c.get_scale() == s
    assert "WARNING" in capfd.readouterr().out
    c.set_scale(s * 1.001)
    with pytest.raises(RuntimeError, match="^ERROR: here, wrong scale: actual="):
        c.assert_correct_scale("here", target_scale=s)
    assert c.get_scale() == s * 1.001


def test_bootstrap_is_refused_without_support(c):
    with pytest.raises(RuntimeError, match="^This HE context does not support bootstrap$"):
        c.bootstrap()


@pytest.mark.parametrize("cls", ["CTile", "PTile"])
def test_tile_bytes_round_trip(mockup, enc, cls):
    src = enc.encode_encrypt(VALUES) if cls == "CTile" else enc.encode(VALUES)
    back = getattr(ulv, cls)(mockup)
    back.load_from_buffer(src.save_to_buffer())
    assert values(enc, back) == VALUES
    assert back.get_class_name() == cls


@pytest.mark.parametrize("backend", ["mockup", "seal"])
@pytest.mark.parametrize("call, message", [
    # A negative or non-finite factor used to leave a scale no decryption takes (SEAL: "scale out of bounds" at
    # decryption), or values of nan and inf (mockup); a factor that takes the scale past a double, an infinite one.
    (lambda t, p: t.multiply_by_changing_scale(-2.0), r"multiplyByChangingScale - the factor -2 is not a positive"),
    (lambda t, p: t.multiply_by_changing_scale(0.0), r"multiplyByChangingScale - the factor 0 is not a positive"),
    (lambda t, p: t.multiply_by_changing_scale(float("nan")), r"the factor nan is not a positive finite number"),
    (lambda t, p: t.multiply_by_changing_scale(float("inf")), r"the factor inf is not a positive finite number"),
    (lambda t, p: t.multiply_by_changing_scale(5e-324), r"would take the scale .* to inf"),
    (lambda t, p: t.set_scale(-1.0), r"^CTile::setScale - the scale -1 is not a positive finite number$"),
    (lambda t, p: t.set_scale(0.0), r"^CTile::setScale - the scale 0 is not a positive finite number$"),
    (lambda t, p: t.set_scale(float("inf")), r"^CTile::setScale - the scale inf is not a positive finite number$"),
    (lambda t, p: p.set_scale(float("nan")), r"^PTile::setScale - the scale nan is not a positive finite"),
])
def test_a_scale_that_is_not_a_positive_finite_number_is_refused_leaving_the_tile(request, backend, call, message):
    he = request.getfixturevalue(backend)
    enc = ulv.Encoder(he)
    tile, plain = enc.encode_encrypt(VALUES), enc.encode(VALUES)
    scales = tile.get_scale(), plain.get_scale()
    with pytest.raises(ValueError, match=message):
        call(tile, plain)
    assert (tile.get_scale(), plain.get_scale()) == scales
    np.testing.assert_allclose(enc.decrypt_decode_tile_double(tile)[:len(VALUES)], VALUES, atol=1e-6)
    tile.multiply_by_changing_scale(0.5)  # a positive factor still multiplies
    np.testing.assert_allclose(enc.decrypt_decode_tile_double(tile)[:len(VALUES)], np.multiply(VALUES, 0.5),
                               atol=1e-6)
