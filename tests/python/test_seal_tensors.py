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
    with pytest.raises(ValueError, match="^Original size must be a positive number"):
        enc.encode_encrypt(ulv.TTShape([512]), np.array([]))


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
