// Measures the noise of the variances that SimpleStats and Heatmap decrypt for constant columns, on SEAL_CKKS:
// every value of a column is the same, so any variance decrypted is the computation's noise. The zero-variance
// test of the statistics is chosen from this table.
//
// Usage: StatisticsNoise [slots] [security level] [trials] [precisions] [rows] [magnitudes] [chunks]
//   security level: 0 for insecure test parameters (small slot counts).
//   precisions: comma-separated fractional/integer bits, e.g. 30/10,40/20,50/10
//   rows, magnitudes: comma-separated lists.
//   chunks: the rows are encrypted in this many chunks of near-equal size, as separate AnalysisData.
// Defaults: 8192 128 3 30/16,40/20,50/10 10,100,2000,8000 1,100,1000,30000 1. A magnitude of 2^I or more, which
// the statistics refuse at I integer bits, is left out at that precision.
// A run at 32768 slots takes several GB of memory: run one such at a time on a shared machine.
// Prints one line per precision, row count and magnitude: the largest |variance| over the trials from
// SimpleStats and from the heat map's diagonal, the largest |third| and |fourth moment sum| of SimpleStats, the
// largest |mean error| and its square.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/SimpleStats.h"
#include "hebase/Encoder.h"
#include "hebase/seal/SealCkksContext.h"

using namespace std;
using namespace ulvarix;

namespace {

vector<string> split(const string& s, char sep)
{
  vector<string> res;
  stringstream in(s);
  string item;
  while (getline(in, item, sep))
    if (!item.empty())
      res.push_back(item);
  return res;
}

} // namespace

int main(int argc, char** argv)
{
  const int slots = argc > 1 ? atoi(argv[1]) : 8192;
  const int security = argc > 2 ? atoi(argv[2]) : 128;
  const int trials = argc > 3 ? atoi(argv[3]) : 3;
  const vector<string> precisions = split(argc > 4 ? argv[4] : "30/16,40/20,50/10", ',');
  vector<int> rows, magnitudes;
  for (const string& r : split(argc > 5 ? argv[5] : "10,100,2000,8000", ','))
    rows.push_back(stoi(r));
  for (const string& m : split(argc > 6 ? argv[6] : "1,100,1000,30000", ','))
    magnitudes.push_back(stoi(m));
  const int chunks = argc > 7 ? atoi(argv[7]) : 1;

  printf("slots %d, security %d, %d trials, %d chunks; one column per magnitude, all rows equal\n", slots, security,
         trials, chunks);
  printf("%5s %5s %6s %6s %12s %12s %12s %12s %12s %12s\n", "frac", "int", "rows", "value", "simpleVar",
         "heatmapVar", "third", "fourth", "meanErr", "meanErr^2");
  for (const string& p : precisions) {
    const vector<string> fi = split(p, '/');
    const int frac = stoi(fi.at(0));
    const int intBits = stoi(fi.at(1));
    SealCkksContext he;
    // The depth SimpleStats asks for at these bits: its sums of fourth powers stay above the last level.
    const int depth = 4 + (3 * intBits + 7 + frac - 1) / frac;
    HeConfigRequirement req = security > 0 ? HeConfigRequirement(slots, depth, frac, intBits, security)
                                           : HeConfigRequirement::insecure(slots, depth, frac, intBits);
    he.init(req);
    Encoder enc(he);
    vector<int> all = magnitudes;
    magnitudes.clear();
    for (int v : all)
      if (v < ldexp(1.0, intBits))
        magnitudes.push_back(v);
    for (int n : rows) {
      vector<double> simple(magnitudes.size()), heat(magnitudes.size()), meanErr(magnitudes.size());
      vector<double> third(magnitudes.size()), fourth(magnitudes.size());
      for (int t = 0; t < trials; ++t) {
        string header;
        for (size_t c = 0; c < magnitudes.size(); ++c)
          header += (c ? ",c" : "c") + to_string(c);
        header += "\n";
        vector<unique_ptr<AnalysisData>> parts;
        AnalysisMetadata merged(he);
        for (int k = 0; k < chunks; ++k) {
          string csv = header;
          for (int r = k * n / chunks; r < (k + 1) * n / chunks; ++r) {
            for (size_t c = 0; c < magnitudes.size(); ++c)
              csv += (c ? "," : "") + to_string(magnitudes[c]);
            csv += "\n";
          }
          istringstream in(csv);
          parts.push_back(make_unique<AnalysisData>(he));
          parts.back()->encodeEncrypt(AnalysisDataPlain(in, true));
          merged.add(parts.back()->getMetadata());
        }
        SimpleStats s(he);
        Heatmap h(he);
        s.setMetadata(merged);
        h.setMetadata(merged);
        for (const auto& part : parts) {
          s.addData(part->getData());
          h.addData(part->getData());
        }
        auto so = dynamic_pointer_cast<SimpleStatsOutput>(s.compute());
        auto ho = dynamic_pointer_cast<HeatmapOutput>(h.compute());
        for (size_t c = 0; c < magnitudes.size(); ++c) {
          const int ci = static_cast<int>(c);
          simple[c] = max(simple[c], fabs(SimpleStatsOutput::sumOfSlots(enc, so->varianceSums[c])));
          heat[c] = max(heat[c], fabs(SimpleStatsOutput::sumOfSlots(enc, ho->covariances.at({ci, ci}))));
          third[c] = max(third[c], fabs(SimpleStatsOutput::sumOfSlots(enc, so->thirdMomentSums[c])));
          fourth[c] = max(fourth[c], fabs(SimpleStatsOutput::sumOfSlots(enc, so->fourthMomentSums[c])));
          meanErr[c] = max(meanErr[c], fabs(enc.decryptDecodeDouble(so->means[c]).at(0) - magnitudes[c]));
        }
      }
      for (size_t c = 0; c < magnitudes.size(); ++c)
        printf("%5d %5d %6d %6d %12.3e %12.3e %12.3e %12.3e %12.3e %12.3e\n", frac, intBits, n, magnitudes[c],
               simple[c], heat[c], third[c], fourth[c], meanErr[c], meanErr[c] * meanErr[c]);
      fflush(stdout);
    }
    magnitudes = all;
  }
  return 0;
}
