"""A first look at ulvarix: real CKKS encryption of two numpy vectors, a few operations, decryption.

Every result is compared with the same computation done by numpy in the clear.
"""
import time

import numpy as np

import _pyulvarix_cppwrappers as ulv


def step(name, action, note=""):
    """Runs action, prints how long it took, and returns its result; note(result) may add to the line."""
    start = time.perf_counter()
    result = action()
    ms = 1000 * (time.perf_counter() - start)
    print(f"  {name:<30} {ms:9.2f} ms  {note(result) if note else ''}".rstrip())
    return result


print(f"ulvarix {ulv.VERSION}")

# 8192 slots, room for 3 multiplications, 40 bits after the binary point, 10 before, 128-bit security.
req = ulv.HeConfigRequirement(num_slots=8192, multiplication_depth=3, fractional_part_precision=40,
                              integer_part_precision=10, security_level=128)
he = step("create context and keys", lambda: ulv.HeContext.create("SEAL_CKKS", req))
print(f"  ({type(he).__name__}, {he.slot_count()} slots, {he.get_security_level()}-bit security)")
encoder = ulv.Encoder(he)

rng = np.random.default_rng(2024)
x = rng.uniform(-1, 1, he.slot_count())
y = rng.uniform(-1, 1, he.slot_count())
cx = step("encrypt x", lambda: encoder.encode_encrypt(x))
cy = step("encrypt y", lambda: encoder.encode_encrypt(y))


def add():
    r = ulv.CTile(cx)
    r.add(cy)
    return r


def rotate():
    r = ulv.CTile(cx)
    r.rotate(5)
    return r


def polynomial():
    # p(x) = 0.5 x^2 + x + 1, evaluated as (0.5 x + 1) x + 1.
    r = ulv.CTile(cx)
    r.multiply_scalar(0.5)
    r.add_scalar(1.0)
    r.multiply(cx)
    r.add_scalar(1.0)
    return r


results = [
    ("x + y", step("add", add), x + y),
    ("x * y", step("multiply", lambda: cx.get_multiply(cy)), x * y),
    ("x rotated by 5", step("rotate left by 5", rotate), np.roll(x, -5)),
    ("0.5 x^2 + x + 1", step("polynomial 0.5 x^2 + x + 1", polynomial), 0.5 * x * x + x + 1),
]

for name, tile, expected in results:
    step(f"decrypt {name}", lambda: encoder.decrypt_decode_double(tile),
         lambda got: f"largest error against numpy {np.max(np.abs(got - expected)):.1e}")
