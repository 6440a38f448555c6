/*
 * Ties the encrypted chunks a statistic takes to the metadata that counts them. setMetadata comes
 * first and succeeds once; validateData then compares a chunk's layout, chain index and
 * fingerprint with the kept metadata, and recordAddedChunk enters it in addedChunks, addedRows and
 * addedUnlistedRows. validateComplete reads the same records to decide whether a result may be
 * given. The level helpers turn a compute depth into the chain index asked of the input, which is
 * the bootstrapping minimum where the context can refresh it. The settings helpers refuse unknown
 * keys and values that are not numbers.
 */
#include "ai/statistic/Statistic.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"

using namespace std;

namespace ulvarix {

namespace {

string joinQuoted(const vector<string>& names)
{
  string res;
  // An empty res marks the first name, which takes no separator: the names a and b come out as
  // "a", "b" with their quotes.
  for (const string& n : names)
    res += (res.empty() ? "\"" : ", \"") + n + "\"";
  return res;
}

} // namespace

Statistic::Statistic(const HeContext& he) : metadata(he), he(he) {}

void Statistic::init(const nlohmann::json& config) { validateSettingKeys(config, {}); }

double Statistic::readNumberSetting(const nlohmann::json& value, const string& what)
{
  // 302 is the id nlohmann gives its own wrong-type errors, so a caller handles this one like a
  // failed conversion inside the library.
  if (!value.is_number())
    throw nlohmann::json::type_error::create(302, what + " must be a number, while " + value.type_name() + " " +
                                                      settingText(value) + " is given.",
                                             nullptr);
  return value.get<double>();
}

string Statistic::settingText(const nlohmann::json& value)
{
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d))
      return "nan";
    if (std::isinf(d))
      return d > 0 ? "inf" : "-inf";
  }
  return value.dump();
}

void Statistic::validateSettingKeys(const nlohmann::json& config, const vector<string>& known) const
{
  const string knownText = known.empty() ? "it takes none" : "it takes " + joinQuoted(known);
  // Null is tested before is_object, which is false for null and would refuse a statistic run on
  // its defaults.
  if (config.is_null())
    return;
  if (!config.is_object())
    throw nlohmann::json::type_error::create(302, "The settings of " + getStatisticType() +
                                                      " must be a dict (or None), while " + config.type_name() +
                                                      " " + config.dump() + " is given; " + knownText + ".",
                                             nullptr);
  // The unknown keys are gathered before anything is thrown, so that one message names them all.
  vector<string> unknown;
  for (const auto& item : config.items())
    if (find(known.begin(), known.end(), item.key()) == known.end())
      unknown.push_back(item.key());
  if (!unknown.empty())
    throw invalid_argument("The settings of " + getStatisticType() + " hold " +
                           (unknown.size() == 1 ? "a key it does not know: " : "keys it does not know: ") +
                           joinQuoted(unknown) + "; " + knownText + ".");
}

void Statistic::setMetadata(const AnalysisMetadata& m)
{
  // Empty column names stand for "not set yet", here as in validateData and validateComplete;
  // there is no separate flag.
  if (!metadata.getColumnNames().empty())
    throw runtime_error("Statistic::setMetadata() may only be called once.");
  // The check comes before the assignment: metadata that is refused leaves the statistic unset,
  // and setMetadata can be called again.
  validateMetadata(m);
  metadata = m;
}

// Both conditions matter: a context whose bootstrap lands at chain index 4 cannot serve a
// computeDepth of 5, so its input must arrive with the levels already left.
bool Statistic::bootstrapsBelow(int computeDepth) const
{
  return he.getBootstrappable() && he.getChainIndexAfterBootstrapping() >= computeDepth;
}

int Statistic::dataDepthFor(int computeDepth) const
{
  return bootstrapsBelow(computeDepth) ? he.getMinChainIndexForBootstrapping() : computeDepth;
}

const CTileTensor& Statistic::chunkForCompute(const CTileTensor& given, int computeDepth, CTileTensor& raised) const
{
  // The result refers to given or to raised, so both must outlive its use. raised is written only
  // when a bootstrap is needed, and given itself stays as it was.
  if (!bootstrapsBelow(computeDepth) || given.getChainIndex() >= computeDepth)
    return given;
  raised = given;
  raised.bootstrap();
  return raised;
}

int Statistic::levelsToHold(int log2Magnitude) const
{
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  const int intBits = req.integerPartPrecision;
  const int fracBits = req.fractionalPartPrecision;
  // Besides covering a context that states no precision, this keeps fracBits from being a zero
  // divisor in the last line.
  if (intBits < 0 || fracBits <= 0)
    return 0;
  // What chain index 0 holds, as the context states it; 2^(I - 2) where it states none.
  int lowest = intBits - 2;
  if (he.getTraits().getSupportsValuesLimitation() && !he.getTraits().getIsMockup()) {
    // One is added before the logarithm so that a limit of the form 2^k - 1 counts as k bits: 255
    // gives 8, where log2(255) alone would round down to 7. A limit below 1 leaves the estimate
    // from the integer bits.
    const double held = he.getMaxAllowedValue(0);
    if (held >= 1)
      lowest = static_cast<int>(floor(log2(held + 1)));
  }
  const int missing = log2Magnitude - lowest;
  // Rounds up to whole levels. With lowest = 8 and 30 fractional bits, a magnitude of 2^45 misses
  // 37 bits, and (37 + 29) / 30 gives 2 levels; 2^38 misses exactly 30 and needs 1.
  return missing <= 0 ? 0 : (missing + fracBits - 1) / fracBits;
}

void Statistic::validateMetadataLevels(const AnalysisMetadata& m) const
{
  const int depth = getMetadataDepth(m);
  // Metadata without columns passes, as does any metadata when the statistic reports depth 0. A
  // chain index equal to the depth is enough.
  if (m.getColumnNames().empty() || depth == 0 || m.getChainIndex() >= depth)
    return;
  throw invalid_argument(getStatisticType() + " needs a multiplication depth of " + to_string(depth) +
                         " on the metadata's encrypted values, which are at chain index " +
                         to_string(m.getChainIndex()) + "; encrypt the data on a context of depth " +
                         to_string(depth) + " or more." + getDepthReason());
}

void Statistic::validateDataLevels(const CTileTensor& data) const
{
  const int depth = getDataDepth(data);
  if (depth == 0 || data.getChainIndex() >= depth)
    return;
  throw invalid_argument(getStatisticType() + " needs a multiplication depth of " + to_string(depth) +
                         " on the data, which is at chain index " + to_string(data.getChainIndex()) +
                         "; encrypt it at chain index " + to_string(depth) + " or above." + getDepthReason());
}

// The second pair of parentheses runs the returned step at once. If prepareData throws, there is
// no step to run, so no counter moves.
void Statistic::addData(const CTileTensor& data) { prepareData(data)(); }

void Statistic::validateData(const CTileTensor& data) const
{
  // The order of calls is checked first because every later check reads the metadata.
  if (metadata.getColumnNames().empty())
    throw runtime_error("Statistic::setMetadata() must be called before Statistic::addData().");
  const int64_t counted = metadata.getNumSamples();
  if (counted < getMinRecords())
    throw runtime_error("The statistics need at least " + to_string(getMinRecords()) +
                        " records, while the metadata counts " + to_string(counted) + ".");
  TTShape shape = data.getShape();
  if (shape.getNumDims() != 2)
    shape.reportError("Can't add data to statistic: 2D data is expected", -1);
  // A tile size of 1 here means that a tile holds values of one column only, so summing a tile's
  // slots never mixes columns.
  if (shape.getDim(1).getTileSize() != 1)
    shape.reportError("Can't add data to statistic: the tile size of the second dimension is expcted to be 1", 1);
  const int columns = static_cast<int>(metadata.getColumnNames().size());
  if (shape.getDim(1).getOriginalSize() != columns)
    throw invalid_argument("Can't add data to statistic: the chunk has " +
                           to_string(shape.getDim(1).getOriginalSize()) + " columns, while the metadata has " +
                           to_string(columns) + ".");
  validateDataLevels(data);
  const int64_t rows = shape.getDim(0).getOriginalSize();
  // The search for a duplicate precedes the row counts, so a chunk given twice is reported as such
  // and not as too many records.
  const uint64_t fingerprint = chunkFingerprint(data);
  for (uint64_t added : addedChunks)
    if (added == fingerprint)
      throw invalid_argument("Can't add data to statistic: this chunk of " + to_string(rows) +
                             " records was added already; every chunk is added once.");
  // Only a chunk missing from the metadata's list draws on the unlisted records. If the metadata
  // counts 100 records and its listed chunks hold 60, 40 are unlisted; after 30 of those were
  // added, an unlisted chunk of 20 is refused, since 50 exceeds 40.
  if (!isListedChunk(fingerprint)) {
    const int64_t unlisted = unlistedRows();
    if (addedUnlistedRows + rows > unlisted)
      throw invalid_argument(
          "Can't add data to statistic: the metadata does not count this chunk of " + to_string(rows) +
          " records" +
          (unlisted > 0 ? " (of the " + to_string(unlisted) + " records it counts without knowing their chunks, " +
                              to_string(addedUnlistedRows) + " were added)"
                        : "") +
          "; set the metadata merged from the metadata of every chunk that is added.");
  }
  // This limit covers listed chunks too, which skip the one above. It keeps addedRows from passing
  // the total that validateComplete later requires exactly.
  if (addedRows + rows > metadata.getNumSamples())
    throw invalid_argument("Can't add data to statistic: the metadata counts " +
                           to_string(metadata.getNumSamples()) + " records, " + to_string(addedRows) +
                           " of which were added, and this chunk has " + to_string(rows) +
                           " more; a chunk is added once, and only a chunk the metadata counts.");
}

bool Statistic::isListedChunk(uint64_t fingerprint) const
{
  for (const CountedChunk& c : metadata.getCountedChunks())
    if (c.fingerprint == fingerprint)
      return true;
  return false;
}

int64_t Statistic::unlistedRows() const
{
  int64_t listed = 0;
  for (const CountedChunk& c : metadata.getCountedChunks())
    listed += c.rows;
  // Clamped at 0, so that listed chunks adding up to more than the total leave no room for
  // unlisted ones instead of a negative count.
  return max<int64_t>(0, metadata.getNumSamples() - listed);
}

// The allocation that may throw happens here, while nothing has changed yet. The room is for one
// chunk beyond those already recorded, so a prepared step should run before the next chunk is
// prepared for the same statistic.
void Statistic::reserveAddedChunk() { addedChunks.reserve(addedChunks.size() + 1); }

void Statistic::recordAddedChunk(uint64_t fingerprint, int64_t rows) noexcept
{
  if (!isListedChunk(fingerprint))
    addedUnlistedRows += rows;
  // Within the reserved capacity push_back does not reallocate. Without that room a failed
  // allocation would leave a noexcept function and end the program.
  addedChunks.push_back(fingerprint);
  addedRows += rows;
}

void Statistic::validateComplete() const
{
  if (metadata.getColumnNames().empty())
    throw runtime_error("Statistic::setMetadata() and Statistic::addData() must be called before "
                        "Statistic::compute().");
  // Inequality is enough to refuse: the sums would cover other records than the count they are
  // divided by.
  if (addedRows != metadata.getNumSamples())
    throw runtime_error("Can't compute the statistic: the metadata counts " + to_string(metadata.getNumSamples()) +
                        " records, of which " + to_string(addedRows) +
                        " were added; add every chunk whose metadata was merged.");
  // A matching total does not show which chunks made it up, so each listed fingerprint is looked
  // up as well.
  for (const CountedChunk& c : metadata.getCountedChunks())
    if (find(addedChunks.begin(), addedChunks.end(), c.fingerprint) == addedChunks.end())
      throw runtime_error("Can't compute the statistic: a chunk of " + to_string(c.rows) +
                          " records that the metadata counts was not added; add every chunk whose metadata was "
                          "merged.");
}

} // namespace ulvarix
