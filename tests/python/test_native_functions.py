"""NativeFunctionEvaluator and CTileVector with every context class."""
import pytest

import _pyulvarix_cppwrappers as ulv

CONTEXTS = {
    "mockup": lambda: ulv.MockupContext(),
    "seal": lambda: ulv.SealCkksContext(),
}


@pytest.fixture(params=CONTEXTS.values(), ids=CONTEXTS.keys())
def he(request):
    ctx = request.param()
    ctx.init(ulv.HeConfigRequirement.insecure(512, 2, 30, 10))
    return ctx


def test_native_functions_are_not_supplied(he):
    enc = ulv.Encoder(he)
    ev = ulv.NativeFunctionEvaluator(he)
    c = enc.encode_encrypt([2.0])
    with pytest.raises(ValueError, match="Empty multiplicands vector"):
        ev.total_product(ulv.CTileVector(), he)
    with pytest.raises(RuntimeError, match="not implemented"):
        ev.power_in_place(c, 2)
    assert enc.decrypt_decode_double(c)[0] == pytest.approx(2.0, abs=1e-3)
    v = ulv.CTileVector([c, enc.encode_encrypt([3.0])])
    with pytest.raises(RuntimeError, match="not implemented"):
        ev.total_product(v, he)
    with pytest.raises(TypeError):
        ev.total_product([c, c], he)


def test_ctile_vector_holds_copies_and_views(he):
    enc = ulv.Encoder(he)
    c = enc.encode_encrypt([1.0])
    v = ulv.CTileVector()
    v.append(c)
    v.append(c)
    c.set_scale(3.0)
    assert v[0].get_scale() != 3.0
    v[0].set_scale(5.0)
    assert v[0].get_scale() == 5.0 and v[1].get_scale() != 5.0
    assert repr(ulv.CTileVector()) == "CTileVector[]" and len(v) == 2
    with pytest.raises(RuntimeError):
        v.extend([c, 1])
    assert len(v) == 2
