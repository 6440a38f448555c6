"""Puts the freshly built modules on the import path, and shares the files out when pytest-xdist runs them."""
import ctypes
import gc
import os
import sys

import pytest

_module_dir = os.environ.get(
    "ULVARIX_PYTHON_MODULE_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"),
)
sys.path.insert(0, os.path.abspath(_module_dir))
# Compile-only tests price full-size profiles (8 GB at 32768 slots) that no test builds: the optimiser is told of
# a machine large enough for them, whatever runs the tests; the test of that bound names its own figures.
os.environ.setdefault("ULVARIX_MACHINE_MEMORY", str(64 << 30))

_HERE = os.path.dirname(os.path.abspath(__file__))
# Files whose cached contexts reach several GiB: under pytest-xdist they run one after another on one worker, so
# that two of them never hold their contexts at once.
LARGE_MEMORY = {"properties/test_models.py", "properties/test_tensors.py"}


def pytest_collection_modifyitems(config, items):
    """Under pytest-xdist (--dist loadgroup) each file runs whole on one worker, as in a single process: its
    module fixtures and cached contexts are made once, and what a test sets process-wide (print options, the
    working directory) stays within its file. A test given its own xdist_group keeps it."""
    if not config.pluginmanager.hasplugin("xdist"):
        return
    for item in items:
        if item.get_closest_marker("xdist_group"):
            continue
        name = os.path.relpath(str(item.path), _HERE).replace(os.sep, "/")
        item.add_marker(pytest.mark.xdist_group("large-memory" if name in LARGE_MEMORY else name))


def _release(module):
    """Drops the contexts a finished file cached (functools caches at module level) and hands the freed memory
    back, so that a process running many files holds only the current file's."""
    for value in list(vars(module).values()):
        clear = getattr(value, "cache_clear", None)
        if callable(clear):
            clear()
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_teardown(item, nextitem):
    yield
    module = getattr(item, "module", None)
    if module is not None and (nextitem is None or getattr(nextitem, "module", None) is not module):
        _release(module)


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
