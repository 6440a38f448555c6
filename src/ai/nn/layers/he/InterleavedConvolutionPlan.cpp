/*
 * Plans a convolution over an interleaved image and keeps the plan in the layer. init() maps the
 * image axes to packed dims, picks a dim for the filters, works out strides and new external
 * sizes, derives the output layout, decides on physical padding and then loads the weights; later
 * steps read members set by earlier ones. The internal-stride modes avoid a re-lay by splitting a
 * stride in two, at the price of two extra packed dims in the output, and the flattening mode then
 * merges neighbouring unmapped dims. save() and load() carry the finished plan, so load() doesn't
 * plan again.
 */
#include <cmath>
#include <stdexcept>

#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/CTileTensor.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"

namespace ulvarix {

// The base class is built first, so getTcNode() can be used in the initialiser; a node that is no
// ConvolutionNode makes the reference cast throw std::bad_cast.
InterleavedConvolutionLayer::InterleavedConvolutionLayer(const HeContext& he, const NeuralNetContext& nnContext,
                                                         int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {}), convNode(&dynamic_cast<const ConvolutionNode&>(getTcNode()))
{
  type = CONV_2D_NODE;
}

InterleavedConvolutionLayer::InterleavedConvolutionLayer(const InterleavedConvolutionLayer& other)
    : HeLayer(other),
      convNode(other.convNode),
      lowerInputChainIndex(other.lowerInputChainIndex),
      convInfo(other.convInfo),
      rowsDim(other.rowsDim),
      colsDim(other.colsDim),
      channelsDim(other.channelsDim),
      filtersDim(other.filtersDim),
      usePhysicalPadding(other.usePhysicalPadding),
      numFilters(other.numFilters),
      numChannels(other.numChannels),
      outputChannelsDim(other.outputChannelsDim)
{}

std::shared_ptr<HeLayer> InterleavedConvolutionLayer::shallowClone() const
{
  return std::make_shared<InterleavedConvolutionLayer>(*this);
}

void InterleavedConvolutionLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  // The flag tells load() whether a filter block follows, so a layer can be stored before its
  // filters exist.
  BinIoUtils::writeBool(out, convFilters != nullptr);
  if (convFilters)
    convFilters->save(out);
  convInfo.save(out);
  BinIoUtils::writeBool(out, usePhysicalPadding);
  BinIoUtils::writeBool(out, lowerInputChainIndex);
  for (int v : {numFilters, numChannels, outputChannelsDim, rowsDim, colsDim, channelsDim, filtersDim})
    BinIoUtils::writeDimInt(out, v);
}

void InterleavedConvolutionLayer::load(std::istream& in)
{
  HeLayer::load(in);
  if (BinIoUtils::readBool(in)) {
    convFilters = loadSaveableAs<TTConvFilters>(he, in, "TTConvFilters");
    validateLoadedLazyLoadFile(convFilters->getFilters().get());
    validateLoadedLazyLoadFile(convFilters->getBiases().get());
  }
  convInfo.load(in);
  usePhysicalPadding = BinIoUtils::readBool(in);
  lowerInputChainIndex = BinIoUtils::readBool(in);
  // Has to list the fields in the order save() writes them: the stream holds bare numbers, so a
  // swap would put values into the wrong members without an error.
  for (int32_t* v : {&numFilters, &numChannels, &outputChannelsDim, &rowsDim, &colsDim, &channelsDim, &filtersDim})
    *v = BinIoUtils::readDimInt(in);
}

bool InterleavedConvolutionLayer::isFlatteningMode() const
{
  return NeuralNetModes::isConvInternalStrideFlattening(getMode());
}

void InterleavedConvolutionLayer::init(const TcNode& node)
{
  initCommonInfo(node, false);
  validateInputShapesInInit();
  const TensorDimensionMapping& mapping = inputLayouts.at(0);
  rowsDim = getRowsDim(mapping, node);
  colsDim = getColsDim(mapping, node);
  // Windows wider than their stride over image rows or columns one to a tile came back wrong (a 5x5 kernel of
  // stride 3 over 8x8 images, on every mode): such a layout is refused, and the optimiser takes another.
  const bool overlappingStride = (convNode->kernelRows > convNode->strideRows && convNode->strideRows > 1) ||
                                 (convNode->kernelCols > convNode->strideCols && convNode->strideCols > 1);
  // One overlapping axis is enough to refuse a tile size of 1 on either axis: a 3x3 kernel with
  // strides 2x1 throws for tile sizes 8 and 1. A 2x2 kernel with strides 2x2 doesn't overlap and
  // passes.
  if (overlappingStride && (expectedInputsShapes.at(0).getDim(rowsDim).getTileSize() == 1 ||
                            expectedInputsShapes.at(0).getDim(colsDim).getTileSize() == 1))
    throw std::invalid_argument("Convolution " + convNode->name + " (kernel " + std::to_string(convNode->kernelRows) +
                                "x" + std::to_string(convNode->kernelCols) + ", strides " +
                                std::to_string(convNode->strideRows) + "x" + std::to_string(convNode->strideCols) +
                                ") needs a tile size of at least 2 along the image rows and columns; the layout " +
                                expectedInputsShapes.at(0).toString(VERBOSITY_REGULAR) + " gives 1");
  channelsDim = getChannelsDim(mapping, node);
  // filtersDim and convInfo come before the output layout and the padding decision, because both
  // of these read them.
  filtersDim = getFiltersDim();
  convInfo = calculateConvInfo(getMode(), expectedInputsShapes.at(0), mapping, *convNode);
  // With multiple groups the filters have no dim of their own, so one filter is counted and the
  // output channels stay in the channels dim.
  numFilters = convNode->hasMultiGroups() ? 1 : convNode->numFilters;
  numChannels = node.inputShapes.at(0).getNumChannels();
  outputChannelsDim = convNode->hasMultiGroups() ? channelsDim : filtersDim;
  outputLayout = calculateOutputLayout(node);
  deduceTTConvolutionPhysicalPadding();
  loadWeightsFromPlain(node);
}

int InterleavedConvolutionLayer::getRowsDim(const TensorDimensionMapping& mapping, const TcNode& node)
{
  return mapping.origToPackedDim(node.inputShapes.at(0).getHeightDim());
}

int InterleavedConvolutionLayer::getColsDim(const TensorDimensionMapping& mapping, const TcNode& node)
{
  return mapping.origToPackedDim(node.inputShapes.at(0).getWidthDim());
}

int InterleavedConvolutionLayer::getChannelsDim(const TensorDimensionMapping& mapping, const TcNode& node)
{
  return mapping.origToPackedDim(node.inputShapes.at(0).getChannelsDim());
}

// Filters need a packed dim that holds no image axis. Outside the flattening mode this is the
// unmapped dim with the largest tile; in the flattening mode the packed order has to match one of
// four layouts exactly, with plain dim 0 last, and anything else throws.
int InterleavedConvolutionLayer::getFiltersDim() const
{
  if (convNode->hasMultiGroups())
    return -1;
  const TensorDimensionMapping& mapping = inputLayouts.at(0);
  if (!isFlatteningMode())
    return mapping.getUnmappedPackedDimWithLargestTile(expectedInputsShapes.at(0));
  const NnDataShape& in = convNode->inputShapes.at(0);
  int h = in.getHeightDim(), w = in.getWidthDim(), c = in.getChannelsDim();
  using Entry = std::optional<int>;
  const Entry none;
  struct Layout
  {
    std::vector<Entry> vec;
    int filtersDim;
  };
  // The layouts feed one another. From {h, c, w, none, 0} with filters at 3, an ordinary
  // convolution gives {h, none, w, c, 0} without internal strides and {h, none, w, none, c, 0}
  // with them, and both are listed. A layout added here needs its successors listed too, or a
  // following convolution in this mode would throw.
  for (const Layout& l : {Layout{{h, c, w, none, 0}, 3}, Layout{{h, none, w, c, 0}, 1},
                          Layout{{h, none, c, w, none, 0}, 4}, Layout{{h, none, w, none, c, 0}, 1}})
    if (mapping.getPackedToOrigMapping() == l.vec)
      return l.filtersDim;
  throw std::runtime_error("Internal: unsupported input layout for ConvInternalStrideFlattening mode: " +
                           mapping.toString(VERBOSITY_REGULAR));
}

// Splits the stride in the internal-stride modes so that the external size can stay as it is. With
// original size 16, external size 2 and stride 4, the result is {2, 2}; with external size 4 it is
// {4, 1}. Other modes get the whole stride back.
std::pair<int, int> InterleavedConvolutionLayer::calculateStrideInfo(const std::string& mode, const TTDim& dim,
                                                                     int stride, int outputSize)
{
  if (!NeuralNetModes::isConvInternalStride(mode) && !NeuralNetModes::isConvInternalStrideFlattening(mode))
    return {stride, 1};
  always_assert(dim.isInterleaved());
  always_assert(MathUtils::isPowerOf2(stride));
  int externalSize = dim.getExternalSize();
  // A single output position takes no stride step, and once the external size reaches the original
  // size no tile holds two elements of the axis; in both cases the stride stays whole.
  if (outputSize != 1 && dim.getOriginalSize() > externalSize) {
    always_assert(MathUtils::isPowerOf2(externalSize));
    // Both numbers are powers of two, so a remainder means externalSize is smaller than stride and
    // divides it exactly.
    if (externalSize % stride != 0)
      return {externalSize, stride / externalSize};
  }
  return {stride, 1};
}

// Outside the internal-stride modes the stride has to divide the external size, or the axis is
// re-laid to a size that it does divide. With original size 10, tile size 4, external size 3 and
// stride 2, ceil(10 / 4) = 3 is rounded up to 4 and the result is {4, 2, 1}.
std::tuple<int, int, int> InterleavedConvolutionLayer::calculateConvInfoForDim(const std::string& mode,
                                                                               const TTDim& dim, int stride,
                                                                               int outputSize)
{
  always_assert(dim.isInterleaved());
  int modified = -1;
  bool internalStrideMode =
      NeuralNetModes::isConvInternalStride(mode) || NeuralNetModes::isConvInternalStrideFlattening(mode);
  int orig = dim.getOriginalSize(), tile = dim.getTileSize(), ext = dim.getExternalSize();
  if (!internalStrideMode && outputSize != 1 && orig > ext && ext % stride != 0) {
    // Starts from the fewest tiles that hold the axis, not from the current external size, so the
    // result may shrink: original size 10, tile size 4, external size 5 and stride 2 also give 4.
    modified = static_cast<int>(std::ceil(static_cast<double>(orig) / tile));
    if (modified < orig)
      modified = (modified + stride - 1) / stride * stride;
  }
  auto [s, internal] = calculateStrideInfo(mode, dim, stride, outputSize);
  return {modified, s, internal};
}

// Uses the same rounding as calculateConvInfoForDim(): original size 8, tile size 4 and stride 3
// give 2, then 3. A count that already reaches the original size puts one element in each tile and
// needs no rounding.
int InterleavedConvolutionLayer::getRequiredExternalSize(const TTDim& dim, int stride, int outputSize)
{
  int res = static_cast<int>(std::ceil(static_cast<double>(dim.getOriginalSize()) / dim.getTileSize()));
  if (outputSize == 1 || res >= dim.getOriginalSize())
    return res;
  return (res + stride - 1) / stride * stride;
}

// Apart from the mode, this is the exact opposite of the re-lay condition in
// calculateConvInfoForDim(), so the two have to change together.
bool InterleavedConvolutionLayer::isCurrExternalSizeOk(const TTDim& dim, int stride, int outputSize)
{
  return outputSize == 1 || dim.getExternalSize() >= dim.getOriginalSize() || dim.getExternalSize() % stride == 0;
}

int InterleavedConvolutionLayer::getModifiedInterleavedExternalSize(const std::string& mode, const TTDim& dim,
                                                                    int stride, int outputSize)
{
  if (NeuralNetModes::isConvInternalStride(mode) || NeuralNetModes::isConvInternalStrideFlattening(mode) ||
      isCurrExternalSizeOk(dim, stride, outputSize))
    return -1;
  return getRequiredExternalSize(dim, stride, outputSize);
}

ConvInfo InterleavedConvolutionLayer::calculateConvInfo(const std::string& mode, const TTShape& inputShape,
                                                        const TensorDimensionMapping& mapping,
                                                        const Sliding2DNode& node)
{
  int rows = mapping.origToPackedDim(node.inputShapes.at(0).getHeightDim());
  int cols = mapping.origToPackedDim(node.inputShapes.at(0).getWidthDim());
  auto [rowsExt, rowsStride, rowsInternal] =
      calculateConvInfoForDim(mode, inputShape.getDim(rows), node.strideRows, node.outputShape.getHeight());
  auto [colsExt, colsStride, colsInternal] =
      calculateConvInfoForDim(mode, inputShape.getDim(cols), node.strideCols, node.outputShape.getWidth());
  ConvInfo info;
  info.rowsStride = rowsStride;
  info.rowsInternalStride = rowsInternal;
  info.colsStride = colsStride;
  info.colsInternalStride = colsInternal;
  // The list stays empty if neither axis changes, and users of the plan test for that. Otherwise
  // it has an entry for each packed dim: if only the rows, at dim 0 of five, go to 4, it reads {4,
  // -1, -1, -1, -1}.
  if (rowsExt != -1 || colsExt != -1) {
    info.modifiedExternalSizes.assign(inputShape.getNumDims(), -1);
    info.modifiedExternalSizes.at(rows) = rowsExt;
    info.modifiedExternalSizes.at(cols) = colsExt;
  }
  return info;
}

// Support for physical padding depends on the shape the convolution will receive, not on the one
// the layer is given, so clearing and re-laying are first played through on a copy of the shape.
// With zero padding the flag keeps its default of false.
void InterleavedConvolutionLayer::deduceTTConvolutionPhysicalPadding()
{
  validateInit();
  if (convNode->padding.allZero())
    return;
  TTShape inputShapeCopy = expectedInputsShapes.at(0);
  if (!convInfo.modifiedExternalSizes.empty()) {
    // A re-laid image is taken to have no unknown slots left.
    inputShapeCopy.clearUnknowns();
    for (int dim : {rowsDim, colsDim}) {
      int ext = convInfo.modifiedExternalSizes.at(dim);
      if (ext == -1)
        continue;
      always_assert(inputShapeCopy.getDim(dim).isInterleaved());
      inputShapeCopy.getDim(dim).setInterleavedExternalSize(ext);
    }
  } else if (requiresClearIfNoPhysicalPadding()) {
    // The network configuration here has no switch asking to clear for physical padding.
    inputShapeCopy.clearUnknowns();
  }
  usePhysicalPadding = TTConvConfig::supportsPhysicalPadding(inputShapeCopy, convNode->padding, rowsDim, colsDim);
}

// The image has to be repeated along the filters dim, so only unknown slots in that dim count
// here; with multiple groups there is no such dim and the answer is false.
bool InterleavedConvolutionLayer::requiresClearIfNoPhysicalPadding() const
{
  validateInit();
  if (filtersDim == -1)
    return false;
  return expectedInputsShapes.at(0).getDim(filtersDim).getAreUnusedSlotsUnknown();
}

bool InterleavedConvolutionLayer::requiresClear() const
{
  validateInit();
  // Physical padding widens the check from the filters dim to the whole shape.
  if (usePhysicalPadding)
    return expectedInputsShapes.at(0).containsUnknownUnusedSlots();
  return requiresClearIfNoPhysicalPadding();
}

// Each filter has its own position along filtersDim and needs a full copy of the image there.
bool InterleavedConvolutionLayer::requiresDuplicate() const
{
  validateInit();
  if (filtersDim == -1)
    return false;
  return !expectedInputsShapes.at(0).getDim(filtersDim).isFullyDuplicated();
}

int InterleavedConvolutionLayer::getDimDuplicated() const
{
  validateInit();
  return filtersDim;
}

// With the packed order {h, c, w, none, 0}, channels at 1 and filters at 3, the first step gives
// {h, none, w, c, 0}. Internal strides then add an unmapped dim right after h and another right
// after w: {h, none, none, w, none, c, 0}.
TensorDimensionMapping InterleavedConvolutionLayer::getLayoutAfterConv() const
{
  validateInit();
  std::vector<std::optional<int>> v = inputLayouts.at(0).getPackedToOrigMapping();
  // The old channels dim becomes unmapped and the filters dim takes over as the plain channels
  // dim.
  if (!convNode->hasMultiGroups()) {
    v.at(channelsDim) = std::nullopt;
    v.at(filtersDim) = convNode->inputShapes.at(0).getChannelsDim();
  }
  if (convInfo.hasInternalStrides()) {
    // The later position goes first, since inserting at the earlier one would shift it.
    v.insert(v.begin() + std::max(rowsDim, colsDim) + 1, std::nullopt);
    v.insert(v.begin() + std::min(rowsDim, colsDim) + 1, std::nullopt);
  }
  return TensorDimensionMapping(v);
}

TensorDimensionMapping InterleavedConvolutionLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return isFlatteningMode() ? getFlattenedTensorLayout(getLayoutAfterConv()) : getLayoutAfterConv();
}

// Of each run of unmapped dims just the last entry is kept, so {h, none, none, w, none, c, 0}
// becomes {h, none, w, none, c, 0}.
TensorDimensionMapping InterleavedConvolutionLayer::getFlattenedTensorLayout(const TensorDimensionMapping& mapping)
{
  const std::vector<std::optional<int>>& v = mapping.getPackedToOrigMapping();
  std::vector<std::optional<int>> res;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].has_value() || i + 1 == v.size() || v[i + 1].has_value())
      res.push_back(v[i]);
  return TensorDimensionMapping(res);
}

// Has to merge the same runs that getFlattenedTensorLayout() collapses, or the tensor would no
// longer fit its layout.
void InterleavedConvolutionLayer::flattenCTileTensor(CTileTensor& tensor, const TensorDimensionMapping& mapping)
{
  const std::vector<std::optional<int>>& v = mapping.getPackedToOrigMapping();
  int removed = 0;
  size_t i = 0;
  while (i < v.size()) {
    if (v[i].has_value()) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < v.size() && !v[i].has_value())
      ++i;
    int len = static_cast<int>(i - start);
    // Earlier merges move later dims down by the number removed. For {h, none, none, w, none, c,
    // 0} the calls are flatten(1, 3) and then flatten(3, 4), with the end exclusive; a run of
    // length one leaves the count unchanged.
    tensor.flatten(static_cast<int>(start) - removed, static_cast<int>(i) - removed);
    removed += len - 1;
  }
}

} // namespace ulvarix
