/*
 * Changes the logical shape of encrypted tensors, by moving slots where it must and otherwise by
 * renumbering the mapping between logical and packed dims. Squeeze and unsqueeze pass the tensor
 * through, and their whole effect lies in calculateOutputLayout. Reshape does the same in
 * transformer split-dims runs and remaps the tensor in other runs. Tensor and layout must
 * therefore be read together: forward's output has its new meaning only under the layout computed
 * here.
 */
#include "ai/nn/layers/he/ShapeLayers.h"

#include <iostream>

#include "ai/HeProfile.h"
#include "ai/ModelMode.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/NeuralNetUtils.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"

namespace ulvarix {

// The cast is by reference, so a node of another type throws std::bad_cast here. The layer keeps
// only a pointer, which its clones share, so the node must outlive them.
ReshapeLayer::ReshapeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {}), reshapeNode(&dynamic_cast<const ReshapeNode&>(getTcNode()))
{
  type = NODE_RESHAPE;
}

std::shared_ptr<HeLayer> ReshapeLayer::shallowClone() const { return std::make_shared<ReshapeLayer>(*this); }

void ReshapeLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

// Without a profile, fitMode counts as false. Both forward and calculateOutputLayout branch on
// this answer and must agree, or the tensor would be paired with a mapping made for the other
// route.
bool ReshapeLayer::isTransformerSplitDims() const
{
  const NeuralNetContext& ctx = getNeuralNetContext();
  bool fitMode = ctx.hasProfile() && ctx.getProfile().fitMode;
  return getMode() == ModelMode::TRANSFORMER_MODE && ModelMode::usesTransformerSplitDims(fitMode);
}

void ReshapeLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("ReshapeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  const NnDataShape& newShape = reshapeNode->newShape;
  if (isVerbose())
    std::cout << "   Reshaping to " << newShape.toString() << std::endl;
  std::vector<int> target;
  // Without a fixed batch size, the batch comes from the actual input: the original size of the
  // packed dim that holds logical dim 0. An input with 16 samples there gives a target batch of
  // 16.
  if (newShape.getModelSpecifiedFixedBatchSize()) {
    target = newShape.getDimSizes();
  } else {
    int b = inputs.at(0)->getShape().getDim(inputLayouts.at(0).origToPackedDim(0)).getOriginalSize();
    target = newShape.getDimSizesWithBatchSize(b);
  }
  // The tensor passes through unchanged even when the shape differs; the layout chosen in
  // calculateOutputLayout expresses the reshape.
  if (isTransformerSplitDims()) {
    output = *inputs.at(0);
    if (isVerbose())
      std::cout << (newShape == reshapeNode->inputShapes.at(0) ? "       NOP: no shape change"
                                                               : "       NOP: metadata only")
                << std::endl;
    return;
  }
  output = TTRemapOps::getReshape(*inputs.at(0), target, inputLayouts.at(0).getOrigToPackedMapping(),
                                  outputLayout.getOrigToPackedMapping(), false, 1.0);
}

TensorDimensionMapping ReshapeLayer::calculateOutputLayout(const TcNode& node) const
{
  validateInit();
  const TensorDimensionMapping& in = inputLayouts.at(0);
  if (isTransformerSplitDims()) {
    const ReshapeNode& spec = *reshapeNode;
    if (spec.newShape == spec.inputShapes.at(0))
      return in;
    always_assert(spec.newShape.getOrder() == 3);
    always_assert(spec.inputShapes.at(0).getOrder() == 3);
    TensorDimensionMapping split = TensorDimensionMapping::createFromPerm({2, 0, 1});
    // The last dim tells the direction. Shrinking it, say from 768 to 64, expects the general
    // layout, where logical dim 2 spans packed dims 2 and 0, and returns the split one. Any other
    // change expects the split layout and returns the general one, so two opposite reshapes
    // restore the starting layout.
    if (spec.newShape.getDimSize(2) < spec.inputShapes.at(0).getDimSize(2)) {
      TensorDimensionMapping ex = TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {2, 0}}, 3);
      always_assert(inputLayouts.at(0) == ex);
      return split;
    }
    always_assert_msg(inputLayouts.at(0) == split, "inputLayouts.at(0) == TensorDimensionMapping({2, 0, 1})");
    return TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {2, 0}}, 3);
  }
  // Logical dims that exist in the input keep their packed dim, and extra ones take the first free
  // one. Input packed-to-logical {1, 0, none} with three output dims gives {1, 0, 2}. Existing
  // dims are placed first, so an extra dim cannot take their place.
  std::vector<std::optional<int>> packedToOrig(in.getOrder());
  for (int i = 0; i < node.outputShape.getOrder(); ++i) {
    int p = i < in.getOrigOrder() ? in.origToPackedDim(i) : NeuralNetUtils::getFirstUnmappedLocation(packedToOrig);
    packedToOrig.at(p) = i;
  }
  return TensorDimensionMapping(packedToOrig);
}

SqueezeLayer::SqueezeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{
  type = NODE_SQUEEZE;
}

std::shared_ptr<HeLayer> SqueezeLayer::shallowClone() const { return std::make_shared<SqueezeLayer>(*this); }

void SqueezeLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

void SqueezeLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("SqueezeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
}

TensorDimensionMapping SqueezeLayer::calculateOutputLayout(const TcNode& node) const
{
  validateInit();
  const SqueezeNode& layerSpec = dynamic_cast<const SqueezeNode&>(node);
  TensorDimensionMapping res = inputLayouts.at(0);
  res.removeDimsFromOrig(layerSpec.axes);
  // Catches axes that do not account for the difference in order between the input layout and the
  // node's output shape.
  always_assert(res.getOrigOrder() == layerSpec.outputShape.getOrder());
  return res;
}

UnsqueezeLayer::UnsqueezeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{
  type = NODE_UNSQUEEZE;
}

std::shared_ptr<HeLayer> UnsqueezeLayer::shallowClone() const { return std::make_shared<UnsqueezeLayer>(*this); }

void UnsqueezeLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

void UnsqueezeLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("UnsqueezeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
}

TensorDimensionMapping UnsqueezeLayer::calculateOutputLayout(const TcNode& node) const
{
  validateInit();
  const UnsqueezeNode& layerSpec = dynamic_cast<const UnsqueezeNode&>(node);
  const std::vector<int>& axes = layerSpec.axes;
  // Every new axis needs a free packed dim of its own, so the packed order must cover the old
  // logical dims plus the new ones.
  always_assert(axes.size() + inputLayouts.at(0).getOrigOrder() <= static_cast<size_t>(inputLayouts.at(0).getOrder()));
  std::vector<std::optional<int>> packedToOrig = inputLayouts.at(0).getPackedToOrigMapping();
  // Each axis is a position in the output, so logical dims at or after it move up by one before it
  // is placed. With {0, 1, none, none} and axes {0, 2}, the first pass gives {1, 2, 0, none} and
  // the second {1, 3, 0, 2}. The positions come out right when axes are in ascending order,
  // because a later insertion shifts the earlier ones.
  for (int a : axes) {
    for (std::optional<int>& e : packedToOrig)
      if (e.has_value() && *e >= a)
        *e += 1;
    packedToOrig.at(NeuralNetUtils::getFirstUnmappedLocation(packedToOrig)) = a;
  }
  TensorDimensionMapping res(packedToOrig);
  always_assert(res.getOrigOrder() == layerSpec.outputShape.getOrder());
  return res;
}

} // namespace ulvarix
