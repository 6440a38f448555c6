#ifndef SRC_HEBASE_UTILS_TEXTBOX_H_
#define SRC_HEBASE_UTILS_TEXTBOX_H_

#include <cstdint>
#include <string>
#include <vector>

#include "hebase/utils/Printable.h"

namespace ulvarix {

/// A rectangular block of text, optionally framed, printable alone or side by side with others.
class TextBox : public Printable
{
  std::vector<std::string> lines;
  int32_t width = 0;
  int32_t height = 0;

public:
  /// Splits at line feeds; a final line feed adds no empty line.
  explicit TextBox(const std::string& text);
  explicit TextBox(const std::vector<std::string>& lines);

  /// Stores the lines, padding each on the right to the longest.
  void init(const std::vector<std::string>& lines);
  /// Frames the box with "+", "-" and "|"; width and height grow by 2.
  void addBorder();

  int32_t getWidth() const { return width; }
  int32_t getHeight() const { return height; }
  const std::vector<std::string>& getLines() const { return lines; }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  /// Prints the boxes side by side under their titles, `spacing` blanks apart.
  static void printRow(std::ostream& out, const std::vector<std::string>& titles, const std::vector<TextBox>& boxes,
                       int spacing);
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_TEXTBOX_H_ */
