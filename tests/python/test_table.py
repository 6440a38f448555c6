"""The encrypted table and its fields: queries on the mockup back end, field bytes, the list of fields, the
depth each query takes on SEAL_CKKS, and the totals the chain index a query lands at holds."""
import gc
import math
import re
import struct

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv
import saved_forms

AGES = [23, 45, 31, 4, 45, 60, 17, 45, 38, 52, 70]
SALARIES = [10.5, 20, 15.25, 7, 30, 42, 3.5, 18, 25, 33, 12]


@pytest.fixture
def he():
    h = ulv.MockupContext()
    h.init(ulv.HeConfigRequirement.insecure(8, 20, 40, 10))
    return h


@pytest.fixture
def csv_path(tmp_path):
    p = tmp_path / "table.csv"
    lines = ["age:HYBRID_BITWISE;8,salary:NUM"] + [f"{a},{s}" for a, s in zip(AGES, SALARIES)]
    p.write_text("\n".join(lines) + "\n")
    return str(p)


@pytest.fixture
def table(he, csv_path):
    return ulv.Table(he, csv_path)


def test_enums():
    assert ulv.FieldType(2) == ulv.FieldType.INDICATORS and int(ulv.FieldType.MASK) == 3
    assert ulv.ComparisonType.IS_GREATER.value == 1 and int(ulv.ComparisonType.IS_SMALLER_EQUAL) == 4
    assert ulv.ComparisonType.IS_EQUAL == 0
    for name in ("HYBRID_BITWISE", "IS_EQUAL"):
        assert not hasattr(ulv, name)


def test_empty_field_bytes_and_refusals(he, tmp_path):
    f = ulv.Field(he)
    buf = f.save_to_buffer()
    assert buf[:8] == bytes(8) and len(buf) == 13 and buf[-1] == 1
    with pytest.raises(TypeError):
        f.load_from_buffer(bytearray(buf))
    with pytest.raises(TypeError):
        ulv.Field(None)
    with pytest.raises(FileNotFoundError, match="^Failed to open file .*f.bin$"):
        f.load_from_file(str(tmp_path / "missing" / "f.bin"))


@pytest.mark.parametrize(
    "damage",
    [lambda b: b[: len(b) // 2], lambda b: b[:5], lambda b: (10**6).to_bytes(8, "little") + b[8:], lambda b: b"junk"],
)
def test_field_refuses_truncated_or_foreign_bytes(he, table, damage):
    buf = table.create_compare_value(5, "age").save_to_buffer()
    with pytest.raises((RuntimeError, ValueError)):
        ulv.Field(he).load_from_buffer(damage(buf))


def test_field_round_trip_through_bytes_and_file(he, table, tmp_path):
    f = table.count_query("age", table.create_compare_value(45, "age"), ulv.ComparisonType.IS_EQUAL)
    buf = f.save_to_buffer()
    g = ulv.Field(he)
    g.load_from_buffer(buf)
    assert g.save_to_buffer() == buf
    # Loading replaces the content; a failed load leaves it as it was.
    g.load_from_buffer(buf)
    assert g.save_to_buffer() == buf
    with pytest.raises(RuntimeError):
        g.load_from_buffer(buf[:-1])
    assert g.save_to_buffer() == buf
    assert table.post_process_count_query(g) == 3
    path = str(tmp_path / "f.bin")
    assert f.save_to_file(path) == len(buf) == ulv.Field(he).load_from_file(path)


def test_whole_column_queries(table):
    n = len(AGES)
    assert table.get_num_of_rows() == n
    assert table.post_process_sum_query(table.sum_query("salary")) == pytest.approx(sum(SALARIES), abs=1e-3)
    assert table.post_process_sum_query(table.sum_query(field_to_sum="salary")) == pytest.approx(sum(SALARIES), abs=1e-3)
    sq = table.post_process_sum_squares_query(table.sum_squares_query("salary"))
    assert sq == pytest.approx(sum(s * s for s in SALARIES), rel=1e-4)
    avg = table.average_query("salary")
    assert isinstance(avg, tuple) and avg[1] == n and isinstance(avg[0], ulv.Field)
    assert table.post_process_average_query(avg) == pytest.approx(sum(SALARIES) / n, abs=1e-3)
    assert table.post_process_average_query([avg[0], n]) == pytest.approx(sum(SALARIES) / n, abs=1e-3)
    std = table.standard_deviation_query("salary")
    assert isinstance(std[0], ulv.FieldVector) and len(std[0]) == 2 and std[1] == n
    mean = sum(SALARIES) / n
    expected = math.sqrt(sum((s - mean) ** 2 for s in SALARIES) / n)
    assert table.post_process_std_dev_query(std) == pytest.approx(expected, rel=1e-3)


@pytest.mark.parametrize(
    "ct, keep",
    [
        (ulv.ComparisonType.IS_EQUAL, lambda a: a == 45),
        (ulv.ComparisonType.IS_GREATER, lambda a: a > 45),
        (ulv.ComparisonType.IS_SMALLER_EQUAL, lambda a: a <= 45),
    ],
)
def test_conditioned_queries(table, ct, keep):
    cv = table.create_compare_value(45, "age")
    rows = [s for a, s in zip(AGES, SALARIES) if keep(a)]
    count = table.post_process_count_query(table.count_query("age", cv, ct))
    assert isinstance(count, int) and count == len(rows)
    assert table.post_process_sum_query(table.sum_query("salary", "age", cv, ct)) == pytest.approx(sum(rows), abs=1e-2)
    avg = table.average_query("salary", "age", cv, ct)
    assert isinstance(avg, ulv.FieldVector) and len(avg) == 2
    assert table.post_process_average_query(avg) == pytest.approx(sum(rows) / len(rows), abs=1e-2)
    std = table.standard_deviation_query("salary", "age", cv, ct)
    assert len(std) == 3
    mean = sum(rows) / len(rows)
    expected = math.sqrt(abs(sum(r * r for r in rows) / len(rows) - mean * mean))
    assert table.post_process_std_dev_query(std) == pytest.approx(expected, rel=1e-2, abs=1e-2)


def test_indicators_round_trip(table):
    cv = table.create_compare_value(45, 8)
    ind = table.create_indicators_for_col("age", cv, ulv.ComparisonType.IS_EQUAL)
    assert isinstance(ind, ulv.FieldVector) and len(ind) == 2
    assert len(table.mult_indicators("salary", ind)) == 2


def test_query_errors(he, table):
    cv = table.create_compare_value(45, "age")
    with pytest.raises(TypeError):
        table.count_query("age", cv, 0)
    with pytest.raises(TypeError):
        table.post_process_average_query([cv, cv])
    with pytest.raises(TypeError):
        table.sum_query("salary", "age", None, ulv.ComparisonType.IS_EQUAL)
    # An unknown column is named with the table's columns, in place of "map::at: key not found".
    unknown = re.escape('The table has no column "nope"; its columns are "age", "salary".')
    for query in (lambda: table.create_compare_value(1, "nope"), lambda: table.get_cell_content("nope", 0),
                  lambda: table.sum_query("nope"), lambda: table.count_query("nope", cv, ulv.ComparisonType.IS_EQUAL),
                  lambda: table.sum_query("salary", "nope", cv, ulv.ComparisonType.IS_EQUAL)):
        with pytest.raises(ValueError, match=f"^{unknown}$"):
            query()
    with pytest.raises(IndexError):
        table.get_cell_content("salary", 5)
    table.set_inverse_optimization(False)
    with pytest.raises(RuntimeError, match="comparison is supported only with optimization"):
        table.count_query("age", cv, ulv.ComparisonType.IS_GREATER)
    with pytest.raises(RuntimeError, match="Compare is supported only with optimization"):
        table.sum_query("salary", "age", cv, ulv.ComparisonType.IS_GREATER)


def spreadsheet_csv(bom=b"", trailing=b""):
    """The fixture's table with a byte-order mark before it and lines after it."""
    lines = ["age:HYBRID_BITWISE;8,salary:NUM"] + [f"{a},{s}" for a, s in zip(AGES, SALARIES)]
    return bom + "\n".join(lines).encode() + b"\n" + trailing


@pytest.mark.parametrize("text", [
    # A byte-order mark had named the first column "\ufeffage", and a query on "age" raised IndexError.
    spreadsheet_csv(bom=b"\xef\xbb\xbf"),
    # Blank lines at the end, as files often have, hold no row: they were refused ("expected 2 cells, found 0").
    spreadsheet_csv(bom=b"\xef\xbb\xbf", trailing=b"\n\n")], ids=["bom", "blank-lines"])
def test_csv_as_spreadsheets_write_it(he, tmp_path, text):
    path = tmp_path / "sheet.csv"
    path.write_bytes(text)
    table = ulv.Table(he, str(path))
    assert table.get_num_of_rows() == len(AGES)
    cv = table.create_compare_value(45, "age")
    assert table.post_process_count_query(table.count_query("age", cv, ulv.ComparisonType.IS_EQUAL)) == AGES.count(45)
    assert table.post_process_sum_query(table.sum_query("salary")) == pytest.approx(sum(SALARIES), abs=1e-3)


def test_csv_byte_order_mark_only_at_the_start(he, tmp_path):
    """A mark inside the file is no file's start: the cell holding it is refused, not read without it. A file of a
    mark alone is an empty one."""
    path = tmp_path / "mid.csv"
    path.write_bytes(spreadsheet_csv().replace(b"\n45,20", b"\n\xef\xbb\xbf45,20"))
    with pytest.raises(ValueError, match='^CSV line 3, column "age": "\ufeff45" is not a number'):
        ulv.Table(he, str(path))
    path.write_bytes(b"\xef\xbb\xbf")
    assert ulv.Table(he, str(path)).get_num_of_rows() == 0


def test_constructors_and_save_load(he, csv_path, tmp_path):
    assert ulv.Table(he).get_num_of_rows() == 0
    with pytest.raises(FileNotFoundError, match="^Failed to open file .*missing.csv$"):
        ulv.Table(he, str(tmp_path / "missing.csv"))
    with pytest.raises(RuntimeError, match="Is a directory"):
        ulv.Table(he, str(tmp_path))  # a folder: not a missing file, yet unreadable
    assert ulv.Table(he, True).get_num_of_rows() == 0
    t = ulv.Table(he, csv_path, inverse_optimisation_on=False)
    loaded = ulv.Table(he)
    loaded.load_from_buffer(t.save_to_buffer())
    assert loaded.get_num_of_rows() == len(AGES)
    assert loaded.post_process_sum_query(loaded.sum_query("salary")) == pytest.approx(sum(SALARIES), abs=1e-3)
    with pytest.raises((RuntimeError, ValueError)):
        ulv.Table(he).load_from_buffer(t.save_to_buffer()[:40])


@pytest.mark.parametrize("batches, rows, refused", [
    (2, 16, None), (2, 1, None), (2, 17, "17 rows in 2 batches of 8 slots"), (2, -1, "-1 rows in 2 batches"),
    (-1, 11, "11 rows in -1 batches"), (3, 11, "column age has 2 batches, while the table counts 3"),
    (1, 8, "column age has 2 batches, while the table counts 1")])
def test_a_saved_table_whose_counts_disagree_is_refused(he, table, batches, rows, refused):
    """The queries bound their totals by the row count and the batches: a saved form whose counts cannot be its
    columns' is refused, and the table loaded into is left as it was."""
    saved = table.save_to_buffer()
    body = bytearray(saved_forms.content(saved))
    body[1:9] = struct.pack("<ii", batches, rows)
    forged = saved_forms.sealed(saved[:saved_forms.header_size(saved)], bytes(body))
    target = ulv.Table(he)
    target.load_from_buffer(saved)
    if refused is None:
        target.load_from_buffer(forged)
        assert target.get_num_of_rows() == rows
        return
    with pytest.raises(RuntimeError, match=f"^Table::loadImpl failed: {re.escape(refused)}"):
        target.load_from_buffer(forged)
    assert target.save_to_buffer() == saved


def test_cell_content_is_a_copy(table):
    cells = table.get_cell_content("salary", 0)
    cells.clear()
    assert len(table.get_cell_content("salary", 0)) == 1


def test_field_vector_list_behaviour(table):
    fields = [table.create_compare_value(v, "age") for v in (1, 2, 3)]
    v = ulv.FieldVector(fields)
    assert len(v) == 3 and v
    assert v[-1].save_to_buffer() == fields[2].save_to_buffer()
    with pytest.raises(IndexError):
        v[3]
    with pytest.raises(RuntimeError, match="Left and right hand size"):
        v[0:2] = ulv.FieldVector([fields[0]])
    part = v[0:2]
    assert isinstance(part, ulv.FieldVector) and len(part) == 2
    v[0].load_from_buffer(fields[1].save_to_buffer())
    assert v[0].save_to_buffer() != fields[0].save_to_buffer()
    v.insert(3, fields[0])
    assert len(v) == 4
    with pytest.raises(IndexError):
        ulv.FieldVector().pop()


def test_results_keep_the_context_alive(csv_path):
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(8, 20, 40, 10))
    t = ulv.Table(he, csv_path)
    total, rows = t.average_query("salary")
    del he
    gc.collect()
    assert t.post_process_average_query((total, rows)) == pytest.approx(sum(SALARIES) / len(SALARIES), abs=1e-3)
    del t
    gc.collect()
    assert len(total.save_to_buffer()) > 13


def _query(table, kind, bits, ct, ages, salaries):
    """Runs one query on the table and returns it with its clear counterpart (numpy)."""
    if ct is None:
        rows = salaries
    else:
        rows = salaries[ages == 45] if ct == ulv.ComparisonType.IS_EQUAL else salaries[ages > 45]
    cv = None if ct is None else table.create_compare_value(45, "age")
    cond = () if ct is None else ("age", cv, ct)
    if kind == "count":
        return table.post_process_count_query(table.count_query(*cond)), len(rows)
    if kind == "sum":
        return table.post_process_sum_query(table.sum_query("salary", *cond)), rows.sum()
    if kind == "sum_squares":
        return table.post_process_sum_squares_query(table.sum_squares_query("salary", *cond)), (rows ** 2).sum()
    std = table.post_process_std_dev_query(table.standard_deviation_query("salary", *cond))
    return std, np.sqrt(abs(np.mean(rows ** 2) - rows.mean() ** 2))


# A sum of squares lands a level above chain index 0: a square of a cell in the declared range (|x| < 2^10) passes
# what chain index 0 holds.
@pytest.mark.parametrize("kind, bits, ct, least", [
    ("sum", 8, None, 0),
    ("sum_squares", 8, None, 2),
    ("std", 8, None, 2),
    ("count", 8, ulv.ComparisonType.IS_EQUAL, 5),
    ("sum", 16, ulv.ComparisonType.IS_GREATER, 7),
    ("sum_squares", 16, ulv.ComparisonType.IS_EQUAL, 8),
    ("std", 8, ulv.ComparisonType.IS_GREATER, 8),
    ("std", 16, ulv.ComparisonType.IS_GREATER, 9),
])
def test_the_least_depth_of_each_query_on_seal(tmp_path, kind, bits, ct, least):
    # README: the depth a Table query needs on SEAL_CKKS (512 slots, 40/10 bits); one level less raises.
    rng = np.random.default_rng(bits + least)
    ages = rng.integers(0, 100, 20)
    ages[:4] = 45
    salaries = np.round(rng.uniform(1, 30, 20), 2)
    path = tmp_path / "t.csv"
    path.write_text("\n".join([f"age:HYBRID_BITWISE;{bits},salary:NUM"] +
                              [f"{a},{s}" for a, s in zip(ages, salaries)]) + "\n")
    for depth in (least - 1, least):
        if depth < 0:
            continue
        he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, depth, 40, 10))
        table = ulv.Table(he, str(path))
        if depth < least:
            with pytest.raises(ValueError, match="chain index 0"):
                _query(table, kind, bits, ct, ages, salaries)
        else:
            got, expected = _query(table, kind, bits, ct, ages, salaries)
            assert got == pytest.approx(expected, rel=1e-4, abs=1e-3)


# The comparisons read a bitwise value's top bit as its sign: n bits hold -2^(n-1) to 2^(n-1)-1. A value past them
# had been taken and compared as another one (200 in 8 bits as -56: "greater than 45" counted 5 rows of 15).
COMPARISONS = {ulv.ComparisonType.IS_EQUAL: np.equal, ulv.ComparisonType.IS_GREATER: np.greater,
               ulv.ComparisonType.IS_SMALLER_EQUAL: np.less_equal}
SEAL_DEPTH = 6  # what the comparisons of 8 bits take


def signed_cells(bits, n=20):
    """The edges of the range of n bits, the values next to them, and random values between."""
    lo, hi = -2 ** (bits - 1), 2 ** (bits - 1) - 1
    edges = [lo, min(lo + 1, hi), 0, max(hi - 1, lo), hi]
    return np.array(edges + list(np.random.default_rng(bits).integers(lo, hi, n - len(edges), endpoint=True)))


def bitwise_table(he, tmp_path, bits, cells):
    path = tmp_path / "bits.csv"
    path.write_text(f"age:HYBRID_BITWISE;{bits},salary:NUM\n" + "".join(f"{c},1\n" for c in cells))
    return ulv.Table(he, str(path))


def assert_counts(table, cells, cv, reads):
    for ct, clear in COMPARISONS.items():
        count = table.post_process_count_query(table.count_query("age", cv, ct))
        assert count == np.count_nonzero(clear(cells, reads)), (ct, reads)


@pytest.mark.parametrize("bits, cell, refused", [
    (8, 127, False), (8, -128, False), (8, 128, True), (8, 200, True), (8, 255, True), (8, -129, True),
    (4, 7, False), (4, -8, False), (4, 8, True), (4, -9, True), (1, -1, False), (1, 1, True),
    # 32 bit lists on 8 slots: a batch had been refused for holding more lists than slots.
    (32, 2 ** 31 - 1, False), (32, -2 ** 31, False)])
def test_bitwise_cells_hold_the_signed_values_of_their_bits(he, tmp_path, bits, cell, refused):
    cells = signed_cells(bits)
    cells[3] = cell  # CSV line 5
    if refused:
        lo, hi = -2 ** (bits - 1), 2 ** (bits - 1) - 1
        message = (f'CSV line 5, column "age": "{cell}" is outside [{lo}, {hi}], the values a column of {bits} '
                   f"bit{'s' if bits > 1 else ''} holds (comparisons read its top bit as the sign)")
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            bitwise_table(he, tmp_path, bits, cells)
        return
    table = bitwise_table(he, tmp_path, bits, cells)
    assert_counts(table, cells, table.create_compare_value(cell, "age", is_signed=True), cell)


# (value, bits, is_signed, the value the comparisons read or None when refused); unsigned, a negative value stands
# for its magnitude.
@pytest.mark.parametrize("value, bits, is_signed, reads", [
    (45, 8, False, 45), (127, 8, False, 127), (128, 8, False, None), (200, 8, False, None), (-127, 8, False, 127),
    (-128, 8, False, None), (-128, 8, True, -128), (-129, 8, True, None), (128, 8, True, None),
    (7, 4, True, 7), (8, 4, False, None), (0, 1, False, 0), (1, 1, False, None), (-1, 1, True, -1),
    (-2 ** 31, 32, True, -2 ** 31), (-2 ** 31, 32, False, None)])
def test_compare_values_hold_the_signed_values_of_their_bits(he, tmp_path, value, bits, is_signed, reads):
    table = bitwise_table(he, tmp_path, bits, signed_cells(bits))
    if reads is None:
        lo, hi = -2 ** (bits - 1), 2 ** (bits - 1) - 1
        unsigned = f" (unsigned: its magnitude {-value})" if value < 0 and not is_signed else ""
        message = (f"The compare value {value}{unsigned} is outside [{lo}, {hi}], the values of {bits} "
                   f"bit{'s' if bits > 1 else ''} (comparisons read the top bit as the sign)")
        for make in (lambda: table.create_compare_value(value, "age", is_signed),
                     lambda: table.create_compare_value(value, bits, is_signed)):
            with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
                make()
        return
    assert_counts(table, signed_cells(bits), table.create_compare_value(value, "age", is_signed), reads)


def test_order_counts_on_real_ckks(tmp_path):
    """The report's case on real CKKS: a compare value of 45 in an 8-bit column, every comparison counted right."""
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, SEAL_DEPTH, 40, 10))
    cells = signed_cells(8, 40)
    table = bitwise_table(he, tmp_path, 8, cells)
    assert_counts(table, cells, table.create_compare_value(45, "age"), 45)


# Totals and what their chain index holds. A total folded into one slot (one_slot_res) adds up every row in a slot,
# else a slot adds up one row of each batch of 512; a result at chain index 0 holds 2^I (I integer bits), one a level
# above it 2^(I + 40 - 1) here. A count 1769 folded at chain index 0 of 10 integer bits had come back -279, and the
# average over it -3.15, with no error.

def test_a_folded_total_past_its_chain_index_is_refused_naming_the_remedies(tmp_path):
    """The report's case: 2000 rows, an 8-bit column and x in [0, 1], at depth 6 (the least for an 8-bit order) and 7."""
    rng = np.random.default_rng(78)
    a, x = rng.integers(-128, 128, 2000), rng.uniform(0, 1, 2000)
    path = tmp_path / "r.csv"
    path.write_text("a:HYBRID_BITWISE;8,x:NUM\n" + "".join(f"{u},{float(v)!r}\n" for u, v in zip(a, x)))
    gt = ulv.ComparisonType.IS_GREATER
    kept = a > -100
    for depth in (6, 7):
        he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, depth, 40, 10))
        for one_slot in (True, False):
            table = ulv.Table(he, str(path), one_slot)
            cv = table.create_compare_value(-100, "a", True)
            count = lambda: table.post_process_count_query(table.count_query("a", cv, gt))
            average = lambda: table.post_process_average_query(table.average_query("x", "a", cv, gt))
            if depth == 7:
                assert count() == np.count_nonzero(kept)
                assert average() == pytest.approx(x[kept].mean(), rel=1e-6)
                continue
            if one_slot:
                message = ("Table count query: a count of up to 2000 rows folded into one slot lands at chain index 0, "
                           "which holds values below 2^10 at 10 integer bits: it would wrap around and decrypt wrong, "
                           "so the query is refused. Use a context of multiplication depth 7 or more, the table "
                           "encrypted on it (the query takes 6 levels), a context of 11 integer bits "
                           "(integer_part_precision) or more, or a table made with one_slot_res False (a slot then "
                           "adds up 4 rows).")
                with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
                    count()
            else:
                assert count() == np.count_nonzero(kept)
            # A slot of the sum adds up a value of each of the 4 batches, any of which may be up to 2^10.
            with pytest.raises(ValueError, match=r"^Table average query: a sum of (2000 values below 2\^10 folded into "
                               r"one slot|4 values below 2\^10 in a slot \(the table's 2000 rows in 4 batches\)) lands "
                               r"at chain index 0.* Use a context of multiplication depth 7 or more"):
                average()


# The generator: row counts (small, one below the count's bound, at it, past a batch) x every query x every comparison
# and none x one_slot_res x the least depth of the query and one more. A 4-bit column and 6 integer bits keep it cheap:
# counts fold past chain index 0 at 64 rows.
INT_BITS, FRAC_BITS, SLOTS = 6, 40, 512
# The levels an indicator of 4 bits takes: an equality's tree of two and its square, an order's products and square.
INDICATOR_LEVELS = {ulv.ComparisonType.IS_EQUAL: 3, ulv.ComparisonType.IS_GREATER: 4,
                    ulv.ComparisonType.IS_SMALLER: 4, ulv.ComparisonType.IS_GREATER_EQUAL: 4,
                    ulv.ComparisonType.IS_SMALLER_EQUAL: 4}
CONDITIONS = {None: None, ulv.ComparisonType.IS_EQUAL: (3, np.equal), ulv.ComparisonType.IS_GREATER: (-8, np.greater),
              ulv.ComparisonType.IS_SMALLER: (7, np.less), ulv.ComparisonType.IS_GREATER_EQUAL: (0, np.greater_equal),
              ulv.ComparisonType.IS_SMALLER_EQUAL: (7, np.less_equal)}
# The totals each query returns.
PARTS = {"count": ("count",), "sum": ("sum",), "sum_squares": ("squares",), "average": ("sum", "count"),
         "std": ("sum", "squares", "count")}


@pytest.fixture(scope="module")
def total_contexts():
    contexts = {}

    def get(depth):
        if depth not in contexts:
            contexts[depth] = ulv.HeContext.create(
                "SEAL_CKKS", ulv.HeConfigRequirement.insecure(SLOTS, depth, FRAC_BITS, INT_BITS))
        return contexts[depth]
    return get


def part_levels(part, ct):
    if ct is None:
        return {"sum": 0, "squares": 1}[part]
    return INDICATOR_LEVELS[ct] + (2 if part == "squares" else 1)


def part_holds(part, rows_in_slot, chain_index):
    """Whether the total of cells anywhere in |x| < 2^I stays within what its chain index holds."""
    held = 2 ** INT_BITS if chain_index == 0 else 2 ** (INT_BITS + chain_index * FRAC_BITS - 1)
    if part == "count":
        return rows_in_slot < held
    return rows_in_slot * 2 ** {"sum": INT_BITS, "squares": 2 * INT_BITS}[part] <= held


def clear_total(kind, rows):
    if kind == "count":
        return len(rows)
    if kind == "sum":
        return rows.sum()
    if kind == "sum_squares":
        return (rows ** 2).sum()
    if kind == "average":
        return rows.mean()
    return np.sqrt(abs(np.mean(rows ** 2) - rows.mean() ** 2))


def run_query(table, kind, ct, value):
    cond = () if ct is None else ("a", table.create_compare_value(value, "a", True), ct)
    if kind == "count":
        return table.post_process_count_query(table.count_query(*cond))
    if kind == "sum":
        return table.post_process_sum_query(table.sum_query("x", *cond))
    if kind == "sum_squares":
        return table.post_process_sum_squares_query(table.sum_squares_query("x", *cond))
    if kind == "average":
        return table.post_process_average_query(table.average_query("x", *cond))
    return table.post_process_std_dev_query(table.standard_deviation_query("x", *cond))


@pytest.mark.parametrize("rows", [20, 63, 64, 600])
@pytest.mark.parametrize("one_slot", [True, False])
def test_every_total_is_right_or_refused_naming_a_remedy(tmp_path, total_contexts, rows, one_slot):
    rng = np.random.default_rng(rows)
    # Most cells are 3, so that a count reaches near every row; the others avoid the ends, so that order
    # comparisons with the ends count every row. x reaches the declared range's ends.
    a = np.where(rng.uniform(size=rows) < 0.9, 3, rng.integers(-7, 7, rows))
    x = rng.uniform(-1, 1, rows) * (2 ** INT_BITS - 1e-3)
    path = tmp_path / "g.csv"
    path.write_text("a:HYBRID_BITWISE;4,x:NUM\n" + "".join(f"{u},{float(v)!r}\n" for u, v in zip(a, x)))
    tables = {}
    rows_in_slot = rows if one_slot else -(-rows // SLOTS)
    for kind, parts in PARTS.items():
        for ct, condition in CONDITIONS.items():
            if kind == "count" and ct is None:
                continue
            parts_here = tuple(p for p in parts if ct is not None or p != "count")
            least = max(part_levels(p, ct) for p in parts_here)
            for depth in (least, least + 1):
                if depth not in tables:
                    tables[depth] = ulv.Table(total_contexts(depth), str(path), one_slot)
                table = tables[depth]
                case = (kind, ct, depth)
                value = None if ct is None else condition[0]
                kept = x if ct is None else x[condition[1](a, value)]
                failing = [p for p in parts_here if not part_holds(p, rows_in_slot, depth - part_levels(p, ct))]
                if not failing:
                    expected = clear_total(kind, kept)
                    assert run_query(table, kind, ct, value) == pytest.approx(expected, rel=1e-6, abs=1e-4), case
                    continue
                with pytest.raises(ValueError, match="lands at chain index 0") as refused:
                    run_query(table, kind, ct, value)
                # Each remedy named holds the totals: a level more; for a count more integer bits; the partial totals.
                text = str(refused.value)
                assert f"multiplication depth {least + 1} or more" in text, case
                assert ("integer_part_precision" in text) == (failing == ["count"]), case
                assert ("one_slot_res False" in text) == (
                    one_slot and all(part_holds(p, -(-rows // SLOTS), 0) for p in failing)), case


# A query of several totals (an average, a standard deviation) names the remedy that holds all of them. It had named
# the first wrapping total's: a standard deviation of 100 rows folded at depth 3 named depth 5, which still refused the
# sum of squares, and a whole column's at depth 0 named depth 1 and one_slot_res False, which both failed. A context
# too shallow for a total is refused before any work too, naming the depth (the product past chain index 0 had
# refused it after the indicators' work, naming no remedy).
@pytest.mark.parametrize("kind, ct", [("std", None), ("std", ulv.ComparisonType.IS_EQUAL),
                                      ("average", ulv.ComparisonType.IS_GREATER)])
@pytest.mark.parametrize("one_slot", [True, False])
def test_a_query_of_several_totals_names_what_holds_them_all(tmp_path, total_contexts, kind, ct, one_slot):
    rows = 100
    rng = np.random.default_rng(rows)
    a = np.where(rng.uniform(size=rows) < 0.9, 3, rng.integers(-7, 7, rows))
    x = rng.uniform(-1, 1, rows) * (2 ** INT_BITS - 1e-3)
    path = tmp_path / "m.csv"
    path.write_text("a:HYBRID_BITWISE;4,x:NUM\n" + "".join(f"{u},{float(v)!r}\n" for u, v in zip(a, x)))
    parts = tuple(p for p in PARTS[kind] if ct is not None or p != "count")
    value, keep = (None, None) if ct is None else CONDITIONS[ct]
    kept = x if ct is None else x[keep(a, value)]

    def least_depth(rows_in_slot):
        return max(part_levels(p, ct) + next(e for e in range(64) if part_holds(p, rows_in_slot, e)) for p in parts)

    in_slot = rows if one_slot else 1  # the rows fill one batch
    needed = least_depth(in_slot)
    for depth in range(needed + 1):
        table = ulv.Table(total_contexts(depth), str(path), one_slot)
        ends = {p: depth - part_levels(p, ct) for p in parts}
        if depth == needed:
            assert run_query(table, kind, ct, value) == pytest.approx(clear_total(kind, kept), rel=1e-6, abs=1e-4)
        else:
            # A total wraps, or the context is too shallow for one: refused before any work.
            wraps = any(e >= 0 and not part_holds(p, in_slot, e) for p, e in ends.items())
            expected = "lands at chain index 0" if wraps else "above chain index 0"
            with pytest.raises(ValueError, match=expected) as refused:
                run_query(table, kind, ct, value)
            text = str(refused.value)
            assert f"multiplication depth {needed} or more" in text, (depth, text)
            assert ("one_slot_res False" in text) == (
                one_slot and all(e >= 0 and part_holds(p, 1, e) for p, e in ends.items())), (depth, text)


@pytest.mark.parametrize("frac_bits, named", [(40, True), (54, False)])
def test_integer_bits_are_named_only_where_a_prime_holds_them(tmp_path, frac_bits, named):
    """A count of 100 rows folded at chain index 0 of 6 integer bits needs 7: 40 + 7 bits fit the first prime, while
    54 + 7 pass what a prime holds (60 with the sign's bit), and that remedy had been named all the same."""
    path = tmp_path / "c.csv"
    path.write_text("a:HYBRID_BITWISE;4,x:NUM\n" + "3,1\n" * 100)
    depth = INDICATOR_LEVELS[ulv.ComparisonType.IS_EQUAL] + 1
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(SLOTS, depth, frac_bits, INT_BITS))
    table = ulv.Table(he, str(path), True)
    with pytest.raises(ValueError, match="lands at chain index 0") as refused:
        table.count_query("a", table.create_compare_value(3, "a"), ulv.ComparisonType.IS_EQUAL)
    text = str(refused.value)
    assert f"multiplication depth {depth + 1} or more" in text and "one_slot_res False" in text
    assert ("a context of 7 integer bits (integer_part_precision) or more" in text) == named
    if named:
        wider = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(SLOTS, depth, frac_bits, 7))
        table = ulv.Table(wider, str(path), True)
        count = table.count_query("a", table.create_compare_value(3, "a"), ulv.ComparisonType.IS_EQUAL)
        assert table.post_process_count_query(count) == 100


def test_post_processing_refuses_a_count_outside_the_rows(he, table, tmp_path):
    """A Field that is no count of the table's rows: a sum, or another table's count. The text names no value."""
    bigger = table.count_query("age", table.create_compare_value(45, "age"), ulv.ComparisonType.IS_SMALLER_EQUAL)
    path = tmp_path / "small.csv"
    path.write_text("age:HYBRID_BITWISE;8,salary:NUM\n45,1\n46,2\n")
    small = ulv.Table(he, str(path))
    message = re.escape("The decrypted count is outside [0, 2], the rows of this table: the Field is no count of its "
                        "rows.")
    for field in (bigger, table.sum_query("salary")):
        with pytest.raises(ValueError, match=f"^{message}$"):
            small.post_process_count_query(field)
    assert table.post_process_count_query(bigger) == sum(a <= 45 for a in AGES)


def test_table_integers_refuse_booleans(table):
    """Row counts, bit lengths and positions take integers only, as record linkage does: True had been read as 1."""
    total, rows = table.average_query("salary")
    sums, _ = table.standard_deviation_query("salary")
    for call in (lambda: table.create_compare_value(True, "age"), lambda: table.create_compare_value(5, True),
                 lambda: table.create_compare_value(np.bool_(True), 8), lambda: table.get_cell_content("salary", True),
                 lambda: table.post_process_average_query((total, True)),
                 lambda: table.post_process_std_dev_query((sums, np.bool_(True))),
                 lambda: table.post_process_average_query((total, 11.0))):
        with pytest.raises(TypeError):
            call()
    # numpy integers stay integers.
    assert table.post_process_average_query((total, np.int64(rows))) == pytest.approx(np.mean(SALARIES), abs=1e-3)
    assert len(table.get_cell_content("salary", np.int32(1))) == 1
    count = table.count_query("age", table.create_compare_value(np.int16(45), np.int64(8)), ulv.ComparisonType.IS_EQUAL)
    assert table.post_process_count_query(count) == AGES.count(45)


# Sums act on numbers, conditions on bits. A HYBRID_BITWISE column holds one ciphertext per bit: its sum on a table of
# one batch had been the sum of its lowest bits (here the count of odd ages, 2 for 23, 45, 31), returned as success,
# and an untyped "We currently do not support bitwise addition" on more batches.
GREATER = ulv.ComparisonType.IS_GREATER
ADDING_UP = {
    "sum": lambda t, col, cond: t.post_process_sum_query(t.sum_query(col, *cond)),
    "sum of squares": lambda t, col, cond: t.post_process_sum_squares_query(t.sum_squares_query(col, *cond)),
    "average": lambda t, col, cond: t.post_process_average_query(t.average_query(col, *cond)),
    "standard deviation": lambda t, col, cond: t.post_process_std_dev_query(t.standard_deviation_query(col, *cond)),
}


@pytest.mark.parametrize("rows", [3, len(AGES)], ids=["one-batch", "two-batches"])
@pytest.mark.parametrize("one_slot", [False, True])
def test_bitwise_columns_are_compared_not_added_up(he, tmp_path, rows, one_slot):
    path = tmp_path / "t.csv"
    path.write_text("age:HYBRID_BITWISE;8,salary:NUM\n" + "".join(f"{a},{s}\n" for a, s in zip(AGES[:rows], SALARIES)))
    table = ulv.Table(he, str(path), one_slot)
    cv = table.create_compare_value(30, "age")
    for cond in ((), ("age", cv, GREATER)):
        for kind, run in ADDING_UP.items():
            # The whole-column average adds the column up with the sum query.
            query = "sum" if kind == "average" and not cond else kind
            message = (f'Table {query} query: the column "age" holds HYBRID_BITWISE values (one ciphertext per bit), '
                       "which a query compares but does not add up. Add the values as a NUM column too (name:NUM in "
                       "the CSV header) and run the query on that.")
            with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
                run(table, "age", cond)
        kept = [s for a, s in zip(AGES[:rows], SALARIES) if not cond or a > 30]
        assert ADDING_UP["sum"](table, "salary", cond) == pytest.approx(sum(kept), abs=1e-6)
    # A condition on a NUM column, or with a compare value that holds no bits, had failed an internal assertion.
    number = table.create_compare_value(0, 1)
    for call in (lambda: table.count_query("salary", number, GREATER),
                 lambda: table.sum_query("salary", "salary", number, ulv.ComparisonType.IS_EQUAL),
                 lambda: table.create_indicators_for_col("salary", number, GREATER)):
        message = ('The column "salary" holds NUM values: a condition reads a HYBRID_BITWISE column '
                   "(name:HYBRID_BITWISE;bits in the CSV header).")
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            call()
    for not_bits in (table.sum_query("salary"), ulv.Field(he)):
        with pytest.raises(ValueError, match="^The compare value is no HYBRID_BITWISE Field: make it with "
                                             'create_compare_value on the column "age".$'):
            table.count_query("age", not_bits, GREATER)


def test_an_average_of_no_rows_is_not_a_number(table):
    """No row meets the condition: the sum's noise over a count of 0 had given an infinity of either sign."""
    nobody = table.create_compare_value(99, "age")
    eq = ulv.ComparisonType.IS_EQUAL
    assert table.post_process_count_query(table.count_query("age", nobody, eq)) == 0
    assert math.isnan(table.post_process_average_query(table.average_query("salary", "age", nobody, eq)))
    assert math.isnan(table.post_process_std_dev_query(table.standard_deviation_query("salary", "age", nobody, eq)))
    # The whole-column forms divide by the row count given with the Field: no table has fewer than one row.
    total, rows = table.average_query("salary")
    sums, _ = table.standard_deviation_query("salary")
    for n in (0, -3):
        for call in (lambda: table.post_process_average_query((total, n)),
                     lambda: table.post_process_std_dev_query((sums, n))):
            with pytest.raises(ValueError, match=f"^The row count is {n}: a whole-column query's result pairs"):
                call()
    assert table.post_process_average_query((total, rows)) == pytest.approx(np.mean(SALARIES), abs=1e-6)


# The totals' rule reads every NUM cell as within the declared range, |x| < 2^I: the reader refuses a cell past it
# before encrypting anything. 5000.5 at 10 integer bits had been encrypted, and a sum landing at chain index 0 wrapped.
@pytest.mark.parametrize("cell, needed", [
    (1023.999, None), (-1023.999, None), (0.001, None), (1024, 11), (-1024, 11), (5000.5, 13), (-1e6, 20)])
def test_num_cells_past_the_declared_range_are_refused(tmp_path, cell, needed):
    path = tmp_path / "r.csv"
    path.write_text(f"a:HYBRID_BITWISE;4,x:NUM\n1,2.5\n2,{cell}\n")
    he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(SLOTS, 1, FRAC_BITS, 10))
    if needed is None:
        table = ulv.Table(he, str(path))
        assert table.post_process_sum_query(table.sum_query("x")) == pytest.approx(2.5 + cell, abs=1e-6)
        return
    message = (f'CSV line 3, column "x": "{cell}" is outside the range the context holds, |x| < 2^10, within which '
               f"the queries keep their totals. Encrypt the table on a context of {needed} integer bits "
               "(integer_part_precision) or more, or rescale the column")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        ulv.Table(he, str(path))
    # The simulating back end holds any value.
    mock = ulv.MockupContext()
    mock.init(ulv.HeConfigRequirement.insecure(8, 20, 40, 10))
    table = ulv.Table(mock, str(path))
    assert table.post_process_sum_query(table.sum_query("x")) == pytest.approx(2.5 + cell, rel=1e-9)


def test_the_server_decides_from_public_facts_alone(tmp_path, total_contexts):
    """Two tables of one shape, one of zeros and one at the declared range's ends and every bit set: every query is
    accepted or refused alike, with the same text, and their saved forms have one length."""
    rows = 100
    shapes = {"zeros": (np.zeros(rows, int), np.zeros(rows)),
              "ends": (np.full(rows, -1), np.where(np.arange(rows) % 2, 1, -1) * (2 ** INT_BITS - 1e-3))}
    depth = INDICATOR_LEVELS[ulv.ComparisonType.IS_EQUAL] + 1  # counts and sums at chain index 0, squares past it
    outcomes = {}
    for name, (a, x) in shapes.items():
        path = tmp_path / f"{name}.csv"
        path.write_text("a:HYBRID_BITWISE;4,x:NUM\n" + "".join(f"{u},{float(v)!r}\n" for u, v in zip(a, x)))
        seen = []
        for one_slot in (True, False):
            table = ulv.Table(total_contexts(depth), str(path), one_slot)
            seen.append(len(table.save_to_buffer()))
            for kind in PARTS:
                for ct in (None, ulv.ComparisonType.IS_EQUAL, ulv.ComparisonType.IS_GREATER):
                    if kind == "count" and ct is None:
                        continue
                    try:
                        run_query(table, kind, ct, 0)
                        seen.append((kind, ct, "answered"))
                    except ValueError as e:
                        seen.append((kind, ct, str(e)))
        outcomes[name] = seen
    assert outcomes["zeros"] == outcomes["ends"]
    assert sum(isinstance(o, tuple) and o[2] == "answered" for o in outcomes["ends"]) > 4
    assert sum(isinstance(o, tuple) and o[2] != "answered" for o in outcomes["ends"]) > 4
