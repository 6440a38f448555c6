/*
 * Declares an average pooling layer over an encrypted image that follows the HeLayer life cycle:
 * init before forward, and save paired with load. The window geometry sits in a ConvInfo and the
 * image axes in dim indices, so the layout queries and forward work from the same state.
 */
#ifndef SRC_AI_NN_LAYERS_HE_INTERLEAVEDMEANPOOLINGLAYER_H_
#define SRC_AI_NN_LAYERS_HE_INTERLEAVEDMEANPOOLINGLAYER_H_

#include "ai/nn/layers/he/ConvInfo.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

class AveragePoolingNode;

/// Window sums over an interleaved image; the node's scales make the sums stand for the means.
class InterleavedMeanPoolingLayer : public HeLayer
{
  // Raw pointer, not owned here: the defaulted copy constructor makes copies point to the same
  // node.
  const AveragePoolingNode* poolingNode;
  ConvInfo convInfo;
  // -1 is not a valid dim index, so these three must be set before anything indexes a shape with
  // them.
  int32_t rowsDim = -1;
  int32_t colsDim = -1;
  int32_t channelsDim = -1;
  bool usePhysicalPadding = false;

  bool isFlatteningMode() const;

public:
  InterleavedMeanPoolingLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  InterleavedMeanPoolingLayer(const InterleavedMeanPoolingLayer& other) = default;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  void deduceTTConvolutionPhysicalPadding();
  bool requiresClear() const;
  TensorDimensionMapping getLayoutAfterPooling() const;
  const ConvInfo& getConvInfo() const { return convInfo; }
  bool getUsePhysicalPadding() const { return usePhysicalPadding; }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_INTERLEAVEDMEANPOOLINGLAYER_H_ */
