/*
 * Checks the Chebyshev coefficient rows for sin(pi x) and cos(pi x) on [-1, 1], first straight
 * from the tables and then through the accessor class. Rows are compared with fixed numbers, or
 * summed as series and compared with the functions themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "math/bootstrap/seal/Chebyshev.h"

using namespace ulvarix;

namespace {

// Sums c[i] * T_i(x) by the recurrence T_(i+1) = 2x T_i - T_(i-1), with c[0] at full weight; c
// must not be empty. For {0, 2/3, 0, -2/3} at x = 0.5 the polynomials T_1 to T_3 are 0.5, -0.5 and
// -1, so the sum is 1/3 + 2/3 = 1, which is sin(pi / 2).
long double evalChebyshev(const std::vector<long double>& c, long double x)
{
  long double prev = 1, cur = x, sum = c[0];
  for (size_t i = 1; i < c.size(); ++i) {
    sum += c[i] * cur;
    long double next = 2 * x * cur - prev;
    prev = cur;
    cur = next;
  }
  return sum;
}

void expectRow(const std::vector<long double>& row, const std::vector<double>& expected)
{
  // A length mismatch ends the helper here, before the loop could index past the shorter vector.
  ASSERT_EQ(row.size(), expected.size());
  for (size_t i = 0; i < row.size(); ++i)
    EXPECT_NEAR(static_cast<double>(row[i]), expected[i], 4e-16) << "coefficient " << i;
}

} // namespace

TEST(ChebyshevTest, RowsFollowTheLobattoInterpolation)
{
  expectRow(manyCsins[4], {0, 2.0 / 3, 0, -2.0 / 3});
  expectRow(manyCcoss[4], {-1.0 / 3, 0, -2.0 / 3, 0});
  expectRow(manyCsins[5], {0, 0.56264005857240018, 0, -0.56264005857240018, 0});
  expectRow(manyCcoss[5], {-0.3028499335394067, 0, -1, 0, 0.3028499335394067});
  expectRow(manyCsins[14], {0, 0.56923068635950547, 0, -0.66691667240597907, 0, 0.10428236873423741, 0,
                            -0.0068406335370689315, 0, 0.00025000689552465887, 0, -5.8513939470808533e-06, 0,
                            9.5347727502994015e-08});
  expectRow(manyCcoss[14], {-0.30424217764409389, 0, -0.97086786526301827, 0, 0.3028491552626994, 0,
                            -0.02909193396500501, 0, 0.0013922439902467022, 0, -4.018983099983715e-05, 0,
                            7.6745017083967227e-07, 0});
  for (int r : {0, 1, 2, 3, 51}) {
    EXPECT_EQ(manyCsins[r], std::vector<long double>{0});
    EXPECT_EQ(manyCcoss[r], std::vector<long double>{0});
  }
}

TEST(ChebyshevTest, AccessorWindowAndParity)
{
  Chebyshev ch(13, 50);
  EXPECT_EQ(ch.getCsin(13).size(), 13u);
  EXPECT_EQ(ch.getCcos(50).size(), 50u);
  // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the exception
  // type.
  EXPECT_THROW(
      {
        try {
          ch.getCsin(12);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "i too small");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(
      {
        try {
          ch.getCcos(51);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "i too big");
          throw;
        }
      },
      std::runtime_error);
  for (int n = 13; n <= 50; ++n) {
    auto s = ch.getCsin(n);
    auto c = ch.getCcos(n);
    // Sine is odd and cosine even, so the coefficients of the other parity must be exactly zero,
    // not just small.
    for (int i = 0; i < n; i += 2)
      EXPECT_EQ(s[i], 0.0L);
    for (int i = 1; i < n; i += 2)
      EXPECT_EQ(c[i], 0.0L);
  }
  EXPECT_NEAR(static_cast<double>(evalChebyshev(ch.getCsin(14), 0.5L)), 1.0, 1e-6);
  EXPECT_NEAR(static_cast<double>(evalChebyshev(ch.getCcos(14), 1.0L)), -1.0, 1e-6);
  // High rows approximate the functions closely over the whole interval.
  for (double x = -1; x <= 1; x += 0.125) {
    EXPECT_NEAR(static_cast<double>(evalChebyshev(ch.getCsin(40), x)), std::sin(M_PI * x), 1e-12);
    EXPECT_NEAR(static_cast<double>(evalChebyshev(ch.getCcos(40), x)), std::cos(M_PI * x), 1e-12);
  }
}
