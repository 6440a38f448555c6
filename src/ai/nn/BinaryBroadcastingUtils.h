#ifndef SRC_AI_NN_BINARYBROADCASTINGUTILS_H_
#define SRC_AI_NN_BINARYBROADCASTINGUTILS_H_

#include <optional>
#include <vector>

#include "ai/nn/layers/he/BinaryOpInfo.h"

namespace ulvarix {

class DoubleTensor;

/// How a matrix product is computed on packed tile tensors.
enum MatMulMethod : int
{
  MULTIPLY_AND_SUM = 0,
  DIAGONALIZED_MAT_VEC = 1,
  DIAGONALIZED_MAT_MAT = 2,
};

/// How operands of broadcasting operations meet in packed layouts.
class BinaryBroadcastingUtils
{
  /// Size of batch position i of a shape right-aligned to `order` dimensions (1 where it has none).
  static int getSizeAt(const std::vector<int>& shape, int order, int i);

public:
  /// The fewest packed dimensions a batched matrix product of these operands needs: one more than the
  /// larger order, unless a batch position of size 1 in both can lend its packed dimension.
  static int getMatMulMinApplicableTileOrder(const std::vector<int>& shapeA, const std::vector<int>& shapeB);

  // Element-wise broadcasting of a stable operand (kept in its layout) and another operand.
  static BinaryOpInfo deduceElementWiseInfo(const TensorDimensionMapping& stableLayout,
                                            const std::vector<int>& stableShape, const std::vector<int>& otherShape);
  static BinaryOpInfo deduceElementWiseInfoForGeneralized(const TensorDimensionMapping& stableLayout,
                                                          const std::vector<int>& stableShape,
                                                          const std::vector<int>& otherShape);
  static BinaryOpInfo deduceElementWiseInfoForBinGeneralized(const TensorDimensionMapping& stableLayout,
                                                             const std::vector<int>& stableShape,
                                                             const std::vector<int>& otherShape);
  static void getInfoForOrigDim(const std::vector<int>& shape, int outputOrder, int position, int& dim, int& size);
  static bool isMapped(const std::vector<std::optional<int>>& mapping, int dim);
  /// Reorders a weight so that its dimension permToApplyOnOther[j] becomes dimension j.
  static void applyPermOnOther(DoubleTensor& other, const std::vector<int>& permToApplyOnOther);

  // Batched matrix products of a stable operand and another operand, the other being the left factor
  // when isOtherLeft is set.
  static BinaryOpInfo deduceMatMulInfo(const TensorDimensionMapping& stableLayout, const std::vector<int>& stableShape,
                                       const std::vector<int>& otherShape, bool isOtherLeft, MatMulMethod method);
  static BinaryOpInfo deduceMatMulInfoForDiagonalizedMatVec(const TensorDimensionMapping& stableLayout,
                                                            const std::vector<int>& stableShape,
                                                            const std::vector<int>& otherShape, bool isOtherLeft);
  static BinaryOpInfo deduceMatMulInfoForDiagonalizedMatMat(const TensorDimensionMapping& stableLayout,
                                                            const std::vector<int>& stableShape,
                                                            const std::vector<int>& otherShape, bool isOtherLeft);
};

} // namespace ulvarix

#endif /* SRC_AI_NN_BINARYBROADCASTINGUTILS_H_ */
