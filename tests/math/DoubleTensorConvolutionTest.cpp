/*
 * Tests Padding2d and the windowed operations of DoubleTensor: convolution, pooling and batch
 * normalization. Images are laid out as rows, columns, channels, batch, and filters as rows,
 * columns, channels, filter index. Random convolutions are compared exactly with a direct loop
 * over the window, while the small cases use counts that can be checked by hand. Padding cells
 * hold no data, so their effect on a sum, an average or the output size is a recurring theme.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/utils/Assert.h"
#include "math/Padding2d.h"
#include "math/TensorTestUtils.h"

using namespace ulvarix;
using std::vector;

namespace {

// Straightforward reference: every output pixel summed over the window, fused, in r, c, ch order.
DoubleTensor referenceConvolution(const DoubleTensor& img, const DoubleTensor& filt, int sr, int sc,
                                  const Padding2d& p)
{
  int R = img.getDimSize(0), C = img.getDimSize(1), CH = img.getDimSize(2), B = img.getDimSize(3);
  int FR = filt.getDimSize(0), FC = filt.getDimSize(1), F = filt.getDimSize(3);
  // Integer division drops a last step that does not fit. With 10 rows, 3 rows of padding below, a
  // 4-row filter and stride 2 this gives 9 / 2 + 1 = 5 output rows.
  int outR = (R + p.up + p.down - FR) / sr + 1, outC = (C + p.left + p.right - FC) / sc + 1;
  DoubleTensor out({outR, outC, F, B});
  for (int b = 0; b < B; ++b)
    for (int f = 0; f < F; ++f)
      for (int k = 0; k < outR; ++k)
        for (int l = 0; l < outC; ++l) {
          double s = 0;
          for (int r = 0; r < FR; ++r)
            for (int c = 0; c < FC; ++c) {
              // Window positions count from the padded corner, so subtracting the padding gives
              // image coordinates. With up = 1 the first window row is y = -1.
              int y = k * sr + r - p.up, x = l * sc + c - p.left;
              // Padding counts as zero, so leaving these cells out equals adding them, and it
              // keeps the index inside the image.
              if (y < 0 || y >= R || x < 0 || x >= C)
                continue;
              for (int ch = 0; ch < CH; ++ch)
                s = std::fma(img.at(y, x, ch, b), filt.at(r, c, ch, f), s);
            }
          out.at(k, l, f, b) = s;
        }
  return out;
}

DoubleTensor ones(const vector<int>& shape)
{
  DoubleTensor t;
  t.init(shape, 1.0);
  return t;
}

} // namespace

TEST(Padding2dTest, SameAndRecord)
{
  struct Case
  {
    vector<int> args;
    Padding2d expected;
  };
  // Arguments come in row, column pairs (image, filter, stride), while the Padding2d constructor
  // takes left, right, up, down. In the last case 7 rows, a 4-row filter and stride 3 need three
  // outputs spanning 2*3 + 4 = 10 rows; the 3 missing rows split into 1 above and 2 below, the odd
  // one going to the far side. A filter smaller than its stride may need less than nothing, which
  // becomes 0.
  for (const Case& c : {Case{{5, 5, 3, 3, 1, 1}, Padding2d(1, 1, 1, 1)},
                        Case{{6, 6, 3, 3, 2, 2}, Padding2d(0, 1, 0, 1)},
                        Case{{4, 4, 1, 1, 2, 2}, Padding2d(0, 0, 0, 0)},
                        Case{{7, 9, 4, 3, 3, 2}, Padding2d(1, 1, 1, 2)}}) {
    const vector<int>& a = c.args;
    EXPECT_EQ(Padding2d::same(a[0], a[1], a[2], a[3], a[4], a[5]), c.expected);
  }
  EXPECT_EQ(Padding2d::sameForDim(7, 4, 3), std::make_pair(1, 2));

  Padding2d p(1, 2, 3, 4);
  // The first argument picks the dimension, rows before columns, and the second the near or far
  // side, so (0, 1) is down and (1, 0) is left.
  EXPECT_EQ(p.getPadding(0, 1), 4);
  EXPECT_EQ(p.getPadding(1, 0), 1);
  EXPECT_FALSE(p.allZero());
  std::ostringstream text;
  p.debugPrint("", VERBOSITY_REGULAR, text);
  EXPECT_EQ(text.str(), "Padding-2d(left=1, right=2, up=3, down=4)");

  std::stringstream bin;
  EXPECT_EQ(p.save(bin), 16);
  // The stream holds right before left, unlike the constructor and the printed text. Swapping them
  // would break reading of saved data, though a plain round trip would still pass.
  const vector<int> order = {2, 1, 3, 4};
  std::string bytes = bin.str();
  // Each field takes four bytes, low byte first, so a small value shows in the first of them.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(static_cast<int>(bytes[4 * i]), order[i]);
  Padding2d q;
  EXPECT_EQ(q.load(bin), 16);
  EXPECT_EQ(q, p);
}

TEST(DoubleTensorConvolutionTest, OnesImageWithAndWithoutPadding)
{
  DoubleTensor img = ones({3, 3, 1, 1});
  DoubleTensor filt = ones({3, 3, 1, 1});
  DoubleTensor out;
  img.calcConvolution(out, filt, std::nullopt, 1, 1, Padding2d(1, 1, 1, 1), true);
  // Each output counts the image cells under the window: 4 at a corner, 6 at an edge, 9 in the
  // middle.
  EXPECT_EQ(rows(out), (vector<double>{4, 6, 4, 6, 9, 6, 4, 6, 4}));
  img.calcConvolution(out, filt, std::nullopt, 1, 1, Padding2d(), true);
  EXPECT_EQ(out.getShape(), (vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(out.at(0), 9);

  try {
    img.calcConvolution(out, ones({3, 3, 1, 2}), std::nullopt, 1, 1, Padding2d(), false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "When sumOverChannels=false only one filter is allowed. Supplied 2");
  }
  // The filter has two channels and the image one.
  EXPECT_THROW(img.calcConvolution(out, ones({3, 3, 2, 1}), std::nullopt, 1, 1, Padding2d(), true),
               assert_error);
  EXPECT_THROW(img.calcConvolution(out, filt, std::nullopt, 1, 1, Padding2d(-1, 0, 0, 0), true),
               std::invalid_argument);
}

TEST(DoubleTensorConvolutionTest, MatchesReferenceBitForBit)
{
  struct Case
  {
    vector<int> img, filt;
    int sr, sc;
    Padding2d pad;
  };
  for (const Case& c : {Case{{9, 7, 3, 2}, {3, 2, 3, 4}, 1, 1, Padding2d(1, 0, 2, 1)},
                        Case{{10, 11, 2, 1}, {4, 3, 2, 3}, 2, 3, Padding2d(1, 2, 0, 3)},
                        Case{{5, 5, 1, 2}, {5, 5, 1, 1}, 3, 1, Padding2d(2, 2, 2, 2)}}) {
    DoubleTensor img(c.img), filt(c.filt), out;
    img.initRandom(-2, 2, 0.1);
    filt.initRandom(-1, 1, 0);
    // One bias per filter, shared by all pixels and batches of that output channel.
    DoubleTensor bias({c.filt[3]});
    bias.initRandom(0, 5, 0);
    img.calcConvolution(out, filt, bias, c.sr, c.sc, c.pad, true);
    DoubleTensor ref = referenceConvolution(img, filt, c.sr, c.sc, c.pad);
    ASSERT_EQ(out.getShape(), ref.getShape());
    for (int i = 0; i < ref.size(); ++i) {
      // The flat index runs over rows first, then columns, filters and batch. In the first case
      // the output is 10 by 7 with 4 filters, so i = 290 gives 290 / 70 = 4, and 4 % 4 = 0: filter
      // 0 of the second batch.
      int f = (i / (ref.getDimSize(0) * ref.getDimSize(1))) % ref.getDimSize(2);
      // The bias is added once to the finished sum; starting the sum from it could round
      // differently.
      ASSERT_EQ(out.at(i), ref.at(i) + bias.at(f)) << i;
    }
    // A single pixel agrees with the whole.
    EXPECT_EQ(img.calcConvolutionForPixel(filt, c.sr, c.sc, 0, 0, c.pad.left, c.pad.up, true),
              ref.at(1, 1, 0, 0));
  }
}

TEST(DoubleTensorConvolutionTest, DepthwiseUsesOneChannelPerOutput)
{
  DoubleTensor img({4, 4, 3, 1}), filt({2, 2, 3, 1}), out;
  img.initRandom();
  filt.initRandom();
  // With sumOverChannels false, the output's third dimension is the image channel, and channel ch
  // is filtered by channel ch of the single filter.
  img.calcConvolution(out, filt, std::nullopt, 1, 1, Padding2d(), false);
  EXPECT_EQ(out.getShape(), (vector<int>{3, 3, 3, 1}));
  for (int ch = 0; ch < 3; ++ch) {
    double s = 0;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c)
        s = std::fma(img.at(1 + r, 2 + c, ch, 0), filt.at(r, c, ch, 0), s);
    EXPECT_EQ(out.at(1, 2, ch, 0), s);
  }
}

TEST(DoubleTensorConvolutionTest, Pooling)
{
  DoubleTensor img = ones({3, 3, 1, 1});
  DoubleTensor out;
  img.calcAveragePooling(out, 2, 2, 2, 2, Padding2d(1, 1, 1, 1));
  // The average divides by the image cells under the window, not by its full area. The corner
  // window covers one real cell and yields 1, not 1/4, while the sums below show the counts 1, 2,
  // 2, 4.
  EXPECT_EQ(rows(out), (vector<double>{1, 1, 1, 1}));
  img.calcSumPooling(out, 2, 2, 2, 2, Padding2d(1, 1, 1, 1));
  EXPECT_EQ(rows(out), (vector<double>{1, 2, 2, 4}));
  img.calcAveragePooling(out, 2, 0, 1, 1, Padding2d());
  // A window of zero width covers no cells, so the average is 0/0 while the sum is plain 0.
  EXPECT_TRUE(std::isnan(out.at(0)));
  img.calcSumPooling(out, 2, 0, 1, 1, Padding2d());
  EXPECT_EQ(out.at(0), 0);

  DoubleTensor big({6, 5, 2, 2});
  big.initRandom();
  big.calcAveragePooling(out, 3, 2, 2, 1, Padding2d(0, 1, 1, 0));
  double s = 0;
  // The start follows from stride and padding: row 1*2 - 1 = 1 and column 2*1 - 0 = 2.
  for (int y = 1; y < 4; ++y) // window of output (1, 2): rows 1..3, columns 2..3
    for (int x = 2; x < 4; ++x)
      s += big.at(y, x, 1, 1);
  EXPECT_EQ(out.at(1, 2, 1, 1), s / 6);
}

TEST(DoubleTensorConvolutionTest, BatchNorm)
{
  DoubleTensor t = makeTensor({2, 1}, {1, 5});
  // After the dimension come means, variances, scales, offsets and the epsilon. The second entry
  // is (5 - 1) / sqrt(4) * 1 + 1 = 3.
  t.batchNorm(0, {1, 1}, {4, 4}, {2, 1}, {0, 1}, 0);
  EXPECT_EQ(rows(t), (vector<double>{0, 3}));
  EXPECT_THROW(t.batchNorm(0, {1}, {4, 4}, {2, 1}, {0, 1}, 0), assert_error);
}
