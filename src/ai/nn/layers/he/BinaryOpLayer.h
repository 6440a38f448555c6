#ifndef SRC_AI_NN_LAYERS_HE_BINARYOPLAYER_H_
#define SRC_AI_NN_LAYERS_HE_BINARYOPLAYER_H_

#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

class BinaryOpNode;

/// Base of the layers of two encrypted inputs: the other operand is moved into the stable operand's
/// layout and scale, both are duplicated along broadcast dimensions, and the derived layer combines them.
class BinaryOpLayer : public HeLayer
{
protected:
  BinaryOpInfo info;
  int32_t indexOfOther = -1;

  const BinaryOpNode& getBinaryNode() const;
  double getScaleRatio() const;
  /// The element-wise broadcasting plan of the layer's node over the given input layouts.
  BinaryOpInfo deduceElementWiseInfo(const std::vector<TensorDimensionMapping>& inputLayouts) const;

public:
  BinaryOpLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  BinaryOpLayer(const BinaryOpLayer& other) = default;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;
  std::map<int, int> getUsedTiles() const override;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;

  virtual BinaryOpInfo deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const = 0;
  virtual void performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const = 0;
  virtual TTShape getNewTileLayoutForOther() const;
  virtual int getConsumedDepth() const { return 0; }

  const BinaryOpInfo& getInfo() const;
  int getIndexOfOther() const { return indexOfOther; }
  bool isMultiplicativeOp() const;
  bool shouldReorderDimsAndModifyTileLayoutOfOther() const;
  bool shouldExplicitlyMultOther() const;
  void clearAndDupOtherIfNeeded(CTileTensor& other) const;
  void clearAndDupStableIfNeeded(std::shared_ptr<const CTileTensor>& stable) const;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_BINARYOPLAYER_H_ */
