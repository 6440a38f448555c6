"""Bootstrapping from chain index 0 on a server without the secret key, and what the bootstrap's refusals say."""
import re

import numpy as np
import pytest

import _pyulvarix_cppwrappers as ulv

SLOTS = 512
DEPTH = 21


def bootstrappable(frac, integer):
    req = ulv.HeConfigRequirement.insecure(SLOTS, DEPTH, frac, integer)
    req.bootstrappable = True
    return ulv.HeContext.create("SEAL_CKKS", req)


# Where the first prime is fractional plus integer bits plus the sign's (40/20, 42/18), chain index 0 bootstraps
# values below 2^(integer bits - 9) at least; where it takes 12 bits more (40/8), the whole declared range.
@pytest.fixture(scope="module", params=[(40, 20), (42, 18), (40, 8)], ids=["40/20", "42/18", "40/8"])
def split(request):
    frac, integer = request.param
    owner = bootstrappable(frac, integer)
    server = ulv.load_he_context(owner.save_to_buffer())
    assert not server.has_secret_key()
    return owner, server, integer


def on_server(server, tile):
    moved = ulv.CTile(server)
    moved.load_from_buffer(tile.save_to_buffer())
    return moved


def to_chain_index_0_on_server(owner, server, x):
    # The server's ordinary route: the client encrypts at the bootstrapping minimum, the server multiplies by a
    # plaintext of its own, which lands at chain index 0.
    c = on_server(server, ulv.Encoder(owner).encode_encrypt(x, 1))
    c.multiply_plain(ulv.Encoder(server).encode(np.ones(SLOTS), 1))
    assert c.get_chain_index() == 0
    return c


def back_to_owner(owner, tile):
    moved = ulv.CTile(owner)
    moved.load_from_buffer(tile.save_to_buffer())
    return ulv.Encoder(owner).decrypt_decode_double(moved)


def hard_cases(bound_bits):
    # A constant puts the whole value in one coefficient, the hardest case; uniform values and one slot near the
    # bound among small ones spread it.
    rng = np.random.default_rng(3)
    near = 0.99 * 2.0**bound_bits
    one_slot = rng.uniform(-1, 1, SLOTS)
    one_slot[7] = -near
    return np.full(SLOTS, near), rng.uniform(-near, near, SLOTS), one_slot


def bootstraps_right(owner, server, x, call):
    c = to_chain_index_0_on_server(owner, server, x)
    call(c)
    assert c.get_chain_index() == owner.get_chain_index_after_bootstrapping()
    np.testing.assert_allclose(back_to_owner(owner, c), x, atol=2.0**-14)


def test_server_bootstraps_from_chain_index_0_what_that_index_holds(split):
    # Values of the declared range came back hundreds off from chain index 0 where the first prime leaves no
    # room for them there: the chain index and the bound are public, so the server refuses before any work and
    # names the bound that index holds, and the tile stays as it was. Within that bound, given to
    # bootstrap_bounded, the values come back right; the bound just past it is refused.
    owner, server, integer = split
    x = np.random.default_rng(4).uniform(-0.9, 0.9, SLOTS) * 2.0**integer
    c = to_chain_index_0_on_server(owner, server, x)
    if integer < 10:
        c.bootstrap()
        np.testing.assert_allclose(back_to_owner(owner, c), x, atol=2.0**-14)
        for values in hard_cases(integer):
            bootstraps_right(owner, server, values, lambda t: t.bootstrap())
        return
    with pytest.raises(RuntimeError) as refused:
        c.bootstrap()
    text = str(refused.value)
    held = int(re.search(r"below 2\^(\d+) only", text).group(1))
    assert held >= integer - 9
    assert text.startswith(f"Cannot bootstrap at chain index 0 the values this call covers, |x| < 2^{integer} (the "
                           "declared range)")
    assert text.endswith(f"call bootstrap_bounded({held})")
    with pytest.raises(RuntimeError, match=f"\\|x\\| < 2\\^{held + 1} \\(the bound given\\)"):
        c.bootstrap_bounded(held + 1)
    assert c.get_chain_index() == 0
    np.testing.assert_allclose(back_to_owner(owner, c), x, atol=1e-3)
    for values in hard_cases(held):
        bootstraps_right(owner, server, values, lambda t: t.bootstrap_bounded(held))
    # The same values of the declared range from the bootstrapping minimum, as the owner sent them, bootstrap right.
    c = on_server(server, ulv.Encoder(owner).encode_encrypt(x, 1))
    c.bootstrap()
    np.testing.assert_allclose(back_to_owner(owner, c), x, atol=2.0**-14)


@pytest.fixture(scope="module")
def owner_40_20():
    return bootstrappable(40, 20)


@pytest.mark.parametrize("value, slot, call, refusal", [
    # Past the declared range, made by an addition (the encoder refuses such values).
    (786432.0, 5, lambda c: c.bootstrap(), "outside the declared range: a slot is not within |x| < 2^20"),
    # Past a bound the caller gave.
    (3401.488984, 9, lambda c: c.bootstrap_bounded(4), "outside the bound its caller gave: a slot is not within "
                                                       "|x| < 2^4"),
], ids=["declared range", "caller's bound"])
def test_refusals_name_the_bound_never_the_value_nor_its_slot(owner_40_20, value, slot, call, refusal):
    enc = ulv.Encoder(owner_40_20)
    x = np.zeros(SLOTS)
    x[slot] = value
    c = enc.encode_encrypt(x, 1)
    c.add(c)
    with pytest.raises(RuntimeError) as refused:
        call(c)
    text = str(refused.value)
    assert refusal in text
    doubled = 2 * value
    for shown in (f"{doubled:f}", f"{doubled:g}", str(int(doubled)), f"{doubled:.2f}", f"{doubled:e}"):
        assert shown not in text
    # Where a value lies is a fact of the plaintext too.
    assert f"slot {slot}" not in text
    np.testing.assert_allclose(enc.decrypt_decode_double(c), 2 * x, atol=1e-3)


def f3(x):
    return (35 * x - 35 * x**3 + 21 * x**5 - 5 * x**7) / 16


SIGN_FROM_THE_MINIMUM = {
    "tile sign": (lambda he, c: ulv.FunctionEvaluator(he).sign(c, 0, 1, 2.0), lambda x: f3(x / 2)),
    "tile compare": (lambda he, c: ulv.FunctionEvaluator(he).compare(c, ulv.Encoder(he).encode_encrypt(
        np.zeros(SLOTS), c.get_chain_index()), 0, 1, 2.0), lambda x: (f3(x / 2) + 1) / 2),
    "tensor sign": (lambda he, t: ulv.TTFunctionEvaluator(he).sign_in_place(t, 0, 1, 2.0), lambda x: f3(x / 2)),
    "tensor compare": (lambda he, t: ulv.TTFunctionEvaluator(he).compare(t, ulv.TTEncoder(he).encode_encrypt(
        ulv.TTShape([SLOTS]), np.zeros(SLOTS), chain_index=t.get_chain_index()), 0, 1, 2.0),
        lambda x: (f3(x / 2) + 1) / 2),
}


@pytest.mark.parametrize("case", SIGN_FROM_THE_MINIMUM)
def test_a_sign_from_the_bootstrapping_minimum_bootstraps_before_its_scaling(owner_40_20, case):
    # Without automatic bootstrapping the scaling by the bound took an input at the bootstrapping minimum to
    # chain index 0, whose bootstrap of the declared range was then refused: it bootstraps first.
    call, clear = SIGN_FROM_THE_MINIMUM[case]
    x = np.random.default_rng(5).uniform(-1.9, 1.9, SLOTS)
    if case.startswith("tile"):
        enc = ulv.Encoder(owner_40_20)
        c = enc.encode_encrypt(x, 1)
    else:
        enc = ulv.TTEncoder(owner_40_20)
        c = enc.encode_encrypt(ulv.TTShape([SLOTS]), x, chain_index=1)
    result = call(owner_40_20, c)
    np.testing.assert_allclose(enc.decrypt_decode_double(c if result is None else result), clear(x), atol=1e-4)


def test_a_value_past_the_declared_range_above_chain_index_0_is_refused_by_the_key_holder():
    # Values of [0.5, 0.9] 2^20 times 8 stay at chain index 1, which holds them, but a bootstrap needs the
    # declared range whatever the chain index holds: a server without the key got them back 2.2 off (1.4e8 off at
    # 1024 times) with no error. The key holder refuses them, by a bootstrap called by hand and by one that an
    # operation with automatic bootstrapping runs, on tiles and on tensors, and leaves the tile as it was.
    req = ulv.HeConfigRequirement.insecure(SLOTS, DEPTH, 40, 20)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    owner = ulv.HeContext.create("SEAL_CKKS", req)
    x = np.random.default_rng(6).uniform(0.5, 0.9, SLOTS) * 2.0**20
    enc = ulv.Encoder(owner)
    other = enc.encode_encrypt(np.ones(SLOTS), 1)
    calls = {
        "bootstrap": lambda c: c.bootstrap(),
        "automatic, tile product": lambda c: c.multiply(other),
    }
    for name, call in calls.items():
        c = enc.encode_encrypt(x, 1)
        c.multiply_scalar(8)
        assert c.get_chain_index() == 1
        with pytest.raises(RuntimeError, match=r"outside the declared range: a slot is not within \|x\| < 2\^20"):
            call(c)
        np.testing.assert_allclose(enc.decrypt_decode_double(c), 8 * x, rtol=1e-6)
    tt = ulv.TTEncoder(owner)
    t = tt.encode_encrypt(ulv.TTShape([SLOTS]), x, chain_index=1)
    t.multiply_scalar(8)
    with pytest.raises(RuntimeError, match="outside the declared range"):
        t.multiply(tt.encode_encrypt(ulv.TTShape([SLOTS]), np.ones(SLOTS), chain_index=1))
    np.testing.assert_allclose(tt.decrypt_decode_double(t), 8 * x, rtol=1e-6)


# The counting back ends (the mockup, and the simulation the optimiser runs, on the same evaluator) run the refusal
# as the real one does, so that dry runs foresee it: the mockup given the real context's requirement, and
# Mockup_Mockup created from the caller's own, whose bootstrap it plans as the real back end would.
BACK_ENDS = ["SEAL_CKKS", "mockup", "Mockup_Mockup"]


def context_of(back_end, frac, integer):
    req = ulv.HeConfigRequirement.insecure(SLOTS, DEPTH, frac, integer)
    req.bootstrappable = True
    if back_end == "Mockup_Mockup":
        return ulv.HeContext.create("Mockup_Mockup", req)
    real = ulv.HeContext.create("SEAL_CKKS", req)
    if back_end == "SEAL_CKKS":
        return real
    mockup = ulv.MockupContext()
    mockup.init(real.get_he_config_requirement())
    return mockup


@pytest.mark.parametrize("slots, depth", [(SLOTS, DEPTH), (32768, 30)])
def test_a_mockup_plans_the_bootstrap_of_a_requirement_as_the_real_back_end(slots, depth):
    # A bootstrappable Mockup_Mockup could not be created from a requirement at all (an internal "not
    # implemented"): it now lands on the chain indexes the real back end plans, and refuses a depth too shallow
    # for the bootstrap's levels, as the real back end does, by name.
    req = ulv.HeConfigRequirement.insecure(slots, depth, 40, 20)
    req.bootstrappable = True
    mockup = ulv.HeContext.create("Mockup_Mockup", req)
    assert mockup.get_min_chain_index_for_bootstrapping() == 1
    if slots == SLOTS:
        real = ulv.HeContext.create("SEAL_CKKS", req)
        assert mockup.get_chain_index_after_bootstrapping() == real.get_chain_index_after_bootstrapping()
    after = mockup.get_chain_index_after_bootstrapping()
    assert 4 <= after < depth
    shallow = ulv.HeConfigRequirement.insecure(slots, depth - after + 3, 40, 20)
    shallow.bootstrappable = True
    with pytest.raises(ValueError, match=rf"needs a multiplication depth of at least {depth - after + 4} "):
        ulv.HeContext.create("Mockup_Mockup", shallow)


@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_a_chain_whose_chain_index_0_holds_less_than_one_does_not_bootstrap_there(back_end):
    # At 50/1 chain index 0 holds 2^-7: no bound below 2^0 can be given (a negative one is the declared range), so
    # the refusal says the chain does not bootstrap from there rather than naming a call that cannot be made.
    he = context_of(back_end, 50, 1)
    enc = ulv.Encoder(he)
    x = np.random.default_rng(8).uniform(-0.001, 0.001, SLOTS)
    for call in (lambda c: c.bootstrap(), lambda c: c.bootstrap_bounded(-8), lambda c: c.bootstrap_bounded(0)):
        c = enc.encode_encrypt(x, 0)
        with pytest.raises(RuntimeError) as refused:
            call(c)
        text = str(refused.value)
        assert "below 2^-7 only" in text and "this chain does not bootstrap from chain index 0" in text
        assert "call bootstrap_bounded" not in text
        assert c.get_chain_index() == 0
    c = enc.encode_encrypt(x, 1)
    c.bootstrap()
    assert c.get_chain_index() == he.get_chain_index_after_bootstrapping()
    if back_end == "SEAL_CKKS":
        np.testing.assert_allclose(enc.decrypt_decode_double(c), x, atol=1e-6)


@pytest.mark.parametrize("back_end", BACK_ENDS[1:])
def test_counting_back_ends_refuse_at_chain_index_0_what_the_real_one_refuses(back_end):
    # 40/20: chain index 0 holds 2^12, so the declared range is refused there and a bound of 12 bits is taken.
    he = context_of(back_end, 40, 20)
    enc = ulv.Encoder(he)
    c = enc.encode_encrypt(np.zeros(SLOTS), 0)
    with pytest.raises(RuntimeError, match=r"\|x\| < 2\^20 \(the declared range\).*call bootstrap_bounded\(12\)"):
        c.bootstrap()
    with pytest.raises(RuntimeError, match=r"\|x\| < 2\^13 \(the bound given\)"):
        c.bootstrap_bounded(13)
    assert c.get_chain_index() == 0
    c.bootstrap_bounded(12)
    assert c.get_chain_index() == he.get_chain_index_after_bootstrapping()
