"""DoubleTensor and the numpy conversions it goes through; Padding2d."""
import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

ARRAYS = {
    "2x2": np.array([[1.0, 2.0], [3.0, 4.0]]),
    "0-dim": np.array(5.0),
    "3d": np.arange(24.0).reshape(2, 3, 4),
}


@pytest.mark.parametrize("a", ARRAYS.values(), ids=ARRAYS.keys())
def test_round_trip_keeps_shape_values_and_owns_its_memory(a):
    src = a.copy()
    t = ulv.DoubleTensor(src)
    src[...] = -1
    out = t.to_numpy()
    assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.owndata
    assert out.shape == a.shape and np.array_equal(out, a)
    out[...] = 7
    assert np.array_equal(t.to_numpy(), a)


def kmeans_predict(x):
    plain = ulv.KMeansPlain()
    plain.set_centroids(np.zeros((2, 3)))
    return plain.predict([x])


@pytest.mark.parametrize("convert", [ulv.DoubleTensor, kmeans_predict])
def test_an_extent_of_zero_is_refused_by_the_tensor(convert):
    # A batch of no rows was refused in the words of the tensor library underneath.
    with pytest.raises(ValueError, match=r"^The array holds no elements: its dimension 0 is empty \(shape \[0,3\]\)"):
        convert(np.zeros((0, 3)))


CONVERTED = {
    "fortran": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    "transposed": np.arange(6.0).reshape(3, 2).T,
    "int32": np.arange(6, dtype=np.int32).reshape(2, 3),
    "nested list": [[0, 1, 2], [3, 4, 5]],
}


@pytest.mark.parametrize("a", CONVERTED.values(), ids=CONVERTED.keys())
def test_other_layouts_and_dtypes_are_converted_in_row_major_order(a):
    assert np.array_equal(ulv.DoubleTensor(a).to_numpy(), np.asarray(a, dtype=np.float64))


@pytest.mark.parametrize("bad", [(), ("abc",), ([[1, 2], [3]],), (np.ones(2), np.ones(2))])
def test_constructor_refuses_what_is_no_array(bad):
    with pytest.raises(TypeError):
        ulv.DoubleTensor(*bad)


def test_add_scalar_and_assert_equals():
    a = ulv.DoubleTensor(np.ones((2, 2)))
    a.add_scalar(1)
    assert np.array_equal(a.to_numpy(), np.full((2, 2), 2.0))
    assert a.assert_equals(a, "x") == 0.0
    b = ulv.DoubleTensor(np.array([[2.0, 2.0], [2.0, 2.001]]))
    with pytest.raises(RuntimeError, match="Assert Equals Failed"):
        a.assert_equals(b, "x")
    assert a.assert_equals(b, "x", eps=1e-2) == pytest.approx(1e-6 / 4)
    with pytest.raises(ValueError):
        a.assert_equals(ulv.DoubleTensor(np.ones(3)), "shape")


def test_padding2d():
    p = ulv.Padding2d()
    assert (p.left, p.right, p.up, p.down) == (0, 0, 0, 0) and p.all_zero()
    q = ulv.Padding2d(1, 2, 3, 4)
    assert (q.left, q.right, q.up, q.down) == (1, 2, 3, 4)
    assert (q.get_max_left_right(), q.get_max_up_down()) == (2, 4)
    assert repr(q) == "Padding-2d(left=1, right=2, up=3, down=4)"
    assert q.to_string(ulv.VERBOSITY_NONE) == ""
    assert q != ulv.Padding2d(1, 2, 3, 4) and isinstance(q, ulv.Printable)
    q.set(-1, 0, 5, 5)
    assert (q.left, q.get_max_left_right(), q.get_max_up_down()) == (-1, 0, 5)
    assert not ulv.Padding2d(0, 0, 0, 1).all_zero()


@pytest.mark.parametrize("call", [
    lambda: ulv.Padding2d(1, 2, 3),
    lambda: setattr(ulv.Padding2d(), "left", 2 ** 31),
    lambda: setattr(ulv.Padding2d(), "up", 1.5),
    lambda: ulv.Padding2d().set(1, 2, 3, "4"),
])
def test_padding2d_type_errors(call):
    with pytest.raises(TypeError):
        call()
