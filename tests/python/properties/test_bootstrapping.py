"""Differential properties of bootstrapping on SEAL_CKKS against numpy.

What CTile.bootstrap promises: every input inside the context's declared range, |x| < 2^integer bits, comes back
from the bootstrapping minimum (chain index 1) or above with an absolute error within
HeContext.get_bootstrap_error_bound(): about 2^-20 or less (at narrow scales about 2^-(fractional bits - 14)) for
values spread over their slots, up to about 2^(3I - 81) for few-valued tiles near 2^I; from chain index 0 values below 2^(integer bits - 9) do as well, given
to bootstrap_bounded, where that index does not hold the declared range (bootstrap refuses it there). Real data returns its real parts so whatever imaginary part it carries; complex
data (holds_complex_data) returns both parts. With the secret key an input it cannot hold raises before any work
and leaves the tile as it was.
"""
import re

import numpy as np
import pytest
from hypothesis import assume, example, given, settings
from hypothesis import strategies as st

import _pyulvarix_cppwrappers as ulv
from .conftest import seal_context

SLOTS = 512
DEPTH = 24

# (fractional bits, integer bits): two passes with the input boost (42/18, 40/20), two passes without it
# (50/10: q0 only 2^10 above the scale), one pass (40/1: at most one integer bit) and a narrow scale (30/10).
SPLITS = [(42, 18), (40, 20), (50, 10), (40, 1), (30, 10)]


def context(split):
    frac, integer = split
    return seal_context(SLOTS, DEPTH, frac, integer, bootstrappable=True)


def tolerance(split):
    """The documented error, about 2^-20 absolute, or 2^-(fractional bits - 14) at narrow scales: twice that."""
    frac, _ = split
    return 2.0 * max(2.0**-20, 2.0 ** -(frac - 14))


# Shapes of data where faults live: spread over the whole range, at its edges, constants, zeros, one large slot
# among small ones, values near 1.
SHAPES = ["uniform", "edges", "constant", "zeros", "one_large", "near_one"]


def draw_values(data, bound, shape):
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1), label="seed"))
    below = np.nextafter(bound, 0) * (1 - 2.0**-30)
    if shape == "uniform":
        return rng.uniform(-below, below, SLOTS)
    if shape == "edges":
        return rng.choice([-below, below, -bound / 2, bound / 2, 0.0], SLOTS)
    if shape == "constant":
        return np.full(SLOTS, data.draw(st.sampled_from([below, -below, 1.0, -1.0, 2.0**-20]), label="constant"))
    if shape == "zeros":
        return np.zeros(SLOTS)
    if shape == "one_large":
        values = rng.uniform(-1, 1, SLOTS) * min(1.0, bound)
        values[rng.integers(SLOTS)] = below * rng.choice([-1, 1])
        return values
    return rng.uniform(-1, 1, SLOTS) * min(1.0, bound)


def encrypt_parts(enc, z, chain_index):
    """z encrypted as the sum of its real and its imaginary part, each encrypted alone: the encoder bounds a complex
    value by its modulus, while a bootstrap takes each part up to the declared range (a sum gets there)."""
    c = enc.encode_encrypt(np.real(z).astype(float), chain_index)
    if np.any(np.imag(z)):
        c.add(enc.encode_encrypt(1j * np.imag(z), chain_index))
    return c


def chain_index_of(data, he, level):
    """The bootstrapping minimum, the top, or any chain index between them."""
    low, top = he.get_min_chain_index_for_bootstrapping(), he.get_top_chain_index()
    if level == "drawn" and data is not None:
        return data.draw(st.integers(low, top), label="chain_index")
    return top if level == "top" else low


def decrypted(enc, c):
    return np.array(enc.decrypt_decode_complex(c))


def bootstrap_and_compare(he, enc, c, expected, atol, compare_imaginary, bound_bits=-1):
    """Bootstraps c (over the declared range, or within 2^bound_bits), which must be taken: the result is within
    atol of expected (real parts, and imaginary ones if asked), at the chain index bootstrapping documents."""
    if bound_bits < 0:
        c.bootstrap()
    else:
        c.bootstrap_bounded(bound_bits)
    assert c.get_chain_index() == he.get_chain_index_after_bootstrapping()
    got = decrypted(enc, c)
    np.testing.assert_allclose(got.real, expected.real, rtol=0, atol=atol)
    if compare_imaginary:
        np.testing.assert_allclose(got.imag, expected.imag, rtol=0, atol=atol)


@settings(max_examples=6)
@given(data=st.data(), split=st.sampled_from(SPLITS), shape=st.sampled_from(SHAPES),
       imaginary=st.sampled_from([0.0, 1e-9, 1e-4, 2.0**-8, 0.5]), level=st.sampled_from(["min", "top", "drawn"]))
# A real bootstrap folded small imaginary parts into every real value (zeros included): 1.8e-4 for 1e-4.
@example(split=(42, 18), shape="uniform", imaginary=1e-4, level="min", data=None)
@example(split=(40, 20), shape="zeros", imaginary=1e-4, level="min", data=None)
@example(split=(50, 10), shape="uniform", imaginary=1e-4, level="min", data=None)
@example(split=(40, 1), shape="near_one", imaginary=1e-4, level="top", data=None)
def test_real_data_returns_its_real_parts(data, split, shape, imaginary, level):
    he = context(split)
    enc = ulv.Encoder(he)
    bound = 2.0 ** split[1]
    values = draw_values(data, bound, shape) if data is not None else \
        np.random.default_rng(1).uniform(-1, 1, SLOTS) * min(bound, 2.0**13) * (shape != "zeros")
    signs = np.random.default_rng(3).choice([-1.0, 1.0], SLOTS)
    z = values + 1j * min(imaginary, bound / 2) * signs
    chain_index = chain_index_of(data, he, level)
    c = encrypt_parts(enc, z, chain_index)
    c.holds_complex_data = False
    # Inside the declared range from the minimum up: never refused.
    bootstrap_and_compare(he, enc, c, z, tolerance(split), compare_imaginary=False)


@given(data=st.data(), split=st.sampled_from(SPLITS), shape=st.sampled_from(SHAPES),
       level=st.sampled_from(["min", "top", "drawn"]))
def test_complex_data_returns_both_parts(data, split, shape, level):
    # Marked complex (holds_complex_data), under the context's configuration for real data: both parts come
    # back, each over the whole declared range.
    he = context(split)
    enc = ulv.Encoder(he)
    bound = 2.0 ** split[1]
    z = draw_values(data, bound, shape) + 1j * draw_values(data, bound, data.draw(st.sampled_from(SHAPES)))
    chain_index = chain_index_of(data, he, level)
    c = encrypt_parts(enc, z, chain_index)
    assert c.holds_complex_data or not np.any(z.imag)
    c.holds_complex_data = True
    bootstrap_and_compare(he, enc, c, z, tolerance(split), compare_imaginary=True)
    assert c.holds_complex_data


def holds_range_at_chain_index_0(split):
    """A first prime 12 bits above the declared bound: fewer than 10 integer bits, within a 60-bit prime (README)."""
    frac, integer = split
    return integer < 10 and frac + integer + 12 <= 60


@given(data=st.data(), split=st.sampled_from(SPLITS), shape=st.sampled_from(SHAPES),
       imaginary=st.sampled_from([0.0, 1e-4, 1.0]))
def test_from_chain_index_0(data, split, shape, imaginary):
    # Below the bootstrapping minimum no level is left to scale the values down. Where the first prime leaves
    # chain index 0 the declared range, bootstrap takes it there; elsewhere bootstrap refuses a tile there before
    # any work, naming the bound that index holds (2^(integer bits - 9) at least), and bootstrap_bounded takes
    # values below that.
    he = context(split)
    enc = ulv.Encoder(he)
    integer = split[1]
    bound_bits = integer if holds_range_at_chain_index_0(split) else integer - 9
    bound = 2.0 ** bound_bits
    values = draw_values(data, bound, shape)
    z = values + 1j * min(imaginary, bound / 2) * np.random.default_rng(5).choice([-1.0, 1.0], SLOTS)
    c = enc.encode_encrypt(z, 0)
    c.holds_complex_data = False
    if bound_bits == integer:
        bootstrap_and_compare(he, enc, c, z, tolerance(split), compare_imaginary=False)
        return
    before = decrypted(enc, c)
    with pytest.raises(RuntimeError, match="^Cannot bootstrap at chain index 0 .* below 2\\^(\\d+) only") as refused:
        c.bootstrap()
    assert int(re.search(r"below 2\^(\d+) only", str(refused.value)).group(1)) >= bound_bits
    np.testing.assert_array_equal(decrypted(enc, c), before)
    bootstrap_and_compare(he, enc, c, z, tolerance(split), compare_imaginary=False, bound_bits=bound_bits)


@given(data=st.data(), split=st.sampled_from(SPLITS), past=st.sampled_from([1.0, 1.01, 2.0, 2.0**10]),
       part=st.sampled_from(["real", "imaginary"]), chain=st.sampled_from(["min", "zero"]))
# The case that showed a value drawn near 1 could pull the offending slot back inside the range.
@example(split=(42, 18), past=1.0, part="real", chain="min", data=None)
def test_outside_the_declared_range_is_refused(data, split, past, part, chain):
    # With the secret key, a slot at or past 2^integer bits (in either part) raises before any work and leaves
    # the tile as it was, from the minimum and from chain index 0.
    he = context(split)
    enc = ulv.Encoder(he)
    frac, integer = split
    limit = 2.0 ** integer
    # Past the bound by more than the noise a narrow scale carries (which the refusal lets through).
    offending = limit * past + 2.0 ** (20 - frac) + limit * 2.0**-20
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1), label="seed") if data else 0)
    z = rng.uniform(-1, 1, SLOTS).astype(complex)
    slot = int(rng.integers(SLOTS))
    z[slot] = offending * (1 if part == "real" else 1j) * rng.choice([1, -1])
    if chain == "zero":
        # A constant spreads into one coefficient as large as the slots.
        z[:] = z[slot]
    chain_index = he.get_min_chain_index_for_bootstrapping() if chain == "min" else 0
    try:
        c = enc.encode_encrypt(z, chain_index)
    except ValueError:
        # Too large for the modulus of chain index 0: refused at encoding already, the right outcome too.
        return
    before = decrypted(enc, c)
    # From chain index 0 a chain whose first prime leaves no room for the range there refuses before looking.
    with pytest.raises(RuntimeError, match="outside the|^Cannot bootstrap at chain index 0"):
        c.bootstrap()
    assert c.get_chain_index() == chain_index
    np.testing.assert_array_equal(decrypted(enc, c), before)


@given(data=st.data(), split=st.sampled_from(SPLITS), shape=st.sampled_from(SHAPES),
       imaginary=st.sampled_from([0.0, 1e-4]), level=st.sampled_from(["min", "zero", "top"]))
def test_bounded_bootstrap(data, split, shape, imaginary, level):
    # Values the caller bounds by |x| < 2^b below the declared range take fewer passes with the precision of a
    # full bootstrap; a value past the bound is refused with the tile as it was.
    he = context(split)
    enc = ulv.Encoder(he)
    integer = split[1]
    bound_bits = data.draw(st.integers(min(0, integer - 1), max(0, integer - 1)), label="bound_bits")
    low = he.get_min_chain_index_for_bootstrapping()
    chain_index = {"min": low, "zero": 0, "top": he.get_top_chain_index()}[level]
    z = draw_values(data, 2.0**bound_bits, shape) + 1j * imaginary * np.random.default_rng(7).choice([-1.0, 1.0], SLOTS)
    c = enc.encode_encrypt(z, chain_index)
    c.holds_complex_data = False
    if level == "zero" and not holds_range_at_chain_index_0(split) and bound_bits > integer - 9:
        # Past what chain index 0 holds: refused before any work, whatever the values.
        before = decrypted(enc, c)
        with pytest.raises(RuntimeError, match=f"^Cannot bootstrap at chain index 0 .*2\\^{bound_bits} \\(the bound"):
            c.bootstrap_bounded(bound_bits)
        np.testing.assert_array_equal(decrypted(enc, c), before)
        return
    c.bootstrap_bounded(bound_bits)
    assert c.get_chain_index() == he.get_chain_index_after_bootstrapping()
    np.testing.assert_allclose(decrypted(enc, c).real, z.real, rtol=0, atol=tolerance(split))
    if bound_bits < integer:
        past = z.copy()
        past[data.draw(st.integers(0, SLOTS - 1), label="slot")] = 2.0 ** bound_bits * 1.5
        c = enc.encode_encrypt(past, low)
        before = decrypted(enc, c)
        with pytest.raises(RuntimeError, match="outside the bound"):
            c.bootstrap_bounded(bound_bits)
        assert c.get_chain_index() == low
        np.testing.assert_array_equal(decrypted(enc, c), before)


@pytest.mark.parametrize("split", [(34, 20), (30, 20)])
@pytest.mark.parametrize("complex_data", [False, True])
def test_wide_values_one_level_above_the_minimum(split, complex_data):
    # From chain index 2 the second pass's residual was formed after a drop of one level, whose rounding cost
    # 2^-37 of a value: 2^-16 at 2^20 on 34-bit primes, 2^-11 on 30-bit ones.
    he = context(split)
    enc = ulv.Encoder(he)
    rng = np.random.default_rng(11)
    bound = 2.0 ** split[1] * (1 - 2.0**-20)
    z = rng.uniform(-bound, bound, SLOTS) + 1j * (rng.uniform(-bound, bound, SLOTS) if complex_data else 0)
    for chain_index in (2, 3):
        c = encrypt_parts(enc, z, chain_index)
        c.holds_complex_data = complex_data
        bootstrap_and_compare(he, enc, c, z, tolerance(split), compare_imaginary=complex_data)


@settings(max_examples=4)
@given(frac=st.integers(20, 40), integer=st.integers(0, 39), shape=st.sampled_from(["uniform", "edges"]),
       seed=st.integers(0, 2**32 - 1))
@example(frac=20, integer=20, shape="uniform", seed=0)
@example(frac=20, integer=16, shape="edges", seed=0)
@example(frac=30, integer=23, shape="edges", seed=0)
@example(frac=30, integer=20, shape="edges", seed=0)
@example(frac=36, integer=24, shape="edges", seed=0)
@example(frac=40, integer=20, shape="edges", seed=0)
def test_every_split_bootstraps_within_the_documented_error_or_is_refused(frac, integer, shape, seed):
    """Any split of the first prime between fractional and integer bits: creation refuses it, or a bootstrap from
    chain index 1 returns its declared range within the documented error (20/20 came back 40 off, 20/16 11 off
    at its bound)."""
    assume(frac + integer <= 59)
    if 3 * integer > 2 * frac:
        # The README's limit: a bootstrap's error near the bound stays within what it states while 3 integer
        # bits are at most 2 fractional ones.
        with pytest.raises(ValueError, match="fractional bits"):
            seal_context(SLOTS, 22, frac, integer, bootstrappable=True)
        return
    he = seal_context(SLOTS, 22, frac, integer, bootstrappable=True)
    enc = ulv.Encoder(he)
    rng = np.random.default_rng(seed)
    bound = 2.0**integer
    values = rng.uniform(-1, 1, SLOTS) * min(1.0, bound)
    if shape == "edges":
        values = rng.choice([-bound, bound, 0.0, 0.5, -0.5], SLOTS) * (1 - 2.0**-20)
    c = enc.encode_encrypt(values, chain_index=he.get_min_chain_index_for_bootstrapping())
    c.bootstrap()
    np.testing.assert_allclose(np.array(enc.decrypt_decode_double(c)), values, rtol=0, atol=tolerance((frac, integer)))


@settings(max_examples=6)
@given(split=st.sampled_from(SPLITS + [(52, 8), (34, 20)]), magnitude=st.floats(-3, 1),
       level=st.sampled_from(["min", "top", "drawn"]), data=st.data())
@example(split=(40, 20), magnitude=1.0, level="min", data=None)
@example(split=(30, 10), magnitude=-3.0, level="min", data=None)
def test_error_within_the_stated_bound_at_every_magnitude(split, magnitude, level, data):
    """HeContext.get_bootstrap_error_bound bounds the error over the whole declared range, which the statistics
    count for every record they bootstrap: values of any magnitude up to the range (magnitude 1: the range itself,
    -3: 2^-3) come back within it."""
    he = context(split)
    enc = ulv.Encoder(he)
    rng = np.random.default_rng(17)
    top = 2.0 ** (split[1] * max(magnitude, 0) + min(magnitude, 0)) * (1 - 2.0**-20)
    values = rng.uniform(top / 2, top, SLOTS) * rng.choice([-1.0, 1.0], SLOTS)
    c = enc.encode_encrypt(values, chain_index_of(data, he, level))
    bootstrap_and_compare(he, enc, c, values, he.get_bootstrap_error_bound(), compare_imaginary=False)


def few_valued(kind, top):
    """Tiles that put their whole magnitude top in one coefficient, where the modular reduction's cubic error
    reaches every slot: name -> values (complex for the last two)."""
    index = np.arange(SLOTS)
    if kind == "constant":
        return np.full(SLOTS, top)
    if kind == "alternating":
        return top * (-1.0) ** index
    if kind == "complex constant":
        return np.full(SLOTS, top * (1 - 1j))
    # Slot k sits at the root 5^k of the ring: these four values align with coefficient SLOTS / 2, which
    # reaches sqrt(2) times top.
    return top * np.sqrt(2) * np.exp(1j * np.pi * np.array([pow(5, int(k), 8) for k in index]) / 4)


def encrypt_by_parts(enc, values, chain_index):
    """Each part within the range, the modulus past it: a sum of in-range tiles reaches such values, which the
    encoder refuses, and bootstrap takes."""
    tile = enc.encode_encrypt(values.real.copy(), chain_index)
    if np.iscomplexobj(values):
        imaginary = enc.encode_encrypt(values.imag.copy(), chain_index)
        imaginary.multiply_imaginary_unit()
        tile.add(imaginary)
    return tile


@pytest.mark.parametrize("split", [(36, 24), (40, 20), (40, 1)])
@pytest.mark.parametrize("kind", ["constant", "alternating", "complex constant", "complex four-valued"])
def test_few_valued_tiles_near_the_range_stay_within_the_stated_bound(split, kind):
    """A tile whose slots are all alike near 2^I (a broadcast mean, a constant column) erred 100 times past the
    bound at 36/24 before the bound counted the reduction's cubic error; from chain index 1 over the declared
    range, and from chain index 0 within the bound that index holds."""
    he = context(split)
    enc = ulv.Encoder(he)
    complex_data = kind.startswith("complex")
    bound = he.get_bootstrap_error_bound(complex_data=complex_data)
    assert bound > he.get_bootstrap_error_bound() if complex_data else bound > 0
    values = few_valued(kind, 0.999 * 2.0 ** split[1])
    c = encrypt_by_parts(enc, values, he.get_min_chain_index_for_bootstrapping())
    bootstrap_and_compare(he, enc, c, values, bound, compare_imaginary=complex_data)
    # Chain index 0 holds 2^(I - 8) where the first prime is I + F + 1 bits, each part of complex values half a
    # bit less, and the whole range where it takes 12 more bits (40/1).
    held = split[1] - 8 - (1 if complex_data else 0) if split[1] >= 10 else split[1]
    values = few_valued(kind, 0.999 * 2.0**held)
    c = encrypt_by_parts(enc, values, 0)
    bootstrap_and_compare(he, enc, c, values, bound, compare_imaginary=complex_data,
                          bound_bits=held if held < split[1] else -1)
