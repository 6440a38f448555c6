/*
 * Evaluates a square or polynomial activation on encrypted tile tensors and computes its gradient.
 * Setup in init encrypts the coefficients when the node asks for it; forward then works on a copy
 * of the input, going through optional split, optional compression, evaluation, negation,
 * decompression and optional merge. The split and merge follow the tags set by
 * TransformerCircuitSemantics, and calculateOutputLayout describes the matching change of layout.
 * The circuit's PolyNode supplies the coefficients, scales and tags throughout.
 */
#include "ai/nn/layers/he/ActivationLayer.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "ai/HeProfile.h"
#include "ai/ModelMode.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/TransformerCircuitSemantics.h"
#include "ai/tc/nodes/PolyNode.h"
#include "circuit/SchedulerHints.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/HybridDevicePolicy.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"

namespace ulvarix {

// The cast is to a reference, so a circuit node that is not a PolyNode makes construction throw
// std::bad_cast. The pointer refers to the circuit's own node, which must outlive the layer.
ActivationLayer::ActivationLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {}), node(&dynamic_cast<const PolyNode&>(getTcNode()))
{
  type = NODE_POLYNOMIAL;
}

// The copy shares the node but starts with an empty encryptedCoeffs; encryptCoeffs or load has to
// fill it.
ActivationLayer::ActivationLayer(const ActivationLayer& other) : HeLayer(other), node(other.node) {}

std::shared_ptr<HeLayer> ActivationLayer::shallowClone() const { return std::make_shared<ActivationLayer>(*this); }

void ActivationLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  if (!node->isEncryptedParameters())
    return;
  BinIoUtils::writeInt32(out, static_cast<int32_t>(encryptedCoeffs.size()));
  for (const CTile& c : encryptedCoeffs)
    c.save(out);
}

void ActivationLayer::load(std::istream& in)
{
  HeLayer::load(in);
  // The stream holds no marker for clear or encrypted coefficients, so the node must have the same
  // setting here as when the layer was saved.
  if (!node->isEncryptedParameters())
    return;
  int32_t n = BinIoUtils::readInt32(in);
  // The count is checked before the cast to size_t, where -1 would turn into a huge number of
  // tiles to read.
  if (n < 0 || n > 100000)
    throw std::runtime_error("ActivationLayer::load - illegal number of encrypted coefficients " + std::to_string(n));
  encryptedCoeffs = loadTiles<CTile>(he, in, static_cast<size_t>(n));
}

void ActivationLayer::init(const TcNode& n)
{
  initCommonInfo(n, true);
  validateInputShapesInInit();
  encryptCoeffs();
  loadWeightsFromPlain(n);
}

// Coefficients are ordered from the lowest power up, so {0, -1} is the polynomial -x. The match is
// exact: {0, -1, 0} does not count.
bool ActivationLayer::isNegate() const { return node->coefs == std::vector<double>{0, -1}; }

// Squares are always normalised and encrypted coefficients never are. For clear coefficients,
// plain negation counts as normalised whatever the configuration says.
bool ActivationLayer::isNormalizedPolyMode() const
{
  const PolyNode& spec = *node;
  if (spec.activationType == PolyNode::squareActivation)
    return true;
  always_assert(spec.activationType == PolyNode::polyActivation);
  const NeuralNetConfig& conf = getNeuralNetContext().getConfig();
  bool explicitRequest = conf.normalizePolyActivation.value_or(false);
  if (spec.isEncryptedParameters()) {
    if (explicitRequest)
      std::cout << "WARNING: ignoring the request to normalize polynomial activation coefficients in encrypted mode."
                << std::endl;
    return false;
  }
  if (isNegate())
    return true;
  // An explicit setting wins in both directions. Without one, 5 coefficients (degree 4) are
  // normalised and 6 (degree 5) are not.
  if (ulvarixInternalFlags().allowPolyNormalization)
    return conf.normalizePolyActivation.has_value() ? *conf.normalizePolyActivation : spec.coefs.size() < 6;
  if (explicitRequest)
    std::cout << "WARNING: ignoring the request to normalize polynomial, disabled by the configuration." << std::endl;
  return false;
}

EvalType ActivationLayer::getPolyEvalType() const
{
  validateInit();
  const NeuralNetConfig& conf = getNeuralNetContext().getConfig();
  if (conf.polyActivationEvalType.has_value())
    return *conf.polyActivationEvalType;
  // The default switches at 6 coefficients, that is, from degree 5 upwards.
  return node->coefs.size() >= 6 ? NUMERICAL_STABILITY : MIN_DEPTH;
}

void ActivationLayer::encryptCoeffs()
{
  if (node->activationType != PolyNode::polyActivation || !node->isEncryptedParameters())
    return;
  size_t m = node->actualCoeffs.size();
  if (isNormalizedPolyMode())
    m -= 1;
  // An expected chain index for the input must be present by now, which is why init sets up the
  // common information before it encrypts.
  int c = expectedInputsChainIndexes.at(0);
  int cRest = c, cFree = c;
  // With bootstrapping, the input may arrive at a higher index than expected, so the coefficients
  // are raised to match. For c = 3, a = 5 and a base index of 8, cRest is 5 and cFree is
  // min(max(3, 6), 8) = 6. For c = 7 both are 7.
  if (he.getAutomaticBootstrapping()) {
    int a = he.getChainIndexAfterBootstrapping();
    cRest = std::max(c, a);
    cFree = std::min(std::max(c, a + 1), getNeuralNetContext().getProfile().getBaseChainIndex());
  }
  Encoder enc(he);
  encryptedCoeffs.assign(m, CTile(he));
  for (size_t i = 0; i < m; ++i) {
    // The value is repeated in every slot, so that one ciphertext applies the coefficient to a
    // whole tile.
    std::vector<double> vals(he.slotCount(), node->actualCoeffs.at(i));
    enc.encodeEncrypt(encryptedCoeffs[i], vals, i == 0 ? cFree : cRest);
  }
}

bool ActivationLayer::hasTag(const char* tag) const { return node->tags.count(tag) > 0; }

TensorDimensionMapping ActivationLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  bool root = hasTag(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT);
  bool end = hasTag(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END);
  // Untagged activations inside a run hand on the layout they receive, so the split form travels
  // from the root to the end.
  if (getMode() != ModelMode::TRANSFORMER_MODE || (!root && !end))
    return inputLayouts.at(0);
  TensorDimensionMapping regular = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  // The split leaves the token index within a tile in dim 1 and the tile's number in dim 2, so dim 2 is
  // the major part of the token index: that order lets a tensor between split and merge be decrypted.
  TensorDimensionMapping split = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {2, 1}, {}}, 3);
  const std::vector<int>& inShape = node->inputShapes.at(0).getDimSizes();
  // The split layout assigns no packed dimension to original dimensions 0 and 2, so both must have
  // size 1.
  always_assert(inShape.size() == 3);
  always_assert(inShape.at(0) == 1);
  always_assert(inShape.at(2) == 1);
  if (root) {
    always_assert(inputLayouts.at(0) == regular);
    return split;
  }
  always_assert(inputLayouts.at(0) == split);
  return regular;
}

void ActivationLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("ActivationLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  bool verbose = isVerbose();
  // The steps below work in place on this copy, which leaves the caller's input unchanged.
  output = *inputs[0];
  bool transformer = getMode() == ModelMode::TRANSFORMER_MODE;
  if (transformer && hasTag(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT)) {
    UlvarixTimer pre("preprocessing");
    output.clearUnknowns();
    TTRemapOps::splitDimensionExcessLogical(output, 1, 2);
    if (verbose)
      output.printInfo("   Preprocessing: splitting dim ", std::cout);
  }
  HybridDevicePolicy devicePolicy(const_cast<HeContext&>(he), output);
  // Asked after the split, since the decision depends on the shape that will really be evaluated.
  bool compress = node->getRequiresCompress(output.getShape());
  // A split changes the shape: uncompress back to the shape compression started from.
  const TTShape beforeCompress = output.getShape();
  if (compress) {
    UlvarixTimer pre("preprocessing");
    if (verbose)
      std::cout << "   Preprocessing: compressing" << std::endl;
    output = TTRemapOps::getCompress(output);
    if (verbose)
      output.printInfo("      Result", std::cout);
  }
  // The block covers evaluation and negation only; compression and decompression rearrange tiles
  // and stay outside it.
  circuit::SchedulerHints::startBlock(he, circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL, true);
  if (node->activationType == PolyNode::squareActivation) {
    output.square();
    if (verbose)
      std::cout << "   Squaring" << std::endl;
  } else if (node->activationType == PolyNode::polyActivation && node->isEncryptedParameters()) {
    if (verbose)
      std::cout << "   poly-eval-encrypted" << std::endl;
    TTFunctionEvaluator(he).polyEvalInPlace(output, encryptedCoeffs, isNormalizedPolyMode());
  } else if (node->activationType == PolyNode::polyActivation) {
    if (verbose) {
      std::cout << "   Poly-eval of " << node->toString() << std::endl;
      std::cout << "      actual coeffs account for inputScale=" << node->inputScaleFactors.at(0)
                << ", outputScale=" << node->outputMetadata.scale
                << ", normalization=" << (isNormalizedPolyMode() ? "true" : "false")
                << ", negation=" << (node->negation ? "true" : "false") << std::endl;
      std::cout << "      actualCoeffs: " << vectorToString(node->actualCoeffs) << std::endl;
    }
    TTFunctionEvaluator(he).polyEvalInPlace(output, node->actualCoeffs, getPolyEvalType());
  } else {
    throw std::runtime_error("Unsupported activation type: " + node->activationType);
  }
  // Applied to the result of whichever branch ran, and before decompression, so it works on the
  // compressed tensor.
  if (node->negation) {
    if (verbose)
      std::cout << "   negating" << std::endl;
    output.negate();
  }
  circuit::SchedulerHints::endBlock(he, circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL);
  if (compress) {
    if (verbose) {
      std::cout << "   decompressing.";
      output.printInfo("      before decompressing", std::cout);
    }
    output = TTRemapOps::getUncompress(output, beforeCompress);
  }
  if (transformer && hasTag(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END)) {
    UlvarixTimer post("postprocessing");
    if (verbose)
      output.printInfo("   Postprocessing: before merging dims", std::cout);
    // Merging needs dimensions 1 and 2 as the split left them, so it has to follow decompression.
    TTRemapOps::specialMergeDimensions(output, 2, 1);
  }
}

// Multiplies the derivative at the input by the output gradient and appends the product to
// inputGradients. The derivative is built from clear coefficients, hence the assertion against
// encrypted ones.
void ActivationLayer::backward(const CTileTensor& outputGradient,
                               const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("ActivationLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(!getTcNode().isEncryptedParameters());
  always_assert(inputs.size() == 1);
  auto g = std::make_shared<CTileTensor>(*inputs[0]);
  double sIn = node->inputScaleFactors.at(0);
  double sOut = node->outputMetadata.scale;
  if (node->activationType == PolyNode::squareActivation) {
    // With input x held as sIn * x, this gives 2x * sIn / sOut, the same scale factor as in the
    // polynomial branch.
    g->multiplyScalar(2 / sOut);
  } else if (node->activationType == PolyNode::polyActivation) {
    g->multiplyScalar(1 / sIn);
    const std::vector<double>& coefs = node->coefs;
    if (coefs.empty())
      throw std::length_error("ActivationLayer::backward: polynomial without coefficients");
    std::vector<double> d;
    // Term i of the derivative is coefs[i + 1] * (i + 1), rescaled by sIn / sOut. For coefs {1, 3,
    // 2}, sIn = 2 and sOut = 4, d is {1.5, 2}. A packed input of 6 stands for x = 3 and yields 1.5
    // + 2 * 3 = 7.5, which is the derivative 15 times 0.5.
    for (size_t i = 0; i + 1 < coefs.size(); ++i)
      d.push_back(coefs[i + 1] * static_cast<double>(i + 1) * (sIn / sOut));
    TTFunctionEvaluator(he).polyEvalInPlace(*g, d, getPolyEvalType());
  } else {
    throw std::runtime_error("Unsupported activation type: " + node->activationType);
  }
  g->multiply(outputGradient);
  inputGradients.push_back(g);
}

// Counts the encrypted coefficients per chain index: three of them at indexes 6, 5 and 5 give {5:
// 2, 6: 1}. With clear coefficients the base class answers.
std::map<int, int> ActivationLayer::getUsedTiles() const
{
  validateInitWeights();
  if (!node->isEncryptedParameters())
    return HeLayer::getUsedTiles();
  std::map<int, int> res;
  for (const CTile& c : encryptedCoeffs)
    res[c.getChainIndex()]++;
  return res;
}

// Valid only under a lazy mode other than NONE; the layer is then estimated as one that stays
// awake.
std::pair<int64_t, int64_t> ActivationLayer::getEstimatedMemoryUsageBytes() const
{
  validateInitWeights();
  always_assert_msg(getLazyMode() != NONE, "getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE");
  return getEstimatedMemoryUsageBytesAlwaysAwakeLayer();
}

} // namespace ulvarix
