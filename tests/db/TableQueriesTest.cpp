/*
 * Runs the table's count, sum, sum of squares, average and standard deviation queries on mockup
 * ciphertexts and compares them with the same figures computed from the clear rows. Each query
 * goes through three steps: createCompareValue encrypts the constant, the query method returns an
 * encrypted result, and the matching postProcess method turns that into a number. The
 * parameterized tests run with the one-slot result flag both off and on. A separate test covers
 * the bit patterns and accepted range of comparison values.
 */
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "db/Table.h"
#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"

using namespace std;

namespace ulvarix {
namespace {

// 11 rows on 8 slots: two field rows, the second one partly filled.
// -56 and 127 hold the top bit and the greatest value of the 8-bit column.
const vector<int> AGES = {23, 45, 31, -4, 45, 60, 17, 45, 38, 127, -56};
// Paired with AGES by index, so both lists must keep the same length. The three rows aged 45, for
// example, earn 20 + 30 + 18 = 68.
const vector<double> SALARIES = {10.5, 20, 15.25, 7, 30, 42, 3.5, 18, 25, 33, 12};

// to_string writes six decimals, which is exact for these salaries, so the parsed table and the
// clear sums start from equal numbers.
string csv()
{
  string s = "age:HYBRID_BITWISE;8,salary:NUM\n";
  for (size_t i = 0; i < AGES.size(); ++i)
    s += to_string(AGES[i]) + "," + to_string(SALARIES[i]) + "\n";
  return s;
}

bool holds(int x, int y, ComparisonType c)
{
  switch (c) {
  case IS_EQUAL:
    return x == y;
  case IS_GREATER:
    return x > y;
  case IS_SMALLER:
    return x < y;
  case IS_GREATER_EQUAL:
    return x >= y;
  // IS_SMALLER_EQUAL lands here, and so would any comparison type not listed above; a new one
  // needs its own case.
  default:
    return x <= y;
  }
}

class TableQueriesTest : public ::testing::TestWithParam<bool>
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(8, 20));

  // The inverse flag defaults to true because order comparisons are refused without it; only
  // equality works with false.
  Table table(bool inverse = true) const
  {
    istringstream in(csv());
    return Table(*he, in, GetParam(), inverse);
  }
};

TEST_P(TableQueriesTest, ConditionedQueriesMatchClearFiltering)
{
  Table t = table();
  // 45 matches three rows, 31 and -4 one each, 0 none. 127 and -128 are the ends of the 8-bit
  // range, so "greater than 127" and "smaller than -128" also test empty selections.
  for (int y : {45, 31, -4, 0, 127, -128}) {
    Field value = t.createCompareValue(y, "age", true);
    for (ComparisonType c : {IS_EQUAL, IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL, IS_SMALLER_EQUAL}) {
      SCOPED_TRACE("y=" + to_string(y) + " comparison=" + to_string(c));
      double sum = 0, squares = 0;
      int count = 0;
      for (size_t i = 0; i < AGES.size(); ++i)
        if (holds(AGES[i], y, c)) {
          sum += SALARIES[i];
          squares += SALARIES[i] * SALARIES[i];
          ++count;
        }
      EXPECT_NEAR(t.postProcessSumQuery(t.sumQuery("salary", "age", value, c)), sum, 1e-6);
      EXPECT_EQ(t.postProcessCountQuery(t.countQuery("age", value, c)), count);
      EXPECT_NEAR(t.postProcessSumSquaresQuery(t.sumSquaresQuery("salary", "age", value, c)), squares, 1e-5);
      // An empty selection has no average or deviation, and the clear formula would divide by
      // zero.
      if (count > 0) {
        EXPECT_NEAR(t.postProcessAverageQuery(t.averageQuery("salary", "age", value, c)), sum / count, 1e-6);
        // Variance over the whole selection, dividing by count and not count - 1. fabs keeps a
        // difference that rounding pushed just below zero from turning the root into NaN.
        double sd = sqrt(fabs(squares / count - sum * sum / count / count));
        EXPECT_NEAR(t.postProcessStdDevQuery(t.standardDeviationQuery("salary", "age", value, c)), sd, 1e-5);
      }
    }
  }
}

TEST_P(TableQueriesTest, UnconditionedQueries)
{
  Table t = table();
  double sum = 0, squares = 0;
  for (double s : SALARIES) {
    sum += s;
    squares += s * s;
  }
  double n = static_cast<double>(SALARIES.size());
  EXPECT_NEAR(t.postProcessSumQuery(t.sumQuery("salary")), sum, 1e-6);
  EXPECT_NEAR(t.postProcessSumSquaresQuery(t.sumSquaresQuery("salary")), squares, 1e-5);
  EXPECT_NEAR(t.postProcessAverageQuery(t.averageQuery("salary")), sum / n, 1e-6);
  EXPECT_NEAR(t.postProcessStdDevQuery(t.standardDeviationQuery("salary")), sqrt(squares / n - sum * sum / n / n),
              1e-5);
  if (GetParam()) {
    // Every slot holds the total.
    vector<double> slots = Encoder(*he).decryptDecodeDouble(t.sumQuery("salary").getTiles()[0]);
    for (double v : slots)
      EXPECT_NEAR(v, sum, 1e-6);
  }
  // A bitwise column is compared, not added up: refused before any work, on any number of batches.
  EXPECT_THROW(t.sumSquaresQuery("age"), invalid_argument);
  // Caught by hand because the message is checked as well; FAIL ends the test if nothing is
  // thrown.
  try {
    t.sumQuery("age");
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_NE(string(e.what()).find("the column \"age\" holds HYBRID_BITWISE values"), string::npos) << e.what();
  }
}

TEST_P(TableQueriesTest, PaddedSlotsAreMaskedAndOrderNeedsOptimization)
{
  Table t = table();
  // No row holds 0, while the padded slots of the second field row hold the bits of 0.
  EXPECT_EQ(t.postProcessCountQuery(t.countQuery("age", t.createCompareValue(0, "age", true), IS_EQUAL)), 0);

  Table plain = table(false);
  Field value = plain.createCompareValue(45, "age", true);
  // Equality needs no inverse optimization: the three rows aged 45 are still found.
  EXPECT_EQ(plain.postProcessCountQuery(plain.countQuery("age", value, IS_EQUAL)), 3);
  try {
    plain.countQuery("age", value, IS_GREATER);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_STREQ(e.what(), "comparison is supported only with optimization");
  }
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one initializer list.
  for (auto query : {+[](const Table& tb, const Field& v) { tb.sumQuery("salary", "age", v, IS_SMALLER); },
                     +[](const Table& tb, const Field& v) { tb.sumSquaresQuery("salary", "age", v, IS_SMALLER); }}) {
    try {
      query(plain, value);
      FAIL();
    } catch (const runtime_error& e) {
      EXPECT_STREQ(e.what(), "Compare is supported only with optimization");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OneSlotRes, TableQueriesTest, ::testing::Bool());

TEST(TableCompareValueTest, BitsOfComparisonValues)
{
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(8, 20));
  Encoder enc(*he);
  // Reads the last of the eight slots, which shows that the compare value is repeated across the
  // tile and not just placed in slot 0.
  auto bitsOf = [&](const Field& f) {
    vector<double> res;
    for (const CTile& t : f.getTiles())
      res.push_back(enc.decryptDecodeDouble(t)[7]);
    return res;
  };
  Table plain(*he, false, false), inverse(*he, false, true);
  // Unsigned takes the magnitude, so -3 gives the bits of 3; signed keeps the two's complement
  // pattern.
  EXPECT_EQ(bitsOf(plain.createCompareValue(-3, 8, false)), Table::createBitwiseVector(3, 8));
  EXPECT_EQ(bitsOf(plain.createCompareValue(-3, 8, true)), Table::createBitwiseVector(-3, 8));
  // An inverse table stores the complemented bits: ~3 for the magnitude, and ~(-3) = 2 for the
  // signed value.
  EXPECT_EQ(bitsOf(inverse.createCompareValue(-3, 8, false)), Table::createBitwiseVector(~3, 8));
  EXPECT_EQ(bitsOf(inverse.createCompareValue(-3, 8, true)), Table::createBitwiseVector(2, 8));
  EXPECT_EQ(plain.createCompareValue(5, 4, true).getMask(), nullptr);
  EXPECT_THROW(plain.createCompareValue(5, "missing", true), invalid_argument);
  // The comparisons read the top bit as the sign, so n bits hold -2^(n-1) to 2^(n-1)-1; unsigned, a negative
  // value stands for its magnitude.
  EXPECT_EQ(bitsOf(plain.createCompareValue(-128, 8, true)), Table::createBitwiseVector(-128, 8));
  // The magnitude 127 just fits, while -128 is refused as unsigned below, because its magnitude
  // 128 does not.
  EXPECT_EQ(bitsOf(plain.createCompareValue(-127, 8, false)), Table::createBitwiseVector(127, 8));
  // The smallest int is valid as a signed 32-bit value, but its magnitude 2^31 does not fit in an
  // int, so the unsigned form is among the refusals below.
  EXPECT_EQ(bitsOf(plain.createCompareValue(numeric_limits<int>::min(), 32, true)),
            Table::createBitwiseVector(numeric_limits<int>::min(), 32));
  struct Refused { int value; int bits; bool isSigned; string message; };
  for (const Refused& r : vector<Refused>{
           {128, 8, false, "The compare value 128 is outside [-128, 127], the values of 8 bits (comparisons read the "
                           "top bit as the sign)"},
           {128, 8, true, "The compare value 128 is outside [-128, 127]"},
           {-129, 8, true, "The compare value -129 is outside [-128, 127]"},
           {-128, 8, false, "The compare value -128 (unsigned: its magnitude 128) is outside [-128, 127]"},
           {1, 1, false, "The compare value 1 is outside [-1, 0], the values of 1 bit "},
           {numeric_limits<int>::min(), 32, false, "(unsigned: its magnitude 2147483648) is outside"},
           {1, 0, false, "Bit length must be in the range [1, 32], while 0 is given."}}) {
    try {
      plain.createCompareValue(r.value, r.bits, r.isSigned);
      // Not fatal, so the remaining cases still run; the message names the value and width that
      // were accepted.
      ADD_FAILURE() << r.value << " in " << r.bits << " bits was taken";
    } catch (const invalid_argument& e) {
      EXPECT_NE(string(e.what()).find(r.message), string::npos) << e.what();
    }
  }
}

} // namespace
} // namespace ulvarix
