import numpy as np
import pytest

import _pyulvarix_testsupport as ts

A23 = np.arange(6, dtype=np.float64).reshape(2, 3)


@pytest.mark.parametrize(
    "given, expected",
    [
        (np.array(2.5), [2.5]),
        (np.zeros((2, 0, 3)), []),
        (A23, [0, 1, 2, 3, 4, 5]),
        (np.asfortranarray(A23), [0, 1, 2, 3, 4, 5]),
        (A23.T, [0, 3, 1, 4, 2, 5]),
        (A23[:, ::2], [0, 2, 3, 5]),
        (A23.astype(np.int32), [0, 1, 2, 3, 4, 5]),
        ([[1, 2], [3, 4]], [1, 2, 3, 4]),
        ((1.5, -2), [1.5, -2.0]),
        (np.array([1.9, -1.9], dtype=np.float32), [np.float32(1.9), np.float32(-1.9)]),
    ],
)
def test_double_vector_is_row_major_copy(given, expected):
    assert ts.to_double_list(given) == pytest.approx(expected)


@pytest.mark.parametrize(
    "bad",
    ["abc", [[1, 2], [3]], [object()], {"a": 1},
     # numpy would keep only the real parts of complex input
     np.array([1 + 1j]), np.array([1, 2], np.complex64), np.complex64(1j), [1.0, np.complex64(2)], [[1.0], [1j]]],
)
def test_unconvertible_arrays_raise_type_error(bad):
    with pytest.raises(TypeError):
        ts.to_double_list(bad)


class ArrayLike:
    """An object numpy converts through __array__ only; counts the conversions."""

    def __init__(self, values):
        self.values = np.asarray(values)
        self.conversions = 0

    def __array__(self, dtype=None, copy=None):
        self.conversions += 1
        return self.values


class InterfaceOnly:
    """An object numpy converts through __array_interface__ only."""

    def __init__(self, values):
        self.keep = np.asarray(values)
        self.__array_interface__ = self.keep.__array_interface__


# numpy would keep only the real parts of these too
COMPLEX_ARRAY_LIKES = [
    ArrayLike([1 + 2j, 3]), ArrayLike(np.array([1, 2], np.complex64)), ArrayLike(np.complex128(1j)),
    InterfaceOnly(np.array([1 + 1j])), memoryview(np.array([1 + 2j, 3])), [1.0, ArrayLike([2j])],
]


@pytest.mark.parametrize("given", COMPLEX_ARRAY_LIKES)
def test_complex_array_likes_raise_type_error(given):
    with pytest.raises(TypeError):
        ts.to_double_list(given)


def test_real_array_likes_convert_once():
    given = ArrayLike([[1.0, 2.0], [3.0, 4.0]])
    assert ts.to_double_list(given) == [1.0, 2.0, 3.0, 4.0]
    assert given.conversions == 1
    assert ts.to_double_list(InterfaceOnly(np.array([5.0, 6.0]))) == [5.0, 6.0]
    assert ts.to_double_list(memoryview(np.array([7.0]))) == [7.0]


def test_int_and_complex_vectors():
    assert ts.to_int_list(np.array([[1, -2], [3, 4]], dtype=np.int64)) == [1, -2, 3, 4]
    assert ts.to_int_list(np.array([1.7, -1.7])) == [1, -1]
    assert ts.to_complex_list([1, 2j]) == [1 + 0j, 2j]


def test_vector_result_is_an_owning_array():
    src = np.array([[1.0, 2.0], [3.0, 4.0]])
    out = ts.double_roundtrip(src)
    assert out.dtype == np.float64 and out.shape == (4,)
    assert out.flags.owndata and out.flags.c_contiguous
    out[0] = 100.0
    assert src[0, 0] == 1.0
    assert ts.double_roundtrip(np.zeros(0)).shape == (0,)
