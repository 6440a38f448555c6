#include "ai/statistic/StatisticsCalculator.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ai/statistic/Heatmap.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/SimpleStats.h"

using namespace std;

namespace ulvarix {

StatisticsCalculator::StatisticsCalculator(const HeContext& he, const nlohmann::json& config) : he(he)
{
  // No settings at all (null) ask for no statistic; anything but an object names none either.
  if (!config.is_null() && !config.is_object())
    throw nlohmann::json::type_error::create(302, "StatisticsCalculator: the settings must be a dict from statistic "
                                             "type (\"heatmap\", \"histogram\", \"simpleStats\") to that "
                                             "statistic's settings, while " + string(config.type_name()) + " " +
                                             config.dump() + " is given.", nullptr);
  for (const auto& item : config.items()) {
    shared_ptr<Statistic> s = create(item.key());
    statistics.push_back(s);
    s->init(item.value());
  }
}

shared_ptr<Statistic> StatisticsCalculator::create(const string& type) const
{
  if (type == "heatmap")
    return make_shared<Heatmap>(he);
  if (type == "histogram")
    return make_shared<Histogram>(he);
  if (type == "simpleStats")
    return make_shared<SimpleStats>(he);
  throw invalid_argument("StatisticsCalculator: unknown statistic type \"" + type +
                         "\"; the types are \"heatmap\", \"histogram\" and \"simpleStats\".");
}

shared_ptr<StatisticOutput> StatisticsCalculator::compute() const
{
  auto res = make_shared<StatisticOutputs>(he);
  for (const auto& s : statistics)
    res->addOutput(s->compute());
  return res;
}

// Every statistic checks the chunk and computes its contributions before any takes them: a chunk refused by one,
// or a failure midway (out of memory), leaves every statistic as it was, and the calculator can take the chunk
// again. The checks come first, so that input too shallow for one statistic is refused before any work.
void StatisticsCalculator::addData(const CTileTensor& data)
{
  for (const auto& s : statistics)
    s->validateData(data);
  vector<function<void()>> steps;
  steps.reserve(statistics.size());
  for (const auto& s : statistics)
    steps.push_back(s->prepareData(data));
  for (const auto& step : steps)
    step();
}

void StatisticsCalculator::setMetadata(const AnalysisMetadata& metadata)
{
  for (const auto& s : statistics)
    s->validateMetadata(metadata);
  for (const auto& s : statistics)
    s->setMetadata(metadata);
}

} // namespace ulvarix
