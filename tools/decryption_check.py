#!/usr/bin/env python3
"""What the decryption check catches, and what it cannot.

A ciphertext whose coefficients pass half the modulus of their chain index wraps: it decrypts shifted by multiples of
the modulus, in every slot. The decryption raises where a slot's real or imaginary part, used or not, passes what the
chain index holds. This runs wrap-inducing computations on SEAL_CKKS small insecure contexts and sorts each result: right
(decrypted within tolerance), caught (the decryption raised on a wrap), missed (decrypted wrong, no error), raised
with no wrap (past the range, outside the documented domain) and false alarm (raised although every value stayed
inside the declared range at every step).

Squares and products are taken on the tensor's tiles in place, so that no refusal before the work hides what the
decryption sees; each case is decrypted twice: by TTEncoder and by Encoder on its tile. Grand totals of [200, 500]
values at chain index 0, over 40 x 12 (three tiles) and over fewer values in one tile, whose sums put the total in
every slot of the tile: a wrap there shifts the constant coefficient alone, which no decryption can tell. Complex
values: a tile filled with one value a + bi (its imaginary part sits on coefficient N/2 alone, as the real part on
the constant), tiles of two values (in its halves, and in alternate slots), and a complex-packed tensor whose pairs all hold one value,
squared at chain index 1 -> 0: a wrap of one coefficient there shifts every slot alike, into the range.

    ULVARIX_PYTHON_MODULE_DIR=build/python python3 tools/decryption_check.py [--pipelines N] [--seed S]
"""

import argparse
import collections
import os
import sys

import numpy as np

sys.path.insert(0, os.environ.get("ULVARIX_PYTHON_MODULE_DIR", os.path.join(os.path.dirname(__file__), "..",
                                                                              "build", "python")))
import _pyulvarix_cppwrappers as ulv  # noqa: E402

CONTEXTS = {}


def context(slots, depth, frac, integer):
    key = (slots, depth, frac, integer)
    if key not in CONTEXTS:
        CONTEXTS[key] = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(*key))
    return CONTEXTS[key]


class Tally:
    def __init__(self):
        self.counts = collections.defaultdict(collections.Counter)

    def add(self, group, outcome):
        self.counts[group][outcome] += 1

    def report(self):
        for group, c in self.counts.items():
            wrong = c["caught"] + c["missed"]
            rate = f"{c['caught']}/{wrong} = {100 * c['caught'] / wrong:.1f} % caught" if wrong else "no wrong result"
            print(f"{group:56s} right {c['right']:4d}  caught {c['caught']:4d}  missed {c['missed']:4d}  "
                  f"raised, no wrap {c['raised, no wrap']:3d}  "
                  f"false alarm {c['false alarm']:2d}  ({rate})")


EMBEDDINGS = {}


def coefficients(slots):
    """The plaintext polynomial of real slot values, in units of the scale: slot k is m(zeta^(5^k)), zeta = e^(i pi/N)."""
    n = slots.size
    big_n = 2 * n
    if n not in EMBEDDINGS:
        powers = np.ones(n, dtype=np.int64)
        for k in range(1, n):
            powers[k] = powers[k - 1] * 5 % (2 * big_n)
        angles = np.outer(powers, np.arange(big_n)) % (2 * big_n)  # exponent of zeta^-1, slot k, coefficient j
        EMBEDDINGS[n] = np.exp(-1j * np.pi * angles / big_n)
    return 2.0 / big_n * np.real(slots @ EMBEDDINGS[n])


def wraps(he, tile, slots):
    """Whether the clear result's coefficients pass half the modulus of the tile's chain index (None: too big)."""
    if slots.size > 1024:
        return None
    q = np.prod([float(p) for p in he.get_modulus_chain()[:tile.get_chain_index() + 1]])
    return bool(np.max(np.abs(coefficients(slots))) * tile.get_scale() >= q / 2)


def outcome(decrypt, expected, in_domain, tol, wrapped):
    try:
        got = decrypt()
    except ValueError as e:
        if "Decryption found" not in str(e):
            raise
        if in_domain:
            return "false alarm"
        # Past the range but not wrapped: refused though it would have come back right (outside the domain).
        return "raised, no wrap" if wrapped is False else "caught"
    err = np.max(np.abs(np.asarray(got).reshape(expected.shape) - expected))
    return "right" if err <= tol else "missed"


def tolerance(expected):
    return 1e-3 * max(1.0, float(np.max(np.abs(expected))))


def classify(tally, group, he, t, slots, used_index, used_shape, in_domain):
    """Decrypts tensor t (one tile) by TTEncoder and by Encoder; slots is the clear model of the whole tile."""
    expected_used = slots[used_index].reshape(used_shape)
    tile = t.get_tile_by_flat_index(0)
    wrapped = wraps(he, tile, slots)
    tally.add(group + " / used slots", outcome(lambda: ulv.TTEncoder(he).decrypt_decode_double(t), expected_used,
                                               in_domain, tolerance(expected_used), wrapped))
    tally.add(group + " / every slot", outcome(lambda: ulv.Encoder(he).decrypt_decode_double(tile), slots,
                                               in_domain, tolerance(expected_used), wrapped))


def one_tile(he, rows, cols, x, chain_index):
    """x [r, c] in a tile of rows x cols; returns the tensor, the clear tile and the used slots' indexes."""
    t = ulv.TTEncoder(he).encode_encrypt(ulv.TTShape([rows, cols]), x, chain_index)
    slots = np.zeros((rows, cols))
    slots[:x.shape[0], :x.shape[1]] = x
    index = np.zeros((rows, cols), dtype=bool)
    index[:x.shape[0], :x.shape[1]] = True
    return t, slots.reshape(-1), index.reshape(-1)


def constants(tally):
    # One value in every used slot, squared from chain index 1 to 0 at 10 integer bits: a full tile shifts the
    # constant coefficient alone, by 2048, and comes back inside the range (32.001^2 = 1024.06 -> -1023.94).
    he = context(512, 2, 40, 10)
    for full in (True, False):
        for v in list(np.linspace(30, 46, 33)) + [32.001, 31.9]:
            x = np.full((16, 32) if full else (16, 5), v)
            t, slots, used = one_tile(he, 16, 32, x, 1)
            t.get_tile_by_flat_index(0).square()
            group = "constant v in %s, squared (v 30..46)" % ("every slot" if full else "80 of 512 slots")
            classify(tally, group, he, t, slots * slots, used, x.shape, v * v < 1024)


def complex_constants(tally, seeds):
    """Complex values of modulus 24 to 40 (squares of 576 to 1600 at 10 integer bits), squared from chain index 1."""
    he = context(1024, 3, 40, 10)
    encoder = ulv.Encoder(he)
    enc = ulv.TTEncoder(he)
    for seed in range(seeds):
        rng = np.random.default_rng(seed)

        def value():
            return rng.uniform(24, 40) * np.exp(1j * rng.uniform(0, 2 * np.pi))

        # Two values in halves of the tile (the rows of a [2, 512] tile) spread over many coefficients; in
        # alternate slots (the columns of a [512, 2] tile) over four.
        for group, slots in (("one complex value in every slot, squared", np.full(1024, value())),
                             ("two complex values in the tile's halves, squared", np.repeat([value(), value()], 512)),
                             ("two complex values in alternate slots, squared", np.tile([value(), value()], 512))):
            c = encoder.encode_encrypt(slots, 1)
            c.square()
            expected = slots * slots
            in_domain = bool(np.all(np.abs(expected) < 1024))
            tally.add(group, outcome(lambda: encoder.decrypt_decode_complex(c), expected, in_domain,
                                     tolerance(expected), wraps(he, c, expected)))
        # A complex-packed dim pairs element k with element k + 512 in one slot; all pairs alike.
        packed = ulv.TTShape()
        packed.add_dim(1024, 512, is_complex_packed=True)
        packed.add_dim(2, 2)
        z = value()
        x = np.concatenate([np.full((512, 2), z.real), np.full((512, 2), z.imag)])
        t = enc.encode_encrypt(packed, x, 1)
        t.get_tile_by_flat_index(0).square()
        square = np.full(1024, z * z)
        expected = np.concatenate([np.full((512, 2), square[0].real), np.full((512, 2), square[0].imag)])
        tally.add("complex-packed pairs of one value, squared",
                  outcome(lambda: enc.decrypt_decode_double(t), expected, abs(z * z) < 1024, tolerance(expected),
                          wraps(he, t.get_tile_by_flat_index(0), square)))


def big_among_small(tally, seeds):
    # 40 slots of +-300 among 0.5s, 80 used slots of a (16, 32) tile, squared at chain index 1 -> 0.
    he = context(512, 3, 40, 10)
    for seed in range(seeds):
        rng = np.random.default_rng(seed)
        x = np.full((16, 5), 0.5)
        flat = x.reshape(-1)
        flat[rng.permutation(80)[:40]] = 300 * rng.choice([-1.0, 1.0], 40)
        t, slots, used = one_tile(he, 16, 32, x, 1)
        t.get_tile_by_flat_index(0).square()
        classify(tally, "40 slots of 300 among 0.5s, squared", he, t, slots * slots, used, x.shape, False)


def matmul_square(tally, seeds):
    # 8 rows of +-1 whose halves carry opposite signs, W 30x4 of 12: x@W = 0, but the partial sums (up to 180)
    # squared in the unused slots wrap chain index 0.
    he = context(8192, 2, 40, 10)
    enc = ulv.TTEncoder(he)
    tiles = [8, 32, 32]
    for seed in range(seeds):
        s = np.random.default_rng(seed).choice([-1.0, 1.0], (8, 1))
        x = np.hstack([np.repeat(s, 15, 1), np.repeat(-s, 15, 1)])
        w = np.full((30, 4), 12.0)
        h = enc.encode_encrypt(ulv.TTShape(tiles).get_with_duplicated_dim(2), x.reshape(8, 30, 1), 2)
        wt = enc.encode_encrypt(ulv.TTShape(tiles).get_with_duplicated_dim(0), w[None], 2)
        expected = ((x @ w) ** 2).reshape(8, 1, 4)
        product = h.get_matrix_multiplication(wt, 1)
        for i in range(product.get_num_used_tiles()):
            product.get_tile_by_flat_index(i).square()
        tally.add("matmul by W 30x4 of 12, squared / used slots",
                  outcome(lambda: enc.decrypt_decode_double(product), expected, False, tolerance(expected), None))


def grand_totals(tally, seeds):
    he = context(1024, 2, 40, 10)
    enc = ulv.TTEncoder(he)
    for seed in range(seeds):
        rng = np.random.default_rng(seed)
        for group, shape in (("grand total of 40x12 in [200, 500], three tiles", (40, 12)),
                             ("grand total within one tile, in [200, 500]",
                              (int(rng.integers(2, 17)), int(rng.integers(2, 64))))):
            x = rng.uniform(200, 500, shape)
            t = enc.encode_encrypt(ulv.TTShape([16, 64]), x, 0).get_sum_over_dim(0).get_sum_over_dim(1)
            expected = np.array([[x.sum()]])
            tally.add(group, outcome(lambda: enc.decrypt_decode_double(t), expected, False, tolerance(expected), None))


OPS = ("square", "product", "row sum", "times 3", "plus 0.5")


def pipeline(tally, rng):
    """Random steps on one tile from the top chain index down to 0, modelled slot by slot in numpy."""
    params = [(512, 3, 40, 10), (1024, 2, 30, 5), (512, 3, 40, 6)][rng.integers(3)]
    slots_n, depth, _, integer = params
    he = context(*params)
    enc = ulv.TTEncoder(he)
    cols = 2 ** int(rng.integers(2, 6))
    rows = slots_n // cols
    r, c = int(rng.integers(1, rows + 1)), int(rng.integers(1, cols + 1))
    limit = 2.0 ** integer

    def values():
        v = rng.uniform(-1, 1, (r, c)) * 2.0 ** -rng.integers(0, 4)
        flat = v.reshape(-1)
        big = rng.permutation(flat.size)[:int(flat.size * rng.choice([0, 0, 0.01, 0.1, 0.5, 1]))]
        # Magnitudes log-uniform up to twice the square root of the range: many stay inside it, some wrap.
        top = np.log2(limit ** 0.5 * 2)
        flat[big] = 2 ** rng.uniform(0, top, big.size) * rng.choice([-1.0, 1.0], big.size)
        return v

    t, slots, used = one_tile(he, rows, cols, values(), depth)
    tile = t.get_tile_by_flat_index(0)
    in_domain = bool(np.all(np.abs(slots) < limit))
    steps = []
    while tile.get_chain_index() > 0:
        op = OPS[rng.integers(len(OPS))]
        steps.append(op)
        if op == "square":
            tile.square()
            slots = slots * slots
        elif op == "product":
            o, oslots, _ = one_tile(he, rows, cols, values(), tile.get_chain_index())
            tile.multiply(o.get_tile_by_flat_index(0))
            slots = slots * oslots
        elif op == "row sum":
            # Sums along each row by rotations, as a sum over dim 1: partial sums land in the unused slots.
            step = 1
            while step < cols:
                rotated = ulv.CTile(tile)
                rotated.rotate(step)
                tile.add(rotated)
                slots = slots + np.roll(slots, -step)
                step *= 2
        elif op == "times 3":
            tile.multiply_scalar(3)
            slots = slots * 3
        else:
            tile.add_scalar(0.5)
            slots = slots + 0.5
        in_domain = in_domain and bool(np.all(np.abs(slots) < limit))
    group = "random pipelines, %s" % ("inside the range" if in_domain else "past it at some step")
    classify(tally, group, he, t, slots, used, (r, c), in_domain)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pipelines", type=int, default=300)
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    tally = Tally()
    constants(tally)
    complex_constants(tally, 2 * args.seeds)
    big_among_small(tally, args.seeds)
    matmul_square(tally, max(1, args.seeds // 4))
    grand_totals(tally, 6 * args.seeds)
    rng = np.random.default_rng(args.seed)
    for _ in range(args.pipelines):
        pipeline(tally, rng)
    tally.report()


if __name__ == "__main__":
    main()
