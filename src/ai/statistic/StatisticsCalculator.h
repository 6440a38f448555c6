#ifndef SRC_AI_STATISTIC_STATISTICSCALCULATOR_H_
#define SRC_AI_STATISTIC_STATISTICSCALCULATOR_H_

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/statistic/Statistic.h"

namespace ulvarix {

/// Runs the statistics named by a JSON request side by side over the same chunks.
class StatisticsCalculator : public StatisticApi
{
  const HeContext& he;
  std::vector<std::shared_ptr<Statistic>> statistics;

public:
  StatisticsCalculator(const HeContext& he, const nlohmann::json& config);

  std::shared_ptr<Statistic> create(const std::string& type) const;
  const std::vector<std::shared_ptr<Statistic>>& getStatistics() const { return statistics; }

  std::shared_ptr<StatisticOutput> compute() const override;
  void addData(const CTileTensor& data) override;
  void setMetadata(const AnalysisMetadata& metadata) override;
};

} // namespace ulvarix

#endif
