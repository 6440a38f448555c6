// The CSV matrix readers and writers of TextIoUtils; they live apart from the
// line helpers because they need the dense tensor.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

DoubleTensor TextIoUtils::readMatrixFromCsvFile(const string& path, bool header)
{
  ifstream in = FileUtils::openIfstream(path, ios::in, ios::badbit);
  return readMatrixFromCsvStream(in, header);
}

DoubleTensor TextIoUtils::readMatrixFromCsvStream(istream& in, bool header, size_t linesRead)
{
  size_t line = linesRead;
  if (linesRead == 0)
    skipByteOrderMark(in);
  if (header) {
    string skipped;
    readLine(in, skipped);
    ++line;
  }
  vector<vector<double>> rows;
  vector<string> cells;
  auto blank = [](const string& text) { return text.find_first_not_of(" \t\n\v\f\r") == string::npos; };
  while (parseCsvLine(cells, in, ',') && !cells.empty()) {
    ++line;
    // A line of white space alone, as editors leave at the end of a file, ends the matrix there. Rows after it
    // would be dropped unseen (unlike rows after an empty line, which the format ignores): they are refused.
    if (cells.size() == 1 && !cells[0].empty() && blank(cells[0])) {
      string rest;
      for (size_t after = line + 1; readLine(in, rest); ++after)
        if (!blank(rest))
          throw runtime_error("Illegal CSV file: line " + to_string(line) + " holds only white space, and line " +
                              to_string(after) + " after it holds more rows");
      break;
    }
    if (!rows.empty() && rows.front().size() != cells.size())
      throw runtime_error("Illegal CSV file: all rows must have the same number of columns");
    vector<double> row;
    for (size_t c = 0; c < cells.size(); ++c)
      row.push_back(parseCsvNumber(cells[c], line, to_string(c + 1)));
    rows.push_back(row);
  }
  if (rows.empty())
    throw runtime_error(
        "Illegal CSV file: could not read any row, file must start with a valid row of values");
  DoubleTensor res({static_cast<int>(rows.size()), static_cast<int>(rows.front().size())});
  res.init(rows);
  return res;
}

void TextIoUtils::writeMatrixToCsv(const DoubleTensor& dt, ostream& out)
{
  always_assert(dt.order() == 2);
  int numRows = dt.getDimSize(0);
  int numCols = dt.getDimSize(1);
  for (int i = 0; i < numRows; ++i)
    for (int j = 0; j < numCols; ++j) {
      out << dt.at(i, j);
      if (j + 1 < numCols)
        out << ",";
      else
        out << endl;
    }
}

void TextIoUtils::writeMatrixToCsv(const DoubleTensor& dt, const string& path)
{
  always_assert(dt.order() == 2);
  ofstream out = FileUtils::openOfstream(path);
  writeMatrixToCsv(dt, out);
}

shared_ptr<istream> TextIoUtils::getCsvMatrixStream(const DoubleTensor& dt)
{
  auto res = make_shared<stringstream>();
  writeMatrixToCsv(dt, *res);
  res->seekg(0);
  return res;
}

} // namespace ulvarix
