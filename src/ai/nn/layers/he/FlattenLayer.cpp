/*
 * Merges all feature dimensions of a batch into one, or passes the tile tensor through unchanged,
 * as the node's performFlatten flag decides. The same flag steers the layout check, the output
 * layout and forward, so the three stay consistent.
 */
#include "ai/nn/layers/he/FlattenLayer.h"

#include "ai/tc/nodes/ShapeNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"

namespace ulvarix {

FlattenLayer::FlattenLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{
  type = NODE_FLATTEN;
}

std::shared_ptr<HeLayer> FlattenLayer::shallowClone() const { return std::make_shared<FlattenLayer>(*this); }

void FlattenLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  // Fed by the network input, the layer learns the input's full shape as other first layers do.
  handleIncompleteInputShapes();
  // There are no weights here; the inherited method just marks them as initialized, which forward
  // checks.
  loadWeightsFromPlain(node);
}

void FlattenLayer::validateInputLayouts(const TcNode& node) const
{
  // Without a merge the input layout is handed on as it is, so its order need not match the node's
  // plain shape.
  if (dynamic_cast<const FlattenNode&>(node).performFlatten)
    HeLayer::validateInputLayouts(node);
}

TensorDimensionMapping FlattenLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  const FlattenNode& layerSpec = dynamic_cast<const FlattenNode&>(getTcNode());
  const TensorDimensionMapping& in = inputLayouts.at(0);
  if (!layerSpec.performFlatten)
    return in;
  // Batch and merged features keep the packed dimensions of original dimensions 0 and 1; the rest
  // become free. If those sit on packed 3 and 0 of four, the result has features on 0, batch on 3,
  // and nothing on 1 and 2.
  std::vector<std::optional<int>> packedToOrig(in.getOrder());
  packedToOrig.at(in.origToPackedDim(0)) = 0;
  packedToOrig.at(in.origToPackedDim(1)) = 1;
  TensorDimensionMapping res(packedToOrig);
  always_assert(res.getOrigOrder() == layerSpec.outputShape.getOrder());
  return res;
}

void FlattenLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("FlattenLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  if (dynamic_cast<const FlattenNode&>(getTcNode()).performFlatten)
    output = TTRemapOps::getFlatten(*inputs.at(0), 1, inputLayouts.at(0).getOrigToPackedMapping(),
                                    outputLayout.getOrigToPackedMapping(), false, 1.0);
  else
    output = *inputs.at(0);
}

} // namespace ulvarix
