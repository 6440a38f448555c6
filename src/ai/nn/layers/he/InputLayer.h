#ifndef SRC_AI_NN_LAYERS_HE_INPUTLAYER_H_
#define SRC_AI_NN_LAYERS_HE_INPUTLAYER_H_

#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

/// The layer of the network input: checks that the encrypted input arrives as planned and hands it on.
class InputLayer : public HeLayer
{
public:
  InputLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  InputLayer(const InputLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_INPUTLAYER_H_ */
