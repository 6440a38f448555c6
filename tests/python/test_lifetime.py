"""A context deleted in Python before the objects made on it: they keep it alive, and release it after."""
import copy
import gc
import weakref

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv


def fresh_context():
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(8, 3, 40, 10))
    return he


MAKERS = {
    "CTile(he)": lambda he, enc: ulv.CTile(he),
    "PTile(he)": lambda he, enc: ulv.PTile(he),
    "Encoder(he)": lambda he, enc: ulv.Encoder(he),
    "encode": lambda he, enc: enc.encode([1.0]),
    "encode_encrypt": lambda he, enc: enc.encode_encrypt([1.0]),
    "encrypt_tile": lambda he, enc: enc.encrypt_tile(enc.encode([1.0])),
    "CTile(src)": lambda he, enc: ulv.CTile(enc.encode_encrypt([1.0])),
    "PTile(src)": lambda he, enc: ulv.PTile(enc.encode([1.0])),
    "copy": lambda he, enc: copy.copy(enc.encode_encrypt([1.0])),
    "deepcopy": lambda he, enc: copy.deepcopy(enc.encode([1.0])),
    "get_multiply": lambda he, enc: enc.encode_encrypt([1.0]).get_multiply(enc.encode_encrypt([2.0])),
    "get_conjugate": lambda he, enc: enc.encode_encrypt([1.0]).get_conjugate(),
    "load_ctile": lambda he, enc: ulv.load_ctile(he, enc.encode_encrypt([1.0]).save_to_buffer()),
}


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_objects_keep_their_context_alive_and_release_it(make):
    he = fresh_context()
    obj = make(he, ulv.Encoder(he))
    ref = weakref.ref(he)
    del he
    gc.collect()
    assert ref() is not None
    if isinstance(obj, ulv.Tile):
        assert obj.slot_count() == 8
    del obj
    gc.collect()
    assert ref() is None


def test_computation_after_the_context_is_deleted():
    he = fresh_context()
    enc = ulv.Encoder(he)
    a = enc.encode_encrypt(np.arange(8.0))
    p = enc.encode(np.full(8, 2.0))
    del he
    gc.collect()
    a.multiply_plain(p)
    a.rotate(1)
    b = a.get_multiply(a)
    assert enc.decrypt_decode_double(b).tolist() == [(2.0 * ((i + 1) % 8)) ** 2 for i in range(8)]
    assert type(a.get_he_context()) is ulv.MockupContext


def test_tiles_loaded_through_a_storage_keep_their_context(tmp_path):
    he = fresh_context()
    enc = ulv.Encoder(he)
    store = ulv.FileStorage(str(tmp_path / "store"), True)
    store.save(enc.encode_encrypt([3.0]), "c")
    loaded = store.load(he, "c")
    ref = weakref.ref(he)
    del he
    gc.collect()
    assert ref() is not None
    assert enc.decrypt_decode_double(loaded)[0] == 3.0


def test_views_keep_their_owner_alive():
    req = ulv.HeConfigRequirement(1024, 2, 40, 10)
    pf = req.public_functions
    rotate = pf.rotate
    del req, pf
    gc.collect()
    assert rotate == ulv.RotationSetType.DEFAULT_ROTATIONS
