"""Private set intersection before federated learning: three clients learn which of their samples all of them
hold, and move those samples' rows to the top of their encrypted data, through an aggregator that holds the
keys but never sees a UID.

The clients share two secrets the aggregator must not know: clients_secret, which may last, and a session nonce,
which must be fresh for every session (every run of the protocol). Without a fresh nonce two sessions mask their
messages with the same pads, and an aggregator that keeps the messages of both learns what the pads hide.
"""
import secrets

import numpy as np

import _pyulvarix_cppwrappers as ulv

# The aggregator's context, used here both for the intersection and for federated learning: 8192 slots, room
# for 8 multiplications, 128-bit security. Comparing UIDs of uid_bits bits takes 4 + ceil(log2(uid_bits)) levels:
# depth 8 holds UIDs of up to 16 bits (64-bit UIDs need depth 10); the clients below use 8-bit UIDs.
req = ulv.HeConfigRequirement(num_slots=8192, multiplication_depth=8, fractional_part_precision=40,
                              integer_part_precision=10, security_level=128)
he = ulv.HeContext.create("SEAL_CKKS", req)

# Agreed among the clients, out of the aggregator's sight: a long-lived secret and a fresh nonce per session.
clients_secret = np.frombuffer(secrets.token_bytes(16), dtype=np.uint64)
session_nonce = np.frombuffer(secrets.token_bytes(16), dtype=np.uint64)

# Each client orders its samples by UID, so that the rows every client moves to the top line up across clients.
uids = [sorted(u) for u in ([11, 22, 33], [22, 33, 55], [33, 22, 66])]
clients = []
for kvo_id, client_uids in enumerate(uids):
    data = np.array([[uid, uid / 10] for uid in client_uids], dtype=np.float64)  # one row per sample
    clients.append(ulv.KvoPsiManager(he, he, kvo_id, np.array(client_uids, dtype=np.uint64), data,
                                     clients_secret, uid_bits=8, session_nonce=session_nonce))

# Each client publishes its masked, encrypted hash table; the aggregator forwards it to the other clients, each
# of which answers it once. This is the checked route: every message travels with a check value, which its
# producer takes with last_message_check() right after making it and its receiver passes along with it (the
# keyword arguments table_check, indicator_check and checks). The check value tells the receiver that the message
# belongs to this session and to the place it is used in: a misrouted one raises ValueError before any work,
# where the unchecked calls (the same calls without check values) would return a wrong intersection. Take this
# route whenever the aggregator may deviate from the protocol.
tables = []
for c in clients:
    table = c.insert_to_hash()
    tables.append((table, c.last_message_check()))
aggregator = ulv.AggregatorPsiManager(he, he)
decoder = ulv.TTEncoder(he)
for owner_id, owner in enumerate(clients):
    ids, vectors, checks = [], ulv.CTileTensorVector(), []
    table, table_check = tables[owner_id]
    for other_id, other in enumerate(clients):
        if other_id != owner_id:
            answer = other.generate_indicator_vector(owner_id, table, table_check=table_check)
            answer_check = other.last_message_check()
            # The aggregator decrypts the answer (masked bits under flooded noise) into the owner's order.
            vectors.append(aggregator.rearrange_indicator_vector(answer, owner.get_uids_mapping(),
                                                                 indicator_check=answer_check))
            checks.append(aggregator.last_message_check())
            ids.append(other_id)
    final = owner.multiply_indicator_vectors(np.array(ids, dtype=np.uint8), vectors, checks=checks)
    compacted = owner.compaction(final)
    # Decrypted here for the example only: the key belongs to the aggregator, who must never see these.
    in_all = decoder.decrypt_decode_double(final)[:, 0] > 0.5
    rows = decoder.decrypt_decode_double(compacted)
    common = [uid for uid, keep in zip(uids[owner_id], in_all) if keep]
    print(f"client {owner_id}: samples held by every client: {common}; "
          f"first rows of its compacted data: {np.round(rows[:len(common), 0]).astype(int).tolist()}")
