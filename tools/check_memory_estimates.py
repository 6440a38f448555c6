"""Compares the profile optimiser's context memory estimate, and the context's own (what refuses a requirement past
the machine's memory, `SealCkksContext.estimate_resident_memory`), with the resident memory of the context created
from the profile on "SEAL_CKKS".

Dense ONNX networks of 1 to 4 Gemm layers (a square between two layers) are compiled at fixed slot counts and 30
fractional bits, at 128-bit security where a chain holds them, else without security (marked *); each profile's
context is then created in a fresh process, twice: the first creation also pays the process's one-time costs (some
0.4 MB), the second reports how much the resident set grew (VmRSS) and its peak (VmHWM). The resident growth must not
exceed the estimate by more than 5 % (a memory limit would let it through), and the estimate must not exceed it by
more than 20 %. The saved size
of the context is printed too: the cost table's sizes are saved sizes, and keys are saved seeded, at half size.
A benchmark, not a test: the figures depend on the allocator and the machine.

With --requirements, requirements themselves are crossed instead (slot counts, depths 1, 3 and 6 without
bootstrapping and 21 to 40 with it, default rotations, custom ones and conjugation alone), each context created in a
fresh process: the estimate (the context's and the optimiser's are one figure) is compared with what the process's allocators hold once it is
created (malloc's bytes in use and the anonymous mappings, which do not depend on the machine's load) and with the
peak growth of its resident memory; for a bootstrappable one it prints the bytes per slot its bootstrap's tables take
(what the process holds less the rest of the estimate), from which the estimate's figures per slot count come.

Usage: ULVARIX_PYTHON_MODULE_DIR=build/python python3 tools/check_memory_estimates.py [--requirements] [slot counts...]
Default slot counts 2048 4096 8192 (512 to 16384 with --requirements); 16384 and 32768 take 1 to 12 GB: run those
only under `flock /tmp/ulvarix-fullsize.lock`.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.environ.get("ULVARIX_PYTHON_MODULE_DIR", os.path.join(HERE, "..", "build", "python"))
sys.path.insert(0, MODULE_DIR)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import _pyulvarix_cppwrappers as ulv  # noqa: E402
from properties.test_optimizer import context_growth, dense_network_bytes, memory_case_requirement  # noqa: E402

CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import _pyulvarix_cppwrappers as ulv

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024

profile = ulv.HeProfile()
profile.from_string(sys.stdin.read())
first = ulv.HeModel.create_context(profile, allow_insecure=True)
before = status("VmRSS")
he = ulv.HeModel.create_context(profile, allow_insecure=True)
print(status("VmRSS") - before, status("VmHWM") - before, len(he.save_to_buffer()))
"""


def resident(profile_text):
    out = subprocess.run([sys.executable, "-c", CHILD, MODULE_DIR], input=profile_text, capture_output=True,
                         text=True, check=True).stdout.split()
    return [int(v) for v in out]


def bootstrap_bytes_per_slot(case, held):
    """What a bootstrappable context's bootstrap tables take per slot: what it holds less the rest of its estimate
    (that of the same requirement with no bootstrap's tables, as the estimate reckons them)."""
    req = memory_case_requirement(case)
    estimate = ulv.SealCkksContext().estimate_resident_memory(req)
    rest = estimate - ESTIMATED_BOOTSTRAP_BYTES_PER_SLOT[case[0]] * case[0]
    return (held - rest) / case[0]


# The estimate's figures (src/hebase/seal/SealCkksContext.cpp, bootstrapBytesPerSlot).
ESTIMATED_BOOTSTRAP_BYTES_PER_SLOT = {512: 1850, 1024: 2000, 2048: 3250, 4096: 4200, 8192: 6700, 16384: 8800,
                                      32768: 13800}


def check_requirements(slot_counts):
    print(f"{'slots':>6} {'depth':>5} {'rotations':>12} {'bs':>3} {'estimate MB':>12} {'held MB':>9} "
          f"{'peak MB':>9} {'est/held':>9} {'est/peak':>9} {'bs B/slot':>10}")
    worst = [1.0, 1.0]
    for slots in slot_counts:
        cases = [(slots, depth, steps, False) for depth in (1, 3, 6) for steps in (None, [], [1], [1, 2, 4, 8])]
        cases += [(slots, depth, steps, True) for depth in (21, 30, 40) for steps in (None, [], [1, 5])]
        for case in cases:
            peak, held = context_growth(case)
            estimate = ulv.SealCkksContext().estimate_resident_memory(memory_case_requirement(case))
            worst = [min(worst[0], estimate / held), max(worst[1], estimate / held)]
            per_slot = f"{bootstrap_bytes_per_slot(case, held):10.0f}" if case[3] else ""
            print(f"{slots:>6} {case[1]:>5} {str(case[2]):>12} {'yes' if case[3] else 'no':>3} {estimate / 1e6:12.2f} "
                  f"{held / 1e6:9.2f} {peak / 1e6:9.2f} {estimate / held:9.3f} {estimate / peak:9.3f} {per_slot}",
                  flush=True)
    print(f"estimate / held from {worst[0]:.3f} to {worst[1]:.3f} (the README states 0.95 to 1.1)")
    return 0 if worst[0] >= 0.95 and worst[1] <= 1.1 else 1


def main():
    if sys.argv[1:2] == ["--requirements"]:
        return check_requirements([int(a) for a in sys.argv[2:]] or [512, 1024, 2048, 4096, 8192, 16384])
    slot_counts = [int(a) for a in sys.argv[1:]] or [2048, 4096, 8192]
    print(f"{'layers':>6} {'slots':>6} {'depth':>5} {'estimate MB':>12} {'own est MB':>11} {'resident MB':>12} "
          f"{'peak MB':>9} {'saved MB':>9} {'res/est':>8} {'res/own':>8} {'res/saved':>9}")
    worst_under = worst_over = 1.0
    for slots in slot_counts:
        for layers in (1, 2, 3, 4):
            plain = ulv.NeuralNetPlain()
            plain.init(ulv.PlainModelHyperParams(), [dense_network_bytes(layers)], ["model.onnx"])
            profile = None
            for secure in (True, False):  # without security where no 128-bit chain holds the network
                req = ulv.HeRunRequirements()
                req.set_he_context_options(["SEAL_CKKS"])
                if not secure:
                    req.set_not_secure()
                req.set_fixed_num_slots(slots)
                req.set_fractional_part_precision(30, True)
                profile = ulv.HeModel.compile(plain, req)
                if profile is not None:
                    break
            if profile is None:
                print(f"{layers:>6} {slots:>6}  no profile")
                continue
            doc = json.loads(profile.to_string())
            estimate = int(doc["measures"]["context_memory"])
            own = ulv.SealCkksContext().estimate_resident_memory(profile.get_he_config_requirement())
            grown, peak, saved = resident(profile.to_string())
            ratio = grown / estimate
            worst_under = max(worst_under, ratio, grown / own)
            worst_over = max(worst_over, 1 / ratio, own / grown)
            mark = "" if secure else "*"
            print(f"{layers:>5}{mark:1} {slots:>6} {doc['he_conf_req']['multiplication_depth']:>5} {estimate / 2**20:12.1f} "
                  f"{own / 2**20:11.1f} {grown / 2**20:12.1f} {peak / 2**20:9.1f} {saved / 2**20:9.1f} {ratio:8.2f} "
                  f"{grown / own:8.2f} "
                  f"{grown / saved:9.2f}", flush=True)
    print(f"worst ratio of resident memory to either estimate: {worst_under:.2f} (bound 1.05); "
          f"of either estimate to resident memory: {worst_over:.2f} (bound 1.2)")
    return 0 if worst_under <= 1.05 and worst_over <= 1.2 else 1


if __name__ == "__main__":
    sys.exit(main())
