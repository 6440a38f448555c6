#include "ai/statistic/AnalysisMetadata.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "ai/statistic/AnalysisDataPlain.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<AnalysisMetadata>("AnalysisMetadata");

// Written before the list of counted chunks, which metadata saved by earlier versions lacks.
const uint64_t COUNTED_CHUNKS_TAG = 0x736b6e7568434c55ull;
const uint64_t MAX_CHUNKS = 1000000;
// Written before the count of chunks the metadata merged, which metadata saved by earlier versions lacks.
const uint64_t NUM_CHUNKS_TAG = 0x736b6e7568434e55ull;

// The shortest decimal form that reads back as the same double.
string shortestDouble(double v)
{
  char buf[32];
  const auto res = to_chars(buf, buf + sizeof(buf), v);
  return string(buf, res.ptr);
}

} // namespace

double physicalMemoryBytes()
{
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && pageSize > 0 ? static_cast<double>(pages) * pageSize : 0;
}

double topCiphertextBytes(const HeContext& he)
{
  return 2.0 * 2 * he.slotCount() * 8 * (he.getTopChainIndex() + 1);
}

void validateEstimatedMemory(double bytes, const string& what, const string& advice)
{
  const double physical = physicalMemoryBytes();
  if (physical > 0 && bytes > physical)
    throw invalid_argument(what + " an estimated " + to_string(static_cast<int64_t>(bytes / 1e6)) +
                           " MB, more than this machine's " + to_string(static_cast<int64_t>(physical / 1e6)) +
                           " MB of memory; " + advice + ".");
}

uint64_t chunkFingerprint(const CTileTensor& data)
{
  // The saved form whole, as saved metadata holds fingerprints of it (a seekable stream: its checked sections
  // patch their lengths in place). Out of memory raises std::bad_alloc itself rather than leave a stream that
  // failed to write.
  ostringstream out;
  out.exceptions(ios::badbit);
  data.save(out);
  const string bytes = out.str();
  uint64_t h = 0xcbf29ce484222325ull; // FNV-1a
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

void AnalysisMetadata::setCountedChunk(const CTileTensor& data)
{
  chunks.assign(1, CountedChunk{chunkFingerprint(data), numSamples});
}

AnalysisMetadata::AnalysisMetadata(const HeContext& he) : he(he) {}

int32_t AnalysisMetadata::getContextId() const { return he.getContextId(); }

AnalysisMetadata& AnalysisMetadata::operator=(const AnalysisMetadata& other)
{
  if (this == &other)
    return *this;
  verifySameContextId(other);
  numSamples = other.numSamples;
  numChunks = other.numChunks;
  chunks = other.chunks;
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

void AnalysisMetadata::validateMemory(const HeContext& he, const AnalysisDataPlain& data, int64_t tiles)
{
  // Every column takes four ciphertexts of metadata (its sum, range and scale) and a tile per slot count of records,
  // twice while the chunk's saved form is fingerprinted: a table of one record and many columns would otherwise
  // allocate without bound (20,000 columns took 16 GB).
  const int64_t columns = data.getData().getDimSize(1);
  const int64_t perColumn = 4 + 2 * tiles;
  const double bytes = topCiphertextBytes(he) * static_cast<double>(columns) * perColumn;
  const int64_t most = static_cast<int64_t>(physicalMemoryBytes() / (topCiphertextBytes(he) * perColumn));
  validateEstimatedMemory(bytes,
                          "Encrypting a table of " + to_string(columns) + " columns and " +
                              to_string(data.getData().getDimSize(0)) + " records (" + to_string(perColumn) +
                              " ciphertexts per column at " + to_string(he.slotCount()) + " slots) takes",
                          "encrypt at most " + to_string(most) + " columns at once");
}

void AnalysisMetadata::validateValues(const HeContext& he, const AnalysisDataPlain& data)
{
  const int intBits = he.getHeConfigRequirement().integerPartPrecision;
  if (intBits < 0)
    return;
  const double bound = ldexp(1.0, intBits);
  const DoubleTensor& values = data.getData();
  const vector<string>& names = data.getColumnNames();
  for (int c = 0; c < values.getDimSize(1); ++c) {
    // The column's largest magnitude (or its first value that is not a number), so that the integer bits named
    // hold the whole column.
    int worst = -1;
    for (int r = 0; r < values.getDimSize(0) && !(worst >= 0 && isnan(values.at(worst, c))); ++r)
      if (isnan(values.at(r, c)) || (!(fabs(values.at(r, c)) < bound) &&
                                     (worst < 0 || fabs(values.at(r, c)) > fabs(values.at(worst, c)))))
        worst = r;
    if (worst < 0)
      continue;
    const double v = values.at(worst, c);
    string msg = "Column " + (c < static_cast<int>(names.size()) ? names[c] : "COL_" + to_string(c)) +
                 " holds the value " + shortestDouble(v) + " (record " + to_string(worst) +
                 "), while the statistics take values of magnitude below 2^" + to_string(intBits) + " = " +
                 shortestDouble(bound) + " on this context of " + to_string(intBits) + " integer bits";
    if (!isfinite(v))
      throw invalid_argument(msg + ": every value must be a finite number.");
    int needed = static_cast<int>(floor(log2(fabs(v)))) + 1;
    if (!(ldexp(1.0, needed) > fabs(v)))
      ++needed;
    throw invalid_argument(msg + ": their sums of powers of larger values would overflow and decrypt to wrong "
                                 "results. Encrypt the table on a context of at least " +
                           to_string(needed) + " integer bits, or rescale the column.");
  }
}

void AnalysisMetadata::init(const AnalysisDataPlain& data)
{
  validateValues(he, data);
  validateMemory(he, data, 0);
  // The columns are built aside: one refused (its values cannot be encrypted) leaves the metadata as it was.
  vector<ColMetadata> columns;
  for (int i = 0; i < data.getData().getDimSize(1); ++i)
    columns.emplace_back(he, data, i);
  numSamples = data.getData().getDimSize(0);
  chunks.clear();
  columnNames = data.getColumnNames();
  colMetadata = std::move(columns);
}

void AnalysisMetadata::add(const AnalysisMetadata& other)
{
  verifySameContextId(other);
  if (columnNames.empty()) {
    if (this != &other)
      *this = other;
    return;
  }
  if (this == &other)
    throw invalid_argument("An AnalysisMetadata cannot be added to itself: its records would be counted twice.");
  verifySameColumnNames(other);
  for (const CountedChunk& o : other.chunks)
    for (const CountedChunk& c : chunks)
      if (o.fingerprint == c.fingerprint)
        throw invalid_argument("The given AnalysisMetadata counts a chunk of " + to_string(o.rows) +
                               " records that this AnalysisMetadata already counts: the metadata of a chunk may be "
                               "added once only.");
  for (size_t i = 0; i < colMetadata.size(); ++i)
    colMetadata[i].add(other.colMetadata[i]);
  numSamples += other.numSamples;
  numChunks += other.numChunks;
  chunks.insert(chunks.end(), other.chunks.begin(), other.chunks.end());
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
  BinIoUtils::writeUint64(out, COUNTED_CHUNKS_TAG);
  BinIoUtils::writeSizeT(out, chunks.size());
  for (const CountedChunk& c : chunks) {
    BinIoUtils::writeUint64(out, c.fingerprint);
    BinIoUtils::writeInt32(out, c.rows);
  }
  BinIoUtils::writeUint64(out, NUM_CHUNKS_TAG);
  BinIoUtils::writeInt32(out, numChunks);
}

namespace {

// The counted chunks, when the saved form has them: metadata saved by earlier versions ends with numSamples.
vector<CountedChunk> readCountedChunks(istream& in)
{
  if (!BinIoUtils::readOptionalTag(in, COUNTED_CHUNKS_TAG))
    return {};
  vector<CountedChunk> res(BinIoUtils::readSizeTChecked(in, MAX_CHUNKS));
  for (CountedChunk& c : res) {
    c.fingerprint = BinIoUtils::readUint64(in);
    c.rows = BinIoUtils::readInt32(in);
  }
  return res;
}

// The count of merged chunks, when the saved form has it; 0 where it does not.
int32_t readNumChunks(istream& in)
{
  if (!BinIoUtils::readOptionalTag(in, NUM_CHUNKS_TAG))
    return 0;
  const int32_t count = BinIoUtils::readInt32(in);
  if (count < 1 || count > static_cast<int32_t>(MAX_CHUNKS))
    throw runtime_error("AnalysisMetadata load failed: it merged " + to_string(count) +
                        " chunks, while metadata merges from 1 to " + to_string(MAX_CHUNKS));
  return count;
}

} // namespace

void AnalysisMetadata::loadImpl(istream& in)
{
  vector<string> names = BinIoUtils::readStringVector(in, 100000, MAX_COLUMN_NAME_LENGTH + 1);
  // Results are keyed by column name: a file naming a column twice would leave one out of every result.
  {
    vector<string> sorted = names;
    sort(sorted.begin(), sorted.end());
    auto dup = adjacent_find(sorted.begin(), sorted.end());
    if (dup != sorted.end())
      throw runtime_error("AnalysisMetadata load failed: the data names column " + *dup +
                             " twice, while every column needs its own name.");
  }
  vector<ColMetadata> cols;
  cols.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    cols.push_back(ColMetadata::load(he, in));
  int32_t samples = BinIoUtils::readDimInt(in);
  vector<CountedChunk> counted = readCountedChunks(in);
  const int32_t merged = readNumChunks(in);
  requireContentReadWhole(in);
  columnNames = std::move(names);
  colMetadata.clear();
  for (const ColMetadata& c : cols) {
    colMetadata.emplace_back(he);
    colMetadata.back() = c;
  }
  numSamples = samples;
  chunks = std::move(counted);
  // Earlier versions did not save the chunk count; where the counted chunks are, it is at least theirs.
  if (merged > 0)
    numChunks = merged;
  else if (!chunks.empty())
    numChunks = static_cast<int32_t>(chunks.size());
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
