"""The low-level encoder on SEAL_CKKS: a ciphertext takes exactly the values below the declared range (the modulus of a
complex value), at the scale they are encoded at, and gives them back."""
import numpy as np
from hypothesis import example, given, strategies as st

import _pyulvarix_cppwrappers as ulv

from .conftest import seal_context

# (slots, depth, fractional bits, integer bits)
CONTEXTS = [(1024, 1, 40, 10), (1024, 1, 30, 5)]


@st.composite
def encodings(draw):
    params = draw(st.sampled_from(CONTEXTS))
    bound = 2.0 ** params[3]
    # A scale below the context's by 2^k leaves room for values 2^k times as large.
    k = draw(st.integers(0, 2))
    limit = bound * 2 ** k
    n = draw(st.integers(1, 16))
    parts = st.lists(st.floats(-limit / 2, limit / 2), min_size=n, max_size=n)
    is_complex = draw(st.booleans())
    values = np.array(draw(parts)) + (1j * np.array(draw(parts)) if is_complex else 0)
    # The largest part lands below, at or past the limit, the ties included, in a real or an imaginary part (with the
    # other part beside it, the modulus may pass the limit where the part does not).
    largest = draw(st.one_of(st.sampled_from([limit, np.nextafter(limit, 0), limit * 1.0000001, limit * 0.999]),
                             st.floats(limit / 2, 2 * limit))) * draw(st.sampled_from([1, -1]))
    at = draw(st.integers(0, n - 1))
    if is_complex and draw(st.booleans()):
        values[at] = values[at].real + 1j * largest
    else:
        values[at] = largest + (1j * values[at].imag if is_complex else 0)
    return params, k, values


def largest_modulus(values):
    """The range bounds the modulus of each value a slot holds: a complex value wraps by its modulus, so one whose
    parts are each below the bound may still be past it."""
    return np.max(np.abs(values))


@given(encodings())
@example(((1024, 1, 40, 10), 0, np.array([1024.0])))
@example(((1024, 1, 40, 10), 0, np.array([0.0, np.nextafter(1024.0, 0)])))
@example(((1024, 1, 40, 10), 0, np.array([np.nextafter(1024.0, 0) + 1j])))
def test_encode_encrypt_takes_exactly_the_values_below_the_declared_range(case):
    params, k, values = case
    he = seal_context(*params)
    enc = ulv.Encoder(he)
    top = he.get_top_chain_index()
    if k:
        enc.set_default_scale(enc.get_default_scale(top) / 2 ** k)
    limit = 2.0 ** params[3] * 2 ** k
    try:
        c = enc.encode_encrypt(values)
    except ValueError as e:
        assert largest_modulus(values) >= limit, str(e)
        assert "outside the range the context holds" in str(e)
        return
    assert largest_modulus(values) < limit
    # A fresh encryption's error (about 3 S 2^-f) at the scale taken.
    error = 3 * params[0] * 2.0 ** -(params[2] - k)
    np.testing.assert_allclose(enc.decrypt_decode_complex(c)[:len(values)], values, atol=8 * error)
