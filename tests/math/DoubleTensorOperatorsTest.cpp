/*
 * Tests the static helpers in DoubleTensorOperators, which add broadcasting, reductions, squeeze,
 * unsqueeze and gather on top of DoubleTensor. Shapes are lined up from the last dimension
 * backwards, and size-1 or absent dimensions are stretched to fit. Binary operations write to a
 * separate output, while the others change their first argument, hence the copies. Batch
 * dimensions come first here and the matrix takes the last two. Error text is obtained through
 * errorOf and compared in part or in full.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/TestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/DoubleTensorOperators.h"
#include "math/TensorTestUtils.h"

using namespace ulvarix;
using std::string;
using std::vector;
using Ops = DoubleTensorOperators;
using hetest::errorOf;

namespace {

bool contains(const string& s, const string& part) { return s.find(part) != string::npos; }

} // namespace

TEST(DoubleTensorOperatorsTest, BroadcastShapesAndMessages)
{
  struct Case
  {
    vector<int> a, b;
    bool matMul;
    vector<int> result;
    string error;
  };
  for (const Case& c : {
           Case{{2, 3}, {3}, false, {2, 3}, ""},
           Case{{2, 1}, {1, 3}, false, {2, 3}, ""},
           Case{{4, 1, 3}, {2, 1}, false, {4, 2, 3}, ""},
           Case{{2, 3}, {2}, false, {}, "Cannot add/multiply tensors of shapes [2,3] and [1,2]"},
           Case{{5}, {5}, false, {}, "order > 1"},
           Case{{2, 3}, {3, 4}, true, {2, 4}, ""},
           Case{{5, 2, 3}, {3, 4}, true, {5, 2, 4}, ""},
           Case{{2, 3}, {4, 5}, true, {}, "Cannot multiply two matrices of shapes [2,3] and [4,5]"},
           Case{{2, 3}, {3}, true, {}, "shape2.size() > 1"},
       }) {
    vector<int> res;
    string err = errorOf([&] { res = Ops::calcMatBroadcastingOutputShape(c.a, c.b, c.matMul); });
    // An empty expected error marks a case that must succeed.
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(res, c.result);
    } else {
      EXPECT_TRUE(contains(err, c.error)) << err;
    }
  }
}

TEST(DoubleTensorOperatorsTest, ElementWiseBroadcasting)
{
  DoubleTensor a = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6});
  DoubleTensor row = makeTensor({3}, {10, 20, 30});
  DoubleTensor col = makeTensor({2, 1}, {100, 200});
  DoubleTensor out;
  Ops::broadcastingAdd(a, row, out);
  EXPECT_EQ(rows(out), (vector<double>{11, 22, 33, 14, 25, 36}));
  Ops::broadcastingSub(a, col, out);
  EXPECT_EQ(rows(out), (vector<double>{-99, -98, -97, -196, -195, -194}));
  // Both operands are stretched here: the column across three columns, the row across two rows.
  Ops::broadcastingMul(col, makeTensor({1, 3}, {1, 2, 3}), out);
  EXPECT_EQ(rows(out), (vector<double>{100, 200, 300, 200, 400, 600}));
  // The larger shape decides the output but must not swap the operands: the first entry is 10 - 1
  // = 9, not -9.
  Ops::broadcastingSub(row, a, out); // the smaller operand first
  EXPECT_EQ(rows(out), (vector<double>{9, 18, 27, 6, 15, 24}));

  DoubleTensor e = makeTensor({3, 1}, {1, 2, 3});
  // Broadcasting works both ways: the requested 1 keeps the tensor's 3, the tensor's 1 grows to 4,
  // and a leading 2 is added.
  Ops::expand(e, {2, 1, 4});
  EXPECT_EQ(e.getShape(), (vector<int>{2, 3, 4}));
  EXPECT_EQ(e.at(1, 2, 3), 3);
}

TEST(DoubleTensorOperatorsTest, BatchedMatMul)
{
  DoubleTensor a({5, 2, 3});
  DoubleTensor b({3, 4});
  a.initRandom();
  b.initRandom();
  DoubleTensor out;
  Ops::broadcastingMatMul(a, b, out);
  EXPECT_EQ(out.getShape(), (vector<int>{5, 2, 4}));
  for (int batch : {0, 3}) {
    DoubleTensor slice = a.getSlice(0, batch, 1);
    // The slice still has a leading dimension of size 1. Dropping it leaves the storage run
    // unchanged, so keeping that order is correct.
    slice.reshape({2, 3}, false, true);
    DoubleTensor expected;
    slice.getMatrixMultiply(b, expected);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_EQ(out.at(batch, i, j), expected.at(i, j));
  }
  DoubleTensor small = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6});
  Ops::broadcastingMatMul(small, makeTensor({3, 1}, {1, 0, -1}), out);
  EXPECT_EQ(rows(out), (vector<double>{-2, -2}));
}

TEST(DoubleTensorOperatorsTest, Reductions)
{
  DoubleTensor t = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6});
  DoubleTensor s = t;
  Ops::reduceSum(s, 1, false);
  EXPECT_EQ(s.getShape(), (vector<int>{2}));
  EXPECT_EQ(rows(s), (vector<double>{6, 15}));
  // The first call dropped the summed dimension and left s with one, and reducing needs at least
  // two.
  EXPECT_TRUE(contains(errorOf([&] { Ops::reduceSum(s, 0, false); }), "shape.size() >= 2"));
  // A negative dimension is refused here, though squeeze and gather accept one.
  EXPECT_TRUE(contains(errorOf([&] { Ops::reduceSum(t, -1, true); }), "dim >= 0"));
  DoubleTensor m = t;
  Ops::reduceMean(m, 1, true);
  // The mean is the sum times the rounded 1/3. Writing 15 / 3.0 could differ in the last bit for
  // other sizes, so the expectation repeats the same steps.
  EXPECT_EQ(rows(m), (vector<double>{6 * (1.0 / 3), 15 * (1.0 / 3)}));

  DoubleTensor g({4, 2, 3});
  g.init({4, 2, 3}, 1.0);
  // Undoes a broadcast by summing what it would have repeated: the leading 4 disappears and the 2
  // shrinks to 1, so each entry adds up 4*2 = 8 ones.
  Ops::reduceSumToShape(g, {1, 3});
  EXPECT_EQ(g.getShape(), (vector<int>{1, 3}));
  EXPECT_EQ(rows(g), (vector<double>{8, 8, 8}));
}

TEST(DoubleTensorOperatorsTest, SqueezeAndUnsqueeze)
{
  DoubleTensor t({1, 3, 1});
  struct Case
  {
    vector<int> axes;
    vector<int> shape;
  };
  // Without axes every size-1 dimension goes. Negative axes count from the end.
  for (const Case& c : {Case{{}, {3}}, Case{{-1}, {1, 3}}, Case{{0, 2}, {3}}}) {
    DoubleTensor s = t;
    Ops::squeeze(s, c.axes);
    EXPECT_EQ(s.getShape(), c.shape);
  }
  string err = errorOf([&] { Ops::squeeze(t, {1}); });
  EXPECT_TRUE(contains(err, "Illegal axis 1 for squeeze with input ")) << err;
  EXPECT_TRUE(contains(err, ", dimension size is not 1")) << err;
  EXPECT_TRUE(contains(errorOf([&] { Ops::squeeze(t, {3}); }), "Illegal axis 3 for squeeze"));

  DoubleTensor u({3});
  // Axes refer to positions in the result. With two axes added to one dimension the result has
  // order 3, so -1 means position 2.
  Ops::unsqueeze(u, {0, -1});
  EXPECT_EQ(u.getShape(), (vector<int>{1, 3, 1}));
  DoubleTensor v({3});
  // One axis makes the result order 2, leaving positions 0 and 1; the order in the message is that
  // of the result.
  EXPECT_EQ(errorOf([&] { Ops::unsqueeze(v, {2}); }),
            "Illegal axis 2 for unsqueeze with input of order 2");
  EXPECT_EQ(errorOf([&] { Ops::unsqueeze(v, {}); }), "Empty axes were provided to Unsqueeze");
}

TEST(DoubleTensorOperatorsTest, Gather)
{
  DoubleTensor data = makeTensor({3, 2}, {1, 2, 3, 4, 5, 6});
  DoubleTensor g = data;
  Ops::gather(g, makeTensor({2, 2}, {0, 2, -1, 1}), 0);
  // The index shape takes the place of the gathered axis: {2,2} replaces the 3 and the row length
  // 2 stays. Index -1 is the last row, so row 5, 6 appears twice.
  EXPECT_EQ(g.getShape(), (vector<int>{2, 2, 2}));
  EXPECT_EQ(rows(g), (vector<double>{1, 2, 5, 6, 5, 6, 3, 4}));
  DoubleTensor cols = data;
  Ops::gather(cols, makeTensor({1}, {1}), -1);
  EXPECT_EQ(rows(cols), (vector<double>{2, 4, 6}));
  DoubleTensor scalarIndex = data;
  // An empty shape makes a scalar index, here with its initial value 0. It removes the axis,
  // leaving the first row.
  Ops::gather(scalarIndex, DoubleTensor(vector<int>{}), 0);
  EXPECT_EQ(rows(scalarIndex), (vector<double>{1, 2}));
  // Indices are stored as doubles, so 0.5 must be refused and not rounded, and 3 is past the last
  // row.
  for (double bad : {0.5, 3.0}) {
    DoubleTensor d = data;
    EXPECT_THROW(Ops::gather(d, makeTensor({1}, {bad}), 0), assert_error);
  }
}

TEST(DoubleTensorOperatorsTest, BroadcastBatchDimsOnBothSides)
{
  DoubleTensor a({2, 1, 2, 3}), b({1, 3, 3, 4});
  a.initRandom(-1, 1, 0);
  b.initRandom(0, 2, 0);
  DoubleTensor out;
  Ops::broadcastingMatMul(a, b, out);
  ASSERT_EQ(out.getShape(), (vector<int>{2, 3, 2, 4}));
  for (int x = 0; x < 2; ++x)
    for (int y = 0; y < 3; ++y)
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 4; ++j) {
          double s = 0;
          for (int t = 0; t < 3; ++t)
            s = std::fma(a.at(x, 0, i, t), b.at(0, y, t, j), s);
          EXPECT_EQ(out.at(x, y, i, j), s);
        }

  DoubleTensor sum;
  // The added tensor is all zeros, so the sum shows nothing but how a is repeated along the second
  // dimension.
  Ops::broadcastingAdd(a, DoubleTensor({3, 1, 1}), sum);
  EXPECT_EQ(sum.getShape(), (vector<int>{2, 3, 2, 3}));
  for (int x = 0; x < 2; ++x)
    for (int y = 0; y < 3; ++y)
      EXPECT_EQ(sum.at(x, y, 1, 2), a.at(x, 0, 1, 2));
}
