#ifndef SRC_AI_STATISTIC_STATISTIC_H_
#define SRC_AI_STATISTIC_STATISTIC_H_

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "ai/statistic/AnalysisMetadata.h"

namespace ulvarix {

class CTileTensor;
class HeContext;
class StatisticOutput;

/// The protocol of encrypted statistics: metadata once, then the data chunk by chunk, then the result.
class StatisticApi
{
public:
  virtual ~StatisticApi() = default;
  virtual std::shared_ptr<StatisticOutput> compute() const = 0;
  virtual void addData(const CTileTensor& data) = 0;
  virtual void setMetadata(const AnalysisMetadata& metadata) = 0;
};

/// Base of the statistics: keeps the merged metadata and checks the order of calls and the chunks' layout.
class Statistic : public StatisticApi
{
protected:
  AnalysisMetadata metadata;
  const HeContext& he;

public:
  explicit Statistic(const HeContext& he);

  virtual void init(const nlohmann::json& config);
  void setMetadata(const AnalysisMetadata& metadata) override;
  void addData(const CTileTensor& data) override;

  const AnalysisMetadata& getMetadata() const { return metadata; }
};

} // namespace ulvarix

#endif
