// Measures how far the statistics decrypted on SEAL_CKKS lie from the same statistics computed in double
// precision, for columns of a spread typical of real data. The precision table of the README comes from it: the
// worst of 40 trials at 8192 slots, 25 at 16384 and 6 at 32768 (the 40 at 8192 slots take about two minutes on
// one core), since a single draw is often several times better than the worst.
//
// Usage: StatisticsPrecision [slots] [security level] [trials] [fractional bits] [rows]
//   security level: 0 for insecure test parameters; fractional bits: comma-separated, e.g. 30,40,50.
// Defaults: 8192 128 3 30,40,50 3000. The integer bits are 16 (10 at 50 fractional bits, where a prime holds no
// more), the depth what SimpleStats needs there; a precision the slot count cannot hold at that depth is skipped.
// Columns: big = B + 0.5 N(0,1) with B = 30000, or 0.9 2^I where 30000 does not fit the I integer bits (921.6 at
// 10: the statistics refuse values of 2^I or more), fine = 1000 + 0.01 N(0,1), unit = N(0,1), skewed = Exp(1),
// related = 0.6 unit + 0.8 N(0,1), linear = 2 unit + 3. Prints, per fractional bits and column, the largest
// error over the trials of the mean (absolute, and as a share of the 95% confidence interval's half-width), the
// std (relative), the skewness and kurtosis (absolute; "nan" when every trial reported NaN, as the precision
// cannot resolve them), and the largest absolute error of the column's correlations with unit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/seal/SealCkksContext.h"

using namespace std;
using namespace ulvarix;

namespace {

vector<int> splitInts(const string& s)
{
  vector<int> res;
  stringstream in(s);
  string item;
  while (getline(in, item, ','))
    if (!item.empty())
      res.push_back(stoi(item));
  return res;
}

struct Moments
{
  double mean, sd, skewness, kurtosis;
};

// As the statistics define them: sample variance, and the third and fourth moment sums over (n - 1) sd^k.
Moments momentsOf(const vector<double>& x)
{
  const double n = static_cast<double>(x.size());
  long double s = 0;
  for (double v : x)
    s += v;
  const double mean = static_cast<double>(s / n);
  long double m2 = 0, m3 = 0, m4 = 0;
  for (double v : x) {
    const long double c = v - mean;
    m2 += c * c;
    m3 += c * c * c;
    m4 += c * c * c * c;
  }
  const double var = static_cast<double>(m2 / (n - 1));
  const double sd = sqrt(var);
  return {mean, sd, static_cast<double>(m3 / (n - 1)) / pow(sd, 3), static_cast<double>(m4 / (n - 1)) / (var * var)};
}

double correlation(const vector<double>& a, const vector<double>& b)
{
  const Moments ma = momentsOf(a), mb = momentsOf(b);
  long double s = 0;
  for (size_t i = 0; i < a.size(); ++i)
    s += (a[i] - ma.mean) * (b[i] - mb.mean);
  return static_cast<double>(s / (a.size() - 1)) / (ma.sd * mb.sd);
}

// The largest error seen; NaN until a trial gives a number.
void keepWorst(double& worst, double error)
{
  if (!isnan(error) && (isnan(worst) || error > worst))
    worst = error;
}

} // namespace

int main(int argc, char** argv)
{
  const int slots = argc > 1 ? atoi(argv[1]) : 8192;
  const int security = argc > 2 ? atoi(argv[2]) : 128;
  const int trials = argc > 3 ? atoi(argv[3]) : 3;
  const vector<int> fracs = splitInts(argc > 4 ? argv[4] : "30,40,50");
  const int rows = argc > 5 ? atoi(argv[5]) : 3000;
  const vector<string> names = {"big", "fine", "unit", "skewed", "related", "linear"};
  const int unit = 2;

  printf("slots %d, security %d, %d trials, %d rows in one chunk\n", slots, security, trials, rows);
  printf("%4s %-8s %11s %8s %11s %11s %11s %11s\n", "frac", "column", "mean", "of CI", "std (rel)", "skewness",
         "kurtosis", "corr");
  for (int frac : fracs) {
    const int intBits = min(16, 60 - frac);
    // The depth SimpleStats asks for at these bits: its sums of fourth powers stay above the last level.
    const int depth = 4 + (3 * intBits + 7 + frac - 1) / frac;
    HeConfigRequirement req = security > 0 ? HeConfigRequirement(slots, depth, frac, intBits, security)
                                           : HeConfigRequirement::insecure(slots, depth, frac, intBits);
    SealCkksContext he;
    try {
      he.init(req);
    } catch (const exception& e) {
      printf("%4d not feasible: %s\n", frac, e.what());
      continue;
    }
    printf("%4d: %d integer bits, depth %d, big column around %g\n", frac, intBits, depth,
           min(30000.0, 0.9 * ldexp(1.0, intBits)));
    const double bigMean = min(30000.0, 0.9 * ldexp(1.0, intBits));
    const size_t m = names.size();
    vector<double> meanErr(m, NAN), ciShare(m, NAN), sdErr(m, NAN), skewErr(m, NAN), kurtErr(m, NAN),
        corrErr(m, NAN);
    mt19937_64 rng(frac);
    normal_distribution<double> normal;
    exponential_distribution<double> exponential;
    for (int t = 0; t < trials; ++t) {
      vector<vector<double>> cols(m, vector<double>(rows));
      for (int r = 0; r < rows; ++r) {
        const double g = normal(rng);
        cols[0][r] = bigMean + 0.5 * normal(rng);
        cols[1][r] = 1000 + 0.01 * normal(rng);
        cols[2][r] = g;
        cols[3][r] = exponential(rng);
        cols[4][r] = 0.6 * g + 0.8 * normal(rng);
        cols[5][r] = 2 * g + 3;
      }
      ostringstream csv;
      csv.precision(17);
      for (size_t c = 0; c < m; ++c)
        csv << (c ? "," : "") << names[c];
      csv << "\n";
      for (int r = 0; r < rows; ++r) {
        for (size_t c = 0; c < m; ++c)
          csv << (c ? "," : "") << cols[c][r];
        csv << "\n";
      }
      istringstream in(csv.str());
      AnalysisData data(he);
      data.encodeEncrypt(AnalysisDataPlain(in, true));
      StatisticsCalculator calc(he, {{"simpleStats", nullptr}, {"heatmap", nullptr}});
      calc.setMetadata(data.getMetadata());
      calc.addData(data.getData());
      const nlohmann::json res = calc.compute()->decryptDecode();
      const nlohmann::json& simple = res.at("simpleStats");
      map<pair<string, string>, double> corr;
      for (const auto& e : res.at("heatmap").at("data"))
        corr[{e.at("row").get<string>(), e.at("col").get<string>()}] =
            e.at("value").is_number() ? e.at("value").get<double>() : NAN;
      for (size_t c = 0; c < m; ++c) {
        const Moments exact = momentsOf(cols[c]);
        auto got = [&](const char* measure) {
          const auto& v = simple.at(measure).at(names[c]);
          return v.is_number() ? v.get<double>() : NAN;
        };
        const double err = fabs(got("mean") - exact.mean);
        keepWorst(meanErr[c], err);
        keepWorst(ciShare[c], err / (SimpleStats::getZValue(0.95) * exact.sd / sqrt(rows)));
        keepWorst(sdErr[c], fabs(got("std") / exact.sd - 1));
        keepWorst(skewErr[c], fabs(got("skewness") - exact.skewness));
        keepWorst(kurtErr[c], fabs(got("kurtosis") - exact.kurtosis));
        if (static_cast<int>(c) != unit)
          keepWorst(corrErr[c], fabs(corr.at({names[unit], names[c]}) - correlation(cols[unit], cols[c])));
      }
    }
    for (size_t c = 0; c < m; ++c)
      printf("%4d %-8s %11.2e %7.2f%% %11.2e %11.2e %11.2e %11.2e\n", frac, names[c].c_str(), meanErr[c],
             100 * ciShare[c], sdErr[c], skewErr[c], kurtErr[c], corrErr[c]);
    fflush(stdout);
  }
  return 0;
}
