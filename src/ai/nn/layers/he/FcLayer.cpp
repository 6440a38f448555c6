/*
 * Computes a dense layer on packed tile tensors, as an element-wise multiplication of the input by
 * a weight matrix, a sum over the packed feature dimension, and an optional bias. Everything hangs
 * on the layout info that deduceInfo derives from the input layout: init stores it, the weights
 * are permuted and duplicated by it, and forward duplicates and sums along its dimensions. The
 * plain weights carry a scale that turns the input's scale into the output's. Backward accumulates
 * weight and bias gradients at the weights' own scales and appends the gradient for the input.
 */
#include "ai/nn/layers/he/FcLayer.h"

#include "ai/ModelMode.h"
#include "ai/nn/BinaryBroadcastingUtils.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"

namespace ulvarix {

FcLayer::FcLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {"weights", "bias"})
{
  type = FULLY_CONNECTED_NODE;
}

std::shared_ptr<HeLayer> FcLayer::shallowClone() const { return std::make_shared<FcLayer>(*this); }

void FcLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  info.save(out);
  BinIoUtils::writeDimInt(out, inputSize);
  BinIoUtils::writeDimInt(out, outputSize);
}

void FcLayer::load(std::istream& in)
{
  // Reads in the order save writes. The base class restores the weight tensors first, and whether
  // the bias slot is filled then tells the metadata step if there is a bias.
  HeLayer::load(in);
  info.load(in);
  inputSize = BinIoUtils::readDimInt(in);
  outputSize = BinIoUtils::readDimInt(in);
  // The layouts and scales are not saved: they follow from the node and the restored layout info.
  if (weights.at(0))
    setWeightMetadata(weights.at(1) != nullptr);
}

bool FcLayer::isTransformer() const { return getMode() == ModelMode::TRANSFORMER_MODE; }

void FcLayer::init(const TcNode& node)
{
  // The order matters: this call fills the input layouts that deduceInfo needs, and the shape
  // validation completes a first layer's expected shapes before the weights are built on their
  // tile sizes.
  initCommonInfo(node, true);
  info = deduceInfo(inputLayouts);
  inputSize = node.inputShapes.at(0).getHeight();
  outputSize = node.outputShape.getHeight();
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping FcLayer::calculateOutputLayout(const TcNode&) const
{
  // Deduces afresh instead of reading the stored info, because init sets that field only after the
  // common initialization has asked for the output layout.
  return deduceInfo(inputLayouts).outputMapping;
}

BinaryOpInfo FcLayer::deduceInfo(const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  const TensorDimensionMapping& inputLayout = inputLayouts.at(0);
  always_assert(inputLayout.getOrder() >= 3);
  always_assert(inputLayout.getOrigOrder() == 2);
  BinaryOpInfo res;
  // The general transformer layout has its features on packed dimension 2. Forward merges that
  // dimension into 0 before multiplying, which is why the sum runs over 0 and the units go on 1.
  if (isTransformer() && inputLayout.getIsGeneral()) {
    TensorDimensionMapping expected = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {2}}, 3);
    always_assert(inputLayout == expected);
    res.dimsToDupInStable = {1};
    res.opDim = 0;
    res.permToApplyOnOther = {0, 1, 2};
    res.dimsToDupInOther = {2};
    res.outputMapping = TensorDimensionMapping::createOriginalToPackedGeneral({{1}}, 3);
    return res;
  }
  // Features on packed dimension 0 put the units on 1, and features anywhere else put them on 0.
  // With order 3, features on 0 and batch on 2, the sum runs over 0, the weight is duplicated over
  // 2, and the output has units on 1 and batch still on 2.
  int f = inputLayout.origToPackedDim(1);
  int g = f == 0 ? 1 : 0;
  int order = inputLayout.getOrder();
  // The units go on a packed dim the input leaves free. A reshape of tokens can leave the batch on the usual
  // one: the units then take another.
  if (inputLayout.packedToOrigDim(g).has_value()) {
    // Scanning downwards and overwriting leaves the lowest free dimension in g. With features on 0
    // and batch on 1 in an order 3 layout, g becomes 2; if nothing is free, g stays occupied and
    // the check below throws.
    for (int d = order - 1; d >= 0; --d)
      if (d != f && !inputLayout.packedToOrigDim(d).has_value())
        g = d;
    if (inputLayout.packedToOrigDim(g).has_value())
      throw std::runtime_error("The dense layer's input layout " + inputLayout.toString(VERBOSITY_REGULAR) +
                               " leaves no packed dimension free for its units");
  }
  res.dimsToDupInStable = {g};
  res.permToApplyOnOther.assign(order, -1);
  res.permToApplyOnOther[f] = 0;
  res.permToApplyOnOther[g] = 1;
  MathUtils::fillPerm(res.permToApplyOnOther);
  for (int d = 0; d < order; ++d)
    if (d != f && d != g)
      res.dimsToDupInOther.push_back(d);
  res.opDim = f;
  std::vector<std::optional<int>> mapping = inputLayout.getPackedToOrigMapping();
  mapping.at(f) = std::nullopt;
  mapping.at(g) = 1;
  res.outputMapping = TensorDimensionMapping(mapping);
  return res;
}

int FcLayer::getDimDuplicated() const
{
  always_assert(info.dimsToDupInStable.size() == 1);
  return info.dimsToDupInStable[0];
}

// Unknown values in the unused slots along the units' dimension would be mixed into the copies
// made there, so they must be zeroed first. A single output unit needs no copies, hence no
// clearing.
bool FcLayer::requiresClear() const
{
  return expectedInputsShapes.at(0).getDim(getDimDuplicated()).getAreUnusedSlotsUnknown() && outputSize > 1;
}

bool FcLayer::requiresDuplicate() const
{
  return !expectedInputsShapes.at(0).getDim(getDimDuplicated()).isFullyDuplicated() && outputSize > 1;
}

// Walks back through flatten and polynomial nodes, as neither changes the order of the features,
// and stops at the first other node. Only a 2D convolution found there calls for reordering.
const ConvolutionNode* FcLayer::getImageToColConvolutionToReorder(const TcNode& node) const
{
  if (getMode() != NeuralNetModes::convImageToCol() || getNeuralNetContext().getConfig().getChannelsLast())
    return nullptr;
  const TcNode* prev = node.inputNodes.empty() ? nullptr : node.inputNodes[0];
  while (prev && (prev->getType() == NODE_FLATTEN || prev->getType() == NODE_POLYNOMIAL))
    prev = prev->inputNodes.empty() ? nullptr : prev->inputNodes[0];
  if (!prev || prev->getType() != CONV_2D_NODE)
    return nullptr;
  return dynamic_cast<const ConvolutionNode*>(prev);
}

// Permutes the weight's rows between the (filter, row, column) and (row, column, filter)
// numberings. For 2 rows, 3 columns and 4 filters, filter 1 at row 1, column 2 is row (1*2+1)*3+2
// = 11 in the first and (1*3+2)*4+1 = 21 in the second.
void FcLayer::reorderRows(DoubleTensor& w, const ConvolutionNode& conv, bool toChannelsLast)
{
  int rows = conv.outputShape.getHeight();
  int cols = conv.outputShape.getWidth();
  int filters = conv.numFilters;
  int units = w.getShape().at(1);
  always_assert(rows * cols * filters == w.getShape().at(0));
  DoubleTensor res(w.getShape());
  for (int f = 0; f < filters; ++f)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        for (int u = 0; u < units; ++u)
          if (toChannelsLast)
            res.at((r * cols + c) * filters + f, u) = w.at((f * rows + r) * cols + c, u);
          else
            res.at((f * rows + r) * cols + c, u) = w.at((r * cols + c) * filters + f, u);
  w = res;
}

void FcLayer::loadWeightsFromPlain(const TcNode& node)
{
  const FcNode& fc = dynamic_cast<const FcNode&>(node);
  double sIn = fc.inputScaleFactors.at(0);
  double sOut = fc.outputMetadata.scale;
  DoubleTensor w;
  std::optional<DoubleTensor> bias;
  if (!he.getTraits().getIsDebugEmpty()) {
    w = fc.getPlainWeights().at(0);
    w.assertShapeEquals({inputSize, outputSize});
    // The input holds x*sIn, so a weight scaled by sOut/sIn gives a product at sOut. With sIn 2
    // and sOut 10, x = 3 is held as 6 and w = 4 as 20, and 120 is 12 at scale 10. The bias is
    // added to that product and so takes sOut directly.
    w.multiplyScalar(sOut / sIn);
    // The image-to-column convolution delivers its features as (row, column, filter), while a
    // channels-first model's weights expect (filter, row, column).
    if (const ConvolutionNode* conv = getImageToColConvolutionToReorder(node))
      reorderRows(w, *conv, true);
    BinaryBroadcastingUtils::applyPermOnOther(w, info.permToApplyOnOther);
    if (fc.hasBias) {
      DoubleTensor b = fc.getPlainWeights().at(1);
      b.assertShapeEquals({outputSize});
      // A leading dimension of size 1 stands in for the input features, so the bias can go through
      // the same permutation as the weight matrix.
      b.addDim(0, 1);
      b.multiplyScalar(sOut);
      BinaryBroadcastingUtils::applyPermOnOther(b, info.permToApplyOnOther);
      bias = b;
    }
  } else if (fc.hasBias) {
    // An empty tensor only signals that a bias exists; initWeights replaces it with one of the
    // right shape.
    bias = DoubleTensor();
  }
  initWeights(w, bias);
}

void FcLayer::initWeights(DoubleTensor& weightVals, std::optional<DoubleTensor>& biasVals)
{
  UlvarixTimer timer("FcLayer::initWeights");
  markInitWeights();
  TTShape weightLayout =
      expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(info.dimsToDupInOther);
  TTShape biasLayout = weightLayout.getWithDuplicatedDims({info.opDim});
  // Clearing the input uses up a chain index before the multiplication, and the multiplication
  // uses another before the bias is added. An input at 8 that needs clearing thus meets its weight
  // at 7 and its bias at 6, if no bootstrapping adjustment applies.
  int k = requiresClear() ? 1 : 0;
  int c = getAdjustedWeightCi(expectedInputsChainIndexes.at(0) - k, true);
  if (he.getTraits().getIsDebugEmpty()) {
    weightVals = DoubleTensor({inputSize, outputSize});
    BinaryBroadcastingUtils::applyPermOnOther(weightVals, info.permToApplyOnOther);
    if (biasVals.has_value()) {
      biasVals = DoubleTensor({1, outputSize});
      BinaryBroadcastingUtils::applyPermOnOther(*biasVals, info.permToApplyOnOther);
    }
  }
  weights.at(0) = buildWeight(weightLayout, weightVals, c, 0);
  if (biasVals.has_value())
    weights.at(1) = buildWeight(biasLayout, *biasVals, c - 1, 1);
  // The transformer branch of the metadata step describes two weights unconditionally, so a
  // missing bias has to be caught here.
  if (isTransformer())
    always_assert(biasVals.has_value());
  setWeightMetadata(biasVals.has_value());
}

void FcLayer::setWeightMetadata(bool hasBias)
{
  const TcNode& node = getTcNode();
  double sIn = node.inputScaleFactors.at(0);
  double sOut = node.outputMetadata.scale;
  weightScales = {sOut / sIn};
  if (hasBias)
    weightScales.push_back(sOut);
  weightLayouts.clear();
  if (isTransformer()) {
    weightLayouts.push_back(TensorDimensionMapping::createFromPerm({0, 1}));
    weightLayouts.push_back(TensorDimensionMapping::createFromPerm({-1, 0}));
    return;
  }
  // The weight's rows lie along the summed dimension and its columns along the output units; the bias
  // holds the units alone. Without a bias only the weight is described.
  int order = expectedInputsShapes.at(0).getNumDims();
  std::vector<std::optional<int>> weightMapping(order), biasMapping(order);
  int g = getDimDuplicated();
  weightMapping.at(info.opDim) = 0;
  weightMapping.at(g) = 1;
  biasMapping.at(g) = 0;
  weightLayouts.push_back(TensorDimensionMapping(weightMapping));
  if (hasBias)
    weightLayouts.push_back(TensorDimensionMapping(biasMapping));
}

void FcLayer::decryptDecode(TcNode& dst) const
{
  HeLayer::decryptDecode(dst);
  // Give the weights back in the model's own row order.
  if (const ConvolutionNode* conv = getImageToColConvolutionToReorder(getTcNode())) {
    DoubleTensor w = dst.getPlainWeights().at(0);
    reorderRows(w, *conv, false);
    dst.setPlainWeight(0, w);
  }
}

void FcLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("FcLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
  if (isTransformer() && inputLayouts.at(0).getIsGeneral()) {
    TTRemapOps::specialMergeDimensions(output, 2, 0);
    output.clearUnknowns();
  }
  // Clearing has to come before duplication, which would otherwise spread unknown values over the
  // copies.
  if (requiresClear())
    output.clearUnknowns();
  if (requiresDuplicate())
    output.duplicateOverDim(getDimDuplicated());
  const std::shared_ptr<TileTensor>& w = weights.at(0);
  wakeupWeights(w);
  w->multiplyAndSumTo(output, info.opDim);
  sleepWeights(w);
  const std::shared_ptr<TileTensor>& b = weights.at(1);
  if (b) {
    wakeupWeights(b);
    b->addTo(output);
    sleepWeights(b);
  }
}

// Handles weights whose original size is 1 in each dimension but the summed one, so a single
// output unit; the assertion rejects others. Packed dimension 2 is the one gradients are summed
// over, then duplicated along again to fit the weight's layout.
void FcLayer::backward(const CTileTensor& outputGradient, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                       std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("FcLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 1);
  const TileTensor& w = *weights.at(0);
  std::vector<int> sizes = w.getShape().getOriginalSizes();
  for (int dim = 0; dim < static_cast<int>(sizes.size()); ++dim)
    if (dim != info.opDim)
      always_assert_msg(sizes.at(dim) == 1, "weights->getShape().getOriginalSizes().at(dim) == 1");
  const TcNode& node = getTcNode();
  double w0 = weightScales.at(0);
  double sIn = node.inputScaleFactors.at(0);
  double sOut = node.outputMetadata.scale;

  CTileTensor wGrad = *inputs[0];
  wGrad.multiplyAndSum(outputGradient, 2);
  wGrad.clearUnknowns();
  wGrad.duplicateOverDim(2);
  // Input times output gradient is at scale sIn*sOut, and the gradient must be at the weight's
  // scale to be added to it later. With sIn 2, sOut 10 and w0 5, the factor is 5/20 = 0.25, taking
  // scale 20 to 5.
  wGrad.multiplyScalar(w0 / (sOut * sIn));
  updateGradient(0, wGrad);

  if (weights.at(1)) {
    // The bias is held at the output's scale, as is the output gradient, so no rescaling is
    // needed.
    CTileTensor bGrad = outputGradient;
    bGrad.sumOverDim(2);
    bGrad.clearUnknowns();
    bGrad.duplicateOverDim(2);
    updateGradient(1, bGrad);
  }

  auto inGrad = std::make_shared<CTileTensor>(outputGradient);
  w.multiplyTo(*inGrad);
  // Output gradient times weight is at scale sOut*w0; this brings it to the input's scale, by 2/50
  // for the numbers above.
  inGrad->multiplyScalar(sIn / (sOut * w0));
  inputGradients.push_back(inGrad);
}

} // namespace ulvarix
