"""Measures the output error of the profiles the optimiser offers against the bound they state
(`HeProfile.get_estimated_output_error`) on "SEAL_CKKS".

Networks are drawn of three kinds: chains of 1 to 14 Gemm layers whose weights keep values' size (signed
permutations, or dense rows whose magnitudes sum to 1); "wide" chains whose N(0, 1) weights have rows summing to
more than 1, scaled so that values grow to half of 2^integer at most; and "conv" networks of 1 to 3 2x2
convolutions (an average pooling after the first) and a Gemm on images of 5x5 or 8x8, scaled alike. Widths 4 to
64, batches 1 to 32, 2 to 10 integer bits, 4096 or 8192 slots, 18 to 30 requested fractional bits, with or without
128-bit security, on the layout the optimiser chooses or on a fixed one. Beside them, the kinds of networks where
the estimate once missed or refused: "corner" (a Gemm whose column is a sign pattern, then squares: largest at
x = pattern), "mlp" (xavier MLPs with squares, default requirements), "cnet" (convolution stride 2, square, Gemm,
square, Gemm; default requirements), "int16" (a xavier square network of 16 integer bits) and "isqrt" (the
library's 1/sqrt approximation after a square), and "gain" (signed permutations times 8, 4 or 3 on a layout of
tiles of S/16: the inputs' noise, grown the most, is what keeps the estimate above the error measured; with the
inputs given a fresh encryption's share of a step instead of a whole one, it measured 0.96 of the estimate at
16384 slots). Each offered profile runs on inputs in [-1, 1]: a row of ones,
zeros, the first Gemm's corners x = sign(column) and draws; the worst error over the runs is printed beside the
weights' growth, the estimate, the estimate before the weights' growth and the layout's sums were counted
(12 u (d + 1)), and the bar 2^-(r // 3). A benchmark, not a test (tests/python/properties/test_optimizer.py checks
the same at small sizes); the last lines give the largest measured/estimated ratio, per kind and over all.

Usage: ULVARIX_PYTHON_MODULE_DIR=build/python python3 tools/check_output_error.py [cases [seed [kinds]]]
kinds: a comma-separated list of chain, wide, conv, corner, mlp, cnet, int16, isqrt and gain (all by default).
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
    return gemm_chain([growth_weights(rng, (width, width), gain).astype(np.float32) for _ in range(layers)])


def gain_chain(layers, gain, seed, width=16):
    """Signed permutations times gain: the inputs' noise grows gain^layers times, every later step's less."""
    rng = np.random.default_rng(seed)
    weights = []
    for _ in range(layers):
        w = np.zeros((width, width))
        w[np.arange(width), rng.permutation(width)] = rng.choice([-gain, gain], width)
        weights.append(w.astype(np.float32))
    return gemm_chain(weights)


def gemm_chain(weights):
    """Gemm layers of the given [in, out] weights and no bias; the graph and the numpy pass."""
    width = weights[0].shape[0]
    inits, nodes, current = [], [], "x"
    for i, w in enumerate(weights):
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(np.zeros(width, np.float32), f"b{i}")]
        out = "y" if i == len(weights) - 1 else f"g{i}"
        nodes.append(helper.make_node("Gemm", [current, f"w{i}", f"b{i}"], [out], name=f"fc{i}"))
        current = out
    graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", width])],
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


def xavier(rng, a, b):
    return rng.standard_normal((a, b)) * np.sqrt(2.0 / (a + b))


def gemm_square_net(weights, squares=True):
    """x -> Gemm -> square -> Gemm -> square ... -> Gemm (no square after the last)."""
    inits, nodes, current = [], [], "x"
    for i, w in enumerate(weights):
        inits += [numpy_helper.from_array(w.astype(np.float32), f"w{i}"),
                  numpy_helper.from_array(np.zeros(w.shape[1], np.float32), f"b{i}")]
        last = i == len(weights) - 1
        nodes.append(helper.make_node("Gemm", [current, f"w{i}", f"b{i}"], ["y" if last else f"g{i}"], name=f"fc{i}"))
        if not last and squares:
            nodes.append(helper.make_node("Mul", [f"g{i}", f"g{i}"], [f"s{i}"], name=f"sq{i}"))
            current = f"s{i}"
        elif not last:
            current = f"g{i}"
    graph = helper.make_graph(nodes, "mlp", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", weights[0].shape[0]])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", weights[-1].shape[1]])], inits)
    ws = [w.astype(np.float32).astype(np.float64) for w in weights]

    def forward(x):
        for i, w in enumerate(ws):
            x = x @ w
            if i < len(ws) - 1 and squares:
                x = x * x
        return x
    return graph, forward


def mlp_net(sizes, seed, scale=1.0):
    """An ordinary MLP with square activations and xavier weights (the first layer scaled)."""
    rng = np.random.default_rng(seed)
    weights = [xavier(rng, a, b) for a, b in zip(sizes, sizes[1:])]
    weights[0] = weights[0] * scale
    return gemm_square_net(weights)


def corner_net(n, p, c, seed, halves=True):
    """Gemm whose one column is a sign pattern (top half minus bottom half, or period 4) -> square -> Gemm(c) ->
    square -> Gemm(1): largest at the input corner x = pattern, which draws and the all-equal corners miss."""
    pattern = np.array([1.0] * (n // 2) + [-1.0] * (n // 2)) if halves else np.array([1.0, 1, -1, -1] * (n // 4))
    return gemm_square_net([pattern[:, None] * p / n, np.array([[c]]), np.array([[1.0]])])


def cryptonets(side, filters, kernel, hidden, classes, seed):
    """Conv filters x kernel x kernel stride 2 -> square -> Gemm(hidden) -> square -> Gemm(classes), xavier."""
    rng = np.random.default_rng(seed)
    cw = rng.standard_normal((filters, 1, kernel, kernel)) / kernel
    out_side = (side - kernel) // 2 + 1
    flat = filters * out_side * out_side
    w1, w2 = xavier(rng, flat, hidden), xavier(rng, hidden, classes)
    inits = [numpy_helper.from_array(cw.astype(np.float32), "cw"), numpy_helper.from_array(np.zeros(filters, np.float32), "cb"),
             numpy_helper.from_array(w1.astype(np.float32), "w1"), numpy_helper.from_array(np.zeros(hidden, np.float32), "b1"),
             numpy_helper.from_array(w2.astype(np.float32), "w2"), numpy_helper.from_array(np.zeros(classes, np.float32), "b2")]
    nodes = [helper.make_node("Conv", ["x", "cw", "cb"], ["c"], kernel_shape=[kernel, kernel], strides=[2, 2], name="conv"),
             helper.make_node("Mul", ["c", "c"], ["a"], name="sq1"), helper.make_node("Flatten", ["a"], ["f"], name="flat"),
             helper.make_node("Gemm", ["f", "w1", "b1"], ["h"], name="fc1"), helper.make_node("Mul", ["h", "h"], ["q"], name="sq2"),
             helper.make_node("Gemm", ["q", "w2", "b2"], ["y"], name="fc2")]
    graph = helper.make_graph(nodes, "cnn", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, side, side])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", classes])], inits)
    cw, w1, w2 = (a.astype(np.float32).astype(np.float64) for a in (cw, w1, w2))

    def forward(x):
        x = x.reshape(len(x), 1, side, side)
        win = np.stack([x[:, 0, r:r + 2 * out_side - 1:2, q:q + 2 * out_side - 1:2] for r in range(kernel)
                        for q in range(kernel)], -1)
        a = np.einsum("nhwk,ok->nohw", win, cw.reshape(filters, -1)) ** 2
        return ((a.reshape(len(x), -1) @ w1) ** 2) @ w2
    return graph, forward


def isqrt_net(iterations, offset):
    """x (4 wide) -> square -> + offset -> the library's 1/sqrt approximation (Goldschmidt): its slope
    0.5 (x^2 + offset)^-1.5 grows the noise. The reference is the plain model (the approximation itself)."""
    n = 4
    nodes = [helper.make_node("Mul", ["x", "x"], ["s"], name="sq"), helper.make_node("Add", ["s", "c"], ["h"], name="add"),
             helper.make_node("PolyApprox", ["h"], ["y"], name="approx", function="1/sqrt",
                              approximationMethod="goldschmidt", numIterations=iterations, scale=2.0)]
    inits = [numpy_helper.from_array(np.full(n, offset, np.float32), "c")]
    graph = helper.make_graph(nodes, "isqrt", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", n])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", n])], inits)
    return graph, None


def network_plain(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    if all(n.op_type != "PolyApprox" for n in graph.node):  # the library's own node kind: not in onnx's registry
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


def build(kind, layers, width, integer, seed, extra):
    """The graph, its numpy forward pass (None: the plain model is the reference) and the input's shape."""
    if kind == "wide":
        graph, forward = wide_chain(layers, width, integer, seed)
    elif kind == "conv":
        graph, forward = conv_net(min(layers, 2 if width < 8 else 3), width, integer, seed)
    elif kind == "corner":
        graph, forward = corner_net(1024, extra["p"], extra["c"], seed, extra["halves"])
    elif kind in ("mlp", "int16"):
        graph, forward = mlp_net(extra["sizes"], seed, extra.get("scale", 1.0))
    elif kind == "cnet":
        graph, forward = cryptonets(*extra["cnet"], seed)
    elif kind == "isqrt":
        graph, forward = isqrt_net(extra["iterations"], extra["offset"])
    elif kind == "gain":
        graph, forward = gain_chain(layers, extra["gain"], seed)
    else:
        raise ValueError(kind)
    dims = [d.dim_value for d in graph.input[0].type.tensor_type.shape.dim[1:]]
    return graph, forward, dims


def first_gemm_corners(graph, count=8):
    """x = sign(column) and its negation for the first Gemm's columns of largest magnitude sum."""
    node = graph.node[0]
    if node.op_type != "Gemm":
        return []
    w = numpy_helper.to_array(next(i for i in graph.initializer if i.name == node.input[1])).astype(np.float64)
    order = np.argsort(-np.abs(w).sum(axis=0))[:count]
    return [s * np.where(w[:, o] < 0, -1.0, 1.0) for o in order for s in (1, -1)]


def measure(layers, slots, integer, width, batch, fraction, secure, dense, layout, seed, runs=3, kind="chain",
            extra=None):
    if kind == "chain":
        plain, weights = chain_plain(layers, width, seed, dense)

        def forward(x):
            for w in weights:
                x = x @ w.astype(np.float64)
            return x
        dims, corners = [width], []
    else:
        graph, forward, dims = build(kind, layers, width, integer, seed, extra or {})
        plain = network_plain(graph)
        corners = first_gemm_corners(graph)
    width = int(np.prod(dims))
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if not secure:
        req.set_not_secure()
    if slots:
        req.set_fixed_num_slots(slots)
    if integer:
        req.set_integer_part_precision(integer)
    if fraction:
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
    rng = np.random.default_rng(seed * 7)
    # Draws, the all-ones row, zeros, and the corners that drive the first layer's outputs furthest.
    rows = [np.ones(width), np.zeros(width)] + list(corners)
    rows += list(rng.uniform(-1, 1, (max(runs * n - len(rows), n), width)))
    for start in range(0, len(rows), n):
        x = np.array(rows[start:start + n])
        if len(x) < n:
            x = np.concatenate([x, rng.uniform(-1, 1, (n - len(x), width))])
        shaped = x.reshape(n, *dims)
        data = ulv.EncryptedData(he)
        encoder.encode_encrypt(data, [shaped])
        res = ulv.EncryptedData(he)
        model.predict(res, data)
        expected = forward(x) if forward is not None else np.asarray(plain.predict([shaped])[0]).reshape(n, -1)
        got = np.asarray(encoder.decrypt_decode_outputs(res)[0])[:n].reshape(n, -1)
        worst = max(worst, float(np.max(np.abs(got - expected.reshape(n, -1)))))
    return doc, profile.get_estimated_output_error(), former_bound(doc), worst


REVIEW_KINDS = ["corner", "mlp", "cnet", "int16", "isqrt", "gain"]


def draw_review(rnd, kind):
    """Parameters of the networks of the review kinds: requirements as their users set them."""
    args = dict(layers=0, slots=None, integer=None, width=0, batch=rnd.choice([1, 8, 16]), fraction=None,
                secure=True, dense=False, layout=None, kind=kind)
    if kind == "corner":  # values past the samples: ask for precision and let the optimiser decide
        args.update(slots=rnd.choice([4096, 8192, 16384]), fraction=rnd.choice([30, 36, 39, 43]), secure=rnd.random() < 0.5,
                    extra=dict(p=rnd.choice([0.5, 1.0]), c=rnd.choice([6.0, 24.0, 96.0]), halves=rnd.random() < 0.5))
    elif kind == "mlp":  # default requirements
        args.update(extra=dict(sizes=rnd.choice([[64, 32, 32, 10], [32, 16, 4], [128, 64, 10], [16, 16, 16, 4]])))
    elif kind == "cnet":
        args.update(extra=dict(cnet=rnd.choice([(28, 5, 5, 100, 10), (16, 4, 3, 32, 10), (12, 2, 4, 16, 4)])))
    elif kind == "int16":  # values up to some 2^15, 16 integer bits
        args.update(slots=4096, integer=16, fraction=30, secure=False, batch=16,
                    extra=dict(sizes=[256, 16, 16, 1], scale=rnd.choice([0.5, 1.0])))
    elif kind == "isqrt":
        args.update(slots=rnd.choice([4096, 8192]), fraction=rnd.choice([24, 30]), secure=False, batch=4,
                    extra=dict(iterations=rnd.choice([6, 8]), offset=rnd.choice([0.01, 0.1, 1.0])))
    elif kind == "gain":  # the inputs' noise dominates, on a layout of large tiles: the estimate is closest here
        layers, gain = rnd.choice([(3, 8.0), (4, 4.0), (5, 3.0)])
        slots = rnd.choice([4096, 8192, 16384])
        args.update(layers=layers, slots=slots, integer=math.ceil(math.log2(gain**layers)) + 2, fraction=30,
                    secure=False, layout=[slots // 16, 1, 16], extra=dict(gain=gain))
    return args


def main():
    cases = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    kinds = sys.argv[3].split(",") if len(sys.argv) > 3 else ["chain", "wide", "conv"] + REVIEW_KINDS
    print(f"{'gemms':>5} {'width':>5} {'batch':>5} {'slots':>5} {'int':>3} {'r':>3} {'sec':>3} {'kind':>5} "
          f"{'layout':>14} {'f':>3} {'depth':>5} {'bs':>2} {'growth':>8} {'measured':>9} {'bound':>9} {'former':>9} "
          f"{'bar':>9} {'meas/bound':>10} {'meas/(bound/growth)':>19} {'meas/former':>11}")
    worst_ratio = 0.0
    by_kind = {}
    for i in range(cases):
        slots = rnd.choice([4096, 8192])
        kind = rnd.choice(kinds)
        if kind in REVIEW_KINDS:
            args = draw_review(rnd, kind)
            args["seed"] = i
            try:
                res = measure(**args)
            except Exception as e:
                print(f"# {args}: {str(e)[:120]}")
                continue
            if res is None:
                print(f"# {kind} {args.get('extra')} slots={args['slots']} r={args['fraction']}: no profile offered")
                continue
            doc, bound, _, measured = res
            req = doc["he_conf_req"]
            r = args["fraction"] or 36
            growth = float(doc["output_error_growth"])
            worst_ratio = max(worst_ratio, measured / bound)
            by_kind[kind] = max(by_kind.get(kind, 0.0), measured / bound)
            print(f"{kind:>6} {str(args.get('extra')):>60} slots={req['num_slots']} f={req['fractional_part_precision']} "
                  f"depth={req['multiplication_depth']} int={req['integer_part_precision']} growth={growth:.3g} "
                  f"measured={measured:.2e} bound={bound:.2e} bar={2.0 ** -(r // 3):.2e} "
                  f"meas/bound={measured / bound:.3f} bound/bar={bound / 2.0 ** -(r // 3):.3f}", flush=True)
            continue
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
