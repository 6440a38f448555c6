#ifndef SRC_ER_RECORDLINKAGERULE_H_
#define SRC_ER_RECORDLINKAGERULE_H_

#include <set>
#include <string>
#include <vector>
#include "er/RecordLinkageConfig.h"

namespace ulvarix {
namespace er {

/// The role of a field in one protocol iteration. The values are stored.
enum RecordLinkageRuleType
{
  RL_RULE_EQUAL = 0,
  RL_RULE_SIMILAR = 1,
  RL_RULE_NONE = 2
};

/// One similarity group: fields joined and cut into shingles of one size and weight.
struct FieldsConfig
{
  int32_t weight = 0;
  int32_t size = 0;
  std::set<std::string> fields;

  /// 1 to 9: the weight is written as one leading digit of every shingle.
  void setWeight(int w);
  std::streamoff save(std::ostream& out) const;
  std::streamoff load(std::istream& in);
};

/// How one iteration compares two records: equality-key fields and similarity groups.
class RecordLinkageRule : public SaveableBasic
{
  RecordLinkageConfig config;
  std::set<std::string> equalFields;
  std::vector<FieldsConfig> similarFields;

  friend bool operator==(const RecordLinkageRule& a, const RecordLinkageRule& b);

public:
  explicit RecordLinkageRule(const RecordLinkageConfig& config);

  void setField(const std::string& fieldName, RecordLinkageRuleType type, int shinglesWeight = 1,
                int shinglesSize = 3);
  RecordLinkageRuleType getFieldRuleType(const std::string& fieldName) const;
  /// -1 when the field is not in a similarity group.
  int getFieldShinglesWeight(const std::string& fieldName) const;
  int getFieldShinglesSize(const std::string& fieldName) const;
  const FieldsConfig& findFieldConfigOfField(const std::string& fieldName) const;

  const std::set<std::string>& getEqualFields() const { return equalFields; }
  const std::vector<FieldsConfig>& getSimilarFields() const { return similarFields; }
  const RecordLinkageConfig& getConfig() const { return config; }

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

bool operator==(const RecordLinkageRule& a, const RecordLinkageRule& b);
bool operator!=(const RecordLinkageRule& a, const RecordLinkageRule& b);

} // namespace er
} // namespace ulvarix

#endif /* SRC_ER_RECORDLINKAGERULE_H_ */
