/*
 * Tests arithmetic on polynomials in one named source, held as coefficients indexed by power: x is
 * {0, 1} and its square {0, 0, 1}. The factories make the default x, constants and powers, and the
 * static operations combine them into new states. Two non-constant operands need the same source,
 * and an operation that does not fit the kind of its operand ends in an assertion or a
 * runtime_error.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ai/nn/CoefficientsState.h"
#include "hebase/utils/Assert.h"

using namespace ulvarix;

namespace {

// Returns the text of the assert_error thrown by f, in which the tests look for the failed
// condition. An exception of another type passes through and fails the test.
template <typename F>
std::string assertText(F f)
{
  try {
    f();
  } catch (const assert_error& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(CoefficientsStateTest, FactoriesAndKinds)
{
  auto d = CoefficientsState::getDefault("x");
  EXPECT_TRUE(d.isDefault());
  EXPECT_TRUE(d.isMonomial());
  EXPECT_FALSE(d.isConstant());
  auto c = CoefficientsState::getConstant("w", 0.0);
  EXPECT_TRUE(c.isConstant());
  EXPECT_TRUE(c.isMonomial());
  EXPECT_FALSE(c.isDefault());
  EXPECT_EQ(c.readConstant(), 0.0);
  EXPECT_TRUE(CoefficientsState::getPow("x", 1).isDefault());
  EXPECT_EQ(CoefficientsState::getPow("x", 2).getCoeffs(), (std::vector<double>{0, 0, 1}));
  EXPECT_NE(assertText([&] { d.readConstant(); }).find("isConstant()"), std::string::npos);
}

TEST(CoefficientsStateTest, Arithmetic)
{
  auto x = CoefficientsState::getDefault("x");
  auto sq = CoefficientsState::multiply(x, x);
  EXPECT_EQ(sq.getCoeffs(), (std::vector<double>{0, 0, 1}));
  EXPECT_EQ(sq.getSource(), "x");

  auto sum = CoefficientsState::add(x, CoefficientsState::getConstant("w", 3));
  EXPECT_EQ(sum.getCoeffs(), (std::vector<double>{3, 1}));
  EXPECT_EQ(sum.getSource(), "x");
  // The source comes from the non-constant operand in either order. With two constants, as below,
  // the first one's is taken.
  auto sumRev = CoefficientsState::add(CoefficientsState::getConstant("w", 3), x);
  EXPECT_EQ(sumRev.getSource(), "x");

  auto consts = CoefficientsState::add(CoefficientsState::getConstant("w1", 2), CoefficientsState::getConstant("w2", 3));
  EXPECT_TRUE(consts.isConstant());
  EXPECT_EQ(consts.readConstant(), 5);
  EXPECT_EQ(consts.getSource(), "w1");

  // A term is kept even when it cancels.
  auto zero = CoefficientsState::sub(x, x);
  EXPECT_TRUE(zero.isMonomial());
  EXPECT_FALSE(zero.isConstant());
  EXPECT_FALSE(zero.isDefault());
  EXPECT_EQ(zero.getCoeffs(), (std::vector<double>{0, 0}));

  auto onePlusX = CoefficientsState::add(CoefficientsState::getConstant("x", 1), x);
  EXPECT_EQ(CoefficientsState::multiply(onePlusX, onePlusX).getCoeffs(), (std::vector<double>{1, 2, 1}));

  auto neg = CoefficientsState::negate(onePlusX);
  EXPECT_EQ(neg.getCoeffs(), (std::vector<double>{-1, -1}));
  // Minus zero compares equal to zero, so only the sign bit shows that the value was negated.
  EXPECT_TRUE(std::signbit(CoefficientsState::negate(CoefficientsState::getConstant("w", 0)).readConstant()));
}

TEST(CoefficientsStateTest, DifferentBranches)
{
  auto x = CoefficientsState::getDefault("x");
  auto y = CoefficientsState::getDefault("y");
  EXPECT_TRUE(CoefficientsState::areDifferentBranches(x, y));
  // A constant does not vary with its source, so different names do not clash here.
  EXPECT_FALSE(CoefficientsState::areDifferentBranches(x, CoefficientsState::getConstant("y", 1)));
  EXPECT_FALSE(CoefficientsState::areDifferentBranches(x, CoefficientsState::getPow("x", 3)));
  try {
    CoefficientsState::add(x, y);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot perform binary operation between outputs x and y");
  }
}

TEST(CoefficientsStateTest, DividePowInverse)
{
  auto x = CoefficientsState::getDefault("x");
  // A divisor of 1e-11 counts as zero and is refused, while 1e-9 below is accepted and gives x the
  // coefficient 1e9.
  EXPECT_NE(assertText([&] { CoefficientsState::divide(x, 1e-11); }).find("!MathUtils::isEqual(val, 0)"),
            std::string::npos);
  EXPECT_DOUBLE_EQ(CoefficientsState::divide(x, 1e-9).getCoeffs().at(1), 1e9);

  auto twoX = CoefficientsState::multiply(CoefficientsState::getConstant("x", 2), x);
  // (2x)^3 = 8x^3, so the term moves from index 1 to index 3.
  EXPECT_EQ(CoefficientsState::pow(twoX, 3).getCoeffs(), (std::vector<double>{0, 0, 0, 8}));
  auto pow0 = CoefficientsState::pow(CoefficientsState::getConstant("x", 0), 0);
  EXPECT_TRUE(pow0.isConstant());
  EXPECT_EQ(pow0.readConstant(), 1);
  auto twoTerms = CoefficientsState::add(x, CoefficientsState::getConstant("x", 1));
  EXPECT_NE(assertText([&] { CoefficientsState::pow(twoTerms, 2); }).find("cs.isMonomial()"), std::string::npos);

  EXPECT_EQ(CoefficientsState::inverse(CoefficientsState::getConstant("w", 4)).readConstant(), 0.25);
  try {
    CoefficientsState::inverse(CoefficientsState::getConstant("w", 1e-12));
    FAIL();
  } catch (const assert_error&) {
    // This handler comes first so that an assertion is not taken for the runtime_error expected
    // below.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot apply inverse on a scalar with zero value");
  }
  EXPECT_NE(assertText([&] { CoefficientsState::inverse(x); }).find("isConstant()"), std::string::npos);
}
