"""Encrypted statistics against numpy and scipy: every result within its documented precision, or refused.

SimpleStats: the mean and the sample variance within the noise the README states, the skewness and kurtosis within
0.01 (a larger error bound reads NaN, as documented), for columns that fit the context's integer bits at the depth
the statistic asks for, over one or several chunks. Histogram: every count within the records that lie near an edge
of its bin. Chunks: a chunk added twice, one the metadata does not count, and a result asked for while counted
chunks are missing are refused, and the refused call leaves the statistic able to finish with the right result.
"""
import math
import re

import numpy as np
import pytest
import scipy.special
import scipy.stats
from hypothesis import assume, example, given, strategies as st

import _pyulvarix_cppwrappers as ulv
from .conftest import examples, seal_context

# (slots, depth, fractional bits, integer bits): each the least depth SimpleStats takes at those bits (5 at 40
# and 10, 6 at 40 and 20 or 30 and 10), so that the sums of fourth powers end exactly at the lowest chain index that holds them.
STATS_CONTEXTS = [(512, 5, 40, 10), (1024, 6, 40, 20), (2048, 6, 30, 10)]
# Histogram at grep + frep = 3: 3 + 3 * 3 levels with caller bounds, 5 + 3 * 3 with the metadata's range.
HIST_CONTEXT = (512, 14, 40, 10)


def encrypt_chunks(he, tmp_path, columns, splits, tag="c"):
    """Encrypts the rows of columns (a [rows, cols] array) in the chunks cut at splits; returns them and the
    merged metadata."""
    names = [f"x{i}" for i in range(columns.shape[1])]
    merged = ulv.AnalysisMetadata(he)
    chunks = []
    for k, part in enumerate(np.split(columns, splits)):
        path = tmp_path / f"{tag}{k}.csv"
        path.write_text(",".join(names) + "\n" + "\n".join(",".join(repr(float(v)) for v in row) for row in part) + "\n")
        d = ulv.AnalysisData(he)
        d.encode_encrypt(ulv.AnalysisDataPlain(str(path)))
        merged.add(d.get_metadata())
        chunks.append(d)
    return chunks, merged


def reference(x):
    """Mean, sample variance, skewness and kurtosis as the library defines them (denominator n - 1, 3 not
    subtracted), from numpy and scipy."""
    n = len(x)
    var = np.var(x, ddof=1)
    # scipy's biased moments rescaled to the denominator n - 1 of the sums and of the variance.
    skew = scipy.stats.skew(x, bias=True) * (n / (n - 1)) ** -0.5 if var > 0 else math.nan
    kurt = scipy.stats.kurtosis(x, fisher=False, bias=True) * (n - 1) / n if var > 0 else math.nan
    return np.mean(x), var, skew, kurt


def column(kind, n, loc, spread, bound, rng):
    draw = {
        "normal": lambda: rng.normal(loc, spread, n),
        "uniform": lambda: rng.uniform(loc - spread, loc + spread, n),
        "exponential": lambda: loc + rng.exponential(spread, n),
        "constant": lambda: np.full(n, float(loc)),
        "clipped": lambda: np.clip(rng.normal(loc, 3 * spread, n), loc - spread, loc + spread),
        # One record at the bound among a narrow normal: it dominates every moment sum.
        "outlier": lambda: np.r_[rng.normal(loc, spread / 1000, n - 1), bound][:n],
    }[kind]()
    # Clipped at the bound drawn (just inside the integer bits, on them or just past); rounded as the CSV carries it.
    return np.clip(draw, -bound, bound).round(6)


def shape_bounds(n, tiles, slots, frac, mean, var, skew, kurt):
    """The README's error bounds of a skewness and a kurtosis, for n records over the given tiles: each is NaN where
    its bound passes 0.01, and both where the variance is within its noise (the column counts as constant)."""
    unit = 2.0**-frac
    m = max(1.0, abs(mean))
    noise = 8 * math.sqrt(tiles) * slots**1.5 * unit * (1 + m * m * math.sqrt(slots) * unit / 4)
    err = n * m * unit
    if not var > noise + err * err:
        return math.inf, math.inf
    r = err / math.sqrt(var)
    rho = 4 * math.sqrt(n * slots) * unit
    share = (noise + err * err) / var
    skew_bound = noise / var**1.5 + 3 * r + (5 * rho + 1.5 * share) * abs(skew)
    kurt_bound = noise / var**2 + 4 * r * (1 + abs(skew)) + 6 * r * r + (6 * rho + 2 * share) * abs(kurt)
    return skew_bound, kurt_bound


def shape_outcomes(x, tiles, slots, frac):
    """For the skewness and the kurtosis of x: True where it must be a number within 0.01, False where it must be
    NaN, None where the README's rule cannot tell. The library evaluates the rule on the decrypted figures, which
    differ from numpy's by their stated precision (the variance by its noise bound and relative error, the
    skewness and kurtosis by their own bounds): a statistic must be a number when the bound stays within 0.01 over
    that whole spread, and NaN when it passes 0.01 over all of it. The spread is narrow where the bound is near
    0.01 (the variance's error is then a small share of it): up to 7 % of the threshold."""
    n = len(x)
    if n < 2:
        return False, False
    mean, var, skew, kurt = reference(x)
    unit = 2.0**-frac
    m = max(1.0, abs(mean))
    var_err = 8 * math.sqrt(tiles) * slots**1.5 * unit * (1 + m * m * math.sqrt(slots) * unit / 4) + (
        n * m * unit) ** 2 + 8 * math.sqrt(n * slots) * unit * var
    skew_bound, kurt_bound = shape_bounds(n, tiles, slots, frac, mean, var, skew, kurt)
    low = shape_bounds(n, tiles, slots, frac, mean, var + var_err, max(0.0, abs(skew) - skew_bound),
                       max(0.0, kurt - kurt_bound))
    high = shape_bounds(n, tiles, slots, frac, mean, max(0.0, var - var_err), abs(skew) + skew_bound,
                        kurt + kurt_bound)
    return tuple(True if hi <= 0.01 else False if lo > 0.01 else None for lo, hi in zip(low, high))


def check_shape_statistics(got, x, outcomes):
    """The skewness and kurtosis decrypted, against numpy where they must be numbers, NaN where they must be."""
    _, _, skew, kurt = reference(x)
    for key, want, number in (("skewness", skew, outcomes[0]), ("kurtosis", kurt, outcomes[1])):
        if number:
            assert got[key] == pytest.approx(want, abs=0.01), (key, got[key], want)
        else:
            assert math.isnan(got[key]), (key, got[key], want)


SIZES = st.sampled_from(["one", "two", "few", "tile", "many"])
KINDS = st.sampled_from(["normal", "uniform", "exponential", "constant", "clipped", "outlier"])


def rows_for(size, slots):
    return {"one": 1, "two": 2, "few": 7, "tile": slots, "many": 2 * slots + 37}[size]


@pytest.mark.parametrize("ctx", STATS_CONTEXTS, ids=lambda c: "x".join(map(str, c)))
@examples(ci=8, deep=80)
@given(size=SIZES, kind=KINDS, loc_frac=st.floats(-1, 1), spread_exp=st.floats(-2, 1), chunks=st.integers(1, 3),
       seed=st.integers(0, 2**16), edge=st.sampled_from([-1.0, -1e-3, 0.0, 1e-3]))
# The faults of the issue: kurtosis near 0 for N(500, 300), N(0, 200) clipped at 900 and Exp(40) at depth 4.
@example(size="many", kind="normal", loc_frac=500 / 1024, spread_exp=math.log2(300 / 1024) / 5, chunks=1, seed=1,
         edge=-1.0)
@example(size="many", kind="clipped", loc_frac=0.0, spread_exp=math.log2(900 / 1024) / 5, chunks=1, seed=2,
         edge=-1.0)
@example(size="many", kind="exponential", loc_frac=0.0, spread_exp=math.log2(40 / 1024) / 5, chunks=2, seed=3,
         edge=-1.0)
# Large mean, small variance.
@example(size="few", kind="normal", loc_frac=0.9, spread_exp=-2.0, chunks=1, seed=4, edge=-1.0)
# A spread of 2^15 over 2085 records: 1 / (n - 1) encoded in one factor moved the variance by 1.5e-9 relative,
# about 3 n 2^-f (now two factors of 1 / sqrt(n - 1)).
@example(size="many", kind="normal", loc_frac=0.0, spread_exp=-1.0, chunks=3, seed=3, edge=-1.0)
# Values on the bound and just past it, which came out wrong (a kurtosis of 1.19 for 150.5 with two records at
# +-2^18 among N(0, 1) at 10 integer bits): refused.
@example(size="many", kind="outlier", loc_frac=0.0, spread_exp=-2.0, chunks=2, seed=1, edge=0.0)
@example(size="few", kind="clipped", loc_frac=0.5, spread_exp=1.0, chunks=1, seed=2, edge=1e-3)
# Two records 260 apart: a relative error of 1.1e-11 from the products, beyond the constant column's noise.
@example(size="two", kind="normal", loc_frac=0.0, spread_exp=0.0, chunks=1, seed=0, edge=-1.0)
# A full tile of a column clipped at 2^10 in two chunks: 1.5e-9 relative with 1 / (n - 1) in one factor.
@example(size="tile", kind="exponential", loc_frac=0.0, spread_exp=1.0, chunks=2, seed=1, edge=-1.0)
def test_simple_stats_match_numpy(ctx, tmp_path_factory, size, kind, loc_frac, spread_exp, chunks, seed, edge):
    slots, depth, frac, integer = ctx
    he = seal_context(*ctx)
    rng = np.random.default_rng(seed)
    # Values reach 2^I + edge: those of magnitude 2^I or more are refused when encrypted.
    bound = 2.0**integer + edge
    n = rows_for(size, slots)
    # Spreads from 2^-10 to 2^5 of the bound's order, means anywhere inside it.
    spread = 2.0 ** (integer + 5 * spread_exp)
    loc = loc_frac * (bound - min(spread, bound / 2))
    x = column(kind, n, loc, spread, bound, rng)
    splits = sorted({int(v) for v in np.linspace(0, n, chunks + 1)[1:-1]} - {0, n})
    if np.abs(x).max() >= 2.0**integer:
        # Refused before anything is encrypted, naming the column, the value and the bound; the chunk stays empty.
        chunk = ulv.AnalysisData(he)
        path = tmp_path_factory.mktemp("r") / "r.csv"
        path.write_text("x0\n" + "\n".join(repr(float(v)) for v in x) + "\n")
        with pytest.raises(ValueError, match=rf"Column x0 holds the value -?{abs(x).max():.0f}.* below 2\^{integer} "
                                             rf"= {2**integer} .* at least {integer + 1} integer bits"):
            chunk.encode_encrypt(ulv.AnalysisDataPlain(str(path)))
        assert chunk.get_metadata().get_column_names() == []
        return
    tiles = sum(math.ceil(len(p) / slots) for p in np.split(x, splits))
    outcomes = shape_outcomes(x, tiles, slots, frac)
    # Only a bound within the decrypted figures' precision of 0.01 leaves the outcome open: not drawn.
    assume(None not in outcomes)
    data, merged = encrypt_chunks(he, tmp_path_factory.mktemp("s"), x[:, None], splits)
    stats = ulv.SimpleStats(he)
    stats.set_metadata(merged)
    if n < 2:
        with pytest.raises(RuntimeError, match="at least 2 records"):
            stats.add_data(data[0].get_data())
        return
    for d in data:
        stats.add_data(d.get_data())
    res = stats.compute().decrypt_decode()
    mean, var, skew, kurt = reference(x)
    got = {k: res[k]["x0"] for k in ("mean", "variance", "skewness", "kurtosis")}
    m = max(1.0, abs(mean))
    # The mean: the decrypted column sum divided by n. The sum carries its encryption noise, tiles adding theirs
    # independently (measured at 2048 slots and 30 bits: up to 37 sqrt(S) 2^-f on one tile, 62 on three, where a
    # bound of 64 for any count of tiles had failed once), and the double precision of its encoding, below
    # 2^-46 |sum| (a sum of 2^25 at 2^40 passes 64 bits).
    total = abs(np.sum(x))
    tol = (96 * math.sqrt(tiles * slots) * 2.0**-frac + 2.0**-44 * total) / n + m * 2.0**-frac
    assert got["mean"] == pytest.approx(mean, abs=tol)
    # The variance: within the README's noise bound (see StatisticOutput.h), or read as 0 inside it, plus the
    # README's relative error 8 sqrt(n S) 2^-f: the two factors 1 / sqrt(n - 1) carried by masks encoded to an
    # absolute precision, whose error a record that dominates the sums keeps whole.
    noise = 8 * math.sqrt(tiles) * slots**1.5 * 2.0**-frac * (1 + m * m * math.sqrt(slots) * 2.0**-frac / 4) + (
        n * m * 2.0**-frac) ** 2
    rho = 4 * math.sqrt(n * slots) * 2.0**-frac
    assert abs(got["variance"] - var) <= noise + 2 * rho * var
    # Skewness and kurtosis: within 0.01 where the README's rule, evaluated on the drawn column, keeps them; else NaN.
    check_shape_statistics(got, x, outcomes)


@pytest.fixture(scope="module")
def tied_chunk(tmp_path_factory):
    he = seal_context(*STATS_CONTEXTS[0])
    x = np.array([1.0, 2.0, 4.0, 8.0, 8.0])
    data, merged = encrypt_chunks(he, tmp_path_factory.mktemp("ci"), x[:, None], [])
    return he, data[0], merged, x


@given(level=st.floats(0, 1, exclude_min=True, exclude_max=True))
# The largest level below 1: its quantile was taken of (level + 1) / 2, which rounds to 1, and raised an
# OverflowError from set_metadata after the statistic had taken the metadata.
@example(level=float(np.nextafter(1.0, 0.0)))
@example(level=1 - 1e-15)
@example(level=5e-324)
def test_confidence_interval_at_every_level(tied_chunk, level):
    """The interval is mean -+ z std / sqrt(n), z = sqrt(2) erfinv(level) (scipy's), for every level in (0, 1)."""
    he, chunk, merged, x = tied_chunk
    calc = ulv.StatisticsCalculator(he, {"simpleStats": {"confidence_level": level}})
    calc.set_metadata(merged)
    calc.add_data(chunk.get_data())
    res = calc.compute().decrypt_decode()["simpleStats"]
    mean, std = res["mean"]["x0"], res["std"]["x0"]
    assert mean == pytest.approx(np.mean(x), abs=1e-6) and std == pytest.approx(np.std(x, ddof=1), abs=1e-6)
    half = math.sqrt(2) * scipy.special.erfinv(level) * std / math.sqrt(len(x))
    low, high = res["confidence_interval"]["x0"]
    assert abs(low - (mean - half)) <= 1e-12 * (abs(mean) + half)
    assert abs(high - (mean + half)) <= 1e-12 * (abs(mean) + half)


def test_simple_stats_of_one_record_dominating_the_sums(tmp_path):
    """One record at 2^10 among 3999 of N(0, 1): its slot's mask error is not averaged away. At 2048 slots and 30
    bits the variance was 5.2e-6 off (beyond the README's former 8 (sqrt(n) + sqrt(S)) 2^-f relative) and a
    kurtosis of 3966.33 came out as 3966.31: now within 8 sqrt(n S) 2^-f, and the kurtosis NaN (or within 0.01)."""
    slots, depth, frac, integer = STATS_CONTEXTS[2]
    he = seal_context(*STATS_CONTEXTS[2])
    rng = np.random.default_rng(8)
    rng.normal(0, 1, 1999)
    x = np.r_[rng.normal(0, 1, 3999), 2.0**integer - 1].round(6)
    data, merged = encrypt_chunks(he, tmp_path, x[:, None], [2000])
    stats = ulv.SimpleStats(he)
    stats.set_metadata(merged)
    for d in data:
        stats.add_data(d.get_data())
    res = stats.compute().decrypt_decode()
    mean, var, skew, kurt = reference(x)
    assert res["variance"]["x0"] == pytest.approx(var, rel=8 * math.sqrt(len(x) * slots) * 2.0**-frac)
    outcomes = shape_outcomes(x, 2, slots, frac)
    assert outcomes == (True, False)
    check_shape_statistics({k: res[k]["x0"] for k in ("skewness", "kurtosis")}, x, outcomes)


@pytest.mark.parametrize("distance,seed,resolved", [(17.0, 0, False), (17.0, 3, False), (300.0, 0, True)])
def test_kurtosis_of_a_lone_record_beside_a_tight_cluster(tmp_path, distance, seed, resolved):
    """299 records of N(0, 0.002) and one at 17: a kurtosis near n = 300 over a variance near 1, whose absolute
    noise (within the bound, far below 0.01 of it) moves the kurtosis twice its relative share, 0.02 at 2048 slots
    and 30 bits; it was reported 0.02 off. Now NaN, as the variance's noise bound says; at 300 the kurtosis is
    resolved and reported within 0.01."""
    he = seal_context(*STATS_CONTEXTS[2])
    x = np.r_[np.random.default_rng(seed).normal(0, 0.002, 299), distance].round(6)
    data, merged = encrypt_chunks(he, tmp_path, x[:, None], [])
    stats = ulv.SimpleStats(he)
    stats.set_metadata(merged)
    stats.add_data(data[0].get_data())
    res = stats.compute().decrypt_decode()
    outcomes = shape_outcomes(x, 1, 2048, STATS_CONTEXTS[2][2])
    assert outcomes[1] == resolved and outcomes[0] is not None
    check_shape_statistics({k: res[k]["x0"] for k in ("skewness", "kurtosis")}, x, outcomes)


def check_heatmap_correlation(he, tmp_path, x, resolved):
    """The heatmap of two columns: their correlation within 0.01 of numpy's where resolved, else NaN."""
    data, merged = encrypt_chunks(he, tmp_path, x, [])
    heatmap = ulv.Heatmap(he)
    heatmap.set_metadata(merged)
    heatmap.add_data(data[0].get_data())
    got = {(e["row"], e["col"]): e["value"] for e in heatmap.compute().decrypt_decode()["data"]}
    if resolved:
        assert got[("x0", "x1")] == pytest.approx(np.corrcoef(x.T)[0, 1], abs=0.01)
    else:
        assert math.isnan(got[("x0", "x1")])
    assert got[("x0", "x0")] == 1.0 and got[("x1", "x1")] == 1.0


@pytest.mark.parametrize("spread,resolved", [(0.03, False), (0.3, True)])
def test_correlation_of_a_column_of_small_spread(tmp_path, spread, resolved):
    """A column of spread 0.03 beside one of 100 times it, correlated 0.89: the covariance's noise over the product
    of the deviations is small, but the small column's variance carries noise of up to a tenth of itself at 2048
    slots and 30 bits, and the correlation was reported 0.0275 off. Its share now enters the error bound (NaN);
    at spread 0.3 the correlation is resolved and reported within 0.01."""
    he = seal_context(2048, 4, 30, 10)
    rng = np.random.default_rng(2)
    a = spread * rng.normal(size=2000)
    x = np.c_[a, 100 * a + 50 * spread * rng.normal(size=2000)].round(9)
    check_heatmap_correlation(he, tmp_path, x, resolved)


@pytest.mark.parametrize("frac,resolved", [(22, True), (20, False)])
def test_correlation_carried_by_a_record_alone_in_its_tile(tmp_path, frac, resolved):
    """n = 16 S + 1 records at 512 slots: 11 N(0, 1) in both columns and a last record (1000, 1000), alone in its
    tile, that carries half the covariance (correlation 0.498). With 1 / (n - 1) encoded as one factor, whose
    relative error reaches that lone slot whole, the correlation came out 0.524 at 22 fractional bits and -0.011 at
    20. Now resolved within 0.01 at 22 bits; at 20 the masks' error bound, 8 sqrt(n S) 2^-f (1 + |r|), passes 0.01
    and the correlation reads NaN."""
    slots = 512
    he = seal_context(slots, 4, frac, 10)
    rng = np.random.default_rng(0)
    x = np.r_[11 * rng.normal(size=(16 * slots, 2)), [[1000.0, 1000.0]]].round(6)
    check_heatmap_correlation(he, tmp_path, x, resolved)


@pytest.mark.parametrize("ctx,depth_needed", [((512, 4, 40, 10), 5), ((1024, 5, 40, 20), 6)])
def test_simple_stats_refuse_shallow_context(ctx, depth_needed, tmp_path):
    """Below the depth its fourth powers need, SimpleStats refuses before any work, naming the depth."""
    he = seal_context(*ctx)
    data, merged = encrypt_chunks(he, tmp_path, np.arange(20.0)[:, None], [])
    stats = ulv.SimpleStats(he)
    with pytest.raises(ValueError, match=f"depth of {depth_needed}"):
        stats.set_metadata(merged)
    with pytest.raises(RuntimeError, match="setMetadata"):
        stats.compute()


def test_simple_stats_without_data_raises():
    with pytest.raises(RuntimeError, match="must be called before"):
        ulv.SimpleStats(seal_context(*STATS_CONTEXTS[0])).compute()


@pytest.mark.parametrize("ctx", [(512, 4, 40, 10), (512, 4, 30, 20), (512, 5, 25, 25)],
                         ids=lambda c: "x".join(map(str, c)))
def test_heatmap_of_values_near_the_integer_bound(ctx, tmp_path):
    """At the depth the heat map asks for, columns spread over +-2^I correlate as numpy says, over a tile and more
    and over two records; one level less is refused. At depth 3 their sums of products overflowed the last level
    (NaN or a correlation of -0.4 for 0.69)."""
    slots, depth, frac, integer = ctx
    he = seal_context(*ctx)
    bound = 2.0**integer - 1
    rng = np.random.default_rng(5)
    a = rng.uniform(-bound, bound, slots + 100)
    wide = np.c_[a, 0.5 * a + rng.uniform(-bound / 2, bound / 2, a.size)].round(3)
    for table in (wide, np.array([[bound, -bound], [-bound, bound * 0.9]])):
        data, merged = encrypt_chunks(he, tmp_path, table, [], tag=f"h{len(table)}")
        heat = ulv.Heatmap(he)
        heat.set_metadata(merged)
        heat.add_data(data[0].get_data())
        got = {(e["row"], e["col"]): e["value"] for e in heat.compute().decrypt_decode()["data"]}
        assert got[("x0", "x1")] == pytest.approx(np.corrcoef(table.T)[0, 1], abs=0.01)
        assert got[("x0", "x0")] == got[("x1", "x1")] == 1.0
    shallow = seal_context(slots, depth - 1, frac, integer)
    data, merged = encrypt_chunks(shallow, tmp_path, wide[:4], [], tag="s")
    with pytest.raises(ValueError, match=f"heatmap needs a multiplication depth of {depth}"):
        ulv.Heatmap(shallow).set_metadata(merged)


@pytest.fixture(scope="module")
def chunk_set(tmp_path_factory):
    """Three chunks of one column, of 120, 100 and 80 records (two of the same size)."""
    he = seal_context(*STATS_CONTEXTS[0])
    rng = np.random.default_rng(7)
    x = rng.normal(10, 2, 300).round(6)
    data, merged = encrypt_chunks(he, tmp_path_factory.mktemp("chunks"), x[:, None], [120, 220])
    return he, x, data, merged, np.split(x, [120, 220])


_plain_dir = []


def plain_table(rows):
    """The plain table of one column named as encrypt_chunks names it."""
    import tempfile
    if not _plain_dir:
        _plain_dir.append(tempfile.mkdtemp())
    path = f"{_plain_dir[0]}/plain.csv"
    with open(path, "w") as f:
        f.write("x0\n" + "\n".join(repr(float(v)) for v in rows) + "\n")
    return ulv.AnalysisDataPlain(path)


@pytest.mark.parametrize("make", ["simple", "calculator"])
def test_chunks_counted_against_metadata(chunk_set, make):
    """Refused: a chunk added twice, a chunk the metadata does not count (of the same size as a counted one), and
    a result while a counted chunk is missing. Each refusal leaves the statistic as it was: adding the right
    chunks afterwards gives the statistics of exactly the counted records."""
    he, x, data, merged, parts = chunk_set
    first_two = ulv.AnalysisMetadata(he)
    first_two.add(data[0].get_metadata())
    first_two.add(data[1].get_metadata())
    stat = {"simple": lambda: ulv.SimpleStats(he),
            "calculator": lambda: ulv.StatisticsCalculator(he, {"simpleStats": None})}[make]()
    stat.set_metadata(first_two)
    stat.add_data(data[0].get_data())
    with pytest.raises(ValueError, match="added already"):
        stat.add_data(data[0].get_data())
    with pytest.raises(ValueError, match="does not count this chunk"):
        stat.add_data(data[2].get_data())
    with pytest.raises(RuntimeError, match="120 were added"):
        stat.compute()
    stat.add_data(data[1].get_data())
    res = stat.compute().decrypt_decode()
    res = res.get("simpleStats", res)
    want = reference(x[:220])
    assert res["mean"]["x0"] == pytest.approx(want[0], abs=1e-6)
    assert res["variance"]["x0"] == pytest.approx(want[1], rel=1e-5)


@examples(ci=10, deep=100)
@given(counted=st.sets(st.integers(0, 2), min_size=1), adds=st.lists(st.integers(0, 2), max_size=5),
       identified=st.booleans())
# Metadata of two chunks with one added gave the variance of a wrong mean (2.09 for 3.6): now refused.
@example(counted={0, 1}, adds=[0], identified=True)
# The same chunk twice, and a chunk the metadata does not count, of the metadata's size.
@example(counted={0, 2}, adds=[1, 1], identified=False)
@example(counted={0}, adds=[0, 0], identified=True)
def test_chunks_accepted_are_exactly_those_counted(chunk_set, counted, adds, identified):
    """Any sequence of add_data calls against metadata of any subset of the chunks: a chunk is accepted when
    counted and not added before, refused (ValueError) otherwise; compute succeeds exactly when every counted
    chunk was added, with the statistics of exactly the counted records. Without chunk identities (metadata made
    from the plain table) a chunk of another size is refused once the records overflow."""
    he, x, data, merged, parts = chunk_set
    rows = np.concatenate([parts[i] for i in sorted(counted)])
    if identified:
        meta = ulv.AnalysisMetadata(he)
        for i in sorted(counted):
            meta.add(data[i].get_metadata())
    else:
        meta = ulv.AnalysisMetadata(he)
        meta.init(plain_table(rows))
    stats = ulv.SimpleStats(he)
    stats.set_metadata(meta)
    added, added_rows = set(), 0
    for i in adds:
        accepted = i not in added and (i in counted if identified else added_rows + len(parts[i]) <= len(rows))
        if accepted:
            stats.add_data(data[i].get_data())
            added.add(i)
            added_rows += len(parts[i])
        else:
            with pytest.raises(ValueError, match="added already|does not count|records"):
                stats.add_data(data[i].get_data())
    if added_rows != len(rows):
        with pytest.raises(RuntimeError, match=f"of which {added_rows} were added"):
            stats.compute()
        return
    # The chunk sizes 120, 100 and 80 add up differently for every set: the records added are the counted ones.
    assert added == counted
    res = stats.compute().decrypt_decode()
    mean, var, skew, kurt = reference(rows)
    assert res["mean"]["x0"] == pytest.approx(mean, abs=1e-9)
    assert res["variance"]["x0"] == pytest.approx(var, rel=1e-8)
    assert res["kurtosis"]["x0"] == pytest.approx(kurt, abs=0.01)


def test_metadata_merge_refusals(chunk_set):
    he, x, data, merged, parts = chunk_set
    m = ulv.AnalysisMetadata(he)
    m.add(data[0].get_metadata())
    with pytest.raises(ValueError, match="already counts"):
        m.add(data[0].get_metadata())
    with pytest.raises(ValueError, match="to itself"):
        m.add(m)
    # Still the metadata of the first chunk alone.
    stats = ulv.SimpleStats(he)
    stats.set_metadata(m)
    stats.add_data(data[0].get_data())
    assert stats.compute().decrypt_decode()["mean"]["x0"] == pytest.approx(x[:120].mean(), abs=1e-6)


def test_saved_metadata_keeps_its_chunks(chunk_set, tmp_path):
    """Metadata saved and loaded still knows its chunks and their count."""
    he, x, data, merged, parts = chunk_set
    path = str(tmp_path / "m.bin")
    merged.save_to_file(path)
    loaded = ulv.AnalysisMetadata(he)
    loaded.load_from_file(path)
    stats = ulv.SimpleStats(he)
    stats.set_metadata(loaded)
    for d in data[:2]:
        stats.add_data(d.get_data())
    with pytest.raises(ValueError, match="added already"):
        stats.add_data(data[1].get_data())
    stats.add_data(data[2].get_data())
    assert stats.compute().decrypt_decode()["mean"]["x0"] == pytest.approx(x.mean(), abs=1e-6)


def test_metadata_saved_before_chunks_were_counted_still_loads(chunk_set):
    """Metadata saved without its chunk list (the earlier layout) loads, and counts records only: a chunk twice
    or past the records is still refused."""
    from saved_forms import content, header_size, sealed
    he, x, data, merged, parts = chunk_set
    buf = merged.save_to_buffer()
    # The list (a tag, a count and 12 bytes per chunk) and the merged chunks' count (a tag and 4 bytes) end the
    # content.
    body = content(buf)[:-(16 + 12 * 3 + 12)]
    old = ulv.AnalysisMetadata(he)
    old.load_from_buffer(sealed(buf[:header_size(buf)], body))
    stats = ulv.SimpleStats(he)
    stats.set_metadata(old)
    stats.add_data(data[0].get_data())
    with pytest.raises(ValueError, match="added already"):
        stats.add_data(data[0].get_data())
    stats.add_data(data[1].get_data())
    stats.add_data(data[2].get_data())
    assert stats.compute().decrypt_decode()["mean"]["x0"] == pytest.approx(x.mean(), abs=1e-9)


# grep + frep = 2, and grep or frep alone, counted a record a tenth of the range inside its bin as 0.7 to 0.9:
# hidden while each slot holds one record, lost once several share a slot.
@pytest.mark.parametrize("grep,frep", [(0, 0), (1, 0), (0, 1), (1, 1), (2, 0), (0, 2), (3, 0), (0, 3)])
def test_histogram_refuses_too_few_sign_repetitions(grep, frep):
    he = seal_context(*HIST_CONTEXT)
    with pytest.raises(ValueError, match=r"each be at least 1 and add up to at least 3"):
        ulv.StatisticsCalculator(he, {"histogram": {"grep": grep, "frep": frep}})


def test_histogram_bins_from_a_request_are_bounded():
    # Every bin costs its own comparisons: a request's number must not size the work without bound.
    he = seal_context(*HIST_CONTEXT)
    with pytest.raises(ValueError, match=r"\"bins\" must be at most 65536"):
        ulv.StatisticsCalculator(he, {"histogram": {"bins": 10**9}})


# The README's figures of how many records sharing a slot each grep, frep count exactly, at 1 to 5 and 10 bins.
DOCUMENTED_RECORDS_PER_SLOT = {(2, 1): {1: 56, 2: 59, 3: 34, 4: 63, 5: 63, 10: 4},
                               (1, 2): {1: 79, 2: 79, 3: 24, 4: 7, 5: 3, 10: 1}}


def metadata_range(x):
    """The metadata's range of a column: each extreme moved out by 5 % of its magnitude or of the column's spread
    (max - min), whichever is larger. A constant column's is 0.1 |value| wide (1 at 0), and so is one whose spread
    is at most 0.006 of that width: the value (the middle of the values) lies 0.104 of the width above its lower
    limit."""
    mn, mx = float(np.min(x)), float(np.max(x))
    spread = mx - mn
    lower, upper = mn - 0.05 * max(abs(mn), spread), mx + 0.05 * max(abs(mx), spread)
    width = upper - lower if upper > lower else 1.0
    if spread <= 0.006 * width:
        middle = mn + spread / 2
        return middle - 0.104 * width, middle + (1 - 0.104) * width
    return lower, upper


@examples(ci=6, deep=60)
@given(bins=st.sampled_from([1, 2, 5, 10]), reps=st.sampled_from([(2, 1), (1, 2)]),
       lo=st.sampled_from([0.0, -300.0, 17.5]), width=st.sampled_from([10.0, 400.0, 1e-4]),
       kind=st.sampled_from(["uniform", "normal", "constant"]), n=st.sampled_from([1, 40, 400, 1500]),
       bounded=st.booleans(), chunks=st.sampled_from([1, 2, 6]), seed=st.integers(0, 2**16))
# The case, at the least repetitions that are accepted.
@example(bins=5, reps=(1, 2), lo=0.0, width=10.0, kind="uniform", n=400, bounded=True, chunks=1, seed=5)
# Six chunks, so that up to six records share each slot: at grep 1 and frep 1 (now refused) each counted about
# 0.9, and the rounded slots lost 1 to 4 records in every bin, all of them a tenth of the range inside.
@example(bins=4, reps=(2, 1), lo=0.0, width=400.0, kind="uniform", n=1500, bounded=True, chunks=6, seed=9)
# A range of negative bounds: the 0.95 / 1.05 widening made its scale negative, and every count 0.
@example(bins=1, reps=(2, 1), lo=-300.0, width=10.0, kind="uniform", n=1, bounded=True, chunks=1, seed=0)
# A range far from 0: the scale widened by the bounds' magnitude (1 / 39.5 for a width of 10) was too small for
# the sign polynomials, and the record in the middle of its bin counted nowhere.
@example(bins=5, reps=(1, 2), lo=-300.0, width=10.0, kind="constant", n=1, bounded=True, chunks=1, seed=0)
# Negative values on the metadata's range: 0.95 min lay above the minimum, which fell outside every bin.
@example(bins=2, reps=(2, 1), lo=-300.0, width=400.0, kind="uniform", n=40, bounded=False, chunks=1, seed=1)
# Six records in a slot at grep 1 and frep 2 over 5 bins, more than the 3 counted exactly: refused.
@example(bins=5, reps=(1, 2), lo=0.0, width=10.0, kind="uniform", n=1500, bounded=True, chunks=6, seed=3)
# A range far narrower than a hundredth: its edges, rounded to two decimals, all read 0.0.
@example(bins=3, reps=(2, 1), lo=0.001, width=0.003, kind="uniform", n=40, bounded=True, chunks=1, seed=2)
@example(bins=10, reps=(2, 1), lo=-300.0, width=1e-4, kind="normal", n=400, bounded=True, chunks=2, seed=4)
def test_histogram_matches_numpy(tmp_path_factory, bins, reps, lo, width, kind, n, bounded, chunks, seed):
    """Counts within the records that lie near an edge of the bin: the sign approximation splits those. Several
    chunks need bounds for every column: without them the first chunk is refused before any count."""
    he = seal_context(*HIST_CONTEXT)
    rng = np.random.default_rng(seed)
    hi = lo + width
    if kind == "uniform":
        x = rng.uniform(lo, hi, n)
    elif kind == "normal":
        x = np.clip(rng.normal(lo + width / 2, width / 6, n), lo, hi)
    else:
        x = np.full(n, lo + width * 0.3)
    x = x.round(6)
    splits = sorted({n * k // chunks for k in range(1, chunks)} - {0, n})
    data, merged = encrypt_chunks(he, tmp_path_factory.mktemp("h"), x[:, None], splits)
    config = {"bins": bins, "grep": reps[0], "frep": reps[1]}
    if bounded:
        config.update(lower_bounds={"x0": lo}, upper_bounds={"x0": hi})
    else:
        # One chunk without bounds: the bins split the metadata's range of the column.
        lo, hi = metadata_range(x)
    calc = ulv.StatisticsCalculator(he, {"histogram": config})
    per_slot = sum(-(-len(part) // HIST_CONTEXT[0]) for part in np.split(x, splits))
    most = DOCUMENTED_RECORDS_PER_SLOT[reps][bins]
    if per_slot > most:
        with pytest.raises(ValueError, match=f"sum {per_slot} records in a slot"):
            calc.set_metadata(merged)
        return
    if splits and not bounded:
        with pytest.raises(ValueError, match=f"merged from {len(splits) + 1} chunks, and column x0 has no"):
            calc.set_metadata(merged)
        return
    calc.set_metadata(merged)
    for d in data:
        calc.add_data(d.get_data())
    column = calc.compute().decrypt_decode()["histogram"]["x0"]
    assert_counts_match(column["bins"], x, bins, lo, hi, HIST_CONTEXT[0], HIST_CONTEXT[2], bounded)
    # The records added beside those the bins count.
    assert column["records"] == len(x) and column["counted"] == sum(b["samples"] for b in column["bins"])


def exact_distance(bins):
    """The distance from every edge of its bin, as a share of the range, beyond which a record counts exactly: a
    tenth of the range, or a quarter of the bin where that is less."""
    return min(0.1, 0.25 / bins)


def assert_counts_match(bins_out, x, bins, lo, hi, slots, frac, bounded):
    """The decrypted bins against numpy.histogram over [lo, hi]: edges within the documented 32 S 2^-F, and
    16 (hi - lo) 2^-F more on the metadata's range (not rounded, and each bin's max the next one's min), and every
    count within the records that lie near an edge of its bin."""
    got = [b["samples"] for b in bins_out]
    want, edges = np.histogram(x, bins=bins, range=(lo, hi))
    assert [b["min"] for b in bins_out[1:]] == [b["max"] for b in bins_out[:-1]]
    got_edges = np.array([b["min"] for b in bins_out] + [bins_out[-1]["max"]])
    tolerance = (32 * slots + (0 if bounded else 16 * (hi - lo))) * 2.0**-frac
    assert np.abs(got_edges - edges).max() <= tolerance, (list(got_edges), list(edges))
    # Records this near an edge (the range's own edges included) may count partly.
    near = exact_distance(bins) * (hi - lo)
    for k in range(bins):
        fuzzy = int(np.sum(np.abs(x - edges[k]) < near) + np.sum(np.abs(x - edges[k + 1]) < near))
        assert abs(got[k] - want[k]) <= fuzzy + 0.5, (k, got, list(want))


# 512 slots and 10 integer bits: the metadata's range needs 10 + 9 + 8 = 27 fractional bits.
@pytest.mark.parametrize("frac,bounded,accepted", [(27, False, True), (26, False, False), (26, True, True)])
def test_histogram_on_the_metadata_range_needs_fractional_bits(tmp_path, frac, bounded, accepted):
    """Records spread over +-2^I on the metadata's range: at 26 fractional bits and 512 slots its encrypted scale
    drove the sign polynomials past their input range, and decrypt_decode raised on the diverged counts after all
    the work (at 20 bits, on every such column). Now refused by set_metadata, naming the least fractional bits
    that work; bounds given for the column still count at 26 bits."""
    he = seal_context(512, 14, frac, 10)
    bound = 2.0**10 - 0.01
    x = np.r_[np.random.default_rng(3).uniform(-bound, bound, 298), -bound, bound].round(3)
    data, merged = encrypt_chunks(he, tmp_path, x[:, None], [])
    config = {"bins": 20, "grep": 2, "frep": 1}
    lo, hi = metadata_range(x)
    if bounded:
        lo, hi = -1024.0, 1024.0
        config.update(lower_bounds={"x0": lo}, upper_bounds={"x0": hi})
    calc = ulv.StatisticsCalculator(he, {"histogram": config})
    if not accepted:
        with pytest.raises(ValueError, match=r"column x0 has no .* the least that works is 27 fractional bits"):
            calc.set_metadata(merged)
        with pytest.raises(RuntimeError, match="setMetadata"):
            calc.compute()
        return
    calc.set_metadata(merged)
    calc.add_data(data[0].get_data())
    assert_counts_match(calc.compute().decrypt_decode()["histogram"]["x0"]["bins"], x, 20, lo, hi, 512, frac, bounded)


@pytest.mark.parametrize("frac,records,columns,accepted", [(25, 511, 1, False), (25, 512, 1, True), (25, 511, 2, False),
                                                          (26, 511, 2, True)])
def test_histogram_bounds_far_from_zero_need_fractional_bits(tmp_path, frac, records, columns, accepted):
    """Bounds far from 0 beside slots past the records: zeroing those slots, which then hold the bin edges, leaves about sqrt(S) 2^-f times them, and past about 0.8 the sign polynomials diverged (bounds of
    1.2e6 at 25 fractional bits and 512 slots): decrypt_decode raised after all the work, blaming a record out of
    range. Now refused by add_data before any work where that passes 0.5, naming the fractional bits that keep it;
    a full tile of one column counts."""
    he = seal_context(512, 15, frac, 21)
    x = 1e6 + np.where(np.arange(records) % 2, 25.0, 75.0)
    table = np.c_[x, x][:, :columns]
    data, merged = encrypt_chunks(he, tmp_path, table, [])
    names = [f"x{i}" for i in range(columns)]
    calc = ulv.StatisticsCalculator(he, {"histogram": {"bins": 2, "lower_bounds": {n: 1e6 for n in names},
                                                       "upper_bounds": {n: 1e6 + 100 for n in names}}})
    calc.set_metadata(merged)
    if not accepted:
        for _ in range(2):  # refused before any work, and the same way again
            with pytest.raises(ValueError, match=r"slots past column x0's records.* Take at least 26 fractional bits"):
                calc.add_data(data[0].get_data())
        return
    calc.add_data(data[0].get_data())
    counts = [b["samples"] for b in calc.compute().decrypt_decode()["histogram"]["x0"]["bins"]]
    assert counts == pytest.approx(np.histogram(x, 2, (1e6, 1e6 + 100))[0], abs=1e-3)


@pytest.mark.parametrize("ctx,width,accepted", [((512, 12, 20, 30), 0.9 * 2.0**29, False),
                                                ((512, 12, 20, 10), 2.0**14, False),
                                                ((512, 12, 20, 30), 900.0, True),
                                                ((512, 12, 40, 10), 1000.0, True)])
def test_histogram_bounds_wider_than_the_scale_holds(tmp_path, ctx, width, accepted):
    """Bounds 2^14 apart at 20 fractional bits and 512 slots, or near 2^I with fewer fractional than integer bits:
    the scale was lost in its encoding and every count came out 0. Such bounds are refused by the request
    (1.05 S (upper - lower) above 2^(f - 1)); narrower ones count right."""
    he = seal_context(*ctx)
    config = {"bins": 5, "grep": 2, "frep": 1, "lower_bounds": {"x0": 0}, "upper_bounds": {"x0": width}}
    if not accepted:
        with pytest.raises(ValueError, match="too far apart for 20 fractional bits at 512 slots"):
            ulv.StatisticsCalculator(he, {"histogram": config})
        return
    x = width * np.array([0.1, 0.3, 0.5, 0.7, 0.9, 0.9])
    data, merged = encrypt_chunks(he, tmp_path, x[:, None], [])
    calc = ulv.StatisticsCalculator(he, {"histogram": config})
    calc.set_metadata(merged)
    calc.add_data(data[0].get_data())
    assert [b["samples"] for b in calc.compute().decrypt_decode()["histogram"]["x0"]["bins"]] == [1, 1, 1, 1, 2]


def numbers_in(text):
    """The numbers an error text quotes (digits inside a name such as x0 aside)."""
    return re.findall(r"(?<![\w.])-?\d+(?:\.\d*)?(?:e[-+]?\d+)?", text)


@pytest.mark.parametrize("frac,bounded,width,accepted", [(30, True, 3.6e-5, False), (30, True, 1e-3, True),
                                                          (40, True, 1e-8, False), (40, True, 1e-6, True),
                                                          (30, False, 6.5e-5, False), (30, False, 2.05e-3, True),
                                                          # At the least width itself, whose edges decrypt a little
                                                          # narrower (0.00097656 for 0.0009765625).
                                                          (30, True, 2048 * 512 * 2.0**-30, True),
                                                          (30, False, 2048 * 512 * 2.0**-30, True)])
def test_histogram_range_narrower_than_the_precision_holds(tmp_path, frac, bounded, width, accepted):
    """Records a quarter bin or more from every edge of two bins: on a range narrower than 2048 S 2^-f (9.8e-4 at
    512 slots and 30 bits) their encryption error rivals that distance, and the counts came out [301, 301] or
    [299, 301] as success, or raised a misleading error about a record outside the range. Caller bounds that close
    are refused by the request, naming the least width; the metadata's range, which the server cannot see, is
    checked by decrypt_decode before any count is read (also once saved and loaded)."""
    he = seal_context(512, 14, frac, 10)
    config = {"bins": 2, "grep": 2, "frep": 1}
    least = 2048 * 512 * 2.0**-frac
    if bounded:
        lo, hi = 0.0, width
        x = np.tile([0.25 * width, 0.75 * width], 150)
        config.update(lower_bounds={"x0": lo}, upper_bounds={"x0": hi})
        if not accepted:
            with pytest.raises(ValueError, match=rf"too close together .* at least {least} apart"):
                ulv.StatisticsCalculator(he, {"histogram": config})
            return
    else:
        # Values in [10 b, 11 b]: the metadata's range [9.5 b, 11.55 b] is width = 2.05 b wide.
        b = width / 2.05
        x = np.tile([10 * b, 11 * b], 150)
    path = tmp_path / "n.csv"
    path.write_text("x0\n" + "\n".join(repr(float(v)) for v in x) + "\n")
    d = ulv.AnalysisData(he)
    d.encode_encrypt(ulv.AnalysisDataPlain(str(path)))
    calc = ulv.StatisticsCalculator(he, {"histogram": config})
    calc.set_metadata(d.get_metadata())
    calc.add_data(d.get_data())
    out = calc.compute()
    for res in (out, ulv.load_statistic_output(he, out.save_to_buffer())):
        if accepted:
            assert [b["samples"] for b in res.decrypt_decode()["histogram"]["x0"]["bins"]] == [150, 150]
        else:
            with pytest.raises(RuntimeError, match=rf"column x0: its bin range is narrower than {least:g}") as e:
                res.decrypt_decode()
            # The range decrypted is the records' own: the text names the limit and the context, never its edges.
            assert set(numbers_in(str(e.value))) <= {f"{least:g}", str(frac), "512", "2048", "2"}


def test_histogram_of_a_narrow_column_refuses_without_quoting_its_range(tmp_path):
    """A column in [0.001, 0.0011] without bounds, 3 bins at 30 fractional bits: its metadata range, 5 % wider,
    lies below the least width, and the refusal quoted the decrypted limits to ten digits (0.00095..., 0.001155...).
    It names what to give instead, and no decrypted value."""
    he = seal_context(512, 17, 30, 8)
    x = np.linspace(0.001, 0.0011, 40)
    data, merged = encrypt_chunks(he, tmp_path, x[:, None], [])
    calc = ulv.StatisticsCalculator(he, {"histogram": {"bins": 3}})
    calc.set_metadata(merged)
    calc.add_data(data[0].get_data())
    least = 2048 * 512 * 2.0**-30
    with pytest.raises(RuntimeError, match=rf"its bin range is narrower than {least:g}.* Give the column "
                                           r"lower_bounds and upper_bounds at least that far apart") as e:
        calc.compute().decrypt_decode()
    assert set(numbers_in(str(e.value))) <= {f"{least:g}", "30", "512", "2048", "2"}
    assert "0.00095" not in str(e.value) and "0.0011" not in str(e.value)
    # The remedy it names counts the column: bounds 1.5 times the least width apart, the records in the middle bin.
    width = 1.5 * least
    config = {"bins": 3, "lower_bounds": {"x0": 0.00105 - width / 2}, "upper_bounds": {"x0": 0.00105 + width / 2}}
    calc = ulv.StatisticsCalculator(he, {"histogram": config})
    calc.set_metadata(merged)
    calc.add_data(data[0].get_data())
    bins = calc.compute().decrypt_decode()["histogram"]["x0"]["bins"]
    assert [b["samples"] for b in bins] == [0, 40, 0]


def test_histogram_bounds_of_a_column_the_metadata_lacks(tmp_path):
    """Bounds under a misspelt name were ignored, and the column's bins split the metadata's range instead: refused
    by set_metadata, before a calculator's other statistics take the metadata."""
    he = seal_context(*HIST_CONTEXT)
    data, merged = encrypt_chunks(he, tmp_path, np.arange(8.0)[:, None], [])
    config = {"grep": 2, "frep": 1, "lower_bounds": {"x0": 0, "X0": 0}, "upper_bounds": {"x0": 10, "X0": 10}}
    calc = ulv.StatisticsCalculator(he, {"heatmap": None, "histogram": config})
    with pytest.raises(ValueError, match=r'"lower_bounds" names column X0, which the metadata does not have'):
        calc.set_metadata(merged)
    with pytest.raises(RuntimeError, match="must be called before"):
        calc.compute()


@pytest.mark.parametrize("outlier,counts", [(None, [2, 1]), (10.5, [2, 1]), (-0.5, [2, 1]), (12.0, None),
                                            (30.0, None), (-20.0, None), (1000.0, None)])
def test_histogram_record_far_outside_the_bounds(tmp_path, outlier, counts):
    """A record just past a bound counts nowhere; one far past it drives the sign polynomials out of their range,
    where they diverge to values that corrupted every bin (counts of -29643 and 25087): the decryption refuses
    those, before and after the output is saved and loaded."""
    he = seal_context(*HIST_CONTEXT)
    x = np.array([2.5, 2.5, 7.5] + ([] if outlier is None else [outlier]))
    data, merged = encrypt_chunks(he, tmp_path, x[:, None], [])
    calc = ulv.StatisticsCalculator(he, {"histogram": {"bins": 2, "grep": 2, "frep": 1, "lower_bounds": {"x0": 0},
                                                       "upper_bounds": {"x0": 10}}, "simpleStats": None})
    calc.set_metadata(merged)
    calc.add_data(data[0].get_data())
    out = calc.compute()
    for res in (out, ulv.load_statistic_output(he, out.save_to_buffer())):
        if counts is None:
            # The refused histogram had cost the bundle's other outputs: they decrypt one by one.
            with pytest.raises(RuntimeError, match="^The histogram output was refused .*too far outside the bin "
                                                   "range") as e:
                res.decrypt_decode()
            # Named by bin, slot and the tiles' limit (or, diverged past what the chain index holds, by that limit):
            # the count itself is a decrypted value. At 12 the counts diverge within the chain index's limit.
            message = str(e.value)
            found = re.search(r"bin (\d+) holds a count in slot (\d+) outside 0 to 1, what the 1 tile of", message)
            assert found or outlier != 12.0, message
            public = {"0", "1", "2", "10", *(found.groups() if found else ()),
                      *re.findall(r"\|x\| < (\S+) at chain index", message)}
            assert set(numbers_in(message)) <= public, message
            assert res.get_output("simpleStats").decrypt_decode()["mean"]["x0"] == pytest.approx(x.mean(), abs=1e-6)
            with pytest.raises(ValueError, match="hold no heatmap output; they hold histogram, simpleStats"):
                res.get_output("heatmap")
        else:
            assert [b["samples"] for b in res.decrypt_decode()["histogram"]["x0"]["bins"]] == counts


@pytest.mark.parametrize("plain_first", [False, True])
def test_chunks_of_metadata_merged_with_a_plain_table(chunk_set, plain_first):
    """Metadata of the encrypted chunk of 120 records merged with that of a plain table of 100 (in either order):
    the chunk of 80, never counted, was accepted on its records alone beside the other 100, and compute gave the
    variance of records it never counted (25.36 for 16.43). A chunk the metadata does not list must fit among the
    records it counts without knowing their chunks; compute waits for the listed chunk."""
    he, x, data, merged, parts = chunk_set
    meta = ulv.AnalysisMetadata(he)
    plain = ulv.AnalysisMetadata(he)
    plain.init(plain_table(parts[1]))
    for m in ([plain, data[0].get_metadata()] if plain_first else [data[0].get_metadata(), plain]):
        meta.add(m)
    stats = ulv.SimpleStats(he)
    stats.set_metadata(meta)
    stats.add_data(data[1].get_data())
    with pytest.raises(ValueError, match=r"does not count this chunk of 80 records \(of the 100 records it counts "
                                         r"without knowing their chunks, 100 were added\)"):
        stats.add_data(data[2].get_data())
    with pytest.raises(RuntimeError, match="of which 100 were added"):
        stats.compute()
    stats.add_data(data[0].get_data())
    res = stats.compute().decrypt_decode()
    want = reference(x[:220])
    assert res["mean"]["x0"] == pytest.approx(want[0], abs=1e-6)
    assert res["variance"]["x0"] == pytest.approx(want[1], rel=1e-5)


@pytest.mark.parametrize("bins,grep,frep,needed", [(300, 3, 1, (4, 1)), (200, 2, 1, (4, 1)), (50, 2, 1, (3, 1)),
                                                   (20, 1, 2, (2, 1))])
def test_histogram_refuses_bins_its_repetitions_cannot_separate(bins, grep, frep, needed):
    """300 bins at the default grep 3 and frep 1 counted 100 records in the middles of their bins as 0, returned as
    success: the steps of bins that narrow stay far below 1. Refused when the settings are given, naming the
    repetitions that separate them, which are taken."""
    he = seal_context(*HIST_CONTEXT)
    with pytest.raises(ValueError, match=rf"grep {grep} and frep {frep} cannot separate {bins} bins: .* Take grep "
                                         rf"{needed[0]} and frep {needed[1]} or more"):
        ulv.StatisticsCalculator(he, {"histogram": {"bins": bins, "grep": grep, "frep": frep}})
    ulv.StatisticsCalculator(he, {"histogram": {"bins": bins, "grep": needed[0], "frep": needed[1]}})


@pytest.mark.parametrize("bins,reps", [(50, (3, 1)), (10, (2, 1)), (4, (1, 2))])
def test_histogram_counts_records_a_quarter_bin_inside_at_the_most_bins_taken(tmp_path, bins, reps):
    """The most bins the settings take, each with records a quarter of a bin from its edges and in its middle,
    three tiles of them (one record in each slot of every tile): every count exact."""
    he = seal_context(512, 3 + 3 * sum(reps), 40, 10)
    lo, hi = -1000.0, 1000.0
    w = (hi - lo) / bins
    spots = np.concatenate([lo + w * (k + np.array([0.25, 0.5, 0.75])) for k in range(bins)])
    x = np.resize(spots, 3 * 512)
    data, merged = encrypt_chunks(he, tmp_path, x[:, None], [])
    config = {"bins": bins, "grep": reps[0], "frep": reps[1], "lower_bounds": {"x0": lo}, "upper_bounds": {"x0": hi}}
    calc = ulv.StatisticsCalculator(he, {"histogram": config})
    calc.set_metadata(merged)
    calc.add_data(data[0].get_data())
    got = [b["samples"] for b in calc.compute().decrypt_decode()["histogram"]["x0"]["bins"]]
    assert got == np.histogram(x, bins=bins, range=(lo, hi))[0].tolist()


def test_histogram_records_per_slot_refused_by_set_metadata():
    """140 records a tenth of the range inside one bin, in each slot of 512, at grep 1 and frep 2: 71,168 of
    71,680 counted, as success. The metadata of 80 tiles, past the 79 counted exactly, is refused before any
    chunk is added."""
    he = seal_context(512, 12, 30, 10)
    meta = ulv.AnalysisMetadata(he)
    meta.init(plain_table(np.tile([1.001, 8.999], 80 * 512 // 2)))
    calc = ulv.StatisticsCalculator(he, {"histogram": {"bins": 1, "grep": 1, "frep": 2, "lower_bounds": {"x0": 0},
                                                       "upper_bounds": {"x0": 10}}})
    with pytest.raises(ValueError, match="sum 80 records in a slot .* count at most 79 exactly"):
        calc.set_metadata(meta)


def test_histogram_edges_on_the_metadata_range_do_not_grow_with_the_bins(tmp_path):
    """200 bins on the metadata's range: the encrypted width added up bin after bin left the last edges about
    0.3 bins (upper - lower) 2^-F off (1.1e-4 at 200 bins and 30 bits, 59 (upper - lower) 2^-F), past the
    documented bound. Each edge is now computed from the range, within the bound whatever the bins."""
    he = seal_context(512, 20, 30, 10)
    x = np.random.default_rng(13).uniform(-900, 900, 50)
    x[0], x[1] = -950.0, 950.0
    data, merged = encrypt_chunks(he, tmp_path, x[:, None], [])
    calc = ulv.StatisticsCalculator(he, {"histogram": {"bins": 200, "grep": 4, "frep": 1}})
    calc.set_metadata(merged)
    calc.add_data(data[0].get_data())
    lo, hi = metadata_range(x)
    assert_counts_match(calc.compute().decrypt_decode()["histogram"]["x0"]["bins"], x, 200, lo, hi, 512, 30, False)


def test_a_calculator_refuses_too_few_records_before_any_statistic_takes_the_chunk(tmp_path):
    # The histogram took the chunk before simple statistics refused it: a retry then said "added already".
    he = seal_context(512, 15, 40, 10)
    chunks, merged = encrypt_chunks(he, tmp_path, np.array([[5.0]]), [])
    calc = ulv.StatisticsCalculator(he, {"histogram": {"bins": 2, "lower_bounds": {"x0": 0}, "upper_bounds": {"x0": 10}},
                                         "simpleStats": None})
    calc.set_metadata(merged)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="need at least 2 records, while the metadata counts 1"):
            calc.add_data(chunks[0].get_data())


def test_a_calculator_whose_histogram_is_refused_midway_is_left_as_it_was(tmp_path):
    # With the secret key at hand, the histogram's bootstraps refuse a sign driven out of its range by a record far
    # past the bounds; the heat map, run first, had taken the chunk, and every retry said "added already".
    he = seal_context(512, 30, 52, 8, True)
    x = np.c_[np.r_[np.linspace(1, 9, 20), 200.0], np.r_[np.linspace(1, 9, 20), 5.0]]
    path = tmp_path / "far.csv"
    path.write_text("x0,x1\n" + "\n".join(f"{float(a)!r},{float(b)!r}" for a, b in x) + "\n")
    d = ulv.AnalysisData(he)
    d.encode_encrypt(ulv.AnalysisDataPlain(str(path)), 8)
    calc = ulv.StatisticsCalculator(he, {"heatmap": None, "histogram": {
        "bins": 2, "lower_bounds": {"x0": 0, "x1": 0}, "upper_bounds": {"x0": 10, "x1": 10}}})
    calc.set_metadata(d.get_metadata())
    for _ in range(2):
        with pytest.raises(RuntimeError, match="Bootstrapping input outside the declared range"):
            calc.add_data(d.get_data())


@pytest.mark.parametrize("constant", [1e-80, -1e-300, 1e-310])
def test_a_column_of_tiny_magnitude_takes_its_statistics(tmp_path, constant):
    # Its histogram scale, one over a tenth of its magnitude, could not be encoded: the whole table was refused as
    # "too large", naming no column. Simple statistics and heat maps take it; its histogram range is refused when
    # decrypted, as any range too narrow for the histogram's precision.
    he = seal_context(512, 17, 40, 10)
    x = np.c_[np.full(6, constant), np.arange(6.0)]
    path = tmp_path / "tiny.csv"
    path.write_text("x0,x1\n" + "\n".join(f"{float(a)!r},{float(b)!r}" for a, b in x) + "\n")
    d = ulv.AnalysisData(he)
    d.encode_encrypt(ulv.AnalysisDataPlain(str(path)))
    calc = ulv.StatisticsCalculator(he, {"simpleStats": None, "histogram": {"bins": 2}})
    calc.set_metadata(d.get_metadata())
    calc.add_data(d.get_data())
    out = calc.compute()
    stats = out.get_output("simpleStats").decrypt_decode()
    for c, name in enumerate(["x0", "x1"]):
        assert stats["mean"][name] == pytest.approx(x[:, c].mean(), abs=1e-6)
        assert stats["variance"][name] == pytest.approx(np.var(x[:, c], ddof=1), abs=1e-5)
    with pytest.raises(RuntimeError, match="The histogram output was refused .*column x0: its bin range is "
                                           "narrower than"):
        out.decrypt_decode()


@examples(3, 30)
@given(above_minimum=st.integers(-1, 28), bounded=st.booleans())
@example(above_minimum=-1, bounded=True)
@example(above_minimum=0, bounded=True)
@example(above_minimum=3, bounded=True)
@example(above_minimum=4, bounded=False)
@example(above_minimum=13, bounded=True)
@example(above_minimum=14, bounded=False)
def test_a_histogram_on_a_bootstrappable_context_takes_chunks_at_any_chain_index_it_can_bootstrap(tmp_path_factory,
                                                                                                   above_minimum,
                                                                                                   bounded):
    # At the bootstrapping minimum the steps before the first sign had no level left; three or four chain indexes
    # above it (and ten more), the signs ended there and their product had none: refused midway.
    he = seal_context(512, 30, 52, 8, True)
    x = np.random.default_rng(6).uniform(0.5, 9.5, (40, 2))
    path = tmp_path_factory.mktemp("chunks") / "b.csv"
    path.write_text("x0,x1\n" + "\n".join(f"{float(a)!r},{float(b)!r}" for a, b in x) + "\n")
    d = ulv.AnalysisData(he)
    chain_index = he.get_min_chain_index_for_bootstrapping() + above_minimum
    d.encode_encrypt(ulv.AnalysisDataPlain(str(path)), chain_index)
    settings = {"bins": 3}
    if bounded:
        settings.update(lower_bounds={"x0": 0, "x1": 0}, upper_bounds={"x0": 10, "x1": 10})
    calc = ulv.StatisticsCalculator(he, {"histogram": settings})
    calc.set_metadata(d.get_metadata())
    if above_minimum < 0:
        # Below the minimum the bootstrap holds the declared range only as far as the secret key can check: the
        # owner was refused a chunk at chain index 0 whose coefficients passed it, while a server went on.
        with pytest.raises(ValueError, match=f"histogram needs a multiplication depth of {chain_index + 1} on the "
                                             f"data, which is at chain index {chain_index}; .* A chunk lower than "
                                             "its steps need is bootstrapped first"):
            calc.add_data(d.get_data())
        return
    calc.add_data(d.get_data())
    histogram = calc.compute().decrypt_decode()["histogram"]
    for c, name in enumerate(["x0", "x1"]):
        bins = histogram[name]["bins"]
        got = [b["samples"] for b in bins]
        edges = [b["min"] for b in bins] + [bins[-1]["max"]]
        if bounded:
            np.testing.assert_allclose(edges, np.linspace(0, 10, 4), atol=1e-9)
        np.testing.assert_allclose(got, np.histogram(x[:, c], bins=edges)[0], atol=0.5)


# (fractional, integer bits) of the bootstrappable chains: 40/20 is the default split of a full-size one.
BOOTSTRAP_SPLITS = [(52, 8), (40, 20), (42, 18)]


@examples(3, 20)
@given(split=st.sampled_from(BOOTSTRAP_SPLITS), above_minimum=st.integers(0, 6), spread_exp=st.floats(-3, 5),
       n=st.integers(2, 700), seed=st.integers(0, 2**16))
# The reproduction: a chunk encrypted at chain index 3.
@example(split=(52, 8), above_minimum=3, spread_exp=4.0, n=300, seed=1)
# At 40/20 a bootstrap error stated as 2^(I - 19) = 2 read every column of standard deviation below 5.7 as constant.
@example(split=(40, 20), above_minimum=0, spread_exp=1.0, n=300, seed=2)
@example(split=(42, 18), above_minimum=2, spread_exp=-2.0, n=40, seed=3)
def test_simple_stats_and_heatmap_bootstrap_chunks_below_their_depth(tmp_path_factory, split, above_minimum,
                                                                     spread_exp, n, seed):
    # They refused such chunks ("needs a multiplication depth of 4") where the histogram bootstrapped them. A
    # bootstrapped chunk's records carry the bootstrap's error B: every figure stays within its bound with it, or
    # reads NaN; a column with a spread never reads as constant, and wide spreads keep every figure.
    frac, integer = split
    he = seal_context(512, 30, frac, integer, True)
    rng = np.random.default_rng(seed)
    spread = 2.0**spread_exp
    g = rng.normal(size=n)
    table = np.clip(np.column_stack([spread * g, 40 + spread * rng.exponential(size=n) - spread,
                                     0.5 * spread * g + spread * rng.normal(size=n)]), -250, 250)
    path = tmp_path_factory.mktemp("boot") / "b.csv"
    path.write_text("x0,x1,x2\n" + "\n".join(",".join(repr(float(v)) for v in row) for row in table) + "\n")
    d = ulv.AnalysisData(he)
    d.encode_encrypt(ulv.AnalysisDataPlain(str(path)), he.get_min_chain_index_for_bootstrapping() + above_minimum)
    calc = ulv.StatisticsCalculator(he, {"simpleStats": None, "heatmap": None})
    calc.set_metadata(d.get_metadata())
    calc.add_data(d.get_data())
    res = calc.compute().decrypt_decode()
    B = he.get_bootstrap_error_bound()
    # The stated bound over two passes, its cubic term included (4.4e-7 for a constant column of 0.999 2^20).
    assert 0 < B <= 2.0 ** -min(20, frac - 14) * 4 + 64 * 512 * 2.0**-frac + 2.0 ** (integer - frac - 4) + 2.0 ** (
        3 * integer - 79)
    wide = []
    for j in range(3):
        x = table[:, j]
        mean, var, skew, kurt = reference(x)
        got = {k: res["simpleStats"][k][f"x{j}"] for k in ("mean", "variance", "skewness", "kurtosis")}
        sd = math.sqrt(var)
        assert got["mean"] == pytest.approx(mean, abs=1e-6)
        # The encryption noise is far below the bootstrap's share.
        assert abs(got["variance"] - var) <= 6 * B * sd + 8 * B * B + 1e-7 * max(1.0, var)
        if sd > 0.01:
            assert got["variance"] > 0
        for measure, expected in (("skewness", skew), ("kurtosis", kurt)):
            assert math.isnan(got[measure]) or got[measure] == pytest.approx(expected, abs=0.01), measure
        wide.append(sd > 16)
        if wide[-1]:
            assert not math.isnan(got["skewness"]) and not math.isnan(got["kurtosis"])
    expected = np.corrcoef(table.T)
    for e in res["heatmap"]["data"]:
        a, b = int(e["row"][1:]), int(e["col"][1:])
        assert math.isnan(e["value"]) or e["value"] == pytest.approx(expected[a, b], abs=0.01)
        if wide[a] and wide[b]:
            assert not math.isnan(e["value"])


@pytest.mark.parametrize("split", [(40, 20), (42, 18)], ids=["40/20", "42/18"])
def test_an_ordinary_column_keeps_its_variance_through_automatic_bootstrapping(tmp_path, split):
    # 300 records of N(10, 2) at the bootstrapping minimum read variance 0, std 0 and a confidence interval of no
    # width at 40/20, with no error: the bootstrap's error was stated at 2, and 8 B^2 = 32 swallowed the variance.
    # The correlations keep their figures too, and a keyless server states the same bound.
    frac, integer = split
    req = ulv.HeConfigRequirement.insecure(512, 30, frac, integer)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    he = ulv.HeContext.create("SEAL_CKKS", req)
    rng = np.random.default_rng(11)
    table = np.column_stack([rng.normal(10, 2, 300), rng.normal(0, 84**0.5, 300)]).round(6)
    path = tmp_path / "n.csv"
    path.write_text("a,b\n" + "\n".join(f"{float(u)!r},{float(v)!r}" for u, v in table) + "\n")
    d = ulv.AnalysisData(he)
    d.encode_encrypt(ulv.AnalysisDataPlain(str(path)), 1)
    server = ulv.load_he_context(he.save_to_buffer())
    assert server.get_bootstrap_error_bound() == he.get_bootstrap_error_bound()
    calc = ulv.StatisticsCalculator(he, {"simpleStats": None, "heatmap": None})
    calc.set_metadata(d.get_metadata())
    calc.add_data(d.get_data())
    res = calc.compute().decrypt_decode()
    stats = res["simpleStats"]
    expected = np.corrcoef(table.T)
    for e in res["heatmap"]["data"]:
        assert e["value"] == pytest.approx(expected[int(e["row"] == "b"), int(e["col"] == "b")], abs=0.01)
    for j, name in enumerate("ab"):
        x = table[:, j]
        var = np.var(x, ddof=1)
        assert stats["variance"][name] == pytest.approx(var, rel=1e-4)
        assert stats["std"][name] == pytest.approx(math.sqrt(var), rel=1e-4)
        low, high = stats["confidence_interval"][name]
        half = 1.959963984540054 * math.sqrt(var / 300)
        assert (low, high) == pytest.approx((np.mean(x) - half, np.mean(x) + half), rel=1e-4, abs=1e-4)
        assert stats["skewness"][name] == pytest.approx(reference(x)[2], abs=0.01)


def test_csv_cells_are_read_as_decimal_numbers(tmp_path):
    # Windows line ends kept a CR in the last column's name; hexadecimal cells were read as numbers; subnormal
    # ones were refused.
    path = tmp_path / "crlf.csv"
    path.write_bytes(b"a,b\r\n1,1e-310\r\n2,3\r\n")
    plain = ulv.AnalysisDataPlain(str(path))
    he = seal_context(512, 5, 40, 10)
    d = ulv.AnalysisData(he)
    d.encode_encrypt(plain)
    assert list(d.get_metadata().get_column_names()) == ["a", "b"]
    path.write_text("a,b\n1,0x10\n2,3\n")
    with pytest.raises(ValueError, match="is not a number"):
        ulv.AnalysisDataPlain(str(path))


@pytest.mark.parametrize("values", [[0.01] * 10 + [900.0], [-900.0] + [-0.01] * 10, [0.01] * 10 + [450.0] * 50 + [900.0]])
def test_histogram_on_the_metadata_range_counts_records_at_a_limit_near_zero(tmp_path, values):
    # A minimum of 0.01 beside a maximum of 900 sat 5e-4 inside its edge: its records counted in no bin.
    he = seal_context(512, 17, 40, 10)
    x = np.array(values)
    path = tmp_path / "near_zero.csv"
    path.write_text("c0\n" + "\n".join(repr(float(v)) for v in x) + "\n")
    d = ulv.AnalysisData(he)
    d.encode_encrypt(ulv.AnalysisDataPlain(str(path)))
    calc = ulv.StatisticsCalculator(he, {"histogram": {"bins": 5}})
    calc.set_metadata(d.get_metadata())
    calc.add_data(d.get_data())
    got = [b["samples"] for b in calc.compute().decrypt_decode()["histogram"]["c0"]["bins"]]
    lo, hi = metadata_range(x)
    np.testing.assert_allclose(got, np.histogram(x, bins=5, range=(lo, hi))[0], atol=0.5)


def test_histogram_repetitions_a_request_may_ask_are_bounded():
    # 2^31 - 1 giant steps ran the settings' check for hours.
    he = seal_context(512, 15, 40, 10)
    with pytest.raises(ValueError, match="must each be at most 64"):
        ulv.StatisticsCalculator(he, {"histogram": {"grep": 2**31 - 1, "frep": 1,
                                                    "lower_bounds": {"c0": 0}, "upper_bounds": {"c0": 10}}})


@pytest.mark.parametrize("length, accepted", [(1024, True), (1025, False)])
def test_column_names_up_to_1024_characters_save_and_load(tmp_path, length, accepted):
    # A name of 1024 characters saved in a form no load took.
    he = seal_context(512, 5, 40, 10)
    path = tmp_path / "names.csv"
    path.write_text("a" * length + ",b\n1,2\n3,4\n")
    if not accepted:
        with pytest.raises(ValueError, match=f"name of {length} characters, above the 1024"):
            ulv.AnalysisDataPlain(str(path))
        return
    m = ulv.AnalysisMetadata(he)
    m.init(ulv.AnalysisDataPlain(str(path)))
    loaded = ulv.AnalysisMetadata(he)
    loaded.load_from_buffer(m.save_to_buffer())
    assert list(loaded.get_column_names()) == ["a" * length, "b"]
