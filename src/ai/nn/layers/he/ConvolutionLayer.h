#ifndef SRC_AI_NN_LAYERS_HE_CONVOLUTIONLAYER_H_
#define SRC_AI_NN_LAYERS_HE_CONVOLUTIONLAYER_H_

#include <optional>

#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

class ConvolutionNode;

/// The first convolution of a network on single-channel images, in image-to-column packing (the client
/// laid out every patch) or in batch packing (one pixel per tile, the batch in the slots).
class ConvolutionLayer : public HeLayer
{
  const ConvolutionNode* node;

  int outHeight() const;
  int outWidth() const;

public:
  void decryptDecode(TcNode& dst) const override;
  ConvolutionLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  ConvolutionLayer(const ConvolutionLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void validateInputShapesInInit() override;
  void loadWeightsFromPlain(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;
  TTShape getInputShapeForEncoding(int index) const override;

  bool isBatchPackingMode() const;
  void initFilters(const DoubleTensor& filters, const std::optional<DoubleTensor>& biases);
  std::pair<TTShape, TTShape> buildFiltersAndBiasesShapes() const;
  std::pair<DoubleTensor, std::optional<DoubleTensor>>
  buildFiltersAndBiasesTensors(const DoubleTensor& filters, const std::optional<DoubleTensor>& biases) const;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_CONVOLUTIONLAYER_H_ */
