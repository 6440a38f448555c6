/*
 * Plans a matrix product in which the stable operand keeps its packed layout and the other is
 * permuted to meet it. The two contracted dimensions share one packed dimension, reported as the
 * one to sum over, while each side is duplicated along the dimensions that only the other has.
 * Once summed, that packed dimension is free and can hold an output dimension of size 1. The
 * diagonalized methods skip this search and return plans for fixed layouts.
 */
#include <algorithm>
#include <stdexcept>

#include "ai/nn/BinaryBroadcastingUtils.h"
#include "ai/tc/NeuralNetUtils.h"
#include "hebase/utils/Assert.h"

namespace ulvarix {

BinaryOpInfo BinaryBroadcastingUtils::deduceMatMulInfo(const TensorDimensionMapping& stableLayout,
                                                       const std::vector<int>& stableShape,
                                                       const std::vector<int>& otherShape, bool isOtherLeft,
                                                       MatMulMethod method)
{
  if (method == DIAGONALIZED_MAT_MAT)
    return deduceMatMulInfoForDiagonalizedMatMat(stableLayout, stableShape, otherShape, isOtherLeft);
  if (method == DIAGONALIZED_MAT_VEC)
    return deduceMatMulInfoForDiagonalizedMatVec(stableLayout, stableShape, otherShape, isOtherLeft);
  always_assert(stableShape.size() >= 2);
  always_assert(otherShape.size() >= 2);
  std::vector<std::optional<int>> outputMapping = stableLayout.getPackedToOrigMapping();
  int order = stableLayout.getOrder();
  int outputOrder = static_cast<int>(std::max(stableShape.size(), otherShape.size()));
  if (order < outputOrder)
    throw std::runtime_error("Cannot matrix-multiply tensors with result of order " + std::to_string(outputOrder) +
                             " in a tile of order " + std::to_string(order));
  BinaryOpInfo info;
  info.permToApplyOnOther.assign(order, -1);
  int stableLen = static_cast<int>(stableShape.size());
  int otherLen = static_cast<int>(otherShape.size());
  // The left operand contracts its last dimension, the right one its second to last. The dimension
  // each side keeps becomes the output row for the left operand and the output column for the
  // right.
  int stableContracted = isOtherLeft ? stableLen - 2 : stableLen - 1;
  int otherContracted = isOtherLeft ? otherLen - 1 : otherLen - 2;
  int stableOwnPos = isOtherLeft ? outputOrder - 1 : outputOrder - 2;
  int otherOwnPos = isOtherLeft ? outputOrder - 2 : outputOrder - 1;
  int sumDim = stableLayout.origToPackedDim(stableContracted);
  int stableOwn = isOtherLeft ? stableLen - 1 : stableLen - 2;
  // A kept dimension of size 1 needs no slot of its own, so its slot is released for use by a
  // dimension of other.
  if (stableShape.at(stableOwn) == 1)
    outputMapping.at(stableLayout.origToPackedDim(stableOwn)) = std::nullopt;

  // Leading dimensions of size 1 on both sides wait here until the slots that larger dimensions
  // need have been given out.
  std::vector<int> deferred;
  for (int i = 0; i < outputOrder; ++i) {
    int dS, sS, dO, sO;
    getInfoForOrigDim(stableShape, outputOrder, i, dS, sS);
    getInfoForOrigDim(otherShape, outputOrder, i, dO, sO);
    if (i < outputOrder - 2) {
      if (dS == -1) {
        int dimInOrigOther = dO;
        always_assert(dimInOrigOther >= 0);
        if (sO > 1) {
          int g = NeuralNetUtils::getFirstUnmappedLocation(outputMapping);
          info.dimsToDupInStable.push_back(g);
          outputMapping.at(g) = i;
          info.permToApplyOnOther.at(g) = dO;
        } else {
          deferred.push_back(i);
        }
        continue;
      }
      int g = stableLayout.origToPackedDim(dS);
      if (sS > 1 && sO == 1) {
        info.dimsToDupInOther.push_back(g);
      } else if (sS == 1 && sO > 1) {
        info.dimsToDupInStable.push_back(g);
      } else if (sS == 1 && sO == 1) {
        deferred.push_back(i);
        // For stable {1, 4, 5} on packed 0, 1, 2 and other {1, 5, 6}, this frees slot 0 for the 6
        // columns. Output dimension 0 later moves to slot 2, the summed one, so three packed
        // dimensions are enough.
        outputMapping.at(g) = std::nullopt;
        continue;
      }
      outputMapping.at(g) = i;
      info.permToApplyOnOther.at(g) = dO;
    } else if (i == stableOwnPos && sS >= 2) {
      int g = stableLayout.origToPackedDim(dS);
      info.dimsToDupInOther.push_back(g);
      outputMapping.at(g) = i;
    } else if (i == otherOwnPos && sO >= 2) {
      // The summed dimension is still marked as mapped at this point, so the search cannot hand it
      // out while both operands need it.
      int g = NeuralNetUtils::getFirstUnmappedLocation(outputMapping);
      info.dimsToDupInStable.push_back(g);
      outputMapping.at(g) = i;
      info.permToApplyOnOther.at(g) = dO;
    }
  }
  info.permToApplyOnOther.at(sumDim) = otherContracted;
  // Released only after the loop, when the slot may take a dimension of size 1. Stable {4, 5} on
  // packed 0 and 1 of three, times other {5, 6}, ends with rows on 0, columns on 2 and opDim 1.
  outputMapping.at(sumDim) = std::nullopt;
  for (int dim : deferred) {
    always_assert(!isMapped(outputMapping, dim));
    outputMapping.at(NeuralNetUtils::getFirstUnmappedLocation(outputMapping)) = dim;
  }
  for (int dim = 0; dim < outputOrder; ++dim) {
    if (isMapped(outputMapping, dim))
      continue;
    // Leading dimensions were all placed in the loop or from deferred, so only a row or column of
    // size 1 can still be without a slot.
    always_assert(dim >= (outputOrder - 2));
    outputMapping.at(NeuralNetUtils::getFirstUnmappedLocation(outputMapping)) = dim;
  }
  info.outputMapping = TensorDimensionMapping(outputMapping);
  info.opDim = sumDim;
  return info;
}

BinaryOpInfo BinaryBroadcastingUtils::deduceMatMulInfoForDiagonalizedMatVec(const TensorDimensionMapping& stableLayout,
                                                                            const std::vector<int>& stableShape,
                                                                            const std::vector<int>& otherShape,
                                                                            bool isOtherLeft)
{
  if (isOtherLeft)
    throw std::invalid_argument("DIAGONALIZED_MAT_VEC currently not supported when \"other\" is left");
  always_assert(stableShape.size() == 3);
  always_assert(otherShape.size() == 2);
  // The plan relies on stable's last dimension lying on packed dimension 0.
  always_assert(stableLayout.getPackedToOrigMapping().at(0) == 2);
  BinaryOpInfo info;
  // Four entries, so applyPermOnOther raises a two-dimensional other to order 4 before reordering.
  info.permToApplyOnOther = {0, 1, 2, 3};
  info.outputMapping = stableLayout;
  return info;
}

BinaryOpInfo BinaryBroadcastingUtils::deduceMatMulInfoForDiagonalizedMatMat(const TensorDimensionMapping& stableLayout,
                                                                            const std::vector<int>& stableShape,
                                                                            const std::vector<int>& otherShape,
                                                                            bool isOtherLeft)
{
  if (isOtherLeft)
    throw std::invalid_argument("DIAGONALIZED_MAT_MAT currently not supported when \"other\" is left");
  always_assert_msg(stableLayout == TensorDimensionMapping::createFromPerm({2, 1, 0}),
                    "stableLayout == TensorDimensionMapping({2, 1, 0})");
  always_assert(stableShape.size() == 3);
  always_assert(otherShape.size() == 2 || otherShape.size() == 3);
  BinaryOpInfo info;
  if (otherShape.size() == 2) {
    // A matrix without a batch dimension has nothing for packed dimension 2, where stable keeps
    // its dimension 0, so it is repeated there.
    info.permToApplyOnOther = {1, 0, -1};
    info.dimsToDupInOther = {2};
  } else {
    info.permToApplyOnOther = {2, 1, 0};
  }
  info.outputMapping = stableLayout;
  return info;
}

} // namespace ulvarix
