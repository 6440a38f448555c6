#ifndef SRC_AI_NN_NEURALNETARCH_H_
#define SRC_AI_NN_NEURALNETARCH_H_

#include <string>

namespace ulvarix {

class TensorCircuit;

/// Which packing modes an imported architecture admits, and the alignment of a circuit to a mode.
class NeuralNetArch
{
  bool hasImageInput(const TensorCircuit& tc) const;
  bool hasSlidingNodes(const TensorCircuit& tc) const;

public:
  bool isConvInterExtSizePlanModeApplicable(const TensorCircuit& tc) const;
  bool isConvInternalStrideModeApplicable(const TensorCircuit& tc) const;
  bool isConvInternalStrideFlatteningModeApplicable(const TensorCircuit& tc) const;
  bool isConvImageToColModeApplicable(const TensorCircuit& tc) const;

  /// Checks that the circuit admits the mode, then moves its flatten nodes as the mode needs.
  void alignToMode(const std::string& mode, TensorCircuit& tc);
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETARCH_H_ */
