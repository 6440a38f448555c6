/*
 * Checks how text is split into lines padded to the widest one, framed, printed, and set side by
 * side with titles.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "hebase/utils/Assert.h"
#include "hebase/utils/TextBox.h"

using namespace ulvarix;

TEST(TextBoxTest, linesAndBorder)
{
  TextBox box("ab\nabcd");
  EXPECT_EQ(box.getWidth(), 4);
  EXPECT_EQ(box.getHeight(), 2);
  EXPECT_EQ(box.getLines()[0], "ab  ");
  box.addBorder();
  EXPECT_EQ(box.getWidth(), 6);
  EXPECT_EQ(box.getHeight(), 4);
  EXPECT_EQ(box.getLines(), (std::vector<std::string>{"+----+", "|ab  |", "|abcd|", "+----+"}));

  // An inner empty line counts, but the final line feed ends "b" without starting a fourth line.
  EXPECT_EQ(TextBox("a\n\nb\n").getHeight(), 3);
  EXPECT_EQ(TextBox("").getHeight(), 0);
  EXPECT_EQ(TextBox("x\ny").toString(), "x\ny\n");
  EXPECT_EQ(TextBox("x").toString(VERBOSITY_NONE), "");
  std::ostringstream out;
  TextBox("x").debugPrint("T", VERBOSITY_LOW, out);
  EXPECT_EQ(out.str(), "T\nx\n");
}

TEST(TextBoxTest, printRow)
{
  std::ostringstream out;
  // The first column is 3 wide plus a gap of 2, so "d" gets four blanks; the used-up second box
  // adds none.
  TextBox::printRow(out, {"A", "B"}, {TextBox("abc\nd\ne"), TextBox("xy")}, 2);
  EXPECT_EQ(out.str(), "A    B \nabc  xy\nd    \ne    \n");

  std::ostringstream tight;
  // A long title does not widen its column: the boxes' first lines still print as "ab".
  TextBox::printRow(tight, {"LongTitle", "B"}, {TextBox("a"), TextBox("b\nc")}, 0);
  EXPECT_EQ(tight.str(), "LongTitleB\nab\nc\n");

  std::ostringstream none;
  TextBox::printRow(none, {}, {}, 1);
  EXPECT_EQ(none.str(), "\n");

  try {
    TextBox::printRow(none, {"A"}, {}, 1);
    FAIL();
  } catch (const assert_error& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find(": printRow: Assertion failed: titles.size() == boxes.size() boxes and titles do not match"),
              std::string::npos)
        << msg;
  }
}
