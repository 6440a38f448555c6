/*
 * Checks the bit-level comparison, equality, suffix product and inverse helpers on mockup tiles
 * against the same results computed in the clear. The fixture splits integers into one encrypted
 * tile per bit, so one call compares sixteen left values with a repeated right value. Comparisons
 * and the inverse form of equality take the right operand with its bits complemented; plain
 * equality takes it as it is. The last test ties the depth predicted for an indicator to the
 * levels its result has really lost.
 */
#include <gtest/gtest.h>

#include "db/SQLUtils.h"
#include "db/Table.h"
#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"

using namespace std;

namespace ulvarix {
namespace {

// Slot i of the left operand holds the 4-bit value i - 8 (all of -8..7); the right operand one value y.
class SQLUtilsTest : public ::testing::Test
{
protected:
  static constexpr int BITS = 4;
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(16, 20));
  Encoder enc{*he};
  SQLUtils utils{*he};

  // Tile b holds bit b of each value, least significant first. The unsigned cast gives negative
  // values their two's complement pattern: -3 yields 1, 0, 1, 1 over the four tiles, or 0, 1, 0, 0
  // with complement set.
  vector<CTile> bitsOf(const vector<int>& values, bool complement = false) const
  {
    vector<CTile> res;
    for (int b = 0; b < BITS; ++b) {
      vector<double> slots;
      for (int v : values) {
        int bit = (static_cast<uint32_t>(v) >> b) & 1;
        slots.push_back(complement ? 1 - bit : bit);
      }
      res.emplace_back(*he);
      enc.encodeEncrypt(res.back(), slots, -1);
    }
    return res;
  }

  vector<int> allValues() const
  {
    vector<int> v;
    for (int i = 0; i < 16; ++i)
      v.push_back(i - 8);
    return v;
  }

  vector<double> decrypt(const CTile& t) const { return enc.decryptDecodeDouble(t); }
};

TEST_F(SQLUtilsTest, SignedAndUnsignedOrderMatchClearComparison)
{
  vector<int> xs = allValues();
  vector<CTile> l = bitsOf(xs);
  struct Case { ComparisonType type; bool (*expected)(int, int); };
  const vector<Case> cases = {{IS_GREATER, [](int x, int y) { return x > y; }},
                              {IS_SMALLER, [](int x, int y) { return x < y; }},
                              {IS_GREATER_EQUAL, [](int x, int y) { return x >= y; }},
                              {IS_SMALLER_EQUAL, [](int x, int y) { return x <= y; }}};
  for (int y : {-8, -3, -1, 0, 1, 5, 7}) {
    // Against a complemented bit, l - r is 1 or -1 where the original bits agree and 0 where they
    // differ, so products of these differences can tell equal operands. An operand that is not
    // complemented would turn that around.
    vector<CTile> r = bitsOf(vector<int>(16, y), true);
    for (const Case& c : cases) {
      vector<double> res = decrypt(utils.bitwiseCompareOptimized(l, r, c.type, true));
      for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(res[i], c.expected(xs[i], y) ? 1 : 0, 1e-6) << "x=" << xs[i] << " y=" << y << " type=" << c.type;
    }
  }
  // Unsigned: -1 is the pattern 15, greater than 0; signed it is smaller.
  vector<CTile> minusOne = bitsOf(vector<int>(16, -1));
  // Complementing 0 gives four tiles of ones, the form the right operand must have.
  vector<CTile> zero = bitsOf(vector<int>(16, 0), true);
  EXPECT_NEAR(decrypt(utils.bitwiseCompareOptimized(minusOne, zero, IS_GREATER, false))[0], 1, 1e-6);
  EXPECT_NEAR(decrypt(utils.bitwiseCompareOptimized(minusOne, zero, IS_GREATER, true))[0], 0, 1e-6);
  EXPECT_NEAR(decrypt(utils.bitwiseCompareOptimized(minusOne, zero, IS_SMALLER, true))[0], 1, 1e-6);
}

TEST_F(SQLUtilsTest, EqualityPlainAndInverse)
{
  vector<int> xs = allValues();
  vector<CTile> l = bitsOf(xs);
  for (int y : {-8, 0, 3, 7}) {
    vector<double> plain = decrypt(utils.isEqual(l, bitsOf(vector<int>(16, y)), false));
    vector<double> inv = decrypt(utils.isEqual(l, bitsOf(vector<int>(16, y), true), true));
    for (int i = 0; i < 16; ++i) {
      EXPECT_NEAR(plain[i], xs[i] == y ? 1 : 0, 1e-6);
      EXPECT_NEAR(inv[i], xs[i] == y ? 1 : 0, 1e-6);
    }
  }
  // One position: 1 - (a - b)^2 plain, (a - b)^2 inverse.
  vector<CTile> a(l.begin(), l.begin() + 1), b(l.begin() + 1, l.begin() + 2);
  vector<double> da = decrypt(a[0]), db = decrypt(b[0]);
  // Neither operand is complemented here, so the two forms give opposite answers: for bits 1 and 0
  // plain equality gives 0 and the inverse form 1.
  vector<double> eq = decrypt(utils.isEqual(a, b, false)), eqInv = decrypt(utils.isEqual(a, b, true));
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(eq[i], 1 - (da[i] - db[i]) * (da[i] - db[i]), 1e-9);
    EXPECT_NEAR(eqInv[i], (da[i] - db[i]) * (da[i] - db[i]), 1e-9);
  }
  // Four bit tiles against one: operands of unequal length are refused.
  EXPECT_THROW(utils.isEqual(l, a, false), invalid_argument);
}

TEST_F(SQLUtilsTest, SuffixProductsAndInverse)
{
  vector<int> xs = allValues();
  vector<CTile> l = bitsOf(xs), r = bitsOf(vector<int>(16, 5), true);
  // Entry i is the product of l - r over positions i to 3. For x = 5 the differences from the
  // lowest bit up are 1, -1, 1, -1, so the entries are 1, 1, -1, -1: equal bits give a product of
  // magnitude 1, but its sign can be negative.
  vector<CTile> suffix = utils.createSuffixEquals(l, r);
  ASSERT_EQ(suffix.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    vector<double> got = decrypt(suffix[i]);
    for (int s = 0; s < 16; ++s) {
      double expected = 1;
      for (int j = i; j < 4; ++j)
        expected *= decrypt(l[j])[s] - decrypt(r[j])[s];
      EXPECT_NEAR(got[s], expected, 1e-9);
    }
  }
  CTile c(*he);
  enc.encodeEncrypt(c, vector<double>{1.0, 0.5, 1.5, 0.8}, -1);
  vector<double> inv = decrypt(utils.inverse(c, 5));
  EXPECT_NEAR(inv[0], 1, 1e-9);
  EXPECT_NEAR(inv[1], 2, 1e-6);
  EXPECT_NEAR(inv[2], 1 / 1.5, 1e-6);
  EXPECT_NEAR(inv[3], 1.25, 1e-6);
  // The second argument sets the precision: with 0 the result for 0.5 is 1.5, well short of the
  // true 2, while 5 came within 1e-6.
  EXPECT_NEAR(decrypt(utils.inverse(c, 0))[1], 1.5, 1e-9);
}

// The depth a caller reads before any work is the one the indicators take, for every comparison, both forms of
// equality, and bit counts whose trees are full, one short and one past.
TEST_F(SQLUtilsTest, IndicatorDepthIsTheLevelsTaken)
{
  const int top = he->getTopChainIndex();
  for (int bits = 1; bits <= 17; ++bits) {
    vector<CTile> l, r;
    // The bit values are arbitrary, as only the chain index of the result is read.
    for (int b = 0; b < bits; ++b) {
      l.emplace_back(*he);
      enc.encodeEncrypt(l.back(), vector<double>(16, b % 2), -1);
      r.emplace_back(*he);
      enc.encodeEncrypt(r.back(), vector<double>(16, 1), -1);
    }
    for (bool inverse : {false, true})
      EXPECT_EQ(top - utils.isEqual(l, r, inverse).getChainIndex(), SQLUtils::indicatorDepth(IS_EQUAL, bits)) << bits;
    for (ComparisonType c : {IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL, IS_SMALLER_EQUAL})
      EXPECT_EQ(top - utils.bitwiseCompareOptimized(l, r, c, true).getChainIndex(), SQLUtils::indicatorDepth(c, bits))
          << bits << " " << c;
  }
  EXPECT_THROW(SQLUtils::indicatorDepth(IS_EQUAL, 0), invalid_argument);
}

} // namespace
} // namespace ulvarix
