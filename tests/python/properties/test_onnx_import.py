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
import numpy as np
import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from onnx import TensorProto, helper, numpy_helper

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
        with pytest.raises(RuntimeError, match=r"Flatten node flat flattens its input of shape \[batch,.* at axis %d, "
                           r"which moves values between the samples" % at):
            plain_of(nodes, ["N", *dims], {"two": np.array(2, np.float32)}, fixed)
        return
    plain = plain_of(nodes, [1 if fixed else "N", *dims], {"two": np.array(2, np.float32)}, fixed)
    np.testing.assert_allclose(plain.predict([x])[0], 2 * x.reshape(outer, -1), atol=1e-12)
