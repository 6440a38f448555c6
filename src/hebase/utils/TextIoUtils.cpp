#include "hebase/utils/TextIoUtils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <istream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace ulvarix {

namespace {

bool isWhiteSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

template <typename T, typename Convert>
bool parseNumericCsvLine(std::vector<T>& out, std::istream& in, char delimiter, const char* signature,
                         const char* typeName, Convert convert)
{
  out.clear();
  std::vector<std::string> fields;
  if (!TextIoUtils::parseCsvLine(fields, in, delimiter))
    return false;
  for (const std::string& field : fields) {
    std::string prefix = std::string(signature) + " failed: Can't parse \"" + field + "\" to " + typeName + ".";
    try {
      out.push_back(convert(field));
    } catch (const std::exception& e) {
      throw std::runtime_error(prefix + ": " + e.what());
    } catch (...) {
      throw std::runtime_error(prefix + ": unknown exception");
    }
  }
  return true;
}

} // namespace

void TextIoUtils::skipByteOrderMark(std::istream& in)
{
  // Left in place, it would stay in the first column's name or first cell, unseen when printed.
  static const int mark[] = {0xEF, 0xBB, 0xBF};
  int matched = 0;
  while (matched < 3 && in.peek() == mark[matched]) {
    in.get();
    ++matched;
  }
  if (matched < 3)
    for (; matched > 0; --matched)
      in.unget();
}

bool TextIoUtils::readLine(std::istream& in, std::string& line)
{
  line.clear();
  const std::istream::sentry ok(in, true);
  if (!ok)
    return false;
  std::streambuf& buf = *in.rdbuf();
  const int eof = std::char_traits<char>::eof();
  for (bool any = false;; any = true) {
    const int c = buf.sbumpc();
    if (c == eof) {
      in.setstate(any ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
      return any;
    }
    if (c == '\n')
      return true;
    if (c == '\r') {
      if (buf.sgetc() == '\n') {
        buf.sbumpc();
      } else if (buf.sgetc() == '\r') {
        // CR CR LF is one line end; a second CR followed by anything else ends a line of its own.
        buf.sbumpc();
        if (buf.sgetc() == '\n')
          buf.sbumpc();
        else
          buf.sungetc();
      }
      return true;
    }
    line += static_cast<char>(c);
  }
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimBlanks(const std::string& text)
{
  size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b]))
    ++b;
  while (e > b && isBlank(text[e - 1]))
    --e;
  return text.substr(b, e - b);
}

// Splits the record whose first line is `line`; nextLine supplies the lines a quoted field continues on (false
// at the end of the input), and lineNumber follows them.
template <typename NextLine>
void splitRecord(std::string line, std::vector<std::string>& fields, size_t& lineNumber, char delimiter,
                 NextLine nextLine)
{
  fields.clear();
  if (line.find_first_not_of(" \t\n\v\f\r") == std::string::npos)
    return;
  size_t pos = 0;
  while (true) {
    while (pos < line.size() && isBlank(line[pos]))
      ++pos;
    std::string value;
    if (pos < line.size() && line[pos] == '"') {
      const size_t openedOn = lineNumber;
      ++pos;
      while (true) {
        const size_t quote = line.find('"', pos);
        if (quote == std::string::npos) {
          value.append(line, pos, std::string::npos);
          if (!nextLine(line))
            throw std::invalid_argument("CSV line " + std::to_string(openedOn) +
                                        ": a quoted field opened there has no closing quote");
          ++lineNumber;
          value += '\n';
          pos = 0;
          continue;
        }
        value.append(line, pos, quote - pos);
        if (quote + 1 < line.size() && line[quote + 1] == '"') {
          value += '"';
          pos = quote + 2;
          continue;
        }
        pos = quote + 1;
        break;
      }
      while (pos < line.size() && isBlank(line[pos]))
        ++pos;
      if (pos < line.size() && line[pos] != delimiter)
        throw std::invalid_argument("CSV line " + std::to_string(lineNumber) + ", field " +
                                    std::to_string(fields.size() + 1) +
                                    ": text follows the closing quote; a quote inside a quoted field is written as "
                                    "two quotes");
    } else {
      const size_t end = std::min(line.find(delimiter, pos), line.size());
      value = line.substr(pos, end - pos);
      pos = end;
    }
    // Blanks at the ends of a value are trimmed inside quotes too: writers quote a value or not as they please (a
    // value of a blank alone, say), and the two forms must read alike.
    fields.push_back(trimBlanks(value));
    if (pos >= line.size())
      return;
    ++pos;
  }
}

} // namespace

bool TextIoUtils::readCsvRecord(std::istream& in, std::vector<std::string>& fields, size_t& linesRead,
                                char delimiter)
{
  fields.clear();
  std::string line;
  if (!readLine(in, line))
    return false;
  ++linesRead;
  splitRecord(std::move(line), fields, linesRead, delimiter,
              [&in](std::string& next) { return readLine(in, next); });
  return true;
}

std::vector<std::string> TextIoUtils::splitCsvRecord(const std::string& line, size_t lineNumber, char delimiter)
{
  std::vector<std::string> fields;
  splitRecord(line, fields, lineNumber, delimiter, [](std::string&) { return false; });
  return fields;
}

bool TextIoUtils::parseCsvLine(std::vector<std::string>& out, std::istream& in, char delimiter)
{
  out.clear();
  std::string line;
  if (!readLine(in, line))
    return false;
  std::istringstream lineStream(line);
  std::string field;
  while (std::getline(lineStream, field, delimiter)) {
    if (!field.empty() && field.back() == '"')
      field.pop_back();
    if (!field.empty() && field.front() == '"')
      field.erase(0, 1);
    out.push_back(field);
  }
  // A line ending in the delimiter has no empty last field: the reads above stop at it.
  return true;
}

bool TextIoUtils::parseCsvLine(std::vector<double>& out, std::istream& in, char delimiter)
{
  return parseNumericCsvLine(out, in, delimiter, "parseCsvLine(vector<double>, istream, delimiter)", "a double",
                             [](const std::string& s) { return std::stod(s); });
}

bool TextIoUtils::parseCsvLine(std::vector<int>& out, std::istream& in, char delimiter)
{
  return parseNumericCsvLine(out, in, delimiter, "parseCsvLine(vector<int>, istream, delimiter)", "an int",
                             [](const std::string& s) { return std::stoi(s); });
}

double TextIoUtils::parseCsvNumber(const std::string& cell, size_t line, const std::string& column)
{
  const std::string where = "CSV line " + std::to_string(line) + ", column " + column + ": \"" + cell + "\" ";
  size_t end = 0;
  double value = 0;
  // Decimal numbers only: the C library would also read hexadecimal ones ("0x10" as 16).
  if (cell.find_first_of("xX") != std::string::npos)
    throw std::invalid_argument(where + "is not a number");
  try {
    value = std::stod(cell, &end);
  } catch (const std::out_of_range&) {
    // Below the smallest normal double the library reports a range error too, but the number reads (as a
    // subnormal, or 0): only magnitudes past the largest double are out of range.
    char* stop = nullptr;
    value = std::strtod(cell.c_str(), &stop);
    if (!(std::fabs(value) <= std::numeric_limits<double>::min()))
      throw std::invalid_argument(where + "is beyond the range of a double");
    end = static_cast<size_t>(stop - cell.c_str());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(where + "is not a number");
  }
  while (end < cell.size() && isWhiteSpace(static_cast<unsigned char>(cell[end])))
    ++end;
  if (end != cell.size())
    throw std::invalid_argument(where + "is not a number");
  // Read as a number, NaN and infinity would be refused only once encoded, far from their cell.
  if (!std::isfinite(value))
    throw std::invalid_argument(where + "is not a finite number");
  return value;
}

namespace {

// A whole number read from a cell, refused where it lies outside [min, max].
long long wholeWithin(double value, const std::string& where, long long min, long long max)
{
  if (value < static_cast<double>(min) || value > static_cast<double>(max))
    throw std::invalid_argument(where + "is outside the range [" + std::to_string(min) + ", " + std::to_string(max) +
                                "]");
  return static_cast<long long>(value);
}

std::string cellPlace(const std::string& cell, size_t line, const std::string& column)
{
  return "CSV line " + std::to_string(line) + ", column " + column + ": \"" + cell + "\" ";
}

} // namespace

long long TextIoUtils::parseCsvInteger(const std::string& cell, size_t line, const std::string& column, long long min,
                                       long long max)
{
  const double value = parseCsvNumber(cell, line, column);
  const std::string where = cellPlace(cell, line, column);
  if (value != std::floor(value))
    throw std::invalid_argument(where + "is not a whole number");
  return wholeWithin(value, where, min, max);
}

long long TextIoUtils::parseCsvTruncatedInteger(const std::string& cell, size_t line, const std::string& column,
                                                long long min, long long max)
{
  return wholeWithin(std::trunc(parseCsvNumber(cell, line, column)), cellPlace(cell, line, column), min, max);
}

void TextIoUtils::removeWhiteSpaces(std::string& str)
{
  str.erase(std::remove_if(str.begin(), str.end(), [](char c) { return isWhiteSpace(static_cast<unsigned char>(c)); }),
            str.end());
}

char TextIoUtils::readNextNonWhiteSpace(std::istream& in)
{
  int c = in.get();
  while (c != std::char_traits<char>::eof() && isWhiteSpace(c))
    c = in.get();
  return static_cast<char>(c);
}

char TextIoUtils::readNextNonWhiteSpace(std::istream& in, char expected)
{
  char c = readNextNonWhiteSpace(in);
  if (c != expected)
    throw std::invalid_argument(std::string("Read failed. '") + expected + "' charecter was expected. Got: '" + c +
                                "'.");
  return c;
}

} // namespace ulvarix
