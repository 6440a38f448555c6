"""Settings for the differential property tests.

Two profiles: ``ci`` (derandomised, few examples, run by the ordinary test command) and ``deep`` (random, many
examples, for local hunting: ``pytest tests/python/properties --hypothesis-profile=deep``). Keep the
``@example(...)`` of every fault a search found, so that it runs in every profile for good.
"""
import functools

from hypothesis import HealthCheck, settings

_relaxed = [HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much,
            HealthCheck.function_scoped_fixture]

settings.register_profile("ci", derandomize=True, max_examples=12, deadline=None, suppress_health_check=_relaxed,
                          print_blob=True, database=None)
settings.register_profile("deep", max_examples=300, deadline=None, suppress_health_check=_relaxed,
                          print_blob=True)
settings.load_profile("ci")


def examples(ci, deep):
    """A per-test example count that scales with the loaded profile (slow properties ask fewer)."""
    return settings(max_examples=deep if settings.default.max_examples > 12 else ci)


@functools.lru_cache(maxsize=None)
def seal_context(slots, depth, frac, integer, bootstrappable=False):
    """A small insecure SEAL_CKKS context, made once per parameter set for the whole run."""
    import _pyulvarix_cppwrappers as ulv

    req = ulv.HeConfigRequirement.insecure(slots, depth, frac, integer)
    if bootstrappable:
        req.bootstrappable = True
    return ulv.HeContext.create("SEAL_CKKS", req)
