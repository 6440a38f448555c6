/*
 * Reduces one logical axis of an encrypted tensor and carries gradients back through the mean.
 * init turns the node's axis into packed dims; forward copies the input to the output, clears
 * unknown slots if needed and sums there through a subclass hook. backward passes the gradient
 * through the inverse hook, which the mean layer overrides and the sum layer leaves throwing.
 */
#include "ai/nn/layers/he/ReduceLayers.h"

#include <stdexcept>

#include "ai/tc/nodes/ReduceNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"

namespace ulvarix {

ReduceLayer::ReduceLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{}

// load reads in this same order, base class part first, so a field added here must be added at the
// same place there.
void ReduceLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  BinIoUtils::writeDimIntVector(out, reducedDims);
  BinIoUtils::writeDimInt(out, reducedDimSize);
}

void ReduceLayer::load(std::istream& in)
{
  HeLayer::load(in);
  reducedDims = BinIoUtils::readDimIntVector(in, 100000);
  reducedDimSize = BinIoUtils::readDimInt(in);
}

void ReduceLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  const ReduceNode& reduce = dynamic_cast<const ReduceNode&>(node);
  // One logical axis may lie on several packed dims: an axis mapped to packed dims {2, 0} gives
  // two entries, and both must be summed to cover it.
  reducedDims = inputLayouts.at(0).origToPackedDims(reduce.axis);
  reducedDimSize = reduce.inputShapes.at(0).getDimSize(reduce.axis);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

// Summing adds the unused slots along a reduced dim too, so unknown values there would corrupt the
// result. Unknowns along dims that are not reduced do not make this true.
bool ReduceLayer::requiresClear() const
{
  validateInit();
  for (int d : reducedDims)
    if (expectedInputsShapes.at(0).getDim(d).getAreUnusedSlotsUnknown())
      return true;
  return false;
}

void ReduceLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("ReduceLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
  if (requiresClear())
    output.clearUnknowns();
  applyReduceOp(output);
}

// With keepDims the axis stays in the mapping; otherwise it is removed from the logical dims.
TensorDimensionMapping ReduceLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  const ReduceNode& reduce = dynamic_cast<const ReduceNode&>(getTcNode());
  TensorDimensionMapping res = inputLayouts.at(0);
  if (!reduce.keepDims)
    res.removeDimsFromOrig({reduce.axis});
  return res;
}

// The input values are not used beyond validation, as the gradient of a sum or mean does not
// depend on them. The result is appended to inputGradients, not written over an entry.
void ReduceLayer::backward(const CTileTensor& outputGradient,
                           const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                           std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("ReduceLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 1);
  auto g = std::make_shared<CTileTensor>(outputGradient);
  applyInverseReduceOp(*g);
  inputGradients.push_back(g);
}

void ReduceLayer::applyInverseReduceOp(CTileTensor&) const
{
  throw std::runtime_error("ReduceLayer::applyInverseReduceOp - not implemented.");
}

ReduceSumLayer::ReduceSumLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : ReduceLayer(he, nnContext, layerIndex)
{
  type = NODE_REDUCE_SUM;
}

std::shared_ptr<HeLayer> ReduceSumLayer::shallowClone() const { return std::make_shared<ReduceSumLayer>(*this); }

void ReduceSumLayer::applyReduceOp(CTileTensor& t) const
{
  for (int d : reducedDims)
    t.sumOverDim(d);
}

ReduceMeanLayer::ReduceMeanLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : ReduceLayer(he, nnContext, layerIndex)
{
  type = NODE_REDUCE_MEAN;
}

std::shared_ptr<HeLayer> ReduceMeanLayer::shallowClone() const { return std::make_shared<ReduceMeanLayer>(*this); }

// No division by the axis size belongs here: the scales already account for it.
void ReduceMeanLayer::applyReduceOp(CTileTensor& t) const
{
  for (int d : reducedDims)
    t.sumOverDim(d);
}

void ReduceMeanLayer::applyInverseReduceOp(CTileTensor& g) const
{
  // The gradient is duplicated over a single packed dim, so an axis spread over several is
  // refused.
  always_assert(reducedDims.size() == 1);
  g.duplicateOverDim(reducedDims[0]);
  const TcNode& node = getTcNode();
  double s = node.inputScaleFactors.at(0);
  double o = node.outputMetadata.scale;
  // With equal input and output scales and an axis of size 4, the factor is 1 / 4 = 0.25.
  g.multiplyScalar(s / (o * reducedDimSize));
}

} // namespace ulvarix
