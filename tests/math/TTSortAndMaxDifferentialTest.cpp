// Sorting and maxima over a dimension against std::sort and std::max_element, on random values drawn over the
// whole documented range: both ends of [-maxAbsVal, maxAbsVal], ties, and pairs at least the comparison's
// separation apart. Each back end runs the same draws (a fixed seed, so a failure reproduces).

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/MinMaxEvaluator.h"
#include "math/SortNetwork.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TileTensorTestUtils.h"
#include "support/BackEnds.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

// Two giant and two baby steps separate differences of at least 0.022 of the bound to within 0.01.
constexpr int G_REP = 2;
constexpr int F_REP = 2;
// Four entries: three compare-and-swap stages of 14 levels each, and the scaling into range.
constexpr int SORT_DEPTH = 46;
// Eight entries in two tiles: three rounds of maxima and their indicators (the depth of the sorting suite,
// whose context this shares).
constexpr int MAX_DEPTH = 62;

// n entries within [-bound, bound]: both ends, a tie, the others on a grid a tenth of the bound apart so that
// every distinct pair is well separated.
vector<double> draw(mt19937& rng, int n, double bound)
{
  vector<double> grid;
  for (int k = -10; k <= 10; ++k)
    grid.push_back(bound * k / 10.0);
  shuffle(grid.begin(), grid.end(), rng);
  vector<double> v(grid.begin(), grid.begin() + n);
  uniform_int_distribution<int> pick(0, n - 1);
  v[pick(rng)] = bound;
  v[pick(rng)] = -bound;
  int a = pick(rng), b = pick(rng);
  v[a] = v[b];
  return v;
}

class TTSortAndMaxDifferentialTest : public testing::TestWithParam<backends::BackEnd>
{
protected:
  shared_ptr<HeContext> he = backends::context(GetParam(), 8, SORT_DEPTH);
  TTEncoder enc{*he, NONE};
  TTFunctionEvaluator tfe{*he};
  int slots = he->slotCount();
};

TEST_P(TTSortAndMaxDifferentialTest, SortMatchesStdSortOverTheWholeRange)
{
  mt19937 rng(7);
  SortNetwork net = SortNetwork::createBatcherSort(2);
  for (double bound : {1.0, 8.0, 0.25}) {
    for (int trial = 0; trial < 2; ++trial) {
      // Two columns sorted separately; the entries of a column lie along an interleaved dim.
      vector<vector<double>> cols = {draw(rng, 4, bound), draw(rng, 4, bound)};
      if (trial == 0)
        cols[0] = {bound, -bound, bound / 2, -bound / 2}; // differences of the whole range
      DoubleTensor vals({4, 2});
      for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 4; ++r)
          vals.at(r, c) = cols[c][r];
      CTileTensor src(*he);
      enc.encodeEncrypt(src, shapeOf({TTDim(4, 4, 1, false, true), TTDim(2, slots / 4)}), vals);
      tfe.sortAlongDim(src, net, 0, G_REP, F_REP, bound);
      DoubleTensor out = enc.decryptDecodeDouble(src);
      for (int c = 0; c < 2; ++c) {
        vector<double> expected = cols[c];
        sort(expected.begin(), expected.end(), greater<double>());
        for (int r = 0; r < 4; ++r)
          EXPECT_NEAR(out.at(r, c), expected[r], 0.01 * bound)
              << "bound " << bound << " trial " << trial << " column " << c << " row " << r;
      }
    }
  }
}

TEST_P(TTSortAndMaxDifferentialTest, SortRefusesWhatWouldGiveAWrongOrder)
{
  DoubleTensor vals({4, 1});
  CTileTensor src(*he);
  enc.encodeEncrypt(src, shapeOf({TTDim(4, 4, 1, false, true), TTDim(1, slots / 4)}), vals);
  SortNetwork net = SortNetwork::createBatcherSort(2);
  // A negative bound would flip every comparison; no step would leave the differences as weights.
  for (double bound : {0.0, -1.0})
    EXPECT_THROW(tfe.sortAlongDim(src, net, 0, G_REP, F_REP, bound), std::invalid_argument) << bound;
  EXPECT_THROW(tfe.sortAlongDim(src, net, 0, 0, 0, 1), std::invalid_argument);
}

TEST_P(TTSortAndMaxDifferentialTest, CompositeSignRefusesABoundThatIsNotAPositiveFiniteNumber)
{
  FunctionEvaluator fe(*he);
  Encoder tileEnc(*he);
  CTile c(*he);
  tileEnc.encodeEncrypt(c, vector<double>(slots, 0.5));
  for (double bound : {0.0, -1.0, numeric_limits<double>::infinity(), numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(fe.compositeRemezDepth12SignInPlace(c, bound, false), std::invalid_argument) << bound;
    EXPECT_NEAR(tileEnc.decryptDecodeDouble(c).at(0), 0.5, 1e-3);
  }
}

TEST_P(TTSortAndMaxDifferentialTest, MaxOverDimMatchesStdMaxElement)
{
  shared_ptr<HeContext> deep = backends::context(GetParam(), 8, MAX_DEPTH);
  TTEncoder denc{*deep, NONE};
  FunctionEvaluator dfe{*deep};
  MinMaxEvaluator mme{*deep, dfe};
  mt19937 rng(11);
  // (entries, tile size along them): one tile, and two tiles reduced first across tiles.
  for (auto [n, tile] : vector<pair<int, int>>{{4, 4}, {8, 4}}) {
    for (double bound : {1.0, 4.0}) {
      vector<vector<double>> cols = {draw(rng, n, bound), draw(rng, n, bound)};
      DoubleTensor vals({n, 2});
      for (int c = 0; c < 2; ++c)
        for (int r = 0; r < n; ++r)
          vals.at(r, c) = cols[c][r];
      CTileTensor src(*deep), ind(*deep);
      denc.encodeEncrypt(src, shapeOf({TTDim(n, tile), TTDim(2, slots / tile)}), vals);
      // Differences of entries within the bound stay within twice it.
      mme.maxOverDim(src, ind, 0, G_REP, F_REP, 2 * bound);
      DoubleTensor got = denc.decryptDecodeDouble(src);
      DoubleTensor indicator = denc.decryptDecodeDouble(ind);
      for (int c = 0; c < 2; ++c) {
        double expected = *max_element(cols[c].begin(), cols[c].end());
        EXPECT_NEAR(got.at(0, c), expected, 0.01 * bound) << n << " entries, bound " << bound << ", column " << c;
        int ties = static_cast<int>(count(cols[c].begin(), cols[c].end(), expected));
        if (ties > 1)
          continue; // the indicator of a tied maximum splits between its positions
        for (int r = 0; r < n; ++r)
          EXPECT_NEAR(indicator.at(r, c), cols[c][r] == expected ? 1 : 0, 0.02)
              << n << " entries, bound " << bound << ", column " << c << ", row " << r;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, TTSortAndMaxDifferentialTest, testing::ValuesIn(backends::all()),
                         backends::nameOf);

} // namespace
