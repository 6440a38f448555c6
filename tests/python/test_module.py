import _pyulvarix_cppwrappers as ulv


def test_version_is_the_library_version():
    assert ulv.VERSION == "1.5.4.0"
