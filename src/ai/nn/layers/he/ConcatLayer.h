#ifndef SRC_AI_NN_LAYERS_HE_CONCATLAYER_H_
#define SRC_AI_NN_LAYERS_HE_CONCATLAYER_H_

#include "ai/nn/layers/he/BinaryOpLayer.h"

namespace ulvarix {

/// Joins two encrypted tensors along one dimension, input 0 first.
class ConcatLayer : public BinaryOpLayer
{
  int32_t concatDim = -1;

public:
  ConcatLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ConcatLayer(const ConcatLayer& other) = default;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const override;
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const override;
  TTShape getNewTileLayoutForOther() const override;
  int getConsumedDepth() const override { return 1; }
  void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  int getConcatDim() const { return concatDim; }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_CONCATLAYER_H_ */
