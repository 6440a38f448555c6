#ifndef SRC_AI_NN_LAYERS_HE_FCLAYER_H_
#define SRC_AI_NN_LAYERS_HE_FCLAYER_H_

#include <optional>

#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

/// Dense layer Y = X W + b: the weight matrix lies across two tile dimensions of the input's layout, so
/// the product is one element-wise multiplication and a sum over the input features.
class ConvolutionNode;

class FcLayer : public HeLayer
{
  BinaryOpInfo info;
  int32_t inputSize = -1;
  int32_t outputSize = -1;

  bool isTransformer() const;
  /// The image-to-column convolution whose channels-last output this layer's weights must follow,
  /// when the network is channels-first; null otherwise.
  const ConvolutionNode* getImageToColConvolutionToReorder(const TcNode& node) const;
  static void reorderRows(DoubleTensor& w, const ConvolutionNode& conv, bool toChannelsLast);

public:
  FcLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  FcLayer(const FcLayer& other) = default;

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

  BinaryOpInfo deduceInfo(const std::vector<TensorDimensionMapping>& inputLayouts) const;
  void initWeights(DoubleTensor& weightVals, std::optional<DoubleTensor>& biasVals);
  int getDimDuplicated() const;
  int getDimSummedOver() const { return info.opDim; }
  bool requiresClear() const;
  bool requiresDuplicate() const;
  const BinaryOpInfo& getInfo() const { return info; }
  int getInputSize() const { return inputSize; }
  int getOutputSize() const { return outputSize; }

private:
  // Fills the weights' layouts and scales, which follow from the node and the layout info.
  void setWeightMetadata(bool hasBias);
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_FCLAYER_H_ */
