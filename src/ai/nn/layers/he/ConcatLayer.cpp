#include "ai/nn/layers/he/ConcatLayer.h"

#include "ai/tc/nodes/BinaryOpNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"

namespace ulvarix {

ConcatLayer::ConcatLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = NODE_CONCAT;
}

void ConcatLayer::save(std::ostream& out) const
{
  BinaryOpLayer::save(out);
  BinIoUtils::writeDimInt(out, concatDim);
}

void ConcatLayer::load(std::istream& in)
{
  BinaryOpLayer::load(in);
  concatDim = BinIoUtils::readDimInt(in);
}

std::shared_ptr<HeLayer> ConcatLayer::shallowClone() const { return std::make_shared<ConcatLayer>(*this); }

void ConcatLayer::init(const TcNode& node)
{
  BinaryOpLayer::init(node);
  const ConcatNode& concatNode = dynamic_cast<const ConcatNode&>(getTcNode());
  concatDim = getOutputLayout().origToPackedDim(concatNode.axis);
}

BinaryOpInfo ConcatLayer::deduceInfo(const TcNode&, const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  int i = dynamic_cast<const BinaryOpNode&>(getTcNode()).getIndexOfOther();
  const TensorDimensionMapping& otherLayout = inputLayouts.at(i);
  const TensorDimensionMapping& stableLayout = inputLayouts.at(1 - i);
  always_assert(otherLayout.getOrigOrder() == stableLayout.getOrigOrder());
  BinaryOpInfo info;
  info.permToApplyOnOther.assign(stableLayout.getOrder(), -1);
  for (int d = 0; d < stableLayout.getOrigOrder(); ++d)
    info.permToApplyOnOther.at(stableLayout.origToPackedDim(d)) = otherLayout.origToPackedDim(d);
  info.outputMapping = stableLayout;
  return info;
}

TTShape ConcatLayer::getNewTileLayoutForOther() const
{
  TTShape res = BinaryOpLayer::getNewTileLayoutForOther();
  const TTDim& stableDim = res.getDim(concatDim);
  TTDim dim(-1, stableDim.getTileSize(), 1, false, false, false);
  if (stableDim.isInterleaved())
    dim.setInterleaved(true, 1);
  res.getDim(concatDim) = dim;
  return res;
}

void ConcatLayer::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const
{
  UlvarixTimer timer("ConcatLayer::performBinaryOp");
  always_assert(concatDim != -1);
  if (indexOfOther == 1)
    other = TTRemapOps::getConcatenate(stable, other, concatDim);
  else
    other = TTRemapOps::getConcatenate(other, stable, concatDim);
}

void ConcatLayer::backward(const CTileTensor& outputGradient,
                           const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                           std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("ConcatLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  const TcNode& node = getTcNode();
  always_assert(inputs.size() == 2);
  always_assert(node.inputScaleFactors.at(0) == node.outputMetadata.scale);
  always_assert(node.inputScaleFactors.at(1) == node.outputMetadata.scale);
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  int len0 = inputs[0]->getShape().getDim(concatDim).getOriginalSize();
  int len1 = inputs[1]->getShape().getDim(concatDim).getOriginalSize();
  inputGradients.resize(2);
  inputGradients[0] = std::make_shared<CTileTensor>(outputGradient.getSlice(concatDim, 0, len0));
  inputGradients[1] = std::make_shared<CTileTensor>(outputGradient.getSlice(concatDim, len0, len1));
}

} // namespace ulvarix
