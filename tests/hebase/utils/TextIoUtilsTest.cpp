#include <gtest/gtest.h>

#include <sstream>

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
