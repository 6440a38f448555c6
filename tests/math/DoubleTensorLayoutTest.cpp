/*
 * Covers the operations that rearrange a DoubleTensor without computing on its values: permuting,
 * adding and removing dimensions, flattening, slicing, joining and rotating. Most of them change
 * the tensor in place, while the slice getters return new tensors. Expected values are written row
 * by row, so they show where each element ends up independently of the storage order. Invalid
 * dimensions and ranges must throw, and several checks confirm that the shape survives the
 * failure.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "hebase/utils/Assert.h"
#include "math/TensorTestUtils.h"

using namespace ulvarix;
using std::vector;

namespace {

const vector<double> R23 = {1, 2, 3, 4, 5, 6};

} // namespace

TEST(DoubleTensorLayoutTest, ReorderAndTranspose)
{
  DoubleTensor t = makeTensor({2, 3}, R23);
  DoubleTensor r = t;
  r.reorderDims({1, 0});
  EXPECT_EQ(r.getShape(), (vector<int>{3, 2}));
  EXPECT_EQ(rows(r), (vector<double>{1, 4, 2, 5, 3, 6}));
  DoubleTensor tr = t;
  tr.transpose(0, 1);
  EXPECT_EQ(rows(tr), rows(r));
  // Dimension 2 does not exist in a 2-dimensional tensor. The next call fails because its list is
  // longer than the order.
  EXPECT_THROW(t.reorderDims({0, 2}), std::out_of_range);
  EXPECT_THROW(t.reorderDims({0, 1, 0}), std::out_of_range);
  EXPECT_THROW(t.transpose(0, 2), std::out_of_range);
  EXPECT_EQ(t.getShape(), (vector<int>{2, 3}));

  // A 3-dim permutation against a direct index check.
  DoubleTensor c({2, 3, 4});
  c.initRandom();
  DoubleTensor p = c;
  // Entry n names the old dimension that becomes dimension n, so the old sizes 2, 3, 4 turn into
  // 4, 2, 3 and element (i, j, k) moves to (k, i, j).
  p.reorderDims({2, 0, 1});
  EXPECT_EQ(p.getShape(), (vector<int>{4, 2, 3}));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(p.at(k, i, j), c.at(i, j, k));
}

TEST(DoubleTensorLayoutTest, AddResizeDuplicateRemoveDims)
{
  DoubleTensor t = makeTensor({2, 2}, {1, 2, 3, 4});
  // The new dimension has size 3; the old values sit at its index 0 and the rest is zero.
  // duplicateOverDim then overwrites the rest with index 0, so the two calls together repeat a
  // tensor.
  t.addDim(2, 3);
  EXPECT_EQ(t.getShape(), (vector<int>{2, 2, 3}));
  EXPECT_EQ(rows(t), (vector<double>{1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0}));
  t.duplicateOverDim(2);
  EXPECT_EQ(rows(t), (vector<double>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));

  struct Case
  {
    int size;
    vector<double> expected;
  };
  // Shrinking drops the last column, and growing adds a column of zeros at the end.
  for (const Case& c : {Case{2, {1, 2, 4, 5}}, Case{4, {1, 2, 3, 0, 4, 5, 6, 0}}}) {
    DoubleTensor r = makeTensor({2, 3}, R23);
    r.resizeDim(1, c.size);
    EXPECT_EQ(rows(r), c.expected);
  }

  DoubleTensor o = makeTensor({2, 3}, R23);
  // Raising the order appends dimensions of size 1, and lowering it can drop just those. Going
  // from {2,3} to order 1 would have to drop the 3, so it throws and leaves the shape alone.
  o.changeOrder(4);
  EXPECT_EQ(o.getShape(), (vector<int>{2, 3, 1, 1}));
  o.changeOrder(2);
  EXPECT_EQ(o.getShape(), (vector<int>{2, 3}));
  EXPECT_THROW(o.changeOrder(1), assert_error);
  EXPECT_EQ(o.getShape(), (vector<int>{2, 3}));

  DoubleTensor d({2, 1, 3});
  d.removeDim(1);
  EXPECT_EQ(d.getShape(), (vector<int>{2, 3}));
  try {
    d.removeDim(0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DoubleTensor::removeDim - given dim is not of size 1, this is not supported.");
  }
  EXPECT_THROW(d.removeDim(2), std::invalid_argument);
}

TEST(DoubleTensorLayoutTest, Flatten)
{
  DoubleTensor t({2, 3, 4});
  t.initRandom();
  vector<double> rm = rows(t);
  struct Case
  {
    int axis;
    vector<int> shape;
  };
  // The axis splits the shape in two: sizes before it multiply into the rows, the others into the
  // columns. Axis 1 of {2,3,4} gives 2 by 12. An axis equal to the order is allowed and gives one
  // column; 4 is past that.
  for (const Case& c : {Case{1, {2, 12}}, Case{0, {1, 24}}, Case{3, {24, 1}}}) {
    DoubleTensor f = t;
    f.flatten(c.axis, false);
    EXPECT_EQ(f.getShape(), c.shape);
    EXPECT_EQ(rows(f), rm);
  }
  DoubleTensor s = t;
  // With true the storage run is kept instead of the row by row sequence.
  s.flatten(1, true);
  EXPECT_EQ(s.getFlattened(true), t.getFlattened(true));
  EXPECT_THROW(t.flatten(4, false), assert_error);
}

TEST(DoubleTensorLayoutTest, SlicesAndJoins)
{
  DoubleTensor t = makeTensor({2, 3}, R23);
  // Arguments are dimension, start and size, and -1 means the last dimension. The range must be
  // non-empty and end within the dimension, so start 2 with size 2 fails on 3 columns.
  EXPECT_EQ(rows(t.getSlice(-1, 1, 2)), (vector<double>{2, 3, 5, 6}));
  EXPECT_EQ(rows(t.getSlice(1, 0, 3)), R23);
  EXPECT_THROW(t.getSlice(1, 2, 2), assert_error);
  EXPECT_THROW(t.getSlice(1, 1, 0), assert_error);

  DoubleTensor m({3, 4, 2});
  m.initRandom();
  // Starts, exclusive ends, then the dimensions they apply to; the unnamed dimension is taken
  // whole. Element (1, 0, 1) thus comes from (1 + 1, 0 + 2, 1).
  DoubleTensor ms = m.getMultiDimSlice({1, 2}, {3, 4}, {0, 1});
  EXPECT_EQ(ms.getShape(), (vector<int>{2, 2, 2}));
  EXPECT_EQ(ms.at(1, 0, 1), m.at(2, 2, 1));
  EXPECT_THROW(m.getMultiDimSlice({1}, {1}, {0}), assert_error);

  DoubleTensor big({5, 3});
  big.initRandom();
  // Five rows in slices of two give 2, 2 and 1: the last slice takes what remains. A size above
  // the dimension yields a single slice.
  auto slices = big.getSlices(0, 2);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0]->getShape(), (vector<int>{2, 3}));
  EXPECT_EQ(slices[2]->getShape(), (vector<int>{1, 3}));
  EXPECT_EQ(slices[1]->at(1, 2), big.at(3, 2));
  // joinSlices takes pointers to const tensors, so the vector is converted element by element.
  vector<std::shared_ptr<const DoubleTensor>> parts(slices.begin(), slices.end());
  auto joined = DoubleTensor::joinSlices(parts, 0);
  EXPECT_EQ(joined->getFlattened(true), big.getFlattened(true));
  EXPECT_EQ(big.getSlices(0, 9).size(), 1u);
  EXPECT_THROW(DoubleTensor().getSlices(0, 1), std::out_of_range);
  // Along dimension 0 the pieces may differ in rows but not in columns, and this one has 4 instead
  // of 3.
  parts.push_back(std::make_shared<DoubleTensor>(vector<int>{1, 4}));
  EXPECT_THROW(DoubleTensor::joinSlices(parts, 0), std::invalid_argument);
}

TEST(DoubleTensorLayoutTest, PutFillRemoveSlice)
{
  DoubleTensor t = makeTensor({2, 3}, R23);
  // Position -1 appends, growing the tensor from 3 to 4 columns. A real position overwrites, as
  // the next call does with row 1.
  t.putSlice(1, -1, makeTensor({2, 1}, {7, 8}));
  EXPECT_EQ(rows(t), (vector<double>{1, 2, 3, 7, 4, 5, 6, 8}));
  t.putSlice(0, 1, makeTensor({1, 4}, {0, 0, 0, 0}));
  EXPECT_EQ(rows(t), (vector<double>{1, 2, 3, 7, 0, 0, 0, 0}));
  EXPECT_THROW(makeTensor({2, 3}, R23).putSlice(0, 0, DoubleTensor({2, 4})), std::invalid_argument);
  t.fillSlice(1, 0, 9);
  EXPECT_EQ(rows(t), (vector<double>{9, 2, 3, 7, 9, 0, 0, 0}));

  DoubleTensor r = makeTensor({2, 3}, R23);
  r.removeSlice(1, 1, 1);
  EXPECT_EQ(rows(r), (vector<double>{1, 3, 4, 6}));
  r.removeSlice(1, 0, 2);
  // Removing the last columns leaves the empty shape [0], not {2,0}, since a zero size is not
  // allowed in two dimensions.
  EXPECT_EQ(r.getShape(), (vector<int>{0}));
  DoubleTensor e = makeTensor({2, 3}, R23);
  EXPECT_THROW(e.removeSlice(2, 0, 1), std::invalid_argument);
  EXPECT_THROW(e.removeSlice(1, 2, 2), std::invalid_argument);
}

TEST(DoubleTensorLayoutTest, RotateAlongDim)
{
  DoubleTensor a = makeTensor({2, 3}, R23);
  // Moves the elements one step up along the dimension, and the last one wraps round to the front:
  // 1, 2, 3 becomes 3, 1, 2.
  a.rotateAlongDim(1);
  EXPECT_EQ(rows(a), (vector<double>{3, 1, 2, 6, 4, 5}));
  DoubleTensor b = makeTensor({2, 3}, R23);
  b.rotateAlongDim(0);
  EXPECT_EQ(rows(b), (vector<double>{6, 4, 5, 1, 2, 3}));
  EXPECT_THROW(b.rotateAlongDim(2), assert_error);
}
