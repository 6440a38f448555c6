"""Compiling models under run requirements from Python, and the one-step preparation from model files."""
import json
import re

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

WEIGHTS = [0.5, -0.25, 0.75, -0.5, 0.1]
BIAS = 0.2
X = np.random.default_rng(5).uniform(-1, 1, size=(3, len(WEIGHTS)))


def weights_json():
    return json.dumps({"coef_": [WEIGHTS], "intercept_": [BIAS]}).encode()


@pytest.fixture
def model_file(tmp_path):
    path = tmp_path / "weights.json"
    path.write_bytes(weights_json())
    return str(path)


def requirements(encrypted=True):
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_model_encrypted(encrypted)
    return req


@pytest.mark.parametrize("compiler", [ulv.HeModel, ulv.LogisticRegression])
def test_compile_then_run_on_the_mockup(compiler, model_file):
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [model_file])
    profile = compiler.compile(plain, requirements())
    assert isinstance(profile, ulv.HeProfile)
    assert profile.get_he_config_requirement().security_level == 0 and profile.get_is_model_encrypted()
    # The profile found for SEAL runs in the clear on the mockup, for a quick check of the model.
    profile.set_not_secure_mockup()
    he = ulv.HeModel.create_context(profile)
    assert isinstance(he, ulv.MockupContext)
    model = ulv.LogisticRegression(he)
    model.encode_encrypt(plain, profile)
    assert model.get_created_he_context() is None
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [X])
    model.predict(res, data)
    np.testing.assert_allclose(encoder.decrypt_decode_output(res).ravel(), plain.predict([X])[0].ravel(), atol=1e-4)


def test_compile_without_a_feasible_profile_gives_none(model_file):
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [model_file])
    req = requirements()
    req.set_max_predict_cpu_time(1)
    assert ulv.HeModel.compile(plain, req) is None


def test_compile_refuses_an_uninitialised_plain_model():
    with pytest.raises(RuntimeError) as e:
        ulv.HeModel.compile(ulv.LogisticRegressionPlain(), requirements())
    assert str(e.value) == "LogisticRegressionPlain has not been initialized yet"


PREPARERS = {
    "encode_encrypt-files": (True, lambda m, f, req: m.encode_encrypt([f], req)),
    "encode_encrypt-streams": (True, lambda m, f, req: m.encode_encrypt([weights_json()], ["weights.json"], req)),
    "encode-files": (False, lambda m, f, req: m.encode([f], req, ulv.PlainModelHyperParams(), [X])),
    "encode-streams": (False, lambda m, f, req: m.encode([weights_json()], ["weights.json"], req, inputs=[X.tolist()])),
}


@pytest.mark.parametrize("encrypted, prepare", PREPARERS.values(), ids=PREPARERS.keys())
def test_one_step_preparation_owns_its_context(encrypted, prepare, model_file):
    model = ulv.LogisticRegression()
    prepare(model, model_file, requirements(encrypted))
    assert model.get_profile().get_is_model_encrypted() == encrypted
    # The created context has no Python object until it is asked for.
    with pytest.raises(RuntimeError):
        model.get_he_context()
    he = model.get_created_he_context()
    assert isinstance(he, ulv.SealCkksContext)
    assert model.get_he_context() is he
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [X])
    model.predict(res, data)
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [model_file])
    np.testing.assert_allclose(encoder.decrypt_decode_output(res).ravel(), plain.predict([X])[0].ravel(), atol=1e-3)


@pytest.mark.parametrize("name", ["NeuralNet", "LogisticRegression", "KMeans", "Arima", "XGBoost", "Aml"])
def test_models_constructed_without_a_context(name):
    model = getattr(ulv, name)()
    assert isinstance(model, ulv.HeModel) and type(model).__name__ == name
    with pytest.raises(RuntimeError, match=f"^{name} is bound to no HeContext"):
        model.get_he_context()
    with pytest.raises(RuntimeError, match=f"^{name} is bound to no HeContext"):
        model.save_to_buffer()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m, f: m.encode([f], requirements(True)), RuntimeError,
         "HeModel - encode was called, but given HeRunRequirements has modelEncrypted=true"),
        (lambda m, f: m.encode_encrypt([f], requirements(False)), RuntimeError,
         "HeModel - encodeEncrypt was called, but given HeRunRequirements has modelEncrypted=false"),
        (lambda m, f: m.encode_encrypt([weights_json()[:20]], ["weights.json"], requirements()), RuntimeError, None),
        (lambda m, f: m.encode_encrypt(["/nonexistent/weights.json"], requirements()), FileNotFoundError, None),
        (lambda m, f: m.encode_encrypt([f], ["weights.json"], requirements()), TypeError, None),
        (lambda m, f: m.encode_encrypt([bytearray(weights_json())], ["weights.json"], requirements()), TypeError,
         None),
        (lambda m, f: m.encode([f], requirements(False), inputs=[["a"]]), TypeError, None),
    ],
)
def test_one_step_preparation_refusals(call, error, message, model_file):
    model = ulv.LogisticRegression(ulv.MockupContext())
    with pytest.raises(error) as e:
        call(model, model_file)
    if message is not None:
        assert str(e.value) == message


def test_aes_number_config_requirement():
    req = ulv.HeRunRequirements()
    req.set_use_aes_inputs(True)
    req.set_aes_number_config(ulv.NumberConfig.integer(ulv.NumberSize.SIZE_16_BIT, ulv.NumberSigned.SIGNED))
    assert "Use AES inputs: true" in repr(req)
    for bad in (3, None):
        with pytest.raises(TypeError):
            req.set_aes_number_config(bad)


def test_compile_finds_the_cost_table_from_any_folder(model_file, tmp_path, monkeypatch):
    # The cost table ships with the module; neither the working directory nor the environment points at it.
    monkeypatch.delenv("ULVARIX_RESOURCES_DIR", raising=False)
    monkeypatch.chdir(tmp_path)
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [model_file])
    assert ulv.HeModel.compile(plain, requirements()) is not None
    monkeypatch.setenv("ULVARIX_RESOURCES_DIR", str(tmp_path / "elsewhere"))
    with pytest.raises(RuntimeError, match="SEAL measures file not found at: .*elsewhere/optimizer/seal.json"):
        ulv.HeModel.compile(plain, requirements())


def inference_memory(profile):
    m = {k: int(v) for k, v in json.loads(profile.to_string())["measures"].items()
         if k.endswith("_memory")}
    return m["model_memory"] + m["context_memory"] + m["input_memory"] + max(m["output_memory"], m["in_flight_memory"])


def test_without_a_memory_limit_the_machine_bounds_the_profile(model_file, monkeypatch, capfd):
    # Default requirements picked contexts of 11.7 GB and more, without a word. The machine's memory (read from
    # the system, or named for another machine) now bounds what the optimiser picks, and it says the figure of a
    # profile that takes more than half of it.
    monkeypatch.delenv("ULVARIX_MACHINE_MEMORY", raising=False)  # the tests' default: this machine's is read
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [model_file])
    capfd.readouterr()
    unbounded = ulv.HeModel.compile(plain, requirements())
    assert "Warning" not in capfd.readouterr().out
    memory = inference_memory(unbounded)
    monkeypatch.setenv("ULVARIX_MACHINE_MEMORY", str(memory * 3 // 2))
    profile = ulv.HeModel.compile(plain, requirements())
    assert inference_memory(profile) <= memory * 3 // 2
    printed = capfd.readouterr().out
    assert re.search(r"Warning: the recommended profile's context is estimated to take [0-9.e+-]+ GB and a prediction "
                     r"with it [0-9.e+-]+ GB, more than half of this machine's [0-9.e+-]+ GB of memory", printed), printed
    # A machine smaller than the cheaper profiles: a profile within it, or none, with the figure.
    monkeypatch.setenv("ULVARIX_MACHINE_MEMORY", str(memory - 1))
    profile = ulv.HeModel.compile(plain, requirements())
    assert profile is None or inference_memory(profile) < memory
    monkeypatch.setenv("ULVARIX_MACHINE_MEMORY", "1000")
    assert ulv.HeModel.compile(plain, requirements()) is None
    assert "more than this machine's 1e-06 GB (1000 bytes)" in capfd.readouterr().out
    # The caller's own limit (a larger machine's) stands over the machine's.
    req = requirements()
    req.set_max_inference_memory(memory)
    assert inference_memory(ulv.HeModel.compile(plain, req)) <= memory
    monkeypatch.setenv("ULVARIX_MACHINE_MEMORY", "a lot")
    with pytest.raises(ValueError, match='ULVARIX_MACHINE_MEMORY must be a positive number of bytes, not "a lot"'):
        ulv.HeModel.compile(plain, requirements())


KMEANS_CENTROIDS = np.array([[0.0, 0.0, 0.0], [2.0, 1.0, -1.0], [-1.5, 2.0, 0.5]])


def kmeans_compiled(req):
    plain = ulv.KMeansPlain()
    plain.set_centroids(KMEANS_CENTROIDS)
    profile = ulv.HeModel.compile(plain, req)
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    if profile.get_is_model_encrypted():
        model.encode_encrypt(plain, profile)
    else:
        model.encode(plain, profile)
    return profile, he, model


def nearest_centroids(x):
    return ((x[:, None, :] - KMEANS_CENTROIDS[None]) ** 2).sum(axis=2).argmin(axis=1)


@pytest.mark.parametrize("insecure_first", [True, False])
def test_kmeans_predicts_on_inputs_packed_on_the_server_when_compiled_for_them(insecure_first):
    # Declaring generic packing beside set_not_secure was refused for a security level the caller never set with
    # the packing; the two now name one context, in either order.
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if insecure_first:
        req.set_not_secure()
    req.set_simple_generic_packing(True)
    if not insecure_first:
        req.set_not_secure()
    profile, he, model = kmeans_compiled(req)
    doc = json.loads(profile.to_string())
    assert doc["use_generic_packing_inputs"] == "true"
    assert doc["he_conf_req"]["security_level"] == "0"
    x = np.random.default_rng(7).uniform(-3, 3, (int(doc["optimal_batch_size"]), 3))
    packed = ulv.TTEncoder(he).encode_encrypt_generic_packing(x, ulv.GenericPackingConfig())
    encoder = model.create_model_io_encoder()
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.adjust_generic_packing_inputs(data, [packed])
    model.predict(res, data)
    np.testing.assert_array_equal(encoder.decrypt_decode_output(res).ravel().astype(int), nearest_centroids(x))


@pytest.mark.parametrize("encrypted", [True, False])
def test_kmeans_distances_past_chain_index_0_come_back_at_the_regular_roads_chain_index_on_the_circuit_road(encrypted):
    # The optimiser leaves the squared distances a level above chain index 0, where they may pass what chain index 0
    # holds. The circuit's passes took them down to it, and the encoder of clear centroids, counting on that,
    # refused such samples on the circuit road. They come back at the regular road's chain index, on every
    # scheduler, and right.
    x = np.random.default_rng(9).uniform(-20, 20, (8, 3))
    x[0] = [-20, -20, 20]
    distances = ((x[:, None, :] - KMEANS_CENTROIDS[None]) ** 2).sum(axis=2)
    assert distances.max() > 2**10
    results = []
    for road in (None, ("", 1), ("heft", 2), ("emb", 2)):
        req = requirements(encrypted)
        req.optimize_for_batch_size(len(x))
        if road is not None:
            req.set_circuit_optimization(True, *road)
        _, he, model = kmeans_compiled(req)
        encoder = model.create_model_io_encoder()
        data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
        encoder.encode_encrypt(data, [x])
        model.predict(res, data)
        np.testing.assert_array_equal(encoder.decrypt_decode_output(res).ravel().astype(int), nearest_centroids(x))
        results.append(res.get_batch(0).get_item(0).get_chain_index())
    assert results[0] >= 1 and results == [results[0]] * len(results)


def test_inputs_packed_on_the_server_for_a_profile_compiled_without_them_are_refused_naming_the_setting():
    # The profile's rotation keys cover the model's own rotations: re-packing failed midway with "The used
    # SealCKKSContext does not support the required rotation", naming no setting.
    profile, he, model = kmeans_compiled(requirements())
    x = np.random.default_rng(8).uniform(-3, 3, (4, 3))
    packed = ulv.TTEncoder(he).encode_encrypt_generic_packing(x, ulv.GenericPackingConfig())
    data = ulv.EncryptedData(he)
    with pytest.raises(ValueError, match=r"^This model's context lacks the rotation keys that re-packing generically "
                                         r"packed inputs takes.*set_simple_generic_packing\(\) in its "
                                         r"HeRunRequirements \(it combines with set_not_secure\(\)\)"):
        model.create_model_io_encoder().adjust_generic_packing_inputs(data, [packed])
    assert data.get_num_batches() == 0


def test_explicit_requirement_beside_a_security_level_says_where_the_level_goes():
    req = requirements()
    req.set_explicit_he_config_requirement(ulv.HeConfigRequirement.insecure(512, 4, 40, 10))
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [weights_json()], ["lr.json"])
    with pytest.raises(ValueError, match=r"the explicit requirement carries its own security level "
                                         r"\(HeConfigRequirement\.insecure\(\.\.\.\) makes an insecure one\)"):
        ulv.HeModel.compile(plain, req)


@pytest.mark.parametrize("light, level, slots", [(True, 256, "32768"), (True, 192, "16384"), (False, 256, None),
                                                 (False, 192, None)])
def test_generic_packing_above_128_bits_takes_a_context_of_that_level_or_is_refused_as_it_was(light, level, slots):
    # The packing kept the 128-bit context's slots at any level: at 256 bits the light one was refused at compile as
    # "not feasible", and the bootstrappable one raised an internal assertion, after the level had been set.
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_simple_generic_packing(light)
    before = repr(req)
    if slots is None:
        with pytest.raises(ValueError, match=rf"^No context for generically packed inputs is feasible at security "
                                             rf"level {level} with SEAL_CKKS: .*set_explicit_he_config_requirement_"
                                             r"for_generic_packing"):
            req.set_security_level(level)
        assert repr(req) == before
        return
    req.set_security_level(level)
    plain = ulv.KMeansPlain()
    plain.set_centroids(KMEANS_CENTROIDS)
    conf = json.loads(ulv.HeModel.compile(plain, req).to_string())["he_conf_req"]
    assert (conf["security_level"], conf["num_slots"]) == (str(level), slots)


def test_an_explicit_requirement_for_generic_packing_replaces_the_simple_one_for_good():
    # A level set after it derived the simple packing's requirement again over the caller's 512 slots.
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_simple_generic_packing(True)
    req.set_explicit_he_config_requirement_for_generic_packing(ulv.HeConfigRequirement.insecure(512, 4, 40, 10))
    req.set_not_secure()
    assert "Number of slots: 512" in repr(req)
    plain = ulv.KMeansPlain()
    plain.set_centroids(KMEANS_CENTROIDS)
    with pytest.raises(ValueError, match=r"the explicit requirement carries its own security level"):
        ulv.HeModel.compile(plain, req)


def arima_trainable(p, d, n=32):
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.trainable = p, d, True
    hp.num_samples, hp.num_values_used_for_prediction = n, 1
    plain = ulv.ArimaPlain()
    plain.init(hp, [], [])
    return plain


def arima_requirements(kind):
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if kind == "automatic":
        req.set_not_secure()
    else:
        explicit = ulv.HeConfigRequirement.insecure(512, 24, 40, 10)
        explicit.bootstrappable = explicit.automatic_bootstrapping = True
        req.set_explicit_he_config_requirement(explicit)
    return req


def arima_moments(x, p, d):
    """phi and mu of the fit's method of moments, in the clear."""
    x = np.diff(x) if d else x
    gamma = [x.var()] + [(x[k:] * x[:-k]).mean() - x[k:].mean() * x[:-k].mean() for k in range(1, p + 2)]
    phi = np.linalg.solve([[gamma[abs(r + 1 - c)] for c in range(p)] for r in range(p)], gamma[2:p + 2])
    return phi, (1 - phi.sum()) * x.mean()


ARIMA_ROADS = [(p, d, kind) for p in (1, 2) for d in (0, 1) for kind in ("automatic", "bootstrappable")]


@pytest.mark.parametrize("p, d, kind", ARIMA_ROADS, ids=[f"p{p}-d{d}-{k}" for p, d, k in ARIMA_ROADS])
def test_arima_fit_compiles_on_every_road(p, d, kind):
    # The dry run checked its zero-valued fit as if decrypted and refused every profile ("the fit inverted the
    # magnitude of the lag-1 autocovariance outside [0.01, 2.5] ... Encrypt the series with the model's encoder").
    profile = ulv.HeModel.compile(arima_trainable(p, d), arima_requirements(kind))
    assert profile is not None
    req = profile.get_he_config_requirement()
    # (The fit takes 54 to 80 levels: a chain that deep, unbootstrapped, is not in the cost table.)
    assert req.bootstrappable and req.automatic_bootstrapping and req.num_slots == 512


@pytest.mark.parametrize("p, d, kind", [(1, 1, "automatic"), (2, 0, "bootstrappable")])
def test_arima_fit_on_a_compiled_profile_matches_the_method_of_moments(p, d, kind):
    plain = arima_trainable(p, d)
    profile = ulv.HeModel.compile(plain, arima_requirements(kind))
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    rng = np.random.default_rng(3)
    noise = rng.standard_normal(40)
    series = np.zeros(40)
    for t in range(2, 40):  # ARMA(p, 1) with a moving-average part
        series[t] = 0.5 * series[t - 1] - (0.2 * series[t - 2] if p == 2 else 0) + noise[t] + 0.4 * noise[t - 1]
    series = series[8:8 + 32 + d]
    if d:
        series = np.cumsum(series)[:32]
    data = ulv.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(data, [series.reshape(-1, 1)])
    model.fit(data)
    fitted = model.decrypt_decode().get_hyper_params()
    phi, mu = arima_moments(series, p, d)
    np.testing.assert_allclose(fitted.phi, phi, rtol=1e-2, atol=1e-3)
    np.testing.assert_allclose(fitted.mu, mu, rtol=1e-2, atol=1e-3)


def logistic_regression_trainable():
    hp = ulv.PlainModelHyperParams()
    hp.trainable = True
    hp.fit_hyper_params.fit_batch_size = 16
    hp.fit_hyper_params.number_of_iterations = 1
    return ulv.PlainModel.create(hp, [weights_json()], ["weights.json"])


@pytest.mark.parametrize("trainable", [lambda: arima_trainable(1, 0), logistic_regression_trainable],
                         ids=["arima", "logistic-regression"])
def test_a_fit_with_circuit_optimization_is_refused_before_any_work(trainable):
    # Compile offered a circuit profile, whose encode_encrypt then failed "Fit is not yet supported for a model with
    # circuit optimization".
    plain = trainable()
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_circuit_optimization(True, "", 1)
    with pytest.raises(ValueError, match=r"^In fit mode, circuit optimization is not supported: the model is set "
                                         r"to fit \(trainable\), so call set_circuit_optimization\(False\)$"):
        ulv.HeModel.compile(plain, req)
    # A fit profile edited to ask for it is refused by encode_encrypt, the model left empty.
    req.set_circuit_optimization(False)
    profile = ulv.HeModel.compile(plain, req)
    doc = json.loads(profile.to_string())
    assert doc["circuit_optimization"] == "false"
    doc["circuit_optimization"] = "true"
    edited = ulv.HeProfile()
    edited.from_string(json.dumps(doc))
    edited.set_not_secure()
    he = ulv.HeModel.create_context(edited)
    model = plain.get_empty_he_model(he)
    with pytest.raises(ValueError, match=r"^The profile sets circuit optimization, while the model is set to fit"):
        model.encode_encrypt(plain, edited)
    with pytest.raises(RuntimeError, match=r"has not been initialized"):
        model.create_model_io_encoder()


def hand_written_fit_profile(depth):
    """A profile of an unbootstrapped chain of the given depth at 512 slots, the model at its top, written by hand."""
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(num_slots="512", multiplication_depth=str(depth), fractional_part_precision="40",
                              integer_part_precision="10")
    doc["tile_layout"] = {"num_dims": "2", "t1": "512", "t2": "1"}
    doc.update(mode_name="Default", base_chain_index=str(depth), context_name="SEAL_CKKS")
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    return profile


@pytest.mark.parametrize("p, d, least", [(1, 0, 54), (1, 1, 55)])
def test_a_hand_written_fit_profile_below_the_fits_depth_is_refused_at_encode_encrypt(p, d, least):
    # Depths 53 and 50 passed encode_encrypt for p = 1, and the fit raised "no level left" after its work.
    plain = arima_trainable(p, d)
    for depth in (least - 1, least - 4):
        profile = hand_written_fit_profile(depth)
        model = ulv.Arima(ulv.HeModel.create_context(profile))
        with pytest.raises(ValueError, match=rf"^The profile's base chain index {depth} is below the {least} chain "
                                             r"indexes its model consumes$"):
            model.encode_encrypt(plain, profile)
    # At the depth counted the fit runs, and matches the method of moments in the clear.
    profile = hand_written_fit_profile(least)
    he = ulv.HeModel.create_context(profile)
    model = ulv.Arima(he)
    model.encode_encrypt(plain, profile)
    series = np.cumsum(np.random.default_rng(4).normal(size=32)) if d else np.sin(np.arange(32.0)) * 0.8
    data = ulv.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(data, [series.reshape(-1, 1)])
    model.fit(data)
    phi, mu = arima_moments(series, p, d)
    fitted = model.decrypt_decode().get_hyper_params()
    np.testing.assert_allclose(fitted.phi, phi, rtol=1e-2, atol=1e-3)
    np.testing.assert_allclose(fitted.mu, mu, rtol=1e-2, atol=1e-3)


def test_arima_settings_left_unset_are_named():
    # An unset num_values_used_for_prediction failed "Assertion failed: hyperParams.numValuesUsedForPrediction >= 0".
    hp = ulv.PlainModelHyperParams()
    hp.trainable = True
    hp.num_samples = 32
    with pytest.raises(ValueError, match=r"^ArimaPlain: num_values_used_for_prediction is -1 \(unset\)"):
        ulv.ArimaPlain().init(hp, [], [])
    hp.num_values_used_for_prediction, hp.num_samples = 1, -1
    with pytest.raises(ValueError, match=r"^ArimaPlain: num_samples is -1 \(unset\)"):
        ulv.ArimaPlain().init(hp, [], [])
    hp.trainable = False
    with pytest.raises(ValueError, match=r"^ArimaPlain: mu is not set \(NaN\)"):
        ulv.ArimaPlain().init(hp, [], [])
    # A file handed to it failed "Assertion failed: streams.empty()", and so did its reason among the guessed types.
    hp.trainable, hp.num_samples = True, 32
    with pytest.raises(ValueError, match=r"^ArimaPlain: 1 files or streams given, while the model takes none"):
        ulv.ArimaPlain().init(hp, [b"1\n2\n"], ["series.csv"])
    with pytest.raises(RuntimeError) as guessed:
        ulv.PlainModel.create(hp, [b"1\n2\n"], ["series.csv"])
    assert "Assertion failed" not in str(guessed.value)


def test_an_explicit_bootstrappable_requirement_that_is_not_feasible_is_refused_as_it_was():
    # Depth 12 holds no bootstrap at 512 slots: setting it failed an internal assertion and kept the requirement.
    req = arima_requirements("automatic")
    before = repr(req)
    explicit = ulv.HeConfigRequirement.insecure(512, 12, 40, 10)
    explicit.bootstrappable = explicit.automatic_bootstrapping = True
    with pytest.raises(ValueError, match=r"^Given configuration requirement is not feasible: bootstrapping does not "
                                         r"fit in depth 12 at 512 slots"):
        req.set_explicit_he_config_requirement(explicit)
    assert repr(req) == before


@pytest.mark.parametrize("p, d", [(1, 0), (2, 1)])
def test_arima_fit_at_128_bits_takes_the_bits_that_complete_a_precise_enough_chain(p, d, capfd):
    # At 128 bits the bootstrappable chain completed for the default bits (36) is refused on its error, and fewer
    # bits give a deeper chain of fewer bits, a larger error. Compile returned None; more bits complete a shallower
    # chain that holds more of them within their bar, and bits left unset are the search's to choose.
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    profile = ulv.HeModel.compile(arima_trainable(p, d), req)
    assert profile is not None
    got = profile.get_he_config_requirement()
    assert (got.security_level, got.bootstrappable, got.automatic_bootstrapping, got.num_slots) == (128, True, True,
                                                                                                   32768)
    assert got.fractional_part_precision > 37
    assert profile.get_estimated_output_error() <= 2.0 ** -12
    # Bits the caller sets are kept: the refusal names the request that finds this chain, which works as named.
    fewer = ulv.HeRunRequirements()
    fewer.set_he_context_options(["SEAL_CKKS"])
    fewer.set_fractional_part_precision(36, True)
    capfd.readouterr()
    assert ulv.HeModel.compile(arima_trainable(p, d), fewer) is None
    summary = capfd.readouterr().out.strip().split("\n")[-1]
    named = re.search(r"^The most precise chain found estimates an output error of \S+\. The chain is at the most "
                      r"fractional bits it holds \(37\), so more cannot be had: no request of fewer fractional bits "
                      r"keeps this chain \(the bootstrappable chain completed for \d+ is of depth \d+ with \d+ "
                      r"fractional bits, a larger error\): ask for (\d+) fractional bits and let the chain take the "
                      r"most it holds \(set_fractional_part_precision\(\1, True\)\): the bootstrappable chain "
                      r"completed for them is of depth (\d+) with (\d+) fractional bits, an error of about \S+; or use "
                      r"a lower security level", summary)
    assert named is not None, summary
    bits, depth, held = map(int, named.groups())
    assert (depth, held) == (got.multiplication_depth, got.fractional_part_precision)
    fewer.set_fractional_part_precision(bits, True)
    followed = ulv.HeModel.compile(arima_trainable(p, d), fewer)
    assert followed is not None
    assert followed.get_he_config_requirement().multiplication_depth == depth
    assert followed.get_estimated_output_error() <= 2.0 ** -(bits // 3)


@pytest.mark.parametrize("p, d", [(1, 0), (2, 1)])
def test_arima_forecast_compiles_at_128_bits_and_forecasts_as_the_plain_model(p, d):
    # The road beside the fit's: a model of given coefficients, default requirements.
    hp = ulv.PlainModelHyperParams()
    hp.p, hp.d, hp.mu, hp.theta1, hp.phi = p, d, 0.1, 0.3, [0.2] * p
    hp.num_values_used_for_prediction = p + d + 3
    plain = ulv.ArimaPlain()
    plain.init(hp, [], [])
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    profile = ulv.HeModel.compile(plain, req)
    assert profile.get_he_config_requirement().security_level == 128
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    x = np.random.default_rng(p).normal(size=(p + d + 5, 1))
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    np.testing.assert_allclose(encoder.decrypt_decode_output(res).ravel(), plain.predict([x])[0].ravel(), atol=1e-6)
