/*
 * Runs operations for partial sums, reshaping, Lagrange bases and sorting on small encrypted tile
 * tensors and compares the decrypted entries with the same result worked out in plain doubles. The
 * first fixture ties an encoder and an evaluator to one mock context. The four-entry sort runs
 * once per back end on a second fixture, while the eight-entry sort makes its own deeper mock
 * context. Refused inputs are matched by exact message or by exception type.
 */
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "support/BackEnds.h"
#include "math/CTileTensor.h"
#include "math/SortNetwork.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

// A four-element network with three compare-and-swap stages of 20 levels each.
constexpr int SORT_DEPTH = 62;

class TTSortAndIndicatorsTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(8, 80));
  TTEncoder enc{*he, NONE};
  TTFunctionEvaluator fe{*he};

  // Lays the entries along dim 0 of an n by 1 tensor with tile size 8, so 3 entries fill part of
  // one tile and 12 need two.
  CTileTensor horizontal(const vector<double>& entries, bool interleaved = true)
  {
    int n = static_cast<int>(entries.size());
    DoubleTensor t({n, 1});
    for (int i = 0; i < n; ++i)
      t.at(i, 0) = entries[i];
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shapeOf({TTDim(n, 8, 1, false, interleaved), TTDim(1, 1)}), t);
    return res;
  }
};

} // namespace

TEST_F(TTSortAndIndicatorsTest, PartialSumIndicators)
{
  // Three bits stay in one tile and twelve need two, so the second vector makes the sums work
  // across tiles.
  for (const vector<double>& bits : {vector<double>{1, 0, 1}, vector<double>{1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1}}) {
    int N = static_cast<int>(bits.size());
    CTileTensor src = horizontal(bits);
    CTileTensor zero(*he), one(*he), layer(*he);
    fe.partialSumsIndicatorsGetLayerZero(zero, src);
    DoubleTensor z = enc.decryptDecodeDouble(zero);
    EXPECT_NEAR(z.at(0, 0), 1, 1e-9);
    EXPECT_NEAR(z.at(0, 1), 0, 1e-9);

    fe.partialSumsIndicatorsGetLayerOne(one, src);
    layer = one;
    // Layer L is built from layer one and layer L - 1, so the layers must be taken in rising
    // order. With N = 3 this reaches layer 2, with N = 12 layer 3.
    for (int L = 1; L < min(N, 4); ++L) {
      if (L > 1) {
        CTileTensor next(*he);
        fe.partialSumsIndicatorsGetLayer(next, one, layer, L);
        layer = next;
      }
      DoubleTensor ind = enc.decryptDecodeDouble(layer);
      // Row e holds a 1 in the column equal to the sum of the L bits starting at e. For bits 1, 1,
      // 0 and L = 3 the sum is 2, so column 2 holds 1. Starts whose window would run past the last
      // bit are not compared.
      for (int e = 0; e + L <= N; ++e) {
        int sum = 0;
        for (int i = e; i < e + L; ++i)
          sum += static_cast<int>(bits[i]);
        for (int v = 0; v < N; ++v)
          EXPECT_NEAR(ind.at(e, v), v == sum ? 1 : 0, 1e-9) << "N " << N << " layer " << L << " entry " << e;
      }
    }
  }

  // Later inputs satisfy the rules tested before them: three dims, then two dims without
  // interleaving, then an interleaved vector with a single entry.
  CTileTensor wide(*he);
  enc.encodeEncrypt(wide, TTShape({2, 2, 2}), counting({2, 2, 2}));
  CTileTensor res(*he);
  EXPECT_EQ(errorOf([&] { fe.partialSumsIndicatorsGetLayerOne(res, wide); }),
            "partialSumsIndicators: src must be of 2 dimension");
  EXPECT_EQ(errorOf([&] { fe.partialSumsIndicatorsGetLayerOne(res, horizontal({1, 0, 1}, false)); }),
            "partialSumsIndicators: src must be interleaved.");
  EXPECT_EQ(errorOf([&] { fe.partialSumsIndicatorsGetLayerZero(res, horizontal({1})); }),
            "partialSumsIndicators: src must contain at least 2 entries");
}

TEST_F(TTSortAndIndicatorsTest, HorizontalToVertical)
{
  vector<double> entries = {5, 1, 7, 3, 9, 2, 8, 4, 6, 0, 11, 10};
  for (bool interleaved : {true, false}) {
    CTileTensor res(*he);
    fe.reshapeVectorHorizontalToVertical(res, horizontal(entries, interleaved));
    EXPECT_EQ(res.getNumUsedTiles(), 12);
    DoubleTensor v = enc.decryptDecodeDouble(res);
    for (int i = 0; i < 12; ++i)
      EXPECT_NEAR(v.at(0, i), entries[i], 1e-9) << interleaved;
  }
}

TEST_F(TTSortAndIndicatorsTest, SpreadSlotZeroTimesFactor)
{
  // Each entry alone in slot 0 of its tile (the other slots unknown), times a column of k values: as a full
  // duplication and product would give, for k below, at and above the tile's 8 slots.
  vector<double> entries = {3, -2, 0.5};
  CTileTensor vertical(*he);
  fe.reshapeVectorHorizontalToVertical(vertical, horizontal(entries));
  // Each tile has one entry along dim 0, so clearing the flag moves no value; it makes the dim
  // agree with the factor, which must not be interleaved.
  vertical.setDimInterleaved(0, false);
  for (int k : {1, 3, 8, 11}) {
    DoubleTensor column({k, 1});
    for (int j = 0; j < k; ++j)
      column.at(j, 0) = 1.5 * j - 4;
    CTileTensor factor(*he), res(*he);
    enc.encodeEncrypt(factor, TTShape({8, 1}), column);
    fe.multiplyBySpreadSlotZero(res, vertical, factor);
    EXPECT_EQ(res.getShape().getOriginalSizes(), (vector<int>{k, 3}));
    DoubleTensor out = enc.decryptDecodeDouble(res);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < k; ++j)
        EXPECT_NEAR(out.at(j, i), entries[i] * column.at(j, 0), 1e-9) << "k " << k << " entry " << i;
  }
  // An interleaved factor would meet the slots the spread leaves near zero; a src of several entries in a tile
  // has no one value in slot 0.
  CTileTensor res(*he), factor(*he);
  enc.encodeEncrypt(factor, TTShape({8, 1}), DoubleTensor({3, 1}));
  EXPECT_THROW(fe.multiplyBySpreadSlotZero(res, vertical, horizontal({1, 2, 3})), runtime_error);
  EXPECT_THROW(fe.multiplyBySpreadSlotZero(res, horizontal({1, 2}), factor), runtime_error);
}

TEST_F(TTSortAndIndicatorsTest, LagrangeBasis)
{
  DoubleTensor x({3, 5});
  for (int i = 0; i < 15; ++i)
    x.at(i / 5, i % 5) = -2 + 0.3 * i;
  CTileTensor src(*he);
  enc.encodeEncrypt(src, TTShape({4, 2}), x);
  struct Case
  {
    vector<double> points;
    int index;
  };
  // Skipping the indexed point leaves two or four factors, both powers of two. The four points
  // refused below would leave three.
  for (const Case& k : vector<Case>{{{0, 1, 3}, 1}, {{-1, 0, 0.5, 2, 4}, 0}, {{-1, 0, 0.5, 2, 4}, 3}}) {
    CTileTensor res(*he);
    fe.computeLagrangeBasis(res, src, k.points, k.index);
    DoubleTensor out = enc.decryptDecodeDouble(res);
    for (int i = 0; i < 15; ++i) {
      // Reference product over the points other than the indexed one: for points 0, 1, 3 with
      // index 1, v = -2 gives (-2 / 1) * (-5 / -2) = -5.
      double v = x.at(i / 5, i % 5), expected = 1;
      for (size_t j = 0; j < k.points.size(); ++j)
        if (static_cast<int>(j) != k.index)
          expected *= (v - k.points[j]) / (k.points[k.index] - k.points[j]);
      EXPECT_NEAR(out.at(i / 5, i % 5), expected, 1e-6);
    }
  }
  CTileTensor res(*he);
  EXPECT_EQ(errorOf([&] { fe.computeLagrangeBasis(res, src, {0, 1, 2, 3}, 1); }),
            "we don't support non powers of 2 right now");
  EXPECT_EQ(errorOf([&] { fe.computeLagrangeBasis(res, src, {0, 1, 2}, 3); }),
            "computeLagrangeBasis: index 3 is outside [0, 2]");
  EXPECT_EQ(errorOf([&] { fe.computeLagrangeBasis(res, src, {0, 1, 2}, -1); }),
            "computeLagrangeBasis: index -1 is outside [0, 2]");
  EXPECT_THROW(fe.computeLagrangeBasis(res, src, {0, 1, 2}, 3), std::invalid_argument);
}

// Sorting on every back end, with the depth it needs.
class TTSortOnBackEndTest : public testing::TestWithParam<backends::BackEnd>
{
protected:
  shared_ptr<HeContext> he = backends::context(GetParam(), 8, SORT_DEPTH);
  TTEncoder enc{*he, NONE};
  TTFunctionEvaluator fe{*he};
};

TEST_P(TTSortOnBackEndTest, SortAlongDim)
{
  // Widens the second dim so that a tile of 4 by 2x fills whatever slot count the back end has; 8
  // slots give x = 1.
  int x = he->slotCount() / 8;
  DoubleTensor vals({4, 2});
  vector<vector<double>> cols = {{3, 1, 4, 2}, {-1, 5, 0, 2.5}};
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < 4; ++r)
      vals.at(r, c) = cols[c][r];
  SortNetwork net = SortNetwork::createBatcherSort(2);
  // Four entries fit one tile of size 4, so the external size is 1 and both layouts are accepted.
  // The sort overwrites src, hence a fresh encryption per pass.
  for (bool interleaved : {true, false}) {
    CTileTensor src(*he);
    enc.encodeEncrypt(src, shapeOf({TTDim(4, 4, 1, false, interleaved), TTDim(2, 2 * x)}), vals);
    fe.sortAlongDim(src, net, 0, 3, 3, 8);
    DoubleTensor out = enc.decryptDecodeDouble(src);
    for (int c = 0; c < 2; ++c) {
      vector<double> expected = cols[c];
      sort(expected.begin(), expected.end(), greater<double>());
      for (int r = 0; r < 4; ++r)
        EXPECT_NEAR(out.at(r, c), expected[r], 0.05) << "column " << c << " row " << r;
    }
  }
  // Eight entries at tile size 4 need two tiles, and without interleaving that layout is refused.
  CTileTensor spread(*he);
  enc.encodeEncrypt(spread, shapeOf({TTDim(8, 4), TTDim(1, 2 * x)}), counting({8, 1}));
  EXPECT_EQ(errorOf([&] { fe.sortAlongDim(spread, net, 0, 2, 2); }),
            "sortAlongDim is only supported on an interleaved dimension or on a dimension whose external size is 1");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, TTSortOnBackEndTest, testing::ValuesIn(backends::all()), backends::nameOf);

TEST_F(TTSortAndIndicatorsTest, SortAcrossInterleavedTiles)
{
  // A Batcher network on eight entries has six stages, against three for four entries; at 20
  // levels each they take 120, more than the fixture's 80.
  auto deep = sim::mockup(sim::requirement(8, 140));
  TTEncoder denc(*deep, NONE);
  vector<double> entries = {3, -2, 7, 1, 0, 5, -4, 6};
  DoubleTensor vals({8, 1});
  for (int i = 0; i < 8; ++i)
    vals.at(i, 0) = entries[i];
  CTileTensor src(*deep);
  denc.encodeEncrypt(src, shapeOf({TTDim(8, 4, 1, false, true), TTDim(1, 2)}), vals);
  // Stops the test if the entries fit one tile, since it would then not cover exchanges between
  // tiles.
  ASSERT_EQ(src.getShape().getDim(0).getExternalSize(), 2);
  TTFunctionEvaluator(*deep).sortAlongDim(src, SortNetwork::createBatcherSort(3), 0, 3, 3, 16);
  DoubleTensor out = denc.decryptDecodeDouble(src);
  sort(entries.begin(), entries.end(), greater<double>());
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(out.at(i, 0), entries[i], 0.05) << i;
}
