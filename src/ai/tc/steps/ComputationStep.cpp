/*
 * Gives both forms of apply a throwing default, so a step overrides just the one it supports, and
 * implements the step that strips confidential data from a circuit.
 */
#include "ai/tc/steps/ComputationStep.h"

#include <stdexcept>

#include "ai/tc/TensorCircuit.h"

using namespace std;

namespace ulvarix {

void ComputationStep::apply(TensorCircuit&)
{
  throw runtime_error("ComputationStep::apply (non-const) not implemented");
}

void ComputationStep::apply(const TensorCircuit&)
{
  throw runtime_error("ComputationStep::apply (const) not implemented");
}

void StepClearConfidentialInfo::apply(TensorCircuit& tc)
{
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    TcNode& node = tc.getNode(i);
    node.clearPlainWeights();
    node.stepClearConfidentialInfo();
  }
  // Without this flag, StepInitRandomWeights may fill the circuit again.
  tc.clearFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  tc.setFlags({TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED});
}

} // namespace ulvarix
