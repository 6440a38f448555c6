#ifndef SRC_DB_SQLUTILS_H_
#define SRC_DB_SQLUTILS_H_

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "hebase/CTile.h"

namespace ulvarix {

class HeContext;

/// Kinds of condition of table queries; greater and smaller are said of the column value against the
/// comparison value.
enum ComparisonType : int32_t
{
  IS_EQUAL = 0,
  IS_GREATER = 1,
  IS_SMALLER = 2,
  IS_GREATER_EQUAL = 3,
  IS_SMALLER_EQUAL = 4
};

/// Slot-wise equality and order of integers held as encrypted bit vectors (least significant bit first).
/// Results hold 1 where the condition holds and 0 elsewhere. Products are balanced trees so that the
/// multiplicative depth grows with the logarithm of the bit count.
class SQLUtils
{
  const HeContext& he;

  using Memo = std::map<std::pair<int, int>, std::shared_ptr<CTile>>;

public:
  explicit SQLUtils(const HeContext& he);
  virtual ~SQLUtils() = default;

  CTile isEqBitsPairs(const CTile& a, const CTile& b) const;
  CTile isEqBits(const std::vector<CTile>& a, const std::vector<CTile>& b, int lo, int hi) const;
  CTile isEqualNoOptimization(const std::vector<CTile>& a, const std::vector<CTile>& b) const;

  std::shared_ptr<CTile> isEqBitsPairsInverse(const CTile& a, const CTile& b) const;
  std::shared_ptr<CTile> isEqBitsInverse(const std::vector<CTile>& a, const std::vector<CTile>& b, int lo,
                                         int hi) const;
  CTile isEqualInverse(const std::vector<CTile>& a, const std::vector<CTile>& b) const;
  CTile isEqual(const std::vector<CTile>& a, const std::vector<CTile>& b, bool useInverse) const;

  std::vector<CTile> createSuffixEquals(const std::vector<CTile>& a, const std::vector<CTile>& b) const;
  CTile createSuffixEqualsRec(const std::vector<CTile>& a, const std::vector<CTile>& b, int first, int end,
                              Memo& memo) const;

  CTile bitwiseCompareOptimized(const std::vector<CTile>& l, const std::vector<CTile>& r, ComparisonType comparison,
                                bool isSigned) const;

  CTile inverse(const CTile& c, int numFactors) const;

  /// The multiplication depth an indicator of the comparison takes on operands of the given bits, as isEqual
  /// (either form) and bitwiseCompareOptimized build it: a caller reads from it, before any work, the chain index
  /// its results land at.
  static int indicatorDepth(ComparisonType comparison, int bits);
};

} // namespace ulvarix

#endif
