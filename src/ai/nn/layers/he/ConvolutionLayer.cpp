#include "ai/nn/layers/he/ConvolutionLayer.h"

#include <stdexcept>

#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTConvolution.h"

namespace ulvarix {

ConvolutionLayer::ConvolutionLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {"Filters", "Bias"}),
      node(&dynamic_cast<const ConvolutionNode&>(getTcNode()))
{
  type = CONV_2D_NODE;
}

std::shared_ptr<HeLayer> ConvolutionLayer::shallowClone() const
{
  return std::make_shared<ConvolutionLayer>(*this);
}

int ConvolutionLayer::outHeight() const { return node->outputShape.getHeight(); }
int ConvolutionLayer::outWidth() const { return node->outputShape.getWidth(); }

void ConvolutionLayer::init(const TcNode& n)
{
  if (!n.isFirstNode())
    throw std::invalid_argument("Convolution layer of image to column packing must be the first layer of the NN");
  initCommonInfo(n, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(n);
}

bool ConvolutionLayer::isBatchPackingMode() const
{
  const TTShape& l = expectedInputsShapes.at(0);
  return l.getDim(0).getTileSize() == 1 && l.getDim(1).getTileSize() == 1;
}

TTShape ConvolutionLayer::getInputShapeForEncoding(int index) const
{
  always_assert(index == 0);
  TTShape res = expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved();
  if (isBatchPackingMode()) {
    res.getDim(0).setOriginalSize(node->inputShapes.at(0).getHeight());
    res.getDim(1).setOriginalSize(node->inputShapes.at(0).getWidth());
  } else {
    res.getDim(0).setOriginalSize(node->kernelRows * node->kernelCols);
    res.getDim(1).setOriginalSize(outHeight() * outWidth() * node->numFilters);
  }
  if (inputShapes.at(0).getModelSpecifiedFixedBatchSize())
    res.getDim(2).setOriginalSize(node->inputShapes.at(0).getDimSize(0));
  return res;
}

void ConvolutionLayer::validateInputShapesInInit()
{
  validateInit();
  handleIncompleteInputShapes();
  const TTShape& l = expectedInputsShapes.at(0);
  if (l.getNumDims() != 3)
    l.reportError("Convolution input shape must be 3D");
  if (l.getNumSlotsInTile() != he.slotCount())
    l.reportError("Convolution input shape must have " + std::to_string(he.slotCount()) + " slots");
  TTShape e = getInputShapeForEncoding(0);
  for (int d = 0; d < 2; ++d)
    if (!(l.getDim(d) == e.getDim(d)))
      l.reportError("Convolution input shape does not equal expected at dim " + std::to_string(d), e);
  if (inputShapes.at(0).getModelSpecifiedFixedBatchSize()) {
    if (!(l.getDim(2) == e.getDim(2)))
      l.reportError("Convolution input shape does not equal expected at dim 2", e);
  } else if (l.getDim(2).getNumDuplicated() >= 2) {
    l.reportError("Convolution input shape should have no duplicated values at dim 2");
  }
}

void ConvolutionLayer::loadWeightsFromPlain(const TcNode& n)
{
  validateInit();
  const ConvolutionNode& conv = dynamic_cast<const ConvolutionNode&>(n);
  double sOut = conv.outputMetadata.scale;
  double sIn = conv.inputScaleFactors.at(0);
  DoubleTensor filters = conv.getPlainWeights().at(conv.getWeightIndexByName("filters"));
  filters.assertShapeEquals({conv.kernelRows, conv.kernelCols, 1, conv.numFilters});
  filters.multiplyScalar(sOut / sIn);
  always_assert_msg(getTcNode().inputPerFeatureScaleFactors.empty(), "getTcNode().getInputPerFeatureScaleFactors().empty()");
  const std::vector<double>& perFeature = getTcNode().outputPerFeatureScaleFactors;
  if (!perFeature.empty())
    filters.multiplyScalarsDimWise(3, perFeature);
  filters.reshape({conv.kernelRows, conv.kernelCols, conv.numFilters}, false, false);
  std::optional<DoubleTensor> bias;
  if (conv.hasBias) {
    DoubleTensor b = conv.getPlainWeights().at(conv.getWeightIndexByName("bias"));
    b.assertShapeEquals({1, conv.numFilters});
    b.multiplyScalar(sOut);
    if (!perFeature.empty())
      b.multiplyScalarsDimWise(1, perFeature);
    b.addDim(0, 1);
    bias = b;
  }
  initFilters(filters, bias);
}

std::pair<TTShape, TTShape> ConvolutionLayer::buildFiltersAndBiasesShapes() const
{
  const TTShape& l = expectedInputsShapes.at(0);
  int t0 = l.getDim(0).getTileSize(), t1 = l.getDim(1).getTileSize(), t2 = l.getDim(2).getTileSize();
  TTDim dupBatch(1, t2, t2);
  if (isBatchPackingMode()) {
    TTShape s;
    for (int i = 0; i < 3; ++i)
      s.addDim(TTDim(-1, 1));
    s.addDim(dupBatch);
    return {s, s};
  }
  TTShape filters;
  filters.addDim(TTDim(-1, t0));
  filters.addDim(TTDim(-1, t1));
  filters.addDim(dupBatch);
  TTShape bias;
  bias.addDim(TTDim(1, t0, t0));
  bias.addDim(TTDim(-1, t1));
  bias.addDim(dupBatch);
  return {filters, bias};
}

std::pair<DoubleTensor, std::optional<DoubleTensor>>
ConvolutionLayer::buildFiltersAndBiasesTensors(const DoubleTensor& filters, const std::optional<DoubleTensor>& biases) const
{
  int kr = node->kernelRows, kc = node->kernelCols, nf = node->numFilters;
  if (isBatchPackingMode()) {
    DoubleTensor f = filters;
    f.addDim(3, 1);
    std::optional<DoubleTensor> b;
    if (biases) {
      b = *biases;
      b->addDim(3, 1);
    }
    return {f, b};
  }
  int positions = outHeight() * outWidth();
  DoubleTensor f({kr * kc, nf * positions, 1});
  for (int k = 0; k < kr; ++k)
    for (int c = 0; c < kc; ++c)
      for (int p = 0; p < positions; ++p)
        for (int fi = 0; fi < nf; ++fi)
          f.at(k * kc + c, fi + nf * p, 0) = filters.at(k, c, fi);
  std::optional<DoubleTensor> b;
  if (biases) {
    b = DoubleTensor({1, nf * positions, 1});
    for (int p = 0; p < positions; ++p)
      for (int fi = 0; fi < nf; ++fi)
        b->at(0, fi + nf * p, 0) = biases->at(0, 0, fi);
  }
  return {f, b};
}

void ConvolutionLayer::initFilters(const DoubleTensor& filters, const std::optional<DoubleTensor>& biases)
{
  UlvarixTimer timer("ConvolutionLayer::initFilters");
  markInitWeights();
  auto [filtersShape, biasShape] = buildFiltersAndBiasesShapes();
  auto [filtersTensor, biasTensor] = buildFiltersAndBiasesTensors(filters, biases);
  int ci = getAdjustedWeightCi(expectedInputsChainIndexes.at(0), true);
  weights.at(0) = buildWeight(filtersShape, filtersTensor, ci, 0);
  if (biasTensor)
    weights.at(1) = buildWeight(biasShape, *biasTensor, ci - 1, 1);
}

void ConvolutionLayer::decryptDecode(TcNode& dst) const
{
  validateInitWeights();
  const ConvolutionNode& conv = dynamic_cast<const ConvolutionNode&>(getTcNode());
  int kr = conv.kernelRows, kc = conv.kernelCols, nf = conv.numFilters;
  double sOut = conv.outputMetadata.scale;
  double sIn = conv.inputScaleFactors.at(0);
  const std::vector<double>& perFeature = conv.outputPerFeatureScaleFactors;
  // Image-to-column packing repeats every filter at each output position; the first position holds it.
  bool batchPacking = isBatchPackingMode();
  DoubleTensor packed = TTEncoder(he, NONE).decodeAnyDouble(*weights.at(0));
  DoubleTensor filters({kr, kc, nf});
  for (int k = 0; k < kr; ++k)
    for (int c = 0; c < kc; ++c)
      for (int fi = 0; fi < nf; ++fi)
        filters.at(k, c, fi) = batchPacking ? packed.at(k, c, fi, 0) : packed.at(k * kc + c, fi, 0);
  filters.multiplyScalar(sIn / sOut);
  if (!perFeature.empty())
    filters.multiplyScalarsDimWise(2, MathUtils::getInverse(perFeature));
  filters.reshape({kr, kc, 1, nf}, false, false);
  int index = dst.getWeightIndexByName("filters");
  dst.setPlainWeightShape(index, filters.getShape());
  dst.setPlainWeight(index, filters);
  if (!conv.hasBias)
    return;
  DoubleTensor packedBias = TTEncoder(he, NONE).decodeAnyDouble(*weights.at(1));
  DoubleTensor bias({1, nf});
  for (int fi = 0; fi < nf; ++fi)
    bias.at(0, fi) = batchPacking ? packedBias.at(0, 0, fi, 0) : packedBias.at(0, fi, 0);
  bias.multiplyScalar(1 / sOut);
  if (!perFeature.empty())
    bias.multiplyScalarsDimWise(1, MathUtils::getInverse(perFeature));
  index = dst.getWeightIndexByName("bias");
  dst.setPlainWeightShape(index, bias.getShape());
  dst.setPlainWeight(index, bias);
}

void ConvolutionLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("ConvolutionLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  const std::shared_ptr<TileTensor>& filters = weights.at(0);
  const std::shared_ptr<TileTensor>& bias = weights.at(1);
  wakeupWeights(filters);
  if (isBatchPackingMode()) {
    wakeupWeights(bias);
    output = TTConvolution::getConvolution(*inputs.at(0), *filters, bias.get(), node->strideRows, node->strideCols);
    sleepWeights(filters);
  } else {
    output = *inputs.at(0);
    filters->multiplyAndSumTo(output, 0);
    sleepWeights(filters);
    if (bias) {
      wakeupWeights(bias);
      bias->addTo(output);
    }
  }
  sleepWeights(bias);
}

TensorDimensionMapping ConvolutionLayer::calculateOutputLayout(const TcNode&) const
{
  bool channelsLast = getNeuralNetContext().getTensorCircuit().getChannelsLast();
  const TensorDimensionMapping& expected =
      channelsLast ? TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST : TENSOR_DIM_MAPPING_XYB_C;
  if (inputLayouts.at(0) != expected)
    throw std::invalid_argument(
        "Convolution layer of image to column packing must have an input in XYB__C dimension mapping");
  return TENSOR_DIM_MAPPING_XB;
}

std::pair<int64_t, int64_t> ConvolutionLayer::getEstimatedMemoryUsageBytes() const
{
  return getEstimatedMemoryUsageBytesForList({weights.at(0), weights.at(1)}, isBatchPackingMode());
}

} // namespace ulvarix
