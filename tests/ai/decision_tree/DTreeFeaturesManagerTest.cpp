#include <gtest/gtest.h>

#include <sstream>

#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

PlainModelHyperParams ranges(int binSize = 4)
{
  PlainModelHyperParams hp;
  hp.featureRanges = {{0, 10}};
  hp.featuresBinSize = binSize;
  return hp;
}

double bound(const DTreeFeaturesManager& m)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 5, 40, 10));
  auto e = dynamic_pointer_cast<DTreeDefaultEvaluator>(m.createEvaluator(he, 4, 1));
  return e->getMaxAbsVal();
}

} // namespace

TEST(DTreeFeaturesManagerTest, IdentityAndScaledMappings)
{
  // A feature equal to a threshold maps above it in every mode: the tree sends it right.
  DTreeFeaturesManager identity(PlainModelHyperParams(), {});
  // Features are compared in single precision, as the trees' thresholds are.
  EXPECT_EQ(identity.mapFeatureValue(3.7, 0), static_cast<float>(3.7));
  EXPECT_DOUBLE_EQ(identity.mapThresholdValue(3.7, 5), static_cast<float>(3.7) - 0.25);
  EXPECT_EQ(bound(identity), 10);

  DTreeFeaturesManager scaled(ranges(), {});
  EXPECT_DOUBLE_EQ(scaled.mapFeatureValue(5.0, 0), 252.0 / 600);
  EXPECT_DOUBLE_EQ(scaled.mapThresholdValue(5.0, 0), 250.0 / 600);
  EXPECT_GT(scaled.mapFeatureValue(5.0, 0), scaled.mapThresholdValue(5.0, 0));
  EXPECT_EQ(bound(scaled), 1);
  // Half a bin of 4 over a scale of 500 is 1/300 in the comparison's domain: three repetitions of the giant step
  // leave the sign off by 0.41 there, and margins were off as much; four are needed.
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 5, 40, 10));
  try {
    scaled.createEvaluator(he, 3, 1);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_NE(string(e.what()).find("can lie 0.003333 apart"), string::npos) << e.what();
    EXPECT_NE(string(e.what()).find("set gRep to at least 4"), string::npos) << e.what();
  }
  // Left at the default, the hyper-parameters take the four; a gRep the caller gave is kept, and refused when short.
  PlainModelHyperParams byDefault = ranges();
  auto chosen = dynamic_pointer_cast<DTreeDefaultEvaluator>(scaled.createEvaluator(he, byDefault));
  EXPECT_EQ(chosen->getGRep(), 4);
  EXPECT_EQ(scaled.chooseGRep(byDefault), 4);
  PlainModelHyperParams given = ranges();
  given.gRep = 3;
  given.gRepGiven = true;
  EXPECT_THROW(scaled.createEvaluator(he, given), invalid_argument);
  given.gRep = 6;
  EXPECT_EQ(scaled.chooseGRep(given), 6);
  // The default suffices where the gap is wide: it is not raised.
  EXPECT_EQ(DTreeFeaturesManager(ranges(16), {}).chooseGRep(PlainModelHyperParams()), 3);
  EXPECT_THROW(scaled.mapFeatureValue(1, 1), assert_error);
  PlainModelHyperParams empty;
  empty.featureRanges = {{0, 1}, {3, 3}};
  EXPECT_THROW(DTreeFeaturesManager(empty, {}), invalid_argument);

  // Half a bin below, not truncated: a bin of 1 still keeps features and thresholds apart.
  DTreeFeaturesManager bin1(ranges(1), {});
  EXPECT_NEAR(bin1.mapFeatureValue(5.0, 0) - bin1.mapThresholdValue(5.0, 0), 0.5 / 600, 1e-12);
  DTreeFeaturesManager bin3(ranges(3), {});
  EXPECT_NEAR(bin3.mapFeatureValue(5.0, 0) - bin3.mapThresholdValue(5.0, 0), 1.5 / 600, 1e-12);
}

// Past the comparison's bound the sign approximation diverges: a feature is mapped to its side of every threshold
// within the bound, and refused before any work where no such value exists; thresholds past it are refused.
TEST(DTreeFeaturesManagerTest, KeepsComparisonsWithinTheirBound)
{
  DTreeFeaturesManager scaled(ranges(), {});
  scaled.validateFeatureValue(10, 0);
  EXPECT_THROW(scaled.validateFeatureValue(10.5, 0), invalid_argument);
  EXPECT_THROW(scaled.validateFeatureValue(-0.5, 0), invalid_argument);
  scaled.mapThresholdValue(11, 0);
  try {
    scaled.mapThresholdValue(30, 0);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_NE(string(e.what()).find("lies too far outside the feature's range [0.000000, 10.000000]"), string::npos);
  }

  // Thresholds 2 and 5 of feature 0, compared a quarter unit below them. Only sides matter: a value past
  // [-5.25, 11.75], where it would be farther than the bound from one, is mapped to the end on its side; one less
  // than half a unit below a threshold (which the lowered threshold would send right, or tell from it by no
  // comparison) to half a unit below it. Every mapped value is a quarter unit or more from every lowered threshold.
  DTreeFeaturesManager identity(PlainModelHyperParams(), {{2.0, 5.0}, {}});
  EXPECT_DOUBLE_EQ(identity.mapThresholdValue(2.0, 0), 1.75);
  vector<pair<double, double>> placed = {{11.75, 11.75}, {11.8, 11.75}, {1e30, 11.75}, {-5.25, -5.25},
                                         {-5.3, -5.25},  {-1e30, -5.25}, {2.0, 2.0},   {1.0, 1.0},
                                         {1.5, 1.5},     {4.5, 4.5},     {5.0, 5.0},   {4.9, 4.5},
                                         {4.75, 4.5},    {1.9, 1.5},     {1.6, 1.5}};
  for (auto& p : placed) {
    identity.validateFeatureValue(p.first, 0);
    EXPECT_DOUBLE_EQ(identity.mapFeatureValue(p.first, 0), static_cast<float>(p.second)) << p.first;
  }
  // Thresholds 0 and 12: no value below 0, nor at or above 12, lies within the bound of both.
  DTreeFeaturesManager wide(PlainModelHyperParams(), {{0.0, 12.0}});
  EXPECT_DOUBLE_EQ(wide.mapFeatureValue(0.5, 0), 1.75);
  EXPECT_DOUBLE_EQ(wide.mapFeatureValue(11.9, 0), 9.75);
  for (double v : {-0.1, 12.0, 30.0}) {
    try {
      wide.validateFeatureValue(v, 0);
      FAIL() << v;
    } catch (const invalid_argument& e) {
      EXPECT_NE(string(e.what()).find("the split values of this feature span 12"), string::npos) << e.what();
    }
  }
  // On a grid of 4/600 with the threshold 5.02 on the point 252/600: 5.01 rounds onto that point, above the
  // threshold's 250/600, and is placed on the point below; between 5.0 and 5.02, which share the point, no grid
  // point is on its side of both.
  DTreeFeaturesManager grid(ranges(), {{5.02}});
  EXPECT_DOUBLE_EQ(grid.mapFeatureValue(5.01, 0), 248.0 / 600);
  EXPECT_DOUBLE_EQ(grid.mapFeatureValue(5.02, 0), 252.0 / 600);
  grid.validateFeatureValue(5.01, 0);
  // Thresholds on neighbouring grid points leave the one point between them to the values between them.
  DTreeFeaturesManager neighbours({ranges()}, {{5.0, 5.1}});
  for (double v : {5.0, 5.05, 5.09})
    EXPECT_NEAR(neighbours.mapFeatureValue(v, 0), 252.0 / 600, 1e-15) << v;
  DTreeFeaturesManager merged(ranges(), {{5.0, 5.02}});
  EXPECT_DOUBLE_EQ(merged.mapFeatureValue(4.99, 0), 248.0 / 600);
  EXPECT_THROW(merged.validateFeatureValue(5.01, 0), invalid_argument);
  // Thresholds 0.1 apart are compared 0.025 below.
  DTreeFeaturesManager close(PlainModelHyperParams(), {{1.7, 1.8}});
  EXPECT_NEAR(close.mapThresholdValue(1.8, 0), 1.775, 1e-6);
  identity.validateFeatureValue(1e9, 1);

  PlainModelHyperParams stored;
  stored.storeThresholds = true;
  DTreeFeaturesManager ranks(stored, {{2.0, 5.0}});
  ranks.validateFeatureValue(1e9, 0);
}

TEST(DTreeFeaturesManagerTest, StoredThresholdRanks)
{
  PlainModelHyperParams hp;
  hp.storeThresholds = true;
  DTreeFeaturesManager m(hp, {{1.0, 2.0}, {}});
  EXPECT_EQ(bound(m), 1);
  EXPECT_DOUBLE_EQ(m.mapThresholdValue(2.0, 0), 2.0 / 3);
  vector<pair<double, double>> features = {{0.5, 0.5}, {1.0, 1.5}, {1.5, 1.5}, {2.0, 2.5}, {9.0, 2.5}};
  for (auto& f : features)
    EXPECT_DOUBLE_EQ(m.mapFeatureValue(f.first, 0), f.second / 3) << f.first;
  EXPECT_DOUBLE_EQ(m.mapFeatureValue(123, 1), 0.5);
  EXPECT_EQ(m.getNumUniqueThresholds(0), 2);
  try {
    m.mapThresholdValue(1.5, 0);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed encoding the given threshold. The given threshold value (1.500000) is not found "
                           "in the set of the stored thresholds.");
  }
  EXPECT_THROW(DTreeFeaturesManager(PlainModelHyperParams(), {}).getNumUniqueThresholds(0), assert_error);

  // Rounding first merges thresholds on one grid point.
  PlainModelHyperParams rounded = ranges();
  rounded.storeThresholds = true;
  rounded.roundBeforeStoringThresholds = true;
  DTreeFeaturesManager r(rounded, {{5.0, 5.001, 9.0}});
  EXPECT_EQ(r.getNumUniqueThresholds(0), 2);
  EXPECT_DOUBLE_EQ(r.mapThresholdValue(5.001, 0), 1.0 / 3);
}

TEST(DTreeFeaturesManagerTest, SaveLoadRoundTrip)
{
  PlainModelHyperParams hp = ranges();
  hp.storeThresholds = true;
  DTreeFeaturesManager m(hp, {{1.0, 2.0, 7.5}});
  stringstream buf;
  m.save(buf);
  DTreeFeaturesManager loaded(PlainModelHyperParams(), {});
  loaded.load(buf);
  for (double v : {0.0, 1.0, 3.3, 7.5, 11.0})
    EXPECT_EQ(loaded.mapFeatureValue(v, 0), m.mapFeatureValue(v, 0)) << v;
  EXPECT_EQ(loaded.getNumUniqueThresholds(0), 3);

  stringstream truncated(buf.str().substr(0, 20));
  DTreeFeaturesManager bad(PlainModelHyperParams(), {});
  EXPECT_ANY_THROW(bad.load(truncated));
}

TEST(DTreePlainHistTest, MostFrequentPairsGetCodes)
{
  DTreePlainHist h;
  for (int i = 0; i < 3; ++i) {
    h.add(1, 0.1);
    h.add(0, 0.42);
  }
  h.add(2, 0.3);
  h.verbose = true;
  testing::internal::CaptureStdout();
  h.calcTop(10);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "4 duplicate nodes out of 7 saved.\n");
  EXPECT_EQ(h.getCode(0, 0.42), "N0");
  EXPECT_EQ(h.getCode(1, 0.1), "N1");
  EXPECT_EQ(h.getCode(2, 0.3), "");
  h.verbose = false;
  h.calcTop(1);
  EXPECT_EQ(h.getCode(1, 0.1), "");
  h.calcTop(0);
  EXPECT_EQ(h.getCode(0, 0.42), "");
}
