#ifndef SRC_AI_TC_STEPS_STEPVALIDATEPLAINCIRCUITANDINITPLAININFO_H_
#define SRC_AI_TC_STEPS_STEPVALIDATEPLAINCIRCUITANDINITPLAININFO_H_

#include "ai/tc/steps/ComputationStep.h"

namespace ulvarix {

class TcNode;

/// Checks an imported circuit, names its unnamed nodes, infers every shape in topological order and
/// checks the weights present against the inferred shapes.
class StepValidatePlainCircuitAndInitPlainInfo : public ComputationStep
{
  bool hadPlainWeights = false;
  const TensorCircuit* circuit = nullptr;

public:
  using ComputationStep::apply;
  void apply(TensorCircuit& tc) override;
  void validatePlainShapes(const TcNode& node) const;
};

} // namespace ulvarix

#endif
