#ifndef SRC_AI_STATISTIC_SIMPLESTATS_H_
#define SRC_AI_STATISTIC_SIMPLESTATS_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/statistic/Statistic.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/CTile.h"

namespace ulvarix {

class Encoder;

/// Per-column means and encrypted partial sums of centred powers; finished in the clear by the key holder.
class SimpleStatsOutput : public StatisticOutput
{
  const HeContext& he;

public:
  double confidenceIntervalFactor = 0;
  /// The column sums of the metadata, which the key holder divides by numSamples for the reported means.
  std::vector<CTile> sums;
  /// The means under encryption, which centred the records; 1 / n is rounded to the context's scale in them.
  std::vector<CTile> means;
  std::vector<CTile> varianceSums;
  std::vector<CTile> thirdMomentSums;
  std::vector<CTile> fourthMomentSums;
  std::vector<std::string> columnNames;
  /// The records the statistic covers and the tiles its sums added up, which set the noise of a variance.
  int32_t numSamples = 0;
  int64_t numTiles = 0;
  /// The error a bootstrap may have left in a record or mean the sums took (HeContext::getBootstrapErrorBound),
  /// 0 where none was bootstrapped: the noise bounds count it.
  double recordError = 0;

  explicit SimpleStatsOutput(const HeContext& he);

  std::pair<double, double> getConfidenceInterval(double mean, double std) const;
  /// The sum of a tile's decrypted slots, which finishes a column's moment sum.
  static double sumOfSlots(const Encoder& enc, const CTile& tile);
  std::string getStatisticType() const override { return "simpleStats"; }
  nlohmann::json decryptDecode() const override;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "SimpleStatsOutput"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  /// Every column has its tile of means and of each moment sum.
  void validateColumns() const;
};

/// Mean, sample variance (denominator n - 1), standard deviation, skewness, kurtosis and confidence interval of
/// every column. A variance within the computation's noise (varianceNoiseBound) reads 0, with NaN skewness and
/// kurtosis.
class SimpleStats : public Statistic
{
  double confidenceLevel = 0.95;
  std::shared_ptr<SimpleStatsOutput> output;

public:
  explicit SimpleStats(const HeContext& he);

  void init(const nlohmann::json& config) override;
  void setMetadata(const AnalysisMetadata& metadata) override;
  std::function<void()> prepareData(const CTileTensor& data) override;
  // A spread needs two records.
  int getMinRecords() const override { return 2; }
  /// The shared output; refused before every chunk the metadata counts was added (validateComplete).
  std::shared_ptr<StatisticOutput> compute() const override
  {
    validateComplete();
    return output;
  }

  std::string getStatisticType() const override { return "simpleStats"; }
  /// The centred values are scaled, squared, and multiplied twice more for the third and fourth powers; the
  /// means take a level from the sums first. The sums of fourth powers then need room: values below 2^I
  /// (I integer bits; larger ones are refused when they are encrypted, AnalysisMetadata::validateValues) centre
  /// to below 2^(I+1), whose fourth powers over n - 1 summed stay below 2^(4I+5), where chain index k holds
  /// 2^(kF) (F fractional bits) times what the context holds at chain index 0; they must end at the lowest k
  /// that holds them (sumLevels).
  /// On a context that bootstraps (to at least those levels), a chunk from the bootstrapping minimum, and
  /// metadata one above it: lower ones are bootstrapped first (the chunk, and the means it is centred on).
  int getDataDepth(const CTileTensor&) const override;
  int getMetadataDepth(const AnalysisMetadata&) const override;
  /// The levels a chunk must have left for the sums without a bootstrap: 3 + sumLevels().
  int getComputeDepth() const { return 3 + sumLevels(); }
  /// Whether chunks and means below getComputeDepth are bootstrapped to it.
  bool bootstrapsLowInput() const;
  int sumLevels() const;
  std::string getDepthReason() const override;

  double getConfidenceLevel() const { return confidenceLevel; }
  static double getZValue(double confidenceLevel);
  static double inverseNormalCdf(double p);
};

} // namespace ulvarix

#endif
