/*
 * Tests the arithmetic a decision tree needs under encryption, on a mock context: comparing
 * features with thresholds, turning a leaf's score into its value or zero, and reusing comparisons
 * through a cache. Scores count against a leaf, so only score 0 lets its value through. The cache
 * holds encrypted thresholds by code and keeps a result until it is told to clear them.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"

using namespace std;
using namespace ulvarix;

namespace {

class DTreeNodeEvaluatorTest : public ::testing::Test
{
protected:
  MockupContext he;
  unique_ptr<Encoder> enc;

  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(8, 40, 40, 10));
    // The encoder is built from the context, which therefore has to be initialised first.
    enc = make_unique<Encoder>(he);
  }

  CTile encrypt(const vector<double>& v)
  {
    CTile res(he);
    enc->encodeEncrypt(res, v);
    return res;
  }

  vector<double> decrypt(const CTile& c, size_t n)
  {
    vector<double> res = enc->decryptDecodeDouble(c);
    res.resize(n);
    return res;
  }
};

} // namespace

TEST_F(DTreeNodeEvaluatorTest, LeafPolynomialIsOneAtZeroScoreOnly)
{
  DTreeDefaultEvaluator e(he, 10, 3, 1);
  PTile value(he);
  enc->encode(value, 7.0);
  CTile scores = encrypt({0, 1, 2, 3});
  for (int depth = 1; depth <= 5; ++depth) {
    vector<double> out = decrypt(e.computeLeafOutput(scores, value, depth), 4);
    EXPECT_NEAR(out[0], 7, 1e-6) << depth;
    // The product has its zeros at 1 to depth, so larger scores are not checked. At depth 3, score
    // 0 gives (-1)(-2)(-3) = -6, which has to be scaled out to leave 7.
    for (int s = 1; s <= min(depth, 3); ++s)
      EXPECT_NEAR(out[s], 0, 1e-6) << depth << " " << s;
  }
  // Depth 0 gives the value itself, encrypted.
  EXPECT_NEAR(decrypt(e.computeLeafOutput(scores, value, 0), 1)[0], 7, 1e-6);
  // The balanced product keeps the depth logarithmic: depth 3 multiplies 5 multiplicands in 3 levels.
  int top = scores.getChainIndex();
  // Five multiplicands shrink to 3, 2 and then 1: three levels.
  EXPECT_EQ(top - e.computeLeafOutput(scores, value, 3).getChainIndex(), 3);
  EXPECT_EQ(top - e.computeLeafOutput(scores, value, 1).getChainIndex(), 1);
  // A single factor is x - from, without a multiplication.
  CTile single = e.sequenceOfMuls(scores, 1, 1, value, false, 1.0);
  EXPECT_EQ(single.getChainIndex(), top);
  EXPECT_NEAR(decrypt(single, 4)[3], 2, 1e-9);
}

TEST_F(DTreeNodeEvaluatorTest, CompareAndNegate)
{
  DTreeDefaultEvaluator e(he, 1, 3, 1);
  PTile t(he);
  enc->encode(t, 0.5);
  vector<double> c = decrypt(e.compare(encrypt({0.1, 0.9, 0.5}), t), 3);
  // The comparison approximates a step, hence the wide tolerance. Equal inputs give 0.5, which is
  // neither side, so features and thresholds have to be kept apart beforehand.
  EXPECT_NEAR(c[0], 0, 0.05);
  EXPECT_NEAR(c[1], 1, 0.05);
  EXPECT_NEAR(c[2], 0.5, 0.05);
  vector<double> neg = decrypt(e.negateCompRes(encrypt({0.25, 1})), 2);
  EXPECT_NEAR(neg[0], 0.75, 1e-9);
  EXPECT_NEAR(neg[1], 0, 1e-9);

  stringstream buf;
  e.save(buf);
  // The starting values differ from the saved ones, so the getters show what load brought in.
  DTreeDefaultEvaluator loaded(he, 10, 4, 4);
  loaded.load(buf);
  EXPECT_EQ(loaded.getMaxAbsVal(), 1);
  EXPECT_EQ(loaded.getGRep(), 3);
  EXPECT_EQ(loaded.getFRep(), 1);
}

TEST_F(DTreeNodeEvaluatorTest, CacheComputesOncePerPrediction)
{
  DTreeCache cache(he, make_shared<DTreeDefaultEvaluator>(he, 1, 3, 1));
  auto t1 = make_shared<CTile>(encrypt({0.5}));
  cache.addEntry("N0", t1);
  cache.addEntry("N0", make_shared<CTile>(encrypt({-0.5})));
  EXPECT_TRUE(cache.hasEntry("N0"));
  EXPECT_FALSE(cache.hasEntry("N1"));
  bool calculated = false;
  CTile x = encrypt({0.9});
  auto r1 = cache.calcComparisonResult("N0", x, calculated);
  EXPECT_TRUE(calculated);
  // Results are found by code alone: 0.1 lies below 0.5 but gets the result of 0.9. The results
  // must therefore be cleared before the next sample.
  auto r2 = cache.calcComparisonResult("N0", encrypt({0.1}), calculated);
  EXPECT_FALSE(calculated);
  EXPECT_EQ(r1.get(), r2.get());
  // The first threshold was kept: 0.9 > 0.5.
  EXPECT_NEAR(decrypt(*r1, 1)[0], 1, 0.05);
  cache.clearResults();
  cache.calcComparisonResult("N0", x, calculated);
  EXPECT_TRUE(calculated);
  try {
    cache.calcComparisonResult("N7", x, calculated);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Internal error: entryCode N7 does not exist");
  }

  stringstream buf;
  cache.save(buf);
  DTreeCache loaded(he, make_shared<DTreeDefaultEvaluator>(he, 1, 3, 1));
  loaded.load(buf);
  // Adding N0 twice left one entry.
  EXPECT_EQ(loaded.getNumEntries(), 1u);
  loaded.calcComparisonResult("N0", x, calculated);
  EXPECT_TRUE(calculated);
}
