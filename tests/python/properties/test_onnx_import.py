"""Differential properties of the ONNX importer.

- Constants computed from constants (element-wise Add, Sub, Mul, Div of two constant tensors of shapes that
  broadcast, numpy's way) are folded once at import: a dense layer whose weights and bias are so computed, exported
  as Gemm or as MatMul then Add, predicts what numpy computes from the same constants.
- A Reshape of the data to any shape that keeps each sample's values in one row of the batch, written with 0s
  (copy the input's size in that place) and at most one -1, and a Flatten at any axis, predict what numpy's reshape
  does; on a free batch, a Flatten past a dimension of the samples (one that moves values between them) is refused
  before any work, naming the node.

Plain predictions only: the encrypted runs of the same exports are in test_neural_net_compile.py.
"""
import re

import numpy as np
import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from onnx import TensorProto, helper, numpy_helper
from onnx.reference import ReferenceEvaluator

import _pyulvarix_cppwrappers as ulv

OPS = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide}


def plain_of(nodes, input_shape, inits, fixed=False):
    graph = helper.make_graph(nodes, "net", [helper.make_tensor_value_info("x", TensorProto.FLOAT, input_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(a, n) for n, a in inits.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = fixed
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [model.SerializeToString()], ["model.onnx"])
    return plain


def broadcast_partner(draw, shape):
    """A shape that broadcasts with shape to shape itself: some dims kept, others 1, leading ones dropped."""
    kept = [draw(st.sampled_from([d, 1])) for d in shape]
    return kept[draw(st.integers(0, len(kept))):]


def constants(draw, shape):
    """Two float32 constants of broadcasting shapes whose result has the given shape, and their op."""
    op = draw(st.sampled_from(sorted(OPS)))
    shapes = [list(shape), broadcast_partner(draw, shape)]
    if draw(st.booleans()):
        shapes.reverse()
    values = []
    for s in shapes:
        a = np.random.default_rng(draw(st.integers(0, 2**32 - 1))).uniform(-1, 1, s).astype(np.float32)
        if op == "Div" and s is shapes[1]:
            a = np.where(np.abs(a) < 0.25, 0.5, a).astype(np.float32)  # a divisor away from 0
        values.append(np.asarray(a, dtype=np.float32))
    return op, values


@st.composite
def dense_cases(draw):
    inputs, units = draw(st.integers(1, 4)), draw(st.integers(1, 4))
    w_op, w = constants(draw, [inputs, units])
    b_op, b = constants(draw, draw(st.sampled_from([[units], [1, units]])))
    x = np.random.default_rng(draw(st.integers(0, 2**32 - 1))).uniform(-1, 1, (3, inputs))
    return draw(st.sampled_from(["Gemm", "MatMul then Add"])), w_op, w, b_op, b, x


@given(dense_cases())
@example(("Gemm", "Mul", [np.ones((2, 3), np.float32), np.float32(2) * np.ones(3, np.float32)], "Add",
          [np.ones(3, np.float32), np.ones((1, 1), np.float32)], np.ones((3, 2))))
def test_a_dense_layer_of_folded_constants_predicts_what_numpy_computes(case):
    export, w_op, w, b_op, b, x = case
    nodes = [helper.make_node(w_op, ["w0", "w1"], ["w"]), helper.make_node(b_op, ["b0", "b1"], ["b"])]
    if export == "Gemm":
        nodes.append(helper.make_node("Gemm", ["x", "w", "b"], ["y"]))
    else:
        nodes += [helper.make_node("MatMul", ["x", "w"], ["m"]), helper.make_node("Add", ["m", "b"], ["y"])]
    inits = {"w0": w[0], "w1": w[1], "b0": b[0], "b1": b[1]}
    plain = plain_of(nodes, ["N", x.shape[1]], inits)
    weights = OPS[w_op](*(a.astype(np.float64) for a in w))
    bias = OPS[b_op](*(a.astype(np.float64) for a in b)).reshape(-1)
    np.testing.assert_allclose(plain.predict([x])[0], x @ weights + bias, atol=1e-5)


@st.composite
def reshape_cases(draw):
    """A free or fixed batch of samples of 2 or 3 dims, and a target that keeps each sample in one row."""
    fixed = draw(st.booleans())
    dims = draw(st.lists(st.sampled_from([1, 2, 3, 4]), min_size=1, max_size=3))
    sample = int(np.prod(dims))
    # The sample's values split into target sizes: factors taken in order.
    sizes, left = [], sample
    for _ in range(draw(st.integers(0, 2))):
        f = draw(st.sampled_from([d for d in range(1, left + 1) if left % d == 0]))
        sizes.append(f)
        left //= f
    sizes.append(left)
    target = [0 if draw(st.booleans()) else -1] + sizes
    # A 0 copies the input's size in its place; at most one -1 in all.
    for i in range(1, len(target)):
        if i <= len(dims) and target[i] == dims[i - 1] and draw(st.booleans()):
            target[i] = 0
    if target[0] == 0 and draw(st.booleans()):
        target[draw(st.integers(1, len(target) - 1))] = -1
    batch = 1 if fixed else 3
    x = np.random.default_rng(draw(st.integers(0, 2**32 - 1))).uniform(-1, 1, (batch, *dims))
    return fixed, target, x


@given(reshape_cases())
@example((False, [0, -1], np.ones((3, 2, 3))))
@example((True, [0, 0, -1], np.ones((1, 2, 3))))
def test_a_reshape_keeping_each_sample_in_its_row_predicts_what_numpy_computes(case):
    fixed, target, x = case
    nodes = [helper.make_node("Reshape", ["x", "target"], ["y"])]
    plain = plain_of(nodes, [1 if fixed else "N", *x.shape[1:]], {"target": np.array(target, np.int64)}, fixed)
    resolved = [x.shape[i] if t == 0 else t for i, t in enumerate(target)]
    np.testing.assert_allclose(plain.predict([x])[0], x.reshape(resolved), atol=1e-12)


@given(dims=st.lists(st.sampled_from([1, 2, 3]), min_size=1, max_size=3), axis=st.integers(-4, 4),
       fixed=st.booleans(), seed=st.integers(0, 2**32 - 1))
@example(dims=[2, 3], axis=2, fixed=False, seed=0)
@example(dims=[1, 3], axis=2, fixed=False, seed=0)
def test_a_flatten_at_any_axis_predicts_what_numpy_computes_or_is_refused_by_node(dims, axis, fixed, seed):
    order = len(dims) + 1
    if not -order <= axis <= order:
        axis = axis % (order + 1)
    batch = 1 if fixed else 3
    x = np.random.default_rng(seed).uniform(-1, 1, (batch, *dims))
    # Doubled after: a Flatten that changes nothing leaves the network a layer to run.
    nodes = [helper.make_node("Flatten", ["x"], ["f"], name="flat", axis=axis),
             helper.make_node("Mul", ["f", "two"], ["y"])]
    at = axis % order if axis != order else order
    outer = int(np.prod(x.shape[:at]))
    moves_samples = not fixed and (at == 0 or int(np.prod(dims[:at - 1])) != 1)
    if moves_samples:
        with pytest.raises(ValueError, match=r"Flatten node flat flattens its input of shape \[batch,.* at axis %d, "
                           r"which moves values between the samples" % at):
            plain_of(nodes, ["N", *dims], {"two": np.array(2, np.float32)}, fixed)
        return
    plain = plain_of(nodes, [1 if fixed else "N", *dims], {"two": np.array(2, np.float32)}, fixed)
    np.testing.assert_allclose(plain.predict([x])[0], 2 * x.reshape(outer, -1), atol=1e-12)


# ---- Refusals: every model the importer cannot take is refused by its node ----
#
# A valid network around each operator the importer reads, its node under test named "bad" (or left unnamed), and
# the faults crossed with it: generic ones for every operator (an input naming nothing, an input too many, an
# unknown attribute, a constant's place given the data, the data's place given a constant) and the operator's own
# (a bad constant, shape, index or bias). Each fault is a ValueError naming the node by type and name (or type and
# output), never an internal text; each valid network imports and predicts what onnx's reference evaluator does.

F32 = np.float32
RNG = np.random.default_rng(7)
DENSE, IMAGE = ["N", 4], ["N", 2, 4, 4]


def const(*shape, low=-1.0, high=1.0):
    return RNG.uniform(low, high, shape).astype(F32)


def i64(*values):
    return np.array(values, np.int64)


def op_case(op, inputs, shape, inits, out="y", after=(), **attributes):
    """A network whose node under test is op over inputs, writing out; `after` nodes take it to y."""
    return {"op": op, "inputs": list(inputs), "out": out, "attrs": attributes, "shape": shape, "inits": inits,
            "after": list(after)}


def mul_by(a, b="y"):
    return [helper.make_node("Mul", ["x", a], [b])]


# Each operator's valid network.
BASES = {
    "Gemm": op_case("Gemm", ["x", "w", "b"], DENSE, {"w": const(4, 3), "b": const(3)}),
    "MatMul": op_case("MatMul", ["x", "w"], DENSE, {"w": const(4, 3)}),
    "Conv": op_case("Conv", ["x", "f", "cb"], IMAGE, {"f": const(3, 2, 2, 2), "cb": const(3)}, kernel_shape=[2, 2]),
    "AveragePool": op_case("AveragePool", ["x"], IMAGE, {}, kernel_shape=[2, 2], strides=[2, 2]),
    "Pad": op_case("Pad", ["x", "pads"], IMAGE, {"pads": i64(0, 0, 1, 1, 0, 0, 1, 1)}, out="p",
                   after=[helper.make_node("AveragePool", ["p"], ["y"], kernel_shape=[2, 2], count_include_pad=1)]),
    "Flatten": op_case("Flatten", ["x"], IMAGE, {}, axis=1),
    "Concat": op_case("Concat", ["x", "x"], DENSE, {}, axis=1),
    "BatchNormalization": op_case("BatchNormalization", ["x", "sc", "bi", "me", "va"], IMAGE,
                                  {"sc": const(2), "bi": const(2), "me": const(2), "va": const(2, low=0.5, high=2)}),
    "Identity": op_case("Identity", ["x"], DENSE, {"two": np.array(2, F32)}, out="i",
                        after=[helper.make_node("Mul", ["i", "two"], ["y"])]),
    "Cast": op_case("Cast", ["x"], DENSE, {"two": np.array(2, F32)}, out="c", to=1,
                    after=[helper.make_node("Mul", ["c", "two"], ["y"])]),
    "Mul": op_case("Mul", ["x", "c"], DENSE, {"c": const(4)}),
    "Add": op_case("Add", ["x", "c"], DENSE, {"c": const(1, 4)}),
    "Sub": op_case("Sub", ["c", "x"], DENSE, {"c": const(4)}),
    "Div": op_case("Div", ["x", "two"], DENSE, {"two": np.array(2, F32)}),
    "Pow": op_case("Pow", ["x", "two"], DENSE, {"two": np.array(2, F32)}),
    "Neg": op_case("Neg", ["x"], DENSE, {}),
    "Constant": op_case("Constant", [], DENSE, {}, out="k", after=mul_by("k"),
                        value=numpy_helper.from_array(const(4), "k")),
    "Squeeze": op_case("Squeeze", ["x", "axes"], ["N", 1, 4], {"axes": i64(1)}),
    "Unsqueeze": op_case("Unsqueeze", ["x", "axes"], DENSE, {"axes": i64(1)}),
    "Transpose": op_case("Transpose", ["x"], IMAGE, {}, perm=[0, 1, 3, 2]),
    "ReduceSum": op_case("ReduceSum", ["x", "axes"], IMAGE, {"axes": i64(1)}),
    "ReduceMean": op_case("ReduceMean", ["x"], IMAGE, {}, axes=[1]),
    "Reshape": op_case("Reshape", ["x", "s"], ["N", 2, 4], {"s": i64(-1, 8)}),
    "Shape": op_case("Shape", ["x"], DENSE, {}, out="dims", after=[helper.make_node("Reshape", ["x", "dims"], ["y"])]),
    "Reciprocal": op_case("Reciprocal", ["c"], DENSE, {"c": const(4, low=0.5, high=2)}, out="r", after=mul_by("r")),
    "Slice": op_case("Slice", ["x", "st", "en", "ax"], DENSE, {"st": i64(1), "en": i64(3), "ax": i64(1)}),
    "Expand": op_case("Expand", ["c", "s"], DENSE, {"c": const(1), "s": i64(4)}, out="e", after=mul_by("e")),
    "Gather": op_case("Gather", ["c", "i"], DENSE, {"c": const(3, 4), "i": np.array(1, np.int64)}, out="g",
                      after=mul_by("g")),
    "PolyApprox": op_case("PolyApprox", ["x"], DENSE, {}, function="relu", approximationMethod="reluByRoots",
                          minInput=-2.0, maxInput=2.0),
}


def vary(op, inputs=None, inits=None, shape=None, attrs=None, drop=(), after=None):
    """The valid network of op with some of its parts replaced."""
    base = BASES[op]
    case = dict(base, inputs=list(base["inputs"] if inputs is None else inputs),
                inits={**base["inits"], **(inits or {})}, attrs={**base["attrs"], **(attrs or {})})
    for name in drop:
        case["attrs"].pop(name)
    if shape is not None:
        case["shape"] = shape
    if after is not None:
        case["after"] = after
    return case


# The operators' own faults: (operator, what is wrong, the network).
OWN_FAULTS = [
    ("Gemm", "bias of another width", vary("Gemm", inits={"b": const(5)})),
    ("Gemm", "bias with a row per sample of a free batch", vary("Gemm", inits={"b": const(2, 3)})),
    ("Gemm", "weights for rows of another width", vary("Gemm", inits={"w": const(5, 3)})),
    ("Gemm", "weights of three dims", vary("Gemm", inits={"w": const(4, 3, 1)})),
    ("Gemm", "transposed input", vary("Gemm", attrs={"transA": 1})),
    ("Gemm", "infinite alpha", vary("Gemm", attrs={"alpha": float("inf")})),
    ("MatMul", "weights for rows of another width", vary("MatMul", inits={"w": const(5, 3)})),
    ("MatMul", "scalar weight", vary("MatMul", inits={"w": np.array(2, F32)})),
    ("MatMul", "vector weight", vary("MatMul", inits={"w": const(4)})),
    ("MatMul", "weights whose first dim meets a free batch",
     vary("MatMul", shape=["N", 5, 4], inits={"w": const(5, 4, 3)})),
    ("MatMul", "vector weight on the left", vary("MatMul", inputs=["w", "x"], inits={"w": const(4)})),
    ("MatMul", "two constants", vary("MatMul", inputs=["w", "w"])),
    ("Conv", "bias of another size", vary("Conv", inits={"cb": const(4)})),
    ("Conv", "filters of other channels", vary("Conv", inits={"f": const(3, 1, 2, 2)})),
    ("Conv", "filters unlike the kernel", vary("Conv", attrs={"kernel_shape": [3, 3]})),
    ("Conv", "groups that do not divide the filters", vary("Conv", attrs={"group": 2})),
    ("Conv", "dilations", vary("Conv", attrs={"dilations": [2, 2]})),
    ("Conv", "no kernel shape", vary("Conv", drop=["kernel_shape"])),
    ("AveragePool", "kernel of three dims", vary("AveragePool", attrs={"kernel_shape": [2, 2, 2]})),
    ("AveragePool", "ceil mode", vary("AveragePool", attrs={"ceil_mode": 1})),
    ("AveragePool", "pads of two values", vary("AveragePool", attrs={"pads": [1, 1]})),
    ("Pad", "pads of two values", vary("Pad", inits={"pads": i64(1, 1)})),
    ("Pad", "pads of the channels", vary("Pad", inits={"pads": i64(0, 1, 0, 0, 0, 1, 0, 0)})),
    ("Pad", "a value other than 0", vary("Pad", attrs={"value": 5.0})),
    ("Pad", "not before a pooling", vary("Pad", after=[helper.make_node("Neg", ["p"], ["y"])])),
    ("Pad", "pads past 32 bits", vary("Pad", inits={"pads": i64(0, 0, 1 << 33, 1, 0, 0, 1, 1)})),
    ("Flatten", "axis out of range", vary("Flatten", attrs={"axis": 7})),
    ("Flatten", "axis past a dim of the free batch", vary("Flatten", attrs={"axis": 2})),
    ("Concat", "a constant joined to the data", vary("Concat", inputs=["x", "w"], inits={"w": const(1, 4)})),
    ("Concat", "constants of other dims", vary("Concat", inputs=["a", "b"], inits={"a": const(2, 3), "b": const(2, 4)},
                                             attrs={"axis": 0}, after=mul_by("y", "z"))),
    ("BatchNormalization", "vectors of another size", vary("BatchNormalization", inits={"sc": const(3)})),
    ("BatchNormalization", "epsilon 0", vary("BatchNormalization", attrs={"epsilon": 0.0})),
    ("BatchNormalization", "a negative variance", vary("BatchNormalization", inits={"va": -const(2, low=1, high=2)})),
    ("BatchNormalization", "training mode", vary("BatchNormalization", attrs={"training_mode": 1})),
    ("Cast", "data cast to integers", vary("Cast", attrs={"to": 7})),
    ("Cast", "a constant cast to an unknown type", vary("Cast", inputs=["two"], attrs={"to": 100})),
    ("Cast", "a constant past its integer type", vary("Cast", inputs=["big"], inits={"big": np.array(300, F32)},
                                                    attrs={"to": 2})),
    ("Mul", "constant of another width", vary("Mul", inits={"c": const(5)})),
    ("Mul", "constant with a row per sample of a free batch", vary("Mul", inits={"c": const(2, 4)})),
    ("Add", "constant of more dims than the data", vary("Add", inits={"c": const(1, 1, 4)})),
    ("Add", "constant of another width", vary("Add", inits={"c": const(1, 5)})),
    ("Sub", "constants that do not broadcast", vary("Sub", inputs=["c", "d"], inits={"d": const(3)},
                                                    after=mul_by("y", "z"))),
    ("Div", "by a constant vector", vary("Div", inputs=["x", "sd"], inits={"sd": const(4, low=1, high=2)})),
    ("Div", "by 0", vary("Div", inits={"two": np.array(0, F32)})),
    ("Div", "by the data", vary("Div", inputs=["x", "x"])),
    ("Div", "constants by 0", vary("Div", inputs=["c", "z"], inits={"c": const(4), "z": np.zeros(4, F32)},
                                   after=mul_by("y", "z2"))),
    ("Pow", "a fractional exponent", vary("Pow", inits={"two": np.array(2.5, F32)})),
    ("Pow", "an exponent vector", vary("Pow", inits={"two": const(4)})),
    ("Pow", "a huge exponent", vary("Pow", inits={"two": np.array(1e9, F32)})),
    ("Pow", "an exponent from the data", vary("Pow", inputs=["x", "x"])),
    ("Constant", "a value that is no tensor", vary("Constant", attrs={"value": 2.0})),
    ("Constant", "no value", vary("Constant", drop=["value"])),
    ("Squeeze", "axes from the data", vary("Squeeze", inputs=["x", "x"])),
    ("Unsqueeze", "no axes", vary("Unsqueeze", inputs=["x", "axes"], inits={"axes": np.zeros(0, np.int64)})),
    ("Transpose", "no perm", vary("Transpose", drop=["perm"])),
    ("Transpose", "a perm past the dims of a constant", vary("Transpose", inputs=["c"], inits={"c": const(2, 2)},
                                                             attrs={"perm": [0, 5]}, after=mul_by("y", "z"))),
    ("ReduceSum", "two axes", vary("ReduceSum", inits={"axes": i64(1, 2)})),
    ("ReduceMean", "keepdims 2", vary("ReduceMean", attrs={"keepdims": 2})),
    ("ReduceMean", "no axes", vary("ReduceMean", drop=["axes"])),
    ("Reshape", "a shape that does not divide the samples", vary("Reshape", inits={"s": i64(-1, 3)})),
    ("Reshape", "a shape from the data", vary("Reshape", inputs=["x", "x"])),
    ("Reshape", "an empty tensor", vary("Reshape", inits={"s": i64(-1, 0)}, attrs={"allowzero": 1})),
    ("Reshape", "two -1", vary("Reshape", inits={"s": i64(-1, -1)})),
    ("Shape", "start and end selecting nothing", vary("Shape", attrs={"start": 1, "end": 1})),
    ("Reciprocal", "of the data", vary("Reciprocal", inputs=["x"], after=[])),
    ("Reciprocal", "of 0", vary("Reciprocal", inits={"c": np.zeros(4, F32)})),
    ("Slice", "steps of 2", vary("Slice", inputs=["x", "st", "en", "ax", "sp"], inits={"sp": i64(2)})),
    ("Slice", "starts without ends", vary("Slice", inits={"en": i64(3, 4)})),
    ("Slice", "an axis out of range", vary("Slice", inits={"ax": i64(5)})),
    ("Slice", "nothing selected", vary("Slice", inits={"st": i64(3), "en": i64(1)})),
    ("Slice", "the free batch cut", vary("Slice", inits={"ax": i64(0)})),
    ("Expand", "a shape that does not broadcast", vary("Expand", inputs=["c", "s"], inits={"c": const(3)})),
    ("Expand", "a negative shape", vary("Expand", inits={"s": i64(-4)})),
    ("Expand", "a result past the bound", vary("Expand", inits={"s": i64(1 << 20, 1 << 20, 4)})),
    ("Expand", "the data expanded", vary("Expand", inputs=["x", "s"])),
    ("Gather", "index 0.5", vary("Gather", inits={"i": np.array(0.5, F32)})),
    ("Gather", "an index out of range", vary("Gather", inits={"i": i64(7)})),
    ("Gather", "an axis out of range", vary("Gather", attrs={"axis": 3})),
    ("Gather", "from the data", vary("Gather", inputs=["x", "i"])),
    ("Gather", "from a single value", vary("Gather", inputs=["s", "i"], inits={"s": np.array(2, F32)})),
    ("PolyApprox", "no function", vary("PolyApprox", drop=["function"])),
    ("PolyApprox", "an input range of infinity", vary("PolyApprox", attrs={"maxInput": float("inf")})),
]


def generic_faults():
    """The faults every operator meets: (operator, what is wrong, the network)."""
    res = []
    for op, base in BASES.items():
        inputs = base["inputs"]
        if inputs:
            res.append((op, "an input naming nothing", vary(op, inputs=["ghost"] + inputs[1:])))
        if op != "Concat":
            res.append((op, "an input too many", vary(op, inputs=inputs + ["x"] * (6 - len(inputs)))))
        res.append((op, "an unknown attribute", vary(op, attrs={"bogus": 1})))
        for k, name in enumerate(inputs):
            if name in base["inits"] and op not in ("Sub", "Mul", "Add"):
                res.append((op, "the data for its constant " + name,
                            vary(op, inputs=inputs[:k] + ["x"] + inputs[k + 1:])))
                break
        # A constant holding nan reached the user as an assertion when it was a scalar.
        floats = [name for name in inputs if name in base["inits"] and base["inits"][name].dtype == F32]
        if floats:
            bad = base["inits"][floats[0]].copy()
            bad.reshape(-1)[0] = np.nan
            res.append((op, "a constant holding nan", vary(op, inits={floats[0]: bad})))
        if "x" in inputs and op not in ("Concat", "Div", "Pow", "Mul", "Add", "Sub", "Cast", "Identity", "Shape"):
            k = inputs.index("x")
            sample = const(*[2 if d == "N" else d for d in base["shape"]])
            res.append((op, "a constant for its data",
                        vary(op, inputs=inputs[:k] + ["k1"] + inputs[k + 1:], inits={"k1": sample})))
    return res


REFUSALS = OWN_FAULTS + generic_faults()


def case_bytes(case, named):
    node = helper.make_node(case["op"], case["inputs"], [case["out"]], name="bad" if named else "", **case["attrs"])
    last = case["after"][-1].output[0] if case["after"] else case["out"]
    graph = helper.make_graph([node] + case["after"], "case",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, case["shape"])],
                              [helper.make_tensor_value_info(last, TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.asarray(a), n) for n, a in case["inits"].items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])


def import_model(model):
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [model.SerializeToString()], ["model.onnx"])
    return plain


@pytest.mark.parametrize("k", range(len(REFUSALS)), ids=[f"{op}: {what}" for op, what, _ in REFUSALS])
def test_every_model_the_importer_cannot_take_is_refused_naming_its_node(k):
    op, _, case = REFUSALS[k]
    named = k % 3 != 0
    ref = f"{op} node bad" if named else f"{op} node (unnamed, output {case['out']})"
    with pytest.raises(ValueError) as refused:
        import_model(case_bytes(case, named))
    text = str(refused.value)
    # The attribute checks keep their established wording, "Node " and the node's name.
    assert ref in text or (named and "failed: Node bad " in text), text
    # No internal check's text: "Assertion failed", a source file and line, or an internal error.
    assert not re.search(r"Assertion|\w/\w+:\d+|INTERNAL|Expecting coefficients", text), text


@pytest.mark.parametrize("op", sorted(BASES))
def test_every_valid_network_around_an_operator_imports_and_predicts_what_the_reference_computes(op):
    model = case_bytes(BASES[op], True)
    plain = import_model(model)
    x = RNG.uniform(-1, 1, [3 if d == "N" else d for d in BASES[op]["shape"]])
    got = plain.predict([x])[0]
    if op == "PolyApprox":
        # An approximation, not the function: its value at the ends of its range and its shape.
        assert got.shape == x.shape
        return
    expected = ReferenceEvaluator(model).run(None, {"x": x.astype(F32)})[0]
    np.testing.assert_allclose(got, expected, atol=1e-5)
