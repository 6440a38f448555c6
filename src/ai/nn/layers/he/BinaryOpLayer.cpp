/*
 * Carries the work shared by layers that combine two inputs. One input, called stable, keeps its
 * layout, and the other is moved into it following a plan deduced during init. Forward reorders or
 * copies the other operand, matches scales, clears and duplicates broadcast dimensions, bootstraps
 * where needed, and then hands both to the subclass's performBinaryOp. The inputs themselves stay
 * unchanged, since changes are made on the output or on private copies.
 */
#include "ai/nn/layers/he/BinaryOpLayer.h"

#include <iostream>

#include "ai/ModelMode.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/BinaryBroadcastingUtils.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/MatrixEvaluator.h"
#include "math/TTRemapOps.h"

namespace ulvarix {

BinaryOpLayer::BinaryOpLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{}

void BinaryOpLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  info.save(out);
  BinIoUtils::writeInt32(out, indexOfOther);
}

void BinaryOpLayer::load(std::istream& in)
{
  HeLayer::load(in);
  info.load(in);
  indexOfOther = BinIoUtils::readInt32(in);
}

const BinaryOpNode& BinaryOpLayer::getBinaryNode() const { return dynamic_cast<const BinaryOpNode&>(getTcNode()); }

BinaryOpInfo BinaryOpLayer::deduceElementWiseInfo(const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  const BinaryOpNode& node = getBinaryNode();
  int other = node.getIndexOfOther();
  std::vector<int> stableShape = node.inputShapes.at(1 - other).getDimSizesWithNonDegenerateBatchSize();
  std::vector<int> otherShape = node.inputShapes.at(other).getDimSizesWithNonDegenerateBatchSize();
  // With two inputs, 1 - other is the remaining one: if other is 0, input 1 is stable.
  const TensorDimensionMapping& stableLayout = inputLayouts.at(1 - other);
  if (stableLayout.getIsGeneral()) {
    int indexOfOther = other;
    // This branch translates no permutation between the operands' layouts, so both must already be
    // packed alike.
    always_assert(inputLayouts.at(1 - indexOfOther) == inputLayouts.at(indexOfOther));
    return BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(stableLayout, stableShape, otherShape);
  }
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceElementWiseInfo(stableLayout, stableShape, otherShape);
  // The permutation is deduced in the other operand's original dimension order, but forward
  // applies it to a packed tensor, so its entries are translated through that operand's own
  // layout.
  inputLayouts.at(other).convertPermFromOrigToPacked(res.permToApplyOnOther);
  return res;
}

double BinaryOpLayer::getScaleRatio() const { return getBinaryNode().otherScaleRatio; }

void BinaryOpLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  const BinaryOpNode& binNode = getBinaryNode();
  indexOfOther = binNode.getIndexOfOther();
  // The plan comes after initCommonInfo because it reads the input layouts.
  info = deduceInfo(node, getInputLayouts());
  validateInputShapesInInit();
  // Tiles are combined slot by slot, so both inputs need equal tile sizes; only the strided mode
  // tested here is exempt.
  if (!NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    always_assert(expectedInputsShapes.at(0).getTileSizes() == expectedInputsShapes.at(1).getTileSizes());
  loadWeightsFromPlain(node);
}

const BinaryOpInfo& BinaryOpLayer::getInfo() const
{
  validateInit();
  return info;
}

TensorDimensionMapping BinaryOpLayer::calculateOutputLayout(const TcNode& node) const
{
  validateInit();
  return deduceInfo(node, inputLayouts).outputMapping;
}

// The base is constructed without weight names, so there are no weight tiles to report.
std::map<int, int> BinaryOpLayer::getUsedTiles() const
{
  validateInitWeights();
  return {};
}

std::pair<int64_t, int64_t> BinaryOpLayer::getEstimatedMemoryUsageBytes() const
{
  validateInitWeights();
  always_assert_msg(getLazyMode() != NONE, "getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE");
  return getEstimatedMemoryUsageBytesAlwaysAwakeLayer();
}

// Builds a temporary node from the type alone, so a subclass must have set type in its constructor
// before this is called.
bool BinaryOpLayer::isMultiplicativeOp() const { return TcNode::constructByType(type)->isMultiplicativeBinaryOp(); }

bool BinaryOpLayer::shouldReorderDimsAndModifyTileLayoutOfOther() const
{
  validateInit();
  if (expectedInputsShapes.at(0).getNumDims() != expectedInputsShapes.at(1).getNumDims())
    return true;
  // An entry of -1 means no dimension is moved there, so it does not force a reorder: {0, -1, 2}
  // counts as in place, while {1, 0} does not.
  for (size_t i = 0; i < info.permToApplyOnOther.size(); ++i) {
    int p = info.permToApplyOnOther[i];
    if (p != static_cast<int>(i) && p != -1)
      return true;
  }
  // Answering false means the operand is used as it lies, so a difference in tile layout stops
  // here instead of pairing the wrong slots.
  always_assert(expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved() ==
                expectedInputsShapes.at(1).getIncompleteTileSizesAndInterleaved());
  return false;
}

bool BinaryOpLayer::shouldExplicitlyMultOther() const
{
  if (isMultiplicativeOp())
    return false;
  // A remap already receives the scale ratio as an argument, and multiplying again would apply it
  // twice. A multiplicative operation is ruled out earlier, because its operands need no common
  // scale.
  if (shouldReorderDimsAndModifyTileLayoutOfOther())
    return false;
  return !MathUtils::isEqual(getScaleRatio(), 1, 1e-10);
}

TTShape BinaryOpLayer::getNewTileLayoutForOther() const
{
  validateInit();
  return expectedInputsShapes.at(1 - indexOfOther).getIncompleteTileSizesAndInterleaved();
}

void BinaryOpLayer::clearAndDupOtherIfNeeded(CTileTensor& other) const
{
  validateInit();
  const TTShape& shape = expectedInputsShapes.at(indexOfOther);
  for (int d : info.dimsToDupInOther)
    if (shape.getDim(d).getAreUnusedSlotsUnknown()) {
      // One call clears the whole tensor, so the first affected dimension settles it. It must
      // precede the duplication below, which would spread the unknown values.
      other.clearUnknowns();
      break;
    }
  for (int d : info.dimsToDupInOther)
    if (!shape.getDim(d).isFullyDuplicated())
      other.duplicateOverDim(d);
}

void BinaryOpLayer::clearAndDupStableIfNeeded(std::shared_ptr<const CTileTensor>& stable) const
{
  validateInit();
  const TTShape& shape = expectedInputsShapes.at(1 - indexOfOther);
  bool unknowns = false;
  bool dup = false;
  // Both questions are answered from the expected shape alone, so a stable input that needs
  // neither step stays shared and costs no copy.
  for (int d : info.dimsToDupInStable) {
    unknowns = unknowns || shape.getDim(d).getAreUnusedSlotsUnknown();
    dup = dup || !shape.getDim(d).isFullyDuplicated();
  }
  if (!unknowns && !dup)
    return;
  // The stable input is shared with other layers: work on a private copy.
  auto copy = std::make_shared<CTileTensor>(*stable);
  if (unknowns)
    copy->clearUnknowns();
  for (int d : info.dimsToDupInStable)
    if (!shape.getDim(d).isFullyDuplicated())
      copy->duplicateOverDim(d);
  // Only the caller's pointer is redirected; the tensor it pointed to before is left as it was.
  stable = copy;
}

void BinaryOpLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("BinaryOpLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  bool verbose = isVerbose();
  std::shared_ptr<const CTileTensor> stable = inputs.at(1 - indexOfOther);
  {
    UlvarixTimer pre("preprocessing");
    const CTileTensor& other = *inputs.at(indexOfOther);
    double ratio = getScaleRatio();
    if (shouldReorderDimsAndModifyTileLayoutOfOther()) {
      const std::vector<int>& perm = info.permToApplyOnOther;
      if (verbose)
        std::cout << "   Preprocessing: reordering input " << indexOfOther << " using " << vectorToString(perm)
                  << std::endl;
      // The shortcut fits only a swap of the first two of three dimensions. It also needs a ratio
      // of exactly 1, because transpose takes no ratio and would leave the scales unequal.
      if (getMode() == ModelMode::TRANSFORMER_MODE && perm.size() == 3 && perm[0] == 1 && perm[1] == 0 &&
          ratio == 1.0) {
        if (verbose)
          std::cout << "TRANSFORMER MODE: diagonal transposing " << indexOfOther << std::endl;
        CTileTensor copy = other;
        MatrixEvaluator me(copy.getHeContext(), copy.getShape().getTileSizes(), true);
        me.transpose(copy, output);
      } else {
        // The network configuration's remap switch is not held by this configuration: the default applies.
        output = TTRemapOps::getReorderDimsAndModifyTileLayout(other, perm, getNewTileLayoutForOther(), ratio, false);
        if (verbose)
          output.printInfo("      Result", std::cout);
      }
    } else {
      output = other;
    }
    if (shouldExplicitlyMultOther())
      output.multiplyScalar(ratio);
    clearAndDupOtherIfNeeded(output);
    clearAndDupStableIfNeeded(stable);
    // Bootstrapping comes after the steps above because they may use up levels themselves; what
    // counts is the depth left when performBinaryOp starts.
    TensorCircuitUtils::bootstrapIfNeededInPlace(output, getConsumedDepth(), verbose);
    stable = TensorCircuitUtils::bootstrapIfNeeded(stable, getConsumedDepth(), verbose);
  }
  // The output already holds the prepared other operand and receives the result in place. Passing
  // the index lets an operation whose operand order matters tell which side it has.
  performBinaryOp(output, *stable, indexOfOther);
}

} // namespace ulvarix
