/*
 * Checks the complex tensor's storage orders, reshaping, packing of real values into complex
 * elements, and binary size. Passing false to init or getFlattened makes the last dim run fastest,
 * true the first. Packing is checked element by element and then undone by unpack, which must
 * return the original values.
 */
#include <gtest/gtest.h>

#include <complex>
#include <sstream>
#include <vector>

#include "hebase/utils/Assert.h"
#include "math/ComplexTensor.h"
#include "math/TensorTestUtils.h"

using namespace ulvarix;
using std::vector;
using C = std::complex<double>;

TEST(ComplexTensorTest, OrdersAndReshape)
{
  ComplexTensor t({2, 3});
  vector<C> vals = {0, 1, 2, 3, 4, 5};
  t.init(vals, false);
  EXPECT_EQ(t.at(1, 2), C(5));
  EXPECT_EQ(t.getFlattened(false), vals);
  EXPECT_EQ(t.getFlattened(true), (vector<C>{0, 3, 1, 4, 2, 5}));
  ComplexTensor r = t;
  r.reshape({3, 2}, false, false);
  EXPECT_EQ(r.at(2, 1), C(5));
  r = t;
  r.reshape({3, 2}, false, true);
  EXPECT_EQ(r.getFlattened(true), (vector<C>{0, 3, 1, 4, 2, 5}));
  EXPECT_THROW(t.init(vector<C>(5), true), assert_error);
}

TEST(ComplexTensorTest, PackAndUnpack)
{
  struct Case
  {
    int n;
    // Values pair up at distance 2 within groups of 4, and a missing partner leaves a zero
    // imaginary part: for n = 7 the last group 4, 5, 6 packs to (4, 6) and (5, 0).
    vector<C> packed;
  };
  // Values x0..x(n-1) along dim 1 of a [2, n] tensor; row 0 holds x, row 1 holds 10 + x.
  for (const Case& c : {Case{4, {C(0, 2), C(1, 3)}}, Case{5, {C(0, 2), C(1, 3), C(4, 0)}},
                        Case{7, {C(0, 2), C(1, 3), C(4, 6), C(5, 0)}}}) {
    vector<double> vals;
    for (int row = 0; row < 2; ++row)
      for (int i = 0; i < c.n; ++i)
        vals.push_back(row * 10 + i);
    DoubleTensor src = makeTensor({2, c.n}, vals);
    ComplexTensor p = ComplexTensor::createPacked(src, 1, 2);
    ASSERT_EQ(p.getShape(), (vector<int>{2, static_cast<int>(c.packed.size())}));
    for (size_t k = 0; k < c.packed.size(); ++k) {
      EXPECT_EQ(p.at(0, static_cast<int>(k)), c.packed[k]);
      // A zero imaginary part marks a missing partner, which gets no 10 added in row 1 either.
      C second = c.packed[k] + C(10, c.packed[k].imag() != 0 ? 10 : 0);
      EXPECT_EQ(p.at(1, static_cast<int>(k)), second);
    }
    // The original size must be passed in, as 7 and 8 values both pack into 4 elements.
    EXPECT_EQ(rows(p.unpack(1, 2, c.n)), vals);
  }
  ComplexTensor three({3});
  EXPECT_THROW(three.unpack(0, 2, 3), assert_error);
}

TEST(ComplexTensorTest, BinaryBody)
{
  ComplexTensor t({2, 2});
  t.init({C(1, 2), C(3, 4), C(5, 6), C(7, 8)}, true);
  std::stringstream s;
  // Four elements of 16 bytes make 64, and the shape takes the other 12.
  EXPECT_EQ(t.save(s), 76);
  ComplexTensor back;
  EXPECT_EQ(back.load(s), 76);
  EXPECT_EQ(back.getShape(), t.getShape());
  EXPECT_EQ(back.getFlattened(true), t.getFlattened(true));
  std::stringstream empty;
  EXPECT_EQ(ComplexTensor().save(empty), 8);
}
