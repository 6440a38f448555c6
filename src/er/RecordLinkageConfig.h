#ifndef SRC_ER_RECORDLINKAGECONFIG_H_
#define SRC_ER_RECORDLINKAGECONFIG_H_

#include <cstdint>
#include <string>
#include <vector>
#include "er/OpenSslFwd.h"
#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {
namespace er {

/// The settings both record-linkage parties share: the record fields, the name field, the curve (always
/// P-256, never saved) and the MinHash banding with its deterministic hash coefficients.
class RecordLinkageConfig : public SaveableBasic
{
  Verbosity verbosity = VERBOSITY_NONE;
  std::vector<std::string> fieldsNames;
  std::string titleOfNameField;
  EC_GROUP* ecGroup = nullptr;
  int32_t numBands = -1;
  int32_t sizeBands = -1;
  std::vector<uint64_t> minHashA;
  std::vector<uint64_t> minHashB;

  friend bool operator==(const RecordLinkageConfig& a, const RecordLinkageConfig& b);
  friend class MinHash;

public:
  /// Longest field name or title, in characters, accepted by load.
  static constexpr int64_t MAX_NAME_LENGTH = 10240;

  RecordLinkageConfig();
  RecordLinkageConfig(const RecordLinkageConfig& src);
  RecordLinkageConfig& operator=(const RecordLinkageConfig& src);
  ~RecordLinkageConfig() override;

  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return verbosity; }
  int getNumBands() const { return numBands; }
  int getSizeBands() const { return sizeBands; }
  const std::vector<std::string>& getFieldsNames() const { return fieldsNames; }
  const std::string& getTitleOfNameField() const { return titleOfNameField; }
  const EC_GROUP* getEcGroup() const { return ecGroup; }
  const std::vector<uint64_t>& getMinHashA() const { return minHashA; }
  const std::vector<uint64_t>& getMinHashB() const { return minHashB; }

  /// Stores both counts and regenerates the coefficients; the same counts always give the same values.
  void setNumBandsAndSizeBands(int numBands, int sizeBands);
  void setRecordsFields(const std::vector<std::string>& fieldsNames, const std::string& titleOfNameField);
  bool isFullyInitialized() const;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

bool operator==(const RecordLinkageConfig& a, const RecordLinkageConfig& b);
bool operator!=(const RecordLinkageConfig& a, const RecordLinkageConfig& b);

} // namespace er
} // namespace ulvarix

#endif /* SRC_ER_RECORDLINKAGECONFIG_H_ */
