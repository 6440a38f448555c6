"""HeContext members on the mockup back end, the back-end classes, and loading contexts and tiles."""
import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

MOCKUP_NAME = ulv.MOCKUP_LIBRARY_NAME + "_" + ulv.MOCKUP_SCHEME_NAME


def requirement(**kw):
    req = ulv.HeConfigRequirement.insecure(8, 3, 40, 10)
    for k, v in kw.items():
        setattr(req, k, v)
    return req


@pytest.mark.parametrize(
    "derived, base",
    [("HeContext", "Printable"), ("TrackingContext", "HeContext"), ("MockupContext", "TrackingContext"),
     ("Tile", "Saveable"), ("PTile", "Tile"), ("CTile", "Tile"), ("HeConfigRequirement", "Printable"),
     ("PublicFunctions", "SaveableBasic")],
)
def test_python_bases(derived, base):
    assert getattr(ulv, derived).__bases__ == (getattr(ulv, base),)


@pytest.mark.parametrize("cls", ["HeContext", "TrackingContext", "Tile"])
def test_abstract_classes_cannot_be_created(cls):
    with pytest.raises(TypeError, match="^" + cls + " cannot be constructed directly: "):
        getattr(ulv, cls)()


def test_create_by_name_and_by_priority():
    he = ulv.HeContext.create(MOCKUP_NAME, requirement())
    assert type(he) is ulv.MockupContext and he.slot_count() == 8
    lazy = ulv.HeContext.create(["NoSuch_Thing", MOCKUP_NAME])
    assert type(lazy) is ulv.MockupContext
    lazy.init(requirement())
    assert lazy.get_top_chain_index() == 3


@pytest.mark.parametrize(
    "args, error, message",
    [
        # A wrong name is refused with the names that would be accepted.
        (("NoSuch_Thing", requirement()), RuntimeError,
         "^No registered HE context under the name NoSuch_Thing. Registered names: .*SEAL_CKKS"),
        ((["NoSuch_Thing"],), ValueError, "^No suitable HE context found. Registered names: .*SEAL_CKKS"),
        ((MOCKUP_NAME,), TypeError, None),
        ((MOCKUP_NAME, None), TypeError, None),
    ],
)
def test_create_refusals(args, error, message):
    with pytest.raises(error, match=message):
        ulv.HeContext.create(*args)


def test_registered_names():
    assert ulv.HeContext.is_registered_context(MOCKUP_NAME)
    assert not ulv.HeContext.is_registered_context("Mockup")


def test_queries(mockup):
    assert mockup.has_secret_key() and mockup.get_security_level() == 0
    assert mockup.get_library_name() == "Mockup" and mockup.get_scheme_name() == "Mockup"
    assert mockup.get_default_device() == (ulv.DEVICE_CPU, 0)
    assert mockup.get_num_devices_of_type(type=ulv.DEVICE_CPU) == 1
    assert str(mockup.get_context_id()) in mockup.print_signature()
    assert mockup.print_signature() in repr(mockup)
    chain = mockup.get_modulus_chain()
    assert chain.dtype == np.uint64 and chain.ndim == 1
    assert type(mockup.clone()) is ulv.MockupContext and mockup.clone() is not mockup


def test_returned_records_are_copies(mockup):
    req = mockup.get_he_config_requirement()
    assert req.num_slots == 8
    req.num_slots = 64
    pf = mockup.get_public_functions()
    pf.encrypt = False
    assert mockup.get_he_config_requirement().num_slots == 8
    assert mockup.get_public_functions().encrypt is True
    assert mockup.public_functions_supported(pf)


def test_automatic_bootstrapping_needs_bootstrappable(mockup):
    mockup.set_automatic_bootstrapping(False)
    with pytest.raises(RuntimeError, match="^This HeContext does not support bootstrapping.$"):
        mockup.set_automatic_bootstrapping(True)
    assert mockup.get_automatic_bootstrapping() is False
    assert mockup.get_he_config_requirement().automatic_bootstrapping is False


def test_default_device_and_scale(mockup):
    with pytest.raises(RuntimeError, match="^Hybrid utilization of different device types is applicable only"):
        mockup.set_default_device(ulv.DEVICE_GPU, hybrid_utilization=True)
    with pytest.raises(TypeError):
        mockup.set_default_device(1)
    assert mockup.get_hybrid_device_utilization() is False
    mockup.set_default_scale(v=2.0**30)
    assert mockup.get_default_scale() == 2.0**30


def test_operation_tracking(mockup):
    assert mockup.get_stats_and_clear() == (
        "Performance tracking is disabled.\n"
        "Call startOperationCountTrack() (Python: start_operation_count_track()) to enable tracking.\n")
    mockup.start_operation_count_track()
    c = ulv.Encoder(mockup).encode_encrypt([1.0, 2.0])
    c.multiply(c)
    assert "multiply" in mockup.get_stats_and_clear()
    assert "multiply" not in mockup.get_stats_and_clear()
    with pytest.raises(RuntimeError, match="^HE context has not been initialized yet$"):
        ulv.MockupContext().start_operation_count_track()


def test_init_refusals(mockup):
    with pytest.raises(RuntimeError, match="already been initialized"):
        mockup.init(requirement())
    with pytest.raises(TypeError):
        ulv.MockupContext().init(None)


def test_context_round_trip_through_bytes_and_files(mockup, tmp_path):
    buf = mockup.save_to_buffer()
    for loaded in (ulv.load_he_context(buf), ulv.load_he_context(buf=bytes(buf))):
        assert type(loaded) is ulv.MockupContext
        assert (loaded.get_context_id(), loaded.slot_count()) == (mockup.get_context_id(), 8)
        assert not loaded.has_secret_key()
    fresh = ulv.MockupContext()
    assert fresh.load_from_buffer(buf) is None
    assert fresh.get_context_id() == mockup.get_context_id()

    path = str(tmp_path / "he.bin")
    assert mockup.save_to_file(path) == len(buf)
    assert open(path, "rb").read() == buf
    assert type(ulv.load_he_context_from_file(path)) is ulv.MockupContext
    assert ulv.MockupContext().load_from_file(file_name=path) == len(buf)


def test_save_with_public_functions_keyword(mockup, tmp_path):
    pf = mockup.get_public_functions()
    assert mockup.save_to_buffer(public_functions=pf) == mockup.save_to_buffer()
    mockup.save_to_file(file_name=str(tmp_path / "a"), public_fuctions=pf)
    with pytest.raises(TypeError):
        mockup.save_to_file(file_name=str(tmp_path / "b"), public_functions=pf)


def test_secret_key_through_bytes_and_files(mockup, tmp_path):
    public = ulv.load_he_context(mockup.save_to_buffer())
    key = mockup.save_secret_key()
    with pytest.raises(TypeError):
        public.load_secret_key(bytearray(key))
    public.load_secret_key(key)
    assert public.has_secret_key()
    path = str(tmp_path / "key")
    mockup.save_secret_key_to_file(path)
    other = ulv.load_he_context(mockup.save_to_buffer())
    other.load_secret_key_from_file(path)
    assert other.has_secret_key()
    with pytest.raises(RuntimeError, match="^this HeContext does not support secret key I/O using seeds$"):
        mockup.save_secret_key(seed_only=True)


def context_bytes():
    he = ulv.MockupContext()
    he.init(requirement())
    return he.save_to_buffer()


@pytest.mark.parametrize("cut", range(0, len(context_bytes()), 3))
def test_truncated_context_bytes_raise(cut):
    with pytest.raises(RuntimeError):
        ulv.load_he_context(context_bytes()[:cut])


@pytest.mark.parametrize("buf", [b"\x00" * 200, bytes(range(256)), b"X" * 7])
def test_foreign_context_bytes_raise(buf):
    with pytest.raises((RuntimeError, ValueError)):
        ulv.load_he_context(buf)


@pytest.mark.parametrize("buf", [bytearray(b"abc"), memoryview(b"abc"), "abc", None])
def test_loaders_take_only_bytes(mockup, buf):
    with pytest.raises(TypeError):
        ulv.load_he_context(buf)
    with pytest.raises(TypeError):
        ulv.load_ctile(mockup, buf)


def test_ctile_round_trip_through_bytes_and_files(mockup, tmp_path):
    enc = ulv.Encoder(mockup)
    c = enc.encode_encrypt([1.5, -2.0, 3.25])
    buf = c.save_to_buffer()
    loaded = ulv.load_ctile(mockup, buf)
    assert type(loaded) is ulv.CTile
    assert enc.decrypt_decode_double(loaded)[:3].tolist() == [1.5, -2.0, 3.25]
    path = str(tmp_path / "c.bin")
    c.save_to_file(path)
    assert enc.decrypt_decode_double(ulv.load_ctile_from_file(context=mockup, file_name=path))[0] == 1.5
    with pytest.raises(RuntimeError, match="^Expected input to contain an object of type CTile. Instead found PTile$"):
        ulv.load_ctile(mockup, enc.encode([1.0]).save_to_buffer())
    with pytest.raises(TypeError):
        ulv.load_ctile(None, buf)
    for cut in range(0, len(buf), max(1, len(buf) // 40)):
        with pytest.raises(RuntimeError):
            ulv.load_ctile(mockup, buf[:cut])


def test_ctile_from_another_context_is_refused(mockup):
    other = ulv.MockupContext()
    other.init(requirement())
    buf = ulv.Encoder(other).encode_encrypt(1.0).save_to_buffer()
    with pytest.raises(RuntimeError, match="mismatching contexts"):
        ulv.load_ctile(mockup, buf)


def test_debug_context_runs_both_and_keeps_them_alive():
    import gc
    import weakref

    h1, h2 = ulv.MockupContext(), ulv.MockupContext()
    d = ulv.DebugContext(h1, h2)
    assert ulv.DebugContext.__bases__ == (ulv.HeContext,)
    assert d.diff_threshold == 1e-5
    d.init(requirement())
    assert h1.slot_count() == h2.slot_count() == 8
    refs = [weakref.ref(h1), weakref.ref(h2)]
    del h1, h2
    gc.collect()
    assert all(r() is not None for r in refs)
    enc = ulv.Encoder(d)
    c = enc.encode_encrypt([1.5, 2.0])
    c.multiply(c)
    assert enc.decrypt_decode_double(c)[:2].tolist() == [2.25, 4.0]
    d.diff_threshold = 0.5
    assert d.diff_threshold == 0.5
    with pytest.raises(RuntimeError, match="^clone not implemented for this context$"):
        d.clone()
    del d, enc, c
    gc.collect()
    assert all(r() is None for r in refs)


def test_debug_context_construction():
    assert ulv.DebugContext(ulv.MockupContext(), ulv.MockupContext(), 0.01).diff_threshold == 0.01
    a, b = ulv.MockupContext(), ulv.MockupContext()
    a.init(requirement())
    with pytest.raises(RuntimeError, match=r"h1.isInitialized\(\) == h2.isInitialized\(\)"):
        ulv.DebugContext(a, ulv.MockupContext())
    b.init(requirement())
    assert ulv.DebugContext(a, b).slot_count() == 8
    with pytest.raises(TypeError):
        ulv.DebugContext(a, None)
