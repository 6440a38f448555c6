/*
 * Carries the state and checks shared by the layers that run on encrypted tile tensors: expected
 * input shapes, chain indexes and layouts, plus weights and their gradients. Initialization copies
 * the planned metadata from the circuit's nodes, lets the concrete layer deduce its output layout,
 * and completes the shapes of a first layer. At run time the wrappers print diagnostics around the
 * layer's own forward and backward, and inputs are checked against what initialization recorded.
 * Training accumulates gradients in backward, and updateWeights then turns them into the new
 * weights and starts again from zero.
 */
#include "ai/nn/layers/he/HeLayer.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "ai/HeProfile.h"
#include "ai/PlainTensorMetadata.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/Graph.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/LoadUtils.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace ulvarix {

// The names fix the number of weight slots, which start out null. Loading later insists on exactly
// that number.
HeLayer::HeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex,
                 const std::vector<std::string>& weightNames)
    : Layer(nnContext, layerIndex), he(he), weights(weightNames.size()), weightNames(weightNames)
{}

// Copies the planned input and output information but leaves the weight slots null, so a clone has
// to get its own weights before it can run. Gradients are not carried over either.
HeLayer::HeLayer(const HeLayer& other)
    : Layer(other),
      he(other.he),
      graphNodeIndex(other.graphNodeIndex),
      expectedInputsShapes(other.expectedInputsShapes),
      expectedInputsChainIndexes(other.expectedInputsChainIndexes),
      inputLayouts(other.inputLayouts),
      inputShapes(other.inputShapes),
      weights(other.weightNames.size()),
      weightNames(other.weightNames),
      outputLayout(other.outputLayout)
{}

// Each weight is preceded by a flag, so an optional one such as a missing bias survives the round
// trip as an empty slot. The load method must read the fields in this same order.
void HeLayer::save(std::ostream& out) const
{
  Layer::save(out);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(expectedInputsShapes.size()));
  for (size_t i = 0; i < expectedInputsShapes.size(); ++i) {
    expectedInputsShapes[i].save(out);
    BinIoUtils::writeInt32(out, expectedInputsChainIndexes.at(i));
    inputLayouts.at(i).save(out);
    inputShapes.at(i).save(out);
  }
  outputLayout.save(out);
  BinIoUtils::writeSizeT(out, weights.size());
  for (const std::shared_ptr<TileTensor>& w : weights) {
    BinIoUtils::writeBool(out, w != nullptr);
    if (w)
      w->save(out);
  }
}

void HeLayer::load(std::istream& in)
{
  Layer::load(in);
  int32_t n = BinIoUtils::readInt32(in);
  // The count comes from the stream and sizes four vectors, so it is bounded before anything is
  // allocated.
  if (n < 0 || n > 100)
    throw std::runtime_error("HeLayer::load - illegal number of inputs " + std::to_string(n));
  expectedInputsShapes.assign(n, TTShape());
  expectedInputsChainIndexes.assign(n, -1);
  inputLayouts.assign(n, TensorDimensionMapping());
  inputShapes.assign(n, NnDataShape());
  for (int i = 0; i < n; ++i) {
    expectedInputsShapes[i].load(in);
    expectedInputsChainIndexes[i] = BinIoUtils::readInt32(in);
    inputLayouts[i].load(in);
    inputShapes[i].load(in);
  }
  outputLayout.load(in);
  uint64_t numWeights = BinIoUtils::readSizeTChecked(in, 10);
  if (numWeights != weights.size())
    throw std::runtime_error("HeLayer::load - unexpected number of weight tensors.");
  for (std::shared_ptr<TileTensor>& w : weights)
    if (BinIoUtils::readBool(in))
      loadWeight(w, in);
}

void HeLayer::loadWeight(std::shared_ptr<TileTensor>& slot, std::istream& in) const
{
  // The slot is assigned only after validation, so a rejected weight never becomes part of the
  // layer.
  std::shared_ptr<TileTensor> loaded = loadSaveableAs<TileTensor>(he, in, "TileTensor");
  validateLoadedLazyLoadFile(loaded.get());
  slot = loaded;
}

// A lazily loaded weight brings its file path along from the saved stream. The path is accepted
// only if it lies inside the profile's lazy-load directory; weights in other modes have nothing to
// check.
void HeLayer::validateLoadedLazyLoadFile(const TileTensor* weight) const
{
  if (weight == nullptr || weight->getLazyMode() != LAZY_LOADING)
    return;
  const NeuralNetContext& nnc = getNeuralNetContext();
  const std::string dir = nnc.hasProfile() ? nnc.getProfile().getLazyLoadDir() : "";
  if (!FileUtils::isWithinDir(weight->getLazyLoadFile(), dir))
    throw std::runtime_error("The lazy-load file " + weight->getLazyLoadFile() + " of a saved weight of layer " +
                             std::to_string(layerIndex) + " is not inside the lazy-load directory \"" + dir + "\"");
}

// Default for layers with no weights to encode: marking them as initialized is enough to satisfy
// the later checks.
void HeLayer::loadWeightsFromPlain(const TcNode&) { markInitWeights(); }

void HeLayer::initCommonInfo(const TcNode& node, bool computeOutputLayout)
{
  // Marking comes first because calculateOutputLayout, called at the end, may itself require an
  // initialized layer, as the flatten layer's version does.
  markInit();
  name = node.name;
  const TcNode& layerSpec = node;
  if (!layerSpec.initiatesPerFeatureScales())
    always_assert(layerSpec.perFeatureScalesPropagation == NO_PROPAGATION);
  if (!layerSpec.initiatesPerFeatureScales() && !layerSpec.absorbsPerFeatureScales() &&
      !layerSpec.propagatesPerFeatureScales()) {
    always_assert(layerSpec.inputPerFeatureScaleFactors.empty());
    always_assert(layerSpec.outputPerFeatureScaleFactors.empty());
  }
  inputShapes = node.inputShapes;
  // Cleared first so that repeated initialization does not append to older entries; the three
  // vectors are parallel, one entry per input.
  expectedInputsShapes.clear();
  expectedInputsChainIndexes.clear();
  inputLayouts.clear();
  const TcNode& own = getTcNode();
  if (own.getType() == NODE_INPUT) {
    // The network input arrives as planned for the input node itself.
    const HeTensorMetadata& md = own.outputMetadata;
    expectedInputsShapes.push_back(md.ttShape);
    expectedInputsChainIndexes.push_back(md.chainIndex);
    inputLayouts.push_back(md.tensorDimensionMapping);
  } else {
    for (const TcNode* input : own.inputNodes) {
      const HeTensorMetadata& md = input->outputMetadata;
      expectedInputsShapes.push_back(md.ttShape);
      expectedInputsChainIndexes.push_back(validateInputChainIndex(md.chainIndex));
      inputLayouts.push_back(md.tensorDimensionMapping);
    }
  }
  // Layouts are checked before the output layout is computed, since that computation indexes them
  // by original dimension.
  validateInputLayouts(node);
  if (computeOutputLayout)
    outputLayout = calculateOutputLayout(node);
}

// Resolves -1 to the top chain index and rejects anything outside the range. With a top of 10, -1
// gives 10, 7 stays 7 and 11 throws. Where explicit chain indexes are not supported, the result is
// -1 whatever was planned.
int HeLayer::validateInputChainIndex(int chainIndex) const
{
  if (!he.getTraits().supports_explicit_chain_indices)
    return -1;
  int top = he.getTopChainIndex();
  if (chainIndex < -1 || chainIndex > top)
    throw std::invalid_argument("Illegal chain index value " + std::to_string(chainIndex) + " where max is " +
                                std::to_string(top));
  return chainIndex == -1 ? top : chainIndex;
}

void HeLayer::validateInputLayouts(const TcNode& node) const
{
  const TcNode& layerSpec = node;
  if (inputLayouts.size() != layerSpec.inputShapes.size())
    throw std::runtime_error("Node " + getTypeAndNameAsString() + " has " + std::to_string(inputLayouts.size()) +
                             " and " + std::to_string(layerSpec.inputShapes.size()) + " shapes");
  for (size_t i = 0; i < inputLayouts.size(); ++i)
    always_assert(inputLayouts.at(i).getOrigOrder() == layerSpec.inputShapes.at(i).getOrder());
}

TTShape HeLayer::getInputShapeForEncoding(int index) const
{
  validateInit();
  const NnDataShape& plain = inputShapes.at(index);
  std::vector<int> sizes = plain.getDimSizes();
  // A leading size of 0 is passed on as -1, the batch size being open at this point.
  if (sizes.at(0) == 0)
    sizes[0] = -1;
  PlainTensorMetadata metadata(sizes, plain.getChannelsLast(), 0);
  return inputLayouts.at(index).buildSimpleTtShape(metadata, expectedInputsShapes.at(index));
}

// Replaces shapes in which every dimension is still incomplete with ones built from the plain
// input shape. That may happen only in a first node; elsewhere the assertion stops initialization.
// Partly complete shapes are left alone.
void HeLayer::handleIncompleteInputShapes()
{
  validateInit();
  for (size_t i = 0; i < inputShapes.size(); ++i) {
    if (!expectedInputsShapes.at(i).areAllDimsIncomplete())
      continue;
    always_assert(getTcNode().isFirstNode());
    expectedInputsShapes[i] = getInputShapeForEncoding(static_cast<int>(i));
  }
}

void HeLayer::validateInputShapesInInit()
{
  validateInit();
  handleIncompleteInputShapes();
  for (size_t i = 0; i < inputShapes.size(); ++i)
    validateInputShapeInInit(inputLayouts.at(i), expectedInputsShapes.at(i), inputShapes.at(i));
}

// Checks that the packed shape can hold the plain one. A plain dimension may be spread over
// several packed ones, whose original sizes must multiply to it: 3 and 4 for a dimension of 12. A
// batch dimension without a model-specified size has no size to compare, so it must lie on a
// single packed dimension and not be duplicated.
void HeLayer::validateInputShapeInInit(const TensorDimensionMapping& layout, const TTShape& shape,
                                       const NnDataShape& plainShape)
{
  always_assert(layout.getOrder() == shape.getNumDims());
  always_assert(layout.getOrigOrder() == plainShape.getOrder());
  std::vector<bool> used(shape.getNumDims(), false);
  for (int i = 0; i < layout.getOrigOrder(); ++i) {
    std::vector<int> dims = layout.origToPackedDims(i);
    if (plainShape.getModelSpecifiedFixedBatchSize() || i != 0) {
      int packedSize = 1;
      for (int d : dims) {
        packedSize *= shape.getDim(d).getOriginalSize();
        used.at(d) = true;
      }
      always_assert(packedSize == plainShape.getDimSize(i));
    } else {
      always_assert(dims.size() == 1);
      always_assert(shape.getDim(dims[0]).getNumDuplicated() == 1);
      used.at(dims[0]) = true;
    }
  }
  for (int d = 0; d < shape.getNumDims(); ++d) {
    const TTDim& ttDim = shape.getDim(d);
    // Duplication is all or nothing, and a packed dimension that no plain dimension uses must have
    // original size 1.
    always_assert(ttDim.getNumDuplicated() == 1 || ttDim.isFullyDuplicated());
    if (!used[d])
      always_assert(ttDim.getOriginalSize() == 1);
  }
}

void HeLayer::validateInputs(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  validateInit();
  validateNumInputs(static_cast<int>(inputs.size()), static_cast<int>(expectedInputsShapes.size()));
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The weights were encoded for the planned chain index, so an input at another one is rejected
    // rather than adjusted. The check is skipped when the scheme manages chain indexes itself.
    if (!he.getTraits().getAutomaticallyManagesChainIndices()) {
      int expected = expectedInputsChainIndexes.at(i);
      int actual = inputs[i]->getChainIndex();
      if (expected != actual)
        throw std::invalid_argument("Mismatching chain index of input, expecting " + std::to_string(expected) +
                                    ", got " + std::to_string(actual));
    }
    validateInputShapeInForward(inputs[i]->getShape(), expectedInputsShapes.at(i),
                                inputShapes.at(i).getModelSpecifiedFixedBatchSize());
  }
}

// The batch lies on the last dimension. When the model leaves its size open, that dimension may
// differ in original size from the plan, so only tile size, duplication and interleaving are
// compared there; the others must match entirely.
void HeLayer::validateInputShapeInForward(const TTShape& actual, const TTShape& expected,
                                          bool modelSpecifiedFixedBatchSize)
{
  if (actual.getNumDims() != expected.getNumDims())
    actual.reportError("Mismatching number of dimensions of input", expected);
  int n = actual.getNumDims();
  int checked = modelSpecifiedFixedBatchSize ? n : n - 1;
  for (int i = 0; i < checked; ++i)
    if (!(actual.getDim(i) == expected.getDim(i)))
      actual.reportError("Input shape does not equal expected at dim " + std::to_string(i), expected);
  if (!modelSpecifiedFixedBatchSize && n > 0) {
    const TTDim& a = actual.getDim(n - 1);
    const TTDim& e = expected.getDim(n - 1);
    if (a.getTileSize() != e.getTileSize() || a.getNumDuplicated() != e.getNumDuplicated() ||
        a.isInterleaved() != e.isInterleaved())
      actual.reportError("Input shape does not equal expected at batch dim (last dim): expecting the same tile "
                         "sizes, num duplicated and interleaved",
                         expected);
  }
}

// Predicts the chain index a weight will meet if the input is bootstrapped on the way. With a
// minimum of 2 and 10 after bootstrapping, 1 becomes 9, and 2 becomes 10 for a multiplication,
// which needs a level to spend, but stays 2 otherwise.
int HeLayer::getAdjustedWeightCi(int chainIndex, bool forMultiplication) const
{
  if (!he.getAutomaticBootstrapping())
    return chainIndex;
  int m = he.getMinChainIndexForBootstrapping();
  int a = he.getChainIndexAfterBootstrapping();
  // The step a - m must be positive, or the loop below would not end.
  always_assert(a > m);
  while (chainIndex < m || (chainIndex == m && forMultiplication))
    chainIndex += a - m;
  return chainIndex;
}

// Takes the layers feeding this one from the graph's inbound edges; the layer list must be indexed
// by graph node.
void HeLayer::initGraphInfo(int index, const Graph& graph, const std::vector<std::shared_ptr<HeLayer>>& layers)
{
  graphNodeIndex = index;
  inputLayers.clear();
  for (int in : graph.getInboundNodes(index))
    inputLayers.push_back(layers.at(in));
}

void HeLayer::forwardWrapper(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                             CTileTensor& output) const
{
  printNodeInfo("forward");
  printInputsInfo(inputs, false);
  printWeightsInfo();
  if (isVerbose())
    std::cout << "Actions:" << std::endl;
  forward(inputs, output);
  printOutputInfo(output, false);
}

void HeLayer::backwardWrapper(const CTileTensor& outputGradient,
                              const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  printNodeInfo("backward");
  printInputsInfo(inputs, false);
  printWeightsInfo();
  printOutputInfo(outputGradient, true);
  if (isVerbose())
    std::cout << "Actions:" << std::endl;
  // Gradients are created on the first backward pass only; later passes add to them until the
  // weights are updated.
  if (gradients.empty() && !weights.empty())
    resetGradients();
  backward(outputGradient, inputs, inputGradients);
  printWeightsGradientsInfo();
  if (isVerbose())
    printInputsInfo(inputGradients, true);
  // The comparison below runs only when expected gradients were supplied. It needs a layout and a
  // scale for each weight to decode the gradient, so all these vectors must have the same length.
  if (expectedWeightsGradients.empty())
    return;
  size_t numWeights = weights.size();
  always_assert(gradients.size() == numWeights);
  always_assert(weightLayouts.size() == numWeights);
  always_assert(weightScales.size() == numWeights);
  for (size_t i = 0; i < numWeights; ++i)
    TensorCircuitUtils::compareWithExpected(*gradients[i], weightLayouts[i], weightScales[i],
                                            expectedWeightsGradients.at(i), 0.1,
                                            getNeuralNetContext().getConfig().verbosity > 1,
                                            "Neural network backward pass " + getTypeAndNameAsString() +
                                                " layer weight #" + std::to_string(i + 1) + " gradient");
}

// Stands in for layers that do not train: reaching it is an error, reported after the
// initialization check.
void HeLayer::backward(const CTileTensor&, const std::vector<std::shared_ptr<const CTileTensor>>&,
                       std::vector<std::shared_ptr<CTileTensor>>&)
{
  validateInitWeights();
  throw std::runtime_error("HeLayer::backward method not implemented");
}

void HeLayer::resetGradients()
{
  TTEncoder enc(he, NONE);
  gradients.resize(weights.size());
  for (size_t i = 0; i < weights.size(); ++i) {
    const TTShape& shape = weights[i]->getShape();
    DoubleTensor zeros(shape.getOriginalSizes(false));
    gradients[i] = std::make_shared<CTileTensor>(he);
    // Zeros at the weight's own chain index: nothing of the model lies above its base chain index.
    enc.encodeEncrypt(*gradients[i], shape, zeros, weights[i]->getChainIndex());
  }
}

// Adds to the stored gradient instead of replacing it. The update must fit the gradient's shape,
// which resetGradients takes from the weight, so a layer has to restore the weight's duplication
// before calling this.
void HeLayer::updateGradient(int index, const CTileTensor& update)
{
  always_assert(update.getShape().isCompatible(gradients.at(index)->getShape(), ADDITIVE_ACTION_TYPE));
  gradients.at(index)->add(update);
}

// Takes one gradient descent step, w - rate*g, computed in the gradient's own tensor: a weight of
// 3 with gradient 2 and rate 0.1 becomes 2.8. Both must be at the same scale, which each layer's
// backward has to ensure. Without gradients it does nothing.
void HeLayer::updateWeights(double learningRate)
{
  if (gradients.empty())
    return;
  printNodeInfo("update weights");
  if (isVerbose())
    std::cout << "   Learning rate: " << learningRate << std::endl;
  for (size_t i = 0; i < gradients.size(); ++i) {
    std::shared_ptr<CTileTensor> g = gradients[i];
    g->multiplyScalar(-learningRate);
    const TileTensor& w = *weights.at(i);
    // Remembered before the addition, because the result should return to the chain index that
    // forward expects of this weight.
    int c = w.getChainIndex();
    w.addTo(*g);
    // Without bootstrapping the updated weight stays at the lower chain index: it can still be decrypted.
    if (g->getChainIndex() < c && he.getBootstrappable())
      g->bootstrap();
    // A bootstrap may land below a weight encoded high in the chain; the weight then stays where it landed.
    if (g->getChainIndex() >= c)
      g->setChainIndex(c);
    // The gradient tensor itself becomes the weight, so the slot now holds a ciphertext even if it
    // held a plaintext before.
    weights[i] = g;
  }
  printWeightsGradientsInfo();
  printWeightsInfo();
  // Must follow the loop: it allocates new zero tensors, without which the next pass would add its
  // gradients straight into the weights.
  resetGradients();
}

std::vector<TensorDimensionMapping> HeLayer::getInputLayouts() const
{
  validateInit();
  return inputLayouts;
}

TensorDimensionMapping HeLayer::getOutputLayout() const
{
  validateInit();
  return outputLayout;
}

const TTShape& HeLayer::getOutputShape() const { return getTcNode().outputMetadata.ttShape; }

std::string HeLayer::getMode() const { return getNeuralNetContext().getTensorCircuit().getConfig().mode; }

} // namespace ulvarix
