"""Multi-party configuration, protocols and messages, run from Python with the messages crossing as bytes."""
import gc
import weakref

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

KEY_OWNERS, INITIATOR, AGGREGATOR, RECEIVER = [1, 2, 3], 1, 4, 3
IDS = [1, 2, 3, 4]


def config(pid):
    cfg = ulv.MultiPartyConfig()
    cfg.participant_id = pid
    cfg.key_owners_ids = KEY_OWNERS
    cfg.initiator_id = INITIATOR
    cfg.aggregator_id = AGGREGATOR
    return cfg


def context(pid):
    req = ulv.HeConfigRequirement.insecure(8, 3, 40, 10)
    req.set_multi_party_config(config(pid))
    he = ulv.MockupContext()
    he.init(req)
    return he


def deliver(msg, he):
    """The message as the receiver gets it: saved to bytes and loaded over the receiver's context."""
    buf = msg.save_to_buffer()
    assert isinstance(buf, bytes)
    res = ulv.ProtocolMessage(he)
    res.load_from_buffer(buf)
    return res


def run(protocols, contexts):
    """Runs every round on every participant; returns the output vectors of each round."""
    outputs = [ulv.ProtocolMessageVector() for _ in protocols]
    rounds = []
    while protocols[0].needs_another_round():
        inboxes = []
        for i, p in enumerate(protocols):
            inbox = ulv.ProtocolMessageVector()
            for j, out in enumerate(outputs):
                for m in out:
                    if j != i and p.is_role(m.get_destination_role()):
                        inbox.append(deliver(m, contexts[i]))
            inboxes.append(inbox)
        nxt = [ulv.ProtocolMessageVector() for _ in protocols]
        for p, out, inbox in zip(protocols, nxt, inboxes):
            before = p.get_current_round()
            assert p.execute_next_round(out, inbox)
            assert p.get_current_round() == before + 1
            for m in out:
                assert m.get_to_be_received_on_round() == before + 1
        outputs = nxt
        rounds.append(outputs)
    return rounds


@pytest.fixture(scope="module")
def contexts():
    ctxs = [context(pid) for pid in IDS]
    protocols = [ulv.InitProtocol(he) for he in ctxs]
    assert protocols[0].get_current_round() == 1 and protocols[0].needs_another_round()
    assert protocols[0].get_protocol_type() == ulv.PROTOCOL_INIT
    run(protocols, ctxs)
    with pytest.raises(RuntimeError):
        protocols[0].execute_next_round(ulv.ProtocolMessageVector(), ulv.ProtocolMessageVector())
    return ctxs


def test_config_defaults_and_fields():
    cfg = ulv.MultiPartyConfig()
    assert (cfg.participant_id, cfg.key_owners_ids, cfg.initiator_id, cfg.aggregator_id) == (-1, [], 0, 0)
    assert cfg.num_key_owners() == 0
    assert not (cfg.is_key_owner() or cfg.is_initiator() or cfg.is_aggregator() or cfg.is_id_key_owner(0))
    cfg.key_owners_ids.append(5)
    assert cfg.key_owners_ids == []
    cfg.key_owners_ids = (1, 2, 2)
    assert cfg.num_key_owners() == 3 and cfg.is_id_key_owner(2)
    cfg = ulv.MultiPartyConfig()
    cfg.participant_id = cfg.initiator_id = 1
    assert cfg.is_initiator() and not cfg.is_key_owner()


@pytest.mark.parametrize("field, value", [("participant_id", 2 ** 31), ("initiator_id", 1.5),
                                          ("key_owners_ids", "12"), ("key_owners_ids", [1, "2"])])
def test_config_type_errors(field, value):
    cfg = ulv.MultiPartyConfig()
    before = getattr(cfg, field)
    with pytest.raises(TypeError):
        setattr(cfg, field, value)
    assert getattr(cfg, field) == before


def test_enums():
    assert ulv.MP_KEY_OWNER == 0 and ulv.MultiPartyRole(4) == ulv.MP_PLAINTEXT_AGGREGATOR
    assert ulv.MP_CIPHERTEXT_HOLDER == ulv.MultiPartyRole.MP_CIPHERTEXT_HOLDER
    assert ulv.PROTOCOL_DECRYPT == 1 and ulv.ProtocolType.PROTOCOL_INIT == 0


def test_protocol_classes(contexts):
    with pytest.raises(TypeError):
        ulv.Protocol()
    p = ulv.DecryptProtocol(contexts[0])
    assert isinstance(p, ulv.Protocol) and isinstance(p, ulv.Printable)
    assert p.get_protocol_type() == ulv.PROTOCOL_DECRYPT
    assert p.get_roles() == {ulv.MP_KEY_OWNER, ulv.MP_INITIATOR} and p.is_role(ulv.MP_KEY_OWNER)
    assert p.get_total_number_of_rounds() >= 2
    v = ulv.ProtocolMessageVector()
    for bad in ([], None):
        with pytest.raises(TypeError):
            p.execute_next_round(bad, v)
    with pytest.raises(ValueError):
        p.execute_next_round(v, v)
    with pytest.raises(TypeError):
        p.set_input([1.0])
    with pytest.raises(RuntimeError):
        ulv.InitProtocol(ulv.HeContext.create("MOCKUP", ulv.HeConfigRequirement.insecure(8, 3, 40, 10)))


def enc_tile(he):
    return ulv.Encoder(he).encode_encrypt([1.5, -2.0, 3.0])


def enc_tensor(he):
    return ulv.TTEncoder(he).encode_encrypt(ulv.TTShape([2, 4]), np.arange(8.0).reshape(2, 4))


def enc_data(he):
    b = ulv.EncryptedBatch(he)
    b.add_item(enc_tensor(he))
    b.add_item(enc_tensor(he).get_multiply_scalar(2.0))
    d = ulv.EncryptedData(he)
    d.add_batch(b)
    return d


def out_tile(p, other):
    assert len(other.get_output_vector_double()) == 0
    out = p.get_output_vector_double()
    assert out.shape == (8,) and np.allclose(out[:3], [1.5, -2.0, 3.0])
    with pytest.raises(RuntimeError):
        p.get_output_double_tensor()


def out_tensor(p, other):
    assert np.allclose(p.get_output_double_tensor(), np.arange(8.0).reshape(2, 4))


def out_data(p, other):
    assert other.get_output_vector_double_tensor() == []
    out = p.get_output_vector_double_tensor()
    assert type(out) is list and len(out) == 2
    assert np.allclose(out[1], 2 * np.arange(8.0).reshape(2, 4))


@pytest.mark.parametrize("make, check", [(enc_tile, out_tile), (enc_tensor, out_tensor), (enc_data, out_data)],
                         ids=["CTile", "CTileTensor", "EncryptedData"])
@pytest.mark.parametrize("holder", [4, 2])
def test_decryption_reaches_the_plaintext_aggregator(contexts, make, check, holder):
    protocols = [ulv.DecryptProtocol(he) for he in contexts]
    for p in protocols:
        p.set_plaintext_aggregator_id(RECEIVER)
    h = IDS.index(holder)
    protocols[h].set_input(make(contexts[h]))
    assert protocols[h].is_role(ulv.MP_CIPHERTEXT_HOLDER)
    run(protocols, contexts)
    assert not protocols[0].needs_another_round()
    # Another key owner took part but holds no result.
    check(protocols[IDS.index(RECEIVER)], protocols[IDS.index(2)])


def test_messages(contexts):
    p = ulv.DecryptProtocol(contexts[0])
    p.set_plaintext_aggregator_id(RECEIVER)
    p.set_input(enc_tile(contexts[0]))
    out, inp = ulv.ProtocolMessageVector(), ulv.ProtocolMessageVector()
    p.execute_next_round(out, inp)
    assert len(out) > 0 and len(inp) == 0
    m = out[0]
    assert m.get_source_participant_id() == 1 and m.get_class_name() == "ProtocolMessage"
    assert m.get_protocol_type() == ulv.PROTOCOL_DECRYPT
    assert not p.is_input_message_valid_for_current_round(m)
    r = deliver(m, contexts[1])
    assert (r.get_protocol_type(), r.get_source_participant_id(), r.get_destination_role(),
            r.get_to_be_received_on_round()) == (m.get_protocol_type(), m.get_source_participant_id(),
                                                m.get_destination_role(), m.get_to_be_received_on_round())
    assert r.get_metadata_as_string(True) == m.get_metadata_as_string(True)
    assert "\n" not in m.get_metadata_as_string(True)
    assert m.get_metadata_as_string(False).startswith("\n")
    with pytest.raises(TypeError):
        m.get_metadata_as_string()
    buf = m.save_to_buffer()
    for cut in (0, 5, len(buf) // 2, len(buf) - 1):
        with pytest.raises(RuntimeError):
            ulv.ProtocolMessage(contexts[1]).load_from_buffer(buf[:cut])
    with pytest.raises(RuntimeError):
        ulv.ProtocolMessage(contexts[1]).load_from_buffer(enc_tile(contexts[1]).save_to_buffer())
    v = ulv.ProtocolMessageVector()
    assert not v
    v.append(r)
    assert len(v) == 1
    # The output messages keep their protocol, and so its context, alive.
    ref = weakref.ref(p)
    del p, inp, m, r
    gc.collect()
    assert ref() is not None
    del out
    gc.collect()
    assert ref() is None


def test_message_read_from_the_output_vector_survives_a_round(contexts):
    def started():
        p = ulv.DecryptProtocol(contexts[0])
        p.set_plaintext_aggregator_id(RECEIVER)
        p.set_input(enc_tile(contexts[0]))
        return p

    out = ulv.ProtocolMessageVector()
    started().execute_next_round(out, ulv.ProtocolMessageVector())
    out = ulv.ProtocolMessageVector([out[0]])
    held = out[0]
    expected = held.get_metadata_as_string(True)
    started().execute_next_round(out, ulv.ProtocolMessageVector())
    gc.collect()
    assert len(out) > 0 and held.get_metadata_as_string(True) == expected


@pytest.mark.parametrize("make", [ulv.InitProtocol, ulv.DecryptProtocol, ulv.ProtocolMessage],
                         ids=["InitProtocol", "DecryptProtocol", "ProtocolMessage"])
def test_protocol_objects_keep_their_context_alive(make):
    he = context(1)
    obj = make(he)
    ref = weakref.ref(he)
    del he
    gc.collect()
    assert ref() is not None
    del obj
    gc.collect()
    assert ref() is None
