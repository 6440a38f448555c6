#ifndef SRC_AI_STATISTIC_STATISTICOUTPUT_H_
#define SRC_AI_STATISTIC_STATISTICOUTPUT_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hebase/utils/Saveable.h"

namespace ulvarix {

class HeContext;

/// The saved, still encrypted result of a statistic; the key holder turns it into JSON.
class StatisticOutput : public Saveable
{
public:
  ~StatisticOutput() override = default;
  virtual std::string getStatisticType() const = 0;
  virtual nlohmann::json decryptDecode() const = 0;
};

/// The noise bounds of the statistics, for a column of the given mean whose centred powers were summed over
/// numTiles tiles (all chunks together) of numSamples records; each is 0 for a context without a stated
/// precision. With S slots, f fractional bits and M = max(1, |mean|):
///
///   momentSumNoiseBound  = 8 sqrt(numTiles) S^1.5 2^-f (1 + M^2 sqrt(S) 2^-f / 4)
///   meanErrorBound       = numSamples M 2^-f
///   varianceNoiseBound   = momentSumNoiseBound + meanErrorBound^2
///
/// The first is the noise of summing the slots of the products of centred values (it grows with the slots and
/// barely with the mean, through the slots past the last record); the second bounds the error of the encrypted
/// mean (1 / numSamples is encoded to 2^-(f+1)), which a variance holds squared. Measured on SEAL_CKKS for
/// constant columns of 10 to 100,000 records of magnitude 1 to 30,000, 512 to 32,768 slots, 30 to 50 bits and 1
/// to 50 chunks, the largest second, third or fourth moment sum was 1.18 times momentSumNoiseBound without its
/// factor 8 (with M^2 over 32 then): a margin of 6.8 over the worst noise seen. Means near 30,000 at 16 integer
/// bits and 30 fractional bits (where 30,000 is taken; at 10 integer bits it is refused) brought noise up to 0.14
/// at 32,768 slots, 1.8 times under that bound: M^2 over 4 restores a margin of 7.5 over every noise measured
/// there (tools/StatisticsNoise reproduces the measurements).
double momentSumNoiseBound(const HeContext& he, double mean, int64_t numTiles);
double meanErrorBound(const HeContext& he, double mean, int64_t numSamples);
double varianceNoiseBound(const HeContext& he, double mean, int64_t numSamples, int64_t numTiles);

/// The relative error of one record's share of a moment sum from each factor 1 / sqrt(numSamples - 1), carried
/// by a plain mask whose encoding error is about sqrt(S) 2^-f in each slot: 4 sqrt(numSamples S) 2^-f. Many
/// records average it away; one that dominates the variance (a lone value far out) keeps it whole, twice over in
/// the variance and the fourth moment sums (measured 2.6e-6 for each factor at 2048 slots, 30 bits and 4000
/// records, one of them at 2^10 among N(0, 1)).
double maskRelativeError(const HeContext& he, int64_t numSamples);

/// Whether a decrypted variance is zero to the precision of the computation: at or below varianceNoiseBound
/// (plus 8 B^2 for records bootstrapped with an error up to B, recordError). A statistic divided by the standard
/// deviation of such a column would be noise divided by noise.
bool isZeroVariance(const HeContext& he, double variance, double mean, int64_t numSamples, int64_t numTiles,
                    double recordError = 0);

/// The error B a bootstrap may leave in each record or mean it refreshes is HeContext::getBootstrapErrorBound
/// (0 on a context that does not bootstrap). The statistics that bootstrap a chunk or the means count it: a
/// centred record then errs by up to 2B, which moves a sum of centred powers over n - 1 (d the deviation, b = B / sd):
///   variance  by up to 6 B sd + 8 B^2
///   skewness  by up to 6 b + 17 b^2 + 16 b^3, besides 1.5 times the variance's relative error of itself
///   kurtosis  by up to 8 b sqrt(kurtosis) + 24 b^2 + 46 b^3 + 32 b^4, besides twice that error of itself
///   covariance, over sd_j sd_k, by up to 2.9 (b_j + b_k) + 8 b_j b_k
/// (|sum d^k eta| <= 2B sum |d|^k, sum |d| <= sqrt(n sum d^2), sum |d|^3 <= sqrt(sum d^2 sum d^4), n / (n - 1) <= 2).

/// The largest error a skewness, a kurtosis or a correlation may have to be reported; one whose noise bound is
/// larger reads NaN, as the context's precision cannot resolve it.
constexpr double derivedStatisticTolerance = 0.01;

/// For an output whose saved layout changed when checksums came in: refuses one being read in the form saved
/// before (std::runtime_error saying to compute it again), since its fields cannot be told apart from the
/// current ones. Called first in loadImpl, so the target is left as it was.
void refuseEarlierSavedLayout(std::istream& in, const std::string& className);

std::shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he, std::istream& in);
std::shared_ptr<StatisticOutput> loadStatisticOutputFromFile(const HeContext& he, const std::string& path);

/// The outputs of several statistics run side by side, decrypted into one JSON object keyed by type.
class StatisticOutputs : public StatisticOutput
{
  const HeContext& he;
  std::vector<std::shared_ptr<StatisticOutput>> outputs;

public:
  explicit StatisticOutputs(const HeContext& he);

  void addOutput(const std::shared_ptr<StatisticOutput>& output) { outputs.push_back(output); }
  const std::vector<std::shared_ptr<StatisticOutput>>& getOutputs() const { return outputs; }
  /// The output of the statistic of that type (std::invalid_argument naming those held where none is).
  std::shared_ptr<StatisticOutput> getOutput(const std::string& statisticType) const;

  std::string getStatisticType() const override { return "multiple_statistics"; }
  nlohmann::json decryptDecode() const override;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "StatisticOutputs"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

} // namespace ulvarix

#endif
