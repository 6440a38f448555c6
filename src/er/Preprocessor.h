#ifndef SRC_ER_PREPROCESSOR_H_
#define SRC_ER_PREPROCESSOR_H_

#include <iosfwd>
#include <map>
#include <string>
#include <vector>
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"

namespace ulvarix {
namespace er {

/// One party's records, as read and normalised (trimmed, lower-cased, letters and digits only, nicknames in
/// the name field replaced by full names), shuffled once, and cut into weighted shingles on request.
class Preprocessor
{
public:
  using Record = std::vector<std::string>;

  Verbosity verbosity;
  std::string resourcesDir;
  std::string nickToNameCsvPath;
  const RecordLinkageConfig& config;
  std::vector<Record> rawRecords;
  std::vector<Record> records;
  std::map<std::string, std::string> nickToName;
  std::map<std::string, int> fieldIndex;

  explicit Preprocessor(const RecordLinkageConfig& config);

  /// Header line, then "nickname,full name" lines.
  void readNamesCsv(const std::string& path);
  /// One record of a CSV file (TextIoUtils::readCsvRecord: quoted values, doubled quotes); line names it in errors.
  void addRecordFromLine(const std::string& line);
  void addRecord(std::vector<std::string> values, size_t line);
  void cleanElements(std::vector<std::string>& values) const;
  void changeNickToName(std::vector<std::string>& values) const;
  /// -1 takes every record; blank lines hold none.
  void initFromFile(const std::string& csvPath, int numOfSamplesToTake);
  void initFromStream(std::istream& in, int numOfSamplesToTake);
  void randomShuffle();

  std::vector<std::string> breakToShinglesByRule(int recordIndex, const RecordLinkageRule& rule) const;
  /// Refuses shingle sizes below 2 with std::invalid_argument.
  void breakToShingles(std::string text, int group, int weight, int shingleSize, std::vector<std::string>& out) const;

  /// |a n b| / |a u b| over the distinct strings; NaN for two empty lists.
  static double Jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b, Verbosity verbosity);
};

} // namespace er
} // namespace ulvarix

#endif /* SRC_ER_PREPROCESSOR_H_ */
