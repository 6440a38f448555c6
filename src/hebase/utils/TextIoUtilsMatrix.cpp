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

// Only the header record is optional here; both entry points share the stream reader, and a count
// of 0 marks the start of the file.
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
  vector<string> cells;
  // The header goes through the record reader, not a plain line read, so a quoted line break in a
  // title cannot leave half a header to be parsed as numbers.
  if (header)
    readCsvRecord(in, cells, line);
  vector<vector<double>> rows;
  // Every row is read: rows after a blank line, as some writers leave between blocks, are not dropped unseen.
  for (size_t start = line + 1; readCsvRecord(in, cells, line); start = line + 1) {
    if (cells.empty())
      continue;
    // "1,2," arrives as three cells and keeps two. A lone empty cell stays, so parseCsvNumber
    // refuses it.
    if (cells.size() > 1 && cells.back().empty())
      cells.pop_back();
    if (!rows.empty() && rows.front().size() != cells.size())
      throw runtime_error("Illegal CSV file: all rows must have the same number of columns; line " + to_string(start) +
                          " has " + to_string(cells.size()) + ", the rows before it " +
                          to_string(rows.front().size()));
    vector<double> row;
    for (size_t c = 0; c < cells.size(); ++c)
      row.push_back(parseCsvNumber(cells[c], start, to_string(c + 1)));
    rows.push_back(row);
  }
  // A header alone, or nothing but blank lines, also ends here; the check must precede
  // rows.front() below.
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
      // A fresh stream writes six significant digits, so 0.123456789 becomes 0.123457.
      out << dt.at(i, j);
      if (j + 1 < numCols)
        out << ",";
      else
        out << endl;
    }
}

void TextIoUtils::writeMatrixToCsv(const DoubleTensor& dt, const string& path)
{
  // Checked before the file is opened, so a tensor of another order fails without touching the
  // path.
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
