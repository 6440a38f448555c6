#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/AnalysisDataPlain.h"

#include <cmath>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<HistogramOutput>("HistogramOutput");

constexpr double LEAST_RANGE_FACTOR = 2048;

} // namespace

double histogramLeastRangeWidth(const HeContext& he)
{
  const int bits = he.getHeConfigRequirement().fractionalPartPrecision;
  if (he.getTraits().getIsMockup() || bits <= 0)
    return 0;
  return LEAST_RANGE_FACTOR * he.slotCount() * ldexp(1.0, -bits);
}

HistogramBins::HistogramBins(const HeContext& he) : binLowerEdges(he), binUpperEdges(he), binCounts(he) {}

streamoff HistogramBins::save(ostream& out) const
{
  streamoff start = out.tellp();
  binLowerEdges.save(out);
  binUpperEdges.save(out);
  binCounts.save(out);
  return out.tellp() - start;
}

streamoff HistogramBins::load(istream& in)
{
  streamoff start = in.tellg();
  binLowerEdges.load(in);
  binUpperEdges.load(in);
  binCounts.load(in);
  return in.tellg() - start;
}

void HistogramBins::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "HistogramBins", title) << endl;
  binCounts.debugPrint("binCounts", verbosity, out);
}

HistogramOutput::HistogramOutput(const HeContext& he) : he(he) {}

int32_t HistogramOutput::getContextId() const { return he.getContextId(); }

nlohmann::json HistogramOutput::decryptDecode() const
{
  TTEncoder enc(he, NONE);
  nlohmann::json res;
  for (size_t i = 0; i < columnNames.size(); ++i) {
    DoubleTensor lower = enc.decryptDecodeDouble(histograms[i].binLowerEdges);
    DoubleTensor upper = enc.decryptDecodeDouble(histograms[i].binUpperEdges);
    DoubleTensor counts;
    try {
      counts = enc.decryptDecodeDouble(histograms[i].binCounts);
    } catch (const invalid_argument& e) {
      // Counts past what their chain index holds: the sign polynomials diverged on a record far outside the range.
      throw runtime_error("Histogram of column " + columnNames[i] + ": " + e.what() + ". A record lies too far "
                          "outside the bin range for the sign approximation, which then corrupts the counts: give "
                          "lower_bounds and upper_bounds that cover every record");
    }
    const int bins = counts.order() == 2 ? counts.getDimSize(1) : 0;
    // Edges and counts come from one histogram when built here; a saved output may pair others. Each bin reads its
    // two edges: refused unless there is one pair per bin.
    const auto oneRow = [bins](const DoubleTensor& t) {
      return t.order() == 2 && t.getDimSize(0) == 1 && t.getDimSize(1) == bins;
    };
    if (bins < 1 || !oneRow(lower) || !oneRow(upper))
      throw runtime_error("Histogram of column " + columnNames[i] + ": its counts of shape " +
                          counts.getShapeAsString() + " and its edges of shapes " + lower.getShapeAsString() +
                          " and " + upper.getShapeAsString() + " do not make one pair of edges per bin.");
    const double rangeLow = lower.at(0, 0), rangeHigh = upper.at(0, bins - 1);
    // A range narrower than the precision holds (a column of narrow spread split on the metadata's range, whose
    // width the server cannot see) leaves the records' error comparable to their distance from the edges: the
    // counts would be wrong or diverge. The owner sees the range here, and refuses before any count is read.
    // The decrypted edges carry their own noise (well below a hundredth of the least width): a range given at the
    // least width may decrypt a little narrower, and is still taken.
    const double least = histogramLeastRangeWidth(he);
    if (!(rangeHigh - rangeLow >= least * (1 - 1.0 / 64))) {
      // The range is the records' own when no bounds were given: it is named by its width's limit only, as no
      // decrypted value enters an error text.
      ostringstream why;
      why << "Histogram of column " << columnNames[i] << ": its bin range is narrower than " << least
          << ", the least width whose counts " << he.getHeConfigRequirement().fractionalPartPrecision
          << " fractional bits at " << he.slotCount() << " slots hold (2048 x slots x 2^-fractional bits): the "
             "records' encryption error would be comparable to their distance from the edges, and the counts wrong. "
             "Give the column lower_bounds and upper_bounds at least that far apart around its records, or take "
             "more fractional bits.";
      throw runtime_error(why.str());
    }
    // Every slot of a bin counts at most one record from each tile added. A record far beyond the bin range gives
    // the sign polynomials inputs past [-1, 1], where they diverge: the slot then holds a large or negative value
    // that would corrupt the bin's count of every other record. Refused rather than returned.
    // Each record adds its step's error too (below 0.01 inside the range): a tenth of the tiles is left for it.
    // An output saved before the tiles were kept is not checked.
    const double slack = 0.5 + 0.1 * static_cast<double>(numTiles);
    for (int k = 0; k < counts.getDimSize(1) && numTiles >= 0; ++k)
      for (int j = 0; j < counts.getDimSize(0); ++j) {
        const double v = counts.at(j, k);
        if (!(v >= -slack && v <= numTiles + slack)) {
          // Named by position and limit only: the count itself is a decrypted value.
          ostringstream why;
          why << "Histogram of column " << columnNames[i] << ": bin " << k << " holds a count in slot " << j
              << " outside 0 to " << numTiles << ", what the " << numTiles << (numTiles == 1 ? " tile" : " tiles")
              << " of records added allow. A record lies too far outside "
                 "the bin range for the sign approximation, which then corrupts the counts: give lower_bounds and "
                 "upper_bounds that cover every record. Without bounds, the range is the records' own, and its "
                 "scale, encrypted at the context's fractional bits, was too coarse for a range this wide: take more "
                 "fractional bits.";
          throw runtime_error(why.str());
        }
      }
    // The edges as decrypted, not rounded: a range may be as narrow as the least width, far below a hundredth, and
    // rounded edges could no longer tell its bins apart. Their error stays within 32 S 2^-f (measured up to 11),
    // and 16 (upper - lower) 2^-f more on the metadata's range, each edge computed encrypted from its two limits.
    // An edge shared by two bins was encrypted twice with caller bounds; both read the mean of its two
    // decryptions, so that the bins stay contiguous.
    vector<double> edges(bins + 1);
    edges[0] = rangeLow;
    edges[bins] = rangeHigh;
    for (int k = 1; k < bins; ++k)
      edges[k] = (upper.at(0, k - 1) + lower.at(0, k)) / 2;
    nlohmann::json col;
    col["bins"] = nlohmann::json::array();
    double counted = 0;
    for (int k = 0; k < bins; ++k) {
      double samples = 0;
      for (int j = 0; j < counts.getDimSize(0); ++j)
        samples += std::round(counts.at(j, k));
      nlohmann::json bin;
      bin["min"] = edges[k];
      bin["max"] = edges[k + 1];
      bin["samples"] = samples;
      col["bins"].push_back(bin);
      counted += samples;
    }
    // Beside each other, so that the caller sees records lost on the edges or outside the range (or counted twice).
    col["counted"] = counted;
    if (numRecords >= 0)
      col["records"] = numRecords;
    res[columnNames[i]] = col;
  }
  return res;
}

void HistogramOutput::saveImpl(ostream& out) const
{
  always_assert(histograms.size() == columnNames.size());
  BinIoUtils::writeStringVector(out, columnNames);
  for (const HistogramBins& b : histograms)
    b.save(out);
  BinIoUtils::writeInt64(out, numTiles);
  BinIoUtils::writeInt64(out, numRecords);
}

void HistogramOutput::loadImpl(istream& in)
{
  // Read into locals first: a refused load leaves this output as it was.
  vector<string> names = BinIoUtils::readStringVector(in, 100000, MAX_COLUMN_NAME_LENGTH + 1);
  vector<HistogramBins> loaded(names.size(), HistogramBins(he));
  for (HistogramBins& b : loaded)
    b.load(in);
  // The tile count follows the bins, and the record count the tiles; an output saved before either was kept ends
  // without it.
  int64_t tiles = -1, records = -1;
  if (BinIoUtils::remainingBytes(in) != 0) {
    tiles = BinIoUtils::readInt64(in);
    if (tiles < 0)
      throw runtime_error("HistogramOutput::loadImpl failed: " + to_string(tiles) +
                          " tiles of records; the count may not be negative.");
  }
  if (BinIoUtils::remainingBytes(in) != 0) {
    records = BinIoUtils::readInt64(in);
    if (records < 0)
      throw runtime_error("HistogramOutput::loadImpl failed: " + to_string(records) +
                          " records; the count may not be negative.");
  }
  requireContentReadWhole(in);
  columnNames = std::move(names);
  histograms = std::move(loaded);
  numTiles = tiles;
  numRecords = records;
}

} // namespace ulvarix
