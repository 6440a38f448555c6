"""NativeFunctionEvaluator and CTileVector with every context class."""
import gc

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

CONTEXTS = {
    "mockup": lambda: ulv.MockupContext(),
    "seal": lambda: ulv.SealCkksContext(),
}


@pytest.fixture(params=CONTEXTS.values(), ids=CONTEXTS.keys())
def he(request):
    ctx = request.param()
    ctx.init(ulv.HeConfigRequirement.insecure(512, 2, 30, 10))
    return ctx


def test_native_functions_are_not_supplied(he):
    enc = ulv.Encoder(he)
    ev = ulv.NativeFunctionEvaluator(he)
    c = enc.encode_encrypt([2.0])
    with pytest.raises(ValueError, match="Empty multiplicands vector"):
        ev.total_product(ulv.CTileVector(), he)
    with pytest.raises(RuntimeError, match="not implemented"):
        ev.power_in_place(c, 2)
    assert enc.decrypt_decode_double(c)[0] == pytest.approx(2.0, abs=1e-3)
    v = ulv.CTileVector([c, enc.encode_encrypt([3.0])])
    with pytest.raises(RuntimeError, match="not implemented"):
        ev.total_product(v, he)
    with pytest.raises(TypeError):
        ev.total_product([c, c], he)


def test_ctile_vector_holds_copies_and_views(he):
    enc = ulv.Encoder(he)
    c = enc.encode_encrypt([1.0])
    v = ulv.CTileVector()
    v.append(c)
    v.append(c)
    c.set_scale(3.0)
    assert v[0].get_scale() != 3.0
    v[0].set_scale(5.0)
    assert v[0].get_scale() == 5.0 and v[1].get_scale() != 5.0
    assert repr(ulv.CTileVector()) == "CTileVector[]" and len(v) == 2
    with pytest.raises(TypeError, match="^CTileVector item 1 is an int, not a CTile$"):
        v.extend([c, 1])
    assert len(v) == 2


def fresh_context():
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(8, 3, 40, 10))
    return he


STORES = {
    "constructor": lambda v, c: ulv.CTileVector([c]),
    "copy constructor": lambda v, c: ulv.CTileVector(ulv.CTileVector([c])),
    "append": lambda v, c: (v.append(c), v)[1],
    "extend": lambda v, c: (v.extend([c, c]), v)[1],
    "insert": lambda v, c: (v.insert(0, c), v)[1],
    "slice read": lambda v, c: ulv.CTileVector([c])[:],
}


@pytest.mark.parametrize("store", STORES.values(), ids=STORES.keys())
def test_vectors_keep_the_contexts_of_their_tiles_alive(store):
    import gc
    import weakref

    he = fresh_context()
    enc = ulv.Encoder(he)
    v = store(ulv.CTileVector(), enc.encode_encrypt([1.0, 2.0]))
    ref = weakref.ref(he)
    del he, enc
    gc.collect()
    assert ref() is not None
    tile = v.pop()
    del v
    gc.collect()
    assert ref() is not None and tile.slot_count() == 8
    del tile
    gc.collect()
    assert ref() is None


def test_vector_members_keep_their_documentation():
    assert "Add an item to the end of the list" in ulv.CTileVector.append.__doc__
    assert ulv.CTileVector.__init__.__name__ == "__init__"


@pytest.fixture
def seal():
    he = ulv.SealCkksContext()
    he.init(ulv.HeConfigRequirement.insecure(512, 2, 30, 10))
    return he


def first_slots(enc, v):
    return [round(enc.decrypt_decode_double(t)[0], 4) for t in v]


def test_vector_extended_or_assigned_by_itself(seal):
    enc = ulv.Encoder(seal)
    v = ulv.CTileVector([enc.encode_encrypt([1.0]), enc.encode_encrypt([2.0])])
    v.extend(v)
    assert first_slots(enc, v) == [1, 2, 1, 2]
    v[::-1] = v
    assert first_slots(enc, v) == [2, 1, 2, 1]
    tt = ulv.TTEncoder(seal)
    tensors = ulv.CTileTensorVector([tt.encode_encrypt(ulv.TTShape([2, 256]), np.array([[3.0], [4.0]]))])
    tensors.extend(tensors)
    assert [tt.decrypt_decode_double(t)[1, 0] for t in tensors] == pytest.approx([4.0, 4.0], abs=1e-3)


CHANGES = {
    "pop clear append": lambda v, x: (v.pop(), v.clear(), v.append(x)),
    "del and extend": lambda v, x: (v.__delitem__(slice(None)), v.extend([x] * 20)),
    "pop at the index": lambda v, x: v.pop(1),
    "insert before": lambda v, x: [v.insert(0, x) for _ in range(20)],
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_element_read_survives_any_change_of_its_vector(seal, change):
    enc = ulv.Encoder(seal)
    v = ulv.CTileVector([enc.encode_encrypt([float(i)]) for i in range(3)])
    r = v[1]
    change(v, enc.encode_encrypt([9.0]))
    gc.collect()
    assert enc.decrypt_decode_double(r)[0] == pytest.approx(1.0, abs=1e-3)
    r.multiply_scalar(2.0)
    assert enc.decrypt_decode_double(r)[0] == pytest.approx(2.0, abs=1e-3)


def test_element_read_follows_its_element_like_a_list_item(seal):
    enc = ulv.Encoder(seal)
    v = ulv.CTileVector([enc.encode_encrypt([float(i)]) for i in range(4)])
    r, last = v[2], v[3]
    for _ in range(20):
        v.insert(0, enc.encode_encrypt([9.0]))
    del v[0:20]
    del v[0]
    assert enc.decrypt_decode_double(r)[0] == pytest.approx(2.0, abs=1e-3)
    # Still the vector's element: a change through r shows in the vector.
    r.set_scale(7.0)
    assert v[1].get_scale() == 7.0 and v[1] is r
    assert v.pop(1) is r and v[1] is last and r.get_scale() == 7.0
    it = iter(v)
    next(it)
    v.clear()
    with pytest.raises(StopIteration):
        next(it)
    assert enc.decrypt_decode_double(last)[0] == pytest.approx(3.0, abs=1e-3)
