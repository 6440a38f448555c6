#include "ai/nn/layers/he/BatchNormLayer.h"

#include <cmath>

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
  HeLayer::load(in);
  numFeatures = BinIoUtils::readDimInt(in);
}

void BatchNormLayer::init(const TcNode& n)
{
  initCommonInfo(n, true);
  numFeatures = node->inputShapes.at(0).getDimSize(node->axis);
  validateInputShapesInInit();
  loadWeightsFromPlain(n);
}

TensorDimensionMapping BatchNormLayer::calculateOutputLayout(const TcNode&) const { return inputLayouts.at(0); }

void BatchNormLayer::loadWeightsFromPlain(const TcNode& n)
{
  validateInit();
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
    scales[i] = mult.at(i) * std::sqrt(1 + bn.epsilon);
    biases[i] = add.at(i) / bn.inputScaleFactors.at(0);
    if (bn.perFeatureScalesPropagation == FORWARD_PROPAGATION)
      biases[i] /= bn.outputPerFeatureScaleFactors.at(i);
  }
  auto write = [&](const char* name, const std::vector<double>& vals) {
    int index = dst.getWeightIndexByName(name);
    DoubleTensor t(dst.getPlainWeightShapes().at(index));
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
  auto flat = [&](const char* name) { return bn.getPlainWeights().at(bn.getWeightIndexByName(name)).getFlattened(false); };
  std::vector<double> means = flat("means"), vars = flat("vars"), scales = flat("scales"), biases = flat("biases");
  double sIn = bn.inputScaleFactors.at(0);
  std::vector<double> add(numFeatures);
  for (int i = 0; i < numFeatures; ++i) {
    add[i] = (biases.at(i) - means.at(i) * scales.at(i) / std::sqrt(vars.at(i) + bn.epsilon)) * sIn;
    if (bn.perFeatureScalesPropagation == FORWARD_PROPAGATION)
      add[i] *= bn.outputPerFeatureScaleFactors.at(i);
  }
  int ci = bn.perFeatureScalesPropagation == NO_PROPAGATION
               ? getAdjustedWeightCi(expectedInputsChainIndexes.at(0), true) - 1
               : expectedInputsChainIndexes.at(0);
  weights.at(1) = buildWeightFromVals(add, ci, 1);
}

std::shared_ptr<TileTensor> BatchNormLayer::buildWeightFromVals(const std::vector<double>& vals, int chainIndex,
                                                                int weightIndex) const
{
  validateInit();
  int featDim = inputLayouts.at(0).origToPackedDim(node->axis);
  TTShape layout = expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved();
  std::vector<int> others;
  for (int d = 0; d < layout.getNumDims(); ++d)
    if (d != featDim)
      others.push_back(d);
  layout = layout.getWithDuplicatedDims(others);
  layout.getDim(featDim).setOriginalSize(numFeatures);
  std::vector<int> sizes(layout.getNumDims(), 1);
  sizes[featDim] = numFeatures;
  DoubleTensor t(sizes);
  for (int i = 0; i < numFeatures; ++i)
    t.data()[i] = vals.at(i);
  return buildWeight(layout, t, chainIndex, weightIndex);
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
