// Bindings of the concrete back-end contexts, registered last so that a context of any of them reaches
// Python as its own class.
#include <pybind11/pybind11.h>

#include <sstream>

#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

void bindSealCkksContext(py::module_& m)
{
  py::class_<SealCkksContext, HeContext, std::shared_ptr<SealCkksContext>>(
      m, "SealCkksContext", "An implementation of HeContext using the SEAL CKKS backend.")
      .def(py::init<>())
      .def("init", &SealCkksContext::init, py::arg("req"), R"(
Initialises the context by the requirement: security level, number of slots and the rest.

:param req: the configuration requirement.
:type req: HeConfigRequirement
:raises RuntimeError: when the requirement cannot be met.
)")
      .def("set_use_accurate_scaling", &SealCkksContext::setUseAccurateScaling, py::arg("use_accurate_scaling"), R"(
Switches accurate scaling mode (default: enabled); only before the context is initialised.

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

void bindTrackingContext(py::module_& m)
{
  py::class_<TrackingContext, HeContext, std::shared_ptr<TrackingContext>>(m, "TrackingContext")
      .def(
          "get_stats_and_clear",
          [](const TrackingContext& he) {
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

void bindMockupContext(py::module_& m)
{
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
