"""Every CSV reader takes a file as spreadsheets and other systems write it: CR LF line ends (CSV's own, and
Windows'), a UTF-8 byte-order mark, no newline after the last line, a blank line at the end."""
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
