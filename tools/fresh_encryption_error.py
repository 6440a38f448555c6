"""Measures the largest error of a fresh encryption on "SEAL_CKKS": values uniform in [-0.7, 0.7] are encrypted
and decrypted at once, and the worst difference from the clear values over every slot of several encryptions
is printed for each slot count and number of fractional bits (the table in the README), then the largest as a
multiple of S 2^-f.

Each context is the 128-bit chain of depth 1 with 10 integer bits where one exists, else the same chain without
security (the error depends on the slot count and the scale, not on the security level). The largest slot count
takes about 1 GB of memory.

With --bootstrappable it measures insecure bootstrappable chains (depth 30, 10 integer bits) at 512 to 2048 slots
instead, encrypting at the chain index a bootstrap leaves (above it the chain holds the bootstrapping's own,
larger primes), and prints each as a multiple of S 2^-f too.

--slots 512,1024 measures those slot counts only (the largest alone keeps the memory down). --seed N draws other
values (the encryptions' own randomness differs on every run): the README's table is the worst of several runs.

Usage: ULVARIX_PYTHON_MODULE_DIR=build/python python3 tools/fresh_encryption_error.py [--bootstrappable]
       [--slots S1,S2,...] [--seed N] [encryptions]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("ULVARIX_PYTHON_MODULE_DIR", os.path.join(HERE, "..", "build", "python")))

import numpy as np  # noqa: E402

import _pyulvarix_cppwrappers as ulv  # noqa: E402

SLOTS = [512, 1024, 2048, 4096, 8192, 16384, 32768]
FRACTIONAL_BITS = [20, 25, 30, 35, 40, 45, 50]
BOUND = 0.7


def context(slots, fractional_bits):
    try:
        return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement(
            num_slots=slots, multiplication_depth=1, fractional_part_precision=fractional_bits,
            integer_part_precision=10, security_level=128)), 128
    except ValueError:  # no 128-bit chain at this slot count
        return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(slots, 1, fractional_bits, 10)), 0


def bootstrappable_context(slots, fractional_bits):
    req = ulv.HeConfigRequirement.insecure(slots, 30, fractional_bits, 10)
    req.bootstrappable = True
    return ulv.HeContext.create("SEAL_CKKS", req), 0


def worst_error(slots, fractional_bits, encryptions, rng, make=context):
    he, security = make(slots, fractional_bits)
    encoder = ulv.Encoder(he)
    worst = 0.0
    chain_index = he.get_chain_index_after_bootstrapping() if make is bootstrappable_context else -1
    for _ in range(encryptions):
        values = rng.uniform(-BOUND, BOUND, slots)
        decrypted = encoder.decrypt_decode_double(encoder.encode_encrypt(values, chain_index))
        worst = max(worst, float(np.max(np.abs(decrypted - values))))
    return worst, security


def main():
    args = sys.argv[1:]
    bootstrappable = "--bootstrappable" in args
    args = [a for a in args if a != "--bootstrappable"]
    slot_counts = SLOTS
    if "--slots" in args:
        k = args.index("--slots")
        slot_counts = [int(s) for s in args[k + 1].split(",")]
        del args[k:k + 2]
    seed = 1
    if "--seed" in args:
        k = args.index("--seed")
        seed = int(args[k + 1])
        del args[k:k + 2]
    encryptions = int(args[0]) if args else 4
    rng = np.random.default_rng(seed)
    if bootstrappable:
        print("worst error of a fresh encryption on a bootstrappable chain, %d encryptions each" % encryptions)
        for slots in (512, 1024, 2048):
            for f in (30, 40):
                error, _ = worst_error(slots, f, encryptions, rng, bootstrappable_context)
                print("%5d slots, %d bits: %.1e = %.1f S 2^-f" % (slots, f, error, error / (slots * 2.0 ** -f)),
                      flush=True)
        return
    print("worst error of a fresh encryption of values in [-%g, %g], %d encryptions each; "
          "* = without security (no 128-bit chain)" % (BOUND, BOUND, encryptions))
    print("| slots | " + " | ".join("%d bits" % f for f in FRACTIONAL_BITS) + " |")
    print("|---" * (len(FRACTIONAL_BITS) + 1) + "|")
    largest = 0.0
    for slots in slot_counts:
        cells = []
        for f in FRACTIONAL_BITS:
            error, security = worst_error(slots, f, encryptions, rng)
            cells.append("%.1e%s" % (error, "" if security else "*"))
            largest = max(largest, error / (slots * 2.0 ** -f))
        print("| %d | %s |" % (slots, " | ".join(cells)), flush=True)
    print("the largest cell: %.2f S 2^-f" % largest)


if __name__ == "__main__":
    main()
