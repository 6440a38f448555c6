"""Differential properties of the profile optimiser.

Every profile ``HeModel.compile`` offers for small dense networks (1 to 4 Gemm layers, a square between two layers,
built here with the onnx package) is built and run on SEAL_CKKS, and its outputs are compared with the network
evaluated in numpy: within the error the profile claims (``HeProfile.get_estimated_output_error``, on inputs in
[-1, 1]). Where the claim would be noise, the optimiser refuses the chain and says why. Drawn chains of Gemm layers
whose weights keep values' size (signed permutations, rows of magnitudes summing to 1) at 1024 to 4096 slots and 2
to 10 integer bits never pass the bound their profile states, and the bound is within the bar the optimiser
promises; so do Gemm chains of N(0, 1) weights whose rows sum to more than 1 and convolutions with average
pooling, whose bound grows with the weights' largest output sums. ``tools/check_output_error.py`` measures the same
at larger sizes. The context memory a
profile estimates is the resident size of its context, not its saved size; ``tools/check_memory_estimates.py``
measures the resident size itself. Profile texts edited below 128-bit security, to a context that computes in the
clear, or to a depth the model cannot run at, are refused by ``HeModel.create_context`` unless allowed.
"""
import functools
import json
import os
import re

import numpy as np
import onnx
import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays
from onnx import TensorProto, helper, numpy_helper

import _pyulvarix_cppwrappers as ulv
from .conftest import examples

WIDTH = 4
BATCH = 8


@functools.lru_cache(maxsize=None)
def dense_network(layers, seed=0):
    """Weights and biases of a network x [N, 4] -> (Gemm -> square) x (layers - 1) -> Gemm, values kept near 1."""
    rng = np.random.default_rng(seed)
    weights = [(rng.uniform(-1, 1, (WIDTH, WIDTH)) / np.sqrt(WIDTH)).astype(np.float32) for _ in range(layers)]
    biases = [rng.uniform(-0.1, 0.1, WIDTH).astype(np.float32) for _ in range(layers)]
    return weights, biases


def dense_network_bytes(layers, seed=0):
    weights, biases = dense_network(layers, seed)
    inits = [numpy_helper.from_array(np.array(2, dtype=np.float32), "two")]
    nodes = []
    current = "x"
    for i in range(layers):
        inits += [numpy_helper.from_array(weights[i], f"w{i}"), numpy_helper.from_array(biases[i], f"b{i}")]
        last = i == layers - 1
        nodes.append(helper.make_node("Gemm", [current, f"w{i}", f"b{i}"], ["y" if last else f"g{i}"], name=f"fc{i}"))
        if not last:
            nodes.append(helper.make_node("Pow", [f"g{i}", "two"], [f"s{i}"], name=f"sq{i}"))
            current = f"s{i}"
    graph = helper.make_graph(nodes, f"dense{layers}",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", WIDTH])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", WIDTH])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model.SerializeToString()


def reference(layers, x):
    weights, biases = dense_network(layers)
    for i in range(layers):
        x = x @ weights[i].astype(np.float64) + biases[i]
        if i < layers - 1:
            x = x**2
    return x


def plain_network(layers):
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [dense_network_bytes(layers)], ["model.onnx"])
    return plain


def requirements(slots, fraction, secure=False, max_feasible=False, batch=BATCH):
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if not secure:
        req.set_not_secure()
    req.set_fixed_num_slots(slots)
    req.set_fractional_part_precision(fraction, max_feasible)
    if batch is not None:
        req.optimize_for_batch_size(batch)
    return req


# (layers, slots, requested fractional bits, 128-bit security, most feasible precision)
OFFERED = [
    (1, 512, 30, False, False),
    # The fewest bits whose bound, the layout's sums and the weights' growth counted, meets the bar (24 and 26 bits
    # were refused once the sums were counted: their bound was 4 to 10 times the bar). With the squares' slopes
    # counted, 2 layers at 1024 slots and 30 bits are offered only bootstrapped.
    (2, 2048, 32, False, False),
    (3, 512, 36, False, False),
    (3, 1024, 30, False, True),
    (2, 1024, 30, False, True),
    # Bootstrapped at 50 fractional bits, whose error the bootstrap bounds, not the scale (found at 2048 slots:
    # 7.9e-11 where 32 * slots * 2^-50 claimed 5.8e-11).
    (4, 512, 30, False, True),
]
# The noise the optimiser used to offer: 4096 slots with 21-22 fractional bits at depth 7-8 put outputs on values
# of 1 off by 0.1-0.6; a dense network of 3-4 layers at 22-24 bits off by 3-12 %.
NOISE = [
    (3, 4096, 20, True, True),
    (4, 4096, 22, False, False),
    (4, 4096, 24, False, False),
]


@functools.lru_cache(maxsize=None)
def compiled(layers, slots, fraction, secure, max_feasible):
    """The profile offered for a case, its context and the encrypted model, built once per module."""
    plain = plain_network(layers)
    profile = ulv.HeModel.compile(plain, requirements(slots, fraction, secure, max_feasible))
    assert profile is not None, "no profile offered"
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return profile, he, model, model.create_model_io_encoder()


def predict(case, x):
    _, he, model, encoder = compiled(*case)
    data = ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    res = ulv.EncryptedData(he)
    model.predict(res, data)
    return np.asarray(encoder.decrypt_decode_outputs(res)[0])[: len(x)]


inputs = arrays(np.float64, (BATCH, WIDTH), elements=st.floats(-1, 1, allow_nan=False, width=64))


@pytest.mark.parametrize("case", OFFERED, ids=lambda c: "layers{}-slots{}-frac{}-secure{}-max{}".format(*c))
@given(x=inputs)
@example(x=np.ones((BATCH, WIDTH)))
@example(x=-np.ones((BATCH, WIDTH)))
@example(x=np.zeros((BATCH, WIDTH)))
def test_offered_profile_is_within_its_claimed_error(case, x):
    profile = compiled(*case)[0]
    claimed = profile.get_estimated_output_error()
    assert 0 < claimed <= 2.0 ** -(case[2] // 3)
    error = np.max(np.abs(predict(case, x) - reference(case[0], x)))
    assert error <= claimed, f"error {error:.3g} above the claimed {claimed:.3g}"


@pytest.mark.parametrize("case", NOISE, ids=lambda c: "layers{}-slots{}-frac{}-secure{}-max{}".format(*c))
def test_chain_whose_results_would_be_noise_is_not_offered(case, capfd):
    layers, slots, fraction, secure, max_feasible = case
    profile = ulv.HeModel.compile(plain_network(layers), requirements(slots, fraction, secure, max_feasible))
    out = capfd.readouterr().out
    if profile is None:
        assert "The estimated output error of a chain of " in out
        assert f"a third of the requested fractional part precision of {fraction} bits" in out
    else:  # a chain with enough bits was found after all: it must keep its claim
        assert profile.get_estimated_output_error() <= 2.0 ** -(fraction // 3)


def gemm_chain_bytes(weights):
    width = weights[0].shape[0]
    inits, nodes, current = [], [], "x"
    for i, w in enumerate(weights):
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(np.zeros(width, np.float32), f"b{i}")]
        out = "y" if i == len(weights) - 1 else f"g{i}"
        nodes.append(helper.make_node("Gemm", [current, f"w{i}", f"b{i}"], [out], name=f"fc{i}"))
        current = out
    graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", width])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", width])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model.SerializeToString()


@st.composite
def gemm_chains(draw):
    """Weights of 1 to 4 Gemm layers that keep values within [-1, 1]: signed permutations (every value keeps its
    size) or dense rows whose magnitudes sum to 1."""
    layers = draw(st.integers(1, 4))
    width = draw(st.sampled_from([4, 8, 16]))
    seed = draw(st.integers(0, 2**16))
    rng = np.random.default_rng(seed)
    weights = []
    for _ in range(layers):
        if draw(st.booleans()):
            w = np.zeros((width, width))
            w[np.arange(width), rng.permutation(width)] = rng.choice([-1.0, 1.0], width)
        else:
            w = rng.uniform(-1, 1, (width, width))
            w /= np.abs(w).sum(axis=0, keepdims=True)  # each output's weights sum to 1 in magnitude
        weights.append(w.astype(np.float32))
    return weights


@examples(4, 40)
@given(weights=gemm_chains(), slots=st.sampled_from([1024, 4096]), integer=st.sampled_from([2, 6, 10]),
       fraction=st.sampled_from([24, 30]), data=st.data())
def test_offered_profile_of_a_gemm_chain_meets_its_bound_and_the_bar(weights, slots, integer, fraction, data):
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [gemm_chain_bytes(weights)], ["model.onnx"])
    req = requirements(slots, fraction, max_feasible=True)
    req.set_integer_part_precision(integer)
    profile = ulv.HeModel.compile(plain, req)
    # Without security, chains of these slot counts hold far more than the bits asked: one is always offered.
    assert profile is not None
    bound = profile.get_estimated_output_error()
    assert bound <= 2.0 ** -(fraction // 3)
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    x = data.draw(arrays(np.float64, (BATCH, weights[0].shape[0]), elements=st.floats(-1, 1, width=64)))
    x[0] = 1  # a row at the edge of the range
    encrypted = ulv.EncryptedData(he)
    encoder.encode_encrypt(encrypted, [x])
    res = ulv.EncryptedData(he)
    model.predict(res, encrypted)
    expected = x
    for w in weights:
        expected = expected @ w.astype(np.float64)
    error = np.max(np.abs(np.asarray(encoder.decrypt_decode_outputs(res)[0])[:BATCH] - expected))
    assert error <= bound, f"error {error:.3g} above the bound {bound:.3g}"


def growth_weights(rng, shape, gain):
    """N(0, 1) weights scaled so that the magnitudes meeting in one output (the last axis) sum to gain at most."""
    w = rng.standard_normal(shape)
    return w * (gain / np.abs(w.reshape(-1, shape[-1])).sum(axis=0).max())


def conv_network_bytes(convs, side, gain, seed):
    """x [N, 1, side, side] -> Conv 2x2 (2 filters) -> AveragePool 2x2 -> Conv 2x2 ... -> Flatten -> Gemm (-> 2).
    Returns the onnx bytes and the numpy forward pass."""
    rng = np.random.default_rng(seed)
    inits, nodes, ops, current, channels = [], [], [], "x", 1
    for i in range(convs):
        w = growth_weights(rng, (2, 2, channels, 2), gain).transpose(3, 2, 0, 1).astype(np.float32)
        inits += [numpy_helper.from_array(w, f"cw{i}"), numpy_helper.from_array(np.zeros(2, np.float32), f"cb{i}")]
        nodes.append(helper.make_node("Conv", [current, f"cw{i}", f"cb{i}"], [f"c{i}"], name=f"conv{i}",
                                      kernel_shape=[2, 2]))
        ops.append(w.astype(np.float64))
        current, channels, side = f"c{i}", 2, side - 1
        if i == 0:
            nodes.append(helper.make_node("AveragePool", [current], ["p"], name="pool", kernel_shape=[2, 2],
                                          strides=[2, 2]))
            ops.append(None)
            current, side = "p", side // 2
    fw = growth_weights(rng, (channels * side * side, 2), gain).astype(np.float32)
    inits += [numpy_helper.from_array(fw, "fw"), numpy_helper.from_array(np.zeros(2, np.float32), "fb")]
    nodes += [helper.make_node("Flatten", [current], ["f"], name="flat"),
              helper.make_node("Gemm", ["f", "fw", "fb"], ["y"], name="fc")]
    graph = helper.make_graph(nodes, "conv", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, 5, 5])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 2])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)

    def forward(x):
        for w in ops:
            n, c, h, _ = x.shape
            if w is None:
                m = h // 2
                x = x[:, :, :2 * m, :2 * m].reshape(n, c, m, 2, m, 2).mean(axis=(3, 5))
            else:
                win = np.stack([x[:, :, r:h - 1 + r, q:h - 1 + q] for r in range(2) for q in range(2)], -1)
                x = np.einsum("nchwk,ock->nohw", win, w.reshape(w.shape[0], w.shape[1], 4))
        return x.reshape(len(x), -1) @ fw.astype(np.float64)
    return model.SerializeToString(), forward


def square_network_bytes(weights):
    """x -> Gemm -> square -> ... -> Gemm (a square between two layers). Returns the onnx bytes and the numpy
    forward pass."""
    inits, nodes, current = [], [], "x"
    for i, w in enumerate(weights):
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(np.zeros(w.shape[1], np.float32), f"b{i}")]
        last = i == len(weights) - 1
        nodes.append(helper.make_node("Gemm", [current, f"w{i}", f"b{i}"], ["y" if last else f"g{i}"], name=f"fc{i}"))
        if not last:
            nodes.append(helper.make_node("Mul", [f"g{i}", f"g{i}"], [f"s{i}"], name=f"sq{i}"))
            current = f"s{i}"
    graph = helper.make_graph(nodes, "squares",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", weights[0].shape[0]])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", weights[-1].shape[1]])],
                              inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)

    def forward(x):
        for i, w in enumerate(weights):
            x = x @ w.astype(np.float64)
            if i < len(weights) - 1:
                x = x * x
        return x
    return model.SerializeToString(), forward


def integer_bits(weights):
    """Bits that hold every value of a square network on inputs in [-1, 1], from bounds by intervals."""
    bound = np.ones(weights[0].shape[0])
    for i, w in enumerate(weights):
        bound = np.abs(w.astype(np.float64)).T @ bound
        if i < len(weights) - 1:
            bound = bound**2
    return max(2, int(np.ceil(np.log2(max(bound.max(), 1.0)))) + 1)


@st.composite
def growing_networks(draw):
    """Networks whose weights enlarge values or the noise: Gemm chains of N(0, 1) weights, convolutions with an
    average pooling (both scaled so that values stay within half of 2^integer on inputs in [-1, 1]), square networks
    of xavier weights, and "corner" networks whose first layer is a sign pattern (half ones, half minus ones, or
    period 4) followed by squares: largest at the input x = pattern, which uniform draws never come near. Returns
    the onnx bytes, the numpy forward pass, the input shape, the integer bits and the inputs that drive the first
    layer furthest (to be among those measured)."""
    seed = draw(st.integers(0, 2**16))
    rng = np.random.default_rng(seed)
    kind = draw(st.sampled_from(["wide", "conv", "square", "corner"]))
    if kind == "wide":
        integer = draw(st.sampled_from([2, 4]))
        layers = draw(st.integers(1, 3))
        gain = 2.0 ** ((integer - 1) / layers)
        weights = [growth_weights(rng, (8, 8), gain).astype(np.float32) for _ in range(layers)]

        def forward(x):
            for w in weights:
                x = x @ w.astype(np.float64)
            return x
        return gemm_chain_bytes(weights), forward, (8,), integer, list(np.sign(weights[0].T) + (weights[0].T == 0))
    if kind == "conv":
        integer = draw(st.sampled_from([2, 4]))
        convs = draw(st.integers(1, 2))
        gain = 2.0 ** ((integer - 1) / (convs + 1))
        data, forward = conv_network_bytes(convs, 5, gain, seed)
        return data, forward, (1, 5, 5), integer, []
    if kind == "square":
        sizes = draw(st.sampled_from([[8, 8, 4], [16, 8, 8, 2]]))
        weights = [(rng.standard_normal((a, b)) * np.sqrt(2 / (a + b))).astype(np.float32)
                   for a, b in zip(sizes, sizes[1:])]
        data, forward = square_network_bytes(weights)
        return data, forward, (sizes[0],), integer_bits(weights), list(np.where(weights[0].T < 0, -1.0, 1.0))
    n = 16
    pattern = np.array([1.0] * 8 + [-1.0] * 8) if draw(st.booleans()) else np.array([1.0, 1, -1, -1] * 4)
    c = draw(st.sampled_from([1.0, 2.0]))
    weights = [(pattern[:, None] / n).astype(np.float32), np.array([[c]], np.float32), np.array([[1.0]], np.float32)]
    data, forward = square_network_bytes(weights)
    return data, forward, (n,), integer_bits(weights), [pattern, -pattern]


@examples(4, 30)
@given(network=growing_networks(), data=st.data())
def test_offered_profile_of_a_growing_network_meets_its_bound_and_the_bar(network, data, capfd):
    onnx_bytes, forward, shape, integer, corners = network
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [onnx_bytes], ["model.onnx"])
    req = requirements(1024, 30, max_feasible=True)
    req.set_integer_part_precision(integer)
    profile = ulv.HeModel.compile(plain, req)
    if profile is None:  # the bound, the weights' growth counted, is above the bar: refused with its reason
        assert "The estimated output error of a chain of 1024 slots" in capfd.readouterr().out
        return
    bound = profile.get_estimated_output_error()
    assert bound <= 2.0**-10
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    x = data.draw(arrays(np.float64, (BATCH, *shape), elements=st.floats(-1, 1, width=64)))
    x[0] = 1  # a sample at the edge of the range
    for i, corner in enumerate(corners[:BATCH - 1]):  # the inputs that drive the first layer furthest
        x[i + 1] = np.asarray(corner).reshape(shape)
    encrypted = ulv.EncryptedData(he)
    encoder.encode_encrypt(encrypted, [x])
    res = ulv.EncryptedData(he)
    model.predict(res, encrypted)
    expected = forward(x)
    assert np.max(np.abs(expected)) <= 2.0 ** (integer - 1) * (1 + 1e-6)  # within the declared integer bits
    error = np.max(np.abs(np.asarray(encoder.decrypt_decode_outputs(res)[0])[:BATCH] - expected))
    assert error <= bound, f"error {error:.3g} above the bound {bound:.3g}"


def test_gemm_chain_whose_results_would_miss_the_bar_is_not_offered(capfd):
    # Offered once at 26/2 bits and depth 6 with a claim of 0.0051: its outputs were off by 0.012 to 0.033 on
    # values of 1, where the bar is 2^-6 = 0.0156.
    rng = np.random.default_rng(0)
    weights = []
    for _ in range(6):
        w = np.zeros((16, 16), np.float32)
        w[np.arange(16), rng.permutation(16)] = rng.choice([-1.0, 1.0], 16)
        weights.append(w)
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [gemm_chain_bytes(weights)], ["model.onnx"])
    req = requirements(4096, 18, secure=True, max_feasible=True)
    req.set_integer_part_precision(2)
    profile = ulv.HeModel.compile(plain, req)
    if profile is None:
        assert "The estimated output error of a chain of 4096 slots" in capfd.readouterr().out
    else:
        assert profile.get_estimated_output_error() <= 2.0**-6


def test_estimated_output_error_follows_slots_bits_and_depth():
    doc = json.loads(compiled(*OFFERED[0])[0].to_string())
    depth = int(doc["measures"]["chain_index_consumed_total"])
    slots = int(doc["he_conf_req"]["num_slots"])
    fraction = int(doc["he_conf_req"]["fractional_part_precision"])
    layout = doc["tile_layout"]
    largest = max(int(layout[f"t{i + 1}"]) for i in range(int(layout["num_dims"])))
    # One layer whose outputs' weights have a root sum of squares below 1 keeps the noise's size.
    assert np.sqrt((dense_network(1)[0][0].astype(np.float64) ** 2).sum(axis=0)).max() < 1
    growth = float(doc["output_error_growth"])
    assert growth == 1
    # A sum over a dimension adds the rounding noise of the slots it covers: sqrt(t) at most a level.
    assert compiled(*OFFERED[0])[0].get_estimated_output_error() == pytest.approx(
        growth * 12 * slots * 2.0**-fraction * ((depth + 1) + np.sqrt(largest) * depth))
    # A text whose measure alone was lowered still claims the levels its model starts at.
    doc["measures"]["chain_index_consumed_total"] = "0"
    edited = ulv.HeProfile()
    edited.from_string(json.dumps(doc))
    assert edited.get_estimated_output_error() == compiled(*OFFERED[0])[0].get_estimated_output_error()
    # A text without the growth (written before it was kept, or edited) does not know it: no figure is stated.
    del doc["output_error_growth"]
    older = ulv.HeProfile()
    older.from_string(json.dumps(doc))
    with pytest.raises(RuntimeError, match="output error is not known"):
        older.get_estimated_output_error()
    assert json.loads(older.to_string())["output_error_growth"] == "unknown"
    incomplete = ulv.HeProfile()
    with pytest.raises(ValueError, match="incomplete"):
        incomplete.get_estimated_output_error()


def test_a_profile_read_from_a_saved_model_states_no_estimate_it_cannot_know():
    # The binary form does not hold the weights' growth: stating the estimate without it could understate it.
    _, he, model, _ = compiled(*OFFERED[0])
    loaded = ulv.NeuralNet(he)
    loaded.load_from_buffer(model.save_to_buffer())
    profile = loaded.get_profile()
    with pytest.raises(RuntimeError, match="output error is not known"):
        profile.get_estimated_output_error()
    assert json.loads(profile.to_string())["output_error_growth"] == "unknown"
    again = ulv.HeProfile()
    again.from_string(profile.to_string())
    with pytest.raises(RuntimeError, match="output error is not known"):
        again.get_estimated_output_error()


@pytest.mark.parametrize("case", OFFERED[:2], ids=["512", "2048"])
def test_context_memory_estimate_is_the_resident_size_and_limits_it(case):
    profile, he, _, _ = compiled(*case)
    estimate = int(json.loads(profile.to_string())["measures"]["context_memory"])
    saved = len(he.save_to_buffer())
    # Keys are saved seeded, at half size, and held whole: the resident size is about twice the saved one, and
    # more for small chains, whose per-prime tables weigh as much as their keys.
    assert 1.9 * saved <= estimate <= 4.5 * saved
    req = requirements(*case[1:])
    req.set_max_context_memory(estimate - 1)
    within = ulv.HeModel.compile(plain_network(case[0]), req)
    assert within is None or int(json.loads(within.to_string())["measures"]["context_memory"]) < estimate


def memory_case_requirement(case):
    """The requirement of a memory case: (slots, depth, rotation steps or None for the default ones, bootstrappable,
    and optionally (fractional, integer) bits, 40 and 10 by default)."""
    slots, depth, steps, bootstrappable = case[:4]
    fractional, integer = case[4] if len(case) > 4 else (40, 10)
    req = ulv.HeConfigRequirement.insecure(slots, depth, fractional, integer)
    if steps is not None:
        functions = req.public_functions
        functions.rotate = ulv.RotationSetType.CUSTOM_ROTATIONS
        functions.set_rotation_steps(steps)
        req.public_functions = functions
    req.bootstrappable = bootstrappable
    return req


RESIDENT_GROWTH = r"""
import ctypes, os, sys
sys.path.insert(0, os.environ["ULVARIX_PYTHON_MODULE_DIR"])
import _pyulvarix_cppwrappers as ulv

%s
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024

class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo

def held():
    # What the process holds as its allocators count it, whatever is resident: the bytes malloc hands out from
    # its heap, and every private writable anonymous mapping (the engine maps its large arrays itself, malloc its
    # large blocks).
    total = libc.mallinfo2().uordblks
    for line in open("/proc/self/maps"):
        fields = line.split()
        if len(fields) == 5 and fields[1].startswith("rw"):
            start, end = (int(v, 16) for v in fields[0].split("-"))
            total += end - start
    return total

# The first call into the module imports numpy (some 12 MB): memory_case_requirement has made it.
req = memory_case_requirement(eval(sys.argv[1]))
ulv.set_thread_count(1)
if len(sys.argv) > 2:
    profile = ulv.HeProfile()
    profile.from_string(open(sys.argv[2]).read())
# Pages mapped so far (the libraries) stay resident: a kernel short of memory reclaims them while the context
# grows, which hid 12 MB of a 68 MB growth on a busy machine. Where locking is not allowed it measures unlocked.
libc.mlockall(1)  # MCL_CURRENT
before = status("VmRSS")
held_before = held()
he = ulv.HeModel.create_context(profile, allow_insecure=True) if len(sys.argv) > 2 else ulv.HeContext.create(
    "SEAL_CKKS", req)
print(status("VmHWM") - before, held() - held_before)
"""


def context_growth(case, profile_path=None):
    """What a fresh process grows by while it creates the context: the peak of its resident memory (memory the
    process held before, the module, or buffers a pool keeps, cannot hide any of it), and what its allocators
    hold once it is created."""
    import inspect
    import subprocess
    import sys
    module_dir = os.path.dirname(ulv.__file__)
    script = RESIDENT_GROWTH % inspect.getsource(memory_case_requirement)
    out = subprocess.run([sys.executable, "-c", script, repr(case)] + ([str(profile_path)] if profile_path else []),
                         capture_output=True, text=True, check=True,
                         env={**os.environ, "ULVARIX_PYTHON_MODULE_DIR": module_dir})
    peak, held = (int(v) for v in out.stdout.split()[-2:])
    return peak, held


# What the README states: the estimate lies within 0.95 to 1.1 of what the context holds.
STATED_RANGE = (0.95, 1.1)

no_sanitizer = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                  reason="the sanitizer's shadow memory, redzones and quarantine count in the memory")


@no_sanitizer
@pytest.mark.parametrize("case", [
    (8192, 4, [1, 2, 4], False),         # custom rotations: the tables of its primes were left out (0.80 of it)
    (8192, 4, [16, 32, 4096], False, (50, 10)),  # the profile of the reported network
    (8192, 4, [], False),                # the conjugation key alone
    (4096, 3, None, False),              # default rotations
    (4096, 21, [1, 5], True),            # bootstrappable: its transforms and the key of its sparse secret
])
def test_the_context_memory_estimates_are_the_resident_peak_of_its_creation(case):
    # Resident memory depends on the allocator and the kernel: a bound both ways, wider than the stated range.
    peak, _ = context_growth(case)
    assert 0.85 <= ulv.SealCkksContext().estimate_resident_memory(memory_case_requirement(case)) / peak <= 1.2


@no_sanitizer
@pytest.mark.parametrize("case", [
    (512, 1, [1, 2, 4, 8], False),       # the resident growth is 0.4 of this: the heap had room for it
    (512, 6, None, False),
    (1024, 3, [], False),
    (2048, 1, None, False),
    (4096, 3, [1], False),
    (16384, 1, [1, 2, 4, 8], False),
    (16384, 3, [], False, (50, 10)),
    (512, 21, None, True),
    (512, 32, [], True),
    (512, 40, [], True),                 # the key switching's tables at every level: 0.90 of it without them
    (1024, 26, [1, 5], True),
    (2048, 21, [], True),
    (4096, 30, [1], True),
], ids=str)
def test_the_context_memory_estimate_is_what_the_context_holds(case):
    # Slot counts from 512 to 16384 crossed with depths, default, custom and no rotations but conjugation, with
    # and without bootstrapping: what the allocators hand out does not depend on the machine's load, so the
    # stated range itself bounds it.
    _, held = context_growth(case)
    estimate = ulv.SealCkksContext().estimate_resident_memory(memory_case_requirement(case))
    assert STATED_RANGE[0] <= estimate / held <= STATED_RANGE[1]


@no_sanitizer
def test_the_reported_profile_states_the_memory_its_context_takes(tmp_path):
    # x[N, 8] -> Gemm -> square -> Gemm -> y[N, 2] for batches of 16 on default requirements: 8192 slots at 128-bit
    # security, custom rotations. Both estimates, the profile's and the context's, are one figure, within the
    # stated range of what the context holds; its creation, measured with the module loaded, grows the resident
    # memory by as much (the report's 63.2 MB counted the 12 MB of numpy that the module's first call imports).
    rng = np.random.default_rng(78)
    inits = [numpy_helper.from_array((rng.uniform(-1, 1, shape) / 3).astype(np.float32), name)
             for name, shape in (("w0", (8, 8)), ("b0", (8,)), ("w1", (8, 2)), ("b1", (2,)))]
    inits.append(numpy_helper.from_array(np.array(2, dtype=np.float32), "two"))
    nodes = [helper.make_node("Gemm", ["x", "w0", "b0"], ["h"]), helper.make_node("Pow", ["h", "two"], ["s"]),
             helper.make_node("Gemm", ["s", "w1", "b1"], ["y"])]
    graph = helper.make_graph(nodes, "reported", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 2])], inits)
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(),
               [helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()],
               ["model.onnx"])
    run = ulv.HeRunRequirements()
    run.set_he_context_options(["SEAL_CKKS"])
    run.optimize_for_batch_size(16)
    profile = ulv.HeModel.compile(plain, run)
    doc = json.loads(profile.to_string())
    req = profile.get_he_config_requirement()
    assert (req.num_slots, req.security_level, doc["public_functions"]["rotate"]) == (8192, 128, "2")
    estimate = ulv.SealCkksContext().estimate_resident_memory(req)
    assert int(doc["measures"]["context_memory"]) == estimate
    path = tmp_path / "profile.json"
    path.write_text(profile.to_string())
    peak, held = context_growth((512, 1, [], False), path)
    assert STATED_RANGE[0] <= estimate / held <= STATED_RANGE[1]
    assert 0.85 <= estimate / peak <= 1.2


def whole_prediction_memory(profile):
    m = json.loads(profile.to_string())["measures"]
    held = max(int(m["output_memory"]), int(m["in_flight_memory"]))
    return int(m["model_memory"]) + int(m["context_memory"]) + int(m["input_memory"]) + held


@pytest.mark.parametrize("case", OFFERED[:2], ids=["512", "2048"])
def test_inference_memory_limit_counts_what_a_prediction_holds_in_flight(case):
    profile = compiled(*case)[0]
    m = json.loads(profile.to_string())["measures"]
    # A layer's copies, rotations and partial sums are held beside the outputs.
    assert int(m["in_flight_memory"]) > int(m["output_memory"]) > 0
    whole = whole_prediction_memory(profile)
    for limit in (whole - 1, whole - int(m["in_flight_memory"]) + int(m["output_memory"])):
        req = requirements(*case[1:])
        req.set_max_inference_memory(limit)
        within = ulv.HeModel.compile(plain_network(case[0]), req)
        assert within is None or whole_prediction_memory(within) <= limit


def test_explicit_requirement_the_cost_table_cannot_price_is_refused_before_the_search():
    # Deeper than any 128-bit chain of 1024 slots: it used to fail only after the simulation, on a missing entry.
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_explicit_he_config_requirement(ulv.HeConfigRequirement.insecure(1024, 6, 25, 8))
    req.optimize_for_batch_size(BATCH)
    # The refusal lists the depths it holds there and the other roads to a deeper model.
    with pytest.raises(ValueError, match=r"depth 6 at 1024 slots, which the cost table of SEAL_CKKS does not price: "
                                         r"its memory cannot be estimated\. Use a depth the table holds at these slots "
                                         r"\(0, 1, 2, 3, 4\), a bootstrappable requirement for a deeper model, or "
                                         r"write its profile by hand"):
        ulv.HeModel.compile(plain_network(2), req)


def read_back(case, **edits):
    doc = json.loads(compiled(*case)[0].to_string())
    for key, value in edits.items():
        if key in doc:
            doc[key] = value
        else:
            doc["he_conf_req"][key] = value
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    return profile


@pytest.mark.parametrize("edits, message", [
    (dict(security_level="0"), "asks for security level 0, below 128 bits"),
    (dict(security_level="128", context_name="Mockup_Mockup"), 'names context "Mockup_Mockup", which does not encrypt'),
    (dict(context_name="Mockup_Mockup"), 'names context "Mockup_Mockup", which does not encrypt'),
])
def test_read_profile_below_128_bits_or_in_the_clear_is_refused_unless_allowed(edits, message):
    case = OFFERED[0]
    profile = read_back(case, **edits)
    before = profile.to_string()
    with pytest.raises(ValueError, match=message):
        ulv.HeModel.create_context(profile)
    assert profile.to_string() == before
    if json.loads(before)["he_conf_req"]["security_level"] != "0":
        return  # no chain of 512 slots holds these bits at that level
    # Allowed explicitly, it is built as it says, and the model runs on it.
    profile.allow_insecure()
    he = ulv.HeModel.create_context(profile)
    assert he.get_security_level() == 0
    plain = plain_network(case[0])
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    x = np.full((BATCH, WIDTH), 0.5)
    data = ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    res = ulv.EncryptedData(he)
    model.predict(res, data)
    np.testing.assert_allclose(np.asarray(encoder.decrypt_decode_outputs(res)[0])[:BATCH], reference(case[0], x),
                               atol=profile.get_estimated_output_error())


def test_read_profile_allowed_by_the_call_or_by_set_not_secure():
    profile = read_back(OFFERED[0])
    assert ulv.HeModel.create_context(profile, allow_insecure=True).get_security_level() == 0
    again = read_back(OFFERED[0])
    again.set_not_secure()
    assert ulv.HeModel.create_context(again).get_security_level() == 0


@pytest.mark.parametrize("case, edits, message", [
    (OFFERED[0], dict(multiplication_depth="-1"), "multiplication depth must be 0 or more, got -1"),
    (OFFERED[0], dict(multiplication_depth="0", base_chain_index="0"),
     "multiplication depth 0 is below what its model uses"),
    # The context used to be built, and the model failed only when encoded on it (for a bootstrapped one on an
    # internal assertion).
    (OFFERED[0], dict(num_slots="1024"), "number of slots 1024 differs from the 512 slots of its tile layout"),
    (OFFERED[1], dict(base_chain_index="2"), "base chain index 2 is below the 4 chain indexes its model consumes"),
    (OFFERED[3], dict(base_chain_index="29"), "base chain index 29 is neither the top of its chain"),
])
def test_read_profile_the_model_cannot_run_on_is_refused(case, edits, message):
    profile = read_back(case, **edits)
    before = profile.to_string()
    with pytest.raises(ValueError, match=message):  # even when its security level is allowed
        ulv.HeModel.create_context(profile, allow_insecure=True)
    assert profile.to_string() == before


@pytest.mark.parametrize("edits, message", [
    # Read, then failing an internal assertion when the model was encoded.
    (dict(base_chain_index="-1"), "base_chain_index -1 is unset, while its requirement states a chain of depth 30"),
    (dict(base_chain_index="-2"), "base_chain_index -2 is out of range"),
    (dict(base_chain_index="31"), "base_chain_index 31 is out of range: it must lie in 0 to the multiplication depth 30"),
    (dict(target_chain_index="-3"), "target_chain_index -3 is out of range"),
    (dict(target_chain_index="31"), "target_chain_index 31 is out of range"),
    (dict(min_chain_index_for_bootstrapping="31"), "min_chain_index_for_bootstrapping 31 is out of range"),
    (dict(min_chain_index_for_bootstrapping="14"), "min_chain_index_for_bootstrapping 14 is above its "
                                                   "target_chain_index 13"),
    (dict(multiplication_depth="-2"), "multiplication_depth -2 is negative"),
    (dict(multiplication_depth="12"), "target_chain_index 13 is out of range: it must lie in 0 to the "
                                      "multiplication depth 12"),
    (dict(num_slots="500"), "num_slots 500 is not a power of two"),
    (dict(num_slots="0"), "num_slots 0 is not a power of two"),
    (dict(fractional_part_precision="0"), "fractional_part_precision 0 must be positive"),
    (dict(integer_part_precision="-2"), "integer_part_precision -2 is negative"),
    (dict(security_level="-1"), "security_level -1 is not a level a context is built at"),
    (dict(optimal_batch_size="0"), "optimal_batch_size 0 must be positive"),
    # A growth below 1 would claim the weights shrink the noise below what the chain itself adds.
    (dict(output_error_growth="0.5"), "output_error_growth 0.5 must be a finite number of 1 or more"),
    # A growth past any use would state an infinite estimate.
    (dict(output_error_growth="1e308"), "output_error_growth 1e\\+308 must be a finite number of 1 or more, at most "
                                        "1e30"),
])
def test_read_profile_with_a_field_out_of_range_is_refused_naming_it(edits, message):
    case = OFFERED[5]  # bootstrapped: depth 30, bootstrapping lands on 13, the model starts there
    doc = json.loads(compiled(*case)[0].to_string())
    assert (doc["he_conf_req"]["multiplication_depth"], doc["base_chain_index"]) == ("30", "13")
    assert doc["bootstrap_config"] == {"target_chain_index": "13", "min_chain_index_for_bootstrapping": "1"}
    for key, value in edits.items():
        part = next(d for d in (doc, doc["he_conf_req"], doc["bootstrap_config"]) if key in d)
        part[key] = value
    profile = read_back(case)
    before = profile.to_string()
    with pytest.raises(ValueError, match="^Loading HE profile from string failed: The profile's " + message):
        profile.from_string(json.dumps(doc))
    assert profile.to_string() == before


@pytest.mark.parametrize("setting", [
    lambda r: r.set_integer_part_precision(0),
    lambda r: r.set_integer_part_precision(-1),
    lambda r: r.set_fractional_part_precision(3, True),
    lambda r: r.set_fractional_part_precision(0, False),
    lambda r: r.set_fractional_part_precision(-5, True),
], ids=["int0", "int-1", "frac3", "frac0", "frac-5"])
def test_precision_without_a_meaning_is_refused_where_set(setting):
    # No integer bit crashed the search inside; under 4 fractional bits the error asked, 2^-(bits // 3), is 1.
    req = ulv.HeRunRequirements()
    with pytest.raises(ValueError, match="part precision must be at least"):
        setting(req)
    req.set_integer_part_precision(1)  # the smallest of each is accepted
    req.set_fractional_part_precision(4, True)


def cryptonets_bytes(side, filters, kernel, hidden, classes, seed=0):
    """Conv (filters, kernel x kernel, stride 2) -> square -> Gemm (hidden) -> square -> Gemm (classes), xavier."""
    rng = np.random.default_rng(seed)
    out_side = (side - kernel) // 2 + 1
    flat = filters * out_side * out_side
    arrays_ = [("cw", rng.standard_normal((filters, 1, kernel, kernel)) / kernel), ("cb", np.zeros(filters)),
               ("w1", rng.standard_normal((flat, hidden)) * np.sqrt(2 / (flat + hidden))), ("b1", np.zeros(hidden)),
               ("w2", rng.standard_normal((hidden, classes)) * np.sqrt(2 / (hidden + classes))),
               ("b2", np.zeros(classes))]
    nodes = [helper.make_node("Conv", ["x", "cw", "cb"], ["c"], kernel_shape=[kernel, kernel], strides=[2, 2],
                              name="conv"),
             helper.make_node("Mul", ["c", "c"], ["a"], name="sq1"), helper.make_node("Flatten", ["a"], ["f"], name="flat"),
             helper.make_node("Gemm", ["f", "w1", "b1"], ["h"], name="fc1"),
             helper.make_node("Mul", ["h", "h"], ["q"], name="sq2"),
             helper.make_node("Gemm", ["q", "w2", "b2"], ["y"], name="fc2")]
    graph = helper.make_graph(nodes, "cnn", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, side, side])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", classes])],
                              [numpy_helper.from_array(a.astype(np.float32), name) for name, a in arrays_])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model.SerializeToString()


def xavier_square_mlp_bytes(sizes, seed=0):
    rng = np.random.default_rng(seed)
    weights = [(rng.standard_normal((a, b)) * np.sqrt(2 / (a + b))).astype(np.float32) for a, b in zip(sizes, sizes[1:])]
    return square_network_bytes(weights)[0]


@pytest.mark.parametrize("onnx_bytes", [
    # Both were refused with default requirements while their errors measured 30,000 times below the estimate: the
    # noise was followed by the sums of the weights' magnitudes, and every step took the worst of the values.
    functools.partial(xavier_square_mlp_bytes, [64, 32, 32, 10]),
    functools.partial(cryptonets_bytes, 28, 5, 5, 100, 10),
], ids=["mlp-64-32-32-10", "cryptonets-28"])
def test_ordinary_square_networks_compile_with_default_requirements(onnx_bytes):
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [onnx_bytes()], ["model.onnx"])
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.optimize_for_batch_size(16)
    profile = ulv.HeModel.compile(plain, req)
    assert profile is not None
    assert profile.get_estimated_output_error() <= 2.0**-12  # the bar for the default 36 fractional bits


def square_mlp_bytes(weights, biases, matmul_add=False, batch="N"):
    """Gemm layers, or MatMul then Add, with squares between them."""
    inits, nodes, current = [numpy_helper.from_array(np.array(2, dtype=np.float32), "two")], [], "x"
    for i, (w, b) in enumerate(zip(weights, biases)):
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(b, f"b{i}")]
        out = "y" if i == len(weights) - 1 else f"g{i}"
        if matmul_add:
            nodes += [helper.make_node("MatMul", [current, f"w{i}"], [f"m{i}"], name=f"mm{i}"),
                      helper.make_node("Add", [f"m{i}", f"b{i}"], [out], name=f"add{i}")]
        else:
            nodes.append(helper.make_node("Gemm", [current, f"w{i}", f"b{i}"], [out], name=f"fc{i}"))
        if out != "y":
            nodes.append(helper.make_node("Pow", [f"g{i}", "two"], [f"s{i}"], name=f"sq{i}"))
            current = f"s{i}"
    graph = helper.make_graph(nodes, "mlp", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, 3])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model.SerializeToString()


@examples(6, 60)
@given(layers=st.integers(2, 3), scale=st.floats(0.5, 8), integer=st.integers(2, 12), seed=st.integers(0, 2**16),
       matmul_add=st.booleans(), fixed_batch=st.booleans(), data=st.data())
def test_offered_profile_holds_the_values_a_square_mlp_decrypts(layers, scale, integer, seed, matmul_add,
                                                                fixed_batch, data, capfd):
    # A profile was offered whose integer bits the outputs passed: they wrapped and came back wrong. Without
    # bootstraps values on the way may pass the bits (they are exact modulo the primes left at their chain index):
    # an offered profile predicts every input of [-1, 1] (draws, all ones and minus ones, the first layer's sign
    # corners) within its estimate, the outputs kept a level above chain index 0 where values pass 2^integer; a
    # bootstrapped one holds every layer's values within 2^integer. A refusal for them names bits that hold them.
    # The same whether the layers are Gemm or MatMul then Add nodes (the walk saw no first-layer corners of the
    # latter), and whether the model fixes a batch of 1 (the walk read the all-ones input only).
    rng = np.random.default_rng(seed)
    dims = [8] + [6] * (layers - 1) + [3]
    weights = [(rng.normal(0, 1, (a, b)) * scale / np.sqrt(a)).astype(np.float32) for a, b in zip(dims, dims[1:])]
    biases = [rng.normal(0, 0.1, b).astype(np.float32) for b in dims[1:]]
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = fixed_batch
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [square_mlp_bytes(weights, biases, matmul_add, 1 if fixed_batch else "N")], ["model.onnx"])
    x = data.draw(arrays(np.float64, (BATCH, 8), elements=st.floats(-1, 1, width=64)))
    corners = np.sign(weights[0].T.astype(np.float64))
    x = np.concatenate([x, np.ones((1, 8)), -np.ones((1, 8)), corners, -corners])
    y, largest = x, 0.0
    for i, (w, b) in enumerate(zip(weights, biases)):
        y = y @ w.astype(np.float64) + b.astype(np.float64)
        largest = max(largest, np.abs(y).max())
        if i < len(weights) - 1:
            y = y**2
            largest = max(largest, np.abs(y).max())
    req = requirements(4096, 24, max_feasible=True, batch=None if fixed_batch else BATCH)
    req.set_integer_part_precision(integer)
    capfd.readouterr()
    profile = ulv.HeModel.compile(plain, req)
    out = capfd.readouterr().out
    if profile is not None:
        if profile.get_he_config_requirement().bootstrappable:
            assert largest < 2.0**integer, f"values reach {largest:.4g}, past 2^{integer}, and nothing said so"
        elif largest >= 2.0**integer:
            he = ulv.HeModel.create_context(profile, allow_insecure=True)
            model = plain.get_empty_he_model(he)
            model.encode_encrypt(plain, profile)
            encoder = model.create_model_io_encoder()
            got, rows = [], 1 if fixed_batch else BATCH
            for start in range(0, len(x), rows):
                chunk = x[start:start + rows]
                inputs, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
                encoder.encode_encrypt(inputs, [chunk])
                model.predict(res, inputs)
                got.append(np.asarray(encoder.decrypt_decode_outputs(res)[0])[: len(chunk)])
            error = np.abs(np.concatenate(got) - y).max()
            assert error <= profile.get_estimated_output_error(), (error, profile.get_estimated_output_error())
        return
    named = re.search(rf"The network's values reach ([0-9.e+]+) \(at layer \S+, over inputs in \[-1, 1\]\), "
                      rf"past the 2\^{integer} the requested integer precision holds: .* Ask for (\d+) integer bits", out)
    if named is not None:
        reach, bits = float(named.group(1)), int(named.group(2))
        assert reach >= largest and 2.0 ** (bits - 1) <= reach < 2.0**bits and bits > integer


# A balanced first layer over an 8 x 8 image: two sign patterns of +-1/16 whose sums cancel, then a square, Gemm
# [[40, 40], [40, 40]] + [10, 10.5], a square and Gemm [0.01, -0.01]. Its values reach 4.2e5 only where the input
# drives a first-layer output furthest: at the corners of the map composed of every affine step before the square.
SIDE = 8
_BALANCED = np.random.default_rng(5)
BALANCED_W = np.array([_BALANCED.permutation(np.repeat([-1.0, 1.0], SIDE * SIDE // 2))
                       for _ in range(2)]).astype(np.float32) / 16
BALANCED_REST = [(np.array([[40, 40], [40, 40]], np.float32), np.array([10, 10.5], np.float32)),
                 (np.array([[0.01], [-0.01]], np.float32), None)]
AFFINE_STEPS = ("slice", "pool", "concat", "reduce_sum", "reduce_mean", "mul", "add", "sub", "matmul", "transpose")


def affine_step(kind, shape, rng, i):
    """An affine step drawn backwards from the shape [channels, rows, columns] it gives: its input shape, its
    nodes from a{i} to a{i + 1}, their initialisers, and the step in numpy."""
    src, dst, (c, h, w) = f"a{i}", f"a{i + 1}", shape
    const = numpy_helper.from_array
    even = [a for a in (1, 2, 3) if shape[a - 1] % 2 == 0]
    if kind == "concat" and even:
        axis = int(rng.choice(even))
        half = list(shape)
        half[axis - 1] //= 2
        return half, [helper.make_node("Concat", [src, src], [dst], axis=axis)], [], \
            lambda x: np.concatenate([x, x], axis)
    if kind in ("slice", "concat"):  # a Concat of x with itself needs an even size to give
        axis, extra = int(rng.integers(2, 4)), int(rng.integers(1, 4))
        start = int(rng.integers(0, extra + 1))
        wider = list(shape)
        wider[axis - 1] += extra
        index = (slice(None),) * axis + (slice(start, start + shape[axis - 1]),)
        inits = [const(np.array([v], np.int64), f"{n}{i}") for v, n in ((start, "st"), (start + shape[axis - 1], "en"),
                                                                        (axis, "ax"))]
        return wider, [helper.make_node("Slice", [src, f"st{i}", f"en{i}", f"ax{i}"], [dst])], inits, \
            lambda x: x[index]
    if kind == "pool":
        pool = helper.make_node("AveragePool", [src], [dst], kernel_shape=[2, 2], strides=[2, 2])
        return [c, 2 * h, 2 * w], [pool], [], lambda x: x.reshape(len(x), c, h, 2, w, 2).mean(axis=(3, 5))
    if kind.startswith("reduce"):
        k = int(rng.integers(2, 4))
        if kind == "reduce_sum":
            node, inits = helper.make_node("ReduceSum", [src, f"ax{i}"], [dst]), [const(np.array([1]), f"ax{i}")]
        else:
            node, inits = helper.make_node("ReduceMean", [src], [dst], axes=[1]), []
        return [k * c, h, w], [node], inits, \
            lambda x: getattr(np, kind[7:])(x.reshape(len(x), k, c, h, w), axis=1)
    if kind in ("mul", "add", "sub"):
        v = rng.uniform(0.5, 1.5, shape) * rng.choice([-1, 1], shape) if kind == "mul" else rng.uniform(-1, 1, shape)
        v = v.astype(np.float32)
        op = {"mul": np.multiply, "add": np.add, "sub": np.subtract}[kind]
        return list(shape), [helper.make_node(kind.capitalize(), [src, f"k{i}"], [dst])], [const(v, f"k{i}")], \
            lambda x: op(x, v.astype(np.float64))
    if kind == "matmul":
        m = (rng.normal(0, 1, (w, w)) / np.sqrt(w)).astype(np.float32)
        return list(shape), [helper.make_node("MatMul", [src, f"k{i}"], [dst])], [const(m, f"k{i}")], \
            lambda x: x @ m.astype(np.float64)
    assert kind == "transpose"
    return [c, w, h], [helper.make_node("Transpose", [src], [dst], perm=[0, 1, 3, 2])], [], \
        lambda x: x.transpose(0, 1, 3, 2)


def balanced_network_behind(steps, first, fixed_batch, seed):
    """The balanced network behind the affine steps named, its first layer a Gemm, a MatMul or a Conv; its input
    shape; the network in numpy; and the corners of its composed first layer (the signs of each output's composed
    weights) with their negations."""
    rng = np.random.default_rng(seed)
    shape, drawn = [1, SIDE, SIDE], []
    for i in reversed(range(len(steps))):
        shape, nodes, inits, step = affine_step(steps[i], shape, rng, i)
        drawn.insert(0, (nodes, inits, step))
    nodes = [n for d in drawn for n in d[0]]
    inits = [t for d in drawn for t in d[1]] + [numpy_helper.from_array(np.array(2, np.float32), "two")]
    for node in nodes:
        node.input[:] = ["x" if name == "a0" else name for name in node.input]
    image = f"a{len(steps)}"
    if first == "conv":
        inits.append(numpy_helper.from_array(BALANCED_W.reshape(2, 1, SIDE, SIDE), "w0"))
        nodes += [helper.make_node("Conv", [image, "w0"], ["c0"], kernel_shape=[SIDE, SIDE]),
                  helper.make_node("Flatten", ["c0"], ["l0"])]
    else:
        inits.append(numpy_helper.from_array(np.ascontiguousarray(BALANCED_W.T), "w0"))
        nodes += [helper.make_node("Flatten", [image], ["flat"]),
                  helper.make_node("Gemm" if first == "gemm" else "MatMul", ["flat", "w0"], ["l0"])]
    for i, (w, b) in enumerate(BALANCED_REST, 1):
        inits += [numpy_helper.from_array(w, f"w{i}")]
        inits += [numpy_helper.from_array(b, f"b{i}")] if b is not None else []
        nodes += [helper.make_node("Pow", [f"l{i - 1}", "two"], [f"s{i}"]),
                  helper.make_node("Gemm", [f"s{i}", f"w{i}"] + ([f"b{i}"] if b is not None else []), [f"l{i}"])]
    nodes[-1].output[0] = "y"
    batch = 1 if fixed_batch else "N"
    graph = helper.make_graph(nodes, "balanced",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, *shape])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, 1])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = fixed_batch
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [model.SerializeToString()], ["model.onnx"])

    def prefix(x):
        for _, _, step in drawn:
            x = step(x)
        return x.reshape(len(x), SIDE * SIDE) @ BALANCED_W.T.astype(np.float64)

    def in_numpy(x):
        h = prefix(x)
        for w, b in BALANCED_REST:
            h = h**2 @ w.astype(np.float64) + (0 if b is None else b.astype(np.float64))
        return h
    n = int(np.prod(shape))
    composed = prefix(np.eye(n).reshape(n, *shape)) - prefix(np.zeros((1, *shape)))
    corners = np.where(composed < 0, -1.0, 1.0).T
    return plain, shape, in_numpy, np.concatenate([corners, -corners]).reshape(-1, *shape)


@pytest.mark.xdist_group("affine-prefix")
@examples(2, 60)
@given(steps=st.lists(st.sampled_from(AFFINE_STEPS), min_size=1, max_size=3), first=st.sampled_from(["gemm", "matmul",
       "conv"]), fixed_batch=st.booleans(), seed=st.integers(0, 2**16))
@example(steps=["slice", "pool", "matmul"], first="gemm", fixed_batch=False, seed=0)
@example(steps=["concat", "reduce_sum"], first="gemm", fixed_batch=True, seed=1)
@example(steps=["mul", "transpose"], first="matmul", fixed_batch=False, seed=2)
@example(steps=["reduce_mean", "add", "sub"], first="matmul", fixed_batch=True, seed=3)
@example(steps=["pool", "slice"], first="conv", fixed_batch=False, seed=4)
@example(steps=["matmul", "concat", "mul"], first="conv", fixed_batch=True, seed=5)
def test_a_first_layer_behind_any_affine_steps_is_estimated_at_its_composed_corners(steps, first, fixed_batch, seed):
    # A first layer behind a Slice, an AveragePool, a Concat or a constant product got no corners: the walk took
    # the growth of inputs that never drive it far (57 behind a Slice where fed directly it is 2700), and the
    # composed corners came back up to 6.5 times the estimate as success. Whatever affine steps come first, the
    # network is refused, or its composed first layer's corners predict within the estimate, in the clear too.
    plain, shape, in_numpy, corners = balanced_network_behind(steps, first, fixed_batch, seed)
    x = np.random.default_rng(seed).uniform(-1, 1, (2, *shape))
    clear = np.concatenate([plain.predict([r[None]])[0] for r in x]) if fixed_batch else plain.predict([x])[0]
    np.testing.assert_allclose(clear, in_numpy(x), rtol=1e-5, atol=1e-6)
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_num_slots(4096)
    profile = ulv.HeModel.compile(plain, req)
    if profile is None:
        return
    he = ulv.HeModel.create_context(profile, allow_insecure=True)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    error = 0
    for rows in [corners[i:i + 1] for i in range(len(corners))] if fixed_batch else [corners]:
        data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
        encoder.encode_encrypt(data, [rows])
        model.predict(res, data)
        error = max(error, np.abs(encoder.decrypt_decode_output(res) - in_numpy(rows)).max())
    assert error <= profile.get_estimated_output_error(), (error, profile.get_estimated_output_error())
