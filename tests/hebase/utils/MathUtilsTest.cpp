/*
 * Checks the numeric helpers of MathUtils against hand-computed values, mostly at the edges:
 * negative operands, the ends of the int range, powers of two near 2^63, NaN and zero divisors.
 * The random tests run a second generator with the same seed alongside, which fixes both the
 * values drawn and how much of the generator is consumed. Error cases compare the message obtained
 * through errorOf.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include <cmath>
#include <limits>
#include <sstream>

#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "../TestUtils.h"

using namespace ulvarix;
using ulvarix::hetest::errorOf;

TEST(MathUtilsTest, integerHelpers)
{
  struct Case
  {
    int a, b, mod, ceil;
  };
  // The remainder is never negative here and the quotient rounds towards positive infinity: -7 =
  // -3 * 3 + 2 gives mod 2, while -7 / 3 = -2.33 gives -2. The int limits catch overflow in
  // intermediate sums.
  for (const Case& c : {Case{-7, 3, 2, -2}, Case{7, 3, 1, 3}, Case{-6, 3, 0, -2}, Case{7, 2, 1, 4},
                        Case{-7, 2, 1, -3}, Case{0, 5, 0, 0}, Case{2147483647, 2, 1, 1073741824},
                        Case{-2147483647 - 1, 3, 1, -715827882}}) {
    EXPECT_EQ(MathUtils::mod(c.a, c.b), c.mod) << c.a << " mod " << c.b;
    EXPECT_EQ(MathUtils::integerDivisionCeil(c.a, c.b), c.ceil) << c.a << " / " << c.b;
  }
  // With negative divisors just the quotient is checked, so the mod column is an unused 0. For
  // example 7 / -2 = -3.5 rounds up to -3.
  for (const Case& c : {Case{7, -2, 0, -3}, Case{-7, -2, 0, 4}, Case{0, -5, 0, 0}, Case{-2147483647 - 1, -2, 0,
                                                                                       1073741824}})
    EXPECT_EQ(MathUtils::integerDivisionCeil(c.a, c.b), c.ceil) << c.a << " / " << c.b;
  // The true quotient, 2147483648, is one more than an int can hold.
  EXPECT_THROW(MathUtils::integerDivisionCeil(-2147483647 - 1, -1), std::overflow_error);

  // The floating form follows the same rule: -7.5 = -4 * 2 + 0.5.
  EXPECT_EQ(MathUtils::mod(-7.5, 2.0), 0.5);
  EXPECT_EQ(MathUtils::mod(7.5, 2.0), 1.5);

  std::string err = errorOf([] { MathUtils::mod(1, 0); });
  EXPECT_NE(err.find(": mod: Assertion failed: modulus != 0"), std::string::npos) << err;
  err = errorOf([] { MathUtils::mod(1.0, 0.0); });
  EXPECT_NE(err.find(": mod: Assertion failed: modulus != 0.0"), std::string::npos) << err;
  err = errorOf([] { MathUtils::integerDivisionCeil(1, 0); });
  EXPECT_NE(err.find(": integerDivisionCeil: Assertion failed: denominator != 0"), std::string::npos) << err;
  EXPECT_THROW(MathUtils::mod(1, 0), assert_error);
}

TEST(MathUtilsTest, convolutionOutputSize)
{
  // Arguments are input size, window size, stride and the two paddings: (5 + 1 + 1 - 3) / 2 + 1 =
  // 3.
  EXPECT_EQ(MathUtils::getConvolutionOutputSize(5, 3, 2, 1, 1), 3);
  EXPECT_EQ(MathUtils::getConvolutionOutputSize(5, 3, 1, 0, 0), 3);
  // A last partial step is dropped: (6 - 3) / 2 rounds down to 1, plus 1 gives 2.
  EXPECT_EQ(MathUtils::getConvolutionOutputSize(6, 3, 2, 0, 0), 2);
  EXPECT_EQ(errorOf([] { MathUtils::getConvolutionOutputSize(5, 3, 1, -1, 0); }), "Illegal padding");
  EXPECT_EQ(errorOf([] { MathUtils::getConvolutionOutputSize(5, 3, 0, 0, 0); }), "Illegal stride");
}

TEST(MathUtilsTest, powersOfTwo)
{
  const unsigned long long top = 1ULL << 63;
  struct Case
  {
    unsigned long long x, down, up;
    bool isPow;
  };
  // Zero rounds to itself both ways yet is no power of two. top - 1 lies between 2^62 and 2^63,
  // the largest power that fits in 64 bits.
  for (const Case& c : {Case{0, 0, 0, false}, Case{1, 1, 1, true}, Case{3, 2, 4, false}, Case{4, 4, 4, true},
                        Case{5, 4, 8, false}, Case{top, top, top, true}, Case{top - 1, top >> 1, top, false}}) {
    EXPECT_EQ(MathUtils::roundDownToPowerOf2(c.x), c.down) << c.x;
    EXPECT_EQ(MathUtils::roundUpToPowerOf2(c.x), c.up) << c.x;
    EXPECT_EQ(MathUtils::isPowerOf2(c.x), c.isPow) << c.x;
  }
  // The next power above top + 1 would be 2^64, which doesn't fit, so rounding up must throw.
  EXPECT_EQ(errorOf([&] { MathUtils::roundUpToPowerOf2(top + 1); }),
            "Can't round up, value to large: 9223372036854775809");
}

TEST(MathUtilsTest, floatingHelpers)
{
  EXPECT_TRUE(MathUtils::isInt(3.0));
  EXPECT_TRUE(MathUtils::isInt(-2147483647.0));
  EXPECT_FALSE(MathUtils::isInt(3.5));
  // Both ends of the int range are refused although they are whole numbers; -2147483647 above is
  // still accepted.
  EXPECT_FALSE(MathUtils::isInt(2147483647.0));
  EXPECT_FALSE(MathUtils::isInt(-2147483648.0));
  EXPECT_FALSE(MathUtils::isInt(std::nan("")));

  const double eps = 1e-10;
  EXPECT_TRUE(MathUtils::isEqual(1.0, 1.0 + 1e-12, eps));
  EXPECT_TRUE(MathUtils::isEqual(0.0, 1e-11, eps));
  // A gap of 1e-3 at 1e6 is 1e-9 in relative terms, still ten times eps.
  EXPECT_FALSE(MathUtils::isEqual(1e6, 1e6 + 1e-3, eps));
  EXPECT_FALSE(MathUtils::isEqual(std::nan(""), std::nan(""), eps));
  // Values within the tolerance count as equal, so neither is less than the other.
  EXPECT_FALSE(MathUtils::isLess(1.0, 1.0 + 1e-12, eps));
  EXPECT_TRUE(MathUtils::isLess(1.0, 1.1, eps));
  EXPECT_TRUE(MathUtils::isLessOrEqual(1.0 + 1e-12, 1.0, eps));
  EXPECT_FALSE(MathUtils::isLessOrEqual(1.1, 1.0, eps));

  // The expected values fit the difference divided by the larger magnitude: |1 - 2| / 2 = 0.5 and
  // |-2 - 0| / 2 = 1. Two zeros give 0 where a plain division would give NaN.
  EXPECT_EQ(MathUtils::getRelativeError(0, 0), 0);
  EXPECT_EQ(MathUtils::getRelativeError(1, 2), 0.5);
  EXPECT_EQ(MathUtils::getRelativeError(-2, 0), 1);

  EXPECT_EQ(MathUtils::getInverse({2, -0.5}), (std::vector<double>{0.5, -2}));
  EXPECT_EQ(errorOf([] { MathUtils::getInverse({1, 0}); }), "Cannot inverse vector that contains zero value(s)");

  // The second argument counts significant digits, not decimals.
  EXPECT_EQ(MathUtils::toString(3.14159, 3), "3.14");
  EXPECT_EQ(MathUtils::toString(1234567.0, 3), "1.23e+06");
}

TEST(MathUtilsTest, randomIntegers)
{
  std::mt19937 a(42), b(42);
  for (int i = 0; i < 20; ++i) {
    int x = MathUtils::randInt(-3, 3, a);
    EXPECT_EQ(x, MathUtils::randInt(-3, 3, b));
    EXPECT_GE(x, -3);
    EXPECT_LE(x, 3);
  }
  EXPECT_EQ(MathUtils::randInt(5, 5), 5);
  EXPECT_THROW(MathUtils::randInt(2, 1), std::invalid_argument);

  // The draw is fixed: the lowest bits of successive outputs, values past the range rejected, so that
  // seeded draws agree on every platform. An empty choice consumes nothing.
  std::mt19937 g(7), ref(7);
  // The range 10 to 15 has six values, so three bits are kept and 6 and 7 are drawn again. An
  // output ending in binary 101 gives 15.
  for (int i = 0; i < 50; ++i) {
    uint32_t u;
    do
      u = ref() & 7u;
    while (u >= 6);
    EXPECT_EQ(MathUtils::randInt(10, 15, g), 10 + static_cast<int>(u));
  }
  EXPECT_EQ(MathUtils::randInt(3, 3, g), 3);
  // Equal states prove that g consumed exactly as many outputs as ref, so the one-value draw above
  // took none.
  EXPECT_TRUE(g == ref);
  std::mt19937 full(9), fullRef(9);
  // Over the full int range the result has the bits of the raw output, with no lowest value added
  // as in the narrower range above.
  EXPECT_EQ(static_cast<uint32_t>(MathUtils::randInt(INT32_MIN, INT32_MAX, full)), static_cast<uint32_t>(fullRef()));
}

TEST(MathUtilsTest, fillPerm)
{
  using V = std::vector<int>;
  // Entries of -1 are free and take the unused values in ascending order from left to right: {2,
  // -1, 0, -1} lacks 1 and 3, so it becomes {2, 1, 0, 3}.
  for (const auto& c : std::vector<std::pair<V, V>>{{{-1, 0, -1}, {1, 0, 2}},
                                                    {{-1, -1, -1}, {0, 1, 2}},
                                                    {{2, -1, 0, -1}, {2, 1, 0, 3}},
                                                    {{-1, 3, -1, 0}, {1, 3, 2, 0}},
                                                    {{}, {}}}) {
    V v = c.first;
    MathUtils::fillPerm(v);
    EXPECT_EQ(v, c.second);
  }
}
