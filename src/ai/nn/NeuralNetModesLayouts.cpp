/*
 * Decides how a network's input is laid out over the dimensions of a tile. getModelModes lists the
 * candidate modes of a plain model with the tile order each needs, and buildMode records name,
 * order and batch dimension. Once a mode is set, getInputLayout finds the layout again from its
 * name and order, so both methods must pair a name with the same layout.
 */
#include <algorithm>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetArch.h"
#include "ai/nn/NeuralNetBuilder.h"
#include "ai/nn/NeuralNetIoEncoderImpl.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/utils/Assert.h"
#include "math/TileTensor.h"

using namespace std;

namespace ulvarix {

vector<ModelMode> NeuralNet::getModelModes(const PlainModel& plainModel) const
{
  const auto& plain = dynamic_cast<const NeuralNetPlain&>(plainModel);
  const TensorCircuit& tc = plain.getTensorCircuit();
  tc.validateLegalSimpleCircuit();
  const NnDataShape& shape = tc.getNode(tc.getInputNodeIndex()).inputShapes.at(0);
  bool channelsLast = plain.getNeuralNetConfig().channelsLast;
  vector<ModelMode> res;
  const string& subclass = plain.getHyperParams().modelSubclass;
  // A model with a subclass gets the transformer mode alone; the layouts below are not tried.
  if (!subclass.empty()) {
    if (subclass != "bert")
      throw invalid_argument("Unrecognized NN subclass: " + subclass);
    res.push_back(buildMode(ModelMode::TRANSFORMER_ORDER, ModelMode::TRANSFORMER_MODE,
                            getTransformerMapping(plain.isFitMode())));
    return res;
  }
  NeuralNetArch arch;
  // A mode whose layout cannot hold the input is left out, and its reason kept for when none is left.
  vector<string> reasons;
  // The layout is built inside the try, since a runtime_error from it is what marks the mode as
  // unable to hold the input. Exceptions of other kinds, such as logic_error, go on to the caller.
  auto add = [&](int order, const string& name, const function<TensorDimensionMapping(int)>& layout) {
    try {
      res.push_back(buildMode(order, name, layout(order)));
    } catch (const runtime_error& e) {
      reasons.push_back(name + ": " + e.what());
      if (plain.isVerbose())
        cout << "Mode " << name << " is left out: " << e.what() << endl;
    }
  };
  auto regular = [&](int order) { return getRegularLayout(order, shape); };
  // The input's own layout needs a tile dimension per input dimension, whatever the layers need.
  int order = max(getMinApplicableTileOrder(tc, NeuralNetModes::regular()), getRegularLayoutMinOrder(shape));
  add(order, NeuralNetModes::getRegularName(order), regular);
  if (arch.isConvInterExtSizePlanModeApplicable(tc)) {
    order = max(getMinApplicableTileOrder(tc, NeuralNetModes::convInterExtSizePlan()),
                getRegularLayoutMinOrder(shape));
    add(order, NeuralNetModes::getConvInterExtSizePlanName(order), regular);
  }
  // The input's order is not added to the minimum here: this layout checks for itself that the
  // input has four dimensions and the tile four or five.
  if (arch.isConvInternalStrideFlatteningModeApplicable(tc)) {
    order = getMinApplicableTileOrder(tc, NeuralNetModes::convInternalStrideFlattening());
    add(order, NeuralNetModes::getConvInternalStrideFlatteningName(order),
        [&](int o) { return getConvInternalStrideFlatteningLayout(o, shape); });
  }
  if (plain.getNeuralNetConfig().enableConvInternalStride && arch.isConvInternalStrideModeApplicable(tc)) {
    order = max(getMinApplicableTileOrder(tc, NeuralNetModes::convInternalStride()), getRegularLayoutMinOrder(shape));
    add(order, NeuralNetModes::getConvInternalStrideName(order), regular);
  }
  // The image-to-column mappings are fixed ones for three tile dimensions, so the mode is offered
  // just when the layers' minimum is exactly 3.
  if (arch.isConvImageToColModeApplicable(tc) && getMinApplicableTileOrder(tc, NeuralNetModes::convImageToCol()) == 3)
    res.push_back(buildMode(3, NeuralNetModes::convImageToCol(),
                            channelsLast ? TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST : TENSOR_DIM_MAPPING_XYB_C));
  if (res.empty()) {
    string text = "No packing mode can hold the network input";
    for (const string& r : reasons)
      text += "; " + r;
    throw runtime_error(text);
  }
  always_assert(!res.empty());
  return res;
}

ModelMode NeuralNet::buildMode(int tileOrder, const string& name, const TensorDimensionMapping& inputMapping)
{
  ModelMode m;
  m.name = name;
  m.tileDims = tileOrder;
  // Dimension 0 of the input is the batch. A regular layout of order 5 puts it in tile dimension
  // 4, so inputsBatchDim becomes 4; the split transformer mapping packs it nowhere, and the field
  // keeps its default.
  vector<int> dims = inputMapping.origToPackedDims(0);
  if (!dims.empty()) {
    always_assert(dims.size() == 1);
    m.inputsBatchDim = dims[0];
  }
  return m;
}

int NeuralNet::getMinApplicableTileOrder(const TensorCircuit& tc, const string& modeName)
{
  // Aligning and marking change the circuit to suit one mode, so they work on a copy. The result
  // is the largest of the nodes' own minimums: nodes needing 3, 5 and 4 give 5.
  TensorCircuit copy = tc;
  NeuralNetArch().alignToMode(modeName, copy);
  NeuralNetBuilder::markInterleavedNodes(copy, modeName);
  int res = -1;
  for (int i = 0; i < copy.getNumNodes(); ++i)
    res = max(res, copy.getNode(i).getMinApplicableTileOrder());
  return res;
}

TensorDimensionMapping NeuralNet::getInputLayout() const
{
  validateInit();
  // Names are compared whole, suffix included, so name and tileDims must agree: regular_4D with
  // tileDims 5 matches no branch and is refused.
  const string& name = mode.name;
  int order = mode.tileDims;
  const NnDataShape& shape = tensorCircuit.getNode(tensorCircuit.getInputNodeIndex()).inputShapes.at(0);
  if (name == ModelMode::TRANSFORMER_MODE)
    return getTransformerMapping(isFitMode());
  if (name == NeuralNetModes::convImageToCol())
    return neuralNetContext.getConfig().channelsLast ? TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST : TENSOR_DIM_MAPPING_XYB_C;
  if (name == NeuralNetModes::getConvInternalStrideFlatteningName(order))
    return getConvInternalStrideFlatteningLayout(order, shape);
  if (name == NeuralNetModes::getRegularName(order) || name == NeuralNetModes::getConvInterExtSizePlanName(order) ||
      name == NeuralNetModes::getConvInternalStrideName(order))
    return getRegularLayout(order, shape);
  throw runtime_error("Unknown or unsupported NN mode " + name);
}

int NeuralNet::getRegularLayoutMinOrder(const NnDataShape& shape) { return shape.getOrder(); }

// Puts channels, height and width first for a four-dimensional input, the dimensions of other
// inputs in their own order, and the batch last. Tile dimensions in between stay empty: a [batch,
// features] input in order 4 gives {1, none, none, 0}.
TensorDimensionMapping NeuralNet::getRegularLayout(int tileOrder, const NnDataShape& shape, bool)
{
  int d = shape.getOrder();
  if (tileOrder < getRegularLayoutMinOrder(shape))
    throw runtime_error("Cannot pack input shape " + shape.toString(VERBOSITY_REGULAR) + " into a tile with " +
                        to_string(tileOrder) + " dimensions");
  vector<optional<int>> packedToOrig(tileOrder);
  if (d == 4) {
    packedToOrig[0] = shape.getChannelsDim();
    packedToOrig[1] = shape.getHeightDim();
    packedToOrig[2] = shape.getWidthDim();
  } else {
    for (int k = 1; k < d; ++k)
      packedToOrig[k - 1] = k;
  }
  packedToOrig[tileOrder - 1] = 0;
  return TensorDimensionMapping(packedToOrig);
}

// Height comes before channels here, unlike in getRegularLayout. In order 5, tile dimension 3
// stays empty and the batch goes to dimension 4.
TensorDimensionMapping NeuralNet::getConvInternalStrideFlatteningLayout(int tileDims, const NnDataShape& shape)
{
  always_assert(shape.getOrder() == 4);
  always_assert(tileDims == 4 || tileDims == 5);
  vector<optional<int>> packedToOrig(tileDims);
  packedToOrig[0] = shape.getHeightDim();
  packedToOrig[1] = shape.getChannelsDim();
  packedToOrig[2] = shape.getWidthDim();
  packedToOrig[tileDims - 1] = 0;
  return TensorDimensionMapping(packedToOrig);
}

// In the split case the batch gets no tile dimension and input dimension 2 is spread over tile
// dimensions 2 and 0; otherwise the three dimensions are packed in reverse order.
TensorDimensionMapping NeuralNet::getTransformerMapping(bool fitMode)
{
  if (ModelMode::usesTransformerSplitDims(fitMode))
    return TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  return TensorDimensionMapping(vector<optional<int>>{2, 1, 0});
}

shared_ptr<ModelIoEncoderImpl> NeuralNet::createIoEncoderImpl() const
{
  auto res = make_shared<NeuralNetIoEncoderImpl>(*this);
  if (mode.name == NeuralNetModes::convImageToCol()) {
    const TcNode& spec = tensorCircuit.getNode(leadingFirstLayerIndex);
    always_assert(spec.getType() == CONV_2D_NODE);
    res->setImageToColDetails(dynamic_cast<const ConvolutionNode&>(spec));
  }
  return res;
}

int64_t NeuralNet::getEstimatedModelMemoryUsageBytes() const
{
  validateInit();
  if (profile.getLazyMode() == NONE)
    return HeModel::getEstimatedModelMemoryUsageBytes();
  // Under lazy loading the asleep size of each layer is summed and the largest single weight size
  // added on top. Layers of (100, 10) and (300, 20) give 30 + 300 = 330.
  int64_t resident = 0, largest = 0;
  for (const auto& layer : layers) {
    auto [weight, asleep] = layer->getEstimatedMemoryUsageBytes();
    resident += asleep;
    largest = max(largest, weight);
  }
  return resident + largest;
}

} // namespace ulvarix
