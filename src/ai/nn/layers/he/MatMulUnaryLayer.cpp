/*
 * Multiplies an encrypted input by a constant matrix using one of three product methods. init
 * picks the method, deduces how the dims line up and encodes the weight; forward then reshapes the
 * input to match that encoding, multiplies and undoes the reshaping. The encoding and forward must
 * agree on duplicated dims, moved columns, complex packing and chain index, so a change on one
 * side needs its counterpart on the other. decryptDecode reverses the encoding to read the weight
 * back, and backward computes gradients for the weight and the input under the matrix-matrix
 * method.
 */
#include <iostream>

#include "ai/HeProfile.h"
#include "ai/ModelMode.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/MatMulLayers.h"
#include "ai/tc/nodes/MatMulNodes.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/MatrixEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"

namespace ulvarix {

namespace {

// n & (n - 1) clears the lowest set bit, so it is zero only when one bit was set: 16 & 15 = 0, but
// 12 & 11 = 8. The n > 0 test rules out zero and negatives.
bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

std::string shapeToString(const std::vector<int>& shape)
{
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i)
    s += (i > 0 ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

} // namespace

// The cast to a reference throws std::bad_cast if the node at this index is of another type, so a
// wrongly matched layer fails at construction.
MatMulUnaryLayer::MatMulUnaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {"Weights"}), matMulNode(&dynamic_cast<const MatMulUnaryNode&>(getTcNode()))
{
  type = NODE_MATMUL_UNARY;
}

std::shared_ptr<HeLayer> MatMulUnaryLayer::shallowClone() const { return std::make_shared<MatMulUnaryLayer>(*this); }

// load reads these fields back in the same order, so the two must change together.
void MatMulUnaryLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  info.save(out);
  BinIoUtils::writeInt32(out, matMulMethod);
}

void MatMulUnaryLayer::load(std::istream& in)
{
  HeLayer::load(in);
  info.load(in);
  int32_t m = BinIoUtils::readInt32(in);
  // Checked before the cast because the switches on the method have no default: an unknown value
  // would pass through forward with no multiplication at all.
  if (m < MULTIPLY_AND_SUM || m > DIAGONALIZED_MAT_MAT)
    throw std::runtime_error("MatMulUnaryLayer::load - unknown matrix product method " + std::to_string(m));
  matMulMethod = static_cast<MatMulMethod>(m);
  // The weight's layout and scale are not saved: rebuild them as the weight's encoding set them.
  const TcNode& node = getTcNode();
  weightScales = {node.outputMetadata.scale / node.inputScaleFactors.at(0)};
  // Must come last: it reads the method, the permutation in info and the weight itself, all
  // restored above.
  setWeightLayout();
}

void MatMulUnaryLayer::setWeightLayout()
{
  // A matrix-vector weight that is unset or has moved columns leaves the list empty, so callers
  // must not index it in those cases.
  weightLayouts.clear();
  const std::shared_ptr<TileTensor>& w = weights.at(0);
  switch (matMulMethod) {
  case MULTIPLY_AND_SUM: {
    // The weight was padded with trailing dims of size 1 up to the input's order, then permuted.
    int order = static_cast<int>(getTcNode().getPlainWeightShapes().at(0).size());
    // For a weight of order 2 and permutation {2, 0, 1}, packed dim 0 comes from the padding and
    // gets no original dim, while packed dims 1 and 2 map to 0 and 1.
    std::vector<std::optional<int>> packedToOriginal;
    for (int d : info.permToApplyOnOther)
      packedToOriginal.push_back(d < order ? std::optional<int>(d) : std::nullopt);
    weightLayouts = {TensorDimensionMapping(packedToOriginal)};
    break;
  }
  case DIAGONALIZED_MAT_MAT:
    // This method keeps the weight transposed: packed dim 0 holds the original columns and packed
    // dim 1 the original rows.
    weightLayouts = {TensorDimensionMapping(std::vector<std::optional<int>>{1, 0, std::nullopt})};
    break;
  case DIAGONALIZED_MAT_VEC:
    // Moved columns are read back by decryptDecode: no dim mapping describes them.
    if (w && !columnsMoved(*w))
      weightLayouts = {TensorDimensionMapping(std::vector<std::optional<int>>{0, 1, std::nullopt, std::nullopt})};
    break;
  }
}

// Decodes the weight, reverses the layout and then the scaling, and writes to dst only once the
// shape matches, so a failed check leaves dst as it was.
void MatMulUnaryLayer::decryptDecode(TcNode& dst) const
{
  const std::shared_ptr<TileTensor>& w = weights.at(0);
  if (!w) {
    HeLayer::decryptDecode(dst);
    return;
  }
  DoubleTensor t = TTEncoder(he, NONE).decodeAnyDouble(*w);
  bool matVec = matMulMethod == DIAGONALIZED_MAT_VEC;
  if (matVec && columnsMoved(*w)) {
    // Undo the move: [r, n / moved, 1, moved] back to [r, n].
    t.reorderDims({0, 3, 1, 2});
    // The shape is now [r, moved, n / moved, 1], and joining the middle dims restores the column
    // order. With n = 64 and 4 moved, [r, 4, 16, 1] becomes [r, 64].
    std::vector<int> shape = t.getShape();
    t.reshape({shape.at(0), shape.at(1) * shape.at(2)}, false, false);
  } else {
    weightLayouts.at(0).convertTensorFromPackedToOrig(t);
  }
  // A complex-packed matrix-vector weight was encoded at half its value.
  double packing = matVec && w->getShape().getComplexPackedDim() >= 0 ? 2 : 1;
  // With weight scale 4 and complex packing, a plain 3 was encoded as 3 * 4 * 0.5 = 6, and 6 * 2/4
  // gives 3 again.
  t.multiplyScalar(packing / weightScales.at(0));
  const std::vector<int>& expected = getTcNode().getPlainWeightShapes().at(0);
  if (t.getShape() != expected)
    throw std::runtime_error(getTypeAndNameAsString() + " cannot decrypt its weight: it reads back with shape " +
                             shapeToString(t.getShape()) + " while its node's weight has shape " +
                             shapeToString(expected));
  dst.setPlainWeightShape(0, t.getShape());
  dst.setPlainWeight(0, t);
}

bool MatMulUnaryLayer::columnsMoved(const TileTensor& weight)
{
  // The encoded shape is itself the record of the move: moveColumnsIfPossible insists on moving
  // more than one column, and without a move dim 3 has original size 1.
  const TTShape& s = weight.getShape();
  return s.getNumDims() > 3 && s.getDim(3).getOriginalSize() > 1;
}

bool MatMulUnaryLayer::isTransformer() const { return getMode() == ModelMode::TRANSFORMER_MODE; }

// The method has to be chosen before deduceInfo, which depends on it, and info has to be ready
// before the weight is encoded. Outside transformer mode the default MULTIPLY_AND_SUM stays.
void MatMulUnaryLayer::init(const TcNode& node)
{
  if (isTransformer()) {
    // Training is decided by the run's profile: the network configuration here carries no such flag.
    const NeuralNetContext& ctx = getNeuralNetContext();
    bool fitMode = ctx.hasProfile() && ctx.getProfile().fitMode;
    // Training needs the matrix-matrix method because backward accepts no other.
    matMulMethod = fitMode ? DIAGONALIZED_MAT_MAT : DIAGONALIZED_MAT_VEC;
  }
  initCommonInfo(node, true);
  info = deduceInfo(node, inputLayouts, matMulMethod);
  validateInputShapesInInit();
  // A general layout here is one whose last original dim is split over packed dims 2 and 0. It is
  // checked before the weight is encoded, so a bad tile layout gets a readable message instead of
  // a failed assertion.
  if (matMulMethod == DIAGONALIZED_MAT_VEC && inputLayouts.at(0).getIsGeneral())
    validateSplitHiddenLayout(node);
  loadWeightsFromPlain(node);
}

void MatMulUnaryLayer::validateSplitHiddenLayout(const TcNode& node) const
{
  // The product merges the hidden values of dim 2 into dim 0, which they must then fill, and moves the
  // weight's columns back into dim 2: a layout that does not fit is the caller's choice, not a fault.
  const TTShape& in0 = expectedInputsShapes.at(0);
  int t0 = in0.getDim(0).getTileSize();
  int t2 = in0.getDim(2).getTileSize();
  std::string prefix = "Tile layout " + in0.toString(VERBOSITY_REGULAR) + " does not fit " +
                       getTypeAndNameAsString() + " in transformer mode: ";
  // A dim 0 of size 48 passes with tile size 16, but with 32 the last tile would be only half
  // filled.
  if (in0.getDim(0).getOriginalSize() % t0 != 0)
    throw std::invalid_argument(prefix + "the hidden size must be a multiple of the tile sizes of dims 2 and 0 (" +
                                std::to_string(t2) + " x " + std::to_string(t0) + ")");
  int columns = node.getPlainWeightShapes().at(0).at(1);
  // Repeats the conditions of moveColumnsIfPossible, where the weight's dim 1 has the tile size of
  // input dim 0; keep both in step. With t0 = 16 and t2 = 8, 64 columns pass, while 16 fail for
  // not exceeding t0.
  if (!isPowerOfTwo(columns) || columns <= t0 || columns % t0 != 0 || columns % t2 != 0)
    throw std::invalid_argument(prefix + "the weight's " + std::to_string(columns) +
                                " columns must be a power of two above " + std::to_string(t0) +
                                " and a multiple of " + std::to_string(t2));
}

BinaryOpInfo MatMulUnaryLayer::deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts,
                                          MatMulMethod method)
{
  const MatMulUnaryNode& spec = dynamic_cast<const MatMulUnaryNode&>(node);
  if (method != MULTIPLY_AND_SUM)
    always_assert(spec.getPlainWeightShapes().at(0).size() == 2);
  TensorDimensionMapping m = inputLayouts.at(0);
  bool general = m.getIsGeneral();
  // The deduction cannot take a split dim, so it is given the layout the input will have once
  // forward has merged dim 2 into dim 0. Original dim 2 then lies in packed dim 0 alone, the one
  // mapped batch or row dim stays in packed dim 1, and the unmapped one goes to packed dim 2.
  if (general) {
    const TensorDimensionMapping& inMapping = inputLayouts.at(0);
    always_assert(inMapping.getOrder() == 3);
    std::vector<int> ex = {2, 0};
    always_assert(inMapping.origToPackedDims(2) == ex);
    using DimInt = int;
    if (inMapping.origToPackedDims(0) == std::vector<DimInt>{1}) {
      always_assert(inMapping.origToPackedDims(1) == std::vector<DimInt>{});
      m = TensorDimensionMapping::createFromPerm({2, 0, 1});
    } else {
      always_assert(inMapping.origToPackedDims(0) == std::vector<DimInt>{});
      always_assert(inMapping.origToPackedDims(1) == std::vector<DimInt>{1});
      m = TensorDimensionMapping::createFromPerm({2, 1, 0});
    }
  }
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceMatMulInfo(
      m, spec.inputShapes.at(0).getDimSizesWithNonDegenerateBatchSize(), spec.getPlainWeightShapes().at(0),
      spec.weightFirst, method);
  MathUtils::fillPerm(res.permToApplyOnOther);
  // The product leaves the weight's moved columns in dim 2, so the output is split in the same way
  // as the input.
  if (general)
    res.outputMapping = inputLayouts.at(0);
  return res;
}

TensorDimensionMapping MatMulUnaryLayer::calculateOutputLayout(const TcNode& node) const
{
  validateInit();
  return deduceInfo(node, inputLayouts, matMulMethod).outputMapping;
}

// Duplication adds shifted copies of a tile onto itself, so unknown values in unused slots would
// spread into the result. Dims that are not duplicated do not need the clearing, which costs a
// level.
bool MatMulUnaryLayer::requiresClear() const
{
  validateInit();
  for (int d : info.dimsToDupInStable)
    if (expectedInputsShapes.at(0).getDim(d).getAreUnusedSlotsUnknown())
      return true;
  return false;
}

std::vector<int> MatMulUnaryLayer::getDimsDuplicated() const
{
  validateInit();
  return info.dimsToDupInStable;
}

int MatMulUnaryLayer::getDimSummedOver() const
{
  validateInit();
  return info.opDim;
}

void MatMulUnaryLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const MatMulUnaryNode& spec = dynamic_cast<const MatMulUnaryNode&>(node);
  // Chosen so that scaled input times scaled weight lands on the output scale: with input scale 2
  // and output scale 6 the weight gets 3.
  double weightScale = spec.outputMetadata.scale / spec.inputScaleFactors.at(0);
  weightScales = {weightScale};
  DoubleTensor w;
  // In this mode only the shape matters, so the node's weight values are neither read nor scaled.
  if (he.getTraits().getIsDebugEmpty()) {
    w = DoubleTensor(spec.getPlainWeightShapes().at(0));
  } else {
    w = spec.getPlainWeights().at(0);
    w.assertShapeEquals(spec.getPlainWeightShapes().at(0));
    w.multiplyScalar(weightScale);
  }
  initWeights(w);
}

// Spreads the weight's columns over dims 1 and 3 so that slots otherwise filled with duplicates
// hold distinct columns. It changes w, the weight's shape and info.dimsToDupInStable together;
// with a general layout the move is mandatory.
void MatMulUnaryLayer::moveColumnsIfPossible(DoubleTensor& w, TTShape& weightsShape)
{
  const TTShape& in0 = expectedInputsShapes.at(0);
  always_assert(in0.getNumDims() >= 3);
  const TTDim& lastInputDim = in0.getDim(2);
  int t2 = lastInputDim.getTileSize();
  int t1 = weightsShape.getDim(1).getTileSize();
  int numWeightColumns = w.getDimSize(1);
  bool general = inputLayouts.at(0).getIsGeneral();
  bool applies = numWeightColumns % t1 == 0 && numWeightColumns > t1 && numWeightColumns % t2 == 0 &&
                 isPowerOfTwo(numWeightColumns) &&
                 (general || (lastInputDim.getOriginalSize() == 1 && t2 >= 2 && lastInputDim.getNumDuplicated() == 1));
  if (!applies) {
    always_assert_msg(!inputLayouts.at(0).getIsGeneral(), "!inputLayouts.at(0).isGeneralMapping()");
    return;
  }
  // Moves as many columns as dim 3 can hold while leaving at least a full tile in dim 1. With t1 =
  // 16 and t2 = 8, 256 columns move 8 and leave 32, whereas 64 columns move 64/16 = 4 and leave
  // 16.
  int columnsMoved = numWeightColumns / t2 >= t1 ? t2 : numWeightColumns / t1;
  always_assert(columnsMoved > 1);
  always_assert(columnsMoved <= lastInputDim.getTileSize());
  always_assert((numWeightColumns / columnsMoved) % weightsShape.getDim(1).getTileSize() == 0);
  int r = w.getDimSize(0);
  w.reshape({r, columnsMoved, numWeightColumns / columnsMoved, 1}, false, false);
  // Gives [r, n / moved, 1, moved], the order decryptDecode undoes.
  w.reorderDims({0, 2, 3, 1});
  // Replaces the fully duplicated dim prepared by initWeights, since dim 3 now carries different
  // columns.
  weightsShape.getDim(3) = TTDim(-1, t2, 1, false, false, false);
  // Input dim 2 must be duplicated so that each moved column meets the same input value. In the
  // general case it still holds hidden values at that stage, so forward duplicates it itself after
  // merging.
  info.dimsToDupInStable = general ? std::vector<int>{} : std::vector<int>{2};
}

void MatMulUnaryLayer::initWeights(DoubleTensor& w)
{
  UlvarixTimer timer("MatMulUnaryLayer::initWeights");
  markInitWeights();
  BinaryBroadcastingUtils::applyPermOnOther(w, info.permToApplyOnOther);
  const TTShape& in0 = expectedInputsShapes.at(0);
  TTShape s;
  switch (matMulMethod) {
  case MULTIPLY_AND_SUM:
    s = in0.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(info.dimsToDupInOther);
    break;
  case DIAGONALIZED_MAT_MAT:
    s = in0.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(info.dimsToDupInOther);
    break;
  case DIAGONALIZED_MAT_VEC: {
    s = in0.getIncompleteTileSizesAndInterleaved();
    for (int d = 1; d < s.getNumDims(); ++d) {
      // The weight does not vary along these dims, so it is repeated over the whole tile to meet
      // each input slot.
      s.getDim(d).setOriginalSize(1, false);
      s.getDim(d).setNumDuplicated(s.getDim(d).getTileSize());
    }
    // Shifts the input's dims by one: input dim 0 lines up with weight dim 1, and input dim 2 with
    // weight dim 3.
    s.insertDimAt(TTDim(-1, 1, 1, false, false, false), 0);
    int complexMode = ulvarixInternalFlags().transformerComplexPackedMode;
    if (isTransformer() && complexMode != TRANSFORMER_COMPLEX_PACKED_NONE) {
      s.getDim(complexMode == TRANSFORMER_COMPLEX_PACKED_COMMON_DIM ? 0 : 1).setIsComplexPacked(true);
      // decryptDecode doubles a complex-packed weight to make up for this.
      w.multiplyScalar(0.5);
    }
    s.setDiagonalized(true);
    if (isTransformer())
      moveColumnsIfPossible(w, s);
    break;
  }
  }
  int chainIndex;
  // Mirrors forward, which bootstraps a general-layout input at index 4 or lower before merging;
  // the threshold must be the same in both. An expected index of 9 gives 8, and one of 3 gives one
  // less than the index after bootstrapping.
  if (matMulMethod == DIAGONALIZED_MAT_VEC && he.getAutomaticBootstrapping() && inputLayouts.at(0).getIsGeneral()) {
    int c = expectedInputsChainIndexes.at(0);
    if (c <= 4)
      c = he.getChainIndexAfterBootstrapping();
    chainIndex = c - 1;
  } else {
    // Clearing costs the input one level before it meets the weight. The answer of requiresClear
    // depends on dimsToDupInStable, so this must run after the columns have been moved.
    chainIndex = getAdjustedWeightCi(expectedInputsChainIndexes.at(0) - (requiresClear() ? 1 : 0), true);
  }
  weights.at(0) = buildWeight(s, w, chainIndex, 0);
  // Has to follow buildWeight, as it inspects the encoded weight's shape.
  setWeightLayout();
}

void MatMulUnaryLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("MatMulUnaryLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  bool verbose = isVerbose();
  // All steps work in place on this copy, as the inputs are shared and const.
  output = *inputs.at(0);
  {
    UlvarixTimer pre("preprocessing");
    // Clearing must precede duplication, which would otherwise copy the unknown values.
    if (requiresClear())
      output.clearUnknowns();
    for (int d : info.dimsToDupInStable)
      output.duplicateOverDim(d);
    TensorCircuitUtils::bootstrapIfNeededInPlace(output, 1, false);
  }
  const std::shared_ptr<TileTensor>& weight = weights.at(0);
  wakeupWeights(weight);
  int complexMode = ulvarixInternalFlags().transformerComplexPackedMode;
  switch (matMulMethod) {
  case DIAGONALIZED_MAT_VEC: {
    if (inputLayouts.at(0).getIsGeneral()) {
      if (verbose)
        std::cout << "       Preprocessing: merging dimensions of input" << std::endl;
      if (output.getChainIndex() <= 4 && he.getAutomaticBootstrapping())
        output.bootstrap();
      // Gathers the split hidden values in dim 0, which frees dim 2 to be cleared and then
      // duplicated against the weight's moved columns.
      TTRemapOps::specialMergeDimensions(output, 2, 0);
      output.clearUnknowns();
      output.duplicateOverDim(2);
      if (verbose)
        output.printInfo("         after merge", std::cout);
      if (isTransformer() && complexMode == TRANSFORMER_COMPLEX_PACKED_COMMON_DIM) {
        TTRemapOps::compressDimensionByComplexPacking(output, 0, true);
        if (verbose)
          output.printInfo("         after complex pack", std::cout);
      }
    }
    if (verbose)
      std::cout << "   Matrix multiplication with weights using DIAGONALIZED_MAT_VEC" << std::endl;
    output = output.getMatrixMultiplication(*weight, 0);
    // Drops the extra leading dim that came from the weight, so dims 0 and 2 below count as in the
    // input again.
    output.removeDim(0);
    if (isTransformer() && complexMode == TRANSFORMER_COMPLEX_PACKED_OTHER_DIM) {
      always_assert(output.getShape().getComplexPackedDim() == 0);
      if (verbose) {
        std::cout << "       Postprocessing: unpacking complex packed dimension" << std::endl;
        output.printInfo("         before unpacking", std::cout);
      }
      TTRemapOps::uncompressComplexPackedDimension(output, 0, false);
      if (verbose)
        output.printInfo("         after unpacking", std::cout);
    }
    // Moved columns come out in dim 2 and are folded back into dim 0, for example 4 groups of 16
    // into 64. A general layout skips this because its output mapping keeps them split.
    if (isTransformer() && columnsMoved(*weight) && !inputLayouts.at(0).getIsGeneral()) {
      if (verbose) {
        std::cout << "       Postprocessing: merging dimensions of output" << std::endl;
        output.printInfo("         Before merge", std::cout);
      }
      TTRemapOps::specialMergeDimensions(output, 2, 0);
    }
    break;
  }
  case DIAGONALIZED_MAT_MAT:
    if (verbose)
      std::cout << "   Matrix multiplication with weights using DIAGONALIZED_MAT_MAT" << std::endl;
    output = TensorCircuitUtils::matrixMultiplication(output, inputLayouts.at(0), *weight, inputLayouts.at(0));
    break;
  case MULTIPLY_AND_SUM:
    if (verbose)
      std::cout << "   Matrix multiplication with weights using MULTIPLY_AND_SUM" << std::endl;
    weight->multiplyAndSumTo(output, info.opDim);
    break;
  }
  sleepWeights(weight);
}

// Reverses the matrix-matrix product: the weight's gradient comes from the output gradient and the
// transposed input, the input's gradient from the transposed weight and the output gradient.
void MatMulUnaryLayer::backward(const CTileTensor& outputGradient,
                                const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("MatMulUnaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(matMulMethod == DIAGONALIZED_MAT_MAT);
  always_assert(inputs.size() == 1);
  MatrixEvaluator me(he, inputs[0]->getShape().getTileSizes(), true);
  CTileTensor xt(he);
  me.transpose(*inputs[0], xt);
  CTileTensor gradient(he);
  // When the gradient repeats one value along dim 1, the matrix product reduces to that value
  // times the sum of the input along the same dim: 2*1 + 2*2 + 2*3 equals 2 * 6.
  if (!(outputGradient.getShape().getDim(1) == xt.getShape().getDim(0))) {
    always_assert(outputGradient.getShape().getDim(1).isFullyDuplicated());
    xt.sumOverDim(0);
    gradient = xt.getMultiply(outputGradient);
  } else {
    me.mult(outputGradient, xt, gradient);
  }
  const TcNode& node = getTcNode();
  double weightScale = weightScales.at(0);
  double outputScale = node.outputMetadata.scale;
  double inputScale0 = node.inputScaleFactors.at(0);
  TensorCircuitUtils::reduceSumToShape(gradient, weights.at(0)->getShape(), {});
  // Removes the output and input scales and applies the weight's own. With output scale 6, input
  // scale 2 and weight scale 3, unit values give 12, and 12 * 3/(6*2) = 3.
  gradient.multiplyScalar(weightScale / (outputScale * inputScale0));
  if (isExtraVerbose())
    std::cout << "   Gradient update" << std::endl
              << TensorCircuitUtils::extractLogicalTensor(gradient, weightLayouts.at(0), weightScale) << std::endl;
  updateGradient(0, gradient);
  CTileTensor wt(he);
  // The weight is held as a general tile tensor; the cast throws std::bad_cast unless it is
  // encrypted.
  me.transpose(dynamic_cast<const CTileTensor&>(*weights.at(0)), wt);
  auto inGrad = std::make_shared<CTileTensor>(he);
  if (!(wt.getShape().getDim(1) == outputGradient.getShape().getDim(0))) {
    // A single output column arrives duplicated over the gradient's rows (the loss spreads it so): its
    // product with the transposed weight's single column is an outer product, taken element-wise.
    always_assert(outputGradient.getShape().getDim(0).isFullyDuplicated());
    wt.clearUnknowns();
    wt.duplicateOverDim(1);
    *inGrad = wt.getMultiply(outputGradient);
  } else {
    me.mult(wt, outputGradient, *inGrad);
  }
  TensorCircuitUtils::reduceSumToShape(*inGrad, inputs[0]->getShape(), {});
  inGrad->multiplyScalar(inputScale0 / (outputScale * weightScale));
  // Appends instead of assigning, so the gradient sits at index 0 only if the caller passes an
  // empty vector.
  inputGradients.push_back(inGrad);
}

} // namespace ulvarix
