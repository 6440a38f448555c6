/*
 * Checks how the columns of a predictor are split in two at random, and how a description is
 * stored and read back. Where an exact split is expected, a second generator with the same seed
 * replays the draws, so that the result and the number of draws are both pinned.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/completely_random_forest/PredictorDescription.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;
using namespace ulvarix;

TEST(PredictorDescriptionTest, OrdinalPartitions)
{
  mt19937 gen(17);
  mt19937 before = gen;
  PredictorDescription two(PREDICTOR_ORDINAL, {4, 9});
  auto p = two.getRandomPartition(gen);
  EXPECT_EQ(p.first, set<int>({4}));
  EXPECT_EQ(p.second, set<int>({9}));
  // Two ordered columns allow a single cut, so no random number may be consumed.
  EXPECT_TRUE(gen == before);

  // k is drawn from [1, 3]: two low bits of each output, values of 3 rejected.
  PredictorDescription four(PREDICTOR_ORDINAL, {3, 4, 5, 6});
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    mt19937 g(seed), ref(seed);
    unsigned u;
    do
      u = ref() & 3u;
    while (u >= 3);
    // With u = 1, k is 2 and the split is {3, 4} and {5, 6}; the sides meet at 4 + 1 = 5.
    int k = 1 + static_cast<int>(u);
    auto q = four.getOrdinalPartition(g);
    EXPECT_EQ(static_cast<int>(q.first.size()), k);
    EXPECT_EQ(*q.first.rbegin() + 1, *q.second.begin());
    EXPECT_TRUE(g == ref);
  }
}

TEST(PredictorDescriptionTest, CategoricalPartitions)
{
  PredictorDescription two(PREDICTOR_CATEGORICAL, {0, 1});
  for (unsigned seed : {1u, 7u, 42u}) {
    mt19937 g(seed), ref(seed);
    // Pairs of draws until their lowest bits differ; the first column goes to the side of its bit.
    unsigned a, b;
    do {
      a = ref() & 1u;
      b = ref() & 1u;
    } while (a == b);
    auto p = two.getRandomPartition(g);
    // Bits 1 and 0 put column 0 on the second side, leaving {1} as the first.
    EXPECT_EQ(p.first, set<int>({a == 0 ? 0 : 1}));
    EXPECT_TRUE(g == ref);
  }
  PredictorDescription many(PREDICTOR_CATEGORICAL, {0, 1, 2, 3, 4});
  mt19937 g1(3), g2(3);
  for (int i = 0; i < 5; ++i) {
    auto p = many.getRandomPartition(g1);
    EXPECT_EQ(p, many.getRandomPartition(g2));
    EXPECT_FALSE(p.first.empty());
    EXPECT_FALSE(p.second.empty());
    EXPECT_EQ(p.first.size() + p.second.size(), 5u);
  }
  mt19937 g(1);
  EXPECT_THROW(PredictorDescription(PREDICTOR_CATEGORICAL, {3}).getRandomPartition(g), invalid_argument);
}

TEST(PredictorDescriptionTest, SaveLoad)
{
  PredictorDescription d(PREDICTOR_ORDINAL, {2, 5, 7});
  stringstream ss;
  d.save(ss);
  // A load replaces the columns a description held, and a refused one leaves them.
  PredictorDescription loaded(PREDICTOR_CATEGORICAL, {1, 9});
  loaded.load(ss);
  EXPECT_EQ(loaded.type, PREDICTOR_ORDINAL);
  EXPECT_EQ(loaded.columns, d.columns);

  stringstream bad;
  // The header announces 100001 columns; the type read before that count must not reach the object
  // when the load is refused.
  BinIoUtils::writeInt32(bad, 0);
  BinIoUtils::writeSizeT(bad, 100001);
  EXPECT_THROW(loaded.load(bad), runtime_error);
  EXPECT_EQ(loaded.type, PREDICTOR_ORDINAL);
  EXPECT_EQ(loaded.columns, d.columns);
}
