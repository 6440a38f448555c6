"""Models trained on real data (scikit-learn's bundled digits and iris flowers, made by data/make_fixtures.py),
compiled by the optimiser for "SEAL_CKKS" at 128-bit security, and compared on a few held-out samples with the same
models computed with numpy. The full runs over every held-out sample, with their times, are
examples/digits_on_encrypted_data.py."""
import json
import os

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

import _pyulvarix_cppwrappers as ulv

DATA = os.path.join(os.path.dirname(__file__), "data")
NUM_IMAGES = 16


def held_out_images():
    with np.load(os.path.join(DATA, "digits_test.npz")) as d:
        return d["images"][:NUM_IMAGES].astype(np.float64), d["labels"][:NUM_IMAGES]


def fixture_bytes(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def weights(name):
    model = onnx.load_from_string(fixture_bytes(name))
    return {t.name: numpy_helper.to_array(t).astype(np.float64) for t in model.graph.initializer}


def cnn_in_numpy(images):
    """Conv 3x3 (4 filters) -> square -> AveragePool 2x2 -> Flatten -> dense, on [N, 8, 8] images in [0, 1]."""
    w = weights("digits_cnn.onnx")
    n = len(images)
    conv = np.zeros((n, 4, 6, 6))
    for r in range(6):
        for c in range(6):
            conv[:, :, r, c] = np.einsum("nkl,fkl->nf", images[:, r:r + 3, c:c + 3], w["cw"][:, 0]) + w["cb"]
    pooled = (conv**2).reshape(n, 4, 3, 2, 3, 2).mean(axis=(3, 5))
    return pooled.reshape(n, 36) @ w["fw"] + w["fb"]


def logreg_in_numpy(samples):
    w = weights("digits_logreg.onnx")
    return samples @ w["w"] + w["b"]


def requirements():
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_security_level(128)
    req.optimize_for_batch_size(NUM_IMAGES)
    return req


def run_encrypted(plain, samples, req):
    profile = ulv.HeModel.compile(plain, req)
    assert profile is not None
    assert profile.get_he_config_requirement().security_level == 128
    he = ulv.HeModel.create_context(profile)
    assert isinstance(he, ulv.SealCkksContext) and he.get_security_level() == 128
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [samples])
    model.predict(res, data)
    return encoder.decrypt_decode_output(res)


def check_classifier(onnx_name, samples, expected_logits, labels, req):
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [fixture_bytes(onnx_name)], ["model.onnx"])
    plain_logits = plain.predict([samples])[0]
    np.testing.assert_allclose(plain_logits, expected_logits, atol=1e-4)
    logits = run_encrypted(plain, samples, req)
    np.testing.assert_allclose(logits, plain_logits, atol=1e-3)
    classes = logits.argmax(axis=1)
    assert np.array_equal(classes, plain_logits.argmax(axis=1))
    # The fixtures' models recognise nearly all of these images.
    assert (classes == labels).mean() >= 0.9


def test_digits_cnn_on_real_encryption():
    images, labels = held_out_images()
    scaled = images / 16
    check_classifier("digits_cnn.onnx", scaled.reshape(-1, 1, 8, 8), cnn_in_numpy(scaled), labels, requirements())


def test_digits_logistic_regression_on_real_encryption():
    images, labels = held_out_images()
    samples = images.reshape(-1, 64) / 16
    check_classifier("digits_logreg.onnx", samples, logreg_in_numpy(samples), labels, requirements())


def test_digits_cnn_as_a_circuit_with_threads():
    # The encrypted weights are read again by every run of the circuit: two batches in a row.
    images, labels = held_out_images()
    scaled = images / 16
    req = requirements()
    req.set_circuit_optimization(True, "", 2)
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [fixture_bytes("digits_cnn.onnx")], ["model.onnx"])
    profile = ulv.HeModel.compile(plain, req)
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    for half in (slice(0, NUM_IMAGES // 2), slice(NUM_IMAGES // 2, NUM_IMAGES)):
        data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
        encoder.encode_encrypt(data, [scaled[half].reshape(-1, 1, 8, 8)])
        model.predict(res, data)
        np.testing.assert_allclose(encoder.decrypt_decode_output(res), cnn_in_numpy(scaled[half]), atol=1e-3)


def trees_in_numpy(features):
    """The class scores of the boosted trees: per class, the sum of the leaf each sample reaches."""
    with open(os.path.join(DATA, "iris_xgboost.json")) as f:
        model = json.load(f)["learner"]["gradient_booster"]["model"]
    scores = np.zeros((len(features), max(model["tree_info"]) + 1))
    for tree, cls in zip(model["trees"], model["tree_info"]):
        for s, x in enumerate(features):
            node = 0
            while tree["left_children"][node] != -1:
                go_left = x[tree["split_indices"][node]] < tree["split_conditions"][node]
                node = tree["left_children" if go_left else "right_children"][node]
            scores[s, cls] += tree["split_conditions"][node]
    return scores


def test_iris_boosted_trees_compiled_at_128_bits():
    # Every tree node is a deep comparison under encryption: a real run over the 30 flowers takes minutes (see
    # the example), so here the compiled profile runs on the mockup, which performs the same approximations.
    with np.load(os.path.join(DATA, "iris_test.npz")) as d:
        features, labels = d["features"], d["labels"]
    plain = ulv.XGBoostPlain()
    plain.init(ulv.PlainModelHyperParams(), [fixture_bytes("iris_xgboost.json")], ["model.json"])
    expected = trees_in_numpy(features)
    np.testing.assert_allclose(plain.predict([features])[0], expected, atol=1e-6)
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_security_level(128)
    profile = ulv.HeModel.compile(plain, req)
    assert profile is not None and profile.get_he_config_requirement().security_level == 128
    profile.set_not_secure_mockup()
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [features])
    model.predict(res, data)
    scores = encoder.decrypt_decode_output(res)
    # The comparisons are polynomial approximations: a value close to a threshold moves its leaf's weight.
    assert np.array_equal(scores.argmax(axis=1), expected.argmax(axis=1))
    assert np.median(np.abs(scores - expected)) < 0.02
    assert (scores.argmax(axis=1) == labels).mean() >= 0.9
