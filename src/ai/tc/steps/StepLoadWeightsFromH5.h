#ifndef SRC_AI_TC_STEPS_STEPLOADWEIGHTSFROMH5_H_
#define SRC_AI_TC_STEPS_STEPLOADWEIGHTSFROMH5_H_

#include "ai/tc/steps/ComputationStep.h"

namespace ulvarix {

class H5Parser;
class TcNode;

/// Reads the weights of a Keras model from HDF5: a node named N finds its datasets under N/N.
class StepLoadWeightsFromH5 : public ComputationStep
{
  const H5Parser& parser;

public:
  explicit StepLoadWeightsFromH5(const H5Parser& parser) : parser(parser) {}
  using ComputationStep::apply;
  void apply(TensorCircuit& tc) override;

  void loadWeightsForConvolution(TcNode& node) const;
  void loadWeightsForFc(TcNode& node) const;
  void loadWeightsForBatchNorm(TcNode& node) const;
};

} // namespace ulvarix

#endif
