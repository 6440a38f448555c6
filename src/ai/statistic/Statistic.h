#ifndef SRC_AI_STATISTIC_STATISTIC_H_
#define SRC_AI_STATISTIC_STATISTIC_H_

#include <memory>
#include <string>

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
  /// Checks the levels (validateMetadataLevels) and keeps the metadata; once only.
  void setMetadata(const AnalysisMetadata& metadata) override;
  /// Checks the order of calls, the chunk's layout and its levels (validateDataLevels).
  void addData(const CTileTensor& data) override;

  /// The type name, as the calculator's requests and the outputs give it.
  virtual std::string getStatisticType() const = 0;
  /// The multiplication depth the statistic consumes from a chunk of data, and from the metadata's encrypted
  /// values: 0 where it needs none (values it does not use, a context that bootstraps as needed).
  virtual int getDataDepth(const CTileTensor& data) const = 0;
  virtual int getMetadataDepth(const AnalysisMetadata& metadata) const = 0;
  /// Refuse with std::invalid_argument naming the depth needed, before any work, metadata or a chunk with fewer
  /// levels left than the statistic consumes: encrypted at the top of a context too shallow, the computation
  /// would fail part way.
  void validateMetadataLevels(const AnalysisMetadata& metadata) const;
  void validateDataLevels(const CTileTensor& data) const;

  const AnalysisMetadata& getMetadata() const { return metadata; }
};

} // namespace ulvarix

#endif
