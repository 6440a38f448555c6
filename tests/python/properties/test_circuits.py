"""Differential properties of the circuit road and of saved objects.

- A network predicted through its recorded circuit (every CPU scheduler, on one thread and on several) gives what
  the same network predicted directly gives, and what numpy gives, for every batch count up to the one the circuit
  was recorded for (the batch dim's tile size). More elements than that are refused before any work, leaving the
  output container empty; the direct road computes them.
- A network whose batch size is fixed by the model runs on exactly that count; any other count is refused on both
  roads before any work.
- Inputs above the chain index the model expects are lowered on a copy, on both roads; inputs of another context are
  refused on both.
- CTile, CTileTensor, EncryptedBatch, EncryptedData (in a stream and batch by batch in a storage) and the context
  itself decrypt after save and load to exactly what they decrypted to before.
- Containers refuse items and batches of another context, and are left as they were.

Precision: with the profile the optimiser compiles here (50 fractional and 10 integer bits, 512 slots) the encrypted
network's outputs measured within 1e-10 of numpy's; the properties allow 1e-6, and the two roads agree within the
same 1e-6.
"""
import functools
import json

import numpy as np
import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from onnx import TensorProto, helper, numpy_helper

import _pyulvarix_cppwrappers as ulv
from .conftest import seal_context

TOLERANCE = 1e-6
FEATURES, HIDDEN, OUTPUTS = 4, 3, 2
LAYOUT = [2, 32, 8]  # features along dim 0, samples along dim 2: 8 samples to a tile
CAPACITY = LAYOUT[2]
FIXED_BATCH = 3

RNG = np.random.default_rng(11)
W1 = RNG.uniform(-1, 1, (FEATURES, HIDDEN)).astype(np.float32)
B1 = RNG.uniform(-1, 1, HIDDEN).astype(np.float32)
W2 = RNG.uniform(-1, 1, (HIDDEN, OUTPUTS)).astype(np.float32)
B2 = RNG.uniform(-1, 1, OUTPUTS).astype(np.float32)

# (scheduling strategy, threads); None is the direct road.
ROADS = [("", 1), ("heft", 1), ("heft", 2), ("heft", 3), ("emb", 2), ("dev_pres", 2)]


def network_bytes(batch):
    """x [batch, 4] -> Gemm -> square -> Gemm -> y [batch, 2]."""
    nodes = [
        helper.make_node("Gemm", ["x", "w1", "b1"], ["h"], name="fc1"),
        helper.make_node("Mul", ["h", "h"], ["s"], name="square"),
        helper.make_node("Gemm", ["s", "w2", "b2"], ["y"], name="fc2"),
    ]
    inits = [numpy_helper.from_array(a, n) for a, n in ((W1, "w1"), (B1, "b1"), (W2, "w2"), (B2, "b2"))]
    graph = helper.make_graph(nodes, "net", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, FEATURES])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, OUTPUTS])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


def network_in_numpy(x):
    return ((x @ W1 + B1) ** 2) @ W2 + B2


@functools.lru_cache(maxsize=None)
def compiled(fixed, road, fixed_batch=FIXED_BATCH):
    """(model, its context, its io encoder) on SEAL_CKKS at the layout above; road None predicts directly."""
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = fixed
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [network_bytes(fixed_batch if fixed else "N")], ["model.onnx"])
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_tile_layout(ulv.TTShape(LAYOUT))
    if road is not None:
        req.set_circuit_optimization(True, *road)
    profile = ulv.HeModel.compile(plain, req)
    # Two levels more than the network needs, so that inputs can come above the chain index it expects.
    doc = json.loads(profile.to_string())
    doc["he_conf_req"]["multiplication_depth"] = str(int(doc["he_conf_req"]["multiplication_depth"]) + 2)
    profile.from_string(json.dumps(doc))
    he = ulv.HeModel.create_context(profile, allow_insecure=True)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return model, he, model.create_model_io_encoder()


def predict(fixed, road, x):
    model, he, encoder = compiled(fixed, road)
    data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    model.predict(res, data)
    return encoder.decrypt_decode_output(res)


def samples(n_min, n_max):
    values = st.floats(-1, 1, allow_nan=False, width=32) | st.sampled_from([-1.0, 0.0, 1.0])
    return st.integers(n_min, n_max).flatmap(
        lambda n: st.lists(values, min_size=n * FEATURES, max_size=n * FEATURES).map(
            lambda v: np.array(v).reshape(n, FEATURES)))


@given(road=st.sampled_from(ROADS), x=samples(1, CAPACITY))
@example(road=("heft", 2), x=np.full((CAPACITY, FEATURES), -1.0))
@example(road=("heft", 2), x=np.zeros((1, FEATURES)))
def test_the_circuit_road_gives_what_direct_execution_gives(road, x):
    expected = network_in_numpy(x)
    direct = predict(False, None, x)
    through_circuit = predict(False, road, x)
    assert through_circuit.shape == direct.shape == expected.shape
    np.testing.assert_allclose(direct, expected, atol=TOLERANCE)
    np.testing.assert_allclose(through_circuit, direct, atol=TOLERANCE)


@given(road=st.sampled_from([None] + ROADS), x=samples(1, CAPACITY))
def test_inputs_of_another_context_are_refused_on_both_roads(road, x):
    model, he, _ = compiled(False, road)
    other = ulv.HeContext.create("SEAL_CKKS", he.get_he_config_requirement())
    batch = ulv.EncryptedBatch(other)
    batch.add_item(fixed_layout_input(other, x, he.get_top_chain_index()))
    inputs, res = ulv.EncryptedData(other), ulv.EncryptedData(he)
    inputs.add_batch(batch)
    with pytest.raises(ValueError, match="^The objects belong to two different contexts"):
        model.predict(res, inputs)
    assert res.get_num_batches() == 0


@given(road=st.sampled_from([None] + ROADS), x=samples(1, CAPACITY), levels_above=st.integers(0, 2))
@example(road=("heft", 2), x=np.ones((CAPACITY, FEATURES)), levels_above=2)
def test_inputs_above_the_expected_chain_index_are_lowered_on_both_roads(road, x, levels_above):
    model, he, encoder = compiled(False, road)
    template = ulv.EncryptedData(he)
    encoder.encode_encrypt(template, [x])
    expected_ci = template.get_batch(0).get_item(0).get_chain_index()
    chain_index = min(expected_ci + levels_above, he.get_top_chain_index())
    item = fixed_layout_input(he, x, chain_index)
    batch = ulv.EncryptedBatch(he)
    batch.add_item(item)
    inputs, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    inputs.add_batch(batch)
    model.predict(res, inputs)
    assert item.get_chain_index() == chain_index  # the caller's tensor is not lowered in place
    np.testing.assert_allclose(encoder.decrypt_decode_output(res), network_in_numpy(x), atol=TOLERANCE)


@given(road=st.sampled_from(ROADS), x=samples(CAPACITY + 1, 2 * CAPACITY + 1))
def test_more_elements_than_recorded_are_predicted_batch_by_batch_on_every_road(road, x):
    # The circuit road refused inputs of more than one batch, which the regular road predicts batch by batch.
    np.testing.assert_allclose(predict(False, road, x), network_in_numpy(x), atol=TOLERANCE)


def fixed_layout_input(he, x, chain_index):
    """x encoded as the models lay out their input, with however many samples x has and at the given chain index:
    the tensor a user builds by hand around the model's encoder."""
    shape = ulv.TTShape(LAYOUT)
    shape = shape.get_with_duplicated_dim(1)
    shape.set_original_sizes([FEATURES, 1, len(x)])
    return ulv.TTEncoder(he).encode_encrypt(shape, x.T.reshape(FEATURES, 1, len(x)), chain_index=chain_index)


@given(road=st.sampled_from([None] + ROADS), n=st.sampled_from([1, FIXED_BATCH - 1, FIXED_BATCH, FIXED_BATCH + 1,
                                                                 CAPACITY]), data=st.data())
@example(road=("heft", 2), n=FIXED_BATCH - 1, data=None)  # 3 rows came back, one of them made up
@example(road=("heft", 2), n=FIXED_BATCH + 1, data=None)  # 3 rows came back, a sample dropped
def test_a_fixed_batch_model_runs_on_exactly_its_batch_size(road, n, data):
    x = np.linspace(-1, 1, n * FEATURES).reshape(n, FEATURES) if data is None else data.draw(samples(n, n))
    model, he, encoder = compiled(True, road)
    template = ulv.EncryptedData(he)
    encoder.encode_encrypt(template, [np.zeros((FIXED_BATCH, FEATURES))])
    item = template.get_batch(0).get_item(0)
    assert list(item.get_shape().get_original_sizes()) == [FEATURES, 1, FIXED_BATCH]
    batch = ulv.EncryptedBatch(he)
    batch.add_item(fixed_layout_input(he, x, item.get_chain_index()))
    inputs, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
    inputs.add_batch(batch)
    if n != FIXED_BATCH:
        # Refused before any work, on both roads alike; after a good batch too, which leaves the outputs empty.
        if road is None:
            inputs = ulv.EncryptedData(he)
            inputs.add_encrypted_data(template)
            inputs.add_batch(batch)
        with pytest.raises(ValueError, match=f"^NeuralNet takes batches of exactly {FIXED_BATCH} samples, the batch "
                           f"size its model fixes; input 0 holds {n} along its batch dimension$"):
            model.predict(res, inputs)
        assert res.get_num_batches() == 0
        return
    model.predict(res, inputs)
    np.testing.assert_allclose(encoder.decrypt_decode_output(res), network_in_numpy(x), atol=TOLERANCE)


def test_a_fixed_batch_wider_than_a_tile_is_refused_by_compile_and_by_init(capfd):
    # The circuit computes on one tile along the batch dim: a fixed batch of 10 over tiles of 8 was built, and then
    # every prediction was refused, its own batch size included. Init refuses it; compile, which gave that profile,
    # applies the same rule and finds none at the fixed layout, saying why.
    hp = ulv.PlainModelHyperParams()
    hp.model_specified_fixed_batch_size = True
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [network_bytes(CAPACITY + 2)], ["model.onnx"])
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_tile_layout(ulv.TTShape(LAYOUT))
    profile = ulv.HeModel.compile(plain, req)
    rule = ("Circuit optimization can be used only with number of elements not exceeding the batch size: the model's "
            f"batch of {CAPACITY + 2} elements spreads over 2 tiles of {CAPACITY} along dim 2")
    req.set_circuit_optimization(True, "heft", 2)
    capfd.readouterr()
    assert ulv.HeModel.compile(plain, req) is None
    assert rule in capfd.readouterr().out
    # The same layout with circuit optimization set by hand in the profile: init refuses it.
    doc = json.loads(profile.to_string())
    doc.update(circuit_optimization="true", circuit_scheduling_strategy="heft", circuit_num_threads="2")
    profile.from_string(json.dumps(doc))
    he = ulv.HeModel.create_context(profile, allow_insecure=True)
    with pytest.raises(RuntimeError, match="^Initializing NeuralNet with circuit optimization failed: " + rule):
        plain.get_empty_he_model(he).encode_encrypt(plain, profile)


# ---- saved objects ----

SLOTS = 1024


def context():
    return seal_context(SLOTS, 2, 40, 10)


@functools.lru_cache(maxsize=None)
def reloaded_context():
    """The context saved and loaded with its secret key: a second object of the same key set."""
    he = context()
    loaded = ulv.SealCkksContext()
    loaded.load_from_buffer(he.save_to_buffer())
    loaded.load_secret_key(he.save_secret_key())
    return loaded


@functools.lru_cache(maxsize=None)
def foreign_context():
    return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(SLOTS, 2, 40, 10))


SHAPES = [[2, 512], [4, 256], [1, 1024]]
# Inside what every chain index holds (at chain index 0, magnitudes below 256 at these parameters), edges included.
BOUND = 255.0
VALUES = st.floats(-BOUND, BOUND, allow_nan=False) | st.sampled_from([0.0, -BOUND, BOUND, 1e-9])


def tensors(shape):
    # A fill value and a few drawn elements: the whole range without a thousand draws an example.
    return hnp.arrays(np.float64, shape, elements=VALUES, fill=VALUES)


@given(data=st.data(), shape=st.sampled_from(SHAPES), chain_index=st.integers(0, 2))
def test_saved_tiles_and_tensors_decrypt_as_before(data, shape, chain_index):
    he = context()
    vals = data.draw(tensors(shape))
    enc, tenc = ulv.Encoder(he), ulv.TTEncoder(he)
    tile = enc.encode_encrypt(vals.ravel(), chain_index)
    before = enc.decrypt_decode_double(tile)
    np.testing.assert_allclose(before, vals.ravel(), atol=1e-6)
    for target in (he, reloaded_context()):
        loaded = ulv.CTile(target)
        loaded.load_from_buffer(tile.save_to_buffer())
        assert loaded.get_chain_index() == chain_index
        np.testing.assert_array_equal(ulv.Encoder(target).decrypt_decode_double(loaded), before)
    tensor = tenc.encode_encrypt(ulv.TTShape(shape), vals, chain_index=chain_index)
    before = tenc.decrypt_decode_double(tensor)
    for target in (he, reloaded_context()):
        loaded = ulv.CTileTensor(target)
        loaded.load_from_buffer(tensor.save_to_buffer())
        np.testing.assert_array_equal(ulv.TTEncoder(target).decrypt_decode_double(loaded), before)


class DictBuffers(dict):
    """A storage's buffers kept in a dictionary."""

    def get_buffer_for_read(self, name):
        return self[name]

    def on_buffer_write_open(self, name):
        pass

    def on_buffer_write_close(self, name, data):
        self[name] = data


@given(data=st.data(), num_batches=st.integers(0, 3), num_items=st.integers(0, 3))
@example(data=None, num_batches=0, num_items=0)
def test_saved_containers_decrypt_as_before(data, num_batches, num_items):
    he = context()
    tenc = ulv.TTEncoder(he)
    container = ulv.EncryptedData(he)
    expected = []
    for _ in range(num_batches):
        batch = ulv.EncryptedBatch(he)
        for _ in range(num_items):
            shape = SHAPES[0] if data is None else data.draw(st.sampled_from(SHAPES))
            vals = np.zeros(shape) if data is None else data.draw(tensors(shape))
            batch.add_item(tenc.encode_encrypt(ulv.TTShape(shape), vals))
        expected.append([tenc.decrypt_decode_double(batch.get_item(i)) for i in range(num_items)])
        container.add_batch(batch)
    # The same batches written one by one to a storage, then read back through it.
    buffers = DictBuffers()
    stored = ulv.EncryptedData(he)
    stored.attach_output_storage(ulv.PythonBackedStorage(buffers))
    stored.add_encrypted_data(container)
    stored.flush_to_storage()
    assert sorted(buffers) == sorted(["header", "metadata"] + [f"batch-{b}" for b in range(num_batches)])
    for target in (he, reloaded_context()):
        loaded = ulv.EncryptedData(target)
        loaded.load_from_buffer(container.save_to_buffer())
        from_storage = ulv.EncryptedData(target)
        from_storage.attach_input_storage(ulv.PythonBackedStorage(buffers))
        assert from_storage.get_num_batches() == num_batches
        for b in range(num_batches):
            assert from_storage.get_batch(b).save_to_buffer() == container.get_batch(b).save_to_buffer()
        assert loaded.get_num_batches() == num_batches
        for b, items in enumerate(expected):
            batch = loaded.get_batch(b)
            assert batch.get_num_items() == num_items
            for i, vals in enumerate(items):
                np.testing.assert_array_equal(ulv.TTEncoder(target).decrypt_decode_double(batch.get_item(i)), vals)
            again = ulv.EncryptedBatch(target)
            again.load_from_buffer(batch.save_to_buffer())
            assert again.save_to_buffer() == batch.save_to_buffer()


@given(num_items=st.integers(0, 2), owner=st.sampled_from(["foreign", "reloaded"]))
def test_containers_refuse_another_context_and_stay_as_they_were(num_items, owner):
    he = context()
    other = foreign_context() if owner == "foreign" else reloaded_context()
    tenc = ulv.TTEncoder(he)
    batch = ulv.EncryptedBatch(he)
    for i in range(num_items):
        batch.add_item(tenc.encode_encrypt(ulv.TTShape(SHAPES[0]), np.full(SHAPES[0], float(i))))
    container = ulv.EncryptedData(he)
    container.add_batch(batch)
    batch_bytes, container_bytes = batch.save_to_buffer(), container.save_to_buffer()
    item = ulv.TTEncoder(other).encode_encrypt(ulv.TTShape(SHAPES[0]), np.ones(SHAPES[0]))
    other_batch = ulv.EncryptedBatch(other)
    other_batch.add_item(item)
    other_data = ulv.EncryptedData(other)
    other_data.add_batch(other_batch)
    adds = [lambda: batch.add_item(item), lambda: container.add_batch(other_batch),
            lambda: container.add_encrypted_data(other_data)]
    if owner == "reloaded":
        # The same key set: its items are the container's own, and saved together they load in either context.
        for add in adds:
            add()
        assert batch.get_num_items() == num_items + 1 and container.get_num_batches() == 3
        loaded = ulv.EncryptedData(other)
        loaded.load_from_buffer(container.save_to_buffer())
        np.testing.assert_allclose(ulv.TTEncoder(other).decrypt_decode_double(loaded.get_batch(2).get_item(0)),
                                   np.ones(SHAPES[0]), atol=1e-6)
        return
    for add in adds:
        with pytest.raises(ValueError, match="^The objects belong to two different contexts"):
            add()
    assert batch.save_to_buffer() == batch_bytes and container.save_to_buffer() == container_bytes
    # And what stayed still loads in its own context.
    loaded = ulv.EncryptedData(he)
    loaded.load_from_buffer(container_bytes)
    assert loaded.get_num_batches() == 1 and loaded.get_batch(0).get_num_items() == num_items


@pytest.mark.parametrize("road, message", [
    # GPU workers on a CPU-only context: heft failed after recording on a missing GPU timing, the others ran.
    *[((strategy, 2, -1, 1), "The profile asks for 1 GPU workers, and the model's context runs on CPU only: give 0 "
                             "GPU workers$") for strategy in ("heft", "emb")],
])
def test_a_scheduler_given_workers_it_cannot_use_says_which_it_needs(road, message):
    with pytest.raises(RuntimeError, match="^Initializing NeuralNet with circuit optimization failed: " + message):
        compiled(False, road)


@pytest.mark.parametrize("road, message", [
    # Each was accepted by the requirements and the compile, and refused only when the model was encrypted.
    (("mtiles_on_cpu", 2), "^The mtiles_on_cpu scheduler builds tiles on CPU threads for one GPU: it needs exactly one "
                           "GPU worker and at least one CPU thread, and gpu_workers is 0 and num_threads 2$"),
    *[((strategy, 0), "^num_threads and gpu_workers are 0: a circuit runs on CPU threads and GPU workers, and needs "
                      r"at least one \(-1 threads takes one per CPU\)$") for strategy in ("", "heft", "emb", "dev_pres")],
    (("gpu_mem", 2), "^The gpu_mem scheduler keeps the circuit's tiles in GPU memory: it needs GPU workers, and "
                     "gpu_workers is 0$"),
    *[((name, 2), f'^scheduling_strategy "{name}" is not a circuit scheduler: give one of heft, emb, dev_pres, '
                  'gpu_mem, mtiles_on_cpu, or "" for the default one$') for name in ("hfet", "HEFT", " heft")],
])
def test_circuit_settings_that_cannot_run_are_refused_where_they_are_set(road, message):
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_tile_layout(ulv.TTShape(LAYOUT))
    req.set_circuit_optimization(True, "heft", 2)
    with pytest.raises(ValueError, match=message):
        req.set_circuit_optimization(True, *road)
    # Refused, the requirements keep the setting they had.
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [network_bytes("N")], ["model.onnx"])
    doc = json.loads(ulv.HeModel.compile(plain, req).to_string())
    assert (doc["circuit_optimization"], doc["circuit_scheduling_strategy"], doc["circuit_num_threads"]) == \
        ("true", "heft", "2")


@pytest.mark.parametrize("memory_limit, gpu_memory_limit", [
    (4_000_000_000, -1),  # past the 32-bit range: a machine's memory is counted in gigabytes
    (1 << 20, 5 << 32),
    ((1 << 63) - 1, (1 << 63) - 1),
])
def test_circuit_memory_limits_reach_the_profile_whole(memory_limit, gpu_memory_limit):
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_tile_layout(ulv.TTShape(LAYOUT))
    req.set_circuit_optimization(True, "heft", 2, memory_limit, 0, gpu_memory_limit)
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [network_bytes("N")], ["model.onnx"])
    profile = ulv.HeModel.compile(plain, req)
    doc = json.loads(profile.to_string())
    assert (doc["circuit_memory_limit"], doc["circuit_gpu_memory_limit"]) == (str(memory_limit), str(gpu_memory_limit))
    read = ulv.HeProfile()
    read.from_string(profile.to_string())
    assert read.to_string() == profile.to_string()


def test_a_profile_naming_an_unknown_scheduler_is_refused_when_read():
    doc = json.loads(ulv.HeProfile().to_string())
    doc.update(circuit_optimization="true", circuit_scheduling_strategy="hfet")
    with pytest.raises(ValueError, match='^Loading HE profile from string failed: The profile\'s '
                                         'circuit_scheduling_strategy "hfet" is not a circuit '
                                         'scheduler: give one of heft'):
        ulv.HeProfile().from_string(json.dumps(doc))


@pytest.mark.parametrize("field, value, message", [
    ("circuit_num_threads", "100000", "circuit_num_threads 100000 is out of range: a circuit runs on at most 1024 "
                                      "threads"),
    ("circuit_gpu_workers", "-3", "circuit_gpu_workers -3 is negative"),
    # Taken as one thread per CPU, as only -1 is.
    ("circuit_num_threads", "-2", "circuit_num_threads -2 is out of range: give a count of threads, or -1 for one "
                                  "per CPU$"),
])
def test_a_saved_profile_is_held_to_the_worker_limits_of_the_requirements(field, value, message):
    # A profile read back from its text skips set_circuit_optimization's checks: tens of thousands of threads were
    # started before the system refused one. The text is refused as it is read.
    hp = ulv.PlainModelHyperParams()
    plain = ulv.NeuralNetPlain()
    plain.init(hp, [network_bytes("N")], ["model.onnx"])
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_fixed_tile_layout(ulv.TTShape(LAYOUT))
    req.set_circuit_optimization(True, "heft", 2)
    doc = json.loads(ulv.HeModel.compile(plain, req).to_string())
    doc[field] = value
    profile = ulv.HeProfile()
    with pytest.raises(ValueError, match="^Loading HE profile from string failed: The profile's " + message):
        profile.from_string(json.dumps(doc))
