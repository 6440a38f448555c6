"""The decryption check: a result that wrapped around its chain index's modulus raises at decryption, where the
decrypted slots can tell (a used slot's real or imaginary part past what the chain index holds), and a result
inside the declared range never does."""
import numpy as np
import pytest
from hypothesis import given, strategies as st

import _pyulvarix_cppwrappers as ulv

from properties.conftest import examples, seal_context

WRAPPED = "wrapped around its modulus"


def tile_square(t):
    """Squares every tile in place: the tensor's own refusals before the work play no part in what decryption sees."""
    for i in range(t.get_num_used_tiles()):
        t.get_tile_by_flat_index(i).square()


def big_among_small(seed=0):
    """40 slots of +-300 among 0.5s, 80 used slots of a (16, 32) tile."""
    rng = np.random.default_rng(seed)
    x = np.full((16, 5), 0.5)
    x.reshape(-1)[rng.permutation(80)[:40]] = 300 * rng.choice([-1.0, 1.0], 40)
    return x


def opposite_halves(seed=0):
    """8 rows of +-1 whose halves carry opposite signs, and W 30x4 of 12: x @ W = 0, partial sums up to 180."""
    s = np.random.default_rng(seed).choice([-1.0, 1.0], (8, 1))
    return np.hstack([np.repeat(s, 15, 1), np.repeat(-s, 15, 1)]), np.full((30, 4), 12.0)


def matmul_then(step):
    def run(enc, x, w):
        tiles = [8, 32, 32]
        h = enc.encode_encrypt(ulv.TTShape(tiles).get_with_duplicated_dim(2), x.reshape(8, 30, 1), 2)
        wt = enc.encode_encrypt(ulv.TTShape(tiles).get_with_duplicated_dim(0), w[None], 2)
        return step(h, wt)
    return run


def product_sum(h, wt):
    z = h.get_multiply(wt)
    z.sum_over_dim(1)
    return z


@pytest.mark.parametrize("step", [
    matmul_then(lambda h, wt: h.get_matrix_multiplication(wt, 1)),
    matmul_then(product_sum),
])
def test_matrix_product_with_wrapping_partial_sums_squared_raises_at_decryption(step):
    # The reviewers' case: x @ W = 0, but the sum's partial sums (up to 180) left in unused slots square past what
    # chain index 0 holds, and every slot came back up to 4.6e4 off. Refused before the work, or raised at decryption.
    he = seal_context(8192, 2, 40, 10)
    enc = ulv.TTEncoder(he)
    x, w = opposite_halves()
    try:
        z = step(enc, x, w)
    except ValueError:
        return  # refused by public facts, before any work
    tile_square(z)
    with pytest.raises(ValueError, match=WRAPPED):
        enc.decrypt_decode_double(z)


@pytest.mark.parametrize("seed", range(3))
def test_large_values_among_small_squared_raise_at_decryption_naming_no_value(seed):
    he = seal_context(512, 3, 40, 10)
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(ulv.TTShape([16, 32]), big_among_small(seed), 1)
    tile_square(t)
    with pytest.raises(ValueError, match=WRAPPED) as raised:
        enc.decrypt_decode_double(t)
    text = str(raised.value)
    # The chain index and the bound, never a slot's value: exception texts end up in logs.
    assert "chain index 0" in text and "1024" in text and "clear_unknowns" in text
    for leaked in ("300", "90000", "0.25"):
        assert leaked not in text
    # Every path to the values: a plaintext decrypted (left as it was), a tile, its slots as integers or complex.
    plain = enc.encode(ulv.TTShape([16, 32]), np.ones((2, 3)))
    with pytest.raises(ValueError, match=WRAPPED):
        enc.decrypt(plain, t)
    np.testing.assert_allclose(enc.decode_double(plain), np.ones((2, 3)), atol=1e-9)
    tile = t.get_tile_by_flat_index(0)
    encoder = ulv.Encoder(he)
    for decrypt in (encoder.decrypt_decode_double, encoder.decrypt_decode_int, encoder.decrypt_decode_complex,
                    encoder.decrypt_decode_tile_double):
        with pytest.raises(ValueError, match=WRAPPED):
            decrypt(tile)
    # Printing never raises.
    for show in (str, repr, lambda o: o.to_string(ulv.Verbosity.VERBOSITY_EXTRA_DETAILED)):
        show(t), show(tile)


def grand_total(enc, x, chain_index=0):
    return enc.encode_encrypt(ulv.TTShape([16, 64]), x, chain_index).get_sum_over_dim(0).get_sum_over_dim(1)


def total_of_squared_column_sums_of_squares(enc, x):
    dev = x - x.mean(0)
    t = enc.encode_encrypt(ulv.TTShape([16, 64]), dev, 2)
    t.square()
    t.sum_over_dim(0)
    t.square()
    t.sum_over_dim(1)
    return t


@pytest.mark.parametrize("make, seed, low, high", [
    # The reviewers' case: a total of 165,381 came back 849.7 in each of its 16 copies, the used slots left inside
    # the range while the others showed the wrap; the tile alone raised.
    (grand_total, 11, 200, 500),
    (grand_total, 46, 200, 500),
    # Seeds whose result, about 1.7e5, came back inside the range in its used slot.
    (total_of_squared_column_sums_of_squares, 8, -3, 3),
    (total_of_squared_column_sums_of_squares, 29, -3, 3),
    (total_of_squared_column_sums_of_squares, 32, -3, 3),
])
def test_a_wrap_shown_by_unused_slots_raises_on_every_road_to_the_values(make, seed, low, high):
    he = seal_context(1024, 3, 40, 10)
    enc = ulv.TTEncoder(he)
    t = make(enc, np.random.default_rng(seed).uniform(low, high, (40, 12)))
    with pytest.raises(ValueError, match=WRAPPED):
        enc.decrypt_decode_double(t)
    plain = enc.encode(ulv.TTShape([16, 64]), np.ones((2, 3)))
    with pytest.raises(ValueError, match=WRAPPED):
        enc.decrypt(plain, t)
    np.testing.assert_allclose(enc.decode_double(plain), np.ones((2, 3)), atol=1e-9)
    saved = t.save_to_buffer()
    with pytest.raises(ValueError, match=WRAPPED):
        t.re_encrypt()
    assert t.save_to_buffer() == saved
    with pytest.raises(ValueError, match=WRAPPED):
        ulv.Encoder(he).decrypt_decode_double(t.get_tile_by_flat_index(0))


def test_a_total_near_the_range_decrypts_right_in_every_copy():
    # Positive values: every partial sum, and every copy of the total, stays below the total, 0.96 of 2^10.
    he = seal_context(1024, 3, 40, 10)
    enc = ulv.TTEncoder(he)
    x = np.random.default_rng(5).uniform(2.0, 2.1, (40, 12))
    assert 0.95 * 1024 < x.sum() < 1024
    np.testing.assert_allclose(enc.decrypt_decode_double(grand_total(enc, x)), [[x.sum()]], atol=1e-4)
    t = grand_total(enc, x)
    t.re_encrypt()
    np.testing.assert_allclose(enc.decrypt_decode_double(t), [[x.sum()]], atol=1e-4)


@pytest.mark.parametrize("value, full, right", [
    (31.9, True, True),     # 1017.61: inside the range at chain index 0
    (31.9, False, True),
    (40.0, False, False),   # 1600 in 80 of 512 slots: outside the range, whether or not it wrapped
])
def test_squares_at_chain_index_zero(value, full, right):
    # A shift of the constant coefficient alone, a full tile of 32.001 squared to 1024.06 - 2048, stays inside
    # the range and cannot be told from a right result: the README says so.
    he = seal_context(512, 3, 40, 10)
    enc = ulv.TTEncoder(he)
    x = np.full((16, 32) if full else (16, 5), value)
    t = enc.encode_encrypt(ulv.TTShape([16, 32]), x, 1)
    tile_square(t)
    if right:
        np.testing.assert_allclose(enc.decrypt_decode_double(t), x * x, atol=1e-6)
    else:
        with pytest.raises(ValueError, match=WRAPPED):
            enc.decrypt_decode_double(t)


@pytest.mark.parametrize("z, wrapped", [
    (25 + 22j, True),     # 141 + 1100i: 2ab on the middle coefficient passes chain index 0 and wraps alone
    (20 + 20j, False),    # 800i: inside the range, right
    (14 - 30j, False),    # -704 - 840i: each part inside 2^10, the modulus 1096 past it: refused
])
def test_a_complex_value_filling_a_tile_squares_on_two_coefficients(z, wrapped):
    # README: a + bi in every slot is a + b X^(N/2); its square puts a^2 - b^2 and 2ab on those two coefficients
    # alone. A wrap of one comes back as the slots a right result inside the range decrypts to: no decryption can
    # tell them apart. A result past the range that did not wrap raises, and one inside it comes back.
    he = seal_context(1024, 3, 40, 10)
    encoder = ulv.Encoder(he)
    enc = ulv.TTEncoder(he)
    c = encoder.encode_encrypt(z, 1)
    # The same slots through a complex-packed dim whose pairs (element k, element k + 512) all hold (a, b).
    packed = ulv.TTShape()
    packed.add_dim(1024, 512, is_complex_packed=True)
    packed.add_dim(2, 2)
    p = enc.encode_encrypt(packed, np.concatenate([np.full((512, 2), z.real), np.full((512, 2), z.imag)]), 1)
    for tile in (c, p.get_tile_by_flat_index(0)):
        tile.square()
    square = z * z
    if abs(square) < 1024:
        np.testing.assert_allclose(encoder.decrypt_decode_complex(c), np.full(1024, square), atol=1e-5)
        np.testing.assert_allclose(enc.decrypt_decode_double(p)[[0, 512], 0], [square.real, square.imag], atol=1e-5)
    elif not wrapped:
        for decrypt in (lambda: encoder.decrypt_decode_complex(c), lambda: enc.decrypt_decode_double(p)):
            with pytest.raises(ValueError, match=WRAPPED):
                decrypt()
    else:
        shift = he.get_modulus_chain()[0] / c.get_scale()
        assert abs(shift - 2048) < 0.01
        shifted = square - 1j * shift
        assert abs(shifted) < 1024
        np.testing.assert_allclose(encoder.decrypt_decode_complex(c), np.full(1024, shifted), atol=1e-3)
        np.testing.assert_allclose(enc.decrypt_decode_double(p)[[0, 512], 0], [shifted.real, shifted.imag], atol=1e-3)
        right = encoder.encode_encrypt(shifted, 1)
        right.multiply_plain(encoder.encode(np.ones(1024), 1))
        assert right.get_chain_index() == 0
        np.testing.assert_allclose(encoder.decrypt_decode_complex(right), np.full(1024, shifted), atol=1e-3)


def test_imaginary_parts_past_the_range_raise_and_complex_data_decrypts():
    he = seal_context(512, 3, 40, 10)
    enc = ulv.TTEncoder(he)
    x = np.random.default_rng(1).uniform(-1, 1, (16, 5)) * 1000
    t = enc.encode_encrypt(ulv.TTShape([16, 32]), x, 1)
    # Real data turned imaginary (as garbage would) at chain index 0: real parts near zero, imaginary ones up to
    # 4000, past what it holds.
    t.get_tile_by_flat_index(0).multiply_scalar(4j)
    assert t.get_chain_index() == 0
    with pytest.raises(ValueError, match=WRAPPED):
        enc.decrypt_decode_double(t)
    with pytest.raises(ValueError, match=WRAPPED):
        ulv.Encoder(he).decrypt_decode_double(t.get_tile_by_flat_index(0))
    # Complex data inside the range: its real parts, and its complex values whole.
    encoder = ulv.Encoder(he)
    z = np.random.default_rng(2).uniform(-500, 500, 512) * (1 + 1j)
    c = encoder.encode_encrypt(z, 2)
    assert c.holds_complex_data
    np.testing.assert_allclose(encoder.decrypt_decode_double(c), z.real, atol=1e-5)
    np.testing.assert_allclose(encoder.decrypt_decode_complex(c), z, atol=1e-5)
    # A complex-packed tensor holds elements in both halves: inside the range (pairs of modulus below 2^10), it
    # decrypts; past it, it raises.
    packed = ulv.TTShape()
    packed.add_dim(2, 2)
    packed.add_dim(512, 256, is_complex_packed=True)
    v = np.random.default_rng(3).uniform(-700, 700, (2, 512))
    p = enc.encode_encrypt(packed, v, 1)
    np.testing.assert_allclose(enc.decrypt_decode_double(p), v, atol=1e-5)
    tile_square(p)
    with pytest.raises(ValueError, match=WRAPPED):
        enc.decrypt_decode_double(p)



def test_complex_values_are_bounded_by_their_modulus_at_encoding_and_decryption():
    # A coefficient of the encoding reaches the largest |z| of the slots: 768(1 + i), each part inside 2^10,
    # has |z| = 1086 and wraps at chain index 0 into values that look right (-680 - 680i). The encoders refuse it.
    he = seal_context(1024, 2, 40, 10)
    encoder = ulv.Encoder(he)
    enc = ulv.TTEncoder(he)
    signs = np.where(np.arange(1024) % 2 == 0, 1.0, -1.0)
    modulus = r"outside the range the context holds: \|x\| < 2\^10 \(1024 for the modulus \|z\| of a complex value\)"
    with pytest.raises(ValueError, match=modulus):
        encoder.encode_encrypt(0.75 * 1024 * signs * (1 + 1j), 1)
    # A complex-packed dim pairs two elements into a slot: x and y of 768 make a slot of modulus 1086.
    packed = ulv.TTShape()
    packed.add_dim(8, 4, is_complex_packed=True)
    packed.add_dim(256, 256)
    with pytest.raises(ValueError, match="complex-packed dim 0 two elements share each slot.*" + modulus):
        enc.encode_encrypt(packed, 768 * np.tile(signs[:256], (8, 1)), 1)
    # Reals past the range are refused by the tensor encoder as by the tile encoder, and so is a plaintext tensor
    # encrypted on its own (encrypt took it unchecked, as encrypt_tile does not); the tensor given is left as it was.
    with pytest.raises(ValueError, match=r"hold 2000 at slot \d+, outside the range the context holds: \|x\| < 2\^10 \(1024\)"):
        enc.encode_encrypt(ulv.TTShape([4, 256]), np.full((4, 200), 2000.0), 1)
    res = enc.encode_encrypt(ulv.TTShape([4, 256]), np.ones((4, 200)), 1)
    past = ((ulv.TTShape([4, 256]), np.full((4, 200), 2000.0)), (packed, 768 * np.tile(signs[:256], (8, 1))))
    for shape, values in past:
        with pytest.raises(ValueError, match=r"outside the range the context holds: \|x\| < 2\^10"):
            enc.encrypt(res, enc.encode(shape, values, 1))
    np.testing.assert_allclose(enc.decrypt_decode_double(res), np.ones((4, 200)), atol=1e-6)
    # Just inside, the modulus 0.99 * 2^10, both come back right at chain index 0 after a product by 1.
    z = 0.99 * 1024 / np.sqrt(2) * signs * (1 + 1j)
    c = encoder.encode_encrypt(z, 1)
    c.multiply_plain(encoder.encode(np.ones(1024), 1))
    assert c.get_chain_index() == 0
    np.testing.assert_allclose(encoder.decrypt_decode_complex(c), z, atol=1e-4)
    x = 0.99 * 1024 / np.sqrt(2) * np.tile(signs[:256], (8, 1))
    t = enc.encode_encrypt(packed, x, 1)
    t.multiply_scalar(1.0)
    t.set_chain_index(0)
    np.testing.assert_allclose(enc.decrypt_decode_double(t), x, atol=1e-4)
    # The key holder's check reads the modulus too: one slot of 770(1 + i) among zeros, parts inside 2^10 but
    # |z| = 1089 past what chain index 0 holds, raises (the old check, part by part, let it through).
    one = np.zeros(1024, dtype=complex)
    one[5] = 700 * (1 + 1j)
    c = encoder.encode_encrypt(one, 1)
    c.multiply_plain(encoder.encode(np.full(1024, 1.1), 1))
    assert c.get_chain_index() == 0
    for decrypt in (encoder.decrypt_decode_complex, encoder.decrypt_decode_double):
        with pytest.raises(ValueError, match=WRAPPED):
            decrypt(c)


@examples(10, 100)
@given(st.sampled_from(["tile", "complex-packed"]), st.floats(0.05, 0.995), st.floats(1.001, 1.41),
       st.floats(0, 2 * np.pi), st.integers(0, 2 ** 16))
def test_complex_values_inside_the_modulus_bound_come_back_and_past_it_are_refused(road, inside, past, angle, seed):
    # Slots of modulus up to `inside` 2^10, at every angle, lowered to chain index 0 by a product with ones: they
    # come back as encrypted. Moduli from 2^10 to 1.41 * 2^10 at that angle, whose real and imaginary parts may
    # both lie inside 2^10, are refused at encoding.
    he = seal_context(1024, 2, 40, 10)
    rng = np.random.default_rng(seed)
    phases = np.exp(1j * (angle + rng.choice([0, np.pi / 2, np.pi, 3 * np.pi / 2], 1024)))
    z = 1024 * inside * rng.uniform(0.5, 1, 1024) * phases
    z[rng.integers(0, 1024)] = 1024 * inside * phases[0]
    wide = z / np.abs(z).max() * 1024 * past
    if road == "tile":
        encoder = ulv.Encoder(he)
        c = encoder.encode_encrypt(z, 1)
        c.multiply_plain(encoder.encode(np.ones(1024), 1))
        assert c.get_chain_index() == 0
        np.testing.assert_allclose(encoder.decrypt_decode_complex(c), z, atol=1e-4)
        with pytest.raises(ValueError, match=r"for the modulus \|z\| of a complex value"):
            encoder.encode_encrypt(wide, 1)
        return
    # The complex-packed dim 0 pairs row r with row r + 4 of each 8-row block as the real and imaginary parts.
    enc = ulv.TTEncoder(he)
    shape = ulv.TTShape()
    shape.add_dim(8, 4, is_complex_packed=True)
    shape.add_dim(256, 256)
    pairs = lambda v: np.concatenate([v.real.reshape(4, 256), v.imag.reshape(4, 256)])
    x = pairs(z)
    t = enc.encode_encrypt(shape, x, 1)
    t.multiply_scalar(1.0)
    t.set_chain_index(0)
    np.testing.assert_allclose(enc.decrypt_decode_double(t), x, atol=1e-4)
    with pytest.raises(ValueError, match=r"complex-packed dim 0 two elements share each slot"):
        enc.encode_encrypt(shape, pairs(wide), 1)


@examples(10, 100)
@given(st.sampled_from([4, 16, 64, 256]), st.integers(1, 8), st.integers(1, 256), st.integers(0, 2 ** 16))
def test_a_row_sum_leaves_partial_sums_within_two_consecutive_rows_magnitudes(cols, rows, width, seed):
    # README: the sum's window of w slots (the row's size rounded up to a power of two) runs from row i's
    # position p on, past the row's end into row i + 1's head, the tile's last row followed by its first. Every
    # slot it leaves lies within the largest such sum of magnitudes, which is at most the largest over two
    # consecutive rows; with every value positive the slots reach it.
    width = min(width, cols)
    per_tile = 1024 // cols
    rows = min(rows, per_tile)
    he = seal_context(1024, 2, 40, 10)
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (rows, width)) * rng.uniform(0, 1, (rows, 1))
    t = ulv.TTEncoder(he).encode_encrypt(ulv.TTShape([per_tile, cols]), x, 2)
    t.sum_over_dim(1)
    slots = np.abs(ulv.Encoder(he).decrypt_decode_double(t.get_tile_by_flat_index(0)))
    a = np.zeros((per_tile, cols))
    a[:rows, :width] = np.abs(x)
    following = np.roll(a, -1, axis=0)
    w = 1 << (width - 1).bit_length()
    windows = [a[:, p:p + w].sum(1) + following[:, :max(0, p + w - cols)].sum(1) for p in range(cols)]
    bound = max(w.max() for w in windows)
    assert slots.max() <= bound + 1e-6
    assert bound <= (a + following).sum(1).max() + 1e-12
    t = ulv.TTEncoder(he).encode_encrypt(ulv.TTShape([per_tile, cols]), np.abs(x), 2)
    t.sum_over_dim(1)
    np.testing.assert_allclose(np.abs(ulv.Encoder(he).decrypt_decode_double(t.get_tile_by_flat_index(0))).max(),
                               bound, atol=1e-6)

@st.composite
def in_range_cases(draw):
    params = draw(st.sampled_from([(512, 3, 40, 10), (1024, 2, 30, 5), (512, 2, 30, 1)]))
    slots, depth, _, integer = params
    cols = draw(st.sampled_from([4, 32, slots // 2]))
    sizes = (draw(st.integers(1, slots // cols)), draw(st.integers(1, cols)))
    how = draw(st.sampled_from(["fresh", "square", "product", "product then sum", "sum then square"]))
    return params, cols, sizes, how, draw(st.integers(0, 2 ** 16))


@examples(12, 200)
@given(in_range_cases())
def test_results_inside_the_declared_range_never_raise(case):
    # Values, and what unused slots hold (a sum's partial sums, their squares), within |x| < 2^I at every step,
    # down to chain index 0: decryption gives them back right, never an error.
    params, cols, sizes, how, seed = case
    slots, depth, _, integer = params
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(seed)
    limit = 2.0 ** integer * 0.999
    shape = ulv.TTShape([slots // cols, cols])
    if how == "fresh":
        # Encoding at chain index 0 takes values below 2^(I-1) (README).
        x = rng.uniform(-limit / 2, limit / 2, sizes)
        np.testing.assert_allclose(enc.decrypt_decode_double(enc.encode_encrypt(shape, x, 0)), x,
                                   atol=1e-6 * limit)
        return
    # Factors whose products, and the sums of those along dim 1 (their partial sums too), stay inside the range.
    width = sizes[1] if "sum" in how else 1
    bound = np.sqrt(limit / width)
    x = rng.uniform(-bound, bound, sizes)
    y = rng.uniform(-bound, bound, sizes)
    if how == "sum then square":
        # Each partial sum of x / sqrt(width) is below sqrt(limit): its square, in used and unused slots, too.
        x = x / np.sqrt(width)
        t = enc.encode_encrypt(shape, x, 2)
        t.sum_over_dim(1)
        t.square()
        expected = x.sum(1, keepdims=True) ** 2
    else:
        t = enc.encode_encrypt(shape, x, 1)
        if how == "square":
            t.square()
            expected = x * x
        else:
            t.multiply(enc.encode_encrypt(shape, y, 1))
            expected = x * y
            if how == "product then sum":
                t.sum_over_dim(1)
                expected = expected.sum(1, keepdims=True)
    np.testing.assert_allclose(enc.decrypt_decode_double(t), expected, atol=1e-4 * limit)
