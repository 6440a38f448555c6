"""The list-like vector binding, checked on a vector of small printable test items and on the real
vectors of tiles and tile tensors, whose elements are encryptions on the real back end."""
import gc

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv
import _pyulvarix_testsupport as ts


class Items:
    """Elements that hold an int; each kind makes elements from ints and reads them back."""

    vector = ts.TestItemVector

    def item(self, i):
        return ts.TestItem(i)

    def value(self, x):
        return x.value

    def bump(self, x):
        x.value += 100


class Tiles(Items):
    vector = ulv.CTileVector
    he = None

    def __init__(self):
        if Tiles.he is None:
            Tiles.he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 2, 40, 10))
        self.enc = ulv.Encoder(Tiles.he)

    def item(self, i):
        return self.enc.encode_encrypt([float(i)])

    def value(self, x):
        return int(round(self.enc.decrypt_decode_double(x)[0]))

    def bump(self, x):
        x.add_scalar(100)


class Tensors(Tiles):
    vector = ulv.CTileTensorVector

    def __init__(self):
        super().__init__()
        self.tt = ulv.TTEncoder(Tiles.he)

    def item(self, i):
        return self.tt.encode_encrypt(ulv.TTShape([2, 256]), np.array([[float(i)], [0.0]]))

    def value(self, x):
        return int(round(self.tt.decrypt_decode_double(x)[0, 0]))

    def bump(self, x):
        x.add_scalar(100, True)


KINDS = {"items": Items, "tiles": Tiles, "tensors": Tensors}


@pytest.fixture(params=KINDS.values(), ids=KINDS.keys())
def kind(request):
    return request.param()


def make(n=5, kind=None):
    kind = kind or Items()
    return kind.vector([kind.item(i) for i in range(n)])


def values(v, kind=None):
    kind = kind or Items()
    return [kind.value(x) for x in v]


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
def test_slice_deletion_follows_python_lists(s, kind):
    v, expected = make(kind=kind), list(range(5))
    del v[s]
    del expected[s]
    assert values(v, kind) == expected


@pytest.mark.parametrize("s", SLICES, ids=str)
def test_slice_read_follows_python_lists(s, kind):
    assert values(make(kind=kind)[s], kind) == list(range(5))[s]


def test_zero_slice_step_raises_value_error(kind):
    with pytest.raises(ValueError):
        del make(kind=kind)[::0]


@pytest.mark.parametrize("i, expected", [(-1, 4), (-5, 0), (0, 0), (4, 4)])
def test_index_rule(i, expected, kind):
    assert kind.value(make(kind=kind)[i]) == expected
    v = make(kind=kind)
    del v[i]
    assert expected not in values(v, kind)


@pytest.mark.parametrize("i", [5, -6, 100])
def test_index_out_of_range(i, kind):
    v = make(kind=kind)
    for op in (lambda: v[i], lambda: v.__delitem__(i), lambda: v.pop(i)):
        with pytest.raises(IndexError):
            op()
    assert values(v, kind) == list(range(5))


@pytest.mark.parametrize("pos, expected", [(3, [0, 1, 2, 9]), (-1, [0, 1, 9, 2]), (0, [9, 0, 1, 2])])
def test_insert_rule(pos, expected, kind):
    v = make(3, kind)
    v.insert(pos, kind.item(9))
    assert values(v, kind) == expected


def test_insert_beyond_the_end_raises(kind):
    v = make(3, kind)
    with pytest.raises(IndexError):
        v.insert(4, kind.item(9))


def test_slice_assignment(kind):
    v = make(kind=kind)
    v[::2] = kind.vector([kind.item(10), kind.item(20), kind.item(30)])
    assert values(v, kind) == [10, 1, 20, 3, 30]
    with pytest.raises(RuntimeError, match="different sizes"):
        v[0:2] = make(3, kind)
    with pytest.raises(TypeError):
        v[0:2] = [kind.item(1), kind.item(2)]
    assert values(v, kind) == [10, 1, 20, 3, 30]


def test_items_of_another_type_are_refused_by_position_and_type(kind):
    v = make(1, kind)
    with pytest.raises(TypeError):
        v.extend(5)
    name, element = kind.vector.__name__, type(kind.item(0)).__name__
    # The message names the item's position and class, never its value.
    for wrong, shown in [(123457, "an int"), (v, "a " + name), ("zz", "a str")]:
        for call in (v.extend, kind.vector):
            with pytest.raises(TypeError) as refused:
                call([kind.item(1), kind.item(2), wrong])
            assert str(refused.value) == f"{name} item 2 is {shown}, not a {element}"
    assert values(v, kind) == [0]


def test_elements_read_are_views_and_stored_elements_are_copies(kind):
    v = make(3, kind)
    kind.bump(v[0])
    assert kind.value(v[0]) == 100
    kind.bump(v[::1][1])
    assert kind.value(v[1]) == 1
    item = kind.item(5)
    v.append(item)
    kind.bump(item)
    assert kind.value(v[3]) == 5
    copy = kind.vector(v)
    kind.bump(copy[0])
    assert kind.value(v[0]) == 100


def test_element_view_keeps_the_vector_alive(kind):
    v = make(3, kind)
    first = v[0]
    it = iter(v)
    del v
    gc.collect()
    assert kind.value(first) == 0
    assert [kind.value(x) for x in it] == [0, 1, 2]


def test_pop_moves_the_element_out(kind):
    v = make(3, kind)
    last = v.pop()
    first = v.pop(0)
    del v
    gc.collect()
    assert (kind.value(first), kind.value(last)) == (0, 2)


def test_extend_by_itself_and_truth(kind):
    v = make(2, kind)
    v.extend(v)
    assert values(v, kind) == [0, 1, 0, 1]
    assert not kind.vector() and len(kind.vector()) == 0
    v.clear()
    assert len(v) == 0


def test_extend_ignores_a_forged_length_hint(kind):
    class Announcing:
        def __init__(self, items):
            self.items = items

        def __iter__(self):
            return iter(self.items)

        def __length_hint__(self):
            return 10**15

    v = make(1, kind)
    v.extend(Announcing([kind.item(7)]))
    assert values(v, kind) == [0, 7]
    assert values(kind.vector(Announcing([kind.item(8)])), kind) == [8]


def test_repr():
    assert repr(make(2)) == "TestItemVector[TestItem(0), TestItem(1)]"
    assert repr(ts.TestItemVector()) == "TestItemVector[]"
