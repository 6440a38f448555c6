"""AES-CTR transciphering on the real back end, checked against the `cryptography` package.

A client encrypts integers with AES-CTR under a 128-bit key; the server, holding the key encrypted under
CKKS, decrypts the blocks homomorphically and extracts the integers as ciphertexts, which feed a model.
Each integer size comes back exact (within 0.5, so rounding gives it); the time of one block batch is
printed. The context takes the fractional bits the sizes need to come back exact, and the integer bits left
beside them in the 61-bit first prime (one bit holds the sign): a 32-bit integer needs 42 fractional bits at
512 slots, which leave 18 integer bits, so the 32-bit integers drawn here stay below 2^18 in magnitude, the
largest the context carries.

    python3 aes_transciphering.py [slots] [threads] [security] [sizes]

Defaults: 512 slots, every core, insecure (0), sizes 32,16,8. At 32768 slots and 128-bit security the
context takes about 8 GB of memory. Each batch of blocks takes minutes, during which nothing is printed: a line
says before each one starts (at 512 slots one batch took about 9 minutes and 1.1 GB on 8 threads of an 8-core
AMD EPYC busy with other work, the context and key 45 s).
"""
import json
import os
import sys
import tempfile
import time

import numpy as np
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import _pyulvarix_cppwrappers as ulv

slots = int(sys.argv[1]) if len(sys.argv) > 1 else 512
threads = int(sys.argv[2]) if len(sys.argv) > 2 else (os.cpu_count() or 1)
security = int(sys.argv[3]) if len(sys.argv) > 3 else 0
sizes = [int(s) for s in sys.argv[4].split(",")] if len(sys.argv) > 4 else [32, 16, 8]
ulv.set_thread_count(threads)

KEY = os.urandom(16)
IV = os.urandom(12) + b"\x00\x00\x00\x01"
WEIGHTS = [0.5, -0.25, 0.75, -0.5, 0.1]
DEPTH = 26 if security else 24
SIZE = {8: ulv.NumberSize.SIZE_8_BIT, 16: ulv.NumberSize.SIZE_16_BIT, 32: ulv.NumberSize.SIZE_32_BIT}
LAYOUTS = {bits: ulv.NumberConfig.integer(SIZE[bits], ulv.NumberSigned.SIGNED) for bits in sizes}
# The fewest fractional bits that every size extracts exactly with, beside the integer bits the first prime
# leaves (fractional + integer + 1 sign bit <= 61), up to the default 20.
FRACTIONAL = next(f for f in range(26, 61) if all(c.get_fractional_part_bits(slots, min(20, 60 - f)) <= f
                                                  for c in LAYOUTS.values()))
INTEGER = min(20, 60 - FRACTIONAL)

print(f"creating a bootstrappable context of {slots} slots, the model and the encrypted AES key ...", flush=True)
start = time.perf_counter()
# A profile as a compiled model saves it: the context built from it bootstraps as one built from the
# requirement (automatic bootstrapping).
# At 128-bit security wider scales leave room for fewer levels (50 fractional bits, which 32-bit integers take at
# 32768 slots, for a depth of 24): the depth is lowered until the chain fits.
while True:
    req = ulv.HeConfigRequirement.insecure(slots, DEPTH, FRACTIONAL, INTEGER) if security == 0 else \
        ulv.HeConfigRequirement(slots, DEPTH, FRACTIONAL, INTEGER, security)
    req.bootstrappable = True
    try:
        target = ulv.HeContext.create("SEAL_CKKS", req).get_chain_index_after_bootstrapping()
        break
    except ValueError:
        if DEPTH <= 20:
            raise
        DEPTH -= 1
doc = json.loads(ulv.HeProfile().to_string())
doc["he_conf_req"].update(security_level=str(security), num_slots=str(slots), multiplication_depth=str(DEPTH),
                          fractional_part_precision=str(FRACTIONAL), integer_part_precision=str(INTEGER),
                          bootstrappable="true",
                          automatic_bootstrapping="true", bootstrap_config={"exists": "true"})
doc["bootstrap_config"] = {"target_chain_index": str(target), "min_chain_index_for_bootstrapping": "1"}
doc.update(context_name="SEAL_CKKS", mode_name="DEFAULT", base_chain_index=str(target),
           tile_layout={"num_dims": "3", "t1": "4", "t2": "1", "t3": str(slots // 4)})
profile = ulv.HeProfile()
profile.from_string(json.dumps(doc))
# A profile read from text runs below 128 bits only when the caller says so.
he = ulv.HeModel.create_context(profile, allow_insecure=security == 0)

with tempfile.TemporaryDirectory() as folder:
    weights = os.path.join(folder, "weights.json")
    with open(weights, "w") as f:
        json.dump({"coef_": [WEIGHTS], "intercept_": [0.2]}, f)
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [weights])
model = ulv.LogisticRegression(he)
model.encode_encrypt(plain, profile)
packing = model.create_model_io_encoder().get_data_packing(1)
key = ulv.AesKey(he)
key.he_encrypt(KEY, False)
print(f"{slots} slots, {threads} threads, security {security}, {FRACTIONAL} fractional and {INTEGER} integer "
      f"bits, depth {DEPTH}: context, model and key "
      f"{time.perf_counter() - start:.1f} s")

# What one batch took at 512 slots on 8 threads of an 8-core AMD EPYC (AVX2) busy with other work.
BATCH_TIME = "about 9 minutes at 512 slots on 8 threads of a busy 8-core machine, longer at more slots"
rng = np.random.default_rng()
for bits in sizes:
    numbers = LAYOUTS[bits]
    # The whole range of the size, within what the context's integer bits carry (|x| < 2^INTEGER).
    low, high = max(-2 ** (bits - 1), 1 - 2 ** INTEGER), min(2 ** (bits - 1) - 1, 2 ** INTEGER - 1)
    x = rng.integers(low, high, size=(1, len(WEIGHTS)), endpoint=True).astype(float)
    x[0, :2] = [low, high]
    blocks = ulv.prepare_default_plain_blocks_for_aes_encryption([x], numbers)
    encryptor = Cipher(algorithms.AES(KEY), modes.CTR(IV)).encryptor()
    ciphertext = [encryptor.update(bytes(b)) for b in blocks]
    result = ulv.EncryptedData(he)
    # Every bit of every AES round is a ciphertext: one batch takes minutes, printing nothing meanwhile.
    print(f"{bits}-bit integers: decrypting {len(blocks)} AES block(s) under encryption, one batch of {slots} slots "
          f"({BATCH_TIME}) ...", flush=True)
    start = time.perf_counter()
    ulv.decrypt_default_aes_encrypted_blocks_under_fhe(result, ciphertext, key, IV, numbers, packing)
    seconds = time.perf_counter() - start
    got = ulv.TTEncoder(he).decrypt_decode_double(result.get_batch(0).get_item(0)).ravel()[:len(WEIGHTS)]
    error = np.max(np.abs(got - x.ravel()))
    print(f"{bits}-bit integers: one batch of {len(blocks)} block(s) in {seconds:.1f} s, largest error "
          f"{error:.3g}, exact: {np.array_equal(np.round(got), x.ravel())}")
    assert error < 0.5
