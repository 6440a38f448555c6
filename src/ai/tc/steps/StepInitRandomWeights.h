#ifndef SRC_AI_TC_STEPS_STEPINITRANDOMWEIGHTS_H_
#define SRC_AI_TC_STEPS_STEPINITRANDOMWEIGHTS_H_

#include "ai/tc/steps/ComputationStep.h"

namespace ulvarix {

/// Fills every weight with reproducible random values in [minValue, maxValue], a share of them 0.
class StepInitRandomWeights : public ComputationStep
{
  double minValue;
  double maxValue;
  double sparseRate;

public:
  StepInitRandomWeights(double minValue, double maxValue, double sparseRate)
      : minValue(minValue), maxValue(maxValue), sparseRate(sparseRate)
  {
  }
  using ComputationStep::apply;
  void apply(TensorCircuit& tc) override;
};

} // namespace ulvarix

#endif
