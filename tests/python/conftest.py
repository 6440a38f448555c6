"""Puts the freshly built modules on the import path, and shares the tests out when pytest-xdist runs them."""
import ctypes
import fcntl
import gc
import json
import os
import resource
import shutil
import sys
import tempfile
import time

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
# Groups whose contexts reach several GiB: their names start with LARGE, and until their peak is recorded the
# scheduler assumes a large one. A whole file is named here; a test of a spread file is marked large_memory; any test
# may name a group starting with LARGE.
LARGE = "large-memory"
LARGE_MEMORY = {"properties/test_tensors.py"}


# Seconds each group took in a whole run, and the resident peak (MiB) of the process running it ("seconds MiB group"
# per line, "-" for a peak not measured): a group is a file relative to this folder, a test of a spread file
# ("file::test"), a case of a file spread by case ("file::test[case]"), or a group a test names. Under pytest-xdist
# the groups start longest first, so that the last to start is short and no long group runs alone at the end; groups
# not named there start after those named (a group of several files costs what its files cost together). A worker
# starts a group only where the peaks of the groups all workers run stay within the memory budget (_MemoryGate).
# ULVARIX_FILE_COSTS=FILE writes a run's figures in that form.
_COSTS_FILE = os.path.join(_HERE, "file-costs.txt")
_recorded = None
# The peak assumed for a group not yet measured, and what a worker holds between groups.
_UNMEASURED_MIB = {"large": 4096.0, "other": 1024.0}
_IDLE_MIB = 500.0
# Under pytest-xdist, each group's peak (read by every worker at collection) and this worker's gate.
_peaks = {}
_gate = None
_running_group = None


def _name(path):
    return os.path.relpath(str(path), _HERE).replace(os.sep, "/")


def _costs():
    """The recorded seconds and peak MiB of each group."""
    costs = {}
    with open(_COSTS_FILE) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                seconds, peak, name = line.rstrip("\n").split(" ", 2)
                costs[name] = (float(seconds), None if peak == "-" else float(peak))
    return costs


def _group_costs(files_of, costs):
    """The seconds of each group, given the files each holds: a group not named costs nothing if it is a test of a
    spread file, else what its files cost."""
    return {group: costs[group][0] if group in costs else 0.0 if "::" in group else
            sum(costs[name][0] for name in names if name in costs) for group, names in files_of.items()}


def _group_peaks(files_of, costs):
    """The resident peak (MiB) of each group: recorded, else its files' largest, else an assumed one."""
    peaks = {}
    for group, names in files_of.items():
        known = [costs[name][1] for name in ([group] if group in costs else names)
                 if name in costs and costs[name][1] is not None]
        peaks[group] = max(known) if known else _UNMEASURED_MIB["large" if group.startswith(LARGE) else "other"]
    return peaks


def _memory_budget_mib():
    """What the workers together may hold: ULVARIX_TEST_MEMORY_GIB, else half the machine's memory (no more than
    what is available now, less a GiB for the rest of the run)."""
    if os.environ.get("ULVARIX_TEST_MEMORY_GIB"):
        return float(os.environ["ULVARIX_TEST_MEMORY_GIB"]) * 1024
    info = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, value = line.split(":", 1)
            info[key] = float(value.split()[0]) / 1024
    return min(info["MemTotal"] / 2, info.get("MemAvailable", info["MemTotal"]) - 1024)


def _resident_peak_mib():
    """This process's resident peak since the last reset."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return float(line.split()[1]) / 1024
    return None


def _children_peak_mib():
    """The resident peak of the largest child process this process has waited for, over its whole life."""
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024


def _reset_resident_peak():
    """Whether the peak now starts afresh: where it cannot, it is the process's whole life's, not the group's."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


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


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The state follows the command, which may itself hold ") ".
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


class _MemoryGate:
    """Keeps what the workers hold together within the budget: a worker starts a group once the recorded peaks of
    the groups the others run, a worker between groups counted at what it holds then, leave room for it (or once
    none runs). The workers share a ledger of what each runs ({worker: [pid, MiB]}), under a file lock; a worker
    waiting holds nothing, so the others always go on."""

    def __init__(self, path, budget, workers, name=None):
        self.path, self.budget, self.workers, self.name = path, budget, workers, name

    def _held(self, ledger):
        """What the workers hold, by worker; a worker that ended without leaving holds nothing (a crashed worker
        stays a zombie until the controller ends, its entry with it). A ledger cut short by a writer killed while
        writing counts as empty: at worst a group starts early, never does one wait forever."""
        text = ledger.read()
        try:
            held = json.loads(text) if text else {}
        except ValueError:
            held = {}
        return {name: entry for name, entry in held.items() if _alive(entry[0])}

    def _update(self, peak):
        """Enters this worker's peak (None: leaves) where it fits; whether it did."""
        with open(self.path, "r+") as ledger:
            fcntl.flock(ledger, fcntl.LOCK_EX)
            held = self._held(ledger)
            held.pop(self.name, None)
            between = max(0, self.workers - 1 - len(held))
            fits = peak is None or not held or sum(mib for _, mib in held.values()) + between * _IDLE_MIB + peak <= \
                self.budget
            if fits and peak is not None:
                held[self.name] = [os.getpid(), peak]
            ledger.seek(0)
            ledger.truncate()
            ledger.write(json.dumps(held))
            return fits

    def enter(self, peak):
        while not self._update(peak):
            time.sleep(0.2)

    def leave(self):
        self._update(None)


def pytest_configure(config):
    config.addinivalue_line("markers", "large_memory: under pytest-xdist, the test's group holds contexts of "
                                       "several GiB, which the scheduler assumes until its peak is recorded")
    # pytest-xdist 3.7 and later reorder the groups by their count of tests, which starts a group of a few long
    # tests last: the order the costs give below is kept instead.
    if hasattr(config.option, "loadscopereorder") and _costs():
        config.option.loadscopereorder = False
    global _recorded, _gate
    worker = getattr(config, "workerinput", None)
    if worker is not None and worker.get("ulvarix_memory_ledger"):
        _gate = _MemoryGate(worker["ulvarix_memory_ledger"], worker["ulvarix_memory_budget"], worker["workercount"],
                            worker["workerid"])
    if os.environ.get("ULVARIX_FILE_COSTS"):
        # In a worker, only the groups and peaks are added to the reports; the controller (or a single process)
        # records.
        _recorded = {"seconds": {}, "peaks": {}, "writes": not hasattr(config, "workerinput")}


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    """The controller hands every worker the ledger of the memory gate and the budget."""
    config = node.config
    if not hasattr(config, "_ulvarix_gate"):
        folder = tempfile.mkdtemp(prefix="ulvarix-memory-")
        open(os.path.join(folder, "ledger"), "w").close()
        config._ulvarix_gate = _MemoryGate(os.path.join(folder, "ledger"), _memory_budget_mib(),
                                           node.workerinput["workercount"])
    gate = config._ulvarix_gate
    node.workerinput["ulvarix_memory_ledger"] = gate.path
    node.workerinput["ulvarix_memory_budget"] = gate.budget


def pytest_runtest_logreport(report):
    # Under pytest-xdist the controller receives every worker's reports.
    if _recorded is not None and _recorded["writes"]:
        properties = dict(report.user_properties)
        group = properties.get("xdist_group")
        if group is not None:
            _recorded["seconds"][group] = _recorded["seconds"].get(group, 0.0) + report.duration
            if "peak_mib" in properties:
                _recorded["peaks"][group] = max(_recorded["peaks"].get(group, 0.0), properties["peak_mib"])


def pytest_unconfigure(config):
    if _gate is not None:
        _gate.leave()
    if hasattr(config, "_ulvarix_gate"):
        shutil.rmtree(os.path.dirname(config._ulvarix_gate.path), ignore_errors=True)
    if _recorded is not None and _recorded["writes"] and _recorded["seconds"]:
        with open(os.environ["ULVARIX_FILE_COSTS"], "w") as out:
            for group, seconds in sorted(_recorded["seconds"].items(), key=lambda kv: (-kv[1], kv[0])):
                peak = _recorded["peaks"].get(group)
                out.write(f"{seconds:.1f} {'-' if peak is None else f'{peak:.0f}'} {group}\n")


def pytest_collection_modifyitems(config, items):
    """Under pytest-xdist (--dist loadgroup) each file runs whole on one worker, as in a single process: its
    module fixtures and cached contexts are made once, and what a test sets process-wide (print options, the
    working directory) stays within its file. The tests of a spread file run each in a group of its own, and a
    test given its own xdist_group keeps it. The groups start longest first."""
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
    _peaks.update(_group_peaks(files, costs))
    # A stable sort: the order within a group, and among groups of equal cost, stays the collection's.
    items.sort(key=lambda item: -group_cost[_group(item)])


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getvalue("dist") != "loadgroup":
        return None
    from xdist.scheduler import LoadGroupScheduling

    class Scheduler(LoadGroupScheduling):
        """pytest-xdist's group scheduling, with two changes. A worker holds a running test and the next one (it
        starts a test once it knows the next): behind a long group it is given the shortest group waiting, so
        that no group waits long on a busy worker while others idle at the end. And it is given the longest group
        whose recorded peak fits the room the groups the other workers run leave, else the smallest, for which it
        waits at its gate holding nothing: a worker given nothing would keep its last test, and its group's memory,
        until given the next."""

        def __init__(self, config, log=None):
            super().__init__(config, log)
            self.group_costs = self.group_peaks = None

        def _measure(self):
            if self.group_costs is None:
                files, costs = {}, _costs()
                for nodeid in self.collection:
                    path = os.path.join(str(self.config.rootpath), nodeid.split("::", 1)[0])
                    files.setdefault(self._split_scope(nodeid), set()).add(_name(path))
                self.group_costs, self.group_peaks = _group_costs(files, costs), _group_peaks(files, costs)

        def _cost(self, scope):
            self._measure()
            return self.group_costs.get(scope, 0.0)

        def _assign_work_unit(self, node):
            self._measure()
            scopes = list(self.workqueue)
            gate = getattr(self.config, "_ulvarix_gate", None)
            if gate is not None:
                # What each other worker runs, or will run first (its gate lets the groups in, in order).
                running = [next((self.group_peaks.get(scope, 0.0) for scope, unit in work.items()
                                 if not all(unit.values())), None)
                           for other, work in self.assigned_work.items() if other is not node]
                held = [peak for peak in running if peak is not None]
                room = gate.budget - sum(held) - (gate.workers - 1 - len(held)) * _IDLE_MIB
                scopes = [scope for scope in scopes if not held or self.group_peaks.get(scope, 0.0) <= room] or \
                    [min(scopes, key=lambda scope: self.group_peaks.get(scope, 0.0))]
            # What the worker has still to run, a group's cost shared evenly among its tests.
            waiting = sum(self._cost(scope) * list(unit.values()).count(False) / len(unit)
                          for scope, unit in self.assigned_work[node].items())
            # The queue runs longest first: its tail is the shortest.
            first, last = scopes[0], scopes[-1]
            scope = last if waiting > 10 and self._cost(last) < self._cost(first) else first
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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    # A group starts once the memory gate lets it (before the test's timed phases); its peak is measured from
    # there.
    global _running_group
    group = _group(item)
    if group != _running_group:
        _running_group = group
        if _gate is not None:
            _gate.enter(_peaks.get(group, _UNMEASURED_MIB["other"]))
        if _recorded is not None:
            _recorded["peak_reset"] = _reset_resident_peak()
            _recorded["children_before"] = _children_peak_mib()
    yield


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_teardown(item, nextitem):
    global _running_group
    yield
    module = getattr(item, "module", None)
    last = nextitem is None or _group(nextitem) != _group(item)
    if module is not None and (last or getattr(nextitem, "module", None) is not module):
        _release(module)
    else:
        _trim()
    if last:
        _running_group = None
        if _recorded is not None and _recorded.get("peak_reset"):
            peak = _resident_peak_mib()
            if peak is not None:
                # A child the group ran (the demo, a fresh interpreter) holds memory beside the worker: the largest
                # one counts, where it is larger than any before (the only figure the kernel keeps).
                children = _children_peak_mib()
                if children > _recorded["children_before"]:
                    peak += children
                # The teardown's report carries it to the controller.
                item.user_properties.append(("peak_mib", peak))
        if _gate is not None:
            _gate.leave()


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
