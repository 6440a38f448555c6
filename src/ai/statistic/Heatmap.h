#ifndef SRC_AI_STATISTIC_HEATMAP_H_
#define SRC_AI_STATISTIC_HEATMAP_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/statistic/Statistic.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/CTile.h"

namespace ulvarix {

/// Encrypted slot-wise sample covariance sums (denominator n - 1) of every column pair (j <= k); decrypted into
/// Pearson correlations, within [-1, 1] and exactly 1 on the diagonal. A column whose variance is within the
/// computation's noise (varianceNoiseBound with the column's mean) correlates NaN with every column, itself
/// included.
class HeatmapOutput : public StatisticOutput
{
  const HeContext& he;

public:
  std::map<std::pair<int32_t, int32_t>, CTile> covariances;
  std::vector<std::string> columnNames;
  /// Each column's mean in every slot, the records and the tiles the sums added up: they set the noise of a
  /// column's variance, under which the column counts as constant.
  std::vector<CTile> means;
  int32_t numSamples = 0;
  int64_t numTiles = 0;
  /// The error a bootstrap may have left in a record or mean the sums took (HeContext::getBootstrapErrorBound),
  /// 0 where none was bootstrapped: the noise bounds count it.
  double recordError = 0;

  explicit HeatmapOutput(const HeContext& he);

  nlohmann::json correlationsToJson(const std::map<std::pair<int, int>, double>& correlations) const;
  void validateColumnIndex(int index) const;

  std::string getStatisticType() const override { return "heatmap"; }
  nlohmann::json decryptDecode() const override;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "HeatmapOutput"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

/// The correlation matrix of the table's columns.
class Heatmap : public Statistic
{
  std::shared_ptr<HeatmapOutput> output;

public:
  explicit Heatmap(const HeContext& he);

  void setMetadata(const AnalysisMetadata& metadata) override;
  std::function<void()> prepareData(const CTileTensor& data) override;
  /// The checks of Statistic, and the memory of the metadata's columns' sums (validateMemory, for a chunk of one
  /// tile).
  void validateMetadata(const AnalysisMetadata& metadata) const override;
  /// The checks of Statistic, and the memory addData takes for the chunk's tiles (validateMemory).
  void validateData(const CTileTensor& data) const override;
  /// The memory addData takes, estimated in bytes for this many columns and a chunk of this many tiles: the
  /// C (C + 1) / 2 sums of the column pairs, kept and formed anew, the C scaled columns, the chunk's saved form
  /// for its fingerprint and one product, in ciphertexts at the top of the chain.
  double getEstimatedBytes(int64_t columns, int64_t tiles) const;
  /// Refuses (std::invalid_argument) columns and tiles whose estimate passes the machine's physical memory.
  void validateMemory(int64_t columns, int64_t tiles) const;
  // A spread needs two records.
  int getMinRecords() const override { return 2; }
  /// The shared output; refused before every chunk the metadata counts was added (validateComplete).
  std::shared_ptr<StatisticOutput> compute() const override
  {
    validateComplete();
    return output;
  }

  std::string getStatisticType() const override { return "heatmap"; }
  /// The centred values are scaled, then multiplied; the means take a level from the sums first. The sums of
  /// products then need room: values below 2^I (I integer bits; larger ones are refused when they are encrypted,
  /// AnalysisMetadata::validateValues) centre to below 2^(I+1), whose products summed over (n - 1) stay below
  /// 2^(2I+3), where chain index k holds 2^(kF) (F fractional bits) times what the context holds at chain index
  /// 0; they must end at the lowest k that holds them (productLevels).
  /// On a context that bootstraps (to at least those levels), a chunk from the bootstrapping minimum, and
  /// metadata one above it: lower ones are bootstrapped first (the chunk, and the means it is centred on).
  int getDataDepth(const CTileTensor&) const override;
  int getMetadataDepth(const AnalysisMetadata&) const override;
  /// The levels a chunk must have left for the sums without a bootstrap: 2 + productLevels().
  int getComputeDepth() const { return 2 + productLevels(); }
  /// Whether chunks and means below getComputeDepth are bootstrapped to it.
  bool bootstrapsLowInput() const;
  int productLevels() const;
  std::string getDepthReason() const override;
};

} // namespace ulvarix

#endif
