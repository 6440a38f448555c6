#ifndef SRC_ER_RECORDLINKAGEMANAGER_H_
#define SRC_ER_RECORDLINKAGEMANAGER_H_

#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "er/Encryptor.h"
#include "er/MinHash.h"
#include "er/Preprocessor.h"
#include "er/RecordLinkagePackage.h"
#include "er/SimilarityGraph.h"

namespace ulvarix {
namespace er {

/// One party of two-party record linkage. Per rule, an equality phase compares the joined equality fields
/// exactly and a similarity phase compares MinHash band hashes; each phase blinds this side's values under
/// its own key, blinds the other side's package under the same key, and matches doubly blinded points.
///
/// The manager never talks to the other party: callers carry the packages. The caller's transport must
/// authenticate the other party. What the manager can check it does: the other side's points must lie on
/// the curve, the own package must come back carrying exactly the records this side sent, and the other
/// side's package must be the one this side applied its key to.
class RecordLinkageManager
{
protected:
  Verbosity verbosity;
  const RecordLinkageConfig& config;
  Preprocessor preprocessor;
  Encryptor encryptor;
  MinHash minHash;
  SimilarityGraph graph;
  std::vector<std::vector<std::string>> recordShingles;
  int state = 0;
  RecordLinkageRule currentRule;
  std::vector<std::vector<SerializedPoint>> recordPoints;
  std::vector<std::set<int>> equalMatches;

  /// The record sets of the package this side made in the current phase, sorted.
  std::vector<std::set<int32_t>> sentRecordSets;
  /// The points this side's key step produced in the current phase.
  std::map<SerializedPoint, std::set<int32_t>> keyedOtherPoints;

  /// The frame of every step: false when the step passes through, an exception when it is out of order.
  bool admitStep(const std::string& className, const std::string& step, bool runsNow, bool passesThrough) const;
  void announceStep(const std::string& step) const;
  /// At detailed verbosity, prints the records a rule matched to the given one.
  void announceMatches(int record, const std::string& rule, const std::set<int>& matches) const;
  bool ruleHasEqualFields() const { return !currentRule.getEqualFields().empty(); }
  bool ruleHasSimilarGroups() const { return !currentRule.getSimilarFields().empty(); }
  int numRecords() const { return static_cast<int>(preprocessor.records.size()); }
  /// The joined raw values of the rule's equality fields, with no separator.
  std::string equalityKey(int record) const;
  bool isEligibleForSimilarity(int record) const;
  void rememberSent(const RecordLinkagePackage& package);
  /// The sender checks of a matching step.
  void checkReturnedPackages(const RecordLinkagePackage& packageOwn, const RecordLinkagePackage& packageOther) const;
  std::pair<int, int> countResults(bool reportBlocked, SimilarityGraph::Recs& results) const;
  void writeCountLines(const SimilarityGraph::Recs& results, int blocked) const;

public:
  explicit RecordLinkageManager(const RecordLinkageConfig& config);
  virtual ~RecordLinkageManager() = default;
  RecordLinkageManager(const RecordLinkageManager&) = delete;
  RecordLinkageManager& operator=(const RecordLinkageManager&) = delete;

  /// -1 takes every record.
  virtual void initRecordsFromFile(std::string path, int numOfSamplesToTake);
  virtual void initRecordsFromStream(std::istream& in, int numOfSamplesToTake);
  void init();

  void setCurrentRule(const RecordLinkageRule& rule);
  std::string getNextExpectedFunctionName() const;
  int getState() const { return state; }
  const SimilarityGraph& getGraph() const { return graph; }
  const Preprocessor& getPreprocessor() const { return preprocessor; }
  const std::vector<std::set<int>>& getEqualMatches() const { return equalMatches; }

  RecordLinkagePackage encryptFieldsForEqualRule();
  /// Blinds every point of the other side's package under this side's key, in place.
  void applySecretKeyToRecords(RecordLinkagePackage& package);
  void matchRecordsByEqualRule(const RecordLinkagePackage& packageOwn, const RecordLinkagePackage& packageOther);
  void validatePackageRule(const RecordLinkagePackage& package) const;

  RecordLinkagePackage encryptFieldsForSimilarRule();
  void matchRecordsBySimilarRule(const RecordLinkagePackage& packageOwn, const RecordLinkagePackage& packageOther);

  /// (records reported, blocked records).
  std::pair<int, int> reportMatchedRecords(bool reportBlocked);
  std::pair<int, int> getNumMatchedRecords(bool reportBlocked);
  std::pair<int, int> reportMatchedRecordsAlongWithOtherSideRecords(const RecordLinkageManager& rlm,
                                                                     bool reportBlocked);
};

} // namespace er
} // namespace ulvarix

#endif /* SRC_ER_RECORDLINKAGEMANAGER_H_ */
