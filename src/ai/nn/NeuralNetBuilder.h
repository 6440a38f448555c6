#ifndef SRC_AI_NN_NEURALNETBUILDER_H_
#define SRC_AI_NN_NEURALNETBUILDER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hebase/mockup/EmptyContext.h"
#include "math/TTShape.h"

namespace ulvarix {

class CTileTensor;
class HeLayer;
class NeuralNet;
class TensorCircuit;
class TensorDimensionMapping;

/// Plans how every tensor of a network is packed: builds the layers a second time on an empty context
/// that imitates the real one, runs an all-zero input through them, and writes what each layer deduced
/// (output layout, tile shape, chain index, scale) into the circuit's nodes.
class NeuralNetBuilder
{
  const NeuralNet& nn;
  TTShape tileLayout;
  TensorCircuit& tc;
  EmptyContext simulationContext;
  std::vector<std::shared_ptr<HeLayer>> simulatedLayers;
  std::vector<std::shared_ptr<CTileTensor>> simulatedOutputs;
  int inputChainIndex = -1;

public:
  NeuralNetBuilder(const NeuralNet& nn, TensorCircuit& tc, const TTShape& tileLayout);
  NeuralNetBuilder(const NeuralNetBuilder&) = delete;
  NeuralNetBuilder& operator=(const NeuralNetBuilder&) = delete;

  /// False when the mode cannot be realised with the tile layout.
  bool deduceInfo();

  void calcPerFeatureScalesPropagations();
  /// `towardsConsumers` false looks at the producers.
  bool isPerFeatureScalesPropagationPossible(int node, bool towardsConsumers) const;
  void runLayerSimulation(int node);
  void initNnInput(const std::shared_ptr<HeLayer>& firstLayer);

  // External sizes of interleaved image dimensions.
  std::optional<TTShape> getTileLayoutWithRequiredExternalSizes() const;
  std::optional<int> calculateRequiredExternalSize(const std::string& mode, int tileSize, bool isHeight) const;
  std::optional<int> calculateRequiredExternalSizePlan(int tileSize, bool isHeight) const;

  // Flatten and interleaving decisions.
  static void markInterleavedNodes(TensorCircuit& tc, const std::string& mode);
  static bool shouldPerformOrigTensorFlatteningByFlatten(const TensorCircuit& tc, const std::string& mode, int node);
  static bool shouldPerformTileFlatteningByFc(const TensorCircuit& tc, int node,
                                              const TensorDimensionMapping& inputLayout);
  static bool shouldPerformFlatten(const TensorCircuit& tc, const std::string& mode, int node,
                                   const TensorDimensionMapping& inputLayout);
  void fillNodePerformFlatten(int node) const;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETBUILDER_H_ */
