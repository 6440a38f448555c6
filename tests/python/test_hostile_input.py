"""Forged and truncated input, and refused calls: each raises and leaves its object as it was."""
import json
import re
import struct

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv
from saved_forms import content, earlier, resealed, resealed_cuts_and_extension, sealed
import test_multi_party as mp
from test_aes import Server, bootstrappable_profile
from test_classical_models import trained
from test_models import prepared_model, samples

NOT_INITIALISED = "^HE context has not been initialized yet$"


def seal_requirement():
    return ulv.HeConfigRequirement.insecure(512, 2, 30, 10)


@pytest.fixture(scope="module")
def seal_bytes(seal):
    return seal.save_to_buffer()


def mockup_context(slots=8, depth=3):
    he = ulv.MockupContext()
    he.init(ulv.HeConfigRequirement.insecure(slots, depth, 40, 10))
    return he


def requirement_offset(buf, code):
    # The requirement follows the context code, the default scale, the device type and index and the hybrid flag.
    return buf.index(code + b"\0") + len(code) + 1 + 8 + 4 + 4 + 1


def with_int32(buf, offset, value):
    """A saved object with the int32 at offset forged, sealed again as a forger would."""
    return resealed(buf[:offset] + struct.pack("<i", value) + buf[offset + 4:])


def assert_uninitialised_then_loads(he, good):
    with pytest.raises(RuntimeError, match=NOT_INITIALISED):
        he.save_to_buffer()
    he.load_from_buffer(good)
    return he


@pytest.mark.parametrize("cut", [60, 150, 5000, -1])
def test_failed_seal_load_leaves_the_context_uninitialised(seal, seal_bytes, cut):
    he = ulv.SealCkksContext()
    with pytest.raises(RuntimeError):
        he.load_from_buffer(seal_bytes[:cut])
    for call in (he.slot_count, he.get_top_chain_index):
        with pytest.raises(RuntimeError):
            call()
    with pytest.raises(RuntimeError):
        he.load_secret_key(seal.save_secret_key())
    assert_uninitialised_then_loads(he, seal_bytes)
    he.load_secret_key(seal.save_secret_key())
    enc = ulv.Encoder(he)
    assert enc.decrypt_decode_double(enc.encode_encrypt([1.5, -2.0]))[:2] == pytest.approx([1.5, -2.0], abs=1e-4)


@pytest.mark.parametrize("second_kind", [ulv.SealCkksContext, ulv.MockupContext])
def test_failed_debug_load_leaves_all_three_uninitialised(seal, second_kind):
    other = seal
    if second_kind is ulv.MockupContext:
        other = ulv.MockupContext()
        other.init(seal_requirement())
    good = ulv.DebugContext(seal, other).save_to_buffer()
    first, second = ulv.SealCkksContext(), second_kind()
    debug = ulv.DebugContext(first, second)
    ids = [he.get_context_id() for he in (debug, first, second)]
    # Cut inside the second half: the first half has loaded by then.
    with pytest.raises(RuntimeError):
        debug.load_from_buffer(good[:-100])
    for he in (debug, first, second):
        with pytest.raises(RuntimeError, match=NOT_INITIALISED):
            he.save_to_buffer()
    # None keeps the id it read.
    assert [he.get_context_id() for he in (debug, first, second)] == ids
    debug.load_from_buffer(good)
    assert first.slot_count() == second.slot_count() == debug.slot_count() == 512
    # A half initialised elsewhere is refused before anything is read, and stays as it was.
    third = ulv.SealCkksContext()
    pair = ulv.DebugContext(third, ulv.SealCkksContext())
    third.init(seal_requirement())
    with pytest.raises(RuntimeError, match="already been initialized"):
        pair.load_from_buffer(good)
    assert third.slot_count() == 512 and third.has_secret_key()


def test_truncated_mockup_context_is_not_usable():
    good = mockup_context().save_to_buffer()
    he = ulv.MockupContext()
    with pytest.raises(RuntimeError):
        he.load_from_buffer(good[:-1])
    assert_uninitialised_then_loads(he, good)
    assert he.slot_count() == 8 and he.get_top_chain_index() == 3


@pytest.mark.parametrize(
    "field, value, message",
    [
        (0, 1 << 28, "Invalid number of slots"),
        (0, 12, "Invalid number of slots"),
        (0, 0, "Invalid number of slots"),
        (4, 1 << 30, "Invalid multiplication depth"),
        (4, -5, "Invalid multiplication depth"),
    ],
)
def test_loaded_mockup_requirement_is_checked_before_use(field, value, message):
    good = mockup_context().save_to_buffer()
    forged = with_int32(good, requirement_offset(good, b"Mockup_Mockup") + field, value)
    he = ulv.MockupContext()
    with pytest.raises(RuntimeError, match=message):
        he.load_from_buffer(forged)
    assert_uninitialised_then_loads(he, good)


def with_rotation_steps(slots, steps, rotate=ulv.RotationSetType.CUSTOM_ROTATIONS):
    """A saved mockup context of the given slot count whose rotation keys are the given steps."""
    req = ulv.HeConfigRequirement.insecure(8, 2, 40, 10)
    req.public_functions.rotate = rotate
    he = ulv.MockupContext()
    he.init(req)
    buf = he.save_to_buffer()
    offset = requirement_offset(buf, b"Mockup_Mockup")
    # The step list's count follows 33 bytes of requirement and 10 of public functions.
    count = offset + 43
    assert buf[count:count + 4] == b"\0\0\0\0"
    buf = buf[:count] + struct.pack("<i", len(steps)) + struct.pack(f"<{len(steps)}i", *steps) + buf[count + 4:]
    return with_int32(buf, offset, slots)


def test_loaded_rotation_steps_are_bounded():
    he = ulv.MockupContext()
    he.load_from_buffer(with_rotation_steps(16, [1, 4]))
    enc = ulv.Encoder(he)
    c = enc.encode_encrypt(np.arange(16.0))
    c.rotate(-3)
    assert enc.decrypt_decode_double(c).tolist() == np.roll(np.arange(16.0), 3).tolist()
    # Thousands of steps over tens of thousands of slots would make the rotation search run for seconds.
    he = ulv.MockupContext()
    with pytest.raises(RuntimeError, match="^Too many rotation steps in a saved context: 2000 for 65536 slots$"):
        he.load_from_buffer(with_rotation_steps(1 << 16, list(range(1, 2001))))
    assert_uninitialised_then_loads(he, with_rotation_steps(16, [1, 4]))
    he = ulv.MockupContext()
    with pytest.raises(RuntimeError, match="^Invalid public functions in a saved context"):
        he.load_from_buffer(with_rotation_steps(16, [1], ulv.RotationSetType.DEFAULT_ROTATIONS))
    assert_uninitialised_then_loads(he, with_rotation_steps(16, [1, 4]))


def test_seal_requirement_must_match_its_parameters(seal_bytes):
    offset = requirement_offset(seal_bytes, b"SEAL_CKKS")
    for field, value, message in [
        (0, 1 << 16, "Invalid requirement in a saved context"),
        (0, 256, "Invalid requirement in a saved context"),
        (0, 1024, "does not match its parameters"),
        (4, 3, "does not match its parameters"),
        # What the requirement claims must be what the parameters were made for.
        (16, 128, "claims security level 128 but its parameters were made for 0"),
        (16, -1, "claims security level -1"),
        (8, -3, "Invalid precision"),
        (8, 0, "Invalid precision"),
        (12, -2, "Invalid precision"),
        (12, 40, "Invalid precision"),
    ]:
        he = ulv.SealCkksContext()
        with pytest.raises(RuntimeError, match=message):
            he.load_from_buffer(with_int32(seal_bytes, offset + field, value))
        assert_uninitialised_then_loads(he, seal_bytes)
        assert he.slot_count() == 512


@pytest.fixture
def tensor_and_encoder():
    he = mockup_context()
    enc = ulv.TTEncoder(he)
    return he, enc, enc.encode_encrypt(ulv.TTShape([2, 4]), np.array([[1.0, 2.0, 3.0, 4.0]]))


@pytest.mark.parametrize(
    "refused",
    [
        lambda s: s.get_dim(0).set_num_duplicated(1000),
        lambda s: s.get_dim(0).set_tile_size(3),
        lambda s: s.get_dim(1).set_original_size(0),
        lambda s: s.set_original_sizes(np.array([1, 0], dtype=np.int32)),
        lambda s: s.get_dim(1).set_num_duplicated(2),
    ],
)
def test_refused_shape_change_leaves_the_live_shape_as_it_was(tensor_and_encoder, refused):
    he, enc, c = tensor_and_encoder
    before = str(c.get_shape())
    with pytest.raises((ValueError, RuntimeError)):
        refused(c.get_shape())
    assert str(c.get_shape()) == before == "[1/2, 4/4]"
    assert enc.decrypt_decode_double(c).tolist() == [[1.0, 2.0, 3.0, 4.0]]


def saved_dim_offset(buf, class_name, dim):
    # A saved shape holds its dim count, its diagonal flag, then 16 bytes per plain dim.
    header_end = buf.index(class_name + b"\0") + len(class_name) + 1 + 4
    # After the header, the length of the checked section.
    return header_end + 8 + 4 + 1 + 16 * dim


@pytest.mark.parametrize(
    "field, value",
    [(8, 1000), (8, 0), (4, 3), (4, 0), (4, -8), (0, -7), (4, 1 << 30)],
    ids=["duplicated beyond the tile", "no duplicates", "tile size not a power of two", "zero tile size",
         "negative tile size", "negative original size", "tile size beyond the input"],
)
def test_loaded_tile_tensor_shape_is_validated(tensor_and_encoder, field, value):
    he, enc, c = tensor_and_encoder
    good = c.save_to_buffer()
    offset = saved_dim_offset(good, b"CTileTensor", 0) + field
    assert good[offset - field:offset - field + 12] == struct.pack("<3i", 1, 2, 1)
    target = enc.encode_encrypt(ulv.TTShape([1, 8]), np.arange(8.0).reshape(1, 8))
    with pytest.raises(RuntimeError):
        target.load_from_buffer(with_int32(good, offset, value))
    assert str(target.get_shape()) == "[1, 8/8]"
    assert enc.decrypt_decode_double(target).tolist() == [list(range(8))]
    # Cut inside its tile, after a sound shape: refused as a whole too.
    with pytest.raises(RuntimeError):
        target.load_from_buffer(good[:-8])
    assert enc.decrypt_decode_double(target).tolist() == [list(range(8))]
    target.load_from_buffer(good)
    assert enc.decrypt_decode_double(target).tolist() == [[1.0, 2.0, 3.0, 4.0]]


def test_valid_change_to_a_live_shape_is_refused_by_the_next_use(tensor_and_encoder):
    he, enc, c = tensor_and_encoder
    c.get_shape().get_dim(0).set_tile_size(4)
    with pytest.raises(RuntimeError, match="do not have the 8 slots of its context"):
        enc.decrypt_decode_double(c)
    c.get_shape().get_dim(0).set_tile_size(2)
    assert enc.decrypt_decode_double(c).tolist() == [[1.0, 2.0, 3.0, 4.0]]


def lazily_encoded(plain, raw_dims, raw_values):
    """A saved plaintext tile tensor of plain's shape holding the given raw values, to be encoded when used."""
    good = plain.save_to_buffer()
    shape_end = saved_dim_offset(good, b"PTileTensor", plain.get_shape().get_num_dims())
    body = struct.pack("<?ii", False, int(ulv.LazyMode.LAZY_ENCODING), 3) + struct.pack("<ib", 1, 0)
    raw = struct.pack("<?i", False, len(raw_dims)) + struct.pack(f"<{len(raw_dims)}i", *raw_dims)
    return resealed(good[:shape_end] + body + raw + struct.pack(f"<{len(raw_values)}d", *raw_values) + bytes(4))


def test_forged_raw_data_size_is_refused_before_allocating(tensor_and_encoder):
    he, enc, c = tensor_and_encoder
    plain = enc.encode(ulv.TTShape([2, 4]), np.array([[1.0, 2.0, 3.0, 4.0]]))
    values = [5.0, 6.0, 7.0, 8.0]
    target = ulv.PTileTensor(he)
    target.load_from_buffer(lazily_encoded(plain, [1, 4], values))
    c.add_plain(target)
    assert enc.decrypt_decode_double(c).tolist() == [[6.0, 8.0, 10.0, 12.0]]
    # 7.2 GB of doubles named by a record of a few dozen bytes.
    with pytest.raises(RuntimeError, match="names more elements than the input holds"):
        target.load_from_buffer(lazily_encoded(plain, [30000, 30000], values))
    c.add_plain(target)
    assert enc.decrypt_decode_double(c).tolist() == [[11.0, 14.0, 17.0, 20.0]]


def nested_masks(depth):
    # A field of no tiles and type MASK whose mask is the next one down; the innermost has none.
    level = struct.pack("<Qi?", 0, 3, False)
    return level * depth + struct.pack("<Qi?", 0, 3, True)


def test_field_masks_nested_beyond_the_limit_are_refused():
    he = mockup_context()
    field = ulv.Field(he)
    field.load_from_buffer(nested_masks(5))
    assert field.save_to_buffer() == nested_masks(5)
    with pytest.raises(RuntimeError, match="^Field masks nested deeper than 200 levels in the input$"):
        field.load_from_buffer(nested_masks(50000))
    assert field.save_to_buffer() == nested_masks(5)


def saveable_header(template, class_name):
    """The header of a saved object of the given class in the form without a checksum (as objects nested in
    another are written), taken from a saved object of another."""
    start = template.index(b"SimpleStatsOutput\0") - 4
    name = class_name.encode() + b"\0"
    return (b"XRVU" + template[4:start] + struct.pack("<i", len(name)) + name
            + template[start + 4 + 18:start + 4 + 18 + 4])


def simple_stats_body(names, tiles_per_field):
    # The column sums come first, then the interval factor and the names.
    body = struct.pack("<Q", tiles_per_field) + struct.pack("<di", 0.0, len(names))
    for n in names:
        body += struct.pack("<i", len(n) + 1) + n.encode() + b"\0"
    # Then the records and the tiles the sums cover, and the bootstrap's error.
    return body + struct.pack("<Q", tiles_per_field) * 4 + struct.pack("<iqd", 0, 0, 0.0)


def test_statistics_bundles_nested_beyond_the_limit_are_refused():
    he = mockup_context()
    empty = ulv.SimpleStatsOutput(he).save_to_buffer()
    inner = saveable_header(empty, "SimpleStatsOutput") + simple_stats_body([], 0)
    assert inner == earlier(empty)
    bundle = saveable_header(empty, "StatisticOutputs") + struct.pack("<Q", 1)

    def nested(depth):
        # The outermost bundle in the current form; those inside it, and the output, without checksums of their own.
        return sealed(bundle[:-8], struct.pack("<Q", 1) + bundle * (depth - 1) + inner)

    res = ulv.load_statistic_output(he, nested(3)).decrypt_decode()
    assert res["multiple_statistics"]["multiple_statistics"]["simpleStats"]["mean"] is None
    with pytest.raises(RuntimeError, match="^Saved objects nested deeper than 200 levels in the input$"):
        ulv.load_statistic_output(he, nested(20000))


def test_simple_stats_output_without_its_tiles_is_refused():
    he = mockup_context()
    out = ulv.SimpleStatsOutput(he)
    empty = out.save_to_buffer()
    forged = sealed(saveable_header(empty, "SimpleStatsOutput"), simple_stats_body(["a"], 0))
    with pytest.raises(RuntimeError, match="^Simple statistics output of 1 columns holds 0, 0, 0, 0 and 0 tiles"):
        ulv.load_statistic_output(he, forged)
    with pytest.raises(RuntimeError, match="holds 0, 0, 0, 0 and 0 tiles"):
        out.load_from_buffer(forged)
    assert out.save_to_buffer() == empty and out.decrypt_decode()["mean"] is None


@pytest.fixture
def weights_file(tmp_path):
    path = tmp_path / "weights.json"
    path.write_text('{"coef_": [[0.5, -0.25, 0.75]], "intercept_": [0.2]}')
    return str(path)


@pytest.mark.parametrize("size", [0, -5])
def test_batch_size_below_one_is_refused_before_the_search(weights_file, size):
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [weights_file])
    req = ulv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(4)
    with pytest.raises(ValueError, match=f"^batch_size is {size}: a batch holds at least one"):
        req.optimize_for_batch_size(size)
    req.optimize_for_batch_size(-1)
    assert ulv.HeModel.compile(plain, req).get_he_config_requirement().security_level == 0


def test_fit_batch_size_below_one_is_refused(weights_file):
    hp = ulv.PlainModelHyperParams()
    hp.trainable = True
    hp.fit_hyper_params.fit_batch_size = 0
    # Refused once, before the factory tries each model kind.
    with pytest.raises(ValueError, match="^fit_batch_size is 0: a batch holds at least one sample"):
        ulv.PlainModel.create(hp, [weights_file])


@pytest.mark.parametrize("chain_index", [4, 1000, -2, -(1 << 31)])
def test_loaded_mockup_tile_chain_index_is_checked(chain_index):
    he = mockup_context()
    enc = ulv.Encoder(he)
    good = enc.encode_encrypt([1.5, -2.0]).save_to_buffer()
    offset = good.index(b"CTile\0") + 6 + 4 + 8
    assert good[offset:offset + 4] == struct.pack("<i", 3)
    forged = with_int32(good, offset, chain_index)
    with pytest.raises(RuntimeError, match=f"^Loaded tile has chain index {chain_index}, outside \\[0, 3\\]"):
        ulv.load_ctile(he, forged)
    target = enc.encode_encrypt([4.0, 5.0], 1)
    with pytest.raises(RuntimeError):
        target.load_from_buffer(forged)
    # A tile cut short after a sound chain index is refused and left as it was, too.
    with pytest.raises(RuntimeError):
        target.load_from_buffer(with_int32(good, offset, 2)[:-8])
    assert target.get_chain_index() == 1
    target.multiply(target)
    assert enc.decrypt_decode_double(target)[:2].tolist() == [16.0, 25.0]


def profile_doc(num_slots, layout, steps):
    doc = json.loads(ulv.HeProfile().to_string())
    doc["he_conf_req"].update(num_slots=str(num_slots), multiplication_depth="5", bootstrappable="true")
    doc["he_conf_req"]["bootstrap_config"]["exists"] = "true"
    doc["bootstrap_config"] = {"target_chain_index": "4", "min_chain_index_for_bootstrapping": "1"}
    doc["public_functions"].update(rotate="2", num_rotation_steps=str(len(steps)))
    doc["public_functions"]["rotation_steps"] = {str(i): str(s) for i, s in enumerate(steps)}
    doc["tile_layout"] = {"num_dims": str(len(layout)), **{f"t{i + 1}": str(t) for i, t in enumerate(layout)}}
    doc.update(mode_name="DEFAULT", lazy_mode="2", optimal_batch_size="16", context_name="Mockup_Mockup",
               base_chain_index="3")
    doc["measures"]["latency"] = "1234"
    return doc


def set_key(doc, path, value):
    *parents, last = path.split(".")
    for p in parents:
        doc = doc[p]
    if value is None:
        del doc[last]
    else:
        doc[last] = value


@pytest.mark.parametrize(
    "path, value",
    [
        ("hybrid_device_utilization", "maybe"),
        ("optimized_device", "9"),
        ("lazy_mode", "3"),
        ("tile_layout.t2", "3"),
        ("measures.bootstraps", None),
        ("bootstrap_config.min_chain_index_for_bootstrapping", None),
        ("public_functions.num_rotation_steps", "2000000000"),
        ("public_functions.rotate", "7"),
    ],
)
def test_refused_profile_text_leaves_the_profile_as_it_was(path, value):
    profile = ulv.HeProfile()
    profile.from_string(json.dumps(profile_doc(64, [8, 8], [1, 2, 4])))
    before = profile.to_string()
    req = profile.get_he_config_requirement()
    # Every field of the new text differs from the loaded one; one of them, late in the text, is bad.
    doc = profile_doc(128, [4, 32], [3])
    doc["bootstrap_config"]["target_chain_index"] = "3"
    doc.update(mode_name="OTHER", lazy_mode="1", context_name="SEAL_CKKS", hybrid_device_utilization="true")
    set_key(doc, path, value)
    with pytest.raises(RuntimeError, match="^Loading HE profile from string failed"):
        profile.from_string(json.dumps(doc))
    assert profile.to_string() == before
    assert req.num_slots == 64 and req.bootstrappable


def table_from(he, tmp_path, name, header, rows):
    path = tmp_path / name
    path.write_text(header + "\n" + "".join(f"{a},{b}\n" for a, b in rows))
    return ulv.Table(he, str(path))


def loadable_pairs(he, tmp_path):
    """Per family: a source object, and an initialised target of the same class holding other values."""
    enc = ulv.TTEncoder(he)
    m = np.arange(8.0).reshape(2, 4)
    table = table_from(he, tmp_path, "a.csv", "age:HYBRID_BITWISE;8,salary:NUM", [(23, 1.5), (45, 2.5), (3, 7)])
    other = table_from(he, tmp_path, "b.csv", "x:NUM,salary:NUM", [(2, 1.5), (4, 2.5)])

    def batch(*items):
        b = ulv.EncryptedBatch(he)
        for t in items:
            b.add_item(t)
        return b

    return {
        "ctile_tensor": (enc.encode_encrypt(ulv.TTShape([2, 4]), m), enc.encode_encrypt(ulv.TTShape([1, 8]), -m)),
        "ptile_tensor": (enc.encode(ulv.TTShape([2, 4]), m), enc.encode(ulv.TTShape([1, 8]), -m)),
        # A batch loads only into an empty one.
        "encrypted_batch": (
            batch(enc.encode_encrypt(ulv.TTShape([2, 4]), m), enc.encode_encrypt(ulv.TTShape([1, 8]), m)),
            batch(),
        ),
        "field": (table.create_compare_value(5, "age"), table.create_compare_value(100, "age")),
        "table": (table, other),
    }


@pytest.mark.parametrize("family", ["ctile_tensor", "ptile_tensor", "encrypted_batch", "field", "table"])
def test_refused_load_leaves_the_target_as_it_was(tmp_path, family):
    he = mockup_context(8, 20)
    source, target = loadable_pairs(he, tmp_path)[family]
    good, before = source.save_to_buffer(), target.save_to_buffer()
    for cut in (len(good) // 3, len(good) // 2, len(good) - 40, len(good) - 1):
        with pytest.raises(RuntimeError):
            target.load_from_buffer(good[:cut])
        assert target.save_to_buffer() == before, cut
    target.load_from_buffer(good)
    assert target.save_to_buffer() == good


def state_of(obj):
    """An object's saved bytes, or why it cannot be saved."""
    try:
        return obj.save_to_buffer()
    except RuntimeError as e:
        return "cannot be saved: " + str(e)


def tiles_on(seal):
    enc, tt = ulv.Encoder(seal), ulv.TTEncoder(seal)
    m = np.arange(8.0).reshape(2, 4)
    wide, flat = ulv.TTShape([2, 256]), ulv.TTShape([1, 512])
    plain, other_plain = enc.encode([3.0, -1.0]), enc.encode([7.0])
    batch = ulv.EncryptedBatch(seal)
    batch.add_item(tt.encode_encrypt(wide, m))
    return {
        "ctile": lambda: (enc.encode_encrypt([1.5, -2.0]), enc.encode_encrypt([4.0])),
        "ptile": lambda: (plain, other_plain),
        "ctile_tensor": lambda: (tt.encode_encrypt(wide, m), tt.encode_encrypt(flat, -m)),
        "ptile_tensor": lambda: (tt.encode(wide, m), tt.encode(flat, -m)),
        # A batch loads only into an empty one.
        "encrypted_batch": lambda: (batch, ulv.EncryptedBatch(seal)),
        # A context loads only into an uninitialised one.
        "seal_context": lambda: (seal, ulv.SealCkksContext()),
    }


def models_and_data(tmp_path):
    def model():
        he, _, lr = prepared_model()
        return lr, ulv.LogisticRegression(he)

    def encrypted_data():
        he, _, lr = prepared_model()
        data = ulv.EncryptedData(he)
        lr.create_model_io_encoder().encode_encrypt(data, [samples()])
        return data, ulv.EncryptedData(he)

    def io_encoder():
        he, _, lr = prepared_model()
        return lr.create_model_io_encoder(), ulv.ModelIoEncoder(he)

    def forests(decrypted):
        he = ulv.MockupContext()
        he.init(ulv.HeConfigRequirement.insecure(16, 4, 40, 10))
        pair = trained(he), trained(he, 7)
        return tuple(f.decrypt_decode() for f in pair) if decrypted else pair

    def analysis_data(he):
        pair = []
        for name, rows in (("a.csv", [(1, 2), (3, 5), (4, 4)]), ("b.csv", [(7, 1), (2, 2), (5, 0), (1, 1)])):
            path = tmp_path / name
            path.write_text("a,b\n" + "".join(f"{x},{y}\n" for x, y in rows))
            d = ulv.AnalysisData(he)
            d.encode_encrypt(ulv.AnalysisDataPlain(str(path)))
            pair.append(d)
        return tuple(pair)

    def statistic_outputs(kind):
        he = mockup_context(8, 20)
        outputs = []
        for d in analysis_data(he):
            stat = kind(he)
            stat.set_metadata(d.get_metadata())
            stat.add_data(d.get_data())
            outputs.append(stat.compute())
        return tuple(outputs)

    def aes_keys():
        server = Server(bootstrappable_profile())
        other = ulv.AesKey(server.he)
        other.he_encrypt(bytes(16), False)
        return server.key(), other

    def protocol_messages():
        contexts = [mp.context(pid) for pid in mp.IDS]
        mp.run([ulv.InitProtocol(he) for he in contexts], contexts)
        protocol = ulv.DecryptProtocol(contexts[0])
        protocol.set_plaintext_aggregator_id(mp.RECEIVER)
        protocol.set_input(mp.enc_tile(contexts[0]))
        out = ulv.ProtocolMessageVector()
        protocol.execute_next_round(out, ulv.ProtocolMessageVector())
        return out[0], ulv.ProtocolMessage(contexts[0])

    return {
        "aes_key": aes_keys,
        "protocol_message": protocol_messages,
        "logistic_regression": model,
        "encrypted_data": encrypted_data,
        "model_io_encoder": io_encoder,
        "crf": lambda: forests(False),
        "crf_plain": lambda: forests(True),
        "analysis_data": lambda: analysis_data(mockup_context(8, 20)),
        "simple_stats_output": lambda: statistic_outputs(ulv.SimpleStats),
        "heatmap_output": lambda: statistic_outputs(ulv.Heatmap),
        "table": lambda: loadable_pairs(mockup_context(8, 20), tmp_path)["table"],
        "field": lambda: loadable_pairs(mockup_context(8, 20), tmp_path)["field"],
    }


@pytest.mark.parametrize(
    "kind",
    ["ctile", "ptile", "ctile_tensor", "ptile_tensor", "encrypted_batch", "seal_context", "aes_key", "protocol_message",
     "logistic_regression", "encrypted_data", "model_io_encoder", "crf", "crf_plain", "analysis_data",
     "simple_stats_output", "heatmap_output", "table", "field"],
)
def test_resealed_cut_or_extended_content_leaves_the_target_as_it_was(seal, tmp_path, kind):
    # The checksum is sealed again, as a forger would: only the parse can refuse the content, and it must do so
    # before the target takes anything of it.
    make = {**tiles_on(seal), **models_and_data(tmp_path)}[kind]
    source, target = make()
    good, before = source.save_to_buffer(), state_of(target)
    for forged in resealed_cuts_and_extension(good):
        with pytest.raises(RuntimeError):
            target.load_from_buffer(forged)
        assert state_of(target) == before
    target.load_from_buffer(good)
    assert target.save_to_buffer() == good


@pytest.mark.parametrize(
    "block, index, message",
    [
        (3, 0, "A diagonalized dim's block size must be a multiple of its tile size. Current block size=3, tile "
               "size=256"),
        (0, 0, "Diagonalized dim must have a positive diagonalized block size. Current block size=0"),
    ],
)
def test_forged_diagonalized_dim_is_refused_at_load(seal, block, index, message):
    enc = ulv.TTEncoder(seal)
    m = np.arange(8.0).reshape(2, 4)
    good = enc.encode_encrypt(ulv.TTShape([2, 256]), m).save_to_buffer()
    dim = ulv.TTDim(4, 256).save_to_buffer()
    # The dim's last byte is its diagonalized flag; a diagonalized dim goes on with its block size and index.
    forged_dim = dim[:-1] + b"\x01" + struct.pack("<ii", block, index)
    assert good.count(dim) == 1
    match = "^Loaded tile tensor dimension is invalid: " + re.escape(message) + "$"
    with pytest.raises(RuntimeError, match=match):
        ulv.TTDim(4, 256).load_from_buffer(forged_dim)
    target = enc.encode_encrypt(ulv.TTShape([1, 512]), -m)
    before = target.save_to_buffer()
    with pytest.raises(RuntimeError, match=match):
        target.load_from_buffer(resealed(good.replace(dim, forged_dim)))
    assert target.save_to_buffer() == before


def test_truncated_context_file_is_reported_as_truncated(seal, tmp_path):
    path = tmp_path / "context.bin"
    seal.save_to_file(str(path))
    whole = path.read_bytes()
    message = (f"^The file {re.escape(str(path))} ends before the saved context it holds is complete: it is "
               r"truncated or damaged \((.+)\)\. Use an undamaged copy, or save it again\.$")
    half = len(whole) // 2
    for cut, detail in ((10, "10 bytes"), (len(whole) - 1, f"{len(whole) - 1} bytes"),
                        (half, f"{half} bytes: Input stream ended or failed while reading the saved context: it "
                               f"states {len(content(whole))} bytes of content, and fewer follow.")):
        path.write_bytes(whole[:cut])
        for load in (ulv.load_he_context_from_file, lambda p: ulv.SealCkksContext().load_from_file(p)):
            with pytest.raises(RuntimeError, match=message) as e:
                load(str(path))
            assert re.match(message, str(e.value)).group(1) == detail


def test_table_naming_a_column_twice_is_refused(tmp_path):
    he = mockup_context(8, 20)
    table = table_from(he, tmp_path, "t.csv", "aaa:NUM,bbb:NUM", [(1, 2), (3, 4)])
    good = table.save_to_buffer()
    assert good.count(b"bbb\0") == 1
    target = table_from(he, tmp_path, "u.csv", "x:NUM,y:NUM", [(5, 6)])
    before = target.save_to_buffer()
    with pytest.raises(RuntimeError, match="column aaa appears twice"):
        target.load_from_buffer(resealed(good.replace(b"bbb\0", b"aaa\0")))
    assert target.save_to_buffer() == before


def test_settings_nested_beyond_the_limit_are_refused():
    he = mockup_context()
    deep = {}
    for _ in range(100000):
        deep = {"a": deep}
    holds_itself = []
    holds_itself.append(holds_itself)
    for settings in (deep, holds_itself):
        with pytest.raises(ValueError, match="^Lists and dicts nested deeper than 200 levels cannot become a JSON "
                                             "value$"):
            ulv.StatisticsCalculator(he, {"heatmap": settings})
    profile = ulv.HeProfile()
    with pytest.raises(RuntimeError, match="JSON text nested deeper than 200 levels$"):
        profile.from_string("[" * 100000 + "]" * 100000)
    # A string holding brackets is no nesting.
    with pytest.raises(RuntimeError) as refused:
        profile.from_string('{"a": "' + "[" * 1000 + '"}')
    assert "nested" not in str(refused.value)


def test_forged_tile_count_is_refused_after_the_tiles_the_input_holds(seal):
    enc = ulv.TTEncoder(seal)
    good = enc.encode_encrypt(ulv.TTShape([2, 256]), np.ones((4, 256))).save_to_buffer()
    offset = saved_dim_offset(good, b"CTileTensor", 0)
    assert good[offset:offset + 8] == struct.pack("<2i", 4, 2)
    target = enc.encode_encrypt(ulv.TTShape([2, 256]), np.full((2, 256), 3.0))
    # 10,000 tiles named, two saved: fewer tiles than bytes, so only reading them finds the input short.
    with pytest.raises(RuntimeError):
        target.load_from_buffer(with_int32(good, offset, 20000))
    assert enc.decrypt_decode_double(target).round(3).tolist() == np.full((2, 256), 3.0).tolist()
