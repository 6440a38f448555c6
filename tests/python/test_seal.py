"""The real CKKS back end from Python: context class, persistence, keys, arithmetic against numpy."""
import copy
import re
import gc
import weakref

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv
from saved_forms import earlier


def small_requirement():
    # Insecure and tiny so that keys are made in milliseconds; the arithmetic is the real one.
    return ulv.HeConfigRequirement.insecure(512, 2, 30, 10)


@pytest.fixture(scope="module")
def enc(seal):
    return ulv.Encoder(seal)


def test_class_and_traits(seal):
    assert type(seal) is ulv.SealCkksContext
    assert isinstance(seal, ulv.HeContext) and not isinstance(seal, ulv.TrackingContext)
    assert ulv.SealCkksContext.__bases__ == (ulv.HeContext,)
    assert ulv.HeContext.is_registered_context("SEAL_CKKS")
    traits = seal.get_traits()
    true = {n for n in dir(traits) if not n.startswith("_") and getattr(traits, n) is True}
    assert true == {"supports_explicit_rescale", "arithmetic_requires_default_scale",
                    "supports_explicit_chain_indices", "supports_complex_numbers", "supports_scaled_encoding",
                    "supports_sec_key_seed", "supports_handle_transparent_ciphertexts", "supports_bootstrap_utils"}
    assert seal.get_modulus_chain().dtype == np.uint64 and len(seal.get_modulus_chain()) >= 3


def test_uninitialised_context_by_priority():
    he = ulv.HeContext.create(["NoSuch_Thing", "SEAL_CKKS"])
    assert type(he) is ulv.SealCkksContext
    with pytest.raises(RuntimeError, match="not been initialized"):
        he.slot_count()


def test_accurate_scaling(seal):
    fresh = ulv.SealCkksContext()
    assert fresh.get_use_accurate_scaling() is True
    with pytest.raises(RuntimeError, match="^This context has not been initialized$"):
        fresh.get_accurate_scale(0)
    fresh.set_use_accurate_scaling(False)
    assert fresh.get_use_accurate_scaling() is False
    fresh.init(small_requirement())
    with pytest.raises(RuntimeError, match="^Accurate scaling is not enabled$"):
        fresh.get_accurate_scale(0)
    with pytest.raises(RuntimeError, match="^This context is already initialized$"):
        seal.set_use_accurate_scaling(True)
    top = seal.get_top_chain_index()
    assert all(seal.get_accurate_scale(chain_index=i) > 0 for i in range(top + 1))
    for bad in (-1, top + 1):
        with pytest.raises(RuntimeError):
            seal.get_accurate_scale(bad)
    with pytest.raises(TypeError):
        seal.get_accurate_scale(2**31)


@pytest.mark.parametrize("slots, depth, fractional", [(512, 3, 40), (2048, 4, 30)])
def test_without_accurate_scaling_each_rescale_folds_its_primes_distance_into_the_values(slots, depth, fractional):
    he = ulv.SealCkksContext()
    he.set_use_accurate_scaling(False)
    he.init(ulv.HeConfigRequirement.insecure(slots, depth, fractional, 10))
    chain = [int(q) for q in he.get_modulus_chain()]
    top = he.get_top_chain_index()
    enc = ulv.Encoder(he)
    rng = np.random.default_rng(slots)
    factors = [rng.uniform(0.5, 1.5, slots) * rng.choice([-1, 1], slots) for _ in range(depth + 1)]
    product = enc.encode_encrypt(factors[0])
    expected = factors[0].copy()
    for level, factor in zip(range(top, top - depth, -1), factors[1:]):
        product.multiply(enc.encode_encrypt(factor))
        expected *= factor * 2.0 ** chain[level].bit_length() / chain[level]
    assert product.get_scale() == 2.0 ** fractional
    got = enc.decrypt_decode_double(product)
    noise = 2.0 ** (16 - fractional)
    assert np.max(np.abs(got - expected)) < noise
    # What the documentation bounds: the relative error against the clear product.
    drift = sum(2.0 ** q.bit_length() / q - 1 for q in chain[1:top + 1])
    clear = np.prod(factors, axis=0)
    assert drift <= 2.0 ** -10
    assert np.all(np.abs(got - clear) <= drift * np.abs(clear) + noise)


@pytest.mark.parametrize("slots, depth, fractional", [(512, 6, 25), (2048, 6, 20), (8192, 6, 30)])
def test_without_accurate_scaling_primes_far_from_their_powers_of_two_are_refused(slots, depth, fractional):
    he = ulv.SealCkksContext()
    he.set_use_accurate_scaling(False)
    with pytest.raises(ValueError, match="without accurate scaling every rescale folds .* more than the 0.0977% "
                                         "allowed; use accurate scaling"):
        he.init(ulv.HeConfigRequirement.insecure(slots, depth, fractional, 10))
    # Refused before anything was set: the context can still change its mode and be initialised.
    he.set_use_accurate_scaling(True)
    he.init(ulv.HeConfigRequirement.insecure(slots, depth, fractional, 10))


@pytest.mark.parametrize("requirement, accurate, reason", [
    ((65536, 1, 30, 10), True, "65536 slots: the slot count must be a power of two from 512 to 32768"),
    ((256, 1, 30, 10), True, "256 slots: the slot count must be a power of two"),
    ((512, 1, 2147483647, 1), True, "2147483647 fractional and 1 integer bits add up to 2147483648, above 60"),
    ((1024, 21, 40, 10, True), False, "bootstrapping needs accurate scaling"),
])
def test_requirements_the_engine_cannot_build_are_refused_before_anything_is_set(requirement, accurate, reason):
    req = ulv.HeConfigRequirement.insecure(*requirement[:4])
    req.bootstrappable = len(requirement) > 4
    he = ulv.SealCkksContext()
    he.set_use_accurate_scaling(accurate)
    with pytest.raises(ValueError, match="^Given configuration requirement is not feasible: " + reason):
        he.init(req)
    # Nothing was set: the same context takes a requirement it can build.
    he.set_use_accurate_scaling(True)
    he.init(small_requirement())
    assert he.get_top_chain_index() == 2


@pytest.mark.parametrize("slots, fractional, integer, value", [(1024, 20, 1, 1.1), (1024, 20, 1, -1.99),
                                                               (512, 20, 2, 3.5), (512, 40, 3, 7.999999),
                                                               (512, 42, 1, 2 - 4e-7), (1024, 26, 1, 2 - 2 ** -39)])
def test_values_in_the_declared_range_lower_to_chain_index_zero(slots, fractional, integer, value):
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(slots, 2, fractional, integer))
    enc = ulv.Encoder(he)
    c = enc.encode_encrypt(np.full(slots, value))
    c.set_chain_index(0)
    assert np.max(np.abs(enc.decrypt_decode_double(c) - value)) < 2.0 ** (12 - fractional)
    # Past the declared range, which the encoder refuses, a lowering that would wrap is still refused, the tile
    # unchanged: a sum takes the values there.
    far = enc.encode_encrypt(np.full(slots, 2.0 ** integer * 0.75))
    far.add(far)
    with pytest.raises(ValueError, match="lowered there they would wrap") as refused:
        far.set_chain_index(0)
    # The refusal names the bound and the chain index, never the value it decrypted nor where one lies.
    assert f"{2.0 ** integer * 1.5:g}" not in str(refused.value)
    assert not re.search(r"coefficient \d", str(refused.value)), str(refused.value)
    assert far.get_chain_index() == he.get_top_chain_index()


@pytest.mark.parametrize("slots, depth, fractional, integer, value", [(4096, 2, 48, 10, 1024.00000045),
                                                                       (4096, 1, 50, 8, -256.0000001)])
def test_values_just_past_what_chain_index_zero_holds_are_refused_not_wrapped(slots, depth, fractional, integer,
                                                                              value):
    # Past the declared range by less than 1e-6, and past where chain index 0 wraps.
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(slots, depth, fractional, integer))
    enc = ulv.Encoder(he)
    for lower in (lambda c: c.set_chain_index(0), lambda c: enc.encode_encrypt(np.zeros(slots), 0).add(c)):
        c = enc.encode_encrypt(np.full(slots, value / 2))
        c.add(c)
        with pytest.raises(ValueError, match="lowered there they would wrap"):
            lower(c)


def test_the_encoder_refuses_values_past_the_declared_range_into_a_ciphertext():
    # At 10 integer bits a ciphertext slot holds |x| < 1024: one value past it wraps and spoils every slot of its
    # tile. The encoder sees the values in clear and refuses them, in every form that makes a ciphertext.
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(8192, 1, 40, 10))
    enc = ulv.Encoder(he)
    past = r"^The values to encode hold {} at slot {}, outside the range the context holds: \|x\| < 2\^10 "
    for call, shown, slot, scale in [
        (lambda: enc.encode_encrypt(np.full(8192, 5000.0)), "5000", 0, "1024"),
        (lambda: enc.encode_encrypt(5000), "5000", 0, "1024"),
        (lambda: enc.encode_encrypt(-1024.0), "-1024", 0, "1024"),
        (lambda: enc.encode_encrypt([0, 0, 2000], 0), "2000", 2, "1024"),
        (lambda: enc.encode_encrypt(np.array([0.5, 5 - 1200j])), "5-1200i", 1,
         "1024 for the modulus \\|z\\| of a complex value"),
        # Each part inside the range, the modulus |z| = 1086 past it: its coefficients would wrap.
        (lambda: enc.encode_encrypt(np.array([0.5, 1, 768 + 768j]), 1), "768\\+768i", 2,
         "1024 for the modulus \\|z\\| of a complex value"),
        (lambda: enc.encode_encrypt(-768 - 768j), "-768-768i", 0, "1024 for the modulus \\|z\\| of a complex value"),
        (lambda: enc.encrypt_tile(enc.encode([0, 800j + 700])), "700\\+800i", 1,
         "1024 for the modulus \\|z\\| of a complex value"),
        (lambda: enc.encrypt_tile(enc.encode([0.0, -1e9])), r"-1e\+09", 1, "1024"),
    ]:
        with pytest.raises(ValueError, match=past.format(shown, slot) + r"\(" + scale + r"\)\. A value past it wraps"):
            call()
    # A plaintext is an operand kept in clear: it takes what its chain index holds.
    assert enc.decode_double(enc.encode([1e9]))[0] == pytest.approx(1e9)
    # Values just inside come back, by every form.
    inside = np.array([1023.999, -1023.999, 0.5, 0.0])
    for c in (enc.encode_encrypt(inside), enc.encrypt_tile(enc.encode(inside))):
        np.testing.assert_allclose(enc.decrypt_decode_double(c)[:4], inside, atol=1e-6)
    # The range bounds the modulus of a complex slot: 700 - 700i (|z| = 990) comes back.
    np.testing.assert_allclose(enc.decrypt_decode_complex(enc.encode_encrypt([700 - 700j]))[0], 700 - 700j,
                               atol=1e-6)
    # A scale a quarter of the context's leaves room for values four times as large, and nothing past that.
    enc.set_default_scale(enc.get_default_scale(1) / 4)
    np.testing.assert_allclose(enc.decrypt_decode_double(enc.encode_encrypt(np.full(8192, 3000.0))), 3000.0,
                               atol=1e-5)
    with pytest.raises(ValueError, match=past.format("4096", 0) + r"\(4096 at the scale of the encoding\)"):
        enc.encode_encrypt(4096.0)
    enc.restore_default_scale()
    with pytest.raises(ValueError, match=past.format("3000", 0)):
        enc.encode_encrypt(3000.0)


def test_infeasible_and_invalid_requirements():
    with pytest.raises(ValueError, match="^Given configuration requirement is not feasible: .*no depth fits"):
        ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement(1024, 1, 30, 10))
    req = small_requirement()
    req.public_functions.set_rotation_steps([1, -1, 4])
    with pytest.raises(ValueError, match='"rotate" is not CUSTOM_ROTATIONS'):
        ulv.HeContext.create("SEAL_CKKS", req)
    req.public_functions.rotate = ulv.RotationSetType.CUSTOM_ROTATIONS
    assert ulv.HeContext.create("SEAL_CKKS", req).slot_count() == 512


def test_insecure_factory_defaults_create_a_context():
    # Precisions left unset by the factory take the library's defaults when the context is built.
    req = ulv.HeConfigRequirement.insecure(512, 3)
    assert (req.fractional_part_precision, req.integer_part_precision) == (-1, -1)
    he = ulv.HeContext.create("SEAL_CKKS", req)
    built = he.get_he_config_requirement()
    assert (built.fractional_part_precision, built.integer_part_precision) == (40, 20)
    assert he.get_default_scale() == pytest.approx(2.0**40, rel=1e-6) and he.get_top_chain_index() == 3
    enc = ulv.Encoder(he)
    x = np.linspace(-1, 1, 512)
    c = enc.encode_encrypt(x)
    c.square()
    assert np.max(np.abs(enc.decrypt_decode_double(c) - x * x)) < 1e-6


@pytest.mark.parametrize(
    "fractional, integer, refusal",
    [
        # Negative precisions are refused with the requirement, before any context.
        (40, -3, "integer_part_precision is -3: it cannot be negative (-1 leaves it unset)"),
        (0, 10, "Given configuration requirement is not feasible: 0 fractional bits: at least 1 is needed"),
        (-2, 10, "fractional_part_precision is -2: it cannot be negative (-1 leaves it unset)"),
        (50, 20, "Given configuration requirement is not feasible: 50 fractional and 20 integer bits add up to 70, above 60: the first prime holds them with a bit for the sign, and a prime has at most 61 bits"),
    ],
)
def test_creation_refuses_the_precisions_loading_refuses(fractional, integer, refusal):
    with pytest.raises(ValueError) as refused:
        ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(1024, 2, fractional, integer))
    assert str(refused.value) == refusal


@pytest.mark.parametrize("fractional, integer", [(40, 1), (58, 2), (30, 30)])
def test_a_created_context_loads_and_holds_values_at_every_chain_index(fractional, integer):
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(1024, 2, fractional, integer))
    loaded = ulv.SealCkksContext()
    loaded.load_from_buffer(he.save_to_buffer())
    assert loaded.get_he_config_requirement().integer_part_precision == integer
    enc = ulv.Encoder(he)
    x = np.linspace(-0.99, 0.99, 1024)
    for chain_index in range(he.get_top_chain_index() + 1):
        got = enc.decrypt_decode_double(enc.encode_encrypt(x, chain_index))
        # Encoding noise at 1024 slots is about 2^11 units of the scale; doubles bound the finest.
        assert np.max(np.abs(got - x)) < 2.0 ** (12 - fractional) + 1e-13, chain_index


def test_public_context_and_secret_key(seal, tmp_path):
    public = ulv.load_he_context(seal.save_to_buffer())
    assert type(public) is ulv.SealCkksContext and not public.has_secret_key()
    assert public.get_context_id() == seal.get_context_id()
    with pytest.raises(RuntimeError, match="^this HeContext does not have a secret key$"):
        public.save_secret_key()
    public.load_secret_key(seal.save_secret_key(seed_only=True), seed_only=True)
    assert public.has_secret_key()
    with pytest.raises(RuntimeError, match="^this HeContext already has a secret key$"):
        public.load_secret_key(seal.save_secret_key())
    path = str(tmp_path / "he.bin")
    seal.save_to_file(path)
    assert type(ulv.load_he_context_from_file(path)) is ulv.SealCkksContext


def test_damaged_or_cut_secret_key_is_refused(seal, enc):
    # A damaged seed would otherwise load as another key, and every decryption would return noise as data.
    x = np.linspace(-1, 1, 512)
    saved = enc.encode_encrypt(x).save_to_buffer()
    public = ulv.load_he_context(seal.save_to_buffer())
    key = seal.save_secret_key(seed_only=True)
    for offset in (len(key) - 60, len(key) - 10):
        with pytest.raises(RuntimeError, match="^The saved secret key is damaged: its checksum does not match"):
            public.load_secret_key(flipped(key, offset), seed_only=True)
    with pytest.raises(RuntimeError):
        public.load_secret_key(key[:-1], seed_only=True)
    assert not public.has_secret_key()
    public.load_secret_key(key, seed_only=True)
    got = ulv.Encoder(public).decrypt_decode_double(ulv.load_ctile(public, saved))
    assert np.max(np.abs(got - x)) < 1e-4


@pytest.mark.parametrize("cut", [0, 4, 30, 100, 1000, -1])
def test_truncated_seal_context_bytes_raise(seal, cut):
    buf = seal.save_to_buffer()
    with pytest.raises(RuntimeError):
        ulv.load_he_context(buf[:cut])


def test_ciphertext_crosses_to_a_public_context_and_back(seal, enc):
    x = np.linspace(-1, 1, 512)
    server = ulv.load_he_context(seal.save_to_buffer())
    c = ulv.load_ctile(server, enc.encode_encrypt(x).save_to_buffer())
    c.square()
    c.add_scalar(0.5)
    back = ulv.load_ctile(seal, c.save_to_buffer())
    assert np.max(np.abs(enc.decrypt_decode_double(back) - (x * x + 0.5))) < 1e-4
    for cut in (0, 20, 200, len(c.save_to_buffer()) - 1):
        with pytest.raises(RuntimeError):
            ulv.load_ctile(seal, c.save_to_buffer()[:cut])


def flipped(buf, offset, mask=1):
    damaged = bytearray(buf)
    damaged[offset] ^= mask
    return bytes(damaged)


def test_damaged_saved_tiles_and_contexts_are_refused(seal, enc):
    # Each saved object ends with a checksum: a low byte flipped deep in the ciphertext data, which the data's own
    # checks cannot see, is refused instead of decrypting to garbage.
    x = np.linspace(-1, 1, 512)
    buf = enc.encode_encrypt(x).save_to_buffer()
    for offset in (200, 1000, len(buf) // 2, len(buf) - 9, len(buf) - 5, len(buf) - 1):
        with pytest.raises(RuntimeError, match="^The saved CTile is damaged: its checksum does not match"):
            ulv.load_ctile(seal, flipped(buf, offset))
    for offset in (0, 1, 4, 14, 20):
        with pytest.raises(RuntimeError):
            ulv.load_ctile(seal, flipped(buf, offset, 0xFF))
    # A tile saved before checksums (the earlier magic, neither length nor checksum) still loads and decrypts.
    assert np.max(np.abs(enc.decrypt_decode_double(ulv.load_ctile(seal, earlier(buf))) - x)) < 1e-4
    context = seal.save_to_buffer()
    for offset in (40, len(context) // 2, len(context) - 1):
        with pytest.raises(RuntimeError, match="damaged"):
            ulv.load_he_context(flipped(context, offset))


def test_arithmetic_against_numpy(enc):
    rng = np.random.default_rng(5)
    x, y = rng.uniform(-1, 1, 512), rng.uniform(-1, 1, 512)
    cx, cy = enc.encode_encrypt(x), enc.encode_encrypt(y)
    s = copy.copy(cx)
    s.add(cy)
    s.rotate(3)
    m = cx.get_multiply(cy)
    p = copy.copy(cx)
    p.multiply_plain(enc.encode(y))
    cases = [(s, np.roll(x + y, -3)), (m, x * y), (p, x * y), (cx, x)]
    for tile, expected in cases:
        assert np.max(np.abs(enc.decrypt_decode_double(tile) - expected)) < 1e-4
    assert enc.assert_equals(m, "x*y", x * y, eps=1e-4) < 1e-4


def test_tiles(seal, enc):
    assert ulv.CTile(seal).is_empty()
    c = enc.encode_encrypt([1.0])
    assert not c.is_empty() and c.get_he_context() is seal
    assert c.get_current_device() == (ulv.DEVICE_CPU, 0)
    assert enc.encode([0.0]).is_all_zeroes() and not enc.encode([1.0]).is_all_zeroes()
    c.assert_correct_scale()
    with pytest.raises(ValueError, match="^Rotation offsets should be positive.$"):
        c.inner_sum(0, 8)
    c.reduce_chain_index()
    assert c.get_chain_index() == seal.get_top_chain_index() - 1
    with pytest.raises(RuntimeError, match="^can only set the chain index down the prime chain"):
        c.set_chain_index(seal.get_top_chain_index())


def test_size_is_the_number_of_polynomials(enc):
    c = enc.encode_encrypt([1.0, 2.0])
    assert c.get_size() == 2
    c.multiply_raw(c)
    assert c.get_size() == 3
    c.relinearize()
    assert c.get_size() == 2


FLOATING_INPUTS = [np.array([1.7, -2.5], np.float32), np.array([1.7, -2.5], np.float16), [np.float32(1.7), -2.5]]


@pytest.mark.parametrize("values", FLOATING_INPUTS, ids=["float32", "float16", "list"])
def test_floating_numpy_input_stays_floating(enc, values):
    expected = np.asarray(values, np.float64)
    for tile in (enc.encode_encrypt(values), enc.encode(values)):
        got = enc.decrypt_decode_double(tile) if isinstance(tile, ulv.CTile) else enc.decode_double(tile)
        assert np.allclose(got[:2], expected, atol=1e-3)
    assert np.allclose(enc.decrypt_decode_double(enc.encode_encrypt(np.float32(1.7)))[:4], 1.7, atol=1e-3)


def test_scalars_choose_floating_or_integer_path_by_dtype(seal, enc):
    x = np.array([1.0, -2.0, 0.5])
    top = seal.get_top_chain_index()
    cases = [(np.float32(2.5), 2.5, top - 1), (np.float16(0.5), 0.5, top - 1), (np.int64(3), 3, top),
             (np.int32(-2), -2, top), (2, 2, top)]
    for scalar, factor, chain_index in cases:
        c = enc.encode_encrypt(x)
        c.multiply_scalar(scalar)
        assert c.get_chain_index() == chain_index, scalar
        assert np.allclose(enc.decrypt_decode_double(c)[:3], x * factor, atol=1e-3), scalar
        c = enc.encode_encrypt(x)
        c.add_scalar(scalar)
        assert np.allclose(enc.decrypt_decode_double(c)[:3], x + factor, atol=1e-3), scalar
    ints = enc.encode_encrypt(np.array([3, -2], np.int16))
    assert np.allclose(enc.decrypt_decode_double(ints)[:2], [3, -2], atol=1e-3)
    tt_enc = ulv.TTEncoder(seal)
    t = tt_enc.encode_encrypt(ulv.TTShape([2, 256]), x[:2].reshape(2, 1))
    t.multiply_scalar(np.float32(2.5))
    assert np.allclose(tt_enc.decrypt_decode_double(t), x[:2].reshape(2, 1) * 2.5, atol=1e-3)


def test_context_deleted_before_its_tiles_and_encoder():
    he = ulv.HeContext.create("SEAL_CKKS", small_requirement())
    enc = ulv.Encoder(he)
    c = enc.encode_encrypt(np.full(512, 0.25))
    ref = weakref.ref(he)
    del he
    gc.collect()
    c.multiply(c)
    assert np.max(np.abs(enc.decrypt_decode_double(c) - 0.0625)) < 1e-4
    del c, enc
    gc.collect()
    assert ref() is None


def test_scales_equal_up_to_rounding_add_and_stay_on_the_table():
    # In this chain, multiplying by a scalar at chain index 7 and rescaling gives a scale two ulps away from the
    # table's entry for chain index 6, where the scalar to add is encoded.
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(1024, 9, 25, 10))
    enc = ulv.Encoder(he)
    x = enc.encode_encrypt([0.75], 7)
    x.multiply_scalar(0.5)
    assert x.get_scale() == he.get_accurate_scale(6)
    x.add_scalar(-1.0)
    x.add(enc.encode_encrypt([0.25], 6))
    assert enc.decrypt_decode_double(x)[0] == pytest.approx(0.375 - 1.0 + 0.25, abs=1e-3)
    off = enc.encode_encrypt([1.0], 6)
    off.set_scale(off.get_scale() * (1 + 2**-40))
    with pytest.raises(ValueError, match="^scale mismatch$"):
        off.add_scalar(1.0)


@pytest.mark.parametrize("scale", [1e-300, 5e-324])
def test_a_scale_too_small_for_the_values_is_refused_at_decoding(scale):
    # The coefficients divided by the scale pass what a double holds: every slot decoded to NaN, as success.
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 2, 30, 10))
    enc = ulv.Encoder(he)
    c = enc.encode_encrypt([0.5, -1.0], 2)
    c.set_scale(scale)
    for decode in (enc.decrypt_decode_double, enc.decrypt_decode_complex):
        with pytest.raises(ValueError, match="too small for the values"):
            decode(c)


def test_integers_past_32_bits_are_refused_at_decoding_not_wrapped():
    # 3e9 decoded as -1294967296 and 2^33 + 5 as 5, as success.
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 3, 20, 40))
    enc = ulv.Encoder(he)
    fits = np.array([2.0**31 - 1, -(2.0**31), 7.0])
    np.testing.assert_array_equal(enc.decrypt_decode_int(enc.encode_encrypt(fits))[:3], fits)
    for value in (3e9, -3e9, 2.0**33 + 5, 2.0**31):
        # Named by its slot: the value decrypted enters no error text.
        with pytest.raises(ValueError, match="^Decoding integers: slot 1 holds a value a 32-bit integer cannot hold$"):
            enc.decrypt_decode_int(enc.encode_encrypt(np.array([1.0, value])))


# (call on a tile holding 0.5 at the chain index, chain index, expected first slot or None when refused). At
# scale 2^30 the chain of small_requirement holds 40 bits at chain index 0 and 100 at chain index 2.
SCALAR_BOUND_CASES = [
    (lambda c: c.multiply_scalar(1e20), 2, None),  # the encoded scalar fits the level, the product does not
    (lambda c: c.multiply_scalar(1e30), 2, None),
    (lambda c: c.multiply_scalar_raw(1e20), 2, None),
    (lambda c: c.multiply_scalar(1e20j), 2, None),
    (lambda c: c.multiply_scalar(10**9), 0, None),  # an integer, encoded at scale 1
    (lambda c: c.add_scalar(1e30), 2, None),
    (lambda c: c.add_scalar(1e12), 0, None),
    (lambda c: c.multiply_scalar(1e9), 2, 5e8),
    (lambda c: c.multiply_scalar(100), 0, 50.0),
    (lambda c: c.add_scalar(200.0), 0, 200.5),
]


@pytest.mark.parametrize("call, chain_index, expected", SCALAR_BOUND_CASES)
def test_scalars_beyond_what_the_level_holds_are_refused(enc, call, chain_index, expected):
    c = enc.encode_encrypt([0.5], chain_index)
    if expected is None:
        with pytest.raises(ValueError, match="magnitude below [0-9]"):
            call(c)
        expected, chain_index = 0.5, chain_index
        assert c.get_chain_index() == chain_index
    else:
        call(c)
    assert enc.decrypt_decode_double(c)[0] == pytest.approx(expected, rel=1e-4)


def test_plaintexts_beyond_what_the_level_holds_are_refused(enc):
    with pytest.raises(ValueError, match="^encoded values are too large for chain index 0 .* below 512 fit"):
        enc.encode([1e12], 0)
    # Into a ciphertext, such a value is past the declared range first.
    with pytest.raises(ValueError, match=r"outside the range the context holds: \|x\| < 2\^10"):
        enc.encode_encrypt(1e12, 0)
    assert enc.decode_double(enc.encode([200.0], 0))[0] == pytest.approx(200.0)


@pytest.mark.parametrize("call", [lambda c, p: c.multiply_plain(p), lambda c, p: c.multiply_plain_raw(p),
                                  lambda c, p: c.multiply_tile(p)], ids=["plain", "raw", "tile"])
def test_plaintext_products_beyond_what_the_level_holds_are_refused(enc, call):
    # 1e20 encodes at chain index 2 (100 bits at scale 2^30), but its product with the ciphertext does not fit.
    c = enc.encode_encrypt([0.5], 2)
    big = enc.encode([1e20], 2)
    with pytest.raises(ValueError, match="^A plaintext value of magnitude 1e\\+20 is too large to multiply"):
        call(c, big)
    assert c.get_chain_index() == 2 and enc.decrypt_decode_double(c)[0] == pytest.approx(0.5, rel=1e-4)
    call(c, enc.encode([1e9], 2))
    assert enc.decrypt_decode_double(c)[0] == pytest.approx(5e8, rel=1e-4)


def test_objects_of_two_contexts_do_not_combine(seal, enc):
    other = ulv.HeContext.create("SEAL_CKKS", small_requirement())
    other_enc = ulv.Encoder(other)
    ones = np.ones(4)
    mine, theirs, their_plain = enc.encode_encrypt(ones), other_enc.encode_encrypt(ones), other_enc.encode(ones)
    tt_enc = ulv.TTEncoder(seal)
    my_tensor = tt_enc.encode_encrypt(ulv.TTShape([2, 256]), ones.reshape(2, 2))
    their_tensor = ulv.TTEncoder(other).encode_encrypt(ulv.TTShape([2, 256]), ones.reshape(2, 2))
    calls = [
        lambda: mine.add(theirs), lambda: mine.sub_raw(theirs), lambda: mine.multiply(theirs),
        lambda: mine.add_tile(theirs), lambda: mine.add_plain(their_plain), lambda: mine.multiply_plain(their_plain),
        lambda: mine.multiply_tile_raw(their_plain), lambda: enc.decrypt_decode_double(theirs),
        lambda: enc.decode_complex(their_plain), lambda: enc.encrypt_tile(their_plain),
        lambda: enc.assert_equals(theirs, "t", ones), lambda: my_tensor.add(their_tensor),
        lambda: my_tensor.multiply(their_tensor), lambda: tt_enc.decrypt_decode_double(their_tensor),
    ]
    for i, call in enumerate(calls):
        with pytest.raises(ValueError, match="^The objects belong to two different contexts"):
            call()
    assert np.allclose(enc.decrypt_decode_double(mine)[:4], ones, atol=1e-3)
    assert np.allclose(tt_enc.decrypt_decode_double(my_tensor), ones.reshape(2, 2), atol=1e-3)
    # A context loaded from this one's bytes holds the same keys: its tiles combine with this context's.
    twin = ulv.load_he_context(seal.save_to_buffer())
    twin_tile = ulv.load_ctile(twin, enc.encode_encrypt(ones).save_to_buffer())
    mine.add(twin_tile)
    assert np.allclose(enc.decrypt_decode_double(mine)[:4], 2 * ones, atol=1e-3)


COMPLEX_INPUTS = [np.full(8, 0.5 + 0.5j, np.complex64), np.complex64(0.5 + 0.5j), [np.complex64(0.5 + 0.5j)] * 8,
                  np.full(8, 0.5 + 0.5j)]


@pytest.mark.parametrize("values", COMPLEX_INPUTS, ids=["complex64 array", "complex64", "list", "complex128 array"])
def test_complex_numpy_input_keeps_its_imaginary_part(enc, values):
    assert np.allclose(enc.decrypt_decode_complex(enc.encode_encrypt(values))[:8], 0.5 + 0.5j, atol=1e-3)
    assert np.allclose(enc.decode_complex(enc.encode(values))[:8], 0.5 + 0.5j, atol=1e-3)
    c = enc.encode_encrypt(np.ones(8))
    c.multiply_scalar(np.complex64(0.5 + 0.5j))
    assert np.allclose(enc.decrypt_decode_complex(c)[:8], 0.5 + 0.5j, atol=1e-3)


def test_real_only_calls_refuse_complex_input(seal):
    tt_enc = ulv.TTEncoder(seal)
    t = tt_enc.encode_encrypt(ulv.TTShape([2, 256]), np.ones((2, 2)))
    z, array = np.complex128(0.5 + 0.5j), np.full((2, 2), 0.5 + 0.5j, np.complex64)
    calls = [lambda: t.multiply_scalar(z), lambda: t.multiply_scalar_raw(z), lambda: t.add_scalar(z),
             lambda: t.get_add_scalar(z), lambda: t.get_multiply_scalar(np.complex64(z)),
             lambda: tt_enc.encode_encrypt(ulv.TTShape([2, 256]), array),
             lambda: tt_enc.encode(ulv.TTShape([2, 256]), array), lambda: ulv.DoubleTensor(array),
             lambda: ulv.DoubleTensor(np.ones(2)).add_scalar(z)]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    assert np.allclose(tt_enc.decrypt_decode_double(t), np.ones((2, 2)), atol=1e-3)
