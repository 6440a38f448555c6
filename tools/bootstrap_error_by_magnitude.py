"""Measures a bootstrap's largest error against the magnitude of the values bootstrapped, on insecure
bootstrappable "SEAL_CKKS" chains of the splits the optimiser offers, and prints it beside the bound the library
states for every value in the declared range (`HeContext.get_bootstrap_error_bound()`, which the statistics
count).

For each split and each magnitude 2^k up to the declared range, tiles are encrypted at the bootstrapping minimum,
and at the chain index a bootstrap leaves, and bootstrapped with the secret key: values drawn uniformly with random
signs in [2^(k-1), 2^k) (one slot at 0.99 2^k), and the few-valued tiles that put the whole magnitude in one
coefficient, where the modular reduction's cubic error reaches every slot: a constant 0.999 2^k, an alternating
+-0.999 2^k, and, against the bound for complex values, a constant 0.999 2^k (1 + i) and the four values
0.999 2^k (+-1 +-i) that reach coefficient S/2 at sqrt(2) times the magnitude. The worst difference from the
clear values over every slot is printed for each kind, with its ratio to the bound (a ratio above 1 would be a
fault).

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


def tiles(rng, slots, magnitude):
    """The kinds of tile drawn at one magnitude: name -> (values, complex)."""
    top = 0.999 * magnitude
    index = np.arange(slots)
    random = rng.uniform(magnitude / 2, magnitude, slots) * rng.choice([-1.0, 1.0], slots)
    random[0] = 0.99 * magnitude * np.sign(random[0])
    # Slot k sits at the root 5^k of the cyclotomic ring: 5^k mod 8 aligns the four values below with X^(S/2).
    turns = np.array([pow(5, int(k), 8) for k in index])
    return {
        "random": (random, False),
        "constant": (np.full(slots, top), False),
        "alternating": (top * (-1.0) ** index, False),
        "complex constant": (np.full(slots, top * (1 + 1j)), True),
        "complex four-valued": (top * np.sqrt(2) * np.exp(1j * np.pi * turns / 4), True),
    }


def encrypt_by_parts(encoder, values, chain_index):
    """Complex values as the sum of their parts' tiles: the encoder bounds a slot's modulus, bootstrap each part,
    and such a sum reaches sqrt(2) times the range."""
    tile = encoder.encode_encrypt(values.real.copy(), chain_index)
    if np.iscomplexobj(values):
        imaginary = encoder.encode_encrypt(values.imag.copy(), chain_index)
        imaginary.multiply_imaginary_unit()
        tile.add(imaginary)
    return tile


def main():
    slots = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    tile_count = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    splits = [tuple(int(b) for b in s.split("/")) for s in sys.argv[3:]] or SPLITS
    rng = np.random.default_rng(7)
    print("largest bootstrap error at %d slots (insecure), %d random tiles per magnitude and chain index"
          % (slots, tile_count))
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
        bounds = {False: he.get_bootstrap_error_bound(), True: he.get_bootstrap_error_bound(complex_data=True)}
        print("%d/%d: bound %.2e (complex values %.2e)" % (f, i, bounds[False], bounds[True]))
        print("  |x| <  | kind                | worst error | error/bound")
        worst_ratio = 0.0
        for k in range(-2, i + 1):
            worst = {}
            for repeat in range(tile_count):
                for start in starts:
                    for name, (values, complex_data) in tiles(rng, slots, 2.0 ** k).items():
                        if repeat > 0 and name != "random":
                            continue
                        c = encrypt_by_parts(encoder, values, start)
                        c.bootstrap()
                        back = (np.array(encoder.decrypt_decode_complex(c)) if complex_data
                                else encoder.decrypt_decode_double(c))
                        error = float(np.max(np.abs(back - values)))
                        worst[name] = max(worst.get(name, 0.0), error / bounds[complex_data])
            for name, ratio in worst.items():
                worst_ratio = max(worst_ratio, ratio)
                bound = bounds[name.startswith("complex")]
                print("  2^%-4d | %-19s | %.2e    | %.3f" % (k, name, ratio * bound, ratio), flush=True)
        print("  worst error/bound: %.3f" % worst_ratio, flush=True)


if __name__ == "__main__":
    main()
