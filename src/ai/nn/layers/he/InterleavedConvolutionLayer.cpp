/*
 * Runs a 2D convolution on interleaved encrypted images. Setup rescales the plain filters and
 * biases, picks their chain indexes and encodes them into convFilters; decryptDecode undoes that
 * scaling to recover the plain weights. The chain index choice also decides whether forward must
 * lower its input, so the two have to be changed together. forward then prepares the image, wakes
 * the filters if they are lazy, convolves, and flattens the result when that mode is on.
 */
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"

#include <iostream>

#include "ai/HeProfile.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTRemapOps.h"

namespace ulvarix {

void InterleavedConvolutionLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  DoubleTensor filters;
  std::optional<DoubleTensor> bias;
  // An empty tensor is enough to mark that a bias exists, so initFilters still plans for one on a
  // debug-empty context, where no values are read.
  if (convNode->hasBias)
    bias = DoubleTensor();
  if (!he.getTraits().getIsDebugEmpty()) {
    const ConvolutionNode& conv = dynamic_cast<const ConvolutionNode&>(node);
    filters = conv.getPlainWeights().at(conv.getWeightIndexByName("filters"));
    filters.assertShapeEquals({conv.kernelRows, conv.kernelCols, numChannels, numFilters});
    const TcNode& spec = getTcNode();
    // Moves the scaling into the filters. With input scale 0.25 and output scale 0.5 the filters
    // are doubled: input 8 and filter 3 give 24, while the scaled 2 and 6 give 12, which is 24
    // times 0.5. The bias is added after the product, so it takes the output scale alone.
    filters.multiplyScalar(spec.outputMetadata.scale / spec.inputScaleFactors.at(0));
    if (!spec.inputPerFeatureScaleFactors.empty())
      filters.multiplyScalarsDimWise(2, MathUtils::getInverse(spec.inputPerFeatureScaleFactors));
    const std::vector<double>& outScales = spec.outputPerFeatureScaleFactors;
    // With several groups the output feature runs along dimension 2 of the filters, otherwise
    // along dimension 3. decryptDecode must use the same choice.
    if (!outScales.empty())
      filters.multiplyScalarsDimWise(conv.hasMultiGroups() ? 2 : 3, outScales);
    if (conv.hasBias) {
      DoubleTensor b = conv.getPlainWeights().at(conv.getWeightIndexByName("bias"));
      b.assertShapeEquals({1, conv.numFilters});
      b.multiplyScalar(spec.outputMetadata.scale);
      if (!outScales.empty())
        b.multiplyScalarsDimWise(1, outScales);
      b.reshape({conv.numFilters}, false, true);
      bias = b;
    }
  }
  initFilters(filters, bias);
}

// Applies the inverse of each factor used in loadWeightsFromPlain, so a change to the scaling
// there needs its mirror here. The decoded bias is one-dimensional, hence dimension 0 for its
// feature scales, and it regains its {1, numFilters} shape at the end.
void InterleavedConvolutionLayer::decryptDecode(TcNode& dst) const
{
  validateInitWeights();
  const ConvolutionNode& conv = *convNode;
  const TcNode& spec = getTcNode();
  const std::vector<double>& outScales = spec.outputPerFeatureScaleFactors;
  DoubleTensor filters = convFilters->decodeFilters({conv.kernelRows, conv.kernelCols, numChannels, numFilters});
  filters.multiplyScalar(spec.inputScaleFactors.at(0) / spec.outputMetadata.scale);
  if (!spec.inputPerFeatureScaleFactors.empty())
    filters.multiplyScalarsDimWise(2, spec.inputPerFeatureScaleFactors);
  if (!outScales.empty())
    filters.multiplyScalarsDimWise(conv.hasMultiGroups() ? 2 : 3, MathUtils::getInverse(outScales));
  int index = dst.getWeightIndexByName("filters");
  dst.setPlainWeightShape(index, filters.getShape());
  dst.setPlainWeight(index, filters);
  if (!conv.hasBias)
    return;
  DoubleTensor bias = convFilters->decodeBiases(conv.numFilters);
  bias.multiplyScalar(1 / spec.outputMetadata.scale);
  if (!outScales.empty())
    bias.multiplyScalarsDimWise(0, MathUtils::getInverse(outScales));
  bias.reshape({1, conv.numFilters}, false, true);
  index = dst.getWeightIndexByName("bias");
  dst.setPlainWeightShape(index, bias.getShape());
  dst.setPlainWeight(index, bias);
}

bool InterleavedConvolutionLayer::inputNeedsClear() const
{
  return usePhysicalPadding ? expectedInputsShapes.at(0).containsUnknownUnusedSlots()
                            : requiresClearIfNoPhysicalPadding();
}

// Returns the chain indexes of filters and biases, in that order. It may also set
// lowerInputChainIndex, which forward reads, so it has to run during setup.
std::pair<int, int> InterleavedConvolutionLayer::getFiltersAndBiasesChainIndexes()
{
  validateInit();
  bool extraMask = (!convNode->padding.allZero() && !usePhysicalPadding) || convInfo.hasInternalStrides();
  int ci = expectedInputsChainIndexes.at(0);
  // Remapping or clearing the image in forward uses up one chain index, so an input expected at 10
  // is planned for at 9.
  int base = (!convInfo.modifiedExternalSizes.empty() || inputNeedsClear()) ? ci - 1 : ci;
  int c = getAdjustedWeightCi(base, true);
  if (!extraMask)
    return {c, c - 1};
  if (he.getAutomaticBootstrapping()) {
    int baseChainIndex = getNeuralNetContext().hasProfile() ? getNeuralNetContext().getProfile().getBaseChainIndex() : -1;
    if (c >= baseChainIndex) {
      // Here c - 2 would fall below the minimum index for bootstrapping, so the usual pair is kept
      // and the input is not lowered.
      if (c == he.getMinChainIndexForBootstrapping() + 1)
        return {c, c - 1};
      lowerInputChainIndex = true;
      return {c, c - 2};
    }
    return {c + 1, c - 1};
  }
  if (getTcNode().isFirstNode() && convInfo.modifiedExternalSizes.empty()) {
    lowerInputChainIndex = true;
    return {c, c - 2};
  }
  // The extra mask needs filters one index above the image: either at c + 1, as here, or at c with
  // the image lowered by forward. In both cases the biases sit two below the filters.
  return {c + 1, c - 1};
}

void InterleavedConvolutionLayer::initFilters(DoubleTensor& filters, std::optional<DoubleTensor>& biases)
{
  UlvarixTimer timer("InterleavedConvolutionLayer::initFilters");
  markInitWeights();
  TTConvConfig config(he, expectedInputsShapes.at(0), convNode->kernelRows, convNode->kernelCols, numFilters,
                      biases.has_value());
  config.setStrides(convInfo.rowsStride, convInfo.colsStride);
  config.setInternalStrides(convInfo.rowsInternalStride, convInfo.colsInternalStride);
  config.setDims(rowsDim, colsDim, filtersDim, {channelsDim});
  config.setPadding(convNode->padding);
  config.setSumOverChannels(!convNode->hasMultiGroups());
  config.setAllInterleaved(!isFlatteningMode());
  config.setLazyMode(getLazyMode(), getWeightLazyLoadFile(0), getWeightLazyLoadFile(1));
  // The network configuration here has no extra-low-memory switch: filters are encoded ahead.
  config.setEncodeOnTheFly(false);
  config.setEncrypted(convNode->isEncryptedParameters());
  auto [filtersCi, biasesCi] = getFiltersAndBiasesChainIndexes();
  config.setChainIndices(filtersCi, biasesCi);
  // No values exist on a debug-empty context, so tensors of the right shape take their place and
  // the encoder can still plan the tiles.
  if (he.getTraits().getIsDebugEmpty()) {
    filters = DoubleTensor({convNode->kernelRows, convNode->kernelCols, numChannels, numFilters});
    if (biases.has_value())
      biases = DoubleTensor({convNode->numFilters});
  }
  convFilters = std::make_shared<TTConvFilters>(config, &filters, biases.has_value() ? &*biases : nullptr);
}

void InterleavedConvolutionLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                          CTileTensor& output) const
{
  UlvarixTimer timer("InterleavedConvolutionLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  if (isVerbose()) {
    TileTensor::printTtInfo(convFilters->getFilters(), "filters", std::cout);
    TileTensor::printTtInfo(convFilters->getBiases(), "bias", std::cout);
  }
  std::shared_ptr<const CTileTensor> image = inputs.at(0);
  std::shared_ptr<CTileTensor> copy;
  // Copies the image on first use only and returns the same copy afterwards. Steps that change the
  // image must go through it, because the caller's input is shared and const.
  auto own = [&]() -> CTileTensor& {
    if (!copy) {
      copy = std::make_shared<CTileTensor>(*image);
      image = copy;
    }
    return *copy;
  };
  if (convInfo.modifiedExternalSizes.empty()) {
    if (inputNeedsClear())
      own().clearUnknowns();
  } else {
    // Assigning copy as well as image lets later calls to own() reuse this result instead of
    // copying again.
    copy = std::make_shared<CTileTensor>(
        TTRemapOps::getModifyInterleavedDims(*image, convInfo.modifiedExternalSizes, 1.0));
    image = copy;
  }
  if (requiresDuplicate())
    own().duplicateOverDim(filtersDim);
  if (lowerInputChainIndex) {
    CTileTensor& t = own();
    // At the minimum index the image is bootstrapped first, so that there is a level left to give
    // up in the reduction that follows.
    if (he.getAutomaticBootstrapping() && t.getChainIndex() == he.getMinChainIndexForBootstrapping())
      t.bootstrap();
    t.reduceChainIndex();
  }
  bool lazy = getLazyMode() != NONE;
  // The filters must be awake for the whole convolution and may sleep only once its result exists.
  if (lazy)
    convFilters->wakeup();
  output = TTConvolutionInterleaved(image, *convFilters).getConvolution();
  if (lazy)
    convFilters->sleep();
  if (isFlatteningMode())
    flattenCTileTensor(output, getLayoutAfterConv());
}

// Counts the tensors inside convFilters, where this layer keeps its filters and biases.
std::map<int, int> InterleavedConvolutionLayer::getUsedTiles() const
{
  validateInitWeights();
  std::map<int, int> res;
  addUsedTilesCount(res, convFilters->getFilters());
  addUsedTilesCount(res, convFilters->getBiases());
  return res;
}

std::pair<int64_t, int64_t> InterleavedConvolutionLayer::getEstimatedMemoryUsageBytes() const
{
  always_assert_msg(convFilters != nullptr, "convFilters != nullptr");
  // Passes true for sum because filters and biases are woken together in forward, so their sizes
  // add up.
  return getEstimatedMemoryUsageBytesForList({convFilters->getFilters(), convFilters->getBiases()}, true);
}

} // namespace ulvarix
