/*
 * Covers the life of a layer's weights, from encoding through waking and sleeping to decoding,
 * along with memory estimates and diagnostic printing. buildWeight turns plain values into plain
 * or encrypted tiles, and decryptDecode goes the other way with the stored layouts and scales. The
 * lazy mode from the profile steers much of this: it decides whether a weight gets a file, whether
 * waking and sleeping do anything, and whether an estimate may be asked for at all. The estimates
 * also need an EmptyContext, while printing is silent on a debug-empty one.
 */
#include <iostream>
#include <stdexcept>

#include "ai/HeProfile.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace ulvarix {

// Without a profile the mode is NONE, which turns wakeupWeights and sleepWeights into no-ops and
// makes the memory estimates fail their assertion.
LazyMode HeLayer::getLazyMode() const
{
  const NeuralNetContext& ctx = getNeuralNetContext();
  return ctx.hasProfile() ? ctx.getProfile().getLazyMode() : NONE;
}

// Builds a new encoder on each call, carrying the lazy mode in force at that moment.
std::shared_ptr<TTEncoder> HeLayer::getEncoder() const
{
  validateInit();
  return std::make_shared<TTEncoder>(he, getLazyMode());
}

// The context's directory wins, and the profile's is used only when the first is empty. Directory
// "w", layer 3 and weight 1 give "w/layer_id_3_weight_id_1". Weights of one layer need different
// indexes or they would share a file; the convolution uses 0 for filters and 1 for biases.
std::string HeLayer::getWeightLazyLoadFile(int weightIndex) const
{
  const NeuralNetContext& nnc = getNeuralNetContext();
  std::string dir = nnc.getWeightsLazyLoadDir();
  if (dir.empty() && nnc.hasProfile())
    dir = nnc.getProfile().getLazyLoadDir();
  return dir + "/layer_id_" + std::to_string(layerIndex) + "_weight_id_" + std::to_string(weightIndex);
}

// Encodes one weight for the given shape and chain index and returns it as the base type. The
// node's encrypted-parameters flag picks the concrete class, and objectTypeOf relies on the same
// flag when it looks up tile sizes.
std::shared_ptr<TileTensor> HeLayer::buildWeight(const TTShape& shape, const DoubleTensor& values, int chainIndex,
                                                 int weightIndex) const
{
  validateInit();
  std::shared_ptr<TTEncoder> encoder = getEncoder();
  // The device must be chosen before encoding starts, because the tiles are produced by this
  // encoder.
  if (ulvarixInternalFlags().lazyGpu)
    encoder->getEncoder().setDefaultDevice(DEVICE_CPU, 0);
  std::string lazyFile = getLazyMode() == LAZY_LOADING ? getWeightLazyLoadFile(weightIndex) : "";
  if (getTcNode().isEncryptedParameters()) {
    auto res = std::make_shared<CTileTensor>(he);
    // The file is set before the encoding call in both branches, so the tensor already knows its
    // file when its tiles are created.
    res->setLazyLoadFile(lazyFile);
    encoder->encodeEncrypt(*res, shape, values, chainIndex);
    return res;
  }
  auto res = std::make_shared<PTileTensor>(he);
  res->setLazyLoadFile(lazyFile);
  encoder->encode(*res, shape, values, chainIndex);
  return res;
}

void HeLayer::decryptDecode(TcNode& dst) const
{
  // A node without its optional last weight (a bias) leaves that slot empty and has no plain weight for it.
  size_t numWeights = weights.size();
  // Trims from the end only: the slots {filters, null} leave one weight to decode.
  while (numWeights > 0 && !weights[numWeights - 1])
    --numWeights;
  std::string detail = getTypeAndNameAsString();
  always_assert_msg(dst.getWeightNames().size() == numWeights, detail);
  // Tiles alone do not tell how values were arranged or scaled, so the method stops here instead
  // of writing wrong plain weights into dst.
  if (weightLayouts.size() != numWeights || weightScales.size() != numWeights)
    throw std::runtime_error(detail + " cannot decrypt its weights: how they were laid out when encoded is not "
                                      "known. Read the weights from the plain model the network was encoded from");
  for (size_t i = 0; i < numWeights; ++i) {
    DoubleTensor t = TensorCircuitUtils::extractLogicalTensor(*weights[i], weightLayouts[i], weightScales[i]);
    dst.setPlainWeightShape(static_cast<int>(i), t.getShape());
    dst.setPlainWeight(static_cast<int>(i), t);
  }
}

// Accepts a null weight, so callers can pass an optional bias without checking. Pair it with
// sleepWeights once the weight has been used.
void HeLayer::wakeupWeights(const std::shared_ptr<TileTensor>& weight) const
{
  if (getLazyMode() == NONE || !weight)
    return;
  weight->wakeup();
}

void HeLayer::sleepWeights(const std::shared_ptr<TileTensor>& weight) const
{
  if (getLazyMode() == NONE || !weight)
    return;
  weight->sleep(false);
}

// A missing key starts at zero, so tensors at the same chain index add up: 4 tiles and 2 tiles at
// index 5 give {5: 6}. Null tensors add nothing.
void HeLayer::addUsedTilesCount(std::map<int, int>& counts, const std::shared_ptr<const TileTensor>& t) const
{
  if (t)
    counts[t->getChainIndex()] += t->getNumUsedTiles();
}

std::map<int, int> HeLayer::getUsedTiles() const
{
  validateInit();
  validateInitWeights();
  std::map<int, int> res;
  for (const std::shared_ptr<TileTensor>& w : weights)
    addUsedTilesCount(res, w);
  return res;
}

namespace {

RunStats::ObjectType objectTypeOf(const TcNode& node)
{
  return node.isEncryptedParameters() ? RunStats::OBJ_CTILE : RunStats::OBJ_PTILE;
}

} // namespace

// Estimates tile bytes as size per tile times used tiles, then combines the tensors by sum or by
// maximum. Tensors of 300 and 100 bytes give 400 when they are needed together and 300 when one is
// needed at a time.
std::pair<int64_t, int64_t>
HeLayer::getEstimatedMemoryUsageBytesForList(const std::vector<std::shared_ptr<TileTensor>>& tensors, bool sum) const
{
  validateInitWeights();
  LazyMode lazyMode = getLazyMode();
  always_assert_msg(lazyMode != NONE, "getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE");
  std::map<std::string, long long> measures = he.getEstimatedMeasures();
  // A reference cast throws std::bad_cast for any other kind of context. The offset is subtracted
  // before the size lookup, so chain index 12 with offset 10 is looked up as 2.
  int offset = dynamic_cast<const EmptyContext&>(he).getChainIndexOffset();
  RunStats::ObjectType type = objectTypeOf(getTcNode());
  int64_t first = 0, second = 0;
  for (const std::shared_ptr<TileTensor>& t : tensors) {
    if (!t)
      continue;
    int64_t bytes = RunStats::getObjectSize(measures, type, t->getChainIndex() - offset, he.slotCount()) *
                    static_cast<int64_t>(t->getNumUsedTiles());
    first = sum ? first + bytes : std::max(first, bytes);
    // Lazy encoding also counts the original values, at 8 bytes a slot, and these are summed even
    // when the tile bytes take the maximum: 1000 original slots add 8000.
    if (lazyMode == LAZY_ENCODING)
      second += 8 * static_cast<int64_t>(t->getShape().getNumOriginalSlots());
  }
  return {first, second};
}

// Passes false for sum, so the first number is that of the largest single weight.
std::pair<int64_t, int64_t> HeLayer::getEstimatedMemoryUsageBytes() const
{
  validateInitWeights();
  always_assert_msg(getLazyMode() != NONE, "getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE");
  return getEstimatedMemoryUsageBytesForList(weights, false);
}

// Puts the bytes of all used tiles in the second number and leaves the first at zero. Because
// getUsedTiles is virtual, a layer that keeps its tensors outside the weights vector is counted
// through its own override.
std::pair<int64_t, int64_t> HeLayer::getEstimatedMemoryUsageBytesAlwaysAwakeLayer() const
{
  validateInitWeights();
  always_assert_msg(getLazyMode() != NONE, "getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE");
  std::map<std::string, long long> measures = he.getEstimatedMeasures();
  int offset = dynamic_cast<const EmptyContext&>(he).getChainIndexOffset();
  RunStats::ObjectType type = objectTypeOf(getTcNode());
  int64_t second = 0;
  for (const auto& [ci, count] : getUsedTiles())
    second += count * RunStats::getObjectSize(measures, type, ci - offset, he.slotCount());
  return {0, second};
}

bool HeLayer::isVerbose() const
{
  return getNeuralNetContext().getConfig().verbosity > 0 && !he.getTraits().getIsDebugEmpty();
}

// Decoded values are printed at level 4 exactly; levels 1 to 3 give only the metadata. Each caller
// also needs the mapping, without which the logical tensor cannot be rebuilt.
bool HeLayer::isExtraVerbose() const
{
  return getNeuralNetContext().getConfig().verbosity == 4 && !he.getTraits().getIsDebugEmpty();
}

void HeLayer::printTensorMetadata(const std::string& title, const TensorDimensionMapping* mapping,
                                  const TTShape& shape, double scale) const
{
  TensorCircuitUtils::printTensorMetadata(title, mapping, shape, scale);
}

void HeLayer::printNodeInfo(const std::string& title) const
{
  if (!isVerbose())
    return;
  std::cout << std::endl
            << "=== [" << title << "] Starting node " << graphNodeIndex << ": " << getTypeAndNameAsString()
            << std::endl;
}

// If inputLayers is not empty it must cover every input, since at() throws otherwise. A missing
// mapping is passed on as null and a missing scale as -1.
void HeLayer::printInputsInfo(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, bool gradients) const
{
  if (!isVerbose())
    return;
  std::cout << inputs.size() << " Inputs" << (gradients ? " gradients" : "") << ":" << std::endl;
  const std::vector<double>& scales = getTcNode().inputScaleFactors;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string origin = inputLayers.empty() ? "NN Input" : std::to_string(inputLayers.at(i)->graphNodeIndex);
    TileTensor::printTtInfo(inputs[i], "   From " + origin, std::cout);
    const TensorDimensionMapping* mapping = i < inputLayouts.size() ? &inputLayouts[i] : nullptr;
    double scale = i < scales.size() ? scales[i] : -1;
    printTensorMetadata("       Mapping:", mapping, inputs[i]->getShape(), scale);
    if (isExtraVerbose() && mapping != nullptr)
      std::cout << TensorCircuitUtils::extractLogicalTensor(*inputs[i], *mapping, scale) << std::endl;
  }
}

// A vector of pointers to mutable tensors does not convert to one of pointers to const, so a new
// vector is built. Only the pointers are copied; the tensors stay shared.
void HeLayer::printInputsInfo(const std::vector<std::shared_ptr<CTileTensor>>& inputs, bool gradients) const
{
  printInputsInfo(std::vector<std::shared_ptr<const CTileTensor>>(inputs.begin(), inputs.end()), gradients);
}

void HeLayer::printWeightsInfo() const
{
  if (!isVerbose() || weights.empty())
    return;
  std::cout << weights.size() << " Weight tensors:" << std::endl;
  for (size_t i = 0; i < weights.size(); ++i) {
    std::string title = "   " + weightNames.at(i);
    // An empty slot is reported and skipped here, before the code below dereferences it for its
    // shape.
    if (!weights[i]) {
      std::cout << title << ": " << " not initialized" << std::endl;
      continue;
    }
    TileTensor::printTtInfo(weights[i], title, std::cout);
    const TensorDimensionMapping* mapping = i < weightLayouts.size() ? &weightLayouts[i] : nullptr;
    double scale = weightScales.empty() ? -1 : weightScales.at(i);
    printTensorMetadata("       Mapping:", mapping, weights[i]->getShape(), scale);
    if (isExtraVerbose() && mapping != nullptr)
      std::cout << TensorCircuitUtils::extractLogicalTensor(*weights[i], *mapping, scale) << std::endl;
  }
}

// Each gradient is shown with the layout, scale and shape of its weight, so the two lists must
// keep the same order.
void HeLayer::printWeightsGradientsInfo() const
{
  if (!isVerbose() || gradients.empty())
    return;
  std::cout << gradients.size() << " Weight gradients:" << std::endl;
  for (size_t i = 0; i < gradients.size(); ++i) {
    TileTensor::printTtInfo(gradients[i], "   " + weightNames.at(i) + " gradient", std::cout);
    const TensorDimensionMapping* mapping = i < weightLayouts.size() ? &weightLayouts[i] : nullptr;
    double scale = weightScales.empty() ? -1 : weightScales.at(i);
    printTensorMetadata("       Mapping:", mapping, weights.at(i)->getShape(), scale);
    if (isExtraVerbose() && mapping != nullptr)
      std::cout << TensorCircuitUtils::extractLogicalTensor(*gradients[i], *mapping, scale) << std::endl;
  }
}

// The same layout and scale describe both the output and its gradient.
void HeLayer::printOutputInfo(const CTileTensor& output, bool gradient) const
{
  if (!isVerbose())
    return;
  output.printInfo(std::string("   Output") + (gradient ? " gradient" : ""), std::cout);
  double scale = getTcNode().outputMetadata.scale;
  printTensorMetadata("       Mapping:", &outputLayout, output.getShape(), scale);
  if (isExtraVerbose())
    std::cout << TensorCircuitUtils::extractLogicalTensor(output, outputLayout, scale) << std::endl;
}

} // namespace ulvarix
