#ifndef SRC_AI_STATISTIC_ANALYSISMETADATA_H_
#define SRC_AI_STATISTIC_ANALYSISMETADATA_H_

#include <string>
#include <vector>

#include "ai/statistic/ColMetadata.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

class AnalysisDataPlain;
class HeContext;

/// Encrypted per-column metadata of one or more chunks of a table, merged chunk by chunk.
class AnalysisMetadata : public Saveable
{
  const HeContext& he;
  std::vector<std::string> columnNames;
  std::vector<ColMetadata> colMetadata;
  int32_t numSamples = 0;
  int32_t numChunks = 1;

public:
  explicit AnalysisMetadata(const HeContext& he);
  AnalysisMetadata(const AnalysisMetadata& src) = default;
  AnalysisMetadata& operator=(const AnalysisMetadata& other);

  void init(const AnalysisDataPlain& data);
  void add(const AnalysisMetadata& other);
  void verifySameContextId(const AnalysisMetadata& other) const;
  void verifySameColumnNames(const AnalysisMetadata& other) const;

  const CTile& getSum(int colIndex) const { return colMetadata.at(colIndex).getSum(); }
  const CTileTensor& getHistogramLimit(int colIndex, int limitIndex) const
  {
    return colMetadata.at(colIndex).getHistogramLimit(limitIndex);
  }
  const CTileTensor& getScaleForHistogram(int colIndex) const { return colMetadata.at(colIndex).getScaleForHistogram(); }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  /// The lowest chain index of the encrypted values (sums, histogram limits and scales): the levels a statistic
  /// computed from them has left.
  int getChainIndex() const;
  int getNumSamples() const { return numSamples; }
  int getNumChunks() const { return numChunks; }
  const HeContext& getHeContext() const { return he; }

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "AnalysisMetadata"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif
