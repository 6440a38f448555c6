#ifndef SRC_AI_NN_LAYERS_HE_BATCHNORMLAYER_H_
#define SRC_AI_NN_LAYERS_HE_BATCHNORMLAYER_H_

#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

class BatchNormNode;

/// y = x * valsToMult + valsToAdd per feature; the multiplication is skipped when the per-feature
/// factors travel to a neighbouring layer.
class BatchNormLayer : public HeLayer
{
  const BatchNormNode* node;
  int32_t numFeatures = -1;

public:
  BatchNormLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  BatchNormLayer(const BatchNormLayer& other) = default;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  void decryptDecode(TcNode& dst) const override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  /// The per-feature addend the node's weights give (valsToAdd before encoding).
  std::vector<double> calcValsToAdd(const BatchNormNode& node) const;
  void initValsToMult(const std::vector<double>& vals);
  void updateValsToAdd(const TcNode& node);
  std::shared_ptr<TileTensor> buildWeightFromVals(const std::vector<double>& vals, int chainIndex,
                                                  int weightIndex) const;
  int getNumFeatures() const { return numFeatures; }

private:
  /// The layout of a per-feature weight, with the dims the encoder completes from the values left incomplete.
  TTShape weightLayout() const;
  /// A saved layer is untrusted input: what it holds must be what init would have built from its node.
  void validateLoaded() const;
  /// Drops what a failed load read, leaving the layer as constructed.
  void discardFailedLoad();
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_BATCHNORMLAYER_H_ */
