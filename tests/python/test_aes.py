"""AES transciphering from Python: number layouts, the encrypted AES key, client blocks and their
decryption under the scheme on a bootstrappable mockup context."""
import gc
import json
import weakref

import numpy as np
import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import _pyulvarix_cppwrappers as ulv

S = ulv.NumberSize
SIGN = ulv.NumberSigned
KEY = bytes(range(16))
IV = bytes(12) + b"\x00\x00\x00\x01"
WEIGHTS = [0.5, -0.25, 0.75, -0.5, 0.1]


# ---- NumberConfig ----

def test_number_enums():
    assert S.SIZE_32_BIT == 3 and SIGN.UNSIGNED == 1
    assert S(2) == S.SIZE_16_BIT and S(2).name == "SIZE_16_BIT"
    assert not hasattr(ulv, "SIZE_8_BIT") and not hasattr(ulv, "SIGNED")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: ulv.NumberConfig.integer(S.SIZE_1_BIT, SIGN.UNSIGNED), "A single bit cannot represent an integer"),
        (lambda: ulv.NumberConfig.fixed_point(S.SIZE_1_BIT, SIGN.SIGNED, 0),
         "A single bit cannot represent a fixed point fraction"),
        (lambda: ulv.NumberConfig.fixed_point(S.SIZE_16_BIT, SIGN.SIGNED, 16),
         "A fixed point fraction with 15 magnitude bits cannot contain 16 fractional part bits"),
        (lambda: ulv.NumberConfig.fixed_point(S(7), SIGN.SIGNED, 1), "Unknown or unsupported number of bits"),
        (lambda: ulv.NumberConfig.floating_point(S.SIZE_8_BIT), "Floating point is supported for 16 or 32 bits only"),
    ],
)
def test_number_config_refusals(make, message):
    with pytest.raises(RuntimeError) as e:
        make()
    assert str(e.value) == message


@pytest.mark.parametrize("make", [
    lambda: ulv.NumberConfig.integer(1, 0),
    lambda: ulv.NumberConfig.fixed_point(S.SIZE_16_BIT, SIGN.SIGNED, -1),
    lambda: ulv.NumberConfig.fixed_point(S.SIZE_16_BIT, SIGN.SIGNED, 1.5),
])
def test_number_config_arguments_do_not_convert(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("config", [
    ulv.NumberConfig.bit(),
    ulv.NumberConfig.integer(S.SIZE_16_BIT, SIGN.SIGNED),
    ulv.NumberConfig.fixed_point(S.SIZE_16_BIT, SIGN.SIGNED, 15),
    ulv.NumberConfig.fixed_point(S.SIZE_16_BIT, SIGN.UNSIGNED, 16),
    ulv.NumberConfig.floating_point(S.SIZE_32_BIT),
])
def test_number_config_round_trip(config):
    saved = config.save_to_buffer()
    copy = ulv.NumberConfig()
    copy.load_from_buffer(saved)
    assert copy.save_to_buffer() == saved
    assert repr(copy) == "Object (detailed printing not implemented yet)"


def test_number_config_bad_bytes_raise():
    saved = ulv.NumberConfig.fixed_point(S.SIZE_32_BIT, SIGN.SIGNED, 8).save_to_buffer()
    for cut in (0, 5, len(saved) - 1):
        with pytest.raises(RuntimeError):
            ulv.NumberConfig().load_from_buffer(saved[:cut])
    # A fraction bit count far beyond any number size is refused, not allocated for.
    forged = saved[:-8] + (10**6).to_bytes(8, "little")
    with pytest.raises(RuntimeError):
        ulv.NumberConfig().load_from_buffer(forged)


# The README's table: the fractional bits each layout takes at 512 and 32768 slots.
@pytest.mark.parametrize("config, at_512, at_32768", [
    (ulv.NumberConfig.bit(), 0, 0),
    (ulv.NumberConfig.integer(S.SIZE_8_BIT, SIGN.SIGNED), 26, 34),
    (ulv.NumberConfig.fixed_point(S.SIZE_16_BIT, SIGN.SIGNED, 8), 26, 34),
    (ulv.NumberConfig.integer(S.SIZE_16_BIT, SIGN.UNSIGNED), 26, 34),
    (ulv.NumberConfig.integer(S.SIZE_32_BIT, SIGN.SIGNED), 42, 50),
    (ulv.NumberConfig.fixed_point(S.SIZE_32_BIT, SIGN.SIGNED, 16), 42, 50),
    (ulv.NumberConfig.floating_point(S.SIZE_16_BIT), 29, 37),
    (ulv.NumberConfig.floating_point(S.SIZE_32_BIT), 42, 50),
])
def test_fractional_bits_each_layout_takes_are_those_the_context_check_asks(config, at_512, at_32768):
    assert config.get_fractional_part_bits(512, 0) == at_512
    assert config.get_fractional_part_bits(32768, 0) == at_32768
    if at_512 == 0:
        return
    # 12 more than the integer bits: 16 integer bits take 28 for a 16-bit integer.
    assert config.get_fractional_part_bits(512, 16) == max(at_512, 28)
    x = [np.array([1.0])]
    for frac in (at_512 - 1, at_512):
        he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 1, frac, 8))
        if frac < at_512:
            with pytest.raises(RuntimeError, match=f"takes {at_512} fractional bits of precision, and this context "
                                                   f"has {frac}"):
                ulv.prepare_default_plain_blocks_for_aes_encryption(x, config, he)
        elif at_512 == 29:
            # The default arrangement writes no 16-bit floats: a client writes their bytes itself.
            with pytest.raises(RuntimeError, match="Number config not supported for bytes extraction"):
                ulv.prepare_default_plain_blocks_for_aes_encryption(x, config, he)
        else:
            assert ulv.prepare_default_plain_blocks_for_aes_encryption(x, config, he)


def test_fractional_bits_of_a_32_bit_layout_leave_18_integer_bits_of_a_61_bit_prime():
    # 42 fractional bits, 18 integer bits and a sign fill the first prime: 19 integer bits are refused.
    config = ulv.NumberConfig.integer(S.SIZE_32_BIT, SIGN.UNSIGNED)
    assert config.get_fractional_part_bits(512, 18) == 42
    ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 1, 42, 18))
    with pytest.raises(ValueError):
        ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 1, 42, 19))
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 1, 42, 18))
    with pytest.raises(ValueError, match="does not fit the context's 18 integer bits"):
        ulv.prepare_default_plain_blocks_for_aes_encryption([np.array([4294967295.0])], config, he)
    for bad in [(0, 0), (512, -1), (512, 1001)]:
        with pytest.raises(ValueError):
            config.get_fractional_part_bits(*bad)


# The README's levels between bootstraps: 3 for integers, 4 for fixed point, 10 for floats; on SEAL_CKKS the
# bootstrap takes 17 levels above the minimum of 1, so a depth of d leaves d - 18.
@pytest.mark.parametrize("depth", [21, 22, 27, 28])
def test_each_layout_needs_its_levels_between_bootstraps(depth):
    req = ulv.HeConfigRequirement.insecure(512, depth, 42, 18)
    req.bootstrappable = True
    he = ulv.HeContext.create("SEAL_CKKS", req)
    left = depth - 18
    assert he.get_chain_index_after_bootstrapping() - he.get_min_chain_index_for_bootstrapping() == left
    for config, needed in [(ulv.NumberConfig.integer(S.SIZE_32_BIT, SIGN.SIGNED), 3),
                           (ulv.NumberConfig.fixed_point(S.SIZE_32_BIT, SIGN.SIGNED, 16), 4),
                           (ulv.NumberConfig.floating_point(S.SIZE_32_BIT), 10)]:
        if left >= needed:
            assert ulv.prepare_default_plain_blocks_for_aes_encryption([np.array([1.0])], config, he)
            continue
        with pytest.raises(RuntimeError, match=f"takes {needed} multiplication levels between bootstraps, and this "
                                               f"context leaves {left}: "):
            ulv.prepare_default_plain_blocks_for_aes_encryption([np.array([1.0])], config, he)

# ---- Client blocks ----

def block_numbers(blocks, size_bytes):
    """The signed numbers of the blocks, in block order."""
    raw = bytes(b for block in blocks for b in block)
    return [int.from_bytes(raw[i:i + size_bytes], "little", signed=True) for i in range(0, len(raw), size_bytes)]


@pytest.mark.parametrize(
    "inputs, size, expected_blocks, numbers",
    [
        ([np.zeros(5)], S.SIZE_32_BIT, 2, [0] * 8),
        ([np.array([1.0, 2, 3]), np.array([4.0, 5])], S.SIZE_8_BIT, 1, [1, 2, 3, 4, 5] + [0] * 11),
        # Storage order: the first index varies fastest.
        ([np.array([[1.0, 2], [3, 4]])], S.SIZE_16_BIT, 1, [1, 3, 2, 4, 0, 0, 0, 0]),
        (([-1, 7], [2]), S.SIZE_16_BIT, 1, [-1, 7, 2, 0, 0, 0, 0, 0]),
    ],
)
def test_prepare_plain_blocks(inputs, size, expected_blocks, numbers):
    blocks = ulv.prepare_default_plain_blocks_for_aes_encryption(inputs, ulv.NumberConfig.integer(size, SIGN.SIGNED))
    assert len(blocks) == expected_blocks
    assert all(isinstance(b, list) and len(b) == 16 and all(0 <= v <= 255 for v in b) for b in blocks)
    assert block_numbers(blocks, {S.SIZE_8_BIT: 1, S.SIZE_16_BIT: 2, S.SIZE_32_BIT: 4}[size]) == numbers


@pytest.mark.parametrize("inputs", ["abc", b"abc", [["x"]], None])
def test_prepare_plain_blocks_refuses_inputs(inputs):
    with pytest.raises(TypeError):
        ulv.prepare_default_plain_blocks_for_aes_encryption(inputs, ulv.NumberConfig.bit())


# ---- Server side: the encrypted key and the transciphering ----

def bootstrappable_profile(automatic=True, bootstrappable=True, target=20, slots=32):
    """A mockup profile whose context bootstraps from chain index 0 up to target. A compressed key
    needs a slot per key bit of all round keys."""
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(
        num_slots=str(slots), multiplication_depth=str(target + 2), fractional_part_precision="40",
        integer_part_precision="10", bootstrappable="true" if bootstrappable else "false",
        automatic_bootstrapping="true" if automatic and bootstrappable else "false",
        bootstrap_config={"exists": "true" if bootstrappable else "false"})
    # The chain indexes of bootstrapping sit at the document's root.
    doc["bootstrap_config"] = {"target_chain_index": str(target), "min_chain_index_for_bootstrapping": "0"}
    doc["tile_layout"] = {"num_dims": "3", "t1": "4", "t2": "1", "t3": str(slots // 4)}
    doc["mode_name"] = "DEFAULT"
    doc["base_chain_index"] = str(target)
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure_mockup()
    return profile


class Server:
    """A logistic regression on a context of the given profile, with the packing of one sample."""

    def __init__(self, profile):
        self.he = ulv.HeModel.create_context(profile)
        self.plain = ulv.PlainModel.create(
            ulv.PlainModelHyperParams(), [json.dumps({"coef_": [WEIGHTS], "intercept_": [0.2]}).encode()],
            ["weights.json"])
        self.model = ulv.LogisticRegression(self.he)
        self.model.encode_encrypt(self.plain, profile)
        self.encoder = self.model.create_model_io_encoder()
        self.packing = self.encoder.get_data_packing(1)

    def key(self, compress=False):
        key = ulv.AesKey(self.he)
        key.he_encrypt(KEY, compress)
        return key


@pytest.fixture(scope="module")
def server():
    return Server(bootstrappable_profile())


@pytest.fixture(scope="module")
def wide():
    """A server wide enough for compressed keys."""
    return Server(bootstrappable_profile(slots=2048))


def ctr_encrypt(blocks, key=KEY, iv=IV):
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return [enc.update(bytes(b)) for b in blocks]


SAMPLE = np.array([[1.0, -2, 3, 0, 1]])
NUMBERS = ulv.NumberConfig.integer(S.SIZE_16_BIT, SIGN.SIGNED)


def test_one_block_ctr_transciphering_feeds_the_model(server):
    blocks = ulv.prepare_default_plain_blocks_for_aes_encryption([SAMPLE], NUMBERS)
    assert len(blocks) == 1
    res = ulv.EncryptedData(server.he)
    earlier = ulv.EncryptedData(server.he)
    server.encoder.encode_encrypt(earlier, [SAMPLE * 0])
    res.add_batch(earlier.get_batch(0))
    ulv.decrypt_default_aes_encrypted_blocks_under_fhe(res, ctr_encrypt(blocks), server.key(), IV, NUMBERS,
                                                       server.packing)
    assert res.get_num_batches() == 2
    tt = ulv.TTEncoder(server.he)
    np.testing.assert_allclose(tt.decrypt_decode_double(res.get_batch(0).get_item(0)).ravel(), 0, atol=1e-9)
    np.testing.assert_allclose(tt.decrypt_decode_double(res.get_batch(1).get_item(0)).ravel(), SAMPLE.ravel(),
                               atol=1e-9)
    # The transciphered sample predicts as the clear one.
    out = ulv.EncryptedData(server.he)
    server.model.predict(out, ulv.load_encrypted_data(server.he, res.save_to_buffer()))
    (pred,) = server.encoder.decrypt_decode_outputs(out)
    np.testing.assert_allclose(pred.ravel()[-1], server.plain.predict([SAMPLE])[0].ravel()[0], atol=1e-4)


@pytest.mark.parametrize("num_samples", [1, 2, 3])
def test_transciphered_samples_land_where_the_encoder_puts_them(server, num_samples):
    # Every element differs, so a reordered tile tensor shows.
    x = np.arange(1.0, 5 * num_samples + 1).reshape(num_samples, 5)
    numbers = ulv.NumberConfig.integer(S.SIZE_8_BIT, SIGN.SIGNED)
    blocks = ulv.prepare_default_plain_blocks_for_aes_encryption([x], numbers)
    res = ulv.EncryptedData(server.he)
    ulv.decrypt_default_aes_encrypted_blocks_under_fhe(res, ctr_encrypt(blocks), server.key(), IV, numbers,
                                                       server.encoder.get_data_packing(num_samples))
    assert res.get_num_batches() == 1
    tt = ulv.TTEncoder(server.he)
    got = tt.decrypt_decode_double(res.get_batch(0).get_item(0))
    # The model lays out features along its first dim and samples along its last.
    np.testing.assert_allclose(got.reshape(5, num_samples), x.T, atol=1e-9)
    ref = ulv.EncryptedData(server.he)
    server.encoder.encode_encrypt(ref, [x])
    np.testing.assert_allclose(got, tt.decrypt_decode_double(ref.get_batch(0).get_item(0)), atol=1e-9)


def decrypt(server, blocks=None, key=None, iv=IV, numbers=NUMBERS):
    if blocks is None:
        blocks = ctr_encrypt(ulv.prepare_default_plain_blocks_for_aes_encryption([SAMPLE], numbers))
    res = ulv.EncryptedData(server.he)
    ulv.decrypt_default_aes_encrypted_blocks_under_fhe(res, blocks, key or server.key(), iv, numbers, server.packing)
    return res


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: decrypt(s, iv=IV[:12]), ValueError,
         "The given IV is not of valid size. Given IV size= 12. Expected IV size= 16"),
        (lambda s: decrypt(s, iv=bytes(16)), ValueError,
         "The given IV is not valid. The 4 last bytes, which represent the counter, must equal 0x00000001"),
        (lambda s: decrypt(s, blocks=[]), ValueError, "No AES blocks were given"),
        (lambda s: decrypt(s, blocks=[bytes(15)]), ValueError, None),
        (lambda s: decrypt(s, key=ulv.AesKey(s.he)), RuntimeError, None),
        (lambda s: decrypt(s, iv=bytearray(IV)), TypeError, None),
        (lambda s: decrypt(s, blocks=[bytearray(16)]), TypeError, None),
        (lambda s: decrypt(s, blocks=b"0123456789abcdef"), TypeError, None),
    ],
)
def test_transciphering_refusals(server, call, error, message):
    with pytest.raises(error) as e:
        call(server)
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("extra", [-1, 1])
def test_blocks_the_packing_does_not_take_are_refused_leaving_res(server, extra):
    # Five 32-bit numbers take two blocks: one block was packed with the keystream of the missing one.
    numbers = ulv.NumberConfig.integer(S.SIZE_32_BIT, SIGN.SIGNED)
    blocks = ctr_encrypt(ulv.prepare_default_plain_blocks_for_aes_encryption([SAMPLE], numbers) + [[0] * 16])
    res = ulv.EncryptedData(server.he)
    server.encoder.encode_encrypt(res, [SAMPLE])
    with pytest.raises(ValueError) as e:
        ulv.decrypt_default_aes_encrypted_blocks_under_fhe(res, blocks[:2 + extra], server.key(), IV, numbers,
                                                           server.packing)
    assert str(e.value) == ("The data packing takes 5 numbers, which the default arrangement puts in 2 AES blocks, "
                            f"and {2 + extra} blocks were given")
    assert res.get_num_batches() == 1


def test_res_of_another_context_is_refused_before_the_work(server, wide):
    # It once took the batch of the key's context, which its own encoder then refused to decrypt.
    res = ulv.EncryptedData(wide.he)
    blocks = ctr_encrypt(ulv.prepare_default_plain_blocks_for_aes_encryption([SAMPLE], NUMBERS))
    with pytest.raises(ValueError, match="The objects belong to two different contexts"):
        ulv.decrypt_default_aes_encrypted_blocks_under_fhe(res, blocks, server.key(), IV, NUMBERS, server.packing)
    assert res.get_num_batches() == 0


@pytest.mark.parametrize(
    "profile, message",
    [
        (bootstrappable_profile(bootstrappable=False), "AES converter requires bootstrappable HE context"),
        (bootstrappable_profile(automatic=False),
         "AES converter requires HE context with automatic bootstrapping for the given HE context"),
    ],
)
def test_transciphering_needs_automatic_bootstrapping(server, profile, message):
    he = ulv.HeModel.create_context(profile)
    key = ulv.AesKey(he)
    # A key cannot be encrypted without bootstrapping; the context is checked before the key.
    if profile.get_he_config_requirement().bootstrappable:
        key.he_encrypt(KEY, False)
    blocks = ctr_encrypt(ulv.prepare_default_plain_blocks_for_aes_encryption([SAMPLE], NUMBERS))
    with pytest.raises(RuntimeError) as e:
        ulv.decrypt_default_aes_encrypted_blocks_under_fhe(ulv.EncryptedData(he), blocks, key, IV, NUMBERS,
                                                           server.packing)
    assert str(e.value) == message


def test_compressed_key_decrypts_as_it_is_and_once_saved_and_loaded(wide):
    # The server keeps the compressed key and builds each round key when its round runs.
    compressed = wide.key(compress=True)
    loaded = ulv.AesKey(wide.he)
    loaded.load_from_buffer(compressed.save_to_buffer())
    assert repr(loaded) == "AesKey (128-bit, compressed)"
    for key in (compressed, loaded):
        res = decrypt(wide, key=key)
        np.testing.assert_allclose(
            ulv.TTEncoder(wide.he).decrypt_decode_double(res.get_batch(0).get_item(0)).ravel(), SAMPLE.ravel(),
            atol=1e-9)


@pytest.mark.parametrize("size", [16, 24, 32])
def test_key_sizes_and_text_form(wide, size):
    key = ulv.AesKey(wide.he)
    assert repr(key) == "AesKey (not encrypted yet)"
    key.he_encrypt(bytes(range(1, size + 1)))
    # Printing shows the key's state only, never its bits.
    for text in (repr(key), key.to_string(ulv.VERBOSITY_EXTRA_DETAILED)):
        assert text == f"AesKey ({8 * size}-bit, compressed)"
    assert key.get_class_name() == "AesKey"


def test_default_key_works_below_the_compressed_form():
    # The compressed form takes a slot per bit of every round key, 2048 slots for every key size: by default a
    # key is expanded where the slots are fewer, and compressing it there is refused naming what it needs.
    server = Server(bootstrappable_profile(slots=512))
    for slots, he in ((1024, ulv.HeModel.create_context(bootstrappable_profile(slots=1024))), (512, server.he)):
        key = ulv.AesKey(he)
        key.he_encrypt(KEY)
        assert repr(key) == "AesKey (128-bit, expanded)"
        with pytest.raises(ValueError) as e:
            key.he_encrypt(bytes(range(32)), True)
        assert str(e.value) == (
            "A compressed 256-bit AES key holds the bits of its 15 round keys in the slots of one ciphertext and "
            f"needs a context of 2048 slots or more; this context has {slots}: encrypt the key uncompressed or "
            "choose a context of more slots")
        # The refused call left the earlier key as it was.
        assert repr(key) == "AesKey (128-bit, expanded)"
    res = decrypt(server, key=key)
    np.testing.assert_allclose(
        ulv.TTEncoder(server.he).decrypt_decode_double(res.get_batch(0).get_item(0)).ravel(), SAMPLE.ravel(),
        atol=1e-9)


@pytest.mark.parametrize(
    "plain_key, error, message",
    [
        (bytes(20), RuntimeError, "Unsupported AES key size: 160-bit"),
        (b"", RuntimeError, "Unsupported AES key size: 0-bit"),
        (bytearray(16), TypeError, None),
        ("0123456789abcdef", TypeError, None),
    ],
)
def test_key_refusals(server, plain_key, error, message):
    with pytest.raises(error) as e:
        ulv.AesKey(server.he).he_encrypt(plain_key)
    if message is not None:
        assert str(e.value) == message


def test_key_bytes_truncated_or_foreign_raise(server):
    saved = server.key().save_to_buffer()
    for cut in (0, 10, len(saved) // 2, len(saved) - 1):
        with pytest.raises(RuntimeError):
            ulv.AesKey(server.he).load_from_buffer(saved[:cut])
    with pytest.raises(RuntimeError):
        ulv.AesKey(server.he).load_from_buffer(ulv.EncryptedData(server.he).save_to_buffer())


def test_key_keeps_its_context_alive():
    he = ulv.HeModel.create_context(bootstrappable_profile())
    ref = weakref.ref(he)
    key = ulv.AesKey(he)
    del he
    gc.collect()
    assert ref() is not None
    key.he_encrypt(KEY, False)
    assert len(key.save_to_buffer()) > 0


# ---- Loading encrypted data ----

def test_load_encrypted_data(server):
    data = ulv.EncryptedData(server.he)
    server.encoder.encode_encrypt(data, [SAMPLE])
    saved = data.save_to_buffer()
    loaded = ulv.load_encrypted_data(server.he, saved)
    assert type(loaded) is ulv.EncryptedData and loaded.get_num_batches() == 1
    assert loaded.save_to_buffer() == saved
    with pytest.raises(RuntimeError) as e:
        ulv.load_encrypted_data(server.he, data.get_batch(0).get_item(0).save_to_buffer())
    assert str(e.value) == "Expected input to contain an object of type EncryptedData. Instead found CTileTensor"
    for cut in (0, 7, len(saved) // 2, len(saved) - 1):
        with pytest.raises(RuntimeError):
            ulv.load_encrypted_data(server.he, saved[:cut])
    with pytest.raises(TypeError):
        ulv.load_encrypted_data(server.he, bytearray(saved))


def test_loaded_data_keeps_its_context_alive():
    he = ulv.HeModel.create_context(bootstrappable_profile())
    saved = ulv.EncryptedData(he).save_to_buffer()
    ref = weakref.ref(he)
    loaded = ulv.load_encrypted_data(he, saved)
    del he
    gc.collect()
    assert ref() is not None
    assert loaded.get_num_batches() == 0
