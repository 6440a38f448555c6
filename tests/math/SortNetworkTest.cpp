/*
 * Checks sorting networks built by Batcher's method or read from text. A network is a list of
 * stages, each holding one distance and the one-based positions compared at that distance, and the
 * tests run the stages in order on plain numbers to see a descending result. They also check the
 * masks that mark the left, right and idle entries of a stage, including masks for a size other
 * than the network's own, and the errors for malformed input.
 */
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/utils/Assert.h"
#include "math/SortNetwork.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

vector<double> values(const DoubleTensor& t) { return t.getFlattened(true); }

// Runs the network in the clear: the larger of each pair goes first.
void applyNetwork(const SortNetwork& net, vector<double>& v)
{
  for (const SortNetworkStage& s : net.getStages())
    for (int m : s.getIndices()) {
      // Stage indices start at 1, so index 1 with distance 2 compares v[0] with v[2]. Using at()
      // turns an index past the end into an exception instead of a stray write.
      double& a = v.at(m - 1);
      double& b = v.at(m - 1 + s.getDist());
      if (a < b)
        swap(a, b);
    }
}

} // namespace

TEST(SortNetworkTest, BatcherNetworks)
{
  SortNetwork one = SortNetwork::createBatcherSort(1);
  ASSERT_EQ(one.getStages().size(), 1u);
  EXPECT_EQ(one.getNumEntries(), 2);
  const SortNetworkStage& s = one.getStages()[0];
  // The single pair covers both entries, so the left and right masks split them and no entry is
  // left idle.
  EXPECT_EQ(values(s.getLeftEntriesMask()), (vector<double>{1, 0}));
  EXPECT_EQ(values(s.getRightEntriesMask()), (vector<double>{0, 1}));
  EXPECT_EQ(values(s.getNotTouchedMask()), (vector<double>{0, 0}));

  SortNetwork two = SortNetwork::createBatcherSort(2);
  ASSERT_EQ(two.getStages().size(), 3u);
  // With 1, 2, 3, 4 the first stage gives 2, 1, 4, 3, the second gives 4, 3, 2, 1, and the last
  // compares the middle pair and changes nothing.
  EXPECT_EQ(two.getStages()[0].getIndices(), (vector<int32_t>{1, 3}));
  EXPECT_EQ(two.getStages()[1].getDist(), 2);
  EXPECT_EQ(two.getStages()[1].getIndices(), (vector<int32_t>{1, 2}));
  EXPECT_EQ(two.getStages()[2].getIndices(), (vector<int32_t>{2}));

  // The fixed seed makes a failing round repeatable.
  mt19937 gen(7);
  uniform_real_distribution<double> dist(-5, 5);
  for (int logN = 1; logN <= 5; ++logN) {
    SortNetwork net = SortNetwork::createBatcherSort(logN);
    for (int round = 0; round < 20; ++round) {
      vector<double> v(1 << logN);
      for (double& x : v)
        x = dist(gen);
      vector<double> expected = v;
      sort(expected.begin(), expected.end(), greater<double>());
      applyNetwork(net, v);
      // Exact equality works on doubles because the network only moves values and does no
      // arithmetic on them.
      EXPECT_EQ(v, expected) << "logN " << logN;
    }
  }
  for (int bad : {0, -3})
    EXPECT_EQ(errorOf([&] { SortNetwork::createBatcherSort(bad); }),
              "createBatcherSort requires logN to be positive. The given logN is " + to_string(bad) + ". ");
}

TEST(SortNetworkTest, MasksForOtherSizes)
{
  SortNetwork net = SortNetwork::createBatcherSort(3);
  for (const SortNetworkStage& s : net.getStages()) {
    vector<double> left = values(s.getLeftEntriesMask(6));
    vector<double> right = values(s.getRightEntriesMask(6));
    vector<double> untouched = values(s.getNotTouchedMask(6));
    ASSERT_EQ(left.size(), 6u);
    for (int m : s.getIndices()) {
      // The network has 8 entries but the masks have 6, so a pair counts only if its right partner
      // is inside. Index 3 at distance 4 would need position 6, so its left mark must be 0 as
      // well.
      bool fits = m - 1 + s.getDist() < 6;
      if (m - 1 < 6) {
        EXPECT_EQ(left[m - 1], fits ? 1 : 0);
      }
      if (fits) {
        EXPECT_EQ(right[m - 1 + s.getDist()], 1);
        EXPECT_EQ(untouched[m - 1], 0);
      }
    }
  }
  // A stage built on its own has no entry count yet, so asking for a mask without giving a size is
  // refused.
  SortNetworkStage bare(1, {1});
  EXPECT_THROW(bare.getLeftEntriesMask(), assert_error);
}

TEST(SortNetworkTest, LoadFromText)
{
  // Each line is one stage, the distance first and then the indices. On 3, 1, 4, 2 the first stage
  // swaps nothing, the second gives 4, 2, 3, 1 and the third swaps the middle pair.
  stringstream four("1, 1, 3\n2, 1, 2\n1, 2\n");
  SortNetwork net;
  net.loadFromTxt(four);
  ASSERT_EQ(net.getStages().size(), 3u);
  EXPECT_EQ(net.getNumEntries(), 4);
  vector<double> v = {3, 1, 4, 2};
  applyNetwork(net, v);
  EXPECT_EQ(v, (vector<double>{4, 3, 2, 1}));

  // A second source widens every mask.
  stringstream more("4,1");
  // Distance 4 from index 1 reaches entry 5, which raises the count from 4 to 5.
  net.loadFromTxt(more);
  EXPECT_EQ(net.getNumEntries(), 5);
  EXPECT_EQ(net.getStages()[0].getLeftEntriesMask().size(), 5);

  string path = testing::TempDir() + "sort_network.txt";
  {
    ofstream out(path);
    out << "1,1\n";
  }
  SortNetwork fromFile;
  fromFile.loadFromTxt(path);
  EXPECT_EQ(fromFile.getNumEntries(), 2);
  // With the file gone, the second load must report the path it failed to open.
  remove(path.c_str());
  EXPECT_EQ(errorOf([&] { fromFile.loadFromTxt(path); }), "Failed to open file " + path);

  struct Case
  {
    string text;
    string error;
  };
  // The bad inputs are a distance without indices, a blank line between stages, a distance of 0,
  // and an index of 0, which one-based positions rule out.
  vector<Case> cases = {
      {"1, 1\n3\n", "Invalid format for SortNetworkStage. Expected format is: dist, ind_1, ..., ind_m."},
      {"1, 1\n\n1, 2\n", "Invalid format for SortNetworkStage. Expected format is: dist, ind_1, ..., ind_m."},
      {"0, 1\n", "Invalid format for SortNetworkStage. A positive distance is expected. The read distance is 0."},
      {"1, 2, 0\n", "Invalid format for SortNetworkStage. All compare entries must be strictly positive, while the "
                    "following entry has been read: 0."},
  };
  for (const Case& k : cases) {
    stringstream in(k.text);
    SortNetwork n;
    EXPECT_EQ(errorOf([&] { n.loadFromTxt(in); }), k.error) << k.text;
  }
}
