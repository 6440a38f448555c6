"""Measures the output error of the profiles the optimiser offers against the bound they state
(`HeProfile.get_estimated_output_error`) on "SEAL_CKKS".

Networks are drawn: chains of 1 to 14 Gemm layers whose weights keep values' size (signed permutations, or dense
rows whose magnitudes sum to 1), widths 4 to 64, batches 1 to 32, 2 to 10 integer bits, 4096 or 8192 slots, 18 to
30 requested fractional bits, with or without 128-bit security, on the layout the optimiser chooses or on a fixed
one. Each offered profile runs on inputs in [-1, 1] (a row of ones among them); the worst error over the runs is
printed beside the bound, the bound before the layout's sums were counted, and the bar 2^-(r // 3). A benchmark,
not a test (tests/python/properties/test_optimizer.py checks the same at small sizes); the last line gives the
largest measured/bound ratio.

Usage: ULVARIX_PYTHON_MODULE_DIR=build/python python3 tools/check_output_error.py [cases [seed]]
"""
import json
import math
import os
import random
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.environ.get("ULVARIX_PYTHON_MODULE_DIR", os.path.join(HERE, "..", "build", "python"))
sys.path.insert(0, MODULE_DIR)

import _pyulvarix_cppwrappers as ulv  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def chain_weights(layers, width, seed, dense=False):
    rng = np.random.default_rng(seed)
    weights = []
    for _ in range(layers):
        if dense:
            w = rng.uniform(-1, 1, (width, width))
            w /= np.abs(w).sum(axis=0, keepdims=True)
        else:
            w = np.zeros((width, width))
            w[np.arange(width), rng.permutation(width)] = rng.choice([-1.0, 1.0], width)
        weights.append(w.astype(np.float32))
    return weights


def chain_plain(layers, width, seed, dense=False):
    weights = chain_weights(layers, width, seed, dense)
    inits, nodes, current = [], [], "x"
    for i, w in enumerate(weights):
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(np.zeros(width, np.float32), f"b{i}")]
        out = "y" if i == layers - 1 else f"g{i}"
        nodes.append(helper.make_node("Gemm", [current, f"w{i}", f"b{i}"], [out], name=f"fc{i}"))
        current = out
    graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", width])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", width])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [model.SerializeToString()], ["model.onnx"])
    return plain, weights


def former_bound(doc):
    """The bound stated before the layout's sums were counted."""
    req = doc["he_conf_req"]
    f = int(req["fractional_part_precision"])
    unit = int(req["num_slots"]) * 2.0**-f
    if req["bootstrappable"] in ("1", "true"):
        return 32 * unit + 4 * 2.0 ** -min(20, f - 14)
    depth = max(int(doc["measures"]["chain_index_consumed_total"]), int(doc["base_chain_index"]))
    return 12 * unit * (depth + 1)


def measure(layers, slots, integer, width, batch, fraction, secure, dense, layout, seed, runs=3):
    plain, weights = chain_plain(layers, width, seed, dense)
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if not secure:
        req.set_not_secure()
    req.set_fixed_num_slots(slots)
    req.set_integer_part_precision(integer)
    req.set_fractional_part_precision(fraction, True)
    if layout:
        req.set_fixed_tile_layout(ulv.TTShape(layout))
    else:
        req.optimize_for_batch_size(batch)
    profile = ulv.HeModel.compile(plain, req)
    if profile is None:
        return None
    doc = json.loads(profile.to_string())
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    n = int(doc["optimal_batch_size"]) if int(doc["optimal_batch_size"]) > 0 else batch
    worst = 0.0
    for r in range(runs):
        x = np.random.default_rng(seed * 7 + r).uniform(-1, 1, (n, width))
        x[0] = 1
        data = ulv.EncryptedData(he)
        encoder.encode_encrypt(data, [x])
        res = ulv.EncryptedData(he)
        model.predict(res, data)
        expected = x
        for w in weights:
            expected = expected @ w.astype(np.float64)
        got = np.asarray(encoder.decrypt_decode_outputs(res)[0])[:n]
        worst = max(worst, float(np.max(np.abs(got - expected))))
    return doc, profile.get_estimated_output_error(), former_bound(doc), worst


def main():
    cases = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    print(f"{'gemms':>5} {'width':>5} {'batch':>5} {'slots':>5} {'int':>3} {'r':>3} {'sec':>3} {'kind':>5} "
          f"{'layout':>14} {'f':>3} {'depth':>5} {'bs':>2} {'measured':>9} {'bound':>9} {'former':>9} {'bar':>9} "
          f"{'meas/bound':>10} {'meas/former':>11}")
    worst_ratio = 0.0
    for i in range(cases):
        slots = rnd.choice([4096, 8192])
        layers = rnd.choice([1, 2, 3, 4, 6, 8, 14])
        width = rnd.choice([4, 16, 64])
        layout = None
        if rnd.random() < 0.25:  # a fixed layout, the summed dimension's tile large or small
            layout = rnd.choice([[1, slots // 8, 8], [1, slots // 4, 4], [16, slots // 128, 8],
                                 [int(math.sqrt(slots)) // 2, int(math.sqrt(slots)) * 2, 1]])
        args = dict(layers=layers, slots=slots, integer=rnd.choice([2, 6, 10]), width=width,
                    batch=rnd.choice([1, 8, 32]), fraction=rnd.choice([18, 20, 24, 30]), secure=rnd.random() < 0.6,
                    dense=rnd.random() < 0.3, layout=layout, seed=i)
        try:
            res = measure(**args)
        except Exception as e:  # a layout the network cannot take, a context too large
            print(f"# {args}: {str(e)[:120]}")
            continue
        if res is None:
            print(f"# {args}: no profile offered")
            continue
        doc, bound, former, measured = res
        tl = doc["tile_layout"]
        shape = "[" + ",".join(tl[f"t{k + 1}"] for k in range(int(tl["num_dims"]))) + "]"
        req = doc["he_conf_req"]
        bar = 2.0 ** -(args["fraction"] // 3)
        worst_ratio = max(worst_ratio, measured / bound)
        print(f"{layers:>5} {width:>5} {args['batch']:>5} {slots:>5} {args['integer']:>3} {args['fraction']:>3} "
              f"{int(args['secure']):>3} {'dense' if args['dense'] else 'perm':>5} {shape:>14} "
              f"{req['fractional_part_precision']:>3} {req['multiplication_depth']:>5} "
              f"{1 if req['bootstrappable'] in ('1', 'true') else 0:>2} {measured:>9.2e} {bound:>9.2e} "
              f"{former:>9.2e} {bar:>9.2e} {measured / bound:>10.2f} {measured / former:>11.2f}", flush=True)
    print(f"largest measured/bound: {worst_ratio:.2f}")


if __name__ == "__main__":
    main()
