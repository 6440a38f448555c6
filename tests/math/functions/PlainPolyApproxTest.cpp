/*
 * Tests the approximations that work on clear tensors: inverse square root, polynomial evaluation,
 * ReLU and GELU. Small inputs are compared with known values, and the two activation functions
 * also with their encrypted counterparts in FunctionEvaluator. The functions overwrite their
 * tensor, so a test rebuilds it whenever it needs the earlier input again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/PlainPolyApprox.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

DoubleTensor tensorOf(const std::vector<double>& values)
{
  DoubleTensor t(std::vector<int>{static_cast<int>(values.size())});
  t.init(values, true);
  return t;
}

TEST(PlainPolyApproxTest, goldschmidtInverseSqrt)
{
  EXPECT_EQ(PlainPolyApprox::goldschmitInverseSqrt(1, 1, 1), 1);
  EXPECT_NEAR(PlainPolyApprox::goldschmitInverseSqrt(0.25, 5, 1), 2, 1e-3);
  // The last argument is at least as large as the input in each of these calls, here 16 for 9.
  // More iterations go with a tighter tolerance.
  EXPECT_NEAR(PlainPolyApprox::goldschmitInverseSqrt(9, 8, 16), 1.0 / 3, 1e-6);
  DoubleTensor t = tensorOf({0.25, 1, 4});
  PlainPolyApprox::goldschmitInverseSqrt(t, 8, 4);
  fntest::expectNear(t.getFlattened(true), {2, 1, 0.5}, 1e-4);
}

TEST(PlainPolyApproxTest, polynomials)
{
  DoubleTensor t = tensorOf({-1, 0, 2});
  PlainPolyApprox::polyEvalPlainInPlace(t, {1});
  fntest::expectNear(t.getFlattened(true), {1, 1, 1}, 0);
  // The constant polynomial replaced the inputs, so they are set again; the identity after it
  // leaves them usable for the next step.
  t = tensorOf({-1, 0, 2});
  PlainPolyApprox::polyEvalPlainInPlace(t, {0, 1});
  fntest::expectNear(t.getFlattened(true), {-1, 0, 2}, 0);
  PlainPolyApprox::polyEvalPlainInPlace(t, {1, 2, 3});
  // Coefficients run from the constant term upwards: at 2 this is 1 + 2 * 2 + 3 * 4 = 17.
  fntest::expectNear(t.getFlattened(true), {2, 1, 17}, 1e-12);
  PlainPolyApprox::polyEvalPlainInPlace(t, {});
  // An empty coefficient list counts as the zero polynomial.
  fntest::expectNear(t.getFlattened(true), {0, 0, 0}, 0);
}

// The clear forms give what the encrypted forms give.
TEST(PlainPolyApproxTest, matchTheEncryptedApproximations)
{
  fntest::Clear c;
  FunctionEvaluator fe(*c.he);
  std::vector<double> xs = {-3, -1.5, -0.6, -0.2, 0, 0.3, 1.2, 3};

  DoubleTensor relu = tensorOf(xs);
  PlainPolyApprox::reluBySign15(relu, 3);
  CTile er = c.encrypt(xs);
  fe.reluBySign15(er, 3);
  // The tolerance is tight because both sides compute the same approximation; closeness to the
  // true ReLU is checked separately and more loosely.
  fntest::expectNear(relu.getFlattened(true), c.decrypt(er), 1e-9, "relu");
  EXPECT_NEAR(relu.getFlattened(true)[7], 3, 0.01);

  std::vector<double> gs = {-20, -5, -1, -0.3, 0, 0.5, 2, 25};
  DoubleTensor gelu = tensorOf(gs);
  PlainPolyApprox::geluBySigmoid(gelu, 30);
  CTile eg = c.encrypt(gs);
  fe.geluBySigmoid(eg, 30);
  fntest::expectNear(gelu.getFlattened(true), c.decrypt(eg), 1e-9, "gelu");
  EXPECT_EQ(gelu.getFlattened(true)[4], 0);
  // A range of 30 was accepted above, 29 is refused.
  EXPECT_THROW(PlainPolyApprox::geluBySigmoid(gelu, 29), std::runtime_error);
  // A zero range would divide by zero.
  EXPECT_THROW(PlainPolyApprox::reluBySign15(gelu, 0), std::invalid_argument);

  DoubleTensor unit = tensorOf({-1, 0, 1});
  PlainPolyApprox::reluBySign15(unit, 1);
  fntest::expectNear(unit.getFlattened(true), {0, 0, 1}, 2e-3);
}

} // namespace
} // namespace ulvarix
