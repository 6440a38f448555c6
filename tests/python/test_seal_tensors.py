"""Tile tensors on the real CKKS back end, with a small slot count."""
import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv


@pytest.fixture(scope="module")
def seal():
    return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 3, 30, 10))


def test_encode_compute_decrypt_and_save(seal):
    enc = ulv.TTEncoder(seal)
    a = np.linspace(-1, 1, 64).reshape(8, 8)
    b = np.linspace(0.5, 1.5, 8).reshape(1, 8)
    ca = enc.encode_encrypt(ulv.TTShape([16, 32]), a)
    cb = enc.encode_encrypt(ulv.TTShape([16, 32]).get_with_duplicated_dim(0), b)
    prod = ca.get_multiply(cb)
    assert prod.get_chain_index() == ca.get_chain_index() - 1
    prod.add_plain(enc.encode(ulv.TTShape([16, 32]), a, chain_index=prod.get_chain_index()))
    prod.sum_over_dim(1)
    expected = (a * b + a).sum(axis=1, keepdims=True)
    assert np.allclose(enc.decrypt_decode_double(prod), expected, atol=1e-3)
    loaded = ulv.CTileTensor(seal)
    loaded.load_from_buffer(prod.save_to_buffer())
    assert enc.assert_equals(loaded, "loaded", expected, eps=1e-3) < 1e-3
    with pytest.raises(RuntimeError):
        ulv.CTileTensor(seal).load_from_buffer(prod.save_to_buffer()[:-100])


def test_one_dimensional_tensors(seal):
    enc = ulv.TTEncoder(seal)
    v = np.linspace(-1, 1, 10)
    c = enc.encode_encrypt(ulv.TTShape([512]), v)
    assert np.allclose(enc.decrypt_decode_double(c.get_multiply(c)), v * v, atol=1e-3)
    c.sum_over_dim(0)
    assert np.allclose(enc.decrypt_decode_double(c), [v.sum()], atol=1e-3)
    # An empty array: a dimension of no elements, as the tile-tensor dimension names it, or one that differs.
    for encode in (enc.encode, enc.encode_encrypt):
        with pytest.raises(ValueError, match=r"^Original size must be a positive number \(or -1 to mark an "
                                             r"incomplete dimension\)$"):
            encode(ulv.TTShape([512]), np.array([]))
        with pytest.raises(ValueError, match=r"^Attempting to encode a tensor with shape \[0\] to a mismatching"):
            encode(dims_shape(ulv.TTDim(10, 512)), np.array([]))


def dims_shape(*dims):
    s = ulv.TTShape()
    for d in dims:
        s.add_dim(d)
    return s


# (rows over a tile of 4, complex-packed size over a tile of 128): 200 and 100 leave used slots with empty
# imaginary halves, 256 none; 3 rows leave unused slots to mark unknown.
@pytest.mark.parametrize("rows, n", [(4, 200), (3, 200), (4, 100), (3, 256)])
def test_add_scalar_on_complex_packing_keeps_empty_imaginary_halves_zero(seal, rows, n):
    enc = ulv.TTEncoder(seal)
    x = np.linspace(-1, 1, rows * n).reshape(rows, n)
    t = enc.encode_encrypt(dims_shape(ulv.TTDim(rows, 4), ulv.TTDim(n, 128, is_complex_packed=True)), x)
    t.add_scalar(0.5)
    if n % 256:
        t.assert_integrity(1e-4)
    t.clear_unknowns()
    t.assert_integrity(1e-4)
    assert np.allclose(enc.decrypt_decode_double(t), x + 0.5, atol=1e-3)


@pytest.fixture(scope="module")
def wide():
    """40-bit scales: 51 bits at chain index 0, 91 at 1, 171 at 3."""
    return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 3, 40, 10))


def with_unknowns(t):
    """t with its unused slots marked unknown (and holding 1), the values unchanged."""
    t.add_scalar(1.0)
    t.add_scalar(-1.0, keep_unknowns_clear=True)
    assert t.get_shape().contains_unknown_unused_slots()
    return t


# (call on a tensor holding 0.75, chain index, whether to mark unused slots unknown, expected value or None when
# refused). A mask holding the factor is encoded at the level's scale, so its product with the ciphertext passes
# the modulus where the tile's own product does not.
TENSOR_SCALAR_CASES = [
    (lambda t, e: t.multiply_scalar(1e30), 3, False, None),
    (lambda t, e: t.get_multiply_scalar(1e30), 3, False, None),
    (lambda t, e: t.multiply_scalar(1e30), 3, True, None),
    (lambda t, e: t.multiply_scalar(1400.5), 1, False, None),
    (lambda t, e: t.multiply_scalar_raw(1e30), 3, False, None),
    (lambda t, e: t.multiply_plain(e.encode(t.get_shape(), np.full((3, 64), 1e30), 3)), 3, False, None),
    (lambda t, e: t.get_multiply_plain(e.encode(t.get_shape(), np.full((3, 64), 1e30), 3)), 3, False, None),
    (lambda t, e: t.multiply_plain_raw(e.encode(t.get_shape(), np.full((3, 64), 1e30), 3)), 3, False, None),
    (lambda t, e: t.add_scalar(1e40), 3, False, None),
    (lambda t, e: t.get_add_scalar(1e40), 3, False, None),
    (lambda t, e: t.add_scalar(1e40, keep_unknowns_clear=True), 3, False, None),
    (lambda t, e: t.add_plain(e.encode(t.get_shape(), np.full((3, 64), 1e40), 3)), 3, False, None),
    (lambda t, e: t.multiply_scalar(4096.0), 1, False, 3072.0),
    (lambda t, e: t.multiply_scalar(-4096.0), 2, True, -3072.0),
    (lambda t, e: t.multiply_scalar(3.0), 0, False, 2.25),
    (lambda t, e: t.multiply_scalar(100.5), 1, True, 75.375),
    (lambda t, e: t.multiply_scalar(1e9), 3, False, 7.5e8),
    # Past the tiles' own bound on a factor (511 at chain index 0), where the values times it stay in range.
    (lambda t, e: t.multiply_scalar(1000), 0, False, 750.0),
    (lambda t, e: t.multiply_scalar(-1300.0), 0, False, -975.0),
    (lambda t, e: t.multiply_scalar(-2 ** 31), 1, False, -0.75 * 2 ** 31),
]


@pytest.mark.parametrize("call, chain_index, unknowns, expected", TENSOR_SCALAR_CASES)
def test_tensor_scalars_and_plaintexts_are_bounded_as_tiles_are(wide, call, chain_index, unknowns, expected):
    enc = ulv.TTEncoder(wide)
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), np.full((3, 64), 0.75), chain_index)
    if unknowns:
        with_unknowns(t)
    if expected is None:
        before = t.save_to_buffer()
        # Refused from the factor and the chain index alone: its product passes the level's modulus.
        with pytest.raises(ValueError, match="magnitude below [0-9]"):
            call(t, enc)
        assert t.save_to_buffer() == before
        return
    res = call(t, enc)
    res = t if res is None else res
    assert not res.get_shape().contains_unknown_unused_slots()
    # An integral factor scales the noise of the unused slots as the tile's product does.
    res.assert_integrity(1e-3 * max(1.0, abs(expected)))
    assert np.allclose(enc.decrypt_decode_double(res), np.full((3, 64), expected), rtol=1e-4)


def big_among_small(count, big, cols=20):
    """16 x cols values of 0.5 with `count` of them `big`: one tile of [16, 32] at 512 slots."""
    x = np.full((16, cols), 0.5)
    x.reshape(-1)[:count] = big
    return x


def right_or_caught(enc, t, expected, tol):
    """Decrypting t either raises, naming the wrap, or gives the clear result within tol: never a wrong one."""
    try:
        got = enc.decrypt_decode_double(t)
    except ValueError as e:
        assert "wrapped" in str(e)
        return
    assert np.abs(got - expected).max() <= tol


# Steps on a tile as (the encrypted step, its clear counterpart).
SQUARE = (lambda t: t.square(), lambda v: v ** 2)
SQUARE_OF_COPY = (lambda t: t.multiply(ulv.CTileTensor(t)), lambda v: v ** 2)
DROP = (lambda t: t.set_chain_index(0), lambda v: v)
CLEAR = (lambda t: t.clear_unknowns(), lambda v: v)
SUM_ROWS = (lambda t: t.sum_over_dim(1), lambda v: v.sum(axis=1, keepdims=True))


def factor(s):
    return lambda t: t.multiply_scalar(s), lambda v: v * s


def shift(s, keep_unknowns_clear=False):
    return lambda t: t.add_scalar(s, keep_unknowns_clear=keep_unknowns_clear), lambda v: v + s


def power(n):
    return lambda t: ulv.TTFunctionEvaluator(WIDE[0]).pow_in_place(t, n), lambda v: v ** n


# The context of the steps that need one, set by the test.
WIDE = []


# Rows whose halves carry opposite signs, the sign alternating from row to row: each row sums to 0, but the
# windows a sum over the row adds into the unused slots cross into the next row and reach 300.
ALTERNATING_HALVES = np.array([(-1) ** i * np.r_[np.full(10, 15.0), np.full(10, -15.0)] for i in range(16)])

# (values, chain index, steps). No step is refused: the library does not know the values. Where the clear data,
# unused slots included, stay below 2^10 at chain index 0 the result is right; where they pass it there (a
# square of 300, 8.1e9, the squares of partial sums of 300) the decryption says so. A ciphertext whose slots all
# pass it by about the same amount wraps in its constant coefficient alone, which no decryption can tell from a
# right result: the caller's part (README, Precision) keeps such values in range.
WRAP_CASES = [
    (big_among_small(40, 300.0), 1, [SQUARE]),
    (big_among_small(40, 300.0), 1, [SQUARE_OF_COPY]),
    (big_among_small(40, 300.0), 2, [SQUARE]),  # lands at chain index 1
    (big_among_small(40, 300.0), 2, [SQUARE, SQUARE]),
    (big_among_small(1, 700.0), 1, [SQUARE]),
    # Every slot used: 31.9^2 = 1017.6 fits chain index 0.
    (big_among_small(512, 31.9, 32), 1, [SQUARE]),
    (big_among_small(512, 30.0, 32), 0, [factor(2)]),
    (big_among_small(512, 18.0, 32), 1, [SQUARE, factor(-3)]),
    (big_among_small(512, 1000.0, 32), 2, [DROP]),
    (np.zeros((16, 20)), 1, [shift(60.0, keep_unknowns_clear=True), SQUARE]),
    (np.zeros((16, 20)), 1, [shift(40.0, keep_unknowns_clear=True), SQUARE]),
    (big_among_small(512, 5.0, 32), 2, [power(4)]),
    # A shift left in the unused slots is squared there: 1 stays 1.
    (np.full((16, 31), 30.0), 1, [shift(1.0), SQUARE]),
    (np.full((16, 31), 30.0), 2, [shift(1.0), CLEAR, SQUARE]),
    # A sparse spread squared twice: its fourth powers reach 8e5.
    (np.where(np.arange(512).reshape(16, 32) % 10 == 0, np.linspace(5, 30, 512).reshape(16, 32),
              0.3 * np.sin(np.arange(512.0)).reshape(16, 32)), 2, [SQUARE, SQUARE]),
    # Sums of 0 whose partial sums, squared in the unused slots, pass the range at chain index 0; one level
    # higher they fit, and clear_unknowns before the square zeroes them.
    (ALTERNATING_HALVES, 1, [SUM_ROWS, SQUARE]),
    (ALTERNATING_HALVES, 1, [SUM_ROWS, SQUARE_OF_COPY]),
    (ALTERNATING_HALVES, 2, [SUM_ROWS, SQUARE]),
    (ALTERNATING_HALVES, 2, [SUM_ROWS, CLEAR, SQUARE]),
]


WRAP_IDS = ["300-squared", "300-times-copy", "300-squared-at-2", "300-squared-twice", "700-squared", "31.9-squared",
            "30-doubled-at-0", "18-squared-times-3", "1000-dropped", "60-added-squared", "40-added-squared",
            "5-to-the-4", "shift-left-squared", "shift-cleared-squared", "sparse-squared-twice",
            "partial-sums-squared", "partial-sums-times-copy", "partial-sums-squared-at-2",
            "partial-sums-cleared-squared"]


@pytest.mark.parametrize("x, chain_index, steps", WRAP_CASES, ids=WRAP_IDS)
def test_tile_steps_come_back_right_or_are_caught_at_decryption(wide, x, chain_index, steps):
    WIDE[:] = [wide]
    enc = ulv.TTEncoder(wide)
    t = enc.encode_encrypt(ulv.TTShape([16, 32]), x, chain_index)
    expected = x
    for step, clear in steps:
        step(t)
        expected = clear(expected)
    right_or_caught(enc, t, expected, readme_bound(512, 40, np.abs(expected).max()))


def test_a_loaded_plaintext_tensor_is_bounded_too(wide):
    enc = ulv.TTEncoder(wide)
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), np.full((3, 64), 0.75), 3)
    loaded = ulv.PTileTensor(wide)
    loaded.load_from_buffer(enc.encode(t.get_shape(), np.full((3, 64), 1e30), 3).save_to_buffer())
    with pytest.raises(ValueError, match="plaintext value of magnitude 1e\\+30"):
        t.multiply_plain(loaded)
    loaded.load_from_buffer(enc.encode(t.get_shape(), np.full((3, 64), 2.0), 3).save_to_buffer())
    t.multiply_plain(loaded)
    assert np.allclose(enc.decrypt_decode_double(t), 1.5, rtol=1e-6)


# In-place operations refused by a factor of another context, or one too large: the tensor keeps its shape,
# its tiles and its values. The duplicated dim of x broadcasts against 3 tiles of the other, so a shape
# adjusted before the tiles fail would no longer fit them.
REFUSED_CASES = [
    lambda x, o, e: x.multiply(o),
    lambda x, o, e: x.add(o),
    lambda x, o, e: x.sub(o),
    lambda x, o, e: x.multiply_raw(o),
    lambda x, o, e: x.multiply_plain(e.encode(o.get_shape(), np.ones((24, 64)))),
    lambda x, o, e: x.add_plain(e.encode(o.get_shape(), np.ones((24, 64)))),
    lambda x, o, e: x.multiply_and_sum(o, 0),
    lambda x, o, e: x.multiply_plain_and_sum(e.encode(o.get_shape(), np.ones((24, 64))), 0),
]


@pytest.mark.parametrize("case", range(len(REFUSED_CASES)))
def test_a_refused_operation_leaves_the_tensor_as_it_was(wide, case):
    other_context = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 3, 40, 10))
    enc, other_enc = ulv.TTEncoder(wide), ulv.TTEncoder(other_context)
    row = np.linspace(-1, 1, 64).reshape(1, 64)
    x = enc.encode_encrypt(ulv.TTShape([8, 64]).get_with_duplicated_dim(0), row)
    o = other_enc.encode_encrypt(ulv.TTShape([8, 64]), np.full((24, 64), 0.5))
    shape, chain_index = str(x.get_shape()), x.get_chain_index()
    with pytest.raises(ValueError, match="^The objects belong to two different contexts"):
        REFUSED_CASES[case](x, o, other_enc)
    assert str(x.get_shape()) == shape and x.get_chain_index() == chain_index
    assert np.allclose(enc.decrypt_decode_double(x), row, atol=1e-6)
    # And it still computes.
    mine = enc.encode_encrypt(ulv.TTShape([8, 64]), np.full((24, 64), 0.5))
    x.multiply(mine)
    assert np.allclose(enc.decrypt_decode_double(x), 0.5 * np.repeat(row, 24, axis=0), atol=1e-6)


def test_a_product_over_a_dim_refused_at_chain_index_zero_leaves_the_tensor_as_it_was(wide):
    enc = ulv.TTEncoder(wide)
    vals = np.linspace(0.5, 1, 4 * 64).reshape(4, 1, 64)
    t = enc.encode_encrypt(ulv.TTShape([1, 8, 64]), vals, 0)
    before = t.save_to_buffer()
    with pytest.raises(ValueError, match="chain index 0"):
        t.multiply_over_dim(0)
    assert t.save_to_buffer() == before
    t.set_chain_index(0)
    assert np.allclose(enc.decrypt_decode_double(t), vals, atol=1e-6)


def single_coefficient_cases():
    # (normalized, expected from the input x and the coefficient c)
    return [(False, lambda x, c: np.full_like(x, c)), (True, lambda x, c: x + c)]


@pytest.mark.parametrize("normalized, expected", single_coefficient_cases(), ids=["plain", "normalized"])
def test_polynomial_of_one_encrypted_coefficient(seal, normalized, expected):
    enc = ulv.TTEncoder(seal)
    x = np.linspace(-1, 1, 3 * 100).reshape(3, 100)
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), x)
    c0 = ulv.Encoder(seal).encode_encrypt(np.full(512, 0.3))
    ulv.TTFunctionEvaluator(seal).poly_eval_in_place(t, ulv.CTileVector([c0]), normalized)
    # The coefficient reaches the used slots only.
    t.assert_integrity(1e-4)
    assert np.allclose(enc.decrypt_decode_double(t), expected(x, 0.3), atol=1e-4)


@pytest.mark.parametrize("coefs", [[], np.array([]), ulv.CTileVector([])], ids=["list", "array", "encrypted"])
def test_an_empty_coefficient_list_is_refused(seal, coefs):
    enc = ulv.TTEncoder(seal)
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), np.full((3, 100), 0.5))
    with pytest.raises(ValueError, match="^A polynomial needs at least one coefficient, and the list of coefficients "
                                         "is empty"):
        ulv.TTFunctionEvaluator(seal).poly_eval_in_place(t, coefs)
    assert np.allclose(enc.decrypt_decode_double(t), 0.5, atol=1e-4)


EVAL_TYPES = [ulv.EvalType.PATERSONSTOCKMAYER, ulv.EvalType.EFFICIENT_POWERS, ulv.EvalType.MIN_DEPTH,
              ulv.EvalType.NUMERICAL_STABILITY]


# A constant polynomial is the constant in the used slots at the input's chain index, whatever the algorithm;
# below 1e-8 a coefficient counts as zero.
@pytest.mark.parametrize("coefs, c", [([5.0], 5.0), ([5.0, 0.0], 5.0), ([-2.5, 1e-9, 0.0], -2.5), ([1e-6], 1e-6)])
@pytest.mark.parametrize("type", EVAL_TYPES, ids=lambda t: t.name)
def test_constant_polynomial_on_a_tensor(seal, coefs, c, type):
    enc = ulv.TTEncoder(seal)
    x = np.linspace(-1, 1, 3 * 100).reshape(3, 100)
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), x, chain_index=1)
    ulv.TTFunctionEvaluator(seal).poly_eval_in_place(t, coefs, type)
    assert t.get_chain_index() == 1
    t.assert_integrity(1e-4)
    assert np.allclose(enc.decrypt_decode_double(t), np.full_like(x, c), atol=1e-4)


@pytest.mark.parametrize("coefs", [[0.0], [0.0, 0.0], [1e-9, -1e-9]])
def test_the_zero_polynomial_on_a_tensor_is_refused(seal, coefs):
    enc = ulv.TTEncoder(seal)
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), np.full((3, 100), 0.5))
    with pytest.raises(RuntimeError, match=r"^Can't evaluate a zero polynomial \(all coefficients are smaller than "
                                           r"1e-08\)"):
        ulv.TTFunctionEvaluator(seal).poly_eval_in_place(t, coefs)
    assert np.allclose(enc.decrypt_decode_double(t), 0.5, atol=1e-4)


@pytest.fixture(scope="module")
def deep():
    return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 8, 40, 10))


def f3(x):
    """The baby step of the sign approximation."""
    return (35 * x - 35 * x ** 3 + 21 * x ** 5 - 5 * x ** 7) / 16


def encrypted_coefficients(he, coefs):
    enc = ulv.Encoder(he)
    return ulv.CTileVector([enc.encode_encrypt(np.full(512, c)) for c in coefs])


# (in-place evaluation, its clear result, tolerance). Each takes more chain indexes than the last tile has left.
EVALUATION_CASES = {
    "polynomial": (lambda ev, t, he: ev.poly_eval_in_place(t, [0.1, 0.5, 0, 0.25, 0, 0, 0, 0, 0.1]),
                   lambda x: 0.1 + 0.5 * x + 0.25 * x ** 3 + 0.1 * x ** 8, 1e-4),
    "encrypted coefficients": (
        lambda ev, t, he: ev.poly_eval_in_place(t, encrypted_coefficients(he, [0.1, 0.5, -0.3, 0.2]), False),
        lambda x: 0.1 + 0.5 * x - 0.3 * x ** 2 + 0.2 * x ** 3, 1e-4),
    "power": (lambda ev, t, he: ev.pow_in_place(t, 4), lambda x: x ** 4, 1e-4),
    # The degree-7 approximation: an odd polynomial in -x/8 plus 0.5.
    "sigmoid": (lambda ev, t, he: ev.sigmoid_in_place(t, ulv.SigmoidType.SIGMOID_DEGREE_7_POLYNOMIAL),
                lambda x: np.polynomial.polynomial.polyval(-x / 8, [0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739]),
                1e-4),
    "sign": (lambda ev, t, he: ev.sign_in_place(t, 0, 1, 2.0), lambda x: f3(x / 2), 1e-4),
}


@pytest.mark.parametrize("case", EVALUATION_CASES)
def test_a_failed_evaluation_leaves_the_tensor_as_it_was(deep, case):
    # Three tiles, the last at chain index 1: the evaluation succeeds on the first two and fails on the last.
    call, clear, tolerance = EVALUATION_CASES[case]
    enc, ev = ulv.TTEncoder(deep), ulv.TTFunctionEvaluator(deep)
    x = np.random.default_rng(3).uniform(-0.9, 0.9, (12, 100))
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), x)
    t.get_tile_by_flat_index(2).set_chain_index(1)
    before = t.save_to_buffer()
    chain_indexes = [t.get_tile_by_flat_index(i).get_chain_index() for i in range(3)]
    with pytest.raises(ValueError, match="chain index|scale out of bounds"):
        call(ev, t, deep)
    assert t.save_to_buffer() == before
    assert [t.get_tile_by_flat_index(i).get_chain_index() for i in range(3)] == chain_indexes
    assert np.allclose(enc.decrypt_decode_double(t), x, atol=1e-6)
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), x)
    call(ev, t, deep)
    assert np.allclose(enc.decrypt_decode_double(t), clear(x), atol=tolerance)


def test_a_failed_tile_comparison_leaves_the_tile_as_it_was(deep):
    # The difference is scaled by the bound and passed twice through the baby step, seven chain indexes; from
    # chain index 5 the second step fails.
    enc, fe = ulv.Encoder(deep), ulv.FunctionEvaluator(deep)
    rng = np.random.default_rng(4)
    a_vals, b_vals = rng.uniform(-1, 1, 512), rng.uniform(-1, 1, 512)
    b = enc.encode_encrypt(b_vals)
    a = enc.encode_encrypt(a_vals, 5)
    before = a.save_to_buffer()
    with pytest.raises(ValueError, match="chain index|scale out of bounds"):
        fe.compareInPlace(a, b, 0, 2, 2.0)
    assert a.save_to_buffer() == before and a.get_chain_index() == 5
    assert np.allclose(enc.decrypt_decode_double(a), a_vals, atol=1e-6)
    a = enc.encode_encrypt(a_vals)
    fe.compareInPlace(a, b, 0, 2, 2.0)
    assert np.allclose(enc.decrypt_decode_double(a), (f3(f3((a_vals - b_vals) / 2)) + 1) / 2, atol=1e-4)


def test_adjusting_to_a_chain_index_above_the_top_leaves_the_tensor_as_it_was(seal):
    # Raising the chain index re-encrypts; a target above the top is then refused, and the re-encryption dropped.
    enc = ulv.TTEncoder(seal)
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), np.full((3, 64), 0.5), 1)
    before = t.save_to_buffer()
    with pytest.raises(RuntimeError, match="can only set the chain index down the prime chain"):
        t.adjust_chain_index(seal.get_top_chain_index() + 1)
    assert t.save_to_buffer() == before and t.get_chain_index() == 1
    t.adjust_chain_index(2)
    assert t.get_chain_index() == 2
    assert np.allclose(enc.decrypt_decode_double(t), 0.5, atol=1e-4)


# Ordinary workflows over tensors that do not fill their tiles: each runs and equals numpy within the README's
# bound, 128 times 3 S 2^-f times the magnitude of the values multiplied or summed.
def readme_bound(slots, frac, magnitude):
    return 128 * 3 * slots * 2.0 ** -frac * max(1.0, magnitude)


@pytest.fixture(scope="module")
def depth4():
    return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(8192, 4, 40, 10))


@pytest.mark.parametrize("slots, rows, tile_rows, mean", [
    (8192, 1000, 1024, 0.0), (8192, 600, 1024, 3.0), (16384, 1024, 2048, -2.0), (8192, 37, 1024, 0.5)])
def test_variance_over_a_dim_of_a_tensor_that_does_not_fill_its_tile(depth4, slots, rows, tile_rows, mean):
    # The centred values' unused rows hold minus the mean (the broadcast operand's values); squared they stay far
    # below 2^10, and the factor of 1/n's mask zeroes them, so the last sum meets no unknown slots of its own dim
    # and lands at chain index 1.
    he = depth4 if slots == 8192 else ulv.HeContext.create(
        "SEAL_CKKS", ulv.HeConfigRequirement.insecure(slots, 4, 40, 10))
    enc = ulv.TTEncoder(he)
    X = np.random.default_rng(rows).normal(mean, 1, (rows, 8))
    x = enc.encode_encrypt(ulv.TTShape([tile_rows, slots // tile_rows]), X)
    m = x.get_multiply_scalar(1 / rows)
    m.sum_over_dim(0)
    d = x.get_sub(m)
    d.square()
    d.multiply_scalar(1 / rows)
    d.sum_over_dim(0)
    assert d.get_chain_index() == 1
    got = enc.decrypt_decode_double(d).reshape(-1)[:8]
    assert np.abs(got - X.var(axis=0)).max() <= readme_bound(slots, 40, np.abs(X - X.mean(0)).max() ** 2)


@pytest.mark.parametrize("n", [16, 20, 32, 64, 200])
@pytest.mark.parametrize("shift", ["add_scalar", "plain bias", "encrypted bias"])
def test_a_mean_over_tiles_after_a_shift(depth4, n, shift):
    # The unused slots hold the shift in every tile: the sum over n tiles leaves n times it there (200 of 0.5 at
    # most), which the factor of 1/n's mask zeroes precisely (values up to about 2^10 sqrt(S)).
    enc = ulv.TTEncoder(depth4)
    X = np.random.default_rng(n).uniform(-1, 1, (n, 100))
    t = enc.encode_encrypt(ulv.TTShape([1, 8192]), X)
    bias_shape = ulv.TTShape([1, 8192]).get_with_duplicated_dim(1)
    if shift == "add_scalar":
        t.add_scalar(-0.25)
        expected = X - 0.25
    elif shift == "plain bias":
        t.add_plain(enc.encode(bias_shape, np.full((1, 1), 0.5)))
        expected = X + 0.5
    else:
        t.add(enc.encode_encrypt(bias_shape, np.full((1, 1), 0.5)))
        expected = X + 0.5
    t.sum_over_dim(0)
    t.multiply_scalar(1 / n)
    assert n * 0.5 <= 2 * 2.0 ** 10 * np.sqrt(8192)
    assert t.get_chain_index() == 3
    got = enc.decrypt_decode_double(t).reshape(-1)[:100]
    assert np.abs(got - expected.mean(axis=0)).max() <= readme_bound(8192, 40, 1.5)


@pytest.mark.parametrize("encrypted_bias", [False, True])
def test_a_convolution_with_a_bias_then_pooling(depth4, encrypted_bias):
    # The bias duplicated over the unused slots leaves its values there; a sum over the 32 output tiles counts 32
    # of them.
    enc = ulv.TTEncoder(depth4)
    rng = np.random.default_rng(3)
    n = 100
    image, w, b = rng.uniform(-1, 1, (6, 6, n)), rng.uniform(-1, 1, (3, 3, 2)), np.array([0.5, -0.25])
    img = enc.encode_encrypt(ulv.TTShape([1, 1, 8192]), image)
    ci = img.get_chain_index()
    duplicated = ulv.TTShape([1, 1, 1, 8192]).get_with_duplicated_dim(3)
    filters = enc.encode_encrypt(duplicated, w.reshape(3, 3, 2, 1), ci)
    bias = (enc.encode_encrypt if encrypted_bias else enc.encode)(duplicated, b.reshape(1, 1, 2, 1), ci - 1)
    out = img.get_convolution(filters, bias, 1, 1)
    out.sum_over_dim(1)
    out.multiply_scalar(1 / 32)
    conv = np.array([(image[r:r + 3, c:c + 3] * w[:, :, f, None]).sum((0, 1)) + b[f]
                     for r in range(4) for c in range(4) for f in range(2)])
    got = enc.decrypt_decode_double(out).reshape(-1)[:n]
    assert np.abs(got - conv.mean(axis=0)).max() <= readme_bound(8192, 40, np.abs(conv).max())


@pytest.mark.parametrize("k", [91, 100, 128])
def test_dense_activation_dense(k):
    # A dense layer of sqrt(8192) inputs or more: the partial sums its product leaves in the unused slots, at most
    # sum_k |a_ik w_kj| < sqrt(k), square to less than k, within 2^10, so nothing needs clearing.
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(8192, 5, 40, 10))
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(k)
    a, w, v = rng.uniform(-1, 1, (8, k)), rng.uniform(-1, 1, (k, 8)) / np.sqrt(k), rng.uniform(-1, 1, (1, 1, 8))
    tiles = ulv.TTShape([8, 128, 8])
    h = enc.encode_encrypt(tiles.get_with_duplicated_dim(2), a.reshape(8, k, 1)).get_matrix_multiplication(
        enc.encode_encrypt(tiles.get_with_duplicated_dim(0), w.reshape(1, k, 8)), 1)
    h.square()
    hidden = (a @ w) ** 2
    assert np.abs(enc.decrypt_decode_double(h).reshape(8, 8) - hidden).max() <= readme_bound(8192, 40, hidden.max())
    out = h.get_multiply(enc.encode_encrypt(tiles.get_with_duplicated_dim(0), v, h.get_chain_index()))
    out.sum_over_dim(2)
    expected = (hidden * v.reshape(1, 8)).sum(axis=1)
    got = enc.decrypt_decode_double(out).reshape(8)
    assert np.abs(got - expected).max() <= readme_bound(8192, 40, np.abs(hidden).sum(axis=1).max())


# A column of +-500 duplicated over the unused slots of a tensor's last dim leaves its copies there, beside used
# values near 0 (x - column + column). A sum over the first dim adds them as it adds the used values (README,
# Precision): a sum over tiles n times what each unknown slot holds, a sum within tiles the partial sums of its
# windows. The summed dim has no unknown slots of its own, so the sum runs at no level, at any chain index.
SUMS_OF_COPIES = [
    ("sum_tiles_over_dim", (200, 12), [2, 256], lambda s: s.reshape(100, 2, -1).sum(axis=0)),
    ("sum_in_tiles_over_dim", (40, 5), [64, 8], lambda s: s.sum(axis=0, keepdims=True)),
    ("sum_over_dim", (200, 12), [2, 256], lambda s: s.sum(axis=0, keepdims=True)),
]


def with_duplicated_column(enc, shape, x, column, ci):
    c = enc.encode_encrypt(shape, x, chain_index=ci)
    c.add(enc.encode_encrypt(shape.get_with_duplicated_dim(1), column, chain_index=ci))
    return c


def copies_beside_small_values(size, seed):
    rng = np.random.default_rng(seed)
    column = rng.choice([-500.0, 500.0], (size[0], 1))
    return rng.uniform(-1, 1, size) - column, column


@pytest.mark.parametrize("name, size, tiles, expected_of, ci",
                         [row + (ci,) for row in SUMS_OF_COPIES for ci in (3, 2, 1)])
def test_sums_over_copies_beside_small_values_run_at_no_level(seal, name, size, tiles, expected_of, ci):
    enc = ulv.TTEncoder(seal)
    x, column = copies_beside_small_values(size, ci)
    c = with_duplicated_column(enc, ulv.TTShape(tiles), x, column, ci)
    getattr(c, name)(0)
    assert c.get_chain_index() == ci
    expected = expected_of(x + column)
    assert np.abs(enc.decrypt_decode_double(c) - expected).max() <= readme_bound(512, 30, np.abs(expected).max())
    if ci > 1:
        # The squares of the copies' sums (at most 2.5e9) stay within what chain index 1 holds (2^40 here).
        c.square()
        square_bound = readme_bound(512, 30, np.abs(expected).max() ** 2)
        assert np.abs(enc.decrypt_decode_double(c) - expected ** 2).max() <= square_bound


@pytest.mark.parametrize("name, size, tiles, expected_of", SUMS_OF_COPIES)
def test_sums_of_small_copies_cost_no_level(seal, name, size, tiles, expected_of):
    # Copies of a column below 1, known zeros in the unused slots, or tiles the column fills: the sum costs no
    # level, even at chain index 1.
    enc = ulv.TTEncoder(seal)
    rng = np.random.default_rng(5)
    x, column = rng.uniform(-1, 1, size), rng.uniform(-1, 1, (size[0], 1))
    full = rng.uniform(-1, 1, (size[0], tiles[1]))
    for t, values in ((with_duplicated_column(enc, ulv.TTShape(tiles), x, column, 1), x + column),
                      (enc.encode_encrypt(ulv.TTShape(tiles), x, chain_index=1), x),
                      (with_duplicated_column(enc, ulv.TTShape(tiles), full, column, 1), full + column)):
        getattr(t, name)(0)
        assert t.get_chain_index() == 1
        expected = expected_of(values)
        assert np.abs(enc.decrypt_decode_double(t) - expected).max() <= readme_bound(512, 30, np.abs(expected).max())


@pytest.mark.parametrize("first, factor", [("square", None), ("multiply_scalar", 30)])
def test_unknown_slots_past_the_range_are_cleared_before_a_bootstrap(first, factor):
    # 40 in the unknown slots, squared (or times 30), passes the 2^10 a bootstrap holds: the next product, which
    # bootstraps first, cannot be right. With the secret key the bootstrap sees it and raises; the caller's remedy
    # is clear_unknowns before it (one level), and the tensor goes on.
    req = ulv.HeConfigRequirement.insecure(512, 30, 30, 10)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    he = ulv.HeContext.create("SEAL_CKKS", req)
    enc = ulv.TTEncoder(he)
    minimum = he.get_min_chain_index_for_bootstrapping()
    x = np.linspace(-1, 1, 20).reshape(20, 1)
    c = enc.encode_encrypt(ulv.TTShape([512, 1]), x, minimum + (2 if factor is None else 1))
    c.add_scalar(40)
    c.add_scalar(-40, keep_unknowns_clear=True)
    if factor is None:
        c.square()
        once = x ** 2
    else:
        c.multiply_scalar(factor)
        once = factor * x
    assert c.get_chain_index() == minimum + 1
    assert np.abs(enc.decrypt_decode_double(c) - once).max() <= 1e-3
    spoilt = ulv.CTileTensor(c)
    spoilt.set_chain_index(minimum)
    with pytest.raises(RuntimeError, match="Bootstrapping input outside the declared range"):
        spoilt.square()
    c.clear_unknowns()
    assert c.get_chain_index() == minimum
    c.square()
    assert np.abs(enc.decrypt_decode_double(c) - once ** 2).max() <= 1e-2


@pytest.mark.parametrize("rows, tile", [(100, 128), (37, 16), (128, 128)])
@pytest.mark.parametrize("sum_name", ["sum_over_dim", "sum_tiles_over_dim", "sum_in_tiles_over_dim"])
def test_a_sum_over_rows_a_shift_left_unknown_clears_them_first(deep, rows, tile, sum_name):
    # add_scalar leaves the scalar in the rows' unused slots, which no sum over them admits: the sum clears them
    # first (one chain index) where the rows do not fill their tile, and runs as it is where they do.
    x = np.random.default_rng(rows).normal(size=(rows, 30))
    enc = ulv.TTEncoder(deep)
    shape = ulv.TTShape([tile, 512 // tile])
    t = enc.encode_encrypt(shape, x)
    start = t.get_chain_index()
    t.add_scalar(-0.25)
    if sum_name == "sum_in_tiles_over_dim" and -(-rows // tile) > 1:
        t.sum_tiles_over_dim(0)
    getattr(t, sum_name)(0)
    if sum_name == "sum_tiles_over_dim" and tile > 1:
        t.sum_in_tiles_over_dim(0)
    np.testing.assert_allclose(enc.decrypt_decode_double(t), (x - 0.25).sum(0, keepdims=True), atol=1e-5)
    assert t.get_chain_index() == start - (0 if rows % tile == 0 else 1)


def test_a_sum_in_tiles_over_a_dim_of_several_tiles_says_to_sum_over_the_tiles_first(deep):
    # With unknown unused slots it said the sum was "not applicable to a dimension with unknown values", which
    # clearing them would not have mended.
    enc = ulv.TTEncoder(deep)
    x = np.random.default_rng(3).normal(size=(37, 30))
    t = enc.encode_encrypt(ulv.TTShape([16, 32]), x)
    for unknown in (False, True):
        if unknown:
            t.add_scalar(-0.25)
        with pytest.raises(ValueError, match=r"^Dimension 0 spans 3 tiles, and a sum in tiles sums within one: sum "
                                             r"over the tiles first \(sum_tiles_over_dim\)"):
            t.sum_in_tiles_over_dim(0)
    t.sum_tiles_over_dim(0)
    t.sum_in_tiles_over_dim(0)
    np.testing.assert_allclose(enc.decrypt_decode_double(t), (x - 0.25).sum(0, keepdims=True), atol=1e-5)


def centred_on_mean(t, n):
    m = t.get_multiply_scalar(1 / n)
    m.sum_over_dim(0)
    return t.get_sub(m)


PRODUCTS_SUMMED_OVER_ROWS = {
    "multiply_and_sum": lambda a, b: a.get_multiply_and_sum(b, 0),
    "matrix product": lambda a, b: b.get_matrix_multiplication(a, 0),
}


@pytest.mark.parametrize("rows, tile", [(100, 128), (37, 16), (150, 64)])
@pytest.mark.parametrize("product", PRODUCTS_SUMMED_OVER_ROWS)
def test_a_product_summed_over_centred_rows_clears_a_factor_first(deep, rows, tile, product):
    # Both factors hold their column means, not 0, in the rows' unused slots. With one tile or several along the
    # rows, the product clears a factor first, one level: no tile's unknown slots reach the others' sums. Of two
    # factors at different chain indexes the higher one is cleared, so the product lands where it would.
    enc = ulv.TTEncoder(deep)
    rng = np.random.default_rng(rows)
    x, y = rng.normal(3, 1, (rows, 4)), rng.normal(-2, 1, rows)
    shape = ulv.TTShape([tile, 512 // tile])
    a = centred_on_mean(enc.encode_encrypt(shape, x), rows)
    b = centred_on_mean(enc.encode_encrypt(shape.get_with_duplicated_dim(1), y[:, None]), rows)
    start = a.get_chain_index()
    dx, dy = x - x.mean(0), y - y.mean()
    expected = (dx * dy[:, None]).sum(0, keepdims=True)
    bound = readme_bound(512, 40, np.abs(dx).max() * np.abs(dy).max())
    for lower in (a, b):
        factors = [ulv.CTileTensor(a), ulv.CTileTensor(b)]
        low = factors[0 if lower is a else 1]
        low.set_chain_index(start - 1)
        got = PRODUCTS_SUMMED_OVER_ROWS[product](*factors)
        assert got.get_chain_index() == start - 2
        assert np.abs(enc.decrypt_decode_double(got) - expected).max() <= bound
    got = PRODUCTS_SUMMED_OVER_ROWS[product](a, a)
    assert got.get_chain_index() == start - 2
    np.testing.assert_allclose(enc.decrypt_decode_double(got), (dx ** 2).sum(0, keepdims=True), atol=bound)


@pytest.mark.parametrize("rows, tile", [(100, 128), (150, 64)])
def test_a_plain_product_summed_over_centred_rows_clears_them_first(deep, rows, tile):
    # A plaintext laid along the rows meets the centred tensor's unknown slots with its values.
    enc = ulv.TTEncoder(deep)
    x, w = np.random.default_rng(rows).normal(3, 1, (rows, 4)), np.array([[0.5, -1.0, 2.0, 0.25]])
    shape = ulv.TTShape([tile, 512 // tile])
    a = centred_on_mean(enc.encode_encrypt(shape, x), rows)
    start = a.get_chain_index()
    p = enc.encode(shape.get_with_duplicated_dim(0), w, start)
    got = a.get_multiply_plain_and_sum(p, 0)
    assert got.get_chain_index() == start - 2
    dx = x - x.mean(0)
    np.testing.assert_allclose(enc.decrypt_decode_double(got), (dx * w).sum(0, keepdims=True), atol=1e-5)


def test_a_product_summed_over_centred_rows_with_no_level_for_the_clearing_is_refused(deep):
    # At chain index 1 the clearing leaves no level for the product: refused before either runs, saying so (not
    # as a product at chain index 0 the caller did not take, nor as the plaintext's magnitude), the factor as it was.
    enc = ulv.TTEncoder(deep)
    x = np.random.default_rng(3).normal(3, 1, (150, 4))
    shape = ulv.TTShape([64, 8])
    a = centred_on_mean(enc.encode_encrypt(shape, x, chain_index=2), 150)
    assert a.get_chain_index() == 1
    w = enc.encode(shape.get_with_duplicated_dim(0), np.ones((1, 4)), 1)
    before, text = enc.decrypt_decode_double(a), str(a.get_shape())
    for call in (lambda: a.multiply_and_sum(a, 0), lambda: a.multiply_plain_and_sum(w, 0),
                 lambda: a.get_matrix_multiplication(w, 0)):
        with pytest.raises(ValueError, match=r"cleared first \(one level\) and then multiplied \(one more\): the "
                                             r"factor to clear is at chain index 1"):
            call()
        assert a.get_chain_index() == 1 and str(a.get_shape()) == text
        np.testing.assert_allclose(enc.decrypt_decode_double(a), before, atol=0)
