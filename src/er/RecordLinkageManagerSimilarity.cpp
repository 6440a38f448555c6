/*
 * Carries a run through the similarity phase, states 4, 5, 6 and back to 0, and reports what the
 * graph has gathered. Eligible records are cut into shingles, hashed per band and blinded into a
 * package; after the key step has run on both sides, shared points become graph updates, limited
 * to equality partners when the rule has equality fields. The shingles stay stored per record so
 * that a later report can compute similarities from them. The reports read the graph and leave it
 * unchanged.
 */
#include <iostream>
#include <stdexcept>
#include <string>
#include <openssl/ec.h>
#include "er/RecordLinkageManager.h"
#include "hebase/utils/UlvarixTimer.h"

namespace ulvarix {
namespace er {

namespace {

const char* const CLASS_NAME = "RecordLinkageManager";

std::string joinValues(const std::vector<std::string>& values)
{
  std::string res;
  // The separator depends on the index, not on whether the result is still empty, because a value
  // may itself be empty: {"", "b"} must give ", b".
  for (size_t i = 0; i < values.size(); ++i)
    res += (i == 0 ? "" : ", ") + values[i];
  return res;
}

} // namespace

// Leaves out records an earlier rule matched and, when the rule has equality fields, records with
// no equality partner. A rule without equality fields ignores equalMatches, which may still hold
// sets from an earlier rule.
bool RecordLinkageManager::isEligibleForSimilarity(int record) const
{
  return !graph.isMatched(record) &&
         (!ruleHasEqualFields() || !equalMatches.at(static_cast<size_t>(record)).empty());
}

RecordLinkagePackage RecordLinkageManager::encryptFieldsForSimilarRule()
{
  UlvarixTimer timer("RecordLinkageManager::encryptFieldsForSimilarRule");
  announceStep("encryptFieldsForSimilarRule");
  RecordLinkagePackage res(currentRule);
  if (!admitStep(CLASS_NAME, "encryptFieldsForSimilarRule", state == 4, state == 0 && !ruleHasSimilarGroups()))
    return res;
  state = 5;
  const int n = numRecords();
  const int numBands = config.getNumBands();
  for (int i = 0; i < n; ++i) {
    if (!isEligibleForSimilarity(i))
      continue;
    std::vector<std::string>& shingles = recordShingles.at(static_cast<size_t>(i));
    shingles = preprocessor.breakToShinglesByRule(i, currentRule);
    const std::vector<Hash256> bands = minHash.genBandHashes(shingles);
    std::vector<SerializedPoint>& points = recordPoints.at(static_cast<size_t>(i));
    for (int k = 0; k < numBands; ++k) {
      EC_POINT* p = encryptor.encryptHashSideA(bands.at(static_cast<size_t>(k)));
      // The point belongs to this loop, so it is freed before the exception goes on as well as
      // after normal use.
      try {
        encryptor.serializePoint(points.at(static_cast<size_t>(k)), p);
      } catch (...) {
        EC_POINT_free(p);
        throw;
      }
      EC_POINT_free(p);
    }
  }
  // Files each record under all its band points, so with 20 bands it appears under up to 20
  // entries. The eligibility test is repeated because a skipped record's row still holds older
  // points; the graph and equalMatches do not change between the loops, so both pick the same
  // records.
  for (int j = 0; j < n; ++j) {
    if (!isEligibleForSimilarity(j))
      continue;
    for (int k = 0; k < numBands; ++k)
      res.pointToRecords[recordPoints[static_cast<size_t>(j)][static_cast<size_t>(k)]].insert(j);
  }
  if (verbosity >= VERBOSITY_DETAILED)
    res.debugPrint("Resulted package", verbosity, std::cout);
  rememberSent(res);
  return res;
}

void RecordLinkageManager::matchRecordsBySimilarRule(const RecordLinkagePackage& packageOwn,
                                                     const RecordLinkagePackage& packageOther)
{
  UlvarixTimer timer("RecordLinkageManager::matchRecordsBySimilarRule");
  announceStep("matchRecordsBySimilarRule");
  if (!admitStep(CLASS_NAME, "matchRecordsBySimilarRule", state == 6, state == 0 && !ruleHasSimilarGroups()))
    return;
  state = 0;
  validatePackageRule(packageOwn);
  validatePackageRule(packageOther);
  checkReturnedPackages(packageOwn, packageOther);
  if (verbosity >= VERBOSITY_DETAILED) {
    packageOwn.debugPrint("Package Own", verbosity, std::cout);
    packageOther.debugPrint("Package Other", verbosity, std::cout);
  }
  for (const auto& entry : packageOwn.pointToRecords) {
    const auto other = packageOther.pointToRecords.find(entry.first);
    if (other == packageOther.pointToRecords.end())
      continue;
    const std::set<int> otherSet(other->second.begin(), other->second.end());
    // Here b is one of this side's records and c one of the other side's.
    for (int b : entry.second) {
      std::set<int> candidates;
      if (ruleHasEqualFields()) {
        // A candidate has to pass both phases: equality partners {5, 7} and band partners {7, 9}
        // leave only 7.
        const std::set<int>& eq = equalMatches.at(static_cast<size_t>(b));
        for (int c : otherSet)
          if (eq.count(c) != 0)
            candidates.insert(c);
        announceMatches(b, "equal", eq);
        announceMatches(b, "similar", otherSet);
      } else
        candidates = otherSet;
      // This runs once per shared point, so a pair that shares three band points gets three
      // updates.
      for (int c : candidates)
        graph.updateGraph(b, c);
    }
  }
  if (verbosity >= VERBOSITY_DETAILED)
    graph.debugPrint("Current Similarity Graph", verbosity, std::cout);
}

std::pair<int, int> RecordLinkageManager::countResults(bool reportBlocked, SimilarityGraph::Recs& results) const
{
  results = graph.getResults();
  // Blocked records are those in graph.recsA that getResults leaves out. With 5 in recsA and 3
  // results, blocked is 2, and the pair returned is (5, 2) when reportBlocked is set, else (3, 2).
  const int blocked = static_cast<int>(graph.recsA.size()) - static_cast<int>(results.size());
  return {static_cast<int>(reportBlocked ? graph.recsA.size() : results.size()), blocked};
}

void RecordLinkageManager::writeCountLines(const SimilarityGraph::Recs& results, int blocked) const
{
  if (results.empty())
    std::cout << "No";
  else
    std::cout << results.size();
  std::cout << " matching records." << std::endl;
  if (blocked == 0)
    std::cout << "No";
  else
    std::cout << blocked;
  std::cout << " blocked records." << std::endl;
}

std::pair<int, int> RecordLinkageManager::reportMatchedRecords(bool reportBlocked)
{
  UlvarixTimer timer("RecordLinkageManager::reportMatchedRecords");
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running reportMatchedRecords..." << std::endl;
  if (verbosity >= VERBOSITY_DETAILED)
    graph.debugPrint("Similarity Graph", verbosity, std::cout);
  SimilarityGraph::Recs results;
  const std::pair<int, int> res = countResults(reportBlocked, results);
  // The counts are written before results is replaced by recsA, so the matching line leaves out
  // blocked records even when they are listed below it.
  writeCountLines(results, res.second);
  if (reportBlocked)
    results = graph.recsA;
  std::cout << std::string(70, '=') << std::endl;
  for (const auto& entry : results)
    std::cout << "Record: " << joinValues(preprocessor.rawRecords.at(static_cast<size_t>(entry.first))) << std::endl
              << std::endl;
  std::cout << std::endl;
  return res;
}

std::pair<int, int> RecordLinkageManager::getNumMatchedRecords(bool reportBlocked)
{
  UlvarixTimer timer("RecordLinkageManager::getNumMatchedRecords");
  SimilarityGraph::Recs results;
  return countResults(reportBlocked, results);
}

// Partner numbers in the graph index the other party's records, so rlm must be the manager that
// holds them, with the same records loaded as during the run.
std::pair<int, int> RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords(const RecordLinkageManager& rlm,
                                                                                        bool reportBlocked)
{
  UlvarixTimer timer("RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords");
  SimilarityGraph::Recs results;
  const std::pair<int, int> res = countResults(reportBlocked, results);
  writeCountLines(results, res.second);
  if (reportBlocked)
    results = graph.recsA;
  for (const auto& entry : results) {
    const int a = entry.first;
    std::cout << std::string(70, '=') << std::endl;
    if (entry.second.size() > 1)
      std::cout << "*BLOCKED* ";
    std::cout << "RecordA [" << a << "]: " << joinValues(preprocessor.rawRecords.at(static_cast<size_t>(a)))
              << std::endl;
    for (const auto& partner : entry.second) {
      const int b = partner.first;
      std::cout << "RecordB [" << b << "]: "
                << joinValues(rlm.preprocessor.rawRecords.at(static_cast<size_t>(b))) << std::endl
                << std::endl;
      // Uses the shingles stored by the last similarity phase that processed each record; a record
      // that no such phase reached has an empty list.
      std::cout << "Jaccard: "
                << Preprocessor::Jaccard(recordShingles.at(static_cast<size_t>(a)),
                                         rlm.recordShingles.at(static_cast<size_t>(b)), VERBOSITY_NONE)
                << std::endl;
      std::cout << "Number of matching bands: " << partner.second << std::endl << std::endl;
    }
  }
  return res;
}

} // namespace er
} // namespace ulvarix
