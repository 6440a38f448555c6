#ifndef SRC_AI_TC_STEPS_STEPSCALEHANDLING_H_
#define SRC_AI_TC_STEPS_STEPSCALEHANDLING_H_

#include <utility>
#include <vector>

namespace ulvarix {

class TensorCircuit;

/// Makes the scale factors of a circuit consistent before encryption: producers meet the input scale of
/// their consumers, per-feature scales agree across every edge, and the two inputs of an additive node
/// get equal scales where lowering one is safe. Where two scales differ the larger is lowered.
class StepScaleHandling
{
  TensorCircuit& tc;
  std::vector<std::pair<bool, bool>> safeToChange;

  int verbosity() const;

public:
  /// Does all the work.
  explicit StepScaleHandling(TensorCircuit& tc);

  void makeNeighborsScalesEqual();
  void makeMultipleInputsScalesEqual();
  void printScales(int node) const;
};

} // namespace ulvarix

#endif
