#ifndef SRC_AI_NN_LAYERS_HE_FLATTENLAYER_H_
#define SRC_AI_NN_LAYERS_HE_FLATTENLAYER_H_

#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

/// Turns [batch, features...] into [batch, features]: merges the tile dimensions when the plan says so,
/// else passes the tile tensor on and leaves the reading to the next layer.
class FlattenLayer : public HeLayer
{
public:
  FlattenLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  FlattenLayer(const FlattenLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void validateInputLayouts(const TcNode& node) const override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_FLATTENLAYER_H_ */
