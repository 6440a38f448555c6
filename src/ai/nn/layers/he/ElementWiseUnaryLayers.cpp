#include "ai/nn/layers/he/ElementWiseUnaryLayers.h"

#include <iostream>

#include "ai/nn/BinaryBroadcastingUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/tc/nodes/UnaryOpNodes.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"

namespace ulvarix {

WeightedElementWiseLayer::WeightedElementWiseLayer(const HeContext& he, const NeuralNetContext& nnContext,
                                                   int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {"Weights"})
{}

void WeightedElementWiseLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  info.save(out);
}

void WeightedElementWiseLayer::load(std::istream& in)
{
  HeLayer::load(in);
  info.load(in);
  // The weight's layout and scale are not saved: they follow from the node and the restored input layouts.
  const TcNode& node = getTcNode();
  info.otherLayout = deduceInfo(node, inputLayouts).otherLayout;
  weightLayouts = {info.otherLayout};
  weightScales = {weightScaleFor(node)};
}

void WeightedElementWiseLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  info = deduceInfo(node, inputLayouts);
  weightLayouts.push_back(info.otherLayout);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

BinaryOpInfo WeightedElementWiseLayer::deduceInfo(const TcNode& node,
                                                  const std::vector<TensorDimensionMapping>& layouts) const
{
  const TensorDimensionMapping& inputLayout = layouts.at(0);
  std::vector<int> inputSizes = node.inputShapes.at(0).getDimSizesWithNonDegenerateBatchSize();
  const std::vector<int>& weightSizes = node.getPlainWeightShapes().at(0);
  if (isProduct() && inputLayout.getIsGeneral())
    return BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(inputLayout, inputSizes, weightSizes);
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceElementWiseInfo(inputLayout, inputSizes, weightSizes);
  res.otherLayout = TensorDimensionMapping::createFromPerm(res.permToApplyOnOther);
  MathUtils::fillPerm(res.permToApplyOnOther);
  return res;
}

TensorDimensionMapping WeightedElementWiseLayer::calculateOutputLayout(const TcNode& node) const
{
  validateInit();
  return deduceInfo(node, inputLayouts).outputMapping;
}

bool WeightedElementWiseLayer::requiresClear() const
{
  validateInit();
  for (int d : info.dimsToDupInStable)
    if (expectedInputsShapes.at(0).getDim(d).getAreUnusedSlotsUnknown())
      return true;
  return false;
}

std::vector<int> WeightedElementWiseLayer::getDimsDuplicated() const
{
  validateInit();
  return info.dimsToDupInStable;
}

double WeightedElementWiseLayer::weightScaleFor(const TcNode& node) const
{
  double sIn = node.inputScaleFactors.at(0);
  return isProduct() ? node.outputMetadata.scale / sIn : sIn;
}

void WeightedElementWiseLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  double scale = weightScaleFor(node);
  weightScales.push_back(scale);
  DoubleTensor w;
  if (!he.getTraits().getIsDebugEmpty()) {
    w = node.getPlainWeights().at(0);
    w.assertShapeEquals(node.getPlainWeightShapes().at(0));
    w.multiplyScalar(scale);
  }
  initWeights(w);
}

void WeightedElementWiseLayer::initWeights(DoubleTensor& weight)
{
  UlvarixTimer timer(initWeightsSection());
  markInitWeights();
  TTShape layout =
      expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(info.dimsToDupInOther);
  int c = expectedInputsChainIndexes.at(0) - (requiresClear() ? 1 : 0);
  int ci = getAdjustedWeightCi(c, isProduct());
  if (he.getTraits().getIsDebugEmpty())
    weight = DoubleTensor(getTcNode().getPlainWeightShapes().at(0));
  if (info.otherLayout.getIsGeneral())
    info.otherLayout.convertTensorFromOrigToPacked(weight, layout);
  else
    BinaryBroadcastingUtils::applyPermOnOther(weight, info.permToApplyOnOther);
  weights.at(0) = buildWeight(layout, weight, ci, 0);
}

void WeightedElementWiseLayer::prepareOutput(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                             CTileTensor& output) const
{
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
  if (requiresClear())
    output.clearUnknowns();
  for (int d : getDimsDuplicated())
    output.duplicateOverDim(d);
}

MulUnaryLayer::MulUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : WeightedElementWiseLayer(he, nnContext, layerIndex)
{
  type = NODE_MUL_UNARY;
  (void)dynamic_cast<const MulUnaryNode&>(getTcNode());
}

std::shared_ptr<HeLayer> MulUnaryLayer::shallowClone() const { return std::make_shared<MulUnaryLayer>(*this); }

void MulUnaryLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("MulUnaryLayer::forward");
  prepareOutput(inputs, output);
  const std::shared_ptr<TileTensor>& w = weights.at(0);
  wakeupWeights(w);
  w->multiplyTo(output);
  sleepWeights(w);
}

void MulUnaryLayer::backward(const CTileTensor& outputGradient,
                             const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                             std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("MulUnaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 1);
  const TcNode& node = getTcNode();
  double sIn = node.inputScaleFactors.at(0);
  double sOut = node.outputMetadata.scale;
  CTileTensor g = outputGradient;
  g.multiply(*inputs.at(0));
  TensorCircuitUtils::reduceSumToShape(g, gradients.at(0)->getShape(), {});
  g.multiplyScalar(weightScales.at(0) / (sOut * sIn));
  if (isExtraVerbose())
    std::cout << "   Gradient update" << std::endl
              << TensorCircuitUtils::extractLogicalTensor(g, weightLayouts.at(0), weightScales.at(0)) << std::endl;
  updateGradient(0, g);
  auto h = std::make_shared<CTileTensor>(outputGradient);
  weights.at(0)->multiplyTo(*h);
  TensorCircuitUtils::reduceSumToShape(*h, inputs.at(0)->getShape(), {});
  h->multiplyScalar(sIn / (sOut * weightScales.at(0)));
  inputGradients.push_back(h);
}

SubUnaryLayer::SubUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : WeightedElementWiseLayer(he, nnContext, layerIndex)
{
  type = NODE_SUB_UNARY;
  (void)dynamic_cast<const SubUnaryNode&>(getTcNode());
}

std::shared_ptr<HeLayer> SubUnaryLayer::shallowClone() const { return std::make_shared<SubUnaryLayer>(*this); }

void SubUnaryLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("SubUnaryLayer::forward");
  prepareOutput(inputs, output);
  const std::shared_ptr<TileTensor>& w = weights.at(0);
  wakeupWeights(w);
  if (dynamic_cast<const SubUnaryNode&>(getTcNode()).weightFirst) {
    output.negate();
    w->addToRaw(output);
  } else {
    w->subFromRaw(output);
  }
  sleepWeights(w);
}

} // namespace ulvarix
