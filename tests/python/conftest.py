"""Puts the freshly built modules on the import path, and shares the tests out when pytest-xdist runs them."""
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
# Files whose tests share nothing but the contexts they cache: under pytest-xdist each test (its cases together)
# is a group of its own, so that a long file spreads over the workers, each building the contexts its own tests use.
# A test that should share its process with others (a costly context and cheap tests) names its xdist_group.
SPREAD = {"properties/test_aes.py", "properties/test_models.py", "test_neural_net_compile.py"}
# Files spread further, each case of a test a group of its own: a file of many unrelated cases whose contexts, cached
# for the file's whole run, held 4.7 GB on its worker by its end.
SPREAD_CASES = {"test_workflows.py"}
# Groups whose contexts reach several GiB: their names start with LARGE, and no more than ULVARIX_LARGE_MEMORY_WORKERS
# workers (default 1) hold such a group at once. A whole file is named here; a test of a spread file is marked
# large_memory; any test may name a group starting with LARGE.
LARGE = "large-memory"
LARGE_MEMORY = {"properties/test_tensors.py"}


# Seconds each group took in a whole run ("seconds group" per line): a group is a file relative to this folder, a
# test of a spread file ("file::test"), a case of a file spread by case ("file::test[case]"), or a group a test
# names. Under pytest-xdist the groups start longest first,
# so that the last to start is short and no long group runs alone at the end; groups not named there start after
# those named (a group of several files costs what its files cost together). ULVARIX_FILE_COSTS=FILE writes a run's
# figures in that form.
_COSTS_FILE = os.path.join(_HERE, "file-costs.txt")
_recorded = None


def _name(path):
    return os.path.relpath(str(path), _HERE).replace(os.sep, "/")


def _costs():
    costs = {}
    with open(_COSTS_FILE) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                seconds, name = line.rstrip("\n").split(" ", 1)
                costs[name] = float(seconds)
    return costs


def _group_costs(files_of, costs):
    """The cost of each group, given the files each holds: a group not named costs nothing if it is a test of a
    spread file, else what its files cost."""
    return {group: costs[group] if group in costs else 0.0 if "::" in group else
            sum(costs.get(name, 0.0) for name in names) for group, names in files_of.items()}


def _group(item):
    """The xdist group of a test: the one it names, else its file's, or in a spread file its own."""
    marker = item.get_closest_marker("xdist_group")
    if marker:
        return str(marker.args[0] if marker.args else marker.kwargs.get("name", "default"))
    name = _name(item.path)
    group = name
    if name in SPREAD_CASES:
        group = name + "::" + item.nodeid.split("::", 1)[1]
    elif name in SPREAD:
        group = name + "::" + item.nodeid.split("::", 1)[1].split("[", 1)[0]
    if name in LARGE_MEMORY or item.get_closest_marker("large_memory"):
        group = f"{LARGE}:{group}"
    return group


def pytest_configure(config):
    config.addinivalue_line("markers", "large_memory: under pytest-xdist, the test's group holds contexts of "
                                       "several GiB and runs on one of the few workers allowed such groups at once")
    # pytest-xdist 3.7 and later reorder the groups by their count of tests, which starts a group of a few long
    # tests last: the order the costs give below is kept instead.
    if hasattr(config.option, "loadscopereorder") and _costs():
        config.option.loadscopereorder = False
    global _recorded
    if os.environ.get("ULVARIX_FILE_COSTS"):
        # In a worker, only the groups are added to the reports; the controller (or a single process) records.
        _recorded = {"seconds": {}, "writes": not hasattr(config, "workerinput")}


def pytest_runtest_logreport(report):
    # Under pytest-xdist the controller receives every worker's reports.
    if _recorded is not None and _recorded["writes"]:
        group = dict(report.user_properties).get("xdist_group")
        if group is not None:
            _recorded["seconds"][group] = _recorded["seconds"].get(group, 0.0) + report.duration


def pytest_unconfigure(config):
    if _recorded is not None and _recorded["writes"] and _recorded["seconds"]:
        with open(os.environ["ULVARIX_FILE_COSTS"], "w") as out:
            for group, seconds in sorted(_recorded["seconds"].items(), key=lambda kv: (-kv[1], kv[0])):
                out.write(f"{seconds:.1f} {group}\n")


def pytest_collection_modifyitems(config, items):
    """Under pytest-xdist (--dist loadgroup) each file runs whole on one worker, as in a single process: its
    module fixtures and cached contexts are made once, and what a test sets process-wide (print options, the
    working directory) stays within its file. The tests of a spread file run each in a group of its own, and a
    test given its own xdist_group keeps it. The groups start longest first, the large-memory ones before all."""
    if _recorded is not None:
        # The group travels with the test's reports, which the controller receives from the worker.
        for item in items:
            item.user_properties.append(("xdist_group", _group(item)))
    if not config.pluginmanager.hasplugin("xdist"):
        return
    costs = _costs()
    files = {}
    for item in items:
        group = _group(item)
        if not item.get_closest_marker("xdist_group"):
            item.add_marker(pytest.mark.xdist_group(group))
        files.setdefault(group, set()).add(_name(item.path))
    group_cost = _group_costs(files, costs)
    # The large-memory groups run one after another: they start first, as one group costing them all.
    large = sum(cost for group, cost in group_cost.items() if group.startswith(LARGE))
    priority = {group: cost + (large if group.startswith(LARGE) else 0.0) for group, cost in group_cost.items()}
    # A stable sort: the order within a group, and among groups of equal cost, stays the collection's.
    items.sort(key=lambda item: -priority[_group(item)])


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getvalue("dist") != "loadgroup":
        return None
    from xdist.scheduler import LoadGroupScheduling

    class Scheduler(LoadGroupScheduling):
        """pytest-xdist's group scheduling, with two changes. A worker holds a running test and the next one (it
        starts a test once it knows the next): behind a long group it is given the shortest group waiting, so
        that no group waits long on a busy worker while others idle at the end. And no more than a few workers hold
        large-memory groups at once; a worker holding one takes more of them, in turn."""

        def __init__(self, config, log=None):
            super().__init__(config, log)
            self.group_costs = None
            self.large_workers = max(1, int(os.environ.get("ULVARIX_LARGE_MEMORY_WORKERS", "1")))

        def _cost(self, scope):
            if self.group_costs is None:
                files = {}
                for nodeid in self.collection:
                    path = os.path.join(str(self.config.rootpath), nodeid.split("::", 1)[0])
                    files.setdefault(self._split_scope(nodeid), set()).add(_name(path))
                self.group_costs = _group_costs(files, _costs())
            return self.group_costs.get(scope, 0.0)

        def _holds_large(self, node):
            return any(scope.startswith(LARGE) and not all(unit.values())
                       for scope, unit in self.assigned_work.get(node, {}).items())

        def _choose(self, node):
            large_allowed = self._holds_large(node) or sum(
                self._holds_large(other) for other in self.assigned_work if other is not node) < self.large_workers
            allowed = [scope for scope in self.workqueue if large_allowed or not scope.startswith(LARGE)]
            if not allowed:
                return None
            # What the worker has still to run, a group's cost shared evenly among its tests.
            waiting = sum(self._cost(scope) * list(unit.values()).count(False) / len(unit)
                          for scope, unit in self.assigned_work[node].items())
            # The queue runs longest first: its tail is the shortest.
            return allowed[-1] if waiting > 10 and self._cost(allowed[-1]) < self._cost(allowed[0]) else allowed[0]

        def _assign_work_unit(self, node):
            scope = self._choose(node)
            if scope is None:
                return
            work_unit = self.workqueue.pop(scope)
            self.assigned_work.setdefault(node, {})[scope] = work_unit
            collection = self.registered_collections[node]
            node.send_runtest_some([collection.index(nodeid) for nodeid, done in work_unit.items() if not done])

        def _reschedule(self, node):
            if node.shutting_down or node not in self.registered_collections:
                return
            if not self.workqueue:
                node.shutdown()
                return
            # A running test and the next one.
            if self._pending_of(self.assigned_work[node]) < 2:
                self._assign_work_unit(node)

        def mark_test_complete(self, node, item_index, duration=0):
            super().mark_test_complete(node, item_index, duration)
            # A large-memory group finished may let a waiting worker take one.
            for other in self.nodes:
                if other is not node:
                    self._reschedule(other)

    return Scheduler(config, log)


def _release(module):
    """Drops the contexts a finished group cached (functools caches at module level) and hands the freed memory
    back, so that a process running many groups holds only the current group's."""
    for value in list(vars(module).values()):
        clear = getattr(value, "cache_clear", None)
        if callable(clear):
            clear()
    gc.collect()
    _trim()


def _trim():
    """Hands the heap's free pages back to the system: a test of 2.5 GB followed by small ones in its group would
    otherwise keep its peak resident until the group ends."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_teardown(item, nextitem):
    yield
    module = getattr(item, "module", None)
    if module is not None and (nextitem is None or getattr(nextitem, "module", None) is not module
                               or _group(nextitem) != _group(item)):
        _release(module)
    else:
        _trim()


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
