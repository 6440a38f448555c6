#include "ai/statistic/Heatmap.h"
#include "ai/statistic/AnalysisDataPlain.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>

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

const bool registered = registerSaveableClass<HeatmapOutput>("HeatmapOutput");

} // namespace

HeatmapOutput::HeatmapOutput(const HeContext& he) : he(he) {}

int32_t HeatmapOutput::getContextId() const { return he.getContextId(); }

void HeatmapOutput::validateColumnIndex(int index) const
{
  if (index < 0 || index >= static_cast<int>(columnNames.size()))
    throw runtime_error("HeatmapOuput::loadImpl failed: invalid column index (" + to_string(index) +
                        ") has been read from the given stream. Column indexes must be non-negative and smaller than " +
                        to_string(columnNames.size()) + ".");
}

nlohmann::json HeatmapOutput::decryptDecode() const
{
  Encoder enc(he);
  int m = static_cast<int>(columnNames.size());
  map<pair<int, int>, double> cov;
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k) {
      double s = 0;
      for (double v : enc.decryptDecodeDouble(covariances.at({j, k})))
        s += v;
      cov[{j, k}] = s;
    }
  // A constant column correlates with nothing (NaN, as in the clear): its variance is noise.
  if (static_cast<int>(means.size()) != m)
    throw runtime_error("Heat map output of " + to_string(m) + " columns holds " + to_string(means.size()) +
                        " tiles of means");
  // A bootstrapped record or mean errs by up to B (HeContext::getBootstrapErrorBound), b_j = B / sd_j of a deviation.
  const double B = recordError;
  vector<double> sd(m), noise(m), meanError(m), varianceShare(m), b(m);
  for (int j = 0; j < m; ++j) {
    const double variance = cov.at({j, j});
    const double mean = enc.decryptDecodeDouble(means[j]).at(0);
    sd[j] = isZeroVariance(he, variance, mean, numSamples, numTiles, B) ? NAN : sqrt(variance);
    b[j] = B / sd[j];
    noise[j] = momentSumNoiseBound(he, mean, numTiles);
    meanError[j] = meanErrorBound(he, mean, numSamples);
    // The variance's own noise relative to it: the correlation divides by its square root, so it moves by half
    // that share of itself (a column of small spread beside one of large spread: the covariance's noise over the
    // product of the deviations stays small while the small variance's share does not).
    varianceShare[j] = (varianceNoiseBound(he, mean, numSamples, numTiles) + 6 * B * sd[j] + 8 * B * B) / variance;
  }
  // A correlation is kept where its error, from the covariance's noise and the means' errors, is within the
  // tolerance; a column's correlation with itself is 1 whenever its variance is above the noise. The noise can
  // carry a correlation of two proportional columns past 1: a correlation lies in [-1, 1], so the nearest value
  // there is closer to the true one. One further out than the tolerance breaks the noise bound: not trusted.
  // The masks' relative error rho, twice in every product: a covariance moves by up to 2 rho times the sum of
  // its terms' magnitudes, at most the product of the deviations, and each variance by 2 rho of itself, so the
  // correlation moves by up to 2 rho (1 + |r|), whichever record dominates the sums.
  const double rho = maskRelativeError(he, numSamples);
  map<pair<int, int>, double> corr;
  for (const auto& e : cov) {
    const int j = e.first.first, k = e.first.second;
    const double product = sd[j] * sd[k];
    double value = e.second / product;
    if (j == k)
      value = isnan(product) ? NAN : 1.0;
    else if (!((max(noise[j], noise[k]) + meanError[j] * meanError[k]) / product + 2 * rho * (1 + fabs(value)) +
                   fabs(value) * (varianceShare[j] + varianceShare[k]) / 2 + 2.9 * (b[j] + b[k]) +
                   8 * b[j] * b[k] <=
               derivedStatisticTolerance) ||
             !(fabs(value) <= 1 + derivedStatisticTolerance))
      value = NAN;
    else
      value = clamp(value, -1.0, 1.0);
    corr[e.first] = value;
  }
  return correlationsToJson(corr);
}

nlohmann::json HeatmapOutput::correlationsToJson(const map<pair<int, int>, double>& correlations) const
{
  nlohmann::json res;
  res["data"] = nullptr;
  for (const auto& e : correlations) {
    const string& a = columnNames.at(e.first.first);
    const string& b = columnNames.at(e.first.second);
    nlohmann::json entry;
    entry["row"] = a;
    entry["col"] = b;
    entry["value"] = e.second;
    res["data"].push_back(entry);
    if (a != b) {
      entry["row"] = b;
      entry["col"] = a;
      res["data"].push_back(entry);
    }
  }
  return res;
}

void HeatmapOutput::saveImpl(ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  BinIoUtils::writeSizeT(out, covariances.size());
  for (const auto& e : covariances) {
    BinIoUtils::writeInt32(out, e.first.first);
    BinIoUtils::writeInt32(out, e.first.second);
    e.second.save(out);
  }
  BinIoUtils::writeSizeT(out, means.size());
  for (const CTile& t : means)
    t.save(out);
  BinIoUtils::writeInt32(out, numSamples);
  BinIoUtils::writeInt64(out, numTiles);
  BinIoUtils::writeDouble(out, recordError);
}

void HeatmapOutput::loadImpl(istream& in)
{
  refuseEarlierSavedLayout(in, "HeatmapOutput");
  // Read into a copy first: a stream that fails half-way leaves this output as it was.
  HeatmapOutput loaded(he);
  loaded.columnNames = BinIoUtils::readStringVector(in, 100000, MAX_COLUMN_NAME_LENGTH + 1);
  uint64_t n = BinIoUtils::readSizeTChecked(in, 100000);
  for (uint64_t i = 0; i < n; ++i) {
    int32_t row = BinIoUtils::readInt32(in);
    loaded.validateColumnIndex(row);
    int32_t col = BinIoUtils::readInt32(in);
    loaded.validateColumnIndex(col);
    auto it = loaded.covariances.emplace(make_pair(row, col), CTile(he)).first;
    it->second.load(in);
  }
  uint64_t numMeans = BinIoUtils::readSizeTChecked(in, 100000);
  if (numMeans != loaded.columnNames.size())
    throw runtime_error("HeatmapOutput::loadImpl failed: " + to_string(numMeans) + " tiles of means for " +
                        to_string(loaded.columnNames.size()) + " columns.");
  for (uint64_t i = 0; i < numMeans; ++i) {
    loaded.means.emplace_back(he);
    loaded.means.back().load(in);
  }
  loaded.numSamples = BinIoUtils::readInt32(in);
  loaded.numTiles = BinIoUtils::readInt64(in);
  if (loaded.numSamples < 0 || loaded.numTiles < 0)
    throw runtime_error("HeatmapOutput::loadImpl failed: " + to_string(loaded.numSamples) + " records and " +
                        to_string(loaded.numTiles) + " tiles; neither may be negative.");
  // Kept since chunks are bootstrapped; an output saved before holds none.
  if (BinIoUtils::remainingBytes(in) != 0) {
    loaded.recordError = BinIoUtils::readDouble(in);
    if (!(loaded.recordError >= 0 && loaded.recordError < 1e300))
      throw runtime_error("HeatmapOutput::loadImpl failed: a bootstrap error of " + to_string(loaded.recordError) +
                          "; it must be a finite number, 0 or more.");
  }
  requireContentReadWhole(in);
  columnNames = std::move(loaded.columnNames);
  covariances = std::move(loaded.covariances);
  means = std::move(loaded.means);
  numSamples = loaded.numSamples;
  numTiles = loaded.numTiles;
  recordError = loaded.recordError;
}

Heatmap::Heatmap(const HeContext& he) : Statistic(he), output(make_shared<HeatmapOutput>(he)) {}

bool Heatmap::bootstrapsLowInput() const { return bootstrapsBelow(getComputeDepth()); }

int Heatmap::getDataDepth(const CTileTensor&) const { return dataDepthFor(getComputeDepth()); }

int Heatmap::getMetadataDepth(const AnalysisMetadata&) const { return metadataDepthFor(getComputeDepth()); }

int Heatmap::productLevels() const
{
  // Values below 2^I centre to below 2^(I+1); their products over n - 1, summed, stay below 2^(2I+3).
  return levelsToHold(2 * he.getHeConfigRequirement().integerPartPrecision + 3);
}

string Heatmap::getDepthReason() const
{
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  const int k = productLevels();
  if (k == 0)
    return "";
  return " The sums of products of values below 2^" + to_string(req.integerPartPrecision) + " reach 2^" +
         to_string(2 * req.integerPartPrecision + 3) + ", which needs " + to_string(k) +
         (k == 1 ? " level" : " levels") + " above the last at " + to_string(req.fractionalPartPrecision) +
         " fractional bits.";
}

double Heatmap::getEstimatedBytes(int64_t columns, int64_t tiles) const
{
  const double c = static_cast<double>(columns), t = static_cast<double>(max<int64_t>(tiles, 1));
  return topCiphertextBytes(he) * (c * (c + 1) + 2 * c * t + t);
}

void Heatmap::validateMemory(int64_t columns, int64_t tiles) const
{
  // The sums grow with the square of the columns: a table of a few thousand columns and one record would take
  // hundreds of GB.
  const int64_t pairs = columns * (columns + 1) / 2;
  validateEstimatedMemory(getEstimatedBytes(columns, tiles),
                          "Heatmap: " + to_string(columns) + " columns (" + to_string(pairs) +
                              " sums of column pairs) on a chunk of " + to_string(max<int64_t>(tiles, 1)) +
                              (tiles > 1 ? " tiles" : " tile") + " take",
                          "take fewer columns or smaller chunks");
}

void Heatmap::validateMetadata(const AnalysisMetadata& m) const
{
  Statistic::validateMetadata(m);
  validateMemory(static_cast<int64_t>(m.getColumnNames().size()), 1);
}

void Heatmap::validateData(const CTileTensor& data) const
{
  Statistic::validateData(data);
  validateMemory(static_cast<int64_t>(metadata.getColumnNames().size()), data.getShape().getDim(0).getExternalSize());
}

void Heatmap::setMetadata(const AnalysisMetadata& m)
{
  validateMetadata(m);
  const int n = m.getNumSamples();
  // The means first, in a list of their own: a bootstrap that fails leaves the heat map as it was.
  vector<CTile> means;
  double error = 0;
  for (size_t i = 0; i < m.getColumnNames().size(); ++i) {
    means.push_back(m.getSum(static_cast<int>(i)));
    means.back().multiplyScalar(1.0 / n);
    // Means too low for the chunks' products are bootstrapped (they lie below 2^I, as the records do).
    if (bootstrapsLowInput() && means.back().getChainIndex() < getComputeDepth()) {
      means.back().bootstrap();
      error = he.getBootstrapErrorBound();
    }
  }
  Statistic::setMetadata(m);
  output->columnNames = m.getColumnNames();
  output->covariances.clear();
  output->numSamples = n;
  output->numTiles = 0;
  output->recordError = error;
  output->means = std::move(means);
}

function<void()> Heatmap::prepareData(const CTileTensor& given)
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
  CTileTensor centred = chunk.getSub(CTileTensor::internalCreateFromCTileVector(he, meanShape, output->means));
  // Each slice is scaled by 1 / sqrt(n - 1) before any product, which also clears it past the last record
  // (where the centring left minus the mean): a product of two cleared factors keeps only their masks' encoding
  // errors multiplied, where clearing the product would keep the product of the means times one. 1 / (n - 1) is
  // split in two because a scalar is encoded to an absolute precision: in one factor its relative error, about
  // n sqrt(S) 2^-f, would reach a record alone in its tile whole (a correlation carried by one far record lost
  // outright at 20 fractional bits), sqrt(n S) 2^-f in each of two.
  const double halfFactor = 1.0 / sqrt(static_cast<double>(n - 1));
  vector<CTileTensor> scaled;
  for (int i = 0; i < m; ++i)
    scaled.push_back(centred.getSlice(1, i, 1).getMultiplyScalar(halfFactor));
  // The new sums are formed beside the kept ones and replace them only once every pair is done: a call that
  // fails midway (out of memory, a tile without the levels) leaves the heat map as it was, and the chunk may be
  // added again.
  map<pair<int32_t, int32_t>, CTile> sums;
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k) {
      CTileTensor p = scaled[j].getMultiply(scaled[k]);
      p.sumTilesOverDim(0);
      CTile tile = p.getTileByFlatIndex(0);
      auto it = output->covariances.find({j, k});
      if (it != output->covariances.end()) {
        CTile sum = it->second;
        sum.add(tile);
        tile = std::move(sum);
      }
      sums.emplace(make_pair(j, k), std::move(tile));
    }
  reserveAddedChunk();
  auto kept = make_shared<map<pair<int32_t, int32_t>, CTile>>(std::move(sums));
  const uint64_t fingerprint = chunkFingerprint(given);
  const int64_t rows = chunk.getShape().getDim(0).getOriginalSize();
  const int64_t tiles = chunk.getShape().getDim(0).getExternalSize();
  const double error = bootstrapped ? he.getBootstrapErrorBound() : 0.0;
  return [this, kept, fingerprint, rows, tiles, error]() {
    recordAddedChunk(fingerprint, rows);
    output->covariances.swap(*kept);
    output->numTiles += tiles;
    output->recordError = max(output->recordError, error);
  };
}

} // namespace ulvarix
