#ifndef SRC_AI_STATISTIC_HISTOGRAMOUTPUT_H_
#define SRC_AI_STATISTIC_HISTOGRAMOUTPUT_H_

#include <string>
#include <vector>

#include "ai/statistic/StatisticOutput.h"
#include "hebase/utils/SaveableBasic.h"
#include "math/CTileTensor.h"

namespace ulvarix {

/// The encrypted histogram of one column: one tile per bin for each of the edges and the counts.
class HistogramBins : public SaveableBasic
{
public:
  CTileTensor binLowerEdges;
  CTileTensor binUpperEdges;
  CTileTensor binCounts;

  explicit HistogramBins(const HeContext& he);

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

/// The histograms of all columns; decrypted into bins with their edges and record counts.
class HistogramOutput : public StatisticOutput
{
  const HeContext& he;

public:
  std::vector<HistogramBins> histograms;
  std::vector<std::string> columnNames;
  /// The tiles of records added up in each slot of the counts, over every chunk: no slot counts more records in
  /// a bin, and decryptDecode refuses counts far outside [0, numTiles]. -1 when unknown (an output saved before
  /// it was kept), which skips that check.
  int64_t numTiles = 0;

  explicit HistogramOutput(const HeContext& he);

  std::string getStatisticType() const override { return "histogram"; }
  nlohmann::json decryptDecode() const override;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "HistogramOutput"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

} // namespace ulvarix

#endif
