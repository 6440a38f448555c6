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

// The chunk is checked for every statistic first: input too shallow for one of them is refused before any
// takes the call.
void StatisticsCalculator::addData(const CTileTensor& data)
{
  for (const auto& s : statistics)
    s->validateData(data);
  // A histogram may still be refused midway, where the secret key lets its bootstraps check their range, and then
  // leaves itself as it was: it takes the chunk first, so that no other statistic has taken it by then.
  for (const auto& s : statistics)
    if (s->getStatisticType() == "histogram")
      s->addData(data);
  for (const auto& s : statistics)
    if (s->getStatisticType() != "histogram")
      s->addData(data);
}

void StatisticsCalculator::setMetadata(const AnalysisMetadata& metadata)
{
  for (const auto& s : statistics)
    s->validateMetadata(metadata);
  for (const auto& s : statistics)
    s->setMetadata(metadata);
}

} // namespace ulvarix
