#include <cmath>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/TestUtils.h"
#include "hebase/seal/SealCkksContext.h"

using namespace std;

namespace ulvarix {
namespace {

// One end-to-end run under real CKKS: simple statistics and the heat map of a small table.
TEST(SealStatisticsTest, SimpleStatsAndHeatmap)
{
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(512, 6, 40, 10));
  string csv = "x,y\n";
  vector<double> xs, ys;
  for (int i = 0; i < 20; ++i) {
    xs.push_back(i * 0.5);
    ys.push_back(10 - i * 0.25 + (i % 3));
    csv += to_string(xs.back()) + "," + to_string(ys.back()) + "\n";
  }
  istringstream in(csv);
  AnalysisData data(he);
  data.encodeEncrypt(AnalysisDataPlain(in, true));

  StatisticsCalculator calc(he, nlohmann::json::parse(R"({"heatmap": {}, "simpleStats": {}})"));
  calc.setMetadata(data.getMetadata());
  calc.addData(data.getData());
  stringstream ss;
  calc.compute()->save(ss);
  nlohmann::json res = loadStatisticOutput(he, ss)->decryptDecode();

  double mx = 0, my = 0;
  for (int i = 0; i < 20; ++i) {
    mx += xs[i] / 20;
    my += ys[i] / 20;
  }
  double vx = 0, vy = 0, cxy = 0;
  for (int i = 0; i < 20; ++i) {
    vx += (xs[i] - mx) * (xs[i] - mx) / 19;
    vy += (ys[i] - my) * (ys[i] - my) / 19;
    cxy += (xs[i] - mx) * (ys[i] - my) / 19;
  }
  EXPECT_NEAR(res["simpleStats"]["mean"]["x"].get<double>(), mx, 1e-3);
  EXPECT_NEAR(res["simpleStats"]["variance"]["y"].get<double>(), vy, 1e-3);
  EXPECT_NEAR(res["heatmap"]["data"][1]["value"].get<double>(), cxy / sqrt(vx * vy), 1e-3);
}

// The depth each statistic states is the depth it consumes: at that depth its last products land on chain index 0,
// and a context or a chunk one level short is refused before any work, naming the depth.
TEST(SealStatisticsTest, StatedDepthIsTheDepthConsumed)
{
  const nlohmann::json histogram = nlohmann::json::parse(R"({"bins": 2, "grep": 2, "frep": 1})");
  nlohmann::json bounded = histogram;
  bounded["lower_bounds"] = {{"x", 0.0}};
  bounded["upper_bounds"] = {{"x", 10.0}};
  struct Case
  {
    string type;
    nlohmann::json config;
    int depth;
    int dataDepth;
    // The chain index the result ends at: simpleStats keeps its sums of fourth powers of values below 2^10
    // two levels above the last at 30 fractional bits, where they fit, and heatmap its sums of products one.
    int lowest = 0;
    string reason;
  };
  const string fourthPowers = " The sums of fourth powers of values below 2^10 reach 2^45, which needs 2 levels above "
                              "the last at 30 fractional bits.";
  const string products = " The sums of products of values below 2^10 reach 2^23, which needs 1 level above the "
                          "last at 30 fractional bits.";
  for (const Case& c : {Case{"simpleStats", nullptr, 6, 5, 2, fourthPowers},
                        Case{"heatmap", nullptr, 4, 3, 1, products}, Case{"histogram", histogram, 14, 13}, Case{"histogram", bounded, 12, 12}}) {
    SCOPED_TRACE(c.type + " " + c.config.dump());
    string csv = "x\n";
    for (int i = 0; i < 20; ++i)
      csv += to_string(i * 0.5) + "\n";
    // The records fill part of a tile, so the slots past them are cleared where the statistic clears them.
    auto run = [&](int contextDepth, int chainIndex) {
      SealCkksContext he;
      he.init(HeConfigRequirement::insecure(512, contextDepth, 30, 10));
      istringstream in(csv);
      AnalysisData data(he);
      data.encodeEncrypt(AnalysisDataPlain(in, true), chainIndex);
      StatisticsCalculator calc(he, {{c.type, c.config}});
      calc.setMetadata(data.getMetadata());
      calc.addData(data.getData());
      const auto& out = *calc.getStatistics()[0]->compute();
      if (auto s = dynamic_cast<const SimpleStatsOutput*>(&out))
        return s->fourthMomentSums[0].getChainIndex();
      if (auto h = dynamic_cast<const HeatmapOutput*>(&out))
        return h->covariances.at({0, 0}).getChainIndex();
      return dynamic_cast<const HistogramOutput&>(out).histograms[0].binCounts.getChainIndex();
    };
    EXPECT_EQ(run(c.depth, -1), c.lowest);
    EXPECT_EQ(hetest::errorOf([&] { run(c.depth - 1, -1); }),
              c.type + " needs a multiplication depth of " + to_string(c.depth) +
                  (c.depth > c.dataDepth ? " on the metadata's encrypted values, which are at chain index "
                                         : " on the data, which is at chain index ") +
                  to_string(c.depth - 1) +
                  (c.depth > c.dataDepth ? "; encrypt the data on a context of depth " + to_string(c.depth) +
                                               " or more."
                                         : "; encrypt it at chain index " + to_string(c.depth) + " or above.") +
                  c.reason);
    EXPECT_EQ(hetest::errorOf([&] { run(c.depth, c.dataDepth - 1); }),
              c.type + " needs a multiplication depth of " + to_string(c.dataDepth) +
                  " on the data, which is at chain index " + to_string(c.dataDepth - 1) +
                  "; encrypt it at chain index " + to_string(c.dataDepth) + " or above." + c.reason);
  }
}

} // namespace
} // namespace ulvarix
