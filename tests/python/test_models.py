"""Plain and encrypted logistic regression from Python on the mockup back end, and the model bases."""
import functools
import gc
import json
import re
import weakref

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.linear_model import LogisticRegression as SkLogisticRegression
from sklearn.preprocessing import MinMaxScaler

import _pyulvarix_cppwrappers as ulv
from test_model_params import mockup_profile

WEIGHTS = [0.5, -0.25, 0.75, -0.5, 0.1]
BIAS = 0.2


def weights_json():
    return json.dumps({"coef_": [WEIGHTS], "intercept_": [BIAS]}).encode()


def hyper_params(activation=ulv.LRActivation.SIGMOID_POLY_3):
    hp = ulv.PlainModelHyperParams()
    hp.logistic_regression_activation = activation
    return hp


def samples(n=13):
    rng = np.random.default_rng(3)
    return rng.uniform(-1, 1, size=(n, len(WEIGHTS)))


def expected(x, activation):
    z = x @ np.array(WEIGHTS) + BIAS
    return z if activation == ulv.LRActivation.NONE else 1 / (1 + np.exp(-z))


@pytest.fixture
def model_file(tmp_path):
    path = tmp_path / "weights.json"
    path.write_bytes(weights_json())
    return str(path)


CREATORS = {
    "create-from-buffer": lambda hp, f: ulv.PlainModel.create(hp, [weights_json()], ["weights.json"]),
    "create-from-file": lambda hp, f: ulv.PlainModel.create(hp, [f]),
    "create-empty-buffers-reads-file": lambda hp, f: ulv.PlainModel.create(hp, [], [f]),
    "init": lambda hp, f: init_plain(hp, [weights_json()], ["weights.json"]),
    "init-from-files": lambda hp, f: init_plain_from_files(hp, [f]),
}


def init_plain(hp, buffers, files):
    plain = ulv.LogisticRegressionPlain()
    plain.init(hp, buffers, files)
    return plain


def init_plain_from_files(hp, files):
    plain = ulv.LogisticRegressionPlain()
    plain.init_from_files(hp, files)
    return plain


@pytest.mark.parametrize("create", CREATORS.values(), ids=CREATORS.keys())
def test_plain_model_creation(create, model_file):
    plain = create(hyper_params(ulv.LRActivation.NONE), model_file)
    assert isinstance(plain, ulv.LogisticRegressionPlain)
    assert not plain.is_fit_mode() and not plain.is_verbose()
    assert plain.get_activation() == ulv.LRActivation.NONE
    np.testing.assert_allclose(plain.get_weights().ravel(), WEIGHTS)
    np.testing.assert_allclose(plain.get_bias().ravel(), [BIAS])
    (meta,) = plain.get_inputs_plain_tensor_metadata()
    assert meta.get_shape()[-1] == len(WEIGHTS)
    x = samples()
    # An int array and a nested list convert to float64 alike.
    for given in (x, x.tolist()):
        (out,) = plain.predict([given])
        assert out.dtype == np.float64
        np.testing.assert_allclose(out.ravel(), expected(x, ulv.LRActivation.NONE), atol=1e-9)


def test_hyper_params_copy_from_model():
    plain = ulv.PlainModel.create(hyper_params(), [weights_json()], ["weights.json"])
    hp = plain.get_hyper_params()
    hp.verbose = True
    assert not plain.is_verbose()


@pytest.mark.parametrize("activation", [ulv.LRActivation.NONE, ulv.LRActivation.SIGMOID_POLY_3])
@pytest.mark.parametrize("encrypted", [True, False])
def test_encrypted_logistic_regression(activation, encrypted):
    plain = ulv.PlainModel.create(hyper_params(activation), [weights_json()], ["weights.json"])
    profile = mockup_profile(encrypted=encrypted)
    he = ulv.HeModel.create_context(profile)
    assert isinstance(he, ulv.MockupContext)
    model = plain.get_empty_he_model(he)
    assert isinstance(model, ulv.LogisticRegression)
    assert model.get_activation() == ulv.LRActivation.NONE and model.get_num_features() == 0
    if encrypted:
        model.encode_encrypt(plain, profile)
    else:
        model.encode(plain, profile)
    assert model.get_activation() == activation
    assert model.get_num_features() == len(WEIGHTS)
    assert model.get_profile().to_string() == profile.to_string()
    assert model.get_he_context() is he
    assert model.get_created_he_context() is None

    # The data owner encrypts its samples in batches of the layout's batch size; the server predicts.
    x = samples()
    encoder = model.create_model_io_encoder()
    data = ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    assert data.get_num_batches() == 2
    res = ulv.EncryptedData(he)
    model.predict(res, data)
    assert res.get_num_batches() == 2
    (out,) = encoder.decrypt_decode_outputs(res)
    np.testing.assert_allclose(out, plain.predict([x])[0], atol=1e-4)
    np.testing.assert_allclose(encoder.decrypt_decode_output(res), out)
    batch_res = ulv.EncryptedBatch(he)
    model.predict(batch_res, data.get_batch(0))
    (first,) = encoder.decrypt_decode_outputs(batch_res)
    np.testing.assert_allclose(first, out[:8], atol=1e-4)
    with pytest.raises(TypeError):
        model.predict(res, data.get_batch(0))

    # The encrypted weights decrypt into a plain model that predicts as the original.
    decrypted = model.decrypt_decode()
    assert isinstance(decrypted, ulv.LogisticRegressionPlain)
    np.testing.assert_allclose(decrypted.predict([x])[0], plain.predict([x])[0], atol=1e-4)


def prepared_model():
    plain = ulv.PlainModel.create(hyper_params(), [weights_json()], ["weights.json"])
    profile = mockup_profile()
    he = ulv.HeModel.create_context(profile)
    model = ulv.LogisticRegression(he)
    model.encode_encrypt(plain, profile)
    return he, plain, model


@pytest.mark.parametrize("kind", ["model", "encoder"])
def test_saved_bytes_round_trip_and_truncation(kind):
    he, plain, model = prepared_model()
    if kind == "model":
        obj, fresh = model, lambda: ulv.LogisticRegression(he)
    else:
        obj, fresh = model.create_model_io_encoder(), lambda: ulv.ModelIoEncoder(he)
    buf = obj.save_to_buffer()
    loaded = fresh()
    loaded.load_from_buffer(buf)
    assert loaded.save_to_buffer() == buf
    for bad in (buf[: len(buf) // 2], buf[:7], b"\x01" * 40):
        with pytest.raises(RuntimeError):
            fresh().load_from_buffer(bad)
    if kind == "model":
        np.testing.assert_allclose(loaded.decrypt_decode().get_weights(), plain.get_weights(), atol=1e-4)


def predict_saved(he, model, loaded_model, loaded_encoder):
    x = samples()
    data = ulv.EncryptedData(he)
    loaded_encoder.encode_encrypt(data, [x])
    res = ulv.EncryptedData(he)
    loaded_model.predict(res, data)
    expected_res = ulv.EncryptedData(he)
    model.predict(expected_res, data)
    encoder = model.create_model_io_encoder()
    np.testing.assert_allclose(
        loaded_encoder.decrypt_decode_output(res), encoder.decrypt_decode_output(expected_res), atol=1e-9
    )


@pytest.mark.parametrize("form", ["bytes", "file"])
def test_loaders_restore_models_and_encoders(form, tmp_path):
    he, plain, model = prepared_model()
    encoder = model.create_model_io_encoder()
    if form == "bytes":
        loaded_model = ulv.load_he_model(he, model.save_to_buffer())
        loaded_encoder = ulv.load_io_encoder(he, encoder.save_to_buffer())
    else:
        model.save_to_file(str(tmp_path / "model.bin"))
        encoder.save_to_file(str(tmp_path / "encoder.bin"))
        loaded_model = ulv.load_he_model_from_file(he, str(tmp_path / "model.bin"))
        loaded_encoder = ulv.load_io_encoder_from_file(he, str(tmp_path / "encoder.bin"))
    assert type(loaded_model) is ulv.LogisticRegression
    assert type(loaded_encoder) is ulv.ModelIoEncoder
    predict_saved(he, model, loaded_model, loaded_encoder)
    # Encrypted data saved by the client comes back through the model.
    data = ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [samples()])
    again = model.load_encrypted_data(data.save_to_buffer())
    assert again.get_num_batches() == 2


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda he, m: ulv.load_io_encoder(he, m.save_to_buffer()), RuntimeError,
         "Expected input to contain an object of type ModelIoEncoder. Instead found LogisticRegression"),
        (lambda he, m: ulv.load_he_model(he, m.create_model_io_encoder().save_to_buffer()), RuntimeError,
         "Expected input to contain an object of type HeModel. Instead found ModelIoEncoder"),
        (lambda he, m: m.load_encrypted_data(m.save_to_buffer()), RuntimeError,
         "Expected input to contain an object of type EncryptedData. Instead found LogisticRegression"),
        (lambda he, m: ulv.load_he_model(he, m.save_to_buffer()[:60]), RuntimeError, None),
        (lambda he, m: ulv.load_he_model(he, m.save_to_buffer()[:5]), RuntimeError, None),
        (lambda he, m: ulv.load_io_encoder(he, b"\x07" * 64), RuntimeError, None),
        (lambda he, m: ulv.load_statistic_output(he, b"\x07" * 64), RuntimeError, None),
        (lambda he, m: ulv.load_he_model(he, bytearray(m.save_to_buffer())), TypeError, None),
        (lambda he, m: ulv.load_he_model(he, "text"), TypeError, None),
        (lambda he, m: ulv.load_he_model(None, m.save_to_buffer()), TypeError, None),
        (lambda he, m: m.load_encrypted_data(bytearray(b"x")), TypeError, None),
        (lambda he, m: ulv.load_he_model_from_file(he, "/nonexistent/model.bin"), FileNotFoundError, None),
        (lambda he, m: m.load_encrypted_data_from_file("/nonexistent/data.bin"), FileNotFoundError, None),
    ],
)
def test_loader_errors(call, error, message):
    he, plain, model = prepared_model()
    with pytest.raises(error, match=message):
        call(he, model)


def test_loaded_model_keeps_its_context_alive():
    he, plain, model = prepared_model()
    buf = model.save_to_buffer()
    loaded = ulv.load_he_model(he, buf)
    ref = weakref.ref(he)
    del he, plain, model
    gc.collect()
    assert ref() is not None
    del loaded
    gc.collect()
    assert ref() is None


def encoder_wrong_count(he, plain, model):
    model.create_model_io_encoder().encode_encrypt(ulv.EncryptedData(he), [samples(), samples()])


def encode_with_encrypted_profile(he, plain, model):
    ulv.LogisticRegression(he).encode(plain, mockup_profile(encrypted=True))


def init_negating_the_logit(he, plain, model):
    # Neither model negates the logit: the setting is refused, not ignored, and the model stays uninitialised.
    hp = hyper_params(ulv.LRActivation.SIGMOID_POLY_9)
    hp.negate_sigmoid_input = True
    plain = ulv.LogisticRegressionPlain()
    with pytest.raises(ValueError, match="^Logistic regression does not support negate_sigmoid_input"):
        plain.init(hp, [weights_json()], ["w.json"])
    plain.is_fit_mode()


def encode_twice(he, plain, model):
    model.encode_encrypt(plain, mockup_profile())


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda he, p, m: ulv.PlainModel(), TypeError, "PlainModel cannot be constructed directly"),
        (lambda he, p, m: ulv.HeModel(), TypeError, "HeModel cannot be constructed directly"),
        (lambda he, p, m: ulv.LogisticRegressionPlain().is_fit_mode(), RuntimeError,
         "LogisticRegressionPlain has not been initialized yet"),
        (lambda he, p, m: ulv.LogisticRegressionPlain().get_hyper_params(), RuntimeError, "has not been initialized"),
        (lambda he, p, m: p.init(hyper_params(), [weights_json()], ["w.json"]), RuntimeError,
         "has already been initialized"),
        (lambda he, p, m: ulv.LogisticRegressionPlain().init(hyper_params(), [b"a", b"b"], ["w.json"]), RuntimeError,
         "the same number of streams and files is expected, 2 streams and 1 files were given"),
        (lambda he, p, m: ulv.LogisticRegressionPlain().init(hyper_params(), ["a"], ["w.json"]), TypeError, None),
        (lambda he, p, m: ulv.PlainModel.create(hyper_params(), [weights_json()[:15]], ["w.json"]), RuntimeError, None),
        (lambda he, p, m: ulv.PlainModel.create(hyper_params(), ["/nonexistent/w.json"]), FileNotFoundError,
             "^Failed to open file /nonexistent/w.json$"),
        (lambda he, p, m: p.fit([samples()]), RuntimeError, "predict mode"),
        (lambda he, p, m: p.predict([np.array([["x"]])]), TypeError, None),
        (lambda he, p, m: p.compare_weights(p, False, 1e-3), RuntimeError, "PlainModel::compareWeights - not implemented"),
        (lambda he, p, m: p.get_empty_he_model(None), TypeError, None),
        (lambda he, p, m: ulv.LogisticRegression(he).get_profile(), RuntimeError, "has not been initialized yet"),
        (lambda he, p, m: ulv.LogisticRegression(he).create_model_io_encoder(), RuntimeError, None),
        (lambda he, p, m: m.switch_to_predict_mode(), RuntimeError, "unable to switch between fit and predict mode"),
        (encoder_wrong_count, RuntimeError, r"The model requires 1 input\(s\), 2 input\(s\) given"),
        (encode_with_encrypted_profile, RuntimeError, "::encode was called with a profile that indicates an encrypted"),
        (encode_twice, RuntimeError, "has already been initialized"),
        (init_negating_the_logit, RuntimeError, "has not been initialized yet"),
        (lambda he, p, m: m.fit(ulv.EncryptedData(he)), RuntimeError, "cannot perform fit-related operations"),
        (lambda he, p, m: ulv.LogisticRegression(he).predict(ulv.EncryptedData(he), ulv.EncryptedData(he)),
         RuntimeError, "has not been initialized yet"),
        (lambda he, p, m: ulv.HeModel.create_context(ulv.HeProfile()), RuntimeError, None),
    ],
)
def test_model_errors(call, error, message):
    he, plain, model = prepared_model()
    with pytest.raises(error, match=message):
        call(he, plain, model)


MAKERS = {
    "LogisticRegression(he)": lambda he: ulv.LogisticRegression(he),
    "get_empty_he_model": lambda he: ulv.LogisticRegressionPlain().get_empty_he_model(he),
    "ModelIoEncoder(he)": lambda he: ulv.ModelIoEncoder(he),
    "LinearRegressionEstimator(he)": lambda he: ulv.LinearRegressionEstimator(he),
    "create_model_io_encoder": lambda he: prepared_on(he).create_model_io_encoder(),
    "ModelIoEncoder(model)": lambda he: ulv.ModelIoEncoder(prepared_on(he)),
}


def prepared_on(he):
    plain = ulv.PlainModel.create(hyper_params(), [weights_json()], ["weights.json"])
    model = ulv.LogisticRegression(he)
    model.encode_encrypt(plain, mockup_profile())
    return model


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_objects_keep_their_context_alive(make):
    he = ulv.HeModel.create_context(mockup_profile())
    ref = weakref.ref(he)
    obj = make(he)
    del he
    gc.collect()
    assert ref() is not None
    del obj
    gc.collect()
    assert ref() is None


def test_linear_regression_estimator():
    # Deep enough for the fit of two features at 24 steps (2 + 10 + 24 levels).
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(512, 36, 40, 10))
    est = ulv.LinearRegressionEstimator(he)
    assert est.decrypt_decode_phi() == []
    with pytest.raises(ValueError, match="encodeEncrypt failed: Expecting two inputs, but 1 were received"):
        est.encode_encrypt([np.zeros((4, 1))])
    with pytest.raises(TypeError):
        est.set_inverse_approximation_precision(3.5)
    rng = np.random.default_rng(5)
    x = rng.uniform(0, 1, size=(8, 2))
    y = (x @ np.array([[0.5], [-0.25]])) + 0.125
    # Two features uniform over [0, 1]: their squared covariance determinant (near 5e-5) needs about 20 steps of
    # the inverse. A precision the caller sets is kept and the data are refused, naming the one that holds them...
    est.set_inverse_approximation_precision(5)
    with pytest.raises(ValueError, match=r"squared determinant .* at inverse_approximation_precision 5: "
                                         r"set_inverse_approximation_precision\((1[89]|2[0-4])\) holds it"):
        est.encode_encrypt([x, y])
    assert est.get_inverse_approximation_precision() == 5
    # ... where none was set, the encoder takes the data and keeps nothing of them: the estimator and its saved form
    # stay a fresh one's, whatever the data need, and its fit takes the largest precision its inputs' levels allow
    # (36 - 2 - 10 = 24), which holds them.
    est = ulv.LinearRegressionEstimator(he)
    fresh = bytes(est.save_to_buffer())
    tensors = est.encode_encrypt([x, y])
    assert len(tensors) == 2 and all(isinstance(t, ulv.CTileTensor) for t in tensors)
    est.encode_encrypt([x * 2.2, y])
    assert est.get_inverse_approximation_precision() == 5 and bytes(est.save_to_buffer()) == fresh
    assert fresh[-4:] == bytes(4)
    est.fit_multiple_linear_regression(tensors)
    np.testing.assert_allclose(est.decrypt_decode_phi(), [0.125, 0.5, -0.25], rtol=1e-3)
    # A precision set is saved, and a loaded estimator holds it as set; a fresh one's form loads as none set.
    est.set_inverse_approximation_precision(24)
    loaded = ulv.LinearRegressionEstimator(he)
    loaded.load_from_buffer(est.save_to_buffer())
    assert loaded.get_inverse_approximation_precision() == 24
    with pytest.raises(ValueError, match=r"at inverse_approximation_precision 24: "):
        loaded.encode_encrypt([x * 0.5, y])
    loaded.load_from_buffer(fresh)
    assert loaded.get_inverse_approximation_precision() == 5
    loaded.encode_encrypt([x, y])


@pytest.mark.parametrize("precision", [-7, 0, 41, 2**31 - 1])
def test_inverse_approximation_precision_outside_its_range_is_refused(precision):
    est = ulv.LinearRegressionEstimator(ulv.HeModel.create_context(mockup_profile()))
    est.set_inverse_approximation_precision(7)
    with pytest.raises(ValueError, match=f"^inverse_approximation_precision is {precision}: the inverse takes 1 to 40"):
        est.set_inverse_approximation_precision(precision)
    # The refusal kept 7, which the encoder's refusal of data it does not hold names.
    x = np.random.default_rng(5).uniform(0, 1, size=(8, 2))
    with pytest.raises(ValueError, match=r"at inverse_approximation_precision 7: "):
        est.encode_encrypt([x, x[:, :1]])


# ---- the multiple linear fit on SEAL_CKKS, against numpy's least squares ----

@functools.lru_cache(maxsize=None)
def seal_context(depth, integer_bits, slots=1024):
    return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(slots, depth, 40, integer_bits))


def least_squares(x, y):
    return np.linalg.lstsq(np.c_[np.ones(len(x)), x], y, rcond=None)[0].ravel()


def fit_multiple(he, x, y, precision=None):
    est = ulv.LinearRegressionEstimator(he)
    if precision is not None:
        est.set_inverse_approximation_precision(precision)
    est.fit_multiple_linear_regression(est.encode_encrypt([x, y]))
    return np.array(est.decrypt_decode_phi())


def least_precision_holding(x):
    """The least of 1 to 40 steps whose inverse of d = det(cov(x))^2 holds within 1e-3 (README: the relative error
    |1 - s d|^(2^k), s = 2 / 10.001)."""
    c = abs(1 - 2 / 10.001 * np.linalg.det(np.atleast_2d(np.cov(x.T, bias=True))) ** 2)
    return next(k for k in range(1, 41) if 2.0 ** k * np.log(c) <= np.log(1e-3))


def assert_fits_least_squares(got, x, y):
    """Within the README's figures: slopes within 1e-3 relative, the intercept within 1e-3 of sum |slope_i mean_i|
    (with room for the encryption's noise, far below them at 40 fractional bits)."""
    coef = least_squares(x, y)
    np.testing.assert_allclose(got[1:], coef[1:], rtol=1e-3, atol=1e-6)
    assert abs(got[0] - coef[0]) <= 1e-3 * np.abs(coef[1:] * x.mean(0)).sum() + 1e-5 * max(1, np.abs(y).max())


def diabetes_bmi_case():
    """The reproduction: standardised bmi x 0.1 + 2 (in [1.81, 2.36]) against 2.5 times the target (at most 865),
    whose intercept, -1877.7, lies past 2^10."""
    data = load_diabetes()
    bmi = data.data[:, 2]
    x = ((bmi - bmi.mean()) / bmi.std() * 0.1 + 2).reshape(-1, 1)
    return x, 2.5 * data.target.reshape(-1, 1)


def test_multiple_fit_refuses_results_past_the_range_and_fits_them_with_the_bits_it_names():
    # At 10 integer bits the intercept came back 170.4, 2^11 off, as success.
    x, y = diabetes_bmi_case()
    est = ulv.LinearRegressionEstimator(seal_context(30, 10))
    est.set_inverse_approximation_precision(19)
    with pytest.raises(ValueError, match=r"^Linear regression fit: the intercept would be -1877\.6.*\(\|v\| < 2\^10, "
                                         r"what chain index 0 holds.*Make the context with 11 integer bits"):
        est.encode_encrypt([x, y])
    assert est.get_inverse_approximation_precision() == 19
    # The sum of the labels (168,000) and the features' sum times the slope (998,000) pass 2^10 above chain index
    # 0, where the chain holds them: the bits named fit the data, at a depth with none to spare (1 + 10 + 19).
    got = fit_multiple(seal_context(30, 11), x, y, 19)
    assert_fits_least_squares(got, x, y)


@pytest.mark.parametrize("what, x, y", [
    ("yTrain", np.linspace(0, 3, 16).reshape(-1, 1), np.full((16, 1), 3460.0)),
    ("xTrain", np.c_[np.linspace(0, 3, 16), np.full(16, 1500.0)], np.ones((16, 1))),
    ("yTrain", np.linspace(0, 3, 16).reshape(-1, 1), np.full((16, 1), -1024.0)),
])
def test_multiple_fit_refuses_inputs_past_the_range_as_the_tile_tensor_encoder_does(what, x, y):
    he = seal_context(30, 10)
    value = y if what == "yTrain" else x
    with pytest.raises(ValueError, match="outside the range the context holds") as tt_refusal:
        ulv.TTEncoder(he).encode_encrypt(ulv.TTShape([he.slot_count(), 1]), value)
    est = ulv.LinearRegressionEstimator(he)
    with pytest.raises(ValueError) as refusal:
        est.encode_encrypt([x, y])
    assert str(refusal.value) == f"Linear regression fit: {what}: {tt_refusal.value}"
    # Just inside the range the same values are taken.
    inside = np.clip(value, -1023.0, 1023.0) / (1 if what == "yTrain" else 1500 / 1023)
    ulv.TTEncoder(he).encode_encrypt(ulv.TTShape([he.slot_count(), 1]), inside)


@pytest.mark.parametrize("name, x, precision", [
    # d = 0.73 and about 0.56, held at 6 and 7 steps, where the default 5 holds [0.97, 9.03] only.
    ("two independent normal features, 100 samples", np.random.default_rng(1).normal(size=(100, 2)), 6),
    ("two features uniform over [0, 3], 128 rows", np.random.default_rng(2).uniform(0, 3, (128, 2)), 7),
])
def test_multiple_fit_of_standardised_features_works_at_the_default_precision(name, x, precision):
    y = (x @ [1.5, -2.0] + 0.5 + np.random.default_rng(3).normal(0, 0.1, len(x))).reshape(-1, 1)
    assert least_precision_holding(x) == precision
    assert_fits_least_squares(fit_multiple(seal_context(20, 10), x, y), x, y)
    # Set by the caller, the default is kept and refused, naming the precision that holds the data.
    est = ulv.LinearRegressionEstimator(seal_context(20, 10))
    est.set_inverse_approximation_precision(5)
    with pytest.raises(ValueError, match=rf"at inverse_approximation_precision 5: "
                                         rf"set_inverse_approximation_precision\({precision}\) holds it"):
        est.encode_encrypt([x, y])
    # A server's estimator told nothing takes every step the inputs' levels allow, which holds whatever the owner's
    # encoder accepted (it had fitted at 5, 3% and 10% off, as success), so no precision taken from the data travels.
    server = ulv.LinearRegressionEstimator(seal_context(20, 10))
    server.fit_multiple_linear_regression(ulv.LinearRegressionEstimator(seal_context(20, 10)).encode_encrypt([x, y]))
    assert server.get_inverse_approximation_precision() == 5
    assert_fits_least_squares(np.array(server.decrypt_decode_phi()), x, y)


@functools.lru_cache(maxsize=None)
def automatically_bootstrapping_context():
    req = ulv.HeConfigRequirement.insecure(512, 30, 50, 10)
    req.bootstrappable = req.automatic_bootstrapping = True
    return ulv.HeContext.create("SEAL_CKKS", req)


def standardised_bmi_and_blood_pressure():
    x = load_diabetes().data[:, [2, 3]]
    return (x - x.mean(0)) / x.std(0), load_diabetes().target.reshape(-1, 1) / 100


@pytest.mark.parametrize("name, x, y", [
    ("diabetes bmi and blood pressure, standardised, target / 100", *standardised_bmi_and_blood_pressure()),
    ("two features uniform over [0, 3], 128 rows", np.random.default_rng(2).uniform(0, 3, (128, 2)),
     (np.random.default_rng(2).uniform(0, 3, (128, 2)) @ [1.5, -2.0] + 0.5).reshape(-1, 1)),
])
def test_multiple_fit_on_a_context_that_bootstraps_automatically_is_right_by_any_estimator(name, x, y):
    # A server's fresh estimator fitted at precision 5 whatever the data needed (the diabetes slope 0.3732 for
    # numpy's 0.3760; 10.5 % off on the uniform features), as success; the owner's fitted right at the precision
    # its encoder took from the data, which its saved form then carried (05000000 or 09000000 for 0.7 times the
    # features): the size of their determinant. Where levels renew a fit told no precision takes the largest.
    he = automatically_bootstrapping_context()
    owner = ulv.LinearRegressionEstimator(he)
    fresh = bytes(owner.save_to_buffer())
    tensors = owner.encode_encrypt([x, y])
    owner.encode_encrypt([0.7 * x, y])
    assert bytes(owner.save_to_buffer()) == fresh and fresh[-4:] == bytes(4)
    for est in (owner, ulv.LinearRegressionEstimator(he)):
        est.fit_multiple_linear_regression(tensors)
        assert_fits_least_squares(np.array(est.decrypt_decode_phi()), x, y)


def diabetes_features(kind):
    columns = [2, 3, 8]  # bmi, blood pressure, log triglycerides
    if kind == "unscaled":
        return load_diabetes(scaled=False).data[:, columns]
    x = load_diabetes().data[:, columns]
    return x if kind == "as shipped" else (x - x.mean(0)) / x.std(0)


@pytest.mark.parametrize("kind, integer_bits, outcome", [
    # Standardised: the slopes (20 to 30) and the intercept (152) lie inside 2^10; the sums of the labels (67,000)
    # pass it above chain index 0 only.
    ("standardised", 10, None),
    # As scikit-learn ships them (each column's squares sum to 1) d is near 1e-8, and unscaled near 1e4: no
    # precision holds either.
    ("as shipped", 10, r"no precision holds it; rescale the features"),
    ("unscaled", 10, r"no precision holds it; rescale the features"),
])
def test_multiple_fit_on_diabetes_matches_least_squares_or_refuses_naming_the_remedy(kind, integer_bits, outcome):
    x, y = diabetes_features(kind), load_diabetes().target.reshape(-1, 1)
    he = seal_context(30, integer_bits)
    if outcome is not None:
        with pytest.raises(ValueError, match=outcome):
            ulv.LinearRegressionEstimator(he).encode_encrypt([x, y])
        return
    got = fit_multiple(he, x, y)
    assert_fits_least_squares(got, x, y)


@pytest.mark.parametrize("p", [1, 2, 3])
def test_multiple_fit_takes_the_depth_it_states_and_refuses_a_shallower_context_before_any_work(p):
    # One feature whose squared variance is 5, held at precision 1 (no iteration); else the precision the data need.
    x = np.array([[5 ** 0.25], [-(5 ** 0.25)]] * 8) if p == 1 else np.random.default_rng(p).uniform(0, 3, (16, p))
    y = (x.sum(1) + 0.5).reshape(-1, 1)
    precision = 1 if p == 1 else max(5, least_precision_holding(x))
    depth = p + 10 + (precision if precision > 1 else 0)
    est = ulv.LinearRegressionEstimator(seal_context(depth - 1, 10, 512))
    est.set_inverse_approximation_precision(precision)
    with pytest.raises(ValueError, match=rf"takes {depth} levels of depth .* multiplication depth is {depth - 1}: "
                                         rf"make the context with a depth of {depth}"):
        est.encode_encrypt([x, y])
    # Data encrypted at the top of the deeper context, fitted from a chain index too low, are refused too.
    deep = ulv.LinearRegressionEstimator(seal_context(depth, 10, 512))
    deep.set_inverse_approximation_precision(precision)
    tensors = [t.get_set_chain_index(depth - 1) for t in deep.encode_encrypt([x, y])]
    with pytest.raises(ValueError, match=rf"takes {depth} levels of depth .* inputs are at chain index {depth - 1}"):
        deep.fit_multiple_linear_regression(tensors)
    assert deep.decrypt_decode_phi() == []
    got = fit_multiple(seal_context(depth, 10, 512), x, y, precision)
    assert_fits_least_squares(got, x, y)


def squared_determinant_of_five(p, rows=32):
    """p centred features of covariance 5^(1 / 2p) I, whose squared determinant 5 the inverse holds from 1 step."""
    z = np.random.default_rng(p).normal(size=(rows, p))
    z -= z.mean(0)
    return z @ np.linalg.inv(np.linalg.cholesky(z.T @ z / rows)).T * 5 ** (1 / (4 * p))


@pytest.mark.parametrize("name, x, depth, allowed", [
    ("one feature needing 1 step, depth 11", squared_determinant_of_five(1), 11, 1),
    ("one feature needing 1 step, depth 13", squared_determinant_of_five(1), 13, 2),
    ("two features needing 1 step, depth 15", squared_determinant_of_five(2), 15, 3),
    ("two features needing 7 steps, depth 18", np.random.default_rng(2).uniform(0, 3, (128, 2)), 18, None),
])
def test_multiple_fit_refusal_of_a_shallow_context_names_the_remedies_that_work(name, x, depth, allowed):
    # With no precision set a fit takes at least 5 steps, and the encoder refused data needing fewer on a context
    # below p + 15 levels with "make the context deeper, or rescale the features so that a lower precision holds",
    # which no rescaling does. It names the precision the depth allows where that holds the data (a public fact:
    # it tells nothing of them), and rescaling only for data that need more than 5.
    n, p = x.shape
    y = (x @ [1.5, -2.0][:p] + 0.5).reshape(-1, 1)
    he = seal_context(depth, 10, 512)
    takes = max(5, least_precision_holding(x))
    with pytest.raises(ValueError, match=rf"make the context with a depth of {p + 10 + takes} or more") as refused:
        ulv.LinearRegressionEstimator(he).encode_encrypt([x, y])
    assert ("rescale the features" in str(refused.value)) == (takes > 5)
    assert ("set_inverse_approximation_precision" in str(refused.value)) == (allowed is not None)
    if allowed is not None:
        assert f"set_inverse_approximation_precision({allowed}), the most this depth allows" in str(refused.value)
        assert_fits_least_squares(fit_multiple(he, x, y, allowed), x, y)


def test_multiple_fit_on_a_context_that_bootstraps_only_on_request_follows_its_chain():
    # The fit bootstraps nothing itself: without automatic bootstrapping its values stay on the chain, which holds
    # label sums of 2e7 above chain index 0 (they had been refused against 2^18, what a bootstrap takes), and its
    # depth is checked as on any chain (a fit too deep had run until a product at chain index 0 failed).
    req = ulv.HeConfigRequirement.insecure(512, 26, 42, 18)
    req.bootstrappable = True
    he = ulv.HeContext.create("SEAL_CKKS", req)
    x, y = diabetes_features("standardised")[:, :2], 300 * load_diabetes().target.reshape(-1, 1)
    got = fit_multiple(he, x, y)
    assert_fits_least_squares(got, x, y)
    est = ulv.LinearRegressionEstimator(he)
    est.set_inverse_approximation_precision(20)
    with pytest.raises(ValueError, match=r"takes 32 levels of depth .* multiplication depth is 26"):
        est.encode_encrypt([x, y])


def trainable_hyper_params(epochs=1):
    hp = hyper_params()
    hp.trainable = True
    hp.fit_hyper_params.fit_batch_size = 8
    hp.fit_hyper_params.number_of_epochs = epochs
    return hp


def train_encrypted_and_plain(hp, profile):
    """Trains the model encrypted under the profile's context and in the clear on the same eight samples."""
    plain = ulv.PlainModel.create(hp, [weights_json()], ["weights.json"])
    reference = ulv.PlainModel.create(hp, [weights_json()], ["weights.json"])
    assert plain.is_fit_mode()
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    x = samples(8)
    y = (np.arange(8) % 2).reshape(8, 1).astype(float)
    data = ulv.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(data, [x, y])
    model.fit(data)
    reference.fit([x, y])
    return he, model, data, reference


def test_encrypted_training_matches_plain_training():
    profile = mockup_profile(layout=(8, 1, 4), mode="FITMODE")
    he, model, data, reference = train_encrypted_and_plain(trainable_hyper_params(), profile)
    assert model.get_fit_hyperparams().fit_batch_size == 8
    trained = model.decrypt_decode()
    np.testing.assert_allclose(trained.get_weights(), reference.get_weights(), atol=1e-4)
    np.testing.assert_allclose(trained.get_bias(), reference.get_bias(), atol=1e-4)
    internals = model.get_encrypted_internals()
    assert internals.get_num_items() == 2
    tt = ulv.TTEncoder(he)
    decoded = [tt.decrypt_decode_double(internals.get_item(i)) for i in range(2)]
    rebuilt = model.get_plain_model_from_decoded_internals(decoded)
    np.testing.assert_allclose(rebuilt.get_weights(), trained.get_weights(), atol=1e-9)
    with pytest.raises(TypeError):
        model.get_plain_model_from_decoded_internals(tuple(decoded))
    with pytest.raises(ValueError):
        model.get_plain_model_from_decoded_internals(["not a number"])
    with pytest.raises(RuntimeError, match="cannot perform predict-related operations"):
        model.predict(ulv.EncryptedData(he), data)


FIT_COUNTS = [("number_of_epochs", 0, "a fit runs at least one epoch"),
              ("number_of_epochs", -7, "a fit runs at least one epoch"),
              ("number_of_iterations", 0, "an epoch holds at least one batch"),
              ("number_of_iterations", -7, "an epoch holds at least one batch"),
              ("fit_batch_size", 0, "a batch holds at least one sample"),
              ("fit_batch_size", -7, "a batch holds at least one sample")]


@pytest.mark.parametrize("name, value, why", FIT_COUNTS)
def test_fit_counts_below_one_are_refused_when_the_model_is_made(name, value, why):
    """number_of_epochs 0 or -7 made a model whose fit, plain or encrypted, returned it untrained as success."""
    hp = trainable_hyper_params()
    setattr(hp.fit_hyper_params, name, value)
    message = f"^{name} is {value}: {why}"
    with pytest.raises(ValueError, match=message):
        ulv.PlainModel.create(hp, [weights_json()], ["weights.json"])
    model = ulv.LogisticRegressionPlain()
    with pytest.raises(ValueError, match=message):
        model.init(hp, [weights_json()], ["weights.json"])
    # Refused before anything was kept: the model takes sound counts next.
    setattr(hp.fit_hyper_params, name, 1 if name != "fit_batch_size" else 8)
    model.init(hp, [weights_json()], ["weights.json"])
    assert getattr(model.get_hyper_params().fit_hyper_params, name) == (1 if name != "fit_batch_size" else 8)


def test_one_epoch_of_plain_training_moves_the_weights():
    plain = ulv.PlainModel.create(trainable_hyper_params(1), [weights_json()], ["weights.json"])
    plain.fit([samples(8), (np.arange(8) % 2).reshape(8, 1).astype(float)])
    assert not np.allclose(plain.get_weights().ravel(), WEIGHTS)


@pytest.mark.parametrize("encrypted", [True, False])
def test_prediction_refuses_data_of_another_context(encrypted):
    plain = ulv.PlainModel.create(hyper_params(), [weights_json()], ["weights.json"])
    profile = mockup_profile(encrypted=encrypted)
    he, other = ulv.HeModel.create_context(profile), ulv.HeModel.create_context(profile)
    model, other_model = plain.get_empty_he_model(he), plain.get_empty_he_model(other)
    for m in (model, other_model):
        if encrypted:
            m.encode_encrypt(plain, profile)
        else:
            m.encode(plain, profile)
    data = ulv.EncryptedData(other)
    other_model.create_model_io_encoder().encode_encrypt(data, [samples()])
    with pytest.raises(ValueError, match="^The objects belong to two different contexts"):
        model.predict(ulv.EncryptedData(he), data)
    res = ulv.EncryptedData(other)
    other_model.predict(res, data)
    with pytest.raises(ValueError, match="^The objects belong to two different contexts"):
        model.create_model_io_encoder().decrypt_decode_outputs(res)


def breast_cancer_model(C):
    """scikit-learn's logistic regression on its bundled breast-cancer data, features scaled to [-1, 1]."""
    x, y = load_breast_cancer(return_X_y=True)
    x = MinMaxScaler((-1, 1)).fit_transform(x)
    fitted = SkLogisticRegression(C=C, max_iter=5000).fit(x, y)
    doc = {"coef_": fitted.coef_.tolist(), "intercept_": fitted.intercept_.tolist()}
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["lr.json"])
    return plain, fitted, x


# The default activation: a degree-9 polynomial of 0.1 z, lowest degree first.
SIGMOID_POLY_9 = [0.5, 2.318583878945927, 0, -11.622557469576737, 0, 37.47469955977713, 0, -58.559563142590484, 0,
                  34.36770115907552]


def test_plain_logistic_regression_refuses_logits_outside_the_sigmoid_range():
    # With C = 0.3 some logits pass 8, where the polynomial sigmoid gave "probabilities" of up to 20 as success.
    plain, fitted, x = breast_cancer_model(C=0.3)
    logits = fitted.decision_function(x)
    outside = np.abs(logits) > 8
    first = int(np.argmax(outside))
    with pytest.raises(RuntimeError, match=rf"the logit x.w \+ b of the sample at row {first} is -?\d+\.\d+, "
                                           r"outside \[-8, 8\]"):
        plain.predict([x])
    (inside,) = plain.predict([x[~outside]])
    np.testing.assert_allclose(inside.ravel(), np.polynomial.polynomial.polyval(0.1 * logits[~outside], SIGMOID_POLY_9),
                               atol=1e-9)
    np.testing.assert_allclose(inside.ravel(), fitted.predict_proba(x[~outside])[:, 1], atol=0.017)
    # As the README shows: a stronger regularisation keeps every logit within range.
    plain, fitted, x = breast_cancer_model(C=0.03)
    assert np.abs(fitted.decision_function(x)).max() <= 8
    np.testing.assert_allclose(plain.predict([x])[0].ravel(), fitted.predict_proba(x)[:, 1], atol=0.017)


def test_a_fit_refused_for_its_logits_leaves_the_model_as_it_was():
    # The first batch of four moves the weights before the second's logits are checked: row 5 passes 8.
    hp = trainable_hyper_params()
    hp.fit_hyper_params.fit_batch_size = 4
    hp.fit_hyper_params.number_of_iterations = 2
    plain = ulv.PlainModel.create(hp, [weights_json()], ["weights.json"])
    x = samples(8)
    x[5] = 20 * np.sign(WEIGHTS)
    y = (np.arange(8) % 2).reshape(8, 1).astype(float)
    with pytest.raises(RuntimeError, match=r"the logit x.w \+ b of the sample at row 5 is "):
        plain.fit([x, y])
    np.testing.assert_array_equal(plain.get_weights().ravel(), WEIGHTS)
    np.testing.assert_array_equal(plain.get_bias().ravel(), [BIAS])
    x[5] /= 20
    plain.fit([x, y])
    assert not np.array_equal(plain.get_weights().ravel(), WEIGHTS)


@pytest.mark.parametrize("activation, refused", [
    (ulv.LRActivation.SIGMOID_POLY_3, True), (ulv.LRActivation.SIGMOID_POLY_7, True),
    (ulv.LRActivation.SIGMOID_POLY_9, True), (ulv.LRActivation.SIGN, False), (ulv.LRActivation.NONE, False)])
def test_every_polynomial_sigmoid_holds_within_the_same_range(activation, refused):
    doc = json.dumps({"coef_": [[1.0]], "intercept_": [0.0]}).encode()
    plain = ulv.PlainModel.create(hyper_params(activation), [doc], ["lr.json"])
    (edge,) = plain.predict([np.array([[-8.0], [8.0]])])
    assert edge[0] < 0.5 < edge[1]
    past = np.array([[0.0], [8.001]])
    if refused:
        with pytest.raises(RuntimeError, match="sample at row 1 is 8.001000, outside"):
            plain.predict([past])
    else:
        plain.predict([past])


def seal_profile(integer_bits=10, depth=8):
    """A profile for a small insecure SEAL_CKKS context: 512 slots, a batch of 16 samples."""
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(num_slots="512", multiplication_depth=str(depth), fractional_part_precision="30",
                              integer_part_precision=str(integer_bits))
    doc["tile_layout"] = {"num_dims": "3", "t1": "16", "t2": "1", "t3": "32"}
    doc.update(mode_name="DEFAULT", base_chain_index=str(depth), context_name="SEAL_CKKS")
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    return profile


def test_encoder_refuses_values_outside_the_range_the_model_was_compiled_for():
    # A value past 2^10 wraps around the modulus on decryption and shifts every sample of its ciphertext: the
    # other 15 samples of the batch came back wrong with no sign of it.
    plain = ulv.PlainModel.create(hyper_params(ulv.LRActivation.NONE), [weights_json()], ["weights.json"])
    profile = seal_profile()
    he = ulv.HeModel.create_context(profile)
    assert isinstance(he, ulv.SealCkksContext)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    x = samples(16)
    x[3, 1] = 1000.0
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    np.testing.assert_allclose(encoder.decrypt_decode_output(res).ravel(), expected(x, ulv.LRActivation.NONE),
                               atol=1e-3)
    outside = r"outside the range the model was compiled for: its context holds values with \|x\| < 2\^10 \(1024 "
    outside += r"for this input\)\. A value outside the range would spoil every sample encrypted in the same ciphertext"
    not_finite = r"of the model holds {} at index \[0, 2\]: only finite numbers can be encoded"
    for value, message in ((1024.0, "Input 0 holds the value 1024, " + outside),
                           (-1e30, r"Input 0 holds the value -1e\+30, " + outside),
                           (np.nan, not_finite.format("nan")), (np.inf, not_finite.format("inf"))):
        bad = x.copy()
        bad[0, 2] = value
        refused = ulv.EncryptedData(he)
        with pytest.raises(ValueError, match=message):
            encoder.encode_encrypt(refused, [bad])
        assert refused.get_num_batches() == 0


def seal_circuit_profile(circuit):
    """A small insecure SEAL_CKKS profile for the 5-feature model: features along dim 0, samples along dim 2."""
    doc = json.loads(mockup_profile(num_slots=512, depth=6, layout=(8, 1, 64)).to_string())
    doc["he_conf_req"]["security_level"] = "0"
    doc["context_name"] = "SEAL_CKKS"
    doc["circuit_optimization"] = "true" if circuit else "false"
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    return profile


@pytest.mark.parametrize("circuit", [False, True])
def test_both_roads_refuse_inputs_of_another_shape(circuit):
    # Six features encrypted on the model's context: the ordinary road meets them in its first product, and the
    # circuit road, which replays products recorded for five features, refuses them before it runs.
    plain = ulv.PlainModel.create(hyper_params(), [weights_json()], ["weights.json"])
    profile = seal_circuit_profile(circuit)
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    x = samples(3)
    data = ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    # The unused batch slots repeat real rows (a zero row's logit, the bias alone, may lie past the activation's
    # range): the shape says they are unknown.
    assert str(data.get_batch(0).get_item(0).get_shape()) == "[5/8, 1, 3?/64]"
    six = np.concatenate([x, np.ones((3, 1))], axis=1)
    batch = ulv.EncryptedBatch(he)
    batch.add_item(ulv.TTEncoder(he).encode_encrypt(ulv.TTShape([8, 1, 64]), six.T.reshape(6, 1, 3).copy()))
    wrong = ulv.EncryptedData(he)
    wrong.add_batch(batch)
    res = ulv.EncryptedData(he)
    with pytest.raises((ValueError, RuntimeError)) as refused:
        model.predict(res, wrong)
    if circuit:
        assert str(refused.value) == (
            "Running LogisticRegression with circuit optimization failed: The tile tensor given for \"input\", of shape "
            "[6/8, 1, 64/64], does not fit the shape [5/8, 1, 64/64] the circuit was recorded for: dim 0 holds 6 "
            "elements, the circuit's 5")
    else:
        assert "Attempting action with an incompatible shape" in str(refused.value)
    assert res.get_num_batches() == 0
    # The model still predicts five features, on either road.
    model.predict(res, data)
    np.testing.assert_allclose(encoder.decrypt_decode_output(res), plain.predict([x])[0], atol=1e-4)
    # Values that are not finite are named in the caller's terms: the input, and where in it.
    x[2, 4] = np.nan
    with pytest.raises(ValueError) as refused:
        encoder.encode_encrypt(ulv.EncryptedData(he), [x])
    assert str(refused.value) == "Input 0 of the model holds nan at index [2, 4]: only finite numbers can be encoded"
