"""Bootstrapping at full size: 32768 slots, 128-bit security.

A tile is multiplied by itself 40 times, far more than the chain holds; the context bootstraps it
automatically whenever it runs out of chain indexes. The result is compared with numpy in the clear.
Building the context, its keys and the encoded transforms takes a while and, today, more than 16 GB of
memory: the rotation keys take about 6 GB and the encoded transforms the rest.
"""
import os
import tempfile
import time

import numpy as np

import _pyulvarix_cppwrappers as ulv

start = time.perf_counter()
# 52 bits after the binary point and 8 before: the first prime is 2^8 above the scale, the balance that
# gives bootstrapping its best precision. 26 chain indexes: 17 for one bootstrap, 9 left for the data.
req = ulv.HeConfigRequirement(num_slots=32768, multiplication_depth=26, fractional_part_precision=52,
                              integer_part_precision=8, security_level=128)
req.bootstrappable = True
req.automatic_bootstrapping = True
# Bootstrapping stores its encoded transforms under the working directory.
os.chdir(tempfile.mkdtemp(prefix="ulvarix_bootstrap_"))
he = ulv.HeContext.create("SEAL_CKKS", req)
print(f"context, keys and transforms: {time.perf_counter() - start:.1f} s "
      f"({he.slot_count()} slots, {he.get_security_level()}-bit security, "
      f"top chain index {he.get_top_chain_index()}, "
      f"{he.get_chain_index_after_bootstrapping()} after bootstrapping)")

encoder = ulv.Encoder(he)
rng = np.random.default_rng(2024)
x = rng.uniform(-1, 1, he.slot_count())
offsets = rng.uniform(0, 0.4, he.slot_count())
c = encoder.encode_encrypt(x)
expected = x.copy()
bootstraps = 0
start = time.perf_counter()
for i in range(40):
    before = c.get_chain_index()
    # x <- x * x / 2 + offset: the factor keeps the values in range.
    c.multiply(c)
    c.multiply_scalar(0.5)
    c.add_plain(encoder.encode(offsets, c.get_chain_index()))
    expected = expected * expected * 0.5 + offsets
    if c.get_chain_index() > before:
        bootstraps += 1
print(f"40 products with {bootstraps} bootstraps: {time.perf_counter() - start:.1f} s")

result = encoder.decrypt_decode_double(c)
error = np.max(np.abs(result - expected))
print(f"largest error against numpy: {error:.2e}")
assert error < 1e-3
