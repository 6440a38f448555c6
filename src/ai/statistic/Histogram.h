#ifndef SRC_AI_STATISTIC_HISTOGRAM_H_
#define SRC_AI_STATISTIC_HISTOGRAM_H_

#include <map>
#include <memory>
#include <string>

#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/Statistic.h"

namespace ulvarix {

class TTShape;

/// Per-column bin counts formed under encryption by approximated step functions at the bin edges.
class Histogram : public Statistic
{
  std::shared_ptr<HistogramOutput> output;
  int32_t numBins = 5;
  int32_t gRep = 3;
  int32_t fRep = 1;
  std::map<std::string, double> lowerBounds;
  std::map<std::string, double> upperBounds;

  bool hasBounds(const std::string& name) const;
  bool hasBoundsForAll(const AnalysisMetadata& metadata) const;
  std::string recordsPerSlotRefusal(int64_t recordsPerSlot, int64_t most, bool onMetadataRange) const;
  /// Refuses (std::invalid_argument) a chunk of this many tiles whose estimated memory passes the machine's.
  void validateMemory(int64_t tiles) const;

public:
  explicit Histogram(const HeContext& he);

  void init(const nlohmann::json& config) override;
  void setMetadata(const AnalysisMetadata& metadata) override;
  void initializeEmptyOutput();
  std::function<void()> prepareData(const CTileTensor& data) override;
  /// The checks of Statistic, and bounds for every column where the metadata counts several chunks: refused
  /// before any column is counted.
  void validateData(const CTileTensor& data) const override;
  // Refuses a chunk whose slots past the records, or other columns' slots, would hold more than zeroing them keeps
  // within what the sign approximation takes.
  void validateZeroedSlots(const CTileTensor& data) const;
  /// The checks of Statistic, and "lower_bounds" and "upper_bounds" naming only columns of the metadata: bounds
  /// of a misspelt column would be ignored, and its bins would split the metadata's range instead. A column
  /// without bounds needs getMinFractionalBitsForMetadataRange fractional bits (std::invalid_argument naming them).
  void validateMetadata(const AnalysisMetadata& metadata) const override;
  /// The least fractional bits at which a column without bounds counts right, whatever its values below 2^I (I
  /// integer bits): its bins split the metadata's range, up to 2.1 x 2^I wide, scaled by its encrypted reciprocal,
  /// whose encryption error (about S 2^-F for S slots and F fractional bits) grows with the range it multiplies.
  /// I + log2(S) + METADATA_RANGE_MARGIN_BITS; measured on SEAL_CKKS, records spread over +-2^I drove the sign
  /// polynomials past their input range, and the counts apart, at I + log2(S) + 7 in some draws (5 to 100 bins,
  /// grep and frep 2 and 1 or 3 and 1, I 2 to 10, 512 and 2048 slots), never at one bit more. 0 on a mockup.
  int getMinFractionalBitsForMetadataRange() const;
  static constexpr int METADATA_RANGE_MARGIN_BITS = 8;
  /// The least grep + frep whose sign approximation counts a record a tenth of the range inside its bin as 1
  /// (within 1 / 120, so that the records sharing a slot over many chunks still round to their number); each of
  /// grep and frep must be at least 1 as well: without frep the steps stay below 1 (0.83 to 0.93 at grep 3),
  /// without grep they rise too slowly (0.9 at frep 3 a tenth inside).
  static constexpr int MIN_SIGN_REPETITIONS = 3;
  /// The most bins a histogram takes.
  static constexpr int MAX_BINS = 65536;
  /// The most repetitions of either sign polynomial a request may ask: 64 take 192 levels, past any chain.
  static constexpr int MAX_SIGN_REPETITIONS = 64;
  /// The share of a slot's count the sign approximation's errors may take, summed over the records sharing the
  /// slot: below a half, the rest left to the encryption noise, so that each slot still rounds to its number.
  static constexpr double COUNT_ERROR_BUDGET = 0.4;
  /// The least distance from every edge of its bin, as a share of the range, at which a record counts exactly:
  /// a tenth of the range, or a quarter of the bin width where that is less (more than 2 bins).
  static double getExactDistance(int bins);
  /// The worst error a record at least getExactDistance(bins) from every edge of its bin adds to the count of a
  /// slot, in its own bin (a step below 1) or in another (a step above 0), computed in the clear from the
  /// polynomials the sign approximation applies grep and frep times, on the differences caller bounds scale by
  /// 1 / (1.05 (upper - lower)), and, onMetadataRange, on those the metadata's range scales by 1 / (upper - lower).
  static double getCountError(int gRep, int fRep, int bins, bool onMetadataRange);
  /// The most records one slot of a bin may sum (the tiles of every chunk added) for the counts to stay exact:
  /// COUNT_ERROR_BUDGET / getCountError, at most INT32_MAX.
  static int64_t getMaxRecordsPerSlot(int gRep, int fRep, int bins, bool onMetadataRange);
  /// The least grep + frep (grep and frep at least 1 each) that count one record per slot exactly in bins this
  /// many, as "grep G and frep F"; empty if none up to 16 repetitions does.
  static std::string getRepetitionsNeeded(int bins, int64_t recordsPerSlot, bool onMetadataRange);
  /// The memory addData takes, estimated in bytes for a chunk of this many tiles (slot count records each):
  /// about six ciphertexts at the top of the chain per bin and tile and column computed at once.
  double getEstimatedBytes(int64_t tiles) const;
  /// The physical memory of the machine in bytes (0 where unknown); settings whose estimate passes it are refused.
  static double getPhysicalMemoryBytes();
  /// The shared output; refused before every chunk the metadata counts was added (validateComplete).
  std::shared_ptr<StatisticOutput> compute() const override
  {
    validateComplete();
    return output;
  }

  std::string getStatisticType() const override { return "histogram"; }
  /// 3 + 3 (gRep + fRep) where every column has bounds: the scaling, three per sign polynomial, the product of
  /// the two steps and its clearing; one more (the clearing after an encrypted scale) where a column has none.
  /// The bootstrapping minimum on a context that bootstraps.
  int getDataDepth(const CTileTensor& data) const override;
  std::string getDepthReason() const override;
  /// 5 + 3 (gRep + fRep) where a column's edges come from the metadata's encrypted range (one more level for
  /// the bin width); 0 where every column has bounds.
  int getMetadataDepth(const AnalysisMetadata& metadata) const override;

  void getHistogramBins(CTileTensor& binLowerEdges, CTileTensor& binUpperEdges, const AnalysisMetadata& metadata,
                        int colIndex) const;
  void getHistogramBins(CTileTensor& binLowerEdges, CTileTensor& binUpperEdges, const CTileTensor& lower,
                        const CTileTensor& upper) const;
  void getHistogramBins(CTileTensor& binLowerEdges, CTileTensor& binUpperEdges, const TTShape& shape, double lower,
                        double upper) const;
  void multiplyByScale(CTileTensor& values, const AnalysisMetadata& metadata, int colIndex) const;

  int getNumBins() const { return numBins; }
  /// The records one slot sums over the chunks the metadata counts, as far as it knows them: the tiles of each
  /// listed chunk, and those of the records it counts without knowing their chunks.
  int64_t getRecordsPerSlot(const AnalysisMetadata& metadata) const;
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }
};

} // namespace ulvarix

#endif
