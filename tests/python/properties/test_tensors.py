"""Tile-tensor arithmetic, sums, rotations, matrix products and convolution on SEAL_CKKS against numpy.

Each property draws a shape (original sizes below, at and above a tile, duplicated dims, complex packing,
unknown unused slots), values with results up to a quarter of 2^integer bits (what the encoder takes for a
constant vector at chain index 0) with the bounds and ties included, and a chain index from the top down to 0,
then compares the decrypted result with numpy: within a fixed multiple of a fresh encryption's error (about
3 S 2^-f, README) times the magnitudes the operation multiplies or sums, or a clear error raised before any
work where public facts show the result cannot be right, the operands left as they were. Where the values pass
what a chain index holds, which only the key holder sees, the result is right or its decryption raises.
"""
import functools

import numpy as np
import pytest
from hypothesis import assume, event, example, given, strategies as st

import _pyulvarix_cppwrappers as ulv

from .conftest import examples, seal_context

# (slots, depth, fractional bits, integer bits): a small context with room for products at 40 bits, and a
# lower scale with few integer bits where the bounds bite sooner.
CONTEXTS = [(512, 3, 40, 10), (1024, 2, 30, 5)]


def fresh_error(he):
    """The precision a fresh encryption keeps at this slot count and scale (README: about 3 S 2^-f)."""
    slots = he.slot_count()
    return 3.0 * slots * 2.0 ** -_FRAC[slots]


def tolerance(he, magnitude):
    """What an operation may add: a fixed multiple of a fresh encryption's error, times the magnitude of the
    values it multiplies or sums (rescaling and key switching add error of the same order; README)."""
    return 128 * fresh_error(he) * max(1.0, magnitude)


_FRAC = {slots: frac for slots, _, frac, _ in CONTEXTS}


def shape_of(dims):
    s = ulv.TTShape()
    for d in dims:
        s.add_dim(d)
    return s


def tile_sizes(slots, ndims):
    """Every split of the slots into ndims powers of two."""
    exp = slots.bit_length() - 1
    if ndims == 1:
        return [(slots,)]
    return [(2 ** e,) + rest for e in range(exp + 1) for rest in tile_sizes(slots >> e, ndims - 1)]


@st.composite
def tensors(draw, ndims=2, complex_ok=True, max_tiles=2):
    """(context parameters, tile sizes, original sizes, complex-packed last dim)."""
    params = draw(st.sampled_from(CONTEXTS))
    slots = params[0]
    tiles = draw(st.sampled_from(tile_sizes(slots, ndims)))
    packed = complex_ok and draw(st.booleans()) and tiles[-1] >= 2
    sizes = []
    for i, t in enumerate(tiles):
        last_packed = packed and i == ndims - 1
        cap = t * (2 if last_packed else 1)
        n = draw(st.sampled_from(sorted({1, cap, max(1, cap - 1), min(cap + 1, max_tiles * cap),
                                         max_tiles * cap, draw(st.integers(1, max_tiles * cap))})))
        # A complex-packed dim holds an even number of values.
        sizes.append(n + n % 2 if last_packed else n)
    return params, tiles, sizes, packed


def dims(tiles, sizes, packed):
    return [ulv.TTDim(n, t, is_complex_packed=packed and i == len(tiles) - 1)
            for i, (n, t) in enumerate(zip(sizes, tiles))]


def values(rng, shape, bound):
    """Values drawn in [-bound, bound], with the bound itself reached and a tie of two elements."""
    v = rng.uniform(-bound, bound, shape)
    flat = v.reshape(-1)
    flat[0] = bound
    if flat.size > 1:
        flat[-1] = -bound
    if flat.size > 3:
        flat[2] = flat[1]
    return v


def mark_unknown(t, value=1.0):
    """t with its unused slots marked unknown (and holding value), its values unchanged."""
    t.add_scalar(value)
    t.add_scalar(-value, keep_unknowns_clear=True)
    return t


def check(enc, t, expected, tolerance):
    got = enc.decrypt_decode_double(t)
    assert got.shape == expected.shape
    err = np.abs(got - expected).max()
    assert err <= tolerance, f"error {err} above {tolerance}"


# What the key holder's decryption raises where a result shows that its ciphertext wrapped.
WRAPPED = "wrapped around its modulus"


def right_or_caught(enc, t, expected, tolerance):
    """Where the clear data pass what a chain index holds, the library cannot tell from public facts: the result is
    either right or its decryption raises, never a wrong result returned as success. True where it came back."""
    try:
        got = enc.decrypt_decode_double(t)
    except ValueError as e:
        assert WRAPPED in str(e), str(e)
        return False
    assert got.shape == expected.shape
    err = np.abs(got - expected).max()
    assert err <= tolerance, f"error {err} above {tolerance}, returned as success"
    return True


def assert_unchanged(t, before):
    assert t.save_to_buffer() == before


# --- element-wise arithmetic -------------------------------------------------------------------------------

BINARY = {
    "add": (lambda t, o, p, s: t.add(o), lambda x, y, s: x + y, 0),
    "sub": (lambda t, o, p, s: t.sub(o), lambda x, y, s: x - y, 0),
    "multiply": (lambda t, o, p, s: t.multiply(o), lambda x, y, s: x * y, 1),
    "multiply_raw": (lambda t, o, p, s: (t.multiply_raw(o), t.relinearize_and_rescale()), lambda x, y, s: x * y, 1),
    "get_multiply": (lambda t, o, p, s: t.get_multiply(o), lambda x, y, s: x * y, 1),
    "add_plain": (lambda t, o, p, s: t.add_plain(p), lambda x, y, s: x + y, 0),
    "sub_plain": (lambda t, o, p, s: t.sub_plain(p), lambda x, y, s: x - y, 0),
    "multiply_plain": (lambda t, o, p, s: t.multiply_plain(p), lambda x, y, s: x * y, 1),
    "add_scalar": (lambda t, o, p, s: t.add_scalar(s), lambda x, y, s: x + s, 0),
    "multiply_scalar": (lambda t, o, p, s: t.multiply_scalar(s), lambda x, y, s: x * s, 1),
    "multiply_scalar_int": (lambda t, o, p, s: t.multiply_scalar(int(s)), lambda x, y, s: x * int(s), 0, True),
    "square": (lambda t, o, p, s: t.square(), lambda x, y, s: x * x, 1),
    "negate": (lambda t, o, p, s: t.negate(), lambda x, y, s: -x, 0),
}


@st.composite
def binary_cases(draw):
    params, tiles, sizes, packed = draw(tensors())
    name = draw(st.sampled_from(sorted(BINARY)))
    # The other operand may broadcast along a duplicated dim.
    dup = draw(st.sampled_from([None, 0, 1]))
    unknown = draw(st.booleans())
    chain_index = draw(st.integers(0, params[1]))
    seed = draw(st.integers(0, 2 ** 16))
    return params, tiles, sizes, packed, name, dup, unknown, chain_index, seed


@examples(100, 600)
@given(binary_cases())
# Unknown slots holding 1 beside a broadcast row of values below 16: an addition at chain index 0 was refused as
# reaching 1025, and products landing there as reaching 1024, the row counted at the declared range (a plaintext's
# too, though it says what it holds).
@example(case=((512, 3, 40, 10), (2, 256), [1, 1], False, "add", 0, True, 0, 0))
@example(case=((512, 3, 40, 10), (2, 256), [1, 1], False, "multiply", 0, True, 1, 0))
@example(case=((512, 3, 40, 10), (2, 256), [1, 1], False, "multiply_plain", 0, True, 1, 0))
# A complex-packed product is refused for its packing, which no clearing mends, before its unknown slots.
@example(case=((512, 3, 40, 10), (2, 256), [1, 512], True, "multiply_plain", 0, True, 1, 0))
def test_elementwise_arithmetic_matches_numpy(case):
    params, tiles, sizes, packed, name, dup, unknown, chain_index, seed = case
    he = seal_context(*params)
    slots, _, frac, integer = params
    enc = ulv.TTEncoder(he)
    call, clear, levels, *product = BINARY[name]
    product = levels or product
    rng = np.random.default_rng(seed)
    # Operands whose results stay within what every chain index holds (a constant vector at chain index 0 holds
    # 2^(i-2), the encoder's bound): factors below the square root of that for products.
    bound = 2.0 ** ((integer - 2) / 2 if product else integer - 3) * 0.99
    x = values(rng, sizes, bound)
    other_sizes = list(sizes)
    oshape = shape_of(dims(tiles, sizes, packed))
    if dup is not None:
        # A duplicated dim holds one value repeated over one tile.
        other_sizes[dup] = 1
        odims = dims(tiles, other_sizes, packed and dup != len(tiles) - 1)
        oshape = shape_of(odims).get_with_duplicated_dim(dup)
    y = values(rng, other_sizes, bound)
    scalar = float(rng.uniform(-bound, bound))
    t = enc.encode_encrypt(shape_of(dims(tiles, sizes, packed)), x, chain_index)
    if unknown:
        mark_unknown(t)
    before = t.save_to_buffer()
    o = enc.encode_encrypt(oshape, y, chain_index)
    p = enc.encode(oshape, y, chain_index)
    refusals = []
    if levels and chain_index == 0:
        # No level left to rescale a product into.
        refusals.append("chain index 0")
    if packed and dup == len(tiles) - 1 and name in ("add", "sub", "add_plain", "sub_plain"):
        # A real value duplicated over the slots would reach both elements a slot packs.
        refusals.append("incompatible shape")
    if packed and (name == "square" or name in ("multiply", "multiply_raw", "get_multiply", "multiply_plain")
                   and dup != len(tiles) - 1):
        # The slot-wise product of two packed slots is not the element-wise one.
        refusals.append("complex")
    if refusals:
        with pytest.raises(ValueError, match="|".join(refusals)):
            call(t, o, p, scalar)
        assert_unchanged(t, before)
        return
    # Otherwise every value the call meets stays within the declared range at every chain index, 0 included: the
    # used results, and what the unused slots hold (the 1 mark_unknown left, the other operand's copies where it
    # is duplicated, and their sums and products). The call must succeed.
    mine, copies = (1.0 if unknown else 0.0), (np.abs(y).max() if dup is not None else 0.0)
    unused = {"add_scalar": mine + abs(scalar), "square": mine * mine, "negate": mine}.get(
        name, mine + copies if "add" in name or "sub" in name else mine * max(copies, abs(scalar)))
    # Within what chain index 0 holds, with room to spare (the encoder's bound there, 2^(i-1)).
    assert max(unused, np.abs(clear(x, y, scalar)).max()) < 2.0 ** (integer - 1)
    res = call(t, o, p, scalar)
    res = t if res is None or isinstance(res, tuple) else res
    expected = clear(x, y, scalar)
    magnitude = max(1.0, bound * bound if product else bound)
    check(enc, res, expected, tolerance(he, magnitude))


def test_products_past_the_scale_bound_are_refused_not_wrapped():
    # A scalar whose product with the scale passes what the chain index holds cannot be encoded exactly; the
    # call refuses it before touching the tiles.
    he = seal_context(*CONTEXTS[0])
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), np.full((3, 64), 0.75), 1)
    before = t.save_to_buffer()
    with pytest.raises(ValueError, match="magnitude below|would wrap"):
        t.multiply_scalar(2.0 ** 40)
    assert_unchanged(t, before)


@pytest.mark.parametrize("product", [
    20.0 * 25.5,
    20.0 * 35.0,  # past 2^(i-1): the first prime keeps a bit for the sign of values up to 2^i
    20.0 * -51.0,
])
def test_a_product_landing_at_chain_index_zero(product):
    he = seal_context(*CONTEXTS[0])
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), np.full((4, 128), 20.0), 1)
    t.multiply(enc.encode_encrypt(ulv.TTShape([4, 128]), np.full((4, 128), product / 20), 1))
    assert t.get_chain_index() == 0
    check(enc, t, np.full((4, 128), product), 1e-3)


@st.composite
def wrapping_square_cases(draw):
    params = draw(st.sampled_from(CONTEXTS))
    slots, _, _, integer = params
    tiles = draw(st.sampled_from(tile_sizes(slots, 2)))
    # One tile, filled or not: the slots a tile does not use hold zeros.
    sizes = [draw(st.integers(1, t)) for t in tiles]
    # Some large values among small ones, within the declared range: their squares pass it at chain index 0 where
    # enough of them meet in one ciphertext.
    big = draw(st.integers(0, sizes[0] * sizes[1]))
    magnitude = draw(st.floats(1, 2.0 ** integer * 0.99))
    how = draw(st.sampled_from(["square", "get_square", "times itself", "times a copy", "loaded"]))
    return params, tiles, sizes, big, magnitude, how, draw(st.integers(0, 2 ** 16))


@examples(60, 300)
@given(wrapping_square_cases())
@example(case=((512, 3, 40, 10), (16, 32), [16, 5], 40, 300.0, "square", 0))  # the 0.5s beside them spoilt too
@example(case=((512, 3, 40, 10), (1, 512), [1, 512], 1, 1000.0, "square", 0))  # one 1e6 beside zeros
@example(case=((1024, 2, 30, 5), (2, 512), [2, 300], 600, 31.0, "get_square", 0))
def test_a_square_landing_at_chain_index_zero_is_right_or_caught_at_decryption(case):
    # A ciphertext's constant coefficient is the mean of its slots: a square whose slots average past 2^i at chain
    # index 0 wraps there, and every slot of it comes back spoilt, the small values too. Which squares do is a
    # matter of the values, which the server does not see: the square runs, and the key holder's decryption either
    # returns the right values or raises. A square whose values stay within the declared range (|x^2| < 2^i) is
    # right.
    params, tiles, sizes, big, magnitude, how, seed = case
    he = seal_context(*params)
    slots, _, _, integer = params
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, sizes)
    flat = x.reshape(-1)
    flat[rng.permutation(flat.size)[:big]] = magnitude * rng.choice([-1.0, 1.0], size=min(big, flat.size))
    limit = 2.0 ** integer
    within = np.abs(x).max() ** 2 < limit * 0.999
    # A wrap that shifts every slot alike leaves a tile of large squares inside the range (a full tile of 32.5
    # squared comes back 1056.25 - 2048): no decryption can tell. A small value beside them shows the shift.
    assume(within or big < flat.size)
    event("within the range" if within else "past the range")
    t = enc.encode_encrypt(shape_of(dims(tiles, sizes, False)), x, 1)
    if how == "loaded":
        # As a server receives it: the saved form carries nothing of the values.
        t.load_from_buffer(t.save_to_buffer())
    square = {"square": lambda: t.square(), "get_square": lambda: t.get_square(), "times itself": lambda: t.multiply(t),
              "times a copy": lambda: t.get_multiply(ulv.CTileTensor(t)), "loaded": lambda: t.square()}
    res = square[how]()
    res = t if res is None else res
    assert res.get_chain_index() == 0
    if within:
        check(enc, res, x * x, tolerance(he, limit))
    else:
        right_or_caught(enc, res, x * x, tolerance(he, np.abs(x * x).max()))


# --- lowering the chain index ------------------------------------------------------------------------------

@st.composite
def chain_drop_cases(draw):
    params = draw(st.sampled_from(CONTEXTS))
    start = draw(st.integers(1, params[1]))
    target = draw(st.integers(0, start - 1))
    # Values up to the declared range, 2^integer bits; a constant is the hardest case (one coefficient at it).
    bits = draw(st.integers(params[3] - 3, params[3]))
    return params, start, target, bits, draw(st.booleans()), draw(st.integers(0, 2 ** 16))


@examples(40, 300)
@given(chain_drop_cases())
@example(case=((512, 3, 40, 10), 1, 0, 10, True, 0))
@example(case=((1024, 2, 30, 5), 2, 1, 5, True, 0))
def test_lowering_the_chain_index_keeps_the_values(case):
    # A drop keeps the precision of a fresh encryption at the target (within twice its error, README), from every
    # chain index to every lower one; a value that the target's modulus cannot hold is refused before any work.
    params, start, target, bits, constant, seed = case
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    bound = 2.0 ** bits * 0.999
    rng = np.random.default_rng(seed)
    x = np.full((2, 256), bound) if constant else values(rng, (2, 256), bound)
    t = enc.encode_encrypt(ulv.TTShape([2, params[0] // 2]), x, start)
    # Values below 2^i, which every chain index holds, 0 included (its first prime keeps a bit above the integer bits
    # for the sign): the drop must succeed.
    assert np.abs(x).max() < 2.0 ** params[3]
    t.set_chain_index(target)
    assert t.get_chain_index() == target
    check(enc, t, x, 4 * fresh_error(he))


# --- sums and rotations over dims ----------------------------------------------------------------------------

@st.composite
def dim_cases(draw, ndims):
    params, tiles, sizes, packed = draw(tensors(ndims=ndims))
    dim = draw(st.integers(0, ndims - 1))
    chain_index = draw(st.integers(0, params[1]))
    return params, tiles, sizes, packed, dim, draw(st.booleans()), chain_index, draw(st.integers(0, 2 ** 16))


@examples(100, 600)
@given(st.one_of(dim_cases(2), dim_cases(3)))
# Two values of up to 64 summed at chain index 0: once refused as partial sums of up to 2048, counted at the declared
# range.
@example(case=((512, 3, 40, 10), (2, 256), [2, 1], False, 0, False, 0, 0))
# A complex-packed tensor whose summed dim is unknown, at chain index 1: cleared first, summed at chain index 0.
@example(case=((512, 3, 40, 10), (1, 4, 128), [1, 3, 256], True, 1, True, 1, 0))
def test_sum_over_each_dim_matches_numpy(case):
    params, tiles, sizes, packed, dim, unknown, chain_index, seed = case
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    integer = params[3]
    rng = np.random.default_rng(seed)
    # The sum of up to 2 tiles' worth of elements stays within the bound.
    bound = 2.0 ** (integer - 3) / max(sizes[dim], 1)
    x = values(rng, sizes, bound)
    t = enc.encode_encrypt(shape_of(dims(tiles, sizes, packed)), x, chain_index)
    if unknown:
        # Unknown slots of the other dims are summed too: garbage as large as the values keeps the sum in range.
        mark_unknown(t, bound)
    before = t.save_to_buffer()
    # Refused by the dim's kind: a complex-packed dim (an element would be added into its slot partner), or one whose
    # unused slots are unknown (they would be added into the sum) where no level is left to clear them first.
    # (mark_unknown marks every dim that has unused slots, but a complex-packed tensor whose last dim leaves slots
    # unused takes the scalar through a mask: nothing is unknown then.)
    masked_scalar = packed and has_unused(tiles, sizes, packed, len(tiles) - 1)
    unknown_here = unknown and has_unused(tiles, sizes, packed, dim) and not masked_scalar
    assert t.get_shape().get_dim(dim).get_are_unused_slots_unknown() == unknown_here
    if (packed and dim == len(tiles) - 1) or (unknown_here and chain_index == 0):
        with pytest.raises(ValueError, match="not applicable to"):
            t.get_sum_over_dim(dim)
        assert_unchanged(t, before)
        return
    # Otherwise a window adds at most the slots of the dim's tiles (twice its size when it fills them), each within
    # the bound, unknown ones included: within a quarter of 2^i, which every chain index holds, 0 included. The sum
    # must succeed.
    assert window_reach(tiles, sizes, dim) * bound < 2.0 ** (integer - 2) + 1e-9
    res = t.get_sum_over_dim(dim)
    assert_unchanged(t, before)
    # Its own unknown slots are cleared first, one level; nothing else costs one.
    assert res.get_chain_index() == chain_index - (1 if unknown_here else 0)
    check(enc, res, x.sum(axis=dim, keepdims=True), tolerance(he, max(1.0, bound) * max(sizes[dim], 1)))


@pytest.mark.parametrize("column", [[511.9, 511.9], [300.0, 300.0, 300.0], [400.0, 400.0, 400.0], [255.9] * 4])
def test_a_sum_at_chain_index_zero_of_partial_sums_past_the_declared_range_is_right_or_caught(column):
    # Chain index 0 holds values below 2^I (README); a sum over the first dim adds up to k values into each slot.
    # Taken below 2^I, at its edge too, it is right; where the sum passes it, it runs (the server does not know the
    # values) and the key holder's decryption raises or the result is right.
    params = CONTEXTS[0]
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    x = np.array(column).reshape(-1, 1)
    t = enc.encode_encrypt(shape_of([ulv.TTDim(len(column), 4), ulv.TTDim(1, params[0] // 4)]), x, 0)
    t.sum_over_dim(0)
    assert t.get_chain_index() == 0
    expected, tol = x.sum(axis=0, keepdims=True), tolerance(he, np.abs(x).sum())
    if len(column) * np.abs(x).max() >= declared_range(params):
        right_or_caught(enc, t, expected, tol)
    else:
        check(enc, t, expected, tol)


def has_unused(tiles, sizes, packed, dim):
    """Whether dim leaves slots of its tiles unused (a complex-packed dim holds two elements a slot)."""
    cap = tiles[dim] * (2 if packed and dim == len(tiles) - 1 else 1)
    return sizes[dim] % cap != 0


def window_reach(tiles, sizes, dim):
    """The most slots a sum over dim adds into one: the tiles along it, times the positions its rotations add (the
    whole tile's width, or the original size rounded up to a power of two)."""
    t, n = tiles[dim], sizes[dim]
    count_tiles = -(-n // t)
    width = t if count_tiles > 1 else min(t, 1 << (n - 1).bit_length())
    return count_tiles * width if any(ti > 1 for ti in tiles[:dim]) else count_tiles * (t if n % t == 0 else width)


DIM_OPS = {
    # Summing the tiles first and then inside them is the sum over the dim.
    "tiles then in tiles": ([lambda t, d: t.sum_tiles_over_dim(d), lambda t, d: t.sum_in_tiles_over_dim(d)],
                            lambda x, d: x.sum(axis=d, keepdims=True)),
    # A sum duplicated over the dim still decodes as the sum.
    "sum then duplicate": ([lambda t, d: t.sum_over_dim(d), lambda t, d: t.duplicate_over_dim(d)],
                           lambda x, d: x.sum(axis=d, keepdims=True)),
    # The product over a dim of tile size 1: one tile per entry.
    "product over tiles": ([lambda t, d: t.multiply_over_dim(d)], lambda x, d: x.prod(axis=d, keepdims=True)),
}


@examples(40, 300)
@given(case=dim_cases(2), op=st.sampled_from(sorted(DIM_OPS)))
def test_other_reductions_over_a_dim_match_numpy(case, op):
    params, tiles, sizes, packed, dim, unknown, chain_index, seed = case
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    call, clear = DIM_OPS[op]
    if op == "product over tiles":
        # One tile per entry along dim, at most 4 of them (two levels).
        tiles = tuple(1 if i == dim else t * tiles[dim] if i == (dim + 1) % 2 else t for i, t in enumerate(tiles))
        sizes = [min(n, 4) if i == dim else min(n, tiles[i] * (1 + packed)) for i, n in enumerate(sizes)]
        sizes = [n + n % 2 if packed and i == 1 else n for i, n in enumerate(sizes)]
    rng = np.random.default_rng(seed)
    bound = 2.0 ** (params[3] - 3) / max(sizes[dim], 1) if op != "product over tiles" else 1.0
    x = values(rng, sizes, bound)
    t = enc.encode_encrypt(shape_of(dims(tiles, sizes, packed)), x, chain_index)
    # The one refusal each drawn input has, from the dim's kind and the levels: a complex-packed dim cannot be summed
    # within its tiles (an element would meet its slot partner) nor multiplied element-wise, nor can any packed
    # tensor's tiles be multiplied slot by slot; a product over m tiles takes ceil(log2 m) chain indexes; and a sum
    # over a dim that is neither the first of its tile nor of tile size 1 leaves unknown slots there, which
    # duplicate_over_dim does not take until they are cleared (one value alone stays where it is).
    on_packed = packed and dim == len(tiles) - 1
    first = tiles[dim] > 1 and all(ti == 1 for ti in tiles[:dim])
    refused = {
        "tiles then in tiles": (1, "not applicable to") if on_packed else None,
        "sum then duplicate": (0, "not applicable to") if on_packed else
        (1, "not applicable to a dimension with unknown values") if not first and tiles[dim] > 1 and sizes[dim] > 1
        else None,
        "product over tiles": (0, "complex|not applicable to") if packed else
        (0, "chain index") if chain_index < max(0, (sizes[dim] - 1).bit_length()) else None,
    }[op]
    for i, step in enumerate(call):
        before = t.save_to_buffer()
        if refused is not None and refused[0] == i:
            with pytest.raises(ValueError, match=refused[1]):
                step(t, dim)
            assert_unchanged(t, before)
            event(f"{op}: refused")
            return
        step(t, dim)
    event(f"{op}: computed")
    check(enc, t, clear(x, dim), tolerance(he, bound * max(sizes[dim], 1)))


SUMS_OF_UNKNOWNS = {
    "sum": lambda t: t.sum_over_dim(1),
    "get_sum": lambda t: t.get_sum_over_dim(1),
    "sum in tiles": lambda t: t.sum_in_tiles_over_dim(1),
}


def declared_range(params):
    """2^integer bits: what every chain index holds, 0 included (README)."""
    return 2.0 ** params[3]


@pytest.mark.parametrize("call", sorted(SUMS_OF_UNKNOWNS))
@pytest.mark.parametrize("chain_index", [0, 1, 2])
@pytest.mark.parametrize("mark", [1.0, 8.0])
def test_a_sum_whose_unknown_slots_pass_the_integer_bits_keeps_its_used_values(call, chain_index, mark):
    # The unknown slots of dim 0 hold mark, and are summed 512 at a time along dim 1 beside used values of 1/128: a
    # window adds up to 512 of them (README: the sum of the magnitudes it adds). The summed dim's own slots are all
    # used, so the sum costs no level. Above chain index 0 the level's modulus holds the windows and the used sums
    # are right; at chain index 0 they pass the 2^I it holds, and the result is right or caught at decryption.
    params = CONTEXTS[1]
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    x = np.full((1, 512), 1 / 128)
    t = mark_unknown(enc.encode_encrypt(shape_of([ulv.TTDim(1, 2), ulv.TTDim(512, 512)]), x, chain_index), mark)
    res = SUMS_OF_UNKNOWNS[call](t) or t
    assert res.get_chain_index() == chain_index
    expected = x.sum(axis=1, keepdims=True)
    if chain_index == 0 and 512 * mark >= declared_range(params):
        right_or_caught(enc, res, expected, tolerance(he, 512))
    else:
        check(enc, res, expected, tolerance(he, 512))


@pytest.mark.parametrize("tiles, mark", [(60, None), (66, None), (60, 4.0)])
def test_a_sum_past_what_its_level_holds_is_right_or_caught(tiles, mark):
    # 16 fractional bits leave chain index 1 2^(I + f - 1) = 2^15 times the declared range: 60 tiles of 512 slots
    # of values up to 31.9 summed fit it and cost no level, beside unknown slots of 4 summed alike too; the partial
    # sums of 66 may not: the sum runs and the key holder's decryption catches a wrap.
    params = (1024, 2, 16, 5)
    frac = params[2]
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    n = 512 * tiles
    x = np.resize([31.9, -31.9, 31.9, -31.9, -31.9, 31.9], (1, n))
    t = enc.encode_encrypt(shape_of([ulv.TTDim(1, 2), ulv.TTDim(n, 512)]), x, 1)
    if mark is not None:
        mark_unknown(t, mark)
    held = 2.0 ** (params[3] + frac - 1)
    partial = n * (np.abs(x).max() + (0 if mark is None else mark) + fresh_error(he))
    res = t.get_sum_over_dim(1)
    assert res.get_chain_index() == 1
    # n fresh errors summed: about sqrt(n) times one (3 S 2^-f, README).
    tol = np.sqrt(n) * 3 * 1024 * 2.0 ** -frac
    if partial > held:
        right_or_caught(enc, res, x.sum(axis=1, keepdims=True), tol)
    else:
        check(enc, res, x.sum(axis=1, keepdims=True), tol)


@st.composite
def rotation_cases(draw):
    params = draw(st.sampled_from(CONTEXTS))
    slots = params[0]
    ndims = draw(st.sampled_from([2, 3]))
    tiles = draw(st.sampled_from(tile_sizes(slots, ndims)))
    dim = draw(st.integers(0, ndims - 1))
    # A real rotation needs the rotated dim to be the first non-trivial one and full: dims before it have
    # tile size 1 and original size 1; interleaved when it spans several tiles.
    sizes = []
    for i, t in enumerate(tiles):
        if i < dim:
            sizes.append(1)
        elif i == dim:
            sizes.append(t * draw(st.sampled_from([1, 2])))
        else:
            sizes.append(draw(st.integers(1, t)))
    rot = draw(st.integers(-2 * sizes[dim], 2 * sizes[dim]))
    chain_index = draw(st.integers(0, params[1]))
    return params, tiles, sizes, dim, rot, chain_index, draw(st.integers(0, 2 ** 16))


@examples(100, 600)
@given(rotation_cases())
def test_rotation_along_a_dim_matches_numpy_roll(case):
    params, tiles, sizes, dim, rot, chain_index, seed = case
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(seed)
    x = values(rng, sizes, 2.0 ** (params[3] - 3))
    shape_dims = []
    for i, (n, t) in enumerate(zip(sizes, tiles)):
        shape_dims.append(ulv.TTDim(n, t, is_interleaved=(i == dim and n > t)))
    t = enc.encode_encrypt(shape_of(shape_dims), x, chain_index)
    before = t.save_to_buffer()
    # A real rotation needs the first dim whose tiles hold several slots (the drawn dims are full); a rotation by 0
    # checks nothing.
    first = tiles[dim] > 1 and all(ti == 1 for ti in tiles[:dim])
    if rot != 0 and not first:
        with pytest.raises(ValueError, match="first non-trivial"):
            t.rotate_along_dim(dim, rot)
        assert_unchanged(t, before)
        return
    t.rotate_along_dim(dim, rot)
    check(enc, t, np.roll(x, -rot, axis=dim), tolerance(he, 2.0 ** (params[3] - 3)))


# --- matrix products ---------------------------------------------------------------------------------------

# (this tensor's duplicated dim, the other's, the dim summed): the layouts of the products that multiply and
# sum documents. Two dims: the vector-matrix product (sum over 0) and the matrix-vector one (sum over 1);
# three: the matrix-matrix products A^T B (sum over 0) and A B (sum over 1).
PRODUCT_LAYOUTS = [(2, None, 0, 0), (2, None, 1, 1), (3, 2, 1, 0), (3, 2, 0, 1)]


@st.composite
def product_cases(draw):
    params = draw(st.sampled_from(CONTEXTS))
    ndims, this_dup, other_dup, sum_dim = draw(st.sampled_from(PRODUCT_LAYOUTS))
    tiles = draw(st.sampled_from(tile_sizes(params[0], ndims)))
    sizes = [draw(st.integers(1, 2 * t)) for t in tiles]
    plain = draw(st.booleans())
    chain_index = draw(st.integers(1, params[1]))
    return params, ndims, this_dup, other_dup, sum_dim, tiles, sizes, plain, chain_index, draw(st.integers(0, 2 ** 16))


@examples(100, 600)
@given(product_cases())
@example(case=((512, 3, 40, 10), 2, None, 0, 0, (1, 512), [2, 3], False, 1, 0))
# A product summed over 1024 slots of noise came to 94 times a fresh encryption's error.
@example(case=((1024, 2, 30, 5), 2, None, 1, 1, (1, 1024), [1, 1], False, 1, 0))
def test_matrix_products_match_numpy(case):
    params, ndims, this_dup, other_dup, sum_dim, tiles, sizes, plain, chain_index, seed = case
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(seed)
    # Factors below 1: the sum of up to 2 tiles of products stays within the bound.
    n = sizes[sum_dim]
    bound = min(1.0, 2.0 ** (params[3] - 3) / n) ** 0.5

    def operand(dup):
        s = list(sizes)
        if dup is not None and dup < ndims:
            s[dup] = 1
        d = dims(tiles, s, False)
        shape = shape_of(d)
        if dup is not None and dup < ndims:
            shape = shape.get_with_duplicated_dim(dup)
        return values(rng, s, bound), shape

    x, xs = operand(this_dup)
    y, ys = operand(other_dup)
    t = enc.encode_encrypt(xs, x, chain_index)
    before = t.save_to_buffer()
    # Every product is below bound^2 and a window adds at most twice n of them (or the products of known zeros): a
    # quarter of 2^i, which chain index 0 holds. The product must succeed from every chain index above 0.
    assert 2 * n * bound * bound <= 2.0 ** (params[3] - 2) * (1 + 1e-9)
    if plain:
        res = t.get_multiply_plain_and_sum(enc.encode(ys, y, chain_index), sum_dim)
    else:
        res = t.get_multiply_and_sum(enc.encode_encrypt(ys, y, chain_index), sum_dim)
    assert_unchanged(t, before)
    expected = (x * y).sum(axis=sum_dim, keepdims=True)
    check(enc, res, expected, tolerance(he, n))
    if not plain:
        other = enc.encode_encrypt(ys, y, chain_index)
        check(enc, t.get_matrix_multiplication(other, sum_dim), expected, tolerance(he, n))


@st.composite
def diagonal_cases(draw):
    params = draw(st.sampled_from(CONTEXTS))
    t1, t2, t3 = draw(st.sampled_from(tile_sizes(params[0], 3)))
    n = t1 * t2 * draw(st.integers(1, 2))
    m, k = draw(st.integers(1, 2 * t2)), draw(st.integers(1, t3))
    return params, (t1, t2, t3), (n, m, k), draw(st.booleans()), draw(st.integers(1, params[1])), draw(
        st.integers(0, 2 ** 16))


@examples(40, 300)
@given(diagonal_cases())
def test_product_with_a_diagonalized_matrix_matches_numpy(case):
    params, (t1, t2, t3), (n, m, k), plain, chain_index, seed = case
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(seed)
    bound = min(1.0, 2.0 ** (params[3] - 3) / n) ** 0.5
    matrix, vector = values(rng, (n, m, k), bound), values(rng, (n, k), bound)
    ms = shape_of([ulv.TTDim(n, t1), ulv.TTDim(m, t2), ulv.TTDim(k, t3)])
    ms.set_diagonalized(True)
    v = enc.encode_encrypt(shape_of([ulv.TTDim(n, t1 * t2), ulv.TTDim(k, t3)]), vector, chain_index)
    mat = (enc.encode if plain else enc.encode_encrypt)(ms, matrix, chain_index)
    before = v.save_to_buffer()
    res = v.get_matrix_multiplication(mat, 0)
    assert_unchanged(v, before)
    check(enc, res, np.einsum("ik,ijk->jk", vector, matrix)[None], tolerance(he, n))


# --- convolution -------------------------------------------------------------------------------------------

def convolve(image, weights, biases, stride_rows, stride_cols):
    """image (a, b, n), weights (c, d, e), biases (e,) or None: out (rows, cols, e, n), no padding."""
    a, b, n = image.shape
    c, d, e = weights.shape
    rows, cols = (a - c) // stride_rows + 1, (b - d) // stride_cols + 1
    out = np.zeros((rows, cols, e, n))
    for r in range(rows):
        for col in range(cols):
            patch = image[r * stride_rows:r * stride_rows + c, col * stride_cols:col * stride_cols + d, :]
            out[r, col] = np.einsum("ijn,ijf->fn", patch, weights)
    if biases is not None:
        out += biases[None, None, :, None]
    return out


@st.composite
def convolution_cases(draw):
    params = draw(st.sampled_from(CONTEXTS))
    slots = params[0]
    a, b = draw(st.integers(1, 5)), draw(st.integers(1, 5))
    # A filter one larger than the image has no position: refused.
    c, d = draw(st.integers(1, a + 1)), draw(st.integers(1, b + 1))
    e = draw(st.integers(1, 3))
    # The image's values lie in one tile of all the slots.
    tile = slots
    n = draw(st.sampled_from(sorted({1, tile, draw(st.integers(1, tile))})))
    dup = draw(st.sampled_from(sorted({n, tile})))
    strides = (draw(st.integers(1, 3)), draw(st.integers(1, 3)))
    with_biases = draw(st.booleans())
    plain_filters = draw(st.booleans())
    chain_index = draw(st.integers(1, params[1]))
    return (params, (a, b, n, tile), (c, d, e, dup), strides, with_biases, plain_filters, chain_index,
            draw(st.integers(0, 2 ** 16)))


def convolution_operands(enc, case):
    params, (a, b, n, tile), (c, d, e, dup), strides, with_biases, plain_filters, chain_index, seed = case
    rng = np.random.default_rng(seed)
    image = values(rng, (a, b, n), 1.0)
    weights = values(rng, (c, d, e), 1.0)
    biases = rng.uniform(-1, 1, e) if with_biases else None
    ishape = shape_of([ulv.TTDim(a, 1), ulv.TTDim(b, 1), ulv.TTDim(n, tile)])
    fshape = shape_of([ulv.TTDim(c, 1), ulv.TTDim(d, 1), ulv.TTDim(e, 1), ulv.TTDim(1, tile, dup)])
    bshape = shape_of([ulv.TTDim(1, 1), ulv.TTDim(1, 1), ulv.TTDim(e, 1), ulv.TTDim(1, tile, dup)])
    img = enc.encode_encrypt(ishape, image, chain_index)
    encode = enc.encode if plain_filters else enc.encode_encrypt
    filt = encode(fshape, weights.reshape(c, d, e, 1), chain_index)
    bias = None if biases is None else enc.encode_encrypt(bshape, biases.reshape(1, 1, e, 1), chain_index - 1)
    return image, weights, biases, img, filt, bias


@examples(80, 400)
@given(convolution_cases())
# A filter taller than the image: with stride 2 its one output row read past the image (an internal assertion);
# a filter larger both ways gave a tensor of empty tiles as success.
@example(case=((512, 3, 40, 10), (2, 2, 4, 512), (3, 1, 1, 4), (2, 1), False, False, 2, 0))
@example(case=((512, 3, 40, 10), (2, 2, 4, 512), (3, 3, 1, 4), (1, 1), True, False, 2, 0))
# Biases over every slot landing at chain index 0: their declared range was refused against itself, divided by
# the image's scale a rounding above the default one.
@example(case=((512, 3, 40, 10), (1, 1, 1, 512), (1, 1, 1, 512), (1, 1), True, False, 1, 0))
def test_convolution_matches_numpy(case):
    params, (a, b, n, tile), (c, d, e, dup), strides, with_biases, plain_filters, chain_index, seed = case
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    image, weights, biases, img, filt, bias = convolution_operands(enc, case)
    before = img.save_to_buffer()
    if c > a or d > b:
        with pytest.raises(ValueError, match=r"must fit in the image .*\(c<=a and d<=b\)"):
            img.get_convolution(filt, bias, *strides)
        assert_unchanged(img, before)
        return
    out = img.get_convolution(filt, bias, *strides)
    assert_unchanged(img, before)
    expected = convolve(image, weights, biases, *strides)
    rows, cols = expected.shape[:2]
    assert list(out.get_shape().get_original_sizes()) == [1, rows * cols * e, n]
    check(enc, out, expected.reshape(1, rows * cols * e, n), tolerance(he, c * d))


PRODUCTS_AFTER_A_SUM = {
    "square": lambda t, enc: t.get_square(),
    "multiply": lambda t, enc: t.get_multiply(t),
    "multiply_raw": lambda t, enc: _returning(t.get_multiply_raw(t), lambda r: r.relinearize_and_rescale()),
}


def window_sums_at_chain_index_one():
    # Row sums of 128, but the windows the rotations add reach 19200 in the unused slots, which chain index 1
    # holds and chain index 0 does not.
    he = seal_context(*CONTEXTS[0])
    enc = ulv.TTEncoder(he)
    r = np.concatenate([np.full(128, -150.0), np.full(128, 150.0)])
    x = np.stack([r, -r]) + 0.5
    t = enc.encode_encrypt(ulv.TTShape([2, 256]), x, 1)
    t.sum_over_dim(1)
    return he, enc, x, t


@pytest.mark.parametrize("product", sorted(PRODUCTS_AFTER_A_SUM))
def test_a_product_after_a_sum_landing_at_chain_index_zero_is_right_or_caught(product):
    # The windows' squares (3.7e8) pass what chain index 0 holds: the product runs, and its decryption raises or is
    # right. Cleared first, as the README asks, the sums themselves are right.
    he, enc, x, t = window_sums_at_chain_index_one()
    sums = x.sum(axis=1, keepdims=True)
    res = PRODUCTS_AFTER_A_SUM[product](t, enc)
    assert res.get_chain_index() == 0
    right_or_caught(enc, res, sums ** 2, tolerance(he, (256 * 150) ** 2))
    t.clear_unknowns()
    check(enc, t, sums, tolerance(he, 256 * 150))


LOWERINGS_AFTER_A_SUM = {
    "reduce_chain_index": lambda t, low: t.get_reduce_chain_index(),
    "add to one at chain index 0": lambda t, low: t.get_add(low),
    "add one at chain index 0": lambda t, low: low.get_add(t),
    "sub one at chain index 0": lambda t, low: t.get_sub(low),
    "sub from one at chain index 0": lambda t, low: low.get_sub(t),
}


@pytest.mark.parametrize("lowering", sorted(LOWERINGS_AFTER_A_SUM))
def test_lowering_a_sum_past_what_chain_index_zero_holds_is_refused_with_the_key(lowering):
    # Lowered to chain index 0 as they are, the window sums (19200) would wrap and spoil every slot: the context
    # holding the secret key sees the coefficients and refuses the drop, leaving the tensor as it was.
    he, enc, x, t = window_sums_at_chain_index_one()
    low = enc.encode_encrypt(shape_2x256(2, 1), np.zeros((2, 1)), 0)
    before = t.save_to_buffer()
    with pytest.raises(ValueError, match="would wrap"):
        LOWERINGS_AFTER_A_SUM[lowering](t, low)
    assert_unchanged(t, before)


def rows_with_large_windows(x, totals):
    # Each row sums to its total, but a window of 32 slots crossing into the next row sums to up to 32 x.
    row = np.r_[[x] * 16, [-x] * 16]
    a = np.array([row if i % 2 == 0 else -row for i in range(len(totals))])
    a[:, 0] += totals
    return a


TOTALS = np.array([0.5, -0.7, 0.9, -0.6] * 4)
# x plus a total stays inside the declared range (the encoder refuses values past it); the windows do not.
FUNCTIONS_AFTER_A_SUM = {
    # name: (depth, x, call, clear counterpart of the row totals, tolerance)
    "sign": (10, 0.9, lambda fe, t: fe.sign_in_place(t, 1, 2, 1.0), np.sign, 0.05),
    "inverse_positive": (10, 0.9, lambda fe, t: (t.add_scalar(1.5, True), fe.inverse_positive(t, 0.5, 2.5, 5))[1],
                         lambda s: 1 / (s + 1.5), 0.02),
    "linear polynomial": (4, 15.0, lambda fe, t: fe.poly_eval_in_place(t, np.array([0.0, 0.5])), lambda s: 0.5 * s,
                          1e-4),
    "cube": (4, 15.0, lambda fe, t: fe.pow_in_place(t, 3), lambda s: s ** 3, 1e-4),
}


@pytest.mark.parametrize("function, chain_index, fits", [
    ("sign", -1, True), ("inverse_positive", -1, True), ("linear polynomial", 2, True),
    ("linear polynomial", 1, False), ("cube", 3, True), ("cube", 2, False)])
def test_functions_after_a_sum_match_numpy_once_its_window_sums_are_cleared(function, chain_index, fits):
    # The window sums a sum leaves in the unknown slots (up to 32 times x) pass the 2^4 of the declared range and a
    # sign's domain, whose iterations take them to 1e11 and spoil every slot: the caller clears them first (README),
    # one chain index. Where none is left for the function after it, the call is refused with the tensor unchanged.
    depth, x, call, clear, tol = FUNCTIONS_AFTER_A_SUM[function]
    he = seal_context(512, depth, 30, 4)
    enc, fe = ulv.TTEncoder(he), ulv.TTFunctionEvaluator(he)
    a = rows_with_large_windows(x, TOTALS)
    t = enc.encode_encrypt(ulv.TTShape([16, 32]), a, chain_index)
    t.sum_over_dim(1)
    t.clear_unknowns()
    if not fits:
        before = t.save_to_buffer()
        with pytest.raises(ValueError, match="chain index 0"):
            call(fe, t)
        assert_unchanged(t, before)
        return
    got = enc.decrypt_decode_double(call(fe, t) or t)
    assert np.max(np.abs(got - clear(a.sum(axis=1, keepdims=True)))) < tol, got.ravel()


@pytest.mark.parametrize("chain_index", [3, 2])
def test_a_product_over_a_dim_after_a_sum_takes_the_levels_of_clearing_its_window_sums(chain_index):
    # The windows (up to 48) pass the 2^4 of the declared range: the caller clears them first (README), one chain
    # index, and the product of four tiles takes two more; from chain index 2 it is refused for want of them.
    he = seal_context(512, 4, 30, 4)
    enc = ulv.TTEncoder(he)
    blocks = np.stack([rows_with_large_windows(1.5, TOTALS * (k + 1) / 4) for k in range(4)])
    s = ulv.TTShape()
    for size in (4, 16, 32):
        s.add_dim(size, size if size > 4 else 1)
    t = enc.encode_encrypt(s, blocks, chain_index)
    t.sum_over_dim(2)
    t.clear_unknowns()
    if chain_index == 2:
        before = t.save_to_buffer()
        with pytest.raises(ValueError, match="chain index 0"):
            t.multiply_over_dim(0)
        assert_unchanged(t, before)
        return
    t.multiply_over_dim(0)
    check(enc, t, np.prod(blocks.sum(axis=2, keepdims=True), axis=0, keepdims=True), 1e-4)


def reloaded(he, t):
    u = ulv.CTileTensor(he)
    u.load_from_buffer(t.save_to_buffer())
    return u


def test_products_of_window_sums_are_right_where_their_level_holds_them():
    # Row sums of 2, but windows of 256 values of 150 (19200): squared at chain index 2 they fit its modulus, and the
    # row sums come back right, saved and loaded too; squared again at chain index 1 (1.4e17) they do not, and the
    # result is right or caught at decryption. Cleared first, as the README asks, every square is right.
    he = seal_context(512, 4, 40, 10)
    enc = ulv.TTEncoder(he)
    r = np.concatenate([np.full(128, -150.0), np.full(128, 150.0)])
    x = np.stack([r, -r]) + 2 / 256
    for load in (False, True):
        t = enc.encode_encrypt(ulv.TTShape([2, 256]), x, 3)
        t.sum_over_dim(1)
        t = reloaded(he, t) if load else t
        t.square()
        assert t.get_chain_index() == 2
        check(enc, t, np.full((2, 1), 4.0), 1e-3)
    t.square()
    right_or_caught(enc, t, np.full((2, 1), 16.0), 1e-3)
    t = enc.encode_encrypt(ulv.TTShape([2, 256]), x, 3)
    t.sum_over_dim(1)
    t.clear_unknowns()
    t.square()
    t.square()
    check(enc, t, np.full((2, 1), 16.0), 1e-3)
    low = enc.encode_encrypt(ulv.TTShape([2, 256]), x, 1)
    low.sum_over_dim(1)
    low.square()
    right_or_caught(enc, low, np.full((2, 1), 4.0), 1e-3)


@functools.lru_cache(maxsize=None)
def automatically_bootstrapping():
    req = ulv.HeConfigRequirement.insecure(512, 30, 30, 10)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    return ulv.HeContext.create("SEAL_CKKS", req)


def twos_beside_dropped_900s(enc, chain_index):
    """Twenty 2s, whose slice leaves twenty 900s in its unknown slots."""
    x = np.r_[np.full(20, 2.0), np.full(20, 900.0)].reshape(40, 1)
    return enc.encode_encrypt(ulv.TTShape([512, 1]), x, chain_index).get_slice(0, 0, 20)


def test_products_at_the_bootstrapping_minimum_of_a_cleared_slice_match_numpy():
    # A slice leaves its dropped 900s in unknown slots; squared they would pass the range the bootstrap every later
    # product takes holds (README: clear them first). Cleared, squared twice, then multiplied past the minimum: right.
    he = automatically_bootstrapping()
    enc = ulv.TTEncoder(he)
    minimum = he.get_min_chain_index_for_bootstrapping()
    c = twos_beside_dropped_900s(enc, minimum)
    c.clear_unknowns()
    c.square()
    check(enc, c, np.full((20, 1), 4.0), 1e-3)
    c.square()
    other = twos_beside_dropped_900s(enc, minimum + 4)
    other.clear_unknowns()
    c.multiply(other)
    check(enc, c, np.full((20, 1), 32.0), 1e-2)


def test_a_cleared_slice_beside_1000s_squared_scaled_and_summed_matches_numpy():
    # The dropped 1000s stay in the unknown slots; squared they would pass the declared range (1e6) and set the
    # square's error, as any value of its ciphertexts would.
    he = seal_context(512, 8, 30, 10)
    enc = ulv.TTEncoder(he)
    x = np.r_[np.full(20, 0.03), np.full(20, 1000.0)].reshape(40, 1)
    # Cleared first, as the README asks before a product whose square passes the range: right.
    c = enc.encode_encrypt(ulv.TTShape([512, 1]), x, 8).get_slice(0, 0, 20)
    c.clear_unknowns()
    c.square()
    c.multiply_scalar(1000)
    c.sum_over_dim(0)
    # The README's bound at 30 bits for values multiplied by 1000 (it was 22 off).
    check(enc, c, np.array([[20 * 0.03 ** 2 * 1000]]), 128 * 3 * 512 * 2.0 ** -30 * 1000)


# Sums whose window sums land at the bootstrapping minimum: (levels above it the operands start at, the call).
SUMS_AT_THE_MINIMUM = {
    "sum_over_dim": (0, lambda enc, a, b, ci: a.sum_over_dim(1)),
    # A product landing there, then summed within its tiles.
    "multiply_and_sum": (1, lambda enc, a, b, ci: a.multiply_and_sum(b, 1)),
    "get_matrix_multiplication": (1, lambda enc, a, b, ci: a.get_matrix_multiplication(b, 1)),
    "multiply_plain_and_sum": (1, lambda enc, a, b, ci: a.multiply_plain_and_sum(
        enc.encode(ulv.TTShape([16, 32]), b, ci), 1)),
}


@pytest.mark.parametrize("summed", sorted(SUMS_AT_THE_MINIMUM))
def test_a_sum_at_the_bootstrapping_minimum_leaves_a_tensor_products_can_take(summed):
    # Its window sums passed what the bootstrap any later product needs holds, and clearing them needed that
    # bootstrap too: every product, clear_unknowns and function was refused, though the sums were right.
    he = automatically_bootstrapping()
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(0)
    x, y = rng.uniform(-1, 1, (16, 32)) / 8, rng.uniform(-1, 1, (16, 32)) / 8
    above, call = SUMS_AT_THE_MINIMUM[summed]
    ci = he.get_min_chain_index_for_bootstrapping() + above
    c = enc.encode_encrypt(ulv.TTShape([16, 32]), x, ci)
    other = y if summed == "multiply_plain_and_sum" else enc.encode_encrypt(ulv.TTShape([16, 32]), y, ci)
    res = call(enc, c, other, ci)
    c = c if res is None else res
    expected = (x if summed == "sum_over_dim" else x * y).sum(axis=1, keepdims=True)
    check(enc, c, expected, 1e-4)
    c.clear_unknowns()
    c.square()
    check(enc, c, expected ** 2, 1e-4)
    if summed == "sum_over_dim":
        # A sum over a dim of one element is no sum, below the minimum too.
        low = enc.encode_encrypt(ulv.TTShape([16, 32]), x[:, :1], 0)
        low.sum_over_dim(1)
        check(enc, low, x[:, :1], 1e-4)


def test_a_server_without_the_key_bootstraps_a_cleared_slice():
    # The dropped 900s times 3 would pass the declared range, which the bootstrap every later product takes first
    # holds (README: clear them while a level is left). Cleared a level above the minimum, the factor, the square and
    # the bootstrap it takes are right on a server without the secret key.
    he = automatically_bootstrapping()
    server = ulv.load_he_context(he.save_to_buffer())
    assert not server.has_secret_key()
    enc, served = ulv.TTEncoder(he), ulv.TTEncoder(server)
    minimum = he.get_min_chain_index_for_bootstrapping()
    c = twos_beside_dropped_900s(served, minimum + 1)
    c.clear_unknowns()
    c.multiply_scalar(3)
    c.square()
    check(enc, reloaded(he, c), np.full((20, 1), 36.0), 1e-2)


@pytest.mark.parametrize("plain", [False, True])
def test_products_summed_over_tiles_match_numpy(plain):
    # 16 products of 900 by 900 (or by a duplicated 40) summed in the unknown slots were once taken for the 1024 a
    # factor holds: squared, every element came back near 1e13.
    he = seal_context(512, 6, 30, 10)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(4)
    x = rng.uniform(-0.05, 0.05, (16, 20))
    y = np.full((16, 1), 40.0) if plain else rng.uniform(-1, 1, (16, 20))

    def product_and_sum(cleared):
        a = enc.encode_encrypt(ulv.TTShape([1, 512]), np.c_[x, np.full((16, 20), 900.0)], 4).get_slice(1, 0, 20)
        if cleared:
            a.clear_unknowns()
        if plain:
            a.multiply_plain_and_sum(enc.encode(ulv.TTShape([1, 512]).get_with_duplicated_dim(1), y, a.get_chain_index()),
                                     0)
        else:
            b = enc.encode_encrypt(ulv.TTShape([1, 512]), np.c_[y, np.full((16, 20), 900.0)], 4).get_slice(1, 0, 20)
            if cleared:
                b.clear_unknowns()
            a.multiply_and_sum(b, 0)
        return a

    summed = (x * y).sum(axis=0, keepdims=True)
    # The sum is right, its unknown slots holding the products of the dropped values summed over the tiles (up to
    # 1.3e7, which chain index 3 holds).
    check(enc, product_and_sum(False), summed, 1e-3)
    # Past the declared range, and past what a mask zeroes precisely (README): the caller clears the factors first.
    a = product_and_sum(True)
    a.clear_unknowns()
    a.square()
    check(enc, a, summed ** 2, 1e-2)


# Slots a product or clear_unknowns zeroes keep its noise times the values they held, and a sum over them adds it in.
ZEROING_OPERANDS = ("slice", "cleared slice", "squared slice", "full", "loaded full")
# Factors whose known zeros keep only a fresh encryption's noise.
FRESH_OPERANDS = ("full", "loaded full")
# Room for three products, the caller's clearings before them, the last clearing and the sum.
ZEROING_TOP = 8


def holds_unknowns(t):
    shape = t.get_shape()
    return any(shape.get_dim(i).get_are_unused_slots_unknown() for i in range(shape.get_num_dims()))


def zeroing_operand(he, enc, kind, rng, rows):
    """(kept values, tensor): rows of values near 1 in a [32, 32] tile; a slice's beside dropped rows of +-1000
    (within the 10 integer bits)."""
    kept = rng.uniform(-1, 1, (rows, 32))
    if kind.endswith("slice"):
        dropped = rng.choice([-1000.0, 1000.0], (32 - rows, 32))
        t = enc.encode_encrypt(ulv.TTShape([32, 32]), np.r_[kept, dropped], ZEROING_TOP).get_slice(0, 0, rows)
        if kind == "cleared slice":
            t.clear_unknowns()
        elif kind == "squared slice":
            # Their squares would pass the range: cleared first (README).
            t.clear_unknowns()
            t.square()
            kept = kept * kept
        return kept, t
    t = enc.encode_encrypt(ulv.TTShape([32, 32]), kept, ZEROING_TOP)
    return kept, reloaded(he, t) if kind == "loaded full" else t


@examples(12, 150)
@given(st.lists(st.sampled_from(ZEROING_OPERANDS), min_size=2, max_size=3), st.integers(0, 2 ** 16))
@example(["slice", "full", "slice"], 0)
@example(["cleared slice", "slice"], 0)
@example(["squared slice", "full"], 0)
@example(["full", "slice", "full"], 0)
@example(["loaded full", "slice"], 0)
def test_products_that_zero_unknown_slots_then_a_sum_match_numpy(kinds, seed):
    # Values near 1 beside dropped +-1000s (within the 10 integer bits), multiplied two or three at a time, then
    # summed. The caller follows the README: dropped values that would meet other dropped values (their products pass
    # the range) or known zeros whose noise grew (a product's, a mask's) are cleared first; a fresh encryption's known
    # zeros zero them, each keeping up to twice the declared range times a fresh encryption's error, which the sum
    # adds in. Uncleared, such pipelines came back 3.7 off on a sum of 2.
    he = seal_context(1024, ZEROING_TOP, 30, 10)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(seed)
    rows = 8
    expected, product = zeroing_operand(he, enc, kinds[0], rng, rows)
    product_fresh = kinds[0] in FRESH_OPERANDS
    for kind in kinds[1:]:
        kept, factor = zeroing_operand(he, enc, kind, rng, rows)
        if holds_unknowns(product) and kind not in FRESH_OPERANDS:
            product.clear_unknowns()
        if holds_unknowns(factor) and not product_fresh:
            factor.clear_unknowns()
        product.multiply(factor)
        product_fresh = False
        expected = expected * kept
    product.clear_unknowns()
    product.sum_over_dim(0)
    check(enc, product, expected.sum(axis=0, keepdims=True),
          tolerance(he, rows) + (32 - rows) * 2 * 1024 * fresh_error(he))


def layout(*dims):
    """A shape from (original size, tile size[, duplicated]) per dim."""
    s = ulv.TTShape()
    for d in dims:
        s.add_dim(*d)
    return s


ROWS_BESIDE_1000S = layout((-1, 16), (-1, 32))


def beside_1000s(enc, kept, chain_index):
    """kept's columns beside dropped +-1000 ones, sliced to kept's."""
    rows, cols = kept.shape
    x = np.c_[kept, np.random.default_rng(1).choice([-1, 1], (rows, 32 - cols)) * 1000.0]
    return enc.encode_encrypt(ROWS_BESIDE_1000S, x, chain_index).get_slice(1, 0, cols)


def beside_1000s_in(enc, shape, kept, chain_index):
    """kept beside 1000s along its last dim, up to the tile's size, sliced to kept's size there."""
    pad = list(kept.shape)
    pad[-1] = shape.get_dim(len(pad) - 1).get_tile_size() - kept.shape[-1]
    x = np.concatenate([kept, np.full(pad, 1000.0)], axis=-1)
    return enc.encode_encrypt(shape, x, chain_index).get_slice(len(pad) - 1, 0, kept.shape[-1])


def weights_grown_by(enc, grow):
    """Weights of 1 over 16 x 13, made from 1e-3 by a step that grows the noise of their known zero slots."""
    w = enc.encode_encrypt(ROWS_BESIDE_1000S, np.full((16, 13), 1e-3), 4)
    grow(w)
    return w


# Steps that grow the noise a fresh encryption leaves in known zero slots as they grow the used values' noise. Weights
# that went through them zeroed a slice's dropped 1000s and left it times them in slots said to be zero: column sums
# 0.71 off on 0.005 after a product by a broadcast row of 1000s, 0.374 off on 0.015 after a sum of 128 rows, 0.62
# off on 0.0077 after a polynomial of coefficient 1000. Each takes weights of 1e-3 over 1 x 16 x 13 (8 x 16 x 13 for
# the sum) and leaves weights of about 1.
GROWERS = {
    "a product by a duplicated column of 1000s": (1, lambda he, enc, w: w.multiply(enc.encode_encrypt(
        layout((-1, 1), (-1, 16), (1, 32)).get_with_duplicated_dim(2), np.full((1, 16, 1), 1000.0),
        w.get_chain_index()))),
    "ten doublings": (1, lambda he, enc, w: [w.add(w.get_multiply_scalar(1)) for _ in range(10)]),
    "a polynomial of coefficient 1000": (1, lambda he, enc, w: ulv.TTFunctionEvaluator(he).poly_eval_in_place(
        w, [0, 1000])),
    "a sum over 8 tiles": (8, lambda he, enc, w: w.sum_over_dim(0)),
    # A rotation's key switching adds about six fresh errors: rotated once, row sums 0.0045 off on 0.0077.
    "a rotation": (1, lambda he, enc, w: w.rotate_along_dim(1, 1)),
    # A plaintext's zeros over a duplicated 1000 leave their rounding of it: row sums 0.0078 off on 0.0166.
    "a duplicated 1000 masked by a plaintext, added": (1, lambda he, enc, w: w.add(enc.encode_encrypt(
        layout((-1, 1), (-1, 16), (1, 32)).get_with_duplicated_dim(2), np.full((1, 16, 1), 1000.0),
        w.get_chain_index()).get_multiply_plain(enc.encode(layout((-1, 1), (-1, 16), (-1, 32)),
                                                           np.full((1, 16, 13), 1e-3), w.get_chain_index())))),
}


@pytest.mark.parametrize("grow", sorted(GROWERS))
def test_weights_whose_zeros_grew_zero_a_slices_dropped_values(grow):
    he = seal_context(512, 6, 30, 10)
    enc = ulv.TTEncoder(he)
    count, step = GROWERS[grow]
    w = enc.encode_encrypt(layout((-1, 1), (-1, 16), (-1, 32)), np.full((count, 16, 13), 1e-3), 4)
    step(he, enc, w)
    sliced = beside_1000s_in(enc, layout((1, 1), (16, 16), (32, 32)), np.full((1, 16, 13), 0.5), w.get_chain_index())
    # The weights' known zeros zero the dropped 1000s up to their noise times 1000 (README); the used values are right.
    expected = enc.decrypt_decode_double(w) * 0.5
    check(enc, sliced.get_multiply(w), expected, 1e-3)


@pytest.mark.parametrize("bias", [0.5, 30.0])
@pytest.mark.parametrize("encrypted", [False, True])
def test_a_broadcast_bias_left_in_unused_slots_is_zeroed_by_weights(bias, encrypted):
    # A bias duplicated over a dim its sum leaves unused holds its values there, which weights' known zeros then
    # zero, up to their noise times the bias (README). Counted at the declared range, a bias of 0.5 had refused a
    # product by tripled weights.
    he = seal_context(512, 6, 30, 10)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(5)
    x, w = rng.uniform(-1, 1, (16, 13)), rng.uniform(-0.01, 0.01, (16, 13))
    rows = layout((16, 16), (13, 32))
    duplicated = layout((16, 16), (1, 32)).get_with_duplicated_dim(1)
    b = np.full((16, 1), bias)
    sum_ = enc.encode_encrypt(rows, x, 4)
    if encrypted:
        sum_.add(enc.encode_encrypt(duplicated, b, 4))
    else:
        sum_.add_plain(enc.encode(duplicated, b, 4))
    # Weights of about 1 whose known zeros keep 100 fresh errors.
    weights = enc.encode_encrypt(rows, w, 4)
    weights.multiply_scalar(100)
    ci = sum_.get_chain_index()
    sum_.multiply(weights)
    assert sum_.get_chain_index() == ci - 1
    expected = ((x + b) * 100 * w).sum(1, keepdims=True)
    # The weights' noise, 100 fresh errors, times what each of the 32 slots summed holds.
    check(enc, sum_.get_sum_over_dim(1), expected, 32 * (1 + bias) * 100 * 3 * 512 * 2.0**-30)


def test_squares_of_window_sums_then_masks_match_numpy():
    # Windows of +-1000s summing to 0 bound nothing of the row sums beside them: squared to 4.2e8 and cleared, they
    # once left 6 in each slot said to be zero, and a sum over 64 of them came back 15 off on 210.
    he = seal_context(512, 6, 40, 10)
    enc = ulv.TTEncoder(he)
    x = np.tile(np.r_[np.full(10, 1000.0), np.full(10, -1000.0)], (16, 1))
    x[:, 0] += np.arange(16) * 0.5
    rows = layout((16, 16), (20, 32))
    # Squared as they are, chain index 4 holds them; the factor's mask then zeroes them up to its rounding, which 40
    # fractional bits keep small here, and the sum clears its dim's unknown slots first.
    t = enc.encode_encrypt(rows, x, 5)
    t.sum_over_dim(1)
    t.square()
    t.multiply_scalar(0.5)
    check(enc, t.get_sum_over_dim(1), 0.5 * (x.sum(1) ** 2).reshape(16, 1), 1e-2)
    # Cleared by the caller, the same.
    t = enc.encode_encrypt(rows, x, 5)
    t.sum_over_dim(1)
    t.clear_unknowns()
    t.square()
    t.clear_unknowns()
    check(enc, t.get_sum_over_dim(1), (x.sum(1) ** 2).reshape(16, 1), 1e-2)


def test_a_slice_cleared_before_a_product_by_a_transpose_matches_numpy():
    # A reorder's masks zero the used values they do not move, and their rounding stays there (a transpose of 1000s
    # left 150 fresh errors): a slice's dropped 1000s zeroed by it came back with column sums 0.64 off on 0.0049.
    # The README's remedy, clear_unknowns first, leaves only the mask's rounding of them.
    he = seal_context(512, 12, 30, 10)
    enc = ulv.TTEncoder(he)
    fresh = 3 * 512 * 2.0**-30
    rng = np.random.default_rng(2)
    X, y = rng.choice([-1, 1], (16, 13)) * 1000.0, rng.uniform(0, 1e-6, (13, 16))
    transposed = ulv.TTRemapOps.get_reorder_dims_and_modify_tile_layout(
        enc.encode_encrypt(layout((16, 16), (13, 32)), X, 5), [1, 0], ulv.TTShape([32, 16]))
    sliced = enc.encode_encrypt(layout((32, 32), (16, 16)), np.r_[y, rng.choice([-1, 1], (19, 16)) * 1000.0],
                                transposed.get_chain_index()).get_slice(0, 0, 13)
    sliced.clear_unknowns()
    transposed.set_chain_index(sliced.get_chain_index())
    # Within what values of the declared range zeroed by a fresh encryption's zeros leave, summed over 13.
    check(enc, sliced.get_multiply(transposed).get_sum_over_dim(0), (y * X.T).sum(0).reshape(1, 16),
          13 * 2048 * fresh)


def _returning(t, *steps):
    for step in steps:
        step(t)
    return t


# Routes that zero a slice's dropped 1000s by known zeros whose noise grew, or move them, then multiply: each returns
# its result.
ZEROING_ROUTES = {
    "reordered into an interleaved dim": lambda he, enc: _returning(
        ulv.TTRemapOps.get_reorder_dims_and_modify_tile_layout(enc.encode_encrypt(layout((8, 8), (1, 4), (16, 16)),
            np.concatenate([np.full((8, 1, 13), 0.5), np.full((8, 1, 3), 1000.0)], 2), 6).get_slice(2, 0, 13),
            [1, 0, 2], (lambda s: (s.add_dim(-1, 8, 1, False, True), s.add_dim(-1, 4), s.add_dim(-1, 16), s)[3])(
                ulv.TTShape())), lambda t: t.square()),
    "weights times an integral factor": lambda he, enc: _returning(beside_1000s(enc, np.full((16, 13), 1e-3), 4),
        lambda t: t.multiply(weights_grown_by(enc, lambda w: w.multiply_scalar(1000)))),
    "data centred by a scalar": lambda he, enc: _returning(
        enc.encode_encrypt(ROWS_BESIDE_1000S, np.full((16, 13), 1000.5), 4), lambda c: c.add_scalar(-1000.0),
        lambda c: c.multiply(weights_grown_by(enc, lambda w: w.multiply_scalar(1000)))),
    "a sum times 1024, then cleared": lambda he, enc: _returning(enc.encode_encrypt(
        layout((16, 16), (20, 32)), np.tile(np.r_[np.full(10, 1000.0), np.full(10, -1000.0)], (16, 1)) / 1024, 5),
        lambda t: t.sum_over_dim(1), lambda t: t.multiply_scalar(1024), lambda t: t.clear_unknowns()),
    "1000s transposed with a factor of 0.001": lambda he, enc: _returning(enc.encode_encrypt(
        layout((32, 32), (16, 16)), np.r_[np.full((13, 16), 1e-3), np.full((19, 16), 1000.0)], 6).get_slice(0, 0, 13),
        lambda t: t.multiply(ulv.TTRemapOps.get_reorder_dims_and_modify_tile_layout(enc.encode_encrypt(
            layout((16, 16), (13, 32)), np.full((16, 13), 1000.0), 6), [1, 0], ulv.TTShape([32, 16]), 0.001))),
}


@pytest.mark.parametrize("route", sorted(ZEROING_ROUTES))
def test_routes_that_zero_unknown_slots_match_the_clear_computation(route):
    # The same steps on the mockup, which computes in the clear, give every used value.
    he = seal_context(512, 6, 30, 10)
    mockup = ulv.MockupContext()
    mockup.init(ulv.HeConfigRequirement.insecure(512, 6, 30, 10))
    got = ulv.TTEncoder(he).decrypt_decode_double(ZEROING_ROUTES[route](he, ulv.TTEncoder(he)))
    want = ulv.TTEncoder(mockup).decrypt_decode_double(ZEROING_ROUTES[route](mockup, ulv.TTEncoder(mockup)))
    assert got.shape == want.shape
    # The README's bound at 30 bits, times 1024 where a factor of 1024 multiplies the sums' error.
    factor = 1024 if route == "a sum times 1024, then cleared" else 1
    assert np.abs(got - want).max() <= max(1e-2, 128 * 3 * 512 * 2.0 ** -30 * factor) * max(1.0, np.abs(want).max())


# Functions that take the known zeros of unused slots to their value at 0, which no used value bounds.
FUNCTION_OUTPUTS = {
    "x to the power 0": lambda fev, enc, t: fev.pow_in_place(t, 0),
    "a comparison": lambda fev, enc, t: fev.compare(t, enc.encode(t.get_shape(), np.full((16, 13), 0.5),
                                                                  t.get_chain_index()), 1, 1, 1.0),
    "an inverse": lambda fev, enc, t: fev.inverse_positive(t, 0.5, 1.0),
}
# Steps that grow what those slots hold, and the used values within the 10 integer bits.
OUTPUT_GROWERS = {
    "a scalar added and taken back from the used slots": lambda enc, d: (d.add_scalar(-1000.0),
                                                                         d.add_scalar(1000.0, True)),
    "a product by a duplicated 500": lambda enc, d: d.multiply_plain(enc.encode(
        layout((16, 16), (1, 32)).get_with_duplicated_dim(1), np.full((16, 1), 500.0), d.get_chain_index())),
    "nine doublings": lambda enc, d: [d.add(d) for _ in range(9)],
}


@pytest.mark.parametrize("grow", sorted(OUTPUT_GROWERS))
@pytest.mark.parametrize("function", sorted(FUNCTION_OUTPUTS))
def test_what_functions_leave_in_unused_slots_grown_then_cleared_matches_numpy(function, grow):
    # A comparison's 0.5s grown to 1000 there, added to centred data and zeroed by weights whose known zeros kept
    # 1000 fresh errors, gave row sums 5.8 off on 5.1 (after an inverse, 14.5 off on 30.7): within the declared
    # range, but past what such zeros zero precisely. Cleared first, as the README asks, they are right.
    he = seal_context(512, 12, 30, 10)
    enc, fev = ulv.TTEncoder(he), ulv.TTFunctionEvaluator(he)
    rows = layout((16, 16), (13, 32))
    x = np.random.default_rng(5).uniform(-1, 1, (16, 13))
    out = enc.encode_encrypt(rows, np.full((16, 13), 0.75), -1)
    result = FUNCTION_OUTPUTS[function](fev, enc, out)
    out = result if result is not None else out
    expected_out = enc.decrypt_decode_double(out)
    # Right as they are: times ordinary weights, summed.
    w = enc.encode_encrypt(rows, np.full((16, 13), 0.5), out.get_chain_index())
    check(enc, out.get_multiply(w).get_sum_over_dim(1), (expected_out * 0.5).sum(1, keepdims=True), 1e-3)
    OUTPUT_GROWERS[grow](enc, out)
    grown = enc.decrypt_decode_double(out)
    data = enc.encode_encrypt(rows, x, out.get_chain_index())
    data.add(out)
    weights = enc.encode_encrypt(rows, np.full((16, 13), 1e-3), data.get_chain_index())
    weights.multiply_scalar(1000)
    # Past what the weights' noisy known zeros zero precisely (README): the caller clears them first.
    data.clear_unknowns()
    weights.set_chain_index(data.get_chain_index())
    # The weights' noise, 1000 fresh errors, times each of the 13 values summed.
    check(enc, data.get_multiply(weights).get_sum_over_dim(1), (x + grown).sum(1, keepdims=True),
          13 * (1 + np.abs(grown).max()) * 1000 * 3 * 512 * 2.0**-30)


def test_a_comparison_times_a_matrix_product_takes_no_clearing():
    # The comparison's 0.5s in unused slots are no larger than its values: zeroing them by the product's known zeros,
    # counted at 16448 fresh errors, had been refused for a level a decision tree does not have.
    he = seal_context(512, 12, 30, 10)
    enc, fev = ulv.TTEncoder(he), ulv.TTFunctionEvaluator(he)
    rng = np.random.default_rng(3)
    a, b, z = rng.uniform(-1, 1, (6, 10)), rng.uniform(-1, 1, (10, 5)), rng.uniform(0, 1, (6, 1, 5))
    h = enc.encode_encrypt(layout((6, 8), (10, 8), (1, 8)).get_with_duplicated_dim(2), a.reshape(6, 10, 1), 10)
    h = h.get_matrix_multiplication(enc.encode_encrypt(layout((1, 8), (10, 8), (5, 8)).get_with_duplicated_dim(0),
                                                       b.reshape(1, 10, 5), 10), 1)
    rows = layout((6, 8), (1, 8), (5, 8))
    s = fev.compare(enc.encode_encrypt(rows, z, 10), enc.encode(rows, np.full((6, 1, 5), 0.5), 10), 1, 1, 1.0)
    h.set_chain_index(s.get_chain_index())
    expected = (enc.decrypt_decode_double(s) * (a @ b).reshape(6, 1, 5)).sum(2, keepdims=True)
    check(enc, s.get_multiply(h).get_sum_over_dim(2), expected, 1e-3)


CONV_IMAGE, CONV_FILTERS = layout((2, 1), (2, 1), (100, 512)), layout((2, 1), (2, 1), (1, 1), (1, 512, 100))


def conv_bias(enc, make, duplicated, chain_index):
    return make(layout((1, 1), (1, 1), (1, 1), (1, 512, duplicated)), np.full((1, 1, 1, 1), 1000.0), chain_index)


@pytest.mark.parametrize("make", ["encode", "encode_encrypt"])
def test_convolutions_of_operands_with_values_in_unused_slots_match_numpy(make):
    # Three routes leave values in unused slots: filters whose unused slots are unknown (the output's are then
    # unknown too), biases duplicated over the whole tile (a square at chain index 0 of the 1000s they leave passes
    # what it holds), and an image's dropped values zeroed by filters whose known zeros kept 1000 fresh errors (sums
    # up to 5706 off, past what such zeros zero precisely: the README's remedy is clear_unknowns first).
    he = seal_context(512, 4, 30, 10)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(1)
    img, flt = rng.uniform(-1, 1, (2, 2, 100)), rng.uniform(-1, 1, (2, 2, 1, 1))
    conv = (img * flt[:, :, 0]).sum((0, 1))
    image = enc.encode_encrypt(CONV_IMAGE, img, 4)

    # Filters with unknown unused slots, encrypted or a decryption.
    unknown = enc.encode_encrypt(CONV_FILTERS, flt, 4)
    unknown.add_scalar(0.5)
    unknown.add_scalar(-0.5, True)
    if make == "encode":
        plain = ulv.PTileTensor(he)
        enc.decrypt(plain, unknown)
        unknown = plain
    out = image.get_convolution(unknown, None, 1, 1)
    assert out.get_shape().get_dim(2).get_are_unused_slots_unknown()
    check(enc, out, conv.reshape(1, 1, 100), 1e-3)

    # A bias of 1000 over every slot: the output's unused slots are unknown and hold it.
    low = image.get_set_chain_index(2)
    out = low.get_convolution(getattr(enc, make)(CONV_FILTERS, flt, 2), conv_bias(enc, getattr(enc, make), 512, 1),
                              1, 1)
    right_or_caught(enc, out.get_square(), ((conv + 1000) ** 2).reshape(1, 1, 100), tolerance(he, 1001 ** 2))
    out.clear_unknowns()
    check(enc, out, (conv + 1000).reshape(1, 1, 100), 1e-2)

    # An image's dropped 1000s, cleared before filters whose known zeros kept 1000 fresh errors.
    noisy = enc.encode_encrypt(CONV_FILTERS, flt * 1e-3, 4)
    noisy.multiply_scalar(1000)
    sliced = beside_1000s_in(enc, layout((2, 1), (2, 1), (512, 512)), img, noisy.get_chain_index())
    sliced.clear_unknowns()
    noisy.set_chain_index(sliced.get_chain_index())
    check(enc, sliced.get_convolution(noisy, None, 1, 1), conv.reshape(1, 1, 100), 4 * 1000 * 3 * 512 * 2.0**-30)


@pytest.mark.parametrize("kernel", [1, 2])
@pytest.mark.parametrize("cleared", [False, True])
def test_plaintext_filters_over_a_centred_image_then_a_sum_match_numpy(kernel, cleared):
    # Plaintext filters of 1 over a centred image, counted at the declared range, had refused every later sum of
    # the output (its slots said to be zero counted at 3000 where they held 0.01), cleared first or not.
    he = seal_context(1024, 6, 30, 10)
    enc = ulv.TTEncoder(he)
    img = np.random.default_rng(8).uniform(-1, 1, (3, 3, 40))
    image = enc.encode_encrypt(layout((3, 1), (3, 1), (40, 1024)), img, 5)
    image.add_scalar(1000.0)
    image.add_scalar(-1000.0, True)
    if cleared:
        image.clear_unknowns()
    filters = enc.encode(layout((kernel, 1), (kernel, 1), (1, 1), (1, 1024, 40)), np.ones((kernel, kernel, 1, 1)),
                         image.get_chain_index())
    out = image.get_convolution(filters, None, 1, 1)
    windows = [img[r:r + kernel, c:c + kernel].sum((0, 1)) for r in range(4 - kernel) for c in range(4 - kernel)]
    check(enc, out.get_sum_over_dim(2), np.sum(windows, 1).reshape(1, -1, 1), 1e-2)


@pytest.mark.parametrize("first", ["encode", "encode_encrypt"])
def test_stacked_convolutions_by_encrypted_filters_sum(first):
    # Centred pixels through two convolutions, the second by an encrypted 1x1 filter: where the filters mark the
    # image's unused slots zero too, noise meets noise, but it had been counted at the filters' range, and every
    # later sum was refused (1536 counted where 2e-6 was held).
    he = seal_context(1024, 10, 30, 10)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(9)
    pix, f1 = rng.integers(0, 256, (3, 3, 40)).astype(float), rng.uniform(-1, 1, (2, 2, 1, 1)) / 128
    image = enc.encode_encrypt(layout((3, 1), (3, 1), (40, 1024)), pix, 9)
    image.add_scalar(-128.0)
    o1 = image.get_convolution(getattr(enc, first)(layout((2, 1), (2, 1), (1, 1), (1, 1024, 40)), f1, 9), None, 1, 1)
    o2 = o1.get_convolution(enc.encode_encrypt(layout((1, 1), (1, 1), (1, 1), (1, 1024, 40)),
                                               np.full((1, 1, 1, 1), 0.5), 8), None, 1, 1)
    x = pix - 128
    r1 = np.array([(x[r:r + 2, c:c + 2] * f1[:, :, 0, 0, None]).sum((0, 1)) for r in range(2) for c in range(2)])
    check(enc, o2.get_sum_over_dim(2), 0.5 * r1.sum(1).reshape(1, 4, 1), 1e-2)


@pytest.mark.parametrize("make", ["encode", "encode_encrypt"])
def test_convolutions_of_a_duplicated_image_match_numpy(make):
    # An image duplicated over its values holds copies in its unused slots. Filters that keep those slots multiply
    # them into the output's (a square at chain index 0 came back 9e5 off, as success); filters whose zeros zero
    # them leave their noise there (a centred factor's -60s zeroed by it came back with a sign 1e31 off).
    he = seal_context(1024, 8, 30, 10)
    enc = ulv.TTEncoder(he)
    img = np.random.default_rng(4).uniform(0.9, 1.0, (3, 3, 1))
    image = enc.encode_encrypt(layout((3, 1), (3, 1), (1, 1024, 1024)), img, 3)
    keeping = getattr(enc, make)(layout((2, 1), (2, 1), (1, 1), (1, 1024, 1024)), np.full((2, 2, 1, 1), 250.0), 3)
    out = image.get_convolution(keeping, None, 1, 1)
    windows = np.array([250 * img[r:r + 2, c:c + 2, 0].sum() for r in range(2) for c in range(2)]).reshape(1, 4, 1)
    check(enc, out, windows, 1e-2)
    # Squares of about 9.5e5, copies included, which chain index 1 holds. (At chain index 0 they wrap to values
    # inside the range, every slot alike: no decryption can tell, and keeping them in range is the caller's part.)
    check(enc, out.get_square(), windows ** 2, 1e6 * 1e-5)

    image = enc.encode_encrypt(layout((3, 1), (3, 1), (1, 1024, 1024)), img * 950, 7)
    zeroing = getattr(enc, make)(layout((2, 1), (2, 1), (1, 1), (1, 1024, 1)), np.full((2, 2, 1, 1), 1e-3), 7)
    out = image.get_convolution(zeroing, None, 1, 1)
    centred = enc.encode_encrypt(layout((1, 1), (4, 1), (1, 1024)), np.full((1, 4, 1), 60.004), 6)
    centred.add_scalar(-60.0)
    # Its -60s meet the output's known zeros, whose noise grew with the image's 950s.
    out.multiply(centred)
    conv = np.array([950e-3 * img[r:r + 2, c:c + 2, 0].sum() for r in range(2) for c in range(2)])
    check(enc, out, (conv * 0.004).reshape(1, 4, 1), 1e-3)


@pytest.mark.parametrize("make", ["encode", "encode_encrypt"])
def test_fully_duplicated_filters_keep_a_fresh_images_zeros(make):
    # Filters duplicated over the whole tile, the usual layout, keep an image's unused slots: where those are known
    # zeros the output's are too, where it had marked them unknown and every later sum was refused.
    he = seal_context(1024, 7, 30, 10)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(2)
    img, f = rng.uniform(0, 1, (6, 6, 40)), rng.uniform(-0.3, 0.3, (3, 3, 3))
    image = enc.encode_encrypt(layout((6, 1), (6, 1), (40, 1024)), img, 6)
    out = image.get_convolution(getattr(enc, make)(layout((3, 1), (3, 1), (3, 1), (1, 1024, 1024)),
                                                   f.reshape(3, 3, 3, 1), 6), None, 1, 1)
    expected = np.array([(img[r:r + 3, c:c + 3] * f[:, :, k, None]).sum((0, 1))
                         for r in range(4) for c in range(4) for k in range(3)])
    check(enc, out.get_sum_over_dim(2), expected.sum(1).reshape(1, 48, 1), 1e-3)


@pytest.mark.parametrize("operand", ["filters", "biases"])
@pytest.mark.parametrize("form", ["complex-packed", "not duplicated"])
def test_convolutions_refuse_filters_and_biases_of_other_shapes(operand, form):
    # A complex-packed filter or bias fills half the slots it is said to: half the output came back zero. Over an
    # image of one value per pixel, a filter or bias dim of 40 values, not duplicated, passed as duplicated once and
    # wrote them into slots the output called zeros (sums 1.6e4 and 1.2e5 off).
    he = seal_context(1024, 8, 30, 10)
    enc = ulv.TTEncoder(he)
    n = 40 if form == "complex-packed" else 1
    image = enc.encode_encrypt(layout((3, 1), (3, 1), (n, 1024)), np.full((3, 3, n), 0.5), 7)
    odd, values = ((1, 1024, n, False, False, True), 1) if form == "complex-packed" else ((40, 1024), 40)
    ordinary = (1, 1024, n)
    filters = enc.encode(layout((2, 1), (2, 1), (1, 1), odd if operand == "filters" else ordinary),
                         np.full((2, 2, 1, values if operand == "filters" else 1), 0.25), 7)
    biases = enc.encode(layout((1, 1), (1, 1), (1, 1), odd), np.full((1, 1, 1, values), 0.25), 6) \
        if operand == "biases" else None
    with pytest.raises(ValueError, match="cannot be complex-packed|must be of shape"):
        image.get_convolution(filters, biases, 1, 1)


def test_a_diagonalized_matrix_with_unknown_slots_multiplies_and_says_how_to_clear_it():
    # A diagonalized tensor cannot be masked: clear_unknowns had blamed a missing level at chain index 5 of 6. A
    # product by such a matrix, encrypted again from its plaintext, takes it as it is.
    he = seal_context(512, 6, 30, 10)
    enc = ulv.TTEncoder(he)
    ms = layout((32, 4), (8, 8), (16, 16))
    ms.set_diagonalized(True)
    m = enc.encode_encrypt(ms, np.full((32, 8, 16), 0.25), 5).get_slice(2, 0, 5)
    p, again = ulv.PTileTensor(he), ulv.CTileTensor(he)
    enc.decrypt(p, m)
    enc.encrypt(again, p)
    v = enc.encode_encrypt(layout((32, 32), (5, 16)), np.full((32, 5), 0.5), 5)
    check(enc, v.get_matrix_multiplication(m, 0), np.full((1, 8, 5), 32 * 0.5 * 0.25), 1e-3)
    check(enc, v.get_matrix_multiplication(again, 0), np.full((1, 8, 5), 32 * 0.5 * 0.25), 1e-3)
    before = again.save_to_buffer()
    with pytest.raises(ValueError, match="which a diagonalized tensor cannot take .* encrypt it anew"):
        again.clear_unknowns()
    assert_unchanged(again, before)


def test_a_logistic_regression_step_is_not_refused():
    # A fresh encryption's noise in known zeros, counted through a sigmoid's additions, a duplication and a product
    # by the declared range, had refused the next iteration's product (49324 counted where 7e-4 was held).
    he = seal_context(8192, 12, 30, 10)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(0)
    tiles, n, k, c = ulv.TTShape([16, 64, 8]), 64, 60, 4
    X, w = rng.uniform(-0.25, 0.25, (n, k)), rng.uniform(-0.1, 0.1, (k, c))
    cX = enc.encode_encrypt(tiles.get_with_duplicated_dim(2), X.reshape(n, k, 1), 12)
    z = cX.get_matrix_multiplication(enc.encode_encrypt(tiles.get_with_duplicated_dim(0), w.reshape(1, k, c), 12), 1)
    ulv.TTFunctionEvaluator(he).sigmoid_in_place(z, ulv.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL)
    z.duplicate_over_dim(1)
    g = z.get_multiply_and_sum(cX, 0)
    g.clear_unknowns()
    g.duplicate_over_dim(0)
    cX.set_chain_index(g.get_chain_index())
    r = cX.get_matrix_multiplication(g, 1)
    # The library's degree-3 approximation of the sigmoid.
    sigmoid = lambda v: 0.5 + 0.15012 * v - 0.001593 * v**3
    check(enc, r, (X @ (X.T @ sigmoid(X @ w))).reshape(n, 1, c), 0.005)


def test_a_square_of_a_convolution_of_a_slice_at_chain_index_zero_is_right_or_caught():
    # A sliced batch's dropped 1000s, convolved, leave up to 2830 in unknown slots: a square landing at chain index 0
    # came back 73747 off, as success.
    he = seal_context(1024, 10, 30, 10)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(0)
    img = np.concatenate([rng.uniform(-0.5, 0.5, (3, 3, 16)), rng.choice([-1, 1], (3, 3, 1008)) * 1000.0], axis=2)
    flt = rng.uniform(0.5, 1, (2, 2, 1, 1))
    image = enc.encode_encrypt(ulv.TTShape([1, 1, 1024]), img, 2).get_slice(2, 0, 16)
    filters = enc.encode_encrypt(ulv.TTShape([1, 1, 1, 1024]).get_with_duplicated_dim(3), flt, 2)
    c = image.get_convolution(filters, None, 1, 1)
    expected = np.array([[(img[r:r + 2, q:q + 2, :16] * flt[:, :, 0, :1]).sum((0, 1)) for q in range(2)]
                         for r in range(2)]).reshape(1, 4, 16)
    check(enc, c, expected, tolerance(he, 4))
    c.square()
    right_or_caught(enc, c, expected ** 2, tolerance(he, 4))


def shape_2x256(rows, cols, duplicated=False):
    shape = ulv.TTShape([2, 256])
    shape.set_original_sizes(np.array([rows, cols], dtype=np.int32))
    return shape.get_with_duplicated_dim(0) if duplicated else shape


# Each leaves values of the declared range in unknown unused slots that no used value bounds, then squares or
# multiplies at chain index 1: the product landing at chain index 0 spoiled every slot, as success.
LEFT_IN_UNKNOWN_SLOTS = {
    # 1 and 2 beside a dropped 1000 and 300: -950 and -1355.
    "a slice": lambda enc, ci: enc.encode_encrypt(shape_2x256(2, 2), np.array([[1.0, 2.0], [1000.0, 300.0]]),
                                                  ci).get_slice(0, 0, 1),
    # A tracked scalar of 0.5 stood in for the dropped values' bound.
    "a slice after add_scalar": lambda enc, ci: with_scalar(enc.encode_encrypt(
        shape_2x256(2, 2), np.array([[0.5, 1.5], [1000.0, 300.0]]), ci)).get_slice(0, 0, 1),
    # -999 plus a duplicated 1000 leaves 1000 in the unused row: 14813.9 for 1.
    "a duplicated operand": lambda enc, ci: enc.encode_encrypt(shape_2x256(1, 2), np.array([[-999.0, -998.0]]),
                                                               ci).get_add(enc.encode_encrypt(
        shape_2x256(1, 2, True), np.array([[1000.0, 1000.0]]), ci)),
    "a pseudo rotation": lambda enc, ci: enc.encode_encrypt(
        shape_2x256(1, 3), np.array([[1000.0, 1.0, 2.0]]), ci).get_pseudo_rotate_along_dim(1, 1),
}


def with_scalar(t):
    t.add_scalar(0.5)
    return t


@pytest.mark.parametrize("source", LEFT_IN_UNKNOWN_SLOTS)
@pytest.mark.parametrize("product", ["square", "multiply"])
def test_products_of_declared_values_left_in_unknown_slots_at_chain_index_0_are_right_or_caught(source, product):
    # Their products pass what chain index 0 holds: the product runs (the server does not know the values), and its
    # decryption raises or is right. Cleared a level higher, as the README asks, the product is right.
    he = seal_context(512, 2, 40, 10)
    enc = ulv.TTEncoder(he)
    make = LEFT_IN_UNKNOWN_SLOTS[source]
    s = make(enc, 1)
    expected = enc.decrypt_decode_double(s)
    s.square() if product == "square" else s.multiply(make(enc, 1))
    assert s.get_chain_index() == 0
    right_or_caught(enc, s, expected ** 2, 1e-3)
    s = make(enc, 2)
    s.clear_unknowns()
    if product == "square":
        s.square()
    else:
        other = make(enc, 2)
        other.clear_unknowns()
        s.multiply(other)
    check(enc, s, expected ** 2, 1e-3)


def test_declared_values_left_in_unknown_slots_add_at_chain_index_0():
    # Within the declared range they fit chain index 0: the addition was refused once, the dropped values bounded
    # by twice what chain index 0 holds.
    he = seal_context(512, 2, 30, 10)
    enc = ulv.TTEncoder(he)
    s = LEFT_IN_UNKNOWN_SLOTS["a slice"](enc, 0)
    s.add(enc.encode_encrypt(shape_2x256(1, 2), np.array([[3.0, 4.0]]), 0))
    check(enc, s, np.array([[4.0, 6.0]]), 1e-3)
    # Two of them pass it, reloaded or decrypted into a plaintext alike: saved and reloaded, a slice added to itself
    # twice gave -2056 for -8 as success. Right or caught at decryption.
    loaded = ulv.CTileTensor(he)
    loaded.load_from_buffer(LEFT_IN_UNKNOWN_SLOTS["a slice"](enc, 0).save_to_buffer())
    plain = ulv.PTileTensor(he)
    enc.decrypt(plain, LEFT_IN_UNKNOWN_SLOTS["a slice"](enc, 0))
    for add in (lambda t: t.add(LEFT_IN_UNKNOWN_SLOTS["a slice"](enc, 0)), lambda t: t.add(loaded),
                lambda t: t.add_plain(plain)):
        t = ulv.CTileTensor(s)
        add(t)
        right_or_caught(enc, t, np.array([[5.0, 8.0]]), 1e-3)
    loaded.add(loaded)
    right_or_caught(enc, loaded, np.array([[2.0, 4.0]]), 1e-3)


def test_a_complex_packed_square_is_refused_for_its_packing_first():
    # With unknown slots at chain index 1 it was refused for them, and clear_unknowns would not have helped.
    he = seal_context(512, 2, 30, 10)
    enc = ulv.TTEncoder(he)
    shape = ulv.TTShape()
    shape.add_dim(ulv.TTDim(2, 2))
    shape.add_dim(ulv.TTDim(512, 256, is_complex_packed=True))
    s = enc.encode_encrypt(shape, np.vstack([np.linspace(-2, 2, 512), np.full(512, 500.0)]), 1).get_slice(0, 0, 1)
    with pytest.raises(ValueError, match=r"square\(\) failed: the tile tensor is complex packed"):
        s.square()


def test_multiplying_by_one_takes_no_chain_index():
    # At chain index 0 it was refused for want of a level, where 2 and -1 multiplied exactly.
    he = seal_context(512, 2, 30, 10)
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(shape_2x256(1, 256), np.full((1, 256), 300.0), 0)
    t.multiply_scalar(1.0)
    assert t.get_chain_index() == 0
    check(enc, t, np.full((1, 256), 300.0), 1e-3)


PRODUCTS_OF_A_SUM_BY_OTHERS = {
    "by a broadcast row": lambda he, enc, t, w: t.get_multiply(w),
    "of a broadcast row by it": lambda he, enc, t, w: w.get_multiply(t),
    "raw, then rescaled": lambda he, enc, t, w: _returning(t.get_multiply_raw(w),
                                                           lambda r: r.relinearize_and_rescale()),
    "after a reorder": lambda he, enc, t, w: reordered(t).get_square(),
    "after a decryption and encryption": lambda he, enc, t, w: reencrypted(he, enc, t).get_square(),
}


def reordered(t):
    u = ulv.CTileTensor(t)
    u.add_dim(0)
    layout = ulv.TTShape()
    layout.add_dim(-1, 1, 1, False, True)
    layout.add_dim(-1, 2)
    layout.add_dim(-1, 256)
    return ulv.TTRemapOps.get_reorder_dims_and_modify_tile_layout(u, [0, 1, 2], layout)


def reencrypted(he, enc, t):
    p = ulv.PTileTensor(he)
    enc.decrypt(p, t)
    c = ulv.CTileTensor(he)
    enc.encrypt(c, p)
    c.set_chain_index(1)
    return c


@pytest.mark.parametrize("product", sorted(PRODUCTS_OF_A_SUM_BY_OTHERS))
def test_products_of_a_sum_by_other_tensors_at_chain_index_0_are_right_or_caught(product):
    # A duplicated factor multiplies every unknown slot, and reorders and re-encryptions keep what those slots hold:
    # each product lands at chain index 0 past what it holds (it gave 30320 for 128, as success), and its
    # decryption raises or is right. A product by hand, rescaled by hand, too.
    he, enc, x, t = window_sums_at_chain_index_one()
    w = enc.encode_encrypt(ulv.TTShape([2, 256]).get_with_duplicated_dim(1), np.array([[1.0], [2.0]]), 1)
    factor = np.array([[1.0], [2.0]]) if product in ("by a broadcast row", "of a broadcast row by it",
                                                     "raw, then rescaled") else x.sum(axis=1, keepdims=True)
    try:
        res = PRODUCTS_OF_A_SUM_BY_OTHERS[product](he, enc, t, w)
    except ValueError as refused:
        # The encryption of the decrypted tensor is refused, its unknown slots holding values past the range.
        assert product == "after a decryption and encryption", refused
        assert "outside the range the context holds" in str(refused)
        return
    assert res.get_chain_index() == 0
    right_or_caught(enc, res, x.sum(axis=1, keepdims=True) * factor, tolerance(he, 256 * 150 * 256 * 150))


def test_a_sum_rescaled_by_hand_to_chain_index_zero_is_right_or_caught():
    he, enc, x, t = window_sums_at_chain_index_one()
    t.multiply_scalar_raw(0.5)
    t.rescale()
    assert t.get_chain_index() == 0
    right_or_caught(enc, t, 0.5 * x.sum(axis=1, keepdims=True), tolerance(he, 256 * 150))


@pytest.mark.parametrize("tiles, sizes, offset, summed", [
    ([16, 32], [16, 20], 5, 1), ([16, 32], [16, 20], -3, 1),
    # Rotating a whole tile moves the first row's values into the unused last row, outside the rotated dim.
    ([4, 128], [3, 128], 5, 0)])
def test_a_pseudo_rotation_marks_the_slots_it_fills_unknown(tiles, sizes, offset, summed):
    he = seal_context(*CONTEXTS[0])
    enc = ulv.TTEncoder(he)
    shape = ulv.TTShape(tiles)
    shape.set_original_sizes(np.array(sizes, dtype=np.int32))
    c = np.random.default_rng(2).uniform(-1, 1, sizes)
    t = enc.encode_encrypt(shape, c)
    t.pseudo_rotate_along_dim(1, offset)
    rotated = enc.decrypt_decode_double(t)
    # No sum admits a dim whose unused slots are unknown: it clears them first, one chain index.
    start = t.get_chain_index()
    t.sum_over_dim(summed)
    assert t.get_chain_index() == start - 1
    check(enc, t, rotated.sum(axis=summed, keepdims=True), tolerance(he, max(sizes)))


@pytest.mark.parametrize("value", [0.5, 3.99, 4.0])
def test_a_matrix_product_landing_at_chain_index_zero_is_right_within_what_it_holds(value):
    # The products land at chain index 0, which holds values below 2^I: a sum over 256 of them adds up to 256 times
    # the largest (README), which fits for products below 4; from 4 on it is right or caught at decryption.
    params = CONTEXTS[0]
    he = seal_context(*params)
    enc = ulv.TTEncoder(he)
    a = np.full((2, 256), value)
    t = enc.encode_encrypt(ulv.TTShape([2, 256]), a, 1)
    v = enc.encode_encrypt(ulv.TTShape([2, 256]).get_with_duplicated_dim(0), np.ones((1, 256)), 1)
    pv = enc.encode(v.get_shape(), np.ones((1, 256)), 1)
    expected = a.sum(axis=1, keepdims=True)
    verify = right_or_caught if 256 * value >= declared_range(params) else check
    verify(enc, t.get_matrix_multiplication(v, 1), expected, tolerance(he, 256 * value))
    verify(enc, pv.get_multiply_and_sum(t, 1), expected, tolerance(he, 256 * value))
    u = enc.encode_encrypt(ulv.TTShape([2, 256]), a, 1)
    v.multiply_and_sum_to(u, 1)
    assert u.get_chain_index() == 0
    verify(enc, u, expected, tolerance(he, 256 * value))


def test_a_scalar_in_the_unused_slots_squared_at_chain_index_zero_is_right_or_caught():
    # 40.25 - 40 squares to 0.0625, but the unused slots hold -40, whose square passes what chain index 0 holds at
    # 10 integer bits and spoilt every slot (-2047 for 0.0625, as success): the key holder's decryption catches it.
    # Kept out of the unused slots, or small, the scalar squares right.
    he = seal_context(*CONTEXTS[0])
    enc = ulv.TTEncoder(he)
    shape = ulv.TTShape([4, 128])
    shape.set_original_sizes(np.array([3, 100], dtype=np.int32))
    x = np.full((3, 100), 40.25)
    t = enc.encode_encrypt(shape, x, 1)
    t.add_scalar(-40)
    t.square()
    right_or_caught(enc, t, np.full((3, 100), 0.0625), tolerance(he, 1))
    kept = enc.encode_encrypt(shape, x, 1)
    kept.add_scalar(-40, True)
    check(enc, kept.get_square(), np.full((3, 100), 0.0625), tolerance(he, 1))
    small = enc.encode_encrypt(shape, x - 40, 1)
    small.add_scalar(0.5)
    check(enc, small.get_square(), np.full((3, 100), 0.5625), tolerance(he, 1))


PLAIN_ADDITIONS_OF_UNKNOWNS = {
    "add_plain": lambda c, p: c.add_plain(p),
    "sub_plain": lambda c, p: c.sub_plain(p),
    "add_to": lambda c, p: p.add_to(c),
    "sub_from": lambda c, p: p.sub_from(c),
}


@pytest.mark.parametrize("addition", sorted(PLAIN_ADDITIONS_OF_UNKNOWNS))
def test_a_plaintext_with_unknown_slots_added_then_squared_is_right_or_caught(addition):
    # A decrypted sum carries its window sums (19200 here) in unknown slots: added to a ciphertext they spoilt a
    # square at chain index 0, as success. The key holder's decryption catches it; cleared, the sum is right.
    he, enc, x, t = window_sums_at_chain_index_one()
    p = ulv.PTileTensor(he)
    enc.decrypt(p, t)
    shape = ulv.TTShape([2, 256])
    shape.set_original_sizes(np.array([2, 1], dtype=np.int32))
    c = enc.encode_encrypt(shape, np.full((2, 1), 0.5), 1)
    PLAIN_ADDITIONS_OF_UNKNOWNS[addition](c, p)
    expected = 0.5 + (-1 if "sub" in addition else 1) * x.sum(axis=1, keepdims=True)
    right_or_caught(enc, c.get_square(), expected ** 2, tolerance(he, (256 * 150) ** 2))
    c.clear_unknowns()
    check(enc, c, expected, tolerance(he, 256 * 150))


STEP_FUNCTIONS = {
    "compare over a range of 2": lambda fe, a, b: fe.compare(a, b, 2, 2, 2.0),
    "binary sign over a range of 2": lambda fe, a, b: (fe.sign_in_place(a.get_sub(b), 2, 2, 2.0, True)),
    "power 0": lambda fe, a, b: fe.pow_in_place(a, 0),
}


@pytest.mark.parametrize("function", sorted(STEP_FUNCTIONS))
def test_functions_that_fill_the_unused_slots_mark_them_unknown(function):
    # The step takes an unused slot's 0 to 0.5, and x^0 takes it to 1: a sum over the dim then added them.
    he = seal_context(512, 16, 30, 8)
    enc, fe = ulv.TTEncoder(he), ulv.TTFunctionEvaluator(he)
    shape = ulv.TTShape([4, 128])
    shape.set_original_sizes(np.array([3, 5], dtype=np.int32))
    rng = np.random.default_rng(5)
    # Differences of 1 from ties, which the step approximates within its resolution.
    x = rng.uniform(-0.4, 0.4, (3, 5))
    y = x + rng.choice([-1.0, 1.0], (3, 5))
    a, b = enc.encode_encrypt(shape, x), enc.encode_encrypt(shape, y)
    if function == "binary sign over a range of 2":
        out = a.get_sub(b)
        fe.sign_in_place(out, 2, 2, 2.0, True)
        expected = (x > y).astype(float)
    elif function == "power 0":
        out = a
        fe.pow_in_place(out, 0)
        expected = np.ones((3, 5))
    else:
        out = STEP_FUNCTIONS[function](fe, a, b)
        expected = (x > y).astype(float)
    out.clear_unknowns()
    out.sum_over_dim(0)
    check(enc, out, expected.sum(axis=0, keepdims=True), 0.05)


def test_a_scalar_product_after_a_sum_zeroes_its_window_sums_at_chain_index_one():
    # The mask that applies the factor zeroes the unknown slots: the window sums never reach chain index 0.
    for factor in (3.0, 0.5):
        he, enc, x, t = window_sums_at_chain_index_one()
        t.multiply_scalar(factor)
        check(enc, t, factor * x.sum(axis=1, keepdims=True), tolerance(he, 256 * 150) * 4)


def sliced_with_large_dropped_rows():
    # Rows 4 to 6 of ten, whose dropped row 7 holds 900: within the declared range, far outside a sign's domain.
    he = seal_context(512, 20, 30, 10)
    enc, fe = ulv.TTEncoder(he), ulv.TTFunctionEvaluator(he)
    shape = ulv.TTShape([4, 128])
    shape.set_original_sizes(np.array([10, 128], dtype=np.int32))
    x = np.random.default_rng(2).uniform(-0.5, 0.5, (10, 128))
    x[7] = 900.0
    return he, enc, fe, x, enc.encode_encrypt(shape, x, 20).get_slice(0, 4, 3)


FUNCTIONS_OF_A_SLICE = {
    "sign": (lambda he, enc, fe, a: (fe.sign_in_place(a, 2, 2), a)[1], np.sign),
    "compare": (lambda he, enc, fe, a: fe.compare(a, enc.encode_encrypt(zeros_like_slice(a), np.zeros((3, 128)), 20),
                                                  2, 2, 1.0), lambda v: (v > 0).astype(float)),
}


def zeros_like_slice(a):
    shape = ulv.TTShape([4, 128])
    shape.set_original_sizes(np.array([3, 128], dtype=np.int32))
    return shape


@pytest.mark.parametrize("function", sorted(FUNCTIONS_OF_A_SLICE))
def test_functions_of_a_slice_cleared_first_match_numpy(function):
    # The dropped rows' 900 went through the sign's polynomials to 1e76 and spoilt every slot: past the sign's
    # domain, they are the caller's to clear first (README).
    he, enc, fe, x, a = sliced_with_large_dropped_rows()
    call, clear = FUNCTIONS_OF_A_SLICE[function]
    a.clear_unknowns()
    got = enc.decrypt_decode_double(call(he, enc, fe, a))
    kept = x[4:7]
    resolved = np.abs(kept) >= 0.022
    assert np.max(np.abs(got - clear(kept))[resolved]) < 0.01


def test_an_inverse_landing_at_chain_index_zero_keeps_its_unused_slots_in_range():
    # The unused zeros took the approximation of 1/0 (1365 at 10 bits), which chain index 0 cannot hold.
    he = seal_context(512, 30, 30, 10)
    enc, fe = ulv.TTEncoder(he), ulv.TTFunctionEvaluator(he)
    shape = ulv.TTShape([2, 256])
    shape.set_original_sizes(np.array([2, 5], dtype=np.int32))
    x = np.random.default_rng(1).uniform(0.5, 1.0, (2, 5))
    r = fe.inverse_positive(enc.encode_encrypt(shape, x, 12), 0.5, 1.0, 10)
    assert r.get_chain_index() == 0
    check(enc, r, 1 / x, 1e-4)


def test_additions_that_take_the_unknown_slots_past_chain_index_zero_are_right_or_caught():
    # The used values stay at 100, but the unknown slots gain 400 each time: -1948 for 100, as success, once they
    # passed what chain index 0 holds. The key holder's decryption catches it; kept out of them, the scalar is right.
    he = seal_context(512, 4, 30, 10)
    enc = ulv.TTEncoder(he)
    shape = ulv.TTShape([2, 256])
    shape.set_original_sizes(np.array([2, 5], dtype=np.int32))
    c400 = enc.encode_encrypt(shape, np.full((2, 5), 400.0), 0)
    z = enc.encode_encrypt(shape, np.full((2, 5), -300.0), 0)
    z.add_scalar(400.0)
    z.sub(c400)
    # 800 there is within what chain index 0 holds, 2^10.
    z.add_scalar(400.0)
    check(enc, z, np.full((2, 5), 100.0), tolerance(he, 800))
    right_or_caught(enc, z.get_add_scalar(400.0), np.full((2, 5), 500.0), tolerance(he, 1200))
    z.add_scalar(400.0, True)
    check(enc, z, np.full((2, 5), 500.0), tolerance(he, 800))


def test_a_product_keeping_a_plaintexts_unknown_slots_is_right_or_caught():
    # A factor duplicated over the plaintext's unknown slots multiplies in what they hold (400 there), past what
    # chain index 0 holds: -2045 for 3, as success. The key holder's decryption catches it.
    he = seal_context(512, 4, 30, 10)
    enc = ulv.TTEncoder(he)
    shape = ulv.TTShape([2, 256])
    shape.set_original_sizes(np.array([2, 5], dtype=np.int32))
    c = enc.encode_encrypt(shape, np.full((2, 5), -399.0), 2)
    c.add_scalar(400.0)
    p = ulv.PTileTensor(he)
    enc.decrypt(p, c)
    p.set_chain_index(1)
    duplicated = ulv.TTShape([2, 256]).get_with_duplicated_dim(1)
    duplicated.set_original_sizes(np.array([2, 1], dtype=np.int32))
    d = enc.encode_encrypt(duplicated, np.full((2, 1), 3.0), 1)
    for call in (lambda: d.get_multiply_plain(p), lambda: p.get_multiply(d), lambda: d.multiply_plain(p) or d):
        res = call()
        assert res.get_chain_index() == 0
        right_or_caught(enc, res, np.full((2, 5), 3.0), tolerance(he, 1200))


@examples(25, 150)
@given(rows=st.integers(2, 64), cols=st.sampled_from([1, 3, 8]), mean=st.floats(-100, 100),
       std=st.floats(0.01, 3), seed=st.integers(0, 2 ** 16))
# Mean 100: the centred tensor's unused rows hold -100, squared 1e4.
@example(rows=50, cols=8, mean=100.0, std=1.0, seed=0)
def test_variance_over_rows_that_do_not_fill_their_tile(rows, cols, mean, std, seed):
    # Every such variance runs on a depth-4 chain: the broadcast mean leaves its partial sums in the unused rows,
    # squared there; the last sum clears its dim's unknown slots first (the level the README's depth rule counts)
    # and, at chain index 0, adds values the factor of 1/n scaled.
    he = seal_context(512, 4, 40, 10)
    enc = ulv.TTEncoder(he)
    x = np.random.default_rng(seed).normal(mean, std, (rows, cols))
    t = enc.encode_encrypt(ulv.TTShape([64, 8]), x)
    m = t.get_multiply_scalar(1 / rows)
    m.sum_over_dim(0)
    d = t.get_sub(m)
    d.square()
    d.multiply_scalar(1 / rows)
    d.sum_over_dim(0)
    centred = (x - x.mean(0)) ** 2
    check(enc, d, x.var(axis=0, keepdims=True), 128 * 3 * 512 * 2.0 ** -40 * max(1.0, centred.max(), mean ** 2))


@functools.lru_cache(maxsize=None)
def standardised(name):
    from sklearn import datasets
    from sklearn.preprocessing import StandardScaler

    return StandardScaler().fit_transform(getattr(datasets, f"load_{name}")().data)


@examples(6, 60)
@given(name=st.sampled_from(["breast_cancer", "wine", "diabetes"]), rows=st.integers(3, 512),
       cols=st.sampled_from([3, 5, 7]), seed=st.integers(0, 2 ** 16))
# Rows that do not fill their tile: the centred square was refused, its unused rows counted at the declared range.
@example(name="breast_cancer", rows=500, cols=7, seed=0)
def test_mean_variance_and_a_centred_product_of_standardised_data(name, rows, cols, seed):
    # Standardised data sets, as users bring them, over rows and columns that do not fill a 4096-slot tile: the mean
    # and variance over the rows (README's ordinary pipeline) and a centred product with weights, summed. Every value
    # and every sum here stays far inside the 10 integer bits at every chain index (the largest is computed below),
    # so each step must run.
    he = seal_context(4096, 4, 40, 10)
    # The README's bound: 128 times a fresh encryption's error (3 S 2^-f), times the magnitudes multiplied or summed.
    within = lambda magnitude: 128 * 3 * 4096 * 2.0 ** -40 * max(1.0, magnitude)
    enc = ulv.TTEncoder(he)
    rng = np.random.default_rng(seed)
    data = standardised(name)
    picked = rng.choice(len(data), min(rows, len(data)), replace=False)
    x = data[picked][:, rng.choice(data.shape[1], cols, replace=False)]
    n = len(x)
    w = rng.uniform(-1, 1, (1, cols))
    centred = x - x.mean(0)
    reach = max(np.abs(x).max(), (centred ** 2).max(), np.abs(centred * w).sum(1).max(), np.abs(x).sum(0).max() / n)
    assert reach < 2.0 ** 9
    shape = ulv.TTShape([512, 8])
    t = enc.encode_encrypt(shape, x)
    m = t.get_multiply_scalar(1 / n)
    m.sum_over_dim(0)
    check(enc, m, x.mean(0, keepdims=True), within(np.abs(x).max()))
    d = t.get_sub(m)
    product = d.get_multiply(enc.encode_encrypt(shape.get_with_duplicated_dim(0), w, d.get_chain_index()))
    product.sum_over_dim(1)
    check(enc, product, (centred * w).sum(1, keepdims=True), within(cols * np.abs(centred).max()))
    d.square()
    d.multiply_scalar(1 / n)
    d.sum_over_dim(0)
    check(enc, d, x.var(0, keepdims=True), within((centred ** 2).max()))
