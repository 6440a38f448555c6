#include "ai/nn/layers/he/ElementWiseBinaryLayers.h"

#include "ai/nn/TensorCircuitUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"

namespace ulvarix {

MulBinaryLayer::MulBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = NODE_MUL_BINARY;
}

std::shared_ptr<HeLayer> MulBinaryLayer::shallowClone() const { return std::make_shared<MulBinaryLayer>(*this); }

BinaryOpInfo MulBinaryLayer::deduceInfo(const TcNode&, const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  return deduceElementWiseInfo(inputLayouts);
}

void MulBinaryLayer::performBinaryOp(CTileTensor& result, const CTileTensor& stable, int) const
{
  UlvarixTimer timer("MulBinaryLayer::performBinaryOp");
  result.multiply(stable);
}

void MulBinaryLayer::backward(const CTileTensor& outputGradient,
                              const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("MulBinaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 2);
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  inputGradients.resize(inputs.size());
  const TcNode& node = getTcNode();
  double sOut = node.outputMetadata.scale;
  for (int i = 0; i < 2; ++i) {
    int j = 1 - i;
    auto g = std::make_shared<CTileTensor>(outputGradient);
    // A broadcast input arrives with size 1 where the gradient is larger: spread it before multiplying.
    CTileTensor factor = *inputs.at(j);
    for (int d = 0; d < factor.getShape().getNumDims(); ++d) {
      const TTDim& dim = factor.getShape().getDim(d);
      if (dim.getOriginalSize() == 1 && !dim.isFullyDuplicated() && g->getShape().getDim(d).getOriginalSize() > 1) {
        factor.clearUnknowns();
        factor.duplicateOverDim(d);
      }
    }
    g->multiply(factor);
    TensorCircuitUtils::reduceSumToShape(*g, inputs.at(i)->getShape(), {});
    g->multiplyScalar(node.inputScaleFactors.at(i) / (sOut * node.inputScaleFactors.at(j)));
    inputGradients[i] = g;
  }
}

SubBinaryLayer::SubBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = NODE_SUB_BINARY;
}

std::shared_ptr<HeLayer> SubBinaryLayer::shallowClone() const { return std::make_shared<SubBinaryLayer>(*this); }

BinaryOpInfo SubBinaryLayer::deduceInfo(const TcNode&, const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  return deduceElementWiseInfo(inputLayouts);
}

void SubBinaryLayer::performBinaryOp(CTileTensor& result, const CTileTensor& stable, int indexOfOther) const
{
  UlvarixTimer timer("SubBinaryLayer::performBinaryOp");
  result.sub(stable);
  if (indexOfOther == 1)
    result.negate();
}

void SubBinaryLayer::backward(const CTileTensor& outputGradient,
                              const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("SubBinaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 2);
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  inputGradients.resize(inputs.size());
  std::vector<int> outSizes = getOutputShape().getOriginalSizes(false);
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto g = std::make_shared<CTileTensor>(outputGradient);
    TensorCircuitUtils::reduceSumToShape(*g, inputs[i]->getShape(), outSizes);
    inputGradients[i] = g;
  }
  const TcNode& node = getTcNode();
  double sOut = node.outputMetadata.scale;
  inputGradients[0]->multiplyScalar(node.inputScaleFactors.at(0) / sOut);
  inputGradients[1]->multiplyScalar(-node.inputScaleFactors.at(1) / sOut);
}

} // namespace ulvarix
