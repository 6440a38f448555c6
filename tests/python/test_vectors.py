"""The list-like vector binding, checked on a vector of small printable test items."""
import gc

import pytest

import _pyulvarix_testsupport as ts


def make(n=5):
    return ts.TestItemVector([ts.TestItem(i) for i in range(n)])


def values(v):
    return [x.value for x in v]


SLICES = [
    slice(None, None, 2),
    slice(None, None, -1),
    slice(None, None, -2),
    slice(None, None, -3),
    slice(4, 0, -2),
    slice(-2, None, -1),
    slice(1, 4),
    slice(3, 1),
    slice(-100, 100, 3),
    slice(1, None, -2),
]


@pytest.mark.parametrize("s", SLICES, ids=str)
def test_slice_deletion_follows_python_lists(s):
    v, expected = make(), list(range(5))
    del v[s]
    del expected[s]
    assert values(v) == expected


@pytest.mark.parametrize("s", SLICES, ids=str)
def test_slice_read_follows_python_lists(s):
    assert values(make()[s]) == list(range(5))[s]


def test_zero_slice_step_raises_value_error():
    with pytest.raises(ValueError):
        del make()[::0]


@pytest.mark.parametrize("i, expected", [(-1, 4), (-5, 0), (0, 0), (4, 4)])
def test_index_rule(i, expected):
    assert make()[i].value == expected
    v = make()
    del v[i]
    assert expected not in values(v)


@pytest.mark.parametrize("i", [5, -6, 100])
def test_index_out_of_range(i):
    v = make()
    for op in (lambda: v[i], lambda: v.__delitem__(i), lambda: v.pop(i)):
        with pytest.raises(IndexError):
            op()
    assert values(v) == list(range(5))


@pytest.mark.parametrize("pos, expected", [(3, [0, 1, 2, 9]), (-1, [0, 1, 9, 2]), (0, [9, 0, 1, 2])])
def test_insert_rule(pos, expected):
    v = make(3)
    v.insert(pos, ts.TestItem(9))
    assert values(v) == expected


def test_insert_beyond_the_end_raises():
    v = make(3)
    with pytest.raises(IndexError):
        v.insert(4, ts.TestItem(9))


def test_slice_assignment():
    v = make()
    v[::2] = ts.TestItemVector([ts.TestItem(10), ts.TestItem(20), ts.TestItem(30)])
    assert values(v) == [10, 1, 20, 3, 30]
    with pytest.raises(RuntimeError, match="different sizes"):
        v[0:2] = make(3)
    with pytest.raises(TypeError):
        v[0:2] = [ts.TestItem(1), ts.TestItem(2)]
    assert values(v) == [10, 1, 20, 3, 30]


def test_no_implicit_conversion_from_lists():
    v = make(1)
    with pytest.raises(TypeError):
        v.extend(5)
    with pytest.raises(RuntimeError):
        v.extend([ts.TestItem(1), 2])
    assert values(v) == [0]


def test_elements_read_are_views_and_stored_elements_are_copies():
    v = make(3)
    v[0].value = 42
    assert v[0].value == 42
    v[::1][1].value = 77
    assert v[1].value == 1
    item = ts.TestItem(5)
    v.append(item)
    item.value = 6
    assert v[3].value == 5
    copy = ts.TestItemVector(v)
    copy[0].value = -1
    assert v[0].value == 42


def test_element_view_keeps_the_vector_alive():
    v = make(3)
    first = v[0]
    it = iter(v)
    del v
    gc.collect()
    assert first.value == 0
    assert [x.value for x in it] == [0, 1, 2]


def test_pop_moves_the_element_out():
    v = make(3)
    last = v.pop()
    first = v.pop(0)
    del v
    gc.collect()
    assert (first.value, last.value) == (0, 2)


def test_extend_by_itself_repr_and_truth():
    v = make(2)
    v.extend(v)
    assert values(v) == [0, 1, 0, 1]
    assert repr(make(2)) == "TestItemVector[TestItem(0), TestItem(1)]"
    assert repr(ts.TestItemVector()) == "TestItemVector[]"
    assert not ts.TestItemVector() and len(ts.TestItemVector()) == 0
    v.clear()
    assert len(v) == 0
