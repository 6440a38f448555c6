#ifndef SRC_HEBASE_UTILS_PRINTUTILS_H_
#define SRC_HEBASE_UTILS_PRINTUTILS_H_

#include <algorithm>
#include <complex>
#include <cstdint>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hebase/utils/Printable.h"

namespace ulvarix {

/// Process-wide print settings (no lock: change them between operations).
struct PrintOptions
{
  int32_t numPrintedElements = 4;
  int32_t numPrintedLastElements = 1;
  bool printComplexNumbers = true;
  bool useScientificNotation = true;
  int32_t precision = 3;
  int32_t tableCellWidth = 5;
  double factor = 1.0;
  bool printEncryptedContent = false;
  bool ttDemoTiles = false;

  // The largest values the numeric settings take: a count past any array prints it whole, and more digits or a
  // wider cell only pad a debug print while its length grows with them.
  static constexpr int32_t maxPrintedElements = 1 << 20;
  static constexpr int32_t maxPrecision = 100;
  static constexpr int32_t maxTableCellWidth = 1000;
};

PrintOptions& getPrintOptions();

/// Where an elided print of size elements puts its elision: it shows the elements [0, head) and
/// [tailStart, size), with " ... " between them when head < tailStart.
struct ElidedRange
{
  size_t head;
  size_t tailStart;
};

/// The range the print options ask for, clamped into the array whatever counts they hold.
ElidedRange elidedRange(size_t size);

/// Formatting helpers shared by every debug print.
class PrintUtils
{
public:
  /// kind, then " title:" when a title is given; no line break.
  static std::ostream& printTitle(std::ostream& out, const std::string& kind, const std::string& title);
  static void printSeparator(std::ostream& out);
  static void printLargeTitle(std::ostream& out, const std::string& kind, const std::string& title);

  /// Formats through a separate stream, so the caller's stream settings are untouched.
  static void printDouble(std::ostream& out, double x);
  static void printComplex(std::ostream& out, std::complex<double> z);

  static std::string boolToString(bool b);

  /// A byte count in the largest of B, KiB, MiB and GiB that leaves at least 1 of it, with 3 significant
  /// figures: "512 B", "96.0 KiB", "1.50 MiB", "7.08 GiB".
  static std::string bytesToString(long double bytes);

  /// "CPU" for the CPU device (enumerator 0), otherwise "GPU_" and the device number.
  template <typename DeviceTypeT>
  static std::string deviceToString(const std::pair<DeviceTypeT, int>& device)
  {
    if (static_cast<int>(device.first) == 0)
      return "CPU";
    return "GPU_" + std::to_string(device.second);
  }

  /// Leading and trailing elements around an elision mark, as the print options ask.
  static void printComplexArray(std::ostream& out, const std::vector<std::complex<double>>& values);
  static void printFactoredComplexArray(std::ostream& out, const std::vector<std::complex<double>>& values,
                                       double factor);

  static Verbosity lowerVerbosity(Verbosity v);

  /// One line: count, mean, mean of squares and the largest and smallest magnitudes.
  static void printDoubleArrayProfile(std::ostream& out, const std::string& label, const std::vector<double>& values);
};

/// Elided vector print: leading elements, " ... ", trailing elements.
template <typename T>
std::ostream& printVector(std::ostream& out, const std::vector<T>& values, bool indexed = false)
{
  const ElidedRange range = elidedRange(values.size());
  if (!indexed)
    out << "[";
  for (size_t i = 0; i < range.head; ++i) {
    if (indexed) {
      if (i > 0)
        out << " ";
      out << " [" << i << "]=" << values[i];
    } else {
      if (i > 0)
        out << ",";
      out << values[i];
    }
  }
  if (range.head < range.tailStart)
    out << " ... ";
  for (size_t i = range.tailStart; i < values.size(); ++i) {
    if (i > 0)
      out << " ";
    if (indexed)
      out << " [" << i << "]=";
    out << values[i];
  }
  if (!indexed)
    out << "]";
  return out;
}

namespace detail {

template <typename Container>
std::ostream& printAllElements(std::ostream& out, const Container& values, bool indexed)
{
  if (!indexed)
    out << "[";
  int32_t i = 0;
  for (const auto& v : values) {
    if (indexed) {
      if (i > 0)
        out << " ";
      out << " [" << i << "]=" << v;
    } else {
      if (i > 0)
        out << ",";
      out << v;
    }
    ++i;
  }
  if (!indexed)
    out << "]";
  return out;
}

} // namespace detail

/// Every element, with no elision.
template <typename T>
std::ostream& printVectorAll(std::ostream& out, const std::vector<T>& values, bool indexed = false)
{
  return detail::printAllElements(out, values, indexed);
}

template <typename T>
std::ostream& printVectorAll(std::ostream& out, const std::set<T>& values, bool indexed = false)
{
  return detail::printAllElements(out, values, indexed);
}

/// A number as a stream prints it by default (precision significant digits, no trailing zeros): for messages.
std::string shortNumber(double v, int precision = 6);

template <typename T>
std::string vectorToString(const std::vector<T>& values, bool indexed = false, bool all = false)
{
  std::ostringstream out;
  if (all)
    printVectorAll(out, values, indexed);
  else
    printVector(out, values, indexed);
  return out.str();
}

/// A set has no elided form: it always prints whole.
template <typename T>
std::string vectorToString(const std::set<T>& values, bool indexed = false, bool all = true)
{
  std::ostringstream out;
  printVectorAll(out, values, indexed);
  return out.str();
}

/// "[a, b, c]", for shapes and index lists in messages.
std::ostream& operator<<(std::ostream& out, const std::vector<int>& values);

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_PRINTUTILS_H_ */
