#ifndef SRC_AI_TC_STEPS_STEPALIGNCHAININDEXES_H_
#define SRC_AI_TC_STEPS_STEPALIGNCHAININDEXES_H_

#include <memory>
#include <string>

namespace ulvarix {

class CTileTensor;
class HeContext;
class HeLayer;
class NeuralNetContext;
class TensorCircuit;

/// Learns the output chain index of every node by running the network once on an empty context from a
/// high chain index, then shifts them so that the input lands on the base chain index. Complete once
/// constructed.
class StepAlignChainIndexes
{
  const HeContext& he;
  const NeuralNetContext& nnContext;
  TensorCircuit& tc;
  const std::string& mode;
  int baseChainIndex;

public:
  StepAlignChainIndexes(const HeContext& he, const NeuralNetContext& nnContext, TensorCircuit& tc,
                        const std::string& mode, int baseChainIndex);

  std::shared_ptr<HeContext> initContext() const;
  std::shared_ptr<CTileTensor> initNeuralNetInput(const HeContext& ctx, const std::shared_ptr<HeLayer>& firstLayer) const;
  void setupClean();
  void alignChainIndexesToBase();
};

} // namespace ulvarix

#endif /* SRC_AI_TC_STEPS_STEPALIGNCHAININDEXES_H_ */
