"""Bootstrapping on the real CKKS back end from Python, with small insecure parameters."""
import json
import os

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv
from test_models import trainable_hyper_params, train_encrypted_and_plain
from saved_forms import earlier

SLOTS = 512
DEPTH = 30
# Six epochs of training take more chain indexes than this chain holds.
TRAINING_DEPTH = 22


def bootstrappable_requirement():
    # 52-bit scales under a 60-bit first prime: the balance that gives bootstrapping its best precision.
    req = ulv.HeConfigRequirement.insecure(SLOTS, DEPTH, 52, 8)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    return req


@pytest.fixture(scope="module", autouse=True)
def workdir(tmp_path_factory):
    # A configuration may ask bootstrapping to cache its encoded transforms under the working directory.
    previous = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("bootstrap"))
    yield
    os.chdir(previous)


@pytest.fixture(scope="module")
def seal():
    return ulv.HeContext.create("SEAL_CKKS", bootstrappable_requirement())


def test_bootstrappable_context(seal):
    assert seal.get_traits().supports_bootstrap_utils
    assert seal.get_automatic_bootstrapping()
    target = seal.get_chain_index_after_bootstrapping()
    # One level above the bottom: a bootstrap spends it scaling the declared range down.
    assert seal.get_min_chain_index_for_bootstrapping() == 1
    # The context's own configuration: 17 chain indexes per bootstrap.
    assert target == DEPTH - 17
    enc = ulv.Encoder(seal)
    values = np.linspace(-1, 1, SLOTS)
    c = enc.encode_encrypt(values, 1)
    c.bootstrap()
    assert c.get_chain_index() == target
    np.testing.assert_allclose(enc.decrypt_decode_double(c), values, atol=1e-4)
    # The context's own configuration computes its transforms: nothing is written to or read from the
    # working directory.
    assert not os.path.exists("output")


def test_repeated_squaring_bootstraps_automatically(seal):
    # x <- x * x / 2 + b: the factor keeps the values in range and the per-slot offset keeps them apart,
    # while the map contracts, so the clear and encrypted runs stay comparable over 40 products.
    rng = np.random.default_rng(11)
    x = rng.uniform(-1, 1, SLOTS)
    offsets = rng.uniform(0, 0.4, SLOTS)
    enc = ulv.Encoder(seal)
    c = enc.encode_encrypt(x)
    expected = x.copy()
    chain_indexes = []
    for _ in range(40):
        c.multiply(c)
        c.multiply_scalar(0.5)
        c.add_plain(enc.encode(offsets, c.get_chain_index()))
        chain_indexes.append(c.get_chain_index())
        expected = expected * expected * 0.5 + offsets
    # 40 products, each of which takes two chain indexes, need several bootstraps on this chain.
    assert sum(1 for a, b in zip(chain_indexes, chain_indexes[1:]) if b > a) >= 3
    np.testing.assert_allclose(enc.decrypt_decode_double(c), expected, atol=1e-3)


def test_plaintext_product_at_the_minimum_bootstraps_first(seal):
    # The automatic bootstrap before a product by a plaintext replaces the tile's ciphertext, and the product
    # must then apply to the new one; the plaintext is brought to the bootstrapped chain index.
    enc = ulv.Encoder(seal)
    rng = np.random.default_rng(15)
    x = rng.uniform(-1, 1, SLOTS)
    y = rng.uniform(-1, 1, SLOTS)
    low = seal.get_min_chain_index_for_bootstrapping()
    after = seal.get_chain_index_after_bootstrapping()
    for raw, plain_chain_index in ((False, low), (False, after), (True, low)):
        c = enc.encode_encrypt(x, low)
        p = enc.encode(y, plain_chain_index)
        if raw:
            c.multiply_plain_raw(p)
            c.rescale()
        else:
            c.multiply_plain(p)
        assert c.get_chain_index() == after - 1
        np.testing.assert_allclose(enc.decrypt_decode_double(c), x * y, atol=1e-4)


def seal_profile():
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(
        security_level="0", num_slots=str(SLOTS), multiplication_depth=str(TRAINING_DEPTH), fractional_part_precision="52",
        integer_part_precision="8", bootstrappable="true", automatic_bootstrapping="true",
        bootstrap_config={"exists": "true"})
    # The chain indexes of bootstrapping sit at the document's root.
    target = TRAINING_DEPTH - 16
    doc["bootstrap_config"] = {"target_chain_index": str(target), "min_chain_index_for_bootstrapping": "0"}
    doc["context_name"] = "SEAL_CKKS"
    doc["tile_layout"] = {"num_dims": "3", "t1": "8", "t2": "1", "t3": str(SLOTS // 8)}
    doc["mode_name"] = "FITMODE"
    doc["base_chain_index"] = str(TRAINING_DEPTH)
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    return profile


def test_logistic_regression_training_bootstraps():
    # Six epochs on this chain need bootstrapping.
    he, model, _, reference = train_encrypted_and_plain(trainable_hyper_params(epochs=6), seal_profile())
    assert type(he) is ulv.SealCkksContext and he.get_automatic_bootstrapping()
    trained = model.decrypt_decode()
    # A profile's configuration keeps the record's 14-term interpolant, about 12 bits per bootstrap here.
    np.testing.assert_allclose(trained.get_weights(), reference.get_weights(), atol=1e-3)
    np.testing.assert_allclose(trained.get_bias(), reference.get_bias(), atol=1e-3)


def test_tile_tensor_squares_with_automatic_bootstrapping(seal):
    # A 2-tile tensor: its tiles are bootstrapped in pairs of real tiles when they run out.
    enc = ulv.TTEncoder(seal)
    rng = np.random.default_rng(5)
    shape = ulv.TTShape([16, 32])
    a = rng.uniform(-1, 1, (32, 32))
    offsets = rng.uniform(0, 0.4, (32, 32))
    t = enc.encode_encrypt(shape, a)
    expected = a.copy()
    raised = 0
    for _ in range(DEPTH):
        before = t.get_chain_index()
        t.square()
        t.multiply_scalar(0.5)
        t.add_plain(enc.encode(shape, offsets, chain_index=t.get_chain_index()))
        raised += t.get_chain_index() > before
        expected = expected * expected * 0.5 + offsets
    assert raised >= 2
    np.testing.assert_allclose(enc.decrypt_decode_double(t), expected, atol=1e-3)


def test_tensor_below_the_bootstrapping_minimum_says_what_to_do(seal):
    # Chain index 0 lies below the minimum (1): such a tensor cannot be bootstrapped, automatically or not.
    enc = ulv.TTEncoder(seal)
    shape = ulv.TTShape([16, 32])
    a = np.random.default_rng(7).uniform(-1, 1, (16, 32))
    t = enc.encode_encrypt(shape, a, chain_index=0)
    advice = ("The tile tensor is at chain index 0, below chain index 1, the lowest one that automatic bootstrapping "
              "can start from. Encrypt it at chain index 1 or higher, or bootstrap it before lowering its chain index "
              "below 1.")
    for product in (lambda: t.square(), lambda: t.multiply(enc.encode_encrypt(shape, a))):
        with pytest.raises(ValueError) as refused:
            product()
        assert str(refused.value) == advice
    np.testing.assert_allclose(enc.decrypt_decode_double(t), a, atol=1e-6)
    # A polynomial squares tile by tile, where the refusal is the ciphertext's own.
    with pytest.raises(ValueError, match="^SealCkksCiphertext::square - the ciphertext is at chain index 0, which has "
                       "no level left for a product. Bootstrap it before it reaches chain index 0, or encrypt it at a "
                       "higher chain index.$"):
        ulv.TTFunctionEvaluator(seal).poly_eval_in_place(t, np.array([0.5, 1.0, 0.25]))
    # At the minimum itself the tensor is bootstrapped first and the product runs.
    t = enc.encode_encrypt(shape, a, chain_index=1)
    t.square()
    assert t.get_chain_index() > 1
    np.testing.assert_allclose(enc.decrypt_decode_double(t), a * a, atol=1e-3)


def test_engine_thread_count(seal):
    # The engine's operations spread over the threads asked for, with the same result.
    enc = ulv.Encoder(seal)
    values = np.linspace(-0.5, 0.5, SLOTS)
    results = []
    try:
        for count in (1, 3):
            ulv.set_thread_count(count)
            assert ulv.get_thread_count() == count
            c = enc.encode_encrypt(values, 1)
            c.bootstrap()
            results.append(enc.decrypt_decode_double(c))
        for refused in (0, 10**6):
            with pytest.raises(ValueError):
                ulv.set_thread_count(refused)
        assert ulv.get_thread_count() == 3
    finally:
        ulv.set_thread_count(1)
    np.testing.assert_allclose(results[1], values, atol=1e-4)
    np.testing.assert_allclose(results[0], values, atol=1e-4)


def precision_bits(got, expected):
    return -np.log2(np.max(np.abs(got - expected)))


# 50/1: the first prime is a bit wider than the scale (no room for the headroom of narrower splits), so chain
# index 0 holds only small values; the bootstrap's second pass drops its small residual there all the same.
@pytest.fixture(scope="module", params=[(40, 20), (50, 10), (50, 1)], ids=["40/20", "50/10", "50/1"])
def ranged(request):
    frac, integer = request.param
    req = ulv.HeConfigRequirement.insecure(SLOTS, 24, frac, integer)
    req.bootstrappable = True
    return ulv.HeContext.create("SEAL_CKKS", req), integer


def test_bootstrap_holds_the_declared_range(ranged):
    # Every value of |x| < 2^integer bits, from the bootstrapping minimum: constants at the bound (a single
    # coefficient at the bound, the hardest case for the modular reduction), uniform values up to it, one slot at
    # it among small values, and values near 1, all within about 2^-20 absolute. From chain index 0, uniform
    # values below 2^(integer bits - 9), which that index holds at least, as precise.
    he, integer = ranged
    enc = ulv.Encoder(he)
    bound = 2.0 ** integer
    rng = np.random.default_rng(2)
    u = rng.uniform(-1, 1, SLOTS)
    one_slot = u.copy()
    one_slot[3] = -0.99 * bound
    low = he.get_min_chain_index_for_bootstrapping()
    for values, chain_index in ((np.full(SLOTS, 0.99 * bound), low), (np.full(SLOTS, -0.99 * bound), 5),
                                (u * 0.99 * bound, low), (one_slot, low), (u, low)):
        c = enc.encode_encrypt(values, chain_index)
        c.bootstrap()
        assert c.get_chain_index() == he.get_chain_index_after_bootstrapping()
        assert precision_bits(enc.decrypt_decode_double(c), values) > 18
    if integer >= 9:
        values = u * 0.99 * 2.0 ** (integer - 9)
        c = enc.encode_encrypt(values, 0)
        c.bootstrap_bounded(integer - 9)
        assert c.get_chain_index() == he.get_chain_index_after_bootstrapping()
        assert precision_bits(enc.decrypt_decode_double(c), values) > 18


def test_bootstrap_refuses_values_outside_the_declared_range(ranged):
    # With the secret key present, garbage is never returned as a result.
    he, integer = ranged
    enc = ulv.Encoder(he)
    # The encoder refuses such a value: it is made by an addition, as a computation makes it.
    values = np.zeros(SLOTS)
    values[7] = 0.75 * 2.0 ** integer
    c = enc.encode_encrypt(values, he.get_min_chain_index_for_bootstrapping())
    c.add(c)
    with pytest.raises(RuntimeError, match="outside the declared range"):
        c.bootstrap()
    # At chain index 0 no level is left to scale the range down: a constant of 2^(integer bits - 4) there is
    # refused, while the same value from chain index 1 bootstraps.
    values = np.full(SLOTS, 2.0 ** (integer - 4))
    c = enc.encode_encrypt(values, 0)
    with pytest.raises(RuntimeError, match="chain index 0"):
        c.bootstrap()
    c = enc.encode_encrypt(values, 1)
    c.bootstrap()
    assert precision_bits(enc.decrypt_decode_double(c), values) > 18


def requirement_profile(depth, frac, integer):
    """The profile document a compiled model saves, for a context of the given chain."""
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(
        security_level="0", num_slots=str(SLOTS), multiplication_depth=str(depth), fractional_part_precision=str(frac),
        integer_part_precision=str(integer), bootstrappable="true", automatic_bootstrapping="true",
        bootstrap_config={"exists": "true"})
    # The profile states where bootstrapping lands, planned for the context's own configuration.
    doc["bootstrap_config"] = {"target_chain_index": str(depth - 17), "min_chain_index_for_bootstrapping": "0"}
    doc["context_name"] = "SEAL_CKKS"
    doc["tile_layout"] = {"num_dims": "3", "t1": "8", "t2": "1", "t3": str(SLOTS // 8)}
    doc["mode_name"] = "DEFAULT"
    doc["base_chain_index"] = str(depth - 17)
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    return profile


def test_profile_built_context_bootstraps_as_one_from_a_requirement(tmp_path, monkeypatch):
    # The model framework's route (a saved profile, then its context) gets the chain, the configuration and the
    # precision of a context built from the requirement, and writes nothing to the working directory.
    monkeypatch.chdir(tmp_path)
    req = ulv.HeConfigRequirement.insecure(SLOTS, 24, 40, 20)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    direct = ulv.HeContext.create("SEAL_CKKS", req)
    built = ulv.HeModel.create_context(requirement_profile(24, 40, 20))
    assert list(built.get_modulus_chain()) == list(direct.get_modulus_chain())
    assert built.get_chain_index_after_bootstrapping() == direct.get_chain_index_after_bootstrapping()
    assert built.get_min_chain_index_for_bootstrapping() == direct.get_min_chain_index_for_bootstrapping()
    values = np.random.default_rng(4).uniform(-1, 1, SLOTS)
    bits = []
    for he in (direct, built):
        enc = ulv.Encoder(he)
        c = enc.encode_encrypt(values, 1)
        c.bootstrap()
        bits.append(precision_bits(enc.decrypt_decode_double(c), values))
    assert bits[1] > 18 and abs(bits[0] - bits[1]) < 1
    assert list(tmp_path.iterdir()) == []


@pytest.fixture(scope="module", params=[(40, 20), (37, 10)], ids=["40/20", "37/10"])
def wide_top(request):
    # The upper chain indexes of a bootstrappable context sit on 60-bit primes, with scales near 2^60.
    frac, integer = request.param
    req = ulv.HeConfigRequirement.insecure(SLOTS, 24, frac, integer)
    req.bootstrappable = True
    return ulv.HeContext.create("SEAL_CKKS", req), frac, integer


def test_dropping_levels_from_the_top_keeps_precision(wide_top):
    # A value keeps its precision whatever the chain index it was encrypted at: dropping it from the top,
    # directly, through the level matching of add and multiply, or on the way into a bootstrap.
    he, frac, integer = wide_top
    enc = ulv.Encoder(he)
    rng = np.random.default_rng(6)
    bound = 2.0 ** integer
    x = rng.uniform(-0.999, 0.999, SLOTS) * bound
    y = rng.uniform(-0.999, 0.999, SLOTS)
    low = 3

    def top():
        c = enc.encode_encrypt(x)
        assert c.get_chain_index() == he.get_top_chain_index()
        return c

    c = top()
    c.set_chain_index(low)
    assert c.get_chain_index() == low
    assert precision_bits(enc.decrypt_decode_double(c), x) > 30 - integer
    c = top()
    c.add(enc.encode_encrypt(y, low))
    assert precision_bits(enc.decrypt_decode_double(c), x + y) > 30 - integer
    # The product's own error is that of y's encryption times |x|: about 2^(integer - frac + 13).
    c = top()
    c.multiply(enc.encode_encrypt(y, low))
    assert precision_bits(enc.decrypt_decode_double(c), x * y) > frac - 15 - integer
    c = top()
    c.bootstrap()
    assert c.get_chain_index() == he.get_chain_index_after_bootstrapping()
    assert precision_bits(enc.decrypt_decode_double(c), x) > 18


def complex_values(seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(-1, 1, SLOTS) + 1j * rng.uniform(-1, 1, SLOTS)


@pytest.fixture(scope="module")
def server(seal):
    # The same context without its secret key: bootstrapping cannot look at the values.
    public = ulv.load_he_context(seal.save_to_buffer())
    assert not public.has_secret_key()
    return public


def test_complex_values_bootstrap_in_a_real_configuration(seal, server):
    # The context's configuration is for real data; complex values take the complex path, found by the mark
    # that a complex encoding leaves (with or without the secret key) and a save keeps, by the operations that
    # bring in an imaginary part, or, for a tile of the earlier saved form (no mark), by the secret key.
    enc = ulv.Encoder(seal)
    z = complex_values(8)
    x = z.real.copy()

    def encrypted_on_server():
        return ulv.Encoder(server).encode_encrypt(z, 1)

    def loaded():
        return ulv.load_ctile(seal, enc.encode_encrypt(z, 1).save_to_buffer())

    def made_complex():
        c = enc.encode_encrypt(x, 1)
        c.multiply_imaginary_unit()
        c.add(enc.encode_encrypt(x, 1))
        return c

    def loaded_on_server():
        # Saved by the owner, loaded where no secret key can tell: the saved mark says.
        c = ulv.load_ctile(server, enc.encode_encrypt(z, 1).save_to_buffer())
        assert c.holds_complex_data
        return c

    def earlier_form_on_server_marked():
        # The form saved before checksums has no mark: the tile loads unmarked and is marked by hand.
        c = ulv.load_ctile(server, earlier(enc.encode_encrypt(z, 1).save_to_buffer()))
        assert not c.holds_complex_data
        c.holds_complex_data = True
        return c

    def earlier_form_loaded():
        c = ulv.load_ctile(seal, earlier(enc.encode_encrypt(z, 1).save_to_buffer()))
        assert not c.holds_complex_data
        return c

    def times_plaintext_loaded_on_server():
        # A plaintext's mark is saved too, and passes to the product.
        p = ulv.PTile(server)
        p.load_from_buffer(enc.encode(z, 2).save_to_buffer())
        c = ulv.Encoder(server).encode_encrypt(x, 2)
        assert not c.holds_complex_data
        c.multiply_plain(p)
        assert c.holds_complex_data and c.get_chain_index() == 1
        return c

    cases = [(lambda: enc.encode_encrypt(z, 1), z), (encrypted_on_server, z), (loaded, z), (made_complex, x + 1j * x),
             (loaded_on_server, z), (earlier_form_on_server_marked, z), (earlier_form_loaded, z),
             (times_plaintext_loaded_on_server, x * z)]
    for make, expected in cases:
        c = make()
        c.bootstrap()
        back = ulv.load_ctile(seal, c.save_to_buffer())
        assert back.get_chain_index() == seal.get_chain_index_after_bootstrapping()
        np.testing.assert_allclose(np.array(enc.decrypt_decode_complex(back)), expected, atol=1e-4)
    marks = enc.encode_encrypt(x, 1)
    assert not marks.holds_complex_data
    marks.multiply_scalar(1j)
    assert marks.holds_complex_data
    marks.nullify_imaginary_part()
    assert not marks.holds_complex_data
    # The mark follows the type the caller encoded, never the values: a tile tells nothing of them.
    assert enc.encode_encrypt(z).holds_complex_data and enc.encode_encrypt(z.real + 0j).holds_complex_data
    assert not enc.encode_encrypt(z.real).holds_complex_data
    # Automatic bootstrapping: a product at the bootstrapping minimum bootstraps first.
    c = enc.encode_encrypt(z, seal.get_min_chain_index_for_bootstrapping())
    c.multiply_scalar(0.5)
    assert c.get_chain_index() == seal.get_chain_index_after_bootstrapping() - 1
    np.testing.assert_allclose(np.array(enc.decrypt_decode_complex(c)), 0.5 * z, atol=1e-4)


def test_narrow_scales_tell_real_data_from_complex():
    # At a 25-bit scale a fresh encryption's noise gives real data imaginary parts near 2^-14, far above the
    # rounding of real data at wide scales, yet below the bootstrap's own error there: the secret key must not
    # take it for complex data (the complex path costs twice the reduction and marks the tile complex).
    req = ulv.HeConfigRequirement.insecure(SLOTS, 24, 25, 8)
    req.bootstrappable = True
    he = ulv.HeContext.create("SEAL_CKKS", req)
    enc = ulv.Encoder(he)
    x = np.linspace(-1, 1, SLOTS)
    c = enc.encode_encrypt(x, 1)
    assert np.abs(np.array(enc.decrypt_decode_complex(c)).imag).max() > 2**-20
    c.bootstrap()
    assert not c.holds_complex_data
    np.testing.assert_allclose(enc.decrypt_decode_double(c), x, atol=2**-10)
    # Complex data in the earlier saved form (no mark) whose imaginary parts exceed the bootstrap's error there
    # is still taken for complex: they are kept, not dropped as noise.
    z = x + 0.01j
    old = ulv.load_ctile(he, earlier(enc.encode_encrypt(z, 1).save_to_buffer()))
    assert not old.holds_complex_data
    old.bootstrap()
    assert old.holds_complex_data
    np.testing.assert_allclose(np.array(enc.decrypt_decode_complex(old)), z, atol=2**-9)


def test_noise_past_the_bound_at_a_narrow_scale_is_not_refused():
    # At a 20-bit scale a fresh encryption's noise (about 2^-9) takes values just inside the declared range past
    # it, and each bootstrap's error (about 2^-6) further: the secret key must not refuse what the bootstrap
    # holds, bootstrap after bootstrap, while a value well beyond the range is still refused.
    req = ulv.HeConfigRequirement.insecure(SLOTS, 24, 20, 0)
    req.bootstrappable = True
    he = ulv.HeContext.create("SEAL_CKKS", req)
    enc = ulv.Encoder(he)
    x = np.full(SLOTS, 0.999)
    x[::2] = -0.999
    c = enc.encode_encrypt(x, 1)
    assert np.abs(enc.decrypt_decode_double(c)).max() > 1
    for _ in range(3):
        c.bootstrap()
        np.testing.assert_allclose(enc.decrypt_decode_double(c), x, atol=2**-4)
        c.set_chain_index(1)
    c = enc.encode_encrypt(np.full(SLOTS, 0.625), 1)
    c.add(c)
    c.add(c)
    with pytest.raises(RuntimeError, match="outside the declared range"):
        c.bootstrap()


def complex_packed_shape():
    shape = ulv.TTShape()
    shape.add_dim(ulv.TTDim(4, 2))
    shape.add_dim(ulv.TTDim(1024, 256, is_complex_packed=True))
    return shape


def test_complex_packed_tensor_bootstraps_automatically(seal, server):
    # Complex packing holds half the values in imaginary parts, which pairing tiles as real data would drop.
    # On the server the tensor is loaded without the secret key; its shape says, and its tiles' saved marks.
    enc = ulv.TTEncoder(seal)
    x = np.random.default_rng(9).uniform(-1, 1, (4, 1024))
    low = seal.get_min_chain_index_for_bootstrapping()
    t = enc.encode_encrypt(complex_packed_shape(), x, low)
    on_server = ulv.CTileTensor(server)
    on_server.load_from_buffer(t.save_to_buffer())
    for tensor in (t, on_server):
        tensor.multiply_scalar(0.5)
        assert tensor.get_chain_index() == seal.get_chain_index_after_bootstrapping() - 1
        back = ulv.CTileTensor(seal)
        back.load_from_buffer(tensor.save_to_buffer())
        np.testing.assert_allclose(enc.decrypt_decode_double(back), 0.5 * x, atol=1e-4)


def test_tensor_of_complex_tiles_keeps_their_marks_on_the_server(seal, server):
    # A tensor of real packing whose tiles hold imaginary values: only the tiles' saved marks tell the server,
    # which has no secret key, to bootstrap them as complex data.
    enc = ulv.TTEncoder(seal)
    shape = ulv.TTShape()
    shape.add_dim(ulv.TTDim(4, 2))
    shape.add_dim(ulv.TTDim(1024, 256))
    x = np.random.default_rng(11).uniform(-1, 1, (4, 1024))
    t = enc.encode_encrypt(shape, x, seal.get_min_chain_index_for_bootstrapping())
    count = 2 * 4
    for i in range(count):
        t.get_tile_by_flat_index(i).multiply_imaginary_unit()
    on_server = ulv.CTileTensor(server)
    on_server.load_from_buffer(t.save_to_buffer())
    assert all(on_server.get_tile_by_flat_index(i).holds_complex_data for i in range(count))
    on_server.multiply_scalar(0.5)
    assert on_server.get_chain_index() == seal.get_chain_index_after_bootstrapping() - 1
    back = ulv.CTileTensor(seal)
    back.load_from_buffer(on_server.save_to_buffer())
    # i * (i * x / 2), negated: the real values again.
    for i in range(count):
        back.get_tile_by_flat_index(i).multiply_imaginary_unit()
    back.negate()
    np.testing.assert_allclose(enc.decrypt_decode_double(back), 0.5 * x, atol=1e-4)


def test_bootstrap_refuses_an_input_off_the_scale_table(seal):
    # A scale the transforms were not encoded for, or a product not relinearized, is refused up front with what
    # to do; the tile is unchanged.
    enc = ulv.Encoder(seal)
    x = np.linspace(-0.5, 0.5, SLOTS)

    def scaled_by_hand(c):
        c.set_scale(c.get_scale() * 2)

    def not_rescaled(c):
        c.multiply_raw(enc.encode_encrypt(x, c.get_chain_index()))
        c.relinearize()

    def not_relinearized(c):
        c.multiply_raw(enc.encode_encrypt(x, c.get_chain_index()))
        c.rescale()

    off_the_table = r"^Cannot bootstrap a ciphertext at scale 2\^\d+\.\d\d on chain index \d+: .*context's scale " \
                    r".*Rescale a product"
    # A product left with three polynomials was refused only by the raising of its modulus, "encrypted size
    # must be 2".
    of_three = r"^Cannot bootstrap a ciphertext of 3 polynomials: .*Relinearize the product"
    for change, chain_index, message in ((scaled_by_hand, 1, off_the_table), (scaled_by_hand, 0, off_the_table),
                                         (not_rescaled, 5, off_the_table), (not_relinearized, 5, of_three)):
        c = enc.encode_encrypt(x, chain_index)
        change(c)
        before = c.save_to_buffer()
        with pytest.raises(ValueError, match=message):
            c.bootstrap()
        assert c.save_to_buffer() == before


def tile_chain_indexes(t):
    return [t.get_tile_by_flat_index(i).get_chain_index() for i in range(t.get_num_used_tiles())]


# (layout, values, call on a tensor due for automatic bootstrapping, clear result of the call on x). The real
# layout has three tiles: a pair bootstrapped together, then the last alone; the complex-packed one four, each
# alone.
AUTOMATIC_BOOTSTRAP_CASES = {
    "square": ("real", lambda t, enc, he: t.square(), lambda x: x * x),
    "multiply": ("real", lambda t, enc, he: t.multiply(enc.encode_encrypt(t.get_shape(), np.full((48, 32), 0.5))),
                 lambda x: 0.5 * x),
    "multiply_plain": ("real", lambda t, enc, he: t.multiply_plain(enc.encode(t.get_shape(), np.full((48, 32), 0.5),
                                                                              chain_index=t.get_chain_index())),
                       lambda x: 0.5 * x),
    "multiply_and_sum": ("real", lambda t, enc, he: t.multiply_and_sum(
        enc.encode_encrypt(t.get_shape(), np.full((48, 32), 0.5)), 1), lambda x: 0.5 * x.sum(axis=1, keepdims=True)),
    "polynomial": ("real", lambda t, enc, he: ulv.TTFunctionEvaluator(he).poly_eval_in_place(t, [0.25, 1, 0.5]),
                   lambda x: 0.25 + x + 0.5 * x * x),
    "complex packed": ("complex", lambda t, enc, he: t.multiply_scalar(0.5), lambda x: 0.5 * x),
}


@pytest.mark.parametrize("case", AUTOMATIC_BOOTSTRAP_CASES)
def test_a_tensor_bootstraps_all_its_tiles_or_none(seal, case):
    # The last tile holds a value outside the declared range, which the secret key lets bootstrapping refuse
    # after the others were bootstrapped: the tensor keeps its tiles, their chain indexes and its values.
    layout, call, clear = AUTOMATIC_BOOTSTRAP_CASES[case]
    shape, size = (ulv.TTShape([16, 32]), (48, 32)) if layout == "real" else (complex_packed_shape(), (4, 1024))
    enc = ulv.TTEncoder(seal)
    low = seal.get_min_chain_index_for_bootstrapping()
    x = np.random.default_rng(12).uniform(-1, 1, size)
    refused = x.copy()
    refused[-1, -1] = 1.5 * 2.0 ** 8
    # The encoder refuses a value past the range: a sum of two encryptions takes it there, as a server's steps may.
    t = enc.encode_encrypt(shape, refused / 2, low)
    t.add(enc.encode_encrypt(shape, refused / 2, low))
    # Reading the tiles lends them (the caller may change them): the saved form taken after says what it then holds.
    chain_indexes = tile_chain_indexes(t)
    before = t.save_to_buffer()
    with pytest.raises(RuntimeError, match="Bootstrapping input outside the declared range"):
        call(t, enc, seal)
    assert t.save_to_buffer() == before and tile_chain_indexes(t) == chain_indexes
    np.testing.assert_allclose(enc.decrypt_decode_double(t), refused, atol=1e-6)
    # Within the range every tile bootstraps, and the call gives the clear result.
    t = enc.encode_encrypt(shape, x, low)
    call(t, enc, seal)
    assert set(tile_chain_indexes(t)) == {t.get_chain_index()} and t.get_chain_index() > low
    np.testing.assert_allclose(enc.decrypt_decode_double(t), clear(x), atol=1e-3)


def test_a_tile_off_the_scale_table_refuses_the_whole_tensor(seal):
    # The last tile's scale is one the bootstrapping transforms were not encoded for.
    enc = ulv.TTEncoder(seal)
    low = seal.get_min_chain_index_for_bootstrapping()
    x = np.random.default_rng(14).uniform(-1, 1, (48, 32))
    t = enc.encode_encrypt(ulv.TTShape([16, 32]), x, low)
    last = t.get_tile_by_flat_index(2)
    last.set_scale(last.get_scale() * 2)
    before = t.save_to_buffer()
    with pytest.raises(ValueError, match="^Cannot bootstrap a ciphertext at scale"):
        t.square()
    assert t.save_to_buffer() == before and tile_chain_indexes(t) == [low] * 3


# Calls refused after the automatic bootstrap that precedes them succeeded: a factor too large for the chain
# index, or a factor whose shape does not fit (8 rows against 48).
REFUSED_AFTER_BOOTSTRAP_CASES = {
    "scalar": (lambda t, enc: t.multiply_scalar(1e300), ValueError),
    "tensor": (lambda t, enc: t.multiply(enc.encode_encrypt(ulv.TTShape([16, 32]), np.ones((20, 32)))), ValueError),
    "plaintext": (lambda t, enc: t.multiply_plain(enc.encode(ulv.TTShape([16, 32]), np.ones((20, 32)))), ValueError),
    "product and sum": (lambda t, enc: t.multiply_and_sum(enc.encode_encrypt(ulv.TTShape([16, 32]), np.ones((20, 32))),
                                                          1), ValueError),
}


@pytest.mark.parametrize("case", REFUSED_AFTER_BOOTSTRAP_CASES)
def test_a_refused_operation_does_not_leave_the_tensor_bootstrapped(seal, case):
    call, error = REFUSED_AFTER_BOOTSTRAP_CASES[case]
    enc = ulv.TTEncoder(seal)
    low = seal.get_min_chain_index_for_bootstrapping()
    x = np.random.default_rng(13).uniform(-1, 1, (48, 32))
    t = enc.encode_encrypt(ulv.TTShape([16, 32]), x, low)
    before = t.save_to_buffer()
    with pytest.raises(error):
        call(t, enc)
    assert t.save_to_buffer() == before and tile_chain_indexes(t) == [low] * 3
    np.testing.assert_allclose(enc.decrypt_decode_double(t), x, atol=1e-6)


def operand(enc, values, chain_index, change=None):
    c = enc.encode_encrypt(values, chain_index)
    if change:
        change(c)
    return c


def quadrupled(c):
    # Past the range the encoder takes: made by additions, as a computation makes it.
    c.add(c)
    c.add(c)


def quadrupled(c):
    # Past the range the encoder takes: made by additions, as a computation makes it.
    c.add(c)
    c.add(c)


def not_relinearized(c):
    c.square_raw()
    c.rescale()


# (operation on a tile at the bootstrapping minimum, error, message). Each used to leave the tile bootstrapped by
# automatic bootstrapping, or lowered to the operand's chain index, when the operation was then refused.
REFUSED_AFTER_PREPARATION = {
    "multiply by an operand outside the range": (
        lambda c, enc, x: c.multiply(operand(enc, np.full(SLOTS, 250.0), 1, quadrupled)), RuntimeError,
        "outside the declared range"),
    "multiply by an operand at chain index 0": (
        lambda c, enc, x: c.multiply(operand(enc, x, 0)), ValueError, "chain index 0"),
    "multiply by a product not relinearized": (
        lambda c, enc, x: c.multiply(operand(enc, x, 5, not_relinearized)), ValueError, "relinearize"),
    "add an operand off the scale at chain index 0": (
        lambda c, enc, x: c.add(operand(enc, x, 0, lambda t: t.set_scale(t.get_scale() * 3))), ValueError, "scale"),
    "raw product by a complex scalar past what the bootstrapped level holds": (
        lambda c, enc, x: c.multiply_scalar_raw(complex(1e300, 1)), ValueError, "too large"),
}


@pytest.mark.parametrize("case", REFUSED_AFTER_PREPARATION)
def test_a_refused_operation_leaves_the_tile_as_it_was(seal, case):
    call, error, message = REFUSED_AFTER_PREPARATION[case]
    enc = ulv.Encoder(seal)
    x = np.linspace(-0.5, 0.5, SLOTS)
    c = enc.encode_encrypt(x, seal.get_min_chain_index_for_bootstrapping())
    before = c.save_to_buffer()
    with pytest.raises(error, match=message):
        call(c, enc, x)
    assert c.save_to_buffer() == before


def test_products_are_refused_before_a_bootstrap_that_lands_at_chain_index_zero(tmp_path, monkeypatch):
    # A configuration whose bootstrapping ends at chain index 0 leaves no level for the product it was run for:
    # the product is refused before the bootstrap, the tile as it was.
    monkeypatch.chdir(tmp_path)
    doc = json.loads(requirement_profile(24, 40, 19).to_string())
    doc["he_conf_req"]["bootstrap_config"].update(target_chain_index="0", min_chain_index_for_bootstrapping="0")
    doc["bootstrap_config"] = {"target_chain_index": "0", "min_chain_index_for_bootstrapping": "0"}
    doc["base_chain_index"] = "0"
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure()
    he = ulv.HeModel.create_context(profile)
    assert he.get_chain_index_after_bootstrapping() == 0 and he.get_automatic_bootstrapping()
    enc = ulv.Encoder(he)
    x = np.linspace(-0.5, 0.5, SLOTS)
    c = enc.encode_encrypt(x, 1)
    before = c.save_to_buffer()
    for product in (lambda: c.square(), lambda: c.square_raw(), lambda: c.multiply(enc.encode_encrypt(x, 3)),
                    lambda: enc.encode_encrypt(x, 3).multiply(c)):
        with pytest.raises(ValueError, match="bootstrapping lands at chain index 0, which has no level left"):
            product()
        assert c.save_to_buffer() == before
