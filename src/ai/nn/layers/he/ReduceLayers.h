/*
 * Declares a shared base for reductions over one axis, with a sum and a mean on top. The base
 * fixes the order of init, forward and backward and keeps the reduced dims as state; a subclass
 * fills in applyReduceOp, and applyInverseReduceOp if it is to support backward.
 */
#ifndef SRC_AI_NN_LAYERS_HE_REDUCELAYERS_H_
#define SRC_AI_NN_LAYERS_HE_REDUCELAYERS_H_

#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

/// Sums an encrypted tensor over one logical axis, over every packed dimension that holds it.
class ReduceLayer : public HeLayer
{
protected:
  // Packed dim indices, not logical ones; set by init or load and read by both hooks.
  std::vector<int> reducedDims;
  // Logical size of the axis as the node gives it; -1 until init or load has run.
  int32_t reducedDimSize = -1;

public:
  ReduceLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ReduceLayer(const ReduceLayer& other) = default;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  virtual void applyReduceOp(CTileTensor& t) const = 0;
  // Not pure, so a layer without a gradient can still be instantiated; the default throws
  // std::runtime_error.
  virtual void applyInverseReduceOp(CTileTensor& t) const;

  // Needs an initialised layer, since it looks at the expected input shape rather than at a
  // tensor.
  bool requiresClear() const;
  const std::vector<int>& getReducedDims() const { return reducedDims; }
  int getReducedDimSize() const { return reducedDimSize; }
};

class ReduceSumLayer : public ReduceLayer
{
public:
  ReduceSumLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ReduceSumLayer(const ReduceSumLayer& other) = default;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void applyReduceOp(CTileTensor& t) const override;
};

/// The sum of the axis; the node's scales make the decoded output the mean.
class ReduceMeanLayer : public ReduceLayer
{
public:
  ReduceMeanLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ReduceMeanLayer(const ReduceMeanLayer& other) = default;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void applyReduceOp(CTileTensor& t) const override;
  void applyInverseReduceOp(CTileTensor& t) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_REDUCELAYERS_H_ */
