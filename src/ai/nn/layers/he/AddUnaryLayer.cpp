/*
 * Adds one weight tensor to one input tensor. During init the input's layout decides how the
 * weight is permuted and which dimensions of either side are duplicated; the weight is then
 * brought to the input's scale and packed. Forward copies the input, clears and duplicates it
 * where the plan asks for it, and adds the weight. Backward reduces the output gradient once to
 * the weight's shape and once to the input's.
 */
#include "ai/nn/layers/he/AddUnaryLayer.h"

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

AddUnaryLayer::AddUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {"weights"}), node(&dynamic_cast<const AddUnaryNode&>(getTcNode()))
{
  type = NODE_ADD_UNARY;
}

std::shared_ptr<HeLayer> AddUnaryLayer::shallowClone() const { return std::make_shared<AddUnaryLayer>(*this); }

void AddUnaryLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  info.save(out);
}

void AddUnaryLayer::load(std::istream& in)
{
  HeLayer::load(in);
  info.load(in);
  // The weight's layout and scale are not saved: they follow from the node and the restored input layouts.
  const TcNode& n = getTcNode();
  info.otherLayout = deduceInfo(n, inputLayouts).otherLayout;
  weightLayouts = {info.otherLayout};
  weightScales = {n.inputScaleFactors.at(0)};
}

void AddUnaryLayer::init(const TcNode& n)
{
  initCommonInfo(n, true);
  // The steps depend on each other: deduceInfo reads inputLayouts, and loadWeightsFromPlain ends
  // in initWeights, which packs the weight by what info holds.
  info = deduceInfo(n, inputLayouts);
  weightLayouts.push_back(info.otherLayout);
  validateInputShapesInInit();
  loadWeightsFromPlain(n);
}

BinaryOpInfo AddUnaryLayer::deduceInfo(const TcNode& n, const std::vector<TensorDimensionMapping>& layouts) const
{
  const TensorDimensionMapping& l = layouts.at(0);
  std::vector<int> s = n.inputShapes.at(0).getDimSizesWithNonDegenerateBatchSize();
  const std::vector<int>& w = n.getPlainWeightShapes().at(0);
  if (l.getIsGeneral())
    return BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(l, s, w);
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceElementWiseInfo(l, s, w);
  // otherLayout has to take the permutation as deduced, because fillPerm then changes the vector
  // in place.
  res.otherLayout = TensorDimensionMapping::createFromPerm(res.permToApplyOnOther);
  MathUtils::fillPerm(res.permToApplyOnOther);
  return res;
}

// Deduces afresh instead of reading info, so it needs inputLayouts but not a filled info.
TensorDimensionMapping AddUnaryLayer::calculateOutputLayout(const TcNode& n) const
{
  return deduceInfo(n, inputLayouts).outputMapping;
}

// Only dimensions about to be duplicated count: unknown values in their unused slots would
// otherwise be mixed into the copies.
bool AddUnaryLayer::requiresClear() const
{
  for (int d : info.dimsToDupInStable)
    if (expectedInputsShapes.at(0).getDim(d).getAreUnusedSlotsUnknown())
      return true;
  return false;
}

void AddUnaryLayer::loadWeightsFromPlain(const TcNode& n)
{
  double sIn = getTcNode().inputScaleFactors.at(0);
  // Both terms of an addition need one scale, so the weight takes the input's: a weight value of
  // 0.5 at input scale 4 is stored as 2.
  weightScales = {sIn};
  DoubleTensor w;
  // In debug-empty mode the tensor stays empty here, and initWeights replaces it with one of the
  // node's weight shape.
  if (!he.getTraits().getIsDebugEmpty()) {
    w = n.getPlainWeights().at(0);
    w.multiplyScalar(sIn);
  }
  initWeights(w);
}

void AddUnaryLayer::initWeights(DoubleTensor& weight)
{
  UlvarixTimer timer("AddUnaryLayer::initWeights");
  markInitWeights();
  // Sharing the input's tile sizes, with duplication where the weight is broadcast, lets forward
  // add the weight without remapping it.
  TTShape layout =
      expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(info.dimsToDupInOther);
  // Clearing is counted as one chain index, so the weight must meet the input one lower: an input
  // expected at 9 passes 8 to getAdjustedWeightCi.
  int k = requiresClear() ? 1 : 0;
  int ci = getAdjustedWeightCi(expectedInputsChainIndexes.at(0) - k, false);
  if (he.getTraits().getIsDebugEmpty())
    weight = DoubleTensor(node->getPlainWeightShapes().at(0));
  if (info.otherLayout.getIsGeneral())
    info.otherLayout.convertTensorFromOrigToPacked(weight, layout);
  else
    BinaryBroadcastingUtils::applyPermOnOther(weight, info.permToApplyOnOther);
  weights.at(0) = buildWeight(layout, weight, ci, 0);
}

void AddUnaryLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("AddUnaryLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // The inputs are const and shared, so clearing and duplication work on this copy. Clearing has
  // to come before duplication, and both before the addition.
  output = *inputs.at(0);
  if (requiresClear())
    output.clearUnknowns();
  for (int d : info.dimsToDupInStable)
    output.duplicateOverDim(d);
  const std::shared_ptr<TileTensor>& w = weights.at(0);
  wakeupWeights(w);
  w->addToRaw(output);
  sleepWeights(w);
}

void AddUnaryLayer::backward(const CTileTensor& outputGradient,
                             const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                             std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("AddUnaryLayer::backward");
  const TcNode& n = getTcNode();
  // These two checks let the output gradient serve, without rescaling, as the gradient of both the
  // input and the weight.
  always_assert_msg(n.inputScaleFactors.at(0) == n.outputMetadata.scale,
                    "getTcNode().getInputScaleFactor() == getTcNode().getOutputScaleFactor()");
  always_assert_msg(weightScales.at(0) == n.outputMetadata.scale,
                    "weightScales.at(0) == getTcNode().getOutputScaleFactor()");
  validateInitWeights();
  validateInputs(inputs);
  std::vector<int> outSizes = getOutputShape().getOriginalSizes(false);
  CTileTensor wGrad = outputGradient;
  // A weight of size 1 that was added to 4 outputs receives the sum of their 4 gradients.
  TensorCircuitUtils::reduceSumToShape(wGrad, weights.at(0)->getShape(), outSizes);
  if (isExtraVerbose())
    std::cout << "   Gradient update" << std::endl
              << TensorCircuitUtils::extractLogicalTensor(wGrad, weightLayouts.at(0), weightScales.at(0)) << std::endl;
  updateGradient(0, wGrad);
  always_assert(inputs.size() == 1);
  auto inGrad = std::make_shared<CTileTensor>(outputGradient);
  TensorCircuitUtils::reduceSumToShape(*inGrad, inputs[0]->getShape(), outSizes);
  // The gradient is appended, not stored by index, so it lands at position 0 only if the caller
  // passes an empty vector.
  inputGradients.push_back(inGrad);
}

} // namespace ulvarix
