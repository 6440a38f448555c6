/*
 * Declares a layer that plugs an element-wise approximation, selected by a graph node, into the
 * common HeLayer steps of init, output layout and forward.
 */
#ifndef SRC_AI_NN_LAYERS_HE_POLYAPPROXLAYER_H_
#define SRC_AI_NN_LAYERS_HE_POLYAPPROXLAYER_H_

#include "ai/nn/layers/he/HeLayer.h"

namespace ulvarix {

class PolyApproxNode;

/// Approximates 1/sqrt, ReLU or GeLU element-wise by the method the node names.
class PolyApproxLayer : public HeLayer
{
  // The defaulted copy constructor copies the pointer alone, so a layer and its copies share one
  // node, which must outlive them.
  const PolyApproxNode* approxNode;

public:
  PolyApproxLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex);
  PolyApproxLayer(const PolyApproxLayer& other) = default;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(const TcNode& node) const override;

  bool getRequiresCompress(const TTShape& shape) const;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_POLYAPPROXLAYER_H_ */
