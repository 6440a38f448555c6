"""Every CSV reader takes a file as spreadsheets and other systems write it: CR LF line ends (CSV's own, and
Windows'), a lone CR (classic Mac), CR CR LF (CR LF written through a text-mode stream on Windows), a UTF-8
byte-order mark, no newline after the last line, blank lines at the end or between records, and quoted cells with
doubled quotes and line breaks inside them (as Python's csv module and spreadsheets write them)."""
import csv
import io
import re

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

BOM = b"\xef\xbb\xbf"

FORMS = {
    "lf": lambda lines: "\n".join(lines).encode() + b"\n",
    "crlf": lambda lines: "\r\n".join(lines).encode() + b"\r\n",
    "crlf-bom": lambda lines: BOM + "\r\n".join(lines).encode() + b"\r\n",
    "crlf-no-final-newline": lambda lines: "\r\n".join(lines).encode(),
    "crlf-bom-no-final-newline": lambda lines: BOM + "\r\n".join(lines).encode(),
    "crlf-blank-line-at-end": lambda lines: "\r\n".join(lines).encode() + b"\r\n\r\n",
    "lone-cr": lambda lines: "\r".join(lines).encode() + b"\r",
    "cr-cr-lf": lambda lines: "\r\r\n".join(lines).encode() + b"\r\r\n",
    # Records after a blank line were dropped unseen by the record-linkage and transaction readers.
    "blank-middle-lines": lambda lines: "\n".join(lines[:2] + ["", " \t"] + lines[2:]).encode() + b"\n",
    "quoted-cells": lambda lines: "".join('"' + '","'.join(line.split(",")) + '"\r\n' for line in lines).encode(),
}

PEOPLE = ["Carolyn,Whitaker,1975-03-04,Ogdenville", "Dan,Brown,1980-11-30,Capital City",
          "Alice,Jones,1969-07-21,Shelbyville"]


def equal_rule_matches(tmp_path, fields, texts):
    """Both parties' matched-record counts under the equal rule on every field, each party's file given as bytes."""
    config = ulv.RecordLinkageConfig()
    config.set_records_fields(fields, fields[0])
    config.set_num_bands_and_size_bands(16, 2)
    managers = []
    for name, text in zip("ab", texts):
        path = tmp_path / f"{name}.csv"
        path.write_bytes(text)
        m = ulv.RecordLinkageManager(config)
        m.init_records_from_file(str(path))
        managers.append(m)
    rule = ulv.RecordLinkageRule(config)
    for f in fields:
        rule.set_field(f, ulv.RL_RULE_EQUAL)
    a, b = managers
    a.set_current_rule(rule)
    b.set_current_rule(rule)
    pa = ulv.RecordLinkagePackage(a.encrypt_fields_for_equal_rule())
    pb = b.encrypt_fields_for_equal_rule()
    a.apply_secret_key_to_records(pb)
    b.apply_secret_key_to_records(pa)
    a.match_records_by_equal_rule(pa, pb)
    b.match_records_by_equal_rule(pb, pa)
    return a.get_num_matched_records(), b.get_num_matched_records()


def read_record_linkage(tmp_path, form):
    """The equal rule on every field matched 0 of 3 people when one side's file ended its lines with CR LF (1 of 3
    without a final newline): the CR stayed in the last field."""
    fields = ["first", "last", "birth", "city"]
    assert equal_rule_matches(tmp_path, fields, (form(PEOPLE), FORMS["lf"](PEOPLE))) == ((3, 0), (3, 0))


AGES, SALARIES, CODES = [23, 45, 31, 45], [10.5, 20.0, 15.25, 7.0], [3, 0, 7, 5]


def read_table(tmp_path, form):
    """A CR after the last header cell made its type "NUM\\r" ("Unsupported column format"), and after the last
    cell of a row "30\\r", which no bitwise column took ("not a 32-bit integer"): unseen either way."""
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(8, 20, 40, 10))
    for header, row in (("age:HYBRID_BITWISE;8,salary:NUM", "{a},{s}"),
                        ("salary:NUM,age:HYBRID_BITWISE;8,code:HYBRID_BITWISE;4", "{s},{a},{c}")):
        path = tmp_path / "table.csv"
        path.write_bytes(form([header] + [row.format(a=a, s=s, c=c) for a, s, c in zip(AGES, SALARIES, CODES)]))
        table = ulv.Table(he, str(path))
        assert table.get_num_of_rows() == len(AGES)
        assert table.post_process_sum_query(table.sum_query("salary")) == pytest.approx(sum(SALARIES), abs=1e-3)
        for column, values in (("age", AGES), ("code", CODES))[:header.count("HYBRID")]:
            cv = table.create_compare_value(values[2], column)
            count = table.post_process_count_query(table.count_query(column, cv, ulv.ComparisonType.IS_EQUAL))
            assert count == values.count(values[2])


ROWS = [[1.5, -2.0, 3.0], [0.25, 4.0, -1.0]]


def read_analysis_data(tmp_path, form):
    path = tmp_path / "data.csv"
    path.write_bytes(form(["a,b,c"] + [",".join(map(str, r)) for r in ROWS]))
    assert ulv.AnalysisDataPlain(str(path)).get_column_names() == ["a", "b", "c"]


def read_kmeans_centroids(tmp_path, form):
    path = tmp_path / "centroids.csv"
    path.write_bytes(form([",".join(map(str, r)) for r in ROWS]))
    model = ulv.KMeansPlain()
    model.init_from_files(ulv.PlainModelHyperParams(), [str(path)])
    samples = np.array([[1.0, -1.0, 2.0], [0.0, 3.0, 0.0]])
    nearest = ((samples[:, None, :] - np.array(ROWS)[None]) ** 2).sum(axis=2).argmin(axis=1)
    assert model.predict([samples])[0].ravel().tolist() == nearest.tolist()


def read_aml_transactions(tmp_path, form):
    path = tmp_path / "transactions.csv"
    path.write_bytes(form(["0,1,30", "1,2,45", "2,0,7"]))
    hp = ulv.PlainModelHyperParams()
    hp.num_accounts = 3
    model = ulv.AmlPlain()
    model.init_from_files(hp, [str(path)])
    listed = re.findall(r"^(\d+)\t\t(\d+)\t\t(\d+)$", model.to_string(), re.MULTILINE)
    assert sorted(listed) == [("0", "1", "30"), ("1", "2", "45"), ("2", "0", "7")]


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
@pytest.mark.parametrize("read", [read_record_linkage, read_table, read_analysis_data, read_kmeans_centroids,
                                  read_aml_transactions])
def test_every_csv_reader_takes_every_line_end(tmp_path, read, form):
    read(tmp_path, form)


def test_equal_rule_keeps_field_boundaries(tmp_path):
    """The equal rule compared the fields run together: ("Ann", "aLee") and ("Anna", "Lee") were one key."""
    texts = (b"Ann,aLee\nBob,Stone\n", b"Anna,Lee\nBob,Stone\n")
    assert equal_rule_matches(tmp_path, ["first", "last"], texts) == ((1, 0), (1, 0))


def csv_bytes(records, quoting, lineterminator):
    out = io.StringIO()
    csv.writer(out, quoting=quoting, lineterminator=lineterminator).writerows(records)
    return out.getvalue().encode()


@pytest.mark.parametrize("quoting", [csv.QUOTE_ALL, csv.QUOTE_MINIMAL], ids=["quote-all", "quote-minimal"])
def test_record_linkage_reads_what_the_csv_module_writes(tmp_path, quoting):
    """Quotes written doubled inside a quoted value ended it at the first of them: "Robert ""Bob"" Smith" and
    "Robert ""Rob"" Jones" both read "Robert " and matched under the equal rule. A quoted line break split a record
    (the second half becoming a record of its own); an empty last value was refused; a quoted and a plain form of
    one value differed; backslashes were dropped."""
    a = [["Robert \"Bob\" Smith", "12 Main St\r\nSpringfield, IL", ""],
         ["Ann Lee", "1 Elm Rd", "C:\\data"],
         ["Dan \"D\" Brown", "9 Oak Rd\nSpringfield, IL", "x"]]
    b = [["Robert \"Rob\" Jones", "12 Main St\r\nSpringfield, IL", ""],
         ["Ann Lee", "1 Elm Rd", "C:\\data"],
         ["Eve Stone", "5 Pine Ave\r\nSpringfield, IL", "x"],
         ["Dan \"D\" Brown", "9 Oak Rd\nSpringfield, IL", "x"]]
    texts = (csv_bytes(a, quoting, "\r\n"), csv_bytes(b, csv.QUOTE_MINIMAL, "\n"))
    # Ann Lee and Dan Brown are in both files; nobody else is.
    assert equal_rule_matches(tmp_path, ["name", "address", "note"], texts) == ((2, 0), (2, 0))


def test_record_linkage_empty_last_value_and_blank_lines(tmp_path):
    """An empty last value is a value; blank lines between records hold none, and the records after them are read."""
    texts = (b"Alice,Jones,\r\n\r\nDan,Brown,Capital City\r\n", b'"Alice","Jones",""\n \n"Dan", Brown ,Capital City\n')
    assert equal_rule_matches(tmp_path, ["first", "last", "city"], texts) == ((2, 0), (2, 0))


def test_analysis_data_header_with_quoted_names(tmp_path):
    path = tmp_path / "data.csv"
    path.write_bytes(b'"size ""cm""","a,b","line\r\nbreak", plain \r\n1,2,3,4\r\n\r\n5,6,7,8\r\n')
    data = ulv.AnalysisDataPlain(str(path))
    assert data.get_column_names() == ['size "cm"', "a,b", "line\nbreak", "plain"]


def read_with(reader, text, tmp_path):
    path = tmp_path / "file.csv"
    path.write_bytes(text)
    if reader == "aml":
        hp = ulv.PlainModelHyperParams()
        hp.num_accounts = 3
        ulv.AmlPlain().init_from_files(hp, [str(path)])
    elif reader == "table":
        he = ulv.MockupContext()
        he.init(ulv.HeConfigRequirement.insecure(8, 20, 40, 10))
        ulv.Table(he, str(path))
    elif reader == "record-linkage":
        config = ulv.RecordLinkageConfig()
        config.set_records_fields(["first", "last"], "first")
        config.set_num_bands_and_size_bands(4, 2)
        ulv.RecordLinkageManager(config).init_records_from_file(str(path))
    elif reader == "analysis-data":
        ulv.AnalysisDataPlain(str(path))


def test_aml_amounts_with_a_fraction_count_truncated_toward_zero(tmp_path):
    """An amount of 10.9 was refused ("is not a whole number"): an amount counts in whole units, truncated toward
    zero (12.9 as 12, -0.5 as 0), while an account id with a fraction names no account and is refused."""
    path = tmp_path / "transactions.csv"
    path.write_bytes(b"0,2,30\n1,2,10.9\n2,0,12.9\n0,1,-0.5\n1,0,1.29e1\n")
    hp = ulv.PlainModelHyperParams()
    hp.num_accounts = 3
    model = ulv.AmlPlain()
    model.init_from_files(hp, [str(path)])
    listed = re.findall(r"^(\d+)\t\t(\d+)\t\t(\d+)$", model.to_string(), re.MULTILINE)
    assert sorted(listed) == [("0", "1", "0"), ("0", "2", "30"), ("1", "0", "12"), ("1", "2", "10"), ("2", "0", "12")]


def test_model_factory_names_first_the_reasons_of_the_types_that_read_the_files(tmp_path):
    """Through PlainModel.create, the reason of the transactions file was one of seven model types' reasons, after
    six saying only that the file or the settings were not theirs. The types that read its kind (CSV) under the
    settings given now lead, with their reasons; k-means, which does not train, reads none for a trainable model."""
    path = tmp_path / "transactions.csv"
    hp = ulv.PlainModelHyperParams()
    hp.num_accounts, hp.trainable = 3, True
    path.write_bytes(b"0,2,30\n1,2,10.9\n")
    assert isinstance(ulv.PlainModel.create(hp, [str(path)]), ulv.AmlPlain)
    path.write_bytes(b"0,2,30\n3,2,10.9\n")
    aml_reason = ("AmlPlain::readTransactions - invalid transaction data. Source account ID: 3. Destination account "
                  "ID: 2. Amount: 10")
    head = "The provided parameters are not a valid representation of any supported model type. The given files are"
    tail = "\nPrinting each other model type and the reason for which the provided parameters are not valid for it."
    for create in (lambda: ulv.PlainModel.create(hp, [str(path)]),
                   lambda: ulv.PlainModel.create(hp, [path.read_bytes()], ["transactions.csv"])):
        with pytest.raises(RuntimeError) as refused:
            create()
        lead, others = str(refused.value).split(tail)
        assert lead == f"{head} of the kind that AmlPlain reads, which refused them:\n*** AmlPlain ***\n{aml_reason}"
        assert re.findall(r"\*\*\* (\w+) \*\*\*", others) == ["ArimaPlain", "DTreePlain", "KMeansPlain", "XGBoostPlain",
                                                             "NeuralNetPlain", "LogisticRegressionPlain"]
    # Not trainable, the file is of a kind k-means reads too: both lead.
    hp.trainable = False
    path.write_bytes(b"0,2,30\n1,2,x\n")
    with pytest.raises(RuntimeError) as refused:
        ulv.PlainModel.create(hp, [str(path)])
    lead, others = str(refused.value).split(tail)
    assert lead.startswith(f"{head} of the kinds that KMeansPlain and AmlPlain read, which refused them:\n"
                           '*** KMeansPlain ***\nCSV line 2, column 3: "x" is not a number\n*** AmlPlain ***\n')
    # Files no type reads name every type's reason, as before.
    path = tmp_path / "transactions.txt"
    path.write_bytes(b"0,2,30\n")
    with pytest.raises(RuntimeError, match=r"^The provided parameters are not a valid representation of any supported "
                                           r"model type\. Printing each supported model type and the reason"):
        ulv.PlainModel.create(hp, [str(path)])


@pytest.mark.parametrize("reader, text, error, message", [
    # Fractions and values past an int were truncated or cast in silence (0.9 -> 0, 45.7 -> 45, 3e9 as
    # "Amount: -2147483648").
    ("aml", b"0.9,1,30\n", ValueError, r'^CSV line 1, column 1 \(source account ID\): "0.9" is not a whole number$'),
    # An amount counts truncated toward zero: a negative whole part is refused, as a negative amount.
    ("aml", b"0,1,30\n\n1,2,-1.5\n", ValueError, r"invalid transaction data\. Source account ID: 1\. Destination "
     r"account ID: 2\. Amount: -1$"),
    ("aml", b"0,1,2147483648.5\n", ValueError, r'"2147483648.5" is outside the range \[-2147483648, 2147483647\]$'),
    ("aml", b"0,1,3000000000\n", ValueError, r'"3000000000" is outside the range \[-2147483648, 2147483647\]$'),
    ("aml", b"0,1,30\n1,2\n", ValueError, r"Expecting file with 3 columns .* Line 2 has 2\.$"),
    # Header cells are quoted in messages and say the form expected; "8abc" was read as 8, "x" gave "stoi".
    ("table", b"age:num\r\n1\r\n", ValueError, r'^Unsupported column format in the header cell "age:num"; expected '
     r"name:NUM or name:HYBRID_BITWISE;bits, with bits from 1 to 32$"),
    ("table", b"age,salary\n1,2\n", ValueError, r'header cell "age" has no type; expected name:NUM or'),
    ("table", b"age:HYBRID_BITWISE;8abc\n3\n", ValueError, r'header cell "age:HYBRID_BITWISE;8abc"; expected'),
    ("table", b"age:HYBRID_BITWISE;x\n3\n", ValueError, r'header cell "age:HYBRID_BITWISE;x"; expected'),
    ("table", b"a:NUM,b:NUM\n1,2\n\n3\n", RuntimeError, r"^Illegal CSV line 4: expected 2 cells, found 1\.$"),
    # The column-count error named no line.
    ("record-linkage", b"Alice,Jones\n\nDan\n", RuntimeError, r"line 3 has 1 values, while the records have 2 fields"),
    # A quote inside a quoted value not written doubled, or a quote left open, would misread every value after it.
    ("record-linkage", b'"Robert "Bob" Smith",x\n', ValueError, r"^CSV line 1, field 1: text follows the closing quote"),
    ("analysis-data", b'a,b\n1,"2\n3,4\n', ValueError, r"^CSV line 2: a quoted field opened there has no closing quote$"),
])
def test_readers_refuse_what_they_cannot_read_naming_the_line(tmp_path, reader, text, error, message):
    with pytest.raises(error, match=message):
        read_with(reader, text, tmp_path)


@pytest.mark.parametrize("text", [b"age:NUM \n1\n", b"age: NUM\n 1\n", b"age:HYBRID_BITWISE;8\n3 \n",
                                  b"age:HYBRID_BITWISE ; 8\n 3\n", b'" age : HYBRID_BITWISE;8 "\n" 3"\n',
                                  b"age:NUM\n3\n   \n\t\n"])
def test_table_cells_read_alike_with_blanks_around_them(tmp_path, text):
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(8, 20, 40, 10))
    path = tmp_path / "table.csv"
    path.write_bytes(text)
    table = ulv.Table(he, str(path))
    assert table.get_num_of_rows() == 1
    if b"NUM" in text:
        assert table.post_process_sum_query(table.sum_query("age")) == pytest.approx(float(text.split(b"\n")[1]), abs=1e-3)
    else:
        cv = table.create_compare_value(3, "age")
        assert table.post_process_count_query(table.count_query("age", cv, ulv.ComparisonType.IS_EQUAL)) == 1
