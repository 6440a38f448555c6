#ifndef SRC_AI_NN_LAYERS_HE_ELEMENTWISEUNARYLAYERS_H_
#define SRC_AI_NN_LAYERS_HE_ELEMENTWISEUNARYLAYERS_H_

#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

/// What the product and the difference with a constant weight share: the weight is packed once in
/// the input's tile layout; at run time the input is duplicated where the weight is larger.
class WeightedElementWiseLayer : public HeLayer
{
protected:
  BinaryOpInfo info;

  WeightedElementWiseLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  WeightedElementWiseLayer(const WeightedElementWiseLayer& other) = default;

  virtual bool isProduct() const = 0;
  // The factor the plain weight is multiplied by when encoded.
  double weightScaleFor(const TcNode& node) const;
  virtual const char* initWeightsSection() const = 0;
  /// Prepares the output from the input: clean-up and duplication.
  void prepareOutput(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const;

public:
  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  void init(const TcNode& node) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const;
  void initWeights(DoubleTensor& weight);
  bool requiresClear() const;
  std::vector<int> getDimsDuplicated() const;
  const BinaryOpInfo& getInfo() const { return info; }
};

/// Input times a constant weight, with broadcasting; trains.
class MulUnaryLayer : public WeightedElementWiseLayer
{
protected:
  bool isProduct() const override { return true; }
  const char* initWeightsSection() const override { return "MulUnaryLayer::initWeights"; }

public:
  MulUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  MulUnaryLayer(const MulUnaryLayer& other) = default;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

/// Input minus a constant weight, or the weight minus the input when the weight is the left operand.
class SubUnaryLayer : public WeightedElementWiseLayer
{
protected:
  bool isProduct() const override { return false; }
  const char* initWeightsSection() const override { return "SubUnaryLayer::initWeights"; }

public:
  SubUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  SubUnaryLayer(const SubUnaryLayer& other) = default;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_ELEMENTWISEUNARYLAYERS_H_ */
