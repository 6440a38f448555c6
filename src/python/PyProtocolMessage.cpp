// Bindings of ProtocolMessageVector and ProtocolMessage. A message reaches another participant as bytes,
// saved by the sender and loaded into an empty message on the receiver's context.
#include "python/PyOpaqueVectors.h"

#include <pybind11/pybind11.h>

#include "hebase/HeContext.h"
#include "hebase/impl/ProtocolMessage.h"
#include "python/PyBindings.h"
#include "python/PyLifetime.h"
#include "python/PyVectorBinding.h"

namespace py = pybind11;

namespace ulvarix {

// Registers the vector class and then the message class on m. Saveable must already be known to
// pybind11 when this runs, because a class cannot be registered before its base.
void bindProtocolMessage(py::module_& m)
{
  auto vectors = bindListVector<std::vector<ProtocolMessage>>(m, "ProtocolMessageVector",
                                                              "A vector (list) of ProtocolMessage objects.");
  // A message refers to its context, so a vector of messages must hold their contexts too. The
  // callback reports one address per message: messages on the same context repeat it, and an empty
  // vector gives an empty list.
  keepVectorElementContextsAlive(vectors, [](py::handle v) {
    std::vector<const HeContext*> res;
    // The cast gives a reference to the vector inside the Python object, so no message is copied
    // to read its context.
    for (const ProtocolMessage& msg : v.cast<const std::vector<ProtocolMessage>&>())
      res.push_back(&msg.getHeContext());
    return res;
  });

  // On the constructor, keep_alive ties argument 2, the context, to the new message, so a script
  // may drop its own name for the context while the message lives.
  py::class_<ProtocolMessage, Saveable, std::shared_ptr<ProtocolMessage>>(m, "ProtocolMessage",
                                                                          "\nA message in a multi-party protocol.")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
An empty message on the context, to be filled by loading a saved message into it.

:param he: the context.
:type he: HeContext
)")
      .def("get_protocol_type", &ProtocolMessage::getProtocolType,
           "\nThe type of the protocol the message belongs to.")
      .def("get_source_participant_id", &ProtocolMessage::getSourceParticipantId,
           "\nThe id of the participant that produced the message.")
      .def("get_destination_role", &ProtocolMessage::getDestinationRole,
           "\nThe role of the participants that are to receive the message.")
      .def("get_to_be_received_on_round", &ProtocolMessage::getToBeReceivedOnRound,
           "\nThe round in which the destination is to receive the message.")
      .def("get_metadata_as_string", &ProtocolMessage::getMetadataAsString, py::arg("single_line"),
           "\nThe message's metadata as text, on one line or on several.");
}

} // namespace ulvarix
