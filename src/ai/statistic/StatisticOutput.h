#ifndef SRC_AI_STATISTIC_STATISTICOUTPUT_H_
#define SRC_AI_STATISTIC_STATISTICOUTPUT_H_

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

/// Whether a decrypted variance is zero to the precision of the computation that produced it: at or below
/// 2^-(f - 20) * max(1, magnitude^2), f the context's fractional bits (about 1e-6 at 40 bits; 0 for a context
/// without a stated precision). A constant column decrypts to a variance of some 2^-(f - 15) times its squared
/// magnitude; a statistic divided by its standard deviation would then be noise divided by noise.
bool isZeroVariance(const HeContext& he, double variance, double magnitude);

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

  std::string getStatisticType() const override { return "multiple_statistics"; }
  nlohmann::json decryptDecode() const override;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "StatisticOutputs"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

} // namespace ulvarix

#endif
