/*
 * Pools an encrypted interleaved image by running the interleaved convolution with null filters
 * and no sum over channels. Planning follows the convolution layer and borrows its static helpers
 * for dims, strides and flattening, but no packed dim for filters is involved. forward() first
 * brings the image into the planned shape, by a re-lay or a clear where needed, then runs the
 * convolution and, in the flattening mode, merges the extra dims. init() has to finish the plan
 * before that, since forward() only reads it.
 */
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"

#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTRemapOps.h"

namespace ulvarix {

// The reference cast throws std::bad_cast if the circuit's node is no AveragePoolingNode.
InterleavedMeanPoolingLayer::InterleavedMeanPoolingLayer(const HeContext& he, const NeuralNetContext& nnContext,
                                                         int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {}), poolingNode(&dynamic_cast<const AveragePoolingNode&>(getTcNode()))
{
  type = NODE_AVERAGE_POOLING;
}

std::shared_ptr<HeLayer> InterleavedMeanPoolingLayer::shallowClone() const
{
  return std::make_shared<InterleavedMeanPoolingLayer>(*this);
}

void InterleavedMeanPoolingLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  convInfo.save(out);
  BinIoUtils::writeBool(out, usePhysicalPadding);
  // load() reads these three dims in the same order; the stream holds no names to tell them apart.
  for (int v : {rowsDim, colsDim, channelsDim})
    BinIoUtils::writeDimInt(out, v);
}

void InterleavedMeanPoolingLayer::load(std::istream& in)
{
  HeLayer::load(in);
  convInfo.load(in);
  usePhysicalPadding = BinIoUtils::readBool(in);
  for (int32_t* v : {&rowsDim, &colsDim, &channelsDim})
    *v = BinIoUtils::readDimInt(in);
}

bool InterleavedMeanPoolingLayer::isFlatteningMode() const
{
  return NeuralNetModes::isConvInternalStrideFlattening(getMode());
}

void InterleavedMeanPoolingLayer::init(const TcNode& node)
{
  initCommonInfo(node, false);
  validateInputShapesInInit();
  const TensorDimensionMapping& mapping = inputLayouts.at(0);
  rowsDim = InterleavedConvolutionLayer::getRowsDim(mapping, node);
  colsDim = InterleavedConvolutionLayer::getColsDim(mapping, node);
  channelsDim = InterleavedConvolutionLayer::getChannelsDim(mapping, node);
  // Comes before the output layout and the padding decision, as both depend on the strides or
  // external sizes found here.
  convInfo = InterleavedConvolutionLayer::calculateConvInfo(getMode(), expectedInputsShapes.at(0), mapping,
                                                            *poolingNode);
  outputLayout = calculateOutputLayout(node);
  deduceTTConvolutionPhysicalPadding();
  loadWeightsFromPlain(node);
}

// Judges physical padding on the shape as it will be after the re-lay, using a copy so that the
// expected input shape stays untouched. Zero padding leaves the flag at its earlier value.
void InterleavedMeanPoolingLayer::deduceTTConvolutionPhysicalPadding()
{
  validateInit();
  if (poolingNode->padding.allZero())
    return;
  TTShape inputShapeCopy = expectedInputsShapes.at(0);
  if (!convInfo.modifiedExternalSizes.empty()) {
    inputShapeCopy.clearUnknowns();
    for (int dim : {rowsDim, colsDim}) {
      int ext = convInfo.modifiedExternalSizes.at(dim);
      // -1 marks an axis that keeps its external size while the other one changes.
      if (ext == -1)
        continue;
      always_assert(inputShapeCopy.getDim(dim).isInterleaved());
      inputShapeCopy.getDim(dim).setInterleavedExternalSize(ext);
    }
  }
  usePhysicalPadding =
      TTConvConfig::supportsPhysicalPadding(inputShapeCopy, poolingNode->padding, rowsDim, colsDim);
}

// Unknown slots matter here only under physical padding; there is no filters dim to duplicate
// over, unlike in the convolution layer.
bool InterleavedMeanPoolingLayer::requiresClear() const
{
  validateInit();
  return usePhysicalPadding && expectedInputsShapes.at(0).containsUnknownUnusedSlots();
}

TensorDimensionMapping InterleavedMeanPoolingLayer::getLayoutAfterPooling() const
{
  validateInit();
  if (!convInfo.hasInternalStrides())
    return inputLayouts.at(0);
  std::vector<std::optional<int>> v = inputLayouts.at(0).getPackedToOrigMapping();
  // Inserting at the larger position first keeps the smaller one valid: {h, w, c, 0} with rows at
  // 0 and columns at 1 becomes {h, none, w, none, c, 0}.
  v.insert(v.begin() + std::max(rowsDim, colsDim) + 1, std::nullopt);
  v.insert(v.begin() + std::min(rowsDim, colsDim) + 1, std::nullopt);
  return TensorDimensionMapping(v);
}

TensorDimensionMapping InterleavedMeanPoolingLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return isFlatteningMode() ? InterleavedConvolutionLayer::getFlattenedTensorLayout(getLayoutAfterPooling())
                            : getLayoutAfterPooling();
}

void InterleavedMeanPoolingLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                          CTileTensor& output) const
{
  UlvarixTimer timer("InterleavedMeanPoolingLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  std::shared_ptr<const CTileTensor> image = inputs.at(0);
  if (convInfo.modifiedExternalSizes.empty()) {
    // This is the same condition as in requiresClear(); if it fails, the input is used directly
    // without a copy.
    if (usePhysicalPadding && expectedInputsShapes.at(0).containsUnknownUnusedSlots()) {
      // The caller's tensor is shared and const, so the clear works on a copy.
      auto copy = std::make_shared<CTileTensor>(*image);
      copy->clearUnknowns();
      image = copy;
    }
  } else {
    // Each -1 in the size list leaves that dim as it is, so only rows or columns with a planned
    // size are re-laid.
    image = std::make_shared<CTileTensor>(
        TTRemapOps::getModifyInterleavedDims(*image, convInfo.modifiedExternalSizes, 1.0));
  }
  {
    UlvarixTimer sum("intermeanpool:sum-pool");
    // Built from the shape of the prepared image and not from the expected input shape, since a
    // re-lay may have changed the external sizes.
    TTConvConfig config(image->getHeContext(), image->getShape(), poolingNode->kernelRows, poolingNode->kernelCols,
                        0, false);
    config.setStrides(convInfo.rowsStride, convInfo.colsStride);
    config.setInternalStrides(convInfo.rowsInternalStride, convInfo.colsInternalStride);
    // The -1 stands for the absent filters dim, and the channels dim is passed separately so that
    // channels stay apart.
    config.setDims(rowsDim, colsDim, -1, {channelsDim});
    config.setPadding(poolingNode->padding);
    config.setSumOverChannels(false);
    // Both tensor pointers are null: pooling has neither filter weights nor a bias to encode.
    TTConvFilters filters(config, nullptr, nullptr);
    output = TTConvolutionInterleaved(image, filters).getConvolution();
  }
  // Needs the layout from before flattening, which shows where the unmapped runs are; the result
  // then fits the layout from calculateOutputLayout().
  if (isFlatteningMode())
    InterleavedConvolutionLayer::flattenCTileTensor(output, getLayoutAfterPooling());
}

} // namespace ulvarix
