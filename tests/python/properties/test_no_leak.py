"""What a holder of a ciphertext learns of its values: nothing beyond public facts.

Two properties over every encrypted type and every way it leaves its owner (saved bytes, files, copies,
re-encryptions, containers, model inputs and statistics data):
- no double in the saved form equals a statistic of the encrypted values, and two value sets of one shape save to
  forms that differ only where encryptions of one value set differ too (the ciphertext words);
- a server holding two such tensors, without the secret key, accepts or refuses the same steps on both, before and
  after a save and load.
"""
import copy
import functools
import json
import math
import struct

import numpy as np
import pytest
from hypothesis import example, given, strategies as st

import _pyulvarix_cppwrappers as ulv

from .conftest import examples, seal_context

PARAMS = (512, 3, 40, 10)
DECLARED = 2.0 ** PARAMS[3]


def statistics_of(values, declared=DECLARED):
    """The statistics a leak could carry: the largest |x|, it over the declared range, the sum, the means over the
    values and over the slots, and the sums of even powers up to the 64th."""
    v = np.asarray(values, dtype=float).ravel()
    largest = float(np.abs(v).max())
    stats = [largest, largest / declared, float(v.sum()), float(v.mean()), float(v.sum()) / PARAMS[0],
             float(v.sum()) / declared, float(v.mean()) / declared]
    for p in (2, 4, 8, 16, 32, 64):
        with np.errstate(over="ignore"):
            s = float(np.sum(v ** p))
        if math.isfinite(s) and s != 0:
            stats += [s, s / declared ** p]
    return [s for s in stats if s != 0 and math.isfinite(s)]


def doubles_in(data):
    """Every double the bytes hold, at every offset (saved forms need not align them)."""
    return np.array([struct.unpack_from("<d", data, i)[0] for i in range(len(data) - 7)])


def assert_no_statistic(data, values):
    # A statistic the library stored is a double computed in another order than numpy's: equal within 1e-9. The
    # ciphertext words read at every offset give about a million random doubles, of which one lands within 1e-6
    # of one of the statistics in about one save of a hundred: too wide a window fails by chance.
    found = doubles_in(data)
    found = found[np.isfinite(found)]
    for stat in statistics_of(values):
        close = np.isclose(found, stat, rtol=1e-9, atol=0)
        assert not close.any(), f"the saved form holds {stat!r}, a statistic of the encrypted values"


def constant_positions(forms):
    """The byte positions where every form agrees: what does not come from the encryption's randomness."""
    arrays = [np.frombuffer(f, dtype=np.uint8) for f in forms]
    same = np.ones(len(arrays[0]), dtype=bool)
    for a in arrays[1:]:
        same &= a == arrays[0]
    return same


def assert_differ_only_in_ciphertexts(make_a, make_b):
    """Sixteen encryptions of each value set: positions constant within each set must hold the same bytes in both.
    Sixteen, since the top byte of a ciphertext word below a 33-bit prime takes only two values, which a few
    encryptions often agree on by chance."""
    a = [make_a() for _ in range(16)]
    b = [make_b() for _ in range(16)]
    assert len({len(f) for f in a + b}) == 1, "two value sets of one shape save to forms of different lengths"
    fixed = constant_positions(a) & constant_positions(b)
    diff = np.frombuffer(a[0], dtype=np.uint8) != np.frombuffer(b[0], dtype=np.uint8)
    where = np.flatnonzero(fixed & diff)
    assert where.size == 0, f"the saved forms differ outside the ciphertexts at bytes {where[:8].tolist()}"


def value_sets(seed, shape, scale):
    rng = np.random.default_rng(seed)
    return rng.uniform(-scale, scale, shape), rng.uniform(0, scale, shape) + scale / 2


# Every way a tile tensor leaves its owner, as the bytes a holder receives.
def tensor_forms(he, enc, t, tmp_path):
    yield "save_to_buffer", bytes(t.save_to_buffer())
    path = tmp_path / "t.bin"
    t.save_to_file(str(path))
    yield "save_to_file", path.read_bytes()
    yield "copy", bytes(copy.copy(t).save_to_buffer())
    yield "get_square", bytes(t.get_square().save_to_buffer())
    again = ulv.CTileTensor(t)
    again.re_encrypt()
    yield "re_encrypt", bytes(again.save_to_buffer())


@examples(6, 60)
@given(seed=st.integers(0, 2 ** 16), scale=st.sampled_from([0.5, 30.0, 900.0]), rows=st.integers(1, 6))
@example(seed=5, scale=900.0, rows=3)
def test_a_tile_tensor_saves_nothing_of_its_values(tmp_path_factory, seed, scale, rows):
    he = seal_context(*PARAMS)
    enc = ulv.TTEncoder(he)
    x, _ = value_sets(seed, (rows, 1), scale)
    t = enc.encode_encrypt(ulv.TTShape([4, 128]), x, 2)
    for how, data in tensor_forms(he, enc, t, tmp_path_factory.mktemp("leak")):
        values = x ** 2 if how == "get_square" else x
        assert_no_statistic(data, values)


def test_two_value_sets_of_one_shape_save_alike():
    he = seal_context(*PARAMS)
    enc = ulv.TTEncoder(he)
    a, b = value_sets(1, (3, 1), 600.0)
    shape = ulv.TTShape([4, 128])
    assert_differ_only_in_ciphertexts(lambda: bytes(enc.encode_encrypt(shape, a, 2).save_to_buffer()),
                                      lambda: bytes(enc.encode_encrypt(shape, b, 2).save_to_buffer()))
    # After steps too: a square, a sum, a scalar added into unused slots.
    def stepped(x):
        t = enc.encode_encrypt(shape, x, 2)
        t.square()
        t.add_scalar(3.0)
        t.sum_over_dim(0)
        return bytes(t.save_to_buffer())
    assert_differ_only_in_ciphertexts(lambda: stepped(a / 40), lambda: stepped(b / 40))


def test_a_tile_saves_nothing_of_its_values():
    he = seal_context(*PARAMS)
    encoder = ulv.Encoder(he)
    a, b = value_sets(2, (PARAMS[0],), 600.0)
    tile = encoder.encode_encrypt(a)
    assert_no_statistic(bytes(tile.save_to_buffer()), a)
    assert_differ_only_in_ciphertexts(lambda: bytes(encoder.encode_encrypt(a).save_to_buffer()),
                                      lambda: bytes(encoder.encode_encrypt(b).save_to_buffer()))


WEIGHTS = [0.5, -1.25, 2.0, 0.75, -0.3]


@functools.lru_cache(maxsize=None)
def logistic_model():
    hp = ulv.PlainModelHyperParams()
    hp.logistic_regression_activation = ulv.LRActivation.SIGMOID_POLY_3
    plain = ulv.PlainModel.create(hp, [json.dumps({"coef_": [WEIGHTS], "intercept_": [0.1]}).encode()],
                                  ["weights.json"])
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(num_slots="512", multiplication_depth="8", fractional_part_precision="30",
                              integer_part_precision="10")
    doc["tile_layout"] = {"num_dims": "3", "t1": "16", "t2": "1", "t3": "32"}
    doc.update(mode_name="DEFAULT", base_chain_index="8", context_name="SEAL_CKKS")
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return he, model


def test_model_inputs_and_outputs_save_nothing_of_their_values():
    he, model = logistic_model()
    encoder = model.create_model_io_encoder()
    a, b = value_sets(3, (13, len(WEIGHTS)), 3.0)

    def inputs(x):
        data = ulv.EncryptedData(he)
        encoder.encode_encrypt(data, [x])
        return data

    assert_no_statistic(bytes(inputs(a).save_to_buffer()), a)
    assert_differ_only_in_ciphertexts(lambda: bytes(inputs(a).save_to_buffer()),
                                      lambda: bytes(inputs(b).save_to_buffer()))
    out = ulv.EncryptedData(he)
    model.predict(out, inputs(a))
    assert_no_statistic(bytes(out.save_to_buffer()), a @ np.array(WEIGHTS) + 0.1)


def test_statistics_data_saves_nothing_of_its_columns(tmp_path):
    he = seal_context(*PARAMS)
    rng = np.random.default_rng(4)
    columns = {"a": rng.uniform(20, 90, 37), "b": rng.uniform(-5, 5, 37)}

    def data(cols, name):
        path = tmp_path / name
        rows = ["a,b"] + [f"{float(x)!r},{float(y)!r}" for x, y in zip(cols["a"], cols["b"])]
        path.write_text("\n".join(rows) + "\n")
        d = ulv.AnalysisData(he)
        d.encode_encrypt(ulv.AnalysisDataPlain(str(path)))
        return bytes(d.save_to_buffer())

    saved = data(columns, "a.csv")
    for column in columns.values():
        assert_no_statistic(saved, column)
        centred = column - column.mean()
        assert not np.isclose(doubles_in(saved), float(np.sum(centred ** 2)), rtol=1e-9, atol=0).any()
    other = {"a": columns["a"][::-1] * 0.5, "b": columns["b"] + 1}
    assert_differ_only_in_ciphertexts(lambda: data(columns, "a.csv"), lambda: data(other, "b.csv"))


@examples(6, 60)
@given(seed=st.integers(0, 2 ** 16), scales=st.lists(st.floats(0.05, 4.0), min_size=2, max_size=2),
       precision=st.none() | st.integers(1, 40))
# The reproduction: the form ended 05000000 after features from U(0, 3), 09000000 after 0.7 times them.
@example(seed=2, scales=[1.0, 0.7], precision=None)
def test_a_linear_fit_estimator_saves_nothing_of_the_data_it_encrypted(seed, scales, precision):
    """The owner's estimator goes to the server: its saved form is the one it had before it encrypted any data,
    whatever the data (accepted or refused), and holds a precision only where the caller set one."""
    he = seal_context(512, 40, 40, 10)
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 3, (64, 2))
    y = (x @ [1.5, -2.0] + 0.5).reshape(-1, 1)
    est = ulv.LinearRegressionEstimator(he)
    if precision is not None:
        est.set_inverse_approximation_precision(precision)
    before = bytes(est.save_to_buffer())
    assert struct.unpack("<i", before[-4:])[0] == (0 if precision is None else precision)
    for scale in scales:
        try:
            est.encode_encrypt([scale * x, y])
        except ValueError:
            pass
        assert bytes(est.save_to_buffer()) == before


# The same decisions on two value sets: a server without the secret key, random steps, saves and loads between.
STEPS = ["square", "multiply", "add", "add_scalar", "multiply_scalar", "multiply_scalar_int", "sum0", "sum1",
         "clear_unknowns", "reduce_chain_index", "save_load", "rotate", "negate"]


@functools.lru_cache(maxsize=None)
def server_context():
    """The owner's context and a server's copy of it without the secret key."""
    owner = seal_context(512, 4, 40, 10)
    server = ulv.load_he_context(owner.save_to_buffer())
    return owner, server


def apply(server, t, step):
    if step == "square":
        t.square()
    elif step == "multiply":
        t.multiply(ulv.CTileTensor(t))
    elif step == "add":
        t.add(ulv.CTileTensor(t))
    elif step == "add_scalar":
        t.add_scalar(7.0)
    elif step == "multiply_scalar":
        t.multiply_scalar(0.25)
    elif step == "multiply_scalar_int":
        t.multiply_scalar(1000)
    elif step == "sum0":
        t.sum_over_dim(0)
    elif step == "sum1":
        t.sum_over_dim(1)
    elif step == "clear_unknowns":
        t.clear_unknowns()
    elif step == "reduce_chain_index":
        t.reduce_chain_index()
    elif step == "save_load":
        loaded = ulv.CTileTensor(server)
        loaded.load_from_buffer(t.save_to_buffer())
        return loaded
    elif step == "rotate":
        t.rotate_along_dim(0, 1)
    elif step == "negate":
        t.negate()
    return t


def outcome(server, t, step):
    try:
        return apply(server, t, step), "ok"
    except (ValueError, RuntimeError) as e:
        return t, type(e).__name__


@examples(10, 200)
@given(seed=st.integers(0, 2 ** 16), steps=st.lists(st.sampled_from(STEPS), min_size=1, max_size=6))
@example(seed=0, steps=["square", "square", "sum1", "square"])
@example(seed=1, steps=["multiply_scalar_int", "square", "save_load", "square"])
def test_a_server_decides_alike_on_any_two_value_sets(seed, steps):
    owner, server = server_context()
    enc = ulv.TTEncoder(owner)
    rng = np.random.default_rng(seed)
    small, large = rng.uniform(-0.5, 0.5, (8, 40)), rng.uniform(-1000, 1000, (8, 40))
    shape = ulv.TTShape([8, 64])
    tensors = []
    for x in (small, large):
        t = ulv.CTileTensor(server)
        t.load_from_buffer(enc.encode_encrypt(shape, x).save_to_buffer())
        tensors.append(t)
    for step in steps:
        results = [outcome(server, t, step) for t in tensors]
        assert results[0][1] == results[1][1], f"{step}: {results[0][1]} on one value set, {results[1][1]} on the other"
        tensors = [r[0] for r in results]
