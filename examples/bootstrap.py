"""Bootstrapping at full size: 32768 slots, 128-bit security.

A tile is multiplied by itself 40 times, far more than the chain holds; the context bootstraps it
automatically whenever it runs out of chain indexes. The result is compared with numpy in the clear.
Building the context, its keys and the bootstrap's tables takes 13 to 18 s on one thread and 2.7 to 8 s on
eight (an 8-core AMD EPYC, Zen 3, quiet or shared with other jobs), and 6.4 GiB of memory (the rotation keys take
most of it); the run peaks at 7.1 GiB. The README's "Threads, CPUs and files" has the bootstrap's times.

    python3 bootstrap.py [slots] [security] [threads]

Defaults: 32768 slots, 128-bit security, every core. A smaller slot count with security 0 (insecure) runs the
same steps in seconds, for a first try.
"""
import os
import sys
import time

import numpy as np

import _pyulvarix_cppwrappers as ulv

slots = int(sys.argv[1]) if len(sys.argv) > 1 else 32768
security = int(sys.argv[2]) if len(sys.argv) > 2 else 128
# The back end's operations spread over every core.
ulv.set_thread_count(int(sys.argv[3]) if len(sys.argv) > 3 else os.cpu_count() or 1)
start = time.perf_counter()
# The default 40 bits after the binary point and 20 before; 26 chain indexes: 17 for one bootstrap, whose
# levels hold wider primes, and 9 left for the data at scale 2^40, down to chain index 1, the one a bootstrap
# spends scaling the declared range (|x| < 2^20) into its linear part.
req = ulv.HeConfigRequirement(num_slots=slots, multiplication_depth=26, fractional_part_precision=40,
                              integer_part_precision=20, security_level=security) if security else \
    ulv.HeConfigRequirement.insecure(slots, 26, 40, 20)
req.bootstrappable = True
req.automatic_bootstrapping = True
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
