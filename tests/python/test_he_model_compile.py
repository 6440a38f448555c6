"""Compiling models under run requirements from Python, and the one-step preparation from model files."""
import json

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
