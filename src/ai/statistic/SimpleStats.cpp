#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/AnalysisDataPlain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>

#include <boost/math/special_functions/erf.hpp>
#include <nlohmann/json.hpp>

#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/CTileTensor.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<SimpleStatsOutput>("SimpleStatsOutput");

void saveTiles(ostream& out, const vector<CTile>& tiles)
{
  BinIoUtils::writeSizeT(out, tiles.size());
  for (const CTile& t : tiles)
    t.save(out);
}

const uint64_t MAX_COLUMNS = 100000;

vector<CTile> loadTiles(const HeContext& he, istream& in, uint64_t n)
{
  vector<CTile> res;
  for (uint64_t i = 0; i < n; ++i) {
    res.emplace_back(he);
    res.back().load(in);
  }
  return res;
}

vector<CTile> loadTiles(const HeContext& he, istream& in)
{
  return loadTiles(he, in, BinIoUtils::readSizeTChecked(in, MAX_COLUMNS));
}

void accumulate(CTile& acc, const CTile& part)
{
  if (acc.isEmpty())
    acc = part;
  else
    acc.add(part);
}

} // namespace

SimpleStatsOutput::SimpleStatsOutput(const HeContext& he) : he(he) {}

int32_t SimpleStatsOutput::getContextId() const { return he.getContextId(); }

pair<double, double> SimpleStatsOutput::getConfidenceInterval(double mean, double std) const
{
  return {mean - confidenceIntervalFactor * std, mean + confidenceIntervalFactor * std};
}

double SimpleStatsOutput::sumOfSlots(const Encoder& enc, const CTile& tile)
{
  double s = 0;
  for (double v : enc.decryptDecodeDouble(tile))
    s += v;
  return s;
}

nlohmann::json SimpleStatsOutput::decryptDecode() const
{
  validateColumns();
  Encoder enc(he);
  nlohmann::json meanJ, varJ, stdJ, ciJ, skewJ, kurtJ;
  for (size_t i = 0; i < columnNames.size(); ++i) {
    const string& s = columnNames[i];
    // The owner divides the sum itself: a mean computed under encryption carries the rounding of 1 / n to
    // the context's scale, relative error up to n 2^-(f+1), which at 30 bits moves a mean of 30,000 by a
    // good part of its confidence interval.
    const double mean = enc.decryptDecodeDouble(sums[i]).at(0) / numSamples;
    double variance = sumOfSlots(enc, varianceSums[i]);
    // A constant column: its variance is noise, and so is anything divided by its standard deviation.
    const double B = recordError;
    const bool constant = isZeroVariance(he, variance, mean, numSamples, numTiles, B);
    if (constant)
      variance = 0;
    double sd = sqrt(variance);
    pair<double, double> ci = getConfidenceInterval(mean, sd);
    meanJ[s] = mean;
    varJ[s] = variance;
    stdJ[s] = sd;
    ciJ[s] = nlohmann::json::array({ci.first, ci.second});
    // A higher moment is kept where its error, from the sums' noise and the mean's error, is within the
    // tolerance: a spread barely above the noise has a variance but no resolvable shape.
    double skewness = NAN, kurtosis = NAN;
    if (!constant) {
      const double noise = momentSumNoiseBound(he, mean, numTiles);
      const double r = meanErrorBound(he, mean, numSamples) / sd;
      skewness = sumOfSlots(enc, thirdMomentSums[i]) / pow(sd, 3);
      kurtosis = sumOfSlots(enc, fourthMomentSums[i]) / pow(sd, 4);
      // The masks' relative error rho: twice in each moment sum, so a skewness (third sum over the variance to
      // 1.5) moves by up to 5 rho of itself and a kurtosis (fourth sum over the variance squared) by 6 rho.
      const double rho = maskRelativeError(he, numSamples);
      // The variance's own absolute noise, relative to it, reaches a skewness 1.5 times (over the variance to
      // 1.5) and a kurtosis twice (over its square): a lone record far from a tight cluster gives a kurtosis near
      // n, which a relative error of the variance far below 0.01 moves by more than 0.01.
      // A bootstrapped record or mean errs by up to B (HeContext::getBootstrapErrorBound), b of the deviation.
      const double b = B / sd;
      const double varianceShare =
          (varianceNoiseBound(he, mean, numSamples, numTiles) + 6 * B * sd + 8 * B * B) / variance;
      const double skew = skewness;
      if (!(noise / pow(sd, 3) + 3 * r + (5 * rho + 1.5 * varianceShare) * fabs(skew) +
                b * (6 + b * (17 + 16 * b)) <=
            derivedStatisticTolerance))
        skewness = NAN;
      if (!(noise / pow(sd, 4) + 4 * r * (1 + fabs(skew)) + 6 * r * r +
                (6 * rho + 2 * varianceShare) * fabs(kurtosis) + 8 * b * sqrt(fabs(kurtosis)) +
                b * b * (24 + b * (46 + 32 * b)) <=
            derivedStatisticTolerance))
        kurtosis = NAN;
    }
    skewJ[s] = skewness;
    kurtJ[s] = kurtosis;
  }
  nlohmann::json res;
  res["mean"] = meanJ;
  res["variance"] = varJ;
  res["std"] = stdJ;
  res["skewness"] = skewJ;
  res["kurtosis"] = kurtJ;
  res["confidence_interval"] = ciJ;
  return res;
}

void SimpleStatsOutput::saveImpl(ostream& out) const
{
  saveTiles(out, sums);
  BinIoUtils::writeDouble(out, confidenceIntervalFactor);
  BinIoUtils::writeStringVector(out, columnNames);
  saveTiles(out, means);
  saveTiles(out, varianceSums);
  saveTiles(out, thirdMomentSums);
  saveTiles(out, fourthMomentSums);
  BinIoUtils::writeInt32(out, numSamples);
  BinIoUtils::writeInt64(out, numTiles);
  BinIoUtils::writeDouble(out, recordError);
}

void SimpleStatsOutput::loadImpl(istream& in)
{
  refuseEarlierSavedLayout(in, "SimpleStatsOutput");
  // The column sums come first. The layout saved before them starts with the interval factor, a positive
  // double, whose bits read as a count far above any number of columns.
  const uint64_t numSums = BinIoUtils::readUint64(in);
  if (numSums > MAX_COLUMNS)
    throw runtime_error("This SimpleStatsOutput was saved by an earlier version of the library, in a layout this "
                        "version does not read (it lacks the column sums): compute the statistics again.");
  SimpleStatsOutput loaded(he);
  loaded.sums = loadTiles(he, in, numSums);
  loaded.confidenceIntervalFactor = BinIoUtils::readDouble(in);
  loaded.columnNames = BinIoUtils::readStringVector(in, 100000, MAX_COLUMN_NAME_LENGTH + 1);
  loaded.means = loadTiles(he, in);
  loaded.varianceSums = loadTiles(he, in);
  loaded.thirdMomentSums = loadTiles(he, in);
  loaded.fourthMomentSums = loadTiles(he, in);
  loaded.numSamples = BinIoUtils::readInt32(in);
  loaded.numTiles = BinIoUtils::readInt64(in);
  // Kept since chunks are bootstrapped; an output saved before holds none.
  if (BinIoUtils::remainingBytes(in) != 0)
    loaded.recordError = BinIoUtils::readDouble(in);
  loaded.validateColumns();
  requireContentReadWhole(in);
  confidenceIntervalFactor = loaded.confidenceIntervalFactor;
  columnNames = std::move(loaded.columnNames);
  sums = std::move(loaded.sums);
  means = std::move(loaded.means);
  varianceSums = std::move(loaded.varianceSums);
  thirdMomentSums = std::move(loaded.thirdMomentSums);
  fourthMomentSums = std::move(loaded.fourthMomentSums);
  numSamples = loaded.numSamples;
  numTiles = loaded.numTiles;
  recordError = loaded.recordError;
}

void SimpleStatsOutput::validateColumns() const
{
  size_t n = columnNames.size();
  if (sums.size() != n || means.size() != n || varianceSums.size() != n || thirdMomentSums.size() != n ||
      fourthMomentSums.size() != n)
    throw runtime_error("Simple statistics output of " + to_string(n) + " columns holds " + to_string(sums.size()) +
                        ", " + to_string(means.size()) + ", " + to_string(varianceSums.size()) + ", " +
                        to_string(thirdMomentSums.size()) + " and " + to_string(fourthMomentSums.size()) +
                        " tiles of sums, means and moment sums");
  if (numSamples < 0 || numTiles < 0)
    throw runtime_error("Simple statistics output counts " + to_string(numSamples) + " records and " +
                        to_string(numTiles) + " tiles; neither may be negative");
  if (!(recordError >= 0 && recordError < 1e300))
    throw runtime_error("Simple statistics output states a bootstrap error of " + to_string(recordError) +
                        "; it must be a finite number, 0 or more");
}

SimpleStats::SimpleStats(const HeContext& he) : Statistic(he), output(make_shared<SimpleStatsOutput>(he)) {}

double SimpleStats::inverseNormalCdf(double p) { return sqrt(2.0) * boost::math::erf_inv(2 * p - 1); }

// The two-sided quantile is sqrt(2) erfinv(level): taken directly, not through the quantile of (level + 1) / 2,
// whose rounding made the largest level below 1 the quantile of 1, an overflow, and cost the levels near 1 digits.
double SimpleStats::getZValue(double confidenceLevel) { return sqrt(2.0) * boost::math::erf_inv(confidenceLevel); }

void SimpleStats::init(const nlohmann::json& config)
{
  validateSettingKeys(config, {"confidence_level"});
  if (config.is_null() || !config.contains("confidence_level"))
    return;
  const double level =
      readNumberSetting(config.at("confidence_level"), "SimpleStats initialization failed: \"confidence_level\"");
  if (!(level > 0 && level < 1))
    throw invalid_argument(
        "SimpleStats initialization failed: \"confidence_level\" must be in the range (0, 1), while the given "
        "confidence_level is " +
        to_string(level) + ".");
  confidenceLevel = level;
}

bool SimpleStats::bootstrapsLowInput() const { return bootstrapsBelow(getComputeDepth()); }

int SimpleStats::getDataDepth(const CTileTensor&) const { return dataDepthFor(getComputeDepth()); }

int SimpleStats::getMetadataDepth(const AnalysisMetadata&) const { return metadataDepthFor(getComputeDepth()); }

int SimpleStats::sumLevels() const
{
  // Values below 2^I (AnalysisMetadata::validateValues) centre to below 2^(I+1); their fourth powers over n - 1,
  // summed, stay below 2^(4I+5) whatever the number of records.
  return levelsToHold(4 * he.getHeConfigRequirement().integerPartPrecision + 5);
}

string SimpleStats::getDepthReason() const
{
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  const int k = sumLevels();
  if (k == 0)
    return "";
  return " The sums of fourth powers of values below 2^" + to_string(req.integerPartPrecision) + " reach 2^" +
         to_string(4 * req.integerPartPrecision + 5) + ", which needs " + to_string(k) + (k == 1 ? " level" : " levels") +
         " above the last at " + to_string(req.fractionalPartPrecision) + " fractional bits.";
}

void SimpleStats::setMetadata(const AnalysisMetadata& m)
{
  const double z = getZValue(confidenceLevel); // before anything changes
  validateMetadata(m);
  const int n = m.getNumSamples();
  const size_t cols = m.getColumnNames().size();
  // The means first, in a list of their own: a bootstrap that fails leaves the statistic as it was.
  vector<CTile> means;
  double error = 0;
  for (size_t i = 0; i < cols; ++i) {
    means.push_back(m.getSum(i));
    means.back().multiplyScalar(1.0 / n);
    // Means too low for the chunks' products are bootstrapped (they lie below 2^I, as the records do).
    if (bootstrapsLowInput() && means.back().getChainIndex() < getComputeDepth()) {
      means.back().bootstrap();
      error = he.getBootstrapErrorBound();
    }
  }
  Statistic::setMetadata(m);
  output->columnNames = m.getColumnNames();
  output->sums.assign(cols, CTile(he));
  output->means = std::move(means);
  output->varianceSums.assign(cols, CTile(he));
  output->thirdMomentSums.assign(cols, CTile(he));
  output->fourthMomentSums.assign(cols, CTile(he));
  output->confidenceIntervalFactor = z / sqrt(static_cast<double>(n));
  output->numSamples = n;
  output->numTiles = 0;
  output->recordError = error;
  for (size_t i = 0; i < cols; ++i)
    output->sums[i] = m.getSum(i);
}

function<void()> SimpleStats::prepareData(const CTileTensor& given)
{
  validateData(given);
  // The output counts the bootstrap's error where the chunk was bootstrapped first.
  CTileTensor raised(he);
  const CTileTensor& chunk = chunkForCompute(given, getComputeDepth(), raised);
  const bool bootstrapped = &chunk == &raised;
  int n = metadata.getNumSamples();
  int m = static_cast<int>(metadata.getColumnNames().size());
  TTShape meanShape = chunk.getShape();
  meanShape.setOriginalSizes({1, m});
  meanShape.getDim(0).setFullyDuplicated();
  CTileTensor meanTensor = CTileTensor::internalCreateFromCTileVector(he, meanShape, output->means);
  CTileTensor centred = chunk.getSub(meanTensor);
  // 1 / (n - 1) is split into two factors of 1 / sqrt(n - 1): a scalar is encoded to an absolute precision, so
  // its relative error falls as it grows, and 1 / (n - 1) in one factor would carry a relative error of about
  // n 2^-f into every sum (1 % at 30 fractional bits and ten million records), sqrt(n) 2^-f in two.
  const double halfFactor = 1.0 / sqrt(static_cast<double>(n - 1));
  // The new sums are formed in copies and replace the kept ones only once every column is done: a call that
  // fails midway (out of memory, a tile without the levels) leaves the statistic as it was, and the chunk may be
  // added again.
  vector<CTile> variances = output->varianceSums, thirds = output->thirdMomentSums,
                fourths = output->fourthMomentSums;
  for (int j = 0; j < m; ++j) {
    CTileTensor c = centred.getSlice(1, j, 1);
    // The slots past the last record hold minus the mean. A scalar's mask clears them only to its encoding
    // error times the mean; a product of two such cleared factors leaves that error squared, where a product
    // with the uncleared slice would leave the mean squared times it, the bulk of a constant column's noise.
    CTileTensor t = c.getMultiplyScalar(halfFactor).getSquare();
    CTileTensor v = c.getMultiplyScalar(1.0);
    CTileTensor e = t.getMultiply(v);
    CTileTensor s = v.getSquare();
    CTileTensor f = t.getMultiply(s);
    t.sumTilesOverDim(0);
    e.sumTilesOverDim(0);
    f.sumTilesOverDim(0);
    accumulate(variances[j], t.getTileByFlatIndex(0));
    accumulate(thirds[j], e.getTileByFlatIndex(0));
    accumulate(fourths[j], f.getTileByFlatIndex(0));
  }
  reserveAddedChunk();
  auto sums = make_shared<array<vector<CTile>, 3>>();
  (*sums)[0].swap(variances);
  (*sums)[1].swap(thirds);
  (*sums)[2].swap(fourths);
  const uint64_t fingerprint = chunkFingerprint(given);
  const int64_t rows = chunk.getShape().getDim(0).getOriginalSize();
  const int64_t tiles = chunk.getShape().getDim(0).getExternalSize();
  const double error = bootstrapped ? he.getBootstrapErrorBound() : 0.0;
  return [this, sums, fingerprint, rows, tiles, error]() {
    recordAddedChunk(fingerprint, rows);
    output->varianceSums.swap((*sums)[0]);
    output->thirdMomentSums.swap((*sums)[1]);
    output->fourthMomentSums.swap((*sums)[2]);
    output->numTiles += tiles;
    output->recordError = max(output->recordError, error);
  };
}

} // namespace ulvarix
