"""Operations on complex-packed tile tensors: each slot holds two elements, one in its real and one in its
imaginary part. Linear operations act on both alike; products of slots and non-linear functions mix them,
so those are refused, with the tensor left as it was and nothing printed."""
import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv


@pytest.fixture(scope="module", params=["SEAL_CKKS", "mockup"])
def he(request):
    req = ulv.HeConfigRequirement.insecure(512, 4, 40, 10)
    if request.param == "SEAL_CKKS":
        return ulv.HeContext.create("SEAL_CKKS", req)
    he = ulv.MockupContext()
    he.init(req)
    return he


def packed_shape(n=1024, duplicated=False):
    # Dim 0 has tile size 1 so that products over it reach the tiles; the last dim is complex packed.
    s = ulv.TTShape()
    s.add_dim(2, 1)
    s.add_dim(4, 2)
    if duplicated:
        s.add_dim(1, 256, num_duplicated=256)
    else:
        s.add_dim(n, 256, is_complex_packed=True)
    return s


X = np.random.default_rng(1).uniform(-1, 1, (2, 4, 1024))
FE = ulv.TTFunctionEvaluator

REFUSED = {
    "square": lambda he, t: t.square(),
    "square_raw": lambda he, t: t.square_raw(),
    "get_square": lambda he, t: t.get_square(),
    "get_square_raw": lambda he, t: t.get_square_raw(),
    "multiply self": lambda he, t: t.multiply(t),
    "multiply_raw self": lambda he, t: t.multiply_raw(t),
    "get_multiply self": lambda he, t: t.get_multiply(t),
    "multiply_and_sum self": lambda he, t: t.multiply_and_sum(t, 1),
    "multiply_over_dim": lambda he, t: t.multiply_over_dim(0),
    "pow_in_place": lambda he, t: FE(he).pow_in_place(t, 2),
    "poly_eval_in_place": lambda he, t: FE(he).poly_eval_in_place(t, [0, 0, 1]),
    "sigmoid_in_place": lambda he, t: FE(he).sigmoid_in_place(t, ulv.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL),
    "sign_in_place": lambda he, t: FE(he).sign_in_place(t, 1, 1),
    "inverse_positive": lambda he, t: FE(he).inverse_positive(t, 1, 2),
    "compare": lambda he, t: FE(he).compare(t, t, 1, 1, 2),
}


@pytest.mark.parametrize("name", REFUSED)
def test_products_of_slots_are_refused_and_leave_the_tensor_as_it_was(he, capfd, name):
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(packed_shape(), X)
    shape, chain_index = str(t.get_shape()), t.get_chain_index()
    capfd.readouterr()
    with pytest.raises(ValueError, match=r"is complex packed in dimension 2 .*Unpack it first"):
        REFUSED[name](he, t)
    assert capfd.readouterr() == ("", "")
    assert str(t.get_shape()) == shape and t.get_chain_index() == chain_index
    assert np.allclose(enc.decrypt_decode_double(t), X, atol=1e-4)


def test_multiplying_two_packed_tensors_says_why_it_is_refused(he):
    enc = ulv.TTEncoder(he)
    a = enc.encode_encrypt(packed_shape(), X)
    b = enc.encode_encrypt(packed_shape(), -X)
    with pytest.raises(ValueError, match="^Multiplying two complex-packed tile tensors failed: the tile tensor is"):
        a.multiply(b)
    with pytest.raises(ValueError, match="^Multiplying two complex-packed tile tensors failed"):
        a.multiply_plain(enc.encode(packed_shape(), X))
    assert np.allclose(enc.decrypt_decode_double(a), X, atol=1e-4)


# What is linear in the elements stays allowed, and is element-wise correct.
ROW = np.random.default_rng(2).uniform(0.5, 1.5, (2, 4, 1))
ALLOWED = {
    "add": (lambda enc, t: t.add(t), lambda x: 2 * x),
    "sub": (lambda enc, t: t.sub(enc.encode_encrypt(packed_shape(), 0.5 * X)), lambda x: 0.5 * x),
    "negate": (lambda enc, t: t.negate(), lambda x: -x),
    "add_scalar": (lambda enc, t: t.add_scalar(0.25), lambda x: x + 0.25),
    "multiply_scalar": (lambda enc, t: t.multiply_scalar(-0.5), lambda x: -0.5 * x),
    "multiply by a broadcast": (
        lambda enc, t: t.multiply(enc.encode_encrypt(packed_shape(duplicated=True), ROW)),
        lambda x: x * ROW,
    ),
    "multiply_plain by a broadcast": (
        lambda enc, t: t.multiply_plain(enc.encode(packed_shape(duplicated=True), ROW)),
        lambda x: x * ROW,
    ),
}


@pytest.mark.parametrize("name", ALLOWED)
def test_linear_operations_stay_element_wise(he, name):
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(packed_shape(), X)
    op, expected = ALLOWED[name]
    op(enc, t)
    assert np.allclose(enc.decrypt_decode_double(t), expected(X), atol=1e-3)


def test_refused_shape_calls_print_nothing(he, capfd):
    enc = ulv.TTEncoder(he)
    t = enc.encode_encrypt(ulv.TTShape([2, 256]), np.ones((2, 3)))
    capfd.readouterr()
    with pytest.raises(ValueError, match="^Attempting action with an incompatible shape"):
        t.add(enc.encode_encrypt(ulv.TTShape([2, 256]), np.ones((2, 4))))
    with pytest.raises(ValueError, match="not applicable to complex packed dimension"):
        enc.encode_encrypt(packed_shape(), X).rotate_along_dim(2, 1)
    assert capfd.readouterr() == ("", "")


# A packed tile carries 2 x 256 elements along the dim, so its tiles' sum has 512: element v is the sum of
# the elements v, v + 512, ... (the last group padded with zeros).
@pytest.mark.parametrize("n", [1024, 1000, 600])
def test_summing_the_tiles_of_the_packed_dim_keeps_both_halves(he, n):
    enc = ulv.TTEncoder(he)
    x = X[:, :, :n]
    t = enc.encode_encrypt(packed_shape(n), x)
    t.sum_tiles_over_dim(2)
    padded = np.zeros((2, 4, 1024))
    padded[:, :, :n] = x
    assert np.allclose(enc.decrypt_decode_double(t), padded.reshape(2, 4, 2, 512).sum(axis=2), atol=1e-3)
