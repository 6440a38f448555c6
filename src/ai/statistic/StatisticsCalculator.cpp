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
  throw invalid_argument("Statistic creation failed: Unkown statistic type " + type + ".");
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
