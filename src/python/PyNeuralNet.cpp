// Bindings of the neural networks: the process-wide verbosity, the configuration view of a plain
// network, the encrypted network and the plain network. Everything else a caller does with a
// network goes through the PlainModel and HeModel members.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Printable.h"
#include "math/FunctionEvaluator.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

// Registers the neural-network classes and the one setting that all networks share. A plain
// network is built empty, is initialised through its inherited members and gives out its
// configuration as a live view, so a setter called on that view changes the network itself. An
// encrypted network either starts without a context or is tied to one at construction. The base
// classes come from other registrations, which have to run first, because pybind11 refuses a class
// whose base it does not know.
void bindNeuralNet(py::module_& m)
{
  // The level is a static member, so one call affects networks that already exist as well as later
  // ones. It takes a Verbosity value rather than a network, and can be called before any network
  // is made.
  m.def(
      "set_neural_net_verbosity_level", [](Verbosity verbosity) { NeuralNetConfig::verbosity = verbosity; },
      py::arg("verbosity"), R"(
Verbosity of the messages printed by operations on NeuralNet objects. 0 (the default) prints nothing;
higher levels print details such as the chain indexes of weight tensors and the memory consumed.

:param verbosity: the level, shared by every network.
:type verbosity: Verbosity
)");

  // Python never owns a configuration: every object is a view into a plain network.
  py::class_<NeuralNetConfig, std::shared_ptr<NeuralNetConfig>>(m, "NeuralNetConfig",
                                                                "\nHolds configuration details of a neural network.")
      .def("get_channels_last", &NeuralNetConfig::getChannelsLast, R"(
Whether the network and its input follow the channels-last convention ([rows][cols][channels], as in
Keras) rather than channels-first ([channels][rows][cols], as in PyTorch).
)")
      .def("set_clear_for_physical_padding", &NeuralNetConfig::setClearForPhysicalPadding,
           py::arg("clear_for_physical_padding"), R"(
Whether a sliding 2-D layer clears unknown values from its input when that is needed only to fit the
physical padding mode.
)")
      .def("get_clear_for_physical_padding", &NeuralNetConfig::getClearForPhysicalPadding,
           "\nWhether a sliding 2-D layer clears unknown values needed only for the physical padding.")
      .def("set_overflow_margin", &NeuralNetConfig::setOverflowMargin, py::arg("overflow_margin"), R"(
The ratio between the highest value produced during inference over the representative dataset and the
actual overflow threshold, in (0,1]. Values near 0 tune the network strictly (more noise, robust to
production samples unlike the dataset); values near 1 tune it for the dataset with little margin.
)")
      .def("get_overflow_margin", &NeuralNetConfig::getOverflowMargin, "\nThe overflow margin.")
      .def("set_normalize_poly_activation", &NeuralNetConfig::setNormalizePolyActivation,
           py::arg("normalize_poly_activation"), R"(
Whether polynomial activation coefficients are normalised so that the leading coefficient is 1: usually
less depth, but the sign of the original leading coefficient is no longer hidden. Ignored when the
coefficients are encrypted.
)")
      .def("get_normalize_poly_activation", &NeuralNetConfig::getNormalizePolyActivation,
           "\nWhether polynomial activations are normalised; None lets the network decide by degree.")
      .def("set_poly_activation_eval_type", &NeuralNetConfig::setPolyActivationEvalType,
           py::arg("poly_activation_eval_type"), "\nThe evaluation type of polynomial activation layers.")
      .def("get_poly_activation_eval_type", &NeuralNetConfig::getPolyActivationEvalType,
           "\nThe evaluation type of polynomial activation layers; None lets the network decide by degree.")
      .def("get_extra_low_memory", &NeuralNetConfig::getExtraLowMemory,
           "\nWhether the computation is adapted to a machine with low memory.")
      .def("set_extra_low_memory", &NeuralNetConfig::setExtraLowMemory, py::arg("val"),
           "\nWhether to adapt the computation to a machine with low memory.");

  // HeModel has to be registered before this statement runs, or loading the module fails. The
  // shared_ptr holder has to agree with the one of the base, since pybind11 rejects a default
  // holder mixed with a custom one. The constructor that takes a context makes the network keep it
  // alive; the one without arguments has no context to hold.
  py::class_<NeuralNet, HeModel, std::shared_ptr<NeuralNet>>(
      m, "NeuralNet", "\nAn encrypted neural network that supports inference, made of encrypted layers.")
      .def(py::init<>(), "\nConstructs an empty object bound to no context.")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           "\nConstructs an empty object from a context.");

  // The cast selects the overload that returns a non-const reference, without which the setters
  // could not act on the network. With reference_internal nothing is copied: after
  // net.get_neural_net_config().set_overflow_margin(0.5), a second call to get_neural_net_config
  // reaches the same object and sees the change. Registering NeuralNetConfig earlier lets the
  // generated signature show its Python name.
  py::class_<NeuralNetPlain, PlainModel, std::shared_ptr<NeuralNetPlain>>(
      m, "NeuralNetPlain", "\nA plaintext neural network that supports inference, made of plaintext layers.")
      .def(py::init<>(), "\nConstructs an empty object, to be initialised through the PlainModel members.")
      // The view keeps its network alive, so it never outlives the configuration it refers to.
      .def("get_neural_net_config",
           static_cast<NeuralNetConfig& (NeuralNetPlain::*)()>(&NeuralNetPlain::getNeuralNetConfig),
           py::return_value_policy::reference_internal,
           "\nReturns a non-constant reference to the configuration used by the network.");
}

} // namespace ulvarix
