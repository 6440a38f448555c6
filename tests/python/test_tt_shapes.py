"""TTDim, ActionType and TTShape: construction, chained setters, dims by reference, int32 arrays."""
import copy
import gc

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv


def test_action_type_enum():
    assert ulv.ActionType(1) == ulv.ActionType.MULTIPLICATIVE_ACTION_TYPE
    assert ulv.ActionType.OTHER_ACTION_TYPE == 2 and ulv.ADDITIVE_ACTION_TYPE == 0


def test_dim_construction_and_getters():
    d = ulv.TTDim(4, 8)
    assert (d.get_original_size(), d.get_tile_size(), d.get_num_duplicated()) == (4, 8, 1)
    assert not (d.get_are_unused_slots_unknown() or d.is_interleaved() or d.get_is_complex_packed())
    assert ulv.TTDim(-1, 8).is_incomplete() and ulv.TTDim(-1, 8).get_original_size() == -1
    d2 = ulv.TTDim(original_size=4, tile_size=8, num_duplicated=1, are_unused_slots_unkown=True)
    assert d2.get_are_unused_slots_unknown()


@pytest.mark.parametrize("args, error", [
    ((4, 3), ValueError),
    ((4.0, 8), TypeError),
    ((4, 8, 1, False, False, False, 0), TypeError),
])
def test_dim_construction_errors(args, error):
    with pytest.raises(error):
        ulv.TTDim(*args)


def test_setters_return_the_same_object_and_chain():
    d = ulv.TTDim(1, 8)
    assert d.set_tile_size(16) is d
    d.set_tile_size(32).set_num_duplicated(2)
    assert (d.get_tile_size(), d.get_num_duplicated()) == (32, 2)
    d.set_incomplete()
    assert d.is_incomplete()


def test_dim_equality_and_hash():
    assert ulv.TTDim(4, 8) == ulv.TTDim(4, 8)
    assert ulv.TTDim(4, 8) != ulv.TTDim(4, 16)
    assert not (ulv.TTDim(4, 8) == 4) and ulv.TTDim(4, 8) != 4
    with pytest.raises(TypeError):
        hash(ulv.TTDim(4, 8))


def test_dim_compatibility_keywords():
    d, e = ulv.TTDim(4, 8), ulv.TTDim(4, 8)
    assert d.is_compatible(e) == d.is_compatible(e, ulv.OTHER_ACTION_TYPE)
    assert d.is_compatible(e, action_type=ulv.ADDITIVE_ACTION_TYPE)
    with pytest.raises(TypeError):
        d.apply_compatibility_adjustments(e)
    d.apply_compatibility_adjustments(e, actionType=ulv.OTHER_ACTION_TYPE)


def test_reduce_original_size_and_duplicate():
    d = ulv.TTDim(16, 4, is_interleaved=True)
    assert d.get_external_size() == 4
    assert d.reduce_original_size(5).get_external_size() == 4
    assert d.reduce_original_size(5, 2).get_external_size() == 2
    with pytest.raises(RuntimeError, match="cannot increase original size"):
        ulv.TTDim(4, 8).reduce_original_size(8)
    d = ulv.TTDim(1, 8)
    d.duplicate()
    assert d.get_num_duplicated() == 8
    with pytest.raises(ValueError):
        d.duplicate()


def test_dim_save_load_and_text():
    d = ulv.TTDim(4, 8, is_interleaved=True)
    e = ulv.TTDim(1, 1)
    e.load_from_buffer(d.save_to_buffer())
    assert e == d and isinstance(d, ulv.SaveableBasic) and repr(d)


@pytest.mark.parametrize("buf", [b"", b"\x01\x02", ulv.TTDim(4, 8).save_to_buffer()[:-2]])
def test_truncated_dim_bytes_raise(buf):
    d = ulv.TTDim(4, 8)
    with pytest.raises(RuntimeError, match="Input stream ended"):
        d.load_from_buffer(buf)


def test_shape_from_tile_sizes():
    s = ulv.TTShape([16, 8])
    assert s.get_tile_sizes().dtype == np.int32
    assert s.get_tile_sizes().tolist() == [16, 8] and s.get_original_sizes().tolist() == [-1, -1]
    assert s.is_incomplete() and s.get_num_slots_in_tile() == 128
    assert s.tile_layout_to_string() == "( 16 x 8 )"
    assert ulv.TTShape().get_num_dims() == 0 and ulv.TTShape().tile_layout_to_string() == "(  )"
    assert ulv.TTShape(np.array([[4, 4], [2, 2]])).get_num_dims() == 4
    assert ulv.TTShape(np.array([16.7, 8.2])).get_tile_sizes().tolist() == [16, 8]


@pytest.mark.parametrize("arg, error", [([3], ValueError), ("abc", TypeError), ([[1, 2], [3]], TypeError)])
def test_shape_construction_errors(arg, error):
    with pytest.raises(error):
        ulv.TTShape(arg)


def test_sizes_that_overflow_an_int_raise():
    with pytest.raises(OverflowError, match="slots in a tile"):
        ulv.TTShape([2 ** 30, 2 ** 30]).get_num_slots_in_tile()
    s = ulv.TTShape()
    s.add_dim(2 ** 30, 1)
    s.add_dim(2 ** 30, 1)
    with pytest.raises(OverflowError, match="tiles"):
        s.get_num_used_tiles()


def test_returned_arrays_are_copies():
    s = ulv.TTShape([16, 8])
    s.get_tile_sizes()[0] = 2
    assert s.get_tile_sizes().tolist() == [16, 8]


def test_dims_by_reference_keep_their_shape_alive():
    s = ulv.TTShape([16, 8])
    s.get_dim(0).set_tile_size(32)
    assert s.get_tile_sizes()[0] == 32
    assert s.get_dim(0) is s.get_dim(0)
    with pytest.raises(ValueError, match="Dimension 5 does not exist for this shape"):
        s.get_dim(5)
    d = ulv.TTShape([4, 2]).get_dim(1)
    gc.collect()
    assert d.get_tile_size() == 2


def test_added_dims_are_copies_and_placed():
    s, d = ulv.TTShape([16, 8]), ulv.TTDim(4, 8)
    s.add_dim(d)
    d.set_tile_size(16)
    assert s.get_tile_sizes().tolist() == [16, 8, 8]
    s.add_dim(d, 0)
    s.add_dim(ulv.TTDim(2, 2), 99)
    s.add_dim(ulv.TTDim(2, 4), -7)
    s.add_dim(3, 4)
    assert s.get_tile_sizes().tolist() == [16, 16, 8, 8, 2, 4, 4]
    s.insert_dim_at(ulv.TTDim(1, 1), 1)
    assert s.get_tile_sizes()[1] == 1
    with pytest.raises(ValueError):
        s.insert_dim_at(ulv.TTDim(1, 1), 99)


@pytest.mark.parametrize("make", [copy.copy, copy.deepcopy, ulv.TTShape], ids=["copy", "deepcopy", "ctor"])
def test_shape_copies_are_independent(make):
    s = ulv.TTShape([16, 8])
    t = make(s)
    assert t is not s and t != s
    t.get_dim(0).set_tile_size(4)
    assert s.get_tile_sizes().tolist() == [16, 8]


def test_shape_compatibility_keywords():
    s, t = ulv.TTShape([16, 8]), ulv.TTShape([16, 8])
    s.set_original_sizes([16, 8])
    t.set_original_sizes([16, 8])
    assert s.is_compatible(t)
    with pytest.raises(TypeError):
        s.is_compatible(t, action_type=ulv.MULTIPLICATIVE_ACTION_TYPE)
    s.assert_compatible(t, action_type=ulv.MULTIPLICATIVE_ACTION_TYPE)
    with pytest.raises(ValueError):
        s.assert_compatible(ulv.TTShape([16, 8, 1]))


def test_original_sizes_and_duplication():
    with pytest.raises(RuntimeError):
        ulv.TTShape([4, 4, 4]).set_original_sizes([2, 3])
    s = ulv.TTShape([4, 4])
    s.set_original_sizes([2, 3])
    assert s.get_original_sizes().tolist() == [2, 3] and not s.is_incomplete()
    s = ulv.TTShape([16, 8])
    d = s.get_with_duplicated_dims([0, 1])
    assert d.get_original_sizes().tolist() == [1, 1] and d.get_dim(0).is_fully_duplicated()
    assert s.is_incomplete()
    for bad in (lambda: s.get_with_duplicated_dims([2]), lambda: s.get_with_duplicated_dim(-1)):
        with pytest.raises(IndexError):
            bad()


def test_shape_save_load():
    s = ulv.TTShape([4, 2])
    s.set_original_sizes([3, 2])
    t = ulv.TTShape()
    t.load_from_buffer(s.save_to_buffer())
    assert str(t) == str(s) and t.get_original_sizes().tolist() == [3, 2]
    with pytest.raises(RuntimeError, match="Input stream ended"):
        ulv.TTShape().load_from_buffer(s.save_to_buffer()[:-3])


def test_dim_views_stay_valid_when_the_dims_are_rebuilt():
    s = ulv.TTShape([2, 4])
    first, second = s.get_dim(0), s.get_dim(1)
    for _ in range(40):
        s.add_dim(1, 1)
    s.insert_dim_at(ulv.TTDim(1, 1), 5)
    assert s.get_dim(0) is first and (first.get_tile_size(), second.get_tile_size()) == (2, 4)
    first.set_tile_size(8)
    assert s.get_tile_sizes()[0] == 8
    s.load_from_buffer(ulv.TTShape([16]).save_to_buffer())
    # The view of a dim that is gone owns a copy of it as it was.
    assert (first.get_tile_size(), second.get_tile_size()) == (16, 4) and s.get_dim(0) is first
    second.set_tile_size(2)
    assert s.get_tile_sizes().tolist() == [16]
