"""Classification of encrypted samples of real data, under CKKS at 128-bit security: the held-out 8x8 digits of
scikit-learn by a small CNN and by a multinomial logistic regression, and the held-out iris flowers by boosted
trees.

The models are the test fixtures made by tests/python/data/make_fixtures.py. Each one is compiled by the
optimiser for "SEAL_CKKS"; the encrypted predictions are compared with the plain model's, and the times of each
step are printed. The networks also run as optimised circuits scheduled over 1 and over 8 threads.

Run: python3 examples/digits_on_encrypted_data.py [--images N] [--skip-trees] [--circuit-threads 1,8]
(the boosted trees take minutes: every tree node is a deep comparison under encryption; --circuit-threads ""
runs no circuit)
"""
import argparse
import os
import time

import numpy as np

import _pyulvarix_cppwrappers as ulv

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DATA = os.path.join(ROOT, "tests", "python", "data")


def timed(action):
    start = time.perf_counter()
    result = action()
    return result, time.perf_counter() - start


def load_images(count):
    with np.load(os.path.join(DATA, "digits_test.npz")) as d:
        return d["images"][:count].astype(np.float64), d["labels"][:count]


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def requirements(batch, threads):
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_security_level(128)
    req.optimize_for_batch_size(batch)
    if threads:
        req.set_circuit_optimization(True, "heft", threads)
    return req


def run(name, plain, samples, labels, batch, threads=None):
    """Compiles, encrypts and predicts all samples in batches; prints the times and the comparison."""
    plain_scores = plain.predict([samples])[0]
    profile, compile_time = timed(lambda: ulv.HeModel.compile(plain, requirements(batch, threads)))
    if profile is None:
        print(f"{name}: no profile found")
        return
    batch = profile.get_optimal_batch_size()
    he, keys_time = timed(lambda: ulv.HeModel.create_context(profile))
    model = plain.get_empty_he_model(he)
    _, model_time = timed(lambda: model.encode_encrypt(plain, profile))
    encoder = model.create_model_io_encoder()
    scores, encrypt_time, predict_time, decrypt_time = [], 0.0, 0.0, 0.0
    # A circuit runs one batch at a time.
    for start in range(0, len(samples), batch):
        data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
        _, t = timed(lambda: encoder.encode_encrypt(data, [samples[start:start + batch]]))
        encrypt_time += t
        _, t = timed(lambda: model.predict(res, data))
        predict_time += t
        out, t = timed(lambda: encoder.decrypt_decode_output(res))
        decrypt_time += t
        scores.append(out)
    scores = np.concatenate(scores)
    n = len(samples)
    classes, plain_classes = scores.argmax(axis=1), plain_scores.argmax(axis=1)
    req = profile.get_he_config_requirement()
    print(f"{name}" + (f", circuit on {threads} thread(s)" if threads else "") + ":")
    print(f"  profile: {req.num_slots} slots, depth {req.multiplication_depth}, {he.get_security_level()}-bit security, "
          f"batch {batch}")
    print(f"  compile {compile_time:.2f} s, context and keys {keys_time:.2f} s, encrypt model {model_time:.2f} s")
    print(f"  encrypt {encrypt_time:.2f} s, predict {predict_time:.2f} s ({1000 * predict_time / n:.2f} ms per "
          f"sample), decrypt {decrypt_time:.2f} s, for {n} samples")
    print(f"  same class as the plain model: {100 * (classes == plain_classes).mean():.2f}%, largest score "
          f"difference {np.abs(scores - plain_scores).max():.1e}")
    print(f"  accuracy encrypted {100 * (classes == labels).mean():.2f}%, plain "
          f"{100 * (plain_classes == labels).mean():.2f}%")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", type=int, default=360, help="number of held-out images (at most 360)")
    parser.add_argument("--batch", type=int, default=512, help="batch size the optimiser is asked for")
    parser.add_argument("--skip-trees", action="store_true", help="skip the boosted trees (the slowest model)")
    parser.add_argument("--circuit-threads", default="1,8",
                        help="thread counts the networks also run as circuits over, comma-separated")
    args = parser.parse_args()
    circuit_threads = [int(t) for t in args.circuit_threads.split(",") if t.strip()]
    images, labels = load_images(args.images)
    print(f"ulvarix {ulv.VERSION}: {len(labels)} held-out digits")

    for name, file, samples in [("CNN", "digits_cnn.onnx", images.reshape(-1, 1, 8, 8) / 16),
                                ("logistic regression", "digits_logreg.onnx", images.reshape(-1, 64) / 16)]:
        plain = ulv.NeuralNetPlain()
        plain.init(ulv.PlainModelHyperParams(), [read(file)], ["model.onnx"])
        for threads in [None] + circuit_threads:
            run(name, plain, samples, labels, args.batch, threads)

    if not args.skip_trees:
        with np.load(os.path.join(DATA, "iris_test.npz")) as d:
            flowers, kinds = d["features"], d["labels"]
        trees = ulv.XGBoostPlain()
        trees.init(ulv.PlainModelHyperParams(), [read("iris_xgboost.json")], ["model.json"])
        run("XGBoost on the iris flowers", trees, flowers, kinds, args.batch)


if __name__ == "__main__":
    main()
