"""Differential properties of AES transciphering.

Every number that comes back from an AES ciphertext decrypted under the scheme equals what the ``cryptography``
package and numpy give in the clear, within the layout's own precision, or the call raises before any work:

- the owner's plain blocks hold exactly the bytes ``struct`` writes for the value each layout carries;
- the whole cipher (CTR and GCM, AES-128/192/256, block counts below, at and above the slot count, the manual
  chain plan and automatic bootstrapping) runs on the mockup, whose slots hold the values in the clear;
- the whole cipher runs on SEAL_CKKS too, at the smallest context the owner's numbers take (512 slots, 42/18 bits),
  a full batch of blocks at a time, every number compared with the ``cryptography`` package's decryption: the
  bits' noise there is real, and a bit cleaned to the wrong side would show as a wrong number;
- every mode (ECB, CTR, GCM) runs on SEAL_CKKS at each layout's fewest fractional bits (26, 29 and 42 at 512
  slots), on the key holder's context and on a server's without the secret key, whose bootstraps cannot look at the
  values: a bit cleaned to the wrong side would show as a wrong number, or in GCM as a verdict of 0 (the whole
  decryptions there run in the deep profile; the ci profile runs the fold of GCM's tag hash alone at those bits,
  whose bits pass the longest chains of XORs between two cleanings);
- the extraction of numbers from their encrypted bits runs on SEAL_CKKS at small insecure sizes;
- the public route (owner's blocks, ``cryptography``'s AES-CTR, decryption into a model's packing) runs on SEAL_CKKS
  with binary32 numbers of mixed magnitudes sharing their ciphertexts;
- numbers beyond the context's integer bits are refused by the owner naming them, and a context with fewer
  fractional bits than a layout needs is refused for it.

Precision, as the library documents it for numbers below 2 to the context's integer bits: integers and fixed
point come back within half a unit of their last place, floating point within half a unit of its mantissa's last
place or 2^-(f - 14) at f fractional bits, whichever is larger, and below 2^-31 (binary32) as 0.
"""
import functools
import json
import math
import re
import struct

import numpy as np
import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from hypothesis import Phase, example, given, settings
from hypothesis import strategies as st

import _pyulvarix_cppwrappers as ulv
import _pyulvarix_testsupport as ts

S = ulv.NumberSize
SIGN = ulv.NumberSigned
IV = bytes.fromhex("cafebabefacedbaddecaf888") + b"\x00\x00\x00\x01"
SLOTS = 8

# A layout is (bits, signed, fractional bits), the fractional bits None for floating point.
SIZES = {8: S.SIZE_8_BIT, 16: S.SIZE_16_BIT, 32: S.SIZE_32_BIT}


def config_of(layout):
    bits, signed, frac = layout
    if frac is None:
        return ulv.NumberConfig.floating_point(SIZES[bits])
    sign = SIGN.SIGNED if signed else SIGN.UNSIGNED
    if frac == 0:
        return ulv.NumberConfig.integer(SIZES[bits], sign)
    return ulv.NumberConfig.fixed_point(SIZES[bits], sign, frac)


def needed_fraction(layout, integer=18):
    """Fractional bits a layout takes to come back exact at 512 slots and the given integer bits, as documented with
    the configuration: its own, and what the AES rounds' cleaning of the bits takes."""
    bits, _, frac = layout
    if frac is None:
        own = {16: 29, 32: 42}[bits]
    else:
        # The cleaned bits' noise, lifted by weights up to 2^(bits - 1), stays below half the last place.
        own = max(bits // 2 + 18, bits + 10, frac + 14 if frac > 0 else 0)
    return max(own, 26, integer + 12)


@st.composite
def layouts(draw, floats=True, max_fraction=None):
    """Integer and fixed-point layouts of 8, 16 and 32 bits, signed or not, and binary32."""
    bits = draw(st.sampled_from([8, 16, 32]))
    if floats and bits == 32 and draw(st.booleans()):
        return (32, True, None)
    signed = draw(st.booleans())
    top = bits - (1 if signed else 0)
    if max_fraction is not None:
        top = min(top, max_fraction)
    return (bits, signed, draw(st.sampled_from(sorted({0, 1, top // 2, top}))))


def layout_range(layout):
    """The smallest and largest values a layout writes, in its own units."""
    bits, signed, frac = layout
    low, high = (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if signed else (0, 2 ** bits - 1)
    return low / 2 ** frac, high / 2 ** frac


def carried(x, layout):
    """The value a layout carries for x: truncated toward zero to its last place, or rounded to binary32 (a zero
    of its sign below 2^-31)."""
    bits, signed, frac = layout
    if frac is None:
        f = float(np.float32(x))
        return math.copysign(0.0, f) if abs(f) < 2.0 ** -31 else f
    return math.trunc(x * 2 ** frac) / 2 ** frac


def tolerance(expected, layout, floor=0.0):
    bits, _, frac = layout
    if frac is None:
        mantissa = 11 if bits == 16 else 24
        half_ulp = 2.0 ** (math.frexp(expected)[1] - mantissa - 1) if expected else 0.0
        return max(half_ulp, floor)
    return max(2.0 ** -(frac + 1), floor) if frac else max(0.5, floor)


@st.composite
def values(draw, layout, count, integer_bits):
    """Numbers the layout can carry and the context can hold (|x| < 2^integer_bits), edges first."""
    bits, signed, frac = layout
    bound = 2.0 ** integer_bits
    if frac is None:
        # Doubles up to the largest single-precision number below the bound round to at most that number.
        top = float(np.nextafter(np.float32(bound), np.float32(0)))
        edges = [0.0, -0.0, 1.0, -1.0, 2.0 ** -31, -(2.0 ** -32), 1e-30, top, -top]
        element = st.one_of(st.sampled_from(edges), st.floats(-top, top, width=32), st.floats(-top, top))
    else:
        low, high = layout_range(layout)
        low, high = max(low, -bound + 1), min(high, bound - 1)
        element = st.one_of(st.sampled_from([low, high, 0.0, (low + high) / 2]), st.floats(low, high))
    return draw(st.lists(element, min_size=count, max_size=count))


def struct_bytes(value, layout):
    """The bytes of one carried value, least significant first, written by struct."""
    bits, signed, frac = layout
    if frac is None:
        return struct.pack("<f", value)
    code = {8: "b", 16: "h", 32: "i"}[bits]
    return struct.pack("<" + (code if signed else code.upper()), int(round(value * 2 ** frac)))


# ---- The owner's plain blocks ----

@given(layout=layouts(), data=st.data())
@example(layout=(32, False, 31), data=None)
def test_plain_blocks_hold_the_bytes_struct_writes(layout, data):
    count = 5 if data is None else data.draw(st.integers(1, 40))
    xs = [0.5097268838, 0.0, 1.9999, 1.0, 2.0 ** -31][:count] if data is None else \
        data.draw(values(layout, count, 32))
    blocks = ulv.prepare_default_plain_blocks_for_aes_encryption([np.array(xs)], config_of(layout))
    raw = b"".join(bytes(b) for b in blocks)
    expected = b"".join(struct_bytes(carried(x, layout), layout) for x in xs)
    assert raw[:len(expected)] == expected
    assert set(raw[len(expected):]) <= {0} and len(raw) % 16 == 0 and len(raw) - len(expected) < 16


@given(layout=layouts(), data=st.data())
def test_numbers_outside_the_layout_are_refused_naming_them(layout, data):
    if layout[2] is None:
        high = 1.0
        bad = data.draw(st.sampled_from([2.0 ** 33, -(2.0 ** 33), 2.0 ** 33 - 1, math.inf, -math.inf, math.nan]))
    else:
        low, high = layout_range(layout)
        unit = 2.0 ** -layout[2]
        bad = data.draw(st.sampled_from([high + unit, low - unit, high * 4 + 1, math.nan, math.inf]))
    xs = np.array([0.0, 1.0 if high >= 1 else 0.0, bad])
    before = xs.copy()
    with pytest.raises(ValueError) as e:
        ulv.prepare_default_plain_blocks_for_aes_encryption([np.zeros(2), xs], config_of(layout))
    np.testing.assert_array_equal(xs, before)
    message = str(e.value)
    assert "(element 2 of input 1)" in message
    named = float(re.match(r"The number (\S+) ", message).group(1))
    assert named == bad or (math.isnan(named) and math.isnan(bad))


# ---- Contexts ----

def mockup_profile(min_ci, target, automatic, frac=45, integer=18, slots=SLOTS):
    """A bootstrappable mockup profile: bootstraps from min_ci up to target, automatically or by the AES plan."""
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(
        num_slots=str(slots), multiplication_depth=str(target + 2), fractional_part_precision=str(frac),
        integer_part_precision=str(integer), bootstrappable="true",
        automatic_bootstrapping="true" if automatic else "false", bootstrap_config={"exists": "true"})
    doc["bootstrap_config"] = {"target_chain_index": str(target), "min_chain_index_for_bootstrapping": str(min_ci)}
    doc["tile_layout"] = {"num_dims": "3", "t1": "4", "t2": "1", "t3": str(slots // 4)}
    doc["mode_name"] = "DEFAULT"
    doc["base_chain_index"] = str(target)
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    profile.set_not_secure_mockup()
    return profile


@functools.lru_cache(maxsize=None)
def mockup(plan, frac=45, integer=18):
    """'auto': automatic bootstrapping over a long gap; 'gapN': the manual plan over a gap of N chain indexes."""
    if plan == "auto":
        return ulv.HeModel.create_context(mockup_profile(0, 20, True, frac, integer))
    gap = int(plan[3:])
    return ulv.HeModel.create_context(mockup_profile(1, 1 + gap, False, frac, integer))


@functools.lru_cache(maxsize=None)
def seal_plain(frac):
    """A small real context of the given fractional bits, without bootstrapping."""
    return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 1, frac, 10))


PLANS = ["auto", "gap5", "gap8", "gap12"]


def examples(ci, deep):
    """A per-test example count that scales with the loaded profile (the slow properties ask fewer)."""
    return settings(max_examples=deep if settings.default.max_examples > 12 else ci)


def encrypt(mode, key, blocks):
    """The AES ciphertext blocks (and GCM tag) of the cryptography package, J0 = IV for GCM."""
    plain = b"".join(bytes(b) for b in blocks)
    if mode == "ctr":
        enc = Cipher(algorithms.AES(key), modes.CTR(IV)).encryptor()
        out, tag = enc.update(plain) + enc.finalize(), None
    else:
        sealed = AESGCM(key).encrypt(IV[:12], plain, None)
        out, tag = sealed[:-16], sealed[-16:]
    return [out[i:i + 16] for i in range(0, len(out), 16)], tag


def decrypted_numbers(batches, count, per_block):
    """The numbers of the batches (position-major within a batch) in the owner's order."""
    res = []
    for batch in batches:
        slots = len(batch[0])
        for s in range(slots):
            for v in range(per_block):
                res.append(batch[v][s])
    return np.array(res[:count])


# ---- The whole cipher on the mockup ----

@examples(10, 60)
@given(mode=st.sampled_from(["ctr", "gcm"]), key_size=st.sampled_from([16, 24, 32]), plan=st.sampled_from(PLANS),
       num_blocks=st.sampled_from([1, SLOTS - 1, SLOTS, SLOTS + 1, 2 * SLOTS + 3]), layout=layouts(max_fraction=31),
       tamper=st.booleans(), data=st.data())
@example(mode="gcm", key_size=16, plan="gap12", num_blocks=3, layout=(16, False, 0), tamper=False, data=None)
@example(mode="gcm", key_size=16, plan="gap5", num_blocks=3, layout=(16, False, 0), tamper=False, data=None)
@example(mode="gcm", key_size=16, plan="gap8", num_blocks=SLOTS + 1, layout=(16, False, 0), tamper=True,
         data=None)
@example(mode="ctr", key_size=24, plan="auto", num_blocks=1, layout=(32, False, 31), tamper=False, data=None)
@example(mode="ctr", key_size=32, plan="gap12", num_blocks=2, layout=(32, True, None), tamper=False, data=None)
def test_whole_cipher_matches_the_clear(mode, key_size, plan, num_blocks, layout, tamper, data):
    he = mockup(plan)
    config = config_of(layout)
    per_block = 128 // layout[0]
    count = num_blocks * per_block
    if data is None:
        if layout[2] is None:
            # 2.4e-29 (exponent field 31) once travelled as its own bits and came back as 0.07.
            xs = [2.4e-29, -1e-30, 2.0 ** -31, 0.1, -3160.016, 2.0 ** 17 + 1][:count] + [0.0] * max(0, count - 6)
        else:
            xs = [0.5097268838 if layout[2] == 31 else float(k % 251) for k in range(count)]
        key = bytes(range(key_size))
    else:
        xs = data.draw(values(layout, count, 18))
        key = data.draw(st.binary(min_size=key_size, max_size=key_size))
    gap = 20 if plan == "auto" else int(plan[3:])
    if layout[2] is None and gap < 10:
        # A float takes ten levels between bootstraps: refused by the owner, before any block is written.
        with pytest.raises(RuntimeError, match=f"takes 10 multiplication levels between bootstraps, and this "
                                               f"context leaves {gap}"):
            ulv.prepare_default_plain_blocks_for_aes_encryption([np.array(xs)], config, context=he)
        return
    blocks = ulv.prepare_default_plain_blocks_for_aes_encryption([np.array(xs)], config, context=he)
    assert len(blocks) == num_blocks
    cipher, tag = encrypt(mode, key, blocks)
    if tag is not None and tamper:
        tag = bytes([tag[0] ^ 0x01]) + tag[1:]
    numbers, verdict = ts.aes_decrypt(he, key, IV, cipher, config, tag)
    assert len(numbers) == -(-num_blocks // SLOTS)
    got = decrypted_numbers(numbers, count, per_block)
    refused = mode == "gcm" and tamper
    expected = np.zeros(count) if refused else np.array([carried(x, layout) for x in xs])
    allowed = np.array([tolerance(e, layout) for e in expected])
    assert np.all(np.abs(got - expected) <= allowed), (got, expected)
    assert_past_the_blocks_zero(numbers, num_blocks, 0.0)
    if mode == "gcm":
        assert np.allclose(verdict, 0.0 if refused else 1.0, atol=1e-9)


def assert_past_the_blocks_zero(batches, num_blocks, tol):
    """The slots past the last block hold 0. They held the cipher of a zero block (or, in GCM, E(K, J0)) taken as
    numbers, which could lie far beyond the context's integer bits: on SEAL_CKKS a binary32 of -9.2e8 there put every
    other number of its tile up to 2.4e-8 off."""
    slots = len(batches[-1][0])
    used = num_blocks - (len(batches) - 1) * slots
    tail = np.array([tile[used:] for tile in batches[-1]])
    assert np.all(np.abs(tail) <= tol), tail


@given(layout=layouts(), plan=st.sampled_from(["auto", "gap12"]))
@example(layout=(32, False, 31), plan="auto")
@example(layout=(32, True, 0), plan="gap12")  # integers were let through at any scale, and came back off by units
def test_too_few_fractional_bits_are_refused_before_any_work(layout, plan):
    needed = needed_fraction(layout)
    config = config_of(layout)
    short = mockup(plan, frac=needed - 1)
    message = (f"fractional bits of precision, and this context has {needed - 1}: choose a context of at least "
               f"{needed} fractional bits")
    with pytest.raises(RuntimeError, match=re.escape(message)):
        ulv.prepare_default_plain_blocks_for_aes_encryption([np.zeros(1)], config, context=short)
    blocks, _ = encrypt("ctr", bytes(16), [bytes(16)])
    with pytest.raises(RuntimeError, match=re.escape(message)):
        ts.aes_decrypt(short, bytes(16), IV, blocks, config)
    # The extraction itself refuses on the real back end, before touching the bits (at its 10 integer bits).
    needed = needed_fraction(layout, 10)
    message = (f"fractional bits of precision, and this context has {needed - 1}: choose a context of at least "
               f"{needed} fractional bits")
    with pytest.raises(RuntimeError, match=re.escape(message)):
        ts.extract_numbers(seal_plain(needed - 1), [[0.0] * 512] * layout[0], config, 1)
    needed = needed_fraction(layout)
    # At the bits the layout needs, the owner's blocks are accepted.
    ulv.prepare_default_plain_blocks_for_aes_encryption([np.zeros(1)], config, context=mockup(plan, frac=needed))


def test_wider_contexts_take_more_fractional_bits():
    # The chain's error grows with the slots: at 16384 slots a 32-bit integer came back 2 units off at 34 bits.
    # At 2048 slots it takes 1.2 bits more per doubling than at 512, rounded up: 45.
    config = config_of((32, True, 0))
    needed = needed_fraction((32, True, 0)) + 3
    short = ulv.HeModel.create_context(mockup_profile(0, 20, True, needed - 1, slots=2048))
    with pytest.raises(RuntimeError, match=f"takes {needed} fractional bits of precision, and this context has "
                                           f"{needed - 1}:"):
        ulv.prepare_default_plain_blocks_for_aes_encryption([np.zeros(1)], config, context=short)
    wide = ulv.HeModel.create_context(mockup_profile(0, 20, True, needed, slots=2048))
    ulv.prepare_default_plain_blocks_for_aes_encryption([np.zeros(1)], config, context=wide)


# ---- The integer bits of the context, at the owner ----

@given(integer=st.sampled_from([10, 18, 24]), sign=st.sampled_from([1.0, -1.0]), data=st.data())
@example(integer=18, sign=1.0, data=None)
def test_numbers_beyond_the_integer_bits_are_refused_at_prepare(integer, sign, data):
    he = mockup("auto", integer=integer)
    layout = (32, True, None) if data is None else data.draw(st.sampled_from(
        [(32, True, None), (32, True, 0), (32, True, 4), (32, False, 0)]))
    if data is None:
        inside, outside = 2.0 ** integer - 1, 2.0 ** 19
    else:
        below = float(np.nextafter(np.float32(2.0 ** integer), np.float32(0))) if layout[2] is None else \
            2.0 ** integer - 2.0 ** -4
        inside = data.draw(st.sampled_from([2.0 ** integer - 1, below, 0.0]))
        outside = data.draw(st.sampled_from([2.0 ** integer, 2.0 ** (integer + 1), 2.0 ** integer + 0.5]))
    if not layout[1]:
        sign = 1.0
    xs = np.array([0.0, sign * inside, 0.0])
    ulv.prepare_default_plain_blocks_for_aes_encryption([xs], config_of(layout), context=he)
    xs[1] = sign * outside
    with pytest.raises(ValueError) as e:
        ulv.prepare_default_plain_blocks_for_aes_encryption([np.zeros(3), xs], config_of(layout), context=he)
    message = str(e.value)
    assert f"(element 1 of input 1) does not fit the context's {integer} integer bits" in message
    assert float(re.match(r"The number (\S+) ", message).group(1)) == sign * outside


# ---- Extraction from encrypted bits on SEAL_CKKS ----

SEAL_INTEGER_BITS = 12


@functools.lru_cache(maxsize=None)
def seal_bootstrappable():
    """A small bootstrappable real context whose scale every layout fits (45 fractional bits), with the ten
    levels between bootstraps a float takes."""
    req = ulv.HeConfigRequirement.insecure(512, 28, 45, SEAL_INTEGER_BITS)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    return ulv.HeContext.create("SEAL_CKKS", req)


@functools.lru_cache(maxsize=None)
def seal_bootstrappable_at(frac):
    """A small bootstrappable real context of the given fractional bits."""
    req = ulv.HeConfigRequirement.insecure(512, 24, frac, SEAL_INTEGER_BITS)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    return ulv.HeContext.create("SEAL_CKKS", req)


def clear_number(word, layout):
    """The number an n-bit word encodes, by numpy: two's complement over 2^f, or IEEE binary16/32 with the
    exponent range the extraction documents (binary32 from 2^-31 below 2^33, 0 elsewhere; binary16 0 for zero
    and subnormal numbers, 2^16 for the top exponent)."""
    bits, signed, frac = layout
    if frac is None:
        if bits == 32:
            e = (word >> 23) & 0xFF
            return float(np.array([word], dtype=np.uint32).view(np.float32)[0]) if 96 <= e <= 159 else 0.0
        e = (word >> 10) & 0x1F
        if e == 0:
            return 0.0
        if e == 31:
            return (-1.0 if word >> 15 else 1.0) * (1 + (word & 1023) / 1024) * 2.0 ** 16
        return float(np.array([word], dtype=np.uint16).view(np.float16)[0])
    value = int(word)
    if signed and value >> (bits - 1):
        value -= 1 << bits
    return value / 2 ** frac


def word_of(k, layout):
    """The n-bit word of an integer k (two's complement), or of a float's IEEE encoding."""
    bits, _, frac = layout
    if frac is None:
        code = "<f" if bits == 32 else "<e"
        return int.from_bytes(struct.pack(code, k), "little")
    return int(k) % (1 << bits)


def word_range(layout, integer_bits):
    """The numbers (integers in the layout's last place, or the largest float) below 2^integer_bits."""
    bits, signed, frac = layout
    if frac is None:
        kind = np.float32 if bits == 32 else np.float16
        top = float(np.nextafter(kind(2.0 ** integer_bits), kind(0)))
        return -top, top
    low, high = (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if signed else (0, 2 ** bits - 1)
    bound = 2 ** (integer_bits + frac) - 1
    return max(low, -bound), min(high, bound)


def seeded_words(layout, count, integer_bits, head, seed):
    """The words of the head numbers, then numbers from the seed up to count: floats spread over their
    exponents, integers uniformly."""
    low, high = word_range(layout, integer_bits)
    rng = np.random.default_rng(seed)
    n = count - len(head)
    if layout[2] is None:
        rest = np.sign(rng.uniform(-1, 1, size=n)) * 2.0 ** rng.uniform(-14, math.log2(high), size=n)
        return [word_of(float(x), layout) for x in list(head) + list(rest)]
    rest = rng.integers(low, high, size=n, endpoint=True)
    return [word_of(int(k), layout) for k in list(head) + list(rest)]


@st.composite
def words(draw, layout, count, integer_bits):
    """count words whose numbers lie below 2^integer_bits in magnitude (what the owner lets through): edges and
    drawn numbers first, the rest from a drawn seed."""
    bits, _, frac = layout
    low, high = word_range(layout, integer_bits)
    if frac is None:
        edges = [0.0, -0.0, 1.0, -2.0, high, low, 2.0 ** -14, 1e-3]
        if bits == 32:
            edges += [2.0 ** -31, -(2.0 ** -31), 2.0 ** -40]  # the smallest weighed, and one that comes back as 0
        element = st.one_of(st.sampled_from(edges), st.floats(low, high, width=bits))
    else:
        element = st.one_of(st.sampled_from([low, high, 0, 1, (low + high) // 2]), st.integers(low, high))
    head = draw(st.lists(element, min_size=1, max_size=16))
    return seeded_words(layout, count, integer_bits, head, draw(st.integers(0, 2 ** 32 - 1)))


@examples(6, 80)
@given(layout=st.one_of(layouts(floats=False), st.sampled_from([(32, True, None), (16, True, None)])),
       at_minimum=st.booleans(), data=st.data())
@example(layout=(32, True, None), at_minimum=True, data=None)
@example(layout=(32, False, 31), at_minimum=False, data=None)
def test_extraction_on_seal_matches_numpy(layout, at_minimum, data):
    he = seal_bootstrappable()
    slots = he.slot_count()
    per_tile = 1
    if data is None:
        ws = seeded_words(layout, per_tile * slots, SEAL_INTEGER_BITS, word_range(layout, SEAL_INTEGER_BITS), 0)
    else:
        ws = data.draw(words(layout, per_tile * slots, SEAL_INTEGER_BITS))
    bits = layout[0]
    # bit i of number v, slot s: word v * slots + s
    tiles = [[float((ws[v * slots + s] >> i) & 1) for s in range(slots)] for v in range(per_tile) for i in range(bits)]
    chain = he.get_min_chain_index_for_bootstrapping() if at_minimum else he.get_chain_index_after_bootstrapping()
    got = np.array(ts.extract_numbers(he, tiles, config_of(layout), chain))
    expected = np.array([[clear_number(ws[v * slots + s], layout) for s in range(slots)] for v in range(per_tile)])
    floor = 2.0 ** (14 - 45)
    allowed = np.vectorize(lambda e: tolerance(e, layout, floor))(expected)
    assert np.all(np.abs(got - expected) <= allowed), np.max(np.abs(got - expected) - allowed)


@pytest.mark.parametrize("layout", [(32, True, 0), (16, False, 0)])
def test_integers_at_exactly_their_fractional_bits_on_seal(layout):
    """At the fractional bits an integer layout needs, and after a bootstrap of its bits, every number comes back
    within half a unit (a 32-bit integer at 30 bits, then let through, came back off by units)."""
    he = seal_bootstrappable_at(needed_fraction(layout, SEAL_INTEGER_BITS))
    slots = he.slot_count()
    ws = seeded_words(layout, slots, SEAL_INTEGER_BITS, word_range(layout, SEAL_INTEGER_BITS), 1)
    tiles = [[float((w >> i) & 1) for w in ws] for i in range(layout[0])]
    got = np.array(ts.extract_numbers(he, tiles, config_of(layout), he.get_min_chain_index_for_bootstrapping()))
    expected = np.array([clear_number(w, layout) for w in ws])
    assert np.max(np.abs(got[0] - expected)) <= 0.5


# ---- The whole cipher on SEAL_CKKS, repeated ----

@functools.lru_cache(maxsize=None)
def seal_aes_context(depth):
    """The smallest real contexts AES runs on at the owner's 42 fractional and 18 integer bits: depth 32 leaves a
    bootstrap gap of 14 (automatic bootstrapping alone), depth 28 one of 10 (the cipher's own chain plan)."""
    req = ulv.HeConfigRequirement.insecure(512, depth, 42, 18)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    return ulv.HeContext.create("SEAL_CKKS", req)


def reference_decryption(mode, key, cipher, tag):
    """The cryptography package's decryption of CTR or GCM blocks (GCM checks the tag)."""
    if mode == "ctr":
        dec = Cipher(algorithms.AES(key), modes.CTR(IV)).decryptor()
        return dec.update(b"".join(cipher)) + dec.finalize()
    return AESGCM(key).decrypt(IV[:12], b"".join(cipher) + tag, None)


def seal_runs(deep):
    """A whole decryption on SEAL_CKKS takes minutes: the ci profile runs the kept examples only (one per mode),
    the deep profile draws that many runs more. tools/AesNoiseMargin measures the bits' noise at each cleaning."""
    if settings.default.max_examples > 12:
        return settings(max_examples=deep)
    return settings(phases=[Phase.explicit])


def deep_example(**kwargs):
    """An explicit example that only the deep profile runs: one more whole decryption is minutes more."""
    return example(**kwargs) if settings.default.max_examples > 12 else (lambda f: f)


def check_bit_exact(got, words, layout):
    """Every number rounds to its own word: integers and fixed point within half a unit of their last place,
    binary32 within half a unit of its mantissa's, or 2^-28 at 42 fractional bits (documented)."""
    expected = np.array([clear_number(w, layout) for w in words])
    allowed = np.array([tolerance(e, layout, 2.0 ** (14 - 42)) for e in expected])
    wrong = np.flatnonzero(~(np.abs(got - expected) <= allowed))
    assert wrong.size == 0, [(int(i), float(got[i]), float(expected[i]), hex(words[i])) for i in wrong[:8]]


SEAL_DRAWS = dict(key_size=st.sampled_from([16, 24, 32]), depth=st.sampled_from([32, 28]),
                  layout=st.one_of(layouts(max_fraction=28), st.just((32, True, None))),
                  seed=st.integers(0, 2 ** 32 - 1))


# The faults reported, each in one run of a few: AES-256 GCM gave -2^-21 (0xB5000000) for a binary32 0.0 with the
# verdict 1, and CTR on a context of depth 28 stopped at a number of 7.4e9 out of binary32 words. One test per mode,
# so that the two whole decryptions can run side by side. The verdict multiplies the decrypted bits, not the
# numbers: a verdict off by 1e-7 that multiplied them would show on every binary32 number above 64.
@seal_runs(4)
@given(**SEAL_DRAWS)
@example(key_size=32, depth=32, layout=(32, True, None), seed=0)
# E(K, J0) in slot 511 held -9.2e8 at position 3, taken as a number with the data: every other number of that
# position came back up to 2.4e-8 off. The mockup's whole-cipher property finds the filler itself in seconds.
@deep_example(key_size=32, depth=32, layout=(32, True, None), seed=100)
def test_whole_gcm_on_seal_is_bit_exact(key_size, depth, layout, seed):
    whole_cipher_on_seal_is_bit_exact("gcm", key_size, depth, layout, seed)


@seal_runs(4)
@given(**SEAL_DRAWS)
@example(key_size=16, depth=28, layout=(32, True, None), seed=1)
def test_whole_ctr_on_seal_is_bit_exact(key_size, depth, layout, seed):
    whole_cipher_on_seal_is_bit_exact("ctr", key_size, depth, layout, seed)


def whole_cipher_on_seal_is_bit_exact(mode, key_size, depth, layout, seed):
    he = seal_aes_context(depth)
    slots = he.slot_count()
    # Every drawn layout fits the context: its fractional bits, and the ten levels a float takes between bootstraps.
    assert needed_fraction(layout) <= 42
    # A full batch; for GCM one block less, so that the tag's J0 rides in the last slot and one GHASH batch serves.
    num_blocks = slots - 1 if mode == "gcm" else slots
    bits = layout[0]
    per_block = 128 // bits
    rng = np.random.default_rng(seed)
    key = rng.bytes(key_size)
    # Zeros first (a zero came back as -2^-21 once), then the layout's edges, then numbers spread over its range.
    head = [0.0] * 8 + list(word_range(layout, 18))
    words = seeded_words(layout, num_blocks * per_block, 18, head, seed)
    plain = b"".join(w.to_bytes(bits // 8, "little") for w in words)
    blocks = [plain[i:i + 16] for i in range(0, len(plain), 16)]
    cipher, tag = encrypt(mode, key, blocks)
    # The reference is the cryptography package's own decryption of what it encrypted.
    clear = reference_decryption(mode, key, cipher, tag)
    assert clear == plain
    clear_words = [int.from_bytes(clear[i:i + bits // 8], "little") for i in range(0, len(clear), bits // 8)]
    numbers, verdict = ts.aes_decrypt(he, key, IV, cipher, config_of(layout), tag)
    assert len(numbers) == 1
    check_bit_exact(decrypted_numbers(numbers, len(clear_words), per_block), clear_words, layout)
    assert_past_the_blocks_zero(numbers, num_blocks, 2.0 ** (14 - 42))
    if mode == "gcm":
        np.testing.assert_allclose(verdict, 1.0, atol=1e-6)


# ---- Every mode at each layout's fewest fractional bits, with and without the secret key ----

# The fewest fractional bits each layout is accepted with at 512 slots, the integer bits beside them, and layouts
# that take exactly those: 8- and 16-bit integers and fixed point 26 (with 14 integer bits), a 16-bit float 29, the
# 32-bit layouts 42 (with 18). Depth 28 leaves the ten levels a float takes between bootstraps.
FEWEST_BITS = {26: 14, 29: 14, 42: 18}
FEWEST_CASES = [(26, (8, False, 0)), (26, (8, True, 4)), (26, (16, True, 0)), (26, (16, True, 8)),
                (29, (16, True, None)), (42, (32, True, 0)), (42, (32, False, 16)), (42, (32, True, None))]


@functools.lru_cache(maxsize=None)
def seal_at_fewest_bits(frac):
    req = ulv.HeConfigRequirement.insecure(512, 28, frac, FEWEST_BITS[frac])
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    return ulv.HeContext.create("SEAL_CKKS", req)


@functools.lru_cache(maxsize=None)
def keyless_server(frac):
    """The context of seal_at_fewest_bits as a server holds it: saved and loaded without its secret key, so that
    nothing in the bootstraps can look at the values."""
    server = ulv.load_he_context(seal_at_fewest_bits(frac).save_to_buffer())
    assert not server.has_secret_key()
    return server


MODE_DRAWS = dict(case=st.sampled_from(FEWEST_CASES), keyless=st.booleans(), key_size=st.sampled_from([16, 24, 32]),
                  num_blocks=st.sampled_from([3, 511]), seed=st.integers(0, 2 ** 32 - 1))


# GCM at 26/14 judged an honest tag forged: without the secret key the verdict came back 0 and every number with it,
# with the key a bit tile reached 50 before a bootstrap (the GHASH fold doubled its bits' noise over eight XOR levels
# after a bootstrap's). tools/AesNoiseMargin measures each step's margin at these bits. A whole GCM decryption at
# these bits runs the AES rounds on one core for most of an hour on a slow machine: its cases run in the deep
# profile, and the ci profile checks the tag hash alone, where that fault lived
# (test_gcm_hash_fold_keeps_its_cleaning_margin_at_the_fewest_bits).
@seal_runs(6)
@given(**MODE_DRAWS)
@deep_example(case=(26, (8, False, 0)), keyless=True, key_size=32, num_blocks=3, seed=0)
@deep_example(case=(26, (8, False, 0)), keyless=False, key_size=16, num_blocks=3, seed=1)
def test_gcm_at_each_layouts_fewest_bits_is_exact_with_and_without_the_key(case, keyless, key_size, num_blocks, seed):
    every_mode_at_fewest_bits("gcm", case, keyless, key_size, num_blocks, seed)


def gcm_bits(block):
    """The 128 bits of a GHASH value in the GCM bit order: bit i is bit 7 - i % 8 of byte i / 8."""
    return np.array([(block[i // 8] >> (7 - i % 8)) & 1 for i in range(128)], dtype=float)


# GCM's tag check at the fewest fractional bits, where its fault lived, without the AES rounds around it: the fold of
# the hash over 512 slots passes nine XOR levels, each doubling the noise its bits carry. They are cleaned often
# enough when, after the fold, each lies within 0.137 of its own bit (the cleaning contracts a bit only from there;
# 7.5 deviations of the measured noise reach 0.022) and the cleaning then leaves it near its bit. Before the bits
# were cleaned after every bootstrap and every eight XOR levels, the fold took them past that from a bootstrap's
# noise, and the verdict of an honest tag came back 0. Values at the bootstrapping minimum start the fold with a
# bootstrap, as the hash's products leave it; every slot holds a value.
@seal_runs(4)
@given(keyless=st.booleans(), at_top=st.booleans(), seed=st.integers(0, 2 ** 32 - 1))
@example(keyless=True, at_top=False, seed=0)
@example(keyless=False, at_top=False, seed=1)
def test_gcm_hash_fold_keeps_its_cleaning_margin_at_the_fewest_bits(keyless, at_top, seed):
    he = seal_at_fewest_bits(26)
    rng = np.random.default_rng(seed)
    blocks = [rng.bytes(16) for _ in range(he.slot_count())]
    total = bytes(16)
    for b in blocks:
        total = bytes(x ^ y for x, y in zip(total, b))
    expected = gcm_bits(total)[:, None]
    chain = he.get_top_chain_index() if at_top else he.get_min_chain_index_for_bootstrapping()
    folded, cleaned = ts.ghash_fold(he, blocks, chain, server=keyless_server(26) if keyless else None)
    folded_off = np.abs(np.array(folded) - expected)
    cleaned_off = np.abs(np.array(cleaned) - expected)
    assert folded_off.max() < 0.137, (folded_off.max(), np.argwhere(folded_off >= 0.137)[:8])
    assert cleaned_off.max() < 0.01, cleaned_off.max()


# ECB's inverse rounds at 26/14 left the range the bits' bootstraps cover (a slot of 10.3 with the key, every number
# wrong without it): InvMixColumns chains six XORs and more after the S-box's sums. ECB is not on the module's
# public route and a whole decryption takes minutes: its cases run in the deep profile.
@seal_runs(6)
@given(mode=st.sampled_from(["ecb", "ctr"]), **MODE_DRAWS)
@deep_example(mode="ecb", case=(26, (16, True, 8)), keyless=False, key_size=16, num_blocks=3, seed=2)
@deep_example(mode="ecb", case=(26, (16, True, 8)), keyless=True, key_size=16, num_blocks=3, seed=2)
@deep_example(mode="ctr", case=(26, (8, False, 0)), keyless=True, key_size=32, num_blocks=3, seed=3)
def test_ecb_and_ctr_at_each_layouts_fewest_bits_are_exact_with_and_without_the_key(mode, case, keyless, key_size,
                                                                                    num_blocks, seed):
    every_mode_at_fewest_bits(mode, case, keyless, key_size, num_blocks, seed)


def every_mode_at_fewest_bits(mode, case, keyless, key_size, num_blocks, seed):
    frac, layout = case
    integer = FEWEST_BITS[frac]
    assert needed_fraction(layout, integer) == frac
    he = seal_at_fewest_bits(frac)
    bits = layout[0]
    per_block = 128 // bits
    rng = np.random.default_rng(seed)
    key = rng.bytes(key_size)
    head = [0.0] * 8 + list(word_range(layout, integer))
    words = seeded_words(layout, num_blocks * per_block, integer, head, seed)
    plain = b"".join(w.to_bytes(bits // 8, "little") for w in words)
    blocks = [plain[i:i + 16] for i in range(0, len(plain), 16)]
    if mode == "ecb":
        enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        sealed = enc.update(plain) + enc.finalize()
        cipher, tag = [sealed[i:i + 16] for i in range(0, len(sealed), 16)], None
        dec = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
        clear = dec.update(sealed) + dec.finalize()
    else:
        cipher, tag = encrypt(mode, key, blocks)
        clear = reference_decryption(mode, key, cipher, tag)
    assert clear == plain
    clear_words = [int.from_bytes(clear[i:i + bits // 8], "little") for i in range(0, len(clear), bits // 8)]
    numbers, verdict = ts.aes_decrypt(he, key, IV, cipher, config_of(layout), tag, ecb=mode == "ecb",
                                      server=keyless_server(frac) if keyless else None)
    floor = 2.0 ** (14 - frac)
    expected = np.array([clear_number(w, layout) for w in clear_words])
    got = decrypted_numbers(numbers, len(clear_words), per_block)
    allowed = np.array([tolerance(e, layout, floor) for e in expected])
    wrong = np.flatnonzero(~(np.abs(got - expected) <= allowed))
    assert wrong.size == 0, [(int(i), float(got[i]), float(expected[i]), hex(clear_words[i])) for i in wrong[:8]]
    # ECB sets the slots past the blocks to 0 before the extraction, whose weights then lift their noise: they come
    # back as a 0 of the layout's own precision.
    assert_past_the_blocks_zero(numbers, num_blocks, tolerance(0.0, layout, floor) if mode == "ecb" else floor)
    if mode == "gcm":
        np.testing.assert_allclose(verdict, 1.0, atol=max(1e-6, 2.0 ** (20 - frac)))


# ---- The public route on SEAL_CKKS ----

PUBLIC_WEIGHTS = [0.5, -0.25, 0.75, -0.5, 0.1]
FLOAT32 = (32, True, None)


@functools.lru_cache(maxsize=None)
def seal_public_server():
    """A logistic regression on SEAL_CKKS, its context built from a profile with automatic bootstrapping as the
    example builds it, at the smallest size binary32 numbers take: 512 slots, 42/18 bits, depth 28."""
    slots, depth = 512, 28
    req = ulv.HeConfigRequirement.insecure(slots, depth, 42, 18)
    req.bootstrappable = True
    target = ulv.HeContext.create("SEAL_CKKS", req).get_chain_index_after_bootstrapping()
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(
        security_level="0", num_slots=str(slots), multiplication_depth=str(depth), fractional_part_precision="42",
        integer_part_precision="18", bootstrappable="true", automatic_bootstrapping="true",
        bootstrap_config={"exists": "true"})
    doc["bootstrap_config"] = {"target_chain_index": str(target), "min_chain_index_for_bootstrapping": "1"}
    doc.update(context_name="SEAL_CKKS", mode_name="DEFAULT", base_chain_index=str(target),
               tile_layout={"num_dims": "3", "t1": "4", "t2": "1", "t3": str(slots // 4)})
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(doc))
    he = ulv.HeModel.create_context(profile, allow_insecure=True)
    plain = ulv.PlainModel.create(
        ulv.PlainModelHyperParams(), [json.dumps({"coef_": [PUBLIC_WEIGHTS], "intercept_": [0.2]}).encode()],
        ["weights.json"])
    model = ulv.LogisticRegression(he)
    model.encode_encrypt(plain, profile)
    return he, model.create_model_io_encoder()


# A zero sharing its tile with 2^18 - 64 came back as -7.3e-7, and 3.25 as 3.2500003: the numbers were moved into
# the model's packing after they were formed, and each mask's error grew with the largest number in the tile.
@seal_runs(2)
@given(x=values(FLOAT32, 15, 18), key_size=st.sampled_from([16, 32]))
@example(x=[0.0, 1.0, 0.0, -1.0, 0.5, 0.0, 2.0 ** 18 - 64, 3.25, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0], key_size=16)
def test_public_ctr_route_on_seal_gives_every_float_its_own_precision(x, key_size):
    he, encoder = seal_public_server()
    x = np.array(x, dtype=float).reshape(3, 5)
    config = config_of(FLOAT32)
    key_bytes = bytes(range(key_size))
    blocks = ulv.prepare_default_plain_blocks_for_aes_encryption([x], config, context=he)
    enc = Cipher(algorithms.AES(key_bytes), modes.CTR(IV)).encryptor()
    cipher = [enc.update(bytes(b)) for b in blocks]
    key = ulv.AesKey(he)
    key.he_encrypt(key_bytes, False)
    res = ulv.EncryptedData(he)
    ulv.decrypt_default_aes_encrypted_blocks_under_fhe(res, cipher, key, IV, config, encoder.get_data_packing(3))
    got = ulv.TTEncoder(he).decrypt_decode_double(res.get_batch(0).get_item(0))
    # The model lays out features along its first dim and samples along its last.
    got = got.reshape(5, 3).T.ravel()
    expected = np.array([carried(v, FLOAT32) for v in x.ravel()])
    allowed = np.array([tolerance(e, FLOAT32, 2.0 ** (14 - 42)) for e in expected])
    wrong = np.flatnonzero(~(np.abs(got - expected) <= allowed))
    assert wrong.size == 0, [(int(i), float(got[i]), float(expected[i])) for i in wrong[:8]]
