// Bindings of the concrete back-end contexts, registered last so that a context of any of them reaches
// Python as its own class.
#include <pybind11/pybind11.h>

#include <sstream>

#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

// Python builds this context in two steps: the constructor takes no settings, and init applies the
// requirement. The scaling mode and the memory estimate belong between the two, while accurate
// scales can be read only after init. HeContext must already be registered as the base.
void bindSealCkksContext(py::module_& m)
{
  // A worked case of the scaling error described below: for b = 40 and q = 2^40 - 2^20, one
  // rescale adds about 2^-20, and squaring the value twice makes that 2^-18. Twenty such primes
  // sum to about 1.9e-5, well under the 2^-10 (about 9.8e-4) at which init refuses.
  py::class_<SealCkksContext, HeContext, std::shared_ptr<SealCkksContext>>(
      m, "SealCkksContext", "An implementation of HeContext using the SEAL CKKS backend.")
      .def(py::init<>())
      .def("init", &SealCkksContext::init, py::arg("req"), R"(
Initialises the context by the requirement: security level, number of slots and the rest.

:param req: the configuration requirement.
:type req: HeConfigRequirement
:raises RuntimeError: when the requirement cannot be met.
)")
      .def(
          "estimate_resident_memory",
          [](const SealCkksContext& he, const HeConfigRequirement& req) {
            // The cast makes the result a Python int, as the documented return type says, and 64
            // bits are needed: 64 GiB is already 68719476736 bytes, past a 32-bit int.
            return static_cast<long long>(he.estimatedResidentBytes(req));
          },
          py::arg("req"), R"(
The resident memory, in bytes, of a context initialised for the requirement: its keys, the tables of its primes
and, where it bootstraps, its bootstrap's tables. ``init`` refuses a requirement whose estimate passes this
machine's memory, and a profile's ``measures.context_memory`` is this figure. Reckoned without building anything;
callable before ``init``.

:param req: the configuration requirement.
:type req: HeConfigRequirement
:rtype: int
)")
      .def("set_use_accurate_scaling", &SealCkksContext::setUseAccurateScaling, py::arg("use_accurate_scaling"), R"(
Switches accurate scaling mode (default: enabled); only before the context is initialised.

Without accurate scaling every scale stays a power of two: a rescale by a prime q of b bits divides the scale by
2^b and leaves the values multiplied by 2^b / q, a relative error of 2^b / q - 1 added at that step. Later steps
carry it as they carry any error of their inputs: a product adds its factors' relative errors, so a product of
fresh values carries up to the sum of 2^b / q - 1 over the rescales it went through, and a square doubles it,
so a value squared k times after a rescale carries 2^k times that rescale's error. ``init`` refuses a chain
where the sum over all its rescaling primes passes 2^-10 (narrow primes at many slots lie far below their
powers of two).

:param use_accurate_scaling: the new mode.
:type use_accurate_scaling: bool
)")
      .def("get_use_accurate_scaling", &SealCkksContext::getUseAccurateScaling, R"(
Whether accurate scaling mode is on.

:rtype: bool
)")
      .def("get_accurate_scale", &SealCkksContext::getAccurateScale, py::arg("chain_index"), R"(
The scale to use at a chain index; only with accurate scaling on and only after initialisation.

:param chain_index: the chain index.
:type chain_index: int
:rtype: float
)");
}

// Must run before bindMockupContext, which names this class as its base. No constructor is bound,
// so Python cannot create a TrackingContext directly and meets it through derived contexts.
void bindTrackingContext(py::module_& m)
{
  py::class_<TrackingContext, HeContext, std::shared_ptr<TrackingContext>>(m, "TrackingContext")
      .def(
          "get_stats_and_clear",
          [](const TrackingContext& he) {
            // The library writes its statistics to a C++ stream; collecting them in a string hands
            // the text to the caller instead of printing it. Reading also resets, so a second call
            // reports only what was gathered since the first, and a caller who needs the figures
            // twice has to keep the string.
            std::ostringstream out;
            he.printStatsAndClear(out);
            return out.str();
          },
          R"(
An overview of the current statistics, which are then cleared.

:rtype: str
)")
      .def("start_operation_count_track", &TrackingContext::startOperationCountTrack, R"(
Start the CPU time tracking from 0
)");
}

// Call after bindTrackingContext: pybind11 raises at import when a base class is not yet
// registered.
void bindMockupContext(py::module_& m)
{
  // With TrackingContext as its base, a mockup context gets the statistics methods bound there and
  // is accepted wherever a HeContext is expected, so only construction and init are added here.
  py::class_<MockupContext, TrackingContext, std::shared_ptr<MockupContext>>(m, "MockupContext")
      .def(py::init<>())
      .def("init", &MockupContext::init, py::arg("req"), R"(
Initialises the context by the requirement.

:param req: the configuration requirement.
:type req: HeConfigRequirement
:raises RuntimeError: when the requirement cannot be met or the context is already initialised.
)");
}

} // namespace ulvarix

namespace ulvarix {

// Needs only HeContext registered, since both wrapped contexts are taken through that base and may
// be of different back ends.
void bindDebugContext(py::module_& m)
{
  // The threshold can be changed after construction through the property. With the default of
  // 1e-5, results of 0.5 and 0.500004 pass, while 0.5 and 0.50002 do not.
  py::class_<DebugContext, HeContext, std::shared_ptr<DebugContext>>(m, "DebugContext", R"(
Runs every computation on two contexts side by side and compares their results after each operation.
The first context is the primary one. The debug context keeps both contexts alive.
)")
      .def_property("diff_threshold", &DebugContext::getDiffThreshold, &DebugContext::setDiffThreshold,
                    "\nThe largest difference between the two contexts' results that passes the comparison.")
      // The library object refers to both contexts without owning them.
      .def(py::init([](HeContext& he1, HeContext& he2, double diffThreshold) {
             // The contexts arrive as non-const references, so the debug context works on the
             // caller's own objects, not on copies, and None is refused with TypeError. In the two
             // keep_alive policies 1 is the new object, and 2 and 3 are he1 and he2. Dropping
             // either would let Python collect that context while the debug context still refers
             // to it.
             return std::make_shared<DebugContext>(he1, he2, diffThreshold, false);
           }),
           py::arg("he1"), py::arg("he2"), py::arg("diff_threshold") = 1e-5, py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>(), R"(
:param he1: the primary context.
:type he1: HeContext
:param he2: the context compared with it.
:type he2: HeContext
:param diff_threshold: the largest difference that passes the comparison.
:type diff_threshold: float
)")
      .def("init", &DebugContext::init, py::arg("req"), R"(
Initialises the debug context and both contexts by the requirement.

:param req: the configuration requirement.
:type req: HeConfigRequirement
)");
}

} // namespace ulvarix
