/*
 * Shape helpers that treat missing leading dimensions as size 1 and find how many tile dimensions
 * a matrix product needs.
 */
#include "ai/nn/BinaryBroadcastingUtils.h"

#include <algorithm>

#include "hebase/utils/Assert.h"

using namespace std;

namespace ulvarix {

int BinaryBroadcastingUtils::getSizeAt(const vector<int>& shape, int order, int i)
{
  int gap = order - static_cast<int>(shape.size());
  always_assert(gap >= 0);
  return i < gap ? 1 : shape.at(i - gap);
}

int BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(const vector<int>& shapeA, const vector<int>& shapeB)
{
  int out = static_cast<int>(max(shapeA.size(), shapeB.size()));
  if (out < 3)
    return out + 1;
  // A leading dimension of size 1 on both sides spares the extra one: {1, 4, 5} by {1, 5, 6} needs
  // 3.
  for (int i = 0; i <= out - 3; ++i)
    if (getSizeAt(shapeA, out, i) == 1 && getSizeAt(shapeB, out, i) == 1)
      return out;
  return out + 1;
}

} // namespace ulvarix
