#include "ai/statistic/AnalysisDataPlain.h"

#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/FileUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextIoUtils.h"

using namespace std;

namespace ulvarix {

AnalysisDataPlain::AnalysisDataPlain(const string& csvPath, bool withHeader)
{
  ifstream in = FileUtils::openIfstream(csvPath, 0, ios::badbit);
  initFromCsv(in, withHeader);
  in.close();
}

AnalysisDataPlain::AnalysisDataPlain(istream& in, bool withHeader) { initFromCsv(in, withHeader); }

void AnalysisDataPlain::initFromCsv(istream& in, bool withHeader)
{
  columnNames.clear();
  TextIoUtils::skipByteOrderMark(in);
  // The header is the first record that is not blank.
  size_t linesRead = 0;
  if (withHeader)
    while (TextIoUtils::readCsvRecord(in, columnNames, linesRead) && columnNames.empty())
      ;
  DoubleTensor read = TextIoUtils::readMatrixFromCsvStream(in, false, linesRead);
  // Pairing names with columns needs one name per column; a mismatched header would misname results.
  if (withHeader && static_cast<int>(columnNames.size()) != read.getDimSize(1))
    throw runtime_error("The CSV header has " + to_string(columnNames.size()) + " column names, while its rows have " +
                           to_string(read.getDimSize(1)) + " values.");
  // A longer name would be saved in a form no load takes.
  for (size_t i = 0; i < columnNames.size(); ++i)
    if (columnNames[i].size() > static_cast<size_t>(MAX_COLUMN_NAME_LENGTH))
      throw invalid_argument("The CSV header's column " + to_string(i) + " has a name of " +
                             to_string(columnNames[i].size()) + " characters, above the " +
                             to_string(MAX_COLUMN_NAME_LENGTH) + " a saved analysis keeps.");
  // Results are keyed by column name: two columns of one name would leave one of them out of every result.
  for (size_t i = 0; i < columnNames.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (columnNames[i] == columnNames[j])
        throw invalid_argument("The CSV header names column " + columnNames[i] + " twice (columns " + to_string(j) +
                               " and " + to_string(i) + "): every column needs its own name.");
  data = read;
  if (!withHeader)
    for (int i = 0; i < data.getDimSize(1); ++i)
      columnNames.push_back("COL_" + to_string(i));
}

int AnalysisDataPlain::getColumnIndex(const string& name) const
{
  for (size_t i = 0; i < columnNames.size(); ++i)
    if (columnNames[i] == name)
      return static_cast<int>(i);
  throw invalid_argument("This AnalysisDataPlain object doesn't contain column " + name);
}

void AnalysisDataPlain::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisDataPlain", title) << endl;
  out << "column names:" << endl;
  printVectorAll<string>(out, columnNames, false) << endl;
  data.debugPrint("data", verbosity, out);
}

} // namespace ulvarix
