/*
 * Supplies the addition-specific parts of a two-input layer. The inherited forward aligns,
 * duplicates and bootstraps the operands, then calls performBinaryOp, which adds in place. The
 * gradient of a sum is the output gradient itself for either operand, so backward copies it once
 * per input and sums away the broadcast dimensions.
 */
#include "ai/nn/layers/he/AddBinaryLayer.h"

#include "ai/nn/TensorCircuitUtils.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"

namespace ulvarix {

AddBinaryLayer::AddBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = NODE_ADD_BINARY;
}

std::shared_ptr<HeLayer> AddBinaryLayer::shallowClone() const { return std::make_shared<AddBinaryLayer>(*this); }

BinaryOpInfo AddBinaryLayer::deduceInfo(const TcNode&, const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  return deduceElementWiseInfo(inputLayouts);
}

void AddBinaryLayer::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int) const
{
  UlvarixTimer timer("AddBinaryLayer::performBinaryOp");
  other.add(stable);
}

void AddBinaryLayer::backward(const CTileTensor& outputGradient,
                              const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("AddBinaryLayer::backward");
  // Forward would remap such an operand into another tile layout, and this pass has no step that
  // maps a gradient back.
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  validateInitWeights();
  validateInputs(inputs);
  inputGradients.resize(inputs.size());
  const TcNode& node = getTcNode();
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The gradient is copied without rescaling, which is right only when the scales are exactly
    // equal.
    always_assert(node.inputScaleFactors.at(i) == node.outputMetadata.scale);
    auto g = std::make_shared<CTileTensor>(outputGradient);
    // An input of size 1 against an output of size 5 fed five results, so its gradient is the sum
    // of those five.
    TensorCircuitUtils::reduceSumToShape(*g, inputs[i]->getShape(), getOutputShape().getOriginalSizes(false));
    inputGradients[i] = g;
  }
}

} // namespace ulvarix
