"""Compares the profile optimiser's time estimates with measured single-threaded times on "SEAL_CKKS".

Seven models are compiled by the optimiser at 128-bit security; for each, the encryption of one batch of inputs,
the prediction and the decryption of its outputs are timed on one engine thread and set against the estimates
the profile carries: the operations the optimiser's data-free simulation counts, priced from
resources/optimizer/seal.json (single-threaded prices, each chain index measured on the chain a profile of that
depth runs on). Each stage's time is the fastest of the repetitions. A benchmark: the figures depend on the
machine and its load; on a busy machine take the fastest of several runs.

Usage: ULVARIX_PYTHON_MODULE_DIR=build/python python3 tools/check_time_estimates.py [repetitions] [name filter]
With a filter, only the models whose name contains it run.
"""
import gc
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
sys.path.insert(0, os.environ.get("ULVARIX_PYTHON_MODULE_DIR", os.path.join(HERE, "..", "build", "python")))
sys.path.insert(0, TESTS)

import numpy as np  # noqa: E402

import _pyulvarix_cppwrappers as ulv  # noqa: E402
import test_neural_net_compile as nets  # noqa: E402
import test_optimizer_bootstrapping as deep  # noqa: E402
import test_real_data_models as real  # noqa: E402


def network(model_bytes, hp=None):
    plain = ulv.NeuralNetPlain()
    plain.init(hp or ulv.PlainModelHyperParams(), [model_bytes], ["model.onnx"])
    return plain


def requirements(batch=None, layout=None, integer_bits=None):
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_security_level(128)
    if batch:
        req.optimize_for_batch_size(batch)
    if layout:
        req.set_fixed_tile_layout(ulv.TTShape(layout))
    if integer_bits is not None:
        req.set_integer_part_precision(integer_bits)
    return req


def models():
    rng = np.random.default_rng(0)
    images, _ = real.held_out_images()
    lr = ulv.PlainModel.create(
        ulv.PlainModelHyperParams(),
        [json.dumps({"coef_": [list(rng.uniform(-1, 1, 8))], "intercept_": [0.1]}).encode()], ["weights.json"])
    bert = ulv.PlainModelHyperParams()
    bert.model_subclass = "bert"
    bert.model_specified_fixed_batch_size = True
    return [
        ("MLP (dense 5-2)", network(nets.dense_bytes()), requirements(64), [rng.uniform(-1, 1, (64, 5))]),
        ("digits CNN", network(real.fixture_bytes("digits_cnn.onnx")), requirements(16), [images[:, None]]),
        ("logistic regression (digits, Gemm 64-10)", network(real.fixture_bytes("digits_logreg.onnx")),
         requirements(16), [images.reshape(len(images), 64)]),
        ("logistic regression (library)", lr, requirements(64), [rng.uniform(-1, 1, (64, 8))]),
        ("transformer block", network(nets.transformer_bytes(), bert), requirements(layout=[4, 512, 4]),
         [rng.uniform(-1, 1, (1, nets.SEQ, nets.HIDDEN))]),
        # 15 chain indexes: at 128-bit it bootstraps, in two passes over the default 10 integer bits and in one
        # where its values are declared to stay within 2^1.
        ("deep MLP (bootstraps)", network(deep.deep_network_bytes()), requirements(4), [rng.uniform(-1, 1, (4, 4))]),
        ("deep MLP, 1 integer bit (one pass)", network(deep.deep_network_bytes()), requirements(4, integer_bits=1),
         [rng.uniform(-1, 1, (4, 4))]),
    ]


def timed(action, repetitions):
    best = None
    for _ in range(repetitions):
        start = time.perf_counter()
        result = action()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return result, best


def measure(name, plain, req, inputs, repetitions):
    profile = ulv.HeModel.compile(plain, req)
    doc = json.loads(profile.to_string())
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()

    def encrypt():
        data = ulv.EncryptedData(he)
        encoder.encode_encrypt(data, inputs)
        return data

    data, encrypt_s = timed(encrypt, repetitions)

    def predict():
        res = ulv.EncryptedData(he)
        model.predict(res, data)
        return res

    res, predict_s = timed(predict, repetitions)
    _, decrypt_s = timed(lambda: encoder.decrypt_decode_outputs(res), repetitions)
    m = doc["measures"]
    for stage, key, measured in (("encrypt", "encrypt_input_cpu_time", encrypt_s),
                                 ("predict", "predict_cpu_time", predict_s),
                                 ("decrypt", "decrypt_output_cpu_time", decrypt_s)):
        estimate = int(m[key]) / 1e6
        print(f"{name:44s} {doc['he_conf_req']['num_slots']:>6s} {stage:8s} {estimate * 1e3:12.3f} "
              f"{measured * 1e3:12.3f} {estimate / measured:6.2f}", flush=True)


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    ulv.set_thread_count(1)
    print(f"{'model':44s} {'slots':>6s} {'stage':8s} {'estimate ms':>12s} {'measured ms':>12s} {'ratio':>6s}")
    for name, plain, req, inputs in models():
        if only in name:
            measure(name, plain, req, inputs, repetitions)
            # A full-size bootstrappable context holds about 8 GiB: one model's is gone before the next's.
            gc.collect()


if __name__ == "__main__":
    main()
