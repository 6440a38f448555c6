/*
 * Evaluates equality and order on encrypted 0/1 bits through additions and products, since
 * encrypted slots cannot be branched on. Plain equality multiplies 1 - (a - b)^2 over the bits.
 * The inverse equality and the order comparison multiply bare differences a - b instead, which are
 * 1 or -1 where bits differ and 0 where they agree, so one operand must hold flipped bits for
 * "differs" to mean "equal". One square at the end then removes the sign.
 */
#include "db/SQLUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "math/FunctionEvaluator.h"

using namespace std;

namespace ulvarix {

namespace {

void checkOperands(const vector<CTile>& a, const vector<CTile>& b)
{
  // Callers take size() - 1 as the top index, which an empty operand would turn into -1.
  if (a.empty() || a.size() != b.size())
    throw invalid_argument("Bitwise operands must have the same, non-zero number of bits; given " +
                           to_string(a.size()) + " and " + to_string(b.size()) + ".");
}

// 1 - v
CTile oneMinus(const CTile& v)
{
  CTile res = v;
  res.negate();
  res.addScalar(1);
  return res;
}

// The depth of a balanced tree of products over n leaves.
int treeDepth(int n)
{
  int d = 0;
  while ((int64_t{1} << d) < n)
    ++d;
  return d;
}

} // namespace

SQLUtils::SQLUtils(const HeContext& he) : he(he) {}

CTile SQLUtils::isEqBitsPairs(const CTile& a, const CTile& b) const
{
  // For bits, 1 - (a - b)^2 is 1 when they agree and 0 when they differ.
  CTile d = a;
  d.sub(b);
  d.square();
  d.negate();
  d.addScalar(1);
  return d;
}

CTile SQLUtils::isEqBits(const vector<CTile>& a, const vector<CTile>& b, int lo, int hi) const
{
  if (hi == lo)
    return isEqBitsPairs(a[hi], b[hi]);
  if (hi == lo + 1) {
    CTile res = isEqBitsPairs(a[hi], b[hi]);
    res.multiply(isEqBitsPairs(a[lo], b[lo]));
    return res;
  }
  // Both bounds are inclusive: bits 0 to 7 split into 0..3 and 4..7.
  int mid = lo + (hi - lo) / 2;
  CTile res = isEqBits(a, b, lo, mid);
  res.multiply(isEqBits(a, b, mid + 1, hi));
  return res;
}

CTile SQLUtils::isEqualNoOptimization(const vector<CTile>& a, const vector<CTile>& b) const
{
  checkOperands(a, b);
  return isEqBits(a, b, 0, static_cast<int>(a.size()) - 1);
}

shared_ptr<CTile> SQLUtils::isEqBitsPairsInverse(const CTile& a, const CTile& b) const
{
  auto res = make_shared<CTile>(a);
  res->sub(b);
  return res;
}

shared_ptr<CTile> SQLUtils::isEqBitsInverse(const vector<CTile>& a, const vector<CTile>& b, int lo, int hi) const
{
  if (hi == lo)
    return isEqBitsPairsInverse(a[hi], b[hi]);
  if (hi == lo + 1) {
    shared_ptr<CTile> res = isEqBitsPairsInverse(a[hi], b[hi]);
    res->multiply(*isEqBitsPairsInverse(a[lo], b[lo]));
    return res;
  }
  int mid = lo + (hi - lo) / 2;
  shared_ptr<CTile> res = isEqBitsInverse(a, b, lo, mid);
  res->multiply(*isEqBitsInverse(a, b, mid + 1, hi));
  return res;
}

CTile SQLUtils::isEqualInverse(const vector<CTile>& a, const vector<CTile>& b) const
{
  checkOperands(a, b);
  CTile res = *isEqBitsInverse(a, b, 0, static_cast<int>(a.size()) - 1);
  // The product is 1 or -1 where every pair differs and 0 elsewhere. With the value 01 flipped to
  // 10, a = 01 gives differences 1 and -1, product -1, and the square makes it 1.
  res.square();
  return res;
}

CTile SQLUtils::isEqual(const vector<CTile>& a, const vector<CTile>& b, bool useInverse) const
{
  return useInverse ? isEqualInverse(a, b) : isEqualNoOptimization(a, b);
}

vector<CTile> SQLUtils::createSuffixEquals(const vector<CTile>& a, const vector<CTile>& b) const
{
  int n = static_cast<int>(a.size());
  Memo memo;
  vector<CTile> res;
  // Entry i covers bits i to n - 1. Starting at the top bit lets longer suffixes find shorter ones
  // in memo.
  for (int i = n - 1; i >= 0; --i)
    res.insert(res.begin(), createSuffixEqualsRec(a, b, i, n - 1, memo));
  return res;
}

CTile SQLUtils::createSuffixEqualsRec(const vector<CTile>& a, const vector<CTile>& b, int first, int end,
                                      Memo& memo) const
{
  auto it = memo.find({first, end});
  if (it != memo.end())
    return *it->second;
  shared_ptr<CTile> value;
  if (first == end) {
    value = make_shared<CTile>(a[first]);
    value->sub(b[first]);
  } else {
    int len = end - first + 1;
    // x is the largest power of two below len: for len 5 it is 4, so the upper four bits form a
    // tree of depth 2 and the remaining bit joins at depth 3.
    int x = static_cast<int>(pow(2.0, ceil(log2(static_cast<double>(len))) - 1));
    CTile upper = createSuffixEqualsRec(a, b, end - x + 1, end, memo);
    CTile lower = createSuffixEqualsRec(a, b, first, end - x, memo);
    value = make_shared<CTile>(upper);
    value->multiply(lower);
  }
  memo[{first, end}] = value;
  return *value;
}

CTile SQLUtils::bitwiseCompareOptimized(const vector<CTile>& l, const vector<CTile>& r, ComparisonType comparison,
                                        bool isSigned) const
{
  checkOperands(l, r);
  int n = static_cast<int>(l.size());
  int top = n - 1;
  // As r holds flipped bits, l = 1 and r = 1 means a column bit of 1 against a value bit of 0.
  auto greater = [&](int c) { return l[c].getMultiply(r[c]); };
  auto smaller = [&](int c) { return oneMinus(r[c]).getMultiply(oneMinus(l[c])); };

  // Which term the top position and the lower positions use.
  bool topGreater;
  bool lowerGreater;
  switch (comparison) {
  case IS_GREATER:
  case IS_SMALLER_EQUAL:
    // In two's complement a set top bit means negative, so the greater number is the one with 0
    // there. A signed comparison therefore swaps the term at the top position alone.
    topGreater = !isSigned;
    lowerGreater = true;
    break;
  case IS_SMALLER:
  case IS_GREATER_EQUAL:
    topGreater = isSigned;
    lowerGreater = false;
    break;
  default:
    topGreater = true;
    lowerGreater = false;
    break;
  }

  CTile sum = topGreater ? greater(top) : smaller(top);
  if (top > 0) {
    vector<CTile> suffix = createSuffixEquals(l, r);
    for (int c = 0; c < top; ++c) {
      CTile term = lowerGreater ? greater(c) : smaller(c);
      // Bit c counts only where all bits above it are equal, so at most one position is non-zero
      // and the sum stays within -1, 0 and 1. The suffix product can bring the minus sign that the
      // square below removes.
      term.multiply(suffix[c + 1]);
      sum.add(term);
    }
  }
  sum.square();
  // Greater-or-equal is computed as not smaller, and smaller-or-equal as not greater.
  if (comparison == IS_GREATER_EQUAL || comparison == IS_SMALLER_EQUAL)
    sum = oneMinus(sum);
  return sum;
}

CTile SQLUtils::inverse(const CTile& c, int numFactors) const
{
  // With t = 1 - c, 1/c is approximated by (1 + t)(1 + t^2)(1 + t^4) and so on, which converges
  // for c strictly between 0 and 2. For c = 0.5 and numFactors = 2 it gives 1.5 * 1.25 * 1.0625,
  // about 1.992.
  CTile t = oneMinus(c);
  CTile res = t;
  res.addScalar(1);
  FunctionEvaluator fe(he, VERBOSITY_NONE);
  for (int i = 0; i < numFactors; ++i) {
    fe.powInPlace(t, 2, false, false, 0);
    CTile factor = t;
    factor.addScalar(1);
    res.multiply(factor);
  }
  return res;
}

int SQLUtils::indicatorDepth(ComparisonType comparison, int bits)
{
  if (bits < 1)
    throw invalid_argument("Bitwise operands must have a non-zero number of bits; given " + to_string(bits) + ".");
  // Equality: the tree over the bits' differences, and one square (of each pair, or of the product).
  if (comparison == IS_EQUAL)
    return treeDepth(bits) + 1;
  // Order: the top bit's product alone, or a lower bit's product (1) times the equality of the bits above it,
  // then the square of the sum.
  if (bits == 1)
    return 2;
  // For 8 bits, the seven bits above bit 0 need depth 3, the product with the bit's term makes 4,
  // and the square 5.
  return max(1, treeDepth(bits - 1)) + 2;
}

} // namespace ulvarix
