/*
 * Lays out text as blocks of equally long lines. Both constructors go through init, which sets
 * lines, width and height together; addBorder keeps the three in step, and printRow relies on them
 * to line up several boxes.
 */
#include "hebase/utils/TextBox.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "hebase/utils/Assert.h"

namespace ulvarix {

TextBox::TextBox(const std::string& text)
{
  std::istringstream in(text);
  std::vector<std::string> split;
  std::string line;
  while (std::getline(in, line))
    split.push_back(line);
  init(split);
}

TextBox::TextBox(const std::vector<std::string>& lines) { init(lines); }

void TextBox::init(const std::vector<std::string>& newLines)
{
  lines = newLines;
  height = static_cast<int32_t>(lines.size());
  size_t longest = 0;
  for (const auto& l : lines)
    longest = std::max(longest, l.size());
  width = static_cast<int32_t>(longest);
  // Lines "ab" and "abcd" give width 4, and "ab" gets two blanks; addBorder needs this for a
  // straight right edge.
  for (auto& l : lines)
    l.resize(longest, ' ');
}

void TextBox::addBorder()
{
  // Built from the width before it grows: width 4 gives "+----+", 6 characters, as long as each
  // line framed below. An empty box becomes two "++" lines.
  const std::string edge = "+" + std::string(width, '-') + "+";
  for (auto& l : lines)
    l = "|" + l + "|";
  lines.insert(lines.begin(), edge);
  lines.push_back(edge);
  width += 2;
  height += 2;
}

void TextBox::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  for (const auto& l : lines)
    out << l << std::endl;
}

void TextBox::printRow(std::ostream& out, const std::vector<std::string>& titles, const std::vector<TextBox>& boxes,
                       int spacing)
{
  always_assert_msg(titles.size() == boxes.size(), "boxes and titles do not match");
  out << std::left;
  for (size_t i = 0; i < boxes.size(); ++i) {
    // One blank padded to the field width gives the gap, so spacing 3 prints three blanks. The
    // test for spacing matters because setw(0) would still print one.
    if (i > 0 && spacing >= 1)
      out << std::setw(spacing) << " ";
    // setw pads but never cuts, so a title longer than its box pushes the later titles right.
    out << std::setw(boxes[i].width) << titles[i];
  }
  out << std::endl;
  int32_t rows = 0;
  for (const auto& b : boxes)
    rows = std::max(rows, b.height);
  for (int32_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (i > 0 && spacing >= 1)
        out << std::setw(spacing) << " ";
      if (r < boxes[i].height)
        out << boxes[i].lines[r];
    }
    out << std::endl;
  }
}

} // namespace ulvarix
