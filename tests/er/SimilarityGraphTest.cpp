/*
 * Checks which record pairs a similarity graph reports after being credited pair by pair. A pair
 * is a result only if each record is the other's sole candidate; repeated credits raise its score
 * but never settle a conflict.
 */
#include <sstream>
#include <gtest/gtest.h>
#include "er/SimilarityGraph.h"

namespace ulvarix {
namespace er {
namespace {

using Recs = SimilarityGraph::Recs;

TEST(SimilarityGraphTest, EmptyGraph)
{
  SimilarityGraph g;
  EXPECT_FALSE(g.isMatched(0));
  EXPECT_TRUE(g.getResults().empty());
  std::ostringstream out;
  g.debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "Similarity Graph\nrecsA: \nrecsB: \n");
}

TEST(SimilarityGraphTest, ResultsTable)
{
  struct Case
  {
    std::vector<std::pair<int, int>> credits;
    Recs expected;
    size_t blocked;
  };
  // In the last case 1 and 5 have only each other. Record 2 has two candidates, 6 and 7, and
  // record 3 is blocked because its only candidate, 7, is also linked to 2. So one result remains
  // and two of the three A records are blocked.
  const std::vector<Case> cases = {
      {{{1, 5}, {1, 5}, {1, 5}}, {{1, {{5, 3}}}}, 0},
      {{{1, 5}, {1, 6}}, {}, 1},
      {{{1, 5}, {2, 5}}, {}, 2},
      {{{1, 5}, {2, 6}, {2, 7}, {3, 7}}, {{1, {{5, 1}}}}, 2},
  };
  for (const Case& tc : cases) {
    SimilarityGraph g;
    for (const auto& c : tc.credits)
      g.updateGraph(c.first, c.second);
    const Recs res = g.getResults();
    EXPECT_EQ(res, tc.expected);
    EXPECT_EQ(g.recsA.size() - res.size(), tc.blocked);
  }
  SimilarityGraph g;
  for (int i = 0; i < 10; ++i)
    g.updateGraph(1, 5);
  g.updateGraph(2, 5);
  EXPECT_TRUE(g.getResults().empty()) << "scores never break ties";
  EXPECT_EQ(g.recsB.at(5).at(1), 10);
  EXPECT_FALSE(g.isMatched(5));
}

TEST(SimilarityGraphTest, PrintsRecs)
{
  SimilarityGraph g;
  g.updateGraph(3, 7);
  g.updateGraph(3, 7);
  std::ostringstream out;
  SimilarityGraph::printRecs(g.recsA, out);
  EXPECT_EQ(out.str(), "3 = {  similarTo: 7 score: 2,  }\n");
}

} // namespace
} // namespace er
} // namespace ulvarix
