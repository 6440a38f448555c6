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


def requirements(batch=None):
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_security_level(128)
    if batch:
        req.optimize_for_batch_size(batch)
    return req


class Compiled:
    """A plain model compiled by the optimiser and encrypted under the profile it found."""

    def __init__(self, plain, req):
        profile = ulv.HeModel.compile(plain, req)
        assert profile is not None
        assert profile.get_he_config_requirement().security_level == 128
        self.he = ulv.HeModel.create_context(profile)
        assert isinstance(self.he, ulv.SealCkksContext) and self.he.get_security_level() == 128
        self.model = plain.get_empty_he_model(self.he)
        self.model.encode_encrypt(plain, profile)
        self.encoder = self.model.create_model_io_encoder()

    def predict(self, samples):
        data, res = ulv.EncryptedData(self.he), ulv.EncryptedData(self.he)
        self.encoder.encode_encrypt(data, [samples])
        self.model.predict(res, data)
        return self.encoder.decrypt_decode_output(res)


def check_classifier(onnx_name, samples, expected_logits, labels, req):
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [fixture_bytes(onnx_name)], ["model.onnx"])
    plain_logits = plain.predict([samples])[0]
    np.testing.assert_allclose(plain_logits, expected_logits, atol=1e-4)
    logits = Compiled(plain, req).predict(samples)
    np.testing.assert_allclose(logits, plain_logits, atol=1e-3)
    classes = logits.argmax(axis=1)
    assert np.array_equal(classes, plain_logits.argmax(axis=1))
    # The fixtures' models recognise nearly all of these images.
    assert (classes == labels).mean() >= 0.9


def test_digits_cnn_on_real_encryption():
    images, labels = held_out_images()
    scaled = images / 16
    check_classifier("digits_cnn.onnx", scaled.reshape(-1, 1, 8, 8), cnn_in_numpy(scaled), labels, requirements(NUM_IMAGES))


def test_digits_logistic_regression_on_real_encryption():
    images, labels = held_out_images()
    samples = images.reshape(-1, 64) / 16
    check_classifier("digits_logreg.onnx", samples, logreg_in_numpy(samples), labels, requirements(NUM_IMAGES))


def test_digits_cnn_as_a_circuit_with_threads(tmp_path, monkeypatch):
    # The encrypted weights are read again by every run of the circuit: two batches in a row. Run from a
    # read-only working directory with no temporary directory configured: a circuit writes nothing there, and
    # leaves nothing in the system's temporary directory.
    system_tmp = tmp_path / "tmp"
    read_only = tmp_path / "read-only"
    system_tmp.mkdir()
    read_only.mkdir()
    read_only.chmod(0o500)
    monkeypatch.delenv("ULVARIX_TEMP_DIR", raising=False)
    monkeypatch.setenv("TMPDIR", str(system_tmp))
    monkeypatch.chdir(read_only)
    images, _ = held_out_images()
    scaled = images / 16
    req = requirements(NUM_IMAGES)
    req.set_circuit_optimization(True, "heft", 2)
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [fixture_bytes("digits_cnn.onnx")], ["model.onnx"])
    compiled = Compiled(plain, req)
    for half in (slice(0, NUM_IMAGES // 2), slice(NUM_IMAGES // 2, NUM_IMAGES)):
        logits = compiled.predict(scaled[half].reshape(-1, 1, 8, 8))
        np.testing.assert_allclose(logits, cnn_in_numpy(scaled[half]), atol=1e-3)
    del compiled
    assert os.listdir(read_only) == [] and os.listdir(system_tmp) == []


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


def test_iris_boosted_trees_on_real_encryption():
    with np.load(os.path.join(DATA, "iris_test.npz")) as d:
        features, labels = d["features"], d["labels"]
    # Thresholds 0.1 apart: compared 0.05 below them (a feature equal to one goes right), the sign needs four
    # repetitions of its giant step to tell a feature from a threshold at 0.05 / 10.
    hp = ulv.PlainModelHyperParams()
    hp.grep = 4
    plain = ulv.XGBoostPlain()
    plain.init(hp, [fixture_bytes("iris_xgboost.json")], ["model.json"])
    expected = trees_in_numpy(features)
    np.testing.assert_allclose(plain.predict([features])[0], expected, atol=1e-6)
    scores = Compiled(plain, requirements()).predict(features)
    # The comparisons are polynomial approximations: a value close to a threshold moves its leaf's weight.
    assert np.array_equal(scores.argmax(axis=1), expected.argmax(axis=1))
    assert np.median(np.abs(scores - expected)) < 0.02
    assert (scores.argmax(axis=1) == labels).mean() >= 0.9
