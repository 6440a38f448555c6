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


# Seconds each file took in a whole run ("seconds file" per line, the file relative to this folder). Under
# pytest-xdist the files start longest first, so that the last to start is short and no long file runs alone at the
# end; files not named there start after those named. ULVARIX_FILE_COSTS=FILE writes a run's figures in that form.
_COSTS_FILE = os.path.join(_HERE, "file-costs.txt")
_recorded = None


def _name(path):
    return os.path.relpath(str(path), _HERE).replace(os.sep, "/")


def _costs():
    costs = {}
    with open(_COSTS_FILE) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                seconds, name = line.split()
                costs[name] = float(seconds)
    return costs


def pytest_configure(config):
    # pytest-xdist 3.7 and later reorder the files by their count of tests, which starts a file of a few long tests
    # last: the order the costs give below is kept instead.
    if hasattr(config.option, "loadscopereorder") and _costs():
        config.option.loadscopereorder = False
    global _recorded
    if os.environ.get("ULVARIX_FILE_COSTS") and not hasattr(config, "workerinput"):
        _recorded = {"root": str(config.rootpath), "seconds": {}}


def pytest_runtest_logreport(report):
    # Under pytest-xdist the controller receives every worker's reports.
    if _recorded is not None:
        name = _name(os.path.join(_recorded["root"], report.nodeid.split("::", 1)[0]))
        _recorded["seconds"][name] = _recorded["seconds"].get(name, 0.0) + report.duration


def pytest_unconfigure(config):
    if _recorded is not None and _recorded["seconds"]:
        with open(os.environ["ULVARIX_FILE_COSTS"], "w") as out:
            for name, seconds in sorted(_recorded["seconds"].items(), key=lambda kv: -kv[1]):
                out.write(f"{seconds:.0f} {name}\n")


def pytest_collection_modifyitems(config, items):
    """Under pytest-xdist (--dist loadgroup) each file runs whole on one worker, as in a single process: its
    module fixtures and cached contexts are made once, and what a test sets process-wide (print options, the
    working directory) stays within its file. A test given its own xdist_group keeps it. The groups start
    longest first, a group costing what its files cost together."""
    if not config.pluginmanager.hasplugin("xdist"):
        return
    costs = _costs()
    files = {}
    for item in items:
        name = _name(item.path)
        if not item.get_closest_marker("xdist_group"):
            item.add_marker(pytest.mark.xdist_group("large-memory" if name in LARGE_MEMORY else name))
        files.setdefault(item.get_closest_marker("xdist_group").args[0], set()).add(name)
    group_cost = {group: sum(costs.get(name, 0.0) for name in names) for group, names in files.items()}
    # A stable sort: the order within a group, and among groups of equal cost, stays the collection's.
    items.sort(key=lambda item: -group_cost[item.get_closest_marker("xdist_group").args[0]])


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
