"""Compares the memory a whole prediction takes on "SEAL_CKKS" with what the profile optimiser counts for
`HeRunRequirements.set_max_inference_memory`: model, context and inputs, with what the prediction holds in flight
(its outputs and intermediate ciphertexts at their peak, `measures.in_flight_memory`; the outputs alone before it
was counted).

Chains of Gemm layers (signed-permutation weights) and small convolution networks (2x2 convolutions with an
average pooling, then a Gemm) are compiled at fixed slot counts at 128-bit security; each
profile runs in a fresh process: the plain network is built first, then the resident set (VmRSS) is read, the
context created, the model encrypted, a batch encrypted and predicted, and the peak of the resident set (VmHWM) is
compared with the stated figure. A benchmark, not a test: the figures depend on the allocator and the machine.

Usage: ULVARIX_PYTHON_MODULE_DIR=build/python python3 tools/check_inference_memory.py [slot counts...]
Default slot counts 4096 8192.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.environ.get("ULVARIX_PYTHON_MODULE_DIR", os.path.join(HERE, "..", "build", "python"))
sys.path.insert(0, MODULE_DIR)

CHILD = r"""
import sys, json
import numpy as np
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import _pyulvarix_cppwrappers as ulv
from check_output_error import chain_plain, conv_net, network_plain

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024

args = json.loads(sys.stdin.readline())
if args.get("kind") == "conv":
    plain = network_plain(conv_net(args["layers"], args["width"], 2, 0)[0])
    shape = (args["batch"], 1, args["width"], args["width"])
else:
    plain, _ = chain_plain(args["layers"], args["width"], 0)
    shape = (args["batch"], args["width"])
profile = ulv.HeProfile()
profile.from_string(sys.stdin.read())
before = status("VmRSS")
he = ulv.HeModel.create_context(profile)
model = plain.get_empty_he_model(he)
model.encode_encrypt(plain, profile)
encoder = model.create_model_io_encoder()
x = np.random.default_rng(1).uniform(-1, 1, shape)
data = ulv.EncryptedData(he)
encoder.encode_encrypt(data, [x])
res = ulv.EncryptedData(he)
model.predict(res, data)
print(status("VmHWM") - before)
"""


def main():
    import _pyulvarix_cppwrappers as ulv
    from check_output_error import chain_plain, conv_net, network_plain

    slot_counts = [int(a) for a in sys.argv[1:]] or [4096, 8192]
    print(f"{'kind':>5} {'layers':>6} {'width':>5} {'slots':>6} {'layout':>14} {'outputs-only MB':>15} {'stated MB':>10} "
          f"{'peak MB':>8} {'peak/old':>8} {'peak/stated':>11}")
    for slots in slot_counts:
        for kind, layers, width, batch in [("chain", 2, 16, 8), ("chain", 4, 16, 8), ("chain", 4, 64, 8),
                                           ("chain", 6, 64, 32), ("conv", 2, 8, 8), ("conv", 3, 16, 8)]:
            if kind == "conv":  # 2x2 convolutions with an average pooling, on images width x width
                plain = network_plain(conv_net(layers, width, 2, 0)[0])
            else:
                plain, _ = chain_plain(layers, width, 0)
            req = ulv.HeRunRequirements()
            req.set_he_context_options(["SEAL_CKKS"])
            req.set_fixed_num_slots(slots)
            req.set_fractional_part_precision(30, True)
            req.optimize_for_batch_size(batch)
            profile = ulv.HeModel.compile(plain, req)
            if profile is None:
                print(f"{kind:>5} {layers:>6} {width:>5} {slots:>6}  no profile")
                continue
            text = profile.to_string()
            m = json.loads(text)["measures"]
            base = sum(int(m[k]) for k in ("model_memory", "context_memory", "input_memory"))
            old = base + int(m["output_memory"])
            stated = base + max(int(m["output_memory"]), int(m.get("in_flight_memory", -1)))
            out = subprocess.run([sys.executable, "-c", CHILD, MODULE_DIR, HERE],
                                 input=json.dumps(dict(kind=kind, layers=layers, width=width, batch=batch)) + "\n" + text,
                                 capture_output=True, text=True, check=True).stdout.split()
            peak = int(out[-1])
            layout = json.loads(text)["tile_layout"]
            shape = "[" + ",".join(layout[f"t{i + 1}"] for i in range(int(layout["num_dims"]))) + "]"
            print(f"{kind:>5} {layers:>6} {width:>5} {slots:>6} {shape:>14} {old / 1e6:>15.1f} {stated / 1e6:>10.1f} "
                  f"{peak / 1e6:>8.1f} {peak / old:>8.2f} {peak / stated:>11.2f}", flush=True)


if __name__ == "__main__":
    main()
