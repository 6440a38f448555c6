// Bindings of the encrypted table: ComparisonType, FieldVector and Table. Every Field or vector that a
// query returns keeps the Python context object alive, as the table itself does.
#include <pybind11/pybind11.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/Table.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/HeContext.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"
#include "python/PyOpaqueVectors.h"
#include "python/PyVectorBinding.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

using FieldVector = std::vector<Field>;
// Row counts, bit lengths and positions take integers only: True would otherwise be read as 1.
using Int = StrictInteger<int>;
using FieldPair = std::pair<Field, Int>;
using FieldVectorPair = std::pair<FieldVector, Int>;

// Runs queries over an encrypted table from Python and keeps the contexts behind their results
// alive. A query lambda calls the Table method, then onContext moves the result into a Python
// object and ties to it the contexts that contextsOf finds; pairOnContext does this for the
// whole-column forms that also carry a row count. Sums, counts, averages and deviations stay
// encrypted until they are given to the matching post_process method, which accepts the form its
// query returned. Conditioned queries take a compare value that create_compare_value has encrypted
// beforehand.
std::vector<const HeContext*> contextsOf(const Field& f) { return {&f.getHeContext()}; }

// Gives one entry per Field, in order and with repeats: three Fields on one context yield the same
// pointer three times. An empty vector yields an empty list, and onContext then has nothing to
// tie.
std::vector<const HeContext*> contextsOf(const FieldVector& v)
{
  std::vector<const HeContext*> res;
  for (const Field& f : v)
    res.push_back(&f.getHeContext());
  return res;
}

// The counterpart for tiles, picked by overload resolution when get_cell_content passes its vector
// to onContext.
std::vector<const HeContext*> contextsOf(const std::vector<CTile>& v)
{
  std::vector<const HeContext*> res;
  for (const CTile& c : v)
    res.push_back(&c.getHeContext());
  return res;
}

// Casts a result made by the table to Python and ties the contexts of its Fields to it.
template <typename T>
py::object onContext(T&& value)
{
  // Has to come before the cast, which moves value away: a vector that has been moved from would
  // report no contexts. The pointers stay usable afterwards because they refer to the contexts,
  // not to the Fields.
  const std::vector<const HeContext*> contexts = contextsOf(value);
  // The move policy makes Python the owner of the result without copying the ciphertexts again.
  py::object res = py::cast(std::forward<T>(value), py::return_value_policy::move);
  // Done before the object is returned, so Python code does not get hold of a result whose context
  // could already be gone.
  keepContextsAlive(res, contexts);
  return res;
}

// A (Field or FieldVector, rows) result: the tuple cannot hold a keep-alive, its first element does.
template <typename T>
py::tuple pairOnContext(std::pair<T, int>&& value)
{
  // With the tie on the first element, it still holds after Python unpacks the tuple and drops it.
  // The row count is a plain integer and needs no tie; a pair of a sum and 1000 becomes (Field,
  // 1000).
  return py::make_tuple(onContext(std::move(value.first)), value.second);
}

// Copies the Fields out of their shared pointers, because FieldVector stores them by value. The
// order is kept, and no pointer may be null, since each one is dereferenced unchecked.
FieldVector toFieldVector(const std::vector<std::shared_ptr<Field>>& fields)
{
  FieldVector res;
  // The final size is known, so reserving it avoids moving or copying Fields that are already
  // stored when the vector grows.
  res.reserve(fields.size());
  for (const auto& f : fields)
    res.push_back(*f);
  return res;
}

// The raw string opens with a line break, so it can be appended to a head whose last line has
// none. The conditioned overloads share this text, so their parameter names must stay
// field_to_compare, compare_value and ct.
const char* const conditionDoc = R"(
:param field_to_compare: the column the condition reads; it must be a hybrid-bitwise column.
:type field_to_compare: str
:param compare_value: the encrypted value to compare with, made by create_compare_value.
:type compare_value: Field
:param ct: the comparison.
:type ct: ComparisonType
)";

// Returns a temporary string whose c_str() is handed to def. It lives until the end of the whole
// chained statement, and pybind11 copies the docstring during registration, so no pointer is left
// dangling.
std::string withCondition(const std::string& head) { return head + conditionDoc; }

} // namespace

// Saveable has to be registered before this runs, as the base class of Table. Registering the enum
// and FieldVector ahead of the Table methods also lets the generated signatures show their Python
// names.
void bindTable(py::module_& m)
{
  py::enum_<ComparisonType>(m, "ComparisonType", "The comparison types of Table queries.")
      .value("IS_EQUAL", IS_EQUAL)
      .value("IS_GREATER", IS_GREATER)
      .value("IS_SMALLER", IS_SMALLER)
      .value("IS_GREATER_EQUAL", IS_GREATER_EQUAL)
      .value("IS_SMALLER_EQUAL", IS_SMALLER_EQUAL);

  auto vec = bindListVector<FieldVector>(m, "FieldVector", "The list of Fields used by Table.");
  // The callback reads the contexts from the elements the vector holds at the moment it is called,
  // so Fields that were added from Python are included too. Casting to a const reference avoids
  // copying the Fields just to inspect them.
  keepVectorElementContextsAlive(vec, [](py::handle v) {
    std::vector<const HeContext*> res;
    for (const Field& f : v.cast<const FieldVector&>())
      res.push_back(&f.getHeContext());
    return res;
  });

  // The class object is kept in a variable because its registration is split over two statements,
  // the constructors first and the queries after them.
  py::class_<Table, Saveable, std::shared_ptr<Table>> cls(m, "Table", R"(
An encrypted database that computes data-analysis functions (sum, count, average, standard deviation)
over tabular data, optionally restricted by an encrypted condition on a column.
)");
  // The two constructors are told apart by their second argument. A string does not convert to
  // bool, so Table(he, "data.csv") fails to match this one and falls through to the CSV form. Both
  // tie the context to the new table with keep_alive<1, 2>.
  cls.def(py::init<const HeContext&, bool, bool>(), py::arg("he"), py::arg("one_slot_res") = false,
          py::arg("inverse_optimisation_on") = true, py::keep_alive<1, 2>(), R"(
An empty table: no columns, zero rows.

:param he: the context.
:type he: HeContext
:param one_slot_res: fold query results into one slot (slower queries).
:type one_slot_res: bool
:param inverse_optimisation_on: without it only IS_EQUAL conditions are supported.
:type inverse_optimisation_on: bool
)")
      .def(py::init([](const HeContext& he, const std::string& csvFile, bool oneSlotRes, bool inverse) {
             // A file that cannot be read is an error, not an empty table.
             std::ifstream in = FileUtils::openIfstream(csvFile, 0, std::ios::badbit);
             // The unique_ptr owns the table from the start. If a cell is refused, the exception
             // leaves from here and the stream's destructor closes the file.
             auto table = std::make_unique<Table>(he, in, oneSlotRes, inverse);
             // Comes after the constructor, which still reads from the stream, and releases the
             // file before Python receives the table.
             in.close();
             // Converted to the holder type declared for Table, so that Python and C++ can share
             // ownership.
             return std::shared_ptr<Table>(std::move(table));
           }),
           py::arg("he"), py::arg("csv_file"), py::arg("one_slot_res") = false,
           py::arg("inverse_optimisation_on") = true, py::keep_alive<1, 2>(), R"(
Reads and encrypts a table from a CSV file whose header names each column with its type ("name:HYBRID_BITWISE;bits"
or "name:NUM"). A file that cannot be opened raises FileNotFoundError. A UTF-8 byte-order mark at its start is
dropped, and blank lines hold no row. A column of n bits holds the integers from -2^(n-1) to 2^(n-1)-1 (comparisons
read its top bit as the sign); a cell outside them raises ValueError naming its line, column and the column's bits;
a NUM cell of magnitude 2^I or more (I the context's integer bits) raises ValueError naming its line, column and
the integer bits that hold it. Queries on a column the table lacks raise ValueError naming it and the table's
columns; sums, averages and deviations take NUM columns and conditions HYBRID_BITWISE ones, else ValueError. A
query whose total could pass what the chain index it lands at holds, for cells within the declared range (|x| <
2^integer bits), raises ValueError before any work, naming the depth, the integer bits or one_slot_res False that
would hold it: the row count is public. So does a query too deep for the context, naming the depth.

:param he: the context.
:type he: HeContext
:param csv_file: the CSV file.
:type csv_file: str
:param one_slot_res: fold query results into one slot.
:type one_slot_res: bool
:param inverse_optimisation_on: without it only IS_EQUAL conditions are supported.
:type inverse_optimisation_on: bool
)");
  // Overloads of one query name differ in their arguments: the column alone asks for the whole
  // column, while a column with a condition column, compare value and comparison asks for the
  // matching rows.
  cls.def(
         "create_indicators_for_col",
         [](const Table& t, const std::string& col, const Field& val, ComparisonType ct, bool multByMask) {
           // The table returns shared pointers, which toFieldVector turns into the FieldVector
           // that mult_indicators takes back as its input.
           return onContext(toFieldVector(t.createIndicatorsForCol(col, val, ct, multByMask)));
         },
         py::arg("col_name"), py::arg("val_to_compare"), py::arg("ct"), py::arg("mult_by_mask") = false, R"(
One indicator Field per Field of the column, the condition applied to its entries.

:param col_name: the column.
:type col_name: str
:param val_to_compare: the encrypted compare value.
:type val_to_compare: Field
:param ct: the comparison.
:type ct: ComparisonType
:param mult_by_mask: multiply the indicators by the stored mask.
:type mult_by_mask: bool
:rtype: FieldVector
)")
      .def(
          "mult_indicators",
          [](const Table& t, const std::string& col, const FieldVector& indicators) {
            // multIndicators expects shared pointers, so each Field is copied into a new one. The
            // caller's FieldVector is therefore out of reach of the call, and the order that pairs
            // indicator i with Field i of the column is preserved.
            std::vector<std::shared_ptr<Field>> in;
            in.reserve(indicators.size());
            for (const Field& f : indicators)
              in.push_back(std::make_shared<Field>(f));
            return onContext(toFieldVector(t.multIndicators(col, in)));
          },
          py::arg("col_name"), py::arg("indicators"), R"(
Multiplies each Field of the column by the indicator at the same position.

:param col_name: the column.
:type col_name: str
:param indicators: the indicators, as create_indicators_for_col returns them.
:type indicators: FieldVector
:rtype: FieldVector
)")
      .def(
          "sum_query",
          [](const Table& t, const std::string& col, const std::string& cond, const Field& val, ComparisonType ct) {
            // The result is a single encrypted Field. Only post_process_sum_query turns it into a
            // number, and that needs the secret key.
            return onContext(t.sumQuery(col, cond, val, ct));
          },
          py::arg("field_to_sum"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"),
          withCondition("\nEncrypted sum of a column over the rows that satisfy the condition.\n\n"
                        ":param field_to_sum: the column to sum.\n:type field_to_sum: str")
              .c_str())
      .def(
          "sum_query", [](const Table& t, const std::string& col) { return onContext(t.sumQuery(col)); },
          py::arg("field_to_sum"), R"(
Encrypted sum of a whole column.

:param field_to_sum: the column to sum.
:type field_to_sum: str
:rtype: Field
)")
      .def("post_process_sum_query", &Table::postProcessSumQuery, py::arg("query_res"),
           "\nThe decrypted sum; needs the secret key.\n\n:rtype: float")
      .def(
          "sum_squares_query",
          [](const Table& t, const std::string& col, const std::string& cond, const Field& val, ComparisonType ct) {
            return onContext(t.sumSquaresQuery(col, cond, val, ct));
          },
          py::arg("sum_squares_field"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"),
          withCondition("\nEncrypted sum of squares of a column over the rows that satisfy the condition.\n\n"
                        ":param sum_squares_field: the column.\n:type sum_squares_field: str")
              .c_str())
      .def(
          "sum_squares_query",
          [](const Table& t, const std::string& col) { return onContext(t.sumSquaresQuery(col)); },
          py::arg("sum_squares_field"), "\nEncrypted sum of squares of a whole column.\n\n:rtype: Field")
      .def("post_process_sum_squares_query", &Table::postProcessSumSquaresQuery, py::arg("query_res"),
           "\nThe decrypted sum of squares; needs the secret key.\n\n:rtype: float")
      .def(
          "count_query",
          [](const Table& t, const std::string& cond, const Field& val, ComparisonType ct) {
            // Takes no column to aggregate, since only the condition decides which rows count. The
            // total is approximate once decrypted, so post_process_count_query rounds it.
            return onContext(t.countQuery(cond, val, ct));
          },
          py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"),
          withCondition("\nEncrypted number of rows that satisfy the condition.\n").c_str())
      .def("post_process_count_query", &Table::postProcessCountQuery, py::arg("query_res"),
           "\nThe decrypted count, rounded to the nearest integer; needs the secret key. A count outside [0, rows] "
           "(a Field that is no count of this table's rows) raises ValueError.\n\n:rtype: int")
      .def(
          "average_query",
          [](const Table& t, const std::string& col, const std::string& cond, const Field& val, ComparisonType ct) {
            // Returns the sum and the count rather than their quotient, leaving the division until
            // after decryption: a sum of 30 and a count of 4 give 7.5. The number of matching rows
            // depends on encrypted data, so it is a Field here, unlike the plain row count of the
            // whole-column form.
            return onContext(t.averageQuery(col, cond, val, ct));
          },
          py::arg("average_field"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"),
          withCondition("\nThe conditioned sum and count of a column, as two Fields.\n\n"
                        ":param average_field: the column.\n:type average_field: str")
              .c_str())
      .def(
          "average_query", [](const Table& t, const std::string& col) { return pairOnContext(t.averageQuery(col)); },
          py::arg("average_field"), "\nThe encrypted sum of a whole column and the number of rows.\n\n"
                                    ":rtype: Tuple[Field, int]")
      .def("post_process_average_query",
           py::overload_cast<const FieldVector&>(&Table::postProcessAverageQuery, py::const_), py::arg("query_res"),
           "\nThe decrypted average from the conditioned form; needs the secret key. NaN when no row meets the "
           "condition.\n\n:rtype: float")
      .def(
          "post_process_average_query",
          [](const Table& t, const FieldPair& p) {
            // Receives the tuple that the whole-column average_query returned; the conditioned
            // form matches the FieldVector overload above. The pair is rebuilt because its strict
            // integer has to become the int that Table takes.
            return t.postProcessAverageQuery(std::pair<Field, int>(p.first, p.second));
          },
          py::arg("query_res"),
           "\nThe decrypted average from the whole-column form; needs the secret key. A row count below 1 raises "
           "ValueError.\n\n:rtype: float")
      .def(
          "standard_deviation_query",
          [](const Table& t, const std::string& col, const std::string& cond, const Field& val, ComparisonType ct) {
            // Three totals are enough to find the deviation after decryption. For matching values
            // 1 and 3 they are 4, 10 and 2, and the population deviation is sqrt(10/2 - (4/2)^2) =
            // 1.
            return onContext(t.standardDeviationQuery(col, cond, val, ct));
          },
          py::arg("std_dev_field"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"),
          withCondition("\nThe conditioned sum, sum of squares and count of a column, as three Fields.\n\n"
                        ":param std_dev_field: the column.\n:type std_dev_field: str")
              .c_str())
      .def(
          "standard_deviation_query",
          [](const Table& t, const std::string& col) { return pairOnContext(t.standardDeviationQuery(col)); },
          py::arg("std_dev_field"), "\nThe encrypted sum and sum of squares of a whole column and the number "
                                    "of rows.\n\n:rtype: Tuple[FieldVector, int]")
      .def("post_process_std_dev_query",
           py::overload_cast<const FieldVector&>(&Table::postProcessStdDevQuery, py::const_), py::arg("query_res"),
           "\nThe decrypted population standard deviation from the conditioned form; needs the secret key. NaN "
           "when no row meets the condition.")
      .def(
          "post_process_std_dev_query",
          [](const Table& t, const FieldVectorPair& p) {
            // The row count travels beside the FieldVector instead of inside it, so this vector
            // holds two Fields where the conditioned form has three. The two forms are not
            // interchangeable.
            return t.postProcessStdDevQuery(std::pair<FieldVector, int>(p.first, p.second));
          },
          py::arg("query_res"),
           "\nThe decrypted population standard deviation from the whole-column form; needs the secret key. A row "
           "count below 1 raises ValueError.")
      .def(
          "create_compare_value",
          [](const Table& t, Int value, const std::string& col, bool isSigned) {
            // The second argument selects the overload: a string names a column whose bit length
            // is used, and an integer gives the length directly. Going by the column keeps the
            // compare value as long as the entries it will be compared with.
            return onContext(t.createCompareValue(value, col, isSigned));
          },
          py::arg("value_to_seek"), py::arg("column_name"), py::arg("is_signed") = false, R"(
An encrypted hybrid-bitwise compare value with the bit length of a column.

:param value_to_seek: the value.
:type value_to_seek: int
:param column_name: the hybrid-bitwise column whose bit length is used.
:type column_name: str
:param is_signed: whether the value is signed; without it a negative value stands for its magnitude.
:type is_signed: bool
:rtype: Field
:raises ValueError: for a value (or, unsigned, a magnitude) outside -2^(n-1) to 2^(n-1)-1 for n bits, the values
    the comparisons read.
)")
      .def(
          "create_compare_value",
          [](const Table& t, Int value, Int bitLen, bool isSigned) {
            // With 4 bits the accepted range is -8 to 7. Signed, -8 is taken and 8 is refused;
            // unsigned, -5 stands for 5, while -8 is refused because its magnitude 8 is above 7.
            return onContext(t.createCompareValue(value, bitLen, isSigned));
          },
          py::arg("value_to_seek"), py::arg("bit_len"), py::arg("is_signed") = false, R"(
An encrypted hybrid-bitwise compare value with an explicit bit length.

:param value_to_seek: the value.
:type value_to_seek: int
:param bit_len: the number of bits.
:type bit_len: int
:param is_signed: whether the value is signed; without it a negative value stands for its magnitude.
:type is_signed: bool
:rtype: Field
:raises ValueError: for a value (or, unsigned, a magnitude) outside -2^(n-1) to 2^(n-1)-1 for n bits, the values
    the comparisons read.
)")
      .def("set_inverse_optimization", &Table::setInverseOptimization, py::arg("flag"),
           "\nSets the inverse-optimisation flag (needed by conditions other than IS_EQUAL). A compare value is "
           "encoded for the flag it was made under, and compares wrong under the other: make compare values anew "
           "after changing it.")
      .def(
          "get_cell_content",
          [](Table& t, const std::string& col, Int row) {
            // The explicit vector copy gives onContext a temporary it can move from, so the
            // table's own tiles stay in place and changes made in Python do not reach them. The
            // row argument counts Fields, not table rows: 1 means the second batch, not the second
            // row.
            return onContext(std::vector<CTile>(t.getCellContent(col, row)));
          },
          py::arg("col_name"), py::arg("row_num"), R"(
A copy of the tiles of one Field of a column (a Field holds one batch of rows).

:param col_name: the column.
:type col_name: str
:param row_num: the position of the Field in the column.
:type row_num: int
:rtype: CTileVector
)")
      .def("get_num_of_rows", &Table::getNumOfRows, "\nThe number of rows of the table.");
}

} // namespace ulvarix
