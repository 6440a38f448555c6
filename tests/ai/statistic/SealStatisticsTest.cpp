#include <cmath>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "ai/statistic/StatisticOutput.h"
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

} // namespace
} // namespace ulvarix
