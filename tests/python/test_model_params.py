"""Hyper-parameters, profiles and run requirements: defaults, JSON and byte round trips, and errors."""
import json
import math
import re

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv


def test_hyper_params_defaults_and_fit_view():
    hp = ulv.PlainModelHyperParams()
    assert hp.fit_hyper_params.fit_batch_size is None
    assert hp.logistic_regression_activation == ulv.LRActivation.SIGMOID_POLY_9
    assert hp.linear_regression_distribution_x == ulv.LRDistribution.LR_UNIFORM_DISTRIBUTION
    assert math.isnan(hp.mu) and hp.phi == [] and hp.feature_ranges == []
    fit = hp.fit_hyper_params
    del hp
    # The view keeps its owning record alive.
    fit.learning_rate = 0.5
    fit.fit_batch_size = 16
    assert (fit.learning_rate, fit.fit_batch_size) == (0.5, 16)


def test_assigning_fit_hyper_params_copies():
    a, b = ulv.PlainModelHyperParams(), ulv.PlainModelHyperParams()
    a.fit_hyper_params.number_of_epochs = 3
    b.fit_hyper_params = a.fit_hyper_params
    a.fit_hyper_params.number_of_epochs = 7
    assert b.fit_hyper_params.number_of_epochs == 3
    with pytest.raises(TypeError):
        ulv.FitHyperParams()


DOC = {
    "verbose": True,
    "trainable": True,
    "numberOfFeatures": 6,
    "logisticRegressionActivation": "sigmoid_poly_3_approximation",
    "fitBatchSize": 32,
    "learningRate": 0.25,
    "phi": [0.5, -0.25],
    "featureRanges": [[0, 1], [-2, 2]],
}
EXPECTED = {
    "verbose": True,
    "trainable": True,
    "number_of_features": 6,
    "logistic_regression_activation": ulv.LRActivation.SIGMOID_POLY_3,
    "phi": [0.5, -0.25],
    "feature_ranges": [(0.0, 1.0), (-2.0, 2.0)],
}


@pytest.mark.parametrize("source", ["file", "bytes"])
def test_hyper_params_load_json(source, tmp_path):
    hp = ulv.PlainModelHyperParams()
    text = json.dumps(DOC)
    if source == "file":
        path = tmp_path / "hp.json"
        path.write_text(text)
        hp.load(str(path))
    else:
        hp.load_from_buffer(text.encode())
    for name, value in EXPECTED.items():
        assert getattr(hp, name) == value, name
    assert hp.fit_hyper_params.fit_batch_size == 32
    assert hp.fit_hyper_params.learning_rate == 0.25
    assert hp.num_centers == -1  # keys absent from the document keep their values


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda hp: hp.load_from_buffer(json.dumps(DOC).encode()[:20]), RuntimeError),
        (lambda hp: hp.load_from_buffer(b"\x00\xff\x13garbage"), RuntimeError),
        (lambda hp: hp.load_from_buffer('{"verbose": true}'), TypeError),
        (lambda hp: hp.load("/nonexistent/hp.json"), FileNotFoundError),
        (lambda hp: setattr(hp, "number_of_features", 1.5), TypeError),
        (lambda hp: setattr(hp, "feature_ranges", [(1, 2, 3)]), TypeError),
        (lambda hp: setattr(hp, "logistic_regression_activation", 2), TypeError),
    ],
    ids=["truncated", "foreign", "str", "missing-file", "float-for-int", "triple-range", "int-for-enum"],
)
def test_hyper_params_errors(call, error):
    with pytest.raises(error):
        call(ulv.PlainModelHyperParams())


def mockup_profile(num_slots=32, depth=20, layout=(4, 1, 8), mode="DEFAULT", encrypted=True):
    """A profile that names the mockup context, written as the profile's own JSON text."""
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(
        num_slots=str(num_slots),
        multiplication_depth=str(depth),
        fractional_part_precision="40",
        integer_part_precision="20",
    )
    doc["tile_layout"] = {"num_dims": str(len(layout)), **{f"t{i + 1}": str(t) for i, t in enumerate(layout)}}
    doc["mode_name"] = mode
    doc["base_chain_index"] = str(depth)
    doc["model_encrypted"] = "true" if encrypted else "false"
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure_mockup()
    return profile


def test_profile_round_trip_and_getters():
    profile = mockup_profile()
    text = profile.to_string()
    copy = ulv.HeProfile()
    copy.from_string(text)
    assert copy.to_string() == text
    assert copy.get_context_name() == profile.get_context_name() != ""
    assert list(copy.get_tile_layout().get_tile_sizes()) == [4, 1, 8]
    assert copy.get_he_config_requirement().security_level == 0
    assert copy.get_he_config_requirement().num_slots == 32
    assert copy.get_optimal_batch_size() == -1 and copy.get_is_model_encrypted()
    # The requirement is a view into the profile.
    req = copy.get_he_config_requirement()
    req.num_slots = 64
    assert json.loads(copy.to_string())["he_conf_req"]["num_slots"] == "64"


@pytest.mark.parametrize("text", ["", "{}", '{"he_conf_req": 5}', ulv.HeProfile().to_string()[:40]])
def test_profile_from_bad_string(text):
    with pytest.raises(RuntimeError, match="^Loading HE profile from string failed") as info:
        ulv.HeProfile().from_string(text)
    # The error that stopped the read is attached, not only quoted.
    cause = info.value.__cause__
    assert cause is not None and str(cause) and str(cause) in str(info.value)


SETTINGS_WITHOUT_MEANING = [
    # (setting, value, the setting the refusal names); a memory limit is -1 (none) or 1 MiB or more.
    ("memory_limit", 0, "memory_limit"),
    ("memory_limit", -7, "memory_limit"),
    ("memory_limit", 1000, "memory_limit"),
    ("gpu_memory_limit", -5_000_000_000, "gpu_memory_limit"),
    ("gpu_memory_limit", -2, "gpu_memory_limit"),
    ("circuit_memory_limit", 0, "circuit_memory_limit"),
    ("circuit_memory_limit", -5, "circuit_memory_limit"),
    ("circuit_memory_limit", 1000, "circuit_memory_limit"),
    ("circuit_gpu_memory_limit", (1 << 20) - 1, "circuit_gpu_memory_limit"),
    # A measure is -1 (not measured) or 0 and more.
    ("measures.context_memory", -5, "measures.context_memory"),
    ("measures.in_flight_memory", -2, "measures.in_flight_memory"),
    ("measures.bootstraps", -3, "measures.bootstraps"),
    ("measures.predict_cpu_time", -100, "measures.predict_cpu_time"),
    ("measures.throughput", -0.5, "measures.throughput"),
]


@pytest.mark.parametrize("setting, value, named", SETTINGS_WITHOUT_MEANING)
def test_settings_without_meaning_are_refused_where_set_or_read(setting, value, named):
    if "." not in setting and not setting.startswith("circuit_"):
        req = ulv.HeRunRequirements()
        before = repr(req)
        with pytest.raises(ValueError, match=rf"^{named} is {value} bytes: a circuit's memory limit is at least "
                                             r"1048576 bytes \(1 MiB\), or -1 for none$"):
            req.set_circuit_optimization(True, "heft", 2, **{setting: value})
        assert repr(req) == before
        req.set_circuit_optimization(True, "heft", 2, **{setting: 1 << 20})
        return
    doc = json.loads(mockup_profile().to_string())
    section, _, key = setting.rpartition(".")
    (doc[section] if section else doc)[key] = str(value)
    profile = mockup_profile()
    before = profile.to_string()
    with pytest.raises(ValueError, match=rf"^Loading HE profile from string failed: The profile's {re.escape(named)} "
                                         rf"is {value}"):
        profile.from_string(json.dumps(doc))
    assert profile.to_string() == before
    # The edge of what is taken reads: -1 for none, or the least meaningful value.
    (doc[section] if section else doc)[key] = "-1"
    profile.from_string(json.dumps(doc))
    (doc[section] if section else doc)[key] = str(1 << 20 if "memory_limit" in key else 0)
    profile.from_string(json.dumps(doc))


@pytest.mark.parametrize("edits, message", [
    (dict(circuit_num_threads="-2"), r"circuit_num_threads -2 is out of range: give a count of threads, or -1"),
    (dict(circuit_num_threads="1025"), r"circuit_num_threads 1025 is out of range: a circuit runs on at most 1024"),
    (dict(circuit_gpu_workers="-1"), r"circuit_gpu_workers -1 is negative"),
    (dict(circuit_optimization="true", circuit_num_threads="0"),
     r"circuit_num_threads and circuit_gpu_workers are 0: a circuit needs at least one CPU thread or GPU worker"),
    (dict(circuit_optimization="true", circuit_scheduling_strategy="gpu_mem"),
     r"circuit_scheduling_strategy gpu_mem keeps the circuit's tiles in GPU memory: it needs GPU workers"),
    (dict(circuit_optimization="true", circuit_scheduling_strategy="mtiles_on_cpu"),
     r"circuit_scheduling_strategy mtiles_on_cpu .* needs circuit_gpu_workers 1 and a CPU thread, and "
     r"circuit_gpu_workers is 0 and circuit_num_threads -1"),
    (dict(circuit_optimization="true", circuit_scheduling_strategy="mtiles_on_cpu", circuit_gpu_workers="1",
          circuit_num_threads="0"), r"circuit_scheduling_strategy mtiles_on_cpu .* circuit_num_threads 0$"),
    (dict(tile_layout={"num_dims": "-1"}), r"tile_layout.num_dims -1 is negative"),
    *[(dict(security_level=str(level)), rf"security_level {level} is not a level a context is built at: give 128 "
                                        r"to 256 bits, or 0") for level in (-1, 1, 80, 127, 257, 1024)],
    # Loaded, it made a context that the model then refused as not matching the profile.
    (dict(bootstrappable="true"), r"bootstrap_config is absent \(he_conf_req.bootstrap_config.exists is false\) "
                                  r"while its he_conf_req is bootstrappable: .* Compile the model again, or set "
                                  r"bootstrappable false"),
])
def test_profile_text_with_settings_the_setters_refuse_is_refused_naming_the_field(edits, message):
    doc = json.loads(mockup_profile().to_string())
    for key, value in edits.items():
        (doc["he_conf_req"] if key in ("security_level", "bootstrappable") else doc)[key] = value
    profile = mockup_profile()
    before = profile.to_string()
    with pytest.raises(ValueError, match=r"^Loading HE profile from string failed: The profile's " + message):
        profile.from_string(json.dumps(doc))
    assert profile.to_string() == before


@pytest.mark.parametrize("edits", [
    # What the setters take reads back: threads -1 or 0 with a GPU worker, mtiles_on_cpu with one GPU and threads,
    # circuit settings unused while the optimisation is off, and each supported security level.
    dict(circuit_optimization="true", circuit_num_threads="0", circuit_gpu_workers="2",
         circuit_scheduling_strategy="gpu_mem"),
    dict(circuit_optimization="true", circuit_scheduling_strategy="mtiles_on_cpu", circuit_gpu_workers="1"),
    dict(circuit_num_threads="0", circuit_scheduling_strategy="gpu_mem"),
    *[dict(security_level=str(level)) for level in (0, 128, 192, 256)],
])
def test_profile_text_with_settings_the_setters_take_reads(edits):
    doc = json.loads(mockup_profile().to_string())
    for key, value in edits.items():
        (doc["he_conf_req"] if key in ("security_level", "bootstrappable") else doc)[key] = value
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    assert json.loads(profile.to_string()) == doc


def test_profile_to_string_takes_no_verbosity():
    with pytest.raises(TypeError):
        ulv.HeProfile().to_string(ulv.VERBOSITY_LOW)


def test_optimization_target_enum():
    assert ulv.OptimizationTarget.CLIENT_SIDE_CPU_PER_SAMPLE.value == 1
    assert int(ulv.OptimizationTarget.END_TO_END_LATENCY_PER_SAMPLE) == 2
    assert not hasattr(ulv, "SERVER_SIDE_CPU_PER_SAMPLE")


def test_lr_enums():
    assert ulv.LRActivation.DEFAULT == ulv.LRActivation.SIGMOID_POLY_9
    members = [("SIGMOID_POLY_3", 0), ("SIGMOID_POLY_7", 1), ("SIGMOID_POLY_9", 2), ("SIGN", 3), ("NONE", 4)]
    for name, value in members:
        member = getattr(ulv.LRActivation, name)
        assert member == value and value == member and not member != value
        assert member != value + 1 and ulv.LRActivation(value) == member
        assert hash(member) == hash(value)
    assert ulv.LRActivation.SIGN != ulv.LRActivation.NONE and ulv.LRActivation.SIGN != "SIGN"
    with pytest.raises(TypeError):
        ulv.LRActivation(-1)
    assert ulv.LRActivation.DEFAULT.name == "SIGMOID_POLY_9"
    assert list(ulv.LRActivation.__members__)[-1] == "DEFAULT"
    assert list(ulv.LRDistribution.__members__) == [
        "LR_NORMAL_DISTRIBUTION",
        "LR_UNIFORM_DISTRIBUTION",
        "LR_UNKNOWN_DISTRIBUTION",
    ]


def test_run_requirements_setters_and_repr():
    req = ulv.HeRunRequirements()
    req.set_optimization_target(ulv.OptimizationTarget.CLIENT_SIDE_CPU_PER_SAMPLE)
    req.optimize_for_batch_size(16)
    req.set_fractional_part_precision(40)
    req.set_circuit_optimization(True)
    req.set_lazy_mode(ulv.LazyMode.LAZY_ENCODING)
    req.set_optimized_device(ulv.DEVICE_CPU)
    req.set_max_model_memory(1 << 30)
    req.set_he_context_options([ulv.MockupContext()])
    assert req.get_optimized_device() == ulv.DEVICE_CPU
    text = repr(req)
    assert text.startswith("*** Effective HE run requirements: ***")
    assert "16" in text


def no_fixed_then_batch(req):
    req.set_no_fixed_batch_size()
    req.optimize_for_batch_size(4)


def batch_then_no_fixed(req):
    req.optimize_for_batch_size(4)
    req.set_no_fixed_batch_size()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (no_fixed_then_batch, ValueError, "Cannot optimize for a specific batch size"),
        (batch_then_no_fixed, ValueError, 'Cannot set "no fixed batch size" mode'),
        (lambda r: r.set_security_level(64), ValueError, "below 128 is not allowed"),
        (lambda r: r.set_lazy_mode(ulv.LazyMode.LAZY_LOADING), RuntimeError, "requires specifying a directory"),
        (lambda r: r.set_fixed_num_slots(12), ValueError,
         "^fixed_num_slots is 12: the number of slots must be a power of 2 from 1 to 65536"),
        (lambda r: r.set_fixed_num_slots(-4), ValueError, "^fixed_num_slots is -4: "),
        (lambda r: r.set_fixed_num_slots(0), ValueError, "^fixed_num_slots is 0: "),
        # Taken, and refused only when a compile had built the model.
        (lambda r: r.optimize_for_batch_size(-7), ValueError, "^batch_size is -7: a batch holds at least one sample"),
        (lambda r: r.optimize_for_batch_size(0), ValueError, "^batch_size is 0: "),
        (lambda r: r.set_system_spec(0, 1, 1, 1), ValueError, "^client_parallelization_speedup is 0: a speed-up must"),
        (lambda r: r.set_system_spec(1, -2.5, 1, 1), ValueError, "^server_parallelization_speedup is -2.5: "),
        (lambda r: r.set_system_spec(1, 1, -3, 1), ValueError, "^client_upload_speed is -3: an upload speed must be"),
        (lambda r: r.set_system_spec(1, 1, 1, 0), ValueError, "^server_upload_speed is 0: "),
        (lambda r: r.set_max_model_memory(0), ValueError, "^max_model_memory is 0: a limit must be positive"),
        (lambda r: r.set_max_inference_cpu_time(-5), ValueError, "^max_inference_cpu_time is -5: "),
        (lambda r: r.set_he_context_options([]), ValueError, "No HE context options were given"),
        (lambda r: r.set_he_context_options(["NO_SUCH_CONTEXT"]), RuntimeError, "No registered HE context"),
        (lambda r: r.set_he_context_options("SEAL_CKKS"), TypeError, None),
        (lambda r: r.set_he_context_options(he_context_options=["SEAL_CKKS"]), TypeError, None),
        *[(lambda r, b=bits: r.set_aes_key_size(b), ValueError, f"^aes_key_size is {bits}: AES keys are 128, 192 or 256")
          for bits in (-1, 0, 100, 127, 512, 2**34, 2**40)],
        (lambda r: r.set_security_level(2**40), TypeError, None),
        (lambda r: r.set_explicit_he_config_requirement(ulv.HeConfigRequirement.insecure(8, 2)), RuntimeError, None),
        (lambda r: r.set_explicit_he_config_requirement(ulv.HeConfigRequirement.insecure(8, -1, 40, 10)), ValueError,
         "^multiplication_depth is -1: it cannot be negative$"),
    ],
)
def test_run_requirements_errors(call, error, message):
    with pytest.raises(error, match=message):
        call(ulv.HeRunRequirements())


@pytest.mark.parametrize("call", [
    lambda r, b: r.set_max_inference_memory(b),
    lambda r, b: r.set_max_model_memory(b),
    lambda r, b: r.set_max_predict_cpu_time(b),
    lambda r, b: r.optimize_for_batch_size(b),
    lambda r, b: r.set_fixed_num_slots(b),
    lambda r, b: r.set_security_level(b),
    lambda r, b: r.set_integer_part_precision(b),
    lambda r, b: r.set_fractional_part_precision(b, True),
    lambda r, b: r.set_circuit_optimization(True, "", b),
    lambda r, b: r.set_circuit_optimization(True, "", 2, b),
    lambda r, b: r.set_system_spec(1.0, 1.0, b, 1),
    lambda r, b: r.set_aes_key_size(b),
])
def test_run_requirements_integer_settings_refuse_booleans(call):
    # set_max_inference_memory(True) was taken as a limit of one byte, and no profile met it.
    req = ulv.HeRunRequirements()
    before = repr(req)
    for flag in (True, False, np.True_):
        with pytest.raises(TypeError):
            call(req, flag)
    assert repr(req) == before
    # Integers, numpy ones included, are still taken.
    req.set_max_inference_memory(np.int64(1 << 32))
    req.optimize_for_batch_size(np.int32(8))
    assert "4294967296" in repr(req) and "Batch size: 8" in repr(req)


def test_run_requirements_keep_context_options():
    import gc
    import weakref

    he = ulv.MockupContext()
    ref = weakref.ref(he)
    req = ulv.HeRunRequirements()
    req.set_he_context_options([he])
    del he
    gc.collect()
    assert ref() is not None
    del req
    gc.collect()
    assert ref() is None
