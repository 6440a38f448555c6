#ifndef SRC_AI_STATISTIC_COLMETADATA_H_
#define SRC_AI_STATISTIC_COLMETADATA_H_

#include <iosfwd>
#include <string>
#include <utility>

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"
#include "math/CTileTensor.h"

namespace ulvarix {

class AnalysisDataPlain;
class DoubleTensor;
class HeContext;

/// Encrypted facts about one column: its sum and the histogram range with its reciprocal width.
class ColMetadata : public Printable
{
  const HeContext& he;
  int colIndex = -1;
  CTile sum;
  CTileTensor histogramLimits[2];
  CTileTensor scaleForHistogram;

public:
  explicit ColMetadata(const HeContext& he);
  ColMetadata(const HeContext& he, const AnalysisDataPlain& data, int colIndex);
  ColMetadata(const ColMetadata& src);
  ColMetadata& operator=(const ColMetadata& src);

  void computeSum(const DoubleTensor& data);
  void computeMinMaxAndScale(const DoubleTensor& data);

  static void verifyLimitIndex(int limitIndex);
  const CTileTensor& getHistogramLimit(int limitIndex) const;
  /// The metadata range's limit for a column's extreme value, widened outwards; spread is the column's max - min.
  /// Of a constant column (spread 0) the range is 0.1 |value| wide (1 at 0), the value at CONSTANT_VALUE_POSITION
  /// of it from its lower limit.
  static double getHistogramLimit(double value, int limitIndex, double spread = 0);
  /// Where a constant column's value lies in its range: at 1 to MAX_EXACT_CONSTANT_BINS bins its distance from every
  /// edge is more than a tenth of the range, or a quarter of its bin where that is less, where the counts are exact
  /// (no single position keeps that distance at every bin count).
  static constexpr double CONSTANT_VALUE_POSITION = 0.104;
  static constexpr int MAX_EXACT_CONSTANT_BINS = 7;
  /// The metadata's range of a column of these extreme values: its limits widened outwards (getHistogramLimit);
  /// where the spread is at most NEAR_CONSTANT_SPREAD of that range's width, the same width placed with the
  /// middle of the values at CONSTANT_VALUE_POSITION, as a constant column's: within 0.003 of the width of that
  /// position, every value keeps its distance from the edges of 1 to MAX_EXACT_CONSTANT_BINS bins.
  static std::pair<double, double> getHistogramRange(double min, double max);
  static constexpr double NEAR_CONSTANT_SPREAD = 0.006;
  static double getScaleForHistogram(double min, double max);

  int getColIndex() const { return colIndex; }
  const CTile& getSum() const { return sum; }
  const CTileTensor& getScaleForHistogram() const { return scaleForHistogram; }

  void add(const ColMetadata& other);

  void save(std::ostream& out) const;
  static ColMetadata load(const HeContext& he, std::istream& in);

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif
