/*
 * Checks determinants, the solution of linear equations and products of many tensors on a mockup
 * context, against values worked out by hand. The fixture packs matrices and columns with one
 * element per tile, the layout that the calculator and the solver are given here, and the results
 * are read from the first slot of a tile. Besides the values, the tests fix the chain indexes
 * spent, the order of the memo's keys and the messages for refused shapes.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "math/CTileTensor.h"
#include "math/DeterminantCalculator.h"
#include "math/FunctionEvaluator.h"
#include "math/LinearEquationsSolver.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

struct LinearAlgebraFixture : public ::testing::Test
{
  // enc is built from the context in c, and members are initialized in the order they are
  // declared, so c has to come first.
  fntest::Clear c{8, 40};
  TTEncoder enc{*c.he};

  // A matrix given by rows, one element per tile.
  CTileTensor matrix(const std::vector<std::vector<double>>& rows, TTShape shape = TTShape({1, 1, 8})) const
  {
    int n = static_cast<int>(rows.size());
    // The third dim of size 1 sits in the 8 slots of the default shape, so each matrix element has
    // a tile of its own. A shape of two dims gets a plain n by n tensor.
    DoubleTensor t(shape.getNumDims() == 3 ? std::vector<int>{n, n, 1} : std::vector<int>{n, n});
    std::vector<double> flat;
    for (const auto& r : rows)
      flat.insert(flat.end(), r.begin(), r.end());
    // With false the flat values are read row by row, as they were appended.
    t.init(flat, false);
    CTileTensor res(*c.he);
    enc.encodeEncrypt(res, shape, t);
    return res;
  }

  CTileTensor column(const std::vector<double>& values, TTShape shape = TTShape({1, 8})) const
  {
    DoubleTensor t(std::vector<int>{static_cast<int>(values.size()), 1});
    t.init(values, false);
    CTileTensor res(*c.he);
    enc.encodeEncrypt(res, shape, t);
    return res;
  }

  double first(const CTile& t) const { return c.decrypt(t)[0]; }
};

TEST_F(LinearAlgebraFixture, determinants)
{
  struct Case
  {
    std::vector<std::vector<double>> rows;
    double det;
    // Levels spent below the top of the chain: an n by n matrix takes n - 1, so the 4 by 4 case
    // ends three below it.
    int depth;
  };
  std::vector<Case> cases = {
      {{{7}}, 7, 0},
      {{{1, 2}, {3, 4}}, -2, 1},
      {{{2, 0, 1}, {1, 3, 2}, {1, 1, 2}}, 6, 2},
      {{{1, 2, 0, 1}, {0, 1, 3, 2}, {2, 0, 1, 1}, {1, 1, 1, 0}}, -15, 3},
  };
  for (const Case& cs : cases) {
    CTileTensor m = matrix(cs.rows);
    DeterminantCalculator calc(*c.he, m);
    CTile det(*c.he);
    calc.calcDeterminant(det);
    EXPECT_NEAR(first(det), cs.det, 1e-9) << cs.rows.size();
    EXPECT_EQ(det.getChainIndex(), c.top() - cs.depth) << cs.rows.size();
    // The second call is answered from the memo.
    CTile again(*c.he);
    calc.calcDeterminant(again);
    // Equality is exact, with no tolerance, since a stored result has to come back bit for bit.
    EXPECT_EQ(c.decrypt(again), c.decrypt(det));
  }
  // Two dims fit a context of one slot.
  fntest::Clear one{1, 10};
  CTileTensor twoDims(*one.he);
  TTEncoder(*one.he).encodeEncrypt(twoDims, TTShape({1, 1}), tt::counting({2, 2}));
  CTile det(*one.he);
  DeterminantCalculator(*one.he, twoDims).calcDeterminant(det);
  EXPECT_NEAR(one.decrypt(det)[0], 1 * 4 - 2 * 3, 1e-9);
}

TEST_F(LinearAlgebraFixture, determinantRejectsOtherShapes)
{
  const std::string msg = "Determinants are only computed for square matrices.";
  CTileTensor wide(*c.he);
  enc.encodeEncrypt(wide, TTShape({1, 1, 8}), tt::counting({2, 3, 1}));
  EXPECT_EQ(tt::errorOf([&] { DeterminantCalculator(*c.he, wide); }), msg);
  // Square, but with a tile size of 2 in the first dim, so two rows would share a tile. The next
  // tensor is square as well, but holds two batch items.
  CTileTensor packed(*c.he);
  enc.encodeEncrypt(packed, TTShape({2, 1, 4}), tt::counting({2, 2, 1}));
  EXPECT_EQ(tt::errorOf([&] { DeterminantCalculator(*c.he, packed); }), msg);
  CTileTensor batch(*c.he);
  enc.encodeEncrypt(batch, TTShape({1, 1, 8}), tt::counting({2, 2, 2}));
  EXPECT_EQ(tt::errorOf([&] { DeterminantCalculator(*c.he, batch); }), msg);
}

TEST_F(LinearAlgebraFixture, subMatrixIdOrder)
{
  using Id = DeterminantCalculator::SubMatrixId;
  DeterminantCalculator::SubMatrixIdCompare less;
  // Ids compare by size first, so a comes before c3. Equal sizes compare row flags, then column
  // flags, false before true: d precedes a by its rows although its columns come later, and a
  // precedes b by the second column flag.
  Id a(2, {true, true, false}, {true, false, true});
  Id b(2, {true, true, false}, {true, true, false});
  Id c3(3, {false, true, true}, {true, true, true});
  Id d(2, {false, true, true}, {true, true, false});
  EXPECT_TRUE(less(a, c3));
  EXPECT_TRUE(less(a, b));
  EXPECT_FALSE(less(b, a));
  EXPECT_TRUE(less(d, a));
  EXPECT_FALSE(less(a, a));
  // Ids over matrices of different sizes have no order; comparing three flags with two throws
  // instead of returning a result.
  EXPECT_THROW(less(a, Id(2, {true, true}, {true, true})), std::runtime_error);
  EXPECT_THROW(Id(3, {true, true}, {true, true, true}), std::runtime_error);
}

TEST_F(LinearAlgebraFixture, cramersRule)
{
  struct Case
  {
    std::vector<std::vector<double>> a;
    std::vector<double> b;
    std::vector<double> x;
    // Bounds on the size of the determinant, which the solver inverts. In the second case it is 1
    // * 4 - 2 * 3 = -2, so the sign does not count: 2 lies within [0.5, 10].
    double lower;
    double upper;
  };
  std::vector<Case> cases = {
      {{{2, 1}, {1, 3}}, {3, 5}, {0.8, 1.4}, 1, 40},
      {{{1, 2}, {3, 4}}, {5, 6}, {-4, 4.5}, 0.5, 10},
      {{{2, 0, 1}, {1, 3, 2}, {1, 1, 2}}, {3, 6, 4}, {1, 1, 1}, 1, 40},
  };
  for (const Case& cs : cases) {
    CTileTensor a = matrix(cs.a);
    CTileTensor b = column(cs.b);
    LinearEquationsSolver solver(*c.he, a, b);
    // The bounds and the precision are fields read by solve, so they are set before it is called.
    solver.inverseLowerBound = cs.lower;
    solver.inverseUpperBound = cs.upper;
    solver.inversePrecision = 25;
    CTileTensor x(*c.he);
    solver.solve(x);
    // The solution uses one of the 8 slots in the second dim. The other seven may hold leftovers,
    // and the flag keeps later code from taking them for zeros.
    EXPECT_TRUE(x.getShape().getDim(1).getAreUnusedSlotsUnknown());
    DoubleTensor got = enc.decryptDecodeDouble(x);
    std::vector<double> flat = got.getFlattened(false);
    fntest::expectNear(flat, cs.x, 1e-4, std::to_string(cs.a.size()) + " unknowns");
  }
}

TEST_F(LinearAlgebraFixture, solverRejectsOtherShapes)
{
  CTileTensor a = matrix({{2, 1}, {1, 3}});
  CTileTensor b = column({3, 5});
  CTileTensor flatA(*c.he);
  enc.encodeEncrypt(flatA, TTShape({1, 1, 8}), tt::counting({2, 2, 2}));
  CTileTensor wideB(*c.he);
  enc.encodeEncrypt(wideB, TTShape({1, 8}), tt::counting({2, 2}));
  EXPECT_EQ(tt::errorOf([&] { LinearEquationsSolver(*c.he, flatA, b); }), "expecting lhs tensor to be of shape nxnx1");
  EXPECT_EQ(tt::errorOf([&] { LinearEquationsSolver(*c.he, a, wideB); }), "expecting rhs tensor to be of shape nx1");
}

TEST_F(LinearAlgebraFixture, multiplyMany)
{
  std::vector<CTileTensor> ts;
  double expected = 1;
  for (int i = 0; i < 5; ++i) {
    // The vector grows and is passed again in each round, so the call must leave its inputs
    // unchanged or later products would be off.
    ts.push_back(column({1.0 + i, 0.5}));
    expected *= 1.0 + i;
    CTileTensor prod = FunctionEvaluator::multiplyMany(ts);
    EXPECT_NEAR(enc.decryptDecodeDouble(prod).getFlattened(false)[0], expected, 1e-9);
    int levels = 0;
    // Smallest count with 2^levels no less than the number of tensors, the depth of a balanced
    // product tree: 4 tensors take 2 levels and 5 take 3, where multiplying one after another
    // would take 4.
    while ((1 << levels) < i + 1)
      ++levels;
    EXPECT_EQ(prod.getChainIndex(), c.top() - levels) << i + 1 << " tensors";
  }
}

} // namespace
} // namespace ulvarix
