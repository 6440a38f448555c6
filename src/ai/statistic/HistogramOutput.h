#ifndef SRC_AI_STATISTIC_HISTOGRAMOUTPUT_H_
#define SRC_AI_STATISTIC_HISTOGRAMOUTPUT_H_

#include <string>
#include <vector>

#include "ai/statistic/StatisticOutput.h"
#include "hebase/utils/SaveableBasic.h"
#include "math/CTileTensor.h"

namespace ulvarix {

/// The least width of a histogram's range (upper - lower, over all its bins) whose counts the context's precision
/// holds: LEAST_RANGE_FACTOR S 2^-f for S slots and f fractional bits (0 on a context without a stated
/// precision). The records' differences from the edges carry an absolute error that grows with S and halves with
/// every fractional bit; scaled by 1 / (1.05 (upper - lower)), it reaches the sign approximation relative to the
/// range. Measured on SEAL_CKKS (records a tenth of the range from the edges, 512 to 8192 slots, 30 and 40 bits),
/// ranges up to 180 S 2^-f miscounted or diverged; the factor (2048) keeps a margin of 11 over that.
double histogramLeastRangeWidth(const HeContext& he);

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
  /// The records added over every chunk, given beside the records the bins count: a record on or near an edge,
  /// or outside the range, may count in no bin (or in two). -1 when unknown (an output saved before it was kept).
  int64_t numRecords = 0;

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
