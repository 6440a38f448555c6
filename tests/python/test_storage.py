import gc
import os
import types
import weakref

import pytest

import _pyulvarix_cppwrappers as ulv
import _pyulvarix_testsupport as ts


class DictHandler:
    """Keeps the buffers in a dictionary and records every call."""

    def __init__(self):
        self.buffers = {}
        self.calls = []

    def get_buffer_for_read(self, name):
        self.calls.append(("read", name))
        return self.buffers[name]

    def on_buffer_write_open(self, name):
        self.calls.append(("open", name))

    def on_buffer_write_close(self, name, data):
        self.calls.append(("close", name))
        self.buffers[name] = data


def test_file_storage_create_and_open(tmp_path):
    root = str(tmp_path / "store")
    with pytest.raises(ValueError, match="^Cannot open FileStorage with path .*store: path doesn't exist"):
        ulv.FileStorage(root)
    store = ulv.FileStorage(root, True)
    x = ts.TestSaveable(3)
    store.save(x, "obj")
    assert open(os.path.join(root, "obj"), "rb").read() == x.save_to_buffer()
    ulv.FileStorage(root_path=root, create=False)
    assert "obj" in os.listdir(root)
    ulv.FileStorage(root, 1)
    assert "obj" not in os.listdir(root)


@pytest.mark.parametrize("create", [1.0, None, "yes"])
def test_file_storage_create_flag_is_an_int(tmp_path, create):
    with pytest.raises(TypeError):
        ulv.FileStorage(str(tmp_path / "store"), create)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.save(sav=ts.TestSaveable(), name="x"),
        lambda s: s.save(None, "x"),
        lambda s: s.load(context=None, name="x"),
        lambda s: s.load(None, "x"),
        lambda s: s.load(ts.TestSaveable(), "x"),
    ],
)
def test_storage_arguments_are_positional_and_typed(tmp_path, call):
    with pytest.raises(TypeError):
        call(ulv.FileStorage(str(tmp_path / "store"), True))


def test_python_backed_storage_save_hands_the_saved_bytes():
    h = DictHandler()
    store = ulv.PythonBackedStorage(h)
    x = ts.TestSaveable(12)
    store.save(x, "obj")
    assert h.calls == [("open", "obj"), ("close", "obj")]
    assert h.buffers["obj"] == x.save_to_buffer()


def test_python_backed_storage_piecewise_round_trip():
    h = DictHandler()
    store = ulv.PythonBackedStorage(h)
    x = ts.TestSaveable(allows_storage=True)
    x.metadata = 77
    x.attach_output_storage(store)
    x.flush_to_storage()
    assert h.calls == [("open", "header"), ("close", "header"), ("open", "metadata"), ("close", "metadata")]
    y = ts.TestSaveable(allows_storage=True)
    y.attach_input_storage(ulv.PythonBackedStorage(h))
    assert h.calls[-2:] == [("read", "header"), ("read", "metadata")]
    assert y.metadata == 77


def test_handler_of_plain_functions_is_kept_alive():
    buffers = {}
    class Namespace(types.SimpleNamespace):
        pass

    handler = Namespace(
        get_buffer_for_read=lambda name: buffers[name],
        on_buffer_write_open=lambda name: None,
        on_buffer_write_close=lambda name, data: buffers.__setitem__(name, data),
    )
    alive = weakref.ref(handler)
    store = ulv.PythonBackedStorage(handler)
    del handler
    gc.collect()
    assert alive() is not None
    store.save(ts.TestSaveable(4), "obj")
    assert "obj" in buffers
    del store
    gc.collect()
    assert alive() is None


def test_attached_object_keeps_storage_and_handler_alive():
    h = DictHandler()
    alive = weakref.ref(h)
    x = ts.TestSaveable(allows_storage=True)
    x.attach_output_storage(ulv.PythonBackedStorage(h))
    del h
    gc.collect()
    x.flush_to_storage()
    assert "metadata" in alive().buffers
    del x
    gc.collect()
    assert alive() is None


def test_handler_methods_are_checked_at_construction():
    h = DictHandler()
    h.on_buffer_write_open = 5
    with pytest.raises(ValueError, match="^Handler object doesn't have method on_buffer_write_open$"):
        ulv.PythonBackedStorage(h)
    incomplete = types.SimpleNamespace(get_buffer_for_read=print, on_buffer_write_open=print)
    with pytest.raises(AttributeError):
        ulv.PythonBackedStorage(incomplete)


@pytest.mark.parametrize("result, type_name", [("abc", "str"), (None, "NoneType"), (bytearray(b"x"), "bytearray")])
def test_read_must_return_bytes(result, type_name):
    h = DictHandler()
    h.get_buffer_for_read = lambda name: result
    x = ts.TestSaveable(allows_storage=True)
    with pytest.raises(TypeError, match=f"^Object of type '{type_name}' is not an instance of 'bytes'$"):
        x.attach_input_storage(ulv.PythonBackedStorage(h))


class Boom(Exception):
    pass


def _raise(*args):
    raise Boom("handler failed")


@pytest.mark.parametrize(
    "method, action",
    [
        ("get_buffer_for_read", lambda x, s: x.attach_input_storage(s)),
        ("on_buffer_write_open", lambda x, s: x.attach_output_storage(s)),
        ("on_buffer_write_close", lambda x, s: x.attach_output_storage(s)),
        ("on_buffer_write_open", lambda x, s: s.save(x, "obj")),
        ("on_buffer_write_close", lambda x, s: s.save(x, "obj")),
    ],
)
def test_handler_errors_reach_the_caller_unchanged(method, action):
    h = DictHandler()
    setattr(h, method, _raise)
    store = ulv.PythonBackedStorage(h)
    x = ts.TestSaveable(allows_storage=True)
    with pytest.raises(Boom, match="handler failed"):
        action(x, store)
    # Refused, the object is left detached: it saves, and attaches to another storage.
    assert x.save_to_buffer()
    good = DictHandler()
    x.attach_output_storage(ulv.PythonBackedStorage(good))
    assert "header" in good.buffers


@pytest.mark.parametrize("method", ["on_buffer_write_open", "on_buffer_write_close"])
def test_encrypted_data_refused_by_its_output_storage_stays_detached(seal, method):
    batch = ulv.EncryptedBatch(seal)
    batch.add_item(ulv.TTEncoder(seal).encode_encrypt(ulv.TTShape([2, 256]), [[1.0], [2.0]]))

    def refused():
        data, h = ulv.EncryptedData(seal), DictHandler()
        setattr(h, method, _raise)
        with pytest.raises(Boom):
            data.attach_output_storage(ulv.PythonBackedStorage(h))
        return data

    # As it was: it keeps batches in memory and saves them ...
    data = refused()
    data.add_batch(batch)
    loaded = ulv.EncryptedData(seal)
    loaded.load_from_buffer(data.save_to_buffer())
    assert loaded.get_num_batches() == 1
    # ... or attaches to another storage.
    data, good = refused(), DictHandler()
    data.attach_output_storage(ulv.PythonBackedStorage(good))
    data.add_batch(batch)
    assert "batch-0" in good.buffers


def test_failed_save_hands_no_partial_buffer(tmp_path):
    h = DictHandler()
    x = ts.TestSaveable(allows_storage=True)
    x.attach_output_storage(ulv.FileStorage(str(tmp_path / "store"), True))
    with pytest.raises(RuntimeError, match="attached to a Storage"):
        ulv.PythonBackedStorage(h).save(x, "obj")
    assert h.calls == [("open", "obj")]
    assert "obj" not in h.buffers


def test_handler_is_never_called_without_the_interpreter_lock():
    h = DictHandler()
    with pytest.raises(RuntimeError, match="does not hold the Python interpreter lock"):
        ts.save_without_interpreter_lock(ulv.PythonBackedStorage(h), ts.TestSaveable(), "obj")
    assert h.calls == []
