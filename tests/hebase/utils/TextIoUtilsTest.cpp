#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <utility>

#include "hebase/utils/TextIoUtils.h"

using namespace ulvarix;

namespace {

std::vector<std::string> split(const std::string& line, char delimiter = ',')
{
  std::istringstream in(line);
  std::vector<std::string> out{"stale"};
  EXPECT_TRUE(TextIoUtils::parseCsvLine(out, in, delimiter));
  return out;
}

} // namespace

TEST(TextIoUtilsTest, splittingLines)
{
  using Fields = std::vector<std::string>;
  struct Case
  {
    std::string line;
    char delimiter;
    Fields fields;
  };
  for (const Case& c : {
           Case{"\"a\",b,\"c\"", ',', {"a", "b", "c"}},
           // A trailing delimiter ends no empty field; a CR before the line feed is no part of the line.
           Case{"1,2,", ',', {"1", "2"}},
           Case{"1,2,\r", ',', {"1", "2"}},
           Case{"1,,2", ',', {"1", "", "2"}},
           Case{",", ',', {""}},
           Case{",,", ',', {"", ""}},
           Case{"a,b\r", ',', {"a", "b"}},
           Case{" a ; b", ';', {" a ", " b"}},
           Case{"\"x,y\"", ',', {"x", "y"}},
           Case{"\"\",\"", ',', {"", ""}},
           Case{"\"q\"\"", ',', {"q\""}},
       })
    EXPECT_EQ(split(c.line, c.delimiter), c.fields) << c.line;

  // Lines end at a line feed; the last line needs none; then there is nothing to read.
  std::istringstream in("1,2\n3\n\n4");
  std::vector<std::string> out;
  std::vector<Fields> lines;
  while (TextIoUtils::parseCsvLine(out, in, ','))
    lines.push_back(out);
  EXPECT_EQ(lines, (std::vector<Fields>{{"1", "2"}, {"3"}, {}, {"4"}}));
  EXPECT_TRUE(out.empty());
}

TEST(TextIoUtilsTest, lineEnds)
{
  // LF, CR LF, a lone CR and CR CR LF each end one line; two lone CRs end two; the last line needs no end.
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in("a\nb\r\nc\rd\r\r\ne\r\rf\r\r");
  while (TextIoUtils::readLine(in, line))
    lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d", "e", "", "f", ""}));
  EXPECT_TRUE(line.empty());
  std::istringstream last("x\n\ny");
  lines.clear();
  while (TextIoUtils::readLine(last, line))
    lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"x", "", "y"}));
  std::istringstream none("");
  EXPECT_FALSE(TextIoUtils::readLine(none, line));
}

TEST(TextIoUtilsTest, csvRecords)
{
  using Fields = std::vector<std::string>;
  struct Case
  {
    std::string text;
    std::vector<Fields> records; // a blank line reads as a record of no fields
    size_t lines;
  };
  for (const Case& c : {
           // A doubled quote inside quotes is one quote; quoted and plain forms of a value read alike.
           Case{"\"Robert \"\"Bob\"\" Smith\",1950\nRobert \"Bob\" Smith,1950\n",
                {{"Robert \"Bob\" Smith", "1950"}, {"Robert \"Bob\" Smith", "1950"}}, 2},
           // Quoted line breaks (CR LF, LF) and delimiters are part of the value; the record counts its lines.
           Case{"\"12 Main St\r\nSpringfield, IL\",x\r\n\"a\nb\",\"\"\r\n",
                {{"12 Main St\nSpringfield, IL", "x"}, {"a\nb", ""}}, 4},
           // An empty last field; blanks at the ends of a value dropped, quoted or not; backslashes are plain.
           Case{"Alice,Jones,\n a , \" b c\t\" ,d\\e\n,\n", {{"Alice", "Jones", ""}, {"a", "b c", "d\\e"}, {"", ""}}, 3},
           // Blank lines and lines of white space alone give no fields; lone CR and CR CR LF line ends.
           Case{"a\r\n\r\n  \t\nb\rc\r\r\nd", {{"a"}, {}, {}, {"b"}, {"c"}, {"d"}}, 6},
           Case{"\"\"\n", {{""}}, 1},
       }) {
    std::istringstream in(c.text);
    std::vector<Fields> records;
    Fields fields{"stale"};
    size_t lines = 0;
    while (TextIoUtils::readCsvRecord(in, fields, lines))
      records.push_back(fields);
    EXPECT_EQ(records, c.records) << c.text;
    EXPECT_EQ(lines, c.lines) << c.text;
    EXPECT_TRUE(fields.empty());
  }
  EXPECT_EQ(TextIoUtils::splitCsvRecord("a;\"b;c\";", 1, ';'), (Fields{"a", "b;c", ""}));

  // Text after a closing quote, and a quote left open, are refused naming the line.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"ok\n\"Robert \"Bob\" Smith\",1\n", "CSV line 2, field 1: text follows the closing quote; a quote inside "
                                                 "a quoted field is written as two quotes"},
           {"a,\"b\" c\n", "CSV line 1, field 2: text follows the closing quote"},
           {"x\ny,\"open\nmore\n", "CSV line 2: a quoted field opened there has no closing quote"}}) {
    std::istringstream in(text);
    Fields fields;
    size_t lines = 0;
    try {
      while (TextIoUtils::readCsvRecord(in, fields, lines))
        ;
      FAIL() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

namespace {

// The parser refuses the cell (line 4, column 2, the int32 range) with a message starting with the given text.
template <typename Parse>
void expectCellRefused(Parse parse, const std::string& cell, const std::string& message)
{
  try {
    parse(cell, 4, "2", -2147483648LL, 2147483647LL);
    FAIL() << cell;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
  }
}

} // namespace

TEST(TextIoUtilsTest, csvIntegers)
{
  EXPECT_EQ(TextIoUtils::parseCsvInteger(" 30 ", 1, "1", 0, 100), 30);
  EXPECT_EQ(TextIoUtils::parseCsvInteger("-3e1", 1, "1", -100, 100), -30);
  for (const auto& [cell, message] : std::vector<std::pair<std::string, std::string>>{
           {"0.9", "CSV line 4, column 2: \"0.9\" is not a whole number"},
           {"45.7", "CSV line 4, column 2: \"45.7\" is not a whole number"},
           {"3000000000", "CSV line 4, column 2: \"3000000000\" is outside the range [-2147483648, 2147483647]"},
           {"1e300", "CSV line 4, column 2: \"1e300\" is outside the range"},
           {"x", "CSV line 4, column 2: \"x\" is not a number"}}) {
    expectCellRefused(TextIoUtils::parseCsvInteger, cell, message);
  }
}

TEST(TextIoUtilsTest, csvTruncatedIntegers)
{
  // Toward zero on both sides, after the number is read whole (an exponent included).
  for (const auto& [cell, value] : std::vector<std::pair<std::string, long long>>{
           {"12.9", 12}, {" 10.9 ", 10}, {"-12.9", -12}, {"-0.5", 0}, {"1.29e1", 12}, {"7", 7},
           {"2147483647.9", 2147483647LL}, {"-2147483648.9", -2147483648LL}})
    EXPECT_EQ(TextIoUtils::parseCsvTruncatedInteger(cell, 1, "3", -2147483648LL, 2147483647LL), value) << cell;
  for (const auto& [cell, message] : std::vector<std::pair<std::string, std::string>>{
           {"2147483648.5", "CSV line 4, column 2: \"2147483648.5\" is outside the range [-2147483648, 2147483647]"},
           {"-1e300", "CSV line 4, column 2: \"-1e300\" is outside the range"},
           {"nan", "CSV line 4, column 2: \"nan\" is not a finite number"},
           {"12,9", "CSV line 4, column 2: \"12,9\" is not a number"}}) {
    expectCellRefused(TextIoUtils::parseCsvTruncatedInteger, cell, message);
  }
}

TEST(TextIoUtilsTest, numericLines)
{
  std::istringstream in("1.5, 12abc,-3\n7,8\n");
  std::vector<double> d;
  ASSERT_TRUE(TextIoUtils::parseCsvLine(d, in, ','));
  EXPECT_EQ(d, (std::vector<double>{1.5, 12, -3}));
  std::vector<int> i;
  ASSERT_TRUE(TextIoUtils::parseCsvLine(i, in, ','));
  EXPECT_EQ(i, (std::vector<int>{7, 8}));
  EXPECT_FALSE(TextIoUtils::parseCsvLine(i, in, ','));

  std::istringstream bad("1,abc,2\n");
  try {
    TextIoUtils::parseCsvLine(d, bad, ',');
    FAIL();
  } catch (const std::runtime_error& e) {
    std::string msg = e.what();
    std::string prefix = "parseCsvLine(vector<double>, istream, delimiter) failed: Can't parse \"abc\" to a double.: ";
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  }
  EXPECT_EQ(d, std::vector<double>{1});

  std::istringstream empty("1,,2\n");
  try {
    TextIoUtils::parseCsvLine(i, empty, ',');
    FAIL();
  } catch (const std::runtime_error& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.rfind("parseCsvLine(vector<int>, istream, delimiter) failed: Can't parse \"\" to an int.: ", 0), 0u)
        << msg;
  }
  std::istringstream huge("99999999999\n");
  EXPECT_THROW(TextIoUtils::parseCsvLine(i, huge, ','), std::runtime_error);
}

TEST(TextIoUtilsTest, whiteSpaceHelpers)
{
  std::string s = " a\tb\nc\vd\fe\rf g ";
  TextIoUtils::removeWhiteSpaces(s);
  EXPECT_EQ(s, "abcdefg");

  std::istringstream in("  \n\t{ x");
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in, '{'), '{');
  try {
    TextIoUtils::readNextNonWhiteSpace(in, '}');
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Read failed. '}' charecter was expected. Got: 'x'.");
  }
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in), static_cast<char>(std::char_traits<char>::eof()));
}
