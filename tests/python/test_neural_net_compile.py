"""Networks compiled by the optimiser from Python, predicted on real encryption and compared with the same
network computed with numpy."""
import functools
import json
import math
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import _pyulvarix_cppwrappers as ulv

RNG = np.random.default_rng(3)
CONV_W = RNG.uniform(-1, 1, (2, 1, 2, 2)).astype(np.float32)
CONV_B = RNG.uniform(-0.5, 0.5, 2).astype(np.float32)
FC_W = RNG.uniform(-1, 1, (8, 3)).astype(np.float32)
FC_B = RNG.uniform(-0.5, 0.5, 3).astype(np.float32)


def model_bytes(name, nodes, input_shape, output_shape, initializers):
    """A checked ONNX model of one input x and one output y."""
    graph = helper.make_graph(
        nodes,
        name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, input_shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, output_shape)],
        initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model.SerializeToString()


def cnn_bytes():
    """x [N, 1, 4, 4] -> Conv (2 filters 2x2, stride 2) -> square -> Flatten -> Gemm (8 -> 3)."""
    inits = [
        numpy_helper.from_array(CONV_W, "cw"),
        numpy_helper.from_array(CONV_B, "cb"),
        numpy_helper.from_array(FC_W, "fw"),
        numpy_helper.from_array(FC_B, "fb"),
        numpy_helper.from_array(np.array(2, dtype=np.float32), "two"),
    ]
    nodes = [
        helper.make_node("Conv", ["x", "cw", "cb"], ["c"], name="conv", kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Pow", ["c", "two"], ["s"], name="sq"),
        helper.make_node("Flatten", ["s"], ["f"], name="flat"),
        helper.make_node("Gemm", ["f", "fw", "fb"], ["y"], name="fc"),
    ]
    return model_bytes("cnn", nodes, ["N", 1, 4, 4], ["N", 3], inits)


def cnn_in_numpy(x):
    n = x.shape[0]
    # Non-overlapping 2x2 windows: [N, 1, X, Y, kx, ky].
    windows = x.reshape(n, 1, 2, 2, 2, 2).transpose(0, 1, 2, 4, 3, 5)
    conv = np.einsum("nixykl,oikl->noxy", windows, CONV_W) + CONV_B[None, :, None, None]
    return (conv**2).reshape(n, 8) @ FC_W + FC_B


def plain_cnn():
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [cnn_bytes()], ["model.onnx"])
    return plain


def insecure_seal_requirements(tile_layout=None):
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    if tile_layout is not None:
        req.set_fixed_tile_layout(ulv.TTShape(tile_layout))
    return req


def seal_requirements(batch=4):
    req = insecure_seal_requirements()
    req.optimize_for_batch_size(batch)
    return req


def predict_encrypted(model, he, x):
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    return encoder.decrypt_decode_output(res)


def test_multi_class_cnn_compiles_and_predicts_on_real_encryption():
    plain = plain_cnn()
    x = RNG.uniform(-1, 1, (4, 1, 4, 4))
    np.testing.assert_allclose(plain.predict([x])[0], cnn_in_numpy(x), atol=1e-5)
    profile = ulv.HeModel.compile(plain, seal_requirements())
    assert profile is not None and profile.get_optimal_batch_size() == 4
    he = ulv.HeModel.create_context(profile)
    assert isinstance(he, ulv.SealCkksContext)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    np.testing.assert_allclose(predict_encrypted(model, he, x), cnn_in_numpy(x), atol=1e-4)
    # The decrypted network predicts like the original.
    decrypted = model.decrypt_decode()
    assert type(decrypted) is ulv.NeuralNetPlain
    np.testing.assert_allclose(decrypted.predict([x])[0], cnn_in_numpy(x), atol=1e-6)


def _cnn_filters_by_constant(nodes, inits):
    const = helper.make_node("Constant", [], ["cw"], name="filters", value=numpy_helper.from_array(CONV_W, "cw"))
    return [const] + nodes, [i for i in inits if i.name != "cw"]


def _cnn_shape_from_the_batch(nodes, inits):
    """x.view(x.size(0), -1) as exported over a free batch: Shape -> Gather 0 -> Unsqueeze -> Concat [-1]."""
    inits = inits + [numpy_helper.from_array(np.array(0, np.int64), "zero"),
                     numpy_helper.from_array(np.array([0], np.int64), "axes"),
                     numpy_helper.from_array(np.array([-1], np.int64), "rest")]
    shape = [node("Shape", ["s"], "dims"), node("Gather", ["dims", "zero"], "n", axis=0),
             node("Unsqueeze", ["n", "axes"], "n1"), node("Concat", ["n1", "rest"], "target", axis=0),
             node("Reshape", ["s", "target"], "f")]
    nodes = [n for n in nodes if n.op_type != "Flatten"]
    return nodes[:2] + shape + nodes[2:], inits


# variant: (the shape of a Reshape taking the Flatten's place, or None to keep it; a change of the nodes and
# initializers)
CNN_VARIANTS = {
    # The exporters' flatten of a batch of any size failed an internal assertion on import.
    "Reshape [-1, 8]": ([-1, 8], None),
    # x.view(x.size(0), -1): a 0 copies the input's size in its place; it was refused as not positive.
    "Reshape [0, -1]": ([0, -1], None),
    "Reshape [0, 2, -1] then Flatten": ([0, 2, -1], None),
    # Filters given by a Constant node were looked up among the initializers only.
    "filters by a Constant node": (None, _cnn_filters_by_constant),
    # The symbolic batch size read by Shape was refused: it now reaches the Reshape as a 0 that keeps the batch.
    "Reshape to a shape made from the batch size": (None, _cnn_shape_from_the_batch),
}


@pytest.mark.parametrize("variant", list(CNN_VARIANTS))
def test_exports_of_the_cnn_predict_on_real_encryption(variant):
    shape, change = CNN_VARIANTS[variant]
    graph = onnx.load_from_string(cnn_bytes()).graph
    nodes, inits = list(graph.node), list(graph.initializer)
    if shape is not None:
        inits.append(numpy_helper.from_array(np.array(shape, dtype=np.int64), "target"))
        reshape = helper.make_node("Reshape", ["s", "target"], ["f" if len(shape) == 2 else "r"], name="reshape")
        nodes = [n for n in nodes if n.op_type != "Flatten" or len(shape) > 2]
        if len(shape) > 2:
            nodes[2].input[0] = "r"
        nodes.insert(2, reshape)
    if change is not None:
        nodes, inits = change(nodes, inits)
    onnx_bytes = model_bytes("cnn", nodes, ["N", 1, 4, 4], ["N", 3], inits)
    predicts_in_the_clear_and_encrypted(onnx_bytes, RNG.uniform(-1, 1, (4, 1, 4, 4)), cnn_in_numpy)


def predicts_in_the_clear_and_encrypted(onnx_bytes, x, in_numpy):
    """The network predicts x as numpy does, in the clear and on SEAL_CKKS with default requirements."""
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [onnx_bytes], ["model.onnx"])
    np.testing.assert_allclose(plain.predict([x])[0], in_numpy(x), atol=1e-5)
    profile = ulv.HeModel.compile(plain, seal_requirements())
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    np.testing.assert_allclose(predict_encrypted(model, he, x), in_numpy(x), atol=1e-4)


def pad_pool_bytes():
    """x [N, 1, 8, 8] -> Pad 1 on each side -> AveragePool 2x2 stride 2 -> y [N, 1, 5, 5]."""
    inits = [numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], dtype=np.int64), "pads")]
    nodes = [
        helper.make_node("Pad", ["x", "pads"], ["p"], name="pad"),
        helper.make_node("AveragePool", ["p"], ["y"], name="pool", kernel_shape=[2, 2], strides=[2, 2]),
    ]
    return model_bytes("pad_pool", nodes, ["N", 1, 8, 8], ["N", 1, 5, 5], inits)


def test_modes_that_cannot_run_a_network_are_skipped():
    # Growing the image by padding is refused by some packing modes; the optimiser goes on to another one.
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [pad_pool_bytes()], ["model.onnx"])
    profile = ulv.HeModel.compile(plain, seal_requirements())
    assert profile is not None
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    x = RNG.uniform(-1, 1, (4, 1, 8, 8))
    padded = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
    expected = padded.reshape(4, 1, 5, 2, 5, 2).mean(axis=(3, 5))
    np.testing.assert_allclose(predict_encrypted(model, he, x), expected, atol=1e-6)


IMAGE_MLP_W = RNG.uniform(-0.3, 0.3, (16, 6)).astype(np.float32)
IMAGE_MLP_B = RNG.uniform(-0.1, 0.1, 6).astype(np.float32)
IMAGE_MLP_OUT = RNG.uniform(-0.3, 0.3, (6, 3)).astype(np.float32)
ROWS_W = RNG.uniform(-0.5, 0.5, (4, 3)).astype(np.float32)


def image_mlp_bytes(first, dense, batch):
    """x [batch, 1, 4, 4] -> Flatten (at axis 1, or 2 for "flatten_axis_2"), or Reshape [-1, 16] ([0, -1] for
    "reshape_zero") -> Gemm (16 -> 6, bias), or MatMul -> Add -> square ->
    Gemm (6 -> 3), as exporters write an MLP over images; first "rows": Reshape [-1, 4, 4] -> MatMul (4 -> 3) ->
    square, each image row through one dense layer."""
    inits = [numpy_helper.from_array(IMAGE_MLP_W, "w1"), numpy_helper.from_array(IMAGE_MLP_B, "b1"),
             numpy_helper.from_array(IMAGE_MLP_OUT, "w2"), numpy_helper.from_array(ROWS_W, "rows_w"),
             numpy_helper.from_array(np.array({"rows": [-1, 4, 4], "reshape_zero": [0, -1]}.get(first, [-1, 16]),
                                              np.int64), "shape")]
    if first == "rows":
        nodes = [helper.make_node("Reshape", ["x", "shape"], ["f"]), helper.make_node("MatMul", ["f", "rows_w"], ["m"]),
                 helper.make_node("Mul", ["m", "m"], ["y"])]
        return model_bytes("rows", nodes, [batch, 1, 4, 4], [batch, 4, 3], inits)
    nodes = [helper.make_node("Flatten", ["x"], ["f"], axis=2 if first == "flatten_axis_2" else 1)
             if first.startswith("flatten") else helper.make_node("Reshape", ["x", "shape"], ["f"])]
    if dense == "gemm":
        nodes.append(helper.make_node("Gemm", ["f", "w1", "b1"], ["h"]))
    else:
        nodes += [helper.make_node("MatMul", ["f", "w1"], ["m"]), helper.make_node("Add", ["m", "b1"], ["h"])]
    nodes += [helper.make_node("Mul", ["h", "h"], ["s"]), helper.make_node("Gemm", ["s", "w2"], ["y"])]
    return model_bytes("image_mlp", nodes, [batch, 1, 4, 4], [batch, 3], inits)


def image_mlp_in_numpy(first, x):
    if first == "rows":
        return (x.reshape(len(x), 4, 4) @ ROWS_W) ** 2
    return ((x.reshape(len(x), 16) @ IMAGE_MLP_W + IMAGE_MLP_B) ** 2) @ IMAGE_MLP_OUT


@pytest.mark.parametrize("first, dense", [("flatten", "gemm"), ("flatten", "matmul_add"), ("reshape", "gemm"),
                                          ("reshape", "matmul_add"), ("rows", "matmul"), ("reshape_zero", "gemm"),
                                          ("flatten_axis_2", "matmul_add")])
@pytest.mark.parametrize("fixed_batch", [False, True])
def test_dense_network_over_images_compiles_and_predicts_on_real_encryption(first, dense, fixed_batch):
    # An MLP over images got no profile: a Flatten fed by the input never learnt the input's full shape, and a
    # Reshape's regular layout had fewer tile dimensions than the image, which was thrown out of the whole search.
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = fixed_batch
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [image_mlp_bytes(first, dense, 1 if fixed_batch else "N")], ["model.onnx"])
    x = RNG.uniform(-1, 1, (1 if fixed_batch else 4, 1, 4, 4))
    np.testing.assert_allclose(plain.predict([x])[0], image_mlp_in_numpy(first, x), atol=1e-5)
    profile = ulv.HeModel.compile(plain, insecure_seal_requirements() if fixed_batch else seal_requirements())
    assert profile is not None
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    np.testing.assert_allclose(predict_encrypted(model, he, x), image_mlp_in_numpy(first, x), atol=1e-6)


DENSE_W = RNG.uniform(-1, 1, (5, 2)).astype(np.float32)
DENSE_B = RNG.uniform(-0.5, 0.5, 2).astype(np.float32)


def dense_bytes():
    """x [N, 5] -> Gemm (5 -> 2)."""
    inits = [numpy_helper.from_array(DENSE_W, "w"), numpy_helper.from_array(DENSE_B, "b")]
    nodes = [helper.make_node("Gemm", ["x", "w", "b"], ["y"], name="fc")]
    return model_bytes("dense", nodes, ["N", 5], ["N", 2], inits)


def compiled_dense():
    """The dense network compiled for SEAL_CKKS at small insecure parameters, and encrypted."""
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [dense_bytes()], ["model.onnx"])
    profile = ulv.HeModel.compile(plain, seal_requirements())
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return profile, he, model


def test_encoder_refuses_a_value_outside_the_range_the_network_was_compiled_for():
    # One sample of 1e30 put the other samples of its batch far off, returned as success.
    profile, he, model = compiled_dense()
    x = RNG.uniform(-1, 1, (4, 5))
    np.testing.assert_allclose(predict_encrypted(model, he, x), x @ DENSE_W + DENSE_B, atol=1e-3)
    bits = profile.get_he_config_requirement().integer_part_precision
    x[0, 0] = 1e30
    with pytest.raises(ValueError, match=rf"Input 0 holds the value 1e\+30, outside the range the model was compiled "
                                         rf"for: its context holds values with \|x\| < 2\^{bits} "):
        predict_encrypted(model, he, x)


def test_wrapped_model_output_names_the_model_remedies_and_no_value():
    # Inputs inside the range whose outputs pass what the output's chain index holds: the decryption check spoke
    # of tile tensors (clear_unknowns, chain indexes), not of what the model's user sets.
    profile, he, model = compiled_dense()
    bits = profile.get_he_config_requirement().integer_part_precision
    x = np.tile(np.sign(DENSE_W[:, 0]), (4, 1)) * 2.0 ** bits * 0.9
    expected = x @ DENSE_W + DENSE_B
    assert np.abs(expected).max() > 2 * 2.0 ** bits
    with pytest.raises(ValueError, match=r"^Decryption of the model's output found a value past what its chain index "
                                         r"held .*wrapped around its modulus.*Keep the model's inputs inside the "
                                         r"range it was compiled for.*set_integer_part_precision.*"
                                         rf"\(the declared range is \|x\| < 2\^{bits}\)$") as raised:
        predict_encrypted(model, he, x)
    assert "clear_unknowns" not in str(raised.value)
    for value in expected.ravel():
        assert "%d" % int(value) not in str(raised.value)


def test_compile_for_generically_packed_inputs_then_predict_on_seal():
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [dense_bytes()], ["model.onnx"])
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    config = ulv.GenericPackingConfig()
    req.set_explicit_he_config_requirement_for_generic_packing(ulv.HeConfigRequirement.insecure(512, 4, 40, 10), config)
    profile = ulv.HeModel.compile(plain, req)
    assert profile is not None
    doc = json.loads(profile.to_string())
    assert doc["use_generic_packing_inputs"] == "true"
    assert int(doc["measures"]["adjust_generic_input_cpu_time"]) > 0
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    x = RNG.uniform(-1, 1, (int(doc["optimal_batch_size"]), 5))
    packed = ulv.TTEncoder(he).encode_encrypt_generic_packing(x, config)
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder = model.create_model_io_encoder()
    encoder.adjust_generic_packing_inputs(data, [packed])
    model.predict(res, data)
    np.testing.assert_allclose(encoder.decrypt_decode_output(res), x @ DENSE_W + DENSE_B, atol=1e-4)


def test_damaged_saved_networks_are_refused(tmp_path):
    _, he, model = compiled_dense()
    buf = model.save_to_buffer()
    assert len(buf) > 20000
    x = RNG.uniform(-1, 1, (4, 5))
    np.testing.assert_allclose(predict_encrypted(ulv.load_he_model(he, buf), he, x), x @ DENSE_W + DENSE_B, atol=1e-4)
    # Low bytes flipped deep in the weights' ciphertexts, and in the network's own last bytes.
    for offset in (12000, len(buf) // 2, len(buf) - 1):
        damaged = bytearray(buf)
        damaged[offset] ^= 1
        with pytest.raises(RuntimeError, match="is damaged: its checksum does not match its content"):
            ulv.load_he_model(he, bytes(damaged))
        (tmp_path / "model.bin").write_bytes(bytes(damaged))
        with pytest.raises(RuntimeError, match="is damaged"):
            ulv.load_he_model_from_file(he, str(tmp_path / "model.bin"))


def mockup_of(profile):
    """The profile run in the clear on the mockup."""
    res = ulv.HeProfile()
    res.from_string(profile.to_string())
    res.set_not_secure_mockup()
    return res


def small_seal_of(profile):
    """The same plan on real encryption at a small size: 16 x 16 tiles of 512 slots, default keys."""
    doc = json.loads(profile.to_string())
    doc["he_conf_req"]["num_slots"] = "512"
    doc["tile_layout"] = {"num_dims": "3", "t1": "16", "t2": "16", "t3": "2"}
    doc["public_functions"] = json.loads(ulv.HeProfile().to_string())["public_functions"]
    res = ulv.HeProfile()
    res.from_string(json.dumps(doc))
    res.allow_insecure()  # the insecure profile compiled above, resized
    return res


SEQ, HIDDEN = 4, 16
PROJ_W = RNG.uniform(-0.5, 0.5, (HIDDEN, HIDDEN)).astype(np.float32)
OUT_W = RNG.uniform(-0.5, 0.5, (HIDDEN, HIDDEN)).astype(np.float32)


def transformer_bytes():
    """x [1, tokens, hidden] -> MatMul -> square -> MatMul: the token-wise part of a transformer block."""
    inits = [
        numpy_helper.from_array(PROJ_W, "w1"),
        numpy_helper.from_array(OUT_W, "w2"),
        numpy_helper.from_array(np.array(2, dtype=np.float32), "two"),
    ]
    nodes = [
        helper.make_node("MatMul", ["x", "w1"], ["h"], name="proj"),
        helper.make_node("Pow", ["h", "two"], ["a"], name="sq"),
        helper.make_node("MatMul", ["a", "w2"], ["y"], name="out"),
    ]
    return model_bytes("transformer", nodes, [1, SEQ, HIDDEN], [1, SEQ, HIDDEN], inits)


COMPLEX_PACKING = ["TRANSFORMER_COMPLEX_PACKED_COMMON_DIM", "TRANSFORMER_COMPLEX_PACKED_OTHER_DIM",
                   "TRANSFORMER_COMPLEX_PACKED_NONE"]


@pytest.fixture(params=COMPLEX_PACKING)
def complex_packing(request):
    """How transformer layers complex-pack their products; the library default is restored afterwards."""
    ulv.set_parameter("transformerComplexPackedMode", request.param)
    yield request.param
    ulv.set_parameter("transformerComplexPackedMode", COMPLEX_PACKING[0])


def transformer_plain():
    """The transformer block as a BERT-like network of one sample."""
    hp = ulv.PlainModelHyperParams()
    hp.model_subclass = "bert"
    hp.model_specified_fixed_batch_size = True
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [transformer_bytes()], ["model.onnx"])
    return plain


def test_transformer_compiles_and_predicts_on_the_mockup_and_on_real_encryption(complex_packing):
    plain = transformer_plain()
    x = RNG.uniform(-1, 1, (1, SEQ, HIDDEN))
    expected = ((x @ PROJ_W) ** 2) @ OUT_W
    np.testing.assert_allclose(plain.predict([x])[0], expected, atol=1e-5)
    # Without a fixed layout the layout follows the attention heads, which this block does not define.
    with pytest.raises(RuntimeError, match="number of attention heads"):
        ulv.HeModel.compile(plain, insecure_seal_requirements())
    # Hidden values split over tile dims 2 and 0 (4 x 4), tokens along dim 1.
    profile = ulv.HeModel.compile(plain, insecure_seal_requirements([4, 512, 4]))
    assert profile is not None
    assert json.loads(profile.to_string())["mode_name"] == "transformer_3d"
    mockup = mockup_of(profile)
    for p in (mockup, profile):
        he = ulv.HeModel.create_context(p)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, p)
        np.testing.assert_allclose(predict_encrypted(model, he, x), expected, atol=1e-4)
    # A hand-made layout whose dims 2 and 0 do not hold the hidden values exactly is refused by name.
    doc = json.loads(mockup.to_string())
    doc["tile_layout"] = {"num_dims": "3", "t1": "8", "t2": "256", "t3": "4"}
    wrong = ulv.HeProfile()
    wrong.from_string(json.dumps(doc))
    he = ulv.HeModel.create_context(wrong, allow_insecure=True)  # the mockup, on purpose
    with pytest.raises(RuntimeError, match="does not fit Matrix_Multiplication_Unary \\(proj\\) in transformer mode"):
        plain.get_empty_he_model(he).encode_encrypt(plain, wrong)


def test_transformer_over_a_free_batch_says_how_to_fix_the_batch(capfd):
    # The transformer modes outside training run on one sample: a batch of any size finds no profile, and the
    # reason printed says what to change.
    graph = onnx.load_from_string(transformer_bytes()).graph
    onnx_bytes = model_bytes("transformer", list(graph.node), ["N", SEQ, HIDDEN], ["N", SEQ, HIDDEN],
                             list(graph.initializer))
    hp = ulv.PlainModelHyperParams()
    hp.model_subclass = "bert"
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [onnx_bytes], ["model.onnx"])
    capfd.readouterr()
    assert ulv.HeModel.compile(plain, insecure_seal_requirements([4, 512, 4])) is None
    assert ("(the transformer_3d mode runs on a single sample, but the model's inputs have a batch dimension whose "
            "size is not fixed to 1. Give the inputs a batch dimension of size 1 and set the model-specified fixed "
            "batch size in the model's hyper-parameters.)") in capfd.readouterr().out


def assert_decrypts_to_its_weights(plain, profile, x, expected):
    """On the mockup and on real encryption, the encoded network decrypts to the plain network's weights, and so
    does the network saved and loaded back."""
    for p in (mockup_of(profile), profile):
        he = ulv.HeModel.create_context(p)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, p)
        for decrypted in (model.decrypt_decode(), ulv.load_he_model(he, model.save_to_buffer()).decrypt_decode()):
            decrypted.compare_weights(plain, False, 1e-5)
            np.testing.assert_allclose(decrypted.predict([x])[0], expected, atol=1e-4)


def test_transformer_with_split_hidden_values_decrypts_to_its_weights(complex_packing):
    # The hidden values split over tile dims 2 and 0 move the weights' columns into the last tile dim, and complex
    # packing encodes them at half their value: decryption failed on a missing weight layout.
    plain = transformer_plain()
    x = RNG.uniform(-1, 1, (1, SEQ, HIDDEN))
    profile = ulv.HeModel.compile(plain, insecure_seal_requirements([4, 512, 4]))
    assert_decrypts_to_its_weights(plain, profile, x, ((x @ PROJ_W) ** 2) @ OUT_W)


@pytest.mark.parametrize("packing", COMPLEX_PACKING[1:])
def test_transformer_with_whole_hidden_values_decrypts_to_its_weights(packing):
    # Columns stay in place here; a complex-packed weight decrypted to half its value.
    nodes = [helper.make_node("MatMul", ["x", "w"], ["y"], name="proj")]
    onnx_bytes = model_bytes("proj", nodes, [1, SEQ, HIDDEN], [1, SEQ, HIDDEN], [numpy_helper.from_array(PROJ_W, "w")])
    hp = ulv.PlainModelHyperParams()
    hp.model_subclass = "bert"
    hp.model_specified_fixed_batch_size = True
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [onnx_bytes], ["model.onnx"])
    x = RNG.uniform(-1, 1, (1, SEQ, HIDDEN))
    ulv.set_parameter("transformerUseSplitDims", "false")
    ulv.set_parameter("transformerComplexPackedMode", packing)
    try:
        profile = ulv.HeModel.compile(plain, insecure_seal_requirements([64, 64, 2]))
        assert_decrypts_to_its_weights(plain, profile, x, x @ PROJ_W)
    finally:
        ulv.set_parameter("transformerUseSplitDims", "true")
        ulv.set_parameter("transformerComplexPackedMode", COMPLEX_PACKING[0])


# Weights of 0.5 took the head's values over inputs in [-1, 1] (all ones) to some 3500, past the default 2^10: the
# optimiser now takes more integer bits for them, and fewer fractional ones remain.
ATTN_W = [RNG.uniform(-0.25, 0.25, (HIDDEN, HIDDEN)).astype(np.float32) for _ in range(3)]


def attention_bytes(tokens, weights=ATTN_W):
    """x [1, tokens, hidden] -> queries, keys, values -> squared scores Q K^T -> scores V: one attention head."""
    inits = [numpy_helper.from_array(w, n) for w, n in zip(weights, ["wq", "wk", "wv"])]
    inits.append(numpy_helper.from_array(np.array(2, dtype=np.float32), "two"))
    nodes = [
        helper.make_node("MatMul", ["x", "wq"], ["q"], name="q"),
        helper.make_node("MatMul", ["x", "wk"], ["k"], name="k"),
        helper.make_node("MatMul", ["x", "wv"], ["v"], name="v"),
        helper.make_node("Transpose", ["k"], ["kt"], name="kt", perm=[0, 2, 1]),
        helper.make_node("MatMul", ["q", "kt"], ["s"], name="scores"),
        helper.make_node("Pow", ["s", "two"], ["a"], name="sq"),
        helper.make_node("MatMul", ["a", "v"], ["y"], name="mix"),
    ]
    return model_bytes("attention", nodes, [1, tokens, HIDDEN], [1, tokens, HIDDEN], inits)


@pytest.fixture
def unsplit_real_packing():
    """Products of two encrypted tensors need the hidden values in one tile dim and real packing."""
    ulv.set_parameter("transformerUseSplitDims", "false")
    ulv.set_parameter("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_NONE")
    yield
    ulv.set_parameter("transformerUseSplitDims", "true")
    ulv.set_parameter("transformerComplexPackedMode", COMPLEX_PACKING[0])


def test_attention_head_predicts_on_the_mockup_and_on_real_encryption(unsplit_real_packing):
    plain, x, expected = attention_head(16)
    np.testing.assert_allclose(plain.predict([x])[0], expected, atol=1e-5)
    profile = ulv.HeModel.compile(plain, insecure_seal_requirements([64, 64, 2]))
    assert profile is not None
    for p in (mockup_of(profile), small_seal_of(profile)):
        he = ulv.HeModel.create_context(p)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, p)
        np.testing.assert_allclose(predict_encrypted(model, he, x), expected, atol=1e-4)


@pytest.mark.xdist_group("fixed-layout-attention")
def test_fixed_layout_attention_head_gets_a_profile_whose_estimate_holds_at_its_corners(unsplit_real_packing):
    # The products of queries and keys multiply two encrypted tensors and carry no weights of their own: counted as
    # weight layers, they once took the estimate past every chain. Inputs that drive every token alike along the
    # scores' leading directions reach the largest values, and errors, the head has.
    tokens, rng = 16, np.random.default_rng(5)
    weights = [(rng.choice([-1, 1], (HIDDEN, HIDDEN)) * 0.125).astype(np.float32) for _ in range(3)]
    plain, x, expected = attention_head(tokens, rng, weights)
    profile = ulv.HeModel.compile(plain, insecure_seal_requirements([64, 64, 2]))
    assert profile is not None
    estimate = profile.get_estimated_output_error()
    scores = weights[0].astype(np.float64) @ weights[1].T
    _, directions = np.linalg.eigh(scores + scores.T)
    corners = [np.tile(np.where(directions[:, j] >= 0, 1.0, -1.0), (1, tokens, 1)) for j in (0, -1)]
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    for inputs, truth in [(x, expected)] + [(c, attention_in_numpy(c, weights)) for c in corners]:
        assert np.max(np.abs(predict_encrypted(model, he, inputs) - truth)) <= estimate


HEAD_W = RNG.uniform(-0.5, 0.5, (HIDDEN, 1)).astype(np.float32)


def transformer_head_bytes():
    """x [N, 1, hidden] -> MatMul -> y [N, 1, 1]: a transformer's scoring head over its pooled token."""
    nodes = [helper.make_node("MatMul", ["x", "w"], ["y"], name="head")]
    return model_bytes("head", nodes, ["N", 1, HIDDEN], ["N", 1, 1], [numpy_helper.from_array(HEAD_W, "w")])


def attention_in_numpy(x, weights=ATTN_W):
    q, k, v = (x @ w.astype(np.float64) for w in weights)
    return ((q @ k.transpose(0, 2, 1)) ** 2) @ v


def attention_head(tokens, rng=RNG, weights=ATTN_W):
    """A plain attention head over the given tokens, an input for it and the output numpy gives."""
    hp = ulv.PlainModelHyperParams()
    hp.model_subclass = "bert"
    hp.model_specified_fixed_batch_size = True
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [attention_bytes(tokens, weights)], ["model.onnx"])
    x = rng.uniform(-1, 1, (1, tokens, HIDDEN))
    return plain, x, attention_in_numpy(x, weights)


def trainable_transformer_head(batch):
    """A plain transformer scoring head that trains in fit batches of the given size."""
    hp = ulv.PlainModelHyperParams()
    hp.model_subclass = "bert"
    hp.trainable = True
    hp.fit_hyper_params.fit_batch_size = batch
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [transformer_head_bytes()], ["model.onnx"])
    return plain


def test_transformer_trains_on_the_mockup_and_on_real_encryption(complex_packing):
    # Training multiplies real-packed tiles whatever the complex packing of inference.
    batch = 2
    plain = trainable_transformer_head(batch)
    # Training multiplies square tiles; the samples lie along dim 2.
    profile = ulv.HeModel.compile(plain, insecure_seal_requirements([64, 64, 2]))
    assert profile is not None
    doc = json.loads(profile.to_string())
    assert doc["fit_mode"] == "true" and doc["mode_name"] == "transformer_3d"

    x = RNG.uniform(-1, 1, (batch, 1, HIDDEN))
    labels = RNG.uniform(-1, 1, (batch, 1))
    # One step of gradient descent on the mean squared error, learning rate 0.1.
    w = HEAD_W.astype(np.float64)
    w = w - 0.1 * 2 / batch * np.einsum("nsh,nso->ho", x, x @ w - labels.reshape(batch, 1, 1))
    for p in (mockup_of(profile), small_seal_of(profile)):
        he = ulv.HeModel.create_context(p)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, p)
        data = ulv.EncryptedData(he)
        model.create_model_io_encoder().encode_encrypt(data, [x, labels])
        model.fit(data)
        trained = model.decrypt_decode()
        np.testing.assert_allclose(trained.predict([x])[0], x @ w, atol=1e-6)
        # A saved trained network decrypts to the same weights once loaded.
        ulv.load_he_model(he, model.save_to_buffer()).decrypt_decode().compare_weights(trained, False, 1e-9)


def test_training_more_fit_batches_than_the_depth_covers_is_refused_up_front():
    # The profile's depth covers one fit batch; each update leaves the weights lower in the chain, and a
    # context without bootstrapping cannot lift them for the next batch.
    batch = 2
    plain = trainable_transformer_head(batch)
    profile = ulv.HeModel.compile(plain, insecure_seal_requirements([64, 64, 2]))
    measures = json.loads(profile.to_string())["measures"]
    depth = int(json.loads(profile.to_string())["he_conf_req"]["multiplication_depth"])
    consumed = int(measures["chain_index_consumed_by_model"])
    assert 2 * consumed > depth
    x = RNG.uniform(-1, 1, (2 * batch, 1, HIDDEN))
    labels = RNG.uniform(-1, 1, (2 * batch, 1))
    p = small_seal_of(profile)
    he = ulv.HeModel.create_context(p)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, p)
    data = ulv.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(data, [x, labels])
    needed = f"Training 2 fit batches without bootstrapping needs a multiplication depth of about {2 * consumed}"
    with pytest.raises(RuntimeError, match=needed):
        model.fit(data)
    # Refused before any batch ran: the weights are untouched.
    np.testing.assert_allclose(model.decrypt_decode().predict([x])[0], x @ HEAD_W, atol=1e-6)
    # One fit batch is what the profile covers.
    one = ulv.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(one, [x[:batch], labels[:batch]])
    model.fit(one)


APPROX_W = (15 * np.eye(4)).astype(np.float32)


def approx_bytes(function, method, **attributes):
    """x [N, 4] -> Gemm (15 I) -> PolyApprox. The operator is the library's own, which onnx's checker does not
    know, so the model is built without it."""
    nodes = [
        helper.make_node("Gemm", ["x", "w"], ["h"], name="fc"),
        helper.make_node("PolyApprox", ["h"], ["y"], name="approx", function=function, approximationMethod=method,
                         **attributes),
    ]
    graph = helper.make_graph(
        nodes,
        "approx",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 4])],
        [numpy_helper.from_array(APPROX_W, "w")],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


def gelu(h):
    return 0.5 * h * (1 + np.vectorize(math.erf)(h / math.sqrt(2)))


# function: (method and its attributes, lowest input, the exact function, how close the approximation comes)
APPROXIMATIONS = {
    "relu": (dict(method="reluByRoots", minInput=-20.0, maxInput=20.0), -1, lambda h: np.maximum(h, 0), 0.4),
    "gelu": (dict(method="geluBySigmoid", minInput=-30.0, maxInput=30.0), -1, gelu, 0.4),
    "1/sqrt": (dict(method="goldschmidt", numIterations=6, scale=16.0), 0.05, lambda h: 1 / np.sqrt(h), 0.01),
}


def approx_network(function, **changes):
    attributes, low, exact, tolerance = APPROXIMATIONS[function]
    attributes = dict(attributes, **changes)
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [approx_bytes(function, **attributes)], ["model.onnx"])
    return plain, RNG.uniform(low, 1, (4, 4)), exact, tolerance


@pytest.mark.parametrize("bound", [4.0, 12.0])
def test_relu_computes_one_function_in_the_plain_and_the_encrypted_network(bound):
    # The encrypted layer divided its inputs by max(R, 8), the plain network by R: below a range of 8 the two
    # differed by 1.35e-2, so the plain network was no reference for the encrypted one.
    plain, _, exact, _ = approx_network("relu", minInput=-bound, maxInput=bound)
    fractions = [-1, -0.5, -0.2, -0.05, -0.02, -0.01, 0, 0.005, 0.01, 0.02, 0.03, 0.05, 0.1, 0.3, 0.7, 1]
    h = bound * np.array(fractions).reshape(4, 4)
    x = h / 15
    clear = plain.predict([x])[0]
    # Within 0.002 R of the exact ReLU over [-R, R].
    np.testing.assert_allclose(clear, exact(h), rtol=0, atol=0.002 * bound)
    assert np.abs(clear - exact(h)).max() > 1e-4 * bound
    profile = ulv.HeModel.compile(plain, seal_requirements())
    for p, tolerance in ((mockup_of(profile), 1e-7 * bound), (profile, 1e-4)):
        he = ulv.HeModel.create_context(p)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, p)
        np.testing.assert_allclose(predict_encrypted(model, he, x), clear, rtol=0, atol=tolerance)


def test_plain_inverse_sqrt_refuses_inputs_outside_its_domain():
    # Goldschmidt's 1/sqrt holds from where its iterations converge up to its scale: with 20 iterations and scale 4
    # it returned -inf for 20, 3325 for 0, inf for -1 and 3230 for 1e-8 (not 10000) as predictions.
    plain, _, exact, _ = approx_network("1/sqrt", numIterations=20, scale=4.0)
    h = np.array([[4, 1, 0.25, 1e-6]])
    np.testing.assert_allclose(plain.predict([h / 15])[0], exact(h), rtol=1e-4)
    for value in (20, 0, -1, 1e-8):
        with pytest.raises(RuntimeError, match=r"approximates 1/sqrt over the inputs in \[9\.\d+e-07, 4\] \(from where "
                                               r"its 20 iterations converge up to its scale\), but received the input "
                                               r"value"):
            plain.predict([np.full((1, 4), value / 15)])
    # As advised, more iterations reach 1e-8.
    plain, _, exact, _ = approx_network("1/sqrt", numIterations=26, scale=4.0)
    np.testing.assert_allclose(plain.predict([np.full((1, 4), 1e-8 / 15)])[0], 1e4, rtol=1e-4)


def test_gelu_over_another_range_is_refused_at_import():
    # It was accepted, then refused at the first prediction or compilation.
    with pytest.raises(ValueError, match=r"Node approx approximates gelu by geluBySigmoid over the input "
                                         r"range \[-20\.000000, 20\.000000\], while that method supports only the "
                                         r"range \[-30, 30\]"):
        approx_network("gelu", minInput=-20.0, maxInput=20.0)
    approx_network("gelu", minInput=-30.0, maxInput=20.0)


@pytest.mark.parametrize("function", list(APPROXIMATIONS))
def test_saved_networks_with_approximations_predict_alike_after_reload(function, tmp_path):
    # The approximation's input range is part of the saved network: a reloaded one computes over the same range
    # (ReLU beyond 8 and GeLU at 30 came out as garbage or refused before it was saved).
    plain, x, exact, tolerance = approx_network(function)
    clear = plain.predict([x])[0]
    np.testing.assert_allclose(clear, exact(x @ APPROX_W), atol=tolerance)
    profile = ulv.HeModel.compile(plain, seal_requirements())
    for p in (mockup_of(profile), profile):
        he = ulv.HeModel.create_context(p)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, p)
        np.testing.assert_allclose(predict_encrypted(model, he, x), clear, atol=1e-4)
        model.save_to_file(str(tmp_path / "model.bin"))
        for loaded in (ulv.load_he_model(he, model.save_to_buffer()),
                       ulv.load_he_model_from_file(he, str(tmp_path / "model.bin"))):
            np.testing.assert_allclose(predict_encrypted(loaded, he, x), clear, atol=1e-4)



SCALE_W = RNG.uniform(0.5, 1.5, 5).astype(np.float32)
SHIFT_W = RNG.uniform(-0.5, 0.5, 5).astype(np.float32)


def scaled_dense_bytes():
    """x [N, 5] -> Mul (per feature) -> Add (per feature) -> Gemm (5 -> 2): weights held by element-wise layers."""
    inits = [numpy_helper.from_array(SCALE_W, "m"), numpy_helper.from_array(SHIFT_W, "a"),
             numpy_helper.from_array(DENSE_W, "w"), numpy_helper.from_array(DENSE_B, "b")]
    nodes = [helper.make_node("Mul", ["x", "m"], ["p"], name="mul"),
             helper.make_node("Add", ["p", "a"], ["s"], name="add"),
             helper.make_node("Gemm", ["s", "w", "b"], ["y"], name="fc")]
    return model_bytes("scaled_dense", nodes, ["N", 5], ["N", 2], inits)


MATMUL_W = RNG.uniform(-1, 1, (3, 4)).astype(np.float32)
MATMUL_LEFT_W = RNG.uniform(-1, 1, (3, 2)).astype(np.float32)


def matmul_bytes():
    """x [N, 2, 3] -> MatMul (3 -> 4) on each row: a weight multiplied and summed in the input's tile layout."""
    nodes = [helper.make_node("MatMul", ["x", "w"], ["y"], name="mm")]
    return model_bytes("matmul", nodes, ["N", 2, 3], ["N", 2, 4], [numpy_helper.from_array(MATMUL_W, "w")])


def left_matmul_bytes():
    """x [N, 2, 4] -> MatMul by a weight on the left (2 -> 3 rows): the weight's dims are permuted in its layout."""
    nodes = [helper.make_node("MatMul", ["w", "x"], ["y"], name="mm")]
    return model_bytes("left", nodes, ["N", 2, 4], ["N", 3, 4], [numpy_helper.from_array(MATMUL_LEFT_W, "w")])


# network: (its ONNX bytes, an input batch of 4, the network in numpy)
SAVED_NETWORKS = {
    "gemm": (dense_bytes, (4, 5), lambda x: x @ DENSE_W + DENSE_B),
    "element-wise": (scaled_dense_bytes, (4, 5), lambda x: (x * SCALE_W + SHIFT_W) @ DENSE_W + DENSE_B),
    "cnn": (cnn_bytes, (4, 1, 4, 4), cnn_in_numpy),
    "matmul": (matmul_bytes, (4, 2, 3), lambda x: x @ MATMUL_W),
    "matmul, weight on the left": (left_matmul_bytes, (4, 2, 4), lambda x: MATMUL_LEFT_W @ x),
}


@pytest.mark.parametrize("network", list(SAVED_NETWORKS))
def test_saved_and_loaded_networks_decrypt_to_the_original_weights(network):
    # The weights' layouts and scales were not saved: a loaded network predicted but could not be decrypted (a
    # MatMul weight had no layout even before saving).
    make_bytes, shape, in_numpy = SAVED_NETWORKS[network]
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [make_bytes()], ["model.onnx"])
    x = RNG.uniform(-1, 1, shape)
    profile = ulv.HeModel.compile(plain, seal_requirements())
    for p in (mockup_of(profile), profile):
        he = ulv.HeModel.create_context(p)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, p)
        original = model.decrypt_decode()
        loaded = ulv.load_he_model(he, model.save_to_buffer()).decrypt_decode()
        loaded.compare_weights(original, False, 1e-9)
        loaded.compare_weights(plain, False, 1e-5)
        np.testing.assert_allclose(loaded.predict([x])[0], in_numpy(x), atol=1e-4)


@pytest.mark.parametrize("function, attributes, bound, peak", [
    ("relu", dict(minInput=-5.0, maxInput=5.0), 5.0, 5.5),
    ("relu", dict(), 20.0, 20.6),
    ("relu", dict(minInput=0.0, maxInput=20.0), 20.0, -20.6),
    ("gelu", dict(), 30.0, -31.0),
])
def test_plain_network_refuses_inputs_outside_the_approximation_range(function, attributes, bound, peak):
    # Past its range the polynomial returns garbage (about 1e32 for 5.5 over +-5): the clear pass refuses it.
    plain, x, exact, tolerance = approx_network(function, **attributes)
    # Gemm 15 I: the node's inputs are 15 x, here within +-bound with both ends reached.
    x = x * (bound / 15)
    x[0, 0], x[0, 1] = bound / 15, -bound / 15
    np.testing.assert_allclose(plain.predict([x])[0], exact(x @ APPROX_W), atol=tolerance * bound / 15)
    x[1, 2] = peak / 15
    with pytest.raises(RuntimeError, match=r"Node PolyApprox \(\w+\) approximates %s over the input range \[.*"
                       r"input value %s.*Scale the model's inputs down" % (function, "%.6f" % peak)):
        plain.predict([x])


def square_mlp_bytes(weights, biases, export="gemm", batch="N"):
    """x [batch, d] -> (layer -> square) x (layers - 1) -> layer, each layer exported as
    gemm: Gemm (x, w, b); gemm_transposed: Gemm (x, w^T, b, transB=1); matmul_add: MatMul (x, w) -> Add b;
    matmul: MatMul (x, w), for zero biases; matmul_left: x [batch, d, 1] ->
    MatMul (w^T, x) -> Add b -> ... -> Squeeze; scaled_mul, scaled_div: Mul (x, 2) or Div (x, 0.5), then Gemm
    layers with the first one's weights halved."""
    inits = [numpy_helper.from_array(np.array(2, dtype=np.float32), "two")]
    nodes, current = [], "x"
    if export in ("scaled_mul", "scaled_div"):
        op, factor = ("Mul", 2) if export == "scaled_mul" else ("Div", 0.5)
        inits.append(numpy_helper.from_array(np.array(factor, dtype=np.float32), "factor"))
        nodes.append(helper.make_node(op, ["x", "factor"], ["xs"], name="scale"))
        weights, current = [weights[0] / 2, *weights[1:]], "xs"
    for i, (w, b) in enumerate(zip(weights, biases)):
        w, b = w.astype(np.float32), b.astype(np.float32)
        out = f"g{i}"
        if export in ("gemm", "scaled_mul", "scaled_div"):
            inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(b, f"b{i}")]
            nodes.append(helper.make_node("Gemm", [current, f"w{i}", f"b{i}"], [out], name=f"fc{i}"))
        elif export == "gemm_transposed":
            inits += [numpy_helper.from_array(np.ascontiguousarray(w.T), f"w{i}"), numpy_helper.from_array(b, f"b{i}")]
            nodes.append(helper.make_node("Gemm", [current, f"w{i}", f"b{i}"], [out], name=f"fc{i}", transB=1))
        elif export in ("matmul_add", "matmul_left"):
            left = export == "matmul_left"
            inits += [numpy_helper.from_array(np.ascontiguousarray(w.T) if left else w, f"w{i}"),
                      numpy_helper.from_array(b[:, None] if left else b, f"b{i}")]
            operands = [f"w{i}", current] if left else [current, f"w{i}"]
            nodes += [helper.make_node("MatMul", operands, [f"m{i}"], name=f"mm{i}"),
                      helper.make_node("Add", [f"m{i}", f"b{i}"], [out], name=f"add{i}")]
        else:
            assert export == "matmul" and not b.any()
            inits.append(numpy_helper.from_array(w, f"w{i}"))
            nodes.append(helper.make_node("MatMul", [current, f"w{i}"], [out], name=f"mm{i}"))
        if i < len(weights) - 1:
            nodes.append(helper.make_node("Pow", [out, "two"], [f"s{i}"], name=f"sq{i}"))
            current = f"s{i}"
    input_shape = [batch, weights[0].shape[0]]
    if export == "matmul_left":
        inits.append(numpy_helper.from_array(np.array([2], dtype=np.int64), "last"))
        nodes.append(helper.make_node("Squeeze", [out, "last"], ["y"], name="squeeze"))
        input_shape.append(1)
    else:
        nodes[-1].output[0] = "y"
    return model_bytes("mlp", nodes, input_shape, [batch, weights[-1].shape[1]], inits)


def plain_square_mlp(weights, biases, export="gemm", fixed_batch=False):
    """The plain network of square_mlp_bytes, of batch 1 fixed by the model or of a free batch."""
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = fixed_batch
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [square_mlp_bytes(weights, biases, export, 1 if fixed_batch else "N")], ["model.onnx"])
    return plain


def square_mlp(dims, scales, seed, fixed_batch=None):
    """A plain square MLP of N(0, scale^2 / fan-in) weights (float32, as saved; a scale per layer), and the same
    network in numpy. A fixed batch makes the model take batches of exactly that size."""
    rng = np.random.default_rng(seed)
    weights = [rng.normal(0, scale / np.sqrt(a), (a, b)).astype(np.float32)
               for a, b, scale in zip(dims, dims[1:], scales)]
    biases = [rng.normal(0, 0.1, b).astype(np.float32) for b in dims[1:]]
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = fixed_batch is not None
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [square_mlp_bytes(weights, biases, batch=fixed_batch or "N")], ["model.onnx"])

    def in_numpy(x):
        for i, (w, b) in enumerate(zip(weights, biases)):
            x = x @ w.astype(np.float64) + b
            if i < len(weights) - 1:
                x = x**2
        return x
    return plain, in_numpy


def widest_corners(inputs, outputs, seed, count):
    """For square_mlp([inputs, outputs, ...], [1, ...], seed): the corners x = sign(column) of its first layer's
    count widest columns (by the sum of magnitudes), and their negations."""
    first = np.random.default_rng(seed).normal(0, 1 / np.sqrt(inputs), (inputs, outputs))  # the same draw
    corners = np.sign(first.T[np.argsort(-np.abs(first).sum(axis=0))[:count]])
    return np.concatenate([corners, -corners])


def compile_printing(plain, req, capfd):
    """The profile compile offers, and what it printed."""
    capfd.readouterr()
    profile = ulv.HeModel.compile(plain, req)
    return profile, capfd.readouterr().out


def predicts_within_its_estimate(plain, profile, x, expected):
    he = ulv.HeModel.create_context(profile, allow_insecure=True)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    error = np.abs(predict_encrypted(model, he, x) - expected).max()
    assert error <= profile.get_estimated_output_error(), (error, profile.get_estimated_output_error())


def test_profile_whose_layers_pass_the_integer_bits_is_refused_naming_the_bits(capfd):
    # The digits 64-32-10 square MLP at 4096 slots, 18 fractional and 4 integer bits: the profile offered stated a
    # small error while the outputs passed 2^4 and came back 32 off. Here the outputs on digits reach 20. Kept a
    # level above chain index 0 they would hold, but that chain's error misses the bar at 128 bits; a bootstrapped
    # chain needs every layer within the bits, and the refusal names them.
    from sklearn.datasets import load_digits
    x = load_digits().data[:16] / 16
    plain, in_numpy = square_mlp([64, 32, 10], [1, 12], seed=62)
    assert np.abs(in_numpy(x)).max() > 2**4
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_fixed_num_slots(4096)
    req.set_fractional_part_precision(17)
    req.optimize_for_batch_size(16)
    req.set_integer_part_precision(4)
    profile, printed = compile_printing(plain, req, capfd)
    assert profile is None
    named = re.search(r"The network's values reach ([0-9.e+]+) \(at layer \S+, over inputs in \[-1, 1\]\), past the 2\^4 "
                      r"the requested integer precision holds: they would wrap and come back wrong\. Ask for (\d+) "
                      r"integer bits", printed)
    assert named is not None, printed
    largest, bits = float(named.group(1)), int(named.group(2))
    assert 2 ** (bits - 1) <= largest < 2**bits
    # The bits named hold them, set or left to the optimiser (which takes them over its default where needed).
    req.set_integer_part_precision(bits)
    profile = ulv.HeModel.compile(plain, req)
    assert profile.get_he_config_requirement().integer_part_precision == bits
    predicts_within_its_estimate(plain, profile, x, in_numpy(x))
    # Outputs the walk puts past the default 2^10 (1139, with its margin), the bits unset: the optimiser takes more
    # integer bits, or keeps the outputs a level above chain index 0, and the profile predicts within its estimate
    # at the corners that drive the widest first-layer outputs (911 there).
    wider, wider_in_numpy = square_mlp([64, 32, 10], [1, 40], seed=62)
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_fractional_part_precision(9, True)
    req.set_fixed_num_slots(4096)
    req.optimize_for_batch_size(16)
    profile = ulv.HeModel.compile(wider, req)
    assert profile is not None
    x = widest_corners(64, 32, 62, 8)
    predicts_within_its_estimate(wider, profile, x, wider_in_numpy(x))


def test_precision_refusal_at_the_most_feasible_bits_names_fewer_bits_that_work(capfd):
    # A three-square MLP (30-16-16-16-2) with default requirements was refused with "Allow more fractional bits"
    # where the chain already held the most it can; asking for fewer bits is what works.
    plain, in_numpy = square_mlp([30, 16, 16, 16, 2], [0.7] * 4, seed=7)
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_num_slots(1024)
    req.optimize_for_batch_size(16)
    profile, printed = compile_printing(plain, req, capfd)
    assert profile is None
    named = re.search(r"The most precise chain found estimates an output error of ([0-9.e+-]+)\. The chain is at the "
                      r"most fractional bits it holds \((\d+)\), so more cannot be had: accept its error by asking for "
                      r"at most (\d+) fractional bits \(set_fractional_part_precision\(\d+, True\): a bar of 2\^-(\d+)",
                      printed)
    assert named is not None, printed
    error, bits, bar = float(named.group(1)), int(named.group(3)), int(named.group(4))
    assert bits // 3 == bar and 2.0**-(bar + 1) < error <= 2.0**-bar
    assert "Allow more fractional bits" not in printed
    # Below the most feasible bits, taking them is named first (with the error they would give), and then the
    # fewer bits whose bar that meets.
    req.set_fractional_part_precision(36, False)
    _, narrow = compile_printing(plain, req, capfd)
    assert re.search(r"This chain holds up to \d+ fractional bits: let it take them \(set_fractional_part_precision"
                     r"\(36, True\)\), for an error of about [0-9.e+-]+, still above the bar; then accept its error by "
                     r"asking for at most \d+ fractional bits", narrow), narrow
    req.set_fractional_part_precision(bits, True)
    profile = ulv.HeModel.compile(plain, req)
    assert profile is not None and profile.get_estimated_output_error() <= 2.0**-bar
    rng = np.random.default_rng(1)
    x = np.concatenate([rng.uniform(-1, 1, (8, 30)), np.ones((4, 30)), -np.ones((4, 30))])
    predicts_within_its_estimate(plain, profile, x, in_numpy(x))


def test_outputs_past_the_integer_bits_of_an_explicit_requirement_take_its_spare_level(capfd):
    # Values past 2^9 (outputs of 600 at corners) beside an explicit requirement: a chain with a level to spare
    # leaves the outputs at chain index 1, where they hold; one without names the remedies, an explicit requirement
    # (the precision setters are refused there) with the bits or one level deeper, and both work.
    from sklearn.datasets import load_digits
    plain, in_numpy = square_mlp([64, 32, 10], [1, 40], seed=62)
    x = np.concatenate([load_digits().data[:2] / 16, widest_corners(64, 32, 62, 3)])

    def explicit(depth, fraction, bits):
        req = ulv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_explicit_he_config_requirement(ulv.HeConfigRequirement.insecure(4096, depth, fraction, bits))
        req.optimize_for_batch_size(4)
        return req

    spare = ulv.HeModel.compile(plain, explicit(8, 48, 9))
    assert spare is not None and spare.get_he_config_requirement().integer_part_precision == 9
    saved = json.loads(spare.to_string())
    consumed, base = int(saved["measures"]["chain_index_consumed_by_model"]), int(saved["base_chain_index"])
    assert base == consumed < 8
    assert np.abs(in_numpy(x)).max() > 2**9
    predicts_within_its_estimate(plain, spare, x, in_numpy(x))

    profile, printed = compile_printing(plain, explicit(consumed - 1, 48, 9), capfd)
    assert profile is None
    assert "set_integer_part_precision" not in printed
    named = re.search(r"The network's values reach [0-9.e+]+ \(at layer \S+, over inputs in \[-1, 1\]\), past the "
                      rf"2\^9 .* Ask for an explicit HE config requirement with (\d+) integer bits: "
                      rf"HeConfigRequirement\.insecure\(4096, {consumed - 1}, (\d+), (\d+)\), or one with a depth of "
                      rf"{consumed} to keep its outputs a level above chain index 0", printed)
    assert named is not None, printed
    bits, fraction = int(named.group(1)), int(named.group(2))
    assert bits > 9 and int(named.group(3)) == bits and fraction <= 48
    profile = ulv.HeModel.compile(plain, explicit(consumed - 1, fraction, bits))
    assert profile is not None and profile.get_he_config_requirement().integer_part_precision == bits
    predicts_within_its_estimate(plain, profile, x, in_numpy(x))


CIRCUIT_ROADS = [("", 1), ("heft", 1), ("heft", 2), ("emb", 1), ("emb", 2), ("dev_pres", 2)]


def compiled_on_road(plain, req, road):
    """The profile, context and model compiled from the requirements, predicting on the regular road (None) or on the
    circuit road of (scheduling strategy, threads)."""
    if road is not None:
        req.set_circuit_optimization(True, *road)
    profile = ulv.HeModel.compile(plain, req)
    he = ulv.HeModel.create_context(profile, allow_insecure=True)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return profile, he, model


def decrypted_and_chain_index(model, he, x):
    """The decrypted prediction of x, and the chain index its output came back at."""
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    return encoder.decrypt_decode_output(res), res.get_batch(0).get_item(0).get_chain_index()


@pytest.mark.parametrize("fixed", [False, True])
def test_circuit_road_keeps_the_outputs_a_level_above_chain_index_0(fixed):
    # Values past 2^9 (outputs of 600 at the first layer's corners) beside HeConfigRequirement(4096, 8, 48, 9): the
    # profile keeps the outputs at chain index 1, where the regular road decrypts them. The circuit's passes took
    # them to chain index 0, where the decryption refused them (|x| < 512), on every scheduler. They keep the regular
    # road's chain index: on each scheduler, on one thread and two, for a free and a fixed batch, after a save and
    # load of the model, and from the profile read back from its text.
    plain, in_numpy = square_mlp([64, 32, 10], [1, 40], seed=62, fixed_batch=6 if fixed else None)
    x = widest_corners(64, 32, 62, 3)
    expected = in_numpy(x)
    assert np.abs(expected).max() > 2**9

    def req():
        r = ulv.HeRunRequirements()
        r.set_he_context_options(["SEAL_CKKS"])
        r.set_explicit_he_config_requirement(ulv.HeConfigRequirement.insecure(4096, 8, 48, 9))
        if not fixed:
            r.optimize_for_batch_size(8)
        return r

    profile, he, model = compiled_on_road(plain, req(), None)
    regular, chain_index = decrypted_and_chain_index(model, he, x)
    assert chain_index >= 1
    bound = profile.get_estimated_output_error()
    assert np.abs(regular - expected).max() <= bound
    for road in CIRCUIT_ROADS:
        profile, he, model = compiled_on_road(plain, req(), road)
        read_back = ulv.HeProfile()
        read_back.from_string(profile.to_string())
        from_text = plain.get_empty_he_model(he)
        from_text.encode_encrypt(plain, read_back)
        for m in (model, ulv.load_he_model(he, model.save_to_buffer()), from_text):
            got, at = decrypted_and_chain_index(m, he, x)
            assert at == chain_index, road
            assert np.abs(got - expected).max() <= bound, road
            assert np.abs(got - regular).max() <= bound, road


def test_remedies_named_beside_an_explicit_requirement_find_a_profile(capfd):
    # The digits network at HeConfigRequirement(16384, 8, 50, 10) was refused naming (16384, 8, 46, 14) or a depth
    # of 9, and both returned None, as (16384, 9, 50, 10) does: an explicit requirement's bar is 2^-(f // 3), 2^-16
    # at 50 bits, which their chains miss. A remedy is named only where a search with it finds a profile; where
    # none does, the message says so, and names the route that works: the optimiser's own chain on those slots.
    plain = trained_on("digits")[0]

    def explicit(requirement):
        req = ulv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_explicit_he_config_requirement(requirement)
        req.optimize_for_batch_size(16)
        return req

    profile, printed = compile_printing(plain, explicit(ulv.HeConfigRequirement(16384, 8, 50, 10)), capfd)
    assert profile is None
    assert re.search(r"The network's values reach [0-9.e+]+ \(at layer \S+, over inputs in \[-1, 1\]\), past the "
                     r"2\^10 .* No profile is found with an explicit HE config requirement with 14 integer bits "
                     r"\(HeConfigRequirement\(16384, 8, 46, 14\)\), or with one with a depth of 9 to keep its outputs "
                     r"a level above chain index 0 \(HeConfigRequirement\(16384, 9, 50, 10\)\) either; without an "
                     r"explicit requirement \(set_fixed_num_slots\(16384\) in its place\) the optimiser finds one",
                     printed), printed
    assert "Ask for" not in printed
    for named in [(16384, 8, 46, 14), (16384, 9, 50, 10)]:
        assert ulv.HeModel.compile(plain, explicit(ulv.HeConfigRequirement(*named))) is None
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_fixed_num_slots(16384)
    req.optimize_for_batch_size(16)
    assert requirement_of(ulv.HeModel.compile(plain, req)) == (16384, 9, 50, 10)
    # A refusal for the error names more fractional bits where the chain holds them, and that requirement works.
    plain, in_numpy = square_mlp([64, 32, 10], [1, 12], seed=62)
    profile, printed = compile_printing(plain, explicit(ulv.HeConfigRequirement.insecure(4096, 4, 24, 10)), capfd)
    assert profile is None
    named = re.search(r"Ask for an explicit HE config requirement with (\d+) fractional bits: "
                      r"HeConfigRequirement\.insecure\(4096, 4, (\d+), 10\)", printed)
    assert named is not None and named.group(1) == named.group(2), printed
    profile = ulv.HeModel.compile(plain, explicit(ulv.HeConfigRequirement.insecure(4096, 4, int(named.group(1)), 10)))
    x = np.concatenate([np.ones((1, 64)), widest_corners(64, 32, 62, 3)[:3]])
    predicts_within_its_estimate(plain, profile, x, in_numpy(x))


def test_an_explicit_bootstrappable_requirement_is_named_with_its_flags(capfd):
    # The remedy named "HeConfigRequirement.insecure(512, 30, 50, 10)", which makes a chain without bootstrapping.
    plain, _ = square_mlp([30, 16, 16, 16, 2], [0.7] * 4, seed=7)
    asked = ulv.HeConfigRequirement.insecure(512, 30, 40, 10)
    asked.bootstrappable = asked.automatic_bootstrapping = True
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_explicit_he_config_requirement(asked)
    profile, printed = compile_printing(plain, req, capfd)
    assert profile is None
    assert re.search(r"HeConfigRequirement\.insecure\(512, 30, \d+, 10\) with bootstrappable and "
                     r"automatic_bootstrapping set", printed), printed


def trained_square_mlp(x, labels, hidden, steps, seed=0):
    """A square MLP trained in numpy (full-batch Adam on cross-entropy, learning rate 0.01), its weights, and the
    same network in numpy."""
    from threadpoolctl import threadpool_limits
    rng = np.random.default_rng(seed)
    dims = [x.shape[1], *hidden, int(labels.max()) + 1]
    params = [rng.normal(0, 1 / np.sqrt(a), (a, b)) for a, b in zip(dims, dims[1:])] + [np.zeros(b) for b in dims[1:]]
    layers = len(dims) - 1
    moments = [[np.zeros_like(p), np.zeros_like(p)] for p in params]
    onehot = np.eye(dims[-1])[labels]
    with threadpool_limits(1):  # many small products: threads only contend
        for t in range(1, steps + 1):
            inputs, pre = [x], []
            for i in range(layers):
                pre.append(inputs[-1] @ params[i] + params[layers + i])
                inputs.append(pre[-1] ** 2 if i < layers - 1 else pre[-1])
            p = np.exp(inputs[-1] - inputs[-1].max(axis=1, keepdims=True))
            d = (p / p.sum(axis=1, keepdims=True) - onehot) / len(x)
            grads = [None] * (2 * layers)
            for i in reversed(range(layers)):
                if i < layers - 1:
                    d = d * 2 * pre[i]
                grads[i], grads[layers + i] = inputs[i].T @ d, d.sum(axis=0)
                d = d @ params[i].T
            for param, grad, m in zip(params, grads, moments):
                m[0] = 0.9 * m[0] + 0.1 * grad
                m[1] = 0.999 * m[1] + 0.001 * grad**2
                param -= 0.01 * (m[0] / (1 - 0.9**t)) / (np.sqrt(m[1] / (1 - 0.999**t)) + 1e-8)
    # As saved (float32), for the numpy network too.
    weights, biases = [[p.astype(np.float32).astype(np.float64) for p in ps]
                       for ps in (params[:layers], params[layers:])]
    plain = plain_square_mlp(weights, biases)

    def in_numpy(x):
        for i, (w, b) in enumerate(zip(weights, biases)):
            x = x @ w + b
            if i < layers - 1:
                x = x**2
        return x
    return plain, weights, biases, in_numpy


def scaled(loader):
    """A scikit-learn data set with each feature scaled to [-1, 1], and its labels."""
    data = loader()
    low, high = data.data.min(axis=0), data.data.max(axis=0)
    return 2 * (data.data - low) / np.where(high > low, high - low, 1) - 1, data.target


@functools.lru_cache(maxsize=None)
def trained_on(data_set):
    """The two-square MLP trained on a scikit-learn data set (digits: 64-32-16-10 on the pixels over 16;
    breast_cancer: 30-16-8-2 on the scaled features), as trained_square_mlp gives it."""
    import sklearn.datasets
    if data_set == "digits":
        data = sklearn.datasets.load_digits()
        return trained_square_mlp(data.data / 16, data.target, [32, 16], steps=300)
    x, labels = scaled(sklearn.datasets.load_breast_cancer)
    return trained_square_mlp(x, labels, [16, 8], steps=300)


def requirement_of(profile):
    req = profile.get_he_config_requirement()
    return req.num_slots, req.multiplication_depth, req.fractional_part_precision, req.integer_part_precision


@pytest.mark.parametrize("data_set, export, fixed_batch", [
    ("digits", "matmul_add", False),
    ("breast_cancer", "matmul_add", False),
    ("breast_cancer", "gemm_transposed", False),
    ("breast_cancer", "matmul_left", False),
    ("breast_cancer", "gemm", True),
    ("breast_cancer", "matmul_add", True),
    ("breast_cancer", "scaled_mul", False),
    ("breast_cancer", "scaled_div", True),
])
def test_a_network_is_walked_by_what_it_computes_whatever_its_export_and_batch(data_set, export, fixed_batch):
    # The walk sampled first-layer corners for Gemm layers only, and a model fixing its batch got the all-ones input
    # alone. Digits exported as MatMul + Add reached 2747 where its Gemm export reaches 14630, and got no profile
    # (estimate 2.477e-4 against the bar 2.441e-4; the Add cleared its tiles' unused slots with a level of its own);
    # breast cancer so exported, or at a batch of 1, got 41/10 bits without the kept level, and its corners (outputs
    # 3029) raised at decryption. Every export gets the Gemm export's growth and bits; rows times a matrix plus a
    # bias is that export's own circuit. A scale exported before the first layer hid its corners likewise.
    plain, weights, biases, _ = trained_on(data_set)
    reference = ulv.HeModel.compile(plain, ulv.HeRunRequirements())
    profile = ulv.HeModel.compile(plain_square_mlp(weights, biases, export, fixed_batch), ulv.HeRunRequirements())
    assert profile is not None
    growth = [float(json.loads(p.to_string())["output_error_growth"]) for p in (reference, profile)]
    # A scale before the first layer (Mul or Div by a constant) is a layer of its own, a step more of noise.
    assert (growth[0] == growth[1] if not export.startswith("scaled") else growth[0] <= growth[1] < 2 * growth[0]), growth
    assert requirement_of(profile)[2:] == requirement_of(reference)[2:]
    if export in ("matmul_add", "gemm_transposed") and not fixed_batch:
        assert requirement_of(profile) == requirement_of(reference)
        assert profile.get_estimated_output_error() == reference.get_estimated_output_error()
    if data_set == "digits":
        assert requirement_of(profile) == (16384, 9, 50, 10)


def test_fixed_batch_network_predicts_within_its_estimate_at_the_vertices(capfd):
    # A first layer whose columns sum to zero leaves the all-ones input, the one sample the walk read at a fixed
    # batch, at its biases: the squares after it were walked near zero, and the vertices of [-1, 1]^8 came back up
    # to 4.1 times the estimate off, as success, where the same weights over a free batch were refused. The fixed
    # batch is walked over the same samples, and its profile predicts the vertices that drive it furthest within
    # its estimate.
    import itertools
    rng = np.random.default_rng(0)
    first = rng.normal(0, 1, (8, 8))
    weights = [first - first.mean(axis=0), rng.normal(0, 1 / np.sqrt(8), (8, 4)), rng.normal(0, 0.5, (4, 2))]
    weights = [w.astype(np.float32).astype(np.float64) for w in weights]
    biases = [np.zeros(8), rng.normal(0, 0.1, 4).astype(np.float32).astype(np.float64), np.zeros(2)]

    def in_numpy(x):
        for i, (w, b) in enumerate(zip(weights, biases)):
            x = x @ w + b
            x = x**2 if i < len(weights) - 1 else x
        return x
    vertices = np.array(list(itertools.product([-1.0, 1.0], repeat=8)))
    assert np.abs(in_numpy(np.ones((1, 8)))).max() < 0.1 < 2**10 < np.abs(in_numpy(vertices)).max()
    profiles = []
    for fixed_batch in (False, True):
        req = insecure_seal_requirements()
        req.set_fixed_num_slots(4096)
        if not fixed_batch:
            req.optimize_for_batch_size(1)
        profiles.append(ulv.HeModel.compile(plain_square_mlp(weights, biases, "gemm", fixed_batch), req))
    free, fixed = profiles
    assert requirement_of(fixed)[2:] == requirement_of(free)[2:]
    assert json.loads(fixed.to_string())["output_error_growth"] == json.loads(free.to_string())["output_error_growth"]
    plain = plain_square_mlp(weights, biases, "gemm", True)
    he = ulv.HeModel.create_context(fixed, allow_insecure=True)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, fixed)
    furthest = vertices[np.argsort(-np.abs(in_numpy(vertices)).max(axis=1))[:6]]
    error = max(np.abs(predict_encrypted(model, he, v[None]) - in_numpy(v[None])).max() for v in furthest)
    assert error <= fixed.get_estimated_output_error(), (error, fixed.get_estimated_output_error())


@pytest.mark.parametrize("data_set, hidden", [("digits", [32, 16]), ("iris", [8, 8]), ("breast_cancer", [16, 8])])
def test_trained_two_square_mlp_gets_a_profile_with_default_requirements(data_set, hidden):
    # Two-square MLPs trained on scaled data got no profile with default requirements. Digits 64-32-16-10, trained on
    # the pixels over 16: its values reach 1.5e4 at corners of [-1, 1]^64 (outputs some 100 on digits), past the
    # default 2^10; taking 14 integer bits left 46 fractional ones, whose estimate missed the default bar. Without
    # bootstraps every step is exact modulo the primes left at its chain index, and only what is decrypted must
    # hold: the profile keeps the default 10 integer bits, takes 50 fractional ones and leaves the outputs a level
    # above chain index 0, where they and all their ciphertexts carry hold.
    import sklearn.datasets
    if data_set == "digits":
        data = sklearn.datasets.load_digits()
        x, labels = data.data / 16, data.target
    else:
        x, labels = scaled(getattr(sklearn.datasets, "load_" + data_set))
    plain, weights, _, in_numpy = trained_square_mlp(x, labels, hidden, steps=300)
    profile = ulv.HeModel.compile(plain, ulv.HeRunRequirements())
    assert profile is not None
    assert profile.get_estimated_output_error() <= 2.0**-12
    corners = np.sign(weights[0].T)
    x = np.concatenate([x[:6], corners[:5], -corners[:5]])
    expected = in_numpy(x)
    if data_set == "digits":
        req = profile.get_he_config_requirement()
        assert (req.integer_part_precision, req.fractional_part_precision) == (10, 50)
        assert np.abs(expected).max() > 2**10 and np.abs(expected[:6]).max() < 2**10
    predicts_within_its_estimate(plain, profile, x, expected)


# The wine network's profile holds 3.9 GB while it predicts on both roads.
@pytest.mark.large_memory
@pytest.mark.parametrize("data_set, hidden, road", [("digits", [32, 16], ("", 1)),
                                                    ("wine", [16, 16, 16], ("heft", 2))])
def test_trained_square_mlp_past_the_integer_bits_predicts_alike_on_both_roads(data_set, hidden, road, capfd):
    # The README's digits network (64-32-16-10, two squares) with default requirements, and a three-square wine
    # network compiled with the remedy the refusal names: the profiles keep the outputs a level above chain index 0.
    # On the circuit road a first-layer corner of the digits network (outputs up to 7442) and the wine rows of the
    # largest outputs (up to 1.3e4) were refused at decryption, "|x| < 1024 at chain index 0".
    import sklearn.datasets
    if data_set == "digits":
        data = sklearn.datasets.load_digits()
        x, labels = data.data / 16, data.target
    else:
        x, labels = scaled(sklearn.datasets.load_wine)
    plain, weights, _, in_numpy = trained_square_mlp(x, labels, hidden, steps=300)
    req = ulv.HeRunRequirements
    profile, printed = compile_printing(plain, req(), capfd)
    if profile is None:
        named = re.search(r"The most precise chain found .* accept its error by asking for at most (\d+) fractional "
                          r"bits", printed)
        assert named is not None, printed
        fraction = int(named.group(1))

        def req():
            r = ulv.HeRunRequirements()
            r.set_fractional_part_precision(fraction, True)
            return r
    rows = np.sign(weights[0].T) if data_set == "digits" else x
    # Three samples: more than a batch of the default profile holds, which the circuit road refused ("can be done
    # with a single batch only") where the regular road predicts each batch.
    x = rows[np.argsort(-np.abs(in_numpy(rows)).max(axis=1))[:3]]
    expected = in_numpy(x)
    assert np.abs(expected).max() > 2**10
    results = []
    for on in (None, road):
        profile, he, model = compiled_on_road(plain, req(), on)
        got, chain_index = decrypted_and_chain_index(model, he, x)
        assert np.abs(got - expected).max() <= profile.get_estimated_output_error(), on
        results.append((got, chain_index))
    (regular, regular_chain_index), (circuit, circuit_chain_index) = results
    assert circuit_chain_index == regular_chain_index == 1
    assert np.abs(circuit - regular).max() <= profile.get_estimated_output_error()


def conv_square_bytes(kernel, stride, fc_w, pool):
    """x [N, C, H, W] -> Conv (no bias) -> square -> [AveragePool 2x2] -> Flatten -> Gemm (no bias)."""
    inits = [numpy_helper.from_array(kernel, "cw"), numpy_helper.from_array(np.zeros(len(kernel), np.float32), "cb"),
             numpy_helper.from_array(fc_w, "fw"), numpy_helper.from_array(np.zeros(fc_w.shape[1], np.float32), "fb"),
             numpy_helper.from_array(np.array(2, dtype=np.float32), "two")]
    k = kernel.shape[-1]
    nodes = [helper.make_node("Conv", ["x", "cw", "cb"], ["c"], name="conv", kernel_shape=[k, k], strides=[stride] * 2),
             helper.make_node("Pow", ["c", "two"], ["s"], name="sq")]
    if pool:
        nodes.append(helper.make_node("AveragePool", ["s"], ["p"], name="pool", kernel_shape=[2, 2], strides=[2, 2]))
    nodes += [helper.make_node("Flatten", ["p" if pool else "s"], ["f"], name="flat"),
              helper.make_node("Gemm", ["f", "fw", "fb"], ["y"], name="fc")]
    return nodes, inits


@pytest.mark.parametrize("case", ["stride_of_the_kernel", "small_last_weights"])
def test_convolution_network_predicts_within_its_estimate_at_its_filters_corners(case):
    # Inputs of [-1, 1] that tile a filter's signs over the image drive every window furthest. A checkerboard
    # filter of stride 2 reached 1920 there, 3.4 times what the sampled inputs showed: the outputs were given 10
    # integer bits and the decryption refused them. Behind a pooling, last weights small beside the values they meet
    # took up to 19 times the estimated error: the tiles' unused slots hold window sums as large as the values, and
    # the zero weights that meet them carry their rounding too.
    rng = np.random.default_rng(2)
    if case == "stride_of_the_kernel":
        kernel = (16 * np.array([[[[1, -1], [-1, 1]]]])).astype(np.float32)
        fc_w = np.full((4, 2), 0.1171875, np.float32)
        shape, stride, pool = [1, 4, 4], 2, False
    else:
        kernel = (rng.normal(0, 1, (2, 1, 3, 3)) * 100).astype(np.float32)
        fc_w = (rng.normal(0, 1, (18, 3)) * 1e-6).astype(np.float32)
        shape, stride, pool = [1, 8, 8], 1, True
    nodes, inits = conv_square_bytes(kernel, stride, fc_w, pool)
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [model_bytes("cnn", nodes, ["N", *shape], ["N", fc_w.shape[1]], inits)],
               ["model.onnx"])
    k = kernel.shape[-1]
    tiled = [np.tile(np.sign(f[0]), (shape[1] // k + 1, shape[2] // k + 1))[: shape[1], : shape[2]] for f in kernel]
    x = np.array([t for f in tiled for t in (f, -f)])[:, None].astype(np.float64)
    x = np.concatenate([x, x])[:4]
    req = insecure_seal_requirements()
    req.set_fixed_num_slots(4096)
    req.set_fractional_part_precision(20, True)
    req.optimize_for_batch_size(4)
    profile = ulv.HeModel.compile(plain, req)
    assert profile is not None
    predicts_within_its_estimate(plain, profile, x, np.asarray(plain.predict([x])[0], dtype=np.float64))


# A balanced first layer: two 16 x 16 sign patterns of +-4/256 whose sums cancel, then a square, Gemm [[40, 40],
# [40, 40]] + [10, 10.5], a square and Gemm [0.01, -0.01]. Its values reach 4.2e5 only at the patterns' own corners.
_BALANCED = np.random.default_rng(5)
BALANCED_W = np.array([_BALANCED.permutation(np.repeat([-1.0, 1.0], 128)) for _ in range(2)]).reshape(2, 16, 16) / 64
BALANCED_REST = [(np.array([[40, 40], [40, 40]]), np.array([10, 10.5])), (np.array([[0.01], [-0.01]]), None)]


def _scalar_prefix(op, value, in_numpy):
    return [1, 16, 16], [helper.make_node(op, ["x", "c"], ["img"])], [numpy_helper.from_array(
        np.array(value, np.float32), "c")], in_numpy


# Each step an exporter writes between the input and the first layer: the input shape after the batch, the nodes
# taking x to the image img [batch, 1, 16, 16], their initialisers, and the same in numpy.
IMAGE_PREFIXES = {
    "none": ([1, 16, 16], [], [], lambda x: x),
    "reshape": ([256], [helper.make_node("Reshape", ["x", "shape"], ["img"])],
                [numpy_helper.from_array(np.array([-1, 1, 16, 16], np.int64), "shape")],
                lambda x: x.reshape(-1, 1, 16, 16)),
    "transpose": ([16, 16, 1], [helper.make_node("Transpose", ["x"], ["img"], perm=[0, 3, 1, 2])], [],
                  lambda x: x.transpose(0, 3, 1, 2)),
    "flatten": ([1, 16, 16], [helper.make_node("Flatten", ["x"], ["flat_x"]),
                              helper.make_node("Reshape", ["flat_x", "shape"], ["img"])],
                [numpy_helper.from_array(np.array([-1, 1, 16, 16], np.int64), "shape")], lambda x: x),
    "batch_norm": ([1, 16, 16], [helper.make_node("BatchNormalization", ["x", "g", "b", "m", "v"], ["img"])],
                   [numpy_helper.from_array(np.array([a], np.float32), n)
                    for a, n in ((1.5, "g"), (0.1, "b"), (0.2, "m"), (0.64, "v"))],
                   lambda x: 1.5 * (x - 0.2) / np.sqrt(0.64 + 1e-5) + 0.1),
    "mul": _scalar_prefix("Mul", 1.5, lambda x: 1.5 * x),
    "div": _scalar_prefix("Div", 2, lambda x: x / 2),
    "add": _scalar_prefix("Add", 0.25, lambda x: x + 0.25),
    "sub": _scalar_prefix("Sub", 0.25, lambda x: x - 0.25),
    "neg": ([1, 16, 16], [helper.make_node("Neg", ["x"], ["img"])], [], lambda x: -x),
    "identity": ([1, 16, 16], [helper.make_node("Identity", ["x"], ["img"])], [], lambda x: x),
}


def _ints(**values):
    return [numpy_helper.from_array(np.array(v, np.int64), n) for n, v in values.items()]


# Affine steps the walk once stopped at (the issue's reports): the same form as IMAGE_PREFIXES.
AFFINE_PREFIXES = {
    "slice": ([300], [helper.make_node("Slice", ["x", "st", "en", "ax"], ["flat_x"]),
                      helper.make_node("Reshape", ["flat_x", "shape"], ["img"])],
              _ints(st=[20], en=[276], ax=[1], shape=[-1, 1, 16, 16]), lambda x: x[:, 20:276].reshape(-1, 1, 16, 16)),
    "pool": ([1, 32, 32], [helper.make_node("AveragePool", ["x"], ["img"], kernel_shape=[2, 2], strides=[2, 2])], [],
             lambda x: x.reshape(-1, 1, 16, 2, 16, 2).mean(axis=(3, 5))),
    "concat": ([128], [helper.make_node("Concat", ["x", "x"], ["flat_x"], axis=1),
                       helper.make_node("Reshape", ["flat_x", "shape"], ["img"])], _ints(shape=[-1, 1, 16, 16]),
               lambda x: np.concatenate([x, x], 1).reshape(-1, 1, 16, 16)),
    "image_slice": ([1, 16, 20], [helper.make_node("Slice", ["x", "st", "en", "ax"], ["img"])],
                    _ints(st=[2], en=[18], ax=[3]), lambda x: x[..., 2:18]),
}


@functools.lru_cache(maxsize=None)
def balanced_network(prefix, kind, fixed_batch, tail=40, composed=False):
    """The balanced network behind a prefix, its first layer a Gemm, a MatMul or a Conv; its input shape; and the
    same network in numpy. The tail's first weights are tail instead of 40; composed folds a linear prefix into the
    first layer's weights (a layer over the whole input: the same function of it)."""
    shape, nodes, inits, image = {**IMAGE_PREFIXES, **AFFINE_PREFIXES}[prefix]
    nodes, inits = list(nodes), list(inits)
    if not nodes:
        nodes = [helper.make_node("Identity", ["x"], ["img"])] if prefix == "none" else nodes
    rest = [(BALANCED_REST[0][0] * tail / 40, BALANCED_REST[0][1]), *BALANCED_REST[1:]]
    first = BALANCED_W.reshape(2, 256).T
    if composed:
        n = int(np.prod(shape))
        first = image(np.eye(n).reshape(n, *shape)).reshape(n, 256) @ first
        nodes, inits, image = [helper.make_node("Identity", ["x"], ["img"])], [], lambda x: x
    filters = first.T.reshape(2, 1, *shape[-2:]) if composed else BALANCED_W[:, None]
    inits.append(numpy_helper.from_array(np.array(2, np.float32), "two"))
    if kind == "conv":
        inits.append(numpy_helper.from_array(filters.astype(np.float32), "w0"))
        nodes += [helper.make_node("Conv", ["img", "w0"], ["c0"], kernel_shape=list(filters.shape[-2:])),
                  helper.make_node("Flatten", ["c0"], ["l0"])]
    else:
        inits.append(numpy_helper.from_array(first.astype(np.float32), "w0"))
        nodes += [helper.make_node("Flatten", ["img"], ["flat"]),
                  helper.make_node("Gemm" if kind == "gemm" else "MatMul", ["flat", "w0"], ["l0"])]
    current = "l0"
    for i, (w, b) in enumerate(rest, 1):
        nodes.append(helper.make_node("Pow", [current, "two"], [f"s{i}"]))
        inits.append(numpy_helper.from_array(w.astype(np.float32), f"w{i}"))
        if b is not None:
            inits.append(numpy_helper.from_array(b.astype(np.float32), f"b{i}"))
        nodes.append(helper.make_node("Gemm", [f"s{i}", f"w{i}"] + ([f"b{i}"] if b is not None else []), [f"l{i}"]))
        current = f"l{i}"
    nodes[-1].output[0] = "y"
    batch = 1 if fixed_batch else "N"
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = fixed_batch
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [model_bytes("balanced", nodes, [batch, *shape], [batch, 1], inits)], ["model.onnx"])
    first = first.astype(np.float32).astype(np.float64) if composed else first

    def in_numpy(x):
        h = image(x).reshape(len(x), -1) @ first
        for w, b in rest:
            h = h**2 @ w + (0 if b is None else b)
        return h
    return plain, shape, in_numpy


@functools.lru_cache(maxsize=None)
def balanced_profile(prefix, kind, fixed_batch):
    """The profile of 8192 slots the balanced network gets on its layout (a fixed layout keeps the search short),
    or None where it is refused."""
    plain = balanced_network(prefix, kind, fixed_batch)[0]
    # A convolution's tile holds the image and a batch of 16: a free batch's 4 corners take one pass over the
    # filters' 256 offsets, not one each, and the estimate lies within 50 times what the corners measure (a
    # layout of one image per tile gave estimates 100 to 500 times it, loose enough to hide a blind walk). A
    # dense layer's tile of [1, 1, 16, 512, 1] took 4 to 5 GB behind a reshape or a transpose; [16, 1, 16, 32, 1]
    # takes 1.2 GB.
    req = insecure_seal_requirements([2, 1, 16, 16, 16] if kind == "conv" else [16, 1, 16, 32, 1])
    req.set_fixed_num_slots(8192)
    return ulv.HeModel.compile(plain, req)


def _first_layer_cases():
    """Four xdist groups of 5 to 7 minutes, each run in turn on one worker, so that no more than four cases of 1
    to 2.5 GB run at once: the convolutions of fixed batches (1.2 GB each, 8192 slots and 256 encrypted offsets
    of the filters, 2.5 GB behind a reshape), the dense layers behind a reshape, which moves the encrypted input's
    elements (1.4 GB and 80 s each), and the rest, by batch kind (the cases of a batch kind share the profiles
    of the network fed directly)."""
    for prefix in IMAGE_PREFIXES:
        for kind in ("gemm", "matmul", "conv"):
            for fixed_batch in (False, True):
                name = f"{prefix}-{kind}-{'fixed' if fixed_batch else 'free'}"
                group = ("first-layer-conv-fixed" if kind == "conv" and fixed_batch else
                         "first-layer-reshape" if prefix == "reshape" and kind != "conv" else
                         f"first-layer-rest-{'fixed' if fixed_batch else 'free'}")
                yield pytest.param(prefix, kind, fixed_batch, id=name, marks=pytest.mark.xdist_group(group))


@pytest.mark.parametrize("prefix, kind, fixed_batch", list(_first_layer_cases()))
def test_first_layer_behind_any_prefix_gets_its_corners(prefix, kind, fixed_batch):
    # A first convolution behind a Reshape or a BatchNormalization got no corners: the walk's growth was 70 where
    # values on the way reach 4.2e5, and the filters' corners came back up to 3.2 times the estimate off as
    # success. Every step between the input and the first layer that mixes values is composed into it: the walk
    # reads the composed layer's corners, and the network is refused or predicts them within its estimate.
    plain, shape, in_numpy = balanced_network(prefix, kind, fixed_batch)
    x = RNG.uniform(-1, 1, (2, *shape))
    np.testing.assert_allclose(plain.predict([x])[0] if not fixed_batch else
                               np.concatenate([plain.predict([r[None]])[0] for r in x]), in_numpy(x), rtol=1e-5)
    profile = balanced_profile(prefix, kind, fixed_batch)
    direct = balanced_profile("none", kind, fixed_batch)
    if profile is None:
        return
    # Steps that only move elements leave the walk's figures as they are fed directly.
    if direct is not None and prefix in ("reshape", "transpose", "flatten", "identity"):
        growth = [float(json.loads(p.to_string())["output_error_growth"]) for p in (direct, profile)]
        assert growth[0] == growth[1], growth
    # The corners, in the input's own layout: the signs of each filter as composed with the prefix, and negated.
    n = int(np.prod(shape))
    image = IMAGE_PREFIXES[prefix][3]
    composed = (image(np.eye(n).reshape(n, *shape)) - image(np.zeros((1, *shape)))).reshape(n, 256)
    corners = np.sign(composed @ BALANCED_W.reshape(2, 256).T).T
    x = np.concatenate([corners, -corners]).reshape(-1, *shape)
    expected = in_numpy(x)
    assert np.abs(expected).max() > 1
    he = ulv.HeModel.create_context(profile, allow_insecure=True)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    rows = [x[i:i + 1] for i in range(len(x))] if fixed_batch else [x]
    error = max(np.abs(predict_encrypted(model, he, r) - in_numpy(r)).max() for r in rows)
    assert error <= profile.get_estimated_output_error(), (error, profile.get_estimated_output_error())


def walk_growth(plain, kind=None):
    """The growth the walk reads for a network at 8192 slots (an image's first layer on the layouts of
    balanced_profile, which keep the search short)."""
    req = insecure_seal_requirements({"conv": [2, 1, 16, 16, 16], "gemm": [16, 1, 16, 32, 1]}.get(kind))
    req.set_fixed_num_slots(8192)
    return float(json.loads(ulv.HeModel.compile(plain, req).to_string())["output_error_growth"])


@pytest.mark.parametrize("prefix, kind", [("slice", "gemm"), ("pool", "gemm"), ("concat", "gemm"), ("pool", "conv"),
                                          ("image_slice", "conv"), ("130 outputs", "gemm"),
                                          ("520 outputs", "gemm")])
def test_first_layer_behind_the_reported_affine_steps_is_walked_as_its_composed_layer(prefix, kind):
    # The walk composed only the steps it listed: behind a Slice its growth was 57 where the same first layer fed
    # directly has 3000, behind an AveragePool 46 (the composed layer: 2900), behind Concat(x, x) 59 (360), a
    # convolution behind an AveragePool or a Slice 47 and 64 (11000), and the composed corners came back up to 6.5
    # times the estimate as success. A first Gemm of 130 outputs whose 128 widest the tail ignores had corners for
    # those 128 only: 110 where its two read outputs alone have 3000 (and 115 with 518 ignored outputs, past the
    # next cap of 512). Each network is walked at least as far as the same function written as one layer over its
    # input, within the samples' margin.
    if prefix.endswith(" outputs"):
        first = BALANCED_W.reshape(2, 256).T
        ignored = int(prefix.split()[0]) - 2
        wide = np.concatenate([np.random.default_rng(7).choice([-1.0, 1.0], (256, ignored)) / 32, first], axis=1)
        tail = [np.array([[40, 40], [40, 40]]), np.array([[0.01], [-0.01]])]
        networks = [plain_square_mlp([w, np.concatenate([np.zeros((len(w.T) - 2, 2)), tail[0]]), tail[1]],
                                     [np.zeros(len(w.T)), np.array([10, 10.5]), np.zeros(1)]) for w in (wide, first)]
        behind, composed = (walk_growth(n) for n in networks)
    else:
        behind = walk_growth(balanced_network(prefix, kind, False)[0], kind)
        flat = len(AFFINE_PREFIXES[prefix][0]) == 1
        composed = walk_growth(balanced_network(prefix, kind, False, composed=True)[0], None if flat else kind)
    assert behind >= composed / 1.25, (behind, composed)


def tiled_convolution(side, fixed_batch=False):
    """x [N, 1, side, side] -> Conv (2 balanced 6 x 6 filters of +-1/4, stride 6) -> square -> Flatten -> Gemm
    (4 / outputs each) -> square -> Gemm [0.01, -0.01]: its values go far only where the filters' signs tile the
    image (52 times the uniform draws' 0.5)."""
    rng = np.random.default_rng(5)
    w = np.array([rng.permutation(np.repeat([-1.0, 1.0], 18)) for _ in range(2)]).reshape(2, 1, 6, 6) / 4
    outputs = 2 * (side // 6) ** 2
    inits = [numpy_helper.from_array(a.astype(np.float32), n) for n, a in
             (("cw", w), ("two", np.array(2)), ("w1", np.full((outputs, 2), 4 / outputs)), ("b1", np.array([1, 1.5])),
              ("w2", np.array([[0.01], [-0.01]])))]
    nodes = [helper.make_node("Conv", ["x", "cw"], ["c"], kernel_shape=[6, 6], strides=[6, 6]),
             helper.make_node("Pow", ["c", "two"], ["s"]), helper.make_node("Flatten", ["s"], ["f"]),
             helper.make_node("Gemm", ["f", "w1", "b1"], ["g"]), helper.make_node("Pow", ["g", "two"], ["s2"]),
             helper.make_node("Gemm", ["s2", "w2"], ["y"])]
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = fixed_batch
    plain = ulv.NeuralNetPlain()
    batch = 1 if fixed_batch else "N"
    plain.init(hp, [model_bytes("tiled", nodes, [batch, 1, side, side], [batch, 1], inits)], ["model.onnx"])
    return plain


@functools.lru_cache(maxsize=None)
def tiled_growth(side, fixed_batch):
    req = insecure_seal_requirements([4, 2048, 1])
    req.set_fixed_num_slots(8192)
    return float(json.loads(ulv.HeModel.compile(tiled_convolution(side, fixed_batch), req).to_string())
                 ["output_error_growth"])


@pytest.mark.parametrize("fixed_batch", [False, True])
def test_convolution_on_an_input_too_wide_to_compose_keeps_its_tiled_corners(fixed_batch):
    # The composed map is read for inputs of up to 4096 elements; a first convolution directly on a 66 x 66 image
    # got no corners at all: the walk's growth fell from 730 (a 60 x 60 image, read) to 1.1, and a 72 x 72 image
    # with 8 x 8 filters came back 9 times its estimate on SEAL_CKKS as success. Its filters' signs tiled over the
    # image are corners again, and the wide image is walked as far as the narrow one.
    assert tiled_growth(66, fixed_batch) >= tiled_growth(60, False) / 1.25


def test_model_outputs_print_without_raising_and_their_repr_shows_no_value():
    profile, he, model = compiled_dense()
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [np.full((4, 5), 0.7)])
    model.predict(res, data)
    output = "%.3g" % (0.7 * DENSE_W.sum(0) + DENSE_B)[0]
    assert output in str(res)
    server = ulv.load_he_context(he.save_to_buffer())
    copies = [ulv.load_encrypted_data(server, res.save_to_buffer()), ulv.load_he_model(server, model.save_to_buffer())]
    for o in [res, res.get_batch(0), model] + copies:
        assert output not in repr(o)
        for v in range(5):
            assert o.to_string(ulv.Verbosity(v)) is not None


def first_conv_bytes(batch, size, kernel, stride, filters, seed):
    """x [batch, 1, size, size] -> Conv (filters kernel x kernel, the stride given) -> square -> Flatten -> Gemm
    (-> 3), and the same network in numpy."""
    rng = np.random.default_rng(seed)
    cw = rng.uniform(-0.5, 0.5, (filters, 1, kernel, kernel)).astype(np.float32)
    cb = rng.uniform(-0.2, 0.2, filters).astype(np.float32)
    out = (size - kernel) // stride + 1
    fw = rng.uniform(-0.5, 0.5, (filters * out * out, 3)).astype(np.float32)
    fb = rng.uniform(-0.2, 0.2, 3).astype(np.float32)
    inits = [numpy_helper.from_array(a, n) for a, n in ((cw, "cw"), (cb, "cb"), (fw, "fw"), (fb, "fb"))]
    inits.append(numpy_helper.from_array(np.array(2, dtype=np.float32), "two"))
    nodes = [helper.make_node("Conv", ["x", "cw", "cb"], ["c"], name="conv", kernel_shape=[kernel] * 2,
                              strides=[stride] * 2),
             helper.make_node("Pow", ["c", "two"], ["s"], name="sq"),
             helper.make_node("Flatten", ["s"], ["f"], name="flat"),
             helper.make_node("Gemm", ["f", "fw", "fb"], ["y"], name="fc")]

    def in_numpy(x):
        windows = np.stack([np.stack([x[:, 0, r:r + kernel, c:c + kernel] for c in range(0, out * stride, stride)], 1)
                            for r in range(0, out * stride, stride)], 1)  # [n, row, col, kernel, kernel]
        conv = np.einsum("nrcij,fij->nfrc", windows, cw[:, 0].astype(np.float64)) + cb[None, :, None, None]
        return (conv**2).reshape(len(x), -1) @ fw.astype(np.float64) + fb
    return model_bytes("first_conv", nodes, [batch, 1, size, size], [batch, 3], inits), in_numpy


def conv_layouts(slots, batch_tiles):
    """The tile layouts a first convolution's modes take at that many slots, whose last (batch) tile size is one
    given: every three-dimensional one (image-to-column: window, columns, batch), and five-dimensional ones
    (channels, rows, columns, filters, batch) of rows and columns tiles 1, 2 and 8."""
    res = []
    for b in batch_tiles:
        res += [[2**e, slots // b // 2**e, b] for e in range((slots // b).bit_length())]
        res += [[1, r, c, slots // b // (r * c), b] for r in (1, 2, 8) for c in (1, 2, 8)]
    return res


@pytest.mark.parametrize("size, kernel, stride, filters", [(8, 5, 3, 4), (8, 4, 2, 4), (16, 4, 4, 2)])
def test_every_convolution_layout_the_optimiser_can_pick_is_one_its_encoder_fills(size, kernel, stride, filters):
    # Digits-sized CNNs exported with a batch of 1 (torch's default) and the model's fixed batch: compile picked the
    # image-to-column mode, and the model's own encoder then laid the image out by the columns' sizes ("Trying to
    # map a tensor with 64 elements to a tensor with 400 elements"; a 16x16 image: 256 to 512) where a free batch
    # predicted. And windows wider than their stride over rows or columns one to a tile (5x5 of stride 3 over 8x8,
    # in a five-dimensional layout) predicted wrong numbers as success: those layouts are refused. Every layout
    # compile takes, on a fixed and on a free batch, encodes, predicts and decrypts to the network in numpy.
    rng = np.random.default_rng(size + kernel)
    modes = set()
    for fixed in (True, False):
        hp = ulv.PlainModelHyperParams()
        hp.model_specified_fixed_batch_size = fixed
        onnx_bytes, in_numpy = first_conv_bytes(1 if fixed else "N", size, kernel, stride, filters, seed=kernel)
        plain = ulv.NeuralNetPlain()
        plain.init(hp, [onnx_bytes], ["model.onnx"])
        for layout in conv_layouts(512, [1] if fixed else [1, 2, 512]):
            if len(layout) == 5 and layout[-1] == 512:
                continue
            profile = ulv.HeModel.compile(plain, insecure_seal_requirements(layout))
            if profile is None:
                continue
            mode = json.loads(profile.to_string())["mode_name"]
            modes.add((fixed, mode, layout[0] == layout[1] == 1))
            he = ulv.HeModel.create_context(profile)
            model = plain.get_empty_he_model(he)
            model.encode_encrypt(plain, profile)
            x = rng.uniform(-1, 1, (1 if fixed else 3, 1, size, size))
            np.testing.assert_allclose(predict_encrypted(model, he, x), in_numpy(x), atol=1e-6,
                                       err_msg=f"{layout} {mode} fixed={fixed}")
    # Both batch kinds took image-to-column layouts of columns and a five-dimensional mode; the free batch also
    # took the batch packing.
    assert {(True, "conv_image_to_col", False), (False, "conv_image_to_col", False),
            (False, "conv_image_to_col", True)} <= modes, modes
    assert {fixed for fixed, mode, _ in modes if mode.endswith("_5D")} == {True, False}, modes


BRANCH_W = RNG.uniform(-1, 1, (4, 3)).astype(np.float32)
BRANCH_V = RNG.uniform(-1, 1, (4, 3)).astype(np.float32)
BRANCH_B = RNG.uniform(-0.5, 0.5, 3).astype(np.float32)
W64, V64, B64 = (a.astype(np.float64) for a in (BRANCH_W, BRANCH_V, BRANCH_B))


def matmul(a, b, out):
    return helper.make_node("MatMul", [a, b], [out], name="mm_" + out)


def node(op, inputs, out, **attributes):
    return helper.make_node(op, inputs, [out], name=op.lower() + "_" + out, **attributes)


# export: (nodes over x [N, 4] (x [N, 4, 1] for weights on the left) ending in y [N, 3], extra initializers, the
# network in numpy)
DENSE_EXPORTS = {
    "MatMul then Add": ([matmul("x", "w", "m"), node("Add", ["m", "b"], "y")], {}, lambda x: x @ W64 + B64),
    "Add of the bias first": ([matmul("x", "w", "m"), node("Add", ["b", "m"], "y")], {}, lambda x: x @ W64 + B64),
    "MatMul then Sub": ([matmul("x", "w", "m"), node("Sub", ["m", "b"], "y")], {}, lambda x: x @ W64 - B64),
    "bias of shape [1, n]": ([matmul("x", "w", "m"), node("Add", ["m", "b_row"], "y")],
                             {"b_row": BRANCH_B[None]}, lambda x: x @ W64 + B64),
    "Gemm bias of shape [1, n]": ([node("Gemm", ["x", "w", "b_row"], "y")], {"b_row": BRANCH_B[None]},
                                  lambda x: x @ W64 + B64),
    "Gemm bias of one value": ([node("Gemm", ["x", "w", "b_one"], "y", beta=2.0)],
                               {"b_one": BRANCH_B[:1, None]}, lambda x: x @ W64 + 2 * B64[0]),
    "Gemm transB alpha beta": ([node("Gemm", ["x", "w_t", "b"], "y", transB=1, alpha=0.5, beta=2.0)],
                               {"w_t": np.ascontiguousarray(BRANCH_W.T)}, lambda x: 0.5 * x @ W64 + 2 * B64),
    "MatMul plus MatMul": ([matmul("x", "w", "m"), matmul("x", "v", "n"), node("Add", ["m", "n"], "y")], {},
                           lambda x: x @ W64 + x @ V64),
    "MatMul plus Gemm": ([matmul("x", "w", "m"), node("Gemm", ["x", "v", "b"], "g"), node("Add", ["m", "g"], "y")],
                         {}, lambda x: x @ W64 + x @ V64 + B64),
    "Gemm plus MatMul": ([node("Gemm", ["x", "v", "b"], "g"), matmul("x", "w", "m"), node("Add", ["g", "m"], "y")],
                         {}, lambda x: x @ W64 + x @ V64 + B64),
    "Gemm plus Gemm": ([node("Gemm", ["x", "w", "b"], "g"), node("Gemm", ["x", "v", "b"], "h"),
                        node("Add", ["g", "h"], "y")], {}, lambda x: x @ W64 + x @ V64 + 2 * B64),
    "MatMul plus MatMul, then the bias": ([matmul("x", "w", "m"), matmul("x", "v", "n"), node("Add", ["m", "n"], "s"),
                                          node("Add", ["s", "b"], "y")], {}, lambda x: x @ W64 + x @ V64 + B64),
    "weights on the left, then Squeeze": ([matmul("w_t", "x", "m"), node("Add", ["m", "b_col"], "s"),
                                           node("Squeeze", ["s", "last"], "y")],
                                          {"w_t": np.ascontiguousarray(BRANCH_W.T), "b_col": BRANCH_B[:, None],
                                           "last": np.array([2], dtype=np.int64)},
                                          lambda x: x[:, :, 0] @ W64 + B64),
    "bias made by a later Constant": ([matmul("x", "w", "m"),
                                       helper.make_node("Constant", [], ["c"], name="const",
                                                        value=numpy_helper.from_array(BRANCH_B, "c")),
                                       node("Add", ["m", "c"], "y")], {}, lambda x: x @ W64 + B64),
    # Constants computed from constants are folded once at import, for every layer that reads them: a Gemm looked
    # its bias and weights up among the initializers only, and operators on two constant tensors were refused.
    "Gemm bias computed from constants": ([node("Mul", ["b", "two"], "b2"), node("Gemm", ["x", "w", "b2"], "y")],
                                          {"two": np.array(2, np.float32)}, lambda x: x @ W64 + 2 * B64),
    "Gemm bias by a Constant node": ([helper.make_node("Constant", [], ["c"], name="const",
                                                       value=numpy_helper.from_array(BRANCH_B, "c")),
                                      node("Gemm", ["x", "w", "c"], "y")], {}, lambda x: x @ W64 + B64),
    "Gemm weights by a Constant node": ([helper.make_node("Constant", [], ["c"], name="const",
                                                          value=numpy_helper.from_array(BRANCH_W, "c")),
                                         node("Gemm", ["x", "c", "b"], "y")], {}, lambda x: x @ W64 + B64),
    "MatMul then Sub of a negated bias": ([node("Neg", ["b"], "nb"), matmul("x", "w", "m"), node("Sub", ["m", "nb"], "y")],
                                          {}, lambda x: x @ W64 + B64),
    "MatMul of weights computed from constants": ([node("Add", ["w", "v"], "wv"), node("Div", ["wv", "two"], "h"),
                                                   matmul("x", "h", "y")], {"two": np.array(2, np.float32)},
                                                  lambda x: x @ ((W64 + V64) / 2)),
    # A layer reading one layer twice was refused as a circuit whose links mismatch ("Node 1 inputs mismatches
    # graph").
    "Concat of the input with itself": ([node("Concat", ["x", "x"], "c", axis=1), node("Gemm", ["c", "wv", "b"], "y")],
                                        {"wv": np.vstack([BRANCH_W, BRANCH_V])}, lambda x: x @ W64 + x @ V64 + B64),
}


@pytest.mark.parametrize("export", list(DENSE_EXPORTS))
def test_dense_exports_import_and_predict_what_they_compute(export):
    # A MatMul took the other operand of the Add reading it as its bias whatever it was: MatMul(x, W1) + MatMul(x, V)
    # and x @ W + Gemm(x) failed to import ("No tensor exists under the name n"). Only a constant known by then is a
    # bias; a later layer's output is summed with it element-wise. Every export of a dense layer predicts what numpy
    # computes, in the clear and under encryption.
    nodes, extra, in_numpy = DENSE_EXPORTS[export]
    inits = [numpy_helper.from_array(a, n) for n, a in
             {"w": BRANCH_W, "v": BRANCH_V, "b": BRANCH_B, **extra}.items()]
    shape = [4, 1] if "b_col" in extra else [4]  # the weights on the left take columns
    predicts_in_the_clear_and_encrypted(model_bytes("dense", nodes, ["N", *shape], ["N", 3], inits),
                                        RNG.uniform(-1, 1, (4, *shape)), in_numpy)


@pytest.mark.parametrize("export", ["Gemm", "MatMul then Add"])
def test_bias_per_row_is_taken_for_a_fixed_batch_and_refused_alike_for_a_free_one(export):
    # A Gemm bias of shape [batch, n] was refused where MatMul + Add of the same constant computed. Both now add it
    # element-wise: a batch the model fixes takes it, a free batch refuses it naming the node and its constant.
    rows = RNG.uniform(-0.5, 0.5, (2, 3)).astype(np.float32)
    inits = [numpy_helper.from_array(BRANCH_W, "w"), numpy_helper.from_array(rows, "b")]
    nodes = ([node("Gemm", ["x", "w", "b"], "y", beta=2.0)] if export == "Gemm" else
             [matmul("x", "w", "m"), node("Mul", ["b", "two"], "b2"), node("Add", ["m", "b2"], "y")])
    inits.append(numpy_helper.from_array(np.array(2, np.float32), "two"))
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = True
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [model_bytes("dense", nodes, [2, 4], [2, 3], inits)], ["model.onnx"])
    x = RNG.uniform(-1, 1, (2, 4))
    expected = x @ W64 + 2 * rows
    np.testing.assert_allclose(plain.predict([x])[0], expected, atol=1e-5)
    profile = ulv.HeModel.compile(plain, insecure_seal_requirements())
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    np.testing.assert_allclose(predict_encrypted(model, he, x), expected, atol=1e-4)
    with pytest.raises(ValueError, match=r"(Gemm node gemm_y: its bias b|Add node add_y: its constant b2) of shape "
                       r"\[2,3\] holds 2 rows against .* of shape \[batch,3\], one for each sample of a batch whose "
                       r"size is left free. Give it one row \(shape \[3\]\), or fix the batch size in the model"):
        ulv.NeuralNetPlain().init(ulv.PlainModelHyperParams(), [model_bytes("dense", nodes, ["N", 4], ["N", 3], inits)],
                                  ["model.onnx"])


TOKENS, TOKEN_H = 4, 8
TOKEN_W = RNG.uniform(-0.5, 0.5, (TOKEN_H, TOKEN_H)).astype(np.float32)
TOKEN_OUT = RNG.uniform(-0.3, 0.3, (TOKENS * TOKEN_H, 3)).astype(np.float32)


@pytest.mark.parametrize("export, fixed_batch", [("Flatten", False), ("Flatten", True), ("MatMul then Flatten", True),
                                                 ("MatMul then Reshape", True), ("MatMul then Reshape", False)])
def test_tokens_flattened_into_a_dense_layer_predict_on_real_encryption(export, fixed_batch):
    # Flatten took 4-D inputs only, and a dense layer behind tokens reshaped to one row found its units' place taken
    # by the fixed batch: every layout failed an internal range check, and compile gave no profile.
    inits = [numpy_helper.from_array(TOKEN_W, "wt"), numpy_helper.from_array(TOKEN_OUT, "wo"),
             numpy_helper.from_array(np.array([1 if fixed_batch else 0, -1], np.int64), "rows")]
    nodes = [] if export == "Flatten" else [matmul("x", "wt", "m")]
    flat_in = "x" if export == "Flatten" else "m"
    nodes.append(node("Reshape", [flat_in, "rows"], "f") if export.endswith("Reshape") else node("Flatten", [flat_in], "f"))
    nodes.append(node("Gemm", ["f", "wo"], "y"))
    batch = 1 if fixed_batch else "N"
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = fixed_batch
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [model_bytes("tokens", nodes, [batch, TOKENS, TOKEN_H], [batch, 3], inits)], ["model.onnx"])
    x = RNG.uniform(-1, 1, (1 if fixed_batch else 4, TOKENS, TOKEN_H))
    tokens = x if export == "Flatten" else x @ TOKEN_W.astype(np.float64)
    expected = tokens.reshape(len(x), -1) @ TOKEN_OUT
    np.testing.assert_allclose(plain.predict([x])[0], expected, atol=1e-5)
    profile = ulv.HeModel.compile(plain, insecure_seal_requirements() if fixed_batch else seal_requirements())
    assert profile is not None
    for p in (mockup_of(profile), profile):
        he = ulv.HeModel.create_context(p)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, p)
        np.testing.assert_allclose(predict_encrypted(model, he, x), expected, atol=1e-4)


# case: (nodes over x, the input shape, extra initializers, the refusal)
IMPORT_REFUSALS = {
    "Flatten merging the free batch": ([helper.make_node("Flatten", ["x"], ["y"], axis=0)], ["N", 1, 4, 4], {},
                                       r"Flatten node \(unnamed, output y\) flattens its input of shape \[batch,1,4,4\] "
                                       r"at axis 0, which moves values between the samples of the batch"),
    "Flatten past a dim of the free batch": ([node("Flatten", ["x"], "y", axis=2)], ["N", 2, 4], {},
                                             r"Flatten node flatten_y flattens its input of shape \[batch,2,4\] at axis "
                                             r"2, .*fix the batch size in the model"),
    "Reshape into an empty tensor": ([node("Reshape", ["x", "s"], "y", allowzero=1)], ["N", 4],
                                     {"s": np.array([-1, 0], np.int64)},
                                     r"Reshape node reshape_y reshapes into \[-1,0\] with allowzero set, an empty "
                                     r"tensor"),
    "Gemm weights computed from the input": ([node("Mul", ["x", "x"], "t"), node("Gemm", ["x", "t"], "y")],
                                             ["N", 4], {}, r"Gemm node gemm_y: input 1 \(t, the layer's weights\) is "
                                             r"computed from the network's input, while a layer's weights must be "
                                             r"constant"),
    "the symbolic batch size computed with": ([node("Shape", ["x"], "dims"), node("Gather", ["dims", "zero"], "n"),
                                               node("Mul", ["n", "two"], "n2"), node("Unsqueeze", ["n2", "axes"], "n3"),
                                               node("Concat", ["n3", "rest"], "target", axis=0),
                                               node("Reshape", ["x", "target"], "y")], ["N", 4],
                                              {"zero": np.array(0, np.int64), "two": np.array(2, np.int64),
                                               "axes": np.array([0], np.int64), "rest": np.array([-1], np.int64)},
                                              r"Mul node mul_n2 computes with n, which holds the batch size the model "
                                              r"input leaves symbolic: .*Only a Reshape may take it, as the first "
                                              r"entry of its shape"),
    "the symbolic batch size past the first entry of a shape": (
        [node("Shape", ["x"], "dims"), node("Concat", ["rest", "dims"], "target", axis=0),
         node("Reshape", ["x", "target"], "y")], ["N", 4], {"rest": np.array([-1], np.int64)},
        r"Reshape node reshape_y \(at place 1 of its shape\) computes with target, which holds the batch size"),
    "Gemm bias of another width": ([node("Gemm", ["x", "w", "b5"], "y")], ["N", 4],
                                   {"b5": np.zeros(5, np.float32)},
                                   r"Gemm node gemm_y: its bias of shape \[5\] does not broadcast to rows of 3 values"),
    # Sizes whose product passes 64 bits wrapped to 0 and stopped the process with a division by it.
    "Reshape zeros beside sizes past 64 bits": ([node("Reshape", ["x", "s"], "y")], ["N", 4],
                                                {"s": np.array([0, 65536, 65536, 65536, 65536, -1], np.int64)},
                                                r"Reshape node reshape_y reshapes into \[0,65536,65536,65536,65536,-1\]"
                                                r" each sample of 4 values: no size for its -1 fits"),
    "Reshape -1 beside sizes past 64 bits": ([node("Reshape", ["x", "s"], "y")], [2, 4],
                                             {"s": np.array([65536, 65536, 65536, 65536, -1], np.int64)},
                                             r"Cannot reshape into shape \[65536,65536,65536,65536,-1\]: its sizes hold "
                                             r"more slots than any input has"),
    # A second write of a name kept its first value for every reader: the bias stayed w's initializer, unscaled.
    "a name written twice": ([node("Mul", ["b", "two"], "b"), node("Gemm", ["x", "w", "b"], "y")], ["N", 4],
                             {"b": np.ones(3, np.float32), "two": np.array(2, np.float32)},
                             r"Mul node mul_b writes b, a name the graph already holds: each name is written once"),
    # Each constant computed at import was bounded alone, not their total: node after node, a file of a few bytes
    # took all the memory.
    # (With a machine of 16 MiB: the constants computed at import may take 2 MiB.)
    "constants computed at import past their bound in all": (
        [node("Expand", ["one", "s1"], "e1"), node("Expand", ["one", "s2"], "e2"), node("Gemm", ["x", "w"], "y")],
        ["N", 4], {"one": np.ones((1, 1), np.float32), "s1": np.array([1, 1 << 17], np.int64),
                   "s2": np.array([1, (1 << 17) + 1], np.int64)},
        r"Expand node expand_e2: its result of 131073 values \(1 MiB\) would bring the constants computed at import "
        r"to 2 MiB, past their bound of 2 MiB \(an eighth of this machine's memory"),
    # Internal texts reached the user: a per-row bias on a free batch named neither the Gemm nor its bias, a division
    # by a constant vector named a data item, and the rest an assertion or a tensor operator's shapes.
    "a Gemm bias per row of a free batch": (
        [node("Gemm", ["x", "w", "rows"], "y")], ["N", 4], {"rows": np.ones((2, 3), np.float32)},
        r"Gemm node gemm_y: its bias rows of shape \[2,3\] holds 2 rows against the product of its input and weights "
        r"of shape \[batch,3\]"),
    "(x - mean) / std": ([node("Sub", ["x", "mean"], "c"), node("Div", ["c", "std"], "y")], ["N", 4],
                         {"mean": np.ones(4, np.float32), "std": np.full(4, 2, np.float32)},
                         r"Div node div_y divides c by std, a constant of shape \[4\]: a division is by a single value "
                         r"of shape \[\] only. Multiply by the reciprocal instead: a Mul by a constant holding "
                         r"1 / std, or by Reciprocal\(std\), imports"),
    "Gather of index 0.5": ([node("Gather", ["w", "half"], "g"), node("Mul", ["x", "g"], "y")], ["N", 3],
                            {"half": np.array(0.5, np.float32)},
                            r"Gather node gather_g gathers index 0.5 of half along dimension 0 of w, of size 4: "
                            r"indices are whole numbers in \[-4, 4\)"),
    "an input past what a tensor holds": (
        [node("Flatten", ["x"], "f"), node("Mul", ["f", "two"], "y")], ["N", 65536, 65536, 6],
        {"two": np.array(2, np.float32)},
        r"The NN input x of shape \[batch,65536,65536,6\] holds 2.577e\+10 values per sample, more than a tensor "
        r"holds \(2147483647\)"),
    "a bias of another width after MatMul": ([node("MatMul", ["x", "w"], "m"), node("Add", ["m", "b5"], "y")],
                                             ["N", 4], {"b5": np.zeros((1, 5), np.float32)},
                                             r"Add node add_y: its constant b5 of shape \[1,5\] does not broadcast to "
                                             r"its input m of shape \[batch,3\]: its dimension 1 holds 5 where the "
                                             r"input's holds 3"),
    "a convolution bias of another size": ([node("Reshape", ["x", "img"], "i"), node("Conv", ["i", "f", "cb"], "y",
                                                                                    kernel_shape=[1, 1])],
                                           ["N", 4], {"img": np.array([-1, 1, 2, 2], np.int64),
                                                      "f": np.ones((2, 1, 1, 1), np.float32),
                                                      "cb": np.ones(3, np.float32)},
                                           r"Conv node conv_y: its bias cb of shape \[3\] holds 3 values for its 2 "
                                           r"filters"),
    # A window larger than its padded input, or pads past the int range, were taken at import and refused at the
    # first prediction with the tensor library's texts ("basic_extents", "negative dimension size").
    "a pooling window larger than its input": ([node("Reshape", ["x", "img"], "i"),
                                                node("AveragePool", ["i"], "y", kernel_shape=[3, 3])],
                                               ["N", 4], {"img": np.array([-1, 1, 2, 2], np.int64)},
                                               r"AveragePool node averagepool_y: .*window of 3 rows does not fit its "
                                               r"input's 2 rows padded to 2"),
    "a convolution padded past the int range": ([node("Reshape", ["x", "img"], "i"),
                                                 node("Conv", ["i", "f"], "y", kernel_shape=[1, 1],
                                                      pads=[1 << 30] * 4)],
                                                ["N", 4], {"img": np.array([-1, 1, 2, 2], np.int64),
                                                           "f": np.ones((1, 1, 1, 1), np.float32)},
                                                r"Conv node conv_y: .*window of 1 rows does not fit its input's 2 rows "
                                                r"padded to 2147483650 \(a window larger than the padded input, or an "
                                                r"output of more than 2147483647 rows\)"),
}


@pytest.mark.parametrize("case", list(IMPORT_REFUSALS))
def test_what_cannot_be_imported_is_refused_naming_the_node_and_the_remedy(case, monkeypatch):
    monkeypatch.setenv("ULVARIX_MACHINE_MEMORY", str(1 << 24))
    nodes, shape, extra, message = IMPORT_REFUSALS[case]
    inits = [numpy_helper.from_array(a, n) for n, a in {"w": BRANCH_W, **extra}.items()]
    graph = helper.make_graph(nodes, "refused", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    onnx_bytes = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)]).SerializeToString()
    with pytest.raises(ValueError, match=message):
        ulv.NeuralNetPlain().init(ulv.PlainModelHyperParams(), [onnx_bytes], ["model.onnx"])


NORM_MEAN = RNG.uniform(-0.5, 0.5, 4).astype(np.float32)
NORM_STD = RNG.uniform(0.5, 2, 4).astype(np.float32)


def constant_node(name, value):
    return helper.make_node("Constant", [], [name], name="const_" + name, value=numpy_helper.from_array(value, name))


@pytest.mark.parametrize("exporter", ["initializers", "Constant nodes"])
@pytest.mark.parametrize("remedy", ["Mul by 1 / std", "Mul by Reciprocal(std)"])
def test_a_division_by_a_vector_is_refused_and_the_remedy_it_names_predicts_on_real_encryption(exporter, remedy):
    # torch's (x - mean) / std inside a model divides by a constant vector, which the importer refuses naming the
    # Mul by its reciprocal: that remedy imports and computes what numpy does, with the constants as initializers
    # (one exporter) or Constant nodes (the other).
    inv = (1 / NORM_STD).astype(np.float32)
    consts = {"mean": NORM_MEAN, "std": NORM_STD, "inv": inv}
    nodes = [constant_node(n, v) for n, v in consts.items()] if exporter == "Constant nodes" else []
    inits = [] if nodes else [numpy_helper.from_array(v, n) for n, v in consts.items()]
    nodes.append(node("Sub", ["x", "mean"], "c"))
    inits += [numpy_helper.from_array(BRANCH_W, "w"), numpy_helper.from_array(BRANCH_B, "b")]
    divided = nodes + [node("Div", ["c", "std"], "n"), node("Gemm", ["n", "w", "b"], "y")]
    with pytest.raises(ValueError, match=r"Div node div_n divides c by std, a constant of shape \[4\]: .* a Mul by a "
                       r"constant holding 1 / std, or by Reciprocal\(std\), imports"):
        ulv.NeuralNetPlain().init(ulv.PlainModelHyperParams(),
                                  [model_bytes("norm", divided, ["N", 4], ["N", 3], inits)], ["model.onnx"])
    if remedy == "Mul by 1 / std":
        nodes.append(node("Mul", ["c", "inv"], "n"))
    else:
        nodes += [node("Reciprocal", ["std"], "r"), node("Mul", ["c", "r"], "n")]
    nodes.append(node("Gemm", ["n", "w", "b"], "y"))
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [model_bytes("norm", nodes, ["N", 4], ["N", 3], inits)], ["model.onnx"])
    x = RNG.uniform(-1, 1, (4, 4))
    expected = (x - NORM_MEAN) / NORM_STD.astype(np.float64) @ W64 + B64
    np.testing.assert_allclose(plain.predict([x])[0], expected, atol=1e-5)
    if exporter == "initializers" and remedy == "Mul by 1 / std":
        profile = ulv.HeModel.compile(plain, insecure_seal_requirements())
        he = ulv.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        np.testing.assert_allclose(predict_encrypted(model, he, x), expected,
                                   atol=max(profile.get_estimated_output_error(), 1e-6))


def test_folds_are_bounded_by_bytes_before_they_are_computed(monkeypatch):
    # A file of 66 KB holding eight folds of Mul([8192, 1], [1, 8192]) reached 5.2 GB resident and ran 12.6 s
    # before the cap of 2^28 values refused it. Each fold's result (512 MiB) is known from the shapes: on a machine
    # of 1 GiB (whose constants computed at import may take an eighth), the first is refused before it is computed.
    monkeypatch.setenv("ULVARIX_MACHINE_MEMORY", str(1 << 30))
    nodes = [helper.make_node("Mul", ["col", "row"], ["big%d" % k], name="fold%d" % k) for k in range(8)]
    nodes.append(node("Gemm", ["x", "w"], "y"))
    inits = [numpy_helper.from_array(np.ones((8192, 1), np.float32), "col"),
             numpy_helper.from_array(np.ones((1, 8192), np.float32), "row"), numpy_helper.from_array(BRANCH_W, "w")]
    onnx_bytes = model_bytes("folds", nodes, ["N", 4], ["N", 3], inits)
    assert len(onnx_bytes) < 70_000
    with pytest.raises(ValueError, match=r"Mul node fold0: its result of 67108864 values \(512 MiB\) would bring the "
                       r"constants computed at import to 512 MiB, past their bound of 128 MiB"):
        ulv.NeuralNetPlain().init(ulv.PlainModelHyperParams(), [onnx_bytes], ["model.onnx"])


@pytest.mark.parametrize("ending", ["Concat(h, h, axis=0)", "Flatten(axis=0)"])
def test_circuit_optimization_compile_gives_only_profiles_the_model_init_takes(ending):
    # A fixed batch of 16 ending in a layer that moves the batch: compile with circuit optimization gave a profile
    # whose tile layout spread the batch over two tiles, which the model's init then refused. Compile now applies
    # init's rule to every layout it weighs: the profile it gives initialises and predicts right.
    last = (node("Concat", ["h", "h"], "y", axis=0) if ending.startswith("Concat")
            else node("Flatten", ["h"], "y", axis=0))
    nodes = [node("Gemm", ["x", "w", "b"], "h"), last]
    inits = [numpy_helper.from_array(BRANCH_W, "w"), numpy_helper.from_array(BRANCH_B, "b")]
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = True
    plain = ulv.NeuralNetPlain()
    out = [32, 3] if ending.startswith("Concat") else [1, 48]
    plain.init(hp, [model_bytes("ends", nodes, [16, 4], out, inits)], ["model.onnx"])
    x = RNG.uniform(-1, 1, (16, 4))
    h = x @ W64 + B64
    expected = np.concatenate([h, h]) if ending.startswith("Concat") else h.reshape(1, -1)
    np.testing.assert_allclose(plain.predict([x])[0], expected, atol=1e-5)
    req = insecure_seal_requirements()
    req.set_circuit_optimization(True, "heft", 2)
    profile = ulv.HeModel.compile(plain, req)
    assert profile is not None
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    np.testing.assert_allclose(predict_encrypted(model, he, x), expected,
                               atol=max(profile.get_estimated_output_error(), 1e-6))


@pytest.mark.parametrize("road", ["encode", "encode_encrypt"])
def test_a_batch_the_model_fixes_refuses_other_rows_naming_the_batch_and_the_rows(road):
    # A model fixed at a batch of 3 given 4 rows said "encode a tensor with shape [4,1,1]". Whole batches of 3
    # (6 rows: two batches) are taken and predict right, on the model's encoded and encrypted roads alike.
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = True
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [model_bytes("fixed", [node("Gemm", ["x", "w", "b"], "y")], [3, 4], [3, 3],
                                [numpy_helper.from_array(BRANCH_W, "w"), numpy_helper.from_array(BRANCH_B, "b")])],
               ["model.onnx"])
    req = insecure_seal_requirements()
    req.set_model_encrypted(road == "encode_encrypt")
    profile = ulv.HeModel.compile(plain, req)
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    getattr(model, road)(plain, profile)
    encoder = model.create_model_io_encoder()
    for rows in (4, 2, 7):
        with pytest.raises(ValueError, match=r"^The model was compiled for a batch of 3 rows \(the batch size the "
                           r"model fixes\); the input has %d: give it 3 rows, or a multiple of 3" % rows):
            encoder.encode_encrypt(ulv.EncryptedData(he), [RNG.uniform(-1, 1, (rows, 4))])
    x = RNG.uniform(-1, 1, (6, 4))
    np.testing.assert_allclose(predict_encrypted(model, he, x), x @ W64 + B64,
                               atol=max(profile.get_estimated_output_error(), 1e-6))


def test_bytes_that_are_no_onnx_model_say_so():
    # Junk given as a model was blamed for "multiple inputs and no non-initializer inputs" (which an empty stream,
    # an empty model, still gets).
    model = onnx.load_from_string(dense_bytes()).SerializeToString()
    for junk in (b"PK\x03\x04 a zip, not a model", bytes(range(256)), b'{"a": "json"}', model[: len(model) // 2]):
        with pytest.raises(ValueError, match="The bytes given are not an ONNX model"):
            ulv.NeuralNetPlain().init(ulv.PlainModelHyperParams(), [junk], ["model.onnx"])
