"""Private set intersection for federated learning, client and aggregator sides, on the mockup back end
and, for the whole call sequence, on the real one."""
import gc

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
        left = set(owner.get_uninserted_uids().tolist())
        kept = []
        for j, uid in enumerate(uids[s]):
            expected = 1.0 if uid in (22, 33) and uid not in left else 0.0
            assert result[j, 0] == pytest.approx(expected, abs=1e-3)
            if expected:
                kept.append([2.0 * j, 2.0 * j + 1])
        compact = owner.compaction(final)
        rows = decoder.decrypt_decode_double(compact)
        assert rows.shape == (len(uids[s]), 2)
        assert sorted(map(list, np.round(rows[: len(kept)], 3))) == kept
        assert np.allclose(rows[len(kept):], 0, atol=1e-3)


def test_mapping_and_uninserted_are_copies(contexts):
    c = client(contexts, 1, [[5, 6], [7, 8]])  # two-dimensional UIDs are read in row-major order
    mapping = c.get_uids_mapping()
    assert mapping.dtype == np.uint64 and mapping.shape == (4,)
    mapping[:] = 99
    assert (c.get_uids_mapping() != 99).all()
    assert c.get_uninserted_uids().size == 0
    assert client(contexts, 1, [9, 9, 9]).get_uninserted_uids().tolist() == [9]
    assert client(contexts, 1, [9, 9, 9]).get_num_dropped_samples() == 1
    assert c.get_num_dropped_samples() == 0
    assert client(contexts, 1, np.array([5.0, 6.0])).get_uids_mapping().size == 2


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
        (dict(kvo_id=1.0), TypeError),
        (dict(session_nonce=np.arange(3, dtype=np.uint64)), ValueError),
    ],
)
def test_constructor_refusals(contexts, kwargs, error):
    uids = np.array(kwargs.get("uids", [1, 2]), dtype=np.uint64)
    data = np.zeros((kwargs.get("rows", 2), 2))
    with pytest.raises(error):
        ulv.KvoPsiManager(*contexts, kwargs.get("kvo_id", 0), uids, data, kwargs.get("secret", SECRET),
                          kwargs.get("bits", 8), session_nonce=kwargs.get("session_nonce"))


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
    with pytest.raises(RuntimeError):
        v.extend([t, 5])
    assert len(v) == 4


def test_managers_and_outputs_keep_contexts_alive():
    psi, fl = context(12), context(6)
    c = client((psi, fl), 0, [9])
    a = ulv.AggregatorPsiManager(psi, fl)
    del psi, fl
    gc.collect()
    table = c.insert_to_hash()
    masked = c.generate_indicator_vector(0, table)
    del c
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
