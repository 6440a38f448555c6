"""Measures a bootstrap's largest error against the magnitude of the values bootstrapped, on insecure
bootstrappable "SEAL_CKKS" chains of the splits the optimiser offers, and prints it beside the bound the library
states for every value in the declared range (`HeContext.get_bootstrap_error_bound()`, which the statistics
count).

For each split and each magnitude 2^k up to the declared range, tiles of values drawn uniformly with random signs
in [2^(k-1), 2^k) (one slot at 0.99 2^k) are encrypted at the bootstrapping minimum, and at the chain index a
bootstrap leaves, and bootstrapped with the secret key; the worst difference from the clear values over every slot
is printed, with its ratio to the bound (a ratio above 1 would be a fault).

Usage: ULVARIX_PYTHON_MODULE_DIR=build/python python3 tools/bootstrap_error_by_magnitude.py [slots] [tiles]
       [fractional/integer ...]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("ULVARIX_PYTHON_MODULE_DIR", os.path.join(HERE, "..", "build", "python")))

import numpy as np  # noqa: E402

import _pyulvarix_cppwrappers as ulv  # noqa: E402

SPLITS = [(40, 20), (42, 18), (50, 10), (52, 8), (30, 10), (30, 20), (40, 10)]


def main():
    slots = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    tiles = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    splits = [tuple(int(b) for b in s.split("/")) for s in sys.argv[3:]] or SPLITS
    rng = np.random.default_rng(7)
    print("largest bootstrap error at %d slots (insecure), %d tiles per magnitude and chain index" % (slots, tiles))
    for f, i in splits:
        req = ulv.HeConfigRequirement.insecure(slots, 30, f, i)
        req.bootstrappable = True
        try:
            he = ulv.HeContext.create("SEAL_CKKS", req)
        except (ValueError, RuntimeError) as e:
            print("%d/%d: no chain (%s)" % (f, i, str(e).splitlines()[0][:80]))
            continue
        encoder = ulv.Encoder(he)
        starts = sorted({he.get_min_chain_index_for_bootstrapping(), he.get_chain_index_after_bootstrapping()})
        print("%d/%d:" % (f, i))
        print("  |x| <  | worst error | bound      | error/bound")
        worst_ratio = 0.0
        for k in range(-2, i + 1):
            magnitude = 2.0 ** k
            worst = 0.0
            for _ in range(tiles):
                for start in starts:
                    values = rng.uniform(magnitude / 2, magnitude, slots) * rng.choice([-1.0, 1.0], slots)
                    values[0] = 0.99 * magnitude * np.sign(values[0])
                    c = encoder.encode_encrypt(values, start)
                    c.bootstrap()
                    worst = max(worst, float(np.max(np.abs(encoder.decrypt_decode_double(c) - values))))
            bound = he.get_bootstrap_error_bound()
            worst_ratio = max(worst_ratio, worst / bound)
            print("  2^%-4d | %.2e    | %.2e   | %.3f" % (k, worst, bound, worst / bound), flush=True)
        print("  worst error/bound: %.3f" % worst_ratio, flush=True)


if __name__ == "__main__":
    main()
