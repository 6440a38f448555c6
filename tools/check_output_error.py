"""Measures the output error of the profiles the optimiser offers against the bound they state
(`HeProfile.get_estimated_output_error`) on "SEAL_CKKS".

Networks are drawn of three kinds: chains of 1 to 14 Gemm layers whose weights keep values' size (signed
permutations, or dense rows whose magnitudes sum to 1); "wide" chains whose N(0, 1) weights have rows summing to
more than 1, scaled so that values grow to half of 2^integer at most; and "conv" networks of 1 to 3 2x2
convolutions (an average pooling after the first) and a Gemm on images of 5x5 or 8x8, scaled alike. Widths 4 to 64, batches 1 to 32, 2 to 10 integer bits, 4096 or 8192 slots, 18 to
30 requested fractional bits, with or without 128-bit security, on the layout the optimiser chooses or on a fixed
one. Each offered profile runs on inputs in [-1, 1] (a row of ones among them); the worst error over the runs is
printed beside the weights' growth, the bound, the bound before the weights' growth and the layout's sums were
counted (12 u (d + 1)), and the bar 2^-(r // 3). A benchmark, not a test (tests/python/properties/test_optimizer.py checks the same at small sizes); the
last lines give the largest measured/bound ratio, per kind and over all.

Usage: ULVARIX_PYTHON_MODULE_DIR=build/python python3 tools/check_output_error.py [cases [seed [kinds]]]
kinds: a comma-separated list of chain, wide and conv (all three by default).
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


def growth_weights(rng, shape, gain):
    """N(0, 1) weights scaled so that the largest sum of magnitudes meeting in one output (the last axis) is gain."""
    w = rng.standard_normal(shape)
    return w * (gain / np.abs(w.reshape(-1, shape[-1])).sum(axis=0).max())


def wide_chain(layers, width, integer, seed):
    """A Gemm chain with N(0, 1) weights whose rows' magnitudes sum to more than 1: values grow layer by layer, to
    at most half of 2^integer on inputs in [-1, 1]. Returns the onnx bytes and the numpy forward pass."""
    rng = np.random.default_rng(seed)
    gain = max(1.0, 2.0 ** ((integer - 1) / layers))
    weights = [growth_weights(rng, (width, width), gain).astype(np.float32) for _ in range(layers)]
    inits, nodes, current = [], [], "x"
    for i, w in enumerate(weights):
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(np.zeros(width, np.float32), f"b{i}")]
        out = "y" if i == layers - 1 else f"g{i}"
        nodes.append(helper.make_node("Gemm", [current, f"w{i}", f"b{i}"], [out], name=f"fc{i}"))
        current = out
    graph = helper.make_graph(nodes, "wide", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", width])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", width])], inits)

    def forward(x):
        for w in weights:
            x = x @ w.astype(np.float64)
        return x
    return graph, forward


def conv_net(convs, size, integer, seed, pool=True):
    """x [N, 1, size, size] -> (Conv 2 filters 2x2 -> [AveragePool 2x2]) -> Conv ... -> Flatten -> Gemm (-> 4),
    N(0, 1) weights scaled so that values grow to at most half of 2^integer. Returns the graph and the numpy pass."""
    rng = np.random.default_rng(seed)
    gain = max(1.0, 2.0 ** ((integer - 1) / (convs + 1)))
    inits, nodes, current, channels, side, ops = [], [], "x", 1, size, []
    for i in range(convs):
        w = growth_weights(rng, (2, 2, channels, 2), gain)  # [rows, cols, in, out]: gain per output
        onnx_w = w.transpose(3, 2, 0, 1).astype(np.float32)  # [out, in, rows, cols]
        inits += [numpy_helper.from_array(onnx_w, f"cw{i}"),
                  numpy_helper.from_array(np.zeros(2, np.float32), f"cb{i}")]
        nodes.append(helper.make_node("Conv", [current, f"cw{i}", f"cb{i}"], [f"c{i}"], name=f"conv{i}",
                                      kernel_shape=[2, 2], strides=[1, 1]))
        ops.append(("conv", onnx_w.astype(np.float64)))
        current, channels, side = f"c{i}", 2, side - 1
        if pool and i == 0 and side >= 4:
            nodes.append(helper.make_node("AveragePool", [current], [f"p{i}"], name=f"pool{i}", kernel_shape=[2, 2],
                                          strides=[2, 2]))
            ops.append(("pool", None))
            current, side = f"p{i}", side // 2
    flat = channels * side * side
    fw = growth_weights(rng, (flat, 4), gain).astype(np.float32)
    inits += [numpy_helper.from_array(fw, "fw"), numpy_helper.from_array(np.zeros(4, np.float32), "fb")]
    nodes += [helper.make_node("Flatten", [current], ["f"], name="flat"),
              helper.make_node("Gemm", ["f", "fw", "fb"], ["y"], name="fc")]
    graph = helper.make_graph(nodes, "conv",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, size, size])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 4])], inits)

    def forward(x):
        x = x.reshape(len(x), 1, size, size)
        for kind, w in ops:
            n, c, h, _ = x.shape
            if kind == "conv":
                win = np.stack([x[:, :, r:h - 1 + r, q:h - 1 + q] for r in range(2) for q in range(2)], -1)
                x = np.einsum("nchwk,ock->nohw", win, w.reshape(w.shape[0], w.shape[1], 4))
            else:
                m = h // 2
                x = x[:, :, :2 * m, :2 * m].reshape(n, c, m, 2, m, 2).mean(axis=(3, 5))
        return x.reshape(len(x), -1) @ fw.astype(np.float64)
    return graph, forward


def network_plain(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [model.SerializeToString()], ["model.onnx"])
    return plain


def input_width(graph):
    dims = graph.input[0].type.tensor_type.shape.dim[1:]
    return int(np.prod([d.dim_value for d in dims]))


def former_bound(doc):
    """The bound stated before the layout's sums were counted."""
    req = doc["he_conf_req"]
    f = int(req["fractional_part_precision"])
    unit = int(req["num_slots"]) * 2.0**-f
    if req["bootstrappable"] in ("1", "true"):
        return 32 * unit + 4 * 2.0 ** -min(20, f - 14)
    depth = max(int(doc["measures"]["chain_index_consumed_total"]), int(doc["base_chain_index"]))
    return 12 * unit * (depth + 1)


def measure(layers, slots, integer, width, batch, fraction, secure, dense, layout, seed, runs=3, kind="chain"):
    if kind == "chain":
        plain, weights = chain_plain(layers, width, seed, dense)

        def forward(x):
            for w in weights:
                x = x @ w.astype(np.float64)
            return x
    else:
        graph, forward = (wide_chain(layers, width, integer, seed) if kind == "wide"
                          else conv_net(min(layers, 2 if width < 8 else 3), width, integer, seed))
        plain = network_plain(graph)
        width = input_width(graph)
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
        encoder.encode_encrypt(data, [x if kind == "chain" or kind == "wide" else x.reshape(n, 1, *[int(
            math.isqrt(width))] * 2)])
        res = ulv.EncryptedData(he)
        model.predict(res, data)
        expected = forward(x)
        got = np.asarray(encoder.decrypt_decode_outputs(res)[0])[:n]
        worst = max(worst, float(np.max(np.abs(got - expected))))
    return doc, profile.get_estimated_output_error(), former_bound(doc), worst


def main():
    cases = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    kinds = sys.argv[3].split(",") if len(sys.argv) > 3 else ["chain", "wide", "conv"]
    print(f"{'gemms':>5} {'width':>5} {'batch':>5} {'slots':>5} {'int':>3} {'r':>3} {'sec':>3} {'kind':>5} "
          f"{'layout':>14} {'f':>3} {'depth':>5} {'bs':>2} {'growth':>8} {'measured':>9} {'bound':>9} {'former':>9} "
          f"{'bar':>9} {'meas/bound':>10} {'meas/(bound/growth)':>19} {'meas/former':>11}")
    worst_ratio = 0.0
    by_kind = {}
    for i in range(cases):
        slots = rnd.choice([4096, 8192])
        kind = rnd.choice(kinds)
        layers = rnd.choice([1, 2, 3, 4, 6, 8, 14])
        width = rnd.choice([4, 16, 64]) if kind != "conv" else rnd.choice([5, 8])
        layout = None
        if kind == "chain" and rnd.random() < 0.25:  # a fixed layout, the summed dimension's tile large or small
            layout = rnd.choice([[1, slots // 8, 8], [1, slots // 4, 4], [16, slots // 128, 8],
                                 [int(math.sqrt(slots)) // 2, int(math.sqrt(slots)) * 2, 1]])
        args = dict(layers=layers, slots=slots, integer=rnd.choice([2, 6, 10]), width=width,
                    batch=rnd.choice([1, 8, 32]), fraction=rnd.choice([18, 20, 24, 30]), secure=rnd.random() < 0.6,
                    dense=rnd.random() < 0.3, layout=layout, seed=i, kind=kind)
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
        growth = float(doc.get("output_error_growth", 1))
        worst_ratio = max(worst_ratio, measured / bound)
        by_kind[kind] = max(by_kind.get(kind, 0.0), measured / bound)
        print(f"{layers:>5} {width:>5} {args['batch']:>5} {slots:>5} {args['integer']:>3} {args['fraction']:>3} "
              f"{int(args['secure']):>3} {kind if kind != 'chain' else 'dense' if args['dense'] else 'perm':>5} {shape:>14} "
              f"{req['fractional_part_precision']:>3} {req['multiplication_depth']:>5} "
              f"{1 if req['bootstrappable'] in ('1', 'true') else 0:>2} {growth:>8.2f} {measured:>9.2e} {bound:>9.2e} "
              f"{former:>9.2e} {bar:>9.2e} {measured / bound:>10.2f} {measured * growth / bound:>19.2f} "
              f"{measured / former:>11.2f}", flush=True)
    print("largest measured/bound per kind: " + ", ".join(f"{k} {v:.2f}" for k, v in sorted(by_kind.items())))
    print(f"largest measured/bound: {worst_ratio:.2f}")


if __name__ == "__main__":
    main()
