// What a tile tensor knows of the least its tiles' slots reach, taken alone: each rule against the slots it maps.

#include <cmath>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/utils/BinIoUtils.h"
#include "math/TTTileMoments.h"

using namespace std;
using namespace ulvarix;

namespace {

const double slots = 1024;

// The moments of one tile holding values (the rest of its slots zero).
TTTileMoments of(const vector<double>& values)
{
  TTTileMoments m;
  m.addTile(values, slots);
  return m;
}

vector<double> map(vector<double> values, double (*f)(double))
{
  for (double& v : values)
    v = f(v);
  return values;
}

// 40 slots of 300 among 1024, the rest 0.5 or nothing; and a sparse spread of large values among small ones.
vector<double> bigAmongSmall()
{
  vector<double> v(200, 0.5);
  fill(v.begin(), v.begin() + 40, 300.0);
  return v;
}

vector<double> sparse()
{
  vector<double> v(1024);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = i % 10 == 0 ? 5 + 25.0 * i / 1024 : 0.3 * sin(1.0 * i);
  return v;
}

double mean(const vector<double>& v) { return accumulate(v.begin(), v.end(), 0.0) / slots; }

TEST(TTTileMomentsTest, AnEncodedTileSaysItsExtremeMeansAndPowerSums)
{
  TTTileMoments m = of({1, -3});
  m.addTile({2, 2, 2}, slots);
  EXPECT_DOUBLE_EQ(m.meanHigh, 6 / slots);
  EXPECT_DOUBLE_EQ(m.meanLow, -2 / slots);
  EXPECT_DOUBLE_EQ(m.powerSums[0], 12);  // the larger of 10 and 12
  EXPECT_DOUBLE_EQ(m.powerSums[1], 82);  // 1 + 81
  // Powers past the largest double stay a bound: at least that.
  EXPECT_EQ(of({1e200}).powerSums[1], numeric_limits<double>::max());
  // Nothing known: no coefficient is bounded.
  EXPECT_EQ(TTTileMoments().coefficientAtLeast(slots), 0);
}

TEST(TTTileMomentsTest, EveryStepKeepsItsBoundsUnderWhatItsSlotsReach)
{
  // Each row: values, the step on the moments, the same step on the values. The bounds after it must hold for the
  // values: the largest mean at least meanHigh, the smallest at most meanLow, each power sum at least its bound.
  struct Row {
    vector<double> values;
    void (*step)(TTTileMoments&);
    double (*onValue)(double);
    bool allSlots;
  };
  const vector<Row> rows = {
      {bigAmongSmall(), [](TTTileMoments& m) { m.square(slots, 0); }, [](double x) { return x * x; }, false},
      {sparse(), [](TTTileMoments& m) { m.square(slots, 0); }, [](double x) { return x * x; }, false},
      {sparse(), [](TTTileMoments& m) { m.scale(-3, 1e-9); }, [](double x) { return -3 * x; }, false},
      {sparse(), [](TTTileMoments& m) { m.scale(0.25, 1e-9); }, [](double x) { return 0.25 * x; }, false},
      {vector<double>(1024, 0.5), [](TTTileMoments& m) { m.shift(40, slots); }, [](double x) { return x + 40; }, true},
      {vector<double>(1024, 50), [](TTTileMoments& m) { m.shift(-10, slots); }, [](double x) { return x - 10; }, true},
      {sparse(), [](TTTileMoments& m) { m.shift(-17, slots); }, [](double x) { return x - 17; }, true},
      // Squared, then taken far below zero: the ceilings bound the smallest mean from above.
      {vector<double>(1024, 14.1),
       [](TTTileMoments& m) {
         m.square(slots, 0);
         m.shift(-450, slots);
       },
       [](double x) { return x * x - 450; }, true},
      {sparse(), [](TTTileMoments& m) { m.power(4, slots, 0); }, [](double x) { return pow(x, 4); }, false},
      {sparse(), [](TTTileMoments& m) { m.power(6, slots, 0); }, [](double x) { return pow(x, 6); }, false},
      {sparse(), [](TTTileMoments& m) { m = m.negated(); }, [](double x) { return -x; }, false},
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    TTTileMoments m = of(rows[r].values);
    rows[r].step(m);
    const vector<double> after = map(rows[r].values, rows[r].onValue);
    // Shifts reach the slots past the values too (zeros there).
    vector<double> whole(after);
    if (!rows[r].allSlots)
      whole.resize(static_cast<size_t>(slots), rows[r].onValue(0));
    const double exact = mean(whole);
    const double tie = 1e-12 * max(1.0, fabs(exact));
    EXPECT_LE(m.meanHigh, exact + tie) << "row " << r;
    EXPECT_GE(m.meanLow, exact - tie) << "row " << r;
    double p = 2;
    for (int k = 0; k < TTTileMoments::numPowers; ++k, p *= 2) {
      double sum = 0;
      for (double v : whole)
        sum += pow(v, p);
      EXPECT_LE(m.powerSums[k], sum * (1 + 1e-12)) << "row " << r << " power " << p;
      EXPECT_GE(m.powerCeilings[k], sum * (1 - 1e-12)) << "row " << r << " power " << p;
    }
  }
}

TEST(TTTileMomentsTest, SquaresScalarsAndShiftsFollowTheMeanThatWraps)
{
  // 40 slots of 300 beside 160 of 0.5: the square averages (40 * 9e4 + 160 / 4) / 1024 = 3515.7.
  TTTileMoments m = of(bigAmongSmall());
  m.square(slots, 0);
  EXPECT_DOUBLE_EQ(m.coefficientAtLeast(slots), (40 * 9e4 + 40) / slots);
  // Twice squared, the sum of fourth powers says it: 40 * 8.1e9 / 1024, where the mean of the first square,
  // squared, says only 1.2e7.
  m.square(slots, 0);
  EXPECT_NEAR(m.coefficientAtLeast(slots), 40 * 8.1e9 / slots, 1e3);

  // A shift away from zero moves the mean with it: 0.5 + 40 squared averages 1640.25.
  TTTileMoments shifted = of(vector<double>(1024, 0.5));
  shifted.shift(40, slots);
  shifted.square(slots, 0);
  EXPECT_NEAR(shifted.coefficientAtLeast(slots), 40.5 * 40.5, 1e-6);
  // A square taken below zero: 200 - 450 averages -250, which the ceiling of the squared sum says.
  TTTileMoments below = of(vector<double>(1024, sqrt(200.0)));
  below.square(slots, 0);
  below.shift(-450, slots);
  EXPECT_NEAR(below.coefficientAtLeast(slots), 250, 1e-6);
  // A plaintext added to some slots (300 of them, each tile) moves each tile's mean by its own tile's mean, the
  // power sums by its norms; a plaintext whose values are not known leaves nothing known.
  TTTileMoments some = of(vector<double>(300, 100));
  some.shiftBy(of(vector<double>(300, 150)), slots);
  EXPECT_DOUBLE_EQ(some.meanHigh, 300 * 250 / slots);
  EXPECT_DOUBLE_EQ(some.meanLow, 300 * 250 / slots);
  some.shiftBy(TTTileMoments(), slots);
  EXPECT_EQ(some.coefficientAtLeast(slots), 0);

  // A negative factor turns the largest mean into the smallest; integral factors are exact, others lose a few errors.
  TTTileMoments scaled = of(vector<double>(1024, 2));
  scaled.scale(-3, 1e-3);
  EXPECT_DOUBLE_EQ(scaled.meanHigh, -6);
  EXPECT_DOUBLE_EQ(scaled.meanLow, -6);
  EXPECT_DOUBLE_EQ(scaled.coefficientAtLeast(slots), 6);
  scaled.scale(0.5, 1e-3);
  EXPECT_GT(scaled.meanLow, -3);
  EXPECT_LT(scaled.meanLow, -2.9);
  // A factor of 0 leaves nothing known (its product is noise of either sign).
  scaled.scale(0, 0);
  EXPECT_EQ(scaled.coefficientAtLeast(slots), 0);

  // A spread over every slot with a mean of 0: the coefficients' squared sum says what the mean cannot.
  vector<double> alternating(1024);
  for (size_t i = 0; i < alternating.size(); ++i)
    alternating[i] = i % 2 ? 1000 : -1000;
  EXPECT_DOUBLE_EQ(of(alternating).coefficientAtLeast(slots), sqrt(2 * slots * 1e6) / (2 * slots));

  // An encryption takes its error off every bound.
  TTTileMoments noisy = of(vector<double>(1024, 10)).encrypted(slots, 0.5);
  EXPECT_DOUBLE_EQ(noisy.meanHigh, 9.5);
  EXPECT_DOUBLE_EQ(noisy.meanLow, 10.5);
  EXPECT_NEAR(noisy.powerSums[0], 9.5 * 9.5 * slots, 1e-6);
}

TEST(TTTileMomentsTest, TheSavedFormLoadsAndAForgedOneIsRefusedLeavingTheMomentsAsTheyWere)
{
  TTTileMoments m = of(sparse());
  m.valuesId = 7;
  stringstream out;
  m.save(out);
  TTTileMoments loaded;
  loaded.load(out);
  EXPECT_EQ(loaded.meanHigh, m.meanHigh);
  EXPECT_EQ(loaded.powerSums, m.powerSums);
  EXPECT_EQ(loaded.valuesId, 0u);
  const double nan = numeric_limits<double>::quiet_NaN(), inf = numeric_limits<double>::infinity();
  for (const vector<double>& forged : {vector<double>{nan, 0, 1}, vector<double>{inf, 0, 1},
                                       vector<double>{0, -inf, 1}, vector<double>{0, 0, -1},
                                       vector<double>{0, 0, inf}, vector<double>{0, 0, nan}}) {
    stringstream in;
    for (double v : forged)
      BinIoUtils::writeDouble(in, v);
    for (int k = 1; k < TTTileMoments::numPowers; ++k)
      BinIoUtils::writeDouble(in, 0);
    TTTileMoments kept = of({5});
    EXPECT_THROW(kept.load(in), runtime_error);
    EXPECT_EQ(kept.meanHigh, 5 / slots);
  }
}

} // namespace
