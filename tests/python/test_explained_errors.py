"""Errors in Python's terms: the exception class a Python user expects, with a sentence that says what to change."""
import pytest

import _pyulvarix_cppwrappers as ulv


def test_missing_files_raise_file_not_found(seal, tmp_path):
    missing = str(tmp_path / "missing.bin")
    for load in (lambda: ulv.load_ctile_from_file(seal, missing), lambda: ulv.load_he_context_from_file(missing)):
        with pytest.raises(FileNotFoundError, match="^Failed to open file .*missing.bin$"):
            load()
    # An unreadable path that exists is no missing file.
    with pytest.raises(RuntimeError) as refused:
        ulv.load_ctile_from_file(seal, str(tmp_path))
    assert not isinstance(refused.value, FileNotFoundError)


def test_security_level_below_128_is_a_value_error():
    with pytest.raises(ValueError) as refused:
        ulv.HeConfigRequirement(1024, 2, 40, 10, 64)
    text = str(refused.value)
    assert text.startswith("securityLevel >= 128: the security level must be at least 128 bits")
    assert "not 64" in text and "HeConfigRequirement.insecure" in text and "Assertion failed" not in text


@pytest.mark.parametrize(
    "req, explanation",
    [
        # Too deep for the slot count: the largest depth that fits is named.
        (ulv.HeConfigRequirement(4096, 5, 40, 10), "depth 5 with 40 fractional and 10 integer bits needs a modulus "
         "of 300 bits, and 4096 slots at 128-bit security allow at most 218; the largest feasible depth there is 2"),
        (ulv.HeConfigRequirement(1024, 1, 30, 10), "depth 1 with 30 fractional and 10 integer bits needs a modulus "
         "of 110 bits, and 1024 slots at 128-bit security allow at most 54; no depth fits: use more slots or fewer bits"),
        (ulv.HeConfigRequirement(4096, 1, 50, 20), "50 fractional and 20 integer bits add up to 70, above the 60 "
         "bits a prime holds"),
    ],
)
def test_infeasible_requirements_say_why(req, explanation):
    with pytest.raises(RuntimeError) as refused:
        ulv.HeContext.create("SEAL_CKKS", req)
    assert str(refused.value) == "Given configuration requirement is not feasible: " + explanation


def test_infeasible_bootstrapping_says_what_fits():
    req = ulv.HeConfigRequirement(8192, 7, 40, 20)
    req.bootstrappable = True
    with pytest.raises(RuntimeError) as refused:
        ulv.HeContext.create("SEAL_CKKS", req)
    text = str(refused.value)
    assert text.startswith("Given configuration requirement is not feasible: bootstrapping does not fit in depth 7 "
                           "at 8192 slots at 128-bit security; with 40 fractional and 20 integer bits at 128-bit "
                           "security it needs at least 32768 slots and a depth of at least ")


def test_too_many_circuit_threads_says_so():
    req = ulv.HeRunRequirements()
    with pytest.raises(ValueError, match="^num_threads is 100000: a circuit runs on at most 1024 threads"):
        req.set_circuit_optimization(True, "heft", 100000)
    req.set_circuit_optimization(True, "heft", 4)
