// Bindings of MultiPartyRole and MultiPartyConfig, one participant's view of a multi-party set-up.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hebase/MultiPartyConfig.h"
#include "hebase/impl/ProtocolTypes.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

// Exposes the participant roles as an enum and the configuration record as a class that Python can
// build empty and then fill field by field. The fields are written straight into the C++ object,
// with no check here that the ids agree with each other. The query methods run on that same
// object, so the ids should be set before they are asked.
void bindMultiPartyConfig(py::module_& m)
{
  // export_values also puts each role in the module itself, so MP_INITIATOR can be reached both
  // there and under MultiPartyRole; another exported value of the same name would clash.
  py::enum_<MultiPartyRole>(m, "MultiPartyRole", "Roles of participants in multi-party protocols.")
      .value("MP_KEY_OWNER", MP_KEY_OWNER)
      .value("MP_INITIATOR", MP_INITIATOR)
      .value("MP_AGGREGATOR", MP_AGGREGATOR)
      .value("MP_CIPHERTEXT_HOLDER", MP_CIPHERTEXT_HOLDER)
      .value("MP_PLAINTEXT_AGGREGATOR", MP_PLAINTEXT_AGGREGATOR)
      .export_values();

  // No holder is named, so pybind11 uses its default one, a unique_ptr; a binding that hands this
  // type over as a shared_ptr would need the holder changed here.
  py::class_<MultiPartyConfig>(m, "MultiPartyConfig", "\nA configuration of the multi-party setup by its parameters.")
      .def(py::init<>())
      .def_readwrite("participant_id", &MultiPartyConfig::participantId, "Id of this participant.")
      // Reading gives a new list; assigning replaces the whole list.
      .def_readwrite("key_owners_ids", &MultiPartyConfig::keyOwnersIds, "\nIds of the key owners.")
      .def_readwrite("initiator_id", &MultiPartyConfig::initiatorId, "\nId of the initiator.")
      .def_readwrite("aggregator_id", &MultiPartyConfig::aggregatorId, "\nId of the aggregator.")
      .def("num_key_owners", &MultiPartyConfig::numKeyOwners, "\nThe number of key owners.")
      .def("is_key_owner", &MultiPartyConfig::isKeyOwner, "\nWhether this participant is a key owner.")
      .def("is_initiator", &MultiPartyConfig::isInitiator, "\nWhether this participant is the initiator.")
      .def("is_aggregator", &MultiPartyConfig::isAggregator, "\nWhether this participant is the aggregator.")
      .def("is_id_key_owner", &MultiPartyConfig::isIdKeyOwner, py::arg("id"),
           "\nWhether the participant of the given id is a key owner.");
}

} // namespace ulvarix
