#ifndef SRC_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H_
#define SRC_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H_

namespace ulvarix {

/// Tags the transformer analysis puts on the nodes of a circuit.
struct TransformerCircuitSemantics
{
  /// The first node of a run of large activations.
  static constexpr const char* TAG_LARGE_ACTIVATION_ROOT = "tagLargeActivationRoot";
  /// The last node of such a run.
  static constexpr const char* TAG_LARGE_ACTIVATION_END = "tagLargeActivationEnd";
};

} // namespace ulvarix

#endif /* SRC_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H_ */
