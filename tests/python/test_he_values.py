"""Value types of the context layer: BootstrapConfig, DeviceType, HeTraits, PublicFunctions, HeConfigRequirement."""
import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv


def test_bootstrap_config_defaults_and_no_saveable_base():
    bc = ulv.BootstrapConfig()
    assert (bc.support_complex_data, bc.duplicate_real_input, bc.target_chain_index) == (False, False, -1)
    assert bc.verbose == ulv.VERBOSITY_NONE
    assert (bc.store_enc_matrices, bc.load_enc_matrices) == (True, True)
    assert not issubclass(ulv.BootstrapConfig, ulv.Printable)
    assert not hasattr(bc, "save_to_buffer")


@pytest.mark.parametrize(
    "name, value",
    [("target_chain_index", 2**31), ("target_chain_index", 1.0), ("verbose", 1), ("support_complex_data", "yes")],
)
def test_bootstrap_config_refuses_values(name, value):
    bc = ulv.BootstrapConfig()
    before = getattr(bc, name)
    with pytest.raises(TypeError):
        setattr(bc, name, value)
    assert getattr(bc, name) == before


def test_bootstrap_config_verbose_view_keeps_config_alive():
    bc = ulv.BootstrapConfig()
    bc.verbose = ulv.VERBOSITY_DETAILED
    v = bc.verbose
    del bc
    assert v == ulv.VERBOSITY_DETAILED


def test_device_type():
    assert ulv.DEVICE_GPU is ulv.DeviceType.DEVICE_GPU
    assert int(ulv.DeviceType.DEVICE_GPU) == 1 and ulv.DeviceType.DEVICE_CPU == 0
    assert ulv.DeviceType(7).value == 7


def test_traits_have_no_constructor():
    with pytest.raises(TypeError, match="^HeTraits cannot be constructed directly"):
        ulv.HeTraits()


MOCKUP_TRUE_TRAITS = {"supports_bootstrap_utils", "supports_explicit_chain_indices", "supports_complex_numbers"}
TRAIT_NAMES = [
    "supports_bootstrap_utils", "supports_bootstrapping", "supports_explicit_rescale",
    "automatically_manages_chain_indices", "arithmetic_requires_default_scale", "defers_rescale",
    "supports_explicit_chain_indices", "supports_complex_numbers", "supports_bitwise_operations",
    "is_modular_arithmetic", "supports_scaled_encoding", "is_debug_empty", "supports_decrypt_added_noise",
    "supports_sec_key_seed", "supports_gpu", "has_gpu_measures", "supports_handle_transparent_ciphertexts",
]


def test_mockup_traits_are_a_detached_copy():
    he = ulv.MockupContext()
    t = he.get_traits()
    assert {n for n in TRAIT_NAMES if getattr(t, n)} == MOCKUP_TRUE_TRAITS
    assert t.arithmetic_modulus == 0
    t.supports_gpu = True
    assert he.get_traits().supports_gpu is False


@pytest.mark.parametrize("value, ok", [(0, True), (65537, True), (2**64 - 1, True), (-1, False), (2**64, False),
                                        (3.0, False)])
def test_arithmetic_modulus_is_unsigned_64_bit(value, ok):
    t = ulv.MockupContext().get_traits()
    if ok:
        t.arithmetic_modulus = value
        assert t.arithmetic_modulus == value
    else:
        with pytest.raises(TypeError):
            t.arithmetic_modulus = value


def test_public_functions_defaults_and_clear():
    pf = ulv.PublicFunctions()
    assert (pf.encrypt, pf.relinearize) == (True, True)
    assert (pf.rotate, pf.conjugate) == (ulv.RotationSetType.DEFAULT_ROTATIONS, ulv.ConjugationSupport.DEFAULT)
    steps = pf.get_rotation_steps()
    assert steps.dtype == np.int32 and steps.shape == (0,)
    pf.clear()
    assert (pf.encrypt, pf.relinearize) == (False, False)
    assert (pf.rotate, pf.conjugate) == (ulv.RotationSetType.NO_ROTATIONS, ulv.ConjugationSupport.FALSE)
    assert isinstance(pf, ulv.SaveableBasic)


@pytest.mark.parametrize(
    "steps, expected",
    [
        ([1, -1, 4], [1, -1, 4]),
        (np.array([[1, 2], [3, 4]]), [1, 2, 3, 4]),
        (np.array([1.9, -1.9]), [1, -1]),
        (np.arange(6, dtype=np.int32)[::2], [0, 2, 4]),
        (np.array(7), [7]),
        ([], []),
    ],
)
def test_rotation_steps_conversions(steps, expected):
    pf = ulv.PublicFunctions()
    pf.set_rotation_steps([9, 9, 9])
    pf.set_rotation_steps(steps)
    got = pf.get_rotation_steps()
    assert got.dtype == np.int32 and got.tolist() == expected
    got[:] = 0
    assert pf.get_rotation_steps().tolist() == expected


def test_rotation_steps_refuse_none():
    with pytest.raises(TypeError):
        ulv.PublicFunctions().set_rotation_steps(None)


def test_public_functions_enums():
    pf = ulv.PublicFunctions()
    with pytest.raises(TypeError):
        pf.rotate = 2
    earlier, earlier_conjugate = pf.rotate, pf.conjugate
    pf.rotate = ulv.RotationSetType(2)
    assert pf.rotate == ulv.RotationSetType.CUSTOM_ROTATIONS == 2
    # A value read from a field is a view of it: it shows later writes and keeps its object alive.
    assert isinstance(earlier, ulv.RotationSetType) and earlier == ulv.RotationSetType.CUSTOM_ROTATIONS
    pf.conjugate = ulv.ConjugationSupport.TRUE
    del pf
    assert earlier_conjugate == ulv.ConjugationSupport.TRUE
    assert int(ulv.ConjugationSupport.TRUE) == 2
    assert not hasattr(ulv, "NO_ROTATIONS") and not hasattr(ulv, "FALSE")


def test_public_functions_save_and_load_through_bytes():
    pf = ulv.PublicFunctions()
    pf.rotate = ulv.RotationSetType.CUSTOM_ROTATIONS
    pf.set_rotation_steps([3, -5])
    back = ulv.PublicFunctions()
    back.load_from_buffer(pf.save_to_buffer())
    assert back.rotate == ulv.RotationSetType.CUSTOM_ROTATIONS
    assert back.get_rotation_steps().tolist() == [3, -5]


def test_requirement_construction():
    req = ulv.HeConfigRequirement(1024, 2, 40, 10)
    assert (req.num_slots, req.multiplication_depth, req.fractional_part_precision, req.integer_part_precision) == (
        1024, 2, 40, 10)
    assert (req.security_level, req.bootstrappable, req.automatic_bootstrapping) == (128, False, False)
    for level in (129, 192, 256):
        assert ulv.HeConfigRequirement(1024, 2, 40, 10, security_level=level).security_level == level
    ins = ulv.HeConfigRequirement.insecure(1024, 2)
    assert (ins.fractional_part_precision, ins.integer_part_precision, ins.security_level) == (-1, -1, 0)
    req.security_level = 0
    assert req.security_level == 0
    assert "1024" in repr(ulv.HeConfigRequirement(1024, 2, 40, 10))


def test_security_level_setter_applies_the_constructor_rule():
    req = ulv.HeConfigRequirement(1024, 2, 40, 10)
    # A context would round these up to 128 and name a level it does not have.
    for level in (100, 127, 1, -5):
        with pytest.raises(ValueError, match=r"^securityLevel >= 128: .* or 0 for an insecure requirement, not "
                                             + str(level) + ";"):
            req.security_level = level
        assert req.security_level == 128
    for level in (0, 256, 129, 128):
        req.security_level = level
        assert req.security_level == level
    ins = ulv.HeConfigRequirement.insecure(1024, 2, 30, 10)
    with pytest.raises(ValueError):
        ins.security_level = 100
    assert ins.security_level == 0
    assert ":raises ValueError:" in ulv.HeConfigRequirement.security_level.__doc__


NEGATIVE_COUNTS = [("num_slots", 0, -4), ("multiplication_depth", 1, -3), ("multiplication_depth", 1, -1),
                   ("fractional_part_precision", 2, -2), ("integer_part_precision", 3, -7)]


def refused_by_constructors_and_setter(name, position, value, why):
    """Both constructors and the setter refuse the value (ValueError "<name> is <value>: <why>"), the setter leaving
    the requirement as it was, which is returned."""
    args = [1024, 2, 40, 10]
    args[position] = value
    message = f"^{name} is {value}: {why}"
    for make in (ulv.HeConfigRequirement, ulv.HeConfigRequirement.insecure):
        with pytest.raises(ValueError, match=message):
            make(*args)
    req = ulv.HeConfigRequirement.insecure(1024, 2, 40, 10)
    with pytest.raises(ValueError, match=message):
        setattr(req, name, value)
    assert (req.num_slots, req.multiplication_depth, req.fractional_part_precision, req.integer_part_precision) == (
        1024, 2, 40, 10)
    return req


@pytest.mark.parametrize("name, position, value", NEGATIVE_COUNTS)
def test_negative_counts_are_refused_on_every_road(name, position, value):
    """SealCkksContext().init(insecure(1024, -3, 40, 10)) built a context of depth -3; -1 leaves a precision to its
    default, and nothing else."""
    req = refused_by_constructors_and_setter(name, position, value, "it cannot be negative")
    req.fractional_part_precision = req.integer_part_precision = -1
    he = ulv.SealCkksContext()
    he.init(req)
    assert (he.get_top_chain_index(), he.slot_count()) == (2, 1024)


OUT_OF_RANGE_COUNTS = [
    ("num_slots", 0, 0, "the slot count must be a power of two from 1 to 65536"),
    ("num_slots", 0, 3, "the slot count must be a power of two"),
    ("num_slots", 0, 100, "the slot count must be a power of two"),
    ("num_slots", 0, 1 << 17, "the slot count must be a power of two from 1 to 65536"),
    ("num_slots", 0, 1 << 20, "the slot count must be a power of two"),
    ("num_slots", 0, 2**31 - 1, "the slot count must be a power of two"),
    ("multiplication_depth", 1, 1025, "the depth must be from 0 to 1024"),
    ("multiplication_depth", 1, 100000, "the depth must be from 0 to 1024"),
]


@pytest.mark.parametrize("name, position, value, why", OUT_OF_RANGE_COUNTS)
def test_slot_counts_and_depths_no_context_builds_are_refused(name, position, value, why):
    """MockupContext took 0, 3, 100 and 2^20 slots and a depth of 100000, and failed later or allocated for them."""
    refused_by_constructors_and_setter(name, position, value, why)


@pytest.mark.parametrize("slots, depth", [(1, 0), (2, 1024), (65536, 2)])
def test_the_edges_of_the_slot_and_depth_ranges_build_a_mockup_context(slots, depth):
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(slots, depth, 40, 10))
    assert (he.slot_count(), he.get_top_chain_index()) == (slots, depth)
    enc = ulv.Encoder(he)
    assert enc.decrypt_decode_double(enc.encode_encrypt([1.5]))[0] == pytest.approx(1.5)


@pytest.mark.parametrize("args, error", [((1024, 2, 40, 10, 127), ValueError), ((), TypeError),
                                         ((1024.0, 2, 40, 10), TypeError), ((2**31, 2, 40, 10), TypeError)])
def test_requirement_refusals(args, error):
    with pytest.raises(error):
        ulv.HeConfigRequirement(*args)


def test_requirement_public_functions_view_and_copy():
    req = ulv.HeConfigRequirement(1024, 2, 40, 10)
    view = req.public_functions
    view.encrypt = False
    assert req.public_functions.encrypt is False
    pf = ulv.PublicFunctions()
    req.public_functions = pf
    pf.relinearize = False
    assert req.public_functions.encrypt is True and req.public_functions.relinearize is True
    del req
    assert view.encrypt is True  # the view kept the requirement alive


def test_requirement_without_multi_party_config():
    with pytest.raises(RuntimeError, match="^This HeConfigRequirement does not have multi-party configuration.$"):
        ulv.HeConfigRequirement(1024, 2, 40, 10).get_multi_party_config()
