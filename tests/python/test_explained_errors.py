"""Errors in Python's terms: the exception class a Python user expects, with a sentence that says what to change."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv


def test_missing_files_raise_file_not_found(seal, tmp_path):
    missing = str(tmp_path / "missing.bin")
    for load in (lambda: ulv.load_ctile_from_file(seal, missing), lambda: ulv.load_he_context_from_file(missing)):
        with pytest.raises(FileNotFoundError, match="^Failed to open file .*missing.bin$"):
            load()
    # An unreadable path that exists is no missing file.
    with pytest.raises(RuntimeError) as refused:
        ulv.load_ctile_from_file(seal, str(tmp_path))
    assert not isinstance(refused.value, FileNotFoundError)
    # A model file too: named once, not as the failure of every model type the factory tries.
    hp = ulv.PlainModelHyperParams()
    for init in (lambda f: ulv.PlainModel.create(hp, [f]), lambda f: ulv.PlainModel.create(hp, [], [f])):
        for name in ("missing.json", "missing.onnx"):
            with pytest.raises(FileNotFoundError) as refused:
                init(str(tmp_path / name))
            assert str(refused.value) == "Failed to open file " + str(tmp_path / name)


def test_security_level_below_128_is_a_value_error():
    with pytest.raises(ValueError) as refused:
        ulv.HeConfigRequirement(1024, 2, 40, 10, 64)
    text = str(refused.value)
    assert text.startswith("securityLevel >= 128: the security level must be at least 128 bits")
    assert "not 64" in text and "HeConfigRequirement.insecure" in text and "Assertion failed" not in text
    # The documentation names the error the call raises.
    assert ":raises ValueError: for a security level below 128," in ulv.HeConfigRequirement.__init__.__doc__
    assert "RuntimeError" not in ulv.HeConfigRequirement.__init__.__doc__


@pytest.mark.parametrize(
    "req, explanation",
    [
        # Too deep for the slot count: the largest depth that fits is named.
        (ulv.HeConfigRequirement(4096, 5, 40, 10), "depth 5 with 40 fractional and 10 integer bits needs a modulus "
         "of 301 bits, and 4096 slots at 128-bit security allow at most 218; the largest feasible depth there is 2"),
        (ulv.HeConfigRequirement(1024, 1, 30, 10), "depth 1 with 30 fractional and 10 integer bits needs a modulus "
         "of 111 bits, and 1024 slots at 128-bit security allow at most 54; no depth fits: use more slots or fewer bits"),
        # The engine's 61-bit prime at 1024 slots lies further below 2^61 than the 59-bit ones below 2^59.
        (ulv.HeConfigRequirement.insecure(1024, 2, 59, 1), "the first prime (61 bits, the widest the engine takes) "
         "falls short of 2^2 times the scale at chain index 0, so values near 2^1 would lose their sign there; take "
         "fewer fractional or integer bits"),
        (ulv.HeConfigRequirement(4096, 1, 50, 20), "50 fractional and 20 integer bits add up to 70, above 60: the "
         "first prime holds them with a bit for the sign, and a prime has at most 61 bits"),
    ],
)
def test_infeasible_requirements_say_why(req, explanation):
    with pytest.raises(ValueError) as refused:
        ulv.HeContext.create("SEAL_CKKS", req)
    assert str(refused.value) == "Given configuration requirement is not feasible: " + explanation


# (integer bits, depth, accurate scaling, None when created or the reason it is refused). Chain index 0 holds the
# fractional plus integer bits (and a bit for the sign); its scale is 2^40 exactly at depth 0 or without accurate
# scaling, just below else.
HOLD = "chain index 0 cannot hold the scale of about 2^40 with an integer bit above it; at least "
EXACT = " at depth 0 or without accurate scaling"
CHAIN_ZERO_CASES = [
    (0, 1, True, "0 integer bits: " + HOLD + "1 integer bit is needed"),
    (0, 0, True, "0 integer bits: " + HOLD + "2 integer bits are needed" + EXACT),
    (1, 0, True, "1 integer bit: " + HOLD + "2 integer bits are needed" + EXACT),
    (1, 2, False, "1 integer bit: " + HOLD + "2 integer bits are needed" + EXACT),
    (1, 2, True, None),
    (2, 0, True, None),
    (2, 2, False, None),
]


@pytest.mark.parametrize("int_bits, depth, accurate, reason", CHAIN_ZERO_CASES)
def test_chain_index_zero_holds_a_fresh_value_or_creation_says_why(int_bits, depth, accurate, reason):
    he = ulv.SealCkksContext()
    he.set_use_accurate_scaling(accurate)
    req = ulv.HeConfigRequirement.insecure(1024, depth, 40, int_bits)
    if reason is not None:
        with pytest.raises(ValueError) as refused:
            he.init(req)
        assert str(refused.value) == "Given configuration requirement is not feasible: " + reason
        return
    he.init(req)
    enc = ulv.Encoder(he)
    vals = np.array([0.5, -0.9, 0.25])
    for chain_index in range(he.get_top_chain_index() + 1):
        out = enc.decrypt_decode_double(enc.encode_encrypt(vals, chain_index))[:3]
        assert np.allclose(out, vals, atol=1e-6), chain_index


def test_infeasible_bootstrapping_says_what_fits():
    req = ulv.HeConfigRequirement(8192, 7, 40, 20)
    req.bootstrappable = True
    with pytest.raises(ValueError) as refused:
        ulv.HeContext.create("SEAL_CKKS", req)
    text = str(refused.value)
    assert text.startswith("Given configuration requirement is not feasible: bootstrapping does not fit in depth 7 "
                           "at 8192 slots at 128-bit security; with 40 fractional and 20 integer bits at 128-bit "
                           "security it needs at least 32768 slots and a depth of at least ")


def test_too_few_narrow_primes_says_what_fits():
    # Primes of 20 bits that are 1 modulo twice the degree: 8 at 2048 slots, 5 at 4096.
    he = ulv.SealCkksContext()
    with pytest.raises(ValueError) as refused:
        he.init(ulv.HeConfigRequirement.insecure(4096, 8, 20, 10))
    assert str(refused.value) == (
        "Given configuration requirement is not feasible: depth 8 with 20 fractional and 10 integer bits needs 8 primes "
        "of 20 bits, and at 4096 slots only 5 exist; the largest feasible depth there is 5; depth 8 fits at 2048 "
        "slots; with 21 fractional bits it fits at 4096 slots")
    # Each way out named works, and the refused context is still free to take one.
    he.init(ulv.HeConfigRequirement.insecure(4096, 5, 20, 10))
    assert he.get_top_chain_index() == 5
    for req in (ulv.HeConfigRequirement.insecure(2048, 8, 20, 10), ulv.HeConfigRequirement.insecure(4096, 8, 21, 10)):
        assert ulv.HeContext.create("SEAL_CKKS", req).get_top_chain_index() == 8
    with pytest.raises(ValueError, match="needs 6 primes of 20 bits, and at 4096 slots only 5 exist"):
        ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(4096, 6, 20, 10))


def test_a_forged_depth_is_refused_before_anything_is_built():
    # A requirement holds at most 1024 levels; without security only memory bounds the depth below that: the keys
    # of 1024 levels would hold hundreds of GiB, and with narrow primes the search for advice would walk every depth
    # below it.
    with pytest.raises(ValueError, match="^multiplication_depth is 1000000: the depth must be from 0 to 1024$"):
        ulv.HeConfigRequirement.insecure(512, 10**6, 20, 10)
    for frac in (20, 45):
        he = ulv.SealCkksContext()
        with pytest.raises(ValueError, match=r"^Given configuration requirement is not feasible: depth 1024 at "
                           r"512 slots needs keys and tables of about [0-9.e+]+ GiB, more than this machine's "
                           r"[0-9.]+ GiB of memory: 19 key-switching keys of [0-9.e+]+ GiB each \(relinearisation, "
                           r"18 for rotations and conjugation\) and [0-9.e+]+ GiB of other keys and level tables, "
                           r"the tables of its primes; ask for a smaller depth or fewer slots, or fewer rotation keys "
                           r"\(custom rotation steps, or none\)$"):
            he.init(ulv.HeConfigRequirement.insecure(512, 1024, frac, 10))
        he.init(ulv.HeConfigRequirement.insecure(512, 4, frac, 10))
        assert he.get_top_chain_index() == 4
    # A bootstrappable chain counts its bootstrapping key, and its transforms beside the other tables.
    req = ulv.HeConfigRequirement.insecure(32768, 1024, 45, 10)
    req.bootstrappable = True
    with pytest.raises(ValueError, match=r"\(relinearisation, 30 for rotations and conjugation, bootstrapping\) and "
                       r"[0-9.e+]+ GiB of other keys and level tables, the tables of its primes and the bootstrap's "
                       r"transforms; ask for a smaller depth"):
        ulv.SealCkksContext().init(req)


def bytes_of(text):
    value, unit = text.split()
    return float(value) * 1024 ** ["B", "KiB", "MiB", "GiB"].index(unit)


# Keys of MiB (every rotation of 16384 slots at depth 3, once "16385 key-switching keys of 0.0 GiB each") and of GiB
# (1024 levels at 512 slots): each size is printed in a unit that shows it, to 3 significant figures.
@pytest.mark.parametrize("slots, depth, steps, keys", [(16384, 3, list(range(1, 16384)), 16385),
                                                       (512, 1024, None, 19)])
def test_a_memory_refusal_states_its_sizes_in_a_unit_that_shows_them(slots, depth, steps, keys):
    req = ulv.HeConfigRequirement.insecure(slots, depth, 20, 10)
    if steps is not None:
        functions = req.public_functions
        functions.rotate = ulv.RotationSetType.CUSTOM_ROTATIONS
        functions.set_rotation_steps(steps)
        req.public_functions = functions
    with pytest.raises(ValueError) as refused:
        ulv.SealCkksContext().init(req)
    size = r"([0-9.]+ (?:B|KiB|MiB|GiB))"
    found = re.search(rf"needs keys and tables of about {size}, more than this machine's {size} of memory: {keys} "
                      rf"key-switching keys of {size} each \(relinearisation, {keys - 1} for rotations and "
                      rf"conjugation\) and {size} of other keys", str(refused.value))
    assert found, str(refused.value)
    total, memory, key, rest = (bytes_of(g) for g in found.groups())
    # A key holds two polynomials of 2 * slots words over every prime (the data primes and one special prime) for
    # each data prime.
    assert key == pytest.approx((depth + 1) * 2 * (depth + 2) * 2 * slots * 8, rel=5e-3)
    assert memory == pytest.approx(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGESIZE"), rel=5e-3)
    assert total == pytest.approx(keys * key + rest, rel=1e-2)
    for text in found.groups():
        assert 1 <= float(text.split()[0]) < 1024


# At 40/20 even the raw square overflows chain index 0's prime; at 20/40 the raw square fits it, and only the
# rescale that a square ends with has no prime left to drop.
@pytest.mark.parametrize("frac, integer, raw_fits", [(40, 20, False), (20, 40, True)])
def test_products_at_chain_index_zero_say_what_to_do(frac, integer, raw_fits):
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(1024, 1, frac, integer))
    enc = ulv.Encoder(he)
    vals = np.linspace(-1, 1, 1024)
    advice = ("the ciphertext is at chain index 0, which has no level left for a product. Encrypt it at a higher chain "
              "index, or use a context of a larger multiplication depth or one that bootstraps.")
    c = enc.encode_encrypt(vals, 0)
    with pytest.raises(ValueError) as refused:
        c.square()
    assert str(refused.value) == "SealCkksCiphertext::square - " + advice
    # A product of two ciphertexts says what its raw product says, whatever the scale; an operand above is first
    # lowered to chain index 0, so this tile is the one named.
    for product in (lambda: c.multiply(c), lambda: c.get_multiply(enc.encode_encrypt(vals, 1)),
                    lambda: enc.encode_encrypt(vals, 1).multiply(c)):
        with pytest.raises(ValueError) as refused:
            product()
        assert str(refused.value) == ("SealCkksCiphertext::multiplyRaw - 'this' ciphertext is at chain index 0. "
                                      "Can't multiply ciphertexts once they reach chain index 0.")
    # Refused before the product: the tile holds its values still.
    assert c.get_chain_index() == 0 and c.get_size() == 2
    np.testing.assert_allclose(enc.decrypt_decode_double(c), vals, atol=1e-2)
    if raw_fits:
        c.square_raw()
        np.testing.assert_allclose(enc.decrypt_decode_double(c), vals * vals, atol=1e-2)
    else:
        with pytest.raises(ValueError) as refused:
            c.square_raw()
        assert str(refused.value) == "SealCkksCiphertext::squareRaw - " + advice
    # A polynomial over a tile tensor at chain index 0 meets the same refusal at its first square.
    tenc = ulv.TTEncoder(he)
    t = tenc.encode_encrypt(ulv.TTShape([16, 64]), vals.reshape(16, 64), chain_index=0)
    with pytest.raises(ValueError) as refused:
        ulv.TTFunctionEvaluator(he).poly_eval_in_place(t, np.array([0.5, 1.0, 0.25]))
    assert str(refused.value) == "SealCkksCiphertext::square - " + advice
    np.testing.assert_allclose(tenc.decrypt_decode_double(t), vals.reshape(16, 64), atol=1e-2)


NUMERIC_FUNCTIONS = {
    "inverse_positive": lambda he, c, t: ulv.FunctionEvaluator(he).inverse_positive(c, 0.25, 3, 5),
    "sign": lambda he, c, t: ulv.FunctionEvaluator(he).sign(c, 1, 2),
    "compare": lambda he, c, t: ulv.FunctionEvaluator(he).compare(c, c, 1, 2, 2.0),
    "tensor inverse_positive": lambda he, c, t: ulv.TTFunctionEvaluator(he).inverse_positive(t, 0.25, 3, 5),
    "sigmoid": lambda he, c, t: ulv.TTFunctionEvaluator(he).sigmoid_in_place(
        t, ulv.SigmoidType.SIGMOID_DEGREE_7_POLYNOMIAL),
    "tensor sign": lambda he, c, t: ulv.TTFunctionEvaluator(he).sign_in_place(t, 1, 2, 2.0),
    "power": lambda he, c, t: ulv.TTFunctionEvaluator(he).pow_in_place(t, 8),
}


@pytest.mark.parametrize("chain_index", [0, 1])
@pytest.mark.parametrize("function", NUMERIC_FUNCTIONS)
def test_numeric_functions_past_the_last_level_say_no_level_is_left(function, chain_index):
    # inverse_positive and compare at chain index 0 without bootstrapping said "A scalar of magnitude 0.615385 is
    # too large": their scaling factor, not the cause.
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(1024, 2, 40, 10))
    vals = np.linspace(0.5, 1.5, 1024)
    c = ulv.Encoder(he).encode_encrypt(vals, chain_index)
    t = ulv.TTEncoder(he).encode_encrypt(ulv.TTShape([16, 64]), vals.reshape(16, 64), chain_index=chain_index)
    with pytest.raises(ValueError) as refused:
        NUMERIC_FUNCTIONS[function](he, c, t)
    assert re.search("at chain index 0, which has no level left for a product|at chain index 0 needs a level that "
                     "the tensor no longer has|ciphertext is at chain index 0. Can't multiply ciphertexts once they "
                     "reach chain index 0.$", str(refused.value)), str(refused.value)
    assert "A scalar of magnitude" not in str(refused.value)


def test_products_without_relinearisation_keys_leave_the_tile_as_it_was():
    req = ulv.HeConfigRequirement.insecure(512, 2, 40, 10)
    req.public_functions.relinearize = False
    he = ulv.HeContext.create("SEAL_CKKS", req)
    enc, tenc = ulv.Encoder(he), ulv.TTEncoder(he)
    vals = np.linspace(-1, 1, 512)
    # The operand one level lower: a product aligns the chain indexes first, which the refusal must precede too.
    c, lower = enc.encode_encrypt(vals, 2), enc.encode_encrypt(vals, 1)
    t = tenc.encode_encrypt(ulv.TTShape([2, 256]), vals.reshape(2, 256))
    for obj, product in [(c, lambda: c.multiply(lower)), (c, c.square), (c, lambda: c.get_multiply(lower)),
                         (t, lambda: t.multiply(t)), (t, t.square)]:
        before = obj.save_to_buffer()
        with pytest.raises(RuntimeError, match="^This SealCkksContext doesn't have reliniarization keys$"):
            product()
        assert obj.save_to_buffer() == before
    assert c.get_chain_index() == 2 and c.get_size() == 2
    np.testing.assert_allclose(enc.decrypt_decode_double(c), vals, atol=1e-6)
    # The raw product needs no keys and is still allowed.
    c.multiply_raw(lower)
    assert c.get_size() == 3
    np.testing.assert_allclose(enc.decrypt_decode_double(c), vals * vals, atol=1e-6)


def test_a_product_of_a_raw_product_is_refused_and_leaves_both_factors_as_they_were(seal):
    # Multiplied in, a raw product's third polynomial left four or five, which nothing relinearizes: a tile whose
    # factor had not been relinearized was lost, and a raw square squared again held x^4.
    enc = ulv.Encoder(seal)
    vals = np.linspace(-1, 1, 512)
    fresh, raw = enc.encode_encrypt(vals), enc.encode_encrypt(vals)
    raw.square_raw()
    for product in [lambda: fresh.multiply(raw), lambda: raw.multiply(fresh), raw.square,
                    lambda: fresh.get_multiply(raw)]:
        before = (fresh.save_to_buffer(), raw.save_to_buffer())
        with pytest.raises(ValueError, match="- a factor holds 3 polynomials \\(a raw product\\): relinearize it first"):
            product()
        assert (fresh.save_to_buffer(), raw.save_to_buffer()) == before
    raw.relinearize()
    raw.rescale()
    raw.multiply(fresh)
    np.testing.assert_allclose(enc.decrypt_decode_double(raw), vals ** 3, atol=1e-4)


@pytest.mark.parametrize("product", ["square", "multiply", "multiply_plain", "multiply_scalar", "clear_last_n_slots"])
def test_the_simulation_refuses_products_at_chain_index_0_before_taking_them(product):
    # Its rescale failed with the product taken: a refused square left x^2 in the tile.
    mockup = ulv.MockupContext()
    mockup.init(ulv.HeConfigRequirement.insecure(512, 2, 40, 10))
    enc = ulv.Encoder(mockup)
    vals = np.linspace(-1, 1, 512)
    c = enc.encode_encrypt(vals, 0)
    calls = {"square": c.square, "multiply": lambda: c.multiply(c), "multiply_plain": lambda: c.multiply_plain(
        enc.encode(vals, 0)), "multiply_scalar": lambda: c.multiply_scalar(2.5), "clear_last_n_slots": lambda: c.clear_last_n_slots(2)}
    with pytest.raises(ValueError, match="- the ciphertext is at chain index 0, which has no level left for a product"):
        calls[product]()
    np.testing.assert_array_equal(enc.decrypt_decode_double(c), vals)


@pytest.mark.parametrize("bad, text", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf"), (complex(1, np.nan), None)])
def test_scalars_that_are_not_finite_are_named(seal, bad, text):
    c = ulv.Encoder(seal).encode_encrypt(np.linspace(-1, 1, 512))
    t = ulv.TTEncoder(seal).encode_encrypt(ulv.TTShape([2, 256]), np.ones((2, 256)))
    calls = [(c, "CTile", op) for op in ("multiply_scalar", "add_scalar", "multiply_scalar_raw")]
    if text is not None:
        calls += [(t, "CTileTensor", op) for op in ("multiply_scalar", "add_scalar", "multiply_scalar_raw",
                                                    "get_multiply_scalar", "get_add_scalar")]
    names = {"multiply_scalar": "multiplyScalar", "add_scalar": "addScalar", "multiply_scalar_raw": "multiplyScalarRaw",
             "get_multiply_scalar": "multiplyScalar", "get_add_scalar": "addScalar"}
    for obj, cls, op in calls:
        before = obj.save_to_buffer()
        with pytest.raises(ValueError) as refused:
            getattr(obj, op)(bad)
        said = text if text is not None else r"\(1,nan\)"
        assert re.fullmatch(f"{cls}::{names[op]} - the scalar {said} is not finite", str(refused.value)), (op, str(refused.value))
        assert obj.save_to_buffer() == before


def test_an_uninitialised_context_given_to_an_encoder_says_so():
    for he in (ulv.MockupContext(), ulv.SealCkksContext()):
        with pytest.raises(RuntimeError, match="^HE context has not been initialized yet$"):
            ulv.Encoder(he).encode_encrypt([1.0, 2.0])
        with pytest.raises(RuntimeError, match="^HE context has not been initialized yet$"):
            ulv.TTEncoder(he).encode_encrypt(ulv.TTShape([2, 2]), np.ones((2, 2)))


def test_every_infeasible_requirement_is_a_value_error():
    # Chain index 0 cannot hold the scale, too many bits for a prime, too few primes of a width, too deep for the
    # slot count: each is the caller's to change.
    for req in (ulv.HeConfigRequirement.insecure(4096, 0, 40, 0), ulv.HeConfigRequirement.insecure(4096, 3, 60, 1),
                ulv.HeConfigRequirement.insecure(4096, 8, 20, 10), ulv.HeConfigRequirement(1024, 1, 30, 10)):
        with pytest.raises(ValueError, match="^Given configuration requirement is not feasible: "):
            ulv.HeContext.create("SEAL_CKKS", req)
    # The simulation refuses a secure requirement alike, and stays free to take an insecure one.
    mockup = ulv.MockupContext()
    with pytest.raises(ValueError, match=r"^Given configuration requirement is not feasible: the mockup context counts, "
                                         r"it does not encrypt, and takes requirements of security level 0 only"):
        mockup.init(ulv.HeConfigRequirement(8, 2, 40, 10))
    mockup.init(ulv.HeConfigRequirement.insecure(8, 2, 40, 10))
    # Fields left unset, and a security level past 256, had raised RuntimeErrors (an assertion's among them); a slot
    # count or depth of -1 is refused with the requirement now.
    for args, said in (((-1, 2, 40, 10), "num_slots is -1"), ((1024, -1, 40, 10), "multiplication_depth is -1")):
        with pytest.raises(ValueError, match=f"^{said}: it cannot be negative$"):
            ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(*args))
    with pytest.raises(ValueError, match="^Security level above 256 not supported$"):
        ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement(1024, 2, 40, 10, 300))


def test_unset_precisions_take_the_same_defaults_on_both_back_ends():
    # The simulation had kept -1 for both where the real back end takes 40 and 20 bits.
    req = ulv.HeConfigRequirement.insecure(512, 2)
    mockup = ulv.MockupContext()
    mockup.init(req)
    for he in (ulv.HeContext.create("SEAL_CKKS", req), mockup):
        got = he.get_he_config_requirement()
        assert (got.fractional_part_precision, got.integer_part_precision) == (40, 20)


def test_too_many_circuit_threads_says_so():
    req = ulv.HeRunRequirements()
    with pytest.raises(ValueError, match="^num_threads is 100000: a circuit runs on at most 1024 threads"):
        req.set_circuit_optimization(True, "heft", 100000)
    with pytest.raises(ValueError, match="^gpu_workers is -3: the number of GPU workers cannot be negative$"):
        req.set_circuit_optimization(True, "heft", 4, gpu_workers=-3)
    with pytest.raises(ValueError, match="^num_threads is -2: give a count of threads, or -1 for one per CPU$"):
        req.set_circuit_optimization(True, "heft", -2)
    req.set_circuit_optimization(True, "heft", 4)


# A user id no process has (the limit counts every thread of the user), passed on to the child.
UNUSED_ID = int(os.environ.get("ULVARIX_TEST_UNUSED_ID", 1_900_000_000 + os.getpid() % 100_000))


def refused_thread_prediction():
    """The child: a circuit run whose threads the system refuses, then the same run allowed. A limit on threads binds
    an unprivileged user only, so the child becomes a user that owns no other process first."""
    import re
    import resource

    import numpy as np
    import numpy.testing  # noqa: F401  (imported before the child loses the right to read the interpreter's files)

    import test_real_data_models as digits

    images, _ = digits.held_out_images()
    req = digits.requirements(digits.NUM_IMAGES)
    req.set_circuit_optimization(True, "heft", 8)
    plain = ulv.NeuralNetPlain()
    plain.init(ulv.PlainModelHyperParams(), [digits.fixture_bytes("digits_cnn.onnx")], ["model.onnx"])
    compiled = digits.Compiled(plain, req)
    data = ulv.EncryptedData(compiled.he)
    compiled.encoder.encode_encrypt(data, [(images / 16).reshape(-1, 1, 8, 8)])
    os.setgroups([])
    os.setgid(UNUSED_ID)
    os.setuid(UNUSED_ID)
    # This user's threads are this process's: two more may start, the run wants ten.
    soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    resource.setrlimit(resource.RLIMIT_NPROC, (len(os.listdir("/proc/self/task")) + 2, hard))
    res = ulv.EncryptedData(compiled.he)
    try:
        compiled.model.predict(res, data)
        raise AssertionError("the run started every thread")
    except RuntimeError as refused:
        assert re.fullmatch(r"Running NeuralNet with circuit optimization failed: The circuit run needs 10 threads and "
                            r"the system refused thread 3 \(.*\): run on fewer threads \(set_circuit_optimization's "
                            r"num_threads\)", str(refused)), str(refused)
    assert res.get_num_batches() == 0
    resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
    compiled.model.predict(res, data)
    np.testing.assert_allclose(compiled.encoder.decrypt_decode_output(res), digits.cnn_in_numpy(images / 16),
                               atol=1e-3)
    print("refused, then predicted", flush=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="limits a user's threads by becoming an unprivileged user")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's own helper processes would count against the user's limit")
def test_threads_the_system_refuses_are_explained():
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, ULVARIX_TEST_UNUSED_ID=str(UNUSED_ID), PYTHONPATH=os.pathsep.join([here] + sys.path),
               OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    child = subprocess.run(
        [sys.executable, "-c", "import test_explained_errors as t; t.refused_thread_prediction()"],
        cwd=here, env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.strip().endswith("refused, then predicted")


@pytest.mark.parametrize("bad, text", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_values_that_are_not_finite_are_named_where_they_are(seal, bad, text):
    x = np.zeros((2, 3))
    x[1, 2] = bad
    with pytest.raises(ValueError) as refused:
        ulv.TTEncoder(seal).encode_encrypt(ulv.TTShape([4, 128]), x)
    assert str(refused.value) == f"The tensor to encode holds {text} at index [1, 2]: only finite numbers can be encoded"
    with pytest.raises(ValueError) as refused:
        ulv.Encoder(seal).encode_encrypt([0.5, bad])
    assert str(refused.value) == f"The values to encode hold {text} at slot 1: only finite numbers can be encoded"


@pytest.mark.parametrize("operation, name", [(lambda t: t.multiply_scalar(5.0), "Multiplying by 5"),
                                             (lambda t: t.clear_unknowns(), "Clearing the unknown slots")])
def test_zeroing_unknown_slots_at_chain_index_zero_says_what_to_do(seal, operation, name):
    # An integral factor is applied exactly, after a mask of ones has zeroed the unknown slots: the mask, not the
    # factor, finds no level left at chain index 0.
    tenc = ulv.TTEncoder(seal)
    vals = np.linspace(-1, 1, 300).reshape(3, 100)
    t = tenc.encode_encrypt(ulv.TTShape([4, 128]), vals, chain_index=0)
    t.add_scalar(1.0)
    with pytest.raises(ValueError) as refused:
        operation(t)
    assert str(refused.value) == (
        name + " multiplies the tensor by a mask that zeroes its unknown unused slots, and at chain index 0 the tensor "
        "has no level left for that product. Clear the unknown slots (clear_unknowns) while the tensor is at a higher "
        "chain index, or encrypt it at a higher one")
    np.testing.assert_allclose(tenc.decrypt_decode_double(t), vals + 1, atol=1e-3)
    # As advised: cleared one level up, the product needs no mask at chain index 0.
    t = tenc.encode_encrypt(ulv.TTShape([4, 128]), vals, chain_index=1)
    t.add_scalar(1.0)
    t.clear_unknowns()
    t.set_chain_index(0)
    t.multiply_scalar(5.0)
    np.testing.assert_allclose(tenc.decrypt_decode_double(t), 5 * (vals + 1), atol=1e-3)


def test_a_plaintext_product_at_chain_index_zero_says_no_level_is_left(seal):
    # As a square does: the cause is the chain index, not the plaintext's values (0.75 here).
    tenc = ulv.TTEncoder(seal)
    vals = np.linspace(-1, 1, 300).reshape(3, 100)
    t = tenc.encode_encrypt(ulv.TTShape([4, 128]), vals, chain_index=0)
    p = tenc.encode(ulv.TTShape([4, 128]), np.full((3, 100), 0.75), 0)
    # Products summed over a dim too, a matrix product with a plaintext among them.
    w = tenc.encode(ulv.TTShape([4, 128]).get_with_duplicated_dim(0), np.full((1, 100), 0.75), 0)
    for call in (lambda: t.multiply_plain(p), t.square, lambda: t.multiply_plain_and_sum(p, 0),
                 lambda: t.get_matrix_multiplication(w, 0)):
        with pytest.raises(ValueError) as refused:
            call()
        assert "at chain index 0, which has no level left for a product. Encrypt it at a higher" in str(refused.value)
        assert "magnitude" not in str(refused.value)
    np.testing.assert_allclose(tenc.decrypt_decode_double(t), vals, atol=1e-3)


def test_multiplying_by_a_masked_factor_at_chain_index_zero_says_what_to_do(seal):
    # A factor of 0 is a mask of zeros: small enough for any level, its product still needs a level to rescale.
    tenc = ulv.TTEncoder(seal)
    vals = np.linspace(-1, 1, 300).reshape(3, 100)
    t = tenc.encode_encrypt(ulv.TTShape([4, 128]), vals, chain_index=0)
    with pytest.raises(ValueError, match="^SealCkksCiphertext::multiplyPlain - the ciphertext is at chain index 0, "
                                         "which has no level left for a product. Encrypt it at a higher chain index"):
        t.multiply_scalar(0.0)
    # Any factor but an integer below 2^31 - 1 is a mask at the level's scale too: it spoke of "encoded values are
    # too large" (2^31) or of a plaintext value (3.5), neither of which the caller gave.
    level = (" at chain index 0 needs a level that the tensor no longer has: only an integer of magnitude below "
             "2147483647 is applied without one (exactly); any other factor is encoded as a plaintext at the level's "
             "scale and its product rescaled. Multiply before the tensor reaches chain index 0, or encrypt it at a "
             "higher chain index")
    split = ("; or multiply by smaller integral factors one after another: an integer is applied exactly, at any "
             "chain index, while it fits the level's modulus")
    for factor, message in ((2.0**31, "Multiplying by 2147483648" + level + split),
                            (-2.0**40, "Multiplying by -1.09951162778e+12" + level + split),
                            (3.5, "Multiplying by 3.5" + level)):
        with pytest.raises(ValueError) as refused:
            t.multiply_scalar(factor)
        assert str(refused.value) == message
    np.testing.assert_allclose(tenc.decrypt_decode_double(t), vals, atol=1e-3)
    # As advised: an integral factor that fits the level is applied exactly at chain index 0.
    t.multiply_scalar(128.0)
    np.testing.assert_allclose(tenc.decrypt_decode_double(t), vals * 128, atol=0.1)


def test_csv_cells_that_are_not_numbers_name_their_line_and_column(seal, tmp_path):
    path = tmp_path / "data.csv"
    analysis, table = (lambda: ulv.AnalysisDataPlain(str(path))), (lambda: ulv.Table(seal, str(path)))
    cases = [
        (analysis, "height,weight\n1.5,60\n1.7,7O\n", 'CSV line 3, column 2: "7O" is not a number'),
        (lambda: ulv.AnalysisDataPlain(str(path), False), "1.5,60\n1.7 kg,70\n",
         'CSV line 2, column 1: "1.7 kg" is not a number'),
        (table, "height:NUM,weight:NUM\n1.5,60\n1.7,seventy\n",
         'CSV line 3, column "weight": "seventy" is not a number'),
        # A cell that reads as NaN or infinity would be refused only once encoded, without its place.
        (analysis, "height,weight\n1.5,60\n1.7,nan\n", 'CSV line 3, column 2: "nan" is not a finite number'),
        (table, "height:NUM,weight:NUM\n-inf,60\n", 'CSV line 2, column "height": "-inf" is not a finite number')]
    for read, text, message in cases:
        path.write_text(text)
        with pytest.raises(ValueError) as refused:
            read()
        assert str(refused.value) == message


class _MemoryStorage:
    def __init__(self):
        self.buffers = {}

    def get_buffer_for_read(self, name):
        return self.buffers[name]

    def on_buffer_write_open(self, name):
        self.buffers[name] = b""

    def on_buffer_write_close(self, name, data):
        self.buffers[name] = data


def _automatic_bootstrapping_without_bootstrappable(seal):
    r = ulv.HeConfigRequirement.insecure(1024, 26, 40, 20)
    r.automatic_bootstrapping = True
    ulv.HeContext.create("SEAL_CKKS", r)


def _small_seal_model():
    from test_models import hyper_params, seal_profile, weights_json

    plain = ulv.PlainModel.create(hyper_params(ulv.LRActivation.NONE), [weights_json()], ["weights.json"])
    profile = seal_profile()
    he = ulv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return he, model


def _predict_on_empty_data(seal):
    he, model = _small_seal_model()
    res = ulv.EncryptedData(he)
    try:
        model.predict(res, ulv.EncryptedData(he))
    finally:
        assert res.get_num_batches() == 0


def _decrypt_empty_outputs(seal):
    he, model = _small_seal_model()
    model.create_model_io_encoder().decrypt_decode_outputs(ulv.EncryptedData(he))


def _batch_of_output_only_data(seal):
    data = ulv.EncryptedData(seal)
    data.attach_output_storage(ulv.PythonBackedStorage(_MemoryStorage()))
    data.get_batch(0)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (_automatic_bootstrapping_without_bootstrappable, ValueError,
         r"^automatic_bootstrapping is set but bootstrappable is not: automatic bootstrapping needs a bootstrappable "
         r"context\. Set bootstrappable = True as well"),
        (_predict_on_empty_data, ValueError,
         r"^The inputs to predict hold no batch: encrypt the samples into them first \(ModelIoEncoder.encode_encrypt\)$"),
        (_decrypt_empty_outputs, ValueError, r"^The outputs to decrypt hold no batch"),
        (lambda seal: ulv.TTEncoder(seal).encode_encrypt(ulv.TTShape([8, 1024]), np.ones((0, 3))), ValueError,
         r"^The array holds no elements: its dimension 0 is empty \(shape \[0,3\]\)"),
        (_batch_of_output_only_data, ValueError,
         r"^This EncryptedData writes its batches to a storage and cannot read them back: attach that storage for "
         r"input to another EncryptedData"),
        (lambda seal: ulv.EncryptedData(seal).get_batch(2), IndexError,
         r"^Batch index 2 is out of range: this EncryptedData holds 0 batches$"),
    ],
    ids=["automatic bootstrapping", "predict on empty data", "decrypt empty outputs", "empty dimension",
         "batch of output-only data", "batch past the end"],
)
def test_ordinary_mistakes_name_what_is_wrong_not_an_internal_assertion(seal, call, error, message):
    with pytest.raises(error, match=message) as refused:
        call(seal)
    assert type(refused.value) is error and "Assertion failed" not in str(refused.value)


def test_wrong_typed_calls_name_their_arguments_types_never_their_values(seal):
    # On the key holder's side a tile's str decrypts, and pybind11 lists each argument in the TypeError of a call no
    # overload takes: exception texts end up in logs.
    secret = 0.7654321
    c = ulv.Encoder(seal).encode_encrypt([secret] * 4)
    t = ulv.TTEncoder(seal).encode_encrypt(ulv.TTShape([2, 256]), np.full((2, 3), secret))
    assert "0.765" in str(c) and "0.765" in str(t)
    tile, tensor = "_pyulvarix_cppwrappers.CTile", "_pyulvarix_cppwrappers.CTileTensor"
    cases = [
        (lambda: c.rotate(2**62), "rotate(): incompatible function arguments", tile + ", int"),
        (lambda: c.rotate(n=2**62), "rotate(): incompatible function arguments", tile + "; n=int"),
        (lambda: c.multiply(t), "multiply(): incompatible function arguments", tile + ", " + tensor),
        (lambda: t.multiply(np.ones((2, 3), dtype=np.float32)), "multiply(): incompatible function arguments",
         tensor + ", numpy.ndarray[dtype=float32, shape=(2, 3)]"),
        (lambda: ulv.CTileTensor(c), "__init__(): incompatible constructor arguments", tile),
        # A list's items by class and position, runs of one class together.
        (lambda: ulv.HeContext.create([c, c, 3, "x"]), "create(): incompatible function arguments",
         "list of 4 items: " + tile + " at 0-1, int at 2, str at 3"),
        (lambda: ulv.Encoder(seal).decrypt_decode_double(t), "decrypt_decode_double(): incompatible function",
         "_pyulvarix_cppwrappers.Encoder, " + tensor),
    ]
    for call, start, types in cases:
        with pytest.raises(TypeError) as refused:
            call()
        text = str(refused.value)
        assert text.startswith(start) and text.endswith("\nInvoked with arguments of types: " + types), text
        assert "0.765" not in text and "max value" not in text
    # A message that quotes an argument (a client id given a tile) shows the tile's layout, not its values.
    for wrong in (c, t):
        with pytest.raises(TypeError, match="^kvo_id must be an integer from 0 to 255, not CTile") as refused:
            ulv.KvoPsiManager(seal, seal, wrong, np.array([1], dtype=np.uint64), np.ones(1),
                              np.array([1, 2], dtype=np.uint64))
        assert "0.765" not in str(refused.value) and "CI=2" in str(refused.value)


def test_an_item_past_a_batch_names_the_index_and_the_count():
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(8, 4, 40, 10))
    with pytest.raises(IndexError, match="Item index 0 is out of range: the batch holds 0 items"):
        ulv.EncryptedBatch(he).get_item(0)


def test_a_decision_tree_of_flat_values_says_what_form_is_expected():
    # Its reason was the loader's "Assertion failed: currOutputValues.size() == 2".
    doc = {"n_features_": 2, "tree_": {"node_count": 3, "max_depth": 1,
                                       "nodes": [[1, 2, 0, 0.5], [-1, -1, -2, -2.0], [-1, -1, -2, -2.0]],
                                       "values": [[4.0, 4.0], [3.0, 1.0], [1.0, 3.0]]}}
    with pytest.raises(RuntimeError) as refused:
        ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["tree.json"])
    assert ('*** DTreePlain ***\nDTreePlain: the "values" entry of node 0 must be [[c0, c1]], a list holding one row '
            'of the two class counts (or weights) of a two-class classifier, as a fitted tree saves them; it is a flat '
            'list of 2 numbers') in str(refused.value)
    assert "Assertion" not in str(refused.value)
    doc["tree_"]["values"] = [[v] for v in doc["tree_"]["values"]]
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["tree.json"])
    assert plain.predict([np.array([[0.25, 0.0], [0.75, 0.0]])])[0].ravel().tolist() == [0.25, 0.75]


def two_leaf_tree():
    """A tree file of a root splitting feature 0 at 4.5 and two leaves, 0.2 left and 0.8 right."""
    return {"n_features_": 2, "tree_": {"node_count": 3, "max_depth": 1,
                                        "nodes": [[1, 2, 0, 4.5], [-1, -1, -2, -2.0], [-1, -1, -2, -2.0]],
                                        "values": [[[5.0, 5.0]], [[4.0, 1.0]], [[1.0, 4.0]]]}}


LEFT_ENTRY, RIGHT_ENTRY = r'left child \(entry 0 of its record in "nodes"\)', r'right child \(entry 1 of its record in "nodes"\)'
CHILD_FORM = r", where a child is a node index from 0 to \d+, or -1 on both sides for a leaf$"


@pytest.mark.parametrize("change, message", [
    # Another negative child, or the leaf marker beside a child, loaded as a leaf: 0.5 where the tree gives 0.8.
    ({"root": [-7, 2, 0, 4.5]}, "node 0 has -7 as its " + LEFT_ENTRY + CHILD_FORM),
    ({"root": [-2, -2, 0, 4.5]}, "node 0 has -2 as its " + LEFT_ENTRY + CHILD_FORM),
    ({"root": [-1, 2, 0, 4.5]}, "node 0 has -1 as its " + LEFT_ENTRY + " and 2 as its " + RIGHT_ENTRY + CHILD_FORM),
    ({"root": [1, -1, 0, 4.5]}, "node 0 has 1 as its " + LEFT_ENTRY + " and -1 as its " + RIGHT_ENTRY + CHILD_FORM),
    ({"root": [1, 3, 0, 4.5]}, "node 0 has 3 as its " + RIGHT_ENTRY + CHILD_FORM),
    ({"root": [1, 1, 0, 4.5]}, "node 1 is reached twice from the root; the nodes do not form a tree$"),
    ({"root": [0, 2, 0, 4.5]}, "node 0 is reached twice from the root; the nodes do not form a tree$"),
    ({"orphan": True}, r"node 3 is reached from no node of the tree \(the root is node 0\); the nodes do not form"),
    # Elements that are not numbers were skipped: "fewer than four numbers", or a row "of 2 entries".
    ({"root": [1, 2, 0, "4.5x"]}, r'entry 3 of node 0 \(its threshold\) is "4.5x", where a finite number is expected$'),
    ({"root": [1, 2, 0, None]}, r"entry 3 of node 0 \(its threshold\) is null, where a finite number is expected$"),
    ({"text": ("4.5]", "1e400]")}, r'entry 3 of node 0 \(its threshold\) is "1e400", where a finite number is '),
    ({"root": [1, [2], 0, 4.5]}, r"entry 1 of node 0 \(its right child\) is a list, where a finite number is "),
    ({"root": [1, 2, 0]}, r"node 0 holds 3 numbers, where a node is \[left child, right child, feature index, "),
    ({"leaf": [["x", 4.0]]}, r'class count 0 in the "values" entry of node 2 is "x", where a finite number is '),
    # A tree of two outputs was read as its first.
    ({"leaf": [[1.0, 4.0], [5.0, 0.0]]}, r'the "values" entry of node 2 must be \[\[c0, c1\]\], .* it holds 2 rows, '
                                         "one for each output of a tree of several outputs$"),
])
def test_a_malformed_decision_tree_file_is_refused_naming_the_node_and_entry(change, message):
    doc = two_leaf_tree()
    tree = doc["tree_"]
    if "root" in change:
        tree["nodes"][0] = change["root"]
    if "leaf" in change:
        tree["values"][2] = change["leaf"]
    if "orphan" in change:
        tree["node_count"] += 1
        tree["nodes"].append([-1, -1, -2, -2.0])
        tree["values"].append([[1.0, 1.0]])
    text = json.dumps(doc)
    if "text" in change:
        text = text.replace(*change["text"], 1)
    plain = ulv.DTreePlain()
    with pytest.raises(ValueError, match="^DTreePlain: " + message):
        plain.init(ulv.PlainModelHyperParams(), [text.encode()], ["tree.json"])
    # The well-formed tree predicts as written; whole numbers written as decimals are node numbers.
    doc["tree_"] = two_leaf_tree()["tree_"]
    doc["tree_"]["nodes"][0] = [1.0, 2.0, 0.0, 4.5]
    plain.init(ulv.PlainModelHyperParams(), [json.dumps(doc).encode()], ["tree.json"])
    np.testing.assert_array_equal(plain.predict([np.array([[1.0, 0.0], [9.0, 0.0]])])[0].ravel(), [0.2, 0.8])


@pytest.mark.parametrize("name, value", [("number_of_features", 3), ("init_random_weights", True),
                                         ("trainable", True)])
def test_centroids_with_settings_they_contradict_say_which(tmp_path, name, value):
    # Every kind's reason was listed, k-means' as "Assertion failed: hyperParams.numberOfFeatures == -1".
    path = tmp_path / "centroids.csv"
    path.write_text("0,1\n2,3\n")
    hp = ulv.PlainModelHyperParams()
    setattr(hp, name, value)
    with pytest.raises(RuntimeError) as refused:
        ulv.PlainModel.create(hp, [str(path)])
    section = str(refused.value).split("*** KMeansPlain ***\n", 1)[1].split("\n***", 1)[0]
    assert section.startswith("KMeansPlain: ") and f"{name} is set" in section, section
    assert "Assertion" not in str(refused.value)
