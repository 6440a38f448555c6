"""Two-party record linkage between two managers in one Python process."""
import gc

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

RECORDS_A = "Robert,Smith,Springfield\nAlice,Jones,Shelbyville\nCarolyn,Whitaker,Ogdenville\nDan,Brown,Capital City\n"
RECORDS_B = "Bob,Smith,Springfield\nAlice,Jones,Shelbyville\nKarolyn,Whittaker,Ogdenville\nZed,Zulu,Nowhere\n"


def make_config(bands=16, size=2):
    c = ulv.RecordLinkageConfig()
    c.set_records_fields(["first", "last", "city"], "first")
    c.set_num_bands_and_size_bands(bands, size)
    return c


@pytest.fixture
def parties(tmp_path):
    config = make_config()
    res = []
    for name, text in (("a", RECORDS_A), ("b", RECORDS_B)):
        path = tmp_path / f"{name}.csv"
        path.write_text(text)
        m = ulv.RecordLinkageManager(config)
        m.init_records_from_file(str(path))
        res.append(m)
    return config, res[0], res[1]


def run_phase(x, y, encrypt, match):
    px = ulv.RecordLinkagePackage(getattr(x, encrypt)())
    py = getattr(y, encrypt)()
    x.apply_secret_key_to_records(py)
    y.apply_secret_key_to_records(px)
    getattr(x, match)(px, py)
    getattr(y, match)(py, px)


def run_iteration(x, y, rule):
    x.set_current_rule(rule)
    y.set_current_rule(rule)
    run_phase(x, y, "encrypt_fields_for_equal_rule", "match_records_by_equal_rule")
    run_phase(x, y, "encrypt_fields_for_similar_rule", "match_records_by_similar_rule")
    assert x.get_next_expected_function_name() == "setCurrentRule"


def test_equal_then_similar_rule_end_to_end(parties, capfd):
    config, a, b = parties
    assert a.get_num_of_records() == b.get_num_of_records() == 4
    equal = ulv.RecordLinkageRule(config)
    for f in ("first", "last", "city"):
        equal.set_field(f, ulv.RL_RULE_EQUAL)
    run_iteration(a, b, equal)
    assert a.get_num_matched_records() == (1, 0)
    similar = ulv.RecordLinkageRule(config)
    similar.set_field("first", ulv.RL_RULE_SIMILAR, 1, 3)
    similar.set_field("last", ulv.RL_RULE_SIMILAR, 1, 3)
    run_iteration(a, b, similar)
    matched = a.get_num_matched_records()
    assert isinstance(matched, tuple) and all(isinstance(v, int) for v in matched)
    assert matched[0] >= 2 and b.get_num_matched_records()[0] == matched[0]
    capfd.readouterr()
    assert a.report_matched_records() == matched
    assert capfd.readouterr().out
    assert a.report_matched_records_along_with_other_side_records(b, True)[0] >= matched[0]


def test_a_byte_order_mark_before_the_records_is_dropped(tmp_path):
    """A spreadsheet's CSV starts with a UTF-8 byte-order mark: the first record's first field kept it, and of
    three records both parties hold, the equal rule matched two, as success."""
    config = make_config()
    text = "Alice,Jones,Shelbyville\nDan,Brown,Capital City\nZed,Zulu,Nowhere\n"
    managers = []
    for name, head in (("a", b"\xef\xbb\xbf"), ("b", b"")):
        path = tmp_path / f"{name}.csv"
        path.write_bytes(head + text.encode())
        m = ulv.RecordLinkageManager(config)
        m.init_records_from_file(str(path))
        managers.append(m)
    equal = ulv.RecordLinkageRule(config)
    for f in ("first", "last", "city"):
        equal.set_field(f, ulv.RL_RULE_EQUAL)
    run_iteration(*managers, equal)
    assert managers[0].get_num_matched_records()[0] == managers[1].get_num_matched_records()[0] == 3


def test_a_refused_records_file_leaves_no_records(tmp_path):
    """A file refused at its second row kept the first, so that every later read was refused as "already
    initialized"."""
    m = ulv.RecordLinkageManager(make_config())
    bad, good = tmp_path / "bad.csv", tmp_path / "good.csv"
    bad.write_bytes(b"Alice,Jones,Shelbyville\nDan,Brown\n")
    good.write_bytes(b"\xef\xbb\xbfAlice,Jones,Shelbyville\r\nDan,Brown,Capital City\r\n")
    with pytest.raises(RuntimeError, match="Number of columns in the row"):
        m.init_records_from_file(str(bad))
    assert m.get_num_of_records() == 0
    m.init_records_from_file(str(good))
    assert m.get_num_of_records() == 2


def test_config_fields_and_defaults():
    c = ulv.RecordLinkageConfig()
    assert (c.get_num_bands(), c.get_size_bands(), c.is_fully_initialized()) == (-1, -1, False)
    assert c.get_verbosity() == ulv.VERBOSITY_NONE
    assert repr(c).startswith("RecordLinkageConfig")
    c.set_records_fields([1, 2], "1")
    assert c.get_fields_names() == ["1", "2"] and c.get_name_field_name() == "1"
    c.set_num_bands_and_size_bands(4, 2)
    assert c.is_fully_initialized()
    copy = ulv.RecordLinkageConfig(c)
    assert copy.get_fields_names() == ["1", "2"]
    with pytest.raises(TypeError):
        c.set_records_fields(("a",), "a")
    with pytest.raises(RuntimeError, match="fieldsNames is empty."):
        c.set_records_fields([], "a")
    with pytest.raises(RuntimeError, match="titleOfNameField doesn't appear in fieldsNames."):
        c.set_records_fields(["a"], "b")


def test_rule_fields():
    rule = ulv.RecordLinkageRule(make_config())
    rule.set_field("first", ulv.RL_RULE_SIMILAR)
    rule.set_field("last", ulv.RecordLinkageRuleType.RL_RULE_EQUAL)
    assert (rule.get_field_shingles_weight("first"), rule.get_field_shingles_size("first")) == (1, 5)
    assert rule.get_field_shingles_weight("last") == -1
    assert rule.get_field_rule_type("first") == ulv.RecordLinkageRuleType(1)
    assert int(ulv.RL_RULE_NONE) == 2
    assert repr(ulv.RecordLinkageRule(rule)) == repr(rule)
    with pytest.raises(RuntimeError, match="given field does not appear"):
        rule.get_field_shingles_weight("zip")
    with pytest.raises(ValueError, match="^shingles_weight is 10: the weight must be between 1 and 9"):
        rule.set_field("city", ulv.RL_RULE_SIMILAR, 10)
    with pytest.raises(TypeError):
        ulv.RecordLinkageRule(None)


@pytest.mark.parametrize("bands, size, message", [
    (-7, 2, "^num_bands is -7: MinHash needs at least one band"),
    (0, 2, "^num_bands is 0: "),
    (4, 0, "^size_bands is 0: a band holds at least one hash"),
    (4, -1, "^size_bands is -1: "),
    (4097, 1, r"^num_bands times size_bands is 4097 \(4097 x 1\): at most 4096 MinHash functions"),
    (65, 64, r"^num_bands times size_bands is 4160 "),
    # Past 32 bits, where the product had wrapped to 0 and failed an assertion at encryption.
    (65536, 65536, r"^num_bands times size_bands is 4294967296 "),
    (2**31 - 1, 2, r"^num_bands times size_bands is 4294967294 "),
    (40000, 40000, r"^num_bands times size_bands is 1600000000 "),
])
def test_band_counts_outside_their_range_are_refused_at_the_setter(bands, size, message):
    c = make_config(4, 2)
    with pytest.raises(ValueError, match=message):
        c.set_num_bands_and_size_bands(bands, size)
    assert (c.get_num_bands(), c.get_size_bands(), c.is_fully_initialized()) == (4, 2, True)
    c.set_num_bands_and_size_bands(64, 64)
    assert (c.get_num_bands(), c.get_size_bands()) == (64, 64)


@pytest.mark.parametrize("weight, size, message", [
    (1, 1, "^shingles_size is 1: a shingle holds at least 2 characters"),
    (1, 0, "^shingles_size is 0: "),
    (1, -7, "^shingles_size is -7: "),
    (0, 3, "^shingles_weight is 0: the weight must be between 1 and 9"),
])
def test_similar_rule_settings_are_refused_at_the_setter_and_change_nothing(weight, size, message):
    rule = ulv.RecordLinkageRule(make_config())
    rule.set_field("first", ulv.RL_RULE_SIMILAR, 2, 3)
    with pytest.raises(ValueError, match=message):
        rule.set_field("first", ulv.RL_RULE_SIMILAR, weight, size)
    assert (rule.get_field_shingles_weight("first"), rule.get_field_shingles_size("first")) == (2, 3)
    # The shingle settings do not apply to an equal rule.
    rule.set_field("first", ulv.RL_RULE_EQUAL, weight, size)
    assert rule.get_field_rule_type("first") == ulv.RL_RULE_EQUAL


@pytest.mark.parametrize("value", [True, False, 2.0, np.float64(3), "2"])
def test_integer_settings_take_integers_only(tmp_path, value):
    """set_field(..., shingles_weight=True) took True as 1; a float was truncated. Every count and size of record
    linkage takes integers (numpy's included) and refuses anything else with TypeError, changing nothing."""
    rule = ulv.RecordLinkageRule(make_config())
    rule.set_field("first", ulv.RL_RULE_SIMILAR, 2, 3)
    config = make_config(4, 2)
    path = tmp_path / "a.csv"
    path.write_text(RECORDS_A)
    m = ulv.RecordLinkageManager(make_config())
    for call in (lambda: rule.set_field("first", ulv.RL_RULE_SIMILAR, shingles_weight=value),
                 lambda: rule.set_field("first", ulv.RL_RULE_SIMILAR, 2, value),
                 lambda: config.set_num_bands_and_size_bands(value, 2),
                 lambda: config.set_num_bands_and_size_bands(4, value),
                 lambda: m.init_records_from_file(str(path), value)):
        with pytest.raises(TypeError):
            call()
    assert (rule.get_field_shingles_weight("first"), rule.get_field_shingles_size("first")) == (2, 3)
    assert (config.get_num_bands(), config.get_size_bands()) == (4, 2)
    assert m.get_num_of_records() == 0
    # Integers of numpy's kinds are integers.
    rule.set_field("first", ulv.RL_RULE_SIMILAR, np.int64(4), np.int32(6))
    config.set_num_bands_and_size_bands(np.int16(8), 3)
    m.init_records_from_file(str(path), np.int64(2))
    assert (rule.get_field_shingles_weight("first"), rule.get_field_shingles_size("first")) == (4, 6)
    assert (config.get_num_bands(), config.get_size_bands(), m.get_num_of_records()) == (8, 3, 2)


@pytest.mark.parametrize("count", [0, -7, -2])
def test_a_record_count_below_one_other_than_all_is_refused_before_reading(tmp_path, count):
    path = tmp_path / "a.csv"
    path.write_text(RECORDS_A)
    m = ulv.RecordLinkageManager(make_config())
    with pytest.raises(ValueError, match=f"^num_of_samples_to_take is {count}: read at least one record, or -1"):
        m.init_records_from_file(str(path), count)
    assert m.get_num_of_records() == 0
    m.init_records_from_file(str(path), 3)
    assert m.get_num_of_records() == 3


def test_protocol_order_and_errors(parties, tmp_path):
    config, a, b = parties
    assert a.get_next_expected_function_name() == "setCurrentRule"
    with pytest.raises(RuntimeError, match="encryptFieldsForEqualRule - function called when not expected.*setCurrentRule$"):
        a.encrypt_fields_for_equal_rule()
    assert a.get_next_expected_function_name() == "setCurrentRule"
    with pytest.raises(RuntimeError, match="Preprocessor was already initialized"):
        a.init_records_from_file(str(tmp_path / "a.csv"))
    fresh = ulv.RecordLinkageManager(config)
    with pytest.raises(FileNotFoundError, match="Failed to open file"):
        fresh.init_records_from_file(str(tmp_path / "missing.csv"))
    with pytest.raises(RuntimeError, match="not fully initialized"):
        ulv.RecordLinkageManager(ulv.RecordLinkageConfig())
    with pytest.raises(TypeError):
        ulv.RecordLinkagePackage()


def test_package_copy_is_independent(parties):
    config, a, b = parties
    rule = ulv.RecordLinkageRule(config)
    rule.set_field("last", ulv.RL_RULE_EQUAL)
    a.set_current_rule(rule)
    b.set_current_rule(rule)
    p = a.encrypt_fields_for_equal_rule()
    copy = ulv.RecordLinkagePackage(p)
    before = repr(copy)
    assert before == repr(p)
    b.encrypt_fields_for_equal_rule()
    b.apply_secret_key_to_records(p)
    assert repr(copy) == before


def test_manager_keeps_its_config_alive(tmp_path):
    path = tmp_path / "a.csv"
    path.write_text(RECORDS_A)
    config = make_config()
    m = ulv.RecordLinkageManager(config)
    del config
    gc.collect()
    m.init_records_from_file(str(path), 2)
    assert m.get_num_of_records() == 2
