#ifndef SRC_AI_TC_STEPS_TCCOMPUTEFORWARDPLAIN_H_
#define SRC_AI_TC_STEPS_TCCOMPUTEFORWARDPLAIN_H_

#include <memory>
#include <vector>

#include "math/DoubleTensor.h"

namespace ulvarix {

class TensorCircuit;

/// Runs a prepared circuit in the clear, keeping the output of every node (entry i for node i).
class TcComputeForwardPlain
{
  std::vector<DoubleTensor>& outputs;

public:
  explicit TcComputeForwardPlain(std::vector<DoubleTensor>& outputs) : outputs(outputs) {}
  void apply(const TensorCircuit& tc, const std::vector<std::shared_ptr<const DoubleTensor>>& inputs);
};

} // namespace ulvarix

#endif
