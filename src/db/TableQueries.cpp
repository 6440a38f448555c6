// The aggregate queries of Table and the post-processing of their encrypted results.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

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

namespace {

int lowestChainIndex(const vector<CTile>& tiles, int lowest)
{
  for (const CTile& t : tiles)
    lowest = min(lowest, t.getChainIndex());
  return lowest;
}

int lowestChainIndex(const vector<Field>& fields, bool withMasks, int lowest)
{
  for (const Field& f : fields) {
    lowest = lowestChainIndex(f.getTiles(), lowest);
    if (withMasks && f.getMask())
      lowest = lowestChainIndex(f.getMask()->getTiles(), lowest);
  }
  return lowest;
}

string powerOfTwo(int bits) { return "2^" + to_string(bits); }

string counted(int64_t n, const string& noun, const string& plural = "s")
{
  return to_string(n) + " " + noun + (n == 1 ? "" : plural);
}

} // namespace

void Table::requireNumericColumn(const string& query, const string& colName) const
{
  // The Fields' kinds, not the name's: they are what the sums act on.
  for (const Field& f : columnFields(colName))
    if (f.isBitWise())
      throw invalid_argument("Table " + query + " query: the column \"" + colName +
                             "\" holds HYBRID_BITWISE values (one ciphertext per bit), which a query compares but "
                             "does not add up. Add the values as a NUM column too (name:NUM in the CSV header) and run "
                             "the query on that.");
}

void Table::requireBitwiseOperands(const string& condColName, const Field& compareValue) const
{
  for (const Field& f : columnFields(condColName))
    if (!f.isBitWise())
      throw invalid_argument("The column \"" + condColName +
                             "\" holds NUM values: a condition reads a HYBRID_BITWISE column (name:HYBRID_BITWISE;bits "
                             "in the CSV header).");
  if (!compareValue.isBitWise())
    throw invalid_argument("The compare value is no HYBRID_BITWISE Field: make it with create_compare_value on the "
                           "column \"" + condColName + "\".");
}

void Table::requireTotalsHeld(const string& query, const string& colName, initializer_list<Total> totals) const
{
  requireNumericColumn(query, colName);
  const int start = lowestChainIndex(columnFields(colName), false, numeric_limits<int>::max());
  // A sum adds the column's Fields as they are; a sum of squares squares them first.
  vector<TotalAt> at;
  for (Total total : totals)
    at.push_back({total, start, total == Total::SQUARES ? 1 : 0});
  requireTotalsHeld(query, at);
}

void Table::requireTotalsHeld(const string& query, const string& colName, const string& condColName,
                              const Field& compareValue, ComparisonType comparison,
                              initializer_list<Total> totals) const
{
  requireCondition(comparison);
  if (!colName.empty())
    requireNumericColumn(query, colName);
  requireBitwiseOperands(condColName, compareValue);
  const int bits = getColumnBitLen(condColName);
  if (compareValue.getTiles().size() != static_cast<size_t>(bits))
    throw invalid_argument("The compare value has " + to_string(compareValue.getTiles().size()) +
                           " bits, while the column \"" + condColName + "\" has " + to_string(bits) +
                           ": make it with create_compare_value on that column.");
  const int start = lowestChainIndex(compareValue.getTiles(), numeric_limits<int>::max());
  const int indicators = SQLUtils::indicatorDepth(comparison, bits);
  vector<TotalAt> at;
  for (Total total : totals) {
    // A count multiplies the indicators by the masks, a sum by the column, a sum of squares squares that product.
    const bool counts = total == Total::COUNT;
    int from = lowestChainIndex(columnFields(condColName), counts, start);
    if (!counts)
      from = lowestChainIndex(columnFields(colName), false, from);
    at.push_back({total, from, indicators + (total == Total::SQUARES ? 2 : 1)});
  }
  requireTotalsHeld(query, at);
}

void Table::requireTotalsHeld(const string& query, const vector<TotalAt>& totals) const
{
  // Without rows the query refuses itself; the counting and simulating back ends hold any value.
  if (numOfRows == 0 || !he.getTraits().getValuesWrapPastRange())
    return;
  const HeConfigRequirement req = he.getHeConfigRequirement().withDefaultPrecisions();
  const int fracBits = req.fractionalPartPrecision;
  const int intBits = req.integerPartPrecision;
  auto landsAt = [&](const TotalAt& t) {
    int end = t.start - t.levels;
    // Automatic bootstrapping renews a tile at its least chain index before a product, so no product lands below.
    if (he.getAutomaticBootstrapping() && t.start >= he.getMinChainIndexForBootstrapping())
      end = max(end, he.getMinChainIndexForBootstrapping());
    return end;
  };
  // What a chain index holds: the declared range at chain index 0, whose first prime keeps the integer bits
  // above the scale (and one for the sign); each index above it one prime more, less a bit for the primes below
  // their power of two.
  auto heldBits = [&](int chainIndex, int bits) { return chainIndex == 0 ? bits : bits + chainIndex * fracBits - 1; };
  // Whether a total of rows rows in a slot, landing at the chain index, stays within what it holds; a chain index
  // below 0 holds nothing.
  auto holds = [&](Total total, int64_t rows, int chainIndex, int bits) {
    if (chainIndex < 0)
      return false;
    const int rowBits = total == Total::COUNT ? 0 : total == Total::SUM ? bits : 2 * bits;
    const double largest = ldexp(static_cast<double>(rows), rowBits);
    const double held = ldexp(1.0, heldBits(chainIndex, bits));
    // A count reaches its bound; a sum or a sum of squares stays below it, as every input stays below 2^I.
    return total == Total::COUNT ? largest < held : largest <= held;
  };
  auto allHold = [&](int64_t rows, int bits) {
    for (const TotalAt& t : totals)
      if (!holds(t.total, rows, landsAt(t), bits))
        return false;
    return true;
  };
  // A slot adds up every row when the result is folded into one slot, else one row of each batch.
  const int64_t rowsPerSlot = oneSlotRes ? numOfRows : numOfFieldRows;
  const TotalAt* wraps = nullptr;
  const TotalAt* tooShallow = nullptr;
  for (const TotalAt& t : totals) {
    if (landsAt(t) < 0 && !tooShallow)
      tooShallow = &t;
    if (landsAt(t) >= 0 && !holds(t.total, rowsPerSlot, landsAt(t), intBits) && !wraps)
      wraps = &t;
  }
  ostringstream msg;
  if (wraps) {
    const Total total = wraps->total;
    const int end = landsAt(*wraps);
    const string what = total == Total::COUNT ? "a count of up to " + counted(rowsPerSlot, "row")
                        : total == Total::SUM
                            ? "a sum of " + counted(rowsPerSlot, "value") + " below " + powerOfTwo(intBits)
                            : "a sum of " + counted(rowsPerSlot, "square") + " below " + powerOfTwo(2 * intBits);
    msg << "Table " << query << " query: " << what
        << (oneSlotRes ? " folded into one slot"
                       : " in a slot (the table's " + counted(numOfRows, "row") + " in " +
                             counted(numOfFieldRows, "batch", "es") + ")")
        << " lands at chain index " << end << ", which holds values below " << powerOfTwo(heldBits(end, intBits))
        << " at " << intBits << " integer bits: it would wrap around and decrypt wrong, so the query is refused. ";
  } else if (tooShallow) {
    // Refused here rather than by the product that would pass chain index 0, after the indicators' work.
    msg << "Table " << query << " query: it takes " << counted(tooShallow->levels, "level") << " from chain index "
        << tooShallow->start << ", which has " << counted(tooShallow->start, "level")
        << " above chain index 0: the context is too shallow for it. ";
  } else {
    return;
  }
  msg << "Use";
  // The remedies that hold every total of the query, each alone: more depth, more integer bits, or a total in
  // every slot. A depth holds a total from the least chain index that holds it, up.
  vector<string> remedies;
  const int maxChainIndex = 64;
  int depth = 0;
  int levels = 0;
  for (const TotalAt& t : totals) {
    int e = 0;
    while (e <= maxChainIndex && !holds(t.total, rowsPerSlot, e, intBits))
      ++e;
    depth = max(depth, t.levels + e);
    levels = max(levels, t.levels);
  }
  if (depth <= maxChainIndex)
    remedies.push_back(" a context of multiplication depth " + to_string(depth) +
                       " or more, the table encrypted on it (the query takes " + counted(levels, "level") + ")");
  const int maxIntBits = 62;
  for (int bits = intBits + 1; bits <= maxIntBits; ++bits)
    if (allHold(rowsPerSlot, bits)) {
      // The first prime holds the fractional and integer bits together: past what a prime holds, none is named.
      HeConfigRequirement wider = req;
      wider.integerPartPrecision = bits;
      if (he.isConfigRequirementFeasible(wider))
        remedies.push_back(" a context of " + to_string(bits) + " integer bits (integer_part_precision) or more");
      break;
    }
  if (oneSlotRes && allHold(numOfFieldRows, intBits))
    remedies.push_back(" a table made with one_slot_res False (a slot then adds up " +
                       counted(numOfFieldRows, "row") + ")");
  for (size_t i = 0; i < remedies.size(); ++i)
    msg << (i == 0 ? "" : i + 1 == remedies.size() ? ", or" : ",") << remedies[i];
  if (remedies.empty())
    msg << " fewer rows";
  msg << ".";
  throw invalid_argument(msg.str());
}

Table::Indicators Table::createIndicatorsForCol(const string& colName, const Field& valToCompare,
                                                ComparisonType comparison, bool multByMask) const
{
  requireBitwiseOperands(colName, valToCompare);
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

void Table::requireCondition(ComparisonType comparison) const
{
  if (comparison != IS_EQUAL && !inverseOptimization)
    throw runtime_error("Compare is supported only with optimization");
}

Table::Indicators Table::conditionedColumn(const string& colName, const string& condColName,
                                           const Field& compareValue, ComparisonType comparison) const
{
  requireCondition(comparison);
  // Slots without rows hold 0 in every column, so the indicators need no mask here.
  return multIndicators(colName, createIndicatorsForCol(condColName, compareValue, comparison, false));
}

Field Table::sumQuery(const string& colName) const
{
  requireTotalsHeld("sum", colName, {Total::SUM});
  return sumFields(columnFields(colName));
}

Field Table::sumQuery(const string& colName, const string& condColName, const Field& compareValue,
                      ComparisonType comparison) const
{
  requireTotalsHeld("sum", colName, condColName, compareValue, comparison, {Total::SUM});
  return sumFields(conditionedColumn(colName, condColName, compareValue, comparison));
}

Field Table::countQuery(const string& condColName, const Field& compareValue, ComparisonType comparison) const
{
  if (comparison != IS_EQUAL && !inverseOptimization)
    throw runtime_error("comparison is supported only with optimization");
  requireTotalsHeld("count", "", condColName, compareValue, comparison, {Total::COUNT});
  return sumFields(createIndicatorsForCol(condColName, compareValue, comparison, true));
}

pair<Field, int> Table::averageQuery(const string& colName) const { return {sumQuery(colName), numOfRows}; }

vector<Field> Table::averageQuery(const string& colName, const string& condColName, const Field& compareValue,
                                  ComparisonType comparison) const
{
  requireTotalsHeld("average", colName, condColName, compareValue, comparison, {Total::SUM, Total::COUNT});
  Field sum = sumQuery(colName, condColName, compareValue, comparison);
  Field count = countQuery(condColName, compareValue, comparison);
  return {sum, count};
}

Field Table::sumSquaresQuery(const string& colName) const
{
  requireTotalsHeld("sum of squares", colName, {Total::SQUARES});
  vector<Field> squares;
  for (const Field& f : columnFields(colName))
    squares.push_back(f.multByIndicatorsAndMutate(f));
  return sumFields(squares);
}

Field Table::sumSquaresQuery(const string& colName, const string& condColName, const Field& compareValue,
                             ComparisonType comparison) const
{
  requireTotalsHeld("sum of squares", colName, condColName, compareValue, comparison, {Total::SQUARES});
  Indicators masked = conditionedColumn(colName, condColName, compareValue, comparison);
  for (const auto& f : masked)
    f->multByIndicator(*f);
  return sumFields(masked);
}

pair<vector<Field>, int> Table::standardDeviationQuery(const string& colName) const
{
  requireTotalsHeld("standard deviation", colName, {Total::SUM, Total::SQUARES});
  return {{averageQuery(colName).first, sumSquaresQuery(colName)}, numOfRows};
}

vector<Field> Table::standardDeviationQuery(const string& colName, const string& condColName,
                                            const Field& compareValue, ComparisonType comparison) const
{
  requireTotalsHeld("standard deviation", colName, condColName, compareValue, comparison,
                    {Total::SUM, Total::SQUARES, Total::COUNT});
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

int Table::postProcessCountQuery(const Field& f) const
{
  const double count = sumOfResult(f);
  // No count of this table's rows lies outside them. The text names no decrypted value.
  if (!(count > -0.5 && count < numOfRows + 0.5))
    throw invalid_argument("The decrypted count is outside [0, " + to_string(numOfRows) +
                           "], the rows of this table: the Field is no count of its rows.");
  return static_cast<int>(lround(count));
}

namespace {

// No row meets the condition: the average and deviation of no values are not numbers (the sum's noise over a count
// of 0 had given an infinity of either sign).
double averageOf(double sum, int n) { return n == 0 ? numeric_limits<double>::quiet_NaN() : sum / n; }

double populationStd(double sum, double sumSquares, int n)
{
  if (n == 0)
    return numeric_limits<double>::quiet_NaN();
  const double rows = n;
  return sqrt(fabs(sumSquares / rows - sum * sum / (rows * rows)));
}

// The whole-column forms take the row count the query returned; no table of rows has fewer than one.
int requireRows(int n)
{
  if (n < 1)
    throw invalid_argument("The row count is " + to_string(n) + ": a whole-column query's result pairs its Field "
                           "with the table's number of rows, at least 1.");
  return n;
}

} // namespace

double Table::postProcessAverageQuery(const vector<Field>& sumAndCount) const
{
  return averageOf(sumOfResult(sumAndCount.at(0)), postProcessCountQuery(sumAndCount.at(1)));
}

double Table::postProcessAverageQuery(const pair<Field, int>& sumAndCount) const
{
  return averageOf(sumOfResult(sumAndCount.first), requireRows(sumAndCount.second));
}

double Table::postProcessStdDevQuery(const vector<Field>& sums) const
{
  return populationStd(sumOfResult(sums.at(0)), sumOfResult(sums.at(1)), postProcessCountQuery(sums.at(2)));
}

double Table::postProcessStdDevQuery(const pair<vector<Field>, int>& sums) const
{
  return populationStd(sumOfResult(sums.first.at(0)), sumOfResult(sums.first.at(1)), requireRows(sums.second));
}

} // namespace ulvarix
