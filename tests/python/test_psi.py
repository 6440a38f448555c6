"""Private set intersection for federated learning, client and aggregator sides, on the mockup back end
and, for the whole call sequence, on the real one."""
import gc
import math
import resource
import threading
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

SECRET = np.array([0x0123456789ABCDEF, 0xFEDCBA9876543210], dtype=np.uint64)


def context(depth):
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(16, depth, 40, 10))
    return he


@pytest.fixture
def contexts():
    return context(12), context(20)


def client(contexts, kvo_id, uids, bits=8, **kwargs):
    n = np.asarray(uids).size
    data = np.arange(2 * n, dtype=np.float64).reshape(n, 2)
    return ulv.KvoPsiManager(*contexts, kvo_id, np.array(uids, dtype=np.uint64), data, SECRET, bits, **kwargs)


def seal_context(depth):
    return ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, depth, 40, 10))


@pytest.fixture(params=[context, seal_context], ids=["mockup", "seal"])
def both_back_ends(request):
    return request.param(12), request.param(20)


def test_three_clients_intersect(both_back_ends):
    contexts = both_back_ends
    uids = [[11, 22, 33, 44], [22, 33, 55], [33, 22, 66, 77, 88]]
    # The clients agree on a fresh nonce for the session, as on the secret.
    nonce = np.frombuffer(np.random.default_rng().bytes(16), dtype=np.uint64)
    clients = [client(contexts, i, u, session_nonce=nonce) for i, u in enumerate(uids)]
    tables = [c.insert_to_hash() for c in clients]
    assert all(isinstance(t, ulv.CTileTensor) for t in tables)
    aggregator = ulv.AggregatorPsiManager(*contexts)
    decoder = ulv.TTEncoder(contexts[1])
    for s, owner in enumerate(clients):
        ids, vectors = [], ulv.CTileTensorVector()
        for c, other in enumerate(clients):
            if c == s:
                continue
            masked = other.generate_indicator_vector(s, tables[s])
            vectors.append(aggregator.rearrange_indicator_vector(masked, owner.get_uids_mapping()))
            ids.append(c)
        final = owner.multiply_indicator_vectors(np.array(ids, dtype=np.uint8), vectors)
        result = decoder.decrypt_decode_double(final)
        kept = []
        for j, uid in enumerate(uids[s]):
            expected = 1.0 if uid in (22, 33) else 0.0
            assert result[j, 0] == pytest.approx(expected, abs=1e-3)
            if expected:
                kept.append([2.0 * j, 2.0 * j + 1])
        compact = owner.compaction(final)
        rows = decoder.decrypt_decode_double(compact)
        assert rows.shape == (len(uids[s]), 2)
        assert sorted(map(list, np.round(rows[: len(kept)], 3))) == kept
        assert np.allclose(rows[len(kept):], 0, atol=1e-3)


def test_mapping_and_uninserted_are_copies(contexts):
    c = client(contexts, 1, [5, 6, 7, 8])
    mapping = c.get_uids_mapping()
    assert mapping.dtype == np.uint64 and mapping.shape == (4,)
    mapping[:] = 99
    assert (c.get_uids_mapping() != 99).all()
    assert c.get_uninserted_uids().size == 0 and c.get_num_dropped_samples() == 0
    # A UID held twice is placed once: both its samples read its bin. No client holds it three times.
    twice = client(contexts, 1, [9, 4, 9]).get_uids_mapping()
    assert twice[0] == twice[2] != twice[1]
    with pytest.raises(ValueError, match="The UID at position [0-9]+ appears a third time"):
        client(contexts, 1, [9, 9, 9])
    assert client(contexts, 1, np.array([5.0, 6.0])).get_uids_mapping().size == 2


@pytest.mark.parametrize("uids", [
    list(range(1, 21)) * 2,                                  # every UID twice: refused almost always before
    list(range(1, 11)) * 2 + list(range(11, 31)),
    list(range(1, 1001)) + list(range(1, 41)),               # a large set with a few doubles
    [7, 7],
])
def test_uids_held_twice_are_always_placed(contexts, uids):
    rng = np.random.default_rng(5)
    for _ in range(12):
        nonce = rng.integers(1, 2**63, 2, dtype=np.uint64)
        c = ulv.KvoPsiManager(*contexts, 0, np.array(uids, np.uint64), np.zeros((len(uids), 1)), SECRET, 16,
                              session_nonce=nonce)
        mapping = c.get_uids_mapping()
        bin_of = {}
        for uid, b in zip(uids, mapping):
            assert bin_of.setdefault(uid, b) == b, "the copies of a UID read different bins"
        assert len(set(bin_of.values())) == len(bin_of), "two UIDs share a bin"
        assert max(mapping) < 3 * len(uids) + 16


@pytest.mark.parametrize("ids, shown", [
    ([1.7], "1.7"), ([257], "257"), ([-255], "-255"), ([True], "True"),
    (np.array([1.5]), "1.5"), (np.array([True]), "True"), (np.array([256], np.int64), "256"),
])
def test_client_ids_are_refused_rather_than_cast(contexts, ids, shown):
    # numpy would read 1.7, 257 and -255 all as client 1.
    s, c = client(contexts, 0, [9]), client(contexts, 1, [9])
    vector = ulv.AggregatorPsiManager(*contexts).rearrange_indicator_vector(
        c.generate_indicator_vector(0, s.insert_to_hash()), s.get_uids_mapping())
    with pytest.raises(ValueError, match=f"kvos_ids holds {shown}, which is no client id"):
        s.multiply_indicator_vectors(ids, ulv.CTileTensorVector([vector]))
    with pytest.raises(ValueError, match="one-dimensional"):
        s.multiply_indicator_vectors(np.array([[1]]), ulv.CTileTensorVector([vector]))
    final = s.multiply_indicator_vectors([1], ulv.CTileTensorVector([vector]))
    assert ulv.TTEncoder(contexts[1]).decrypt_decode_double(final)[0, 0] == pytest.approx(1.0, abs=1e-3)


def test_rearranging_takes_integer_bins_only(contexts):
    # A bin index that is not an integer would be truncated into another bin's bit, silently.
    source, producer = client(contexts, 0, [3, 5, 7, 9]), client(contexts, 1, [5, 9, 11])
    masked = producer.generate_indicator_vector(0, source.insert_to_hash())
    aggregator, decoder = ulv.AggregatorPsiManager(*contexts), ulv.TTEncoder(contexts[1])
    mapping = source.get_uids_mapping()
    expected = decoder.decrypt_decode_double(aggregator.rearrange_indicator_vector(masked, mapping))
    for same in (mapping.astype(np.int32), [int(b) for b in mapping], tuple(int(b) for b in mapping)):
        got = decoder.decrypt_decode_double(aggregator.rearrange_indicator_vector(masked, same))
        assert np.array_equal(got, expected)
    for forged, error in ((mapping.astype(float), TypeError), (mapping.astype(float) + 0.7, TypeError),
                          (mapping.astype(complex), TypeError), (mapping.astype(bool), TypeError),
                          ([float(b) for b in mapping], TypeError), (np.array(["0", "1"]), TypeError),
                          (np.concatenate([[-1], mapping[1:].astype(np.int64)]), ValueError),
                          ([int(b) for b in mapping[:-1]] + [-1], ValueError),
                          (mapping + 100, ValueError), (mapping.reshape(2, 2), ValueError)):
        with pytest.raises(error, match="(?i)mapping"):
            aggregator.rearrange_indicator_vector(masked, forged)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(kvo_id=256), TypeError),
        (dict(bits=-1), TypeError),
        (dict(bits=65), ValueError),
        (dict(secret=SECRET[:1]), ValueError),
        (dict(secret=np.arange(3, dtype=np.uint64)), ValueError),
        (dict(rows=3), RuntimeError),
        (dict(uids=[0, 2]), ValueError),
        # A UID wider than uid_bits is refused up front, not when the table is built.
        (dict(uids=[300, 44, 7]), (ValueError, r"^The UID at position 0 does not fit in uid_bits = 8 \(it needs 9 bits\)")),
        (dict(uids=[1, 256]), (ValueError, r"^The UID at position 1 does not fit in uid_bits = 8 \(it needs 9 bits\)")),
        (dict(uids=[2**40], bits=20), (ValueError, r"^The UID at position 0 does not fit in uid_bits = 20 \(it needs 41")),
        # Two UIDs that numpy would cast to one word.
        (dict(uids=np.array([5.5, 5.0])), TypeError),
        (dict(kvo_id=1.0), TypeError),
        # Numbers that are not integers were truncated: np.float32(1.7) became client 1, Fraction(17, 2) 8 bits.
        (dict(kvo_id=np.float32(1.7)), (TypeError, "^kvo_id must be an integer from 0 to 255")),
        (dict(kvo_id=Fraction(7, 2)), (TypeError, "^kvo_id must be an integer")),
        (dict(kvo_id=Decimal("1.9")), (TypeError, "^kvo_id must be an integer")),
        (dict(bits=Fraction(17, 2)), (TypeError, "^uid_bits must be an integer")),
        (dict(bits=np.float64(8)), (TypeError, "^uid_bits must be an integer")),
        # A negative UID was read as its bit pattern (-1 as 2^64 - 1): refused by position, never shown.
        (dict(uids=[-1, 2]), (ValueError, "^The UID at position 0 is negative")),
        (dict(uids=(1, np.int64(-7))), (ValueError, "^The UID at position 1 is negative")),
        (dict(uids=np.array([3, -1], np.int64)), (ValueError, "^The UID at position 1 is negative")),
        (dict(uids=[-1, 2], bits=64), (ValueError, "^The UID at position 0 is negative")),
        # A boolean id or width would be read as 1 or 0: another client's pads, or UIDs of one bit.
        (dict(kvo_id=True), (ValueError, "^kvo_id must be an integer, not the boolean True")),
        (dict(kvo_id=np.False_), (ValueError, "^kvo_id must be an integer, not the boolean")),
        (dict(bits=True), (ValueError, "^uid_bits must be an integer, not the boolean True")),
        # UIDs are one per sample: a table of them was read row-major, as if flat.
        (dict(uids=[[5, 6], [7, 8]]), (ValueError, r"^uids must be one-dimensional, not of shape \(2, 2\)")),
        (dict(uids=np.array([[5], [6]], np.uint64)), (ValueError, r"not of shape \(2, 1\)")),
        (dict(uids=np.uint64(5)), (ValueError, r"not of shape \(\)")),
        (dict(secret=SECRET.reshape(1, 2)), (ValueError, r"^clients_secret must be one-dimensional")),
        (dict(session_nonce=np.arange(3, dtype=np.uint64)), ValueError),
        (dict(session_nonce=np.arange(1, dtype=np.uint64)), ValueError),
        # An empty nonce is not "no nonce": the pads would repeat across sessions.
        (dict(session_nonce=np.array([], np.uint64)), ValueError),
        # Two zero words are what no nonce stands for: a given nonce is meant to be a fresh one.
        (dict(session_nonce=np.zeros(2, np.uint64)), (ValueError, r"^sessionNonce is all zeros")),
        # numpy would cast these to other words: 0.25 and 0.75 both to 0, a secret anyone can guess.
        (dict(secret=np.array([0.25, 0.75])), TypeError),
        (dict(secret=np.array([1.0, 2.0])), TypeError),
        (dict(secret=np.array([True, False])), TypeError),
        (dict(secret=[True, False]), TypeError),
        (dict(secret=[1, 2**64]), ValueError),
        (dict(secret=["1", "2"]), TypeError),
        (dict(session_nonce=np.array([0.25, 0.75])), TypeError),
        (dict(session_nonce=[3.0, 4.0]), TypeError),
        # Pads derived from two zero words are known to the aggregator.
        (dict(secret=np.zeros(2, np.uint64)), ValueError),
        (dict(secret=[0, 0]), ValueError),
        # Compaction moves rows of [samples, features]: other data is refused before the protocol runs.
        (dict(data_shape=(2,)), (ValueError, "the data must have two dims")),
        (dict(data_shape=(2, 2, 2)), (ValueError, "the data must have two dims")),
        (dict(uids=np.array([], np.uint64)), (ValueError, "needs at least one UID")),
        # Data that cannot be encrypted: refused here, not by compaction once the protocol has run.
        (dict(data=np.array([[0.0, 1.0], [np.nan, 2.0]])), (ValueError, "sample 1, feature 0 holds nan")),
        (dict(data=np.array([[0.0, -np.inf], [1.0, 2.0]])), (ValueError, "sample 0, feature 1 holds -inf")),
    ],
)
def test_constructor_refusals(contexts, kwargs, error):
    uids = kwargs.get("uids", np.array([1, 2], np.uint64))
    data = kwargs.get("data", np.zeros(kwargs.get("data_shape", (kwargs.get("rows", max(np.size(uids), 1)), 2))))
    error, match = error if isinstance(error, tuple) else (error, None)
    with pytest.raises(error, match=match):
        ulv.KvoPsiManager(*contexts, kwargs.get("kvo_id", 0), uids, data, kwargs.get("secret", SECRET),
                          kwargs.get("bits", 8), session_nonce=kwargs.get("session_nonce"))


def test_misrouted_answers_are_refused(contexts):
    # An indicator unmasked under the wrong client's pad is random bits: the product would be a wrong
    # intersection, so ids that cannot all be other clients' answers are refused.
    owner, one, two = (client(contexts, i, u) for i, u in enumerate(([1, 2, 3], [2, 3, 4], [3, 2, 9])))
    table, aggregator = owner.insert_to_hash(), ulv.AggregatorPsiManager(*contexts)
    # False would be read as source 0 and answered as such; refused before the client records any answer.
    for source in (False, np.False_):
        with pytest.raises(ValueError, match="^source_kvo_id must be an integer, not the boolean"):
            one.generate_indicator_vector(source, table)
    # Nor is a number that is not an integer truncated to source 0.
    for source in (np.float32(0.7), Fraction(1, 2), Decimal("0.2"), 0.0):
        with pytest.raises(TypeError, match="^source_kvo_id must be an integer from 0 to 255"):
            one.generate_indicator_vector(source, table)
    answers = [aggregator.rearrange_indicator_vector(c.generate_indicator_vector(0, table), owner.get_uids_mapping())
               for c in (one, two)]
    for ids, match in (([1, 1], "client 1 twice"), ([0, 2], "own id 0")):
        with pytest.raises(ValueError, match=match):
            owner.multiply_indicator_vectors(np.array(ids, np.uint8), ulv.CTileTensorVector(answers))
    final = owner.multiply_indicator_vectors(np.array([1, 2], np.uint8), ulv.CTileTensorVector(answers))
    assert np.allclose(ulv.TTEncoder(contexts[1]).decrypt_decode_double(final)[:, 0], [0, 1, 1], atol=1e-3)
    # A hash table is no indicator: its bits would be read as other bins.
    with pytest.raises(ValueError, match=r"\[bins, 1\]"):
        aggregator.rearrange_indicator_vector(table, owner.get_uids_mapping())


def test_a_client_answers_the_other_clients_only(both_back_ends):
    # Its own table, unmasked under its own pad against its own UIDs, marks every bin it holds: refused where the
    # answer is asked for, on either route, and so is an id that names no client (255, which check values use for
    # every client). Each refusal leaves the client as it was: the session then gives the true intersection.
    contexts = both_back_ends
    nonce = np.array([5, 6], np.uint64)
    uid_sets = ([1, 2, 3, 5], [2, 3, 4, 5], [3, 2, 9, 5, 7])
    clients = [client(contexts, i, u, session_nonce=nonce) for i, u in enumerate(uid_sets)]
    tables = []
    for c in clients:
        tables.append((c.insert_to_hash(), c.last_message_check()))
    one = clients[1]
    own, own_check = tables[1]
    for source, table, check, match in (
            (1, own, None, "source_kvo_id is this client's own id 1"),
            (1, own, own_check, "source_kvo_id is this client's own id 1"),
            # Given as another client's, its own table is still its own.
            (0, own, None, "the masked hash table is this client's own"),
            (2, own, own_check, "the masked hash table is this client's own"),
            (255, tables[0][0], None, "source_kvo_id is 255, which names no client"),
            (255, *tables[0], "source_kvo_id is 255, which names no client"),
            (np.uint8(255), tables[0][0], None, "which names no client"),
    ):
        with pytest.raises(ValueError, match=match):
            one.generate_indicator_vector(source, table, table_check=check)
        # Nothing recorded, no check value made or dropped.
        assert one.last_message_check() == own_check
    with pytest.raises(ValueError, match="kvo_id is 255, which names no client"):
        client(contexts, 255, [1, 2])
    aggregator, decoder = ulv.AggregatorPsiManager(*contexts), ulv.TTEncoder(contexts[1])
    truth = set.intersection(*map(set, uid_sets))
    for checked in (False, True):
        for s, owner in enumerate(clients):
            ids = [c for c in range(len(clients)) if c != s]
            vectors, checks = ulv.CTileTensorVector(), []
            for c in ids:
                table, check = tables[s]
                answer = clients[c].generate_indicator_vector(s, table, table_check=check if checked else None)
                vectors.append(aggregator.rearrange_indicator_vector(
                    answer, owner.get_uids_mapping(), clients[c].last_message_check() if checked else None))
                if checked:
                    checks.append(aggregator.last_message_check())
            for wrong in ([255] + ids[1:], ids[:1] + [255]):
                with pytest.raises(ValueError, match="kvos_ids holds 255, which names no client"):
                    owner.multiply_indicator_vectors(wrong, vectors, checks if checked else None)
            final = owner.multiply_indicator_vectors(ids, vectors, checks if checked else None)
            marks = decoder.decrypt_decode_double(final)[:, 0]
            assert np.allclose(marks, np.round(marks), atol=1e-3)
            assert {u for u, m in zip(uid_sets[s], marks) if m > 0.5} == truth, (checked, s)


def sent(tensor):
    """The tensor as a peer receives it: saved to bytes and loaded again."""
    received = ulv.CTileTensor(tensor)
    received.load_from_buffer(tensor.save_to_buffer())
    return received


def test_the_checked_route_gives_the_true_intersection_and_the_producers_check_values(contexts):
    # Every message travels, saved and loaded, with the check value its producer gives for it right after making
    # it; the documented results and call forms are unchanged. On the mockup back end equal bits encrypt to equal
    # bytes: the two re-ordered vectors of a client that shares every UID are the same tensor with two check
    # values, each for its own receiver.
    nonce = np.array([5, 6], np.uint64)
    for uid_sets in (([11, 22, 33, 44], [22, 33, 55], [33, 22, 66, 77, 88]), ([1], [1], [1])):
        clients = [client(contexts, i, u, session_nonce=nonce) for i, u in enumerate(uid_sets)]
        tables = []
        for c in clients:
            table = c.insert_to_hash()
            tables.append((sent(table), c.last_message_check()))
        assert all(isinstance(check, bytes) and check for _, check in tables)
        aggregator, decoder = ulv.AggregatorPsiManager(*contexts), ulv.TTEncoder(contexts[1])
        truth = set.intersection(*map(set, uid_sets))
        for s, owner in enumerate(clients):
            ids = [c for c in range(len(clients)) if c != s]
            vectors, checks = ulv.CTileTensorVector(), []
            for c in ids:
                answer = clients[c].generate_indicator_vector(s, *tables[s])
                assert isinstance(answer, ulv.CTileTensor)
                answer_check = clients[c].last_message_check()
                # Asked again with the same table, a client gives the same answer and the same check value.
                again = clients[c].generate_indicator_vector(s, tables[s][0], table_check=tables[s][1])
                assert bytes(again.save_to_buffer()) == bytes(answer.save_to_buffer())
                assert clients[c].last_message_check() == answer_check
                vector = aggregator.rearrange_indicator_vector(sent(answer), owner.get_uids_mapping(),
                                                               indicator_check=answer_check)
                assert isinstance(vector, ulv.CTileTensor)
                vectors.append(sent(vector))
                checks.append(aggregator.last_message_check())
            final = owner.multiply_indicator_vectors(np.array(ids, np.uint8), vectors, checks=checks)
            got = decoder.decrypt_decode_double(final)[:, 0]
            assert np.allclose(got, [u in truth for u in uid_sets[s]], atol=1e-3), (uid_sets, s)


def test_last_message_check_is_that_of_the_last_checked_message(contexts):
    source, producer, other = (client(contexts, i, u) for i, u in enumerate(([3, 5, 7, 9], [5, 9, 11], [3, 4])))
    aggregator = ulv.AggregatorPsiManager(*contexts)
    for party in (source, aggregator):
        with pytest.raises(RuntimeError, match="there is none yet"):
            party.last_message_check()
    table = source.insert_to_hash()
    table_check = source.last_message_check()
    other.insert_to_hash()
    # Another thread has produced nothing: the check value is the calling thread's.
    seen = []
    worker = threading.Thread(target=lambda: seen.append(pytest.raises(RuntimeError, source.last_message_check)))
    worker.start()
    worker.join()
    assert len(seen) == 1
    # An answer to a table given unchecked may answer another client's table: it gets no check value, and no
    # earlier message's (the producer's own table here) is left to be taken for its.
    producer.insert_to_hash()
    unchecked = producer.generate_indicator_vector(0, table)
    with pytest.raises(RuntimeError, match="table given without its table_check"):
        producer.last_message_check()
    # The same table with its check value: the same answer, which now has one.
    checked = producer.generate_indicator_vector(0, table, table_check)
    assert bytes(checked.save_to_buffer()) == bytes(unchecked.save_to_buffer())
    answer_check = producer.last_message_check()
    # A refused call leaves the last check value as it was.
    with pytest.raises(ValueError, match="that of another tensor"):
        producer.generate_indicator_vector(0, other.insert_to_hash(), table_check)
    assert producer.last_message_check() == answer_check
    vector = aggregator.rearrange_indicator_vector(checked, source.get_uids_mapping(), answer_check)
    vector_check = aggregator.last_message_check()
    # A re-ordering without a check value leaves none either.
    aggregator.rearrange_indicator_vector(unchecked, source.get_uids_mapping())
    with pytest.raises(RuntimeError, match="came without a check value"):
        aggregator.last_message_check()
    final = source.multiply_indicator_vectors(np.array([1], np.uint8), ulv.CTileTensorVector([vector]),
                                              [vector_check])
    assert np.allclose(ulv.TTEncoder(contexts[1]).decrypt_decode_double(final)[:, 0], [0, 1, 0, 1], atol=1e-3)


def in_thread(call):
    outcome = []

    def run():
        try:
            outcome.append(call())
        except RuntimeError as e:
            outcome.append(e)
    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    return outcome[0]


def test_a_new_thread_does_not_read_an_ended_threads_check_value(contexts):
    # A thread that ended may leave its id to the next one: the value stays the ended thread's.
    source, producer = client(contexts, 0, [3, 5]), client(contexts, 1, [5])
    aggregator = ulv.AggregatorPsiManager(*contexts)
    table, table_check = in_thread(lambda: (source.insert_to_hash(), source.last_message_check()))
    assert isinstance(table_check, bytes)
    answer, answer_check = in_thread(
        lambda: (producer.generate_indicator_vector(0, table, table_check), producer.last_message_check()))
    _, vector_check = in_thread(lambda: (
        aggregator.rearrange_indicator_vector(answer, source.get_uids_mapping(), answer_check),
        aggregator.last_message_check()))
    assert isinstance(vector_check, bytes)
    for party in (source, producer, aggregator):
        assert isinstance(in_thread(party.last_message_check), RuntimeError)
        with pytest.raises(RuntimeError):
            party.last_message_check()


def test_misrouted_messages_are_refused_on_the_checked_route(contexts):
    # A message unmasked under another client's pad or permutation, or re-ordered by another mapping, is random
    # bits: the product would be a wrong intersection. On the checked route each message comes with a check value
    # binding it to the session, its producer, its receiver and its size, and a misrouted one is refused before
    # any work, leaving the receiver as it was.
    nonce = np.array([5, 6], np.uint64)
    uid_sets = ([1, 2, 3], [2, 3, 4], [3, 2, 9])
    owner, one, two = (client(contexts, i, u, session_nonce=nonce) for i, u in enumerate(uid_sets))
    # Clients of another session (another nonce) and of another secret.
    other_owner, other_session = (client(contexts, i, uid_sets[i], session_nonce=np.array([5, 7], np.uint64))
                                  for i in (0, 1))
    other_secret = ulv.KvoPsiManager(*contexts, 1, np.array(uid_sets[1], np.uint64), np.zeros((3, 2)),
                                     np.array([1, 2], np.uint64), 8, session_nonce=nonce)

    def published(c):
        table = c.insert_to_hash()
        return table, c.last_message_check()

    tables = [published(c) for c in (owner, one, two)]
    aggregator = ulv.AggregatorPsiManager(*contexts)
    mapping = owner.get_uids_mapping()

    def reordered(producer, source, table, mapping=mapping):
        answer = producer.generate_indicator_vector(source, *table)
        vector = aggregator.rearrange_indicator_vector(answer, mapping, producer.last_message_check())
        return vector, aggregator.last_message_check()

    table, check = tables[0]
    for call, match in (
            # Client 2's table given as client 0's, or with another table's check value, or an empty one.
            (lambda: one.generate_indicator_vector(0, *tables[2]), "is client 2's, but it was given as client 0's"),
            (lambda: one.generate_indicator_vector(0, table, tables[2][1]), "that of another tensor"),
            (lambda: one.generate_indicator_vector(0, table, b""), "came without a check value"),
            (lambda: one.generate_indicator_vector(0, table, check[:-1]), "must be the check value of a hash table"),
            # Clients that used different nonces, or secrets.
            (lambda: other_session.generate_indicator_vector(0, table, check), "another session"),
            (lambda: other_secret.generate_indicator_vector(0, table, check), "another clients' secret"),
    ):
        with pytest.raises(ValueError, match=match):
            call()

    # None of the refused tables counted as client 0's: its own table is answered.
    answer = one.generate_indicator_vector(0, table, check)
    two.generate_indicator_vector(0, table, check)
    for wrong, match in ((two.last_message_check(), "another tensor"), (b"", "came without"),
                         (check, "must be the check value of an answer")):
        with pytest.raises(ValueError, match=match):
            aggregator.rearrange_indicator_vector(answer, mapping, wrong)

    r1, r2 = reordered(one, 0, tables[0]), reordered(two, 0, tables[0])
    # Client 1's answer to client 2's table, re-ordered for client 2; client 1's answer to client 0 re-ordered by
    # another mapping (by another aggregator: client 1 answers client 0 once, with the same bytes); an answer of
    # the same clients in another session.
    for_two = reordered(one, 2, tables[2], two.get_uids_mapping())
    by_other_mapping = reordered(one, 0, tables[0], mapping[::-1].copy())
    other_run = reordered(other_session, 0, published(other_owner), other_owner.get_uids_mapping())
    # A client that took client 0's id in this session: its table verifies, but it is not the owner's.
    impostor = client(contexts, 0, np.arange(10, 18), session_nonce=nonce)
    to_impostor = reordered(client(contexts, 1, uid_sets[1], session_nonce=nonce), 0, published(impostor))
    for ids, pairs, match in (
            ([2, 1], (r1, r2), "made by client 1, but kvos_ids names client 2"),
            ([1, 2], ((r2[0], r1[1]), (r1[0], r2[1])), "is not the tensor its check value was made for"),
            ([1, 2], (for_two, r2), "answer to client 2's table, not to this client's"),
            ([1, 2], (by_other_mapping, r2), "another mapping than this client's"),
            ([1, 2], (other_run, r2), "another session"),
            ([1, 2], (to_impostor, r2), "answers a hash table this client did not send"),
            ([1, 2], ((r1[0], b""), r2), "came without a check value"),
    ):
        with pytest.raises(ValueError, match=match):
            owner.multiply_indicator_vectors(np.array(ids, np.uint8), ulv.CTileTensorVector([v for v, _ in pairs]),
                                             [c for _, c in pairs])
    vectors = ulv.CTileTensorVector([r1[0], r2[0]])
    for checks, match in (([], "came without their check values"), ([r1[1]], "one check value per indicator")):
        with pytest.raises(ValueError, match=match):
            owner.multiply_indicator_vectors(np.array([1, 2], np.uint8), vectors, checks=checks)
    # The messages routed right still give the true intersection, after every refusal.
    final = owner.multiply_indicator_vectors(np.array([1, 2], np.uint8), vectors, [r1[1], r2[1]])
    truth = set.intersection(*map(set, uid_sets))
    got = ulv.TTEncoder(contexts[1]).decrypt_decode_double(final)[:, 0]
    assert np.allclose(got, [uid in truth for uid in uid_sets[0]], atol=1e-3)


def test_integer_secrets_keep_their_bits(contexts):
    # Signed words and Python ints are the same 64 bits: the same permutation, so the same bins.
    uids = np.arange(1, 41, dtype=np.uint64)
    expected = client(contexts, 0, uids).get_uids_mapping()
    for secret in (SECRET.view(np.int64), [int(w) for w in SECRET]):
        c = ulv.KvoPsiManager(*contexts, 0, uids, np.zeros((40, 1)), secret, 8)
        assert c.get_uids_mapping().tolist() == expected.tolist()
    other = ulv.KvoPsiManager(*contexts, 0, uids, np.zeros((40, 1)), np.array([1, 2], np.uint64), 8)
    assert other.get_uids_mapping().tolist() != expected.tolist()


def psi_depth(bits):
    return 4 + math.ceil(math.log2(bits))


@pytest.mark.parametrize("bits", [8, 9, 32, 64])
def test_depth_for_the_uid_width_is_checked_before_starting(bits):
    # Each level the comparison of UIDs of this width needs, and a context of one level less is refused up front
    # instead of failing in the middle of the protocol.
    needed = psi_depth(bits)
    assert "4 + ceil(log2(uid_bits))" in ulv.KvoPsiManager.__init__.__doc__
    fl = seal_context(3)
    with pytest.raises(ValueError, match=f"UIDs of {bits} bits need a multiplication depth of {needed} on the PSI "
                                         f"context, which has {needed - 1}"):
        client((seal_context(needed - 1), fl), 0, [1, 2], bits)
    psi = seal_context(needed)
    top = 2**bits - 1
    source_uids, producer_uids = [top, top - 1, 5, 7], [top, 5, 9]
    nonce = fresh_nonce()
    source = client((psi, fl), 0, source_uids, bits, session_nonce=nonce)
    producer = client((psi, fl), 1, producer_uids, bits, session_nonce=nonce)
    table = source.insert_to_hash()
    assert table.get_chain_index() == needed
    # A table with a level less left is refused before any work.
    shallow = ulv.CTileTensor(table)
    shallow.reduce_chain_index()
    with pytest.raises(ValueError, match=f"comparing UIDs of {bits} bits needs a multiplication depth of {needed}"):
        producer.generate_indicator_vector(0, shallow)
    answer = producer.generate_indicator_vector(0, table)
    vector = ulv.AggregatorPsiManager(psi, fl).rearrange_indicator_vector(answer, source.get_uids_mapping())
    final = source.multiply_indicator_vectors(np.array([1], np.uint8), ulv.CTileTensorVector([vector]))
    expected = [1.0 if uid in producer_uids else 0.0 for uid in source_uids]
    assert np.allclose(ulv.TTEncoder(fl).decrypt_decode_double(final)[:, 0], expected, atol=1e-3)
    # The federated-learning side: an indicator with no level left for its unmasking is refused as well.
    vector.reduce_chain_index()
    vector.reduce_chain_index()
    vector.reduce_chain_index()
    with pytest.raises(ValueError, match="1 indicators need a multiplication depth of 1 left on each"):
        source.multiply_indicator_vectors(np.array([1], np.uint8), ulv.CTileTensorVector([vector]))


def test_default_uid_bits_and_verbosity(contexts):
    c = ulv.KvoPsiManager(*contexts, 0, np.array([1, 2], dtype=np.uint64), np.zeros((2, 1)), SECRET)
    assert c.get_verbosity() == ulv.VERBOSITY_NONE
    c.set_verbosity(ulv.VERBOSITY_DETAILED)
    assert c.get_verbosity() == ulv.VERBOSITY_DETAILED
    a = ulv.AggregatorPsiManager(*contexts)
    assert a.get_verbosity() == ulv.VERBOSITY_NONE
    with pytest.raises(TypeError):
        ulv.AggregatorPsiManager(None, contexts[1])


def test_multiply_refuses_a_python_list(contexts):
    s, c = client(contexts, 0, [9]), client(contexts, 1, [9])
    masked = c.generate_indicator_vector(0, s.insert_to_hash())
    vector = ulv.AggregatorPsiManager(*contexts).rearrange_indicator_vector(masked, s.get_uids_mapping())
    with pytest.raises(TypeError):
        s.multiply_indicator_vectors(np.array([1], dtype=np.uint8), [vector])
    final = s.multiply_indicator_vectors(np.array([1], dtype=np.uint8), ulv.CTileTensorVector([vector]))
    assert ulv.TTEncoder(contexts[1]).decrypt_decode_double(final)[0, 0] == pytest.approx(1.0, abs=1e-3)


def test_tensor_vector_list_behaviour(contexts):
    empty = ulv.CTileTensorVector()
    assert repr(empty) == "CTileTensorVector[]" and not empty and len(empty) == 0
    with pytest.raises(IndexError):
        empty.pop()
    t = client(contexts, 0, [1, 2]).insert_to_hash()
    v = ulv.CTileTensorVector([t, t, t])
    assert isinstance(ulv.CTileTensorVector(v), ulv.CTileTensorVector) and len(ulv.CTileTensorVector(v)) == 3
    assert isinstance(v[-1], ulv.CTileTensor)
    with pytest.raises(IndexError):
        v[3]
    v.insert(3, t)
    assert len(v) == 4
    with pytest.raises(RuntimeError, match="Left and right hand size"):
        v[0:2] = ulv.CTileTensorVector([t, t, t])
    with pytest.raises(TypeError, match="^CTileTensorVector item 1 is an int, not a CTileTensor$"):
        v.extend([t, 5])
    assert len(v) == 4


def test_managers_and_outputs_keep_contexts_alive():
    psi, fl = context(12), context(6)
    c, peer = client((psi, fl), 0, [9]), client((psi, fl), 1, [9])
    a = ulv.AggregatorPsiManager(psi, fl)
    del psi, fl
    gc.collect()
    table = c.insert_to_hash()
    masked = peer.generate_indicator_vector(0, table)
    del c, peer
    gc.collect()
    vector = a.rearrange_indicator_vector(masked, np.array([0], dtype=np.uint64))
    del a
    gc.collect()
    assert vector.get_shape() is not None and table.get_shape() is not None


def test_no_printout_holds_a_uid_or_a_pad(contexts, capfd):
    uids = [0xABCDEF01, 0x12345678]
    source, other = client(contexts, 0, uids, bits=32), client(contexts, 1, [0xABCDEF01], bits=32)
    for c in (source, other):
        c.set_verbosity(ulv.VERBOSITY_EXTRA_DETAILED)
    table = source.insert_to_hash()
    masked = other.generate_indicator_vector(0, table)
    aggregator = ulv.AggregatorPsiManager(*contexts)
    vectors = ulv.CTileTensorVector()
    vectors.append(aggregator.rearrange_indicator_vector(masked, source.get_uids_mapping()))
    source.multiply_indicator_vectors(np.array([1], dtype=np.uint8), vectors)
    out = capfd.readouterr().out
    assert "Running KvoPsiManager::generateIndicatorVector..." in out
    for line in out.splitlines():
        # Sizes only: "title: [4, 32]".
        if ": [" in line:
            assert set(line.split(": [", 1)[1]) <= set("0123456789, ]"), line
        else:
            assert line == "" or line.startswith("Running "), line
    for uid in uids:
        assert str(uid) not in out and format(uid, "x") not in out.lower()


def balanced_accuracy(predicted, truth):
    return np.mean([np.mean(predicted[truth == c] == c) for c in (0, 1)])


def hidden_bit_scores(values, hidden):
    """Balanced accuracy of two classifiers that guess a bin's hidden bit from what the aggregator decrypts: a
    logistic regression on the value, its rounding and the size of its fractional part, and a 15-nearest-neighbour
    vote on the same features. Two-fold: trained on even bins, scored on odd ones, and the other way round."""
    frac = values - np.round(values)
    features = np.column_stack([values, np.round(values), frac, np.abs(frac), np.log(np.abs(frac) + 1e-300)])
    features = (features - features.mean(0)) / (features.std(0) + 1e-300)
    features = np.column_stack([features, np.ones(len(values))])
    folds = [np.arange(0, len(values), 2), np.arange(1, len(values), 2)]
    scores = {"logistic": [], "neighbours": []}
    for train, test in (folds, folds[::-1]):
        x, y = features[train], hidden[train]
        w = np.zeros(x.shape[1])
        weight = np.where(y == 1, 0.5 / y.mean(), 0.5 / (1 - y.mean()))
        for _ in range(2000):
            p = 1 / (1 + np.exp(-x @ w))
            w -= 0.5 * x.T @ (weight * (p - y)) / len(y)
        scores["logistic"].append(balanced_accuracy((features[test] @ w > 0).astype(int), hidden[test]))
        distances = ((features[test][:, None, :] - x[None, :, :]) ** 2).sum(-1)
        nearest = np.argsort(distances, axis=1)[:, :15]
        votes = (y[nearest] * weight[nearest]).sum(1) / weight[nearest].sum(1)
        scores["neighbours"].append(balanced_accuracy((votes > 0.5).astype(int), hidden[test]))
    return {name: float(np.mean(s)) for name, s in scores.items()}


def test_decrypted_indicator_tells_nothing_of_the_hidden_bits():
    # 1000 UIDs give at least 3000 bins: 700 hold a UID the producer also has, 300 one it lacks, the rest are
    # empty.
    psi = seal_context(10)
    nonce = np.frombuffer(np.random.default_rng().bytes(16), dtype=np.uint64)
    source_uids = np.arange(1, 1001, dtype=np.uint64)
    producer_uids = np.concatenate([source_uids[:700], np.arange(1001, 1301, dtype=np.uint64)])
    source = ulv.KvoPsiManager(psi, psi, 0, source_uids, np.zeros((1000, 1)), SECRET, 16, session_nonce=nonce)
    producer = ulv.KvoPsiManager(psi, psi, 1, producer_uids, np.zeros((1000, 1)), SECRET, 16,
                                 session_nonce=nonce)
    masked = producer.generate_indicator_vector(0, source.insert_to_hash())
    values = ulv.TTEncoder(psi).decrypt_decode_double(masked)[:, 0]
    assert 3000 <= values.size < 3016
    hidden = np.zeros(values.size, dtype=int)
    for uid, b in zip(source_uids.tolist(), source.get_uids_mapping().tolist()):
        if uid <= 700:
            hidden[b] = 1
    scores = hidden_bit_scores(values, hidden)
    print("hidden-bit classifiers' balanced accuracy:", scores)
    # Every bin, empty or not, decrypts to a bit: the pad's bit XOR the hidden one.
    assert set(np.round(values).tolist()) <= {0.0, 1.0}
    assert max(scores.values()) <= 0.55, scores


def fresh_nonce():
    return np.frombuffer(np.random.default_rng().bytes(16), dtype=np.uint64)


def test_a_source_is_answered_once():
    # Replaying another table under the source's id would give a second answer under the same pad, whose XOR
    # with the first is the XOR of the clear indicators.
    psi, fl = seal_context(12), seal_context(4)
    nonce = fresh_nonce()
    source, producer, forger = (client((psi, fl), i, u, session_nonce=nonce)
                                for i, u in enumerate([[3, 5, 7, 9], [5, 9, 11], [3, 4, 6, 8]]))
    table = source.insert_to_hash()
    first = producer.generate_indicator_vector(0, table)
    assert bytes(producer.generate_indicator_vector(0, table).save_to_buffer()) == bytes(first.save_to_buffer())
    for forged in (forger.insert_to_hash(), source.insert_to_hash()):
        with pytest.raises(RuntimeError, match="already answered"):
            producer.generate_indicator_vector(0, forged)
    # The one answer still serves the intersection.
    vector = ulv.AggregatorPsiManager(psi, fl).rearrange_indicator_vector(first, source.get_uids_mapping())
    final = source.multiply_indicator_vectors(np.array([1], np.uint8), ulv.CTileTensorVector([vector]))
    expected = [1.0 if uid in (5, 9) else 0.0 for uid in (3, 5, 7, 9)]
    assert np.allclose(ulv.TTEncoder(fl).decrypt_decode_double(final)[:, 0], expected, atol=1e-3)


def test_compaction_refuses_a_shallow_indicator_before_working():
    psi, fl = seal_context(12), seal_context(4)
    aggregator = ulv.AggregatorPsiManager(psi, fl)
    # Any answer decrypts to bits: rearranged by a mapping of n zeros it makes a fresh indicator of n samples
    # at the top of the depth-4 context.
    bits = client((psi, fl), 2, [1]).generate_indicator_vector(0, client((psi, fl), 0, [1]).insert_to_hash())
    for n, fits in ((3, True), (4, False), (200, False)):
        owner = client((psi, fl), 1, np.arange(1, n + 1))
        indicator = aggregator.rearrange_indicator_vector(bits, np.zeros(n, np.uint64))
        values = ulv.TTEncoder(fl).decrypt_decode_double(indicator)[:, 0]
        if fits:
            rows = ulv.TTEncoder(fl).decrypt_decode_double(owner.compaction(indicator))
            data = np.arange(2 * n, dtype=np.float64).reshape(n, 2)
            kept = data[values > 0.5]
            assert np.allclose(rows[: len(kept)], kept, atol=1e-3) and np.allclose(rows[len(kept):], 0, atol=1e-3)
            continue
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        with pytest.raises(ValueError, match=f"compacting {n} samples needs a multiplication depth of {n + 1}"):
            owner.compaction(indicator)
        # Refused before the layers were built: 200 samples used to take 2.6 GB.
        assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 100_000


@pytest.mark.parametrize("frac", [25, 30])
def test_compacted_rows_hold_the_documented_precision(frac):
    # The documented error of any row element, (max|X| + 1/16) * S * (32(n + 1) + 64 sqrt((n + 1) P)) * 2^-F,
    # here with n = 4 samples of 3 features (P = 4) at S = 512 slots.
    rng = np.random.default_rng(frac)
    psi = seal_context(7)
    fl = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 6, frac, 10))
    uids, other = [3, 8, 5, 11], [5, 3, 20]
    data = rng.uniform(-500, 500, (4, 3))
    owner = ulv.KvoPsiManager(psi, fl, 0, np.array(uids, np.uint64), data, SECRET, 8)
    peer = ulv.KvoPsiManager(psi, fl, 1, np.array(other, np.uint64), np.zeros((3, 1)), SECRET, 8)
    answer = peer.generate_indicator_vector(0, owner.insert_to_hash())
    vector = ulv.AggregatorPsiManager(psi, fl).rearrange_indicator_vector(answer, owner.get_uids_mapping())
    final = owner.multiply_indicator_vectors([1], ulv.CTileTensorVector([vector]))
    rows = ulv.TTEncoder(fl).decrypt_decode_double(owner.compaction(final))[:4]
    expected = np.zeros((4, 3))
    expected[:2] = data[[0, 2]]
    documented = (np.abs(data).max() + 1 / 16) * 512 * (32 * 5 + 64 * np.sqrt(5 * 4)) * 2.0**-frac
    assert np.abs(rows - expected).max() <= documented
