"""Differential properties of the classical models: every result equals an independent clear computation
(scikit-learn, xgboost's own margins, statsmodels' series, numpy) within the documented precision, or the call
raises before any work.

Encrypted runs use small insecure SEAL_CKKS contexts made once per module; Hypothesis draws data, not contexts.
"""
import functools
import json
import math
import re
import struct
import types
import zlib

import numpy as np
import pytest
import xgboost as xgb
from hypothesis import assume, event, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from sklearn.linear_model import LogisticRegression as SkLogisticRegression
from statsmodels.tsa.arima_process import ArmaProcess

import _pyulvarix_cppwrappers as ulv
import saved_forms

ACT = ulv.LRActivation

# Under pytest-xdist each test of this file runs in a group of its own (tests/python/conftest.py). The ARIMA fits
# (contexts of 56 and 80 levels, 3 GiB together) and the models compiled with default requirements take several
# GiB each: they run one at a time. Run together, the fits' process grew to 7 GiB; alone, each stays near 3.
LARGE_MEMORY = pytest.mark.large_memory


def examples(ci, deep):
    """An example count that scales with the loaded profile (as the suite's conftest helper does)."""
    return settings(max_examples=deep if settings.default.max_examples > 12 else ci)


SLOTS = 512


def seal_profile(depth, layout, frac=40, integer=10, mode="DEFAULT"):
    """A profile of a small insecure SEAL_CKKS context: SLOTS slots, the given depth and tile layout."""
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(num_slots=str(SLOTS), multiplication_depth=str(depth),
                              fractional_part_precision=str(frac), integer_part_precision=str(integer))
    doc["tile_layout"] = {"num_dims": str(len(layout)), **{f"t{i + 1}": str(t) for i, t in enumerate(layout)}}
    doc.update(mode_name=mode, base_chain_index=str(depth), context_name="SEAL_CKKS")
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    return profile


@functools.lru_cache(maxsize=None)
def seal(depth, layout, frac=40, integer=10, mode="DEFAULT"):
    """The profile and its context, made once per module."""
    profile = seal_profile(depth, layout, frac, integer, mode)
    return profile, ulv.HeModel.create_context(profile)


def encrypted_predict(plain, profile, he, x):
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return predict_encoded(model, he, x)


def predict_encoded(model, he, x):
    """The decrypted output of an encoded model on x, encrypted by the model's own encoder."""
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    return encoder.decrypt_decode_output(res)


# ---------------------------------------------------------------------------------------------------------------
# Logistic regression

# Each activation: the polynomial of s·z (lowest degree first), the logit bound it holds for and its largest
# distance there from the exact function (README).
SIGMOIDS = {
    ACT.SIGMOID_POLY_3: (0.125, [0.5, 1.20096, 0, -0.81562], 0.115),
    ACT.SIGMOID_POLY_7: (-0.125, [0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739], 0.033),
    ACT.SIGMOID_POLY_9: (0.1, [0.5, 2.318583878945927, 0, -11.622557469576737, 0, 37.47469955977713, 0,
                               -58.559563142590484, 0, 34.36770115907552], 0.017),
}
BOUND = {ACT.SIGMOID_POLY_3: 8, ACT.SIGMOID_POLY_7: 8, ACT.SIGMOID_POLY_9: 8, ACT.SIGN: 2000}
ACTIVATIONS = [ACT.SIGMOID_POLY_3, ACT.SIGMOID_POLY_7, ACT.SIGMOID_POLY_9, ACT.SIGN, ACT.NONE]


# The sign activation's smooth step, written from the integer forms of its degree-7 polynomials: four giant steps
# g, one baby step f, on z / 2000, mapped to [0, 1]. Within 0.011 of the exact step once |z| >= 4 (README).
SIGN_GIANT = np.array([0, 4589, 0, -16577, 0, 25614, 0, -12860]) / 1024
SIGN_BABY = np.array([0, 35, 0, -35, 0, 21, 0, -5]) / 16
SIGN_STEP_BAND, SIGN_STEP_ERROR = 4, 0.011


def sign_step(z):
    s = np.asarray(z, dtype=float) / 2000
    for _ in range(4):
        s = np.polynomial.polynomial.polyval(s, SIGN_GIANT)
    return (np.polynomial.polynomial.polyval(s, SIGN_BABY) + 1) / 2


def lr_plain(coef, intercept, activation, hp=None):
    hp = hp if hp is not None else ulv.PlainModelHyperParams()
    hp.logistic_regression_activation = activation
    doc = {"coef_": [list(map(float, coef))], "intercept_": [float(intercept)]}
    return ulv.PlainModel.create(hp, [json.dumps(doc).encode()], ["lr.json"])


def sklearn_model(coef, intercept):
    """scikit-learn's binary logistic regression with the given fitted attributes."""
    model = SkLogisticRegression()
    model.coef_ = np.array([coef], dtype=float)
    model.intercept_ = np.array([intercept], dtype=float)
    model.classes_ = np.array([0, 1])
    return model


@st.composite
def logit_cases(draw):
    """Weights, bias and samples whose logits reach a drawn fraction of the activation's bound: inside, at, or just
    past it."""
    activation = draw(st.sampled_from(ACTIVATIONS))
    n = draw(st.integers(1, 5))
    rows = draw(st.integers(1, 16))
    coef = draw(hnp.arrays(np.float64, n, elements=st.floats(-2, 2)))
    bias = draw(st.floats(-1, 1))
    x = draw(hnp.arrays(np.float64, (rows, n), elements=st.floats(-1, 1)))
    z = x @ coef + bias
    # Just inside and just past the bound; the bound itself only in explicit examples, where the logits are exact
    # (a drawn logit at the bound rounds either side of it).
    reach = draw(st.sampled_from([0.25, 0.9, 0.999, 1.001, 3.0]))
    bound = BOUND.get(activation, 8)
    top = np.abs(z).max()
    if top > 1e-3:
        scale = reach * bound / top
        coef, bias = coef * scale, bias * scale
    return activation, coef, bias, x


def check_plain_lr(activation, coef, bias, x):
    plain = lr_plain(coef, bias, activation)
    sk = sklearn_model(coef, bias)
    z = sk.decision_function(x)
    bound = BOUND.get(activation)
    outside = np.flatnonzero(np.abs(z) > bound) if bound else []
    if len(outside):
        row = outside[0]
        with pytest.raises(RuntimeError, match=rf"the logit x.w \+ b of the sample at row {row} is .*, outside "
                                                rf"\[-{bound}, {bound}\]"):
            plain.predict([x])
        return plain, None
    (out,) = plain.predict([x])
    out = out.ravel()
    if activation == ACT.NONE:
        np.testing.assert_allclose(out, z, rtol=1e-12, atol=1e-12)
    elif activation == ACT.SIGN:
        np.testing.assert_allclose(out, sign_step(z), rtol=0, atol=1e-9)
        far = np.abs(z) >= SIGN_STEP_BAND
        np.testing.assert_array_less(np.abs(out - (np.sign(z) + 1) / 2)[far], SIGN_STEP_ERROR)
        np.testing.assert_array_equal(out[z == 0], 0.5)
    else:
        s, coefs, tolerance = SIGMOIDS[activation]
        np.testing.assert_allclose(out, np.polynomial.polynomial.polyval(s * z, coefs), rtol=0, atol=1e-12)
        np.testing.assert_array_less(np.abs(out - sk.predict_proba(x)[:, 1]), tolerance)
    return plain, out


@given(logit_cases())
# A coefficient of 1000 with x = 3: the sign's logit 3000 sent an encrypted slot to 2.5e34.
@example((ACT.SIGN, np.array([1000.0]), 0.0, np.array([[3.0], [-1.0]])))
# At the bounds exactly, and just past them.
@example((ACT.SIGN, np.array([1.0]), 0.0, np.array([[-2000.0], [2000.0], [0.0]])))
@example((ACT.SIGN, np.array([1.0]), 0.0, np.array([[0.0], [2000.001]])))
@example((ACT.SIGMOID_POLY_9, np.array([1.0]), 0.0, np.array([[-8.0], [8.0]])))
@example((ACT.SIGMOID_POLY_3, np.array([1.0]), 0.0, np.array([[7.0], [-8.0001]])))
def test_plain_logistic_regression_matches_sklearn_or_refuses(case):
    check_plain_lr(*case)


def lr_profile(activation):
    # The sign takes four giant steps and one baby step of degree 7, and its scalings; the sigmoids at most 5.
    return seal(20 if activation == ACT.SIGN else 7, (16, 1, 32))


@examples(6, 100)
@given(logit_cases())
@example((ACT.SIGN, np.array([250.0, -250.0]), 0.0, np.array([[0.02, 0.0], [0.0, 1.0], [8.0, 0.0]])))
# Logits within the smooth band of the sign: the plain model gave the exact step, 1 where the encrypted gave 0.6.
@example((ACT.SIGN, np.array([1.0, -0.5]), 0.1, np.array([[0.4, -0.2], [-0.3, 0.1], [0.0, 0.0]])))
@example((ACT.SIGMOID_POLY_9, np.array([8.0]), 0.0, np.array([[-1.0], [1.0], [0.5]])))
# Every logit within the sign's range, the bias alone past it: the unused batch slots, encoded as zeros, held the
# bias as their logit and spoiled the real ones (1e28 as success).
@example((ACT.SIGN, np.array([-2500.0]), 2500.0, np.array([[0.4], [0.9], [1.1], [1.6]])))
def test_encrypted_logistic_regression_matches_the_plain_model(case):
    activation, coef, bias, x = case
    plain, out = check_plain_lr(activation, coef, bias, x)
    assume(out is not None)
    # The plain model computes the encrypted model's functions, the sign's smooth step among them.
    tolerance = 1e-3 * max(1.0, np.abs(out).max())
    profile, he = lr_profile(activation)
    got = encrypted_predict(plain, profile, he, x).ravel()
    np.testing.assert_allclose(got, out, rtol=0, atol=tolerance)


def test_a_hand_written_profile_below_the_levels_a_prediction_consumes_is_refused_at_encoding():
    # A profile written by hand records no consumed levels, so creating its context cannot check its base chain
    # index: at base 0 encode_encrypt accepted it and the first prediction failed ("a factor is at chain index 0").
    x = standardised("breast_cancer")[:20, :3] / 8
    fitted = SkLogisticRegression(C=0.1).fit(x, np.arange(20) % 2)
    plain = lr_plain(fitted.coef_[0], fitted.intercept_[0], ACT.SIGMOID_POLY_9)
    top, he = seal(7, (16, 1, 32))
    model = plain.get_empty_he_model(he)
    with pytest.raises(ValueError, match=r"^The profile's base chain index 0 is below the (\d+) chain indexes its "
                                         r"model consumes$") as refused:
        model.encode_encrypt(plain, low_profile(top, 0))
    consumed = int(re.search(r"the (\d+) chain", str(refused.value)).group(1))
    assert 1 <= consumed <= 7
    with pytest.raises(ValueError, match=rf"^The profile's base chain index {consumed - 1} is below the {consumed} "):
        model.encode_encrypt(plain, low_profile(top, consumed - 1))
    # Refused, the model takes the profile that starts where it needs, and predicts as the plain model.
    model.encode_encrypt(plain, low_profile(top, consumed))
    np.testing.assert_allclose(predict_encoded(model, he, x).ravel(), plain.predict([x])[0].ravel(), atol=1e-3)


def low_profile(profile, base):
    """The profile with another base chain index, as a hand-edited text."""
    doc = json.loads(profile.to_string())
    doc["base_chain_index"] = str(base)
    low = ulv.HeProfile()
    low.from_string(json.dumps(doc))
    low.set_not_secure()
    return low


@st.composite
def fit_cases(draw):
    """One training step on a batch of 1 to 16 samples (a tile's whole batch at most), logits reaching a drawn
    fraction of the activation's bound, tiny ones within the sign's smooth band among them."""
    activation = draw(st.sampled_from(ACTIVATIONS))
    n = draw(st.integers(1, 4))
    rows = draw(st.sampled_from([1, 16]) | st.integers(1, 16))
    coef = draw(hnp.arrays(np.float64, n, elements=st.floats(-2, 2)))
    bias = draw(st.floats(-1, 1))
    x = draw(hnp.arrays(np.float64, (rows, n), elements=st.floats(-1, 1)))
    y = draw(hnp.arrays(np.float64, (rows, 1), elements=st.sampled_from([0.0, 1.0])))
    reach = draw(st.sampled_from([1e-4, 1e-3, 0.25, 0.999]))
    top = np.abs(x @ coef + bias).max()
    if top > 1e-3:
        scale = reach * BOUND.get(activation, 8) / top
        coef, bias = coef * scale, bias * scale
    return activation, coef, bias, x, y, draw(st.sampled_from([0.1, 1.0, 2.0]))


def trainable(rows, learning_rate):
    hp = ulv.PlainModelHyperParams()
    hp.trainable = True
    # Gradient descent for NONE too, not the closed-form linear fit.
    hp.use_linear_regression_estimator = False
    hp.fit_hyper_params.fit_batch_size = rows
    hp.fit_hyper_params.number_of_iterations = 1
    hp.fit_hyper_params.number_of_epochs = 1
    hp.fit_hyper_params.learning_rate = learning_rate
    return hp


@examples(6, 60)
@given(fit_cases())
# Logits of 0.08 to 1.3: the plain fit took the exact step there, the encrypted fit the smooth one, and the weights
# moved 0.16 apart (55% of the update of the samples near 0).
@example((ACT.SIGN, np.array([1.0, -0.5]), 0.1,
          np.array([[0.27, -0.67], [-0.63, -0.14], [0.43, 0.57], [-0.38, -0.72], [-0.04, 0.62], [0.97, -0.32],
                    [0.99, -0.38], [0.56, -0.45]]), (np.arange(8) % 2).reshape(8, 1).astype(float), 1.0))
@example((ACT.SIGN, np.array([3.0]), 0.0, np.array([[0.5]]), np.array([[0.0]]), 2.0))
@example((ACT.NONE, np.array([0.5, -1.0]), 0.25, np.array([[1.0, -1.0]]), np.array([[1.0]]), 1.0))
def test_encrypted_training_step_matches_the_plain_one(case):
    activation, coef, bias, x, y, learning_rate = case
    rows = len(x)
    plain = lr_plain(coef, bias, activation, trainable(rows, learning_rate))
    reference = lr_plain(coef, bias, activation, trainable(rows, learning_rate))
    reference.fit([x, y])
    # The sign's step, its scaling and the gradient; the sigmoids take at most 5 levels.
    profile, he = seal(21 if activation == ACT.SIGN else 8, (16, 1, 32), mode="FITMODE")
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    data = ulv.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(data, [x, y])
    model.fit(data)
    trained = model.decrypt_decode()
    # Encryption noise only: the update itself is at most learning_rate * (1 + max |x|) per weight.
    np.testing.assert_allclose(trained.get_weights().ravel(), reference.get_weights().ravel(), rtol=0, atol=1e-5)
    np.testing.assert_allclose(trained.get_bias().ravel(), reference.get_bias().ravel(), rtol=0, atol=1e-5)


@functools.lru_cache(maxsize=None)
def repacking_context():
    """A SEAL_CKKS context whose base chain index lies one level above the model's, for the re-packing."""
    doc = json.loads(seal_profile(21, (16, 1, 32), integer=13).to_string())
    doc["base_chain_index"] = "20"
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    return profile, ulv.HeModel.create_context(profile)


PAST_RANGE = r"^The model's bias lies past its activation's range, and a batch packed on the server .* Send a multiple "
UNKNOWN_BIAS = r"^This encoder does not know whether the model's bias lies within its activation's range .* Send a multiple "


@pytest.mark.parametrize("activation, coef, bias, rows, source, refusal", [
    (ACT.SIGN, -2500.0, 2500.0, [0.4, 0.9, 1.1, 1.6], "own", PAST_RANGE),
    # The saved model and encoder do not hold the bias: once loaded they cannot tell (1e29 as success before).
    (ACT.SIGN, -2500.0, 2500.0, [0.4, 0.9, 1.1, 1.6], "reloaded model", UNKNOWN_BIAS),
    (ACT.SIGN, -2500.0, 2500.0, [0.4, 0.9, 1.1, 1.6], "loaded encoder", UNKNOWN_BIAS),
    (ACT.SIGMOID_POLY_9, -30.0, 30.0, [0.8, 0.95, 1.05, 1.2], "reloaded model", UNKNOWN_BIAS),
    (ACT.SIGMOID_POLY_9, -30.0, 30.0, [0.8, 0.95, 1.05, 1.2], "loaded encoder", UNKNOWN_BIAS),
    (ACT.SIGMOID_POLY_9, 1.0, 0.5, [-3.0, 0.0, 3.0, 1.0], "own", None),
    (ACT.NONE, 2.0, 50.0, [-3.0, 0.0, 3.0, 1.0], "reloaded model", None),
])
def test_logistic_regression_refuses_partial_batches_packed_on_the_server_unless_its_bias_is_known_in_range(
        activation, coef, bias, rows, source, refusal):
    # Packed on the server, a batch's unused rows stay zero and their logit is the bias: past the activation's range
    # it spoils the real rows (1e29 as success). A full batch has no unused row.
    plain = lr_plain([coef], bias, activation)
    profile, he = repacking_context()
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    if source == "reloaded model":
        model, saved = ulv.LogisticRegression(he), model.save_to_buffer()
        model.load_from_buffer(saved)
        encoder = model.create_model_io_encoder()
    elif source == "loaded encoder":
        encoder, saved = ulv.ModelIoEncoder(he), encoder.save_to_buffer()
        encoder.load_from_buffer(saved)
    x = np.resize(rows, (32, 1))
    partial = [ulv.TTEncoder(he).encode_encrypt_generic_packing(x[:4], ulv.GenericPackingConfig())]
    data = ulv.EncryptedData(he)
    if refusal is not None:
        with pytest.raises(ValueError, match=refusal + "of 32 samples"):
            encoder.adjust_generic_packing_inputs(data, partial)
        assert data.get_num_batches() == 0
        data = ulv.EncryptedData(he)
        encoder.adjust_generic_packing_inputs(data, [ulv.TTEncoder(he).encode_encrypt_generic_packing(
            x, ulv.GenericPackingConfig())])
    else:
        x = x[:4]
        encoder.adjust_generic_packing_inputs(data, partial)
    res = ulv.EncryptedData(he)
    model.predict(res, data)
    np.testing.assert_allclose(encoder.decrypt_decode_output(res).ravel(), plain.predict([x])[0].ravel(),
                               atol=0.011 if activation == ACT.SIGN else 1e-3)


def test_multi_class_logistic_regression_json_is_refused():
    x = np.random.default_rng(0).normal(size=(60, 4))
    y = np.argmax(x[:, :3], axis=1)
    fitted = SkLogisticRegression(max_iter=500).fit(x, y)
    doc = {"coef_": fitted.coef_.tolist(), "intercept_": fitted.intercept_.tolist()}
    with pytest.raises(ValueError, match=r'holds 3 rows in "coef_", a model of 3 classes: only binary models'):
        ulv.LogisticRegressionPlain().init(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["lr.json"])
    # The factory that tries every model type tells the same reason.
    with pytest.raises(RuntimeError, match=r'holds 3 rows in "coef_", a model of 3 classes'):
        ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["lr.json"])
    binary = SkLogisticRegression(max_iter=500).fit(x, y == 0)
    doc = {"coef_": binary.coef_.tolist(), "intercept_": binary.intercept_.tolist()}
    hp = ulv.PlainModelHyperParams()
    hp.logistic_regression_activation = ACT.NONE
    plain = ulv.PlainModel.create(hp, [json.dumps(doc).encode()], ["lr.json"])
    np.testing.assert_allclose(plain.predict([x])[0].ravel(), binary.decision_function(x), rtol=1e-12)


# The closed-form linear fit: the tolerance its encrypted inverse of Sxx holds (README), and the range of Sxx where
# it does, from the declared uniform range [lo, hi] of x over n samples and the precision k (Goldschmidt iterations,
# relative error |1 - s Sxx|^(2^k)).
INVERSE_TOLERANCE = 1e-3


def held_sxx_range(n, lo, hi, precision=5):
    r = hi - lo
    mu, sigma = n * r * r / 12, np.sqrt(n * r ** 4 / 180)
    s = 2 / (max(mu - 3 * sigma, 0) + mu + 3 * sigma)
    t = INVERSE_TOLERANCE ** (1 / 2 ** precision)
    return (1 - t) / s, (1 + t) / s


# The encryption noise of the encrypted fit at 40 fractional bits (README): refused where the slope's relative part
# passes the tolerance; within that the slope is off by at most 1e-3 |slope| plus an absolute part.
NOISE_SXX, NOISE_INVERSE, NOISE_INVERSE_ABSOLUTE = 2.5e-7, 1.5e-9, 1e-11


def noise_bound(sxx):
    return math.inf if sxx == 0 else NOISE_SXX / sxx + NOISE_INVERSE * sxx


def slope_error_bound(slope, sxx):
    return INVERSE_TOLERANCE * abs(slope) + NOISE_SXX / sxx + NOISE_INVERSE_ABSOLUTE * sxx


def closed_form_hp(rows, lo, hi, epochs=1):
    hp = trainable(rows, 1.0)
    hp.use_linear_regression_estimator = True
    hp.linear_regression_min_x, hp.linear_regression_max_x = lo, hi
    hp.fit_hyper_params.number_of_epochs = epochs
    return hp


@examples(6, 60)
@given(st.data())
# The reviewer's cases with the default declared range [0, 1]: x in [0, 2] gave the weight -2.7e14, [0, 1.5] -2189,
# [0.4, 0.6] 1.75 and [0.5, 0.52] 0.054 for the slope 3; a constant x gave 0.
@example(data=(0.0, 1.0, 0.0, 2.0, 16, 1))
@example(data=(0.0, 1.0, 0.0, 1.5, 16, 1))
@example(data=(0.0, 1.0, 0.4, 0.6, 16, 1))
@example(data=(0.0, 1.0, 0.5, 0.52, 16, 1))
@example(data=(0.0, 1.0, 0.3, 0.3, 16, 1))
# Declared ranges that describe the data, two epochs.
@example(data=(0.4, 0.6, 0.4, 0.6, 16, 2))
@example(data=(0.0, 10.0, 0.0, 10.0, 64, 1))
# Narrow declared ranges, where the noise of the sums outweighs Sxx: the slope came out as -1.2e16, or off by 0.105,
# 1.1e-2, 3e-3 and 2.6e-3 relative; and a wide range over many samples, where the inverse's noise put y = 1000 - x's
# slope 2e-3 off.
@example(data=(0.5, 0.5001, 0.5, 0.5001, 16, 1))
@example(data=(0.5, 0.5003, 0.5, 0.5003, 16, 1))
@example(data=(0.5, 0.502, 0.5, 0.502, 16, 1))
@example(data=(0.5, 0.503, 0.5, 0.503, 16, 1))
@example(data=(0.0, 0.005, 0.0, 0.005, 4, 1))
@example(data=(0.0, 1000.0, 0.0, 1000.0, 512, 1, -1.0, 1000.0))
# A narrow range far from 0 whose fitted intercept (1541, here 1225) passed the context's range and decrypted as -506.
@example(data=(-500.0, -499.9975, -500.0, -499.9975, 512, 1, 0.0, 700.0))
def test_closed_form_linear_fit_matches_least_squares_or_refuses(data):
    if isinstance(data, tuple):
        lo, hi, xlo, xhi, rows, epochs = data[:6]
        slope, intercept = data[6:] if len(data) > 6 else (3.0, 2.0)
    else:
        # Widths from below the noise's refusal edge up to the context's input bound (|values| < 1000 here).
        width = 10 ** data.draw(st.floats(-4, 3))
        lo = data.draw(st.floats(-500, 500 - width)) if width < 1000 else 0.0
        hi = lo + width
        if data.draw(st.booleans()):  # data that fills its declared range, as the fit expects
            xlo, xhi = lo, hi
        else:
            xlo = data.draw(st.floats(lo - 0.2 * width, hi))
            xhi = data.draw(st.floats(xlo, hi + 0.2 * width))
        rows = data.draw(st.sampled_from([2, 16, 64, 512]) | st.integers(8, 512))
        epochs = data.draw(st.integers(1, 2))
        # Labels within +-800.
        reach = max(abs(xlo), abs(xhi), 1e-3)
        slope, intercept = data.draw(st.floats(-400, 400)) / reach, data.draw(st.floats(-400, 400))
    rng = np.random.default_rng(rows)
    x = rng.uniform(xlo, xhi, (rows, 1))
    y = intercept + slope * x + rng.normal(0, 0.1, (rows, 1))
    sxx = epochs * ((x - x.mean()) ** 2).sum()
    held = held_sxx_range(rows * epochs, lo, hi)
    # Within a hair of an edge the refusal may fall either way.
    assume(min(abs(sxx - e) for e in held) > 1e-9 * max(1, sxx))
    assume(abs(noise_bound(sxx) - INVERSE_TOLERANCE) > 1e-9)
    plain = lr_plain([0.0], 0.0, ACT.NONE, closed_form_hp(rows, lo, hi, epochs))
    profile, he = seal(12, (SLOTS, 1), mode="FITMODE")
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    data = ulv.EncryptedData(he)
    if not (x.min() >= lo and x.max() <= hi):
        refusal = r"outside the declared range \[.*\] \(linear_regression_min_x, linear_regression_max_x\)"
    elif np.all(x == x[0]):
        refusal = r"every value of the feature is .*, a slope is not determined by the data"
    elif not held[0] <= sxx <= held[1]:
        refusal = r"the spread of the feature, Sxx = .* lies outside \[.*\], where the closed-form fit's encrypted inverse"
    elif noise_bound(sxx) > INVERSE_TOLERANCE:
        refusal = r"the spread of the feature, Sxx = .* lies outside \[.*\], where the encryption noise of a context of 40"
    else:
        refusal = None
    if refusal is None:
        # Results past the context's range (|v| < 2^10 here) would wrap around: the encoder refuses them.
        fitted_slope, fitted_intercept = np.polyfit(x.ravel(), y.ravel(), 1)
        if max(abs(fitted_slope), abs(fitted_intercept), abs(fitted_slope * x.mean())) >= 1024:
            assume(min(abs(abs(v) - 1024) for v in (fitted_slope, fitted_intercept, fitted_slope * x.mean())) > 1e-6)
            refusal = r"the fit's .* would be .*, outside the range the context holds \(\|x\| < 2\^10\)"
    event("refused" if refusal else "fitted")
    if refusal is None or "encryption noise" in refusal or "range the context" in refusal:
        expected_slope, expected_intercept = np.polyfit(x.ravel(), y.ravel(), 1)
    if refusal is not None:
        fits = [lambda: encoder.encode_encrypt(data, [x, y])]
        if "encryption noise" not in refusal and "range the context" not in refusal:
            fits.append(lambda: plain.fit([x, y]))
        else:  # the plain fit is exact there
            plain_copy = lr_plain([0.0], 0.0, ACT.NONE, closed_form_hp(rows, lo, hi, epochs))
            plain_copy.fit([x, y])
            np.testing.assert_allclose(plain_copy.get_weights().ravel(), [expected_slope], rtol=1e-6, atol=1e-9)
        for fit in fits:
            with pytest.raises(ValueError, match=refusal):
                fit()
        assert data.get_num_batches() == 0
        np.testing.assert_array_equal(plain.get_weights().ravel(), [0.0])
        return
    plain.fit([x, y])
    np.testing.assert_allclose(plain.get_weights().ravel(), [expected_slope], rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(plain.get_bias().ravel(), [expected_intercept], rtol=1e-6, atol=1e-9)
    encoder.encode_encrypt(data, [x, y])
    model.fit(data)
    trained = model.decrypt_decode()
    # The slope's error moves the intercept by it times |mean(x)|, besides the noise of mean(y).
    slope_error = slope_error_bound(expected_slope, sxx)
    np.testing.assert_allclose(trained.get_weights().ravel(), [expected_slope], rtol=0, atol=slope_error)
    np.testing.assert_allclose(trained.get_bias().ravel(), [expected_intercept], rtol=0,
                               atol=slope_error * abs(x.mean()) + 1e-6 * max(1, np.abs(y).max()))


def test_closed_form_linear_fit_encoder_saved_and_loaded_still_refuses():
    plain = lr_plain([0.0], 0.0, ACT.NONE, closed_form_hp(16, 0, 1))
    profile, he = seal(12, (SLOTS, 1), mode="FITMODE")
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = ulv.ModelIoEncoder(he)
    encoder.load_from_buffer(model.create_model_io_encoder().save_to_buffer())
    x = np.random.default_rng(5).uniform(0, 1, (16, 1))
    data = ulv.EncryptedData(he)
    with pytest.raises(ValueError, match=r"the feature at row 0 is 1\.5.*, outside the declared range \[0\.0+, 1\.0+\]"):
        encoder.encode_encrypt(data, [np.vstack([[1.5], x[1:]]), 2 + 3 * x])
    encoder.encode_encrypt(data, [x, 2 + 3 * x])
    model.fit(data)
    np.testing.assert_allclose(model.decrypt_decode().get_weights().ravel(), [3.0], rtol=0, atol=3e-3)


def test_closed_form_linear_fit_takes_one_feature():
    hp = closed_form_hp(4, 0, 1)
    plain = lr_plain([0.0, 0.0], 0.0, ACT.NONE, hp)
    with pytest.raises(ValueError, match=r"closed-form linear fit .* takes one feature, the model has 2"):
        plain.fit([np.zeros((4, 2)), np.zeros((4, 1))])
    profile, he = seal(12, (SLOTS, 1), mode="FITMODE")
    with pytest.raises(ValueError, match=r"closed-form linear fit .* takes one feature, the model has 2"):
        plain.get_empty_he_model(he).encode_encrypt(plain, profile)


def test_refused_encrypted_training_leaves_the_model_as_it_was():
    # Two epochs need twice the depth of one: the second step ran out of levels after the first had moved the
    # weights, and the model kept the half-trained weights.
    hp = trainable(16, 1.0)
    hp.fit_hyper_params.number_of_epochs = 2
    plain = lr_plain([0.7, -0.4], 0.2, ACT.SIGMOID_POLY_9, hp)
    # Such a profile is now refused before the model is used, by the dry run that counts the fit's levels.
    profile, he = seal(8, (16, 1, 32), mode="FITMODE")
    model = plain.get_empty_he_model(he)
    with pytest.raises(ValueError, match=r"base chain index 8 is below the \d+ chain indexes its model consumes"):
        model.encode_encrypt(plain, profile)
    np.testing.assert_allclose(plain.get_weights().ravel(), [0.7, -0.4], rtol=0, atol=1e-6)
    np.testing.assert_allclose(plain.get_bias().ravel(), [0.2], rtol=0, atol=1e-6)


@pytest.mark.parametrize("activation", ACTIVATIONS)
@pytest.mark.parametrize("where, value", [("label", np.nan), ("label", np.inf), ("feature", -np.inf),
                                          ("feature", np.nan)])
def test_plain_training_refuses_values_that_are_not_finite(activation, where, value):
    # NaN or inf labels trained to NaN or inf weights, returned as success.
    x = np.array([[0.1, 0.2], [0.3, -0.1], [-0.2, 0.4]])
    y = np.array([[1.0], [0.0], [1.0]])
    (y if where == "label" else x)[2, 0] = value
    plain = lr_plain([0.5, -0.5], 0.1, activation, trainable(3, 1.0))
    name = "the label at row 2" if where == "label" else "feature 0 of the sample at row 2"
    with pytest.raises(ValueError, match=rf"{name} is -?(nan|inf), not a finite number"):
        plain.fit([x, y])
    np.testing.assert_array_equal(plain.get_weights().ravel(), [0.5, -0.5])
    np.testing.assert_array_equal(plain.get_bias().ravel(), [0.1])


@pytest.mark.parametrize("closed_form", [True, False])
def test_plain_training_refuses_a_result_that_overflows(closed_form):
    # Finite labels near the largest double (closed form) or a huge learning rate (gradient descent) trained to NaN
    # weights, returned as success.
    if closed_form:
        x, y = np.array([[0.0], [0.3], [0.7], [1.0]]), np.array([[1e308], [1.5e308], [1e308], [1.7e308]])
        plain = lr_plain([0.5], 0.1, ACT.NONE, closed_form_hp(4, 0, 1))
        cause = r"the closed-form fit overflowed .* scale the data down"
    else:
        x, y = np.array([[10.0, 10.0], [-10.0, 10.0]]), np.array([[1.0], [0.0]])
        hp = trainable(2, 1e300)
        hp.fit_hyper_params.number_of_epochs = 3
        plain = lr_plain([0.5, -0.5], 0.1, ACT.NONE, hp)
        cause = r"the gradient step on batch 0 overflowed, .* lower the learning rate"
    before = plain.get_weights().ravel().copy()
    with pytest.raises(ValueError, match=cause):
        plain.fit([x, y])
    np.testing.assert_array_equal(plain.get_weights().ravel(), before)
    np.testing.assert_array_equal(plain.get_bias().ravel(), [0.1])


def test_closed_form_second_fit_fits_its_own_data_as_the_plain_model_does():
    # The encrypted model kept the first fit's data and fitted the union of both sets on the second call.
    rng = np.random.default_rng(9)
    xa, xb = rng.uniform(0, 1, (16, 1)), rng.uniform(0, 1, (16, 1))
    ya, yb = 2 + 3 * xa, -1 + 5 * xb
    plain = lr_plain([0.0], 0.0, ACT.NONE, closed_form_hp(16, 0, 1))
    profile, he = seal(12, (SLOTS, 1), mode="FITMODE")
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    for x, y in ((xa, ya), (xb, yb)):
        plain.fit([x, y])
        data = ulv.EncryptedData(he)
        encoder.encode_encrypt(data, [x, y])
        model.fit(data)
    trained = model.decrypt_decode()
    np.testing.assert_allclose(plain.get_weights().ravel(), [5.0], rtol=1e-9)
    np.testing.assert_allclose(trained.get_weights().ravel(), [5.0], rtol=1e-3)
    np.testing.assert_allclose(trained.get_bias().ravel(), [-1.0], rtol=0, atol=5e-3)


@pytest.mark.parametrize("coef, intercept, position", [
    ([[None, 0.5, -1.0]], [0.2], r'entry 0 of "coef_"\[0\] is "null"'),
    ([[0.5, "abc", 2.0]], [0.2], r'entry 1 of "coef_"\[0\] is "abc"'),
    ([[0.5, "NaN"]], [0.2], r'entry 1 of "coef_"\[0\] is "NaN"'),
    ([[0.5, [1.0, 2.0]]], [0.2], r'entry 1 of "coef_"\[0\] is a list'),
    ([0.5, None], 0.2, r'entry 1 of "coef_" is "null"'),
    ([[0.5, 1.0]], ["inf"], r'entry 0 of "intercept_" is "inf"'),
    ([0.5, 1.0], None, r'entry 0 of "intercept_" is "null"'),
    ({"a": 0.5}, [0.2], r'"coef_" is an object \(member "a"\)'),
    ([{"a": 0.5, "b": 1.0}], [0.2], r'"coef_"\[0\] is an object \(member "a"\)'),
])
def test_logistic_regression_json_entries_that_are_not_finite_numbers_are_refused(coef, intercept, position):
    # Skipped entries shifted the weights after them onto the wrong features.
    doc = json.dumps({"coef_": coef, "intercept_": intercept}).encode()
    with pytest.raises(ValueError, match=position + r", not a (finite number|list of numbers)"):
        ulv.LogisticRegressionPlain().init(ulv.PlainModelHyperParams(), [doc], ["lr.json"])


@pytest.mark.parametrize("features", [1, 3])
def test_sklearn_linear_regression_json_predicts_as_sklearn(features):
    # Its flat coef_ was read as one row per class, one feature as no coefficients.
    from sklearn.linear_model import LinearRegression
    rng = np.random.default_rng(features)
    x = rng.normal(size=(30, features))
    fitted = LinearRegression().fit(x, x @ rng.normal(size=features) + 0.7 + rng.normal(0, 0.1, 30))
    hp = ulv.PlainModelHyperParams()
    hp.logistic_regression_activation = ACT.NONE
    for intercept in (float(fitted.intercept_), [float(fitted.intercept_)]):
        doc = json.dumps({"coef_": fitted.coef_.tolist(), "intercept_": intercept}).encode()
        plain = ulv.PlainModel.create(hp, [doc], ["lr.json"])
        np.testing.assert_allclose(plain.predict([x])[0].ravel(), fitted.predict(x), rtol=1e-12, atol=1e-12)


# ---------------------------------------------------------------------------------------------------------------
# XGBoost

OBJECTIVES = ["binary:logistic", "binary:logitraw", "multi:softprob", "reg:squarederror"]
def tree_depth(tree, node=0):
    left, right = tree["left_children"][node], tree["right_children"][node]
    return 0 if left == -1 else 1 + max(tree_depth(tree, left), tree_depth(tree, right))


def xgb_tolerance(raw):
    """The documented precision of encrypted margins: each comparison weighs a branch within 0.01 of 0 or 1 (the
    resolution the encode checks), so a margin is within 0.02 x depth x the sum over its trees of their largest
    |leaf| (the base score is added exactly)."""
    model = json.loads(raw)["learner"]["gradient_booster"]["model"]
    classes = max(model["tree_info"]) + 1
    total = np.zeros(classes)
    for tree, cls in zip(model["trees"], model["tree_info"]):
        leaves = [abs(v) for v, left in zip(tree["split_conditions"], tree["left_children"]) if left == -1]
        total[cls] += 0.02 * tree_depth(tree) * max(leaves)
    return total + 1e-4


DATA_SETS = ["integers", "continuous", "iris", "wine", "breast cancer"]


def training_rows(seed, data, features):
    """64 samples of integer features 0-9 (xgboost's default "hist" method splits on data values, so many samples
    tie with a split value), of continuous ones in [0, 9] (many near a split value), or a standardised
    scikit-learn data set: a number of its rows that is not a power of two, all its columns."""
    rng = np.random.default_rng(seed)
    if data == "integers":
        return rng, rng.integers(0, 10, size=(64, features)).astype(float)
    if data == "continuous":
        return rng, rng.uniform(0, 9, size=(64, features))
    x = standardised_data(data)[0]
    return rng, x[rng.choice(len(x), size=int(rng.integers(90, 128)), replace=False)]


def train_xgboost(seed, objective, trees, depth, features, data="integers"):
    """xgboost with the given objective on a target drawn from the features (see training_rows)."""
    if data is True or data is False:
        data = "continuous" if data else "integers"
    rng, x = training_rows(seed, data, features)
    n = len(x)
    s = x @ rng.normal(size=x.shape[1])
    if objective == "binary:logistic":
        y, model = (s > np.median(s)).astype(int), xgb.XGBClassifier
    elif objective == "binary:logitraw":
        y, model = (s > np.median(s)).astype(int), xgb.XGBRegressor
    elif objective == "multi:softprob":
        y, model = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3])), xgb.XGBClassifier
    else:
        y, model = s + rng.normal(size=n), xgb.XGBRegressor
    fitted = model(n_estimators=trees, max_depth=depth, objective=objective, random_state=seed, n_jobs=1).fit(x, y)
    booster = fitted.get_booster()
    return bytes(booster.save_raw("json")), x, xgb_margins(booster, x)


def split_values(raw):
    """Each compared feature's distinct split values, as the trees compare them (single precision), ascending."""
    model = json.loads(raw)["learner"]["gradient_booster"]["model"]
    found = {}
    for tree in model["trees"]:
        for f, t, left in zip(tree["split_indices"], tree["split_conditions"], tree["left_children"]):
            if left != -1:
                found.setdefault(f, set()).add(float(np.float32(t)))
    return {f: np.array(sorted(v)) for f, v in found.items()}


def grid_point(v, lo, hi):
    """The README's mapping with feature ranges: scaled to [0, 500], rounded to bins of 4, halves away from 0."""
    s = (v - lo) * (500 / (hi - lo)) / 4
    return np.sign(s) * np.floor(np.abs(s) + 0.5)


def refused_rows(x, splits, mode, ranges=None):
    """The rows the README says the encoder refuses, each one decided from its values and the model's split values:
    with feature ranges, a value outside its range; with ranges (thresholds stored or not), a value between two
    split values that round onto one grid point; without stored thresholds or ranges, a value on a side of its
    feature's split values where nothing lies within the comparison's bound (10) of all of them as compared
    (lowered by a quarter of their smallest gap, at most 1/4). Exact comparisons (thresholds stored unrounded)
    take every finite value."""
    refused = np.zeros(len(x), dtype=bool)
    for r, row in enumerate(x):
        for f, ts in splits.items():
            v = float(np.float32(row[f]))
            below, above = ts[ts <= v], ts[ts > v]
            if mode == "feature-ranges" and not ranges[f][0] <= row[f] <= ranges[f][1]:
                refused[r] = True
            if mode in ("feature-ranges", "rounded-stored-thresholds") and len(below) and len(above) and \
                    grid_point(below[-1], *ranges[f]) == grid_point(above[0], *ranges[f]):
                refused[r] = True
            if mode == "identity":
                offset = min(0.25, np.diff(ts).min() / 4) if len(ts) > 1 else 0.25
                low = max(below[-1] if len(below) else -np.inf, ts[-1] - offset - 10)
                high = min(above[0] - 2 * offset if len(above) else np.inf, ts[0] - offset + 10)
                refused[r] |= low > high
    return refused


def xgb_margins(booster, x):
    return booster.predict(xgb.DMatrix(x), output_margin=True).reshape(len(x), -1)


def assert_within(got, expected, tolerance):
    """Every margin within its class's tolerance (tolerance broadcast over the rows)."""
    error = np.abs(got - expected)
    assert np.all(error < tolerance), f"largest errors {error.max(axis=0)}, tolerances {tolerance}"


def xgb_plain(raw, **settings_):
    hp = ulv.PlainModelHyperParams()
    for key, value in settings_.items():
        setattr(hp, key, value)
    plain = ulv.XGBoostPlain()
    plain.init(hp, [raw], ["model.json"])
    return plain


MODES = {
    "identity": {},
    "stored-thresholds": {"store_thresholds": True},
    "feature-ranges": {"feature_ranges": None, "grep": 4},
    "rounded-stored-thresholds": {"store_thresholds": True, "round_before_storing_thresholds": True,
                                  "feature_ranges": None},
}


def accepted_rows(encoder, he, x, match=r"^Feature \d+ holds the value "):
    """The rows the encoder takes, one by one; every other one is refused with the message matched."""
    accepted = []
    for row in range(len(x)):
        try:
            encoder.encode_encrypt(ulv.EncryptedData(he), [x[row:row + 1]])
            accepted.append(row)
        except ValueError as error:
            assert re.match(match, str(error)), error
    return np.array(accepted, dtype=int)


# The comparisons' repetitions, left unset, are the least the model's split values need: each one past 4 takes
# three levels more than 20.
TREE_DEPTH = 32


@examples(8, 150)
@given(seed=st.integers(0, 2**16), objective=st.sampled_from(OBJECTIVES), trees=st.integers(1, 3),
       depth=st.integers(1, 3), features=st.integers(1, 4), mode=st.sampled_from(sorted(MODES)),
       data=st.sampled_from(DATA_SETS))
# The issue's case: 3 trees of depth 2 on integer features; ties read as 0.5 moved margins by up to 1.36.
@example(seed=1, objective="binary:logistic", trees=3, depth=2, features=3, mode="identity", data="integers")
@example(seed=1, objective="multi:softprob", trees=3, depth=2, features=3, mode="stored-thresholds", data="integers")
@example(seed=2, objective="reg:squarederror", trees=2, depth=3, features=2, mode="feature-ranges", data="integers")
# The raw logistic objective's base score is a margin, not a probability: margins were off by 0.5.
@example(seed=1, objective="binary:logitraw", trees=2, depth=2, features=2, mode="identity", data="integers")
# Continuous features near split values: the features' mapping put them on the wrong side, or nearer than the
# comparison tells (margins off by 2.6 without ranges, 0.99 with them, against a tolerance of 0.05); then the
# encoder refused them, where a value on their side told apart from the split value does.
@example(seed=0, objective="binary:logistic", trees=3, depth=2, features=3, mode="identity", data="continuous")
@example(seed=0, objective="binary:logistic", trees=3, depth=2, features=3, mode="feature-ranges", data="continuous")
@example(seed=0, objective="binary:logistic", trees=3, depth=2, features=3, mode="rounded-stored-thresholds",
         data="continuous")
# Standardised rows within a quarter of a unit below a split value were refused by default.
@example(seed=0, objective="multi:softprob", trees=3, depth=2, features=1, mode="identity", data="wine")
@example(seed=0, objective="binary:logistic", trees=3, depth=2, features=1, mode="identity", data="breast cancer")
# Split values on the grid points either side of one: a value between them, placed there from each side with its
# own rounding, was refused.
@example(seed=2, objective="reg:squarederror", trees=1, depth=3, features=1, mode="feature-ranges", data="wine")
def test_xgboost_margins_match_xgboost(seed, objective, trees, depth, features, mode, data):
    raw, x, margins = train_xgboost(seed, objective, trees, depth, features, data)
    settings_ = dict(MODES[mode])
    ranges = [(0.0, 9.0)] * x.shape[1] if data in ("integers", "continuous") else list(zip(x.min(0), x.max(0)))
    if "feature_ranges" in settings_:
        settings_ = {**settings_, "feature_ranges": ranges}
    plain = xgb_plain(raw, **settings_)
    booster = xgb.Booster()
    booster.load_model(bytearray(raw))
    splits = split_values(raw)
    # Beside the training rows, each compared feature at 40, far past every split value.
    far = np.repeat(x[:1], len(splits), axis=0)
    far[np.arange(len(splits)), sorted(splits)] = 40.0
    x = np.vstack([x, far])
    margins = xgb_margins(booster, x)
    # In the clear: xgboost's own margins, base score and ties included, and so its classes.
    np.testing.assert_allclose(plain.predict([x])[0], margins, rtol=0, atol=1e-5)
    profile, he = seal(TREE_DEPTH, (SLOTS, 1))
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    # The encoder as the data owner loads it: the mapping and its checks travel with it (a loaded one took a feature
    # of 40 for 1e64 margins, and any feature near a split value).
    encoder = ulv.ModelIoEncoder(he)
    encoder.load_from_buffer(model.create_model_io_encoder().save_to_buffer())
    rows = accepted_rows(encoder, he, x)
    np.testing.assert_array_equal(rows, np.flatnonzero(~refused_rows(x, splits, mode, ranges)))
    x, margins = x[rows], margins[rows]
    assume(len(rows) > 0)
    got = encrypted_predict(plain, profile, he, x).reshape(margins.shape)
    tolerance = xgb_tolerance(raw)
    assert_within(got, margins, tolerance)
    if margins.shape[1] > 1:
        clear = np.sort(margins, axis=1)
        decided = clear[:, -1] - clear[:, -2] > 2 * tolerance.max()
        np.testing.assert_array_equal(got.argmax(axis=1)[decided], margins.argmax(axis=1)[decided])
    if mode == "feature-ranges" and 0 in splits:
        # The edges of the declared range are inside it; a value a step past one is refused, naming it.
        lo, hi = ranges[0]
        edges = np.array([x[0]] * 2)
        edges[:, 0] = [lo, hi]
        assert_within(encrypted_predict(plain, profile, he, edges).reshape(2, -1), xgb_margins(booster, edges),
                      tolerance)
        edges[1, 0] = np.nextafter(hi, np.inf)
        with pytest.raises(ValueError, match=r"^Feature 0 holds the value [-0-9.e]+, outside \["):
            encrypted_predict(plain, profile, he, edges)


def test_xgboost_file_that_records_early_stopping_predicts_over_all_its_trees_as_a_loaded_booster():
    # A booster loaded from the file predicts over every tree it holds; only scikit-learn's wrapper stops at
    # best_iteration. The model follows the booster (README), whichever round the file records.
    rng = np.random.default_rng(11)
    x = rng.integers(0, 10, size=(600, 2)).astype(float)
    y = ((x[:, 0] > 4) ^ (rng.random(600) < 0.3)).astype(int)
    fitted = xgb.XGBClassifier(n_estimators=50, max_depth=2, n_jobs=1, early_stopping_rounds=3,
                               eval_metric="logloss").fit(x[:400], y[:400], eval_set=[(x[400:], y[400:])],
                                                          verbose=False)
    raw = bytes(fitted.get_booster().save_raw("json"))
    assert fitted.best_iteration + 1 < fitted.get_booster().num_boosted_rounds()
    loaded = xgb.Booster()
    loaded.load_model(bytearray(raw))
    xs = np.array([[0.0, 3.0], [5.0, 9.0], [7.0, 1.0], [2.0, 8.0]])
    got = xgb_plain(raw).predict([xs])[0].reshape(len(xs), -1)
    np.testing.assert_allclose(got, xgb_margins(loaded, xs), rtol=0, atol=1e-5)
    assert not np.allclose(xgb_margins(loaded, xs).ravel(), fitted.predict(xs, output_margin=True), atol=1e-3)


def sklearn_tree_json(tree, features):
    """scikit-learn's fitted tree_ in the library's tree file: nodes [left, right, feature, threshold] and each node's
    class counts."""
    counts = tree.value[:, 0, :] * tree.weighted_n_node_samples[:, None]
    return {"n_features_": features, "tree_": {
        "node_count": int(tree.node_count), "max_depth": int(tree.max_depth),
        "nodes": [[int(tree.children_left[i]), int(tree.children_right[i]), int(max(tree.feature[i], 0)),
                   float(tree.threshold[i])] for i in range(tree.node_count)],
        "values": [[list(map(float, counts[i]))] for i in range(tree.node_count)]}}


@pytest.mark.parametrize("kind, rows", [(kind, rows) for kind in ("xgboost", "sklearn tree")
                                        for rows in (1, SLOTS - 1, SLOTS + 1)])
def test_tree_models_with_split_values_far_from_zero_match_on_partial_batches(kind, rows):
    # Features of 20-29, so split values far past the comparison's bound of 10 from 0: the unused slots of a
    # partial batch, encoded as zeros, were compared with them, the sign diverged and spoiled every slot (1e76 as
    # success). The encoder fills them with real rows, whose values it checked.
    from sklearn.tree import DecisionTreeClassifier
    rng = np.random.default_rng(1)
    train = rng.integers(20, 30, size=(300, 2)).astype(float)
    y = ((train[:, 0] > 24) ^ (train[:, 1] > 26)).astype(int)
    x = rng.integers(20, 30, size=(rows, 2)).astype(float)
    if kind == "xgboost":
        booster = xgb.XGBClassifier(n_estimators=2, max_depth=2, n_jobs=1).fit(train, y).get_booster()
        raw = bytes(booster.save_raw("json"))
        plain, expected, tolerance = xgb_plain(raw), xgb_margins(booster, x), xgb_tolerance(raw)
    else:
        tree = DecisionTreeClassifier(max_depth=2, random_state=0).fit(train, y).tree_
        counts = tree.value[:, 0, :] * tree.weighted_n_node_samples[:, None]
        plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(sklearn_tree_json(tree, 2)).encode()],
                                      ["tree.json"])
        expected = (counts[:, 1] / counts.sum(axis=1))[tree.apply(x.astype(np.float32))][:, None]
        tolerance = 0.02 * tree.max_depth
    np.testing.assert_allclose(plain.predict([x])[0].reshape(expected.shape), expected, rtol=0, atol=1e-5)
    profile, he = seal(20, (SLOTS, 1))
    assert_within(encrypted_predict(plain, profile, he, x).reshape(expected.shape), expected, tolerance)


@pytest.mark.parametrize("kind", ["xgboost", "sklearn tree"])
@pytest.mark.parametrize("base", [0.0, 2000.0, 5000.0])
def test_tree_models_compile_for_the_integer_bits_of_their_split_values(kind, base):
    # Split values past 2^10 compiled with the default 10 integer bits, and then every input was refused ("Input 0
    # holds the value 2006, outside the range"). Left unset, the bits are the least that hold the split values and
    # the features within the comparison's bound of them; set below that, compiling refuses.
    from sklearn.tree import DecisionTreeClassifier
    rng = np.random.default_rng(0)
    train = np.c_[rng.integers(0, 8, 300) + base, rng.uniform(0, 1, 300)]
    y = ((train[:, 0] > base + 3) ^ (train[:, 1] > 0.5)).astype(int)
    x = train[:40]
    if kind == "xgboost":
        booster = xgb.XGBClassifier(n_estimators=2, max_depth=2, random_state=0, n_jobs=1).fit(train, y).get_booster()
        raw = bytes(booster.save_raw("json"))
        plain, expected, tolerance = xgb_plain(raw), xgb_margins(booster, x), xgb_tolerance(raw)
        splits = [v for v in split_values(raw)[0]]
    else:
        clf = DecisionTreeClassifier(max_depth=2, random_state=0).fit(train, y)
        plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(),
                                      [json.dumps(sklearn_tree_json(clf.tree_, 2)).encode()], ["tree.json"])
        expected, tolerance = clf.predict_proba(x)[:, 1:], 0.02 * clf.tree_.max_depth
        splits = clf.tree_.threshold[clf.tree_.feature == 0]
    # Features are compared within 10 of the split values: every encrypted value lies below max |split| + 10.
    needed = max(10, int(np.floor(np.log2(np.abs(splits).max() + 10))) + 1)

    def requirements(bits=None):
        req = ulv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_not_secure()
        req.set_fixed_num_slots(SLOTS)
        if bits is not None:
            req.set_integer_part_precision(bits)
        return req
    profile = ulv.HeModel.compile(plain, requirements())
    assert int(json.loads(profile.to_string())["he_conf_req"]["integer_part_precision"]) == needed
    he = ulv.HeModel.create_context(profile, allow_insecure=True)
    assert_within(encrypted_predict(plain, profile, he, x).reshape(expected.shape), expected, tolerance)
    if needed > 10:
        assert ulv.HeModel.compile(plain, requirements(needed - 1)) is None
        assert ulv.HeModel.compile(plain, requirements(needed)) is not None


@pytest.mark.parametrize("kind", ["xgboost", "random forest", "sklearn tree"])
def test_tree_models_whose_split_values_span_past_the_comparison_refuse_to_compile(kind):
    # Split values of one feature about 30 apart (raw diabetes, breast cancer, wine): the model compiled, then its
    # encoder refused every value below or above them all. Compiling refuses, naming store_thresholds; with the
    # thresholds stored the same trees compile and predict as trained.
    from sklearn.tree import DecisionTreeClassifier
    rng = np.random.default_rng(3)
    train = np.c_[rng.uniform(0, 60, 400), rng.uniform(0, 1, 400)]
    y = ((train[:, 0] > 15) ^ (train[:, 0] > 45) ^ (train[:, 1] > 0.5)).astype(int)
    x = np.r_[train[:6], [[0.0, 0.2], [60.0, 0.7]]]
    if kind == "sklearn tree":
        clf = DecisionTreeClassifier(max_depth=3, random_state=0).fit(train, y)
        splits = clf.tree_.threshold[clf.tree_.feature == 0]
        expected, tolerance = clf.predict_proba(x)[:, 1:], 0.02 * clf.tree_.max_depth
        text = json.dumps(sklearn_tree_json(clf.tree_, 2)).encode()

        def plain(**settings_):
            hp = ulv.PlainModelHyperParams()
            for key, value in settings_.items():
                setattr(hp, key, value)
            return ulv.PlainModel.create(hp, [text], ["tree.json"])
    else:
        model = xgb.XGBRFClassifier if kind == "random forest" else xgb.XGBClassifier
        booster = model(n_estimators=2, max_depth=3, random_state=0, n_jobs=1).fit(train, y).get_booster()
        raw = bytes(booster.save_raw("json"))
        splits = split_values(raw)[0]
        expected, tolerance = xgb_margins(booster, x), xgb_tolerance(raw)

        def plain(**settings_):
            return xgb_plain(raw, **settings_)
    assert np.ptp(splits) > 10
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_num_slots(SLOTS)
    with pytest.raises(ValueError, match=r"^The split values of feature 0 span [0-9.]+ \(from [0-9.]+ to [0-9.]+\), "
                                         r"more than the [0-9.]+ .* Store the thresholds \(store_thresholds = True"):
        ulv.HeModel.compile(plain(), req)
    stored = plain(store_thresholds=True)
    profile = ulv.HeModel.compile(stored, req)
    he = ulv.HeModel.create_context(profile, allow_insecure=True)
    assert_within(encrypted_predict(stored, profile, he, x).reshape(expected.shape), expected, tolerance)


def test_tree_compile_refusal_names_the_widest_split_value_span():
    # Three features span past the bound (15, 40 and 30): the refusal named the first one, feature 0, where the
    # widest (feature 1 here; proline, at 210, in raw wine) is the one to scale or to store.
    def split(left, feature, value):
        return [left, left + 1, feature, value]
    leaf = [-1, -1, 0, -2.0]
    nodes = [split(1, 0, 0.0), split(3, 0, 15.0), split(5, 1, 0.0), leaf, leaf, split(7, 1, 40.0),
             split(9, 2, 1.0), leaf, leaf, split(11, 2, 31.0), leaf, leaf, leaf]
    values = [[[1.0, 1.0]]] * len(nodes)
    tree = {"n_features_": 3, "tree_": {"node_count": len(nodes), "max_depth": 4, "nodes": nodes, "values": values}}
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(tree).encode()], ["tree.json"])
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_num_slots(SLOTS)
    with pytest.raises(ValueError, match=r"^The split values of feature 1 span 40\.0\d* \(from [0-9.e-]+ to "
                                         r"40\.0\d*\), more than the [0-9.]+ .*; the split values of 2 other "
                                         r"features span past it too: .*store_thresholds"):
        ulv.HeModel.compile(plain, req)


@pytest.mark.parametrize("span, refused", [(9.74, False), (9.76, True)])
def test_tree_compile_refuses_exactly_the_spans_whose_outer_values_its_encoder_refuses(span, refused):
    # Two split values of feature 0 far apart (the smallest gap's quarter lowers them by 0.25): at a span of 9.75 a
    # value below or above both still lies within the comparison's bound (10) of both, past it none does (a tree
    # sends a feature at a split value left: it compares with the next single-precision value above it).
    low = 0.5
    tree = {"n_features_": 1, "tree_": {"node_count": 5, "max_depth": 2,
                                        "nodes": [[1, 2, 0, low], [-1, -1, 0, -2.0], [3, 4, 0, low + span],
                                                  [-1, -1, 0, -2.0], [-1, -1, 0, -2.0]],
                                        "values": [[[6.0, 6.0]], [[4.0, 0.0]], [[2.0, 6.0]], [[0.0, 3.0]],
                                                   [[2.0, 3.0]]]}}
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(tree).encode()], ["tree.json"])
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_num_slots(SLOTS)
    profile, he = seal(TREE_DEPTH, (SLOTS, 1))
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    outer = np.array([[-100.0], [100.0]])
    if refused:
        with pytest.raises(ValueError, match=r"^The split values of feature 0 span 9\.76\d* .*store_thresholds"):
            ulv.HeModel.compile(plain, req)
        for x in outer:
            with pytest.raises(ValueError, match=r"^Feature 0 holds the value "):
                encoder.encode_encrypt(ulv.EncryptedData(he), [x.reshape(1, 1)])
        return
    assert ulv.HeModel.compile(plain, req) is not None
    x = np.r_[outer, [[low], [low + span], [5.0]]]
    # The leaves' share of class 1: the single-precision feature at or below a split value goes left.
    single = x.astype(np.float32).astype(float)
    expected = np.where(single <= low, 0.0, np.where(single <= low + span, 1.0, 0.6))
    np.testing.assert_allclose(plain.predict([x])[0], expected, atol=1e-9)
    assert_within(predict_encoded(model, he, x).reshape(expected.shape), expected, 0.02 * 2)


@pytest.mark.parametrize("mode", ["identity", "stored-thresholds"])
def test_tree_models_refuse_inputs_packed_on_the_server(mode):
    # Repacked on the server, features reached the comparisons unmapped and unchecked, and unused slots as zeros:
    # margins of 1e76 (1e88 with stored thresholds) as success.
    raw, x, _ = train_xgboost(1, "binary:logistic", 2, 2, 3)
    plain = xgb_plain(raw, **MODES[mode])
    profile, he = seal(20, (SLOTS, 1))
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    packed = ulv.TTEncoder(he).encode_encrypt_generic_packing(x[:16] + 20, ulv.GenericPackingConfig())
    data = ulv.EncryptedData(he)
    with pytest.raises(ValueError, match=r"^Tree models take their inputs only from their encoder's encode_encrypt"):
        encoder.adjust_generic_packing_inputs(data, [packed])
    assert data.get_num_batches() == 0
    with pytest.raises(ValueError, match=r"^Tree models take their inputs only from their encoder's encode_encrypt"):
        encoder.get_data_packing(16)


@pytest.mark.parametrize("backend", ["SEAL_CKKS", "mockup"])
@pytest.mark.parametrize("kind, mode", [("xgboost", "identity"), ("xgboost", "stored-thresholds"),
                                        ("sklearn tree", "identity"), ("sklearn tree", "rounded-stored-thresholds")])
def test_tree_models_refuse_another_number_of_feature_columns(kind, mode, backend):
    # The encoder picks the used features by index: an ID column in front of iris' 4 features was taken, shifted
    # every feature and predicted class 1 for class-0 rows as success; 3 columns failed an assertion.
    from sklearn.datasets import load_iris
    from sklearn.tree import DecisionTreeClassifier
    x, y = load_iris(return_X_y=True)
    settings_ = {k: [(0.0, 8.0)] * 4 if k == "feature_ranges" else v for k, v in MODES[mode].items()}
    if kind == "xgboost":
        booster = xgb.XGBClassifier(n_estimators=2, max_depth=2, random_state=0, n_jobs=1).fit(x, y).get_booster()
        raw = bytes(booster.save_raw("json"))
        plain, expected, tolerance = xgb_plain(raw, **settings_), xgb_margins(booster, x[::10]), xgb_tolerance(raw)
    else:
        clf = DecisionTreeClassifier(max_depth=2, random_state=0).fit(x, y == 1)
        hp = ulv.PlainModelHyperParams()
        for key, value in settings_.items():
            setattr(hp, key, value)
        plain = ulv.PlainModel.create(hp, [json.dumps(sklearn_tree_json(clf.tree_, 4)).encode()], ["tree.json"])
        expected, tolerance = clf.predict_proba(x[::10])[:, 1:], 0.02 * clf.tree_.max_depth
    if backend == "mockup":
        profile, _ = seal(20, (SLOTS, 1))
        he = ulv.MockupContext()
        he.init(ulv.HeConfigRequirement.insecure(SLOTS, 20, 40, 10))
    else:
        profile, he = seal(20, (SLOTS, 1))
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    loaded = ulv.ModelIoEncoder(he)
    loaded.load_from_buffer(model.create_model_io_encoder().save_to_buffer())
    for encoder in (model.create_model_io_encoder(), loaded):
        for columns in (np.c_[np.arange(15.0), x[::10]], x[::10, :3]):
            data = ulv.EncryptedData(he)
            with pytest.raises(RuntimeError, match=rf"^Expecting shape \[-1,4\] but found \[any,{columns.shape[1]}\]$"):
                encoder.encode_encrypt(data, [columns])
            assert data.get_num_batches() == 0
        data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
        encoder.encode_encrypt(data, [x[::10]])
        model.predict(res, data)
        assert_within(encoder.decrypt_decode_output(res).reshape(expected.shape), expected, tolerance)


@pytest.mark.parametrize("mode", sorted(MODES))
def test_decision_tree_split_between_integers_matches_sklearn(mode):
    # scikit-learn splits halfway between data values: without stored thresholds or ranges, those lowered by half
    # their gap met the integer features below them, and every batch was refused.
    from sklearn.tree import DecisionTreeClassifier
    rng = np.random.default_rng(0)
    x = rng.integers(0, 10, size=(100, 3)).astype(float)
    y = ((x[:, 0] > 4) ^ (x[:, 1] > 6)).astype(int)
    tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(x, y).tree_
    counts = tree.value[:, 0, :] * tree.weighted_n_node_samples[:, None]
    doc = sklearn_tree_json(tree, 3)
    hp = ulv.PlainModelHyperParams()
    for key, value in MODES[mode].items():
        setattr(hp, key, [(0.0, 9.0)] * 3 if key == "feature_ranges" else value)
    plain = ulv.PlainModel.create(hp, [json.dumps(doc).encode()], ["tree.json"])
    expected = (counts[:, 1] / counts.sum(axis=1))[tree.apply(x.astype(np.float32))]
    np.testing.assert_allclose(plain.predict([x])[0].ravel(), expected, rtol=0, atol=1e-12)
    profile, he = seal(20, (SLOTS, 1))
    # Leaves in [0, 1]: within 0.02 x depth.
    got = encrypted_predict(plain, profile, he, x).ravel()
    np.testing.assert_allclose(got, expected, rtol=0, atol=0.02 * tree.max_depth)


def test_decision_tree_with_ranges_keeps_values_below_a_split_on_grid_point_0_within_the_bound():
    # Ranges [0, 10] on a grid of 4/600: the split 0.01 rounds onto grid point 0, so values below it are moved to
    # -4/600, and the split 12 (past the range, mapped to 598/600) was then 602/600 from them, past the comparison's
    # bound of 1. Split values above the range are compared a step above it, which sends every value left as well.
    from sklearn.tree import DecisionTreeClassifier
    train = np.repeat([[0.0], [0.02], [5.0], [11.9], [12.1]], 10, axis=0)
    clf = DecisionTreeClassifier(max_depth=2, random_state=0).fit(train, np.repeat([0, 1, 1, 1, 0], 10))
    assert sorted(clf.tree_.threshold[clf.tree_.feature >= 0]) == pytest.approx([0.01, 12.0])
    plain = sklearn_tree_plain(clf.tree_, 1, feature_ranges=[(0.0, 10.0)], grep=4)
    x = np.array([[0.0], [0.005], [0.0099], [0.01], [0.02], [5.0], [9.99], [10.0]])
    expected = clf.predict_proba(x)[:, 1]
    np.testing.assert_array_equal(plain.predict([x])[0].ravel(), expected)
    profile, he = seal(TREE_DEPTH, (SLOTS, 1))
    got = encrypted_predict(plain, profile, he, x).ravel()
    np.testing.assert_allclose(got, expected, rtol=0, atol=0.02 * clf.tree_.max_depth)


def sklearn_tree_plain(tree, features, **settings_):
    hp = ulv.PlainModelHyperParams()
    for key, value in settings_.items():
        setattr(hp, key, value)
    return ulv.PlainModel.create(hp, [json.dumps(sklearn_tree_json(tree, features)).encode()], ["tree.json"])


def near(values):
    """Each value, and the single-precision numbers next to it, as doubles."""
    out = []
    for v in values:
        f = np.float32(v)
        out += [float(v), float(f), float(np.nextafter(f, np.float32(-np.inf))), float(np.nextafter(f, np.float32(np.inf)))]
    return np.array(out)[:, None]


@given(st.lists(st.floats(-1e6, 1e6, width=32), min_size=2, max_size=2, unique=True))
# A threshold just above 0.25 in double precision: rounded to single precision it became 0.25, and 0.25 went right.
@example([0.1, 0.4])
# Integers: the threshold 4.5 itself goes left (the strict comparison sent it right).
@example([4.0, 5.0])
def test_decision_tree_file_sends_values_at_or_below_the_threshold_left(values):
    # scikit-learn sends x <= t left, the single-precision feature promoted to compare with the double threshold.
    from sklearn.tree import DecisionTreeClassifier
    a, b = sorted(values)
    x = np.array([[a]] * 3 + [[b]] * 3)
    clf = DecisionTreeClassifier(max_depth=1).fit(x, [0] * 3 + [1] * 3)
    assume(clf.tree_.node_count == 3)
    plain = sklearn_tree_plain(clf.tree_, 1)
    probe = near([a, b, clf.tree_.threshold[0]])
    np.testing.assert_array_equal(plain.predict([probe])[0].ravel(), clf.predict_proba(probe)[:, 1])


@pytest.mark.parametrize("mode", ["identity", "stored-thresholds"])
def test_encrypted_decision_tree_file_matches_sklearn_at_its_split_values(mode):
    # Features at the split values: sklearn sends them left, the encrypted tree sent them right; then the identity
    # mapping refused them as too close to the split value. Every mode sends them where sklearn does.
    from sklearn.tree import DecisionTreeClassifier
    rng = np.random.default_rng(0)
    train = rng.integers(0, 10, size=(200, 2)).astype(float)
    clf = DecisionTreeClassifier(max_depth=2, random_state=0).fit(train, (train[:, 0] > 4) ^ (train[:, 1] > 6))
    tree = clf.tree_
    x = np.array([[3.0, 3.0], [4.0, 8.0], [6.0, 3.0], [6.0, 8.0]] * 2)
    x[:4, tree.feature[0]] = tree.threshold[0]
    x[4:, tree.feature[0]] = tree.threshold[0] + 1e-9
    plain = sklearn_tree_plain(tree, 2, **MODES[mode])
    expected = clf.predict_proba(x)[:, 1]
    np.testing.assert_array_equal(plain.predict([x])[0].ravel(), expected)
    profile, he = seal(TREE_DEPTH, (SLOTS, 1))
    got = encrypted_predict(plain, profile, he, x).ravel()
    np.testing.assert_allclose(got, expected, rtol=0, atol=0.02 * tree.max_depth)


def test_decision_tree_file_follows_missing_go_to_left_or_refuses_nan():
    # The plain tree sent NaN right; sklearn follows each node's missing_go_to_left.
    from sklearn.tree import DecisionTreeClassifier
    rng = np.random.default_rng(0)
    train = rng.integers(0, 10, size=(300, 2)).astype(float)
    y = (train[:, 0] > 4).astype(int)
    train[(rng.random(300) < 0.3) & (y == 0), 0] = np.nan
    clf = DecisionTreeClassifier(max_depth=2, random_state=0).fit(train, y)
    tree = clf.tree_
    assert tree.missing_go_to_left[0] == 1
    x = np.array([[np.nan, 1.0], [7.0, 1.0], [2.0, 1.0], [np.nan, np.nan]])
    expected = clf.predict_proba(x)[:, 1]
    doc = sklearn_tree_json(tree, 2)
    flags = [int(tree.missing_go_to_left[i]) for i in range(tree.node_count)]
    # As the key "missing_go_to_left" of "tree_", or as entry 7 of sklearn's node record.
    keyed = json.loads(json.dumps(doc))
    keyed["tree_"]["missing_go_to_left"] = flags
    records = json.loads(json.dumps(doc))
    for node, flag in zip(records["tree_"]["nodes"], flags):
        node += [0.0, 1, 1.0, flag]
    for name, d in (("keyed", keyed), ("records", records)):
        plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(d).encode()], ["tree.json"])
        np.testing.assert_array_equal(plain.predict([x])[0].ravel(), expected, err_msg=name)
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["tree.json"])
    with pytest.raises(ValueError, match=r"^DTreePlain: the sample at row 0 holds NaN in feature 0, and the tree "
                                         r"file does not say where a missing value goes"):
        plain.predict([x])
    np.testing.assert_array_equal(plain.predict([x[1:3]])[0].ravel(), expected[1:3])


@pytest.mark.parametrize("counts", [[0.0, 0.0], [-1.0, 3.0], [1e308, 1e308]])
def test_decision_tree_file_with_a_leaf_of_no_samples_is_refused(counts):
    # Counts [0, 0] gave the leaf 0/0, NaN returned as success.
    doc = {"n_features_": 2, "tree_": {"node_count": 3, "max_depth": 1,
                                       "nodes": [[1, 2, 0, 4.5], [-1, -1, 0, -2.0], [-1, -1, 0, -2.0]],
                                       "values": [[[5.0, 5.0]], [counts], [[1.0, 4.0]]]}}
    with pytest.raises(RuntimeError, match=r"DTreePlain: leaf node 1 has the class counts \["):
        ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["tree.json"])


@pytest.mark.parametrize("grep", [None, 4])
def test_xgboost_refuses_comparisons_too_coarse_for_its_mapping(grep):
    # Feature ranges with a gRep of 3: half a bin (1/300) apart, the sign was off by 0.41 and margins by 0.36,
    # returned as success. Given by the caller, it is refused; left unset, the model takes the 4 it needs.
    raw, x, margins = train_xgboost(1, "binary:logistic", 3, 2, 3)
    plain = xgb_plain(raw, feature_ranges=[(0.0, 9.0)] * 3, grep=3)
    profile, he = seal(20, (SLOTS, 1))
    model = plain.get_empty_he_model(he)
    with pytest.raises(ValueError, match=r"can lie 0.003333 apart .* set gRep to at least 4"):
        model.encode_encrypt(plain, profile)
    # Given by the hyper-parameters' JSON, as well.
    hp = ulv.PlainModelHyperParams()
    hp.load_from_buffer(json.dumps({"gRep": 3, "featureRanges": [[0.0, 9.0]] * 3}).encode())
    plain = ulv.XGBoostPlain()
    plain.init(hp, [raw], ["model.json"])
    with pytest.raises(ValueError, match=r"set gRep to at least 4"):
        model.encode_encrypt(plain, profile)
    # Refused before any work, the model is left as it was: it takes the model with the advised or chosen setting.
    plain = xgb_plain(raw, feature_ranges=[(0.0, 9.0)] * 3, **({} if grep is None else {"grep": grep}))
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    assert_within(encoder.decrypt_decode_output(res).reshape(margins.shape), margins, xgb_tolerance(raw))


def standardised_data(name):
    from sklearn.datasets import load_breast_cancer, load_iris, load_wine
    from sklearn.preprocessing import StandardScaler
    x, y = {"iris": load_iris, "wine": load_wine, "breast cancer": load_breast_cancer}[name](return_X_y=True)
    return StandardScaler().fit_transform(x), y


def advised_grep(plain, profile, he):
    """The gRep named by the refusal of a plain model whose given gRep is too small."""
    with pytest.raises(ValueError, match=r"set gRep to at least \d+$") as refused:
        plain.get_empty_he_model(he).encode_encrypt(plain, profile)
    return int(re.search(r"(\d+)$", str(refused.value)).group(1))


def compiled_depth(profile):
    return int(json.loads(profile.to_string())["he_conf_req"]["multiplication_depth"])


@LARGE_MEMORY
@pytest.mark.parametrize("data", ["wine", "breast cancer"])
def test_xgboost_compiled_with_defaults_matches_xgboost_on_standardised_data(data):
    # Split values of standardised features lie hundredths apart: the 3 comparison repetitions of the default
    # hyper-parameters could not tell them, and compiling with default requirements found no profile. Left unset,
    # gRep is the least that can, and the optimiser prices its levels.
    x, y = standardised_data(data)
    train, test = held_out_split(len(x))
    booster = xgb.XGBClassifier(n_estimators=3, max_depth=2, random_state=0, n_jobs=1).fit(x[train], y[train])
    booster = booster.get_booster()
    raw = bytes(booster.save_raw("json"))
    plain = xgb_plain(raw)
    profile = ulv.HeModel.compile(plain, ulv.HeRunRequirements())
    assert profile is not None
    he = ulv.HeModel.create_context(profile)
    # Given by the caller, 3 is kept and refused; the default takes the advised gRep, at the depth it compiles to.
    grep = advised_grep(xgb_plain(raw, grep=3), profile, he)
    assert grep > 3
    assert compiled_depth(ulv.HeModel.compile(xgb_plain(raw, grep=grep), ulv.HeRunRequirements())) == \
        compiled_depth(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    # Every held-out row is taken and predicted as xgboost does (rows less than a quarter of a unit below a split
    # value were refused: 32 of 60 held-out wine rows were taken, 35 of 57 breast-cancer ones).
    margins = xgb_margins(booster, x[test])
    assert_within(predict_encoded(model, he, x[test]).reshape(margins.shape), margins, xgb_tolerance(raw))


def held_out_split(n):
    """A third of the rows, spread over the data set (not a power of two: 59 of wine's, 190 of breast cancer's),
    and the rest to train on."""
    test = np.arange(n) % 3 == 1
    return ~test, test


@pytest.mark.parametrize("data", ["wine", "breast cancer"])
@pytest.mark.parametrize("max_depth", [3, None])
def test_decision_tree_matches_sklearn_on_every_held_out_row_of_standardised_data(data, max_depth):
    # scikit-learn splits halfway between data values, so rows of other samples lie within hundredths below a
    # split value: the identity mapping refused them (16 of 57 breast-cancer rows taken at depth 3). Left unset,
    # gRep is the least the split values need; a full tree of breast cancer is 9 deep.
    from sklearn.tree import DecisionTreeClassifier
    x, y = standardised_data(data)
    train, test = held_out_split(len(x))
    clf = DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(x[train], y[train] == 1)
    plain = sklearn_tree_plain(clf.tree_, x.shape[1])
    profile, he = seal(TREE_DEPTH, (SLOTS, 1))
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    expected = clf.predict_proba(x[test])[:, 1]
    np.testing.assert_allclose(plain.predict([x[test]])[0].ravel(), expected, rtol=0, atol=1e-12)
    got = predict_encoded(model, he, x[test]).ravel()
    np.testing.assert_allclose(got, expected, rtol=0, atol=0.02 * clf.tree_.max_depth)
    decided = np.abs(expected - 0.5) > 0.02 * clf.tree_.max_depth
    np.testing.assert_array_equal((got > 0.5)[decided], clf.predict(x[test])[decided])


def test_decision_tree_left_at_the_default_grep_takes_the_repetitions_its_split_values_need():
    # The decision tree shares the trees' comparisons: on standardised iris a tree of depth 3 needs more than 3.
    from sklearn.tree import DecisionTreeClassifier
    x, y = standardised_data("iris")
    tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(x, (y == 1).astype(int)).tree_
    grep = advised_grep(sklearn_tree_plain(tree, 4, grep=3), *seal(20, (SLOTS, 1)))
    assert grep > 3
    plain = sklearn_tree_plain(tree, 4)
    profile, he = seal(20 + 3 * max(0, grep - 4), (SLOTS, 1))
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    counts = tree.value[:, 0, :] * tree.weighted_n_node_samples[:, None]
    expected = (counts[:, 1] / counts.sum(axis=1))[tree.apply(x.astype(np.float32))]
    np.testing.assert_allclose(predict_encoded(model, he, x).ravel(), expected, rtol=0, atol=0.02 * tree.max_depth)


def test_xgboost_missing_values_take_the_default_direction():
    # Trained with missing values, xgboost sends NaN to each node's default child; the plain model sent it right
    # (margin 1.15 for xgboost's -0.91). The encrypted model takes finite values only.
    rng = np.random.default_rng(0)
    x = rng.integers(0, 10, size=(200, 3)).astype(float)
    y = (x[:, 0] > 4).astype(int)
    x[(rng.random(200) < 0.2) & (y == 0), 0] = np.nan
    booster = xgb.XGBClassifier(n_estimators=2, max_depth=2, n_jobs=1).fit(x, y).get_booster()
    plain = xgb_plain(bytes(booster.save_raw("json")))
    x[:3, 0] = np.nan
    np.testing.assert_allclose(plain.predict([x])[0], xgb_margins(booster, x), rtol=0, atol=1e-5)
    # xgboost refuses an infinite feature; the plain model took it as a value past every threshold.
    for inf in (np.inf, -np.inf):
        with pytest.raises(ValueError, match="a feature is infinite"):
            plain.predict([np.where(np.arange(x.size).reshape(x.shape) == 4, inf, x)])
    profile, he = seal(20, (SLOTS, 1))
    with pytest.raises(ValueError, match=r"holds nan at index \[0, 0\]: only finite numbers can be encoded"):
        encrypted_predict(plain, profile, he, x[:4])


def test_xgboost_categorical_splits_are_refused():
    # Read as numerical thresholds, categorical splits put margins off by 1.95 as success.
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": pd.Categorical(rng.integers(0, 5, 200)), "b": rng.normal(size=200)})
    y = (frame["a"].cat.codes.isin([1, 3]) ^ (frame["b"] > 0)).astype(int)
    fitted = xgb.XGBClassifier(n_estimators=1, max_depth=2, enable_categorical=True, max_cat_to_onehot=1,
                               n_jobs=1).fit(frame, y)
    with pytest.raises(ValueError, match=r"^XGBoost model: node \d+ of tree 0 splits feature 0 by categories"):
        xgb_plain(bytes(fitted.get_booster().save_raw("json")))


def set_first_tree(key, value):
    def change(model):
        model["trees"][0][key][0] = value
    return change


def cut_root_to_a_leaf(model):
    model["trees"][0]["left_children"][0] = model["trees"][0]["right_children"][0] = -1


@pytest.mark.parametrize("change, message", [
    # Another negative child loaded as a leaf, the split value its margin.
    (set_first_tree("left_children", -5), r'tree 0, node 0 has -5 as its entry in "left_children", where a child is '
                                          r"a node index from 0 to \d+, or -1 on both sides for a leaf$"),
    (set_first_tree("right_children", -1), r'tree 0, node 0 has 1 as its entry in "left_children" and -1 as its '
                                           r'entry in "right_children", where a child is'),
    (cut_root_to_a_leaf, r"tree 0, node 1 is reached from no node of the tree \(the root is node 0\)"),
    (set_first_tree("right_children", 1), r"tree 0, node 1 is reached twice from the root"),
    # An element of another kind was skipped, and the error named the next array whose length differed.
    (set_first_tree("left_children", 1.0), r'tree 0, entry 0 of "left_children" is "1.0", where an integer is '),
    (set_first_tree("split_conditions", "x"), r'tree 0, entry 0 of "split_conditions" is "x", where a finite number '),
    # A class index past the learner's outputs gave 10 margins a row for a binary model.
    (lambda model: model["tree_info"].__setitem__(0, 9),
     r'tree 0 has the class index 9 in "tree_info", past the 1 output "learner_model_param" declares'),
])
def test_xgboost_file_of_malformed_trees_is_refused_naming_the_tree_node_and_array(change, message):
    raw, x, margins = train_xgboost(1, "binary:logistic", 3, 2, 3)
    doc = json.loads(raw)
    change(doc["learner"]["gradient_booster"]["model"])
    plain = ulv.XGBoostPlain()
    with pytest.raises(ValueError, match="^XGBoost model: " + message):
        plain.init(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["model.json"])
    plain.init(ulv.PlainModelHyperParams(), [raw], ["model.json"])
    np.testing.assert_allclose(plain.predict([x])[0], margins, rtol=0, atol=1e-5)


def test_xgboost_keeps_the_nodes_its_pruning_deleted_and_gives_each_declared_class_a_margin():
    # Exact splits with a loss threshold prune: the file keeps the deleted nodes, no link reaching them.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 4))
    y = np.digitize(x @ rng.normal(size=4) + rng.normal(size=300), [-1.0, 1.0])
    fitted = xgb.XGBClassifier(n_estimators=8, max_depth=5, gamma=2, tree_method="exact", random_state=0,
                               n_jobs=1).fit(x, y)
    doc = json.loads(bytes(fitted.get_booster().save_raw("json")))
    model = doc["learner"]["gradient_booster"]["model"]
    assert sum(int(tree["tree_param"]["num_deleted"]) for tree in model["trees"]) > 0
    margins = xgb_margins(fitted.get_booster(), x)
    np.testing.assert_allclose(xgb_plain(json.dumps(doc).encode()).predict([x])[0], margins, rtol=0, atol=1e-5)
    # Class 2 without trees of its own keeps its column, the margin of its base score.
    keep = [c != 2 for c in model["tree_info"]]
    model["trees"] = [t for t, k in zip(model["trees"], keep) if k]
    model["tree_info"] = [c for c, k in zip(model["tree_info"], keep) if k]
    got = xgb_plain(json.dumps(doc).encode()).predict([x])[0]
    assert got.shape == (len(x), 3)
    base = float(doc["learner"]["learner_model_param"]["base_score"].strip("[]").split(",")[2])
    np.testing.assert_allclose(got[:, 2], base, rtol=0, atol=1e-6)
    np.testing.assert_allclose(got[:, :2], margins[:, :2], rtol=0, atol=1e-5)


def test_xgboost_refused_settings_leave_the_plain_model_empty():
    # Ranges that miss a compared feature failed an assertion, after the trees were read: the next init added the
    # file's trees to them, and the margins came back doubled as success.
    raw, x, margins = train_xgboost(1, "binary:logistic", 3, 2, 3)
    hp = ulv.PlainModelHyperParams()
    hp.grep = 4
    plain = ulv.XGBoostPlain()
    for ranges, message in [([(0.0, 9.0)] * 2, r"^feature_ranges holds 2 ranges, .* the model compares feature 2"),
                            ([(0.0, 9.0), (0.0, 9.0), (9.0, 0.0)], r"^The range of feature #2 must have its high")]:
        hp.feature_ranges = ranges
        with pytest.raises(ValueError, match=message):
            plain.init(hp, [raw], ["model.json"])
    hp.feature_ranges = [(0.0, 9.0)] * 3
    plain.init(hp, [raw], ["model.json"])
    np.testing.assert_allclose(plain.predict([x])[0], margins, rtol=0, atol=1e-5)


def leaves_only(raw, leaves):
    """xgboost's file with tree i cut to its root, a leaf of value leaves[i]."""
    doc = json.loads(raw)
    for tree, leaf in zip(doc["learner"]["gradient_booster"]["model"]["trees"], leaves):
        tree.update(left_children=[-1], right_children=[-1], parents=[2147483647], split_indices=[0],
                    split_type=[0], default_left=[0], split_conditions=[leaf], base_weights=[leaf],
                    loss_changes=[0.0], sum_hessian=[1.0], categories=[], categories_nodes=[],
                    categories_segments=[], categories_sizes=[])
        tree["tree_param"]["num_nodes"] = "1"
    return json.dumps(doc).encode()


def trained_without_split():
    """xgboost's regressor where no split is worth a child: every tree is its root leaf."""
    rng = np.random.default_rng(0)
    x = rng.integers(0, 10, size=(40, 3)).astype(float)
    fitted = xgb.XGBRegressor(n_estimators=2, max_depth=3, min_child_weight=1e6, n_jobs=1).fit(x, x[:, 0])
    return bytes(fitted.get_booster().save_raw("json"))


@pytest.mark.parametrize("mode", sorted(MODES))
def test_xgboost_of_single_leaves_gives_its_constant_margin(mode):
    # Trees of a single leaf test no feature: the encrypted model had an input of no column and failed on its
    # tensor metadata. Its margin is the base score plus the leaves, whatever the features.
    raw, x, _ = train_xgboost(1, "multi:softprob", 2, 2, 3)
    models = {"edited": leaves_only(raw, [0.25, -0.5, 1.0, 0.125, 2.0, -1.5]), "trained": trained_without_split()}
    profile, he = seal(20, (SLOTS, 1))
    clear = json.loads(profile.to_string())
    clear["model_encrypted"] = False
    encoded_profile = ulv.HeProfile()
    encoded_profile.from_string(json.dumps(clear))
    encoded_profile.set_not_secure()
    for name, model_raw in models.items():
        booster = xgb.Booster()
        booster.load_model(bytearray(model_raw))
        # More rows than slots: the constant fills every row tile.
        rows = np.concatenate([x, np.random.default_rng(2).uniform(-50, 50, size=(SLOTS, 3))])
        margins = xgb_margins(booster, rows)
        settings_ = {k: ([(0.0, 9.0)] * 3 if k == "feature_ranges" else v) for k, v in MODES[mode].items()}
        plain = xgb_plain(model_raw, **settings_)
        np.testing.assert_allclose(plain.predict([rows])[0], margins, rtol=0, atol=1e-5, err_msg=name)
        for encrypted, prof in [(True, profile), (False, encoded_profile)]:
            model = plain.get_empty_he_model(he)
            (model.encode_encrypt if encrypted else model.encode)(plain, prof)
            # The data owner's encoder as saved: it sends one column of zeros, the features never leave.
            encoder = ulv.ModelIoEncoder(he)
            encoder.load_from_buffer(model.create_model_io_encoder().save_to_buffer())
            data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
            encoder.encode_encrypt(data, [rows])
            model.predict(res, data)
            got = encoder.decrypt_decode_output(res).reshape(margins.shape)
            np.testing.assert_allclose(got, margins, rtol=0, atol=1e-4, err_msg=f"{name}, encrypted={encrypted}")


@functools.lru_cache(maxsize=None)
def saved_tree_case():
    """A depth-2 scikit-learn tree on integer features 0-9, its samples and its class-1 probabilities."""
    from sklearn.tree import DecisionTreeClassifier
    rng = np.random.default_rng(0)
    x = rng.integers(0, 10, size=(100, 3)).astype(float)
    clf = DecisionTreeClassifier(max_depth=2, random_state=0).fit(x, (x[:, 0] > 4) ^ (x[:, 1] > 6))
    return clf, x[:40], clf.predict_proba(x[:40])[:, 1]


def encoded_profile(profile):
    """The profile with the model only encoded, not encrypted."""
    doc = json.loads(profile.to_string())
    doc["model_encrypted"] = False
    res = ulv.HeProfile()
    res.from_string(json.dumps(doc))
    res.set_not_secure()
    return res


def saved_tree(mode, encrypted):
    """A tree encoded or encrypted under the small context; its encoder, saved form and predictions."""
    clf, x, _ = saved_tree_case()
    settings_ = {k: ([(0.0, 9.0)] * 3 if k == "feature_ranges" else v) for k, v in MODES[mode].items()}
    plain = sklearn_tree_plain(clf.tree_, 3, **settings_)
    assert isinstance(plain, ulv.DTreePlain)
    profile, he = seal(20, (SLOTS, 1))
    model = ulv.DTree(he)
    if encrypted:
        model.encode_encrypt(plain, profile)
    else:
        model.encode(plain, encoded_profile(profile))
    encoder = model.create_model_io_encoder()
    return he, model, encoder, model.save_to_buffer()


def tree_predict(model, encoder, he, x):
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    return encoder.decrypt_decode_output(res).ravel()


@pytest.mark.parametrize("mode, encrypted", [("identity", True), ("identity", False), ("stored-thresholds", True),
                                             ("feature-ranges", False), ("rounded-stored-thresholds", True)])
def test_saved_decision_tree_loads_from_python_and_predicts_as_before(mode, encrypted, tmp_path):
    # From Python a saved tree came back as a bare HeModel, no DTree class could receive it, and the restored tree
    # cannot create its encoder: the encoder, saved too, encrypts for it.
    clf, x, expected = saved_tree_case()
    he, model, encoder, saved = saved_tree(mode, encrypted)
    before = tree_predict(model, encoder, he, x)
    np.testing.assert_allclose(before, expected, rtol=0, atol=0.02 * clf.tree_.max_depth)
    model.save_to_file(str(tmp_path / "tree.bin"))
    into_empty = ulv.DTree(he)
    into_empty.load_from_buffer(saved)
    for loaded in (ulv.load_he_model(he, saved), ulv.load_he_model_from_file(he, str(tmp_path / "tree.bin")),
                   into_empty):
        assert isinstance(loaded, ulv.DTree) and loaded.get_class_name() == "DTree"
        with pytest.raises(RuntimeError, match="This DTree model was loaded from a buffer"):
            loaded.create_model_io_encoder()
        client = ulv.ModelIoEncoder(he)
        client.load_from_buffer(encoder.save_to_buffer())
        np.testing.assert_allclose(tree_predict(loaded, client, he, x), before, rtol=0, atol=1e-6)


@pytest.mark.parametrize("kind, other", [("DTree", "XGBoostPlain"), ("XGBoost", "DTreePlain"),
                                         ("LogisticRegression", "DTreePlain"), ("DTree", "LogisticRegressionPlain")])
def test_encrypted_models_refuse_a_plain_model_of_another_kind(kind, other):
    # Such a plain model failed with "std::bad_cast" alone.
    clf = saved_tree_case()[0]
    plains = {"DTreePlain": lambda: sklearn_tree_plain(clf.tree_, 3),
              "XGBoostPlain": lambda: xgb_plain(train_xgboost(1, "binary:logistic", 2, 2, 3)[0]),
              "LogisticRegressionPlain": lambda: lr_plain([1.0, 2.0, 3.0], 0.5, ACT.SIGMOID_POLY_3)}
    own = {"DTree": "DTreePlain", "XGBoost": "XGBoostPlain", "LogisticRegression": "LogisticRegressionPlain"}[kind]
    profile, he = lr_profile(ACT.SIGMOID_POLY_3) if kind == "LogisticRegression" else seal(20, (SLOTS, 1))
    model = getattr(ulv, kind)(he)
    with pytest.raises(ValueError, match=rf"^{kind}: the plain model is a {other}, while a {kind} is built from a "
                                         rf"{own}$"):
        model.encode_encrypt(plains[other](), profile)
    # Refused before any work: the same model takes its own kind.
    model.encode_encrypt(plains[own](), profile)
    assert model.get_class_name() == kind


def resealed(saved):
    """The saved object's bytes with the checksum recomputed over them: a forged file the checksum cannot tell."""
    head = 8 + 4 + struct.unpack_from("<i", saved, 8)[0] + 4
    length = struct.unpack_from("<Q", saved, head)[0]
    body = saved[head + 8:head + 8 + length]
    return saved[:head + 8 + length] + struct.pack("<I", zlib.crc32(saved[:head] + body + struct.pack("<Q", length)))


def test_saved_decision_tree_truncated_or_forged_is_refused_and_leaves_nothing_half_built():
    clf, x, _ = saved_tree_case()
    he, model, encoder, saved = saved_tree("identity", False)
    assert resealed(saved) == saved
    before = tree_predict(model, encoder, he, x)
    # A leaf record: depth 2, leaf index, then its value tile's header.
    leaf = saved.index(struct.pack("<ii", 2, 0) + b"XRVU")
    other_index = bytearray(saved)
    other_index[leaf + 4:leaf + 8] = struct.pack("<i", 1)
    other_depth = bytearray(saved)
    other_depth[leaf:leaf + 4] = struct.pack("<i", 1)
    flipped = bytearray(saved)
    flipped[len(saved) // 2] ^= 0x10
    # Forged leaf records loaded, lost a leaf's output or weighed it with another depth's polynomial, as success.
    forged = [(resealed(bytes(other_index)), r"has 4 leaves but 3 distinct leaf indexes"),
              (resealed(bytes(other_depth)), r"a node at depth 1 has a child recorded at depth 1"),
              (bytes(flipped), r"checksum does not match")]
    forged += [(saved[:cut], None) for cut in range(0, len(saved), max(1, len(saved) // 97))]
    target = ulv.DTree(he)
    for data, message in forged:
        with pytest.raises((RuntimeError, ValueError), match=message):
            ulv.load_he_model(he, data)
        with pytest.raises((RuntimeError, ValueError), match=message):
            target.load_from_buffer(data)
        with pytest.raises(RuntimeError):
            target.predict(ulv.EncryptedData(he), ulv.EncryptedData(he))
    # Every refusal left the tree empty: it takes the saved tree and predicts as the original.
    target.load_from_buffer(saved)
    np.testing.assert_allclose(tree_predict(target, encoder, he, x), before, rtol=0, atol=1e-6)


def test_decision_tree_of_one_leaf_gives_its_constant_score():
    # A tree cut to its root: its encoder failed an assertion (it had no feature to send).
    doc = {"n_features_": 3, "tree_": {"node_count": 1, "max_depth": 0, "nodes": [[-1, -1, 0, -2.0]],
                                       "values": [[[3.0, 1.0]]]}}
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["tree.json"])
    x = np.random.default_rng(0).uniform(-50, 50, size=(5, 3))
    np.testing.assert_array_equal(plain.predict([x])[0].ravel(), np.full(5, 0.25))
    profile, he = seal(20, (SLOTS, 1))
    np.testing.assert_allclose(encrypted_predict(plain, profile, he, x).ravel(), np.full(5, 0.25), rtol=0, atol=1e-6)


def test_xgboost_encoder_of_a_model_refuses_another_models_saved_encoder():
    # Loaded into the encoder made from model b, model a's saved encoder became b's: b received features mapped by
    # a's thresholds and returned its margins as success.
    raw_a = train_xgboost(1, "binary:logistic", 3, 2, 3)[0]
    raw_b, x, margins_b = train_xgboost(5, "binary:logistic", 3, 2, 3)
    profile, he = seal(20, (SLOTS, 1))
    models = {}
    for name, raw in (("a", raw_a), ("b", raw_b)):
        plain = xgb_plain(raw, store_thresholds=True)
        models[name] = plain.get_empty_he_model(he)
        models[name].encode_encrypt(plain, profile)
    encoder = ulv.ModelIoEncoder(models["b"])
    with pytest.raises(ValueError, match="^The saved encoder describes another model than the one this encoder was "
                                         "made from"):
        encoder.load_from_buffer(models["a"].create_model_io_encoder().save_to_buffer())
    # Refused before any change; its own model's saved encoder is taken.
    encoder.load_from_buffer(models["b"].create_model_io_encoder().save_to_buffer())
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    models["b"].predict(res, data)
    assert_within(encoder.decrypt_decode_output(res).reshape(margins_b.shape), margins_b, xgb_tolerance(raw_b))
    # Data encrypted for a model comparing features 0, 1 and 2, given to b (0 and 2): b took its two columns from
    # the first two and returned margins as success. (With as many columns, as a's data, it cannot be told from b's
    # own: the README's rule.)
    plain_c = xgb_plain(train_xgboost(3, "binary:logistic", 3, 2, 3)[0], store_thresholds=True)
    model_c = plain_c.get_empty_he_model(he)
    model_c.encode_encrypt(plain_c, profile)
    other = ulv.EncryptedData(he)
    model_c.create_model_io_encoder().encode_encrypt(other, [x])
    res = ulv.EncryptedData(he)
    with pytest.raises(ValueError, match=r"^XGBoost: the input holds 3 feature columns, while the model uses 2: "
                                         r"encrypt the data with this model's encoder"):
        models["b"].predict(res, other)
    assert res.get_num_batches() == 0


# ---------------------------------------------------------------------------------------------------------------
# k-means


@examples(8, 200)
@given(centroids=hnp.arrays(np.float64, st.tuples(st.integers(1, 6), st.integers(1, 4)),
                            elements=st.integers(-4, 4).map(float)),
       samples=st.data())
def test_kmeans_assigns_the_nearest_centroid(centroids, samples):
    # Integer coordinates: equal distances (ties) are frequent. In the clear the first nearest centroid is taken, as
    # numpy's argmin; under encryption any of the nearest ones (the noise decides a tie).
    x = samples.draw(hnp.arrays(np.float64, st.tuples(st.integers(1, 16), st.just(centroids.shape[1])),
                                elements=st.integers(-4, 4).map(float)))
    plain = ulv.KMeansPlain()
    plain.set_centroids(centroids)
    distances = ((x[:, None, :] - centroids[None, :, :]) ** 2).sum(axis=2)
    np.testing.assert_array_equal(plain.predict([x])[0].ravel(), distances.argmin(axis=1))
    # Features along dimension 0, centroids along 1, samples along 2; one square.
    profile, he = seal(2, (4, 8, 16))
    got = encrypted_predict(plain, profile, he, x).ravel().astype(int)
    nearest = distances[np.arange(len(x)), got]
    np.testing.assert_allclose(nearest, distances.min(axis=1), rtol=0, atol=1e-3)


@functools.lru_cache(maxsize=None)
def standardised(name):
    """A scikit-learn data set, each feature standardised (zero mean, unit variance), as users cluster it."""
    from sklearn.datasets import load_breast_cancer, load_digits
    from sklearn.preprocessing import StandardScaler
    data = {"breast_cancer": load_breast_cancer, "digits": load_digits}[name]().data
    return StandardScaler().fit_transform(data)


@functools.lru_cache(maxsize=None)
def fitted_kmeans(name, k, seed, columns=None):
    """scikit-learn's k-means of a standardised data set (of some of its columns), fitted once per module."""
    from sklearn.cluster import KMeans as SkKMeans
    x = standardised(name) if columns is None else standardised(name)[:, list(columns)]
    return SkKMeans(k, n_init=1, random_state=seed).fit(x)


def assert_nearest(got, x, centroids, atol=1e-3):
    """Each sample's chosen centroid is at its smallest distance (any of equally near ones)."""
    distances = ((x[:, None, :] - centroids[None, :, :]) ** 2).sum(axis=2)
    got = np.asarray(got).ravel().astype(int)
    np.testing.assert_allclose(distances[np.arange(len(x)), got], distances.min(axis=1), rtol=1e-7, atol=atol)


# What the decryption that holds the key raises where a model's output wrapped around its modulus: the remedies are
# the model's (its inputs, its integer bits), not the tile tensors'.
CAUGHT_AT_DECRYPTION = (r"^Decryption of the model's output found .*wrapped around its modulus.*Keep the model's "
                        r"inputs inside the range it was compiled for.*set_integer_part_precision")


def encode_kmeans(model, plain, profile, encrypted):
    """The model with its centroids encrypted (encode_encrypt), or plain (encode, the profile made for that)."""
    if encrypted:
        model.encode_encrypt(plain, profile)
        return model
    doc = json.loads(profile.to_string())
    doc["model_encrypted"] = False
    unencrypted = ulv.HeProfile()
    unencrypted.from_string(json.dumps(doc))
    unencrypted.set_not_secure()
    model.encode(plain, unencrypted)
    return model


def kmeans_predict(plain, profile, he, x, encrypted=True):
    """The decrypted nearest centroids of x, from a model with encrypted or plain centroids."""
    return predict_encoded(encode_kmeans(plain.get_empty_he_model(he), plain, profile, encrypted), he, x)


def nearest_or_caught(predict, x, centroids):
    """An encrypted model's distances are the caller's part (no one but the key holder may learn anything of its
    centroids): past what their chain index holds they wrap, and the decryption must say so. Either the decryption
    raises, or every sample gets a nearest centroid; never a wrong index as success. True where it was right."""
    try:
        got = predict()
    except ValueError as error:
        assert re.search(CAUGHT_AT_DECRYPTION, str(error)), str(error)
        return False
    assert_nearest(got, x, centroids)
    return True


@functools.lru_cache(maxsize=None)
def default_context(profile_text):
    profile = ulv.HeProfile()
    profile.from_string(profile_text)
    return ulv.HeModel.create_context(profile)


@examples(4, 40)
@given(name=st.sampled_from(["breast_cancer", "digits"]), k=st.integers(2, 9), rows=st.integers(1, 300),
       seed=st.integers(0, 3))
# Refused with "Sample 3 lies at squared distance up to 272.434 ... chain index 0 ... holds sums of two of them up to
# 511" (every value below 2^10, the largest squared distance 426).
@example(name="breast_cancer", k=3, rows=200, seed=0)
@example(name="digits", k=3, rows=200, seed=0)
def test_kmeans_compiled_with_default_requirements_matches_sklearn(name, k, rows, seed):
    # Standardised data lies well within the declared range (|x| < 2^10); its squared distances do not: the compiled
    # profile computes them a level above the lowest, which holds every distance of the range.
    x_all = standardised(name)
    fitted = fitted_kmeans(name, k, seed)
    x = x_all[np.random.default_rng(seed).choice(len(x_all), rows, replace=False)]
    plain = ulv.KMeansPlain()
    plain.set_centroids(fitted.cluster_centers_)
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    profile = ulv.HeModel.compile(plain, req)
    he = default_context(profile.to_string())
    got = encrypted_predict(plain, profile, he, x)
    assert_nearest(got, x, fitted.cluster_centers_)
    # Where no two centroids are nearly as near, the index is scikit-learn's.
    distances = np.sort(((x[:, None, :] - fitted.cluster_centers_[None]) ** 2).sum(axis=2), axis=1)
    clear = distances[:, 1] - distances[:, 0] > 1e-3
    np.testing.assert_array_equal(got.ravel()[clear], fitted.predict(x)[clear])


def largest_true_distance(x, centroids, layout):
    """The largest squared distance a batch really puts at the distances' chain index, from numpy: every sample to
    every centroid, to the zeros of unused centroid slots where the centroids do not fill their tile dimension, and
    the centroids to the origin (the unused batch slots) where the samples do not fill theirs."""
    distances = ((x[:, None, :] - centroids[None, :, :]) ** 2).sum(axis=2)
    largest = distances.max()
    if len(centroids) % layout[1]:
        largest = max(largest, (x ** 2).sum(axis=1).max())
    if len(x) % layout[2]:
        largest = max(largest, (centroids ** 2).sum(axis=1).max())
    return largest


@examples(8, 80)
@given(data=st.data(), num_features=st.integers(1, 4), encrypted=st.booleans())
@example(data=None, num_features=2, encrypted=False)
@example(data=None, num_features=2, encrypted=True)
def test_kmeans_distances_at_chain_index_0_match_numpy_or_are_refused_or_caught(data, num_features, encrypted):
    # At base chain index 1 the distances land at chain index 0, which holds 2^10 (1 - 2^-10). The encoder of a
    # model with plain centroids refuses a batch whose largest true squared distance passes half of that (sums of
    # two distances meet in the slots between the sums). Past it, distances wrapped around the modulus: 5 of these
    # 8 samples were given the wrong centroid as success. Encrypted centroids are known to no encoder: there the
    # decryption must catch the wrap.
    layout = (4, 8, 16)
    if data is None:
        centroids = np.array([[-16.0, 7.0], [153.0, 271.0], [-280.0, -214.0]])
        x = np.array([[194.0, 270.0], [-151.0, -113.0], [222.0, -46.0], [-136.0, 197.0], [-146.0, -55.0],
                      [86.0, 30.0], [-249.0, -284.0], [220.0, 152.0]])
    elif data.draw(st.booleans()):
        # Standardised breast-cancer features, scaled up to reach the bound.
        columns = tuple(data.draw(st.permutations(range(30)))[:num_features])
        factor = data.draw(st.sampled_from([0.5, 1.0, 2.0, 4.0]))
        x_all = standardised("breast_cancer")[:, list(columns)] * factor
        centroids = fitted_kmeans("breast_cancer", data.draw(st.integers(1, 8)), 0, columns).cluster_centers_ * factor
        x = x_all[data.draw(st.lists(st.integers(0, len(x_all) - 1), min_size=1, max_size=40))]
    else:
        coords = st.one_of(st.integers(-8, 8), st.integers(-30, 30), st.integers(-300, 300)).map(float)
        centroids = data.draw(hnp.arrays(np.float64, (data.draw(st.integers(1, 8)), num_features), elements=coords))
        x = data.draw(hnp.arrays(np.float64, (data.draw(st.integers(1, 16)), num_features), elements=coords))
    largest = largest_true_distance(x, centroids, layout)
    held = 2 ** 10 * (1 - 2 ** -10)
    plain = ulv.KMeansPlain()
    plain.set_centroids(centroids)
    profile, he = seal(1, layout)
    predict = functools.partial(kmeans_predict, plain, profile, he, x, encrypted)
    if 2 * largest <= held:
        assert_nearest(predict(), x, centroids)
    elif encrypted:
        event(f"past the bound: {'right' if nearest_or_caught(predict, x, centroids) else 'caught at decryption'}")
    else:
        with pytest.raises(ValueError, match=r"^KMeans: (Sample \d+|The centroids) lies? at squared distance up to .* "
                                             r"while chain index 0, where the distances are computed, holds sums of "
                                             r"two of them up to 1023"):
            predict()


@pytest.mark.parametrize("encrypted", [False, True])
@pytest.mark.parametrize("name, k, integer", [("breast_cancer", 5, 10), ("digits", 3, 10), ("digits", 3, 11)])
def test_kmeans_at_chain_index_0_bounds_the_distances_standardised_data_really_reach(name, k, integer, encrypted):
    # The first 200 standardised breast-cancer rows lie at most 450 from the 5 centroids (and the zeros of the unused
    # centroid slots), within half of the 1023 chain index 0 holds; the sum over the features of each sample's
    # largest squared difference to any centroid coordinate reached 525 and refused them. Digits lie up to 978 from
    # their 3 centroids: refused at 10 integer bits by the encoder of plain centroids, caught at decryption (or
    # right) with encrypted ones, taken at 11.
    layout = (32, 8, 2)
    x = standardised(name)[:200]
    fitted = fitted_kmeans(name, k, 0)
    largest = largest_true_distance(x, fitted.cluster_centers_, layout)
    held = 2 ** integer * (1 - 2 ** -10)
    plain = ulv.KMeansPlain()
    plain.set_centroids(fitted.cluster_centers_)
    profile, he = seal(1, layout, integer=integer)
    model = encode_kmeans(plain.get_empty_he_model(he), plain, profile, encrypted)
    # The data owner's encoder keeps plain centroids when saved.
    encoder = ulv.ModelIoEncoder(he)
    encoder.load_from_buffer(model.create_model_io_encoder().save_to_buffer())
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    if 2 * largest > held and not encrypted:
        with pytest.raises(ValueError, match=rf"^KMeans: Sample \d+ lies at squared distance up to .* while chain "
                                             rf"index 0, where the distances are computed, holds sums of two of them "
                                             rf"up to {held:g}"):
            encoder.encode_encrypt(data, [x])
        assert data.get_num_batches() == 0
        return
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    if 2 * largest > held:
        nearest_or_caught(lambda: encoder.decrypt_decode_output(res), x, fitted.cluster_centers_)
        return
    got = encoder.decrypt_decode_output(res)
    assert_nearest(got, x, fitted.cluster_centers_)
    distances = np.sort(((x[:, None, :] - fitted.cluster_centers_[None]) ** 2).sum(axis=2), axis=1)
    clear = distances[:, 1] - distances[:, 0] > 1e-3
    np.testing.assert_array_equal(got.ravel()[clear], fitted.predict(x)[clear])


def kmeans_profile(depth, layout, circuit=False):
    profile = seal_profile(depth, layout)
    if circuit:
        doc = json.loads(profile.to_string())
        doc.update(circuit_optimization="true", circuit_num_threads="2")
        profile.from_string(json.dumps(doc))
        profile.set_not_secure()
    return profile


@pytest.mark.parametrize("circuit, reshape", [(True, lambda x: x), (False, lambda x: x[:, :, None]),
                                              (False, lambda x: x.ravel())])
def test_kmeans_distance_check_takes_every_route_to_its_distances(circuit, reshape):
    # A circuit-optimised model computes its distances where the regular road does (at base chain index 2 its passes
    # once took them from chain index 1 down to 0, past the encoder's check); inputs with a trailing dimension of
    # size 1, or one feature given flat, skipped the check. Each gave [2, 1, 2, 1] as success, where numpy says
    # [2, 2, 2, 2]. The encoder of encrypted centroids knows none of them: there the decryption catches it.
    c = np.array([[210.0], [82.0], [6.0]])
    plain = ulv.KMeansPlain()
    plain.set_centroids(c)
    x = np.array([[-139.0], [-116.0], [-276.0], [-255.0]])
    profile = kmeans_profile(1, (4, 8, 16), circuit)
    he = ulv.HeModel.create_context(profile)
    model = encode_kmeans(plain.get_empty_he_model(he), plain, profile, encrypted=False)
    data = ulv.EncryptedData(he)
    with pytest.raises(ValueError, match=r"^KMeans: The centroids lie at squared distance up to 44100 from the "
                                         r"origin \(the unused batch slots\), while chain index 0"):
        model.create_model_io_encoder().encode_encrypt(data, [reshape(x)])
    assert data.get_num_batches() == 0
    nearest_or_caught(lambda: kmeans_predict(plain, profile, he, reshape(x)), x, c)
    # Within the bound, the same routes give numpy's nearest centroids.
    plain = ulv.KMeansPlain()
    plain.set_centroids(c / 40)
    for encrypted in (False, True):
        got = kmeans_predict(plain, profile, he, reshape(x / 40), encrypted).ravel()
        np.testing.assert_array_equal(got, [2, 2, 2, 2])


def test_kmeans_inputs_packed_on_the_server_are_refused_where_they_could_pass_the_distances_bound():
    # Packed on the server they skipped the encoder's check: one sample of 700 among samples in [-1, 1] gave 14
    # of 27 nearest centroids wrong, as success. Encrypted centroids are known to no encoder: their distances are
    # the caller's part at any chain index, and packed inputs are taken.
    rng = np.random.default_rng(0)
    c, x = rng.uniform(-1, 1, (7, 3)), rng.uniform(-1, 1, (27, 3))
    plain = ulv.KMeansPlain()
    plain.set_centroids(c)
    for depth, base, encrypted in [(3, 1, False), (4, 2, False), (3, 1, True)]:
        refused = base == 1 and not encrypted
        doc = json.loads(seal_profile(depth, (4, 1, 128)).to_string())
        doc["base_chain_index"] = str(base)
        profile = ulv.HeProfile()
        profile.from_string(json.dumps(doc))
        profile.set_not_secure()
        he = ulv.HeModel.create_context(profile)
        model = encode_kmeans(plain.get_empty_he_model(he), plain, profile, encrypted)
        encoder = model.create_model_io_encoder()
        # Nor is a sample past the declared range: 1e11 beside them gave 6 of 16 nearest centroids wrong.
        far = x.copy()
        far[5] = [1e11, -1e11, 1e11]
        with pytest.raises(ValueError, match=r"^encodeEncryptGenericPacking: element \d+ holds 1e\+11, outside the "
                                             r"range a model's inputs keep: the context holds values with \|x\| < "
                                             r"2\^10"):
            ulv.TTEncoder(he).encode_encrypt_generic_packing(far, ulv.GenericPackingConfig())
        packed = [ulv.TTEncoder(he).encode_encrypt_generic_packing(x, ulv.GenericPackingConfig())]
        data = ulv.EncryptedData(he)
        if refused:
            with pytest.raises(ValueError, match=r"^KMeans: inputs packed on the server \(generic packing, AES\) skip "
                                                 r"the encoder's check of the distances"):
                encoder.adjust_generic_packing_inputs(data, packed)
            assert data.get_num_batches() == 0
            continue
        # A chain index above 0 holds every distance of the declared range; these samples' stay below 12.
        encoder.adjust_generic_packing_inputs(data, packed)
        res = ulv.EncryptedData(he)
        model.predict(res, data)
        distances = ((x[:, None, :] - c[None]) ** 2).sum(axis=2)
        got = encoder.decrypt_decode_output(res).ravel().astype(int)
        np.testing.assert_allclose(distances[np.arange(len(x)), got], distances.min(axis=1), rtol=0, atol=1e-3)


def test_kmeans_differences_the_bootstrap_takes_past_its_range_are_caught():
    # Automatic bootstrapping takes the samples less the encrypted centroids before they are squared. No encoder
    # knows those centroids: a difference of 350 on 8 integer bits is caught by a bootstrap that holds the secret
    # key (this test's context), or at decryption, never returned as success.
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(num_slots=str(SLOTS), multiplication_depth="22", fractional_part_precision="52",
                              integer_part_precision="8", bootstrappable="true", automatic_bootstrapping="true",
                              bootstrap_config={"exists": "true"})
    doc["bootstrap_config"] = {"target_chain_index": "6", "min_chain_index_for_bootstrapping": "1"}
    doc["tile_layout"] = {"num_dims": "3", "t1": "4", "t2": "8", "t3": "16"}
    doc.update(mode_name="DEFAULT", base_chain_index="22", context_name="SEAL_CKKS")
    top = ulv.HeProfile()
    top.from_string(json.dumps(doc))
    top.set_not_secure()
    he = ulv.HeModel.create_context(top)
    # The model's samples come at the lowest chain index bootstrapping starts from.
    doc["base_chain_index"] = "1"
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    c = np.array([[200.0, -200.0], [-200.0, 200.0], [0.0, 0.0]])
    plain = ulv.KMeansPlain()
    plain.set_centroids(c)
    x = np.array([[1.0, 2.0], [150.0, -150.0]])
    try:
        nearest_or_caught(lambda: encrypted_predict(plain, profile, he, x), x, c)
    except RuntimeError as error:
        assert re.match(r"Bootstrapping input outside the declared range", str(error)), str(error)
    x = np.array([[1.0, 2.0], [50.0, -50.0], [-40.0, 30.0]])
    got = encrypted_predict(plain, profile, he, x).ravel()
    np.testing.assert_array_equal(got, ((x[:, None, :] - c[None]) ** 2).sum(axis=2).argmin(axis=1))
    # Above that chain index the samples, bootstrapped first, meet the encrypted centroids there, and no bootstrap
    # takes their differences: 260 from a centroid was refused in the bootstrap's name.
    doc["base_chain_index"] = "4"
    above = ulv.HeProfile()
    above.from_string(json.dumps(doc))
    above.set_not_secure()
    x = np.array([[-60.0, 0.0], [150.0, 0.0]])
    got = encrypted_predict(plain, above, he, x).ravel()
    np.testing.assert_array_equal(got, ((x[:, None, :] - c[None]) ** 2).sum(axis=2).argmin(axis=1))


def test_kmeans_encrypted_centroids_without_a_level_for_their_distances_are_refused_at_encoding():
    # At base chain index 0 every prediction failed: on a bootstrappable context with an assertion's words, as
    # automatic bootstrapping cannot start there.
    c = np.array([[2.0, -2.0], [-2.0, 2.0], [0.0, 0.0]])
    plain = ulv.KMeansPlain()
    plain.set_centroids(c)
    x = np.array([[1.0, 2.0], [1.5, -1.5], [0.2, -0.1]])
    bootstrapping = json.loads(ulv.HeProfile().to_string())
    bootstrapping["he_conf_req"].update(num_slots=str(SLOTS), multiplication_depth="22", fractional_part_precision="52",
                                        integer_part_precision="8", bootstrappable="true",
                                        automatic_bootstrapping="true", bootstrap_config={"exists": "true"})
    bootstrapping["bootstrap_config"] = {"target_chain_index": "6", "min_chain_index_for_bootstrapping": "1"}
    bootstrapping["tile_layout"] = {"num_dims": "3", "t1": "4", "t2": "8", "t3": "16"}
    bootstrapping.update(mode_name="DEFAULT", base_chain_index="22", context_name="SEAL_CKKS")
    plain_profile = json.loads(seal_profile(2, (4, 8, 16)).to_string())
    for doc, reason in [(bootstrapping, "below chain index 1, the lowest automatic bootstrapping starts from"),
                        (plain_profile, "which leaves no level to square their differences")]:
        top = ulv.HeProfile()
        top.from_string(json.dumps(doc))
        top.set_not_secure()
        he = ulv.HeModel.create_context(top)
        doc = dict(doc, base_chain_index="0")
        low = ulv.HeProfile()
        low.from_string(json.dumps(doc))
        low.set_not_secure()
        model = plain.get_empty_he_model(he)
        with pytest.raises(ValueError, match=rf"^KMeans: the samples meet the centroids at chain index 0, {reason}"
                                             r".*use a base chain index of at least 1"):
            model.encode_encrypt(plain, low)
        # Refused, the model takes a profile that fits.
        doc["base_chain_index"] = "1"
        fits = ulv.HeProfile()
        fits.from_string(json.dumps(doc))
        fits.set_not_secure()
        model.encode_encrypt(plain, fits)
        np.testing.assert_array_equal(predict_encoded(model, he, x).ravel(),
                                      ((x[:, None, :] - c[None]) ** 2).sum(axis=2).argmin(axis=1))
    # A circuit-optimised model had been accepted there, and refused at every prediction.
    doc = json.loads(kmeans_profile(2, (4, 8, 16), circuit=True).to_string())
    doc["base_chain_index"] = "0"
    circuit = ulv.HeProfile()
    circuit.from_string(json.dumps(doc))
    circuit.set_not_secure()
    with pytest.raises(RuntimeError, match="with circuit optimization failed: KMeans: the samples meet the centroids "
                                           "at chain index 0, which leaves no level"):
        plain.get_empty_he_model(ulv.HeModel.create_context(circuit)).encode_encrypt(plain, circuit)


@pytest.mark.parametrize("encrypted", [True, False])
def test_kmeans_centroids_outside_the_declared_range_are_refused_at_encoding(encrypted):
    # A centroid of 1e9 beside centroids near 0 gave 10 of 16 nearest centroids wrong, as success: the distance
    # check at chain index 2 asked only whether the modulus held 1e18, not what precision was left beside it.
    doc = json.loads(seal_profile(3, (4, 8, 16)).to_string())
    doc["model_encrypted"] = encrypted
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    he = ulv.HeModel.create_context(profile)
    x = np.random.default_rng(7).uniform(-1, 1, (16, 2))
    for top, refused in [(1e9, "1e+09"), (-1024.0, "-1024"), (1023.5, None)]:
        c = np.array([[0.0, 0.0], [top, -3.0], [-1.0, 1.0]])
        plain = ulv.KMeansPlain()
        plain.set_centroids(c)
        model = plain.get_empty_he_model(he)
        if refused:
            with pytest.raises(ValueError, match=rf"^KMeans: a centroid holds {re.escape(refused)}, outside the range "
                                                 r"the model is compiled for: its context holds values with \|x\| < "
                                                 r"2\^10"):
                (model.encode_encrypt if encrypted else model.encode)(plain, profile)
            continue
        (model.encode_encrypt if encrypted else model.encode)(plain, profile)
        np.testing.assert_array_equal(predict_encoded(model, he, x).ravel(),
                                      ((x[:, None, :] - c[None]) ** 2).sum(axis=2).argmin(axis=1))


def test_kmeans_full_tiles_check_only_the_distances_they_compute():
    # No unused slot meets the origin: centroids of 12 and 13 beside samples of 12.5 were refused for the
    # centroids' 338 from the origin.
    plain = ulv.KMeansPlain()
    c = np.array([[12.0, 12.0], [13.0, 13.0]])
    plain.set_centroids(c)
    x = 12.5 + np.random.default_rng(0).uniform(-0.5, 0.5, size=(128, 2))
    profile, he = seal(1, (2, 2, 128))
    got = kmeans_predict(plain, profile, he, x, encrypted=False).ravel().astype(int)
    distances = ((x[:, None, :] - c[None]) ** 2).sum(axis=2)
    np.testing.assert_allclose(distances[np.arange(len(x)), got], distances.min(axis=1), rtol=0, atol=1e-3)


def doubles_in(saved):
    """Every 8-byte little-endian double a saved form holds, at any byte offset."""
    return {struct.unpack_from("<d", saved, i)[0] for i in range(len(saved) - 7)}


def test_kmeans_saved_plain_model_and_encoder_keep_the_distance_check():
    c = np.array([[0.0, 0.0], [10.0, 0.0]])
    plain = ulv.KMeansPlain()
    plain.set_centroids(c)
    profile, he = seal(1, (4, 8, 16))
    model = encode_kmeans(plain.get_empty_he_model(he), plain, profile, encrypted=False)
    loaded = ulv.KMeans(he)
    loaded.load_from_buffer(model.save_to_buffer())
    reloaded = ulv.ModelIoEncoder(he)
    reloaded.load_from_buffer(model.create_model_io_encoder().save_to_buffer())
    for encoder in (loaded.create_model_io_encoder(), reloaded):
        data = ulv.EncryptedData(he)
        with pytest.raises(ValueError, match=r"^KMeans: Sample 1 lies at squared distance up to 1600"):
            encoder.encode_encrypt(data, [np.array([[1.0, 0.0], [40.0, 0.0]])])
        assert data.get_num_batches() == 0
        encoder.encode_encrypt(data, [np.array([[1.0, 0.0], [9.0, 0.0]])])
        res = ulv.EncryptedData(he)
        loaded.predict(res, data)
        np.testing.assert_array_equal(encoder.decrypt_decode_output(res).ravel(), [0, 1])


def test_kmeans_encrypted_centroids_leave_nothing_of_them_in_the_saved_model_or_its_encoder():
    # Whoever holds an encrypted model or its encoder learns nothing of its centroids: their coordinates, and each
    # feature's smallest and largest, were saved in clear beside the ciphertexts. Without them the encoder has no
    # distances to check: a sample too far for chain index 0 is caught at decryption, or right.
    c = np.array([[0.3711, -2.6573], [10.4591, 1.2289], [-4.8417, 7.9063]])
    kept = set(c.ravel()) | set(c.min(axis=0)) | set(c.max(axis=0))
    secrets = kept | set((c ** 2).sum(axis=1))
    plain = ulv.KMeansPlain()
    plain.set_centroids(c)
    profile, he = seal(1, (4, 8, 16))
    # The scan finds them where they are kept: in the encoder of plain centroids, which the server knows anyway.
    clear = encode_kmeans(plain.get_empty_he_model(he), plain, profile, encrypted=False)
    assert kept <= doubles_in(clear.create_model_io_encoder().save_to_buffer())
    model = encode_kmeans(plain.get_empty_he_model(he), plain, profile, encrypted=True)
    loaded = ulv.KMeans(he)
    loaded.load_from_buffer(model.save_to_buffer())
    reloaded = ulv.ModelIoEncoder(he)
    reloaded.load_from_buffer(model.create_model_io_encoder().save_to_buffer())
    # A model saved by an earlier version kept the ranges and the centroids in clear after the ciphertexts: loaded,
    # it drops them.
    saved = model.save_to_buffer()
    body = saved_forms.content(saved)
    tail = struct.pack("<QiiiBB", 0x7365676e6152464b, 0, 0, 0, 0, 0)
    assert body[-len(tail):-6] == tail[:-6]
    ranges = b"".join(struct.pack("<i", 2) + struct.pack("<2d", *v) for v in (c.min(axis=0), c.max(axis=0)))
    earlier = ulv.KMeans(he)
    earlier.load_from_buffer(saved_forms.sealed(
        saved[:saved_forms.header_size(saved)],
        body[:-len(tail)] + tail[:8] + ranges + body[-6:] + struct.pack("<Qi", 0x73646f72746e434b, c.size) +
        c.astype("<f8").tobytes()))
    for saved in (model.save_to_buffer(), model.create_model_io_encoder().save_to_buffer(), loaded.save_to_buffer(),
                  loaded.create_model_io_encoder().save_to_buffer(), reloaded.save_to_buffer(),
                  earlier.save_to_buffer(), earlier.create_model_io_encoder().save_to_buffer()):
        assert not secrets & doubles_in(saved)
    for encoder in (loaded.create_model_io_encoder(), reloaded, earlier.create_model_io_encoder()):
        for x in (np.array([[1.0, -2.0], [9.0, 1.0], [-4.0, 7.0]]), np.array([[1.0, 0.0], [40.0, 0.0]])):
            data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
            encoder.encode_encrypt(data, [x])
            loaded.predict(res, data)
            if largest_true_distance(x, c, (4, 8, 16)) * 2 < 1023:
                assert_nearest(encoder.decrypt_decode_output(res), x, c)
            else:
                nearest_or_caught(lambda: encoder.decrypt_decode_output(res), x, c)


def test_kmeans_distances_past_a_double_still_find_the_nearest_centroid():
    # Both squared distances overflowed to infinity and tied at centroid 0.
    plain = ulv.KMeansPlain()
    plain.set_centroids(np.array([[1e200, 0.0], [-1e200, 0.0]]))
    np.testing.assert_array_equal(plain.predict([np.array([[-1e199, 0.0], [-1e160, 0.0], [1e150, 0.0]])])[0].ravel(),
                                  [1, 1, 0])


def test_kmeans_refuses_centroids_and_samples_without_a_nearest_centroid():
    # A NaN centroid or sample was assigned to centroid 0 as success.
    plain = ulv.KMeansPlain()
    for centroids, message in [(np.array([[0.0, 0.0], [np.nan, 1.0]]), r"centroid 1 holds the value nan at feature 0"),
                               (np.array([[0.0, np.inf]]), r"centroid 0 holds the value inf at feature 1")]:
        with pytest.raises(ValueError, match=message):
            plain.set_centroids(centroids)
    # Refused before any change: the model still takes centroids.
    plain.set_centroids(np.array([[0.0, 0.0], [2.0, 2.0]]))
    with pytest.raises(ValueError, match=r"the sample at row 1 holds the value nan at feature 0"):
        plain.predict([np.array([[1.5, 1.5], [np.nan, 0.0]])])
    np.testing.assert_array_equal(plain.predict([np.array([[1.5, 1.5], [0.2, 0.0]])])[0].ravel(), [1, 0])


@pytest.mark.parametrize("text, centroids", [
    (b"0,0\n2,2\n", [[0, 0], [2, 2]]),
    (b"0,0\n2,2\n\n\n", [[0, 0], [2, 2]]),
    (b"0,0\r\n2,2\r\n", [[0, 0], [2, 2]]),
    # The rows after an empty line were dropped: one centroid loaded as success. Blank lines hold no row, and
    # the rows after them are read.
    (b"0,0\n\n2,2\n", [[0, 0], [2, 2]]),
    (b"0,0\n2,2\n\n5,5\n", [[0, 0], [2, 2], [5, 5]]),
    (b"0,0\n \n2,2\n", [[0, 0], [2, 2]]),
    (b"0,0\n2,2\n\n5,5,5\n", (RuntimeError, r"line 4 has 3, the rows before it 2")),
    # A row ending in a comma has no empty last cell; lines of white space at the end hold no row.
    (b"1,2,\n3,4,\n", [[1, 2], [3, 4]]),
    (b"0,0\n2,2\n  \n", [[0, 0], [2, 2]]),
    (b"0,0\n2,2\n \r\n\t\n", [[0, 0], [2, 2]]),
    # Hexadecimal cells were read as numbers.
    (b"0x10,0\n15,0\n", r"\"0x10\" is not a number"),
])
def test_kmeans_centroid_csv_loads_every_row_or_refuses(text, centroids):
    plain = ulv.KMeansPlain()
    if isinstance(centroids, (str, tuple)):
        error, message = centroids if isinstance(centroids, tuple) else (ValueError, centroids)
        with pytest.raises(error, match=message):
            plain.init(ulv.PlainModelHyperParams(), [text], ["centroids.csv"])
        return
    plain.init(ulv.PlainModelHyperParams(), [text], ["centroids.csv"])
    x = np.array([[0.1, -0.2], [1.9, 2.2], [0.9, 0.9]])
    distances = ((x[:, None, :] - np.array(centroids, dtype=float)[None]) ** 2).sum(axis=2)
    np.testing.assert_array_equal(plain.predict([x])[0].ravel(), distances.argmin(axis=1))


# ---------------------------------------------------------------------------------------------------------------
# ARIMA

INVERSE_RANGE = (0.01, 2.5)


def solver_range():
    """Where the linear solver's inverse (13 iterations over [0.001, 10]) is as precise as the fit's own (10 over
    [0.01, 2.5]) at its ends: the range the encoder accepts for the squared determinant."""
    s = 2 / sum(INVERSE_RANGE)
    c = (1 - s * INVERSE_RANGE[0]) ** (2 ** 10 / 2 ** 13)
    s2 = 2 / 10.001
    return (1 - c) / s2, (1 + c) / s2


def method_of_moments(series, d, p=1):
    """The fit's estimates in the clear, and the statistics it inverts or sums with their documented ranges and the
    power of a scale factor of the series by which each scales: mean and autocovariances with the means of the two
    overlapping parts, phi from the Yule-Walker equations, theta1 from the residuals' lag-1 autocorrelation."""
    x = np.diff(series) if d else np.asarray(series, dtype=float)
    n = len(x)
    mean = x.mean()
    gamma = [(x * x).mean() - mean ** 2]
    gamma += [(x[lag:] * x[:-lag]).mean() - x[lag:].mean() * x[:-lag].mean() for lag in range(1, p + 2)]
    inverted = {}
    if p == 1:
        # The fit divides by the autocovariance times its sign, which the encoder encrypts with the series.
        phi = np.array([gamma[2] / gamma[1]])
        inverted["the magnitude of the lag-1 autocovariance of the series"] = (abs(gamma[1]), INVERSE_RANGE, 2)
    else:
        a = np.array([[gamma[abs(r + 1 - c)] for c in range(p)] for r in range(p)])
        phi = np.linalg.solve(a, [gamma[r + 2] for r in range(p)])
        inverted["the squared determinant of the series' Yule-Walker system"] = (np.linalg.det(a) ** 2, solver_range(),
                                                                                 4 * p)
    mu = (1 - phi.sum()) * mean
    g = x[p:] - mu - sum(phi[k] * x[p - k - 1:n - k - 1] for k in range(p))
    var_g = (g * g).mean() - g.mean() ** 2
    r = ((g[:-1] * g[1:]).sum() / (n - p - 1) - g.mean() ** 2) / var_g
    theta = r * (0.7326498668393175 + 3.6117925383151372 * r * r)
    # Only the noise variance divides by theta1^2: outside the inverse's range it is not known (NaN), and the other
    # coefficients stand.
    if INVERSE_RANGE[0] <= theta * theta <= INVERSE_RANGE[1]:
        varw = (gamma[1] - sum(phi[k] * gamma[k] for k in range(p))) / theta
    else:
        varw = np.nan
    inverted["the variance of the autoregression's residuals"] = (var_g, INVERSE_RANGE, 2)
    # The largest sums the fit forms lie within the context's 2^10, and so do the moments and coefficients it
    # unscales, whatever the factor.
    inverted["the largest magnitude in the series"] = (np.abs(series).max(), (0, 2.0 ** 10), 1)
    inverted["the sum of squares of the series"] = ((x * x).sum(), (0, 2.0 ** 10), 2)
    inverted["the sum of squares of the residuals"] = ((g * g).sum(), (0, 2.0 ** 10), 2)
    held = {"the mean of the series": mean, "the fitted mu": mu,
            "the fitted varw times theta1": gamma[1] - sum(phi[k] * gamma[k] for k in range(p)),
            **{f"the autocovariance of the series at lag {lag}": gamma[lag] for lag in range(p + 2)}}
    if not np.isnan(varw):
        held["the fitted varw"] = varw
    inverted.update({k: (v, (-2.0 ** 10, 2.0 ** 10), 0) for k, v in held.items()})
    return {"phi": phi, "mu": mu, "theta1": theta, "varw": varw}, inverted


def scale_factors(bounded):
    """The factors k by which the series can be scaled so that every statistic lies in its range (one of power e
    scales by k^e), and 1 / k within half the context's 2^10, as (low, high); None where a statistic outside its
    range does not scale (it is not positive, or of power 0)."""
    low, high = 2 / 2.0 ** 10, np.inf
    for v, (a, b), e in bounded.values():
        if e == 0 or not v > 0:
            if not a <= v <= b:
                return None
            continue
        low, high = max(low, (a / v) ** (1 / e)), min(high, (b / v) ** (1 / e))
    return low, high


def arima_plain(p, d, values, phi):
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.q = p, d, 1
    hp.num_values_used_for_prediction = values
    hp.mu, hp.phi, hp.theta1 = 0.1, list(phi), 0.3
    plain = ulv.ArimaPlain()
    plain.init(hp, [], [])
    return plain


# (1, 0): numValuesUsedForPrediction 0, whose input could not be described (a RuntimeError on tensor metadata).
@pytest.mark.parametrize("p, d", [(1, 1), (3, 0), (2, 1), (10, 0), (1, 0)])
def test_arima_prediction_takes_at_least_p_plus_d_values(p, d):
    # With fewer values the encrypted forecast failed an assertion only when predicting, after the series was
    # encrypted and sent; with exactly p + d it is the autoregressive sum alone, as the plain model's.
    phi = np.linspace(-0.3, 0.3, p)
    profile, he = seal(20, (SLOTS, 1), mode="Default")
    model = ulv.Arima(he)
    fewer = arima_plain(p, d, p + d - 1, phi)
    with pytest.raises(ValueError, match=rf"needs at least p \+ d = {p + d} values .*, while "
                                         rf"numValuesUsedForPrediction is {p + d - 1}$"):
        model.encode_encrypt(fewer, profile)
    # In the clear a setting below p + d asks for what the orders need: it forecasts a series of p + d values and
    # longer as the model set to p + d does, and refuses a shorter one before any work.
    longer = np.random.default_rng(p + 7).normal(size=(p + d + 3, 1))
    for series in (longer[:p + d], longer):
        np.testing.assert_allclose(fewer.predict([series])[0], arima_plain(p, d, p + d, phi).predict([series])[0],
                                   rtol=0, atol=1e-12)
    if p + d > 1:  # (a series of no value is no tensor)
        with pytest.raises(ValueError, match=rf"^Input has shape \[{p + d - 1},1\], but expecting at least {p + d} "):
            fewer.predict([longer[:p + d - 1]])
    # Refused before any change: the model takes the plain model that fits.
    plain = arima_plain(p, d, p + d, phi)
    model.encode_encrypt(plain, profile)
    series = np.random.default_rng(p).normal(size=(p + d, 1))
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [series])
    model.predict(res, data)
    np.testing.assert_allclose(encoder.decrypt_decode_output(res).ravel(), plain.predict([series])[0].ravel(),
                               rtol=0, atol=1e-6)


def fit_encrypted(series, p, d, integer=10):
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.q = p, d, 1
    hp.trainable = True
    hp.num_samples = len(series)
    hp.num_values_used_for_prediction = 1
    plain = ulv.ArimaPlain()
    plain.init(hp, [], [])
    # The fit's inverses and moments take 56 levels at 512 slots; the linear solver of a higher order 80.
    profile, he = seal(56 if p == 1 else 80, (SLOTS, 1), integer=integer, mode="Default")
    model = ulv.Arima(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    data = ulv.EncryptedData(he)
    try:
        encoder.encode_encrypt(data, [np.asarray(series, dtype=float).reshape(-1, 1)])
    except ValueError:
        assert data.get_num_batches() == 0
        raise
    model.fit(data)
    return model.decrypt_decode()


@LARGE_MEMORY
@examples(5, 40)
@given(seed=st.integers(0, 2**16), phi=st.floats(-0.8, 0.8), theta=st.floats(-0.8, 0.8),
       log_scale=st.floats(-3, 2), d=st.integers(0, 1), p=st.sampled_from([1, 1, 1, 2]), phi2=st.floats(-0.5, 0.5))
# The issue's scales: 0.05 gave phi1 0.237 for 0.256 and mu 2.6 % off; 1.25 gave theta1 -4e61; 2 failed to decrypt.
@example(seed=7, phi=0.7, theta=0.6, log_scale=np.log10(0.05), d=0, p=1, phi2=-0.2)
@example(seed=7, phi=0.7, theta=0.6, log_scale=np.log10(1.25), d=0, p=1, phi2=-0.2)
@example(seed=7, phi=0.7, theta=0.6, log_scale=np.log10(2), d=1, p=1, phi2=-0.2)
@example(seed=3, phi=0.5, theta=0.7, log_scale=-0.3, d=0, p=1, phi2=-0.2)
@example(seed=3, phi=0.5, theta=0.7, log_scale=-0.5, d=1, p=1, phi2=-0.2)
# A negative lag-1 autocovariance was refused for p = 1: the fit's inverse takes only positive values.
@example(seed=0, phi=-0.5, theta=0.3, log_scale=0, d=0, p=1, phi2=0)
@example(seed=5, phi=-0.7, theta=-0.2, log_scale=-1, d=1, p=1, phi2=0)
# Through the linear solver.
@example(seed=0, phi=0.5, theta=0.6, log_scale=np.log10(0.7), d=0, p=2, phi2=-0.2)
@example(seed=1, phi=-0.5, theta=0.3, log_scale=0, d=0, p=2, phi2=0.3)
def test_arima_fit_matches_the_method_of_moments_or_refuses(seed, phi, theta, log_scale, d, p, phi2):
    ar = [1, -phi] + ([-phi2] if p == 2 else [])
    process = ArmaProcess(ar=ar, ma=[1, theta])
    noise = np.random.default_rng(seed)
    series = process.generate_sample(32 + d, distrvs=noise.standard_normal) * 10 ** log_scale
    if d:
        series = np.cumsum(series)
    expected, bounded = method_of_moments(series, d, p)
    # The encoder scales the series into the fit's ranges: it is refused only where no factor brings every statistic
    # into its range, and the coefficients are those of the series as given.
    factors = scale_factors(bounded)
    # A series on the very edge of the factors that fit it may fall either side of it.
    assume(factors is None or not np.isclose(*factors, rtol=1e-6, atol=0))
    if factors is None or factors[0] >= factors[1]:
        outside = [k for k, (v, r, _) in bounded.items() if not r[0] <= v <= r[1]]
        with pytest.raises(ValueError, match=r"^Arima fit: (" + "|".join(map(re.escape, outside)) +
                                             r") is .*, outside \[.*\].* no scaling of the series brings every "):
            fit_encrypted(series, p, d)
        return
    assert_fit_matches(fit_encrypted(series, p, d), expected)


@LARGE_MEMORY
def test_arima_fit_of_a_series_far_from_zero_names_the_integer_bits_and_the_centring_that_hold_it():
    """A level of -40 swells the sums of squares beside the lag-1 autocovariance the fit inverts: at 10 integer bits
    no factor brings both into range, and the refusal only said the series "cannot be fitted under encryption". It
    names the least integer bits that hold it (11; 12 was known to fit) and the centring, and each remedy fits the
    series as given."""
    np.random.seed(13)
    x = ArmaProcess([1, -0.8], [1, -0.4]).generate_sample(32) - 40
    with pytest.raises(ValueError, match=r"no scaling of the series brings every statistic of the fit into its range "
                                         r"at 10 integer bits\. Compile the model for 11 integer bits "
                                         r"\(integer_part_precision\) or more.* Or subtract the series' mean from it "
                                         r"before the fit, which these 10 integer bits hold, and add that mean times "
                                         r"\(1 - the sum of phi\) to the fitted mu\.$"):
        fit_encrypted(x, 1, 0)
    expected, _ = method_of_moments(x, 0, 1)
    assert_fit_matches(fit_encrypted(x, 1, 0, integer=11), expected)
    centred = fit_encrypted(x - x.mean(), 1, 0).get_hyper_params()
    centred.mu += x.mean() * (1 - sum(centred.phi))
    assert_fit_matches(types.SimpleNamespace(get_hyper_params=lambda: centred), expected)
    # A constant series no remedy holds.
    with pytest.raises(ValueError, match=r"at 10 integer bits\. No context's integer bits nor centring hold it"):
        fit_encrypted(np.full(32, 0.5), 1, 0)


def fit_hand_packed(series, p):
    """An encrypted fit of a series packed by hand, one column without the encoder's scale and sign: the model."""
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.q = p, 0, 1
    hp.trainable = True
    hp.num_samples = len(series)
    hp.num_values_used_for_prediction = 1
    plain = ulv.ArimaPlain()
    plain.init(hp, [], [])
    profile, he = seal(56 if p == 1 else 80, (SLOTS, 1), mode="Default")
    model = ulv.Arima(he)
    model.encode_encrypt(plain, profile)
    batch = ulv.EncryptedBatch(he)
    batch.add_item(ulv.TTEncoder(he).encode_encrypt(ulv.TTShape([SLOTS, 1]), np.asarray(series).reshape(-1, 1)))
    data = ulv.EncryptedData(he)
    data.add_batch(batch)
    model.fit(data)
    return model


HAND_PACKED_INVERTED = {"the lag-1 autocovariance": "the magnitude of the lag-1 autocovariance of the series",
                        "the squared determinant of the Yule-Walker system":
                            "the squared determinant of the series' Yule-Walker system",
                        "the variance of the autoregression's residuals":
                            "the variance of the autoregression's residuals"}


@LARGE_MEMORY
@examples(4, 30)
@given(seed=st.integers(0, 2**16), phi=st.floats(-0.8, 0.8), theta=st.floats(-0.8, 0.8),
       log_scale=st.floats(-1.5, 0), p=st.sampled_from([1, 1, 2]))
# A negative lag-1 autocovariance met the inverse unsigned: phi 1954 for -30.7 and theta1 -7.7e208 as success.
@example(seed=87, phi=0.0, theta=0.0, log_scale=0.0, p=1)
@example(seed=1, phi=0.5, theta=0.3, log_scale=-0.2, p=1)
def test_arima_fit_of_a_hand_packed_series_decrypts_only_where_its_inverses_held(seed, phi, theta, log_scale, p):
    # Packed without the encoder, nothing scales the series into the ranges of the fit's inverses nor checks it: the
    # key holder's decrypt_decode refuses coefficients whose inverses took a value outside their range.
    ar = [1, -phi] + ([0.2] if p == 2 else [])
    series = ArmaProcess(ar, [1, theta]).generate_sample(
        40, distrvs=np.random.default_rng(seed).standard_normal) * 10 ** log_scale
    expected, bounded = method_of_moments(series, 0, p)
    gamma1 = bounded.get("the magnitude of the lag-1 autocovariance of the series", (0,))[0]
    x = np.asarray(series)
    signed_gamma1 = (x[1:] * x[:-1]).mean() - x[1:].mean() * x[:-1].mean()
    assert p == 2 or np.isclose(abs(signed_gamma1), gamma1)
    inverted = {}
    for name, key in HAND_PACKED_INVERTED.items():
        if key in bounded:
            value, (low, high), _ = bounded[key]
            inverted[name] = (signed_gamma1 if p == 1 and name == "the lag-1 autocovariance" else value, low, high)
    # The other statistics lie in the context's range, and no inverted one on the edge of its own.
    assume(all(r[0] <= v <= r[1] for k, (v, r, _) in bounded.items() if k not in HAND_PACKED_INVERTED.values()))
    assume(all(min(abs(v / low - 1), abs(v / high - 1)) > 2e-3 for v, low, high in inverted.values()))
    outside = [name for name, (v, low, high) in inverted.items() if not low <= v <= high]
    model = fit_hand_packed(series, p)
    # The key holder of the two-party flow receives the fit saved: it decides as the fit's own model does.
    loaded = ulv.load_he_model(model.get_he_context(), model.save_to_buffer())
    for fitted in (model, loaded):
        if outside:
            with pytest.raises(RuntimeError, match=r"^Arima::decryptDecode - the fit inverted (" +
                               "|".join(map(re.escape, outside)) + r") outside \[.*\] where its encrypted "
                               r"inverse holds: the fitted coefficients are wrong\. Encrypt the series with the "
                               r"model's encoder"):
                fitted.decrypt_decode()
        else:
            assert_fit_matches(fitted.decrypt_decode(), expected)


ARIMA_FIT_INVERSE_INPUTS_TAG = struct.pack("<Q", 0x7374757069766E49)


@LARGE_MEMORY
def test_arima_hand_packed_fit_saved_and_loaded_refuses_as_before_and_an_earlier_save_refuses_to_decrypt():
    # The issue's case: its lag-1 autocovariance is negative, outside the inverse's range, and the loaded fit
    # decrypted phi 2.35e24 and theta1 -4.06e208 as success.
    np.random.seed(5)
    series = ArmaProcess([1, 0.5], [1, 0.3]).generate_sample(32) * 0.5
    model = fit_hand_packed(series, 1)
    he = model.get_he_context()
    saved = bytes(model.save_to_buffer())
    gamma1 = (series[1:] * series[:-1]).mean() - series[1:].mean() * series[:-1].mean()
    assert gamma1 < 0  # outside the inverse's range
    for fitted in (model, ulv.load_he_model(he, saved)):
        with pytest.raises(RuntimeError, match=r"^Arima::decryptDecode - the fit inverted the lag-1 autocovariance "
                                               r"outside \[0\.01, 2\.5\]") as refused:
            fitted.decrypt_decode()
        # The statistic's value is decrypted: the text names its range alone.
        assert set(re.findall(r"\d+(?:\.\d+)?(?:e-?\d+)?", str(refused.value))) <= {"1", "0.01", "2.5"}
    # What travels with the fit is encrypted: the save of a fit with its inverses' inputs differs from one without
    # them by ciphertexts alone, which a save written before them lacks. Such a save still loads and predicts
    # nothing wrong: its decryption, which cannot be checked, is refused.
    body = saved_forms.content(saved)
    assert body.count(ARIMA_FIT_INVERSE_INPUTS_TAG) == 1
    earlier = saved_forms.sealed(saved[:saved_forms.header_size(saved)],
                                 body[:body.index(ARIMA_FIT_INVERSE_INPUTS_TAG)])
    old = ulv.load_he_model(he, earlier)
    with pytest.raises(RuntimeError, match=r"^Arima::decryptDecode - this fit was loaded from a save that does not "
                                           r"carry what its encrypted inverses took .* Fit the series again"):
        old.decrypt_decode()
    # A forged count or kind of what the inverses took is refused at load.
    at = body.index(ARIMA_FIT_INVERSE_INPUTS_TAG) + len(ARIMA_FIT_INVERSE_INPUTS_TAG)
    for offset, value, field in [(0, 0, "number of fit inverses"), (0, 5, "number of fit inverses"),
                                 (4, 4, "kind of fit inverse"), (4, -1, "kind of fit inverse")]:
        forged = body[:at + offset] + struct.pack("<i", value) + body[at + offset + 4:]
        with pytest.raises(RuntimeError, match=rf"Invalid {field} in the saved data: {value}"):
            ulv.load_he_model(he, saved_forms.sealed(saved[:saved_forms.header_size(saved)], forged))


def assert_fit_matches(fitted, expected):
    """The README's precision: each coefficient within 1e-2 relative and 1e-3 absolute; varw NaN where theta1^2
    lies outside the inverse's range."""
    fitted = fitted.get_hyper_params()
    got = {"phi": np.array(fitted.phi), "mu": fitted.mu, "theta1": fitted.theta1, "varw": fitted.varw}
    theta_squared = expected["theta1"] ** 2
    # A theta1^2 on the very edge of the range may fall either side of it.
    if min(abs(theta_squared - e) for e in INVERSE_RANGE) < 1e-4 and np.isnan(got["varw"]) != np.isnan(expected["varw"]):
        expected = {k: v for k, v in expected.items() if k != "varw"}
    for key, value in expected.items():
        np.testing.assert_allclose(got[key], value, rtol=1e-2, atol=1e-3, err_msg=key)


def statsmodels_arma(seed):
    """ARMA(2, 1) with phi [0.6, -0.2] and theta 0.5, 32 values, as statsmodels' arma_generate_sample draws it."""
    from statsmodels.tsa.arima_process import arma_generate_sample
    np.random.seed(seed)
    return arma_generate_sample([1, -0.6, 0.2], [1, 0.5], 32)


# Seeds 7 and 22 were refused whole where only varw needs 1 / theta1^2 (NaN there, as for 8); 8 and 20 for a
# Yule-Walker determinant, 9 and 16 for a residual variance outside the inverses' ranges, until the encoder scaled
# the series into them.
@LARGE_MEMORY
@pytest.mark.parametrize("seed", [7, 22, 8, 20, 9, 16])
def test_arima_fit_of_statsmodels_series_matches_the_method_of_moments(seed):
    series = statsmodels_arma(seed)
    expected, _ = method_of_moments(series, 0, 2)
    assert np.isnan(expected["varw"]) == (seed in (7, 8, 22))
    assert_fit_matches(fit_encrypted(series, 2, 0), expected)


ORDINARY_ARMA = [  # (ar, ma, length, d): statsmodels' lag polynomials, phi = -ar[1:]
    ([1, 0.5], [1, 0.3], 32, 0), ([1, 0.5], [1, 0.3], 45, 0), ([1, 0.5], [1, 0.3], 45, 1), ([1, 0.8], [1, -0.4], 32, 1),
    ([1, 0.3], [1, 0.5], 45, 0), ([1, -0.5], [1, 0.3], 32, 0), ([1, -0.7], [1, 0.4], 45, 1),
    ([1, 0.6, 0.3], [1, 0.2], 32, 0), ([1, 0.4, -0.3], [1, 0.5], 45, 0), ([1, 0.4, -0.3], [1, 0.5], 45, 1),
    ([1, -0.6, 0.2], [1, 0.5], 45, 0)]


@LARGE_MEMORY
@pytest.mark.parametrize("ar, ma, n, d", ORDINARY_ARMA, ids=[f"ar{a}-ma{m}-n{n}-d{d}" for a, m, n, d in ORDINARY_ARMA])
def test_arima_fit_takes_ordinary_series_of_either_sign(ar, ma, n, d):
    # An order-1 fit of a series with a negative lag-1 autocovariance (phi < 0, say) was refused: the fit's inverse
    # takes only positive values. Every row is ordinary: a factor brings all its statistics into their ranges.
    p = len(ar) - 1
    np.random.seed(n + 10 * p + d)
    series = ArmaProcess(ar, ma).generate_sample(n + d)
    if d:
        series = np.cumsum(series)
    expected, bounded = method_of_moments(series, d, p)
    low, high = scale_factors(bounded)
    assert low < high
    assert_fit_matches(fit_encrypted(series, p, d), expected)


@LARGE_MEMORY
def test_arima_encoder_takes_every_ordinary_series_scaled_into_the_fits_range():
    # Every one of 23 ordinary series is encrypted, as the scaled series and the inverse of its factor, whose product
    # is the series; a series whose statistics lie in range is not scaled.
    profile, he = seal(80, (SLOTS, 1), mode="Default")
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.q = 2, 0, 1
    hp.trainable = True
    hp.num_samples, hp.num_values_used_for_prediction = 32, 1
    plain = ulv.ArimaPlain()
    plain.init(hp, [], [])
    model = ulv.Arima(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    for seed in range(23):
        series = statsmodels_arma(seed)
        data = ulv.EncryptedData(he)
        encoder.encode_encrypt(data, [series.reshape(-1, 1)])
        # (Decrypted within the encryption's noise, some 1e-9 at 40 fractional bits.)
        scaled, inverse = ulv.TTEncoder(he).decrypt_decode_double(data.get_batch(0).get_item(0)).T
        k = 1 / inverse.mean()
        np.testing.assert_allclose(inverse, 1 / k, rtol=0, atol=1e-7, err_msg=seed)
        np.testing.assert_allclose(scaled / k, series, rtol=0, atol=1e-7, err_msg=seed)
        _, bounded = method_of_moments(series, 0, 2)
        low, high = scale_factors(bounded)
        assert low < k < high, seed
        if all(r[0] <= v <= r[1] for v, r, _ in bounded.values()):
            assert abs(k - 1) < 1e-7, seed


def arma_forecast(series, p, d, mu, phi, theta1):
    """The one-step forecast in the clear: the error recursion over the series as given."""
    b = np.diff(series) if d else np.asarray(series, dtype=float)
    n = len(b)
    ar = lambda j: mu + sum(phi[k] * b[j - k - 1] for k in range(p))  # noqa: E731
    if n == p:
        forecast = ar(n)
    else:
        e = b[p] - ar(p)
        for j in range(p + 1, n):
            e = b[j] - (ar(j) + theta1 * e)
        forecast = ar(n) + theta1 * e
    return forecast + (series[-1] if d else 0)


@examples(6, 60)
@given(p=st.integers(1, 3), d=st.integers(0, 1), extra=st.integers(0, 6), longer=st.integers(0, 8),
       seed=st.integers(0, 2**16), theta1=st.floats(-0.9, 0.9))
# The reviewer's case: the plain model ran the errors over the whole series, the encrypted one over the last 2 values
# (0.460 against -0.0385).
@example(p=2, d=0, extra=0, longer=3, seed=0, theta1=0.4)
@example(p=1, d=1, extra=0, longer=0, seed=1, theta1=-0.5)
def test_arima_plain_and_encrypted_forecasts_take_the_same_window(p, d, extra, longer, seed, theta1):
    rng = np.random.default_rng(seed)
    values = p + d + extra
    phi = rng.uniform(-0.5, 0.5, p)
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.q = p, d, 1
    hp.num_values_used_for_prediction = values
    hp.mu, hp.phi, hp.theta1 = 0.2, list(phi), theta1
    plain = ulv.ArimaPlain()
    plain.init(hp, [], [])
    series = rng.normal(size=(values + longer, 1))
    expected = arma_forecast(series[-values:, 0], p, d, 0.2, phi, theta1)
    np.testing.assert_allclose(plain.predict([series])[0].ravel(), [expected], rtol=0, atol=1e-12)
    profile, he = seal(20, (SLOTS, 1), mode="Default")
    np.testing.assert_allclose(encrypted_predict(plain, profile, he, series).ravel(), [expected], rtol=0, atol=1e-5)


def chain_tree(depth):
    """A chain: inner node k tests x0 <= k + 0.5, its left child a leaf (1 for even k, 0 for odd), its right child
    node k + 1; the deepest leaf 0.5. Every path's comparisons are exact with stored thresholds."""
    nodes, values = [], []
    for k in range(depth):
        i = len(nodes)
        nodes += [[i + 1, i + 2, 0, k + 0.5], [-1, -1, 0, -2.0]]
        values += [[[1, 1]], [[k % 2, 1 - k % 2]]]
    nodes.append([-1, -1, 0, -2.0])
    values.append([[1, 1]])
    nodes[2 * depth - 2][1] = 2 * depth
    hp = ulv.PlainModelHyperParams()
    hp.store_thresholds = True
    return ulv.PlainModel.create(hp, [json.dumps({"n_features_": 1, "tree_": {
        "node_count": 2 * depth + 1, "max_depth": depth, "nodes": nodes, "values": values}}).encode()], ["tree.json"])


@pytest.mark.parametrize("frac, depth, accepted", [(40, 9, True), (40, 10, False), (30, 7, True), (30, 8, False)])
def test_a_tree_deeper_than_the_leaf_scoring_holds_is_refused(frac, depth, accepted):
    # 13 levels at 40 fractional bits took the comparisons' noise to 1.3 for a leaf of 0.5 (545 for scikit-learn's
    # default tree), against the documented 0.02 x depth; bushy trees passed it from 9 levels at 30 bits.
    plain = chain_tree(depth)
    profile, he = seal(22, (SLOTS, 1), frac)
    x = np.arange(depth + 1, dtype=float)[:, None]
    if not accepted:
        model = plain.get_empty_he_model(he)
        with pytest.raises(ValueError, match=f"{depth} levels deep is refused: at {frac} fractional bits"):
            model.encode_encrypt(plain, profile)
        return
    assert_within(encrypted_predict(plain, profile, he, x).ravel(), plain.predict([x])[0].ravel(), 0.02 * depth)


def test_a_tree_whose_nodes_list_a_child_before_its_parent_scores_its_leaves_at_their_depth():
    # Depths were set in index order: node 1, a child of node 4, took its depth before node 4 had one.
    leaf = [-1, -1, 0, -2.0]
    tree = {"n_features_": 3, "tree_": {"node_count": 7, "max_depth": 3,
            "nodes": [[3, 4, 0, 4.5], [5, 6, 2, 4.5], leaf, leaf, [1, 2, 1, 4.5], leaf, leaf],
            "values": [[[10, 10]], [[5, 5]], [[1, 3]], [[3, 1]], [[5, 5]], [[1, 4]], [[4, 1]]]}}
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(tree).encode()], ["tree.json"])
    x = np.array([[3.0, 3.0, 3.0], [6.0, 3.0, 3.0], [6.0, 3.0, 6.0], [6.0, 6.0, 3.0]])
    expected = np.array([0.25, 0.8, 0.2, 0.75])
    np.testing.assert_allclose(plain.predict([x])[0].ravel(), expected)
    profile, he = seal(20, (SLOTS, 1))
    assert_within(encrypted_predict(plain, profile, he, x).ravel(), expected, 0.02 * 3)


@pytest.mark.parametrize("labels, base_score", [("mixed", 1e-8), ("mixed", 1 - 1e-7), ("zeros", None), ("ones", None)])
def test_xgboost_logistic_base_scores_at_the_tails_give_xgboost_margins(labels, base_score):
    # xgboost clamps a logistic base score to [1e-6, 1 - 1e-6]: 1e-8 gave -18.42 against its -13.82, and a model
    # trained on labels of one class (base score 0 or 1) was refused.
    rng = np.random.default_rng(3)
    x = rng.integers(0, 10, size=(32, 2)).astype(float)
    y = {"mixed": (x[:, 0] > 4).astype(int), "zeros": np.zeros(32), "ones": np.ones(32)}[labels]
    params = {"objective": "binary:logistic", "max_depth": 2}
    if base_score is not None:
        params["base_score"] = base_score
    booster = xgb.train(params, xgb.DMatrix(x, label=y), num_boost_round=2)
    plain = xgb_plain(bytes(booster.save_raw("json")))
    assert_within(plain.predict([x])[0].reshape(len(x), -1), xgb_margins(booster, x), 1e-5)


@pytest.mark.parametrize("weights, bias, refusal", [
    ([[np.nan, 1.0]], [[0.0]], "weight 0 is nan"), ([[1.0, np.inf]], [[0.0]], "weight 1 is inf"),
    ([[1.0, 2.0]], [[-np.inf]], "the bias is -inf")])
def test_logistic_regression_hdf5_weights_that_are_not_finite_are_refused(tmp_path, weights, bias, refusal):
    # They loaded, and a model without activation predicted NaN as success.
    import h5py
    path = tmp_path / "lr.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("weights", data=np.asarray(weights))
        f.create_dataset("bias", data=np.asarray(bias))
    hp = ulv.PlainModelHyperParams()
    hp.logistic_regression_activation = ACT.NONE
    with pytest.raises(ValueError, match=refusal + ", not a finite number"):
        ulv.LogisticRegressionPlain().init(hp, [path.read_bytes()], ["lr.h5"])


@examples(3, 20)
@given(seed=st.integers(0, 2**16), frac=st.sampled_from([22, 26, 30, 34]))
@example(seed=6, frac=30)
def test_a_bushy_tree_at_the_depth_limit_is_within_its_bound(seed, frac):
    # Random labels on integer features grow every leaf the depth allows: at 30 fractional bits such a tree 9 deep
    # (the earlier limit) passed 0.02 x depth on 4 seeds of 7.
    from sklearn.tree import DecisionTreeClassifier
    depth = (frac - 2) // 4
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 10, size=(2000, 6)).astype(float)
    tree = DecisionTreeClassifier(max_depth=depth, random_state=seed).fit(x, rng.integers(0, 2, 2000)).tree_
    plain = sklearn_tree_plain(tree, 6, store_thresholds=True)
    counts = tree.value[:, 0, :] * tree.weighted_n_node_samples[:, None]
    rows = x[:SLOTS]
    expected = (counts[:, 1] / counts.sum(axis=1))[tree.apply(rows.astype(np.float32))]
    profile, he = seal(depth * 3 + 6, (SLOTS, 1), frac)
    got = encrypted_predict(plain, profile, he, rows).ravel()
    assert_within(got, expected, 0.02 * tree_depth_of(tree))


def tree_depth_of(tree):
    return int(tree.max_depth)


def test_xgboost_bins_wider_than_the_scaled_range_are_refused_by_name():
    # Every feature fell in one bin, and the refusal blamed a threshold inside its range.
    raw, x, _ = train_xgboost(0, "binary:logistic", 2, 2, 3)
    with pytest.raises(ValueError, match=r"features_bin_size \(4\) is larger than features_scale_target \(1"):
        xgb_plain(raw, feature_ranges=[(-50.0, 50.0)] * 3, features_scale_target=1, features_bin_size=4)


# ---- the multiple linear fit of LinearRegressionEstimator ----

@functools.lru_cache(maxsize=None)
def deep_mockup():
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(SLOTS, 80, 40, 20))
    return he


def held_by_inverse(x, precision):
    """Whether the fit's inverse of det(cov(x))^2 holds within 1e-3 relative, by the README's error formula
    |1 - s d|^(2^k) with s = 2 / (0.001 + 10); for a precision left unset (None), whether any of 1 to 40 does."""
    if precision is None:
        return least_precision_holding(x) is not None
    d = np.linalg.det(np.atleast_2d(np.cov(x.T, bias=True))) ** 2
    c = abs(1 - 2 / (0.001 + 10) * d)
    if c >= 1:
        return False
    log_error = 2.0 ** precision * math.log(c)
    # Within rounding of the edge the library's determinant may fall on either side.
    assume(abs(log_error - math.log(1e-3)) > 1e-6)
    return log_error <= math.log(1e-3)


def least_precision_holding(x):
    """The least of 1 to 40 steps that holds the inverse within 1e-3 (README's formula), or None."""
    return next((k for k in range(1, 41) if held_by_inverse(x, k)), None)


@st.composite
def multiple_fit_cases(draw):
    """Features uniform over a width that puts the squared determinant (about (width^2 / 12)^(2 features)) on both
    sides of the held range's edges, some of them collinear or constant; labels linear with a little noise."""
    p = draw(st.integers(1, 3))
    n = draw(st.integers(p + 1, 64))
    width = draw(st.sampled_from([0.3, 0.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0]))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    x = rng.uniform(0, width, (n, p)) + draw(st.floats(-3, 3))
    if p > 1 and draw(st.integers(0, 9)) == 0:
        x[:, -1] = draw(st.sampled_from([x[:, 0] * 2 - 1, np.full(n, 0.5)]))
    w = rng.uniform(-2, 2, p)
    y = x @ w + draw(st.floats(-2, 2)) + rng.uniform(-0.05, 0.05, n)
    # None leaves the precision unset.
    precision = draw(st.sampled_from([None, 1, 5, 8, 12, 16, 20, 24, 28, 32]))
    return x, y.reshape(n, 1), precision


@examples(8, 80)
@given(multiple_fit_cases())
# The default precision on two features uniform over [0, 1]: refused, naming the precision that holds them...
@example((np.random.default_rng(5).uniform(0, 1, (64, 2)),
          np.random.default_rng(5).uniform(0, 1, (64, 2)) @ np.array([[0.5], [-0.25]]) + 0.125, 5))
# ... which then fits them.
@example((np.random.default_rng(5).uniform(0, 1, (64, 2)),
          np.random.default_rng(5).uniform(0, 1, (64, 2)) @ np.array([[0.5], [-0.25]]) + 0.125, 20))
# A constant feature: no precision holds a determinant of 0.
@example((np.c_[np.linspace(0, 3, 8), np.full(8, 2.0)], np.linspace(0, 1, 8).reshape(8, 1), 28))
def test_multiple_linear_fit_matches_least_squares_or_refuses(case):
    x, y, precision = case
    est = ulv.LinearRegressionEstimator(deep_mockup())
    if precision is not None:
        est.set_inverse_approximation_precision(precision)
    held = held_by_inverse(x, precision)
    event("fitted" if held else "refused")
    if not held:
        with pytest.raises(ValueError, match="squared determinant of the features' covariance"):
            est.encode_encrypt([x, y])
        return
    est.fit_multiple_linear_regression(est.encode_encrypt([x, y]))
    # The encoder takes nothing from the data: with none set, the fit takes what the chain allows (40 here).
    assert est.get_inverse_approximation_precision() == (5 if precision is None else precision)
    phi = np.array(est.decrypt_decode_phi())
    n, p = x.shape
    coef = np.linalg.lstsq(np.c_[np.ones(n), x], y, rcond=None)[0].ravel()
    # The inverse's relative error scales every slope alike; the intercept takes it through the slopes' means.
    np.testing.assert_allclose(phi[1:], coef[1:], rtol=0, atol=1e-3 * np.abs(coef[1:]).max() + 1e-6)
    assert abs(phi[0] - coef[0]) <= 1e-3 * np.abs(coef[1:] * x.mean(0)).sum() + 1e-6


@examples(20, 300)
@given(amounts=st.lists(st.one_of(st.floats(-3, 2.0 ** 31 + 2, allow_nan=False), st.integers(0, 2 ** 31 - 1),
                                  st.floats(0, 50)), min_size=1, max_size=5),
       form=st.sampled_from(["{!r}", "{:.6e}", "{:.3f}", " {!r} "]))
# The issue's amount, and the edges of an int and of zero.
@example(amounts=[30, 10.9], form="{!r}")
@example(amounts=[2147483647.9, -0.9999, 0.0], form="{!r}")
@example(amounts=[2147483648.0], form="{!r}")
@example(amounts=[-1.0], form="{!r}")
def test_aml_transaction_amounts_count_truncated_toward_zero(amounts, form):
    """A transaction amount is the number its cell holds truncated toward zero (an amount of 10.9 was refused as
    not a whole number). Compared with Python's own reading of each cell: a truncation past an int is refused naming
    the cell, a negative one naming the amount, and every other file reads with each amount truncated."""
    cells = [form.format(a) for a in amounts]
    text = "".join(f"{i},{i + 1},{c}\n" for i, c in enumerate(cells)).encode()
    want = [math.trunc(float(c)) for c in cells]
    hp = ulv.PlainModelHyperParams()
    hp.num_accounts, hp.trainable = len(amounts) + 1, True
    model = ulv.AmlPlain()
    past = [c for c, w in zip(cells, want) if not -2 ** 31 <= w < 2 ** 31]
    negative = [w for w in want if -2 ** 31 <= w < 0]
    if past:
        event("past an int")
        with pytest.raises(ValueError, match=r'^CSV line \d+, column 3 \(amount\): "' + re.escape(past[0].strip()) +
                           r'" is outside the range \[-2147483648, 2147483647\]$'):
            model.init(hp, [text], ["t.csv"])
    elif negative:
        event("negative")
        with pytest.raises(ValueError, match=rf"invalid transaction data\. .* Amount: {negative[0]}$"):
            model.init(hp, [text], ["t.csv"])
    else:
        event("read")
        model.init(hp, [text], ["t.csv"])
        listed = re.findall(r"^(\d+)\t\t(\d+)\t\t(-?\d+)$", model.to_string(), re.MULTILINE)
        assert [(int(s), int(d), int(a)) for s, d, a in listed] == [(i, i + 1, w) for i, w in enumerate(want)]


SEAL_FIT_DEPTH = 30


@functools.lru_cache(maxsize=None)
def seal_fit_context():
    """10 integer bits: the labels, the slopes and the intercept drawn below reach past them and stay inside."""
    return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(SLOTS, SEAL_FIT_DEPTH, 40, 10))


@st.composite
def seal_fit_cases(draw):
    """Features over widths whose squared determinant needs from 1 to more than 40 steps, at offsets up to 1000;
    labels whose slopes and intercept reach from well inside 2^10 to past it, some labels past it too."""
    p = draw(st.integers(1, 2))
    n = draw(st.integers(p + 2, 48))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    width = draw(st.sampled_from([0.3, 1.0, 2.0, 3.0, 4.0, 6.0]))
    x = rng.uniform(0, width, (n, p)) + draw(st.sampled_from([-3.0, 0.0, 0.0, 2.5, 1000.0]))
    slope_scale = draw(st.sampled_from([1.0, 10.0, 100.0, 1500.0]))
    w = rng.uniform(-slope_scale, slope_scale, p)
    # The intercept y - x w reaches past 2^10 where the labels stay inside it.
    y = x @ w - x.mean(0) @ w + draw(st.floats(-900, 900)) + rng.uniform(-0.05, 0.05, n)
    return x, y.reshape(n, 1)


@examples(8, 60)
@given(seal_fit_cases())
# The default precision on two features uniform over [0, 3] with ordinary labels: taken, not refused.
@example((np.random.default_rng(2).uniform(0, 3, (128, 2)),
          np.random.default_rng(2).uniform(0, 3, (128, 2)) @ np.array([[1.5], [-2.0]]) + 0.5))
# An intercept past 2^10 from labels and slopes inside it (the reproduction's shape, at 30 rows).
@example((np.linspace(1.8, 2.4, 30).reshape(-1, 1), np.linspace(1.8, 2.4, 30).reshape(-1, 1) * 900 - 1900))
def test_multiple_linear_fit_on_seal_matches_least_squares_or_refuses(case):
    """Inside the README's domain (inputs and results within 2^10, a squared determinant some precision holds, the
    depth that precision takes) the fit is numpy's least squares within 1e-3 relative; outside it the encoder
    refuses before any encryption, naming what to change."""
    x, y = case
    n, p = x.shape
    est = ulv.LinearRegressionEstimator(seal_fit_context())
    coef = np.linalg.lstsq(np.c_[np.ones(n), x], y, rcond=None)[0].ravel()
    least = least_precision_holding(x)
    if max(np.abs(x).max(), np.abs(y).max()) >= 2**10:
        outcome = "Linear regression fit: [xy]Train: The values to encode hold"
    elif least is None:
        outcome = "squared determinant of the features' covariance .* no precision holds it"
    elif p + 10 + max(5, least) > SEAL_FIT_DEPTH:
        outcome = "levels of depth"
    elif np.abs(coef).max() >= 2**10 * (1 + 1e-3):
        outcome = r"would be .* outside the range the context holds .* Make the context with \d+ integer bits"
    else:
        # The sums, scatters and the inverse's steps stay far inside what chain indexes above 0 hold (2^49).
        assume(np.abs(coef).max() < 2**10 * (1 - 1e-3))
        outcome = None
    event(outcome or "fitted")
    if outcome is not None:
        with pytest.raises(ValueError, match=outcome):
            est.encode_encrypt([x, y])
        assert est.get_inverse_approximation_precision() == 5
        return
    est.fit_multiple_linear_regression(est.encode_encrypt([x, y]))
    phi = np.array(est.decrypt_decode_phi())
    np.testing.assert_allclose(phi[1:], coef[1:], rtol=0, atol=1e-3 * np.abs(coef[1:]).max() + 1e-6)
    assert abs(phi[0] - coef[0]) <= 1e-3 * np.abs(coef[1:] * x.mean(0)).sum() + 1e-5 * max(1, np.abs(y).max())


# ---- the multiple fit's precision on every kind of chain, by the data owner's estimator and by a server's ----

# 512 slots. Without bootstrapping and bootstrapping only on request, 22 levels: a fit of p features at k steps takes
# p + 10 + k, so data needing the most steps are refused there. Bootstrapping automatically, the levels renew.
FIT_CHAINS = {"no bootstrapping": (22, 40, False, False), "bootstrappable on request": (22, 42, True, False),
              "bootstrapping automatically": (30, 50, True, True)}


@functools.lru_cache(maxsize=None)
def fit_chain(kind):
    depth, frac, bootstrappable, automatic = FIT_CHAINS[kind]
    req = ulv.HeConfigRequirement.insecure(SLOTS, depth, frac, 10)
    req.bootstrappable, req.automatic_bootstrapping = bootstrappable, automatic
    return ulv.HeContext.create("SEAL_CKKS", req)


def held_range(k):
    """The squared determinants d the inverse holds within 1e-3 at k steps (README): |1 - s d|^(2^k) <= 1e-3."""
    s, t = 2 / 10.001, 1e-3 ** (1 / 2 ** k)
    return (1 - t) / s, (1 + t) / s


def data_needing(k, p, n, seed, large_side, u):
    """n rows of p features whose squared covariance determinant d lies where k steps hold it and k - 1 do not
    (below the range k - 1 holds, or above it), u of the way across; correlated for p = 2, at offsets within
    [-1, 1]. Labels linear in them, a little noise."""
    rng = np.random.default_rng(seed)
    (lo, hi), (lo_before, hi_before) = held_range(k), held_range(k - 1)
    d = hi_before + u * (hi - hi_before) if large_side else lo * (lo_before / lo) ** u
    # Whitened (covariance exactly I), then mixed by a matrix whose determinant is d^(1/4): det(cov) = d^(1/2).
    z = rng.normal(size=(n, p))
    z -= z.mean(0)
    z = z @ np.linalg.inv(np.linalg.cholesky(z.T @ z / n)).T
    r, root = math.exp(rng.uniform(-0.5, 0.5)), d ** (1 / (4 * p))
    mix = np.array([[root]]) if p == 1 else np.array([[root * r, 0], [rng.uniform(-1, 1) * root, root / r]])
    x = z @ mix.T + rng.uniform(-1, 1, p)
    y = x @ rng.uniform(-1, 1, p) + rng.uniform(-1, 1) + rng.normal(0, 0.01, n)
    return x, y.reshape(n, 1)


@st.composite
def fit_cases_needing_5_to_12_steps(draw):
    """Data needing 5 to 12 steps of the inverse, and the precision the data owner sets, if any."""
    k, p = draw(st.integers(5, 12)), draw(st.integers(1, 2))
    x, y = data_needing(k, p, draw(st.integers(p + 6, 40)), draw(st.integers(0, 2**32 - 1)), draw(st.booleans()),
                        draw(st.floats(0.1, 0.9)))
    return x, y, draw(st.none() | st.integers(5, 12))


def steps_bound(x, y):
    """A bound on every value the fit forms (each sum by the sum of its terms' sizes, which bounds its partial
    sums too): on a chain that bootstraps automatically a bootstrap takes them within 2^10."""
    n = len(x)
    yc, xc = y.ravel() - y.mean(), x - x.mean(0)
    coef = np.linalg.lstsq(np.c_[np.ones(n), x], y, rcond=None)[0].ravel()[1:]
    d = np.linalg.det(np.atleast_2d(np.cov(x.T, bias=True))) ** 2
    sums = [np.abs(y).sum(), *np.abs(x).sum(0), *(np.abs(x[:, [i]] * xc).sum() for i in range(x.shape[1])),
            np.abs(x * yc[:, None]).sum(), *np.abs(coef * x.sum(0)), np.abs(y.sum()) + np.abs(coef * x.sum(0)).sum()]
    return max(*sums, 10.001 / 2 / d, 1 / d)


@pytest.mark.parametrize("fitter", ["data owner", "fresh server", "server given the owner's estimator"])
@pytest.mark.parametrize("chain", FIT_CHAINS)
@examples(2, 30)
@given(fit_cases_needing_5_to_12_steps())
# Data needing 12 steps with no precision set: a server's fresh estimator had fitted at 5 where levels renew.
@example(data_needing(12, 2, 32, 7, False, 0.5) + (None,))
def test_multiple_fit_is_right_on_every_chain_by_any_estimator_or_refused_naming_the_remedy(chain, fitter, case):
    """The owner's encoder accepts the data or refuses them before any encryption, naming the precision or the
    depth that works; every estimator then fits what it accepted to numpy's least squares within 1e-3: the owner's,
    a server's told nothing, and a server's given the owner's saved estimator, which holds only a precision set."""
    x, y, precision = case
    n, p = x.shape
    he = fit_chain(chain)
    depth, _, _, automatic = FIT_CHAINS[chain]
    needed = least_precision_holding(x)
    takes = max(5, needed) if precision is None else precision
    if precision is not None and precision < needed:
        refusal = rf"at inverse_approximation_precision {precision}: set_inverse_approximation_precision\({needed}\)"
    elif not automatic and p + 10 + takes > depth:
        refusal = rf"takes {p + 10 + takes} levels of depth .* make the context with a depth of {p + 10 + takes} "
    else:
        refusal = None
        if automatic:
            assume(steps_bound(x, y) < 2**10 * 0.99)
    event(f"needs {needed}: " + ("refused" if refusal else "fitted"))
    owner = ulv.LinearRegressionEstimator(he)
    if precision is not None:
        owner.set_inverse_approximation_precision(precision)
    if refusal is not None:
        with pytest.raises(ValueError, match=refusal):
            owner.encode_encrypt([x, y])
        return
    tensors = owner.encode_encrypt([x, y])
    est = owner if fitter == "data owner" else ulv.LinearRegressionEstimator(he)
    if fitter == "server given the owner's estimator":
        est.load_from_buffer(owner.save_to_buffer())
    est.fit_multiple_linear_regression(tensors)
    phi = np.array(est.decrypt_decode_phi())
    coef = np.linalg.lstsq(np.c_[np.ones(n), x], y, rcond=None)[0].ravel()
    np.testing.assert_allclose(phi[1:], coef[1:], rtol=0, atol=1e-3 * np.abs(coef[1:]).max() + 1e-6)
    assert abs(phi[0] - coef[0]) <= 1e-3 * np.abs(coef[1:] * x.mean(0)).sum() + 1e-5 * max(1, np.abs(y).max())
