/*
 * Covers how a table is built from CSV text, what it refuses, and how tables and fields are saved,
 * loaded and combined, all on a mockup context with eight slots. Rows are packed eight to a field
 * row; a bitwise column holds one tile per bit and a numeric one a single tile. Each field row has
 * a mask that marks its occupied slots. The tests decrypt single slots, so an expected value is
 * found by its batch (row / 8) and its slot (row % 8).
 */
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "db/Field.h"
#include "db/Table.h"
#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/LoadUtils.h"

using namespace std;

namespace ulvarix {
namespace {

class TableTest : public ::testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(8, 20));
  Encoder enc{*he};

  Table fromCsv(const string& csv, bool oneSlotRes = false, bool inverse = true) const
  {
    istringstream in(csv);
    return Table(*he, in, oneSlotRes, inverse);
  }

  template <typename F>
  string errorOf(F f) const
  {
    // Refusals arrive both as standard exceptions and as thrown string literals, which the first
    // handler would not catch. An empty result means that nothing was thrown, and the exception's
    // type is lost, so tests that care about it use EXPECT_THROW.
    try {
      f();
    } catch (const exception& e) {
      return e.what();
    } catch (const char* s) {
      return s;
    }
    return "";
  }

  vector<double> decrypt(const CTile& t) const { return enc.decryptDecodeDouble(t); }

  // Ids count from 1 while salaries start at 0: row 9 reads "10,13.500000".
  static string rows(int n)
  {
    string s = "id:HYBRID_BITWISE;8,salary:NUM\n";
    for (int i = 0; i < n; ++i)
      s += to_string(i + 1) + "," + to_string(1.5 * i) + "\n";
    return s;
  }
};

TEST_F(TableTest, BatchesAndMasks)
{
  // Sixteen rows fill two batches exactly; no empty third one may appear, and the last mask is all
  // ones.
  Table full = fromCsv(rows(16));
  EXPECT_EQ(full.getNumOfFieldRows(), 2);
  EXPECT_EQ(full.getNumOfRows(), 16);
  ASSERT_EQ(full.getMasks().size(), 2u);
  for (double v : decrypt(full.getMasks()[1]->getTiles()[0]))
    EXPECT_NEAR(v, 1, 1e-9);

  // Eleven rows leave three in the second batch, hence the mask of three ones and five zeros.
  Table partial = fromCsv(rows(11));
  EXPECT_EQ(partial.getNumOfFieldRows(), 2);
  EXPECT_EQ(partial.getNumOfRows(), 11);
  vector<double> mask = decrypt(partial.getMasks()[1]->getTiles()[0]);
  EXPECT_EQ(mask, (vector<double>{1, 1, 1, 0, 0, 0, 0, 0}));
  // Compares pointers: the columns of a field row share one mask object with the table's own list
  // and do not hold copies.
  EXPECT_EQ(partial.getColumn("salary")[1].getMask(), partial.getMasks()[1]);
  EXPECT_EQ(partial.getColumn("id")[1].getMask(), partial.getMasks()[1]);
  // Row 9 (value 10 = 0b1010) in slot 1 of the second batch, bits least significant first.
  vector<CTile>& bits = partial.getCellContent("id", 1);
  ASSERT_EQ(bits.size(), 8u);
  vector<double> slot1;
  for (const CTile& b : bits)
    slot1.push_back(decrypt(b)[1]);
  EXPECT_EQ(slot1, (vector<double>{0, 1, 0, 1, 0, 0, 0, 0}));
  // Slot 2 of batch 1 is row 10, whose salary is 1.5 * 10 = 15.
  EXPECT_NEAR(decrypt(partial.getCellContent("salary", 1)[0])[2], 15, 1e-9);
  EXPECT_EQ(errorOf([&] { partial.getCellContent("nope", 0); }),
            "The table has no column \"nope\"; its columns are \"id\", \"salary\".");
  EXPECT_THROW(partial.createCompareValue(1, "nope", false), invalid_argument);
  // A byte-order mark before the header is no part of the first column's name.
  EXPECT_EQ(fromCsv("\xEF\xBB\xBF" + rows(3)).getListOfColumns(), (vector<string>{"id", "salary"}));
  // Nor is the CR of a CR LF line end part of a last type or cell (they were refused, as "NUM\r" and "2\r").
  for (const char* csv : {"a:HYBRID_BITWISE;8,b:NUM\r\n1,2\r\n", "b:NUM,a:HYBRID_BITWISE;8\r\n1,2\r\n\r\n"}) {
    Table t = fromCsv(csv);
    EXPECT_EQ(t.getNumOfRows(), 1) << csv;
    EXPECT_EQ(t.getColumnBitLen("a"), 8) << csv;
  }
  // Two field rows exist, so 1 is the last valid index.
  EXPECT_THROW(partial.getCellContent("id", 2), out_of_range);
}

TEST_F(TableTest, MalformedCsvRefused)
{
  // The message is only searched for within the error text, so an entry may give just the part
  // that matters.
  struct Case { string csv; string message; };
  const vector<Case> cases = {
      {"a:NUMBER\n1\n", "Unsupported column format in the header cell \"a:NUMBER\"; expected name:NUM or "
                          "name:HYBRID_BITWISE;bits, with bits from 1 to 32"},
      {"a:HYBRID_BITWISE\n1\n", "Incorrect structure for HYBRID_BITWISE field in the header cell "
                                "\"a:HYBRID_BITWISE\"; expected"},
      {"a:HYBRID_BITWISE;8abc\n1\n", "Incorrect structure for HYBRID_BITWISE field in the header cell "
                                     "\"a:HYBRID_BITWISE;8abc\""},
      {"a:HYBRID_BITWISE;x\n1\n", "Incorrect structure for HYBRID_BITWISE field in the header cell "
                                  "\"a:HYBRID_BITWISE;x\""},
      {"a\n1\n", "Incorrect structure for column names: the header cell \"a\" has no type; expected name:NUM"},
      {"a:NUM,a:NUM\n1,2\n", "Illegal CSV header: the column \"a\" is named twice."},
      {"a:NUM,b:NUM\n1,2,\n1,2,,\n", "Illegal CSV line 3: expected 2 cells, found 4."},
      {"a:NUM\n\"1\"x\n", "CSV line 2, field 1: text follows the closing quote"},
      {"a:HYBRID_BITWISE;8\n12a\n", "CSV line 2, column \"a\": \"12a\" is not a number"},
      {"a:HYBRID_BITWISE;8,b:NUM\n,1\n", "CSV line 2, column \"a\": \"\" is not a number"},
      {"a:HYBRID_BITWISE;8\n1\n2.5\n", "CSV line 3, column \"a\": \"2.5\" is not a 32-bit integer, which a bitwise column holds"},
      {"a:HYBRID_BITWISE;8\n1\n\n3000000000\n", "CSV line 4, column \"a\": \"3000000000\" is not a 32-bit integer"},
      {"a:NUM,b:NUM\n1,2\n3,4 kg\n", "CSV line 3, column \"b\": \"4 kg\" is not a number"},
      {"a:NUM,b:NUM\n1\n", "Illegal CSV line 2: expected 2 cells, found 1."},
      {"a:HYBRID_BITWISE;40\n1\n", "Bit length must be in the range [1, 32], while 40 is given."},
      // The comparisons read the top bit as the sign: 128 in 8 bits would compare as -128.
      {"a:HYBRID_BITWISE;8\n127\n-128\n128\n", "CSV line 4, column \"a\": \"128\" is outside [-128, 127], the values a "
                                             "column of 8 bits holds (comparisons read its top bit as the sign)"},
      {"a:HYBRID_BITWISE;4,b:NUM\n-9,1\n", "CSV line 2, column \"a\": \"-9\" is outside [-8, 7], the values a column of 4 bits"},
      {"a:HYBRID_BITWISE;1\n0\n-1\n1\n", "CSV line 4, column \"a\": \"1\" is outside [-1, 0]"},
      {"\n\n", "Illegal CSV header: it names no columns."},
  };
  for (const Case& c : cases) {
    string err = errorOf([&] { fromCsv(c.csv); });
    // CSV text that is wrongly accepted leaves err empty, so the search fails and the case is
    // reported.
    EXPECT_NE(err.find(c.message), string::npos) << c.csv << " gave: " << err;
  }
  // errorOf hides the exception type, so it is checked here once.
  EXPECT_THROW(fromCsv("a:NUM\nx\n"), invalid_argument);
}

TEST_F(TableTest, BitsAndCellParsing)
{
  // Least significant bit first: 5 = 0b0101 reads 1, 0, 1, 0.
  EXPECT_EQ(Table::createBitwiseVector(5, 4), (vector<double>{1, 0, 1, 0}));
  EXPECT_EQ(Table::createBitwiseVector(-3, 8), (vector<double>{1, 0, 1, 1, 1, 1, 1, 1}));
  // Blanks around a cell and its header parts read alike in both column types; a whole number in any notation
  // reads in a bitwise column; blank lines, at the end or between rows, hold no row.
  for (const string& csv : {"a:HYBRID_BITWISE;8,b:NUM\n-3,1\n+7,2\n", " a : HYBRID_BITWISE ; 8 , b: NUM \n -3 , 1\n7.0 ,2 \n",
                            "a:HYBRID_BITWISE;8,b:NUM\r\r\n\"-3\",\"1\"\r\r\n  \r\r\n7,2\r\r\n \t\n\n"}) {
    Table t = fromCsv(csv);
    EXPECT_EQ(t.getListOfColumns(), (vector<string>{"a", "b"})) << csv;
    EXPECT_EQ(t.getNumOfRows(), 2) << csv;
    EXPECT_EQ(t.getColumnBitLen("a"), 8) << csv;
    // a0 and a1 are the tiles of bits 0 and 1, indexed by row: slot 0 belongs to -3 and slot 1 to
    // 7. Bit 1 tells the two apart.
    vector<double> a0 = decrypt(t.getCellContent("a", 0)[0]), a1 = decrypt(t.getCellContent("a", 0)[1]);
    EXPECT_NEAR(a0[0], 1, 1e-9) << csv;  // -3 = 0b11111101
    EXPECT_NEAR(a1[0], 0, 1e-9) << csv;
    EXPECT_NEAR(a0[1], 1, 1e-9) << csv;  // 7 = 0b00000111
    EXPECT_NEAR(a1[1], 1, 1e-9) << csv;
    EXPECT_NEAR(decrypt(t.getCellContent("b", 0)[0])[1], 2, 1e-9) << csv;
  }

  Table t(*he);
  // Empty columns can be declared only while the table has no rows; the filled table below refuses
  // one, as its existing rows would have no cells for it.
  t.addEmptyColumn("x", NUM);
  EXPECT_NE(errorOf([&] { t.addEmptyBitwiseColumn("y", NUM, 4); }).find("method supports HYBRID_BITWISE only"),
            string::npos);
  Table filled = fromCsv(rows(3));
  string err = errorOf([&] { filled.addEmptyColumn("z", NUM); });
  EXPECT_NE(err.find("Can't add empty column if the table is not empty"), string::npos);
  // An empty list of fields cannot match the table's two columns.
  vector<Field> one;
  EXPECT_NE(errorOf([&] { filled.addFieldRow(one); }).find("Incompatible number of columns"), string::npos);
}

TEST_F(TableTest, SaveAndLoadSortsColumns)
{
  // The columns are deliberately out of alphabetical order, since loading returns them sorted, and
  // both flags are the opposite of fromCsv's defaults. Code that relies on column positions must
  // therefore not assume they survive a save; names do.
  Table t = fromCsv("b:NUM,a:HYBRID_BITWISE;6\n1.5,3\n2.5,4\n", true, false);
  EXPECT_EQ(t.getListOfColumns(), (vector<string>{"b", "a"}));
  stringstream ss;
  t.save(ss);
  auto loaded = loadSaveableAs<Table>(*he, ss, "Table");
  EXPECT_EQ(loaded->getListOfColumns(), (vector<string>{"a", "b"}));
  EXPECT_EQ(loaded->getNumOfRows(), 2);
  EXPECT_EQ(loaded->getNumOfFieldRows(), 1);
  EXPECT_TRUE(loaded->getOneSlotRes());
  EXPECT_FALSE(loaded->getInverseOptimization());
  EXPECT_EQ(loaded->getColumnType("a"), HYBRID_BITWISE);
  EXPECT_EQ(loaded->getColumnBitLen("a"), 6);
  EXPECT_EQ(loaded->getColumnType("b"), NUM);
  // One tile for each of the six declared bits.
  EXPECT_EQ(loaded->getColumn("a")[0].getTiles().size(), 6u);
  EXPECT_NEAR(decrypt(loaded->getCellContent("b", 0)[0])[1], 2.5, 1e-9);
  // Masks must survive the round trip too, or padded slots could no longer be told from rows that
  // hold 0.
  ASSERT_NE(loaded->getColumn("b")[0].getMask(), nullptr);
  EXPECT_NEAR(decrypt(loaded->getColumn("b")[0].getMask()->getTiles()[0])[1], 1, 1e-9);
}

TEST_F(TableTest, FieldPersistenceAndRefusals)
{
  CTile tile(*he);
  enc.encodeEncrypt(tile, vector<double>{1, 2, 3}, -1);
  // The mask is itself a Field, of type MASK and with no mask of its own, which is what ends the
  // nesting when a field is saved or loaded.
  auto mask = make_shared<Field>(*he, tile, nullptr, MASK);
  Field num(*he, tile, mask, NUM);

  stringstream ss;
  num.save(ss);
  Field loaded(*he);
  // load returns the number of bytes it read; equality with the whole stream shows that nothing
  // save wrote was left over.
  EXPECT_EQ(loaded.load(ss), static_cast<streamoff>(ss.str().size()));
  EXPECT_EQ(loaded.getType(), NUM);
  ASSERT_NE(loaded.getMask(), nullptr);
  EXPECT_EQ(loaded.getMask()->getType(), MASK);
  EXPECT_EQ(loaded.getMask()->getMask(), nullptr);
  EXPECT_NEAR(decrypt(loaded.getTiles()[0])[2], 3, 1e-9);

  stringstream tooMany;
  uint64_t count = 100001;
  // The stream holds only an eight-byte count, 100001, with no tiles behind it, and loading it
  // must throw.
  tooMany.write(reinterpret_cast<const char*>(&count), 8);
  EXPECT_THROW(Field(*he).load(tooMany), runtime_error);

  Field bits(*he, vector<CTile>{tile, tile}, mask, HYBRID_BITWISE);
  // The receiver's type is checked: a NUM field cannot be compared bit by bit. The next two checks
  // use a bitwise receiver with a NUM argument and reach the type mismatch instead.
  EXPECT_NE(errorOf([&] { num.createIndicator(num, true, IS_EQUAL, false); })
                .find("Assertion failed: this->isBitWise() != false Only hybrid-bitwise comparison is supported."),
            string::npos);
  EXPECT_NE(errorOf([&] { bits.createIndicator(num, true, IS_EQUAL, false); }).find("Incompatable Field types."),
            string::npos);
  EXPECT_THROW(bits.createIndicator(num, true, IS_EQUAL, false), assert_error);

  // sumWithOtherField and innerSum change their receiver, so they are applied to this copy, and
  // num stays available as the other operand.
  Field copy = num;
  struct Refusal { function<void()> f; string message; };
  // These refusals are thrown as string literals, so the loop below catches const char*; an
  // exception of another type would escape it and fail the test.
  const vector<Refusal> refusals = {
      {[&] { copy.sumWithOtherField(bits); }, "Two values to sum have to have the same bit type!"},
      {[&] { bits.sumWithOtherField(bits); }, "We currently do not support bitwise addition"},
      {[&] { bits.innerSum(); }, "We currently do not support bitwise addition"},
      {[&] { copy.multWithOtherField(bits); }, "Two values to mult have to have the same bit type!"},
      {[&] { bits.multWithOtherField(bits); }, "We currently do not support bitwise multiplication"},
      {[&] { bits.multWithOtherCipher(tile); }, "We currently do not support bitwise multiplication"},
  };
  for (const Refusal& r : refusals) {
    try {
      r.f();
      ADD_FAILURE() << r.message;
    } catch (const char* s) {
      EXPECT_EQ(string(s), r.message);
    }
  }

  // Each tile of bits is multiplied by num's single tile, giving 3 * 3 = 9 in slot 2. The result
  // is a new field: despite the method's name, bits still holds 3 afterwards.
  Field product = bits.multByIndicatorsAndMutate(num);
  EXPECT_NEAR(decrypt(product.getTiles()[1])[2], 9, 1e-9);
  EXPECT_NEAR(decrypt(bits.getTiles()[1])[2], 3, 1e-9);
  copy.sumWithOtherField(num);
  copy.innerSum();
  // Doubling 1, 2, 3 gives 2, 4, 6, and innerSum puts the total 12 in every slot; slot 5 held no
  // input, so it shows the spreading.
  EXPECT_NEAR(decrypt(copy.getTiles()[0])[5], 12, 1e-9);
}

} // namespace
} // namespace ulvarix
