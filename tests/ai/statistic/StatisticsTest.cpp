/*
 * Checks encrypted simple statistics, correlations and histograms by computing the same figures
 * from clear rows and comparing them after decryption. The fixture encrypts ranges of one table as
 * chunks and merges their metadata. Its run() then hands a statistic the merged metadata, adds the
 * chunks, and takes the output through save, load and decryption, as its receiver would. The
 * metadata has to come before the data and is accepted once, so tests build a fresh statistic for
 * a new run. Further tests cover settings, altered saved outputs, call order and inputs that must
 * be refused.
 */
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/TestUtils.h"
#include <nlohmann/json.hpp>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/SimContexts.h"
#include "math/TTEncoder.h"

using namespace std;
using json = nlohmann::json;

namespace ulvarix {
namespace {

// Two chunks of one table: 10 and 5 records of three columns, on 8 slots (so tiles are partly filled).
const vector<vector<double>> ROWS = {{1, 12, 3},  {2, 14, 1},  {3, 13, 4},  {4, 18, 1}, {5, 11, 5},
                                     {6, 19, 9},  {7, 15, 2},  {8, 17, 6},  {9, 16, 5}, {10, 10, 3},
                                     {11, 20, 5}, {12, 12, 8}, {13, 14, 9}, {14, 13, 7}, {15, 18, 9}};

// Takes the half-open range [from, to) and repeats the header, since chunks are parsed separately
// and their metadata merges only under equal column names. The values are whole numbers, so the
// six decimals of to_string lose nothing.
string csvOf(size_t from, size_t to)
{
  string s = "a,b,c\n";
  for (size_t r = from; r < to; ++r)
    s += to_string(ROWS[r][0]) + "," + to_string(ROWS[r][1]) + "," + to_string(ROWS[r][2]) + "\n";
  return s;
}

struct Clear
{
  double mean, var, sd, skew, kurt;
};

// The reference for SimpleStats, found in two passes: the mean first, then the powers of the
// deviations from it. It needs at least two records, because the moments are divided by n - 1.
Clear clearStats(int col, size_t from, size_t to)
{
  double n = static_cast<double>(to - from), mean = 0;
  for (size_t r = from; r < to; ++r)
    mean += ROWS[r][col] / n;
  double m2 = 0, m3 = 0, m4 = 0;
  for (size_t r = from; r < to; ++r) {
    double d = ROWS[r][col] - mean;
    m2 += d * d;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  // The third and fourth moments are divided by n - 1 as well, and 3 is not subtracted from the
  // kurtosis. Column a over all 15 rows has mean 8 and squared deviations summing to 280, so var =
  // 280 / 14 = 20; its fourth powers sum to 9352, so kurt = 668 / 400 = 1.67.
  double var = m2 / (n - 1), sd = sqrt(var);
  return {mean, var, sd, m3 / (n - 1) / pow(sd, 3), m4 / (n - 1) / pow(sd, 4)};
}

// Covariance over the product of the standard deviations, with the n - 1 divisor in both, so a
// column against itself gives 1.
double clearCorr(int x, int y, size_t from, size_t to)
{
  Clear a = clearStats(x, from, to), b = clearStats(y, from, to);
  double c = 0;
  for (size_t r = from; r < to; ++r)
    c += (ROWS[r][x] - a.mean) * (ROWS[r][y] - b.mean);
  return c / (to - from - 1) / (a.sd * b.sd);
}

class StatisticsTest : public ::testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(8, 40));
  vector<shared_ptr<AnalysisData>> chunks;
  // Must stay declared below he: members are initialised in declaration order, and this one
  // dereferences he.
  AnalysisMetadata merged{*he};

  // Appends to both chunks and merged, which have to describe the same records. A test that calls
  // it again for a new table must reset both first. On 8 slots, {0, 10} fills one tile and 2 slots
  // of a second.
  void encryptChunks(const vector<pair<size_t, size_t>>& ranges)
  {
    for (const auto& r : ranges) {
      istringstream in(csvOf(r.first, r.second));
      auto d = make_shared<AnalysisData>(*he);
      d->encodeEncrypt(AnalysisDataPlain(in, true));
      chunks.push_back(d);
      merged.add(d->getMetadata());
    }
  }

  // Takes the interface type, so a single statistic and a StatisticsCalculator go through the same
  // path. It calls setMetadata, so it works once per object; compute() may be called again
  // afterwards.
  json run(StatisticApi& s)
  {
    s.setMetadata(merged);
    for (const auto& c : chunks)
      s.addData(c->getData());
    // The output travels saved to the key holder.
    stringstream ss;
    s.compute()->save(ss);
    return loadStatisticOutput(*he, ss)->decryptDecode();
  }
};

TEST_F(StatisticsTest, SimpleStatsOverTwoChunks)
{
  encryptChunks({{0, 10}, {10, 15}});
  SimpleStats stats(*he);
  json res = run(stats);
  const vector<string> names = {"a", "b", "c"};
  // The two-sided normal quantile for the default level 0.95. For column a the interval is 8 ±
  // 1.959964 x sqrt(20 / 15), about [5.737, 10.263].
  double z = 1.959964;
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(names[c]);
    Clear e = clearStats(c, 0, 15);
    EXPECT_NEAR(res["mean"][names[c]].get<double>(), e.mean, 1e-6);
    EXPECT_NEAR(res["variance"][names[c]].get<double>(), e.var, 1e-6);
    EXPECT_NEAR(res["std"][names[c]].get<double>(), e.sd, 1e-6);
    EXPECT_NEAR(res["skewness"][names[c]].get<double>(), e.skew, 1e-6);
    EXPECT_NEAR(res["kurtosis"][names[c]].get<double>(), e.kurt, 1e-6);
    EXPECT_NEAR(res["confidence_interval"][names[c]][0].get<double>(), e.mean - z * e.sd / sqrt(15.0), 1e-5);
    EXPECT_NEAR(res["confidence_interval"][names[c]][1].get<double>(), e.mean + z * e.sd / sqrt(15.0), 1e-5);
  }
}

TEST_F(StatisticsTest, SimpleStatsConfiguration)
{
  // The level is two-sided: 0.95 leaves 0.025 in each tail, and 0.5 gives the upper quartile of
  // the normal distribution.
  EXPECT_NEAR(SimpleStats::getZValue(0.95), 1.959964, 1e-6);
  EXPECT_NEAR(SimpleStats::getZValue(0.5), 0.674490, 1e-6);
  // Every level below 1 has a finite quantile: the largest one too, and those near 1 to full precision.
  EXPECT_NEAR(SimpleStats::getZValue(nextafter(1.0, 0.0)), 8.292361075813597, 1e-12);
  // 1 - 1e-15 has no exact double; the nearest lies 9 steps of 2^-53 below 1, and the expected
  // quantile belongs to that value.
  EXPECT_NEAR(SimpleStats::getZValue(1 - 1e-15), 8.026957018033892, 1e-9);
  SimpleStats s(*he);
  // A misspelt setting would leave the default in place without a word.
  EXPECT_THROW(s.init(json::parse(R"({"confidence": 0.9})")), invalid_argument);
  EXPECT_THROW(s.init(json(3)), json::type_error);
  // Null settings are accepted and keep the default, while a bare number is a type error.
  s.init(json());
  EXPECT_DOUBLE_EQ(s.getConfidenceLevel(), 0.95);
  // Both ends of the range are excluded. The message prints the level with six decimals, so "0"
  // appears as 0.000000.
  for (string bad : {"0", "1", "-0.2", "1.5"}) {
    try {
      s.init(json::parse("{\"confidence_level\": " + bad + "}"));
      FAIL() << bad;
    } catch (const invalid_argument& e) {
      EXPECT_EQ(string(e.what()), "SimpleStats initialization failed: \"confidence_level\" must be in the "
                                  "range (0, 1), while the given confidence_level is " +
                                      to_string(stod(bad)) + ".");
    }
  }
  // The refused levels must not have replaced the earlier one.
  EXPECT_DOUBLE_EQ(s.getConfidenceLevel(), 0.95);
  // A boolean is not read as the level 1; it fails on its type before the range matters.
  EXPECT_THROW(s.init(json::parse(R"({"confidence_level": true})")), json::type_error);
}

TEST_F(StatisticsTest, HeatmapCorrelations)
{
  encryptChunks({{0, 10}, {10, 15}});
  Heatmap hm(*he);
  json res = run(hm);
  // Three columns give 3 x 3 entries: the diagonal and both orders of each pair.
  ASSERT_EQ(res["data"].size(), 9u);
  const vector<string> names = {"a", "b", "c"};
  for (const json& e : res["data"]) {
    int x = static_cast<int>(find(names.begin(), names.end(), e["row"].get<string>()) - names.begin());
    int y = static_cast<int>(find(names.begin(), names.end(), e["col"].get<string>()) - names.begin());
    EXPECT_NEAR(e["value"].get<double>(), clearCorr(x, y, 0, 15), 1e-6) << x << "," << y;
  }
  // Order: (a,a), (a,b), (b,a), ...
  EXPECT_EQ(res["data"][1]["row"], "a");
  // A pair is followed directly by its mirror. Row-by-row order would put (a,c) at index 2
  // instead.
  EXPECT_EQ(res["data"][1]["col"], "b");
  EXPECT_EQ(res["data"][2]["row"], "b");
  EXPECT_EQ(res["data"][2]["col"], "a");
}

// Here up = 2x + 1 and down = -2x, so the correlations are exactly 1 or -1.
TEST_F(StatisticsTest, HeatmapOfLinearColumns)
{
  istringstream in("x,up,down\n1,3,-2\n2,5,-4\n4,9,-8\n7,15,-14\n");
  AnalysisData d(*he);
  d.encodeEncrypt(AnalysisDataPlain(in, true));
  // This table does not come from ROWS, so the test fills the two fixture members itself, as
  // encryptChunks() would.
  chunks.push_back(make_shared<AnalysisData>(d));
  merged.add(d.getMetadata());
  Heatmap hm(*he);
  json res = run(hm);
  ASSERT_EQ(res["data"].size(), 9u);
  for (const json& e : res["data"]) {
    // True when exactly one of the two columns is down; down against itself still correlates at 1.
    bool opposite = (e["row"] == "down") != (e["col"] == "down");
    EXPECT_NEAR(e["value"].get<double>(), opposite ? -1 : 1, 1e-9) << e.dump();
  }
}

TEST_F(StatisticsTest, HeatmapOutputRejectsBadIndexAndMissingPairs)
{
  HeatmapOutput out(*he);
  // Names without any covariances: decoding must fail on the absent pairs rather than report a
  // value for them.
  out.columnNames = {"a", "b", "c"};
  EXPECT_THROW(out.decryptDecode(), out_of_range);
  stringstream ss;
  out.save(ss);
  string bytes = ss.str();
  // Append an entry count of 1 and the index 5 in place of the saved count of 0 and what follows it (the
  // count of means, the records, the tiles and the bootstrap's error), before the checksum.
  bytes.resize(bytes.size() - 4 - 36);
  // The widths matter: the count is stored in 8 bytes and the index in 4. Index 5 is out of range
  // because the stream names three columns.
  uint64_t one = 1;
  int32_t five = 5;
  bytes.append(reinterpret_cast<const char*>(&one), 8);
  bytes.append(reinterpret_cast<const char*>(&five), 4);
  // Fills the place of the checksum cut off above. The bytes are resealed so that loading gets as
  // far as the index check.
  bytes.append(4, '\0');
  stringstream bad(hetest::resealed(bytes));
  try {
    loadStatisticOutput(*he, bad);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_STREQ(e.what(), "HeatmapOuput::loadImpl failed: invalid column index (5) has been read from the given "
                           "stream. Column indexes must be non-negative and smaller than 3.");
  }
  // Three columns need three means (their noise depends on them); a refused load leaves the target as it was.
  HeatmapOutput target(*he);
  // A name the saved output does not hold, so the check at the end can tell whether the failed
  // load overwrote it.
  target.columnNames = {"x"};
  // Starts again from the unaltered bytes, which hold three names and no means.
  stringstream saved(ss.str());
  try {
    target.load(saved);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_NE(string(e.what()).find("0 tiles of means for 3 columns"), string::npos) << e.what();
  }
  EXPECT_EQ(target.columnNames, vector<string>{"x"});
}

TEST_F(StatisticsTest, HistogramWithCallerBounds)
{
  encryptChunks({{0, 10}, {10, 15}});
  Histogram h(*he);
  h.init(json::parse(R"({"bins": 4, "grep": 4, "frep": 2, "lower_bounds": {"a": 0.5, "b": 9.5, "c": 0.5},
                         "upper_bounds": {"a": 16.5, "b": 21.5, "c": 9.7}})"));
  json res = run(h);
  // Edges chosen so that no value sits on an edge.
  struct Col { string name; double lo, hi; int col; };
  // Column c, for example, has bins (9.7 - 0.5) / 4 = 2.3 wide with edges 0.5, 2.8, 5.1, 7.4 and
  // 9.7, and counts 3, 6, 2 and 4, which add up to the 15 records of both chunks.
  for (const Col& c : vector<Col>{{"a", 0.5, 16.5, 0}, {"b", 9.5, 21.5, 1}, {"c", 0.5, 9.7, 2}}) {
    SCOPED_TRACE(c.name);
    const json& bins = res[c.name]["bins"];
    ASSERT_EQ(bins.size(), 4u);
    double w = (c.hi - c.lo) / 4;
    for (int k = 0; k < 4; ++k) {
      double lo = c.lo + k * w, hi = lo + w;
      int expected = 0;
      for (const auto& row : ROWS)
        expected += row[c.col] > lo && row[c.col] < hi;
      EXPECT_NEAR(bins[k]["min"].get<double>(), lo, 1e-9);
      EXPECT_NEAR(bins[k]["max"].get<double>(), hi, 1e-9);
      // Compared exactly, so the decoded count has to be a whole number, whereas the edges are
      // allowed 1e-9.
      EXPECT_EQ(bins[k]["samples"].get<double>(), expected) << "bin " << k;
    }
  }
}

TEST_F(StatisticsTest, HistogramEdgesThatDoNotMatchTheCountsAreRefused)
{
  // Each bin reads its two edges: an output pairing counts with edges of other bins (as a saved one may) would
  // read past them.
  encryptChunks({{0, 10}});
  Histogram h(*he);
  h.init(json::parse(R"({"bins": 3, "grep": 2, "frep": 1, "lower_bounds": {"a": 0, "b": 0, "c": 0},
                         "upper_bounds": {"a": 20, "b": 20, "c": 20}})"));
  run(h);
  // Computes again to get the output object itself, whose tensors can be altered before saving;
  // run() returns just the decoded JSON.
  auto out = dynamic_pointer_cast<HistogramOutput>(h.compute());
  ASSERT_TRUE(out);
  Histogram fewer(*he);
  fewer.init(json::parse(R"({"bins": 2, "grep": 2, "frep": 1, "lower_bounds": {"a": 0, "b": 0, "c": 0},
                              "upper_bounds": {"a": 20, "b": 20, "c": 20}})"));
  run(fewer);
  auto twoBins = dynamic_pointer_cast<HistogramOutput>(fewer.compute());
  // Column 1 now has counts for three bins but upper edges for two; column 2 gets its counts in
  // place of its lower edges.
  out->histograms[1].binUpperEdges = twoBins->histograms[1].binUpperEdges;
  out->histograms[2].binLowerEdges = out->histograms[2].binCounts;
  for (int col : {1, 2}) {
    stringstream saved;
    out->save(saved);
    try {
      loadStatisticOutput(*he, saved)->decryptDecode();
      FAIL() << "column " << col;
    } catch (const runtime_error& e) {
      EXPECT_NE(string(e.what()).find("do not make one pair of edges per bin"), string::npos) << e.what();
    }
    // Puts a consistent histogram back in column 1, so the second pass can fail only on column 2.
    out->histograms[1] = out->histograms[0];
  }
}

TEST_F(StatisticsTest, HistogramConfigurationAndRange)
{
  Histogram h(*he);
  h.init(json::object());
  EXPECT_EQ(h.getNumBins(), 5);
  EXPECT_EQ(h.getGRep(), 3);
  EXPECT_EQ(h.getFRep(), 1);
  EXPECT_THROW(h.init(json::parse(R"({"bins": "x"})")), json::type_error);
  EXPECT_THROW(Histogram(*he).init(json::parse(R"({"bins": 0})")), invalid_argument);
  {
    // Edges are not rounded (to two decimals they could not tell the bins of a narrow range apart), and the
    // edge between two bins is the same number in both.
    encryptChunks({{0, 10}});
    Histogram exact(*he);
    // Bounds for column a alone are enough here: with a single chunk, b and c fall back to the
    // metadata's range. The middle edge is (0.123 + 10.456) / 2 = 5.2895.
    exact.init(json::parse(R"({"bins": 2, "lower_bounds": {"a": 0.123}, "upper_bounds": {"a": 10.456}})"));
    json bins = run(exact)["a"]["bins"];
    EXPECT_NEAR(bins[0]["min"].get<double>(), 0.123, 1e-12);
    EXPECT_NEAR(bins[0]["max"].get<double>(), 5.2895, 1e-12);
    EXPECT_EQ(bins[0]["max"].get<double>(), bins[1]["min"].get<double>());
    EXPECT_NEAR(bins[1]["max"].get<double>(), 10.456, 1e-12);
    // Without this reset the next encryptChunks() would make merged a two-chunk metadata, and the
    // histogram without bounds below would be refused.
    chunks.clear();
    merged = AnalysisMetadata(*he);
  }
  EXPECT_THROW(Histogram(*he).init(json::parse(R"({"grep": -1})")), invalid_argument);

  // One chunk without bounds: bins over the metadata range [9.5, 19.95] of values 10..19, in steps of 2.09.
  encryptChunks({{0, 10}});
  Histogram one(*he);
  json res = run(one);
  const json& bins = res["b"]["bins"];
  ASSERT_EQ(bins.size(), 5u);
  // The range comes from widening 10 and 19 outwards by 5 % of their magnitude: 10 - 0.5 and 19 +
  // 0.95. The inner edges 11.59, 13.68, 15.77 and 17.86 leave two of the ten values in each bin.
  EXPECT_NEAR(bins[0]["min"].get<double>(), 9.5, 1e-9);
  EXPECT_NEAR(bins[1]["min"].get<double>(), 11.59, 1e-9);
  EXPECT_NEAR(bins[4]["max"].get<double>(), 19.95, 1e-9);
  double total = 0;
  for (const json& b : bins)
    total += b["samples"].get<double>();
  EXPECT_EQ(total, 10);
}

TEST_F(StatisticsTest, HistogramNeedsBoundsForSeveralChunks)
{
  // Merged metadata keeps the first chunk's range. For column a that ends at 10 x 1.05 = 10.5,
  // while the second chunk holds 11 to 15, hence the demand for bounds.
  encryptChunks({{0, 10}, {10, 15}});
  Histogram h(*he);
  // A column given one bound alone is refused with the settings; one given none splits the metadata's range.
  try {
    h.init(json::parse(R"({"lower_bounds": {"a": 0}, "upper_bounds": {"a": 16, "b": 30}})"));
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Histogram initialization failed: \"upper_bounds\" names column b, which \"lower_bounds\" "
                           "does not: give each column both bounds, or neither (its bins then split the metadata's "
                           "range).");
  }
  // These settings are consistent in themselves, so init() takes them; that b and c lack bounds
  // matters only once the chunk count is known.
  h.init(json::parse(R"({"lower_bounds": {"a": 0}, "upper_bounds": {"a": 16}})"));
  // Refused with the metadata, which tells the chunks apart, rather than at the first chunk.
  try {
    h.setMetadata(merged);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Histogram: the metadata is merged from 2 chunks, and columns b, c have no "
                           "\"lower_bounds\" and \"upper_bounds\": a histogram over several chunks needs both bounds "
                           "on every column. Give them in the settings, or encrypt the data as one chunk.");
  }
  h.init(json::parse(R"({"lower_bounds": {"a": 0, "b": 0, "c": 0},
                          "upper_bounds": {"a": 16, "b": 30, "c": 30}})"));
  // Must succeed on the same object: the refused call above does not count as the one permitted
  // setMetadata().
  h.setMetadata(merged);
  h.addData(chunks[0]->getData());
}

TEST_F(StatisticsTest, FrameworkOrderAndShapeChecks)
{
  encryptChunks({{0, 10}});
  SimpleStats s(*he);
  try {
    s.addData(chunks[0]->getData());
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_STREQ(e.what(), "Statistic::setMetadata() must be called before Statistic::addData().");
  }
  s.setMetadata(merged);
  try {
    s.setMetadata(merged);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_STREQ(e.what(), "Statistic::setMetadata() may only be called once.");
  }
  // Tiles of 4 x 2 also fill the 8 slots, but they put two columns in one tile, while statistics
  // expect one column per tile.
  CTileTensor wide(*he);
  TTEncoder(*he).encodeEncrypt(wide, TTShape({4, 2}), DoubleTensor(vector<int>{4, 3}));
  // Keeps whatever the refusal prints to stderr out of the test log; the captured text is dropped
  // below.
  testing::internal::CaptureStderr();
  try {
    s.addData(wide);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Can't add data to statistic: the tile size of the second dimension is expcted to be 1");
  }
  testing::internal::GetCapturedStderr();
}

// One record leaves n - 1 = 0 as the divisor of the variance. The metadata is still accepted, and
// the refusal comes with the data.
TEST_F(StatisticsTest, SingleRecordRefused)
{
  encryptChunks({{0, 1}});
  for (shared_ptr<Statistic> s : vector<shared_ptr<Statistic>>{make_shared<SimpleStats>(*he), make_shared<Heatmap>(*he)}) {
    s->setMetadata(merged);
    EXPECT_THROW(s->addData(chunks[0]->getData()), runtime_error);
  }
}

TEST_F(StatisticsTest, CalculatorBundlesOutputs)
{
  encryptChunks({{0, 10}, {10, 15}});
  StatisticsCalculator calc(*he, json::parse(R"({"simpleStats": {"confidence_level": 0.5}, "heatmap": null})"));
  ASSERT_EQ(calc.getStatistics().size(), 2u);
  // The JSON object keeps its keys sorted, so heatmap comes first although the settings text names
  // simpleStats first. Its null settings mean the defaults.
  EXPECT_NE(dynamic_cast<Heatmap*>(calc.getStatistics()[0].get()), nullptr);
  json res = run(calc);
  EXPECT_EQ(res["heatmap"]["data"].size(), 9u);
  Clear a = clearStats(0, 0, 15);
  // Index 1 is the upper end of the interval: 8 + 0.674490 x sqrt(20 / 15), about 8.779, which
  // shows that the nested confidence_level reached SimpleStats.
  EXPECT_NEAR(res["simpleStats"]["confidence_interval"]["a"][1].get<double>(), a.mean + 0.674490 * a.sd / sqrt(15.0),
              1e-5);

  // With no statistics configured, compute() works even without metadata or data and decodes to
  // null.
  EXPECT_TRUE(StatisticsCalculator(*he, json::object()).compute()->decryptDecode().is_null());
  EXPECT_TRUE(StatisticsCalculator(*he, json()).compute()->decryptDecode().is_null());
  try {
    // Type names are case-sensitive, and an unknown one is refused at construction, before its
    // settings are looked at.
    StatisticsCalculator c(*he, json::parse(R"({"Heatmap": 1})"));
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_EQ(string(e.what()), "StatisticsCalculator: unknown statistic type \"Heatmap\"; the types are "
                                "\"heatmap\", \"histogram\" and \"simpleStats\".");
  }
  for (const json& bad : {json::array({1}), json(3)})
    EXPECT_THROW(StatisticsCalculator(*he, bad), json::type_error);
  // The rule that metadata comes before data holds through the calculator too.
  StatisticsCalculator fresh(*he, json::parse(R"({"histogram": {}})"));
  EXPECT_THROW(fresh.addData(chunks[0]->getData()), runtime_error);
}

} // namespace
} // namespace ulvarix
