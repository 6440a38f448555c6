"""Puts the freshly built modules on the import path."""
import os
import sys

import pytest

_module_dir = os.environ.get(
    "ULVARIX_PYTHON_MODULE_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"),
)
sys.path.insert(0, os.path.abspath(_module_dir))


@pytest.fixture
def print_options():
    """The process-wide print settings, restored after the test."""
    import _pyulvarix_cppwrappers as ulv

    po = ulv.get_print_options()
    names = [n for n in dir(po) if not n.startswith("_")]
    saved = {n: getattr(po, n) for n in names}
    yield po
    for n, v in saved.items():
        setattr(po, n, v)


@pytest.fixture
def mockup():
    """An initialised mockup context of 8 slots and depth 3."""
    import _pyulvarix_cppwrappers as ulv

    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(8, 3, 40, 10))
    return he


@pytest.fixture(scope="module")
def seal():
    """A real CKKS context, insecure and tiny (512 slots, depth 2) so that keys are made in milliseconds."""
    import _pyulvarix_cppwrappers as ulv

    return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 2, 30, 10))
