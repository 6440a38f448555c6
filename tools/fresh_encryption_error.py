"""Measures the largest error of a fresh encryption on "SEAL_CKKS": values uniform in [-0.7, 0.7] are encrypted
and decrypted at once, and the worst difference from the clear values over every slot of several encryptions
is printed for each slot count and number of fractional bits (the table in the README).

Each context is the 128-bit chain of depth 1 with 10 integer bits where one exists, else the same chain without
security (the error depends on the slot count and the scale, not on the security level). The largest slot count
takes about 1 GB of memory.

Usage: ULVARIX_PYTHON_MODULE_DIR=build/python python3 tools/fresh_encryption_error.py [encryptions]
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


def worst_error(slots, fractional_bits, encryptions, rng):
    he, security = context(slots, fractional_bits)
    encoder = ulv.Encoder(he)
    worst = 0.0
    for _ in range(encryptions):
        values = rng.uniform(-BOUND, BOUND, slots)
        decrypted = encoder.decrypt_decode_double(encoder.encode_encrypt(values))
        worst = max(worst, float(np.max(np.abs(decrypted - values))))
    return worst, security


def main():
    encryptions = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    rng = np.random.default_rng(1)
    print("worst error of a fresh encryption of values in [-%g, %g], %d encryptions each; "
          "* = without security (no 128-bit chain)" % (BOUND, BOUND, encryptions))
    print("| slots | " + " | ".join("%d bits" % f for f in FRACTIONAL_BITS) + " |")
    print("|---" * (len(FRACTIONAL_BITS) + 1) + "|")
    for slots in SLOTS:
        cells = []
        for f in FRACTIONAL_BITS:
            error, security = worst_error(slots, f, encryptions, rng)
            cells.append("%.1e%s" % (error, "" if security else "*"))
        print("| %d | %s |" % (slots, " | ".join(cells)), flush=True)


if __name__ == "__main__":
    main()
