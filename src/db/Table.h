#ifndef SRC_DB_TABLE_H_
#define SRC_DB_TABLE_H_

#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/Field.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

class HeContext;

/// An encrypted table: every column is stored batch by batch in Fields, one row per slot, so that
/// aggregate queries with encrypted conditions run without the secret key.
class Table : public Saveable
{
  int32_t maxNumOfColumns = 10000;
  int32_t maxNumOfFieldRows = 100000;
  const HeContext& he;
  bool oneSlotRes;
  int32_t numOfFieldRows = 0;
  int32_t numOfRows = 0;
  std::map<std::string, std::shared_ptr<std::vector<Field>>> colNameToCol;
  std::vector<std::shared_ptr<Field>> masks;
  std::map<std::string, FieldType> colNameToType;
  std::map<std::string, int> colNameToBitLen;
  std::vector<std::string> listOfColumns;
  bool inverseOptimization;

  using Indicators = std::vector<std::shared_ptr<Field>>;

  Field sumFields(const std::vector<Field>& fields) const;
  Field sumFields(const Indicators& fields) const;
  Indicators conditionedColumn(const std::string& colName, const std::string& condColName, const Field& compareValue,
                               ComparisonType comparison) const;
  const std::vector<Field>& columnFields(const std::string& colName) const;
  // Order comparisons need the inverse optimisation: refused (std::runtime_error) without it.
  void requireCondition(ComparisonType comparison) const;
  // Refuse (std::invalid_argument), before any work, a column a query adds up that holds bits, and a condition
  // on a column or with a compare value that does not.
  void requireNumericColumn(const std::string& query, const std::string& colName) const;
  void requireBitwiseOperands(const std::string& condColName, const Field& compareValue) const;
  // Refuses (std::invalid_argument) a name the table has no column of, naming it and the columns it has.
  void requireColumn(const std::string& colName) const;
  double sumOfResult(const Field& f) const;

  // What a total adds up per row, within the declared range: a count 1, a sum below 2^I, a sum of squares below
  // 2^(2I), for I the context's integer bits.
  enum class Total
  {
    COUNT,
    SUM,
    SQUARES
  };
  // A total of a query: what it adds up, the lowest chain index its tiles start at, and the levels it takes.
  struct TotalAt
  {
    Total total;
    int start;
    int levels;
  };
  /// Refuses (std::invalid_argument), before any work, a query one of whose totals can pass what the chain index it
  /// lands at holds, for inputs within the declared range (the row count, the batches and the folding are public),
  /// or would land below chain index 0. The remedies named hold every total of the query.
  void requireTotalsHeld(const std::string& query, const std::vector<TotalAt>& totals) const;
  // The same for each total of a query on a whole column, and of a conditioned query.
  void requireTotalsHeld(const std::string& query, const std::string& colName,
                         std::initializer_list<Total> totals) const;
  void requireTotalsHeld(const std::string& query, const std::string& colName, const std::string& condColName,
                         const Field& compareValue, ComparisonType comparison,
                         std::initializer_list<Total> totals) const;

public:
  Table(const HeContext& he, std::istream& csv, bool oneSlotRes, bool inverseOptimization);
  explicit Table(const HeContext& he, bool oneSlotRes = false, bool inverseOptimization = true);

  // Columns and rows
  void addEmptyBitwiseColumn(const std::string& colName, FieldType type, int bitLen);
  void addEmptyColumn(const std::string& colName, FieldType type);
  void addColumn(const std::string& colName, std::vector<Field>& colValues, FieldType type);
  void addFieldRow(std::vector<Field>& fieldRowToAdd, int numRowsToAdd = -1);
  std::vector<CTile>& getCellContent(const std::string& colName, int rowNum);
  int getNumOfRows() const { return numOfRows; }
  int getNumOfFieldRows() const { return numOfFieldRows; }
  void setInverseOptimization(bool flag) { inverseOptimization = flag; }
  bool getInverseOptimization() const { return inverseOptimization; }
  bool getOneSlotRes() const { return oneSlotRes; }
  const std::vector<std::string>& getListOfColumns() const { return listOfColumns; }
  const std::vector<std::shared_ptr<Field>>& getMasks() const { return masks; }
  FieldType getColumnType(const std::string& colName) const;
  int getColumnBitLen(const std::string& colName) const;
  const std::vector<Field>& getColumn(const std::string& colName) const { return columnFields(colName); }

  // CSV parsing
  /// Header cells read "name:NUM" or "name:HYBRID_BITWISE;bits", blanks around the parts aside.
  void buildColumnNamesAndTypes(const std::vector<std::string>& headerCells);
  /// The values of a cell of the given CSV line (from 1) and column.
  std::vector<double> stringToVector(const std::string& colName, const std::string& fieldStr, int line) const;
  static std::vector<double> createBitwiseVector(int value, int bitLen);
  /// The least and greatest value of bitLen bits as the comparisons read them: the top bit is the sign.
  static std::pair<int64_t, int64_t> bitwiseRange(int bitLen);
  void encryptAndAddline(const std::vector<std::vector<std::vector<double>>>& batch, int numRows);

  // Comparison values and conditions
  Field createCompareValue(int value, int bitLen, bool isSigned) const;
  Field createCompareValue(int value, const std::string& colName, bool isSigned) const;
  Indicators createIndicatorsForCol(const std::string& colName, const Field& valToCompare, ComparisonType comparison,
                                    bool multByMask) const;
  Indicators multIndicators(const std::string& colName, const Indicators& indicators) const;

  // Queries
  Field sumQuery(const std::string& colName) const;
  Field sumQuery(const std::string& colName, const std::string& condColName, const Field& compareValue,
                 ComparisonType comparison) const;
  Field countQuery(const std::string& condColName, const Field& compareValue, ComparisonType comparison) const;
  std::pair<Field, int> averageQuery(const std::string& colName) const;
  std::vector<Field> averageQuery(const std::string& colName, const std::string& condColName,
                                  const Field& compareValue, ComparisonType comparison) const;
  Field sumSquaresQuery(const std::string& colName) const;
  Field sumSquaresQuery(const std::string& colName, const std::string& condColName, const Field& compareValue,
                        ComparisonType comparison) const;
  std::pair<std::vector<Field>, int> standardDeviationQuery(const std::string& colName) const;
  std::vector<Field> standardDeviationQuery(const std::string& colName, const std::string& condColName,
                                            const Field& compareValue, ComparisonType comparison) const;

  // Post-processing (needs the secret key)
  double postProcessSumQuery(const Field& f) const;
  double postProcessSumSquaresQuery(const Field& f) const;
  int postProcessCountQuery(const Field& f) const;
  double postProcessAverageQuery(const std::vector<Field>& sumAndCount) const;
  double postProcessAverageQuery(const std::pair<Field, int>& sumAndCount) const;
  double postProcessStdDevQuery(const std::vector<Field>& sums) const;
  double postProcessStdDevQuery(const std::pair<std::vector<Field>, int>& sums) const;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "Table"; }
  bool allowsStorage() const override { return false; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

} // namespace ulvarix

#endif
