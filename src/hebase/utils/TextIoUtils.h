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

  // Reads one line into line, as any system writes it: LF, CR LF (Windows', and CSV's own), a lone CR (classic Mac)
  // and CR CR LF (CR LF written through a text-mode stream on Windows) each end one line and are no part of it, and
  // a last line without a line end is a line. Returns false when no line could be read. Every reader of text files
  // takes its lines from here, so that none keeps an unseen CR in its last field.
  static bool readLine(std::istream& in, std::string& line);

  // Reads one CSV record as spreadsheets and Python's csv module write it, into fields (cleared first): fields
  // are split at the delimiter; a field that starts with a double quote runs to the matching closing quote, and
  // inside it a doubled quote is one quote, and delimiters and line breaks (kept as "\n") are part of the value;
  // anywhere else quotes and backslashes are plain characters. Blanks (spaces and tabs) at the ends of a value are
  // no part of it, quoted or not, so that "a", " a" and a read alike. A line ending in the delimiter has an empty
  // last field. A line holding nothing but white space gives no fields: readers skip it. linesRead counts the
  // lines taken from the stream so far (errors name lines from it, counting from 1) and grows by those this
  // record takes. Returns false when no line could be read. std::invalid_argument naming the line for text after
  // a closing quote, or a quote left open at the end of the stream.
  static bool readCsvRecord(std::istream& in, std::vector<std::string>& fields, size_t& linesRead,
                            char delimiter = ',');

  // The same over one line of text (a quoted line break cannot occur in it; a quote left open is refused).
  static std::vector<std::string> splitCsvRecord(const std::string& line, size_t lineNumber, char delimiter = ',');

  // Reads one line and splits it at the delimiter into out (cleared first): the plain splitter of line-oriented
  // lists of numbers (sort networks); data files are read with readCsvRecord. Quotes do not protect delimiters; one trailing and then one leading double quote are dropped from each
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

  // The whole number a CSV cell holds, within [min, max]: as parseCsvNumber, and std::invalid_argument with the same
  // prefix when the number has a fraction or lies outside the range, so that nothing is truncated or cast unseen.
  static long long parseCsvInteger(const std::string& cell, size_t line, const std::string& column, long long min,
                                   long long max);

  // The number a CSV cell holds truncated toward zero (12.9 counts as 12, -0.5 as 0), within [min, max]: for
  // files whose format reads a quantity so. As parseCsvNumber, and std::invalid_argument with the same prefix when
  // the truncated number lies outside the range, so that nothing is cast unseen.
  static long long parseCsvTruncatedInteger(const std::string& cell, size_t line, const std::string& column,
                                            long long min, long long max);

  // Removes every white-space character.
  static void removeWhiteSpaces(std::string& str);

  // The next character that is not white space (the end-of-file value, as a char, at the end).
  static char readNextNonWhiteSpace(std::istream& in);

  // As above, and it must be `expected`, else std::invalid_argument.
  static char readNextNonWhiteSpace(std::istream& in, char expected);

  // Numeric CSV matrices (TextIoUtilsMatrix.cpp): an optional ignored header record, then records of numbers
  // (readCsvRecord) of one length, up to the end of the stream; lines of white space alone are skipped, and an
  // empty cell after the last delimiter of a row is no cell (no number is ever empty). linesRead counts the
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
