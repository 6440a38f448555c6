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

Usage: ULVARIX_PYTHON_MODULE_DIR=build/python python3 tools/check_memory_estimates.py [slot counts...]
Default slot counts 2048 4096 8192; 16384 and 32768 take 1 to 12 GB: run those only under
`flock /tmp/ulvarix-fullsize.lock`.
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
from properties.test_optimizer import dense_network_bytes  # noqa: E402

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


def main():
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
