#ifndef SRC_AI_NN_LAYERS_HE_ELEMENTWISEBINARYLAYERS_H_
#define SRC_AI_NN_LAYERS_HE_ELEMENTWISEBINARYLAYERS_H_

#include "ai/nn/layers/he/BinaryOpLayer.h"

namespace ulvarix {

/// Element-wise product of two encrypted inputs with broadcasting.
class MulBinaryLayer : public BinaryOpLayer
{
public:
  MulBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  MulBinaryLayer(const MulBinaryLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const override;
  void performBinaryOp(CTileTensor& result, const CTileTensor& stable, int indexOfOther) const override;
  int getConsumedDepth() const override { return 1; }
  void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

/// Element-wise difference, input 0 minus input 1, of two encrypted inputs with broadcasting.
class SubBinaryLayer : public BinaryOpLayer
{
public:
  SubBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  SubBinaryLayer(const SubBinaryLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const override;
  void performBinaryOp(CTileTensor& result, const CTileTensor& stable, int indexOfOther) const override;
  int getConsumedDepth() const override { return 0; }
  void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_ELEMENTWISEBINARYLAYERS_H_ */
