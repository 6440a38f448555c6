// The aggregate queries of Table and the post-processing of their encrypted results.

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <stdexcept>

#include "db/Table.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"

using namespace std;

namespace ulvarix {

Field Table::createCompareValue(int value, int bitLen, bool isSigned) const
{
  // Unsigned, a negative value stands for its magnitude.
  const int64_t used = value < 0 && !isSigned ? -static_cast<int64_t>(value) : value;
  // The comparisons read the top bit as the sign: a value past the bits would compare as another one.
  const pair<int64_t, int64_t> range = bitwiseRange(bitLen);
  if (used < range.first || used > range.second)
    throw invalid_argument("The compare value " + to_string(value) +
                           (used != value ? " (unsigned: its magnitude " + to_string(used) + ")" : string()) +
                           " is outside [" + to_string(range.first) + ", " + to_string(range.second) +
                           "], the values of " + to_string(bitLen) + (bitLen == 1 ? " bit" : " bits") +
                           " (comparisons read the top bit as the sign)");
  uint32_t v = static_cast<uint32_t>(used);
  if (inverseOptimization)
    v = ~v;
  vector<double> bits = createBitwiseVector(static_cast<int>(v), bitLen);
  Encoder enc(he);
  vector<CTile> tiles;
  for (double bit : bits) {
    tiles.emplace_back(he);
    enc.encodeEncrypt(tiles.back(), vector<double>(he.slotCount(), bit), -1);
  }
  return Field(he, tiles, nullptr, HYBRID_BITWISE);
}

Field Table::createCompareValue(int value, const string& colName, bool isSigned) const
{
  return createCompareValue(value, getColumnBitLen(colName), isSigned);
}

Table::Indicators Table::createIndicatorsForCol(const string& colName, const Field& valToCompare,
                                                ComparisonType comparison, bool multByMask) const
{
  const vector<Field>& fields = columnFields(colName);
  Indicators res;
  for (int i = 0; i < numOfFieldRows; ++i)
    res.push_back(make_shared<Field>(fields.at(i).createIndicator(valToCompare, inverseOptimization, comparison,
                                                                  multByMask)));
  return res;
}

Table::Indicators Table::multIndicators(const string& colName, const Indicators& indicators) const
{
  always_assert_msg(indicators.size() == static_cast<size_t>(numOfFieldRows), "Incompatible number of rows");
  const vector<Field>& fields = columnFields(colName);
  Indicators res;
  for (int i = 0; i < numOfFieldRows; ++i)
    res.push_back(make_shared<Field>(fields.at(i).multByIndicatorsAndMutate(*indicators[i])));
  return res;
}

Field Table::sumFields(const vector<Field>& fields) const
{
  if (fields.empty())
    throw runtime_error("Cannot run a query on a table without rows.");
  Field res = fields[0];
  for (size_t i = 1; i < fields.size(); ++i)
    res.sumWithOtherField(fields[i]);
  if (oneSlotRes)
    res.innerSum();
  return res;
}

Field Table::sumFields(const Indicators& fields) const
{
  if (fields.empty())
    throw runtime_error("Cannot run a query on a table without rows.");
  Field res = *fields[0];
  for (size_t i = 1; i < fields.size(); ++i)
    res.sumWithOtherField(*fields[i]);
  if (oneSlotRes)
    res.innerSum();
  return res;
}

Table::Indicators Table::conditionedColumn(const string& colName, const string& condColName,
                                           const Field& compareValue, ComparisonType comparison) const
{
  if (comparison != IS_EQUAL && !inverseOptimization)
    throw runtime_error("Compare is supported only with optimization");
  // Slots without rows hold 0 in every column, so the indicators need no mask here.
  return multIndicators(colName, createIndicatorsForCol(condColName, compareValue, comparison, false));
}

Field Table::sumQuery(const string& colName) const { return sumFields(columnFields(colName)); }

Field Table::sumQuery(const string& colName, const string& condColName, const Field& compareValue,
                      ComparisonType comparison) const
{
  return sumFields(conditionedColumn(colName, condColName, compareValue, comparison));
}

Field Table::countQuery(const string& condColName, const Field& compareValue, ComparisonType comparison) const
{
  if (comparison != IS_EQUAL && !inverseOptimization)
    throw runtime_error("comparison is supported only with optimization");
  return sumFields(createIndicatorsForCol(condColName, compareValue, comparison, true));
}

pair<Field, int> Table::averageQuery(const string& colName) const { return {sumQuery(colName), numOfRows}; }

vector<Field> Table::averageQuery(const string& colName, const string& condColName, const Field& compareValue,
                                  ComparisonType comparison) const
{
  Field sum = sumQuery(colName, condColName, compareValue, comparison);
  Field count = countQuery(condColName, compareValue, comparison);
  return {sum, count};
}

Field Table::sumSquaresQuery(const string& colName) const
{
  vector<Field> squares;
  for (const Field& f : columnFields(colName))
    squares.push_back(f.multByIndicatorsAndMutate(f));
  return sumFields(squares);
}

Field Table::sumSquaresQuery(const string& colName, const string& condColName, const Field& compareValue,
                             ComparisonType comparison) const
{
  Indicators masked = conditionedColumn(colName, condColName, compareValue, comparison);
  for (const auto& f : masked)
    f->multByIndicator(*f);
  return sumFields(masked);
}

pair<vector<Field>, int> Table::standardDeviationQuery(const string& colName) const
{
  return {{averageQuery(colName).first, sumSquaresQuery(colName)}, numOfRows};
}

vector<Field> Table::standardDeviationQuery(const string& colName, const string& condColName,
                                            const Field& compareValue, ComparisonType comparison) const
{
  vector<Field> avg = averageQuery(colName, condColName, compareValue, comparison);
  Field squares = sumSquaresQuery(colName, condColName, compareValue, comparison);
  return {avg[0], squares, avg[1]};
}

double Table::sumOfResult(const Field& f) const
{
  vector<double> slots = Encoder(he).decryptDecodeDouble(f.getTiles().at(0));
  if (oneSlotRes)
    return slots.at(0);
  double s = 0;
  for (double v : slots)
    s += v;
  return s;
}

double Table::postProcessSumQuery(const Field& f) const { return sumOfResult(f); }

double Table::postProcessSumSquaresQuery(const Field& f) const { return sumOfResult(f); }

int Table::postProcessCountQuery(const Field& f) const { return static_cast<int>(lround(sumOfResult(f))); }

double Table::postProcessAverageQuery(const vector<Field>& sumAndCount) const
{
  return sumOfResult(sumAndCount.at(0)) / postProcessCountQuery(sumAndCount.at(1));
}

double Table::postProcessAverageQuery(const pair<Field, int>& sumAndCount) const
{
  return sumOfResult(sumAndCount.first) / sumAndCount.second;
}

namespace {

double populationStd(double sum, double sumSquares, double n) { return sqrt(fabs(sumSquares / n - sum * sum / (n * n))); }

} // namespace

double Table::postProcessStdDevQuery(const vector<Field>& sums) const
{
  return populationStd(sumOfResult(sums.at(0)), sumOfResult(sums.at(1)), postProcessCountQuery(sums.at(2)));
}

double Table::postProcessStdDevQuery(const pair<vector<Field>, int>& sums) const
{
  return populationStd(sumOfResult(sums.first.at(0)), sumOfResult(sums.first.at(1)), sums.second);
}

} // namespace ulvarix
