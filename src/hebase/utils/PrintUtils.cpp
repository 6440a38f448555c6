/*
 * Formats numbers, arrays, titles and byte counts as text for output streams. The options returned
 * by getPrintOptions are shared state: elidedRange takes from them how many elements to show, and
 * numberStream the notation and precision. Array printing goes through elidedRange and then
 * printComplex for each shown element, so a change to the options affects later calls.
 */
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iterator>

namespace ulvarix {

PrintOptions& getPrintOptions()
{
  // Built on the first call and returned by reference, so callers change the one shared instance.
  static PrintOptions options;
  return options;
}

ElidedRange elidedRange(size_t size)
{
  // Clamped here too: the library's own code sets the counts without the checks its Python setters make.
  const PrintOptions& po = getPrintOptions();
  const size_t n = std::min(static_cast<size_t>(std::max(po.numPrintedElements, 0)), size);
  // Limiting the count to size keeps size - m below from wrapping around.
  const size_t m = std::min(static_cast<size_t>(std::max(po.numPrintedLastElements, 0)), size);
  // The tail never starts inside the head. With 3 first and 2 last elements, size 10 gives {3, 8},
  // while size 4 gives {3, 3}, where nothing is left out.
  return {n, std::max(n, size - m)};
}

std::ostream& PrintUtils::printTitle(std::ostream& out, const std::string& kind, const std::string& title)
{
  out << kind;
  if (!title.empty()) {
    if (!kind.empty())
      out << " ";
    out << title << ":";
  }
  return out;
}

void PrintUtils::printSeparator(std::ostream& out) { out << std::string(53, '=') << std::endl; }

void PrintUtils::printLargeTitle(std::ostream& out, const std::string& kind, const std::string& title)
{
  printSeparator(out);
  printTitle(out, kind, title);
  out << "\n";
  printSeparator(out);
}

namespace {

// Numbers are formatted in a stream of their own, which leaves the flags and precision of the
// caller's stream untouched.
std::ostringstream numberStream()
{
  const PrintOptions& po = getPrintOptions();
  std::ostringstream s;
  if (!po.useScientificNotation)
    s << std::fixed;
  s.precision(std::clamp(po.precision, 0, PrintOptions::maxPrecision));
  return s;
}

} // namespace

void PrintUtils::printDouble(std::ostream& out, double x)
{
  std::ostringstream s = numberStream();
  s << x;
  out << s.str();
}

void PrintUtils::printComplex(std::ostream& out, std::complex<double> z)
{
  // With complex printing off, the imaginary part is dropped without a mark.
  if (!getPrintOptions().printComplexNumbers) {
    printDouble(out, z.real());
    return;
  }
  std::ostringstream s = numberStream();
  s << z;
  out << s.str();
}

std::string PrintUtils::boolToString(bool b) { return b ? "true" : "false"; }

std::string PrintUtils::bytesToString(long double bytes)
{
  static const char* const units[] = {"B", "KiB", "MiB", "GiB"};
  size_t unit = 0;
  // 1023.5 and up would round to 1024 of this unit: the next unit shows it as 1.00.
  while (unit + 1 < std::size(units) && std::fabs(bytes) >= 1023.5L) {
    bytes /= 1024;
    ++unit;
  }
  // Whole bytes as they are; else 3 significant figures (2 decimals below 10, 1 below 100).
  const long double magnitude = std::fabs(bytes);
  // 1536 bytes become 1.5 and print as "1.50 KiB"; 500 bytes print as "500 B". Values too large
  // for GiB stay in that unit, since the loop stops at the last one.
  const int decimals = unit == 0 ? 0 : magnitude < 10 ? 2 : magnitude < 100 ? 1 : 0;
  std::ostringstream s;
  s << std::fixed << std::setprecision(decimals) << static_cast<double>(bytes) << " " << units[unit];
  return s.str();
}

void PrintUtils::printComplexArray(std::ostream& out, const std::vector<std::complex<double>>& values)
{
  const ElidedRange range = elidedRange(values.size());
  for (size_t i = 0; i < range.head; ++i) {
    if (i > 0)
      out << " ";
    printComplex(out, values[i]);
  }
  // When head equals tailStart the two loops cover the array without a gap, and no ellipsis is
  // printed.
  if (range.head < range.tailStart)
    out << " ... ";
  for (size_t i = range.tailStart; i < values.size(); ++i) {
    if (i > 0)
      out << " ";
    printComplex(out, values[i]);
  }
}

void PrintUtils::printFactoredComplexArray(std::ostream& out, const std::vector<std::complex<double>>& values,
                                           double factor)
{
  out << "Factored (by ";
  printDouble(out, factor);
  out << "): ";
  // Scales a copy, so the caller's values stay as they were.
  std::vector<std::complex<double>> factored(values);
  for (auto& v : factored)
    v *= factor;
  printComplexArray(out, factored);
}

Verbosity PrintUtils::lowerVerbosity(Verbosity v)
{
  // Stepping down by one relies on the levels having consecutive values, with VERBOSITY_NONE as
  // the floor.
  return v == VERBOSITY_NONE ? VERBOSITY_NONE : static_cast<Verbosity>(static_cast<int>(v) - 1);
}

void PrintUtils::printDoubleArrayProfile(std::ostream& out, const std::string& label,
                                         const std::vector<double>& values)
{
  double sum = 0, sumSquares = 0, maxMag = 0;
  // Starts from the first element, because a start at 0 could never be lowered by a magnitude.
  double minMag = values.empty() ? 0 : std::abs(values[0]);
  for (double v : values) {
    sum += v;
    sumSquares += v * v;
    maxMag = std::max(maxMag, std::abs(v));
    minMag = std::min(minMag, std::abs(v));
  }
  const double count = static_cast<double>(values.size());
  out << label << ": "
      << "N=" << values.size() << ", mean=" << sum / count << ", meanSquares=" << sumSquares / count
      << ", maxMag=" << maxMag << ", minMag=" << minMag << std::endl;
}

std::ostream& operator<<(std::ostream& out, const std::vector<int>& values)
{
  out << "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      out << ", ";
    out << values[i];
  }
  return out << "]";
}

std::string shortNumber(double v, int precision)
{
  // Uses the stream's default format, independent of the print options: with precision 3, 0.5
  // gives "0.5" and 1234567 gives "1.23e+06".
  std::ostringstream out;
  out.precision(precision);
  out << v;
  return out.str();
}

} // namespace ulvarix
