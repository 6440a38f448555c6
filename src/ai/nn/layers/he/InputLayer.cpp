/*
 * Brings the encrypted input into the network: init accepts only a first node and prepares the
 * common data before the weight step, and forward checks the inputs, then copies the first to the
 * output unchanged.
 */
#include "ai/nn/layers/he/InputLayer.h"

#include <stdexcept>

#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"

namespace ulvarix {

InputLayer::InputLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{
  type = NODE_INPUT;
}

std::shared_ptr<HeLayer> InputLayer::shallowClone() const { return std::make_shared<InputLayer>(*this); }

void InputLayer::init(const TcNode& node)
{
  if (!node.isFirstNode())
    throw std::runtime_error("Input layer must be a first layer of the NN");
  initCommonInfo(node, true);
  // Run even though this layer names no weights, because forward begins with validateInitWeights.
  loadWeightsFromPlain(node);
}

void InputLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("InputLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
}

TensorDimensionMapping InputLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return inputLayouts.at(0);
}

} // namespace ulvarix
