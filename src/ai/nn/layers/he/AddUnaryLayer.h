/*
 * Declares a layer with one input and one weight, whose broadcasting plan is held in info. Either
 * init or load must fill that plan before weights are built or forward runs, since both read it.
 */
#ifndef SRC_AI_NN_LAYERS_HE_ADDUNARYLAYER_H_
#define SRC_AI_NN_LAYERS_HE_ADDUNARYLAYER_H_

#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

class AddUnaryNode;

/// Adds a constant weight tensor, broadcast numpy-style and laid out once in the input's tile layout.
class AddUnaryLayer : public HeLayer
{
  // Points at the node returned by getTcNode() and is not owned; a shallow clone points at the
  // same node.
  const AddUnaryNode* node;
  BinaryOpInfo info;

public:
  AddUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  AddUnaryLayer(const AddUnaryLayer& other) = default;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const;
  // Expects values already multiplied by the input scale, and may permute or replace the caller's
  // tensor while packing it.
  void initWeights(DoubleTensor& weight);
  // Reads both info and the expected input shapes, so it has meaning only after init or load.
  bool requiresClear() const;
  std::vector<int> getDimsDuplicated() const { return info.dimsToDupInStable; }
  const BinaryOpInfo& getInfo() const { return info; }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_ADDUNARYLAYER_H_ */
