#ifndef SRC_AI_NN_LAYERS_HE_SHAPELAYERS_H_
#define SRC_AI_NN_LAYERS_HE_SHAPELAYERS_H_

#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

class ReshapeNode;

/// Rearranges the slots into a new logical shape; a metadata change only in transformer split-dims runs.
class ReshapeLayer : public HeLayer
{
  const ReshapeNode* reshapeNode;

  bool isTransformerSplitDims() const;

public:
  ReshapeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ReshapeLayer(const ReshapeLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;
};

/// Drops logical dims of size 1: the data stays, the mapping renumbers.
class SqueezeLayer : public HeLayer
{
public:
  SqueezeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  SqueezeLayer(const SqueezeLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;
};

/// Adds logical dims of size 1 on free packed dims.
class UnsqueezeLayer : public HeLayer
{
public:
  UnsqueezeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  UnsqueezeLayer(const UnsqueezeLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_SHAPELAYERS_H_ */
