/*
 * Cuts index ranges out of encrypted tensors and permutes their logical dims. Slicing translates
 * each logical axis to its packed dim, then either cuts the tensor dim by dim or, when a start
 * falls inside a tile, hands all ranges to one remap operation. Transposing leaves the tensor as
 * it is and puts the permutation into the output layout, so consumers must read the result through
 * that layout. Both layers take their parameters from the graph node, and transpose also saves its
 * permutations.
 */
#include "ai/nn/layers/he/SliceTransposeLayers.h"

#include <iostream>
#include <stdexcept>

#include "ai/tc/nodes/ReduceNodes.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"

namespace ulvarix {

SliceLayer::SliceLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {}), sliceNode(&dynamic_cast<const SliceNode&>(getTcNode()))
{
  type = NODE_SLICE;
}

std::shared_ptr<HeLayer> SliceLayer::shallowClone() const { return std::make_shared<SliceLayer>(*this); }

void SliceLayer::init(const TcNode& node)
{
  // An empty slice would leave the output unwritten.
  if (sliceNode->axes.empty())
    throw std::invalid_argument("Slice layer " + getTypeAndNameAsString() + " has no axes to slice");
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

// Slicing changes how long a dim is, not which packed dim holds it, so the input mapping still
// applies.
TensorDimensionMapping SliceLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return inputLayouts.at(0);
}

void SliceLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("SliceLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  const CTileTensor& in = *inputs.at(0);
  const std::vector<int>& starts = sliceNode->starts;
  const std::vector<int>& ends = sliceNode->ends;
  const std::vector<int>& axes = sliceNode->axes;
  std::vector<int> packedDims;
  bool remap = false;
  for (size_t i = 0; i < axes.size(); ++i) {
    int p = inputLayouts.at(0).origToPackedDim(axes[i]);
    in.getShape().allowDimPacking(p, {BASIC_TILING, INTERLEAVED_TILING},
                                  {UNKNOWN_UNUSED_SLOTS, FULLY_DUPLICATED_DIM, CUSTOM_DUPLICATED_DIM}, "SliceLayer");
    if (isVerbose())
      std::cout << "   Slicing dim " << p << " into the range [" << starts.at(i) << "," << ends.at(i) << ")"
                << std::endl;
    const TTDim& dim = in.getShape().getDim(p);
    // A start on a tile edge leaves the kept elements at their slot positions, while any other
    // start would shift them within tiles. With tile size 8, start 16 needs no remap but start 20
    // does. Interleaved dims are exempt from this test.
    if (!dim.isInterleaved() && starts.at(i) % dim.getTileSize() != 0)
      remap = true;
    packedDims.push_back(p);
  }
  // One unaligned axis is enough to send all axes through the remap, which takes the whole list in
  // one call.
  if (remap) {
    output = TTRemapOps::getSlice(in, starts, ends, packedDims);
    return;
  }
  // getSlice takes a start and a length, hence end minus start: [2, 5) becomes start 2, length 3.
  // Later cuts work on the already cut output, so their ranges still fit as long as no axis is
  // listed twice.
  output = in.getSlice(packedDims[0], starts[0], ends[0] - starts[0]);
  for (size_t j = 1; j < packedDims.size(); ++j)
    output = output.getSlice(packedDims[j], starts[j], ends[j] - starts[j]);
}

TransposeLayer::TransposeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{
  type = NODE_TRANSPOSE;
}

std::shared_ptr<HeLayer> TransposeLayer::shallowClone() const { return std::make_shared<TransposeLayer>(*this); }

// load reads the two vectors in this same order; as both have the same type, swapping them on one
// side would go unnoticed.
void TransposeLayer::save(std::ostream& out) const
{
  HeLayer::save(out);
  BinIoUtils::writeDimIntVector(out, packedPerm);
  BinIoUtils::writeDimIntVector(out, perm);
}

void TransposeLayer::load(std::istream& in)
{
  HeLayer::load(in);
  packedPerm = BinIoUtils::readDimIntVector(in, 100000);
  perm = BinIoUtils::readDimIntVector(in, 100000);
}

void TransposeLayer::init(const TcNode& node)
{
  perm = dynamic_cast<const TransposeNode&>(node).perm;
  initCommonInfo(node, true);
  const TensorDimensionMapping& in = inputLayouts.at(0);
  // Expresses the permutation in packed dims, with unmapped dims pointing at themselves. For
  // packed-to-logical {1, none, 0} and perm {1, 0} this gives {2, 1, 0}. It stays empty for a
  // general layout, where a logical dim need not have exactly one packed dim. Clearing first keeps
  // a repeated init from appending to old entries.
  packedPerm.clear();
  if (!in.getIsGeneral())
    for (int i = 0; i < in.getOrder(); ++i) {
      std::optional<int> o = in.packedToOrigDim(i);
      packedPerm.push_back(o.has_value() ? in.origToPackedDim(perm.at(*o)) : i);
    }
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping TransposeLayer::calculateOutputLayout(const TcNode& node) const
{
  validateInit();
  const TransposeNode& layerSpec = dynamic_cast<const TransposeNode&>(node);
  const std::vector<int>& p = layerSpec.perm;
  const TensorDimensionMapping& in = inputLayouts.at(0);
  always_assert_msg(p.size() == static_cast<size_t>(in.getOrigOrder()), "perm.size() == inputLayouts.at(0).getOrigOrder()");
  if (in.getIsGeneral()) {
    TensorDimensionMapping res = in;
    res.reorderOriginalDims(p);
    return res;
  }
  // Output dim i is input dim p[i], so it takes over that dim's packed position. For {1, none, 0}
  // and p = {1, 0}, the result is {0, none, 1}. Starting from the input mapping keeps unmapped
  // packed dims unmapped.
  std::vector<std::optional<int>> v = in.getPackedToOrigMapping();
  for (size_t i = 0; i < p.size(); ++i)
    v.at(in.origToPackedDim(p[i])) = static_cast<int>(i);
  TensorDimensionMapping res(v);
  always_assert(res.getOrigOrder() == layerSpec.outputShape.getOrder());
  return res;
}

void TransposeLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("TransposeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  if (isVerbose())
    std::cout << "   Metadata change only, apply permutation:" << vectorToString(perm) << std::endl;
  output = *inputs.at(0);
}

// Forward moves no data, so the gradient passes back unchanged and the input layout alone undoes
// the permutation. This holds only when input and output scales are equal, which is asserted, as
// nothing here rescales the gradient.
void TransposeLayer::backward(const CTileTensor& outputGradient,
                              const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("TransposeLayer::backward");
  if (inputLayouts.at(0).getIsGeneral())
    throw std::runtime_error("not implemented for generalized");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 1);
  const TcNode& node = getTcNode();
  always_assert_msg(node.inputScaleFactors.at(0) == node.outputMetadata.scale,
                    "getTcNode().getInputScaleFactor() == getTcNode().getOutputScaleFactor()");
  inputGradients.push_back(std::make_shared<CTileTensor>(outputGradient));
}

} // namespace ulvarix
