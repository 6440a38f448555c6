/*
 * Compares the exact text produced by PrintUtils, vectorToString and the default printing of
 * SaveableBasic. Number format and elision are steered by the process-wide object behind
 * getPrintOptions(), which tests change in place and the fixture resets afterwards. Most cases
 * print into a string through capture and compare the whole result, so spaces and separators are
 * part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>
#include <sstream>

#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableBasic.h"

using namespace ulvarix;

namespace {

// Restores the process-wide print options after each test.
class PrintUtilsTest : public ::testing::Test
{
protected:
  // Replacing the whole object resets every option, so a test needn't undo its changes, even when
  // an assertion ends it early.
  void TearDown() override { getPrintOptions() = PrintOptions(); }

  // Each call prints to a fresh stream, so format flags can't carry over from one check to the
  // next.
  template <typename F>
  static std::string capture(F f)
  {
    std::ostringstream out;
    f(out);
    return out.str();
  }
};

std::vector<int> range(int n)
{
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = i;
  return v;
}

} // namespace

TEST_F(PrintUtilsTest, titles)
{
  // The colon belongs to the title: with an empty title the name stands alone.
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printTitle(o, "Graph", ""); }), "Graph");
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printTitle(o, "", "t"); }), "t:");
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printTitle(o, "Graph", "t"); }), "Graph t:");
  std::string sep(53, '=');
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printLargeTitle(o, "K", "t"); }),
            sep + "\nK t:\n" + sep + "\n");
}

TEST_F(PrintUtilsTest, numbersFollowOptionsAndLeaveCallerStreamAlone)
{
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printDouble(o, 1234.5678); }), "1.23e+03");
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printComplex(o, {1, 2}); }), "(1,2)");
  getPrintOptions().useScientificNotation = false;
  // The same precision means three significant digits in the first form and three decimals in this
  // one.
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printDouble(o, 1234.5678); }), "1234.568");
  getPrintOptions().printComplexNumbers = false;
  getPrintOptions().useScientificNotation = true;
  // With complex printing off, just the real part is shown.
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printComplex(o, {1, 2}); }), "1");

  // The second number still has ten digits, which shows that printDouble puts back the precision
  // of the caller's stream.
  std::ostringstream o;
  o.precision(10);
  PrintUtils::printDouble(o, 1.0 / 3);
  o << " " << 1.0 / 3;
  EXPECT_EQ(o.str(), "0.333 0.3333333333");
}

TEST_F(PrintUtilsTest, elidedArrays)
{
  using C = std::complex<double>;
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printComplexArray(o, {}); }), "");
  // By default four leading elements and one trailing element are shown. Five therefore print in
  // full, while six lose the fifth to the dots.
  std::vector<C> five{1, 2, 3, 4, 5};
  EXPECT_EQ(capture([&](std::ostream& o) { PrintUtils::printComplexArray(o, five); }),
            "(1,0) (2,0) (3,0) (4,0) (5,0)");
  std::vector<C> six{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(capture([&](std::ostream& o) { PrintUtils::printComplexArray(o, six); }),
            "(1,0) (2,0) (3,0) (4,0) ...  (6,0)");
  // The factor is announced and also multiplied in: 1 and 2 print as 2 and 4.
  EXPECT_EQ(capture([&](std::ostream& o) { PrintUtils::printFactoredComplexArray(o, {1, 2}, 2); }),
            "Factored (by 2): (2,0) (4,0)");

  EXPECT_EQ(vectorToString(range(10)), "[0,1,2,3 ...  9]");
  // Nothing is left out of five elements, yet the trailing one is still set off by a space instead
  // of a comma.
  EXPECT_EQ(vectorToString(range(5)), "[0,1,2,3 4]");
  EXPECT_EQ(vectorToString(range(3)), "[0,1,2]");
  // With the second argument true, each element carries its index and the brackets are dropped.
  EXPECT_EQ(vectorToString(range(10), true), " [0]=0  [1]=1  [2]=2  [3]=3 ...   [9]=9");
  EXPECT_EQ(vectorToString(std::vector<std::string>{"a", "b"}), "[a,b]");
  getPrintOptions().numPrintedElements = 1;
  getPrintOptions().numPrintedLastElements = 2;
  EXPECT_EQ(vectorToString(range(6)), "[0 ...  4 5]");
}

TEST_F(PrintUtilsTest, countsOutOfRangeStayWithinTheArray)
{
  // The library's own code sets the options unchecked; a negative count once started the trailing elements before
  // the array.
  using C = std::complex<double>;
  std::vector<C> six{1, 2, 3, 4, 5, 6};
  struct Case
  {
    int32_t head, tail;
    std::string complexes, ints;
  };
  const int32_t lowest = std::numeric_limits<int32_t>::min(), highest = std::numeric_limits<int32_t>::max();
  const std::string all = "(1,0) (2,0) (3,0) (4,0) (5,0) (6,0)";
  // Counts are clamped to the array, with negatives taken as 0. For {-1000, 1001} all six elements
  // belong to the tail and are separated by spaces; for {highest, lowest} they belong to the head
  // and get commas. The extreme pairs would also go wrong if the two counts were simply added.
  // With both negative, just the dots remain.
  for (const Case& c : std::vector<Case>{{-1000, 1001, all, "[0 1 2 3 4 5]"},
                                         {lowest, highest, all, "[0 1 2 3 4 5]"},
                                         {highest, lowest, all, "[0,1,2,3,4,5]"},
                                         {-5, -5, " ... ", "[ ... ]"}}) {
    getPrintOptions().numPrintedElements = c.head;
    getPrintOptions().numPrintedLastElements = c.tail;
    EXPECT_EQ(capture([&](std::ostream& o) { PrintUtils::printComplexArray(o, six); }), c.complexes) << c.head;
    EXPECT_EQ(vectorToString(range(6)), c.ints) << c.head;
  }
  getPrintOptions().precision = -5;
  // A negative precision still prints one significant digit.
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printDouble(o, 1234.5678); }), "1e+03");
  getPrintOptions().precision = highest;
  getPrintOptions().useScientificNotation = false;
  // The precision is capped at maxPrecision decimals; the 2 is for the leading "0.".
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printDouble(o, 1.0 / 3); }).size(),
            static_cast<size_t>(PrintOptions::maxPrecision) + 2);
}

TEST_F(PrintUtilsTest, completeVectors)
{
  // The third argument asks for the complete vector, whatever the element counts in the options
  // say.
  EXPECT_EQ(vectorToString(range(6), false, true), "[0,1,2,3,4,5]");
  EXPECT_EQ(vectorToString(std::vector<int>{}, false, true), "[]");
  // Without brackets in the indexed form, an empty vector prints as nothing at all.
  EXPECT_EQ(vectorToString(std::vector<int>{}, true, true), "");
  EXPECT_EQ(vectorToString(std::vector<int>{7, 8}, true, true), " [0]=7  [1]=8");
  EXPECT_EQ(vectorToString(std::set<std::string>{"b", "a"}, false, true), "[a,b]");
  std::ostringstream o;
  // The stream operator has its own format, with a space after each comma.
  o << std::vector<int>{1, 2, 3};
  EXPECT_EQ(o.str(), "[1, 2, 3]");
}

TEST_F(PrintUtilsTest, smallHelpers)
{
  // Lowering stops at VERBOSITY_NONE.
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_NONE), VERBOSITY_NONE);
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_DETAILED), VERBOSITY_REGULAR);
  EXPECT_EQ(PrintUtils::boolToString(true), "true");
  // The enum is declared in the test, so deviceToString has to accept a caller's own device type.
  // The device number is shown for a GPU but not for the CPU.
  enum TestDevice { CPU_DEV = 0, GPU_DEV = 1 };
  EXPECT_EQ(PrintUtils::deviceToString(std::pair<TestDevice, int>(CPU_DEV, 0)), "CPU");
  EXPECT_EQ(PrintUtils::deviceToString(std::pair<TestDevice, int>(GPU_DEV, 3)), "GPU_3");
}

TEST_F(PrintUtilsTest, bytesShowInTheUnitThatShowsThem)
{
  // A memory refusal once said "16385 key-switching keys of 0.0 GiB each" for keys of 10 MiB.
  EXPECT_EQ(PrintUtils::bytesToString(10LL << 20), "10.0 MiB");
  // Three significant figures decide the decimals: 1.50, 10.0, 100. The unit is chosen after
  // rounding: 1023.7 KiB would print as 1024 KiB, so it becomes 1.00 MiB. GiB is the largest unit,
  // hence 2048 GiB.
  const std::vector<std::pair<long double, std::string>> table = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.00 KiB"},      {1536, "1.50 KiB"},
      {10 * 1024, "10.0 KiB"}, {100 * 1024, "100 KiB"}, {1023 * 1024, "1023 KiB"}, {1 << 20, "1.00 MiB"},
      {1023.7L * 1024, "1.00 MiB"},
      {7.08L * (1 << 30), "7.08 GiB"}, {2048.0L * (1 << 30), "2048 GiB"}};
  for (const auto& [bytes, text] : table)
    EXPECT_EQ(PrintUtils::bytesToString(bytes), text);
  // Every unit and each count of decimals: the printed figure read back is the count within 3 significant figures,
  // in the largest unit that leaves at least 1.
  const char* const units[] = {"B", "KiB", "MiB", "GiB"};
  // Plain bytes are skipped because the mantissas are fractional. The steps of 1.37 end near 1018,
  // below the point where rounding would move to the next unit.
  for (int unit = 1; unit < 4; ++unit)
    for (long double mantissa = 1; mantissa < 1024; mantissa *= 1.37L) {
      const long double bytes = mantissa * std::pow(1024.0L, unit);
      std::istringstream printed(PrintUtils::bytesToString(bytes));
      long double value = 0;
      std::string name;
      printed >> value >> name;
      EXPECT_EQ(name, units[unit]) << static_cast<double>(bytes);
      // Rounding to three figures is off by at most half a unit in the third, which is worst at
      // 1.00: 0.005, or 5e-3 of the value.
      EXPECT_LE(std::fabs(value - mantissa), mantissa * 5e-3L) << static_cast<double>(bytes);
    }
}

TEST_F(PrintUtilsTest, arrayProfile)
{
  // For {1, -3} the mean is -2 / 2 = -1 and the mean of squares (1 + 9) / 2 = 5; maxMag and minMag
  // ignore the sign.
  EXPECT_EQ(capture([](std::ostream& o) { PrintUtils::printDoubleArrayProfile(o, "x", {1, -3}); }),
            "x: N=2, mean=-1, meanSquares=5, maxMag=3, minMag=1\n");
  std::string empty = capture([](std::ostream& o) { PrintUtils::printDoubleArrayProfile(o, "e", {}); });
  // An empty array has no mean, so NaN is printed while both magnitudes are 0. The text is matched
  // in parts because the printed form of a NaN can vary between platforms.
  EXPECT_EQ(empty.substr(0, 12), "e: N=0, mean");
  EXPECT_NE(empty.find("maxMag=0, minMag=0\n"), std::string::npos);
  EXPECT_NE(empty.find("nan"), std::string::npos);
}

TEST_F(PrintUtilsTest, printableDefaults)
{
  // Record supplies just the two pure stream methods, so all printing below comes from the base
  // class defaults.
  struct Record : SaveableBasic
  {
    std::streamoff save(std::ostream&) const override { return 0; }
    std::streamoff load(std::istream&) override { return 0; }
  } r;
  EXPECT_EQ(r.toString(VERBOSITY_NONE), "Object (detailed printing not implemented yet)");
  std::ostringstream o;
  o << r;
  r.debugPrint("title", VERBOSITY_DETAILED, o);
  // The same text appears twice in a row: once from the stream operator and once from debugPrint,
  // whose default leaves out the title.
  EXPECT_EQ(o.str(), "Object (detailed printing not implemented yet)Object (detailed printing not implemented yet)");
}
