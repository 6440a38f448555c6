#ifndef SRC_AI_NN_BINARYBROADCASTINGUTILS_H_
#define SRC_AI_NN_BINARYBROADCASTINGUTILS_H_

#include <vector>

namespace ulvarix {

/// How operands of broadcasting operations meet in packed layouts.
class BinaryBroadcastingUtils
{
  /// Size of batch position i of a shape right-aligned to `order` dimensions (1 where it has none).
  static int getSizeAt(const std::vector<int>& shape, int order, int i);

public:
  /// The fewest packed dimensions a batched matrix product of these operands needs: one more than the
  /// larger order, unless a batch position of size 1 in both can lend its packed dimension.
  static int getMatMulMinApplicableTileOrder(const std::vector<int>& shapeA, const std::vector<int>& shapeB);
};

} // namespace ulvarix

#endif /* SRC_AI_NN_BINARYBROADCASTINGUTILS_H_ */
