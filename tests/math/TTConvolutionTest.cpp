/*
 * Checks convolution of images stored with one pixel per tile, where the slots of a tile hold n
 * samples that are convolved together. Results are compared with nested loops in the clear on each
 * back end. The output is flattened: positions and filters share one dimension, while the samples
 * stay in the last. The other tests cover refused operands and a context set not to support chain
 * indices.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "support/BackEnds.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTConvolution.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class TTConvolutionTest : public testing::Test
{
protected:
  // enc is declared after he, so the context given to the second constructor is already in place
  // when the encoder is built on it.
  shared_ptr<HeContext> he = sim::mockup(sim::requirement(8));
  TTEncoder enc{*he, NONE};

  TTConvolutionTest() = default;
  explicit TTConvolutionTest(shared_ptr<HeContext> context) : he(std::move(context)) {}

  // Pixel values a tenth of their position, so that sums of products stay small.
  static DoubleTensor pixels(int a, int b, int n)
  {
    DoubleTensor res = counting({a, b, n});
    res.multiplyScalar(0.1);
    return res;
  }

  CTileTensor image(int a, int b, int n, int s)
  {
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shapeOf({TTDim(a, 1), TTDim(b, 1), TTDim(n, s)}), pixels(a, b, n));
    return res;
  }

  // Weights [c, d, e, 1], each repeated f times in its tile.
  TTShape filterShape(int c, int d, int e, int s, int f)
  {
    // The samples of a pixel share one tile of s slots, so the weight needs at least n copies to
    // reach them all.
    return shapeOf({TTDim(c, 1), TTDim(d, 1), TTDim(e, 1), TTDim(1, s, f)});
  }

  static DoubleTensor weights(int c, int d, int e) { return counting({c, d, e, 1}, -3); }
};

// The same cases on every back end; the real one has more slots, which widen the tiles of the
// channel dim.
class TTConvolutionOnBackEndTest : public TTConvolutionTest, public testing::WithParamInterface<backends::BackEnd>
{
protected:
  // GetParam is static and may be called here, although the parameter base is not constructed yet.
  TTConvolutionOnBackEndTest() : TTConvolutionTest(backends::context(GetParam(), 8, 4)) {}
};

} // namespace

TEST_P(TTConvolutionOnBackEndTest, MatchesDenseConvolution)
{
  // The cases are written for 8 slots, and x tells how much wider the tiles are here. With 16
  // slots an f of 8 becomes 16, while an f of 6 stays 6.
  int x = he->slotCount() / 8;
  struct Case
  {
    int a, b, n, s, c, d, e, f, strideRows, strideCols;
    bool plainFilters, bias;
  };
  vector<Case> cases = {
      {4, 4, 6, 8, 2, 2, 3, 6, 1, 1, true, false},
      {4, 4, 6, 8, 2, 2, 3, 8, 1, 1, false, true},
      {5, 5, 2, 8, 3, 3, 1, 2, 2, 1, false, false},
      {3, 2, 1, 8, 1, 1, 2, 8, 1, 1, true, true},
  };
  for (Case k : cases) {
    // A filter repeated over its whole tile stays so.
    if (k.f == k.s)
      k.f *= x;
    // Scaled after f, because the test above compares f with the unscaled s.
    k.s *= x;
    CTileTensor img = image(k.a, k.b, k.n, k.s);
    int ci = img.getChainIndex();
    DoubleTensor w = weights(k.c, k.d, k.e);
    PTileTensor pf(*he);
    CTileTensor cf(*he);
    enc.encode(pf, filterShape(k.c, k.d, k.e, k.s, k.f), w, ci);
    enc.encodeEncrypt(cf, filterShape(k.c, k.d, k.e, k.s, k.f), w, ci);
    // The cast gives both branches the common base type that the conditional operator needs.
    const TileTensor& filters = k.plainFilters ? static_cast<const TileTensor&>(pf) : cf;
    DoubleTensor bv = counting({1, 1, k.e, 1}, 10);
    PTileTensor biases(*he);
    // The biases are added to the product of image and filters, which is one index below both.
    enc.encode(biases, filterShape(1, 1, k.e, k.s, k.f), bv, ci - 1);

    CTileTensor out = img.getConvolution(filters, k.bias ? &biases : nullptr, k.strideRows, k.strideCols);
    int outRows = (k.a - k.c) / k.strideRows + 1;
    int outCols = (k.b - k.d) / k.strideCols + 1;
    int total = outRows * outCols * k.e;
    const TTShape& os = out.getShape();
    EXPECT_EQ(os.getDim(1).getOriginalSize(), total);
    // Filter copies beyond the samples reach unused slots. With 6 samples, f = 6 leaves those
    // slots alone, while f = 8 also covers slots 6 and 7, whose content then counts as unknown.
    EXPECT_EQ(os.getDim(2).getAreUnusedSlotsUnknown(), k.f > k.n);
    EXPECT_EQ(out.getChainIndex(), ci - 1);

    DoubleTensor in = pixels(k.a, k.b, k.n);
    DoubleTensor expected({1, total, k.n});
    for (int r = 0; r < outRows; ++r)
      for (int col = 0; col < outCols; ++col)
        for (int f = 0; f < k.e; ++f)
          for (int v = 0; v < k.n; ++v) {
            double sum = k.bias ? bv.at(0, 0, f, 0) : 0;
            for (int i = 0; i < k.c; ++i)
              for (int j = 0; j < k.d; ++j)
                sum += in.at(r * k.strideRows + i, col * k.strideCols + j, v) * w.at(i, j, f, 0);
            // Filters vary fastest, then columns, then rows. With 3 output columns and 3 filters,
            // row 1, column 0, filter 2 lands at (1 * 3 + 0) * 3 + 2 = 11.
            expected.at(0, (r * outCols + col) * k.e + f, v) = sum;
          }
    expectNear(enc.decryptDecodeDouble(out), expected, GetParam().eps);
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, TTConvolutionOnBackEndTest, testing::ValuesIn(backends::all()), backends::nameOf);

TEST_F(TTConvolutionTest, RejectsBadOperands)
{
  CTileTensor img = image(4, 4, 6, 8);
  int ci = img.getChainIndex();
  auto plain = [&](const TTShape& shape, const DoubleTensor& vals, int chainIndex) {
    PTileTensor p(*he);
    enc.encode(p, shape, vals, chainIndex);
    return p;
  };
  // good fits img in every respect, while the operands after it break one rule each: fewCopies,
  // for example, repeats its weight 4 times for 6 samples.
  PTileTensor good = plain(filterShape(2, 2, 3, 8, 8), weights(2, 2, 3), ci);
  PTileTensor wideTile = plain(shapeOf({TTDim(2, 1), TTDim(2, 1), TTDim(3, 2), TTDim(1, 4, 4)}), weights(2, 2, 3), ci);
  PTileTensor fewCopies = plain(filterShape(2, 2, 3, 8, 4), weights(2, 2, 3), ci);
  PTileTensor wrongCi = plain(filterShape(2, 2, 3, 8, 8), weights(2, 2, 3), ci - 1);
  PTileTensor biasSameCi = plain(filterShape(1, 1, 3, 8, 8), counting({1, 1, 3, 1}), ci);
  PTileTensor biasBadShape = plain(filterShape(1, 1, 2, 8, 8), counting({1, 1, 2, 1}), ci - 1);
  // 12 samples in tiles of 8 spread each pixel over two tiles, which breaks n <= s.
  CTileTensor split(*he);
  enc.encodeEncrypt(split, shapeOf({TTDim(4, 1), TTDim(4, 1), TTDim(12, 8)}), counting({4, 4, 12}));

  const string imageErr = "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s";
  const string filterErr =
      "Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape [c/1,d/1,e/1,*f/s], where f>=n";
  struct Case
  {
    // The cases hold references and pointers, so the tensors above have to outlive the table.
    const CTileTensor& img;
    const TileTensor& filters;
    const TileTensor* biases;
    int sr, sc;
    string error;
  };
  vector<Case> cases = {
      {split, good, nullptr, 1, 1, imageErr},
      {img, wideTile, nullptr, 1, 1, filterErr},
      {img, fewCopies, nullptr, 1, 1, filterErr},
      {img, good, &biasBadShape, 1, 1,
       "Biases for Tile Tensor of shape [a/1,b/1,n/s] with filters of shape [c/1,d/1,e/1,*f/s] must be of shape "
       "[1/1,1/1,e/1,*g/s], where g>=n"},
      {img, good, nullptr, 0, 1, "Strides must be positive numbers"},
      {img, wrongCi, nullptr, 1, 1, "Filters must have the same chain index as this"},
      {img, good, &biasSameCi, 1, 1, "Biases must have chain index lower than this by 1"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    EXPECT_EQ(errorOf([&] { TTConvolution::getConvolution(k.img, k.filters, k.biases, k.sr, k.sc); }), k.error)
        << "case " << i;
  }
}

TEST_F(TTConvolutionTest, ContextManagingChainIndicesSkipsTheirChecks)
{
  // Done before anything is encoded. The cast is needed because he is declared with the general
  // context type.
  dynamic_pointer_cast<MockupContext>(he)->setSupportsChainIndices(false);
  CTileTensor img = image(3, 3, 2, 8);
  PTileTensor filters(*he), biases(*he);
  enc.encode(filters, filterShape(2, 2, 1, 8, 8), weights(2, 2, 1));
  // Neither filters nor biases are given a chain index, so the biases are not placed one below the
  // image as the check would otherwise demand.
  enc.encode(biases, filterShape(1, 1, 1, 8, 8), counting({1, 1, 1, 1}));
  CTileTensor out = TTConvolution::getConvolution(img, filters, &biases, 1, 1);
  // A filter of 2 by 2 fits a 3 by 3 image in 2 * 2 = 4 positions, with one filter each.
  EXPECT_EQ(out.getShape().getDim(1).getOriginalSize(), 4);
}
