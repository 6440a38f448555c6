/*
 * Pins down the storage beneath DoubleTensor and the basics built on it: shapes, element order,
 * reshaping, random filling and shape checks. TensorImpl keeps its elements in one run with the
 * first index moving fastest, while DoubleTensor can also take and return them row by row, with a
 * flag choosing between the two. Many checks fix the exception type, and some the exact message,
 * so a change of wording or of the order of checks shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/numeric/ublas/tensor.hpp>

#include "math/DoubleTensor.h"
#include "math/TensorUtils.h"
#include "math/TensorTestUtils.h"
#include "hebase/utils/Assert.h"

using namespace ulvarix;
using std::vector;

TEST(TensorImplTest, StorageKindsByOrder)
{
  // A single dimension of size 0 is the empty tensor, while an empty shape is a scalar with one
  // element that starts at 0. In two dimensions a zero size is refused.
  TensorImpl<double> empty({0});
  EXPECT_EQ(empty.getOrder(), 1);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.getShape(), (vector<int>{0}));

  TensorImpl<double> scalar({});
  EXPECT_EQ(scalar.getOrder(), 0);
  EXPECT_EQ(scalar.size(), 1u);
  EXPECT_EQ(scalar.at(0), 0.0);
  EXPECT_THROW(scalar.getDimSize(0), assert_error);
  EXPECT_THROW(scalar.at(1), assert_error);

  TensorImpl<double> vec({3});
  // An index past the end of a vector throws out_of_range, but a wrong number of indices is an
  // assertion failure.
  EXPECT_THROW(vec.at(3), std::out_of_range);
  EXPECT_THROW(vec.at(0, 0), assert_error);

  try {
    TensorImpl<double> bad({2, 0});
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Error in basic_extents::basic_extents() : shape tuple is not a valid "
                           "permutation: has zero elements.");
  }
}

TEST(TensorImplTest, ReshapeKeepsStorageRun)
{
  TensorImpl<double> t({2, 3});
  for (int i = 0; i < 6; ++i)
    t.at(i) = i + 1;
  // The first index moves fastest, so (0, 1) is flat position 0 + 1*2 = 2, which holds 3. After
  // the reshape to 3 by 2 the same position is (2, 0).
  EXPECT_EQ(t.at(0, 1), 3.0);
  t.reshape({3, 2}, false);
  EXPECT_EQ(t.at(2, 0), 3.0);
  try {
    // With the flag false the element count must stay the same; with true the run is cut or
    // extended with zeros.
    t.reshape({4, 2}, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Trying to reshape a tensor of shape [3,2] with 6 elements to a new "
                           "shape [4,2] with 8 elements");
  }
  EXPECT_THROW(t.reshape({3, 0}, true), std::length_error);
  // The failed reshape left the shape as it was.
  EXPECT_EQ(t.getShape(), (vector<int>{3, 2}));
  t.reshape({4, 2}, true);
  EXPECT_EQ(vector<double>(t.data(), t.data() + 8), (vector<double>{1, 2, 3, 4, 5, 6, 0, 0}));

  // Between storage kinds.
  t.reshape({3}, true);
  EXPECT_EQ(vector<double>(t.data(), t.data() + 3), (vector<double>{1, 2, 3}));
  // Going down to a scalar keeps the first element, and growing again fills with zeros, so the old
  // 2 and 3 do not come back.
  t.reshape({}, true);
  EXPECT_EQ(t.at(0), 1.0);
  t.at(0) = 5;
  t.reshape({3}, true);
  EXPECT_EQ(vector<double>(t.data(), t.data() + 3), (vector<double>{5, 0, 0}));
  t.reshape({1, 3}, false);
  EXPECT_EQ(t.at(0, 0), 5.0);

  TensorImpl<double> none({0});
  // There is no element to carry over from an empty tensor, so the scalar gets 0.
  none.reshape({}, true);
  EXPECT_EQ(none.at(0), 0.0);
}

TEST(TensorImplTest, CopyAndMoveAreValues)
{
  TensorImpl<double> a({2, 2});
  a.setVal(7);
  TensorImpl<double> b = a;
  b.at(0) = 1;
  EXPECT_EQ(a.at(0), 7.0);
  TensorImpl<double> c({});
  // The target starts as a scalar, so the assignment has to replace its shape along with its
  // values.
  c = std::move(b);
  EXPECT_EQ(c.getShape(), (vector<int>{2, 2}));
  EXPECT_EQ(c.at(0), 1.0);
}

TEST(TensorUtilsTest, ShapesAndExtents)
{
  EXPECT_EQ(TensorUtils::shapeToString({2, 3, 4}, -1), "[2,3,4]");
  // The second argument is the size that stands for any; -1 matches no real size and turns this
  // off.
  EXPECT_EQ(TensorUtils::shapeToString({0, 3}, 0), "[any,3]");
  EXPECT_EQ(TensorUtils::shapeToString({}, -1), "[]");
  EXPECT_NO_THROW(TensorUtils::assertShapeEquals({0, 3}, {7, 3}, 0));
  try {
    TensorUtils::assertShapeEquals({0, 3}, {7, 4}, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expecting shape [any,3] but found [7,4]");
  }
  // Equal element counts do not help: the number of dimensions must agree too.
  EXPECT_THROW(TensorUtils::assertShapeEquals({3}, {3, 1}, 0), std::runtime_error);
  // Extents need at least two dimensions, each of them positive.
  EXPECT_THROW(TensorUtils::toExtents({4}), std::length_error);
  EXPECT_THROW(TensorUtils::toExtents({3, 0}), std::length_error);
  EXPECT_NO_THROW(TensorUtils::toExtents({1, 1}));
}

TEST(DoubleTensorCoreTest, RowMajorAndStorageOrder)
{
  DoubleTensor empty;
  EXPECT_EQ(empty.getShapeAsString(), "[0]");
  EXPECT_EQ(empty.size(), 0);

  DoubleTensor t = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(t.at(0, 1), 2.0);
  EXPECT_EQ(t.at(1, 0), 4.0);
  // True returns the storage run, which goes down the columns; false returns the rows.
  EXPECT_EQ(t.getFlattened(true), (vector<double>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(t.getFlattened(false), (vector<double>{1, 2, 3, 4, 5, 6}));

  DoubleTensor r = t;
  // The last flag picks the sequence that survives the reshape: false keeps the row by row order,
  // true the storage run.
  r.reshape({3, 2}, false, false);
  EXPECT_EQ(rows(r), (vector<double>{1, 2, 3, 4, 5, 6}));
  r = t;
  r.reshape({3, 2}, false, true);
  EXPECT_EQ(r.getFlattened(true), (vector<double>{1, 4, 2, 5, 3, 6}));

  EXPECT_THROW(t.init({1, 2, 3, 4, 5}, false), assert_error);

  DoubleTensor m({2, 2});
  m.init(vector<vector<double>>{{1, 2}, {3, 4}});
  EXPECT_EQ(rows(m), (vector<double>{1, 2, 3, 4}));
  // Row lengths are checked as the rows are reached, so the error comes after the first row has
  // been written.
  EXPECT_THROW(m.init(vector<vector<double>>{{9, 9}, {3}}), assert_error);
  EXPECT_EQ(m.at(0, 0), 9.0); // rows before the short one are written
  EXPECT_THROW(empty.init(vector<vector<double>>{}), assert_error);
}

TEST(DoubleTensorCoreTest, RandomFillIsDeterministic)
{
  DoubleTensor a({3, 4});
  DoubleTensor b({3, 4});
  // Each call starts the generator afresh, so two tensors of one shape get equal values. Tests
  // elsewhere may rely on this for repeatable data.
  a.initRandom();
  b.initRandom();
  EXPECT_EQ(a.getFlattened(true), b.getFlattened(true));

  const double firstCanonical = 0.08503244871743366;
  DoubleTensor c({2, 2});
  c.initRandom(-1, 3, 0);
  // A draw u in [0, 1) becomes min + (max - min) * u with a single rounding, here 4u - 1.
  EXPECT_EQ(c.at(0), std::fma(4.0, firstCanonical, -1.0));
  c.initRandom(1, 1, 0);
  EXPECT_EQ(c.getFlattened(true), (vector<double>(4, 1.0)));
  c.initRandom(0, 1, 1);
  EXPECT_EQ(c.getFlattened(true), (vector<double>(4, 0.0)));
  // The first draw, about 0.085, lies below the rate 0.09, so this element is set to zero.
  c.initRandom(0, 1, 0.09);
  EXPECT_EQ(c.at(0), 0.0);

  // The sparse-rate check comes first.
  for (auto args : {vector<double>{0, 1, 1.5}, vector<double>{2, 1, 2}}) {
    try {
      c.initRandom(args[0], args[1], args[2]);
      FAIL();
    } catch (const assert_error& e) {
      EXPECT_NE(std::string(e.what()).find("sparseRate >= 0 && sparseRate <= 1"), std::string::npos);
    }
  }
  EXPECT_THROW(c.initRandom(2, 1, 0), assert_error);
}

TEST(DoubleTensorCoreTest, ShapeChecks)
{
  DoubleTensor a({2, 3});
  DoubleTensor b({2, 4});
  try {
    a.assertSameShape(b, "x", -1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "x: Tensors shape mismatch: [2,3] vs [2,4]: Dimension 1 size mismatch");
  }
  // The last argument names a dimension to leave out of the comparison. Dimension 1 is the one
  // that differs, so the check passes.
  EXPECT_NO_THROW(a.assertSameShape(b, "x", 1));
  try {
    a.assertSameShape(DoubleTensor({2}), "", -1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    // An empty title leaves out the prefix and its colon.
    EXPECT_STREQ(e.what(), "Tensors shape mismatch: [2,3] vs [2]: Orders mismatch: 2 vs 1");
  }
  EXPECT_NO_THROW(DoubleTensor({5, 3}).assertShapeEquals({0, 3}));
  try {
    DoubleTensor({5, 4}).assertShapeEquals({0, 3});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expecting shape [any,3] but found [5,4]");
  }
}

TEST(DoubleTensorCoreTest, RowMajorConversionInFourDims)
{
  const vector<int> shape = {3, 1, 4, 2};
  vector<double> vals(24);
  for (int i = 0; i < 24; ++i)
    vals[i] = i;
  DoubleTensor t(shape);
  t.init(vals, false);
  for (int a = 0; a < 3; ++a)
    for (int c = 0; c < 4; ++c)
      for (int d = 0; d < 2; ++d)
        EXPECT_EQ(t.at(a, 0, c, d), vals[(a * 4 + c) * 2 + d]);
  EXPECT_EQ(t.getFlattened(false), vals);
}
