/*
 * Applies a dense layer to an encrypted image without flattening it first. The weights are tiled
 * like the image, with the output units along a spare packed dim, so one elementwise product
 * followed by sums over x, y and c gives the dot product of each unit. init() checks the input
 * shape and fills the dim and size members before it loads the weights, because the permutations
 * and weight shapes depend on them. decryptDecode() walks the loading steps backwards, so a change
 * to scaling or dim order has to be made on both sides.
 */
#include "ai/nn/layers/he/InterleavedFcLayer.h"

#include <algorithm>
#include <stdexcept>

#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"

namespace ulvarix {

InterleavedFcLayer::InterleavedFcLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {"Weights", "Bias"})
{
  type = FULLY_CONNECTED_NODE;
}

std::shared_ptr<HeLayer> InterleavedFcLayer::shallowClone() const
{
  return std::make_shared<InterleavedFcLayer>(*this);
}

// The dim of the output units is missing from the list because resDim() derives it again from the
// input layout and shape. load() has to read these fields in the same order.
void InterleavedFcLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  for (int v : {inputSize, outputSize, xDim, yDim, cDim, batchDim, xSize, ySize, cSize})
    BinIoUtils::writeDimInt(out, v);
}

void InterleavedFcLayer::load(std::istream& in)
{
  HeLayer::load(in);
  for (int32_t* v : {&inputSize, &outputSize, &xDim, &yDim, &cDim, &batchDim, &xSize, &ySize, &cSize})
    *v = BinIoUtils::readDimInt(in);
}

// Output units go along a packed dim that holds no image axis, and of those the one with the
// largest tile is taken.
int InterleavedFcLayer::resDim() const
{
  return inputLayouts.at(0).getUnmappedPackedDimWithLargestTile(expectedInputsShapes.at(0));
}

bool InterleavedFcLayer::channelsLast() const { return getNeuralNetContext().getTensorCircuit().getChannelsLast(); }

bool InterleavedFcLayer::performFlatten() const { return dynamic_cast<const FcNode&>(getTcNode()).performFlatten; }

void InterleavedFcLayer::init(const TcNode& node)
{
  if (node.isFirstNode())
    throw std::invalid_argument("Interleaved Fully-Connected layer cannot be a first layer of an NN");
  initCommonInfo(node, true);
  // Has to be set before the validation below, which compares X*Y*C with it.
  inputSize = node.inputShapes.at(0).getHeight();
  outputSize = node.outputShape.getHeight();
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

// Besides checking the shape, this fills the dim and size members that most other methods read, so
// it has to run before the weights are loaded.
void InterleavedFcLayer::validateInputShapesInInit()
{
  validateInit();
  const TTShape& inputShape = expectedInputsShapes.at(0);
  always_assert(!inputShape.isIncomplete());
  always_assert(inputLayouts.at(0).getOrder() == inputShape.getNumDims());
  always_assert(inputLayouts.at(0).getOrigOrder() == 4);
  const TensorDimensionMapping& m = inputLayouts.at(0);
  bool last = channelsLast();
  // The plain image dims are batch, x, y, c when channels come last and batch, c, x, y otherwise.
  batchDim = m.origToPackedDim(0);
  xDim = m.origToPackedDim(last ? 1 : 2);
  yDim = m.origToPackedDim(last ? 2 : 3);
  cDim = m.origToPackedDim(last ? 3 : 1);
  xSize = inputShape.getDim(xDim).getOriginalSize();
  ySize = inputShape.getDim(yDim).getOriginalSize();
  cSize = inputShape.getDim(cDim).getOriginalSize();
  int product = xSize * ySize * cSize;
  if (product != inputSize)
    inputShape.reportError("Interleaved FC input shape original sizes X*Y*C should equal " +
                           std::to_string(inputSize) + " but equal " + std::to_string(product));
  const NnDataShape& plain = inputShapes.at(0);
  const TTDim& batch = inputShape.getDim(batchDim);
  // A batch size that the model leaves open may take any value but not be duplicated twice or
  // more; one fixed by the model has to match exactly.
  if (!plain.getModelSpecifiedFixedBatchSize()) {
    if (batch.getNumDuplicated() >= 2)
      inputShape.reportError("Interleaved FC input shape should have no duplicated values", batchDim);
  } else if (batch.getOriginalSize() != plain.getDimSize(0)) {
    inputShape.reportError("Interleaved FC input shape should have batch size of " +
                               std::to_string(plain.getDimSize(0)),
                           batchDim);
  }
}

int InterleavedFcLayer::getDimDuplicated() const
{
  validateInit();
  return resDim();
}

std::vector<int> InterleavedFcLayer::getSummedDims() const
{
  validateInit();
  return {xDim, yDim, cDim};
}

// Clearing prepares the duplication over resDim(), which a single output unit doesn't need.
// initWeights() asks the same question to choose the chain index, so the answer has to match what
// forward() does.
bool InterleavedFcLayer::requiresClear() const
{
  validateInit();
  return expectedInputsShapes.at(0).getDim(resDim()).getAreUnusedSlotsUnknown() && outputSize > 1;
}

bool InterleavedFcLayer::requiresDuplicate() const
{
  validateInit();
  return !expectedInputsShapes.at(0).getDim(resDim()).isFullyDuplicated() && outputSize > 1;
}

std::vector<int> InterleavedFcLayer::getFlattenedDims() const
{
  validateInit();
  if (!performFlatten())
    return {};
  std::vector<int> res = {xDim, yDim, cDim};
  std::sort(res.begin(), res.end());
  // Flattening merges one contiguous range, so the three image dims have to be neighbours, in
  // whatever order, starting at packed dim 0 or 1.
  always_assert((res == std::vector<int>{0, 1, 2}) || (res == std::vector<int>{1, 2, 3}));
  return res;
}

// Weights follow the tiling of the image except along the batch dim, where size 1 with full
// duplication lets the same weights serve each sample. The bias has one value for each unit and is
// therefore duplicated along x, y and c as well. With 10 units, both shapes have original size 10
// along resDim().
std::pair<TTShape, TTShape> InterleavedFcLayer::buildWeightsAndBiasShapes() const
{
  validateInit();
  TTShape w = expectedInputsShapes.at(0);
  w.clearUnknowns();
  // The duplication is cleared before the size changes: a dim may not hold both.
  int r = resDim();
  w.getDim(r).setNumDuplicated(1);
  w.getDim(r).setOriginalSize(outputSize);
  auto fullyDuplicateOne = [](TTDim& dim) {
    dim.setNumDuplicated(1);
    dim.setOriginalSize(1);
    dim.duplicate();
  };
  fullyDuplicateOne(w.getDim(batchDim));
  TTShape b = w;
  for (int d : {xDim, yDim, cDim})
    fullyDuplicateOne(b.getDim(d));
  return {w, b};
}

void InterleavedFcLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const FcNode& fc = dynamic_cast<const FcNode&>(node);
  DoubleTensor w;
  std::optional<DoubleTensor> bias;
  // No weight values are read in this case. The empty bias tensor just signals that there is a
  // bias, and initWeights() replaces the tensors with ones of the right size.
  if (he.getTraits().getIsDebugEmpty()) {
    if (fc.hasBias)
      bias = DoubleTensor();
    initWeights(w, bias);
    return;
  }
  const TcNode& spec = getTcNode();
  int order = inputLayouts.at(0).getOrder();
  w = fc.getPlainWeights().at(fc.getWeightIndexByName("weights"));
  w.assertShapeEquals({inputSize, outputSize});
  // Inputs arrive multiplied by the input scale and results must leave with the output scale, so
  // the weights take the ratio: input scale 4 and output scale 2 give a factor of 0.5.
  w.multiplyScalar(spec.outputMetadata.scale / spec.inputScaleFactors.at(0));
  if (channelsLast())
    w.reshape({cSize, ySize, xSize, outputSize}, false, true);
  else
    w.reshape({ySize, xSize, cSize, outputSize}, false, true);
  w.changeOrder(order);
  w.reorderDims(weightsPerm());
  // cDim is a packed dim, so this has to follow the reorder. A channel that arrives scaled by 4
  // gets weights divided by 4.
  if (!spec.inputPerFeatureScaleFactors.empty())
    w.multiplyScalarsDimWise(cDim, MathUtils::getInverse(spec.inputPerFeatureScaleFactors));
  always_assert_msg(spec.outputPerFeatureScaleFactors.empty(), "getTcNode().getOutputPerFeatureScaleFactors().empty()");
  if (fc.hasBias) {
    DoubleTensor b = fc.getPlainWeights().at(fc.getWeightIndexByName("bias"));
    b.assertShapeEquals({outputSize});
    // The bias never meets the input, so it takes the output scale alone.
    b.multiplyScalar(spec.outputMetadata.scale);
    b.changeOrder(order);
    b.reorderDims(biasPerm());
    bias = b;
  }
  initWeights(w, bias);
}

std::vector<int> InterleavedFcLayer::weightsPerm() const
{
  // The plain rows re-laid as [C, Y, X, units] (channels last) or [Y, X, C, units] (channels first).
  bool last = channelsLast();
  std::vector<int> perm(inputLayouts.at(0).getOrder(), -1);
  // With channels last and packed order x, y, c, units, batch, the entries set here are 2, 1, 0,
  // 3, and fillPerm completes the batch entry with the one dim left, 4.
  perm.at(xDim) = last ? 2 : 1;
  perm.at(yDim) = last ? 1 : 0;
  perm.at(cDim) = last ? 0 : 2;
  perm.at(resDim()) = 3;
  MathUtils::fillPerm(perm);
  return perm;
}

// Every dim but the one for units has size 1 in the bias, so it makes no difference in which order
// fillPerm places the others.
std::vector<int> InterleavedFcLayer::biasPerm() const
{
  std::vector<int> perm(inputLayouts.at(0).getOrder(), -1);
  perm.at(resDim()) = 0;
  MathUtils::fillPerm(perm);
  return perm;
}

namespace {

// Undoes a reorderDims by perm (new dim i = old dim perm[i]).
void reorderBack(DoubleTensor& t, const std::vector<int>& perm)
{
  std::vector<int> inverse(perm.size());
  // For perm {2, 0, 1} the inverse is {1, 2, 0}.
  for (size_t i = 0; i < perm.size(); ++i)
    inverse.at(perm[i]) = static_cast<int>(i);
  t.reorderDims(inverse);
}

} // namespace

void InterleavedFcLayer::decryptDecode(TcNode& dst) const
{
  validateInitWeights();
  const TcNode& spec = getTcNode();
  DoubleTensor w = TTEncoder(he, NONE).decodeAnyDouble(*weights.at(0));
  // Comes before the dims are put back, because cDim refers to the packed order.
  if (!spec.inputPerFeatureScaleFactors.empty())
    w.multiplyScalarsDimWise(cDim, spec.inputPerFeatureScaleFactors);
  reorderBack(w, weightsPerm());
  w.reshape({inputSize, outputSize}, false, true);
  w.multiplyScalar(spec.inputScaleFactors.at(0) / spec.outputMetadata.scale);
  int index = dst.getWeightIndexByName("weights");
  dst.setPlainWeightShape(index, w.getShape());
  dst.setPlainWeight(index, w);
  // A null second entry means the layer has no bias.
  if (!weights.at(1))
    return;
  DoubleTensor b = TTEncoder(he, NONE).decodeAnyDouble(*weights.at(1));
  reorderBack(b, biasPerm());
  b.reshape({outputSize}, false, true);
  b.multiplyScalar(1 / spec.outputMetadata.scale);
  index = dst.getWeightIndexByName("bias");
  dst.setPlainWeightShape(index, b.getShape());
  dst.setPlainWeight(index, b);
}

void InterleavedFcLayer::initWeights(DoubleTensor& w, std::optional<DoubleTensor>& bias)
{
  UlvarixTimer timer("InterleavedFcLayer::initWeights");
  markInitWeights();
  auto [wShape, bShape] = buildWeightsAndBiasShapes();
  // Clearing the input in forward() uses up one chain index before the product, so the weights are
  // then planned one lower.
  int ci = getAdjustedWeightCi(expectedInputsChainIndexes.at(0) - (requiresClear() ? 1 : 0), true);
  if (he.getTraits().getIsDebugEmpty()) {
    int order = inputLayouts.at(0).getOrder();
    // Each dim outside x, y, c and the units gets size 1, the same extents that the loaded weights
    // would have.
    std::vector<int> ws(order, 1), bs(order, 1);
    ws.at(xDim) = xSize;
    ws.at(yDim) = ySize;
    ws.at(cDim) = cSize;
    ws.at(resDim()) = outputSize;
    bs.at(resDim()) = outputSize;
    w = DoubleTensor(ws);
    if (bias.has_value())
      bias = DoubleTensor(bs);
  }
  weights.at(0) = buildWeight(wShape, w, ci, 0);
  // forward() adds the bias after the rescale, hence one chain index below the weights.
  if (bias.has_value())
    weights.at(1) = buildWeight(bShape, *bias, ci - 1, 1);
}

void InterleavedFcLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                 CTileTensor& output) const
{
  UlvarixTimer timer("InterleavedFcLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // The input is shared and const, so all work happens on a copy.
  output = *inputs.at(0);
  // Clearing has to precede duplication, or unknown slot values would be mixed into the copies.
  if (requiresClear())
    output.clearUnknowns();
  if (requiresDuplicate())
    output.duplicateOverDim(resDim());
  const std::shared_ptr<TileTensor>& w = weights.at(0);
  wakeupWeights(w);
  // The product is left raw, and whole tiles are added up before relinearize() and rescale(), so
  // these costly steps run on fewer tiles. The sums inside tiles need rotations and therefore wait
  // until after relinearization.
  w->multiplyToRaw(output);
  sleepWeights(w);
  for (int d : {xDim, yDim, cDim})
    output.sumTilesOverDim(d);
  output.relinearize();
  output.rescale();
  for (int d : {xDim, yDim, cDim})
    output.sumInTilesOverDim(d);
  const std::shared_ptr<TileTensor>& b = weights.at(1);
  if (b) {
    wakeupWeights(b);
    b->addTo(output);
    sleepWeights(b);
  }
  if (performFlatten()) {
    std::vector<int> dims = getFlattenedDims();
    output.flatten(dims.front(), dims.back() + 1);
  }
}

TensorDimensionMapping InterleavedFcLayer::calculateOutputLayout(const TcNode& node) const
{
  validateInit();
  always_assert(inputLayouts.size() == 1);
  always_assert(inputLayouts.at(0).getOrigOrder() == 4);
  int r = resDim();
  std::vector<std::optional<int>> v;
  // The five packed dims shrink to three because x, y and c merge into one. With units at dim 3
  // the image fills dims 0 to 2 and the result is {none, 1, 0}; with units at dim 0 it is {1,
  // none, 0}.
  if (performFlatten()) {
    always_assert(inputLayouts.at(0).getOrder() == 5);
    always_assert_msg(r == 0 || r == 3, "resDim == 0 || resDim == 3");
    v.assign(3, std::nullopt);
    v.at(r == 0 ? 0 : 1) = 1;
    v.at(2) = 0;
  } else {
    v.assign(inputLayouts.at(0).getOrder(), std::nullopt);
    v.at(inputLayouts.at(0).origToPackedDim(0)) = 0;
    v.at(r) = 1;
  }
  TensorDimensionMapping res(v);
  always_assert(res.getOrigOrder() == node.outputShape.getOrder());
  return res;
}

} // namespace ulvarix
