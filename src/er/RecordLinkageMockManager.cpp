/*
 * Runs the same linkage protocol on plain SHA-256 and band hashes instead of blinded curve points.
 * With no key step, each phase is one encrypt call and one match call, and the state skips 2 and
 * 5: 1, 3, 4, 6 and back to 0. Rules, eligibility, equality partners and the graph come from the
 * base class, so its reports work on the results. Own packages are checked for valid record
 * numbers rather than against a remembered copy.
 */
#include "er/RecordLinkageMockManager.h"

#include <iostream>
#include <stdexcept>
#include "hebase/utils/UlvarixTimer.h"

namespace ulvarix {
namespace er {

namespace {

const char* const CLASS_NAME = "RecordLinkageMockManager";

} // namespace

RecordLinkageMockManager::RecordLinkageMockManager(const RecordLinkageConfig& c) : RecordLinkageManager(c) {}

// The base call must come first, because the number of records is known only once it has loaded
// them. Its init() sizes the base tables but not recordHashes, so that is done here.
void RecordLinkageMockManager::initRecordsFromFile(std::string path, int numOfSamplesToTake)
{
  RecordLinkageManager::initRecordsFromFile(path, numOfSamplesToTake);
  recordHashes.assign(preprocessor.records.size(), std::vector<Hash256>());
}

void RecordLinkageMockManager::initRecordsFromStream(std::istream& in, int numOfSamplesToTake)
{
  RecordLinkageManager::initRecordsFromStream(in, numOfSamplesToTake);
  recordHashes.assign(preprocessor.records.size(), std::vector<Hash256>());
}

// With 3 records, 0 to 2 pass while -1 and 3 throw. The matching steps call this before touching
// equalMatches or the graph, so a bad number leaves both as they were. The other side's numbers
// are not checked, as this object does not know that side's record count.
void RecordLinkageMockManager::checkOwnIndices(const RecordLinkageMockPackage& own) const
{
  for (const auto& entry : own.hashToRecords)
    for (int a : entry.second)
      if (a < 0 || a >= numRecords())
        throw std::out_of_range("The own package names record " + std::to_string(a) + ", but this side holds " +
                                std::to_string(numRecords()) + " records.");
}

RecordLinkageMockPackage RecordLinkageMockManager::mockEncryptFieldsForEqualRule()
{
  UlvarixTimer timer("RecordLinkageMockManager::mockEncryptFieldsForEqualRule");
  announceStep("mockEncryptFieldsForEqualRule");
  RecordLinkageMockPackage res(currentRule);
  if (!admitStep(CLASS_NAME, "mockEncryptFieldsForEqualRule", state == 1, state == 4 && !ruleHasEqualFields()))
    return res;
  // Goes straight to the matching state, since there is no key to apply in between.
  state = 3;
  const int n = numRecords();
  // Replaces the record's whole hash list with a single entry, dropping any band hashes of an
  // earlier rule. Matched records keep their old list, which is why the next loop skips them too.
  for (int i = 0; i < n; ++i)
    if (!graph.isMatched(i))
      recordHashes.at(static_cast<size_t>(i)) = {encryptor.sha256(equalityKey(i))};
  for (int j = 0; j < n; ++j)
    if (!graph.isMatched(j))
      res.hashToRecords[recordHashes[static_cast<size_t>(j)].at(0)].insert(j);
  return res;
}

void RecordLinkageMockManager::mockMatchRecordsByEqualRule(const RecordLinkageMockPackage& own,
                                                           const RecordLinkageMockPackage& other)
{
  UlvarixTimer timer("RecordLinkageMockManager::mockMatchRecordsByEqualRule");
  announceStep("mockMatchRecordsByEqualRule");
  if (!admitStep(CLASS_NAME, "mockMatchRecordsByEqualRule", state == 3, state == 4 && !ruleHasEqualFields()))
    return;
  state = ruleHasSimilarGroups() ? 4 : 0;
  checkOwnIndices(own);
  if (!ruleHasSimilarGroups()) {
    for (const auto& entry : own.hashToRecords) {
      const auto it = other.hashToRecords.find(entry.first);
      if (it == other.hashToRecords.end())
        continue;
      for (int a : entry.second)
        for (int b : it->second)
          graph.updateGraph(a, b);
    }
    return;
  }
  // Records that find no partner below must end with an empty set, as that is what keeps them out
  // of the similarity phase.
  for (std::set<int>& m : equalMatches)
    m.clear();
  for (const auto& entry : own.hashToRecords) {
    const auto it = other.hashToRecords.find(entry.first);
    if (it == other.hashToRecords.end())
      continue;
    for (int a : entry.second) {
      // Overwriting is enough because mockEncryptFieldsForEqualRule files each record under one
      // hash.
      equalMatches.at(static_cast<size_t>(a)) = it->second;
      announceMatches(a, "equal", it->second);
    }
  }
}

RecordLinkageMockPackage RecordLinkageMockManager::mockEncryptFieldsForSimilarRule()
{
  UlvarixTimer timer("RecordLinkageMockManager::mockEncryptFieldsForSimilarRule");
  announceStep("mockEncryptFieldsForSimilarRule");
  RecordLinkageMockPackage res(currentRule);
  if (!admitStep(CLASS_NAME, "mockEncryptFieldsForSimilarRule", state == 4, state == 0 && !ruleHasSimilarGroups()))
    return res;
  state = 6;
  const int n = numRecords();
  for (int i = 0; i < n; ++i) {
    if (!isEligibleForSimilarity(i))
      continue;
    recordShingles.at(static_cast<size_t>(i)) = preprocessor.breakToShinglesByRule(i, currentRule);
    // Band hashes take the place of the single equality hash. The loop below reads one per
    // configured band, and at() throws if there are fewer.
    recordHashes.at(static_cast<size_t>(i)) = minHash.genBandHashes(recordShingles[static_cast<size_t>(i)]);
  }
  const size_t numBands = static_cast<size_t>(config.getNumBands());
  for (int j = 0; j < n; ++j) {
    if (!isEligibleForSimilarity(j))
      continue;
    for (size_t k = 0; k < numBands; ++k)
      res.hashToRecords[recordHashes[static_cast<size_t>(j)].at(k)].insert(j);
  }
  return res;
}

void RecordLinkageMockManager::mockMatchRecordsBySimilarRule(const RecordLinkageMockPackage& own,
                                                             const RecordLinkageMockPackage& other)
{
  UlvarixTimer timer("RecordLinkageMockManager::mockMatchRecordsBySimilarRule");
  announceStep("mockMatchRecordsBySimilarRule");
  if (!admitStep(CLASS_NAME, "mockMatchRecordsBySimilarRule", state == 6, state == 0 && !ruleHasSimilarGroups()))
    return;
  state = 0;
  checkOwnIndices(own);
  for (const auto& entry : own.hashToRecords) {
    const auto it = other.hashToRecords.find(entry.first);
    if (it == other.hashToRecords.end())
      continue;
    for (int b : entry.second) {
      std::set<int> candidates;
      // Equality partners narrow the band matches: {5, 7} against {7, 9} leaves 7. Without
      // equality fields, every record under the shared hash counts.
      if (ruleHasEqualFields()) {
        const std::set<int>& eq = equalMatches.at(static_cast<size_t>(b));
        for (int c : it->second)
          if (eq.count(c) != 0)
            candidates.insert(c);
        announceMatches(b, "equal", eq);
        announceMatches(b, "similar", it->second);
      } else
        candidates = it->second;
      // Each shared hash updates the pair again, so two records with four hashes in common get
      // four updates.
      for (int c : candidates)
        graph.updateGraph(b, c);
    }
  }
  if (verbosity >= VERBOSITY_DETAILED)
    graph.debugPrint("Current Similarity Graph", verbosity, std::cout);
}

} // namespace er
} // namespace ulvarix
