#include "ai/statistic/Heatmap.h"

#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "hebase/Encoder.h"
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
  // The output holds no means: a variance counts as zero against unit magnitude. A constant column correlates
  // with nothing (NaN, as in the clear).
  vector<double> sd(m);
  for (int j = 0; j < m; ++j) {
    const double variance = cov.at({j, j});
    sd[j] = isZeroVariance(he, variance, 1.0) ? NAN : sqrt(variance);
  }
  map<pair<int, int>, double> corr;
  for (const auto& e : cov)
    corr[e.first] = e.second / (sd[e.first.first] * sd[e.first.second]);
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
}

void HeatmapOutput::loadImpl(istream& in)
{
  columnNames.clear();
  covariances.clear();
  columnNames = BinIoUtils::readStringVector(in, 100000, 1024);
  uint64_t n = BinIoUtils::readSizeTChecked(in, 100000);
  for (uint64_t i = 0; i < n; ++i) {
    int32_t row = BinIoUtils::readInt32(in);
    validateColumnIndex(row);
    int32_t col = BinIoUtils::readInt32(in);
    validateColumnIndex(col);
    auto it = covariances.emplace(make_pair(row, col), CTile(he)).first;
    it->second.load(in);
  }
}

Heatmap::Heatmap(const HeContext& he) : Statistic(he), output(make_shared<HeatmapOutput>(he)) {}

void Heatmap::setMetadata(const AnalysisMetadata& m)
{
  Statistic::setMetadata(m);
  output->columnNames = m.getColumnNames();
  output->covariances.clear();
}

void Heatmap::addData(const CTileTensor& chunk)
{
  Statistic::addData(chunk);
  int n = metadata.getNumSamples();
  if (n < 2)
    throw runtime_error("The statistics need at least 2 records, while the metadata counts " + to_string(n) + ".");
  int m = static_cast<int>(metadata.getColumnNames().size());
  vector<CTile> means;
  for (int i = 0; i < m; ++i) {
    means.push_back(metadata.getSum(i));
    means.back().multiplyScalar(1.0 / n);
  }
  TTShape meanShape = chunk.getShape();
  meanShape.setOriginalSizes({1, m});
  meanShape.getDim(0).setFullyDuplicated();
  CTileTensor centred = chunk.getSub(CTileTensor::internalCreateFromCTileVector(he, meanShape, means));
  vector<CTileTensor> slices;
  for (int i = 0; i < m; ++i)
    slices.push_back(centred.getSlice(1, i, 1));
  double factor = 1.0 / (n - 1);
  for (int j = 0; j < m; ++j)
    for (int k = j; k < m; ++k) {
      CTileTensor p = k == j ? slices[j].getSquare() : slices[j].getMultiply(slices[k]);
      p.multiplyScalar(factor);
      p.sumTilesOverDim(0);
      const CTile& tile = p.getTileByFlatIndex(0);
      auto it = output->covariances.find({j, k});
      if (it != output->covariances.end())
        it->second.add(tile);
      else
        output->covariances.emplace(make_pair(j, k), tile);
    }
}

} // namespace ulvarix
