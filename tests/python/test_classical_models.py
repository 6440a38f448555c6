"""Completely random forest, k-means, ARIMA, XGBoost and risk-propagation classes on the mockup back end."""
import functools
import gc
import re
import struct

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv
import saved_forms

CATEGORICAL, ORDINAL = [{0, 1, 2}], [{3, 4, 5, 6}]


def context():
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(16, 4, 40, 10))
    return he


@pytest.fixture
def he():
    return context()


def data(n, offset=0):
    """One-hot samples: predictor 0 takes i % 3, predictor 1 takes (i * 7) % 4; the label follows a rule."""
    x, y = np.zeros((n, 7)), np.zeros((n, 1))
    for i in range(n):
        k = i + offset
        x[i, k % 3] = 1
        x[i, 3 + (k * 7) % 4] = 1
        y[i, 0] = 1 if k % 3 == 0 or (k * 7) % 4 == 3 else 0
    return x, y


def trained(he, seed=12345):
    crf = ulv.Crf(he)
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, seed)
    x, y = data(24)
    enc = crf.encode_encrypt_input(x, y)
    assert isinstance(enc, tuple) and len(enc) == 2 and all(isinstance(t, ulv.CTileTensor) for t in enc)
    crf.fit(*enc)
    return crf


def test_crf_end_to_end(he):
    assert ulv.CRF_NUM_CATEGORIES == 2
    crf = trained(he)
    assert crf.are_hyper_params_set()
    plain = crf.decrypt_decode()
    assert isinstance(plain, ulv.CrfPlain) and plain.get_num_input_cols() == 7
    x, y = data(12)
    counts = plain.predict_count_all_trees(x)
    assert counts.shape == (3, 12, 2)
    proba = plain.predict_proba(x)
    assert proba.shape == (12, 2) and np.allclose(proba.sum(axis=1), 1.0)
    pred = plain.predict(x)
    assert pred.shape == (12, 1) and set(np.unique(pred)) <= {0.0, 1.0}
    plain.set_prediction_method("voting")
    plain.set_prediction_method()
    assert np.array_equal(plain.predict_proba(x), proba)
    loaded = ulv.CrfPlain()
    loaded.load_from_buffer(plain.save_to_buffer())
    assert np.array_equal(loaded.predict_proba(x), proba)
    again = ulv.Crf(he)
    again.load_from_buffer(crf.save_to_buffer())
    assert again.are_hyper_params_set()


def test_crf_same_seed_draws_same_trees(he):
    x, _ = data(12)
    a, b = (trained(he, 7).decrypt_decode() for _ in range(2))
    assert np.array_equal(a.predict_count_all_trees(x), b.predict_count_all_trees(x))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: p.set_prediction_method("Sum"), ValueError, "Unsupported prediction method"),
        (lambda p: p.set_nan_handling_method("ratio"), ValueError, "Unsupported nan handling method"),
        (lambda p: p.set_nan_handling_method("value", (0.3,)), TypeError, None),
        (lambda p: p.set_nan_handling_method("value", (1, 2, 3)), TypeError, None),
        (lambda p: p.set_category_weights([1.0]), TypeError, None),
        (lambda p: p.predict(np.zeros((1, 7))), RuntimeError, None),
    ],
)
def test_crf_plain_refusals(call, error, message):
    with pytest.raises(error) as info:
        call(ulv.CrfPlain())
    if message:
        assert str(info.value) == message


def test_crf_refusals(he):
    crf = ulv.Crf(he)
    with pytest.raises(TypeError):
        crf.set_hyper_params(2, 2, [[0, 1, 2]], ORDINAL)
    with pytest.raises(TypeError):
        crf.set_hyper_params(2, 2, "abc", ORDINAL)
    with pytest.raises(ValueError):
        crf.set_hyper_params(2, 2, [{0}], [])
    # A column index of another type is named by its predictor, never by its value.
    for categorical, ordinal, where, shown in [([{0}, {1, "c7"}], [], "categorical_predictors[1]", "a str"),
                                                ([{0}], [{1.5}], "ordinal_predictors[0]", "a float")]:
        with pytest.raises(TypeError) as refused:
            crf.set_hyper_params(2, 2, categorical, ordinal)
        assert str(refused.value) == f"A column index of {where} is {shown}, not an int of magnitude below 2^31"
    assert not crf.are_hyper_params_set()
    crf.set_hyper_params(2, 2, [frozenset({0, 1, 2})], ORDINAL, 5)
    with pytest.raises(RuntimeError, match="not fit yet"):
        crf.decrypt_decode()
    with pytest.raises(ValueError):
        crf.encode_encrypt_input(np.zeros((4, 6)), np.zeros((4, 1)))
    x, y = data(4)
    assert len(crf.encode_encrypt_input(x.astype(np.float32), y.astype(int))) == 2
    with pytest.raises(TypeError):
        ulv.Crf(None)


def test_crf_keeps_its_context_alive():
    he = context()
    crf = ulv.Crf(he)
    del he
    gc.collect()
    crf.set_hyper_params(3, 3, CATEGORICAL, ORDINAL, 1)
    x, y = data(8)
    crf.fit(*crf.encode_encrypt_input(x, y))
    assert crf.decrypt_decode().get_num_input_cols() == 7


def test_model_classes_and_bases(he):
    for cls in (ulv.KMeans, ulv.Arima, ulv.XGBoost, ulv.Aml):
        assert isinstance(cls(he), ulv.HeModel)
        with pytest.raises(TypeError):
            cls(None)
    for cls in (ulv.KMeansPlain, ulv.ArimaPlain, ulv.XGBoostPlain, ulv.AmlPlain):
        assert isinstance(cls(), ulv.PlainModel)
    with pytest.raises(TypeError):
        ulv.AmlPlain(he)


def test_arima_has_no_encrypted_internals_and_says_so(he):
    with pytest.raises(RuntimeError, match=r"^ARIMA models have no encrypted internals to return: the fitted "
                                           r"coefficients are read with decrypt_decode"):
        ulv.Arima(he).get_encrypted_internals()


def test_kmeans_centroids_and_empty_encrypted_model(he):
    for bad in (np.zeros(3), np.zeros((2, 2, 2))):
        with pytest.raises(ValueError, match=r"the centroids must be a two-dimensional array"):
            ulv.KMeansPlain().set_centroids(bad)
    ulv.KMeansPlain().set_centroids([[0, 1], [2, 3]])
    plain = ulv.KMeansPlain()
    plain.set_centroids(np.zeros((3, 4)))
    assert type(plain.get_empty_he_model(he)) is ulv.KMeans



def test_kmeans_random_centroids_stay_within_their_finite_bounds():
    # [-1e308, 1e308) gave infinite centroids, and every sample went to centroid 0 as success.
    def random_plain(low, high):
        hp = ulv.PlainModelHyperParams()
        hp.init_random_weights, hp.num_centers, hp.number_of_features = True, 4, 2
        hp.min_rand_value, hp.max_rand_value = low, high
        plain = ulv.KMeansPlain()
        plain.init(hp, [], [])
        return plain

    plain = random_plain(-1e308, 1e308)
    assert "inf" not in plain.to_string()
    # The draw is deterministic: centroids near (-8.3, 7.83), (-6.21, -2.04), (4.87, 1.21), (6.19, 0.23) x 1e307.
    x = np.array([[-8e307, 8e307], [6e307, 0.0], [-6e307, -2e307], [5e307, 1.2e307]])
    np.testing.assert_array_equal(plain.predict([x])[0].ravel(), [0, 3, 1, 2])
    # A range of one double holds its lower bound only: rounding gave the upper one.
    plain = random_plain(1.0, float(np.nextafter(1.0, 2.0)))
    np.testing.assert_array_equal(plain.predict([np.array([[1.0, 0.0], [np.nextafter(1.0, 2.0), 0.0]])])[0].ravel(),
                                  [0, 0])



@pytest.mark.parametrize("settings, message", [
    ({"max_rand_value": np.inf}, r"max_rand_value is inf, while random centroids are drawn from a finite range$"),
    ({"min_rand_value": -np.inf}, r"min_rand_value is -inf, while random centroids are drawn from a finite range$"),
    ({"min_rand_value": np.nan}, r"min_rand_value is nan, while random centroids are drawn from a finite range$"),
    # These ended in internal assertions.
    ({"min_rand_value": 1.0, "max_rand_value": -1.0},
     r"min_rand_value is 1\.0+, above max_rand_value -1\.0+: random centroids are drawn from \[min_rand_value, "),
    ({"sparse_rate": 2.0}, r"sparse_rate is 2\.0+, while it is the share of random centroid values set to 0, from 0 "),
    ({"sparse_rate": -0.5}, r"sparse_rate is -0\.50+, while it is the share"),
    ({"sparse_rate": np.nan}, r"sparse_rate is nan, while it is the share"),
])
def test_kmeans_random_centroid_settings_out_of_range_are_named(settings, message):
    hp = ulv.PlainModelHyperParams()
    hp.init_random_weights, hp.num_centers, hp.number_of_features = True, 2, 3
    for key, value in settings.items():
        setattr(hp, key, value)
    plain = ulv.KMeansPlain()
    with pytest.raises(ValueError, match="^KMeansPlain: " + message):
        plain.init(hp, [], [])
    # The ends are taken: a range of one value gives it, a sparse rate of 1 zeroes every centroid value.
    for low, rate, value in [(2.0, 0.0, "2"), (2.0, 1.0, "0")]:
        hp.min_rand_value, hp.max_rand_value, hp.sparse_rate = low, low, rate
        plain = ulv.KMeansPlain()
        plain.init(hp, [], [])
        assert re.findall(r"\n(-?[\d.]+) (-?[\d.]+) [;\]]", plain.to_string()) == [(value, value)] * 3


@pytest.mark.parametrize("make", [lambda he, crf: crf, lambda he, crf: crf.decrypt_decode()])
@pytest.mark.parametrize("cut", [1, 9, 0.5, -3])
def test_forest_refuses_truncated_bytes(he, make, cut):
    obj = make(he, trained(he))
    buf = obj.save_to_buffer()
    n = int(len(buf) * cut) if isinstance(cut, float) else cut % len(buf)
    # A forest of other trees is left as it was.
    target = make(he, trained(he, 7))
    before = target.save_to_buffer()
    with pytest.raises((RuntimeError, ValueError)):
        target.load_from_buffer(buf[:n])
    assert target.save_to_buffer() == before
    target.load_from_buffer(buf)
    assert target.save_to_buffer() == buf


def _arima_hyper_params(p, d):
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.q = p, d, 1
    hp.mu, hp.theta1, hp.phi = 0.1, 0.2, [0.5 / max(p, 1)] * max(p, 0)
    hp.num_values_used_for_prediction = 16
    return hp


@pytest.mark.parametrize("p, d", [(1, 0), (2, 0), (1, 1), (10, 1)])
def test_arima_fit_refuses_a_series_too_short_for_its_moments_at_init(p, d):
    # Fewer than p + d + 3 values were accepted and compile printed "Assertion failed: numAveragedVals > 0"; with
    # p + d + 2 the residuals' lag-1 autocorrelation is -1 whatever the series.
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.trainable, hp.num_values_used_for_prediction = p, d, True, 1
    plain = ulv.ArimaPlain()
    for n in (p + d + 2, 1):
        hp.num_samples = n
        with pytest.raises(ValueError, match=rf"^ArimaPlain: num_samples is {n}, while a trainable model needs the "
                                             rf"length of the series it fits, at least p \+ d \+ 3 = {p + d + 3} "):
            plain.init(hp, [], [])
    hp.num_samples = p + d + 3
    plain.init(hp, [], [])
    assert list(plain.get_inputs_plain_tensor_metadata()[0].get_shape()) == [p + d + 3, 1]


@pytest.mark.parametrize("field, value", [("mu", np.inf), ("mu", -np.inf), ("theta1", np.inf), ("phi", -np.inf),
                                          ("phi", np.inf)])
def test_arima_refuses_an_infinite_coefficient_as_an_unset_one(field, value):
    # inf was taken, and the plain forecast was inf as success.
    hp = _arima_hyper_params(2, 0)
    setattr(hp, field, [0.1, value] if field == "phi" else value)
    plain = ulv.ArimaPlain()
    with pytest.raises(ValueError, match=rf"^ArimaPlain: {'phi holds the coefficient' if field == 'phi' else field + ' is'} "
                                         rf"{'-' if value < 0 else ''}inf, while a coefficient must be a finite number$"):
        plain.init(hp, [], [])
    plain.init(_arima_hyper_params(2, 0), [], [])
    assert list(plain.get_hyper_params().phi) == [0.25, 0.25]


def test_arima_documents_the_orders_it_accepts():
    assert ulv.Arima.__doc__.startswith("An encrypted ARIMA(p, d, 1) time-series prediction model: p past values "
                                        "(PlainModelHyperParams.p, 1 to 10), d differentiations "
                                        "(PlainModelHyperParams.d, 0 or 1) and one past error (q = 1).")
    for p, d in [(1, 0), (10, 0), (1, 1), (10, 1), (3, 1)]:
        ulv.ArimaPlain().init(_arima_hyper_params(p, d), [], [])
    # Refused as the caller's settings, each named (an internal assertion before).
    for p, d, named in [(0, 0, "p is 0"), (11, 0, "p is 11"), (1, 2, "d is 2"), (1, -1, "d is -1")]:
        with pytest.raises(ValueError, match=rf"^ArimaPlain: {named}, while the model takes"):
            ulv.ArimaPlain().init(_arima_hyper_params(p, d), [], [])
    hp = _arima_hyper_params(1, 1)
    hp.q = 2
    with pytest.raises(ValueError, match=r"^ArimaPlain: q is 2, while the model takes one past error"):
        ulv.ArimaPlain().init(hp, [], [])


@functools.lru_cache(maxsize=None)
def _arima_on_seal(trainable):
    """An ARIMA(1, 0, 1) model compiled for SEAL_CKKS: trainable on series of 32 values, or forecasting from the
    last 16. Its plain model, encrypted model, encoder and context."""
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.q = 1, 0, 1
    if trainable:
        hp.trainable, hp.num_samples, hp.num_values_used_for_prediction = True, 32, 1
    else:
        hp.mu, hp.theta1, hp.phi, hp.num_values_used_for_prediction = 0.1, 0.2, [0.5], 16
    plain = ulv.ArimaPlain()
    plain.init(hp, [], [])
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    profile = ulv.HeModel.compile(plain, req)
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return plain, model, model.create_model_io_encoder(), he


@pytest.mark.parametrize("length, shape", [(31, (-1, 1)), (33, (-1, 1)), (31, (-1,)), (8, (-1,)), (31, (-1, 1, 1))])
def test_arima_series_of_another_length_than_num_samples_is_a_value_error_naming_it(length, shape):
    # A series of 31 values for num_samples 32 raised RuntimeError "Expecting shape [32,1] but found [31,1]". Every
    # road that takes a series for the fit says which setting it contradicts: the model's encoder (with the series
    # as a column, flat, or with trailing dimensions of 1, which the shape check takes) and the clear model.
    plain, _, encoder, he = _arima_on_seal(True)
    noise = np.random.default_rng(5).standard_normal(40)
    ar = np.zeros(40)
    for t in range(1, 40):
        ar[t] = 0.6 * ar[t - 1] + noise[t]
    series = ar[:length].reshape(shape)
    message = (rf"^ARIMA fit: the series holds {length} values, while num_samples is 32: the model is made for series "
               r"of num_samples values")
    data = ulv.EncryptedData(he)
    for feed in (lambda: encoder.encode_encrypt(data, [series]), lambda: plain.fit([series]),
                 lambda: plain.predict([series])):
        with pytest.raises(ValueError, match=message):
            feed()
    assert data.get_num_batches() == 0
    # A series of num_samples values is taken, flat or as a column.
    encoder.encode_encrypt(data, [ar[:32].reshape(shape)])
    assert data.get_num_batches() == 1


_SERIES = np.sin(np.arange(32.0) / 3) / 2
_NOT_ONE_SERIES = r"^ARIMA takes one series, a tensor of shape \[n\] or \[n, 1\]; the input has shape "


@pytest.mark.parametrize("trainable", [True, False], ids=["fit", "forecast"])
@pytest.mark.parametrize("inputs, message", [
    ([], r"^ARIMA takes one series, 0 inputs were given$"),
    ([_SERIES, _SERIES], r"^ARIMA takes one series, 2 inputs were given$"),
    ([np.c_[_SERIES, _SERIES]], _NOT_ONE_SERIES + r"\[32,2\]$"),
    ([_SERIES.reshape(16, 1, 2)], _NOT_ONE_SERIES + r"\[16,1,2\]$"),
    ([_SERIES.reshape(1, 32)], _NOT_ONE_SERIES + r"\[1,32\]$"),
    ([np.array(0.5)], _NOT_ONE_SERIES + r"\[\]$"),
    ([_SERIES[:8]], {True: r"^ARIMA fit: the series holds 8 values, while num_samples is 32",
                     False: r"^Input has shape \[8\], but expecting at least 16 elements for prediction$"}),
], ids=["no series", "two series", "two columns", "three dimensions", "a row", "a number", "too short"])
def test_arima_takes_the_callers_mistakes_in_its_series_as_value_errors(trainable, inputs, message):
    # A wrong number of inputs or an input that is not one series raised RuntimeError, a wrong length ValueError:
    # every road that takes a series (the encoder, the clear model) now gives ValueError for each.
    plain, _, encoder, he = _arima_on_seal(trainable)
    message = message[trainable] if isinstance(message, dict) else message
    data = ulv.EncryptedData(he)
    for feed in (lambda: encoder.encode_encrypt(data, inputs), lambda: plain.predict(inputs)):
        with pytest.raises(ValueError, match=message):
            feed()
    assert data.get_num_batches() == 0


@pytest.mark.parametrize("shape", [(-1,), (-1, 1), (-1, 1, 1)], ids=["flat", "a column", "trailing ones"])
def test_arima_forecasts_a_series_given_flat_or_as_a_column(shape):
    # The shape check took a flat series for a forecast and the encoder then refused it ("Values are of mismatched
    # shape"); the clear model took it.
    plain, model, encoder, he = _arima_on_seal(False)
    series = _SERIES.reshape(shape)
    data, out = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [series])
    model.predict(out, data)
    # ARIMA(1, 0, 1) over the last 16 values: the errors e_t = x_t - (mu + phi x_{t-1} + theta1 e_{t-1}) from e = 0.
    last, e = _SERIES[-16:], 0.0
    for t in range(1, 16):
        e = last[t] - (0.1 + 0.5 * last[t - 1] + (0.2 * e if t > 1 else 0))
    expected = 0.1 + 0.5 * last[-1] + 0.2 * e
    np.testing.assert_allclose(encoder.decrypt_decode_output(out)[0].ravel(), [expected], atol=1e-3)
    np.testing.assert_allclose(plain.predict([series])[0].ravel(), [expected], atol=1e-12)


@pytest.mark.parametrize("count", [16, 0, -1, 15, 17, 2**31 - 1, -2**31])
def test_arima_forecast_encoder_loaded_with_a_forged_count_of_values_is_refused_at_load(count):
    # The count of values a forecast takes, forged to 0 or below, reached the series' slicing as "getMultiDimSlice:
    # Assertion failed" on encode_encrypt, and one that differs from the input's a tile tensor mismatch.
    plain, model, encoder, he = _arima_on_seal(False)
    form = bytes(encoder.save_to_buffer())
    body = saved_forms.content(form)
    forged = saved_forms.sealed(form[:saved_forms.header_size(form)], body[:-4] + struct.pack("<i", count))
    loaded = ulv.ModelIoEncoder(he)
    if count != 16:
        with pytest.raises(RuntimeError, match=rf"forecasts from {count} values, while its input has shape "
                                               r"\[16,1\]: it is damaged"):
            loaded.load_from_buffer(forged)
        loaded.load_from_buffer(form)
    else:
        loaded.load_from_buffer(forged)
    data, out = ulv.EncryptedData(he), ulv.EncryptedData(he)
    loaded.encode_encrypt(data, [_SERIES])
    model.predict(out, data)
    np.testing.assert_allclose(loaded.decrypt_decode_output(out).ravel(), plain.predict([_SERIES])[0].ravel(),
                               atol=1e-3)


def test_a_trainable_arima_refuses_to_predict():
    # It holds no coefficients: a series of num_samples values passed its checks and the forecast read phi past its
    # end, ending the interpreter.
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.trainable = 1, 1, True
    hp.num_samples, hp.num_values_used_for_prediction = 8, 2
    plain = ulv.ArimaPlain()
    plain.init(hp, [], [])
    with pytest.raises(RuntimeError, match=r"^ArimaPlain: predict was called on a trainable model, which holds no "
                                           r"coefficients"):
        plain.predict([np.arange(8.0)])
