#ifndef SRC_HEBASE_UTILS_TEXTIOUTILS_H
#define SRC_HEBASE_UTILS_TEXTIOUTILS_H

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace ulvarix {

class DoubleTensor;

// Text-stream helpers: splitting delimited lines and small tokenizers. Stateless.
class TextIoUtils
{
public:
  // Drops a UTF-8 byte-order mark (EF BB BF) at the stream's position, as spreadsheet programs write at the start
  // of a CSV file; bytes that only begin like one are left to be read.
  static void skipByteOrderMark(std::istream& in);

  // Reads one line into line, as any system writes it: the CR of a CR LF line end (Windows', and CSV's own) is
  // no part of it, and a last line without a newline is a line. Returns false when no line could be read. Every
  // reader of text files takes its lines from here, so that none keeps an unseen CR in its last field.
  static bool readLine(std::istream& in, std::string& line);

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

  // The finite number a CSV cell holds, white space around it aside; std::invalid_argument naming the line
  // (from 1), the column and the cell's text when it holds anything else, "nan" and "inf" included.
  static double parseCsvNumber(const std::string& cell, size_t line, const std::string& column);

  // Removes every white-space character.
  static void removeWhiteSpaces(std::string& str);

  // The next character that is not white space (the end-of-file value, as a char, at the end).
  static char readNextNonWhiteSpace(std::istream& in);

  // As above, and it must be `expected`, else std::invalid_argument.
  static char readNextNonWhiteSpace(std::istream& in, char expected);

  // Numeric CSV matrices (TextIoUtilsMatrix.cpp): an optional ignored header line, then rows of
  // comma-separated numbers of one length, up to the end or the first empty line. linesRead counts the
  // lines the caller took from the stream before, so that errors name a cell's line in the file; when it is 0, a
  // byte-order mark at the start is dropped.
  static DoubleTensor readMatrixFromCsvFile(const std::string& path, bool header);
  static DoubleTensor readMatrixFromCsvStream(std::istream& in, bool header, size_t linesRead = 0);

  // One line per row, values joined by "," in the stream's number format.
  static void writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out);
  static void writeMatrixToCsv(const DoubleTensor& dt, const std::string& path);

  // A stream positioned at the start of the text writeMatrixToCsv would write.
  static std::shared_ptr<std::istream> getCsvMatrixStream(const DoubleTensor& dt);
};

} // namespace ulvarix

#endif
