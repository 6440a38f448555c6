#include "ai/statistic/ColMetadata.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/HistogramOutput.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {

namespace {

// One tile holding the same value in every slot.
TTShape limitShape(const HeContext& he)
{
  TTShape shape({he.slotCount(), 1});
  shape.setOriginalSizes({1, 1});
  shape.getDim(0).setNumDuplicated(he.slotCount());
  return shape;
}

} // namespace

ColMetadata::ColMetadata(const HeContext& he)
    : he(he), sum(he), histogramLimits{CTileTensor(he), CTileTensor(he)}, scaleForHistogram(he)
{
}

ColMetadata::ColMetadata(const HeContext& he, const AnalysisDataPlain& data, int colIndex) : ColMetadata(he)
{
  this->colIndex = colIndex;
  DoubleTensor values = data.getData();
  computeSum(values);
  computeMinMaxAndScale(values);
}

ColMetadata::ColMetadata(const ColMetadata& src)
    : he(src.he), colIndex(src.colIndex), sum(src.sum), histogramLimits{src.histogramLimits[0], src.histogramLimits[1]},
      scaleForHistogram(src.scaleForHistogram)
{
}

ColMetadata& ColMetadata::operator=(const ColMetadata& src)
{
  if (this == &src)
    return *this;
  colIndex = src.colIndex;
  sum = src.sum;
  histogramLimits[0] = src.histogramLimits[0];
  histogramLimits[1] = src.histogramLimits[1];
  scaleForHistogram = src.scaleForHistogram;
  return *this;
}

void ColMetadata::computeSum(const DoubleTensor& data)
{
  double total = 0;
  for (int r = 0; r < data.getDimSize(0); ++r)
    total += data.at(r, colIndex);
  sum = CTile(he);
  Encoder(he).encodeEncrypt(sum, total, -1);
}

void ColMetadata::computeMinMaxAndScale(const DoubleTensor& data)
{
  double mn = numeric_limits<double>::max();
  double mx = -numeric_limits<double>::max();
  for (int r = 0; r < data.getDimSize(0); ++r) {
    double v = data.at(r, colIndex);
    if (v < mn)
      mn = v;
    if (v > mx)
      mx = v;
  }
  const auto [lower, upper] = getHistogramRange(mn, mx);
  TTShape shape = limitShape(he);
  TTEncoder enc(he, NONE);
  enc.encodeEncrypt(histogramLimits[0], shape, lower, -1);
  enc.encodeEncrypt(histogramLimits[1], shape, upper, -1);
  // A range narrower than the histogram resolves is refused when its counts are decrypted; its scale is taken at
  // that least width, so that a column of tiny magnitude (a constant 1e-80 gave a scale of 1e81, refused as too
  // large with no column named) still takes its sums and products.
  enc.encodeEncrypt(scaleForHistogram, shape, 1.0 / max(upper - lower, histogramLeastRangeWidth(he)), -1);
}

void ColMetadata::verifyLimitIndex(int limitIndex)
{
  if (limitIndex != 0 && limitIndex != 1)
    throw invalid_argument("limitIndex must be 0 or 1, while a value of " + to_string(limitIndex) + " is given.");
}

const CTileTensor& ColMetadata::getHistogramLimit(int limitIndex) const
{
  verifyLimitIndex(limitIndex);
  return histogramLimits[limitIndex];
}

double ColMetadata::getHistogramLimit(double value, int limitIndex, double spread)
{
  verifyLimitIndex(limitIndex);
  if (spread > 0) {
    // Widened outwards by 5 % of the value's magnitude or of the column's spread, whichever is larger, so that the
    // range holds every value whatever its sign (a factor 0.95 on a negative minimum would cut the lowest values
    // off), with room for the signs to tell the records at a limit from the edge beside them (a minimum of 0.01
    // beside a maximum of 900 sat 5e-4 inside its edge, and its records counted in no bin).
    const double margin = 0.05 * max(fabs(value), spread);
    return limitIndex == 1 ? value + margin : value - margin;
  }
  // A constant column: a range 0.1 |value| wide (1 wide at 0), placed so that the value lies well inside a bin at
  // every bin count up to MAX_EXACT_CONSTANT_BINS. Centred, it lay on the middle edge at every even bin count,
  // where each record counts a half on either side and rounds to nothing.
  const double width = value == 0 ? 1.0 : 0.1 * fabs(value);
  return limitIndex == 1 ? value + (1 - CONSTANT_VALUE_POSITION) * width : value - CONSTANT_VALUE_POSITION * width;
}

pair<double, double> ColMetadata::getHistogramRange(double min, double max)
{
  const double spread = max - min;
  const double lower = getHistogramLimit(min, 0, spread);
  const double upper = getHistogramLimit(max, 1, spread);
  // Records spread far less than the range, by its middle, sat on the middle edge at an even bin count as a
  // constant column did (5 and 5.000001 at 2 bins counted 158 and 144 of 301 records): they are placed as a
  // constant column's value is, where they keep their distance from every edge as it does.
  const double width = upper - lower;
  if (spread > 0 && spread <= NEAR_CONSTANT_SPREAD * width) {
    const double centre = min + spread / 2;
    return {centre - CONSTANT_VALUE_POSITION * width, centre + (1 - CONSTANT_VALUE_POSITION) * width};
  }
  return {lower, upper};
}

double ColMetadata::getScaleForHistogram(double min, double max)
{
  const auto [lower, upper] = getHistogramRange(min, max);
  return 1.0 / (upper - lower);
}

void ColMetadata::add(const ColMetadata& other)
{
  if (other.colIndex != colIndex)
    throw invalid_argument("ColMetadata::add() failed: The column index of the given other ColMetadata (" +
                           to_string(other.colIndex) +
                           ") is different than the column index of this ColMetadta" + to_string(colIndex) + ".");
  sum.add(other.sum);
}

void ColMetadata::save(ostream& out) const
{
  BinIoUtils::writeDimInt(out, colIndex);
  sum.save(out);
  histogramLimits[0].save(out);
  histogramLimits[1].save(out);
  scaleForHistogram.save(out);
}

ColMetadata ColMetadata::load(const HeContext& he, istream& in)
{
  ColMetadata res(he);
  res.colIndex = BinIoUtils::readDimInt(in);
  res.sum.load(in);
  res.histogramLimits[0].load(in);
  res.histogramLimits[1].load(in);
  res.scaleForHistogram.load(in);
  return res;
}

void ColMetadata::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ColMetadata", title) << endl;
  sum.debugPrint("sum", verbosity, out);
}

} // namespace ulvarix
