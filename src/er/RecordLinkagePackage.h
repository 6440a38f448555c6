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

  /// The version of the points' making that a saved package carries. Version 1 ran the fields of the equality key
  /// together and saved no mark; version 2 joins them length-prefixed. Peers of two versions make different points
  /// of equal records and would link nothing, silently: a package of another version is refused at load.
  static constexpr int32_t FORMAT_VERSION = 2;

  explicit RecordLinkagePackage(const RecordLinkageRule& rule) : rule(rule) {}

  /// Writes the version mark (-FORMAT_VERSION, as an int32: a package of version 1 begins with its entry count,
  /// never negative), then the entries and the rule.
  std::streamoff save(std::ostream& out) const override;
  /// Reads entry by entry and stops where the stream ends, so a corrupt count costs no more than the
  /// stream holds. A package of another version (one without the mark is of version 1) and negative record
  /// indices are refused with std::invalid_argument, leaving this package as it was.
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

bool operator==(const RecordLinkagePackage& a, const RecordLinkagePackage& b);
bool operator!=(const RecordLinkagePackage& a, const RecordLinkagePackage& b);

} // namespace er
} // namespace ulvarix

#endif /* SRC_ER_RECORDLINKAGEPACKAGE_H_ */
