"""The profile optimiser choosing bootstrapping on the real CKKS back end, from Python.

The cost table prices bootstrappable chains at every chain index they have and 32768 slots. At 128-bit
security only 32768 slots hold a bootstrappable chain, so the 128-bit cases here are compiled only (the
optimiser simulates without data); the compiled plans run at small insecure sizes, where the table's
ordinary chains end at a few chain indexes and deeper models must bootstrap as they would at full size."""
import json

import numpy as np
import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from onnx import helper, numpy_helper

import _pyulvarix_cppwrappers as ulv
from test_neural_net_compile import (HEAD_W, HIDDEN, attention_head, decrypted_and_chain_index,
                                     insecure_seal_requirements, mockup_of, model_bytes, predict_encrypted,
                                     small_seal_of, transformer_head_bytes, unsplit_real_packing)  # the fixture, shared
from test_models import trainable_hyper_params, train_encrypted_and_plain, weights_json

RNG = np.random.default_rng(20)
LAYERS = 8
# Weights that keep the squared activations near [-1, 1] layer after layer.
DEEP_W = [RNG.uniform(-0.6, 0.6, (4, 4)).astype(np.float32) for _ in range(LAYERS)]
DEEP_B = [RNG.uniform(-0.3, 0.3, 4).astype(np.float32) for _ in range(LAYERS)]


def deep_network_bytes():
    """x [N, 4] -> (Gemm -> square) x 7 -> Gemm: 8 products by weights and 7 squares, 15 chain indexes."""
    inits = [numpy_helper.from_array(np.array(2, dtype=np.float32), "two")]
    nodes = []
    current = "x"
    for i in range(LAYERS):
        inits += [numpy_helper.from_array(DEEP_W[i], f"w{i}"), numpy_helper.from_array(DEEP_B[i], f"b{i}")]
        last = i == LAYERS - 1
        nodes.append(helper.make_node("Gemm", [current, f"w{i}", f"b{i}"], ["y" if last else f"g{i}"], name=f"fc{i}"))
        if not last:
            nodes.append(helper.make_node("Pow", [f"g{i}", "two"], [f"s{i}"], name=f"sq{i}"))
            current = f"s{i}"
    return model_bytes("deep", nodes, ["N", 4], ["N", 4], inits)


def deep_network_in_numpy(x):
    for i in range(LAYERS):
        x = x @ DEEP_W[i] + DEEP_B[i]
        if i < LAYERS - 1:
            x = x**2
    return x


def seal_requirements(insecure_slots=None):
    """128-bit by default; insecure at a fixed slot count to run small."""
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if insecure_slots is not None:
        req.set_not_secure()
        req.set_fixed_num_slots(insecure_slots)
    return req


def conf(profile):
    return json.loads(profile.to_string())["he_conf_req"]


def assert_bootstrappable(profile, slots, security):
    c = conf(profile)
    assert (c["bootstrappable"], c["automatic_bootstrapping"]) == ("true", "true")
    assert (int(c["num_slots"]), int(c["security_level"])) == (slots, security)
    assert int(json.loads(profile.to_string())["measures"]["bootstraps"]) > 0


def test_deep_network_compiles_with_bootstrapping_and_predicts():
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [deep_network_bytes()], ["model.onnx"])
    x = RNG.uniform(-1, 1, (4, 4))
    expected = deep_network_in_numpy(x)
    np.testing.assert_allclose(plain.predict([x])[0], expected, rtol=1e-4, atol=1e-5)
    assert np.abs(expected).max() > 0.1
    # At 128-bit an ordinary chain of its 15 chain indexes builds from 8192 slots with narrow primes, and the
    # table prices it: the optimiser weighs it against bootstrapping and takes it.
    req = seal_requirements()
    req.optimize_for_batch_size(4)
    c = conf(ulv.HeModel.compile(plain, req))
    assert (c["bootstrappable"], int(c["security_level"])) == ("false", 128)
    assert int(c["multiplication_depth"]) >= 15
    # The table's ordinary chains at 512 slots end at chain index 4: the same choice, small enough to run.
    req = seal_requirements(512)
    req.optimize_for_batch_size(4)
    profile = ulv.HeModel.compile(plain, req)
    assert_bootstrappable(profile, 512, 0)
    he = ulv.HeModel.create_context(profile)
    assert isinstance(he, ulv.SealCkksContext) and he.get_automatic_bootstrapping()
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    np.testing.assert_allclose(predict_encrypted(model, he, x), expected, atol=1e-3)


CIRCUIT_ROADS = [None, ("", 1), ("heft", 2), ("emb", 2)]


def test_deep_network_bootstraps_on_the_circuit_road_and_predicts():
    # The circuit's passes keep the outputs at the chain index the regular road leaves them, past the last
    # bootstrap, on every scheduler; they decrypt right at the first layer's corners too.
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [deep_network_bytes()], ["model.onnx"])
    corners = np.sign(DEEP_W[0].T)
    x = np.concatenate([corners[:2], -corners[:2]])
    expected = deep_network_in_numpy(x)
    chain_indexes = []
    for road in CIRCUIT_ROADS:
        req = seal_requirements(512)
        req.optimize_for_batch_size(4)
        if road is not None:
            req.set_circuit_optimization(True, *road)
        profile = ulv.HeModel.compile(plain, req)
        assert_bootstrappable(profile, 512, 0)
        he = ulv.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        got, chain_index = decrypted_and_chain_index(model, he, x)
        assert np.abs(got - expected).max() <= profile.get_estimated_output_error(), road
        chain_indexes.append(chain_index)
    assert chain_indexes == [chain_indexes[0]] * len(CIRCUIT_ROADS)


@pytest.mark.parametrize("encrypted", [True, False])
def test_kmeans_distances_past_chain_index_0_come_back_alike_on_both_roads_with_automatic_bootstrapping(encrypted):
    # Squared distances of samples within the declared range pass what chain index 0 holds (2^10 here); the regular
    # road computes them a level below the samples. On a context that bootstraps automatically the circuit's passes
    # took them down to chain index 0: the encoder of clear centroids refused these samples ("holds sums of two of
    # them up to 1023") and the decryption refused the distances of encrypted ones. They keep the regular road's
    # chain index, on every scheduler, and give numpy's nearest centroids.
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [deep_network_bytes()], ["model.onnx"])
    req = seal_requirements(512)
    req.optimize_for_batch_size(4)
    doc = json.loads(ulv.HeModel.compile(plain, req).to_string())
    assert doc["he_conf_req"]["automatic_bootstrapping"] == "true"
    doc["tile_layout"] = {"num_dims": "3", "t1": "4", "t2": "8", "t3": "16"}
    doc.update(mode_name="DEFAULT", model_encrypted=str(encrypted).lower())
    centroids = np.array([[0.0, 0.0, 0.0], [2.0, 1.0, -1.0], [-1.5, 2.0, 0.5]])
    x = np.random.default_rng(9).uniform(-20, 20, (8, 3))
    x[0] = [-20, -20, 20]
    distances = ((x[:, None, :] - centroids[None]) ** 2).sum(axis=2)
    assert distances.max() > 2**10
    kmeans = ulv.KMeansPlain()
    kmeans.set_centroids(centroids)
    chain_indexes = []
    for road in CIRCUIT_ROADS:
        if road is not None:
            doc.update(circuit_optimization="true", circuit_scheduling_strategy=road[0],
                       circuit_num_threads=str(road[1]))
        profile = ulv.HeProfile()
        profile.from_string(json.dumps(doc))
        profile.set_not_secure()
        he = ulv.HeModel.create_context(profile)
        model = kmeans.get_empty_he_model(he)
        (model.encode_encrypt if encrypted else model.encode)(kmeans, profile)
        got, chain_index = decrypted_and_chain_index(model, he, x)
        np.testing.assert_array_equal(got.ravel().astype(int), distances.argmin(axis=1), str(road))
        chain_indexes.append(chain_index)
    assert chain_indexes[0] >= 1 and chain_indexes == [chain_indexes[0]] * len(CIRCUIT_ROADS)


AES_KEY = bytes(range(16))
AES_IV = bytes(12) + b"\x00\x00\x00\x01"
LR_WEIGHTS = [0.5, -0.25, 0.75, -0.5, 0.1]
LR_BIAS = 0.2


def aes_requirements(insecure_slots=None, size=ulv.NumberSize.SIZE_16_BIT):
    req = seal_requirements(insecure_slots)
    req.set_use_aes_inputs(True)
    req.set_aes_number_config(ulv.NumberConfig.integer(size, ulv.NumberSigned.SIGNED))
    req.optimize_for_batch_size(1)
    return req


# (number size, the integer bits a compile at 512 slots takes, whether the 128-bit compile is tried too)
AES_SIZES = [
    # The 16-bit numbers are summed from their bits in the slots: the chain holds their range (with the default 10
    # integer bits they wrapped around the modulus on the real back end).
    (ulv.NumberSize.SIZE_16_BIT, 16, True),
    # 32 integer bits and the 44 fractional ones they take do not fit the first prime, and every compile returned
    # None: the numbers carry |x| < 2^18, the most that fits beside the 42 fractional bits.
    (ulv.NumberSize.SIZE_32_BIT, 18, False),
]


@pytest.mark.parametrize("size, bits, secure", AES_SIZES, ids=["16-bit", "32-bit"])
def test_aes_input_model_compiles_and_predicts_from_aes_encrypted_inputs(size, bits, secure):
    plain = ulv.PlainModel.create(
        ulv.PlainModelHyperParams(), [json.dumps({"coef_": [LR_WEIGHTS], "intercept_": [LR_BIAS]}).encode()],
        ["weights.json"])
    if secure:
        # Transciphering needs a bootstrappable chain: at 128-bit one of 32768 slots.
        profile = ulv.HeModel.compile(plain, aes_requirements())
        assert_bootstrappable(profile, 32768, 128)
        assert json.loads(profile.to_string())["use_aes_inputs"] == "true"
    req = aes_requirements(512, size)
    profile = ulv.HeModel.compile(plain, req)
    assert_bootstrappable(profile, 512, 0)
    assert int(conf(profile)["integer_part_precision"]) == bits
    assert int(conf(profile)["integer_part_precision"]) + int(conf(profile)["fractional_part_precision"]) <= 60
    if size == ulv.NumberSize.SIZE_32_BIT:
        # Asked for as the README documents them, and past what fits (the first prime cannot hold it).
        req.set_integer_part_precision(18)
        assert int(conf(ulv.HeModel.compile(plain, req))["integer_part_precision"]) == 18
        req.set_integer_part_precision(19)
        assert ulv.HeModel.compile(plain, req) is None
    # One AES block batch takes minutes on the real back end at 512 slots: the plan runs on the mockup here.
    run = mockup_of(profile)
    he = ulv.HeModel.create_context(run)
    model = ulv.LogisticRegression(he)
    model.encode_encrypt(plain, run)
    encoder = model.create_model_io_encoder()
    numbers = ulv.NumberConfig.integer(size, ulv.NumberSigned.SIGNED)
    sample = np.array([[1.0, -2, 3, 0, 1]])
    blocks = ulv.prepare_default_plain_blocks_for_aes_encryption([sample], numbers)
    cipher = Cipher(algorithms.AES(AES_KEY), modes.CTR(AES_IV)).encryptor()
    key = ulv.AesKey(he)
    key.he_encrypt(AES_KEY, False)
    data = ulv.EncryptedData(he)
    ulv.decrypt_default_aes_encrypted_blocks_under_fhe(data, [cipher.update(bytes(b)) for b in blocks], key, AES_IV,
                                                       numbers, encoder.get_data_packing(1))
    out = ulv.EncryptedData(he)
    model.predict(out, data)
    (prediction,) = encoder.decrypt_decode_outputs(out)
    # The model's sigmoid is a polynomial: the encrypted prediction matches the plain model's, and both the
    # exact sigmoid to the polynomial's accuracy.
    np.testing.assert_allclose(prediction.ravel()[0], plain.predict([sample])[0].ravel()[0], atol=1e-4)
    exact = 1 / (1 + np.exp(-(sample @ np.array(LR_WEIGHTS) + LR_BIAS)))
    np.testing.assert_allclose(prediction.ravel()[0], exact[0], atol=1e-2)


def test_transformer_search_without_a_fixed_layout_returns_a_profile_that_runs(unsplit_real_packing):
    plain, x, expected = attention_head(16, RNG)
    # The search's only candidate holds 32768 slots.
    for security in (128, 0):
        req = ulv.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        if security == 0:
            req.set_not_secure()
        profile = ulv.HeModel.compile(plain, req)
        assert profile is not None
        assert int(conf(profile)["num_slots"]) == 32768 and int(conf(profile)["security_level"]) == security
    # Full size on the real back end takes about 8 GiB: the plan runs on the mockup and, shrunk, on SEAL.
    for p in (mockup_of(profile), small_seal_of(profile)):
        he = ulv.HeModel.create_context(p)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, p)
        np.testing.assert_allclose(predict_encrypted(model, he, x), expected, atol=1e-3)


def test_transformer_head_trains_over_several_batches_with_bootstrapping():
    batch, batches = 2, 3
    hp = ulv.PlainModelHyperParams()
    hp.model_subclass = "bert"
    hp.trainable = True
    hp.fit_hyper_params.fit_batch_size = batch
    hp.fit_hyper_params.number_of_iterations = batches
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [transformer_head_bytes()], ["model.onnx"])
    # Three gradient steps take 30 chain indexes, more than the table's ordinary chains at 8192 slots hold.
    profile = ulv.HeModel.compile(plain, insecure_seal_requirements([64, 64, 2]))
    assert_bootstrappable(profile, 8192, 0)

    x = RNG.uniform(-1, 1, (batch * batches, 1, HIDDEN))
    labels = RNG.uniform(-1, 1, (batch * batches, 1))
    # Gradient descent on the mean squared error, learning rate 0.1, one step per batch.
    w = HEAD_W.astype(np.float64)
    for b in range(batches):
        xb, lb = x[b * batch:(b + 1) * batch], labels[b * batch:(b + 1) * batch]
        w = w - 0.1 * 2 / batch * np.einsum("nsh,nso->ho", xb, xb @ w - lb.reshape(batch, 1, 1))
    for p, tolerance in ((mockup_of(profile), 1e-6), (small_seal_of(profile), 2e-2)):
        he = ulv.HeModel.create_context(p)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, p)
        data = ulv.EncryptedData(he)
        model.create_model_io_encoder().encode_encrypt(data, [x, labels])
        assert data.get_num_batches() == batches
        model.fit(data)
        trained = model.decrypt_decode()
        np.testing.assert_allclose(trained.predict([x])[0], x @ w, atol=tolerance)


def test_logistic_regression_trains_over_several_batches_with_bootstrapping():
    # Two batches of four samples for two epochs: four gradient steps, deeper than the ordinary chains the
    # table prices at 512 slots.
    hp = trainable_hyper_params(epochs=2)
    hp.fit_hyper_params.fit_batch_size = 4
    hp.fit_hyper_params.number_of_iterations = 2
    plain = ulv.PlainModel.create(hp, [weights_json()], ["weights.json"])
    profile = ulv.HeModel.compile(plain, seal_requirements(512))
    assert_bootstrappable(profile, 512, 0)
    _, model, data, reference = train_encrypted_and_plain(hp, profile)
    assert data.get_num_batches() == 2
    trained = model.decrypt_decode()
    np.testing.assert_allclose(trained.get_weights(), reference.get_weights(), atol=1e-4)
    np.testing.assert_allclose(trained.get_bias(), reference.get_bias(), atol=1e-4)


def test_simple_generic_packing_compiles_for_the_full_size_bootstrappable_context():
    # Inputs packed under the default generic-packing context: 32768 slots, bootstrappable, 128-bit.
    from test_neural_net_compile import dense_bytes
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [dense_bytes()], ["model.onnx"])
    req = seal_requirements()
    req.set_simple_generic_packing(False)
    profile = ulv.HeModel.compile(plain, req)
    assert profile is not None
    doc = json.loads(profile.to_string())
    assert doc["use_generic_packing_inputs"] == "true"
    assert int(doc["measures"]["adjust_generic_input_cpu_time"]) > 0
    assert (conf(profile)["num_slots"], conf(profile)["bootstrappable"]) == ("32768", "true")
