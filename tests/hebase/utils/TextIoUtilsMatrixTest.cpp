#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/utils/Assert.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"

using namespace ulvarix;
using std::vector;

TEST(TextIoUtilsMatrixTest, ReadsAndWritesMatrices)
{
  std::istringstream in("a,b\n1,2\n3,4\n");
  DoubleTensor m = TextIoUtils::readMatrixFromCsvStream(in, true);
  EXPECT_EQ(m.getShape(), (vector<int>{2, 2}));
  EXPECT_EQ(m.getFlattened(false), (vector<double>{1, 2, 3, 4}));

  std::ostringstream out;
  TextIoUtils::writeMatrixToCsv(m, out);
  EXPECT_EQ(out.str(), "1,2\n3,4\n");
  auto back = TextIoUtils::getCsvMatrixStream(m);
  EXPECT_EQ(TextIoUtils::readMatrixFromCsvStream(*back, false).getFlattened(false),
            m.getFlattened(false));

  std::istringstream noNewline("1.5,2\n3,4");
  EXPECT_EQ(TextIoUtils::readMatrixFromCsvStream(noNewline, false).getFlattened(false),
            (vector<double>{1.5, 2, 3, 4}));
  EXPECT_THROW(TextIoUtils::writeMatrixToCsv(DoubleTensor({2}), out), assert_error);
}

TEST(TextIoUtilsMatrixTest, TrailingDelimitersAndBlankLines)
{
  // A row ending in a comma has no empty last cell; blank lines and lines of white space alone, anywhere, hold no
  // row, and the rows after them are read; quoted cells read as plain ones.
  for (const char* text : {"1,2,\n3,4,\n", "1,2\n3,4\n  \t\n", "1,2,\r\n3,4\r\n \r\n\n \n", "1,2\n3,4,", "\n1,2\n \n\n3,4\n",
                           "\"1\", 2\r\r\n\r\r\n3,\"4\"\r\r\n", "1,2\r3,4\r"}) {
    std::istringstream in(text);
    DoubleTensor m = TextIoUtils::readMatrixFromCsvStream(in, false);
    EXPECT_EQ(m.getShape(), (vector<int>{2, 2})) << text;
    EXPECT_EQ(m.getFlattened(false), (vector<double>{1, 2, 3, 4})) << text;
  }
  // A row of another length after a blank line is refused, not dropped, naming its line.
  std::istringstream in("x\n1,2\n3,4\n\n5,6,7\n");
  try {
    TextIoUtils::readMatrixFromCsvStream(in, true);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Illegal CSV file: all rows must have the same number of columns; line 5 has 3, the rows "
                           "before it 2");
  }
}

TEST(TextIoUtilsMatrixTest, ByteOrderMarkAtTheStart)
{
  // A spreadsheet's mark before the first row or header is dropped; bytes that only begin like one stay, and the
  // cell they start is not a number.
  for (bool header : {false, true}) {
    std::istringstream in(std::string("\xEF\xBB\xBF") + (header ? "a,b\n" : "") + "1,2\n3,4\n");
    EXPECT_EQ(TextIoUtils::readMatrixFromCsvStream(in, header).getFlattened(false), (vector<double>{1, 2, 3, 4}));
  }
  std::istringstream partial("\xEF\xBB" "1,2\n");
  EXPECT_THROW(TextIoUtils::readMatrixFromCsvStream(partial, false), std::invalid_argument);
}

TEST(TextIoUtilsMatrixTest, RejectsBadMatrices)
{
  struct Case
  {
    const char* text;
    const char* message;
  };
  for (const Case& c :
       {Case{"\n \r\n", "Illegal CSV file: could not read any row, file must start with a valid "
                        "row of values"},
        Case{"1,2\n3\n", "Illegal CSV file: all rows must have the same number of columns; line 2 has 1, the rows "
                         "before it 2"}}) {
    std::istringstream in(c.text);
    try {
      TextIoUtils::readMatrixFromCsvStream(in, false);
      FAIL() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A cell holding anything but one number is named by its line in the file and its column.
  struct Cell
  {
    const char* text;
    bool header;
    size_t linesRead;
    const char* message;
  };
  for (const Cell& c : {Cell{"1,abc\n", false, 0, "CSV line 1, column 2: \"abc\" is not a number"},
                        Cell{"a,b\n1,2\n3x,4\n", true, 0, "CSV line 3, column 1: \"3x\" is not a number"},
                        Cell{"1,2\n3,\"4 5\"\n", false, 1, "CSV line 3, column 2: \"4 5\" is not a number"},
                        Cell{"1e999,2\n", false, 0, "CSV line 1, column 1: \"1e999\" is beyond the range of a double"}}) {
    std::istringstream in(c.text);
    try {
      TextIoUtils::readMatrixFromCsvStream(in, c.header, c.linesRead);
      FAIL() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // White space around a number, a line end of "\r\n" included, is no text.
  std::istringstream spaced(" 1 ,2\t\r\n3,4\r\n");
  EXPECT_EQ(TextIoUtils::readMatrixFromCsvStream(spaced, false).getFlattened(false), (vector<double>{1, 2, 3, 4}));
}

TEST(TextIoUtilsMatrixTest, FileRoundTrip)
{
  DoubleTensor m({2, 3});
  m.init({1.5, -2, 3, 4, 5, 6.25}, false);
  std::string path = ::testing::TempDir() + "ulvarix_matrix_test.csv";
  TextIoUtils::writeMatrixToCsv(m, path);
  EXPECT_EQ(TextIoUtils::readMatrixFromCsvFile(path, false).getFlattened(false),
            m.getFlattened(false));
  std::remove(path.c_str());
  EXPECT_ANY_THROW(TextIoUtils::readMatrixFromCsvFile(path, false));
}
