#ifndef SRC_MATH_CIBASEDREDUCER_H_
#define SRC_MATH_CIBASEDREDUCER_H_

#include <functional>
#include <map>

#include "math/CTileReducer.h"

namespace ulvarix {

/// Combines tiles that sit at the same chain index first, so no operand is lowered before flush.
class CIBasedReducer : public CTileReducer
{
  /// Highest chain index first; equal chain indexes keep their insertion order.
  std::multimap<int, CTile, std::greater<int>> cIToCTile;

public:
  using CTileReducer::CTileReducer;
  void push(const CTile& tile) override;
  void flush() override;

  /// Combines the first two tiles at chainIndex; returns the combined chain index, or -1 when there is no pair.
  int reduceLevel(int chainIndex);
  void mergeLevels(int chainIndex);
  int getNumPending() const { return static_cast<int>(cIToCTile.size()); }
};

} // namespace ulvarix

#endif /* SRC_MATH_CIBASEDREDUCER_H_ */
