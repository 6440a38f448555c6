// Inputs outside the documented contracts are refused with exceptions rather
// than reading or writing outside the storage.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/Padding2d.h"
#include "math/TensorTestUtils.h"

using namespace ulvarix;
using std::vector;

TEST(DenseTensorRobustnessTest, BadArgumentsThrow)
{
  DoubleTensor t = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6});
  // Bad arguments that must be reported as invalid_argument. The second shape would have 70000 *
  // 70000 = 4.9 billion elements, more than a 32-bit int can count.
  const vector<std::function<void()>> invalid = {
      [&] { DoubleTensor({2, -1}); },
      [&] { DoubleTensor({70000, 70000}); },
      [&] { t.reorderDims({0, 0}); },
      [&] { t.reorderDims({1}); },
      [&] { t.removeSlice(1, -1, 2); },
      [&] { t.removeSlice(1, 1, -1); },
      [&] {
        double m, ma, mr;
        int ia, ir;
        t.calculateError(DoubleTensor({2}), m, ma, ia, mr, ir);
      },
      [&] { ComplexTensor::createPacked(t, 1, 0); },
      [&] { Padding2d::sameForDim(5, 3, 0); },
  };
  for (size_t i = 0; i < invalid.size(); ++i)
    EXPECT_THROW(invalid[i](), std::invalid_argument) << "case " << i;

  // Negative positions and dims in these calls trip an assertion instead, which is a different
  // exception type, so they are kept in a list of their own.
  const vector<std::function<void()>> asserts = {
      [&] { t.putSlice(1, -2, DoubleTensor({2, 1})); },
      [&] { t.addDim(-1, 2); },
      [&] { t.resizeDim(-1, 2); },
      [&] { t.duplicateOverDim(-1); },
      [&] { t.sumOverDim(-1); },
      [&] { t.rotateAlongDim(-1); },
  };
  for (size_t i = 0; i < asserts.size(); ++i)
    EXPECT_THROW(asserts[i](), assert_error) << "case " << i;
  // The refused calls worked on t itself, so its unchanged content shows that arguments are
  // checked before anything is modified.
  EXPECT_EQ(rows(t), (vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(DenseTensorRobustnessTest, CorruptSavedShapesAreDataErrors)
{
  // A bad shape read from a stream is a data error, so runtime_error is expected and not the
  // invalid_argument of a bad call. The last shape, with 10 billion elements, exceeds the 32-bit
  // range.
  for (const vector<int>& dims : {vector<int>{-3}, vector<int>{2, -2}, vector<int>{100000, 100000}}) {
    std::stringstream s;
    BinIoUtils::writeDimIntVector(s, dims);
    DoubleTensor d;
    EXPECT_THROW(d.load(s), std::runtime_error);
    // Both loaders must meet the same header, so the stream goes back to its start.
    s.seekg(0);
    ComplexTensor c;
    EXPECT_THROW(c.load(s), std::runtime_error);
  }
}

TEST(DenseTensorRobustnessTest, SavedShapeMustFitTheElementsThatFollow)
{
  // 30000 x 30000 elements are allowed by the shape checks but not held by 16 bytes: refused before the
  // 7 GB are allocated. Exactly enough elements load.
  for (const vector<int>& dims : {vector<int>{30000, 30000}, vector<int>{3, 1}}) {
    std::stringstream s;
    BinIoUtils::writeDimIntVector(s, dims);
    // Two doubles, 16 bytes, follow either header. Shape {3, 1} needs 24, so a shortfall of a
    // single element must be noticed too.
    BinIoUtils::writeDouble(s, 1.5);
    BinIoUtils::writeDouble(s, 2.5);
    DoubleTensor d;
    EXPECT_THROW(d.load(s), std::runtime_error) << dims[0];
  }
  std::stringstream s;
  // The complex loader has to count 16 bytes per element: {2, 1} needs 32, just what is written.
  BinIoUtils::writeDimIntVector(s, {2, 1});
  BinIoUtils::writeComplex(s, {1, 2});
  BinIoUtils::writeComplex(s, {3, 4});
  ComplexTensor c;
  c.load(s);
  EXPECT_EQ(c.size(), 2u);
}

TEST(DenseTensorRobustnessTest, OutputMayAliasAnInput)
{
  DoubleTensor a = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6});
  DoubleTensor b = makeTensor({3, 2}, {1, 0, 0, 1, 1, 1});
  DoubleTensor expected;
  // The product into a separate tensor is the reference. When the output is also the left operand,
  // writing results before the inputs are fully read would spoil it, and its shape changes from 2
  // x 3 to 2 x 2 as well.
  a.getMatrixMultiply(b, expected);
  DoubleTensor self = a;
  self.getMatrixMultiply(b, self);
  EXPECT_EQ(rows(self), rows(expected));

  DoubleTensor sum = a;
  DoubleTensorOperators::broadcastingAdd(sum, makeTensor({3}, {1, 1, 1}), sum);
  EXPECT_EQ(rows(sum), (vector<double>{2, 3, 4, 5, 6, 7}));

  DoubleTensor img({4, 4, 1, 1});
  img.initRandom();
  DoubleTensor filt({2, 2, 1, 1});
  filt.initRandom();
  DoubleTensor conv;
  img.calcConvolution(conv, filt, std::nullopt, 1, 1, Padding2d(), true);
  DoubleTensor inPlace = img;
  inPlace.calcConvolution(inPlace, filt, std::nullopt, 1, 1, Padding2d(), true);
  // Exact equality is fair here, since both calls get the same image and filter and differ only in
  // where the result goes.
  EXPECT_EQ(inPlace.getFlattened(true), conv.getFlattened(true));
}

TEST(DenseTensorRobustnessTest, IndexCountMustMatchOrder)
{
  DoubleTensor t({2, 3});
  // A tensor takes either one index per dim or a single flat index, for which 5 is the last of the
  // 2 x 3 elements. Three indices fit neither form.
  EXPECT_THROW(t.at(0, 0, 0), assert_error);
  EXPECT_NO_THROW(t.at(5));
  EXPECT_NO_THROW(t.at(1, 2));
}
