/*
 * Checks how a plain decision tree is loaded from JSON text, how it predicts and what it refuses,
 * with no encryption involved. Apart from a single-leaf tree and a file without a tree, the cases
 * start from one fixture tree of five nodes: helpers load it, swap one node or one values entry
 * for a damaged one, and hand back the error message for an exact comparison. The last case runs
 * two loaded trees through a shared histogram, which is filled and ranked before the node codes
 * are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeFixtures.h"
#include "ai/decision_tree/DTreePlain.h"
#include "math/DoubleTensor.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::dtree_fixtures;

namespace {

shared_ptr<DTreePlain> load(const string& json, PlainModelHyperParams hp = PlainModelHyperParams())
{
  auto t = make_shared<DTreePlain>();
  t->init(hp, {make_shared<istringstream>(json)}, {"tree.json"});
  return t;
}

// The message of the invalid_argument the load raises; empty when it loads.
string refusal(const string& json, PlainModelHyperParams hp = PlainModelHyperParams())
{
  // Only invalid_argument is caught, so a load that fails with another exception type escapes and
  // fails the calling test instead of passing for a refusal.
  try {
    load(json, hp);
  } catch (const invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Swaps the first occurrence of from in the fixture. If the fixture no longer holds that text,
// find returns npos and replace throws out_of_range, so a stale pattern cannot pass unnoticed.
string withValues(const string& from, const string& to)
{
  string json = treeJson();
  json.replace(json.find(from), from.size(), to);
  return json;
}

} // namespace

TEST(DTreePlainTest, LoadsAndPredicts)
{
  auto t = load(treeJson());
  EXPECT_EQ(t->getNumNodes(), 5);
  EXPECT_EQ(t->numLeaves, 3);
  EXPECT_EQ(t->maxDepth, 2);
  EXPECT_EQ(t->getUsedFeatures(), set<int>({0, 2}));
  EXPECT_EQ(t->getNumNodesWithFeature(2), 1);
  // The list has an entry for all three features. No split tests feature 1, so its set is empty
  // rather than left out.
  vector<set<double>> thresholds = t->getAllThresholds();
  ASSERT_EQ(thresholds.size(), 3u);
  EXPECT_TRUE(thresholds[1].empty());
  // A tree file sends x <= t left: kept as the strict threshold just above t in single precision.
  EXPECT_EQ(thresholds[2], set<double>({nextafter(1.5f, 2.0f)}));

  auto x = make_shared<DoubleTensor>(vector<int>{5, 3});
  // The pairs are x0 and x2; column 1 stays unset because no split tests it. The third row, for
  // example, goes right at the root since 0.7 is above 0.5, then left since 1.5 equals the second
  // threshold, and ends at 0.5.
  vector<array<double, 2>> rows = {{0.1, 9}, {0.5, 1.0}, {0.7, 1.5}, {0.7, 2}, {0.7, nextafter(1.5f, 2.0f)}};
  for (int r = 0; r < 5; ++r) {
    x->at(r, 0) = rows[r][0];
    x->at(r, 2) = rows[r][1];
  }
  auto out = t->predict({x})[0];
  ASSERT_EQ(out->getShape(), vector<int>({5, 1}));
  // Values equal to a threshold go left, the next single-precision value right.
  vector<double> expected = {0.25, 0.25, 0.5, 1.0, 1.0};
  for (int r = 0; r < 5; ++r)
    EXPECT_EQ(out->at(r, 0), expected[r]) << r;
  // The file does not say where a missing value goes: NaN is refused.
  x->at(4, 2) = NAN;
  EXPECT_THROW(t->predict({x}), invalid_argument);
  EXPECT_EQ(t->getNodeCode(0), "");
  EXPECT_EQ(t->getInputsPlainTensorMetadata()[0].getShape(), vector<int>({-1, 3}));
}

TEST(DTreePlainTest, SingleLeafTree)
{
  auto t = load(R"({"n_features_": 2, "tree_": {"node_count": 1, "max_depth": 0,
    "nodes": [[-1, -1, -2, -2.0]], "values": [[[1.0, 3.0]]]}})");
  // The tensor is left unfilled, since a tree whose root is a leaf reads no feature. The output is
  // the share of the second class, 3 / (1 + 3) = 0.75.
  auto x = make_shared<DoubleTensor>(vector<int>{3, 2});
  auto out = t->predict({x})[0];
  for (int r = 0; r < 3; ++r)
    EXPECT_EQ(out->at(r, 0), 0.75);
  EXPECT_TRUE(t->getUsedFeatures().empty());
}

TEST(DTreePlainTest, RefusesMalformedTrees)
{
  // Node numbers must be integral up to 1e-6.
  EXPECT_NO_THROW(load(treeJson("[3.0000001, 4, 2, 1.5]")));
  EXPECT_EQ(refusal(treeJson("[2.9999999, 4, 2, 1.5]")),
            "DTreePlain: node 2 holds 2.9999999 as its left child, where a whole number is expected");
  EXPECT_EQ(refusal(treeJson("[3, 4.1, 2, 1.5]")),
            "DTreePlain: node 2 holds 4.1 as its right child, where a whole number is expected");
  // 1e12 is whole but does not fit a 32-bit int, and is refused with the same wording as a
  // fraction.
  EXPECT_EQ(refusal(treeJson("[3, 4, 1e12, 1.5]")),
            "DTreePlain: node 2 holds 1e+12 as its feature index, where a whole number is expected");
  // Out-of-range children and features, cycles and short nodes.
  EXPECT_THROW(load(treeJson("[3, 9, 2, 1.5]")), invalid_argument);
  EXPECT_THROW(load(treeJson("[3, 4, 5, 1.5]")), invalid_argument);
  EXPECT_THROW(load(treeJson("[0, 4, 2, 1.5]")), invalid_argument);
  EXPECT_THROW(load(treeJson("[3, 4, 2]")), invalid_argument);
  // A file without a tree raises runtime_error, which is not related to invalid_argument by
  // inheritance, so a caller has to catch both.
  EXPECT_THROW(load(R"({"n_features_": 2})"), runtime_error);

  // Values of another form named what the loader expects only as an internal assertion.
  const string expected = "must be [[c0, c1]], a list holding one row of the two class counts (or weights) of a "
                          "two-class classifier, as a fitted tree saves them; ";
  EXPECT_EQ(refusal(withValues("[[1.0, 3.0]]", "[[1.0, 3.0, 5.0]]")),
            "DTreePlain: the \"values\" entry of node 2 " + expected + "its first row holds 3 entries");
  EXPECT_EQ(refusal(withValues("[[1.0, 3.0]]", "[1.0, 3.0]")),
            "DTreePlain: the \"values\" entry of node 2 " + expected + "it is a flat list of 2 numbers");
  // A leaf with no samples would give 0 / 0.
  string emptyLeaf = treeJson();
  emptyLeaf.replace(emptyLeaf.find("[[1.0, 1.0]]"), 12, "[[0.0, 0.0]]");
  try {
    load(emptyLeaf);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_NE(string(e.what()).find("leaf node 3 has the class counts"), string::npos) << e.what();
  }

  DTreePlain two;
  try {
    two.init(PlainModelHyperParams(), {make_shared<istringstream>(treeJson()), make_shared<istringstream>("")},
             {"a.json", "b.json"});
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DTreePlain::init() failed: expecting exactly one initialization stream, while 2 have "
                           "been received.");
  }
  PlainModelHyperParams trainable;
  trainable.trainable = true;
  EXPECT_EQ(refusal(treeJson(), trainable),
            "DTree models are loaded from a saved tree, not trained: set trainable to False");
  PlainModelHyperParams bin;
  bin.featuresBinSize = 0;
  EXPECT_EQ(refusal(treeJson(), bin), "DTree requires features_bin_size to be a positive number, while it is set to 0");
}

TEST(DTreePlainTest, HistogramCodes)
{
  auto a = load(treeJson());
  auto b = load(treeJson());
  auto hist = make_shared<DTreePlainHist>();
  a->addPlainHistogram(hist);
  b->addPlainHistogram(hist);
  // The two trees are the same, so each split occurs twice and calcTop(1) has to choose between
  // equals: the root gets the code and node 2 stays without one.
  hist->calcTop(1);
  EXPECT_EQ(a->getNodeCode(0), b->getNodeCode(0));
  EXPECT_EQ(a->getNodeCode(0), "N0");
  EXPECT_EQ(a->getNodeCode(2), "");
  // Node 1 is a leaf, and asking for the code of a leaf is an error rather than an empty string.
  EXPECT_THROW(a->getNodeCode(1), invalid_argument);
}
