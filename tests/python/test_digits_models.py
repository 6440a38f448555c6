"""Digit recognition on real data and real encryption: models trained on scikit-learn's 8x8 digits (made by
data/make_digits_models.py), compiled by the optimiser for "SEAL_CKKS" at 128-bit security, and compared on a few
held-out images with the same models computed with numpy."""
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


def onnx_bytes(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def weights(name):
    model = onnx.load_from_string(onnx_bytes(name))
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
    plain.init(ulv.PlainModelHyperParams(), [onnx_bytes(onnx_name)], ["model.onnx"])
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
    plain.init(ulv.PlainModelHyperParams(), [onnx_bytes("digits_cnn.onnx")], ["model.onnx"])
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
