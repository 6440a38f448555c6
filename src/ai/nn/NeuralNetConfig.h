#ifndef SRC_AI_NN_NEURALNETCONFIG_H_
#define SRC_AI_NN_NEURALNETCONFIG_H_

#include <optional>

#include "math/FunctionEvaluator.h"

namespace ulvarix {

/// The settings of a neural network that its tensor circuit reads: verbosity and the optional
/// choices for polynomial activations.
class NeuralNetConfig
{
public:
  int verbosity = 0;
  std::optional<bool> normalizePolyActivation;
  std::optional<EvalType> polyActivationEvalType;

  void setNormalizePolyActivation(bool normalize) { normalizePolyActivation = normalize; }
  void setPolyActivationEvalType(EvalType type) { polyActivationEvalType = type; }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETCONFIG_H_ */
