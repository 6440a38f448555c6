/*
 * Plugs addition into the machinery of BinaryOpLayer: deduceInfo settles during init how the
 * operands line up, and performBinaryOp is the last step of the inherited forward.
 */
#ifndef SRC_AI_NN_LAYERS_HE_ADDBINARYLAYER_H_
#define SRC_AI_NN_LAYERS_HE_ADDBINARYLAYER_H_

#include "ai/nn/layers/he/BinaryOpLayer.h"

namespace ulvarix {

/// Adds two encrypted tensors element by element with broadcasting.
class AddBinaryLayer : public BinaryOpLayer
{
public:
  AddBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  AddBinaryLayer(const AddBinaryLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const override;
  // Accumulates into `other`, which forward passes as its output tensor; `stable` is only read,
  // and the index is unused because addition is commutative.
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const override;
  void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_ADDBINARYLAYER_H_ */
