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
    "call, error",
    [
        (lambda tmp: ulv.FileStorage(str(tmp / "missing")), ValueError),
        (lambda tmp: ulv.set_parameter("noSuchFlag", "1"), ValueError),
        (lambda tmp: ts.TestSaveable().flush_to_storage(), RuntimeError),
        (lambda tmp: ts.TestSaveable().load_from_buffer(b"\x00"), RuntimeError),
        (lambda tmp: ts.TestSaveable().load_from_file(str(tmp / "missing")), RuntimeError),
        (lambda tmp: ts.TestItemVector()[0], IndexError),
        (lambda tmp: ts.TestSaveable().save_to_file(7), TypeError),
    ],
)
def test_module_failures_map_to_python(tmp_path, call, error):
    with pytest.raises(error):
        call(tmp_path)
