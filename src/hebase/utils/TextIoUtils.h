#ifndef SRC_HEBASE_UTILS_TEXTIOUTILS_H
#define SRC_HEBASE_UTILS_TEXTIOUTILS_H

#include <iosfwd>
#include <string>
#include <vector>

namespace ulvarix {

// Text-stream helpers: splitting delimited lines and small tokenizers. Stateless.
class TextIoUtils
{
public:
  // Reads one line and splits it at the delimiter into out (cleared first). Quotes do not
  // protect delimiters; one trailing and then one leading double quote are dropped from each
  // field. A line ending in the delimiter has no empty last field. Returns false when no line
  // could be read.
  static bool parseCsvLine(std::vector<std::string>& out, std::istream& in, char delimiter);

  // As above, converting each field with std::stod; a field that does not convert throws
  // std::runtime_error, leaving the values converted so far in out.
  static bool parseCsvLine(std::vector<double>& out, std::istream& in, char delimiter);

  // As above with std::stoi.
  static bool parseCsvLine(std::vector<int>& out, std::istream& in, char delimiter);

  // Removes every white-space character.
  static void removeWhiteSpaces(std::string& str);

  // The next character that is not white space (the end-of-file value, as a char, at the end).
  static char readNextNonWhiteSpace(std::istream& in);

  // As above, and it must be `expected`, else std::invalid_argument.
  static char readNextNonWhiteSpace(std::istream& in, char expected);
};

} // namespace ulvarix

#endif
