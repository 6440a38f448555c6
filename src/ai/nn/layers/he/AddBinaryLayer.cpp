#include "ai/nn/layers/he/AddBinaryLayer.h"

#include "ai/nn/BinaryBroadcastingUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"

namespace ulvarix {

BinaryOpInfo deduceBinaryElementWiseInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts)
{
  int indexOfOther = dynamic_cast<const BinaryOpNode&>(node).getIndexOfOther();
  std::vector<int> stableShape = node.inputShapes.at(1 - indexOfOther).getDimSizesWithNonDegenerateBatchSize();
  std::vector<int> otherShape = node.inputShapes.at(indexOfOther).getDimSizesWithNonDegenerateBatchSize();
  const TensorDimensionMapping& stableLayout = inputLayouts.at(1 - indexOfOther);
  if (stableLayout.getIsGeneral()) {
    always_assert(inputLayouts.at(1 - indexOfOther) == inputLayouts.at(indexOfOther));
    return BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(stableLayout, stableShape, otherShape);
  }
  BinaryOpInfo info = BinaryBroadcastingUtils::deduceElementWiseInfo(stableLayout, stableShape, otherShape);
  inputLayouts.at(indexOfOther).convertPermFromOrigToPacked(info.permToApplyOnOther);
  return info;
}

AddBinaryLayer::AddBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = NODE_ADD_BINARY;
}

std::shared_ptr<HeLayer> AddBinaryLayer::shallowClone() const { return std::make_shared<AddBinaryLayer>(*this); }

BinaryOpInfo AddBinaryLayer::deduceInfo(const TcNode&, const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  return deduceBinaryElementWiseInfo(getTcNode(), inputLayouts);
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
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  validateInitWeights();
  validateInputs(inputs);
  inputGradients.resize(inputs.size());
  const TcNode& node = getTcNode();
  for (size_t i = 0; i < inputs.size(); ++i) {
    always_assert(node.inputScaleFactors.at(i) == node.outputMetadata.scale);
    auto g = std::make_shared<CTileTensor>(outputGradient);
    TensorCircuitUtils::reduceSumToShape(*g, inputs[i]->getShape(), getOutputShape().getOriginalSizes(false));
    inputGradients[i] = g;
  }
}

} // namespace ulvarix
