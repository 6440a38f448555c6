#ifndef SRC_ER_RECORDLINKAGEPACKAGE_H_
#define SRC_ER_RECORDLINKAGEPACKAGE_H_

#include <map>
#include <set>
#include "er/Hash256.h"
#include "er/RecordLinkageRule.h"

namespace ulvarix {
namespace er {

/// The message of the record-linkage protocol: encrypted points, each with the indices of the sender's
/// records that produced it, and the rule they were made under. Nothing here authenticates the sender:
/// the caller's transport must.
class RecordLinkagePackage : public SaveableBasic
{
public:
  std::map<SerializedPoint, std::set<int32_t>> pointToRecords;
  RecordLinkageRule rule;

  explicit RecordLinkagePackage(const RecordLinkageRule& rule) : rule(rule) {}

  std::streamoff save(std::ostream& out) const override;
  /// Reads entry by entry and stops where the stream ends, so a corrupt count costs no more than the
  /// stream holds. Negative record indices are refused with std::invalid_argument.
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

bool operator==(const RecordLinkagePackage& a, const RecordLinkagePackage& b);
bool operator!=(const RecordLinkagePackage& a, const RecordLinkagePackage& b);

} // namespace er
} // namespace ulvarix

#endif /* SRC_ER_RECORDLINKAGEPACKAGE_H_ */
