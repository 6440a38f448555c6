"""Tile tensors from Python: encode, encrypt, compute and decrypt on the mockup context (the arithmetic
tables also on the real back end); copies, views, persistence and the context's lifetime."""
import copy
import gc
import re
import weakref

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv
from saved_forms import resealed

M = np.array([[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]])


def shape(*tile_sizes):
    return ulv.TTShape(list(tile_sizes))


@pytest.fixture
def enc(mockup):
    return ulv.TTEncoder(mockup)


@pytest.fixture
def ct(enc):
    return enc.encode_encrypt(shape(2, 4), M)


def dec(enc, t):
    return enc.decrypt_decode_double(t)


def test_encode_encrypt_decrypt_round_trip(mockup, enc, ct):
    assert isinstance(ct, ulv.CTileTensor) and isinstance(ct, ulv.TileTensor) and isinstance(ct, ulv.Saveable)
    assert ct.get_chain_index() == mockup.get_top_chain_index()
    out = dec(enc, ct)
    assert out.dtype == np.float64 and out.shape == (2, 4) and np.allclose(out, M)
    assert enc.assert_equals(ct, "round trip", M) == pytest.approx(0)
    with pytest.raises(RuntimeError, match="Assert Equals Failed"):
        enc.assert_equals(ct, "off", M + 1e-3)


INPUTS = {
    "int array": np.array([[1, 2, 3, 4], [5, 6, 7, 8]]),
    "nested list": M.tolist(),
    "fortran": np.asfortranarray(M),
    "strided": np.concatenate([M, M], axis=1)[:, ::2],
}


@pytest.mark.parametrize("vals", INPUTS.values(), ids=INPUTS.keys())
def test_encoder_converts_arrays(enc, vals):
    assert np.allclose(dec(enc, enc.encode_encrypt(shape(2, 4), vals)), np.asarray(vals, dtype=float))


def complete(sizes, tile_sizes):
    s = shape(*tile_sizes)
    s.set_original_sizes(sizes)
    return s


@pytest.mark.parametrize("call, error, message", [
    (lambda he, enc: enc.encode_encrypt(shape(2, 2), M), ValueError, "incompatible number of slots"),
    (lambda he, enc: enc.encode_encrypt(shape(2, 4), np.ones(4)), ValueError, "mismatched shape"),
    (lambda he, enc: enc.encode_encrypt(complete([2, 4], [2, 4]), np.ones((3, 4))), ValueError,
     "Attempting to encode"),
    (lambda he, enc: enc.encode(shape(2, 4), M, chain_index=99), ValueError, None),
    (lambda he, enc: enc.encode_encrypt(shape(2, 4), [[1, 2], [3]]), TypeError, None),
    (lambda he, enc: enc.encode_encrypt(None, M), TypeError, None),
    (lambda he, enc: enc.decrypt_decode_double(ulv.CTileTensor(he)), RuntimeError, "has not been packed"),
])
def test_encoder_errors(mockup, enc, call, error, message):
    with pytest.raises(error, match=message):
        call(mockup, enc)


def test_plain_tensors_and_chain_indexes(mockup, enc):
    p = enc.encode(shape(2, 4), M, chain_index=2)
    assert isinstance(p, ulv.PTileTensor) and p.get_chain_index() == 2
    assert np.allclose(enc.decode_double(p), M)
    assert p.get_reduce_chain_index().get_chain_index() == 1 and p.get_chain_index() == 2
    q = enc.encode(shape(2, 4), M, chain_index=1)
    for target in (q, 1):
        r = ulv.PTileTensor(p)
        r.set_chain_index(target)
        assert r.get_chain_index() == 1
    assert p.get_set_chain_index(q).get_chain_index() == 1
    with pytest.raises(TypeError):
        p.set_chain_index(1.0)
    with pytest.raises(RuntimeError, match="has not been packed"):
        ulv.PTileTensor(mockup).get_chain_index()
    with pytest.raises(RuntimeError, match="has not been encoded"):
        enc.decode_double(ulv.PTileTensor(mockup))
    c = ulv.CTileTensor(mockup)
    enc.encrypt(c, p)
    back = ulv.PTileTensor(mockup)
    enc.decrypt(back, c)
    assert np.allclose(enc.decode_double(back), M)


ARITH = {
    "add": (lambda c, o, p: c.add(o), M + M),
    "sub": (lambda c, o, p: c.sub(o), 0 * M),
    "multiply": (lambda c, o, p: c.multiply(o), M * M),
    "multiply_raw": (lambda c, o, p: c.multiply_raw(o), M * M),
    "add_plain": (lambda c, o, p: c.add_plain(p), M + 2),
    "sub_plain": (lambda c, o, p: c.sub_plain(p), M - 2),
    "multiply_plain": (lambda c, o, p: c.multiply_plain(p), 2 * M),
    "multiply_scalar int": (lambda c, o, p: c.multiply_scalar(3), 3 * M),
    "multiply_scalar float": (lambda c, o, p: c.multiply_scalar(0.5), 0.5 * M),
    "add_scalar": (lambda c, o, p: c.add_scalar(1.0), M + 1),
    "square": (lambda c, o, p: c.square(), M * M),
    "negate": (lambda c, o, p: c.negate(), -M),
    "add_to": (lambda c, o, p: o.add_to(c), M + M),
    "multiply_to plain": (lambda c, o, p: p.multiply_to(c), 2 * M),
}


_seal = []


def seal_context():
    # Small and insecure; made once, since key generation dominates.
    if not _seal:
        _seal.append(ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 3, 40, 10)))
    return _seal[0]


@pytest.fixture(params=["mockup", "seal"])
def back_end(request, mockup):
    """An encoder, the tile shape of M's layout and the precision, on the mockup and the real back end."""
    he = mockup if request.param == "mockup" else seal_context()
    tiles = shape(2, he.slot_count() // 2)
    return ulv.TTEncoder(he), tiles, 1e-8 if request.param == "mockup" else 1e-3


@pytest.mark.parametrize("op, expected", ARITH.values(), ids=ARITH.keys())
def test_in_place_arithmetic(back_end, op, expected):
    enc, tiles, atol = back_end
    ct = enc.encode_encrypt(tiles, M)
    other = enc.encode_encrypt(tiles, M)
    plain = enc.encode(tiles, np.full((2, 4), 2.0))
    assert op(ct, other, plain) is None
    assert np.allclose(dec(enc, ct), expected, atol=atol)


COPYING = {
    "get_add": (lambda c, o, p: c.get_add(o), M + M),
    "get_sub": (lambda c, o, p: c.get_sub(o), 0 * M),
    "get_multiply": (lambda c, o, p: c.get_multiply(o), M * M),
    "get_add_plain": (lambda c, o, p: c.get_add_plain(p), M + 2),
    "get_multiply_plain": (lambda c, o, p: c.get_multiply_plain(plain=p), 2 * M),
    "get_add_scalar": (lambda c, o, p: c.get_add_scalar(1.0), M + 1),
    "get_multiply_scalar": (lambda c, o, p: c.get_multiply_scalar(2), 2 * M),
    "get_square": (lambda c, o, p: c.get_square(), M * M),
    "plain get_multiply": (lambda c, o, p: p.get_multiply(c), 2 * M),
    "get_sum_over_dim": (lambda c, o, p: c.get_sum_over_dim(1), M.sum(axis=1, keepdims=True)),
    "get_multiply_and_sum": (lambda c, o, p: c.get_multiply_and_sum(o, sum_dim=1),
                             (M * M).sum(axis=1, keepdims=True)),
    "get_multiply_plain_and_sum": (lambda c, o, p: c.get_multiply_plain_and_sum(p, 0),
                                   (2 * M).sum(axis=0, keepdims=True)),
    "get_matrix_multiplication": (lambda c, o, p: c.get_matrix_multiplication(p, 0),
                                  (2 * M).sum(axis=0, keepdims=True)),
    "get_reduce_chain_index": (lambda c, o, p: c.get_reduce_chain_index(), M),
}


@pytest.mark.parametrize("op, expected", COPYING.values(), ids=COPYING.keys())
def test_copying_forms_leave_self_unchanged(back_end, op, expected):
    enc, tiles, atol = back_end
    ct = enc.encode_encrypt(tiles, M)
    other = enc.encode_encrypt(tiles, M)
    plain = enc.encode(tiles, np.full((2, 4), 2.0))
    res = op(ct, other, plain)
    assert isinstance(res, ulv.CTileTensor)
    out = dec(enc, res)
    assert out.shape == expected.shape and np.allclose(out, expected, atol=atol)
    assert np.allclose(dec(enc, ct), M, atol=atol)


def test_rotations(enc):
    v = np.arange(8.0).reshape(1, 8)
    c = enc.encode_encrypt(shape(1, 8), v)
    for rot in (0, 3):
        expected = np.roll(v, -rot, axis=1)
        assert np.allclose(dec(enc, c.get_pseudo_rotate_along_dim(1, rot, True)), expected)
        d = ulv.CTileTensor(c)
        d.rotate_along_dim(1, rot)
        assert np.allclose(dec(enc, d), expected)
    d = ulv.CTileTensor(c)
    d.pseudo_rotate_along_dim(1, 1)
    assert np.allclose(dec(enc, d)[0, :7], v[0, 1:])
    with pytest.raises(ValueError, match="Real rotation is only supported"):
        enc.encode_encrypt(shape(2, 4), M).rotate_along_dim(1, 1)


def test_overloads_and_keywords(mockup, enc, ct):
    p = enc.encode(shape(2, 4), M)
    with pytest.raises(TypeError):
        ct.add(p)
    with pytest.raises(TypeError):
        ct.get_multiply_and_sum(ct, dim=0)
    assert isinstance(ulv.CTileTensor(HeContext=mockup, s=complete([2, 4], [2, 4])), ulv.CTileTensor)
    with pytest.raises(TypeError):
        ulv.CTileTensor(he=mockup, s=complete([2, 4], [2, 4]))
    with pytest.raises(TypeError):
        ulv.TileTensor()
    with pytest.raises(RuntimeError, match="has not been packed"):
        ulv.CTileTensor(mockup).add(ct)
    with pytest.raises(ValueError, match="incompatible shape"):
        ct.add(enc.encode_encrypt(shape(1, 8), np.ones((1, 8))))


def test_scalar_forms_and_unknown_slots(enc):
    def unknown(t):
        return t.get_shape().contains_unknown_unused_slots()

    base = enc.encode_encrypt(shape(2, 4), np.ones((2, 3)))
    a = copy.copy(base)
    a.add_scalar(1.0)
    assert unknown(a) and unknown(base.get_add_scalar(1.0)) and not unknown(base)
    b = copy.copy(base)
    b.add_scalar(1.0, keep_unknowns_clear=True)
    assert not unknown(b)
    a.multiply_scalar(2)
    assert unknown(a)
    chain = a.get_chain_index()
    # An integral float multiplies as the tiles do, at no chain index, once a mask has zeroed unknown unused
    # slots; other floats multiply through a mask.
    a.multiply_scalar(4.0)
    assert not unknown(a) and a.get_chain_index() == chain - 1
    a.multiply_scalar(2.0)
    assert a.get_chain_index() == chain - 1
    a.multiply_scalar(0.5)
    assert not unknown(a) and a.get_chain_index() == chain - 2
    assert np.allclose(dec(enc, a), np.full((2, 3), 16.0))
    chain = b.get_chain_index()
    b.clear_unknowns()
    assert b.get_chain_index() == chain


@pytest.mark.parametrize("make", [copy.copy, lambda t: copy.deepcopy(t, {}), ulv.CTileTensor],
                         ids=["copy", "deepcopy", "ctor"])
def test_copies_are_independent(enc, ct, make):
    u = make(ct)
    assert u is not ct
    u.add(u)
    assert np.allclose(dec(enc, ct), M) and np.allclose(dec(enc, u), 2 * M)


def test_dims_slices_and_chain_index(mockup, enc, ct):
    assert np.allclose(dec(enc, ct.get_slice(-1, 0, 1)), M[:, :1])
    with pytest.raises(ValueError, match="Slice depth must be positive. Received: 0"):
        ct.get_slice(0, 0, 0)
    top = ct.get_chain_index()
    ct.reduce_chain_index()
    assert ct.get_chain_index() == top - 1
    other = enc.encode_encrypt(shape(2, 4), M, chain_index=1)
    ct.set_chain_index(other)
    assert ct.get_chain_index() == 1
    ct.adjust_chain_index(top)
    assert ct.get_chain_index() == top and np.allclose(dec(enc, ct), M)
    ct.re_encrypt()
    assert ct.get_chain_index() == top
    ct.add_dim()
    assert ct.get_shape().get_num_dims() == 3
    ct.add_dim(0)
    assert ct.get_shape().get_tile_sizes().tolist() == [1, 2, 4, 1]
    with pytest.raises(RuntimeError, match="startDim must be < endDim"):
        ct.flatten(1, 1)


def test_tiles_and_shape_are_views(enc, ct):
    assert ct.get_num_used_tiles() == 1
    t = ct.get_tile_at(np.array([0, 0], dtype=np.int32))
    assert isinstance(t, ulv.CTile) and t.slot_count() == 8
    assert ct.get_tile_at([0, 0]) is t and ct.get_tile_by_flat_index(0) is t
    with pytest.raises(TypeError):
        ct.get_tile_at(ind=[0, 0])
    with pytest.raises(ValueError, match="Accessing tensor by an illegal flat index -1"):
        ct.get_tile_by_flat_index(-1)
    with pytest.raises(ValueError, match="too many indices"):
        ct.get_tile_at([0, 0, 0])
    t.negate()
    assert np.allclose(dec(enc, ct), -M)
    s = ct.get_shape()
    assert ct.get_shape() is s
    del ct
    gc.collect()
    assert s.get_tile_sizes().tolist() == [2, 4] and t.slot_count() == 8
    assert ulv.LazyMode.LAZY_LOADING == 2 and ulv.LazyMode(1) == ulv.LazyMode.LAZY_ENCODING
    assert not hasattr(ulv, "LAZY_LOADING")


def test_tile_and_dim_views_stay_valid_when_the_tiles_are_rebuilt(mockup, enc):
    ct = enc.encode_encrypt(shape(1, 8), np.arange(16.0).reshape(2, 8))
    t0, t1 = ct.get_tile_by_flat_index(0), ct.get_tile_by_flat_index(1)
    dim = ct.get_shape().get_dim(0)
    ct.sum_over_dim(0)
    basic = enc.get_encoder()
    assert ct.get_num_used_tiles() == 1 and ct.get_tile_by_flat_index(0) is t0
    assert np.allclose(basic.decrypt_decode_double(t0)[:2], [8.0, 10.0])
    # A view of a tile that is gone owns a copy of it as it was.
    assert np.allclose(basic.decrypt_decode_double(t1)[:2], [8.0, 9.0]) and dim.get_external_size() == 1
    t = enc.encode_encrypt(shape(2, 4), M)
    view = t.get_tile_at([0, 0])
    enc.encrypt(t, enc.encode(shape(1, 8), np.ones((1, 8))))
    t.load_from_buffer(enc.encode_encrypt(shape(2, 4), 2 * M).save_to_buffer())
    assert np.allclose(dec(enc, t), 2 * M) and t.get_tile_at([0, 0]) is view
    del t, ct
    gc.collect()
    assert view.slot_count() == 8 and t1.slot_count() == 8


CHANGES = {
    "add_dim": lambda s: s.add_dim(4, 1),
    "insert_dim_at": lambda s: s.insert_dim_at(ulv.TTDim(3, 1), 0),
    "tile size": lambda s: s.get_dim(0).set_tile_size(1),
    "load": lambda s: s.load_from_buffer(complete([1, 2, 8], [1, 1, 8]).save_to_buffer()),
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_shape_changed_in_place_no_longer_fitting_the_tiles_is_refused(enc, ct, change):
    change(ct.get_shape())
    for op in (lambda: dec(enc, ct), lambda: ct.add(ct), lambda: ct.sum_over_dim(1), lambda: ct.get_multiply(ct)):
        with pytest.raises(RuntimeError, match="does not match its tiles"):
            op()


def test_device_and_integrity(ct):
    ct.to_device(ulv.DEVICE_CPU)
    assert ct.get_current_device() == (ulv.DEVICE_CPU, 0)
    assert ct.assert_integrity() >= 0
    assert isinstance(ct.get_estimated_memory_usage_bytes(), int)


@pytest.mark.parametrize("make", [
    lambda enc, he: enc.encode_encrypt(shape(2, 4), M),
    lambda enc, he: enc.encode(shape(2, 4), M),
], ids=["CTileTensor", "PTileTensor"])
def test_save_load_through_bytes(mockup, enc, make):
    src = make(enc, mockup)
    buf = src.save_to_buffer()
    dst = type(src)(mockup)
    dst.load_from_buffer(buf)
    out = dec(enc, dst) if isinstance(dst, ulv.CTileTensor) else enc.decode_double(dst)
    assert np.allclose(out, M) and dst.get_class_name() == src.get_class_name()
    for cut in (0, 3, len(buf) // 2, len(buf) - 1):
        with pytest.raises(RuntimeError):
            type(src)(mockup).load_from_buffer(buf[:cut])
    with pytest.raises(RuntimeError):
        type(src)(mockup).load_from_buffer(bytes(len(buf)))


@pytest.mark.parametrize("encode", ["encode_encrypt", "encode"])
def test_saved_shape_naming_too_many_tiles_raises_before_allocating(mockup, enc, encode):
    t = getattr(enc, encode)(shape(2, 4), M)
    buf, own = t.save_to_buffer(), t.get_shape().save_to_buffer()
    big = shape(2, 4)
    big.set_original_sizes([2 ** 30, 4])
    assert buf.count(own) == 1 and len(big.save_to_buffer()) == len(own)
    with pytest.raises(RuntimeError, match="more tiles than the input holds"):
        type(t)(mockup).load_from_buffer(resealed(buf.replace(own, big.save_to_buffer())))


def test_encrypted_batch_and_data(mockup, enc, ct):
    b = ulv.EncryptedBatch(mockup)
    assert b.get_num_items() == 0
    b.add_item(ct)
    b.add_item(ct.get_multiply_scalar(2.0))
    ct.negate()
    assert b.get_num_items() == 2 and np.allclose(dec(enc, b.get_item(0)), M)
    assert np.allclose(dec(enc, b.get_item(1)), 2 * M)
    b.get_item(0).negate()
    assert np.allclose(dec(enc, b.get_item(0)), -M)
    with pytest.raises(IndexError):
        b.get_item(2)
    with pytest.raises(TypeError):
        b.get_item(-1)
    d = ulv.EncryptedData(mockup)
    d.add_batch(b)
    b.add_item(ct)
    assert d.get_num_batches() == 1 and d.get_batch(0).get_num_items() == 2
    with pytest.raises(IndexError, match="^Batch index 5 is out of range: this EncryptedData holds 1 batch$"):
        d.get_batch(5)
    e = ulv.EncryptedData(mockup)
    for _ in range(3):
        e.add_batch(b)
    d.add_encrypted_data(e)
    assert d.get_num_batches() == 4
    loaded = ulv.EncryptedData(mockup)
    loaded.load_from_buffer(d.save_to_buffer())
    assert loaded.get_num_batches() == 4 and np.allclose(dec(enc, loaded.get_batch(3).get_item(1)), 2 * M)


def test_adding_encrypted_data_read_through_its_storage(mockup, enc, ct, tmp_path):
    saved = ulv.EncryptedData(mockup)
    saved.attach_output_storage(ulv.FileStorage(str(tmp_path / "store"), True))
    for k in range(3):
        b = ulv.EncryptedBatch(mockup)
        b.add_item(ct.get_multiply_scalar(float(k)))
        saved.add_batch(b)
    saved.flush_to_storage()
    src = ulv.EncryptedData(mockup)
    src.attach_input_storage(ulv.FileStorage(str(tmp_path / "store")))
    d = ulv.EncryptedData(mockup)
    d.add_encrypted_data(src)
    assert d.get_num_batches() == 3
    for k in range(3):
        assert np.allclose(dec(enc, d.get_batch(k).get_item(0)), k * M)
    # A batch buffer cut short is named, not reported as the stream's own "basic_ios::clear: iostream error".
    path = tmp_path / "store" / "batch-1"
    whole = path.read_bytes()
    message = (f"^The file {re.escape(str(path))} ends before the saved EncryptedBatch it holds is complete: it is "
               r"truncated or damaged \(({}) bytes.*\)\. Use an undamaged copy, or save it again\.$")
    for cut in (10, len(whole) - 1):
        path.write_bytes(whole[:cut])
        with pytest.raises(RuntimeError, match=message.format(cut)):
            src.get_batch(1)
        with pytest.raises(RuntimeError, match=message.format(cut)):
            d.add_encrypted_data(src)
        assert d.get_num_batches() == 3


def test_generic_packing(enc):
    cfg = ulv.GenericPackingConfig()
    assert cfg.option == ulv.GenericPackingOption.LOW_SPACE and cfg.batch_dim is None
    cfg.batch_dim = 0
    assert cfg.batch_dim == 0
    cfg.batch_dim = None
    assert cfg.batch_dim is None
    with pytest.raises(TypeError):
        cfg.option = 1
    cfg.option = ulv.GenericPackingOption(1)
    assert cfg.option == ulv.GenericPackingOption.SEPARATE_ELEMENTS
    assert ulv.GenericPackingOption.BATCH_PACKING == 2 and not hasattr(ulv, "LOW_SPACE")
    with pytest.raises(RuntimeError, match="must indicate a batch dimension"):
        enc.encode_encrypt_generic_packing(M, cfg)
    assert np.allclose(dec(enc, enc.encode_encrypt_generic_packing(M)), M)
    with pytest.raises(TypeError):
        ulv.DataPacking()


def test_get_encoder_is_the_owned_encoder(mockup, enc):
    e = enc.get_encoder()
    assert isinstance(e, ulv.Encoder) and enc.get_encoder() is e
    del enc
    gc.collect()
    assert e.decrypt_decode_double(e.encode_encrypt([1.0]))[0] == pytest.approx(1.0)


def fresh_context():
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(8, 3, 40, 10))
    return he


MAKERS = {
    "TTEncoder": lambda he, enc: enc,
    "encode_encrypt": lambda he, enc: enc.encode_encrypt(shape(2, 4), M),
    "encode": lambda he, enc: enc.encode(shape(2, 4), M),
    "CTileTensor(he)": lambda he, enc: ulv.CTileTensor(he),
    "CTileTensor(he, s)": lambda he, enc: ulv.CTileTensor(he, complete([2, 4], [2, 4])),
    "PTileTensor(he)": lambda he, enc: ulv.PTileTensor(he),
    "copy": lambda he, enc: copy.copy(enc.encode_encrypt(shape(2, 4), M)),
    "get_add": lambda he, enc: enc.encode(shape(2, 4), M).get_add(enc.encode_encrypt(shape(2, 4), M)),
    "get_slice": lambda he, enc: enc.encode_encrypt(shape(2, 4), M).get_slice(0, 0, 1),
    "TTRemapOps": lambda he, enc: ulv.TTRemapOps.get_reorder_dims_and_modify_tile_layout(
        enc.encode_encrypt(shape(2, 4), M), [1, 0], shape(4, 2)),
    "FunctionEvaluator": lambda he, enc: ulv.FunctionEvaluator(he),
    "TTFunctionEvaluator": lambda he, enc: ulv.TTFunctionEvaluator(he),
    "one_hot": lambda he, enc: ulv.FunctionEvaluator(he).one_hot(enc.get_encoder().encode_encrypt([1.0]), [1.0]),
    "EncryptedBatch": lambda he, enc: ulv.EncryptedBatch(he),
    "EncryptedData": lambda he, enc: ulv.EncryptedData(he),
    "NativeFunctionEvaluator": lambda he, enc: ulv.NativeFunctionEvaluator(he),
}


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_objects_keep_their_context_alive(make):
    he = fresh_context()
    obj = make(he, ulv.TTEncoder(he))
    ref = weakref.ref(he)
    del he
    gc.collect()
    assert ref() is not None
    del obj
    gc.collect()
    assert ref() is None


def test_computation_after_the_context_is_deleted():
    he = fresh_context()
    enc = ulv.TTEncoder(he)
    a = enc.encode_encrypt(shape(2, 4), M)
    b = ulv.EncryptedBatch(he)
    b.add_item(a)
    del he, a
    gc.collect()
    item = b.get_item(0)
    del b
    gc.collect()
    item.multiply(item.get_add(item))
    assert np.allclose(enc.decrypt_decode_double(item), 2 * M * M)


@pytest.mark.parametrize("order, layout, expected", [
    ([0, 1], [2, 4], M),
    ((0, 1), [2, 4], M),
    (np.array([1, 0]), [4, 2], M.T),
    ([1, -1, 0], [4, 1, 2], M.T.reshape(4, 1, 2)),
], ids=["identity", "tuple", "numpy transpose", "new dim"])
def test_remap_reorders_dims_into_a_new_layout(enc, ct, order, layout, expected):
    remap = ulv.TTRemapOps.get_reorder_dims_and_modify_tile_layout
    res = remap(ct, order, shape(*layout))
    assert np.allclose(dec(enc, res), expected) and np.allclose(dec(enc, ct), M)
    assert np.allclose(dec(enc, remap(ct, order, shape(*layout), 2.0, always_use_permutator=True)), 2 * expected)


def test_remap_errors(mockup, ct):
    remap = ulv.TTRemapOps.get_reorder_dims_and_modify_tile_layout
    with pytest.raises(TypeError):
        ulv.TTRemapOps()
    with pytest.raises(RuntimeError):
        remap(ct, [0], shape(2, 4))
    with pytest.raises(RuntimeError, match="has not been packed"):
        remap(ulv.CTileTensor(mockup), [0, 1], shape(2, 4))
    with pytest.raises(TypeError):
        remap(ct, [0.5, 1], shape(2, 4))


def dims_shape(*dims):
    s = ulv.TTShape()
    for d in dims:
        s.add_dim(d)
    return s


@pytest.mark.parametrize("with_biases", [False, True])
def test_convolution(mockup, enc, with_biases):
    a, b, c, e = 3, 2, 2, 2
    img_vals = np.arange(1.0, 1 + a * b).reshape(a, b, 1)
    img = enc.encode_encrypt(dims_shape(ulv.TTDim(a, 1), ulv.TTDim(b, 1), ulv.TTDim(1, 8)), img_vals)
    ci = img.get_chain_index()

    def filter_shape(rows, feats):
        return dims_shape(ulv.TTDim(rows, 1), ulv.TTDim(1, 1), ulv.TTDim(feats, 1), ulv.TTDim(1, 8, 8))

    w = np.arange(-3.0, -3 + c * e).reshape(c, 1, e, 1)
    filters = enc.encode_encrypt(filter_shape(c, e), w, chain_index=ci)
    bias_vals = np.array([10.0, 11.0]).reshape(1, 1, e, 1)
    biases = enc.encode_encrypt(filter_shape(1, e), bias_vals, chain_index=ci - 1) if with_biases else None
    out = dec(enc, img.get_convolution(filters, biases, 1, 1))
    expected = np.zeros((1, (a - c + 1) * b * e, 1))
    for r in range(a - c + 1):
        for col in range(b):
            for f in range(e):
                s = bias_vals[0, 0, f, 0] if with_biases else 0.0
                s += sum(img_vals[r + i, col, 0] * w[i, 0, f, 0] for i in range(c))
                expected[0, (r * b + col) * e + f, 0] = s
    assert np.allclose(out, expected)
    with pytest.raises(TypeError):
        img.get_convolution(filters, stride_rows=1, stride_cols=1)


def test_function_evaluators():
    mockup = ulv.MockupContext()
    mockup.init(ulv.HeConfigRequirement.insecure(8, 24, 40, 10))
    enc = ulv.TTEncoder(mockup)
    basic = enc.get_encoder()
    fe = ulv.FunctionEvaluator(mockup)
    x = basic.encode_encrypt([0.5, 1.0, 2.0])
    inv = fe.inverse_positive(x, 0.25, 4.0)
    assert np.allclose(basic.decrypt_decode_double(inv)[:3], [2.0, 1.0, 0.5], atol=0.05)
    assert np.allclose(basic.decrypt_decode_double(x)[:3], [0.5, 1.0, 2.0])
    s = fe.sign(basic.encode_encrypt([-0.5, 0.5]), 2, 2)
    assert np.allclose(basic.decrypt_decode_double(s)[:2], [-1, 1], atol=0.1)
    a, p = basic.encode_encrypt([0.6, 0.2]), basic.encode([0.4, 0.4])
    cmp = fe.compare(a, p, 2, 2, 1.0)
    assert fe.compareInPlace(a, p, 2, 2, 1.0) is None
    assert np.allclose(basic.decrypt_decode_double(a), basic.decrypt_decode_double(cmp))
    hot = fe.one_hot(basic.encode_encrypt([1.0, 2.0, 3.0, 1.0]), np.array([[1, 2], [3, 4]]))
    assert isinstance(hot, ulv.CTileVector) and len(hot) == 4
    assert np.allclose(basic.decrypt_decode_double(hot[0])[:4], [1, 0, 0, 1], atol=0.05)
    assert ulv.EvalType.MIN_DEPTH == 2 and int(ulv.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL) == 2
    assert not hasattr(ulv, "MIN_DEPTH")
    with pytest.raises(ValueError, match="inversePositive"):
        fe.inverse_positive(x, 2.0, 1.0)

    tfe = ulv.TTFunctionEvaluator(mockup)
    t = enc.encode_encrypt(shape(2, 4), M / 10)
    for coefs in (np.array([0.5, 0.25]), [0.5, 0.25]):
        u = ulv.CTileTensor(t)
        tfe.poly_eval_in_place(u, coefs)
        assert np.allclose(dec(enc, u), 0.5 + 0.25 * M / 10, atol=1e-3)
    u = ulv.CTileTensor(t)
    tfe.poly_eval_in_place(u, ulv.CTileVector([basic.encode_encrypt(0.5), basic.encode_encrypt(0.25)]))
    assert np.allclose(dec(enc, u), 0.5 + 0.25 * M / 10, atol=1e-3)
    with pytest.raises(TypeError):
        tfe.poly_eval_in_place(u, [basic.encode_encrypt(0.5)])
    inv = tfe.inverse_positive(t, 0.05, 1.0)
    assert np.allclose(dec(enc, inv), 10 / M, rtol=0.05) and np.allclose(dec(enc, t), M / 10)
    u = ulv.CTileTensor(t)
    tfe.pow_in_place(u, 2)
    assert np.allclose(dec(enc, u), (M / 10) ** 2, atol=1e-3)
    u = ulv.CTileTensor(t)
    tfe.sign_in_place(u, 2, 2)
    assert np.allclose(dec(enc, u), 1, atol=0.1)
    with pytest.raises(TypeError):
        tfe.sign_in_place(u, g_rep=2, f_rep=2)
    with pytest.raises(TypeError):
        tfe.sigmoid_in_place(u)
    u = ulv.CTileTensor(t)
    tfe.sigmoid_in_place(u, ulv.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL)
    # A degree-3 fit over [-7, 7]: coarse near 0.
    assert np.allclose(dec(enc, u), 1 / (1 + np.exp(-M / 10)), atol=0.1)
    cmp = tfe.compare(t, enc.encode(shape(2, 4), np.full((2, 4), 0.45)), 2, 2, 1.0)
    assert np.allclose(dec(enc, cmp), (M / 10 > 0.45).astype(float), atol=0.1)


class _ArrayLike:
    """Converted by numpy through __array__ only."""

    def __init__(self, values):
        self.values = np.asarray(values)

    def __array__(self, dtype=None, copy=None):
        return self.values


def test_array_likes_reach_real_only_calls_whole_or_not_at_all(back_end):
    enc, tiles, atol = back_end
    assert np.allclose(dec(enc, enc.encode_encrypt(tiles, _ArrayLike(M))), M, atol=atol)
    assert np.array_equal(ulv.DoubleTensor(_ArrayLike(M)).to_numpy(), M)
    # The imaginary parts would be dropped without a word: refused as complex numpy arrays are.
    for complex_values in (_ArrayLike(M + 1j), _ArrayLike(M.astype(np.complex64)), memoryview(M + 0.5j)):
        with pytest.raises(TypeError):
            enc.encode_encrypt(tiles, complex_values)
        with pytest.raises(TypeError):
            ulv.DoubleTensor(complex_values)
