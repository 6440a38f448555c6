/*
 * Checks how tensors are printed, compared and stored. Text is compared exactly, including cell
 * padding and line ends, under print options that are shared and changeable, so the test that
 * alters them puts them back. The comparison helpers return the error measure and throw when a
 * tolerance is exceeded, with special results for empty, NaN and infinite input. The binary form
 * is checked for its length and a full round trip through a stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TensorTestUtils.h"

using namespace ulvarix;
using std::vector;

TEST(DoubleTensorPrintTest, DebugPrint)
{
  std::ostringstream out;
  DoubleTensor({2, 3}).debugPrint("", 0, out);
  EXPECT_EQ(out.str(), "Tensor[2,3]\n");
  // The stream is emptied between checks, since the printers append.
  out.str("");
  DoubleTensor(vector<int>{}).debugPrint("s", 2, out);
  EXPECT_EQ(out.str(), "s:\nTensor[]\n");
  out.str("");
  out << makeTensor({3}, {1, 2, 3});
  EXPECT_EQ(out.str(), "Tensor[3]\n[1,2,3]\n");
}

TEST(DoubleTensorPrintTest, TablesAndTheirDims)
{
  // getPrintOptions hands out a reference to the options in use, so changes reach every later
  // print. This copy is written back below, before the check that depends on the default format.
  PrintOptions saved = getPrintOptions();
  getPrintOptions().useScientificNotation = false;
  getPrintOptions().precision = 1;
  std::ostringstream out;
  makeTensor({2, 2}, {1, 2, 3, 4}).printDoubleTable(out, true);
  EXPECT_EQ(out.str(), "Tensor[2,2]\n  1.0  2.0\n  3.0  4.0\n");
  EXPECT_THROW(DoubleTensor({2}).printDoubleTable(out, false), std::invalid_argument);

  out.str("");
  DoubleTensor t({1, 3, 1, 4});
  t.nicePrint(out, false);
  std::string table = out.str();
  // The two size-1 dimensions are ignored, leaving a table of 3 rows by 4 columns with one line
  // per row and no header.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3);
  out.str("");
  DoubleTensor({5}).nicePrint(out, false);
  EXPECT_EQ(out.str(), "  0.0  0.0  0.0  0.0  0.0\n");
  out.str("");
  DoubleTensor({2, 3, 4}).nicePrint(out, false);
  // Three dimensions larger than 1 do not fit a table, so the output starts with the shape line
  // instead. Searching backwards from 0 tests for a prefix.
  EXPECT_EQ(out.str().rfind("Tensor[2,3,4]\n", 0), 0u);
  EXPECT_THROW(DoubleTensor(vector<int>{}).nicePrint(out, false), std::invalid_argument);
  // A width past the largest one the settings take pads as that one does.
  out.str("");
  getPrintOptions().tableCellWidth = std::numeric_limits<int32_t>::max();
  makeTensor({1, 2}, {1, 2}).printDoubleTable(out, false);
  // Two cells of the capped width and the line end.
  EXPECT_EQ(out.str().size(), 2 * static_cast<size_t>(PrintOptions::maxTableCellWidth) + 1);
  getPrintOptions() = saved;

  // Numbers as wide as a cell or wider keep a space from the number before them; narrower ones are
  // right-aligned in their cells as before.
  out.str("");
  makeTensor({1, 6}, {-0.751, -0.423, 0.172, 0.108, 1, 2}).printDoubleTable(out, false);
  EXPECT_EQ(out.str(), "-0.751 -0.423 0.172 0.108    1    2\n");

  struct Case
  {
    vector<int> shape, dims;
  };
  // Dimensions larger than 1 are chosen first, and missing places are filled with size-1
  // dimensions from the back: {1,1,5} uses 2 and then 1, not 0. With three large dimensions no
  // pair exists and the result is empty.
  for (const Case& c : {Case{{1, 1, 5}, {1, 2}}, Case{{3, 1, 1}, {0, 2}}, Case{{1, 1, 1}, {1, 2}},
                        Case{{2, 1, 3}, {0, 2}}, Case{{2, 3, 4}, {}}, Case{{7}, {0}}})
    EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint(c.shape), c.dims);
}

TEST(DoubleTensorPrintTest, AssertEquals)
{
  DoubleTensor a = makeTensor({2}, {1, 2});
  DoubleTensor b = makeTensor({2}, {1, 2.5});
  // The result is the mean squared error, (0 + 0.5*0.5) / 2 = 0.125. A tolerance of -1 turns off
  // the check.
  EXPECT_EQ(a.assertEquals(b, "t", -1, false), 0.125);
  EXPECT_THROW(a.assertEquals(b, "t", 0, false), std::runtime_error);
  EXPECT_EQ(a.assertEquals(b, "t", 0.5, false), 0.125);
  // With no elements the mean is 0/0, which comes back as NaN without an error, even at tolerance
  // 0.
  EXPECT_TRUE(std::isnan(DoubleTensor().assertEquals(DoubleTensor(), "", 0, false)));
  DoubleTensor nan = makeTensor({2}, {1, std::numeric_limits<double>::quiet_NaN()});
  // A NaN element must fail at any tolerance, although an ordinary greater-than test would let it
  // pass.
  EXPECT_THROW(a.assertEquals(nan, "", 100, false), std::runtime_error);

  struct Case
  {
    double x, y;
    bool ok;
  };
  // In relative mode 0.5 on 100 is within 1 percent and 2 on 100 is not. Around zero a ratio is
  // useless, so the difference itself is held against 0.01.
  for (const Case& c : {Case{100, 100.5, true}, Case{0, 0.005, true}, Case{100, 102, false},
                        Case{0, 0.02, false}}) {
    DoubleTensor x = makeTensor({1}, {c.x}), y = makeTensor({1}, {c.y});
    if (c.ok)
      EXPECT_NO_THROW(x.assertEquals(y, "", 0.01, true));
    else
      EXPECT_THROW(x.assertEquals(y, "", 0.01, true), std::runtime_error);
  }
  EXPECT_THROW(a.assertEquals(DoubleTensor({3}), "", 1, false), std::invalid_argument);
}

TEST(DoubleTensorPrintTest, MseAndErrors)
{
  DoubleTensor a = makeTensor({2}, {1, 2});
  DoubleTensor b = makeTensor({2}, {1, 4});
  EXPECT_EQ(a.testMse(b, "", -1), 2);
  try {
    a.testMse(b, "", 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The empty title leaves the leading space in the message.
    EXPECT_STREQ(e.what(), " MSE too large: 2.000000, max-allowed: 1.000000");
  }

  double mse, maxAbs, maxRel;
  // A value that is no valid index shows whether the call really sets these.
  int absIndex = -7, relIndex = -7;
  a.calculateError(b, mse, maxAbs, absIndex, maxRel, relIndex);
  EXPECT_EQ(mse, 2);
  EXPECT_EQ(maxAbs, 2);
  EXPECT_EQ(absIndex, 1);
  // The difference of 2 is divided by the argument's value, 2/4, and not by the tensor's own 2.
  EXPECT_EQ(maxRel, 0.5);
  DoubleTensor inf = makeTensor({2}, {1, std::numeric_limits<double>::infinity()});
  inf.calculateError(makeTensor({2}, {1, 2}), mse, maxAbs, absIndex, maxRel, relIndex);
  // The infinite difference is left out of the mean and reported as the largest double, still with
  // its index.
  EXPECT_EQ(mse, 0);
  EXPECT_EQ(maxAbs, std::numeric_limits<double>::max());
  EXPECT_EQ(relIndex, 1);
}

TEST(DoubleTensorPrintTest, BinaryBody)
{
  for (const vector<int>& shape : {vector<int>{}, vector<int>{0}, vector<int>{3}, vector<int>{2, 3, 2}}) {
    DoubleTensor t(shape);
    t.initRandom();
    std::stringstream s;
    std::streamoff written = t.save(s);
    // The body is a 4-byte order, 4 bytes per dimension and 8 per element: {2,3,2} takes 4 + 12 +
    // 96 = 112 bytes, a scalar 12 and the empty tensor 8.
    EXPECT_EQ(written, 4 + 4 * static_cast<int>(shape.size()) + 8 * t.size());
    // Starting from another shape proves that load replaces the shape as well as the values.
    DoubleTensor back({5, 5});
    EXPECT_EQ(back.load(s), written);
    EXPECT_EQ(back.getShape(), shape);
    EXPECT_EQ(back.getFlattened(true), t.getFlattened(true));
  }
  std::stringstream bad;
  // The first number is read as the order. One this large must be refused before the target is
  // touched, so keep still has its old shape.
  BinIoUtils::writeInt32(bad, 100001);
  DoubleTensor keep({2});
  EXPECT_THROW(keep.load(bad), std::runtime_error);
  EXPECT_EQ(keep.getShape(), (vector<int>{2}));
}
