/*
 * Plans how two tensors of different shapes line up in one packed layout for an element-wise
 * operation. The stable operand keeps its layout. The result tells which packed dimensions each
 * side must be duplicated along, where needed how the other side is to be laid out, and which
 * original dimension each packed one holds in the output. Plain and general layouts have separate
 * planners, each refusing the other kind. Planning touches no data; only the last method changes a
 * tensor.
 */
#include <algorithm>
#include <stdexcept>

#include "ai/nn/BinaryBroadcastingUtils.h"
#include "ai/tc/NeuralNetUtils.h"
#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"

namespace ulvarix {

// Aligns shapes from the right, so a missing leading dimension reads as size 1 with dim -1. For
// shape {5, 7} and outputOrder 3, position 0 gives -1 and 1, and position 1 gives 0 and 5.
void BinaryBroadcastingUtils::getInfoForOrigDim(const std::vector<int>& shape, int outputOrder, int position,
                                                int& dim, int& size)
{
  int gap = outputOrder - static_cast<int>(shape.size());
  always_assert(gap >= 0);
  if (position < gap) {
    dim = -1;
    size = 1;
  } else {
    dim = position - gap;
    size = shape.at(dim);
  }
}

bool BinaryBroadcastingUtils::isMapped(const std::vector<std::optional<int>>& mapping, int dim)
{
  return std::any_of(mapping.begin(), mapping.end(), [dim](const std::optional<int>& m) { return m == dim; });
}

BinaryOpInfo BinaryBroadcastingUtils::deduceElementWiseInfo(const TensorDimensionMapping& stableLayout,
                                                            const std::vector<int>& stableShape,
                                                            const std::vector<int>& otherShape)
{
  always_assert(!stableShape.empty());
  always_assert(!otherShape.empty());
  if (stableLayout.getIsGeneral())
    throw std::runtime_error("not implemented for generalized");
  int order = stableLayout.getOrder();
  int outOrder = static_cast<int>(std::max(stableShape.size(), otherShape.size()));
  if (order < outOrder)
    throw std::runtime_error("Cannot perform element-wise binary operation with broadcasting on tensors with result "
                             "of order " +
                             std::to_string(outOrder) + " in a tile of order " + std::to_string(order));
  BinaryOpInfo info;
  // Entries that stay -1 mark packed dimensions on which no dimension of other lands.
  info.permToApplyOnOther.assign(order, -1);
  std::vector<std::optional<int>> mapping = stableLayout.getPackedToOrigMapping();
  for (int i = 0; i < outOrder; ++i) {
    int dS, sS, dO, sO;
    getInfoForOrigDim(stableShape, outOrder, i, dS, sS);
    getInfoForOrigDim(otherShape, outOrder, i, dO, sO);
    int g;
    if (dS == -1) {
      int dimInOrigOther = dO;
      always_assert(dimInOrigOther >= 0);
      // Stable lacks this dimension, so it goes to a free slot. The slot is filled at the end of
      // this pass, which keeps a later pass from taking it again.
      g = NeuralNetUtils::getFirstUnmappedLocation(mapping);
      if (sO > 1)
        info.dimsToDupInStable.push_back(g);
    } else {
      // Looked up in stableLayout because mapping is being renumbered to output positions as the
      // loop runs.
      g = stableLayout.origToPackedDim(dS);
      if (sS > 1 && sO == 1)
        info.dimsToDupInOther.push_back(g);
      else if (sS == 1 && sO > 1)
        info.dimsToDupInStable.push_back(g);
    }
    // Take stable {4, 5} on packed dimensions 0 and 1 of three, and other {3, 1, 5}. The mapping
    // and the permutation both end as {1, 2, 0}, with stable duplicated along 2 and other along 0.
    mapping.at(g) = i;
    info.permToApplyOnOther.at(g) = dO;
  }
  info.outputMapping = TensorDimensionMapping(mapping);
  return info;
}

BinaryOpInfo BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(const TensorDimensionMapping& stableLayout,
                                                                             const std::vector<int>& stableShape,
                                                                             const std::vector<int>& otherShape)
{
  always_assert(!stableShape.empty());
  always_assert(!otherShape.empty());
  if (!stableLayout.getIsGeneral())
    throw std::runtime_error("not generalized");
  BinaryOpInfo info;
  info.outputMapping = stableLayout;
  always_assert(stableShape.size() == 3);
  always_assert(otherShape.size() == 3);
  for (int i = 0; i < 3; ++i) {
    int s = stableShape[i];
    int o = otherShape[i];
    // One original dimension may span several packed ones, and duplication has to cover them all.
    std::vector<int> dims = stableLayout.origToPackedDims(i);
    if (s == 1 && o > 1)
      info.dimsToDupInStable.insert(info.dimsToDupInStable.end(), dims.begin(), dims.end());
    else if (s > 1 && o == 1)
      info.dimsToDupInOther.insert(info.dimsToDupInOther.end(), dims.begin(), dims.end());
    else
      always_assert(stableShape[i] == otherShape[i]);
  }
  return info;
}

BinaryOpInfo BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(const TensorDimensionMapping& stableLayout,
                                                                          const std::vector<int>& stableShape,
                                                                          const std::vector<int>& otherShape)
{
  always_assert(!stableShape.empty());
  always_assert(!otherShape.empty());
  if (!stableLayout.getIsGeneral())
    throw std::runtime_error("not generalized");
  always_assert(stableLayout.getOrigOrder() == 3);
  always_assert(stableLayout.getOrder() == 3);
  BinaryOpInfo info;
  always_assert(stableShape.size() == 3);
  using DimInt = int;
  switch (otherShape.size()) {
  case 1:
    always_assert(otherShape.at(0) == stableShape.at(2));
    // A vector matches stable's last dimension and has no extent along packed dimension 1, so it
    // is repeated there.
    info.dimsToDupInOther = {1};
    info.outputMapping = stableLayout;
    info.otherLayout = TensorDimensionMapping::createOriginalToPackedGeneral({{2, 0}}, 3);
    break;
  case 2:
    always_assert(otherShape.at(0) == stableShape.at(1));
    always_assert(otherShape.at(1) == stableShape.at(2));
    info.outputMapping = stableLayout;
    info.otherLayout = TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {2, 0}}, 3);
    break;
  default:
    // Dimension 0 has size 1 on both sides and occupies no packed dimension, which leaves
    // dimension 2 as the only one whose sizes may differ.
    always_assert(stableLayout.origToPackedDims(0) == std::vector<DimInt>{});
    always_assert(stableLayout.origToPackedDims(1) == std::vector<DimInt>{1});
    always_assert(otherShape.size() == 3);
    always_assert(otherShape.at(1) == stableShape.at(1));
    always_assert(otherShape.at(0) == stableShape.at(0));
    always_assert(otherShape.at(0) == 1);
    if (stableShape.at(2) < otherShape.at(2))
      info.dimsToDupInStable = stableLayout.origToPackedDims(2);
    else if (stableShape.at(2) > otherShape.at(2))
      info.dimsToDupInOther = stableLayout.origToPackedDims(2);
    info.outputMapping = stableLayout;
    break;
  }
  return info;
}

// Changes other in place. Its order is first raised to the length of the permutation, which has
// one entry per packed dimension.
void BinaryBroadcastingUtils::applyPermOnOther(DoubleTensor& other, const std::vector<int>& permToApplyOnOther)
{
  always_assert(other.order() <= static_cast<int>(permToApplyOnOther.size()));
  if (other.order() < static_cast<int>(permToApplyOnOther.size()))
    other.changeOrder(static_cast<int>(permToApplyOnOther.size()));
  other.reorderDims(permToApplyOnOther);
}

} // namespace ulvarix
