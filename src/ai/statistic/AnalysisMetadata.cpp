#include "ai/statistic/AnalysisMetadata.h"

#include <algorithm>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "ai/statistic/AnalysisDataPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<AnalysisMetadata>("AnalysisMetadata");

} // namespace

AnalysisMetadata::AnalysisMetadata(const HeContext& he) : he(he) {}

int32_t AnalysisMetadata::getContextId() const { return he.getContextId(); }

AnalysisMetadata& AnalysisMetadata::operator=(const AnalysisMetadata& other)
{
  if (this == &other)
    return *this;
  verifySameContextId(other);
  numSamples = other.numSamples;
  numChunks = other.numChunks;
  columnNames = other.columnNames;
  // ColMetadata keeps its context by reference, so the vector is rebuilt instead of assigned.
  colMetadata.clear();
  for (const ColMetadata& c : other.colMetadata) {
    colMetadata.emplace_back(he);
    colMetadata.back() = c;
  }
  return *this;
}

int AnalysisMetadata::getChainIndex() const
{
  int res = numeric_limits<int>::max();
  for (int i = 0; i < static_cast<int>(colMetadata.size()); ++i)
    res = min({res, getSum(i).getChainIndex(), getHistogramLimit(i, 0).getChainIndex(),
               getHistogramLimit(i, 1).getChainIndex(), getScaleForHistogram(i).getChainIndex()});
  return res;
}

void AnalysisMetadata::init(const AnalysisDataPlain& data)
{
  numSamples = data.getData().getDimSize(0);
  columnNames = data.getColumnNames();
  colMetadata.clear();
  for (int i = 0; i < data.getData().getDimSize(1); ++i)
    colMetadata.emplace_back(he, data, i);
}

void AnalysisMetadata::add(const AnalysisMetadata& other)
{
  verifySameContextId(other);
  if (columnNames.empty()) {
    if (this != &other)
      *this = other;
    return;
  }
  verifySameColumnNames(other);
  for (size_t i = 0; i < colMetadata.size(); ++i)
    colMetadata[i].add(other.colMetadata[i]);
  numSamples += other.numSamples;
  numChunks += other.numChunks;
}

void AnalysisMetadata::verifySameContextId(const AnalysisMetadata& other) const
{
  if (he.getContextId() != other.getContextId())
    throw invalid_argument("The context ID of the given other AnalysisMetadata (" + to_string(other.getContextId()) +
                           ") is different than the context ID of this (" + to_string(he.getContextId()) + ").");
}

void AnalysisMetadata::verifySameColumnNames(const AnalysisMetadata& other) const
{
  const string prefix = "The given AnalysisMetadata has different columns than this AnalysisMetadata. ";
  if (columnNames.size() != other.columnNames.size())
    throw invalid_argument(prefix + "This AnalysisMetadata has " + to_string(columnNames.size()) +
                           " columns, while the given AnalysisMetadata has " + to_string(other.columnNames.size()) +
                           ".");
  for (size_t i = 0; i < columnNames.size(); ++i)
    if (columnNames[i] != other.columnNames[i])
      throw invalid_argument(prefix + "Column at index " + to_string(i) + " of this AnalysisMetadata is " +
                             columnNames[i] + ", while column at index " + to_string(i) +
                             " of the given AnalysisMetadata is " + other.columnNames[i] + ".");
}

void AnalysisMetadata::saveImpl(ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  for (const ColMetadata& c : colMetadata)
    c.save(out);
  BinIoUtils::writeDimInt(out, numSamples);
}

void AnalysisMetadata::loadImpl(istream& in)
{
  vector<string> names = BinIoUtils::readStringVector(in, 100000, 1024);
  vector<ColMetadata> cols;
  cols.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    cols.push_back(ColMetadata::load(he, in));
  int32_t samples = BinIoUtils::readDimInt(in);
  requireContentReadWhole(in);
  columnNames = std::move(names);
  colMetadata.clear();
  for (const ColMetadata& c : cols) {
    colMetadata.emplace_back(he);
    colMetadata.back() = c;
  }
  numSamples = samples;
}

void AnalysisMetadata::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisMetadata", title) << endl;
  out << "column names:" << endl;
  printVectorAll<string>(out, columnNames, false) << endl;
  for (size_t i = 0; i < colMetadata.size(); ++i) {
    colMetadata[i].debugPrint(columnNames[i], verbosity, out);
    out << endl;
  }
}

} // namespace ulvarix
