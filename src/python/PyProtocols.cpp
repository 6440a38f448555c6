// Bindings of ProtocolType and of the multi-party protocols: the caller runs the rounds and routes the
// messages, which travel in ProtocolMessageVector objects.
#include "python/PyOpaqueVectors.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/impl/DecryptProtocol.h"
#include "hebase/impl/InitProtocol.h"
#include "hebase/impl/Protocol.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyVectorBinding.h"

namespace py = pybind11;

namespace ulvarix {

// Protocol is registered before InitProtocol and DecryptProtocol, since pybind11 must know a base
// before a class derived from it; both then inherit the round methods. Printable must be known
// even earlier, before this function runs.
void bindProtocols(py::module_& m)
{
  // export_values also puts both constants on the module itself, so a script can use the short
  // name or the one under ProtocolType.
  py::enum_<ProtocolType>(m, "ProtocolType", "An enum specifying the protocol type.")
      .value("PROTOCOL_INIT", PROTOCOL_INIT)
      .value("PROTOCOL_DECRYPT", PROTOCOL_DECRYPT)
      .export_values();

  using Messages = std::vector<ProtocolMessage>;
  // No constructor is bound, so Python cannot create a plain Protocol. In execute_next_round the
  // vectors come by reference: the outputs must land in the caller's own vector object, as a
  // converted copy would take them away with it.
  py::class_<Protocol, Printable, std::shared_ptr<Protocol>>(m, "Protocol",
                                                              "\nA protocol for multi-party operations between "
                                                              "several parties.")
      .def(
          "execute_next_round",
          [](Protocol& p, Messages& out, const Messages& in) {
            // The library reads the inputs while it appends the outputs.
            if (&out == &in)
              throw std::invalid_argument("output_messages and input_messages must be different vectors");
            // The round may move the messages already in out: messages read from it keep copies.
            detachElementReferences(out);
            // Runs after the vectors proved distinct and the references into out were detached.
            // Detaching after the round would be too late: an append that reallocates frees the
            // storage an element reference points to.
            return p.executeNextRound(out, in);
          },
          py::arg("output_messages"), py::arg("input_messages"),
          // The output messages refer to the protocol's context: the vector keeps the protocol alive.
          py::keep_alive<2, 1>(), R"(
Runs the current round.

:param output_messages: receives the messages this participant sends in the round.
:type output_messages: ProtocolMessageVector
:param input_messages: the messages other participants sent to this one for the round.
:type input_messages: ProtocolMessageVector
:return: whether the round had all the input messages it needed.
:rtype: bool
)")
      .def("needs_another_round", &Protocol::needsAnotherRound, "\nWhether rounds remain to be run.")
      .def("get_current_round", &Protocol::getCurrentRound, "\nThe round that the next execute_next_round runs.")
      .def("get_total_number_of_rounds", &Protocol::getTotalNumberOfRounds, "\nThe number of rounds.")
      .def("get_roles", &Protocol::getRoles, R"(
The roles of the current participant in the protocol.

:rtype: set[MultiPartyRole]
)")
      .def("is_role", &Protocol::isRole, py::arg("role"), "\nWhether the current participant has the role.")
      .def("is_input_message_valid_for_current_round", &Protocol::isInputMessageValidForCurrentRound,
           py::arg("input_message"), "\nWhether execute_next_round would accept the message in the current round.")
      .def("get_protocol_type", &Protocol::getProtocolType, "\nThe type of the protocol.")
      .def("reset_protocol", &Protocol::resetProtocol, "\nPrepares the object for another use.")
      .def("set_verbosity", &Protocol::setVerbosity, py::arg("verbosity"),
           "\nThe level at which the protocol reports its state on standard output.");

  // The context is taken by non-const reference, unlike in DecryptProtocol, because the rounds
  // change it; keep_alive holds that same HeContext object for as long as the protocol lives.
  py::class_<InitProtocol, Protocol, std::shared_ptr<InitProtocol>>(
      m, "InitProtocol", "\nThe protocol that initialises the multi-party setting.")
      .def(py::init<HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
:param he: the participant's context, which the rounds update with the shared context id.
:type he: HeContext
)");

  // Shared by the three getters below, which differ in the form of the result: a list of arrays,
  // one array from a tensor, or one array from a vector of doubles.
  const char* const outputDoc = "\nThe decrypted output; use only when the input was set in the matching form.";
  // The three set_input overloads share one Python name; overload_cast selects each by its
  // parameter type, and pybind11 tries them in the order given here: EncryptedData, CTileTensor,
  // CTile.
  py::class_<DecryptProtocol, Protocol, std::shared_ptr<DecryptProtocol>>(m, "DecryptProtocol",
                                                                          "\nThe protocol for multi-party decryption.")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
:param he: the participant's context.
:type he: HeContext
)")
      .def("set_plaintext_aggregator_id", &DecryptProtocol::setPlaintextAggregatorId, py::arg("id"),
           "\nThe id of the participant that receives the decrypted result.")
      .def("get_plaintext_aggregator_id", &DecryptProtocol::getPlaintextAggregatorId)
      .def("set_input", py::overload_cast<const EncryptedData&>(&DecryptProtocol::setInput), py::arg("input"),
           "\nThe encrypted input to decrypt.")
      .def("set_input", py::overload_cast<const CTileTensor&>(&DecryptProtocol::setInput), py::arg("input"))
      .def("set_input", py::overload_cast<const CTile&>(&DecryptProtocol::setInput), py::arg("input"))
      .def(
          "get_output_vector_double_tensor",
          [](const DecryptProtocol& p) {
            // The tensors come as pointers, so each is dereferenced and converted on its own.
            // Separate list entries let the arrays differ in shape, and an output of no tensors
            // gives an empty list.
            py::list res;
            for (const auto& t : p.getOutputVectorDoubleTensorCPtr())
              res.append(doubleTensorToNumpy(*t));
            return res;
          },
          outputDoc)
      .def(
          "get_output_double_tensor",
          [](const DecryptProtocol& p) { return doubleTensorToNumpy(p.getOutputDoubleTensor()); },
          outputDoc)
      .def(
          "get_output_vector_double", [](const DecryptProtocol& p) { return vectorToNumpy(p.getOutputVectorDouble()); },
          outputDoc);
}

} // namespace ulvarix
