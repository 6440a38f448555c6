#ifndef SRC_ER_RECORDLINKAGEMOCKMANAGER_H_
#define SRC_ER_RECORDLINKAGEMOCKMANAGER_H_

#include <map>
#include <set>
#include "er/RecordLinkageManager.h"

namespace ulvarix {
namespace er {

/// The package of the clear-text protocol: plain hashes with the indices of the records that produced them.
struct RecordLinkageMockPackage
{
  std::map<Hash256, std::set<int>> hashToRecords;
  RecordLinkageRule rule;

  explicit RecordLinkageMockPackage(const RecordLinkageRule& rule) : rule(rule) {}
};

/// Runs the record-linkage protocol on plain SHA-256 hashes, with no key step: equal inputs give equal
/// hashes as they give equal doubly blinded points, so the same pairs are credited. For testing and
/// comparison only: it hides nothing.
class RecordLinkageMockManager : public RecordLinkageManager
{
  std::vector<std::vector<Hash256>> recordHashes;

  /// Own indices must name own records.
  void checkOwnIndices(const RecordLinkageMockPackage& own) const;

public:
  explicit RecordLinkageMockManager(const RecordLinkageConfig& config);

  void initRecordsFromFile(std::string path, int numOfSamplesToTake) override;
  void initRecordsFromStream(std::istream& in, int numOfSamplesToTake) override;

  const std::vector<std::vector<Hash256>>& getRecordHashes() const { return recordHashes; }

  RecordLinkageMockPackage mockEncryptFieldsForEqualRule();
  void mockMatchRecordsByEqualRule(const RecordLinkageMockPackage& own, const RecordLinkageMockPackage& other);
  RecordLinkageMockPackage mockEncryptFieldsForSimilarRule();
  void mockMatchRecordsBySimilarRule(const RecordLinkageMockPackage& own, const RecordLinkageMockPackage& other);
};

} // namespace er
} // namespace ulvarix

#endif /* SRC_ER_RECORDLINKAGEMOCKMANAGER_H_ */
