"""Statistics over encrypted tabular data: chunks, metadata, statistics and their decrypted dicts."""
import gc
import math
import os
import re
import struct
import types

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv
from saved_forms import EARLIER, content, earlier, header_size, sealed

ROWS = [[1, 12, 3], [2, 14, 1], [3, 13, 4], [4, 18, 1], [5, 11, 5], [6, 19, 9], [7, 15, 2], [8, 17, 6],
        [9, 16, 5], [10, 10, 3], [11, 20, 5], [12, 12, 8], [13, 14, 9], [14, 13, 7], [15, 18, 9]]


@pytest.fixture
def he():
    h = ulv.MockupContext()
    h.init(ulv.HeConfigRequirement.insecure(8, 40, 40, 10))
    return h


def write_csv(path, rows, header=True):
    lines = (["a,b,c"] if header else []) + [",".join(str(v) for v in r) for r in rows]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


@pytest.fixture
def chunks(he, tmp_path):
    """Two encrypted chunks and their aggregated metadata."""
    merged = ulv.AnalysisMetadata(he)
    res = []
    for i, part in enumerate((ROWS[:10], ROWS[10:])):
        d = ulv.AnalysisData(he)
        d.encode_encrypt(ulv.AnalysisDataPlain(write_csv(tmp_path / f"c{i}.csv", part)))
        merged.add(d.get_metadata())
        res.append(d)
    return res, merged


def run(stat, chunks):
    data, merged = chunks
    stat.set_metadata(merged)
    for d in data:
        stat.add_data(d.get_data())
    return stat.compute()


def test_simple_stats_dict(he, chunks):
    out = run(ulv.SimpleStats(he), chunks)
    assert type(out) is ulv.SimpleStatsOutput
    res = out.decrypt_decode()
    col = np.array(ROWS, dtype=float)[:, 0]
    assert res["mean"]["a"] == pytest.approx(col.mean(), abs=1e-6)
    assert res["variance"]["a"] == pytest.approx(col.var(ddof=1), abs=1e-6)
    assert list(res["mean"]) == sorted(res["mean"])
    assert isinstance(res["confidence_interval"]["a"], list)


def test_heatmap_dict_and_saved_output(he, chunks):
    out = run(ulv.Heatmap(he), chunks)
    assert type(out) is ulv.HeatmapOutput
    res = out.decrypt_decode()
    assert len(res["data"]) == 9
    data = np.array(ROWS, dtype=float)
    corr = np.corrcoef(data.T)
    names = "abc"
    for e in res["data"]:
        assert e["value"] == pytest.approx(corr[names.index(e["row"]), names.index(e["col"])], abs=1e-6)
    loaded = ulv.HeatmapOutput(he)
    loaded.load_from_buffer(out.save_to_buffer())
    assert loaded.decrypt_decode() == res
    restored = ulv.load_statistic_output(he, out.save_to_buffer())
    assert type(restored) is ulv.HeatmapOutput and restored.decrypt_decode() == res
    with pytest.raises((RuntimeError, ValueError)):
        ulv.HeatmapOutput(he).load_from_buffer(out.save_to_buffer()[:-6])


def earlier_layout(saved, added):
    """The bytes an earlier version saved: the form without a checksum, and the content without the fields added
    since (its last added bytes)."""
    return EARLIER + saved[4:header_size(saved)] + content(saved)[:-added]


def test_outputs_saved_in_the_earlier_layout_are_refused(he, chunks):
    # Since then the outputs end with the records and tiles counted (12 bytes) and the bootstrap's error (8); a
    # heat map's column means (a count and one tile per column) come before them.
    simple, heat = run(ulv.SimpleStats(he), chunks), run(ulv.Heatmap(he), chunks)
    tile = len(earlier(ulv.Encoder(he).encode_encrypt([1.0]).save_to_buffer()))
    means = 8 + 3 * tile
    assert content(heat.save_to_buffer())[-20 - means:][:8] == struct.pack("<Q", 3)
    for out, cls, added in ((simple, ulv.SimpleStatsOutput, 20), (heat, ulv.HeatmapOutput, 20 + means)):
        name = cls.__name__
        message = (f"^This {name} was saved by an earlier version of the library, in a layout this version does not "
                   r"read \(it lacks the record and tile counts and the column means\): compute the statistics "
                   r"again\.$")
        old = earlier_layout(out.save_to_buffer(), added)
        before = out.save_to_buffer()
        with pytest.raises(RuntimeError, match=message):
            out.load_from_buffer(old)
        assert out.save_to_buffer() == before
        with pytest.raises(RuntimeError, match=message):
            ulv.load_statistic_output(he, old)
        # The current form still loads, and its earlier form (no checksum) of the current layout is refused too.
        fresh = cls(he)
        fresh.load_from_buffer(before)
        assert fresh.decrypt_decode() == out.decrypt_decode()
        with pytest.raises(RuntimeError, match=message):
            fresh.load_from_buffer(earlier(before))


def test_simple_output_saved_before_its_column_sums_is_refused(he, chunks):
    # The column sums, from which the owner divides the means, come first; an output saved before them starts with
    # the interval factor, whose bits read as no count of columns.
    out = run(ulv.SimpleStats(he), chunks)
    saved = out.save_to_buffer()
    tile = len(earlier(ulv.Encoder(he).encode_encrypt([1.0]).save_to_buffer()))
    body = content(saved)
    assert body[:8] == struct.pack("<Q", 3)
    old = sealed(saved[:header_size(saved)], body[8 + 3 * tile:])
    with pytest.raises(RuntimeError, match=r"^This SimpleStatsOutput was saved by an earlier version of the library, "
                                           r"in a layout this version does not read \(it lacks the column sums\)"):
        out.load_from_buffer(old)
    assert out.save_to_buffer() == saved


def test_histogram_settings_through_the_calculator(he, chunks):
    bounds = ({"a": 0.5, "b": 9.5, "c": 0.5}, {"a": 16.5, "b": 20.5, "c": 9.5})
    params = {"histogram": {"bins": 4, "lower_bounds": bounds[0], "upper_bounds": bounds[1]}, "simpleStats": None}
    out = run(ulv.StatisticsCalculator(he, params), chunks)
    assert isinstance(out, ulv.StatisticOutput)
    res = out.decrypt_decode()
    assert set(res) == {"histogram", "simpleStats"}
    assert isinstance(res["histogram"]["a"]["bins"], list)
    assert isinstance(res["simpleStats"]["mean"]["b"], float)


@pytest.mark.parametrize("params", [{}, None])
def test_empty_calculator(he, params):
    assert ulv.StatisticsCalculator(he, params).compute().decrypt_decode() is None


@pytest.mark.parametrize(
    "args, error, message",
    [
        *[(lambda he, t=t: (he, {t: {}}), ValueError,
           f'StatisticsCalculator: unknown statistic type "{t}"; the types are "heatmap", "histogram" and '
           '"simpleStats".') for t in ("mean", "Heatmap")],
        (lambda he: (he, object()), TypeError, None),
        # Settings that are no mapping; those of a statistic that are no dict.
        (lambda he: (he, 3), TypeError, None),
        (lambda he: (he, [("simpleStats", None)]), TypeError, None),
        (lambda he: (he, {"heatmap": 1}), TypeError, "[json.exception.type_error.302] The settings of heatmap must "
         "be a dict (or None), while number 1 is given; it takes none."),
        (lambda he: (he, {"histogram": {"lower_bounds": [0], "upper_bounds": [1]}}), TypeError, None),
        # A misspelt setting ran on the default (a 95 % interval for "confidence": 0.9): refused, naming it.
        (lambda he: (he, {"simpleStats": {"confidence": 0.9}}), ValueError, 'The settings of simpleStats hold a key '
         'it does not know: "confidence"; it takes "confidence_level".'),
        (lambda he: (he, {"histogram": {"bin": 4, "Grep": 2, "grep": 2}}), ValueError, 'The settings of histogram '
         'hold keys it does not know: "Grep", "bin"; it takes "bins", "grep", "frep", "lower_bounds", '
         '"upper_bounds".'),
        (lambda he: (he, {"heatmap": {"bins": 3}}), ValueError, 'The settings of heatmap hold a key it does not '
         'know: "bins"; it takes none.'),
        # A lone bound split the metadata's range instead, without a word.
        *[(lambda he, k=k, other=other: (he, {"histogram": {k: {"a": 0, "b": 1}, other: {"a": 16}}}), ValueError,
           f'Histogram initialization failed: "{k}" names column b, which "{other}" does not: give each column both '
           "bounds, or neither (its bins then split the metadata's range).")
          for k, other in (("lower_bounds", "upper_bounds"), ("upper_bounds", "lower_bounds"))],
        (lambda he: (he, {"histogram": {"lower_bounds": {"a": 0}}}), ValueError, 'Histogram initialization failed: '
         '"lower_bounds" names column a, which "upper_bounds" does not: give each column both bounds, or neither '
         "(its bins then split the metadata's range)."),
        # A numpy boolean is a boolean, refused as one.
        (lambda he: (he, {"simpleStats": {"confidence_level": np.bool_(True)}}), TypeError, None),
        (lambda he: (he, {"heatmap": 2**70}), TypeError, None),
        # A setting of the wrong type is the caller's mistake, not a RuntimeError.
        (lambda he: (he, {"histogram": {"grep": "3"}}), TypeError, "[json.exception.type_error.302] Histogram "
         'initialization failed: "grep" must be a number, while string "3" is given.'),
        # json reads a boolean as 1 or 0: "bins": True ran one bin.
        *[(lambda he, k=k, v=v: (he, {"histogram": {k: v}}), TypeError, "[json.exception.type_error.302] Histogram "
           f'initialization failed: "{k}" must be a number, while boolean {shown} is given.')
          for k, v, shown in [("bins", True, "true"), ("frep", True, "true"), ("grep", False, "false"),
                              ("bins", np.bool_(True), "true"), ("frep", np.array(True), "true")]],
        (lambda he: (he, {"histogram": {"lower_bounds": {"a": False}, "upper_bounds": {"a": 1}}}), TypeError,
         '[json.exception.type_error.302] Histogram initialization failed: "lower_bounds" of column "a" must be a '
         "number, while boolean false is given."),
        (lambda he: (he, {"simpleStats": {"confidence_level": np.bool_(False)}}), TypeError, None),
        (lambda he: (he, {"simpleStats": {"confidence_level": True}}), TypeError, None),
        # Integers beyond the int range ran wrapped (grep 2^32 + 2 as 2) or were named as another number.
        *[(lambda he, v=v, k=k: (he, {"histogram": {k: v}}), ValueError,
           f"Histogram initialization failed: \"{k}\" must be an integer from -2147483648 to 2147483647, while "
           f"{shown} is given.")
          for k, v, shown in [("grep", 2**32 + 2, "4294967298"), ("frep", 2**31 + 1, "2147483649"),
                              ("bins", 2**31, "2147483648"), ("bins", 1e300, "1e+300"), ("bins", 2.5, "2.5"),
                              ("grep", -2**63, "-9223372036854775808"), ("bins", math.nan, "nan"),
                              ("frep", -math.inf, "-inf"), ("bins", np.float64(math.inf), "inf")]],
        (lambda he: (None, {}), TypeError, None),
        # Bounds that would make infinite edges or a scale of 0 when the first chunk meets them.
        (lambda he: (he, {"histogram": {"lower_bounds": {"a": 0}, "upper_bounds": {"a": math.inf}}}), ValueError,
         "Histogram initialization failed: the upper bound of column a (inf) must be a finite number."),
        (lambda he: (he, {"histogram": {"lower_bounds": {"a": -1e308}, "upper_bounds": {"a": 1e308}}}), ValueError,
         None),
        # Bounds are named as given: with six decimals both read 0.000000.
        (lambda he: (he, {"histogram": {"lower_bounds": {"a": 2.5e-7}, "upper_bounds": {"a": 1e-7}}}), ValueError,
         "Histogram initialization failed: the lower bound of column a (2.5e-07) must be below its upper bound "
         "(1e-07)."),
    ],
)
def test_calculator_refusals(he, args, error, message):
    with pytest.raises(error) as info:
        ulv.StatisticsCalculator(*args(he))
    if message:
        assert str(info.value) == message


def test_numpy_scalars_and_mappings_are_taken_as_what_they_hold(he, chunks):
    # np.int64 bins and np.float32 bounds raised TypeError "cannot become a JSON value".
    lower, upper = {"a": 0.5, "b": 9.5, "c": 0.5}, {"a": 16.5, "b": 20.5, "c": 9.5}
    plain = {"histogram": {"bins": 4, "grep": 3, "frep": 1, "lower_bounds": lower, "upper_bounds": upper},
             "simpleStats": {"confidence_level": 0.5}}
    typed = types.MappingProxyType({
        "histogram": {"bins": np.int64(4), "grep": np.int32(3), "frep": np.uint8(1),
                      "lower_bounds": {k: np.float32(v) for k, v in lower.items()},
                      "upper_bounds": types.MappingProxyType({k: np.float16(v) for k, v in upper.items()})},
        "simpleStats": {"confidence_level": np.float32(0.5)}})
    # np.longdouble (whose item() is itself) and 0-d arrays were refused as "cannot become a JSON value".
    wide = {
        "histogram": {"bins": np.array(4), "grep": np.longdouble(3), "frep": np.array(1, dtype=np.uint8),
                      "lower_bounds": {k: np.longdouble(v) for k, v in lower.items()},
                      "upper_bounds": {k: np.array(v, dtype=np.longdouble) for k, v in upper.items()}},
        "simpleStats": {"confidence_level": np.array(np.float32(0.5))}}
    expected = run(ulv.StatisticsCalculator(he, plain), chunks).decrypt_decode()
    assert run(ulv.StatisticsCalculator(he, typed), chunks).decrypt_decode() == expected
    assert run(ulv.StatisticsCalculator(he, wide), chunks).decrypt_decode() == expected


def test_no_constructors():
    for cls in (ulv.StatisticApi, ulv.Statistic, ulv.StatisticOutput):
        with pytest.raises(TypeError):
            cls()


def test_data_copies_and_metadata(he, chunks, tmp_path):
    data, merged = chunks
    assert data[0].get_data() is not data[0].get_data()
    assert ulv.AnalysisDataPlain(write_csv(tmp_path / "h.csv", ROWS[:3])).get_column_names() == ["a", "b", "c"]
    assert merged.get_column_names() == ["a", "b", "c"]
    fresh = ulv.AnalysisMetadata(he)
    fresh.init(ulv.AnalysisDataPlain(write_csv(tmp_path / "x.csv", ROWS[:3])))
    other = ulv.AnalysisMetadata(he)
    other.init(ulv.AnalysisDataPlain(write_csv(tmp_path / "y.csv", ROWS[:3], header=False), with_header=False))
    with pytest.raises(ValueError):
        fresh.add(other)
    loaded = ulv.AnalysisData(he)
    loaded.load_from_buffer(data[0].save_to_buffer())
    assert loaded.get_column_names() == ["a", "b", "c"]


def test_duplicate_column_names_are_refused(he, chunks, tmp_path):
    """A header naming a column twice was taken, and every result, keyed by name, silently left one column out:
    refused where the table is read, naming the column; so is saved metadata forged to name one twice."""
    path = tmp_path / "dup.csv"
    path.write_text("a,b,a\n1,2,3\n4,5,6\n")
    with pytest.raises(ValueError, match=r"names column a twice \(columns 0 and 2\)"):
        ulv.AnalysisDataPlain(str(path))
    saved = chunks[1].save_to_buffer()
    body = content(saved)
    name_b = body.index(b"b", body.index(b"a"))
    forged = sealed(saved[:header_size(saved)], body[:name_b] + b"a" + body[name_b + 1:])
    target = ulv.AnalysisMetadata(he)
    with pytest.raises(RuntimeError, match="names column a twice"):
        target.load_from_buffer(forged)
    assert target.get_column_names() == []


def test_single_record_is_refused(he, tmp_path):
    d = ulv.AnalysisData(he)
    d.encode_encrypt(ulv.AnalysisDataPlain(write_csv(tmp_path / "one.csv", ROWS[:1])))
    s = ulv.SimpleStats(he)
    s.set_metadata(d.get_metadata())
    with pytest.raises(RuntimeError):
        s.add_data(d.get_data())


def test_objects_keep_the_context_alive(tmp_path):
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(8, 40, 40, 10))
    d = ulv.AnalysisData(he)
    s = ulv.SimpleStats(he)
    del he
    gc.collect()
    d.encode_encrypt(ulv.AnalysisDataPlain(write_csv(tmp_path / "c.csv", ROWS)))
    s.set_metadata(d.get_metadata())
    s.add_data(d.get_data())
    out = s.compute()
    del s, d
    gc.collect()
    assert math.isfinite(out.decrypt_decode()["mean"]["a"])


@pytest.mark.parametrize("frac", [30, 40])
def test_constant_column_on_the_real_back_end(tmp_path, frac):
    # The decrypted variance of a constant column is noise: the statistics derived from it are NaN, as in numpy,
    # while the other column's come out right.
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(1024, 7, frac, 10))
    rows = [[1, 2], [1, 3], [1, 5]]
    data = ulv.AnalysisData(he)
    path = tmp_path / "c.csv"
    path.write_text("a,b\n" + "".join(f"{x},{y}\n" for x, y in rows))
    data.encode_encrypt(ulv.AnalysisDataPlain(str(path)))
    res = {}
    for stat in (ulv.SimpleStats(he), ulv.Heatmap(he)):
        stat.set_metadata(data.get_metadata())
        stat.add_data(data.get_data())
        res[type(stat).__name__] = stat.compute().decrypt_decode()
    simple = res["SimpleStats"]
    b = np.array(rows, dtype=float)[:, 1]
    assert simple["mean"]["a"] == pytest.approx(1, abs=1e-4)
    assert simple["variance"]["a"] == 0 and simple["std"]["a"] == 0
    assert math.isnan(simple["skewness"]["a"]) and math.isnan(simple["kurtosis"]["a"])
    assert simple["variance"]["b"] == pytest.approx(b.var(ddof=1), abs=1e-3)
    centred = (b - b.mean()) / b.std(ddof=1)
    assert simple["skewness"]["b"] == pytest.approx(np.sum(centred**3) / 2, abs=1e-2)
    corr = {(e["row"], e["col"]): e["value"] for e in res["Heatmap"]["data"]}
    assert all(math.isnan(v) for k, v in corr.items() if "a" in k)
    assert corr[("b", "b")] == pytest.approx(1, abs=1e-6)


def sample_moments(x):
    """Sample variance (ddof 1), and the skewness and kurtosis as the statistics define them."""
    c = x - x.mean()
    var = np.sum(c**2) / (len(x) - 1)
    return var, np.sum(c**3) / (len(x) - 1) / var**1.5, np.sum(c**4) / (len(x) - 1) / var**2


@pytest.mark.parametrize(
    "frac, ints, spread, fine, constants, resolved",
    [
        # (mean, std) of two columns with a real spread, the values of two constant columns, and the measures
        # of the first column's shape that the precision resolves.
        (30, 10, (100, 3), (1000, 0.05), (1, 100), ("skewness", "kurtosis")),
        (40, 20, (1000, 0.9), (30000, 0.01), (1000, 30000), ("skewness", "kurtosis")),
        (50, 10, (100, 0.003), (900, 1e-4), (100, 900), ("skewness",)),
    ],
)
def test_spread_around_a_large_mean_is_kept_and_constants_are_not(tmp_path, frac, ints, spread, fine, constants,
                                                                  resolved):
    # Variances far below the mean's square but far above the computation's noise are real; constant columns,
    # whose variance is that noise alone, read 0 and correlate NaN. Two chunks of 1000 rows on 512 slots.
    # The depth SimpleStats asks for at those bits, the most of the three: 6.
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 6, frac, ints))
    rng = np.random.default_rng(frac)
    n = 2000
    table = np.column_stack([rng.normal(*spread, n), rng.normal(*fine, n), np.full(n, float(constants[0])),
                             np.full(n, float(constants[1]))])
    names = ["spread", "fine", "c1", "c2"]
    merged, chunks = ulv.AnalysisMetadata(he), []
    for i, part in enumerate((table[:1000], table[1000:])):
        path = tmp_path / f"t{i}.csv"
        lines = [",".join(repr(float(v)) for v in row) for row in part]
        path.write_text(",".join(names) + "\n" + "\n".join(lines) + "\n")
        d = ulv.AnalysisData(he)
        d.encode_encrypt(ulv.AnalysisDataPlain(str(path)))
        merged.add(d.get_metadata())
        chunks.append(d)
    calc = ulv.StatisticsCalculator(he, {"simpleStats": None, "heatmap": None})
    calc.set_metadata(merged)
    for d in chunks:
        calc.add_data(d.get_data())
    out = calc.compute()
    res = out.decrypt_decode()
    # The saved output keeps what the test of each column needs.
    np.testing.assert_equal(ulv.load_statistic_output(he, out.save_to_buffer()).decrypt_decode(), res)
    simple = res["simpleStats"]
    for j, name in enumerate(names[:2]):
        x = table[:, j]
        var, skew, kurt = sample_moments(x)
        # The encrypted mean is off by at most n |mean| 2^-f (1 / n is encoded to 2^-(f+1)).
        assert simple["mean"][name] == pytest.approx(x.mean(), abs=n * abs(x.mean()) * 2.0**-frac)
        assert simple["variance"][name] == pytest.approx(var, rel=1e-2 if name == "fine" else 1e-4)
        assert simple["std"][name] == pytest.approx(np.sqrt(var), rel=1e-2 if name == "fine" else 1e-4)
        # A shape the precision cannot resolve is NaN, never wrong.
        for measure, expected in (("skewness", skew), ("kurtosis", kurt)):
            got = simple[measure][name]
            may_be_nan = name == "fine" or measure not in resolved
            assert (may_be_nan and math.isnan(got)) or got == pytest.approx(expected, abs=1e-2), (measure, got)
    for name, value in zip(names[2:], constants):
        assert simple["mean"][name] == pytest.approx(value, rel=1e-6)
        assert simple["variance"][name] == 0 and simple["std"][name] == 0
        assert math.isnan(simple["skewness"][name]) and math.isnan(simple["kurtosis"][name])
        assert simple["confidence_interval"][name] == [simple["mean"][name]] * 2
    corr = {(e["row"], e["col"]): e["value"] for e in res["heatmap"]["data"]}
    expected = np.corrcoef(table[:, :2].T)
    for (a, b), v in corr.items():
        if "c1" in (a, b) or "c2" in (a, b):
            assert math.isnan(v), (a, b, v)
        else:
            assert v == pytest.approx(expected[names.index(a), names.index(b)], abs=1e-2), (a, b)


def encrypt_table(he, path, names, table, chain_index=-1):
    path.write_text(",".join(names) + "\n" + "".join(",".join(repr(float(v)) for v in row) + "\n" for row in table))
    data = ulv.AnalysisData(he)
    data.encode_encrypt(ulv.AnalysisDataPlain(str(path)), chain_index)
    return data


def test_means_and_correlations_at_30_fractional_bits(tmp_path):
    # The narrowest scale: a mean carries no rounding of 1 / n (the owner divides the decrypted sum), and the noise
    # cannot carry a correlation past +-1.
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(8192, 7, 30, 16))
    rng = np.random.default_rng(36)
    n = 3000
    g = rng.normal(size=n)
    names = ["big", "fine", "g", "up", "down"]
    table = np.column_stack([30000 + 0.5 * rng.normal(size=n), 1000 + 0.01 * rng.normal(size=n), g, 2 * g + 3,
                             1 - 2 * g])
    data = encrypt_table(he, tmp_path / "t.csv", names, table)
    calc = ulv.StatisticsCalculator(he, {"heatmap": None, "simpleStats": None})
    calc.set_metadata(data.get_metadata())
    calc.add_data(data.get_data())
    res = calc.compute().decrypt_decode()
    simple = res["simpleStats"]
    for j, name in enumerate(names):
        x = table[:, j]
        half_width = 1.959964 * x.std(ddof=1) / math.sqrt(n)
        assert abs(simple["mean"][name] - x.mean()) < 0.05 * half_width, name
        if simple["std"][name] > 0:
            low, high = simple["confidence_interval"][name]
            assert low == pytest.approx(x.mean() - half_width, abs=0.05 * half_width), name
            assert high == pytest.approx(x.mean() + half_width, abs=0.05 * half_width), name
    corr = {(e["row"], e["col"]): e["value"] for e in res["heatmap"]["data"]}
    expected = np.corrcoef(table.T)
    for (a, b), v in corr.items():
        if a == b:
            assert v == 1.0 or (math.isnan(v) and a == "fine"), (a, v)
        elif not math.isnan(v):
            assert -1 <= v <= 1 and v == pytest.approx(expected[names.index(a), names.index(b)], abs=2e-3), (a, b, v)
    for (a, b), sign in ((("g", "up"), 1), (("g", "down"), -1), (("up", "down"), -1)):
        assert abs(corr[(a, b)]) <= 1 and corr[(a, b)] == pytest.approx(sign, abs=1e-3)


def test_a_context_too_shallow_is_refused_before_any_work(tmp_path):
    # simpleStats consumes 4 levels (3 from the data) and, at 40 fractional and 10 integer bits, ends its sums of
    # fourth powers one level above the last; heatmap consumes 3 (2 from the data) and ends its sums of products
    # one level above the last too.
    names, table = ["a", "b", "c"], np.array(ROWS, dtype=float)
    reason = (" The sums of fourth powers of values below 2^10 reach 2^45, which needs 1 level above the last at 40 "
              "fractional bits.")
    products = (" The sums of products of values below 2^10 reach 2^23, which needs 1 level above the last at 40 "
                "fractional bits.")
    for depth in (2, 3, 4, 5):
        he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, depth, 40, 10))
        data = encrypt_table(he, tmp_path / "t.csv", names, table)
        for cls, name, needed, why in ((ulv.Heatmap, "heatmap", 4, products),
                                       (ulv.SimpleStats, "simpleStats", 5, reason)):
            if depth >= needed:
                cls(he).set_metadata(data.get_metadata())
                continue
            with pytest.raises(ValueError, match=re.escape(
                    f"{name} needs a multiplication depth of {needed} on the metadata's encrypted values, which are "
                    f"at chain index {depth}; encrypt the data on a context of depth {needed} or more.{why}")):
                cls(he).set_metadata(data.get_metadata())
        # A calculator refuses before any of its statistics takes the metadata, or a chunk.
        calc = ulv.StatisticsCalculator(he, {"heatmap": None, "simpleStats": None})
        if depth < 5:
            with pytest.raises(ValueError, match="^(heatmap|simpleStats) needs a multiplication depth of"):
                calc.set_metadata(data.get_metadata())
            continue
        shallow = encrypt_table(he, tmp_path / "s.csv", names, table, chain_index=3)
        calc.set_metadata(shallow.get_metadata())
        with pytest.raises(ValueError, match=re.escape(
                "simpleStats needs a multiplication depth of 4 on the data, which is at chain index 3; encrypt it at "
                "chain index 4 or above." + reason)):
            calc.add_data(shallow.get_data())
        # Neither statistic took the refused chunk.
        with pytest.raises(RuntimeError, match="of which 0 were added"):
            calc.compute()
        calc = ulv.StatisticsCalculator(he, {"heatmap": None, "simpleStats": None})
        calc.set_metadata(data.get_metadata())
        calc.add_data(data.get_data())
        res = calc.compute().decrypt_decode()
        # The heat map did not take the refused chunk: its correlations are those of the table once.
        corr = {(e["row"], e["col"]): e["value"] for e in res["heatmap"]["data"]}
        expected = np.corrcoef(table.T)
        for (a, b), v in corr.items():
            assert v == pytest.approx(expected[names.index(a), names.index(b)], abs=1e-3)
        assert res["simpleStats"]["variance"]["b"] == pytest.approx(table[:, 1].var(ddof=1), abs=1e-3)


def test_the_sample_variance_is_documented():
    # The variance returned is numpy's with ddof = 1; the docstrings and the README say so.
    for cls in (ulv.SimpleStats, ulv.SimpleStatsOutput, ulv.Heatmap):
        assert "n - 1" in cls.__doc__ or "ddof = 1" in cls.__doc__, cls
    assert "numpy.var(x, ddof=1)" in ulv.SimpleStats.__doc__
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
    section = readme[readme.index("### Statistics"):readme.index("### Bootstrapping")]
    assert "sample\n  variance, with denominator n - 1** (`numpy.var(x, ddof=1)`)" in section


def encrypt_column(he, path, values):
    path.write_text("a\n" + "\n".join(repr(float(v)) for v in values) + "\n")
    d = ulv.AnalysisData(he)
    d.encode_encrypt(ulv.AnalysisDataPlain(str(path)))
    return d


def test_histogram_records_per_slot_are_bounded(he, tmp_path):
    """Each record adds the sign approximation's error to its slot's count: at grep 1 and frep 2, one bin, a
    record a tenth of the range inside counts 0.995, so that 140 sharing a slot rounded to 139 (71,168 of 71,680
    at 512 slots). At most 79 per slot are taken; the limit holds at 79 records on the worst spot, and 80 are
    refused: by set_metadata where the metadata knows them, by add_data where it learns them chunk by chunk."""
    settings = {"histogram": {"bins": 1, "grep": 1, "frep": 2, "lower_bounds": {"a": 0}, "upper_bounds": {"a": 10}}}
    slots = 8
    at_limit = encrypt_column(he, tmp_path / "a.csv", np.full(79 * slots, 1.0))
    calc = ulv.StatisticsCalculator(he, settings)
    calc.set_metadata(at_limit.get_metadata())
    calc.add_data(at_limit.get_data())
    assert calc.compute().decrypt_decode()["histogram"]["a"]["bins"][0]["samples"] == 79 * slots
    past = encrypt_column(he, tmp_path / "b.csv", np.full(79 * slots + 1, 1.0))
    with pytest.raises(ValueError, match=r"sum 80 records in a slot .* count at most 79 exactly.* Take grep 2 and "
                                         r"frep 2 or more"):
        ulv.StatisticsCalculator(he, settings).set_metadata(past.get_metadata())
    # Metadata from the plain table of 632 records (79 tiles), given as chunks of 628 and 4 (80 tiles).
    meta = ulv.AnalysisMetadata(he)
    path = tmp_path / "p.csv"
    path.write_text("a\n" + "1.0\n" * (79 * slots))
    meta.init(ulv.AnalysisDataPlain(str(path)))
    first = encrypt_column(he, tmp_path / "c.csv", np.full(79 * slots - 4, 1.0))
    second = encrypt_column(he, tmp_path / "d.csv", np.full(4, 1.0))
    calc = ulv.StatisticsCalculator(he, settings)
    calc.set_metadata(meta)
    calc.add_data(first.get_data())
    with pytest.raises(ValueError, match="sum 80 records in a slot"):
        calc.add_data(second.get_data())


def test_histogram_memory_is_bounded_before_any_work():
    """65536 bins at 32768 slots and depth 40 would take terabytes: refused when the settings are given, naming
    the estimate, rather than killed part way."""
    big = ulv.MockupContext()
    big.init(ulv.HeConfigRequirement.insecure(32768, 40, 40, 10))
    with pytest.raises(ValueError, match=r"65536 bins take an estimated \d+ MB .* more than this machine's \d+ MB"):
        ulv.StatisticsCalculator(big, {"histogram": {"bins": 65536, "grep": 4, "frep": 4}})


def test_saved_metadata_keeps_the_chunks_it_merged(he, tmp_path):
    # Merged from a plain table's metadata and an encrypted chunk's, then saved and loaded: still two chunks, so
    # a histogram on the merged range (the first part's) is refused rather than leave the other's records out.
    rng = np.random.default_rng(1)
    plain_path = tmp_path / "p.csv"
    table = encrypt_column(he, plain_path, rng.uniform(10, 20, 10))
    plain = ulv.AnalysisMetadata(he)
    plain.init(ulv.AnalysisDataPlain(str(plain_path)))
    other = encrypt_column(he, tmp_path / "a.csv", rng.uniform(21.1, 21.9, 12))
    merged = ulv.AnalysisMetadata(he)
    merged.add(plain)
    merged.add(other.get_metadata())
    loaded = ulv.AnalysisMetadata(he)
    loaded.load_from_buffer(merged.save_to_buffer())
    for metadata in (merged, loaded):
        calc = ulv.StatisticsCalculator(he, {"histogram": {"bins": 2, "grep": 2, "frep": 1}})
        with pytest.raises(ValueError, match=r"^Histogram: the metadata is merged from 2 chunks, and column a has "
                                             r"no \"lower_bounds\" and \"upper_bounds\""):
            calc.set_metadata(metadata)


@pytest.mark.parametrize("cls", [ulv.Heatmap, ulv.SimpleStats, "calculator"])
def test_a_chunk_that_fails_midway_leaves_the_statistic_as_it_was(tmp_path, cls):
    # The last column's tile holds one level, too few for the products: the first columns are done when it fails.
    # The same chunk whole is then taken once, and the results are numpy's, not the first columns' sums twice.
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 6, 30, 10))
    table = np.random.default_rng(4).normal(size=(40, 3))
    names = ["c0", "c1", "c2"]
    data = encrypt_table(he, tmp_path / "t.csv", names, table)
    # Metadata from the plain table counts the records without knowing their chunk, so it takes the broken one.
    meta = ulv.AnalysisMetadata(he)
    meta.init(ulv.AnalysisDataPlain(str(tmp_path / "t.csv")))
    broken = ulv.CTileTensor(data.get_data())
    # At chain index 2 the heat map's products fit and the simple statistics' powers do not: a calculator
    # of both has the heat map's sums formed before the simple statistics fail, and neither takes the chunk.
    broken.get_tile_by_flat_index(2).set_chain_index(2 if cls == "calculator" else 1)
    stat = ulv.StatisticsCalculator(he, {"heatmap": None, "simpleStats": None}) if cls == "calculator" else cls(he)
    stat.set_metadata(meta)
    with pytest.raises(ValueError, match="chain index 0"):
        stat.add_data(broken)
    with pytest.raises(RuntimeError, match="of which 0 were added"):
        stat.compute()
    stat.add_data(data.get_data())
    res = stat.compute().decrypt_decode()
    results = res if cls == "calculator" else {"heatmap" if cls is ulv.Heatmap else "simpleStats": res}
    assert len(results) == (2 if cls == "calculator" else 1)
    if "heatmap" in results:
        expected = np.corrcoef(table.T)
        for e in results["heatmap"]["data"]:
            assert e["value"] == pytest.approx(expected[names.index(e["row"]), names.index(e["col"])], abs=1e-3)
    if "simpleStats" in results:
        for j, name in enumerate(names):
            var, skew, kurt = sample_moments(table[:, j])
            assert results["simpleStats"]["variance"][name] == pytest.approx(var, rel=1e-3)
            assert results["simpleStats"]["skewness"][name] == pytest.approx(skew, abs=1e-2)
            assert results["simpleStats"]["kurtosis"][name] == pytest.approx(kurt, abs=1e-2)


def test_a_constant_column_counts_whole_in_one_bin_on_the_metadata_range(tmp_path):
    # Its range used to be centred on the value, which then lay on the middle edge at every even bin count and
    # counted in no bin. Every record now lands in the bin numpy puts it in, with the decrypted edges; so do those
    # of a column spread far less than its magnitude (5 and 5.000001 counted 158 and 144 of 301 at 2 bins).
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 14, 30, 10))
    n = 301
    names = ["zero", "five", "minus_three", "near_five"]
    table = np.column_stack([np.full(n, 0.0), np.full(n, 5.0), np.full(n, -3.0), 5 + 1e-6 * (np.arange(n) % 2)])
    data = encrypt_table(he, tmp_path / "t.csv", names, table)
    for bins in range(1, 7):
        calc = ulv.StatisticsCalculator(he, {"histogram": {"bins": bins, "grep": 2, "frep": 1}})
        calc.set_metadata(data.get_metadata())
        calc.add_data(data.get_data())
        res = calc.compute().decrypt_decode()["histogram"]
        for j, name in enumerate(names):
            got = res[name]["bins"]
            edges = [b["min"] for b in got] + [got[-1]["max"]]
            expected, _ = np.histogram(table[:, j], edges)
            assert [b["samples"] for b in got] == expected.tolist() and expected.sum() == n, (bins, name, got)


def test_encryption_and_heat_map_memory_is_bounded_before_any_work(tmp_path):
    """A table of one record and many columns took 16 GB to encrypt, and a heat map keeps a sum for every pair of
    columns: past the machine's memory both are refused before any work, naming the estimate, rather than killed
    part way."""
    big = ulv.MockupContext()
    big.init(ulv.HeConfigRequirement.insecure(32768, 40, 40, 10))
    ciphertext = 2 * 2 * 32768 * 8 * 41  # two polynomials of 2 S coefficients, 8 bytes in each of 41 primes
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")

    def table(columns, rows):
        path = tmp_path / f"t{columns}.csv"
        names = [f"c{i}" for i in range(columns)]
        values = np.random.default_rng(columns).normal(size=(rows, columns))
        path.write_text(",".join(names) + "\n" + "".join(",".join(repr(float(v)) for v in r) + "\n" for r in values))
        return ulv.AnalysisDataPlain(str(path)), values

    # Four ciphertexts of metadata per column, and one tile of data: just past the memory with the metadata alone.
    columns = physical // (4 * ciphertext) + 1
    plain, _ = table(columns, 1)
    data = ulv.AnalysisData(big)
    message = rf"Encrypting a table of {columns} columns and 1 records .* more than this machine's \d+ MB of memory"
    with pytest.raises(ValueError, match=message):
        data.encode_encrypt(plain)
    assert data.get_metadata().get_column_names() == []
    meta = ulv.AnalysisMetadata(big)
    with pytest.raises(ValueError, match=message):
        meta.init(plain)
    assert meta.get_column_names() == []
    # A heat map keeps and forms anew C (C + 1) / 2 sums: the fewest columns whose sums alone pass the memory.
    columns = next(c for c in range(1, 10**6) if c * (c + 1) * ciphertext > physical)
    plain, _ = table(columns, 3)
    meta.init(plain)
    with pytest.raises(ValueError, match=rf"Heatmap: {columns} columns \({columns * (columns + 1) // 2} sums of "
                                         r"column pairs\) on a chunk of 1 tile take an estimated \d+ MB, more than"):
        ulv.Heatmap(big).set_metadata(meta)
    with pytest.raises(ValueError, match="Heatmap: "):
        ulv.StatisticsCalculator(big, {"heatmap": None}).set_metadata(meta)
    # Fewer columns run, with numpy's correlations.
    plain, values = table(4, 30)
    data.encode_encrypt(plain)
    heatmap = ulv.Heatmap(big)
    heatmap.set_metadata(data.get_metadata())
    heatmap.add_data(data.get_data())
    expected = np.corrcoef(values.T)
    for e in heatmap.compute().decrypt_decode()["data"]:
        assert e["value"] == pytest.approx(expected[int(e["row"][1:]), int(e["col"][1:])], abs=1e-6)


def test_an_empty_analysis_data_prints_that_it_is_empty(he, tmp_path):
    data = ulv.AnalysisData(he)
    for text in (repr(data), str(data), data.to_string()):
        assert text.startswith("AnalysisData") and "data: empty" in text
    data.encode_encrypt(ulv.AnalysisDataPlain(write_csv(tmp_path / "t.csv", ROWS)))
    assert "data: empty" not in repr(data) and "CTileTensor" in repr(data)


def test_a_byte_order_mark_is_dropped(tmp_path):
    # Spreadsheet programs write one at the start of a CSV file; it stayed in the first column's name ('\ufeffa').
    path = tmp_path / "bom.csv"
    for header, text, names in ((True, "a,b\n1,2\n3,4\n", ["a", "b"]),
                                # Bytes that only begin like a mark are part of the name.
                                (True, "\uff21,b\n1,2\n3,4\n", ["\uff21", "b"]),
                                (False, "1,2\n3,4\n", ["COL_0", "COL_1"])):
        path.write_bytes("\ufeff".encode() + text.encode())
        plain = ulv.AnalysisDataPlain(str(path), with_header=header)
        assert plain.get_column_names() == names
        he = seal_context(512, 5, 40, 10)
        data = ulv.AnalysisData(he)
        data.encode_encrypt(plain)
        stats = ulv.SimpleStats(he)
        stats.set_metadata(data.get_metadata())
        stats.add_data(data.get_data())
        assert stats.compute().decrypt_decode()["mean"] == pytest.approx({names[0]: 2.0, names[1]: 3.0}, abs=1e-6)


def seal_context(slots, depth, frac, ints, bootstrappable=False):
    req = ulv.HeConfigRequirement.insecure(slots, depth, frac, ints)
    req.bootstrappable = bootstrappable
    return ulv.HeContext.create("SEAL_CKKS", req)


def histogram(he, path, table, lower, upper, bins, reps=(3, 1)):
    names = [f"x{j}" for j in range(table.shape[1])]
    data = encrypt_table(he, path, names, table)
    calc = ulv.StatisticsCalculator(he, {"histogram": {
        "bins": bins, "grep": reps[0], "frep": reps[1], "lower_bounds": dict(zip(names, lower)),
        "upper_bounds": dict(zip(names, upper))}})
    calc.set_metadata(data.get_metadata())
    calc.add_data(data.get_data())
    out = calc.compute()
    res = out.decrypt_decode()["histogram"]
    assert ulv.load_statistic_output(he, out.save_to_buffer()).decrypt_decode()["histogram"] == res
    return [res[n] for n in names]


def test_records_on_a_bin_edge_show_as_records_not_counted(tmp_path):
    # Records alone in their slots on an inner edge count a half less a little in each bin beside it, and round to
    # neither: the output gives the records counted beside those added, so that the loss shows.
    he = seal_context(512, 12, 40, 10)
    x = np.array([[0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5]]).T
    edges = histogram(he, tmp_path / "e.csv", x, [0], [4], 4, (2, 1))[0]
    assert edges["records"] == 7 and edges["counted"] == sum(b["samples"] for b in edges["bins"]) == 4
    # Edges a quarter of a bin away from every record: each counts whole.
    shifted = histogram(he, tmp_path / "s.csv", x, [-0.25], [3.75], 4, (2, 1))[0]
    assert shifted["records"] == shifted["counted"] == 7
    assert [b["samples"] for b in shifted["bins"]] == list(np.histogram(x, np.linspace(-0.25, 3.75, 5))[0])


def test_wine_columns_count_whole_with_edges_between_their_values(tmp_path):
    # Wine columns 0, 1 and 9 (two decimals), 5 bins: bounds floor(min) - 0.5 and ceil(max) + 0.5 put edges on
    # values the records hold (176, 176 and 175 of 178 counted at 16384 slots). Half a hundredth lower, every edge
    # falls between two hundredths, as the README says to place them, and every record counts in its bin.
    datasets = pytest.importorskip("sklearn.datasets")
    table = datasets.load_wine().data[:, [0, 1, 9]]
    he = seal_context(512, 15, 40, 11)
    lower, upper = np.floor(table.min(0)) - 0.5, np.ceil(table.max(0)) + 0.5
    on_edges = histogram(he, tmp_path / "w.csv", table, lower, upper, 5)
    assert all(col["records"] == 178 for col in on_edges)
    assert any(col["counted"] != 178 for col in on_edges)
    between = histogram(he, tmp_path / "b.csv", table, lower - 0.005, upper - 0.005, 5)
    for j, col in enumerate(between):
        expected = np.histogram(table[:, j], np.linspace(lower[j] - 0.005, upper[j] - 0.005, 6))[0]
        assert [b["samples"] for b in col["bins"]] == list(expected)
        assert col["records"] == col["counted"] == 178


@pytest.mark.parametrize("chain_index", ["minimum", 3])
def test_simple_stats_and_heatmap_bootstrap_low_chunks(tmp_path, chain_index):
    # They refused a chunk below their depth on a bootstrapping context ("needs a multiplication depth of 4")
    # where the histogram bootstraps it; they bootstrap it too (and the means it is centred on), and their noise
    # bounds count the bootstrap's error.
    he = seal_context(512, 30, 52, 8, True)
    level = he.get_min_chain_index_for_bootstrapping() if chain_index == "minimum" else chain_index
    rng = np.random.default_rng(11)
    n = 300
    g = rng.normal(size=n)
    table = np.column_stack([100 + 20 * g, 50 - 30 * g + 10 * rng.normal(size=n), rng.exponential(15, n)])
    names = ["a", "b", "c"]
    data = encrypt_table(he, tmp_path / "t.csv", names, table, level)
    assert data.get_data().get_chain_index() == level
    calc = ulv.StatisticsCalculator(he, {"simpleStats": None, "heatmap": None})
    calc.set_metadata(data.get_metadata())
    calc.add_data(data.get_data())
    out = calc.compute()
    res = out.decrypt_decode()
    assert ulv.load_statistic_output(he, out.save_to_buffer()).decrypt_decode() == res
    simple = res["simpleStats"]
    for j, name in enumerate(names):
        x = table[:, j]
        var, skew, kurt = sample_moments(x)
        assert simple["mean"][name] == pytest.approx(x.mean(), abs=1e-6)
        assert simple["variance"][name] == pytest.approx(var, rel=1e-3)
        assert simple["skewness"][name] == pytest.approx(skew, abs=0.01)
        assert simple["kurtosis"][name] == pytest.approx(kurt, abs=0.01)
    expected = np.corrcoef(table.T)
    for e in res["heatmap"]["data"]:
        assert e["value"] == pytest.approx(expected[names.index(e["row"]), names.index(e["col"])], abs=0.01)


def test_small_valued_columns_scaled_up_keep_their_moments(tmp_path):
    # scikit-learn's diabetes features (std 0.048) gave a NaN skewness and kurtosis in every column at the README's
    # context; scaled by the power of ten the README names (10^ceil(-log10(std)), here 100), every one is resolved,
    # and the figures scale back as it says.
    datasets = pytest.importorskip("sklearn.datasets")
    table = datasets.load_diabetes().data[:, :4]
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement(8192, 6, 40, 20))
    names = ["a", "b", "c", "d"]
    factor = 10.0 ** np.ceil(-np.log10(table.std(0, ddof=1)))
    assert list(factor) == [100.0] * 4
    results = []
    for scale in (np.ones(4), factor):
        data = encrypt_table(he, tmp_path / "d.csv", names, table * scale)
        stats = ulv.SimpleStats(he)
        stats.set_metadata(data.get_metadata())
        stats.add_data(data.get_data())
        results.append(stats.compute().decrypt_decode())
    raw, scaled = results
    assert all(math.isnan(raw[k][n]) for k in ("skewness", "kurtosis") for n in names)
    for j, n in enumerate(names):
        var, skew, kurt = sample_moments(table[:, j])
        assert scaled["mean"][n] / factor[j] == pytest.approx(table[:, j].mean(), abs=1e-9)
        assert scaled["variance"][n] / factor[j] ** 2 == pytest.approx(var, rel=1e-6)
        assert scaled["skewness"][n] == pytest.approx(skew, abs=1e-4)
        assert scaled["kurtosis"][n] == pytest.approx(kurt, abs=1e-4)
