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

  /// Stores both counts and regenerates the coefficients; the same counts always give the same values. Each count
  /// is at least 1 and their product at most MAX_MIN_HASHES, else std::invalid_argument naming the count, with
  /// this configuration left as it was.
  void setNumBandsAndSizeBands(int numBands, int sizeBands);
  /// The most MinHash functions (bands times hashes per band) a configuration takes: each record computes every
  /// one over each of its shingles and keeps an elliptic-curve point per band, and past a few hundred functions
  /// the estimate of the similarity gains nothing that counts.
  static constexpr int MAX_MIN_HASHES = 4096;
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
