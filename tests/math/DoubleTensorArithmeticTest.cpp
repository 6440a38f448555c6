/*
 * Checks the arithmetic of DoubleTensor against small results worked out by hand and, for matrix
 * products, against a plain reference loop. The operations mostly change the tensor in place, so a
 * test copies its input first or lets one step feed the next. Inputs are given and read back row
 * by row through makeTensor and rows, whatever order the tensor stores them in. Comparisons are
 * exact, which makes the rounding of the products part of the tested behaviour, along with the
 * results for NaN, infinity and empty tensors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "hebase/utils/Assert.h"
#include "math/TensorTestUtils.h"

using namespace ulvarix;
using std::vector;

namespace {
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// The product in its plainest form: row by column, fused, k ascending.
DoubleTensor referenceProduct(const DoubleTensor& a, const DoubleTensor& b)
{
  DoubleTensor c({a.getDimSize(0), b.getDimSize(1)});
  for (int i = 0; i < a.getDimSize(0); ++i)
    for (int j = 0; j < b.getDimSize(1); ++j) {
      // Each fma rounds once. A kernel that rounds after the multiplication, or adds the terms in
      // another order, can differ in the last bit and fail the exact comparisons below.
      double s = 0;
      for (int k = 0; k < a.getDimSize(1); ++k)
        s = std::fma(a.at(i, k), b.at(k, j), s);
      c.at(i, j) = s;
    }
  return c;
}
} // namespace

TEST(DoubleTensorArithmeticTest, ElementWise)
{
  DoubleTensor a = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6});
  DoubleTensor z = a;
  z.elementSub(a);
  EXPECT_EQ(rows(z), vector<double>(6, 0));
  // Both shapes hold six elements, so it is the shape and not the size that must match.
  EXPECT_THROW(a.elementAdd(DoubleTensor({3, 2})), std::invalid_argument);
  DoubleTensor m = a;
  m.elementMultiply(a);
  m.elementAdd(a);
  // These are a*a + a, for example 3*3 + 3 = 12. The next three steps turn that 12 into (12 + 1 -
  // 3) * 0.5 = 5.
  EXPECT_EQ(rows(m), (vector<double>{2, 6, 12, 20, 30, 42}));
  m.addScalar(1);
  m.subtractScalar(3);
  m.multiplyScalar(0.5);
  EXPECT_EQ(rows(m), (vector<double>{0, 2, 5, 9, 14, 20}));

  DoubleTensor inv = makeTensor({3}, {2, 1e-11, 4});
  EXPECT_THROW(inv.elementInverse(), std::runtime_error);
  // The inversion works in place and stops at the value too close to zero: 2 has already become
  // 0.5, while 1e-11 and the 4 after it are untouched. A caller that catches the error holds a
  // half-inverted tensor.
  EXPECT_EQ(rows(inv), (vector<double>{0.5, 1e-11, 4}));

  DoubleTensor dw = makeTensor({2, 2}, {1, 2, 3, 4});
  // One scalar per index of dimension 1, so column 0 is scaled by 10 and column 1 by 100. The
  // count must equal that dimension's size.
  dw.multiplyScalarsDimWise(1, {10, 100});
  EXPECT_EQ(rows(dw), (vector<double>{10, 200, 30, 400}));
  EXPECT_THROW(dw.multiplyScalarsDimWise(1, {1}), assert_error);

  DoubleTensor v = makeTensor({2, 1, 3}, {1, 2, 3, 4, 5, 6});
  // The vector's shape matches the leading dimensions, and each entry is added along the whole
  // trailing one: 10 goes to 1, 2, 3 and 20 to 4, 5, 6.
  v.addVector(makeTensor({2, 1}, {10, 20}));
  EXPECT_EQ(rows(v), (vector<double>{11, 12, 13, 24, 25, 26}));
  EXPECT_THROW(v.addVector(makeTensor({3, 1}, {1, 2, 3})), assert_error);
}

TEST(DoubleTensorArithmeticTest, UnaryMaps)
{
  struct Case
  {
    void (DoubleTensor::*op)();
    vector<double> in, out;
  };
  // NaN falls through the comparisons differently in each map: sign gives -1, castToBool gives 1
  // and castToInt gives 0. Negative zero counts as zero.
  for (const Case& c : {Case{&DoubleTensor::sign, {-0.0, 2, -3, NaN}, {0, 1, -1, -1}},
                        Case{&DoubleTensor::castToBool, {-0.0, 2, -3, NaN}, {0, 1, 1, 1}},
                        Case{&DoubleTensor::castToInt, {2.9, -2.9, 1e10, -1e10, NaN},
                             {2, -2, 2147483647, -2147483648.0, 0}}}) {
    DoubleTensor t = makeTensor({static_cast<int>(c.in.size())}, c.in);
    (t.*c.op)();
    EXPECT_EQ(rows(t), c.out);
  }
  DoubleTensor p = makeTensor({3}, {0, 1, 2});
  p.elementPolyEval({1, 2, 3});
  // Coefficients run from the constant upward: at x = 2 this is 1 + 2*2 + 3*4 = 17.
  EXPECT_EQ(rows(p), (vector<double>{1, 6, 17}));
  // A polynomial without coefficients is the zero polynomial, whatever values the tensor holds.
  p.elementPolyEval({});
  EXPECT_EQ(rows(p), (vector<double>{0, 0, 0}));
}

TEST(DoubleTensorArithmeticTest, Reductions)
{
  DoubleTensor t = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(t.sumOfElements(), 21);
  EXPECT_EQ(DoubleTensor().sumOfElements(), 0);
  DoubleTensor s = t;
  s.sumOverDim(0);
  // The reduced dimension stays with size 1, so the order of the tensor does not change.
  EXPECT_EQ(s.getShape(), (vector<int>{1, 3}));
  EXPECT_EQ(rows(s), (vector<double>{5, 7, 9}));
  DoubleTensor a = t;
  a.argMinOverDim(1);
  EXPECT_EQ(a.getShape(), (vector<int>{2, 1}));
  EXPECT_EQ(rows(a), (vector<double>{0, 0}));
  DoubleTensor allInf = makeTensor({1, 2}, {Inf, NaN});
  allInf.argMinOverDim(1);
  // Neither infinity nor NaN beats the starting minimum, so no index is found and -1 is reported.
  EXPECT_EQ(allInf.at(0), -1);

  struct Case
  {
    vector<double> vals;
    int argmax;
    double maxAbs;
  };
  // On a tie the later index wins, hence 2 for the two sevens. NaN is passed over, and a tensor of
  // nothing but NaN or minus infinity has no maximum and gives -1.
  for (const Case& c : {Case{{3, 7, 7, 1}, 2, 7}, Case{{NaN, 1}, 1, 1}, Case{{NaN, NaN}, -1, 0},
                        Case{{-5, 3}, 1, 5}, Case{{-Inf, -Inf}, -1, Inf}})
    EXPECT_EQ(makeTensor({static_cast<int>(c.vals.size())}, c.vals).argmax(), c.argmax);
  EXPECT_EQ(makeTensor({2}, {-5, 3}).maxAbs(), 5);
  EXPECT_EQ(makeTensor({2}, {NaN, NaN}).maxAbs(), 0);
  EXPECT_EQ(DoubleTensor().argmax(), -1);
}

TEST(DoubleTensorArithmeticTest, MatrixProducts)
{
  DoubleTensor a = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6});
  DoubleTensor b = makeTensor({3, 4}, {1, 0, 2, -1, 0, 1, 1, 2, 3, -2, 0, 1});
  DoubleTensor out;
  a.getMatrixMultiply(b, out);
  EXPECT_EQ(out.getShape(), (vector<int>{2, 4}));
  EXPECT_EQ(rows(out), (vector<double>{10, -4, 4, 6, 22, -7, 13, 12}));
  // The inner sizes 3 and 4 differ. The failed call must leave out alone, because the comparisons
  // below still read the earlier product from it.
  EXPECT_THROW(a.getMatrixMultiply(DoubleTensor({4, 2}), out), assert_error);

  DoubleTensor left = b;
  // The argument goes on the left here, giving a*b in place of b; matrixMultiply below puts it on
  // the right.
  left.matrixMultiplyLeft(a);
  EXPECT_EQ(rows(left), rows(out));
  DoubleTensor right = a;
  right.matrixMultiply(b);
  EXPECT_EQ(rows(right), rows(out));

  // A matrix times a batch equals the batched product of the repeated matrix.
  DoubleTensor batch({3, 4, 5});
  batch.initRandom();
  DoubleTensor viaMatrix, viaBatch;
  a.getMatrixMultiply(batch, viaMatrix);
  EXPECT_EQ(viaMatrix.getShape(), (vector<int>{2, 4, 5}));
  DoubleTensor repeated = a;
  // The new dimension holds a at index 0 and zeros elsewhere until duplicateOverDim copies index 0
  // across it.
  repeated.addDim(2, 5);
  repeated.duplicateOverDim(2);
  repeated.getMatrixMultiplyBatch(batch, viaBatch);
  EXPECT_EQ(viaMatrix.getFlattened(true), viaBatch.getFlattened(true));
  DoubleTensor slice = batch.getSlice(2, 3, 1);
  // The slice keeps a last dimension of size 1, which has to go before the two-index reference can
  // read it.
  slice.reshape({3, 4}, false, true);
  EXPECT_EQ(viaMatrix.getSlice(2, 3, 1).getFlattened(true),
            referenceProduct(a, slice).getFlattened(true));

  // Bit-exact against the plain fused loop on sizes that exercise the vector kernel's tail.
  DoubleTensor x({37, 29});
  DoubleTensor y({29, 41});
  // The last argument is the share of zeros mixed into the values.
  x.initRandom(-3, 5, 0.1);
  y.initRandom(-1, 1, 0);
  DoubleTensor xy;
  x.getMatrixMultiply(y, xy);
  EXPECT_EQ(xy.getFlattened(true), referenceProduct(x, y).getFlattened(true));
}
