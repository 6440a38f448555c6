#ifndef SRC_AI_NN_LAYERS_HE_MATMULLAYERS_H_
#define SRC_AI_NN_LAYERS_HE_MATMULLAYERS_H_

#include "ai/nn/BinaryBroadcastingUtils.h"
#include "ai/nn/layers/he/BinaryOpLayer.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

class MatMulUnaryNode;

/// Multiplies its input by a constant matrix encoded once in the layout its product method needs.
class MatMulUnaryLayer : public HeLayer
{
  const MatMulUnaryNode* matMulNode;
  BinaryOpInfo info;
  MatMulMethod matMulMethod = MULTIPLY_AND_SUM;

  bool isTransformer() const;
  void moveColumnsIfPossible(DoubleTensor& w, TTShape& shape);
  // Whether the weight was encoded with some of its columns moved into the last dimension.
  static bool columnsMoved(const TileTensor& weight);
  // Records how the plain weight's dims lie in the encoded weight, for reading it back.
  void setWeightLayout();
  void validateSplitHiddenLayout(const TcNode& node) const;

public:
  MatMulUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  MatMulUnaryLayer(const MatMulUnaryLayer& other) = default;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;
  void decryptDecode(TcNode& dst) const override;

  static BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts,
                                 MatMulMethod method);
  void initWeights(DoubleTensor& weights);
  bool requiresClear() const;
  std::vector<int> getDimsDuplicated() const;
  int getDimSummedOver() const;
  MatMulMethod getMatMulMethod() const { return matMulMethod; }
  const BinaryOpInfo& getInfo() const { return info; }
};

/// Matrix product of two encrypted inputs.
class MatMulBinaryLayer : public BinaryOpLayer
{
public:
  MatMulBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  MatMulBinaryLayer(const MatMulBinaryLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const override;
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const override;
  int getConsumedDepth() const override;
  void backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_MATMULLAYERS_H_ */
