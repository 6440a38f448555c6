"""Neural networks from Python: an ONNX model built with the onnx helper API, predicted in the clear
and encrypted on the mockup back end, and the configuration view of a plain network."""
import gc
import json
import re
import weakref

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import _pyulvarix_cppwrappers as ulv
from saved_forms import resealed

W1 = np.array([[1, 0, -1], [0.5, 1, 2]], dtype=np.float32)
B1 = np.array([0, 0.1, 0.2], dtype=np.float32)
W2 = np.array([[1], [-1], [0.5]], dtype=np.float32)
B2 = np.array([0.3], dtype=np.float32)


def onnx_bytes(w2=W2):
    """x [N, 2] -> Gemm -> square -> Gemm -> y [N, 1]."""
    inits = [
        numpy_helper.from_array(W1, "W1"),
        numpy_helper.from_array(B1, "b1"),
        numpy_helper.from_array(w2, "W2"),
        numpy_helper.from_array(B2, "b2"),
        numpy_helper.from_array(np.array(2, dtype=np.float32), "two"),
    ]
    nodes = [
        helper.make_node("Gemm", ["x", "W1", "b1"], ["h"], name="fc1"),
        helper.make_node("Pow", ["h", "two"], ["a"], name="sq"),
        helper.make_node("Gemm", ["a", "W2", "b2"], ["y"], name="fc2"),
    ]
    graph = helper.make_graph(
        nodes,
        "dense_square",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 1])],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model.SerializeToString()


def expected(x):
    return ((x @ W1 + B1) ** 2) @ W2 + B2


def samples(n=5):
    return np.random.default_rng(7).uniform(-1, 1, size=(n, 2))


def plain_from_init(w2=W2):
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [onnx_bytes(w2)], ["model.onnx"])
    return plain


def plain_from_create():
    return ulv.PlainModel.create(ulv.PlainModelHyperParams(), [onnx_bytes()], ["model.onnx"])


def plain_from_file(tmp_path):
    path = tmp_path / "model.onnx"
    path.write_bytes(onnx_bytes())
    return ulv.PlainModel.create(ulv.PlainModelHyperParams(), [str(path)])


@pytest.mark.parametrize(
    "make",
    [lambda t: plain_from_init(), lambda t: plain_from_create(), plain_from_file],
    ids=["init", "create", "create-from-file"],
)
def test_onnx_model_predicts_in_the_clear(make, tmp_path):
    plain = make(tmp_path)
    assert type(plain) is ulv.NeuralNetPlain
    assert isinstance(plain, ulv.PlainModel)
    x = samples()
    (out,) = plain.predict([x])
    np.testing.assert_allclose(out.reshape(-1), expected(x).reshape(-1), atol=1e-5)


SQUARE_W = np.array([[1, 2], [3, 4]], dtype=np.float32)
SQUARE_B = np.array([0.5, -1], dtype=np.float32)


def untyped(name, **fields):
    """An attribute written without a declared type, as hand-made models do, holding only the given fields."""
    attribute = onnx.AttributeProto(name=name)
    for field, value in fields.items():
        if isinstance(value, list):
            getattr(attribute, field).extend(value)
        else:
            setattr(attribute, field, value)
    return attribute


def gemm_bytes(*attributes):
    """x [N, 2] -> Gemm with a square weight (so that a transpose that is not done still imports) -> y."""
    node = helper.make_node("Gemm", ["x", "w", "b"], ["y"], name="fc")
    node.attribute.extend(attributes)
    graph = helper.make_graph(
        [node],
        "gemm",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 2])],
        [numpy_helper.from_array(SQUARE_W, "w"), numpy_helper.from_array(SQUARE_B, "b")],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


def import_network(data):
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [data], ["model.onnx"])
    return plain


@pytest.mark.parametrize(
    "attribute, weights",
    [
        (untyped("transB", i=1), SQUARE_W.T),
        (untyped("transB", f=1.0), SQUARE_W.T),
        (untyped("alpha", f=2.0), 2 * SQUARE_W),
        (untyped("alpha", i=3), 3 * SQUARE_W),
    ],
    ids=["transB-int", "transB-float", "alpha-float", "alpha-int"],
)
def test_untyped_attribute_is_read_from_the_field_that_holds_its_value(attribute, weights):
    x = samples()
    (out,) = import_network(gemm_bytes(attribute)).predict([x])
    np.testing.assert_allclose(out, x @ weights + SQUARE_B, atol=1e-5)


@pytest.mark.parametrize(
    "attribute, message",
    [
        (untyped("alpha", floats=[2.0]), "Attribute alpha of Gemm node fc holds a list where a single value is needed"),
        (untyped("alpha", s=b"2"), "Attribute alpha of Gemm node fc holds a string where a number is needed"),
        (untyped("alpha"), "Attribute alpha of Gemm node fc has no declared type and holds no value"),
        (untyped("transB", ints=[1]), "Attribute transB of Gemm node fc holds a list where a single value is needed"),
        (untyped("transB", s=b"1"), "Attribute transB of Gemm node fc holds a string where a number is needed"),
        (untyped("beta", f=2.0, i=2),
         "Attribute beta of Gemm node fc has no declared type and holds several values (FLOAT, INT)"),
        (onnx.AttributeProto(name="alpha", type=onnx.AttributeProto.FLOAT, floats=[2.0]),
         "Attribute alpha of Gemm node fc is declared FLOAT but holds a value of type FLOATS"),
        (onnx.AttributeProto(name="transB", type=onnx.AttributeProto.INT, f=1.0),
         "Attribute transB of Gemm node fc is declared INT but holds a value of type FLOAT"),
    ],
    ids=["list", "string", "nothing", "transB-list", "transB-string", "several", "declared-float-list",
         "declared-int-float"],
)
def test_attribute_without_one_value_of_the_kind_needed_is_refused(attribute, message):
    # Each of these read as 0 before: an all-zero network, or a weight left untransposed.
    with pytest.raises(ValueError, match=re.escape(message)):
        import_network(gemm_bytes(attribute))


@pytest.mark.parametrize(
    "data",
    [onnx_bytes()[: len(onnx_bytes()) // 2], onnx_bytes()[:5], b"", b"\xff" * 64, json.dumps({"a": 1}).encode()],
    ids=["half", "head", "empty", "foreign", "json"],
)
def test_truncated_or_foreign_model_bytes_raise(data):
    plain = ulv.NeuralNetPlain()
    with pytest.raises(ValueError, match="initialization from ONNX failed"):
        plain.init(ulv.PlainModelHyperParams(), [data], ["model.onnx"])
    # The failed import leaves the network uninitialised: it refuses to predict and takes a sound model.
    with pytest.raises(RuntimeError, match="has not been initialized"):
        plain.predict([samples()])
    plain.init(ulv.PlainModelHyperParams(), [onnx_bytes()], ["model.onnx"])
    np.testing.assert_allclose(plain.predict([samples()])[0], expected(samples()), atol=1e-9)


def test_predict_before_init_raises():
    with pytest.raises(RuntimeError):
        ulv.NeuralNetPlain().predict([samples()])


def mockup_profile(encrypted):
    """The dense network's regular mode on 64 mockup slots, layout (4, 2, 8), batch along the last dim."""
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(
        num_slots="64", multiplication_depth="12", fractional_part_precision="40", integer_part_precision="10"
    )
    doc["tile_layout"] = {"num_dims": "3", "t1": "4", "t2": "2", "t3": "8"}
    doc["mode_name"] = "regular_3D"
    doc["optimal_batch_size"] = "8"
    doc["base_chain_index"] = "12"
    doc["model_encrypted"] = "true" if encrypted else "false"
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure_mockup()
    return profile


@pytest.mark.parametrize("encrypted", [True, False], ids=["encrypted-weights", "encoded-weights"])
def test_encrypted_prediction_matches_plain(encrypted):
    plain = plain_from_init()
    profile = mockup_profile(encrypted)
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    assert type(model) is ulv.NeuralNet
    if encrypted:
        model.encode_encrypt(plain, profile)
    else:
        model.encode(plain, profile)
    x = samples(11)
    encoder = model.create_model_io_encoder()
    data = ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    res = ulv.EncryptedData(he)
    model.predict(res, data)
    out = encoder.decrypt_decode_output(res)
    np.testing.assert_allclose(out.reshape(-1), plain.predict([x])[0].reshape(-1), atol=1e-3)
    # The saved network comes back as a NeuralNet that predicts alike.
    loaded = ulv.load_he_model(he, model.save_to_buffer())
    assert type(loaded) is ulv.NeuralNet
    again = ulv.EncryptedData(he)
    loaded.predict(again, data)
    np.testing.assert_allclose(encoder.decrypt_decode_output(again), out, atol=1e-9)


def lazy_profile(lazy_dir):
    doc = json.loads(mockup_profile(True).to_string())
    doc["lazy_mode"] = str(int(ulv.LazyMode.LAZY_LOADING))
    doc["lazy_load_dir"] = str(lazy_dir)
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure_mockup()
    return profile


def encrypted_predict(model, he, x):
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    return encoder.decrypt_decode_output(res).reshape(-1)


def test_lazily_loaded_weights_belong_to_their_network(tmp_path):
    lazy_dir = tmp_path / "weights"
    profile = lazy_profile(lazy_dir)
    he = ulv.HeModel.create_context(profile)
    plains = [plain_from_init(), plain_from_init(-2 * W2)]
    models = []
    for plain in plains:
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        models.append(model)
    x = samples(4)
    # Built into one lazy-load directory, each network still predicts with its own weights.
    for plain, model in zip(plains, models):
        np.testing.assert_allclose(encrypted_predict(model, he, x), plain.predict([x])[0].reshape(-1), atol=1e-3)
    own = [p for p in lazy_dir.iterdir()]
    assert len(own) == 2 and all(p.is_dir() and p.stat().st_mode & 0o777 == 0o700 for p in own)

    saved = models[0].save_to_buffer()
    loaded = ulv.load_he_model(he, saved)
    np.testing.assert_allclose(encrypted_predict(loaded, he, x), plains[0].predict([x])[0].reshape(-1), atol=1e-3)
    # A lazy-load file named in saved bytes may not lead out of the lazy-load directory.
    sub = own[0].name.encode() if own[0].name.encode() in saved else own[1].name.encode()
    forged = resealed(saved.replace(sub, b"../" + b"x" * (len(sub) - 3), 1))
    with pytest.raises(RuntimeError, match="is not inside the lazy-load directory"):
        ulv.load_he_model(he, forged)


def test_refused_loads_leave_networks_usable():
    profile = mockup_profile(True)
    he = ulv.HeModel.create_context(profile)
    nets = []
    for w2 in (W2, -2 * W2):
        net = ulv.NeuralNet(he)
        net.encode_encrypt(plain_from_init(w2), profile)
        nets.append(net)
    x = samples(8)
    want = encrypted_predict(nets[0], he, x)
    good, other = nets[0].save_to_buffer(), nets[1].save_to_buffer()
    # An initialised network refuses any load before reading it, and keeps predicting with its own weights.
    for buf in (other, other[: len(other) // 2]):
        with pytest.raises(RuntimeError, match="^NeuralNet has already been initialized$"):
            nets[0].load_from_buffer(buf)
        np.testing.assert_allclose(encrypted_predict(nets[0], he, x), want, atol=1e-9)
    # A fresh one stays unusable after a refused load, and a sound load afterwards replaces all of it.
    target = ulv.NeuralNet(he)
    for cut in (len(other) // 3, len(other) // 2, len(other) - 8):
        with pytest.raises(RuntimeError):
            target.load_from_buffer(other[:cut])
        with pytest.raises(RuntimeError, match="has not been initialized"):
            target.create_model_io_encoder()
    target.load_from_buffer(good)
    np.testing.assert_allclose(encrypted_predict(target, he, x), want, atol=1e-9)


def test_neural_net_construction():
    mockup = ulv.MockupContext()
    mockup.init(ulv.HeConfigRequirement.insecure(8, 3, 40, 10))
    net = ulv.NeuralNet(mockup)
    assert isinstance(net, ulv.HeModel)
    with pytest.raises(TypeError):
        ulv.NeuralNet(None)
    # The network keeps its context alive.
    ref = weakref.ref(mockup)
    del mockup
    gc.collect()
    assert ref() is not None
    del net
    gc.collect()
    assert ref() is None


def test_config_defaults_and_setters():
    plain = ulv.NeuralNetPlain()
    conf = plain.get_neural_net_config()
    assert conf.get_channels_last() is True
    assert conf.get_clear_for_physical_padding() is True
    assert conf.get_overflow_margin() == 0.5
    assert conf.get_normalize_poly_activation() is None
    assert conf.get_poly_activation_eval_type() is None
    assert conf.get_extra_low_memory() is False

    conf.set_clear_for_physical_padding(False)
    conf.set_overflow_margin(2.0)
    conf.set_normalize_poly_activation(False)
    conf.set_poly_activation_eval_type(ulv.EvalType.NUMERICAL_STABILITY)
    conf.set_extra_low_memory(True)
    # A later call sees the same configuration.
    again = plain.get_neural_net_config()
    assert again.get_clear_for_physical_padding() is False
    assert again.get_overflow_margin() == 2.0
    assert again.get_normalize_poly_activation() is False
    assert again.get_poly_activation_eval_type() == ulv.EvalType.NUMERICAL_STABILITY
    assert again.get_extra_low_memory() is True
    assert again is conf
    assert ulv.NeuralNetPlain().get_neural_net_config().get_overflow_margin() == 0.5


def test_config_view_keeps_its_network_alive():
    plain = ulv.NeuralNetPlain()
    ref = weakref.ref(plain)
    conf = plain.get_neural_net_config()
    del plain
    gc.collect()
    assert ref() is not None
    conf.set_overflow_margin(0.25)
    assert ref().get_neural_net_config().get_overflow_margin() == 0.25
    del conf
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.set_poly_activation_eval_type(1),
        lambda c: c.set_poly_activation_eval_type(None),
        lambda c: c.set_overflow_margin("0.5"),
        lambda c: c.set_clear_for_physical_padding("yes"),
        lambda c: ulv.NeuralNetConfig(),
    ],
    ids=["eval-type-int", "eval-type-none", "margin-str", "bool-str", "construct"],
)
def test_config_type_errors_leave_it_unchanged(call):
    conf = ulv.NeuralNetPlain().get_neural_net_config()
    with pytest.raises(TypeError):
        call(conf)
    assert conf.get_poly_activation_eval_type() is None
    assert conf.get_overflow_margin() == 0.5
    assert conf.get_extra_low_memory() is False and conf.get_clear_for_physical_padding() is True


def test_verbosity_level():
    with pytest.raises(TypeError):
        ulv.set_neural_net_verbosity_level(1)
    try:
        ulv.set_neural_net_verbosity_level(ulv.Verbosity.VERBOSITY_DETAILED)
    finally:
        ulv.set_neural_net_verbosity_level(ulv.Verbosity.VERBOSITY_NONE)


def low_memory_encrypt(he, profile):
    plain = plain_from_init()
    plain.get_neural_net_config().set_extra_low_memory(True)
    ulv.NeuralNet(he).encode_encrypt(plain, profile)


def truncated_saved_network(he, profile):
    net = ulv.NeuralNet(he)
    net.encode_encrypt(plain_from_init(), profile)
    buf = net.save_to_buffer()
    ulv.NeuralNet(he).load_from_buffer(buf[: len(buf) // 2])


@pytest.mark.parametrize(
    "call, message",
    [
        (low_memory_encrypt, "Extra low memory only supported for lazy encoding"),
        (lambda he, p: ulv.NeuralNet(he).predict(ulv.EncryptedData(he), ulv.EncryptedData(he)), "not been initialized"),
        (lambda he, p: ulv.NeuralNet(he).create_model_io_encoder(), "not been initialized"),
        (lambda he, p: ulv.NeuralNet(he).decrypt_decode(), "has not been initialized"),
        (lambda he, p: ulv.NeuralNet(he).load_from_buffer(b"\x01" * 40), "corrupt"),
        (truncated_saved_network, None),
    ],
    ids=[
        "config-reaches-encrypted-build",
        "predict-empty",
        "encoder-of-empty",
        "decrypt-empty",
        "foreign-bytes",
        "truncated-bytes",
    ],
)
def test_encrypted_network_errors_raise(call, message):
    profile = mockup_profile(True)
    he = ulv.HeModel.create_context(profile)
    with pytest.raises(RuntimeError, match=message):
        call(he, profile)
