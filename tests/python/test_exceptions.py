import pytest

import _pyulvarix_cppwrappers as ulv
import _pyulvarix_testsupport as ts


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("invalid_argument", ValueError, "bad argument"),
        ("domain_error", ValueError, "bad domain"),
        ("length_error", ValueError, "bad length"),
        ("range_error", ValueError, "bad range"),
        ("out_of_range", IndexError, "bad index"),
        ("overflow_error", OverflowError, "too large"),
        ("bad_alloc", MemoryError, "std::bad_alloc"),
        ("runtime_error", RuntimeError, "bad state"),
        ("assert_error", RuntimeError, "file:7: f: Assertion failed: 1 == 2"),
        ("c_string", RuntimeError, "bare message"),
        ("vector_at", IndexError, "vector"),
        ("map_at", IndexError, "map::at:  key not found"),
        ("not a std::exception", RuntimeError, "Caught an unknown exception!"),
    ],
)
def test_cpp_exceptions_map_to_python(kind, error, message):
    with pytest.raises(error) as info:
        ts.throw_cpp(kind)
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kind, error",
    [
        ("invalid_argument", ValueError),
        ("out_of_range", IndexError),
        ("runtime_error", RuntimeError),
        ("index_error", IndexError),
        ("c_string", RuntimeError),
    ],
)
def test_messages_that_are_not_utf8_survive(kind, error):
    with pytest.raises(error) as info:
        ts.throw_cpp(kind, b"bad name \xff\xfeop \xc3\xa9")
    assert type(info.value) is error
    assert str(info.value) == "bad name \ufffd\ufffdop \u00e9"


def test_nested_exceptions_keep_their_cause():
    with pytest.raises(RuntimeError) as info:
        ts.throw_nested(b"outer \xff", b"inner \xff")
    assert str(info.value) == "outer \ufffd"
    cause = info.value.__cause__
    assert type(cause) is ValueError and str(cause) == "inner \ufffd"


def test_a_class_name_read_from_foreign_bytes_reaches_the_message():
    he = ulv.SealCkksContext()
    he.init(ulv.HeConfigRequirement.insecure(512, 2, 30, 10))
    saved = ulv.Encoder(he).encode_encrypt([1.0]).save_to_buffer()
    assert saved[12:18] == b"CTile\x00"
    forged = saved[:12] + b"\xffTile\x00" + saved[18:]
    with pytest.raises(RuntimeError, match="Expecting: CTile. Received: \ufffdTile.$"):
        ulv.CTile(he).load_from_buffer(forged)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda tmp: ulv.FileStorage(str(tmp / "missing")), ValueError),
        (lambda tmp: ulv.set_parameter("noSuchFlag", "1"), ValueError),
        (lambda tmp: ts.TestSaveable().flush_to_storage(), RuntimeError),
        (lambda tmp: ts.TestSaveable().load_from_buffer(b"\x00"), RuntimeError),
        (lambda tmp: ts.TestSaveable().load_from_file(str(tmp / "missing")), FileNotFoundError),
        (lambda tmp: ts.TestItemVector()[0], IndexError),
        (lambda tmp: ts.TestSaveable().save_to_file(7), TypeError),
    ],
)
def test_module_failures_map_to_python(tmp_path, call, error):
    with pytest.raises(error):
        call(tmp_path)
