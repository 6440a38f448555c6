/*
 * Applies a per-feature factor and addend to one input. The node's means, variances, scales and
 * biases are folded into these two weights, so forward needs at most one multiplication, a rescale
 * and an addition. When a per-feature scale carries the factor, no multiplier is built and the
 * addend is adapted to that scale. Loading compares the restored state with the node and empties
 * the layer on failure, while decryptDecode turns the two weights back into four node weights.
 */
#include "ai/nn/layers/he/BatchNormLayer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "ai/tc/nodes/BatchNormNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"

namespace ulvarix {

BatchNormLayer::BatchNormLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {"valsToMult", "valsToAdd"}),
      node(&dynamic_cast<const BatchNormNode&>(getTcNode()))
{
  type = NODE_BATCH_NORM;
}

std::shared_ptr<HeLayer> BatchNormLayer::shallowClone() const { return std::make_shared<BatchNormLayer>(*this); }

void BatchNormLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  BinIoUtils::writeDimInt(out, numFeatures);
}

void BatchNormLayer::load(std::istream& in)
{
  // Whatever throws, the reading or the check, the layer is emptied before the exception goes on,
  // so a caller that catches it does not hold a half-read layer marked as initialized.
  try {
    HeLayer::load(in);
    numFeatures = BinIoUtils::readDimInt(in);
    validateLoaded();
  } catch (...) {
    discardFailedLoad();
    throw;
  }
}

// The weights vector keeps its entries and drops only what they point to, because a later init or
// load addresses them by index.
void BatchNormLayer::discardFailedLoad()
{
  initialized = false;
  weightsInitialized = false;
  numFeatures = -1;
  expectedInputsShapes.clear();
  expectedInputsChainIndexes.clear();
  inputLayouts.clear();
  inputShapes.clear();
  outputLayout = TensorDimensionMapping();
  for (std::shared_ptr<TileTensor>& w : weights)
    w.reset();
}

// Each check relies on the ones before it: the axis is proven before it selects a size, the
// feature count before it sizes anything, and the input layout before weightLayout maps the axis
// through it. Reordering them could index with values not yet checked.
void BatchNormLayer::validateLoaded() const
{
  const BatchNormNode& bn = *node;
  const std::string what = "The saved batch normalization layer " + getTypeAndNameAsString();
  auto refuse = [&](const std::string& why) { throw std::runtime_error(what + " " + why); };
  if (!initialized || !weightsInitialized)
    refuse("was saved before it was built");
  if (bn.inputShapes.size() != 1 || bn.axis < 0 || bn.axis >= bn.inputShapes[0].getOrder())
    refuse("belongs to a node without one input that has its axis");
  // Everything below is sized by the feature count: it must be the node's before anything uses it.
  int features = bn.inputShapes[0].getDimSize(bn.axis);
  if (numFeatures != features)
    refuse("has " + std::to_string(numFeatures) + " features where its node has " + std::to_string(features));
  if (expectedInputsShapes.size() != 1 || inputShapes.size() != 1 || !(inputShapes[0] == bn.inputShapes[0]))
    refuse("does not have its node's input shape");
  // An exception from either call, or from at() on an empty list of layouts, becomes a refusal
  // that names the layer and keeps the reason.
  try {
    validateInputShapeInInit(inputLayouts.at(0), expectedInputsShapes[0], inputShapes[0]);
    (void)inputLayouts[0].origToPackedDim(bn.axis);
  } catch (const std::exception& e) {
    refuse(std::string("has an input layout that does not fit its input: ") + e.what());
  }

  // The multiplier is a weight exactly when no per-feature scale carries it.
  const bool multiplies = bn.perFeatureScalesPropagation == NO_PROPAGATION;
  if ((weights.at(0) != nullptr) != multiplies || weights.at(1) == nullptr)
    refuse(std::string("does not hold the weights its node's scale handling needs (") +
           (multiplies ? "a multiplier and an addend" : "an addend only") + ")");
  TTShape expected = weightLayout();
  // These are the sizes buildWeightFromVals gives its tensor: the feature count on the feature's
  // packed dimension and 1 elsewhere. With three dimensions, 16 features and the feature at packed
  // dimension 1, they are {1, 16, 1}. Only dimensions still incomplete take their size from here.
  std::vector<int> sizes(expected.getNumDims(), 1);
  sizes[inputLayouts[0].origToPackedDim(bn.axis)] = numFeatures;
  for (int d = 0; d < expected.getNumDims(); ++d)
    if (expected.getDim(d).isIncomplete())
      expected.getDim(d).setOriginalSize(sizes[d], false);
  for (size_t i = 0; i < 2; ++i)
    if (weights[i] && !(weights[i]->getShape() == expected))
      refuse("has a " + weightNames[i] + " whose shape is not the per-feature layout of its input");

  // calcValsToAdd and decryptDecode read these factors by feature index, so the counts are settled
  // before either is used.
  if (bn.inputScaleFactors.empty() ||
      (bn.perFeatureScalesPropagation == FORWARD_PROPAGATION &&
       bn.outputPerFeatureScaleFactors.size() != static_cast<size_t>(numFeatures)) ||
      (bn.perFeatureScalesPropagation == BACKWARD_PROPAGATION &&
       bn.inputPerFeatureScaleFactors.size() != static_cast<size_t>(numFeatures)))
    refuse("belongs to a node without the scale factors its scale handling needs");

  // Plain weights in memory decode without a key: they must hold what the node's weights give. An encrypted
  // model, one whose node no longer keeps its weights (as a built network's nodes do not), and lazily kept
  // weights can be checked no further here.
  bool nodeHasWeights = false;
  for (const DoubleTensor& t : bn.getPlainWeights()) {
    // Skipping empty tensors separates a node that holds no weights, which is accepted, from one
    // that holds only some, which is refused further down.
    if (t.size() == 0)
      continue;
    if (t.size() != numFeatures)
      refuse("belongs to a node whose weights do not hold one value per feature");
    nodeHasWeights = true;
  }
  if (!nodeHasWeights)
    return;
  if (bn.getPlainWeights().size() != 4)
    refuse("belongs to a node without its four weights");
  for (const DoubleTensor& t : bn.getPlainWeights())
    if (t.size() == 0)
      refuse("belongs to a node without its four weights");
  // The first entry stays empty when a per-feature scale carries the factor; the loop does not
  // read it then, because weights[0] was already required to be null.
  std::vector<std::vector<double>> vals = {multiplies ? bn.calcPlainMultFactor() : std::vector<double>(),
                                           calcValsToAdd(bn)};
  TTEncoder enc(he, NONE);
  for (size_t i = 0; i < 2; ++i) {
    const TileTensor* w = weights[i].get();
    // Each weight is judged separately, so a plain addend is still compared when the multiplier
    // cannot be.
    if (w == nullptr || w->isEncrypted() || w->getLazyMode() != NONE)
      continue;
    std::vector<double> decoded = enc.decodeAnyDouble(*w).getFlattened(false);
    // The tolerance follows the largest magnitude but starts at 1: values 0.2 and -40 allow a
    // difference of 0.04 for either feature, while 0.2 and 0.5 allow 0.001. Because the test below
    // negates "within the limit", a decoded NaN is refused too.
    double largest = 1;
    for (double v : vals[i])
      largest = std::max(largest, std::abs(v));
    // Encoding keeps far more than three decimal digits of the largest value.
    for (int f = 0; f < numFeatures; ++f)
      if (!(std::abs(decoded.at(f) - vals[i].at(f)) <= 1e-3 * largest))
        refuse("has a " + weightNames[i] + " that disagrees with its node's weights (feature " + std::to_string(f) +
               ": " + std::to_string(decoded[f]) + " where the node gives " + std::to_string(vals[i][f]) + ")");
  }
}

void BatchNormLayer::init(const TcNode& n)
{
  initCommonInfo(n, true);
  // Must be set before the weights are loaded, since both are sized by it.
  numFeatures = node->inputShapes.at(0).getDimSize(node->axis);
  validateInputShapesInInit();
  loadWeightsFromPlain(n);
}

// Scaling and shifting each feature moves no value to another slot, so the input's layout carries
// over.
TensorDimensionMapping BatchNormLayer::calculateOutputLayout(const TcNode&) const { return inputLayouts.at(0); }

void BatchNormLayer::loadWeightsFromPlain(const TcNode& n)
{
  validateInit();
  // The mark is set before the weights exist because initValsToMult begins by validating it.
  markInitWeights();
  const BatchNormNode& bn = dynamic_cast<const BatchNormNode&>(n);
  std::vector<double> mult = bn.calcPlainMultFactor();
  if (bn.perFeatureScalesPropagation == NO_PROPAGATION) {
    initValsToMult(mult);
    always_assert_msg(getTcNode().inputPerFeatureScaleFactors.empty(),
                      "getTcNode().getInputPerFeatureScaleFactors().empty()");
    always_assert_msg(getTcNode().outputPerFeatureScaleFactors.empty(),
                      "getTcNode().getOutputPerFeatureScaleFactors().empty()");
  }
  updateValsToAdd(n);
}

void BatchNormLayer::decryptDecode(TcNode& dst) const
{
  validateInitWeights();
  const BatchNormNode& bn = *node;
  TTEncoder enc(he, NONE);
  // The factor is a weight only when no per-feature scale carries it.
  std::vector<double> mult;
  // With forward propagation the data stays unmultiplied and is read at a per-feature scale of 1 /
  // factor, so a stored 0.25 gives back the factor 4. With backward propagation the incoming
  // per-feature scale is the factor itself.
  if (bn.perFeatureScalesPropagation == NO_PROPAGATION)
    mult = enc.decodeAnyDouble(*weights.at(0)).getFlattened(false);
  else if (bn.perFeatureScalesPropagation == FORWARD_PROPAGATION)
    mult = MathUtils::getInverse(bn.outputPerFeatureScaleFactors);
  else
    mult = bn.inputPerFeatureScaleFactors;
  std::vector<double> add = enc.decodeAnyDouble(*weights.at(1)).getFlattened(false);
  // The layer keeps only the product factor and the addend of each feature: mean 0 and variance 1 give them
  // back exactly.
  std::vector<double> means(numFeatures, 0), vars(numFeatures, 1), scales(numFeatures), biases(numFeatures);
  for (int i = 0; i < numFeatures; ++i) {
    // With variance 1 the node divides the scale by sqrt(1 + epsilon), so that root is multiplied
    // in here. For epsilon 0.21 and factor 2 the scale becomes 2.2, and 2.2 / 1.1 is 2 again.
    scales[i] = mult.at(i) * std::sqrt(1 + bn.epsilon);
    // Reverses calcValsToAdd for mean 0: an addend of 12 at input scale 4 and forward per-feature
    // scale 1.5 gives the bias 12 / 4 / 1.5 = 2.
    biases[i] = add.at(i) / bn.inputScaleFactors.at(0);
    if (bn.perFeatureScalesPropagation == FORWARD_PROPAGATION)
      biases[i] /= bn.outputPerFeatureScaleFactors.at(i);
  }
  auto write = [&](const char* name, const std::vector<double>& vals) {
    int index = dst.getWeightIndexByName(name);
    DoubleTensor t(dst.getPlainWeightShapes().at(index));
    // The destination keeps its own weight shape; values are written in flat order, which needs
    // exactly one element per feature.
    always_assert(t.size() == numFeatures);
    for (int i = 0; i < numFeatures; ++i)
      t.data()[i] = vals[i];
    dst.setPlainWeight(index, t);
  };
  write("means", means);
  write("vars", vars);
  write("scales", scales);
  write("biases", biases);
}

void BatchNormLayer::initValsToMult(const std::vector<double>& vals)
{
  validateInitWeights();
  always_assert(getTcNode().perFeatureScalesPropagation == NO_PROPAGATION);
  weights.at(0) = buildWeightFromVals(vals, getAdjustedWeightCi(expectedInputsChainIndexes.at(0), true), 0);
}

void BatchNormLayer::updateValsToAdd(const TcNode& n)
{
  const BatchNormNode& bn = dynamic_cast<const BatchNormNode&>(n);
  std::vector<double> add = calcValsToAdd(bn);
  // Forward rescales after multiplying, so the addend meets data one chain index lower: a
  // multiplier at 8 needs an addend at 7. Without a multiplication the data is still at the
  // input's index.
  int ci = bn.perFeatureScalesPropagation == NO_PROPAGATION
               ? getAdjustedWeightCi(expectedInputsChainIndexes.at(0), true) - 1
               : expectedInputsChainIndexes.at(0);
  weights.at(1) = buildWeightFromVals(add, ci, 1);
}

std::vector<double> BatchNormLayer::calcValsToAdd(const BatchNormNode& bn) const
{
  auto flat = [&](const char* name) { return bn.getPlainWeights().at(bn.getWeightIndexByName(name)).getFlattened(false); };
  std::vector<double> means = flat("means"), vars = flat("vars"), scales = flat("scales"), biases = flat("biases");
  double sIn = bn.inputScaleFactors.at(0);
  std::vector<double> add(numFeatures);
  for (int i = 0; i < numFeatures; ++i) {
    // The constant part of scale * (x - mean) / sqrt(var + epsilon) + bias, brought to the input's
    // scale. With bias 1, mean 2, scale 3, var + epsilon 4 and input scale 10 it is (1 - 2 * 3 /
    // 2) * 10 = -20.
    add[i] = (biases.at(i) - means.at(i) * scales.at(i) / std::sqrt(vars.at(i) + bn.epsilon)) * sIn;
    // Forward-propagated data is read at an extra per-feature scale, so the addend must carry it
    // as well: -20 at scale 0.5 becomes -10.
    if (bn.perFeatureScalesPropagation == FORWARD_PROPAGATION)
      add[i] *= bn.outputPerFeatureScaleFactors.at(i);
  }
  return add;
}

std::shared_ptr<TileTensor> BatchNormLayer::buildWeightFromVals(const std::vector<double>& vals, int chainIndex,
                                                                int weightIndex) const
{
  validateInit();
  TTShape layout = weightLayout();
  int featDim = inputLayouts.at(0).origToPackedDim(node->axis);
  // Size 1 on the other dimensions leaves it to the layout's duplication to spread each value over
  // them.
  std::vector<int> sizes(layout.getNumDims(), 1);
  sizes[featDim] = numFeatures;
  DoubleTensor t(sizes);
  for (int i = 0; i < numFeatures; ++i)
    t.data()[i] = vals.at(i);
  return buildWeight(layout, t, chainIndex, weightIndex);
}

TTShape BatchNormLayer::weightLayout() const
{
  int featDim = inputLayouts.at(0).origToPackedDim(node->axis);
  TTShape layout = expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved();
  std::vector<int> others;
  for (int d = 0; d < layout.getNumDims(); ++d)
    if (d != featDim)
      others.push_back(d);
  // Duplicating over the other dimensions puts a feature's single value beside all of that
  // feature's elements in the tile.
  layout = layout.getWithDuplicatedDims(others);
  layout.getDim(featDim).setOriginalSize(numFeatures);
  return layout;
}

void BatchNormLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("BatchNormLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
  if (node->perFeatureScalesPropagation == NO_PROPAGATION) {
    const std::shared_ptr<TileTensor>& m = weights.at(0);
    wakeupWeights(m);
    // The raw product is neither relinearized nor rescaled, so both steps follow here; the
    // addend's chain index counts on the rescale having happened.
    m->multiplyToRaw(output);
    sleepWeights(m);
    output.relinearize();
    output.rescale();
  }
  const std::shared_ptr<TileTensor>& a = weights.at(1);
  wakeupWeights(a);
  a->addTo(output);
  sleepWeights(a);
}

} // namespace ulvarix
