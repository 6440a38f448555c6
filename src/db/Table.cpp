/*
 * Keeps a table as encrypted batches: each column is a list of fields, and field k of every column
 * stands for the same rows, one per slot. The CSV constructor turns the header into columns,
 * collects plain rows until the slots are full, then encrypts the batch together with one mask
 * that its fields share. Column data sits in maps keyed by name, while listOfColumns fixes the
 * position of cells and fields, so they have to change together. numOfFieldRows counts batches,
 * numOfRows counts rows. Loading builds a full replacement before it touches the table.
 */
#include "db/Table.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TextIoUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// Runs during static initialization, so the factory is registered before it is needed. The two
// flags given here are placeholders, because loadImpl sets both from the stream.
const bool registered =
    Saveable::internalRegisterSaveable("Table", [](const HeContext& he, const SaveableHeader& header, istream& in) {
      auto res = make_shared<Table>(he, false, true);
      res->loadAfterLoadingHeader(in, header);
      return static_pointer_cast<Saveable>(res);
    });

void checkBitLen(int bitLen)
{
  // Bits are taken from a 32-bit two's-complement value.
  if (bitLen < 1 || bitLen > 32)
    throw invalid_argument("Bit length must be in the range [1, 32], while " + to_string(bitLen) + " is given.");
}

} // namespace

Table::Table(const HeContext& he, bool oneSlotRes, bool inverseOptimization)
    : he(he), oneSlotRes(oneSlotRes), inverseOptimization(inverseOptimization)
{
}

Table::Table(const HeContext& he, istream& csv, bool oneSlotRes, bool inverseOptimization)
    : Table(he, oneSlotRes, inverseOptimization)
{
  TextIoUtils::skipByteOrderMark(csv);
  size_t linesRead = 0;
  vector<string> cells;
  if (!TextIoUtils::readCsvRecord(csv, cells, linesRead))
    return;
  buildColumnNamesAndTypes(cells);
  // Rows of no columns would be encrypted as nothing.
  if (listOfColumns.empty())
    throw runtime_error("Illegal CSV header: it names no columns.");

  const int s = he.slotCount();
  // Indexed as batch[column][bit][row]. A NUM column has bit length 1 and so one list, while an
  // 8-bit column has eight.
  auto newBatch = [&]() {
    vector<vector<vector<double>>> batch;
    for (const string& name : listOfColumns)
      batch.emplace_back(colNameToBitLen.at(name));
    return batch;
  };
  vector<vector<vector<double>>> batch = newBatch();
  int rowsInBatch = 0;
  // The line number is taken before the read moves linesRead on, so messages name the line where
  // the record starts.
  for (size_t start = linesRead + 1; TextIoUtils::readCsvRecord(csv, cells, linesRead); start = linesRead + 1) {
    const int lineNum = static_cast<int>(start);
    // A blank line (as a file often ends with) holds no row.
    if (cells.empty())
      continue;
    // A row ending in a comma: no number is empty, so its empty last cell is no cell (as in every numeric reader).
    if (cells.size() == listOfColumns.size() + 1 && cells.back().empty())
      cells.pop_back();
    // A short or long line would leave the columns with different numbers of rows.
    if (cells.size() != listOfColumns.size())
      throw runtime_error("Illegal CSV line " + to_string(lineNum) + ": expected " + to_string(listOfColumns.size()) +
                          " cells, found " + to_string(cells.size()) + ".");
    for (size_t i = 0; i < cells.size(); ++i) {
      vector<double> values = stringToVector(listOfColumns[i], cells[i], lineNum);
      for (size_t j = 0; j < values.size(); ++j)
        batch[i][j].push_back(values[j]);
    }
    // With 4 slots, 10 rows become batches of 4, 4 and 2, giving numOfFieldRows 3 and numOfRows
    // 10. The partial batch is encrypted after the loop.
    if (++rowsInBatch == s) {
      encryptAndAddline(batch, s);
      batch = newBatch();
      rowsInBatch = 0;
    }
  }
  if (rowsInBatch > 0)
    encryptAndAddline(batch, rowsInBatch);
}

int32_t Table::getContextId() const { return he.getContextId(); }

void Table::addEmptyBitwiseColumn(const string& colName, FieldType type, int bitLen)
{
  always_assert_msg(type == HYBRID_BITWISE, "method supports HYBRID_BITWISE only");
  colNameToBitLen[colName] = bitLen;
  listOfColumns.push_back(colName);
  colNameToCol[colName] = make_shared<vector<Field>>();
  colNameToType[colName] = HYBRID_BITWISE;
}

void Table::addEmptyColumn(const string& colName, FieldType type)
{
  // A column added later would start with no fields while the others already have one per batch.
  always_assert_msg(numOfFieldRows == 0, "Can't add empty column if the table is not empty");
  always_assert_msg(colNameToCol.find(colName) == colNameToCol.end(), "column name already exists in map");
  listOfColumns.push_back(colName);
  colNameToBitLen[colName] = 1;
  colNameToCol[colName] = make_shared<vector<Field>>();
  colNameToType[colName] = type;
}

// Takes one field per batch, not per row. A name already present keeps its position and has its
// fields and type replaced; a new name goes to the end. The fields are copied, but the copies
// still point to the same masks.
void Table::addColumn(const string& colName, vector<Field>& colValues, FieldType type)
{
  always_assert_msg(colValues.size() == static_cast<size_t>(numOfFieldRows), "Incompatible number of rows");
  if (colNameToCol.find(colName) == colNameToCol.end())
    listOfColumns.push_back(colName);
  colNameToCol[colName] = make_shared<vector<Field>>(colValues);
  colNameToType[colName] = type;
}

// Appends one batch. Field i goes to the column at position i of listOfColumns, so the caller must
// follow that order. A numRowsToAdd of -1 stands for a full batch of slotCount() rows.
void Table::addFieldRow(vector<Field>& fieldRowToAdd, int numRowsToAdd)
{
  always_assert_msg(listOfColumns.size() == fieldRowToAdd.size(), "Incompatible number of columns");
  ++numOfFieldRows;
  for (size_t i = 0; i < fieldRowToAdd.size(); ++i)
    colNameToCol.at(listOfColumns[i])->push_back(fieldRowToAdd[i]);
  numOfRows += numRowsToAdd == -1 ? he.slotCount() : numRowsToAdd;
}

void Table::requireColumn(const string& colName) const
{
  if (colNameToCol.count(colName) != 0)
    return;
  // The names the caller may have meant; a wide table lists its first few.
  const size_t listed = 20;
  string names;
  for (size_t i = 0; i < listOfColumns.size() && i < listed; ++i)
    names += (i == 0 ? "\"" : ", \"") + listOfColumns[i] + "\"";
  if (listOfColumns.size() > listed)
    names += " and " + to_string(listOfColumns.size() - listed) + " more";
  throw invalid_argument("The table has no column \"" + colName + "\"; " +
                         (listOfColumns.empty() ? string("it has no columns.") : "its columns are " + names + "."));
}

// rowNum selects a batch, not a single row. The tiles returned are the table's own, so changes
// through the reference alter the stored column, and the reference should not be kept across
// addFieldRow, addColumn or a load.
vector<CTile>& Table::getCellContent(const string& colName, int rowNum)
{
  requireColumn(colName);
  return colNameToCol.at(colName)->at(rowNum).getTiles();
}

const vector<Field>& Table::columnFields(const string& colName) const
{
  requireColumn(colName);
  return *colNameToCol.at(colName);
}

FieldType Table::getColumnType(const string& colName) const
{
  requireColumn(colName);
  return colNameToType.at(colName);
}

int Table::getColumnBitLen(const string& colName) const
{
  requireColumn(colName);
  return colNameToBitLen.at(colName);
}

// Reads cells such as "age : HYBRID_BITWISE; 8", which yields the column age with 8 bits. The text
// splits at the first colon and the type part at the first semicolon, with blanks and tabs trimmed
// from the pieces.
void Table::buildColumnNamesAndTypes(const vector<string>& headerCells)
{
  const string expected = "expected name:NUM or name:HYBRID_BITWISE;bits, with bits from 1 to 32";
  for (const string& cell : headerCells) {
    const size_t colon = cell.find(':');
    if (colon == string::npos)
      throw invalid_argument("Incorrect structure for column names: the header cell \"" + cell +
                             "\" has no type; " + expected);
    auto trim = [](const string& text) {
      const size_t b = text.find_first_not_of(" \t");
      return b == string::npos ? string() : text.substr(b, text.find_last_not_of(" \t") - b + 1);
    };
    const string columnName = trim(cell.substr(0, colon));
    const string typeText = trim(cell.substr(colon + 1));
    // colNameToCol gains the columns as the loop runs, so a repeat within this header is caught
    // here.
    if (colNameToCol.count(columnName) != 0)
      throw invalid_argument("Illegal CSV header: the column \"" + columnName + "\" is named twice.");
    const size_t semicolon = typeText.find(';');
    if (trim(typeText.substr(0, semicolon)) == "HYBRID_BITWISE") {
      const string bits = semicolon == string::npos ? string() : trim(typeText.substr(semicolon + 1));
      // Digits only: stoi would read "8abc" as 8.
      if (bits.empty() || bits.size() > 9 || bits.find_first_not_of("0123456789") != string::npos)
        throw invalid_argument("Incorrect structure for HYBRID_BITWISE field in the header cell \"" + cell + "\"; " +
                               expected);
      // The limit of nine digits keeps stoi from overflowing; checkBitLen then narrows the number.
      const int bitLen = stoi(bits);
      checkBitLen(bitLen);
      addEmptyBitwiseColumn(columnName, HYBRID_BITWISE, bitLen);
    } else if (typeText == "NUM") {
      addEmptyColumn(columnName, NUM);
    } else {
      throw invalid_argument("Unsupported column format in the header cell \"" + cell + "\"; " + expected);
    }
  }
}

// Returns one value for each list the column has in a batch: a single number for NUM, bitLen zeros
// and ones for HYBRID_BITWISE. The constructor appends value j to list j, so the length has to
// match the column's bit length.
vector<double> Table::stringToVector(const string& colName, const string& fieldStr, int line) const
{
  FieldType type = colNameToType.at(colName);
  const string column = "\"" + colName + "\"";
  if (type == NUM) {
    const double value = TextIoUtils::parseCsvNumber(fieldStr, line, column);
    // The queries bound their totals by the declared range: a cell past it would wrap at the chain index a total
    // lands at and decrypt wrong.
    if (he.getTraits().getValuesWrapPastRange()) {
      const int intBits = he.getHeConfigRequirement().withDefaultPrecisions().integerPartPrecision;
      // The negated test refuses NaN as well. With 8 integer bits the limit is 256, which is
      // itself refused.
      if (!(fabs(value) < ldexp(1.0, intBits))) {
        int needed = 0;
        // frexp splits value into m * 2^needed with |m| from 0.5 to below 1, so needed is the
        // smallest exponent whose power exceeds |value|: 300 gives 9, as 256 <= 300 < 512.
        frexp(value, &needed);
        throw invalid_argument("CSV line " + to_string(line) + ", column " + column + ": \"" + fieldStr +
                               "\" is outside the range the context holds, |x| < 2^" + to_string(intBits) +
                               ", within which the queries keep their totals. Encrypt the table on a context of " +
                               to_string(needed) + " integer bits (integer_part_precision) or more, or rescale the "
                               "column");
      }
    }
    return {value};
  }
  if (type == HYBRID_BITWISE) {
    int value = 0;
    // The handler tells the two cases apart by the words "is not a number", so it depends on the
    // wording of parseCsvInteger's message.
    try {
      value = static_cast<int>(
          TextIoUtils::parseCsvInteger(fieldStr, line, column, numeric_limits<int>::min(), numeric_limits<int>::max()));
    } catch (const invalid_argument& e) {
      // A cell that is no number at all keeps that message; a fraction or a value past 32 bits says what fits.
      if (string(e.what()).find("is not a number") != string::npos)
        throw;
      throw invalid_argument("CSV line " + to_string(line) + ", column " + column + ": \"" + fieldStr +
                             "\" is not a 32-bit integer, which a bitwise column holds");
    }
    // A value past the column's bits would be stored as another one, and compare as that one.
    const int bitLen = colNameToBitLen.at(colName);
    // Eight bits hold -128 to 127. Without this check 200 would keep the pattern 11001000, which a
    // signed comparison reads as -56.
    const pair<int64_t, int64_t> range = bitwiseRange(bitLen);
    if (value < range.first || value > range.second)
      throw invalid_argument("CSV line " + to_string(line) + ", column " + column + ": \"" + fieldStr +
                             "\" is outside [" + to_string(range.first) + ", " + to_string(range.second) +
                             "], the values a column of " + to_string(bitLen) + (bitLen == 1 ? " bit" : " bits") +
                             " holds (comparisons read its top bit as the sign)");
    return createBitwiseVector(value, bitLen);
  }
  throw runtime_error("unsupported field type");
}

pair<int64_t, int64_t> Table::bitwiseRange(int bitLen)
{
  checkBitLen(bitLen);
  // Computed in 64 bits because a 32-bit column gives half = 2^31, one more than a 32-bit int
  // holds. A single bit gives the range [-1, 0].
  const int64_t half = int64_t{1} << (bitLen - 1);
  return {-half, half - 1};
}

vector<double> Table::createBitwiseVector(int value, int bitLen)
{
  checkBitLen(bitLen);
  // Going through unsigned keeps the two's-complement pattern of a negative value while it is
  // shifted: -3 in 4 bits is 1101, stored lowest bit first as 1, 0, 1, 1. Bits from bitLen upwards
  // are dropped, so the range has to be checked beforehand.
  uint32_t bits = static_cast<uint32_t>(value);
  vector<double> res(bitLen);
  for (int i = 0; i < bitLen; ++i)
    res[i] = (bits >> i) & 1u ? 1.0 : 0.0;
  return res;
}

void Table::encryptAndAddline(const vector<vector<vector<double>>>& batch, int numRows)
{
  always_assert_msg(!batch.empty() && batch.size() == listOfColumns.size(),
                    "Something is wrong with the size of the vector");
  // A slot per row; a column holds one list per bit, and a column of more bits than slots is no fault.
  for (const vector<vector<double>>& column : batch)
    for (const vector<double>& values : column)
      always_assert_msg(values.size() <= static_cast<size_t>(he.slotCount()),
                        "Something is wrong with the size of the vector");
  Encoder enc(he);
  CTile maskTile(he);
  // The mask gets a 1 for each of the numRows filled slots. It carries no mask itself, which ends
  // the chain that Field::save follows.
  enc.encodeEncrypt(maskTile, vector<double>(numRows, 1.0), -1);
  auto mask = make_shared<Field>(he, maskTile, nullptr, MASK);
  masks.push_back(mask);
  vector<Field> row;
  for (size_t c = 0; c < listOfColumns.size(); ++c) {
    vector<CTile> tiles;
    for (const vector<double>& values : batch[c]) {
      tiles.emplace_back(he);
      enc.encodeEncrypt(tiles.back(), values, -1);
    }
    row.emplace_back(he, tiles, mask, colNameToType.at(listOfColumns[c]));
  }
  // Each row adds one value to every list, so the first list of the first column already has the
  // row count.
  addFieldRow(row, static_cast<int>(batch.front().front().size()));
}

// The order of the writes is the format loadImpl reads back, so the two have to change together.
// Columns go out in the map's order, sorted by name, rather than in that of listOfColumns.
void Table::saveImpl(ostream& out) const
{
  BinIoUtils::writeBool(out, oneSlotRes);
  BinIoUtils::writeInt32(out, numOfFieldRows);
  BinIoUtils::writeInt32(out, numOfRows);
  BinIoUtils::writeSizeT(out, colNameToCol.size());
  for (const auto& col : colNameToCol) {
    BinIoUtils::writeString(out, col.first);
    BinIoUtils::writeSizeT(out, col.second->size());
    // Each field writes its mask in full, so after a load the fields of a batch no longer share
    // one mask object.
    for (const Field& f : *col.second)
      f.save(out);
    BinIoUtils::writeInt32(out, colNameToType.at(col.first));
    BinIoUtils::writeInt32(out, colNameToBitLen.at(col.first));
  }
  BinIoUtils::writeBool(out, inverseOptimization);
}

void Table::loadImpl(istream& in)
{
  // Everything is read before anything is set: a loaded table replaces the old content, and a refused load
  // leaves it as it was.
  bool loadedOneSlotRes = BinIoUtils::readBool(in);
  int32_t loadedNumOfFieldRows = BinIoUtils::readInt32(in);
  int32_t loadedNumOfRows = BinIoUtils::readInt32(in);
  // The product is taken in 64 bits so that it cannot overflow. With 3 batches of 8 slots, up to
  // 24 rows pass; fewer are accepted because a batch may be partly filled.
  if (loadedNumOfFieldRows < 0 || loadedNumOfFieldRows > maxNumOfFieldRows || loadedNumOfRows < 0 ||
      loadedNumOfRows > static_cast<int64_t>(loadedNumOfFieldRows) * he.slotCount())
    throw runtime_error("Table::loadImpl failed: " + to_string(loadedNumOfRows) + " rows in " +
                        to_string(loadedNumOfFieldRows) + " batches of " + to_string(he.slotCount()) + " slots.");
  uint64_t m = BinIoUtils::readSizeTChecked(in, maxNumOfColumns);
  map<string, shared_ptr<vector<Field>>> loadedCols;
  map<string, FieldType> loadedTypes;
  map<string, int> loadedBitLens;
  vector<string> loadedNames;
  for (uint64_t c = 0; c < m; ++c) {
    string name = BinIoUtils::readString(in, 10240);
    uint64_t numFields = BinIoUtils::readSizeTChecked(in, maxNumOfFieldRows);
    // The queries bound their totals by the row count and the batches: a column of other batches is refused.
    if (numFields != static_cast<uint64_t>(loadedNumOfFieldRows))
      throw runtime_error("Table::loadImpl failed: column " + name + " has " + to_string(numFields) +
                          " batches, while the table counts " + to_string(loadedNumOfFieldRows) + ".");
    auto fields = make_shared<vector<Field>>();
    for (uint64_t i = 0; i < numFields; ++i) {
      fields->emplace_back(he);
      fields->back().load(in);
    }
    int32_t type = BinIoUtils::readInt32(in);
    if (type < HYBRID_BITWISE || type > MASK)
      throw runtime_error("Table::loadImpl failed: unknown column type " + to_string(type) + " of column " + name +
                          ".");
    int32_t bitLen = BinIoUtils::readInt32(in);
    if (!loadedCols.emplace(name, fields).second)
      throw runtime_error("Table::loadImpl failed: column " + name + " appears twice.");
    loadedTypes.emplace(name, static_cast<FieldType>(type));
    loadedBitLens.emplace(name, bitLen);
    // Names arrive in the order saveImpl wrote them, so a table with columns b, a comes back as a,
    // b, and addFieldRow then expects fields in that order.
    loadedNames.push_back(name);
  }
  bool loadedInverseOptimization = BinIoUtils::readBool(in);
  // This has to stay ahead of the assignments below, or a refusal would come after the old content
  // is gone.
  requireContentReadWhole(in);
  oneSlotRes = loadedOneSlotRes;
  numOfFieldRows = loadedNumOfFieldRows;
  numOfRows = loadedNumOfRows;
  colNameToCol = std::move(loadedCols);
  colNameToType = std::move(loadedTypes);
  colNameToBitLen = std::move(loadedBitLens);
  listOfColumns = std::move(loadedNames);
  // The row masks are not saved; those of the old rows do not belong to the loaded ones.
  masks.clear();
  inverseOptimization = loadedInverseOptimization;
}

} // namespace ulvarix
