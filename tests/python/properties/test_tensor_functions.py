"""Polynomials, sigmoids, powers, sign and comparison of tile tensors on SEAL_CKKS against numpy.

The clear oracles are written here from the documented definitions: numpy's polynomial evaluation, the logistic
function, and the sign as the composition of the two degree-7 steps. An approximation is compared twice: with
its polynomial (within the precision of the scheme) and with the exact function inside its stated range (within
the documented error of the approximation). Each drawn input has one right outcome: the chain indexes an
evaluation takes are counted here from the documented depths (3 per sign step, ceil(log2 n) for a power of n, the
minimal-depth rule for polynomials, one for a scaling that is no integer), and the call succeeds, taking exactly
that many, where the tensor has them, and raises, the tensor unchanged, where it has not.
"""
import math

import numpy as np
import pytest
from hypothesis import event, example, given, strategies as st

import _pyulvarix_cppwrappers as ulv

from .conftest import examples, seal_context

# (slots, depth, fractional bits, integer bits): deep enough for two giant and two baby steps after a scaling.
DEEP = (512, 13, 40, 10)
FRESH = 3 * 512 * 2.0 ** -40          # a fresh encryption's error (README: about 3 S 2^-f)
EVAL_TYPES = [ulv.EvalType.PATERSONSTOCKMAYER, ulv.EvalType.EFFICIENT_POWERS, ulv.EvalType.MIN_DEPTH,
              ulv.EvalType.NUMERICAL_STABILITY]
polyval = np.polynomial.polynomial.polyval
# Chain indexes from the top down to 0; the top, where every evaluation here fits, drawn more often.
CHAIN_INDEXES = st.one_of(st.just(DEEP[1]), st.integers(DEEP[1] - 3, DEEP[1]), st.integers(0, DEEP[1]))


def tolerance(magnitude):
    """A fixed multiple of a fresh encryption's error, times the magnitudes the evaluation multiplies."""
    return 64 * FRESH * max(1.0, magnitude)


def shape_of(*dims):
    s = ulv.TTShape()
    for d in dims:
        s.add_dim(d)
    return s


@st.composite
def inputs(draw, low=-1.0, high=1.0):
    """A tensor of 3 x n values in [low, high], the bounds, 0 (when inside) and a tie included."""
    tiles = draw(st.sampled_from([(4, 128), (1, 512), (16, 32)]))
    n = draw(st.sampled_from([1, tiles[1], tiles[1] + 3]))
    seed = draw(st.integers(0, 2 ** 16))
    x = np.random.default_rng(seed).uniform(low, high, (3, n))
    flat = x.reshape(-1)
    for i, v in enumerate([low, high] + ([0.0] if low <= 0 <= high else [])):
        if i < flat.size:
            flat[i] = v
    if flat.size > 4:
        flat[4] = flat[3]
    return shape_of(ulv.TTDim(3, tiles[0]), ulv.TTDim(n, tiles[1])), x


def runs_within(levels, call, t, exact=True):
    """Runs call on t, which needs `levels` chain indexes: where t has them the call succeeds (taking exactly that
    many when `exact`) and this returns the result; where it has not, the call raises before changing t and this
    returns None."""
    before, start = t.save_to_buffer(), t.get_chain_index()
    if start < levels:
        with pytest.raises(ValueError, match="chain index|scale out of bounds"):
            call(t)
        assert t.save_to_buffer() == before
        event("refused: too few chain indexes")
        return None
    res = call(t)
    res = t if res is None else res
    if exact:
        assert res.get_chain_index() == start - levels, (start, levels, res.get_chain_index())
    event("computed")
    return res


def ceil_log2(n):
    return 0 if n <= 1 else math.ceil(math.log2(n))


def is_int(v):
    return float(v).is_integer()


def scaling_levels(factor, unknown_slots=False):
    """A scalar factor costs a chain index unless it is 1, or an integer applied to tiles whose unused slots are known
    zeros."""
    return 0 if factor == 1 or (is_int(factor) and not unknown_slots) else 1


def polynomial_levels(coefs, eval_type):
    """The documented depth of the minimal-depth and efficient-powers evaluations; None for those measured by a dry
    run."""
    a = max((i for i, c in enumerate(coefs) if abs(c) > 1e-8), default=0)
    if a == 0:
        return 0
    d = ceil_log2(a)
    if eval_type == ulv.EvalType.MIN_DEPTH:
        return d + (1 if a & (a - 1) == 0 and not is_int(coefs[a]) else 0)
    if eval_type == ulv.EvalType.EFFICIENT_POWERS:
        i = (1 << (a - 1).bit_length() - 1 if a > 1 else 0) + 1
        while i <= a and is_int(coefs[i]):
            i += 1
        return d + (1 if i <= a else 0)
    return None


def measured_at_the_top(call, shape, x):
    """The chain indexes call takes from the top, where every evaluation drawn here fits."""
    he = seal_context(*DEEP)
    t = ulv.TTEncoder(he).encode_encrypt(shape, x)
    res = call(t)
    return DEEP[1] - (t if res is None else res).get_chain_index()


def check(enc, t, expected, tol):
    got = enc.decrypt_decode_double(t)
    err = np.abs(got - expected).max()
    assert err <= tol, f"error {err} above {tol}"


# --- polynomials -------------------------------------------------------------------------------------------

@examples(60, 400)
@given(data=inputs(), coefs=st.lists(st.floats(-1, 1, allow_nan=False), min_size=1, max_size=12),
       eval_type=st.sampled_from(EVAL_TYPES), chain_index=CHAIN_INDEXES)
def test_polynomial_matches_numpy(data, coefs, eval_type, chain_index):
    shape, x = data
    if max(abs(c) for c in coefs) < 1e-8:
        coefs = coefs[:-1] + [0.5]
    he = seal_context(*DEEP)
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(shape, x, chain_index)
    ev = ulv.TTFunctionEvaluator(he)
    call = lambda t: ev.poly_eval_in_place(t, coefs, eval_type)
    levels = polynomial_levels(coefs, eval_type)
    if levels is None:
        levels = measured_at_the_top(call, shape, x)
    t = runs_within(levels, call, t)
    if t is None:
        return
    # Coefficients below 1e-8 count as zero.
    clear = [c if abs(c) >= 1e-8 else 0.0 for c in coefs]
    check(enc, t, polyval(x, clear), tolerance(sum(abs(c) * max(1, i) for i, c in enumerate(clear))))


@examples(30, 200)
@given(data=inputs(), coefs=st.lists(st.floats(-1, 1, allow_nan=False), min_size=1, max_size=8),
       normalized=st.booleans(), chain_index=CHAIN_INDEXES)
def test_polynomial_of_encrypted_coefficients_matches_numpy(data, coefs, normalized, chain_index):
    shape, x = data
    he = seal_context(*DEEP)
    enc = ulv.TTEncoder(he)
    tile_enc = ulv.Encoder(he)
    # Each coefficient an encryption of a constant, at the top like the tensor it multiplies.
    encrypted = ulv.CTileVector([tile_enc.encode_encrypt(np.full(512, c)) for c in coefs])
    t = enc.encode_encrypt(shape, x, chain_index)
    ev = ulv.TTFunctionEvaluator(he)
    # Each term is an encrypted coefficient times a power: c_(n-1) x^(n-1) takes ceil(log2 n) chain indexes, x^n of a
    # normalized polynomial as many. The free coefficient goes in masked, a chain index below the coefficients' top
    # (a constant is that alone, whatever the tensor's chain index).
    constant = len(coefs) == 1 and not normalized
    levels = 0 if constant else ceil_log2(len(coefs))
    t = runs_within(levels, lambda t: ev.poly_eval_in_place(t, encrypted, normalized), t, exact=False)
    if t is None:
        return
    assert t.get_chain_index() == (DEEP[1] - 1 if constant else min(chain_index - levels, DEEP[1] - 1))
    clear = list(coefs) + ([1.0] if normalized else [])
    check(enc, t, polyval(x, clear), tolerance(sum(abs(c) * max(1, i) for i, c in enumerate(clear))))


@examples(40, 300)
@given(data=inputs(), degree=st.integers(0, 9), chain_index=CHAIN_INDEXES)
def test_power_matches_numpy(data, degree, chain_index):
    shape, x = data
    he = seal_context(*DEEP)
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(shape, x, chain_index)
    ev = ulv.TTFunctionEvaluator(he)
    # x^n costs ceil(log2 n) chain indexes.
    t = runs_within(ceil_log2(degree), lambda t: ev.pow_in_place(t, degree), t)
    if t is None:
        return
    check(enc, t, x ** degree, tolerance(degree))


@examples(30, 200)
@given(upper=st.sampled_from([1.0, 10.0, 0.5]), ratio=st.sampled_from([1.0, 1.5, 4.0, 16.0, 64.0]),
       bits=st.integers(1, 6), data=st.data(), chain_index=CHAIN_INDEXES)
def test_inverse_is_within_its_stated_relative_error(upper, ratio, bits, data, chain_index):
    lower = upper / ratio
    shape, x = data.draw(inputs(lower, upper))
    he = seal_context(*DEEP)
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(shape, x, chain_index)
    before = t.save_to_buffer()
    # The input is scaled by s = 2 / (lower + upper) into (0, 2) and the result by s again (no level where s is an
    # integer); n iterations end n chain indexes down, one alone takes none (2 - x).
    s = 2 / (lower + upper)
    levels = (bits if bits >= 2 else 0) + 2 * scaling_levels(s)
    res = runs_within(levels, lambda t: ulv.TTFunctionEvaluator(he).inverse_positive(t, lower, upper, bits), t)
    assert t.save_to_buffer() == before
    if res is None:
        return
    # The documented bound: ((upper - lower) / (upper + lower))^(2^bits), plus the scheme's error on values up
    # to 1/lower.
    stated = ((upper - lower) / (upper + lower)) ** (2 ** bits)
    got = enc.decrypt_decode_double(res)
    assert np.all(np.abs(got * x - 1) <= stated + tolerance(ratio ** 2 * 2 ** bits) * upper / lower)


# (type, polynomial in x, stated input range, largest error against the logistic function there, chain indexes:
# the minimal depth of the polynomial and one for the factor of x, which the cubic folds into its products)
SIGMOIDS = {
    ulv.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL: (lambda x: polyval(x / 8, [0.5, 1.20096, 0, -0.81562]), 7.0, 0.1, 2),
    ulv.SigmoidType.SIGMOID_DEGREE_7_POLYNOMIAL: (
        lambda x: polyval(-x / 8, [0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739]), 7.7, 0.023, 4),
    ulv.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL: (
        lambda x: polyval(x / 10, [0.5, 2.318583878945927, 0, -11.622557469576737, 0, 37.47469955977713, 0,
                                   -58.559563142590484, 0, 34.36770115907552]), 7.8, 0.011, 5),
}


@examples(40, 300)
@given(kind=st.sampled_from(sorted(SIGMOIDS, key=int)), data=st.data(), chain_index=CHAIN_INDEXES)
def test_sigmoid_matches_its_polynomial_and_the_logistic_function_in_range(kind, data, chain_index):
    poly, bound, stated, levels = SIGMOIDS[kind]
    shape, x = data.draw(inputs(-bound, bound))
    he = seal_context(*DEEP)
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(shape, x, chain_index)
    ev = ulv.TTFunctionEvaluator(he)
    t = runs_within(levels, lambda t: ev.sigmoid_in_place(t, kind), t)
    if t is None:
        return
    check(enc, t, poly(x), tolerance(bound))
    check(enc, t, 1 / (1 + np.exp(-x)), stated)


def test_sigmoid_documents_its_range_and_error():
    for kind, (_, bound, stated, _) in SIGMOIDS.items():
        doc = str(kind.__doc__) + ulv.SigmoidType.__doc__
        assert f"[-{bound:g}, {bound:g}]" in doc and f"{stated:g}" in doc


# --- sign and comparison -----------------------------------------------------------------------------------

def g3(x):
    t = x * x
    return -12.55859375 * x * (t - 1.1309851054301223) * ((t - 0.8607722818171561) * t + 0.3155151399266237)


def f3(x):
    t = x * x
    return -0.3125 * x * (t - 2.525847987286031) * ((t - 1.6741520127139695) * t + 2.7713465082755633)


def composite_sign(u, g_rep, f_rep):
    for _ in range(g_rep):
        u = g3(u)
    for _ in range(f_rep):
        u = f3(u)
    return u


# Within 0.01 of the sign for |x| at least this fraction of the bound (the sign docstring states them).
SEPARATION = {(0, 2): 0.42, (1, 2): 0.096, (2, 2): 0.022, (0, 3): 0.2, (1, 3): 0.045}


def bracket(u, g_rep, f_rep, spread):
    """The composite sign's least and greatest values over [u - spread, u + spread]: the encrypted result of an
    input known within spread must lie between them."""
    grid = u[..., None] + np.linspace(-spread, spread, 9)
    v = composite_sign(np.clip(grid, -1, 1), g_rep, f_rep)
    return v.min(axis=-1), v.max(axis=-1)


def check_sign(enc, t, u, g_rep, f_rep, binary, bound):
    got = enc.decrypt_decode_double(t)
    if binary:
        got = 2 * got - 1
    # The input carries a fresh encryption's error, scaled down with the bound; the steps add their own.
    low, high = bracket(u, g_rep, f_rep, 4 * FRESH)
    tol = tolerance(10 ** (g_rep + f_rep))
    assert np.all(got >= low - tol) and np.all(got <= high + tol), np.abs(got - composite_sign(u, g_rep, f_rep)).max()
    separated = np.abs(u) >= SEPARATION.get((g_rep, f_rep), 2.0)
    assert np.all(np.abs(got - np.sign(u))[separated] <= 0.01 + tol)
    # Ties: a zero input is exactly the middle.
    assert np.all(np.abs(got[u == 0]) <= tol)


@st.composite
def sign_cases(draw):
    g_rep, f_rep = draw(st.sampled_from(sorted(SEPARATION) + [(0, 1), (1, 1), (2, 0)]))
    bound = draw(st.sampled_from([1.0, 0.5, 4.0, 100.0]))
    shape, x = draw(inputs(-bound, bound))
    # Values at the separation limit, on both sides.
    sep = SEPARATION.get((g_rep, f_rep))
    if sep is not None and x.size > 8:
        x.reshape(-1)[5:9] = [sep * bound, -sep * bound, sep * bound * 0.999, -sep * bound * 1.001]
    return g_rep, f_rep, bound, draw(st.booleans()), shape, x, draw(CHAIN_INDEXES)


@examples(50, 300)
@given(case=sign_cases(), shift=st.one_of(st.none(), st.floats(-0.5, 0.5)))
# Data centred by a scalar leaves it in the unused slots, within the sign's domain: at bound 1 it needs no clearing.
@example(case=(0, 1, 1.0, False, shape_of(ulv.TTDim(3, 4), ulv.TTDim(5, 128)), np.full((3, 5), 0.5), 3), shift=0.25)
def test_sign_matches_the_composite_polynomial_and_the_sign_past_its_separation(case, shift):
    g_rep, f_rep, bound, binary, shape, x, chain_index = case
    he = seal_context(*DEEP)
    enc = ulv.TTEncoder(he)
    if shift is None:
        t = enc.encode_encrypt(shape, x, chain_index)
    else:
        # The values shifted back by add_scalar, which puts the shift (within half the bound) in the unused slots.
        t = enc.encode_encrypt(shape, x - shift * bound, chain_index)
        t.add_scalar(shift * bound)
    unknown = t.get_shape().contains_unknown_unused_slots()
    ev = ulv.TTFunctionEvaluator(he)
    # Three chain indexes per step, and the scaling by 1/bound; what the unused slots hold lies in the domain, so
    # nothing is cleared first, but an integral factor zeroes them by a mask of its own.
    levels = 3 * (g_rep + f_rep) + scaling_levels(1 / bound, unknown)
    t = runs_within(levels, lambda t: ev.sign_in_place(t, g_rep, f_rep, bound, binary), t)
    if t is None:
        return
    check_sign(enc, t, x / bound, g_rep, f_rep, binary, bound)


@examples(50, 300)
@given(case=sign_cases(), plain=st.booleans(), broadcast=st.booleans(), seed=st.integers(0, 2 ** 16))
# At the top of a chain just deep enough, an encrypted row broadcast over a dim a does not fill: the unused slots were
# cleared before the scaling that zeroes them anyway, and the last step failed at chain index 0.
@example(case=(1, 3, 4.0, False, shape_of(ulv.TTDim(3, 4), ulv.TTDim(1, 128)), np.array([[-4.0], [4.0], [0.0]]), 13),
         plain=False, broadcast=True, seed=0)
@example(case=(0, 1, 1.0, False, shape_of(ulv.TTDim(3, 4), ulv.TTDim(1, 128)), np.array([[-1.0], [1.0], [0.0]]), 3),
         plain=True, broadcast=True, seed=0)
# An encrypted row within the bound beside unused slots, with no scaling: nothing to clear first.
@example(case=(0, 2, 1.0, False, shape_of(ulv.TTDim(3, 4), ulv.TTDim(1, 128)), np.array([[-1.0], [1.0], [0.0]]), 13),
         plain=False, broadcast=True, seed=0)
def test_compare_matches_the_composite_sign_of_the_difference(case, plain, broadcast, seed):
    g_rep, f_rep, bound, _, shape, x, chain_index = case
    he = seal_context(*DEEP)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(seed)
    # b within half the bound of a's values, a tie in the first element: |a - b| stays within the bound.
    if broadcast:
        b = rng.uniform(-bound / 2, bound / 2, (1, x.shape[1]))
        bshape = shape_of(ulv.TTDim(1, shape.get_dim(0).get_tile_size()),
                          ulv.TTDim(x.shape[1], shape.get_dim(1).get_tile_size())).get_with_duplicated_dim(0)
    else:
        b = rng.uniform(-bound / 2, bound / 2, x.shape)
        bshape = shape
    a = np.clip(x / 2 + b, -bound, bound)
    a.reshape(-1)[0] = b.reshape(-1)[0]
    ta = enc.encode_encrypt(shape, a, chain_index)
    tb = (enc.encode if plain else enc.encode_encrypt)(bshape, b, chain_index)
    ev = ulv.TTFunctionEvaluator(he)
    before = ta.save_to_buffer()
    # A row broadcast over a dim a does not fill leaves -b in the difference's unused slots: within half the bound,
    # inside the steps' domain, plaintext or encrypted (an encrypted row counts at what it was encrypted from), so
    # nothing is cleared first; a scaling's mask zeroes them. An integral factor zeroes them by a mask of its own.
    unknown = broadcast and -x.shape[0] % shape.get_dim(0).get_tile_size() != 0
    assert np.abs(b).max() <= bound / 2
    levels = 3 * (g_rep + f_rep) + scaling_levels(1 / bound, unknown)
    res = runs_within(levels, lambda t: ev.compare(t, tb, g_rep, f_rep, bound), ta)
    assert ta.save_to_buffer() == before
    if res is None:
        return
    check_sign(enc, res, (a - b) / bound, g_rep, f_rep, True, bound)


# No step would return the scaled input as its own sign (in compare, a - b for a 0/1); a negative bound would
# flip every sign.
SIGN_REFUSALS = [(0, 0, 1.0, "gRep and fRep are invalid"), (-1, 2, 1.0, "gRep and fRep are invalid"),
                 (2, -1, 1.0, "gRep and fRep are invalid"), (1, 1, 0.0, "positive finite"),
                 (1, 1, -2.0, "positive finite"), (1, 1, float("inf"), "positive finite"),
                 (1, 1, float("nan"), "positive finite")]
SIGN_CALLS = {
    "tensor sign": lambda he, t, c, g, f, b: ulv.TTFunctionEvaluator(he).sign_in_place(t, g, f, b),
    "tensor compare": lambda he, t, c, g, f, b: ulv.TTFunctionEvaluator(he).compare(t, t, g, f, b),
    "tile sign": lambda he, t, c, g, f, b: ulv.FunctionEvaluator(he).sign(c, g, f, b),
    "tile compare": lambda he, t, c, g, f, b: ulv.FunctionEvaluator(he).compareInPlace(c, c, g, f, b),
}


@pytest.mark.parametrize("g_rep, f_rep, bound, message", SIGN_REFUSALS)
@pytest.mark.parametrize("call", SIGN_CALLS.values(), ids=SIGN_CALLS.keys())
def test_sign_without_steps_or_with_a_bad_bound_is_refused(call, g_rep, f_rep, bound, message):
    he = seal_context(*DEEP)
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(shape_of(ulv.TTDim(4, 4), ulv.TTDim(128, 128)), np.full((4, 128), 0.5))
    c = ulv.Encoder(he).encode_encrypt(np.full(512, 0.5))
    before, tile_before = t.save_to_buffer(), c.save_to_buffer()
    with pytest.raises(ValueError, match=message):
        call(he, t, c, g_rep, f_rep, bound)
    assert t.save_to_buffer() == before and c.save_to_buffer() == tile_before


# A NaN coefficient used to count as zero, its term dropped from a result returned as success.
@pytest.mark.parametrize("coefs", [[0.1, float("nan")], [float("-inf"), 0.5, 0.2], [float("nan")]])
@pytest.mark.parametrize("eval_type", EVAL_TYPES, ids=lambda t: t.name)
def test_coefficients_that_are_not_finite_numbers_are_refused(coefs, eval_type):
    he = seal_context(*DEEP)
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(shape_of(ulv.TTDim(4, 4), ulv.TTDim(128, 128)), np.full((4, 128), 0.5))
    before = t.save_to_buffer()
    with pytest.raises(ValueError, match="coefficients must be finite numbers"):
        ulv.TTFunctionEvaluator(he).poly_eval_in_place(t, coefs, eval_type)
    assert t.save_to_buffer() == before
    with pytest.raises(ValueError, match="degree must be >= 0"):
        ulv.TTFunctionEvaluator(he).pow_in_place(t, -1)
    assert t.save_to_buffer() == before
