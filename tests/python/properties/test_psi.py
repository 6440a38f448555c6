"""Private set intersection: every client obtains exactly the true intersection, whatever the UIDs, their
number, the clients' secret and the session nonce."""
import random
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import assume, example, given, settings
from hypothesis import strategies as st

import _pyulvarix_cppwrappers as ulv

from .conftest import seal_context


def mockup(depth):
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(16, depth, 40, 10))
    return he


MOCKUP = (mockup(12), mockup(20))


def intersect(contexts, uid_sets, secret, nonce, bits, compact, checked=True, misroute=False, data_scale=1.0):
    """Runs the whole protocol, through the documented calls or, when checked is set, with every message's check
    value; returns, per client, the UIDs its final indicator marks and its first compacted rows' first feature
    (the sample's UID) when compact is set. With misroute, each client is first asked to answer its own table,
    under its own id and under another client's, and, on the checked route, handed its indicators under rotated
    ids: it must refuse each, and go on to the true intersection."""
    psi, fl = contexts
    clients = [ulv.KvoPsiManager(psi, fl, i, np.array(u, dtype=np.uint64),
                                 np.array([[uid * data_scale, 1.0] for uid in u], dtype=np.float64), secret, bits,
                                 session_nonce=nonce) for i, u in enumerate(uid_sets)]
    # The check value of each table, given right after it is made.
    tables, table_checks = [], []
    for c in clients:
        tables.append(c.insert_to_hash())
        table_checks.append(c.last_message_check() if checked else None)
    aggregator = ulv.AggregatorPsiManager(psi, fl)
    decoder = ulv.TTEncoder(fl)
    found, rows = [], []
    for s, owner in enumerate(clients):
        ids = [c for c in range(len(clients)) if c != s]
        if misroute:
            for source, match in ((s, "is this client's own id"), (ids[0], "is this client's own")):
                with pytest.raises(ValueError, match=match):
                    owner.generate_indicator_vector(source, tables[s], table_check=table_checks[s])
        vectors, checks = ulv.CTileTensorVector(), [] if checked else None
        for c in ids:
            answer = clients[c].generate_indicator_vector(s, tables[s], table_check=table_checks[s])
            answer_check = clients[c].last_message_check() if checked else None
            vectors.append(aggregator.rearrange_indicator_vector(answer, owner.get_uids_mapping(),
                                                                 indicator_check=answer_check))
            if checked:
                checks.append(aggregator.last_message_check())
        if misroute and checked:
            with pytest.raises(ValueError, match=f"made by client {ids[0]}, but kvos_ids names client {ids[1]}"):
                owner.multiply_indicator_vectors(np.array(ids[1:] + ids[:1], dtype=np.uint8), vectors, checks)
        final = owner.multiply_indicator_vectors(np.array(ids, dtype=np.uint8), vectors, checks=checks)
        marks = decoder.decrypt_decode_double(final)[:, 0]
        assert np.all(np.abs(marks - np.round(marks)) < 1e-3), marks
        found.append([uid for uid, m in zip(uid_sets[s], marks) if m > 0.5])
        if compact:
            compacted = decoder.decrypt_decode_double(owner.compaction(final))[:len(found[-1]), 0]
            rows.append(np.round(compacted / data_scale))
    return found, rows


words = st.tuples(st.integers(0, 2**64 - 1), st.integers(1, 2**64 - 1)).map(lambda w: np.array(w, np.uint64))


@st.composite
def uid_sets(draw, max_uid=255, max_size=40):
    clients = draw(st.integers(3, 4))
    common = draw(st.sets(st.integers(1, max_uid), max_size=max_size // 2))
    sets = []
    for _ in range(clients):
        own = draw(st.sets(st.integers(1, max_uid), max_size=max_size // 2))
        u = sorted(common | own) or [draw(st.integers(1, max_uid))]
        sets.append(draw(st.permutations(u)))
    return sets


@given(uid_sets(), words, words)
@example([[11, 22, 33], [22, 33, 55], [33, 22, 66]], np.array([1, 2], np.uint64), np.array([3, 4], np.uint64))
@example([list(range(1, 101)), list(range(50, 150)), list(range(1, 52)) + list(range(150, 199))],
         np.array([5, 6], np.uint64), np.array([7, 8], np.uint64))
# Every client holds the one UID: on the mockup back end every re-ordered vector is the same bytes, each with
# the check value of its own receiver.
@example([[1], [1], [1]], np.array([0, 2], np.uint64), np.array([1, 1], np.uint64))
def test_every_client_obtains_the_true_intersection(sets, secret, nonce):
    truth = set.intersection(*map(set, sets))
    for checked in (False, True):
        found, _ = intersect(MOCKUP, sets, secret, nonce, 8, compact=False, checked=checked, misroute=True)
        for s, got in enumerate(found):
            assert len(got) == len(set(got))
            assert set(got) == truth, (checked, s, sorted(got), sorted(truth))


@st.composite
def uid_sets_with_doubles(draw):
    """Sets as above, in which each client holds up to half of its UIDs twice, the most it may."""
    sets = []
    for u in draw(uid_sets()):
        doubled = draw(st.lists(st.sampled_from(u), unique=True, max_size=len(u) // 2)) if len(u) > 1 else []
        sets.append(draw(st.permutations(list(u) + doubled)))
    return sets


@given(uid_sets_with_doubles(), words, words)
# Every UID of every client twice: such sets were refused almost every time when each copy took a bin.
@example([list(range(1, 21)) * 2, list(range(5, 25)) * 2, list(range(1, 31)) + list(range(1, 16))],
         np.array([1, 2], np.uint64), np.array([3, 4], np.uint64))
@example([[7, 7], [7], [7, 8, 8]], np.array([1, 2], np.uint64), np.array([3, 4], np.uint64))
def test_uids_held_twice_are_placed_and_both_samples_follow_the_uid(sets, secret, nonce):
    truth = set.intersection(*map(set, sets))
    found, _ = intersect(MOCKUP, sets, secret, nonce, 8, compact=False, checked=True)
    for s, got in enumerate(found):
        assert got == [u for u in sets[s] if u in truth], (s, got, sorted(truth))


@given(uid_sets(), words, words, words)
def test_a_client_of_another_session_refuses_the_table(sets, secret, nonce, other_nonce):
    # Its pads and permutations differ: answering would mark no bin, a wrong intersection returned as success.
    # The checked route refuses it.
    assume(other_nonce.tolist() != nonce.tolist())
    source, other = (ulv.KvoPsiManager(*MOCKUP, i, np.array(sets[i], dtype=np.uint64), np.zeros((len(sets[i]), 1)),
                                       secret, 8, session_nonce=n) for i, n in ((0, nonce), (1, other_nonce)))
    table = source.insert_to_hash()
    with pytest.raises(ValueError, match="another session"):
        other.generate_indicator_vector(0, table, table_check=source.last_message_check())


@settings(max_examples=3)
@given(uid_sets(max_size=4), words, words)
def test_the_intersection_and_its_rows_on_real_encryption(sets, secret, nonce):
    # Three samples at most a client: three indicators take 3 levels, compacting three samples 4 more.
    sets = [sorted(u)[:3] for u in sets]
    truth = set.intersection(*map(set, sets))
    found, rows = intersect((seal_context(512, 7, 40, 10), seal_context(512, 7, 40, 10)), sets, secret, nonce,
                            8, compact=True, checked=True, misroute=True)
    for s, (got, first) in enumerate(zip(found, rows)):
        assert set(got) == truth, (s, got, truth)
        # Sorted UIDs on every client: the compacted rows line up.
        assert first.tolist() == sorted(truth)


def test_compaction_under_automatic_bootstrapping_takes_what_its_rows_end_level_holds():
    # The rows were assumed to end at chain index 0 whenever automatic bootstrapping was on: 3000 (past 2^10) was
    # refused though two samples leave the rows at chain index 17.
    req = ulv.HeConfigRequirement.insecure(512, 21, 40, 10)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    fl = ulv.HeContext.create("SEAL_CKKS", req)
    found, rows = intersect((seal_context(512, 7, 40, 10), fl), [[1, 2, 3], [2, 3]], [11, 12], [13, 14], 8,
                            compact=True, data_scale=1000.0)
    assert [sorted(f) for f in found] == [[2, 3], [2, 3]]
    assert [r.tolist() for r in rows] == [[2, 3], [2, 3]]


def test_a_bootstrappable_context_runs_the_protocol():
    # The example's one context for both roles, made bootstrappable: the answer's flooding noise passed what
    # its wide upper levels' primes take, and every indicator was refused with the engine's message.
    he = seal_context(2048, 22, 40, 10, bootstrappable=True)
    sets = [[5, 6, 9], [5, 7, 9], [1, 5, 9]]
    found, rows = intersect((he, he), sets, [11, 12], [13, 14], 8, compact=True)
    for got, first in zip(found, rows):
        assert sorted(got) == [5, 9]
        assert first.tolist() == [5, 9]


def compaction_limit(fl, final, samples):
    """The README's bound on the data's magnitudes for compaction: the rows end n + 1 chain indexes (2 for one
    sample) below the final indicator's, at e, which holds values below 2^(b - F - 2 + e F) - 1 for b the bits of
    the context's first prime and F its fractional bits (2^(I - 1 + e F) - 1, I integer bits, on contexts made by
    this version). Exact in Python integers."""
    frac = fl.get_he_config_requirement().fractional_part_precision
    first = int(fl.get_modulus_chain()[0]).bit_length()
    end = final.get_chain_index() - (2 if samples == 1 else samples + 1)
    return 2 ** (first - frac - 2 + end * frac) - 1


@settings(max_examples=6)
@given(st.floats(0, 60).map(lambda e: 10.0**e), st.integers(1, 3), st.integers(0, 2), st.booleans())
# Past what the chain index where the rows end holds (2^89 - 1 for three samples at depth 7, 40 fractional and 10
# integer bits) the products wrapped around the modulus: the rows, the intersecting sample's own included,
# decrypted to noise near 1e28, returned as compacted rows.
@example(1e40, 3, 0, False)
@example(1e27, 3, 1, True)
# On the limit and the largest double below it: refused, and compacted within the documented error.
@example(2.0**89, 3, 0, False)
@example(float(np.nextafter(2.0**89, 0)), 3, 2, True)
# One sample leaves the rows at chain index 4 (2^169 - 1), two at 3 (2^129 - 1).
@example(float(np.nextafter(2.0**169, 0)), 1, 0, True)
@example(2.0**169, 1, 0, False)
@example(float(np.nextafter(2.0**129, 0)), 2, 1, False)
@example(2.0**129, 2, 0, True)
def test_compaction_takes_every_magnitude_its_rows_end_index_holds_and_refuses_the_rest(magnitude, samples, sample,
                                                                                        negative):
    """Data of any finite magnitude: below the README's limit for the chain index where the rows end, the
    compacted rows within the documented error; at or above it, a ValueError before any work."""
    sample %= samples
    contexts = (seal_context(512, 7, 40, 10), seal_context(512, 7, 40, 10))
    secret, nonce = np.array([5, 6], np.uint64), np.array([7, 8], np.uint64)
    uids = np.array([1, 2, 3][:samples], np.uint64)
    data = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])[:samples]
    data[sample, 0] = (-1 if negative else 1) * magnitude
    owner = ulv.KvoPsiManager(*contexts, 0, uids, data, secret, 8, session_nonce=nonce)
    other = ulv.KvoPsiManager(*contexts, 1, np.array([1, 3], np.uint64), np.zeros((2, 1)), secret, 8,
                              session_nonce=nonce)
    answer = other.generate_indicator_vector(0, owner.insert_to_hash())
    vector = ulv.AggregatorPsiManager(*contexts).rearrange_indicator_vector(answer, owner.get_uids_mapping())
    final = owner.multiply_indicator_vectors(np.array([1], np.uint8), ulv.CTileTensorVector([vector]))
    limit = compaction_limit(contexts[1], final, samples)
    assert limit == {1: 2**169, 2: 2**129, 3: 2**89}[samples] - 1
    if magnitude >= limit:
        with pytest.raises(ValueError, match="compaction - the data hold a value of magnitude"):
            owner.compaction(final)
        return
    rows = ulv.TTEncoder(contexts[1]).decrypt_decode_double(owner.compaction(final))
    held = np.isin(uids, [1, 3])
    want = np.zeros_like(data)
    want[: held.sum()] = data[held]
    assert np.abs(rows - want).max() <= compaction_bound(data, 512, 40), (rows, want)


def compaction_bound(data, slots, frac):
    """The documented error of any compacted row element, (max|X| + 1/16) * S * (32(n + 1) + 64 sqrt((n + 1) P))
    * 2^-F, for n samples and P the smallest power of two at or above the features (at most the slots)."""
    n, features = data.shape
    spread = min(slots, 1 << (features - 1).bit_length())
    return (np.abs(data).max() + 1 / 16) * slots * (32 * (n + 1) + 64 * np.sqrt((n + 1) * spread)) * 2.0**-frac


@settings(max_examples=8)
@given(st.sampled_from([(512, 40), (512, 25), (2048, 30)]), st.integers(1, 4),
       st.sampled_from([1, 2, 3, 5, 600]), st.floats(-4, 2), st.booleans(), st.randoms(use_true_random=False))
# The README example (8192 slots, 3 samples of 3 features at +-1, 40 bits): the rows erred 30 times the stated
# figure, the noise of every slot summed into each of them while spreading a sample over its features.
@example((8192, 40), 3, 3, 0.0, True, random.Random(1))
# Data far below 1: the error has a floor that does not shrink with them (3e-2 of 1e-4 at 30 bits).
@example((512, 30), 16, 3, -4.0, True, random.Random(2))
# More features than a tile holds: the spread covers the whole tile.
@example((512, 40), 2, 600, 0.0, False, random.Random(3))
def test_compacted_rows_within_the_documented_error(setting, samples, features, exponent, signs, rnd):
    slots, frac = setting
    fl = seal_context(slots, samples + 2, frac, 10)
    contexts = (seal_context(512, 7, 40, 10), fl)
    rng = np.random.default_rng(rnd.getrandbits(32))
    shape = (samples, features)
    data = (rng.choice([-1.0, 1.0], shape) if signs else rng.uniform(-1, 1, shape)) * 10.0**exponent
    uids = rng.permutation(np.arange(1, 3 * samples + 1))[:samples].astype(np.uint64)
    held = rng.random(samples) < 0.6
    peer = np.concatenate([uids[held], np.arange(200, 201 + samples)]).astype(np.uint64)
    secret, nonce = np.array([5, 6], np.uint64), np.array([7, 8], np.uint64)
    owner = ulv.KvoPsiManager(*contexts, 0, uids, data, secret, 8, session_nonce=nonce)
    other = ulv.KvoPsiManager(*contexts, 1, peer, np.zeros((peer.size, 1)), secret, 8, session_nonce=nonce)
    answer = other.generate_indicator_vector(0, owner.insert_to_hash())
    vector = ulv.AggregatorPsiManager(*contexts).rearrange_indicator_vector(answer, owner.get_uids_mapping())
    final = owner.multiply_indicator_vectors(np.array([1], np.uint8), ulv.CTileTensorVector([vector]))
    rows = ulv.TTEncoder(fl).decrypt_decode_double(owner.compaction(final))
    want = np.zeros_like(rows)
    want[: held.sum(), :features] = data[held]
    assert np.abs(rows - want).max() <= compaction_bound(data, slots, frac)


non_integers = st.one_of(
    st.floats(allow_nan=False), st.fractions(), st.decimals(allow_nan=False),
    st.floats(-300, 300, width=32).map(np.float32), st.floats(-300, 300).map(np.float64))


@given(non_integers, st.sampled_from(["kvo_id", "uid_bits", "source_kvo_id"]))
# Each was truncated to an id or width: client 1, 8 bits, source 0.
@example(np.float32(1.7), "kvo_id")
@example(Fraction(17, 2), "uid_bits")
@example(np.float32(0.7), "source_kvo_id")
@example(Decimal("1.9"), "kvo_id")
def test_ids_and_widths_that_are_not_integers_are_refused(value, argument):
    uids, data, secret = np.array([1, 2], np.uint64), np.zeros((2, 1)), np.array([5, 6], np.uint64)
    with pytest.raises(TypeError, match=f"^{argument} must be an integer from 0 to 255"):
        if argument == "source_kvo_id":
            owner = ulv.KvoPsiManager(*MOCKUP, 0, uids, data, secret, 8)
            ulv.KvoPsiManager(*MOCKUP, 1, uids, data, secret, 8).generate_indicator_vector(
                value, owner.insert_to_hash())
        else:
            args = {"kvo_id": 0, "uid_bits": 8, argument: value}
            ulv.KvoPsiManager(*MOCKUP, args["kvo_id"], uids, data, secret, args["uid_bits"])


@given(st.lists(st.integers(-2**63, 2**63 - 1), min_size=1, max_size=8), st.booleans())
# -1 was read as 2^64 - 1, a UID of another sample.
@example([-1, 2], True)
@example([3, -1], False)
def test_negative_uids_are_refused_by_position(uids, as_array):
    given_uids = np.array(uids, np.int64) if as_array else uids
    negative = [i for i, u in enumerate(uids) if u < 0]
    make = lambda: ulv.KvoPsiManager(*MOCKUP, 0, given_uids, np.zeros((len(uids), 1)),
                                     np.array([5, 6], np.uint64), 64)
    if negative:
        with pytest.raises(ValueError, match=f"^The UID at position {negative[0]} is negative"):
            make()
    elif 0 not in uids and max(uids.count(u) for u in uids) <= 2:
        assert make().get_uids_mapping().size == len(uids)


@pytest.mark.parametrize("data, message", [
    (np.zeros((2, 0)), "at least one feature"),
    (np.array([[1.0], [np.nan]]), "sample 1, feature 0 holds nan"),
    (np.zeros((2, 1, 1)), "two dims, samples and features"),
])
def test_data_a_compaction_cannot_move_is_refused_when_the_client_is_made(data, message):
    he = mockup(6)
    with pytest.raises(ValueError, match=message):
        ulv.KvoPsiManager(he, he, 0, [1, 2], data, np.array([11, 12], np.uint64), uid_bits=8)


def test_a_psi_context_too_narrow_for_its_flooding_is_refused():
    # At 18 fractional bits the answers' noise (about 0.015) showed through the 1/16 flooding: an aggregator told
    # hidden ones from hidden zeros at five sigma over 300 sessions.
    narrow = seal_context(512, 8, 35, 10)
    with pytest.raises(ValueError, match="has 35 fractional bits.*at least 36 fractional bits"):
        ulv.KvoPsiManager(narrow, narrow, 0, [1, 2], np.ones((2, 1)), np.array([11, 12], np.uint64), uid_bits=8)


LINE_ENDS = (b"\n", b"\r\n")


@st.composite
def record_sets(draw):
    """Two parties' distinct records of two fields over a small alphabet, so that values run together often alike
    ("ab", "a") and ("a", "ba"), each party's file with its own line end, byte-order mark and final newline."""
    value = st.text("ab", min_size=1, max_size=3)
    sides = []
    for _ in range(2):
        records = draw(st.lists(st.tuples(value, value), min_size=1, max_size=6, unique=True))
        end = draw(st.sampled_from(LINE_ENDS))
        text = end.join(",".join(r).encode() for r in records) + draw(st.sampled_from([end, b""]))
        sides.append((records, draw(st.sampled_from([b"", b"\xef\xbb\xbf"])) + text))
    return sides


@given(record_sets())
@example([([("ab", "a")], b"ab,a\r\n"), ([("a", "ba"), ("ab", "a")], b"a,ba\nab,a")])
def test_record_linkage_equal_rule_matches_exactly_the_common_records(tmp_path_factory, sides):
    config = ulv.RecordLinkageConfig()
    config.set_records_fields(["first", "last"], "first")
    config.set_num_bands_and_size_bands(16, 2)
    managers = []
    for (_, text), name in zip(sides, "ab"):
        path = tmp_path_factory.mktemp("records") / f"{name}.csv"
        path.write_bytes(text)
        m = ulv.RecordLinkageManager(config)
        m.init_records_from_file(str(path))
        managers.append(m)
    rule = ulv.RecordLinkageRule(config)
    for f in ("first", "last"):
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
    common = len(set(sides[0][0]) & set(sides[1][0]))
    assert a.get_num_matched_records() == b.get_num_matched_records() == (common, 0)
