"""Saving and loading SEAL_CKKS contexts and secret keys, against numpy.

A context loaded from a saved one (a server's: public keys only) computes on the owner's ciphertexts what the
owner decrypts as numpy would; a secret key loaded whole or from its seed decrypts what the owner encrypted. Every
damaged, cut or forged saved context is refused, and leaves the context it was loaded into as it was.
"""
import os
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
from hypothesis import example, given
from hypothesis import strategies as st

import _pyulvarix_cppwrappers as ulv
from .conftest import examples

SLOTS, DEPTH, FRAC, INT = 512, 2, 30, 10
STEPS = [1, -3]
# The fresh-encryption error the README states (about 3 S 2^-f); each operation adds error of that order.
FRESH_ERROR = 3 * SLOTS * 2.0 ** -FRAC
# |x| < 2^(INT/2 - 1), so that x y + y stays within the integer bits, as the README requires of every result.
BOUND = 2.0 ** (INT // 2 - 1)


@pytest.fixture(scope="module")
def owner():
    req = ulv.HeConfigRequirement.insecure(SLOTS, DEPTH, FRAC, INT)
    req.public_functions.rotate = ulv.RotationSetType.CUSTOM_ROTATIONS
    req.public_functions.set_rotation_steps(STEPS)
    req.public_functions.conjugate = ulv.ConjugationSupport.TRUE
    he = ulv.HeContext.create("SEAL_CKKS", req)
    return he, ulv.Encoder(he), he.save_to_buffer()


def load_through(saved, via, tmp_path_factory):
    if via == "buffer":
        return ulv.load_he_context(saved)
    path = str(tmp_path_factory.mktemp("context") / "he.bin")
    with open(path, "wb") as f:
        f.write(saved)
    loaded = ulv.SealCkksContext()
    assert loaded.load_from_file(path) == len(saved)
    return loaded


values = st.lists(st.floats(-BOUND, BOUND, allow_nan=False, width=32), min_size=1, max_size=SLOTS)


def padded(xs):
    return np.resize(np.asarray(xs, dtype=float), SLOTS)


@given(x=values, y=values, step=st.sampled_from(STEPS), via=st.sampled_from(["buffer", "file"]),
       chain_index=st.integers(DEPTH - 1, DEPTH))
@example(x=[BOUND * 0.999], y=[-BOUND * 0.999], step=-3, via="file", chain_index=DEPTH)
@examples(8, 200)
def test_a_loaded_context_computes_what_the_owner_decrypts(owner, tmp_path_factory, x, y, step, via, chain_index):
    he, enc, saved = owner
    x, y = padded(x), padded(y)
    server = load_through(saved, via, tmp_path_factory)
    assert not server.has_secret_key()
    # The owner's ciphertext, multiplied (relinearisation key), rotated (Galois key) and added to one the server
    # encrypted (public key).
    c = ulv.load_ctile(server, enc.encode_encrypt(x, chain_index).save_to_buffer())
    c.multiply(ulv.load_ctile(server, enc.encode_encrypt(y, chain_index).save_to_buffer()))
    c.rotate(step)
    fresh = ulv.Encoder(server).encode_encrypt(y, c.get_chain_index())
    c.add(fresh)
    got = enc.decrypt_decode_double(ulv.load_ctile(he, c.save_to_buffer()))
    expected = np.roll(x * y, -step) + y
    assert np.max(np.abs(got - expected)) < 8 * FRESH_ERROR * (1 + 2 * BOUND)


@given(x=values, seed_only=st.booleans())
@examples(6, 100)
def test_a_loaded_secret_key_decrypts_what_the_owner_encrypted(owner, x, seed_only):
    he, enc, saved = owner
    x = padded(x)
    public = ulv.load_he_context(saved)
    public.load_secret_key(he.save_secret_key(seed_only=seed_only), seed_only=seed_only)
    got = ulv.Encoder(public).decrypt_decode_double(ulv.load_ctile(public, enc.encode_encrypt(x).save_to_buffer()))
    assert np.max(np.abs(got - x)) < 2 * FRESH_ERROR * (1 + BOUND)


def refuses_and_stays_uninitialised(bad, saved):
    target = ulv.SealCkksContext()
    # Settings unlike the saved context's: a load refused by its checksum had left the saved ones.
    target.set_use_accurate_scaling(False)
    with pytest.raises((RuntimeError, ValueError)):
        target.load_from_buffer(bad)
    # As it was: an uninitialised context, which then takes the intact bytes.
    with pytest.raises(RuntimeError, match="not been initialized"):
        target.slot_count()
    assert not target.get_use_accurate_scaling() and target.get_security_level() == 128
    target.load_from_buffer(saved)
    assert target.slot_count() == SLOTS


@given(data=st.data())
@example(data=None)
@examples(10, 300)
def test_damaged_or_cut_contexts_are_refused(owner, data):
    he, enc, saved = owner
    if data is None:
        # The last byte of the checksum, and a cut just before it.
        offset, mask, cut = len(saved) - 1, 1, len(saved) - 1
    else:
        offset = data.draw(st.integers(0, len(saved) - 1))
        mask = data.draw(st.integers(1, 255))
        cut = data.draw(st.integers(0, len(saved) - 1))
    damaged = bytearray(saved)
    damaged[offset] ^= mask
    refuses_and_stays_uninitialised(bytes(damaged), saved)
    refuses_and_stays_uninitialised(saved[:cut], saved)


def forged(saved, change):
    """The saved context with its content changed and its checksum made anew, as whoever can write a file can."""
    size = len(saved)
    header = next(h for h in range(size) if struct.unpack_from("<Q", saved, h)[0] == size - h - 12)
    content = bytearray(saved[header + 8:size - 4])
    change(content)
    length = struct.pack("<Q", len(content))
    crc = zlib.crc32(saved[:header] + bytes(content) + length)
    return saved[:header] + length + bytes(content) + struct.pack("<I", crc)


# Fields of an engine object (parameters, keys): its stated body and stored sizes, then the first field of its body
# (the ring degree, a parameter id, a digit count, a key count). Fields that name which key is which (a Galois
# element) are left out: a key relabelled by a forger is not detectable without the secret key, as a checksum
# does not authenticate (README, "Saved objects").
FIELDS = [8, 16, 24]


@given(obj=st.integers(0, 3), field=st.sampled_from(FIELDS),
       value=st.one_of(st.integers(2**32, 2**64 - 1), st.integers(0, 2**16)))
@example(obj=3, field=8, value=2**40)
@example(obj=3, field=24, value=2**63)
@examples(10, 300)
def test_forged_sizes_are_refused_before_allocation(owner, obj, field, value):
    he, enc, saved = owner
    starts = []
    at = saved.find(b"ULVK")
    while at != -1:
        starts.append(at)
        at = saved.find(b"ULVK", at + 1)
    assert len(starts) >= 4  # parameters, public key, relinearisation and Galois keys, ...
    position = starts[obj % len(starts)]
    header = next(h for h in range(len(saved)) if struct.unpack_from("<Q", saved, h)[0] == len(saved) - h - 12)

    def change(content):
        at = position - header - 8 + field
        original = struct.unpack_from("<Q", content, at)[0]
        # A changed size or count, never the value it had (which would load).
        struct.pack_into("<Q", content, at, value if value != original else value ^ 1)

    bad = forged(saved, change)
    if bad == saved:
        return
    refuses_and_stays_uninitialised(bad, saved)


def test_refused_saves_leave_the_file_as_it_was(owner, tmp_path):
    # The file forms had truncated the path before refusing: a saved secret key went to nothing.
    he, enc, saved = owner
    key, context = str(tmp_path / "owner.key"), str(tmp_path / "he.bin")
    he.save_secret_key_to_file(key, True)
    he.save_to_file(context)
    before = {path: open(path, "rb").read() for path in (key, context)}
    assert os.stat(key).st_mode & 0o777 == 0o600
    server = ulv.SealCkksContext()
    server.load_from_buffer(saved)
    unsupported = ulv.PublicFunctions()
    unsupported.rotate = ulv.RotationSetType.NO_ROTATIONS
    unsupported.conjugate = ulv.ConjugationSupport.TRUE
    refusals = [lambda: server.save_secret_key_to_file(key, True),
                lambda: he.save_to_file(context, unsupported),
                lambda: ulv.SealCkksContext().save_to_file(context)]
    for refused in refusals:
        with pytest.raises((RuntimeError, ValueError)):
            refused()
    assert {path: open(path, "rb").read() for path in (key, context)} == before
    assert sorted(os.listdir(tmp_path)) == ["he.bin", "owner.key"]
    # A save that succeeds replaces the file, a key readable by its owner only.
    he.save_secret_key_to_file(key, False)
    assert os.stat(key).st_mode & 0o777 == 0o600 and open(key, "rb").read() != before[key]

    # Through a link (one naming no file yet), the file it names; a name too long for a file beside it; a file's
    # mode and its other links are kept.
    linked, long = tmp_path / "current.key", tmp_path / ("L" * 250)
    os.symlink("linked.key", linked)
    he.save_secret_key_to_file(str(linked), True)
    assert linked.is_symlink() and os.stat(tmp_path / "linked.key").st_mode & 0o777 == 0o600
    long.write_bytes(b"precious")
    kept = {p: p.read_bytes() for p in (tmp_path / "linked.key", long)}
    for path in (linked, long):
        with pytest.raises(RuntimeError, match="does not have a secret key"):
            server.save_secret_key_to_file(str(path), True)
    assert {p: p.read_bytes() for p in kept} == kept
    os.chmod(context, 0o640)
    if os.geteuid() == 0:
        os.chown(context, -1, 65534)
        he.save_to_file(context)
        assert os.stat(context).st_gid == 65534 and os.stat(context).st_mode & 0o777 == 0o640
    os.link(context, tmp_path / "other.bin")
    he.save_to_file(context)
    assert os.stat(context).st_mode & 0o777 == 0o640
    assert os.path.samefile(context, tmp_path / "other.bin") and open(context, "rb").read() == saved
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".ulvarix")]
    # A link loop is refused as opening it is, and stays a loop.
    os.symlink("loop2", tmp_path / "loop1")
    os.symlink("loop1", tmp_path / "loop2")
    with pytest.raises(RuntimeError, match="Too many levels of symbolic links"):
        he.save_to_file(str(tmp_path / "loop1"))
    assert (tmp_path / "loop1").is_symlink()


def test_a_load_cut_anywhere_leaves_the_settings_as_they_were(owner):
    # A cut before the context's own part had put back settings a previous load noted, not this one's.
    he, enc, saved = owner
    target = ulv.SealCkksContext()
    for accurate in (False, True, False):
        target.set_use_accurate_scaling(accurate)
        for cut in list(range(0, 160, 9)) + [len(saved) - 1]:
            with pytest.raises(RuntimeError):
                target.load_from_buffer(saved[:cut])
            assert target.get_use_accurate_scaling() == accurate


NO_ROOM = """
import os, sys, _pyulvarix_cppwrappers as ulv
he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 2, 40, 10))
os.chdir(sys.argv[1])
open("he.bin", "wb").write(b"precious")
os.link("he.bin", "other.bin")
try:
    he.save_to_file("he.bin")
    print("saved", os.path.getsize("he.bin"))
except RuntimeError:
    print("refused", open("he.bin", "rb").read() == b"precious")
"""


def test_a_save_into_a_file_with_no_room_is_refused(tmp_path):
    # Copied into a file with another link on a disk with room for less than the context (1.9 MB into 3 MiB beside
    # its own copy), the save had reported success and left a cut file. The room is now taken before the first byte
    # is overwritten. Needs a mount of its own: a small disk.
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("needs a mount namespace for a small disk")
    script = tmp_path / "no_room.py"
    script.write_text(NO_ROOM)
    disk = tmp_path / "disk"
    disk.mkdir()
    run = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=3m tmpfs "$1" && "$2" "$3" "$1"', "sh",
                          str(disk), sys.executable, str(script)], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.path.dirname(ulv.__file__)))
    assert run.stdout.strip() == "refused True", run.stdout + run.stderr


def test_a_debug_context_refused_a_key_takes_the_right_one():
    # The first half had kept the key when the second's was damaged: the context said it had a key it could not
    # use, and refused the right one.
    req = ulv.HeConfigRequirement.insecure(512, 3, 40, 10)
    whole = ulv.DebugContext(ulv.MockupContext(), ulv.SealCkksContext())
    whole.init(req)
    key = whole.save_secret_key(False)
    target = ulv.DebugContext(ulv.MockupContext(), ulv.SealCkksContext())
    target.load_from_buffer(whole.save_to_buffer())
    for bad in (key[:-1] + bytes([key[-1] ^ 1]), key[:len(key) // 2]):
        with pytest.raises(RuntimeError):
            target.load_secret_key(bad, False)
        assert not target.has_secret_key()
    target.load_secret_key(key, False)
    assert target.has_secret_key()


def test_a_debug_context_refused_at_its_checksum_loads_again():
    # Both halves had loaded before the whole's checksum failed, and stayed loaded: the intact file was then refused.
    req = ulv.HeConfigRequirement.insecure(512, 3, 40, 10)
    whole = ulv.DebugContext(ulv.MockupContext(), ulv.SealCkksContext())
    whole.init(req)
    saved = whole.save_to_buffer()
    first, second = ulv.MockupContext(), ulv.SealCkksContext()
    target = ulv.DebugContext(first, second)
    for bad in (saved[:-2], saved[:-1] + bytes([saved[-1] ^ 1])):
        with pytest.raises(RuntimeError):
            target.load_from_buffer(bad)
        with pytest.raises(RuntimeError, match="not been initialized"):
            second.slot_count()
    target.load_from_buffer(saved)
    assert target.slot_count() == 512


def test_a_load_refused_by_its_checksum_writes_nothing(tmp_path, monkeypatch):
    # A damaged byte asking a bootstrappable context to store its transforms had left megabytes of them in the
    # working folder behind the refusal.
    req = ulv.HeConfigRequirement.insecure(512, 30, 52, 8)
    req.bootstrappable = True
    saved = bytearray(ulv.HeContext.create("SEAL_CKKS", req).save_to_buffer())
    at = saved.find(struct.pack("<iiiii", 512, 30, 52, 8, 0))
    assert at >= 0 and saved[at + 51] == 0
    saved[at + 51] = 1
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="checksum"):
        ulv.SealCkksContext().load_from_buffer(bytes(saved))
    assert os.listdir(tmp_path) == []
