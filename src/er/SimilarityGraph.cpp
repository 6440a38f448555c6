/*
 * Counts how often an own record and another party's record were credited as a pair, and derives
 * the unambiguous matches. updateGraph enters each credit in two mirrored maps, recsA keyed by own
 * record and recsB by the other; getResults needs both, so they must be updated together.
 */
#include "er/SimilarityGraph.h"

#include <iostream>
#include <set>
#include "hebase/utils/PrintUtils.h"

namespace ulvarix {
namespace er {

void SimilarityGraph::updateGraph(int ownIndex, int otherIndex)
{
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Record #" << ownIndex << " is matched to record #" << otherIndex << std::endl;
  updateRecs(recsA, ownIndex, otherIndex);
  updateRecs(recsB, otherIndex, ownIndex);
}

// A missing entry starts at 0, so the first credit gives score 1 and each repeat adds one.
void SimilarityGraph::updateRecs(Recs& recs, int key, int partner) { ++recs[key][partner]; }

bool SimilarityGraph::isMatched(int ownIndex) const { return recsA.count(ownIndex) != 0; }

SimilarityGraph::Recs SimilarityGraph::getResults() const
{
  // Collects own records whose partner also has another candidate. With credits (1,7), (2,7) and
  // (3,8), record 7 has two candidates, so 1 and 2 are dropped and only 3 with 8 remains.
  std::set<int> shared;
  for (const auto& entry : recsB)
    if (entry.second.size() >= 2)
      for (const auto& own : entry.second)
        shared.insert(own.first);
  Recs res;
  for (const auto& entry : recsA)
    if (shared.count(entry.first) == 0 && entry.second.size() == 1)
      res.insert(entry);
  return res;
}

void SimilarityGraph::debugPrint(const std::string& title, Verbosity v, std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Similarity Graph", title);
  out << std::endl;
  out << "recsA: " << std::endl;
  printRecs(recsA, out);
  out << "recsB: " << std::endl;
  printRecs(recsB, out);
}

void SimilarityGraph::printRecs(const Recs& recs, std::ostream& out)
{
  for (const auto& entry : recs) {
    out << entry.first << " = { ";
    for (const auto& inner : entry.second)
      out << " similarTo: " << inner.first << " score: " << inner.second << ", ";
    out << " }" << std::endl;
  }
}

} // namespace er
} // namespace ulvarix
