/*
 * Keeps one table chunk's ciphertexts, column names and metadata in step: encryption or loading
 * replaces all three together.
 */
#ifndef SRC_AI_STATISTIC_ANALYSISDATA_H_
#define SRC_AI_STATISTIC_ANALYSISDATA_H_

#include <string>
#include <vector>

#include "ai/statistic/AnalysisMetadata.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"

namespace ulvarix {

class AnalysisDataPlain;
class HeContext;

/// One chunk of a table encrypted column by column (records along the slots), with its metadata.
class AnalysisData : public Saveable
{
  // Held by reference, so the context must outlive this object; it also rules out implicit copy
  // assignment.
  const HeContext& he;
  std::vector<std::string> columnNames;
  CTileTensor data;
  AnalysisMetadata metadata;

public:
  explicit AnalysisData(const HeContext& he);

  // The memory check rounds tiles up: 20,000 records at 8,192 slots give (20,000 + 8,191) / 8,192
  // = 3 per column.
  void encodeEncrypt(const AnalysisDataPlain& data, int chainIndex = -1);

  std::vector<std::string> getColumnNames() const { return columnNames; }
  const CTileTensor& getData() const { return data; }
  const AnalysisMetadata& getMetadata() const { return metadata; }

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "AnalysisData"; }
  void saveImpl(std::ostream& out) const override;
  // Must read in saveImpl's order: names, metadata, then tiles.
  void loadImpl(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif
