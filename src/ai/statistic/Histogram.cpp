#include "ai/statistic/Histogram.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <unistd.h>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ai/statistic/ColMetadata.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"

using namespace std;

namespace ulvarix {

namespace {

void readBounds(map<string, double>& bounds, const nlohmann::json& config, const string& key)
{
  bounds.clear();
  if (!config.is_object() || !config.contains(key))
    return;
  const nlohmann::json& given = config.at(key);
  // A list would read as columns "0", "1", ...
  if (!given.is_object())
    throw nlohmann::json::type_error::create(302, "Histogram initialization failed: \"" + key + "\" must be a dict "
                                             "from column name to bound, while " + given.dump() + " is given.",
                                             nullptr);
  for (const auto& item : given.items())
    bounds[item.key()] = Statistic::readNumberSetting(item.value(), "Histogram initialization failed: \"" + key +
                                                                        "\" of column \"" + item.key() + "\"");
}

// Chunks of different lengths leave counts whose records dimension differs in original size (a full tile
// against a partial one); the unused slots are zero, so the tiles are added one by one under the larger shape.
void addCounts(CTileTensor& acc, const CTileTensor& part)
{
  if (acc.getShape().getNumDims() == 0) {
    acc = part;
    return;
  }
  bool accLarger = acc.getShape().getDim(0).getOriginalSize() >= part.getShape().getDim(0).getOriginalSize();
  CTileTensor sum = accLarger ? acc : part;
  const CTileTensor& other = accLarger ? part : acc;
  for (int i = 0; i < sum.getShape().getNumUsedTiles(); ++i)
    sum.getTileByFlatIndexImpl(i).add(other.getTileByFlatIndex(i));
  acc = sum;
}

// The shortest decimal form that reads back as the same double.
string shortestDouble(double v)
{
  char buf[32];
  const auto res = to_chars(buf, buf + sizeof(buf), v);
  return string(buf, res.ptr);
}

// An integer setting read whole: a number beyond the int range (or with a fraction) would otherwise wrap or be cut
// into another value silently, and the settings would run as something other than what was asked.
int readIntSetting(const nlohmann::json& config, const string& key, int current)
{
  if (!config.is_object() || !config.contains(key))
    return current;
  const nlohmann::json& v = config.at(key);
  Statistic::readNumberSetting(v, "Histogram initialization failed: \"" + key + "\"");
  bool ok = false;
  int64_t res = 0;
  if (v.is_number_unsigned()) {
    ok = v.get<uint64_t>() <= static_cast<uint64_t>(numeric_limits<int>::max());
    res = ok ? static_cast<int64_t>(v.get<uint64_t>()) : 0;
  } else if (v.is_number_integer()) {
    res = v.get<int64_t>();
    ok = res >= numeric_limits<int>::min() && res <= numeric_limits<int>::max();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    ok = isfinite(d) && d == floor(d) && d >= numeric_limits<int>::min() && d <= numeric_limits<int>::max();
    res = ok ? static_cast<int64_t>(d) : 0;
  }
  if (!ok)
    throw invalid_argument("Histogram initialization failed: \"" + key + "\" must be an integer from " +
                           to_string(numeric_limits<int>::min()) + " to " + to_string(numeric_limits<int>::max()) +
                           ", while " + Statistic::settingText(v) + " is given.");
  return static_cast<int>(res);
}

string joinNames(const vector<string>& names)
{
  string res;
  for (const string& n : names)
    res += (res.empty() ? "" : ", ") + n;
  return res;
}

// The step signInPlace gives with binaryRes for an input x: the sign approximation mapped from [-1, 1] to [0, 1].
double clearStep(double x, int gRep, int fRep) { return (FunctionEvaluator::signInClear(x, gRep, fRep) + 1) / 2; }

} // namespace

double Histogram::getExactDistance(int bins) { return min(0.1, 0.25 / bins); }

double Histogram::getCountError(int gRep, int fRep, int bins, bool onMetadataRange)
{
  const double w = 1.0 / bins;
  const double d = getExactDistance(bins);
  const int points = 512;
  double worst = 0;
  // Caller bounds scale the differences by 1 / (1.05 (upper - lower)), the metadata's range by 1 / (upper - lower).
  for (double s : {1.05, 1.0}) {
    if (s == 1.0 && !onMetadataRange)
      continue;
    double largest = 0;  // the largest step over every difference a record within the range gives
    double outside = 0;  // the largest step a record gives a bin two or more bins away
    for (int i = 0; i <= 4 * points; ++i) {
      const double x = (-1 + 2.0 * i / (4 * points)) / s;
      const double step = fabs(clearStep(x, gRep, fRep));
      largest = max(largest, step);
      if (x <= -(w + d) / s)
        outside = max(outside, step);
    }
    for (int i = 0; i <= points; ++i) {
      // A record t of the range above its bin's lower edge: in its bin, and in the next one (the one below mirrors
      // it, the step of -x being 1 minus that of x).
      const double t = d + (w - 2 * d) * i / points;
      worst = max(worst, fabs(1 - clearStep(t / s, gRep, fRep) * clearStep((w - t) / s, gRep, fRep)));
      if (bins > 1)
        worst = max(worst, fabs(clearStep((t - w) / s, gRep, fRep) * clearStep((2 * w - t) / s, gRep, fRep)));
    }
    if (bins > 2)
      worst = max(worst, outside * largest);
  }
  return worst;
}

int64_t Histogram::getMaxRecordsPerSlot(int gRep, int fRep, int bins, bool onMetadataRange)
{
  const double err = getCountError(gRep, fRep, bins, onMetadataRange);
  const double most = numeric_limits<int32_t>::max();
  return err * most <= COUNT_ERROR_BUDGET ? static_cast<int64_t>(most)
                                          : static_cast<int64_t>(floor(COUNT_ERROR_BUDGET / err));
}

string Histogram::getRepetitionsNeeded(int bins, int64_t recordsPerSlot, bool onMetadataRange)
{
  for (int total = MIN_SIGN_REPETITIONS; total <= 16; ++total)
    for (int f = 1; f < total; ++f)
      if (getMaxRecordsPerSlot(total - f, f, bins, onMetadataRange) >= recordsPerSlot)
        return "grep " + to_string(total - f) + " and frep " + to_string(f);
  return "";
}

double Histogram::getPhysicalMemoryBytes() { return physicalMemoryBytes(); }

double Histogram::getEstimatedBytes(int64_t tiles) const
{
  // A ciphertext holds two polynomials of 2 S coefficients, 8 bytes in each prime of the chain. Measured on
  // SEAL_CKKS at 512 slots and depth 12 to 14: 1.25 MB per bin for a chunk of one tile, six such ciphertexts,
  // and 1.26 times three per tile at 20 to 60 tiles; the differences and steps grow with the tiles, the edges
  // and counts do not.
  return topCiphertextBytes(he) * numBins * (4.0 * max<int64_t>(tiles, 1) + 3);
}

int64_t Histogram::getRecordsPerSlot(const AnalysisMetadata& m) const
{
  const int64_t slots = he.slotCount();
  int64_t listed = 0, tiles = 0;
  for (const CountedChunk& c : m.getCountedChunks()) {
    listed += c.rows;
    tiles += (c.rows + slots - 1) / slots;
  }
  const int64_t unlisted = max<int64_t>(0, m.getNumSamples() - listed);
  return tiles + (unlisted + slots - 1) / slots;
}

Histogram::Histogram(const HeContext& he) : Statistic(he), output(make_shared<HistogramOutput>(he)) {}

void Histogram::init(const nlohmann::json& config)
{
  validateSettingKeys(config, {"bins", "grep", "frep", "lower_bounds", "upper_bounds"});
  // Read into locals first: a refused request leaves the settings as they were.
  int bins = numBins, g = gRep, f = fRep;
  map<string, double> lowers, uppers;
  g = readIntSetting(config, "grep", g);
  f = readIntSetting(config, "frep", f);
  readBounds(lowers, config, "lower_bounds");
  readBounds(uppers, config, "upper_bounds");
  // A column with one bound would split the metadata's range instead, without a word.
  for (const auto* bounds : {&lowers, &uppers}) {
    const auto* other = bounds == &lowers ? &uppers : &lowers;
    vector<string> alone;
    for (const auto& item : *bounds)
      if (!other->count(item.first))
        alone.push_back(item.first);
    if (!alone.empty())
      throw invalid_argument(string("Histogram initialization failed: \"") +
                             (bounds == &lowers ? "lower_bounds" : "upper_bounds") + "\" names column" +
                             (alone.size() == 1 ? " " : "s ") + joinNames(alone) + ", which \"" +
                             (bounds == &lowers ? "upper_bounds" : "lower_bounds") +
                             "\" does not: give each column both bounds, or neither (its bins then split the "
                             "metadata's range).");
  }
  bins = readIntSetting(config, "bins", bins);
  // Zero bins would divide the range by zero; negative repetitions have no meaning.
  if (bins < 1)
    throw invalid_argument("Histogram initialization failed: \"bins\" must be positive, while " + to_string(bins) +
                           " is given.");
  // Every bin costs its own comparisons and a slot of the output: a number from a request must not size them
  // without bound.
  if (bins > MAX_BINS)
    throw invalid_argument("Histogram initialization failed: \"bins\" must be at most " + to_string(MAX_BINS) +
                           ", while " + to_string(bins) + " is given.");
  if (g < 0 || f < 0)
    throw invalid_argument("Histogram initialization failed: \"grep\" and \"frep\" must not be negative.");
  // Each repetition takes three levels, and the settings' check evaluates the polynomials in the clear for each:
  // a request's count must not run it for hours (2^31 - 1 did).
  if (g > MAX_SIGN_REPETITIONS || f > MAX_SIGN_REPETITIONS)
    throw invalid_argument("Histogram initialization failed: \"grep\" and \"frep\" must each be at most " +
                           to_string(MAX_SIGN_REPETITIONS) + " (three levels each), while grep " + to_string(g) +
                           " and frep " + to_string(f) + " are given.");
  // Fewer applications of the sign polynomials leave steps that count a record well inside its bin as a
  // fraction (0.875 a tenth of the range inside at grep 1 and frep 1): rounding each slot hides that while a slot
  // holds one record, and loses records once several share it (several chunks or tiles).
  if (g < 1 || f < 1 || g + f < MIN_SIGN_REPETITIONS)
    throw invalid_argument("Histogram initialization failed: \"grep\" and \"frep\" must each be at least 1 and "
                           "add up to at least " + to_string(MIN_SIGN_REPETITIONS) +
                           " for the counts to be exact (for instance grep 2 and frep 1), while grep " + to_string(g) +
                           " and frep " + to_string(f) + " are given.");
  // Every bin holds its own differences and steps for each tile of a chunk: settings that cannot fit in the
  // machine's memory would be killed part way rather than refused.
  {
    const int32_t kept = numBins;
    numBins = bins;
    const double bytes = getEstimatedBytes(1);
    numBins = kept;
    const double physical = getPhysicalMemoryBytes();
    if (physical > 0 && bytes > physical)
      throw invalid_argument("Histogram initialization failed: " + to_string(bins) + " bins take an estimated " +
                             to_string(static_cast<int64_t>(bytes / 1e6)) + " MB for each chunk of one tile at " +
                             to_string(he.slotCount()) + " slots, more than this machine's " +
                             to_string(static_cast<int64_t>(physical / 1e6)) + " MB of memory; take fewer bins.");
  }
  // Many bins bring every record near an edge, where the sign approximation gives a fraction: where even one
  // record per slot would not round to its count, the settings cannot separate the bins.
  // Without any bounds every column splits the metadata's range; with some, the others are checked by
  // setMetadata.
  const bool metadataRange = lowers.empty() || uppers.empty();
  if (getMaxRecordsPerSlot(g, f, bins, metadataRange) < 1) {
    const string needed = getRepetitionsNeeded(bins, 1, metadataRange);
    throw invalid_argument(
        "Histogram initialization failed: grep " + to_string(g) + " and frep " + to_string(f) + " cannot separate " +
        to_string(bins) + " bins: a record a quarter of a bin from its edges would be counted with an error of " +
        shortestDouble(getCountError(g, f, bins, metadataRange)) + ", where a slot's count allows " +
        shortestDouble(COUNT_ERROR_BUDGET) + ". " +
        (needed.empty() ? "No grep and frep up to 16 repetitions do; take fewer bins."
                        : "Take " + needed + " or more, or fewer bins."));
  }
  // An infinite bound, or bounds whose width overflows, would give infinite edges or a scale of 0: refused here
  // rather than when the first chunk meets them.
  for (const auto* bounds : {&lowers, &uppers})
    for (const auto& [name, bound] : *bounds)
      if (!isfinite(bound))
        throw invalid_argument("Histogram initialization failed: the " +
                               string(bounds == &lowers ? "lower" : "upper") + " bound of column " + name + " (" +
                               shortestDouble(bound) + ") must be a finite number.");
  for (const auto& [name, lower] : lowers)
    if (uppers.count(name) && !(lower < uppers.at(name)))
      throw invalid_argument("Histogram initialization failed: the lower bound of column " + name + " (" +
                             shortestDouble(lower) + ") must be below its upper bound (" +
                             shortestDouble(uppers.at(name)) +
                             ").");
  for (const auto& [name, lower] : lowers)
    if (uppers.count(name) && !isfinite(uppers.at(name) - lower))
      throw invalid_argument("Histogram initialization failed: the bounds of column " + name + " (" +
                             shortestDouble(lower) + " and " + shortestDouble(uppers.at(name)) +
                             ") are too far apart for their width to be a finite number.");
  // The scale 1 / (1.05 (upper - lower)) reaches the differences as a plain mask encoded at the context's 2^f,
  // whose error grows with the slot count S: measured about S 2^-f / 6, so that a scale below that rounds the
  // differences to 0 (every count 0). At least 2 S 2^-f keeps it within a twelfth.
  const int fracBits = he.getHeConfigRequirement().fractionalPartPrecision;
  const double widest = fracBits > 0 ? ldexp(1.0, fracBits - 1) / he.slotCount() / 1.05 : HUGE_VAL;
  for (const auto& [name, lower] : lowers)
    if (uppers.count(name) && uppers.at(name) - lower > widest)
      throw invalid_argument("Histogram initialization failed: the bounds of column " + name + " (" +
                             shortestDouble(lower) + " and " + shortestDouble(uppers.at(name)) +
                             ") are too far apart for " + to_string(fracBits) + " fractional bits at " +
                             to_string(he.slotCount()) + " slots: the scale 1 / (1.05 (upper - lower)) that brings "
                             "the values to the sign approximation would be lost in its encoding. Bounds at most " +
                             shortestDouble(widest) + " apart fit; narrow them or take more fractional bits.");
  // Bounds close together leave the records' encryption error comparable to their distance from the edges.
  const double least = histogramLeastRangeWidth(he);
  for (const auto& [name, lower] : lowers)
    if (uppers.count(name) && uppers.at(name) - lower < least)
      throw invalid_argument("Histogram initialization failed: the bounds of column " + name + " (" +
                             shortestDouble(lower) + " and " + shortestDouble(uppers.at(name)) +
                             ") are too close together for " + to_string(fracBits) + " fractional bits at " +
                             to_string(he.slotCount()) + " slots: the records' encryption error would be comparable "
                             "to their distance from the edges, and the counts wrong. Bounds at least " +
                             shortestDouble(least) + " apart (2048 x slots x 2^-fractional bits) fit; widen them or "
                             "take more fractional bits.");
  numBins = bins;
  gRep = g;
  fRep = f;
  lowerBounds = std::move(lowers);
  upperBounds = std::move(uppers);
}

void Histogram::validateData(const CTileTensor& data) const
{
  Statistic::validateData(data);
  const int64_t tiles = data.getShape().getDim(0).getExternalSize();
  const int64_t most = getMaxRecordsPerSlot(gRep, fRep, numBins, !hasBoundsForAll(metadata));
  if (output->numTiles + tiles > most)
    throw invalid_argument(recordsPerSlotRefusal(output->numTiles + tiles, most, !hasBoundsForAll(metadata)));
  validateMemory(tiles);
  validateZeroedSlots(data);
  if (metadata.getNumChunks() < 2)
    return;
  for (const string& s : metadata.getColumnNames())
    if (!hasBounds(s))
      throw runtime_error("The lower and upper bounds on column " + s +
                          " are not fully provided. Computing a histogram on more than one chunk of data requires "
                          "providing lower and upper bounds on all of the histogram columns.");
}

void Histogram::validateZeroedSlots(const CTileTensor& data) const
{
  // A column's differences from the edges fill the slots past its records, and the other columns' slots, with up to
  // the edges' magnitude plus the other columns' values. The scale zeroes them only to its rounding times that,
  // about sqrt(S) 2^-f each, and the sign approximation diverges on what is past 1: one such slot spoils every count
  // of its tile (bounds near 1e9 at 25 fractional bits and 512 slots, with the last tile not full, came back
  // refused at decryption as a record out of range).
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  if (he.getTraits().getIsMockup() || req.fractionalPartPrecision <= 0 || req.integerPartPrecision < 0)
    return;
  const vector<string>& names = metadata.getColumnNames();
  // Columns share a tile only where the chunk lays several along a tile's slots.
  const bool otherColumns = names.size() > 1 && data.getShape().getNumDims() > 1 &&
                            data.getShape().getDim(1).getTileSize() > 1;
  if (!otherColumns && data.getShape().getDim(0).getNumUnusedSlots() <= 0)
    return;
  auto magnitude = [this](const string& s) { return max(fabs(lowerBounds.at(s)), fabs(upperBounds.at(s))); };
  // Records may lie a little past their bounds (they then count in no bin); without bounds, the declared range.
  double others = 0;
  for (const string& s : names)
    others = max(others, hasBounds(s) ? 1.2 * magnitude(s) : ldexp(1.0, req.integerPartPrecision));
  const double rounding = sqrt(static_cast<double>(he.slotCount())) * ldexp(1.0, -req.fractionalPartPrecision);
  for (const string& s : names) {
    if (!hasBounds(s))
      continue;
    const double held = magnitude(s) + (otherColumns ? others : 0.0);
    if (held * rounding <= 0.5)
      continue;
    const int needed = static_cast<int>(ceil(log2(held * sqrt(static_cast<double>(he.slotCount())) / 0.5)));
    throw invalid_argument(
        "Histogram: the slots past column " + s + "'s records" + (otherColumns ? " and the other columns' slots" : "") +
        " hold up to " + shortestDouble(held) + " once its bin edges (its bounds " + shortestDouble(lowerBounds.at(s)) +
        " and " + shortestDouble(upperBounds.at(s)) + ") are subtracted" +
        (otherColumns ? ", the other columns' values included" : "") + ". Zeroing them before the sign approximation "
        "leaves about " + shortestDouble(held * rounding) + " there (sqrt(slots) x 2^-fractional bits times that), "
        "past the 0.5 the approximation takes, and one such slot spoils every count of its tile. Take at least " +
        to_string(needed) + " fractional bits" + (otherColumns ? "" : ", fill the chunk's last tile with records,") +
        " or shift the values nearer 0.");
  }
}

string Histogram::recordsPerSlotRefusal(int64_t recordsPerSlot, int64_t most, bool onMetadataRange) const
{
  const string needed = getRepetitionsNeeded(numBins, recordsPerSlot, onMetadataRange);
  if (most < 1)
    return "Histogram: grep " + to_string(gRep) + " and frep " + to_string(fRep) + " cannot separate " +
           to_string(numBins) + " bins on the metadata's range of a column without bounds, where the differences "
           "are scaled by 1 / (upper - lower): even one record per slot would not round to its count. " +
           (needed.empty() ? string("Take fewer bins.") : "Take " + needed + " or more, or fewer bins.");
  return "Histogram: the chunks sum " + to_string(recordsPerSlot) + " records in a slot (one from each tile of " +
         to_string(he.slotCount()) + " records), while grep " + to_string(gRep) + " and frep " + to_string(fRep) +
         " at " + to_string(numBins) + (numBins == 1 ? " bin" : " bins") + " count at most " + to_string(most) +
         " exactly: the sign approximation's error on each record adds up in the slot's count. " +
         (needed.empty() ? string("Take fewer bins or fewer records.")
                         : "Take " + needed + " or more, fewer bins, or fewer records.");
}

void Histogram::validateMemory(int64_t tiles) const
{
  const double bytes = getEstimatedBytes(tiles);
  const double physical = getPhysicalMemoryBytes();
  if (physical > 0 && bytes > physical)
    throw invalid_argument("Histogram: " + to_string(numBins) + " bins on a chunk of " + to_string(tiles) +
                           " tiles take an estimated " + to_string(static_cast<int64_t>(bytes / 1e6)) +
                           " MB, more than this machine's " + to_string(static_cast<int64_t>(physical / 1e6)) +
                           " MB of memory; take fewer bins or smaller chunks.");
}

void Histogram::validateMetadata(const AnalysisMetadata& m) const
{
  Statistic::validateMetadata(m);
  const bool metadataRange = !hasBoundsForAll(m);
  const int64_t most = getMaxRecordsPerSlot(gRep, fRep, numBins, metadataRange);
  const int64_t perSlot = getRecordsPerSlot(m);
  if (perSlot > most)
    throw invalid_argument(recordsPerSlotRefusal(perSlot, most, metadataRange));
  const vector<string>& names = m.getColumnNames();
  for (const auto* bounds : {&lowerBounds, &upperBounds})
    for (const auto& [name, bound] : *bounds)
      if (find(names.begin(), names.end(), name) == names.end())
        throw invalid_argument("Histogram: \"" + string(bounds == &lowerBounds ? "lower_bounds" : "upper_bounds") +
                               "\" names column " + name + ", which the metadata does not have (its columns are " +
                               joinNames(names) + ").");
  // Merged metadata holds no single chunk's range for the bins to split: add_data would refuse every chunk.
  if (m.getNumChunks() >= 2) {
    vector<string> unbounded;
    for (const string& name : names)
      if (!hasBounds(name))
        unbounded.push_back(name);
    if (!unbounded.empty())
      throw invalid_argument("Histogram: the metadata is merged from " + to_string(m.getNumChunks()) +
                             " chunks, and column" + (unbounded.size() == 1 ? " " : "s ") + joinNames(unbounded) +
                             (unbounded.size() == 1 ? " has" : " have") +
                             " no \"lower_bounds\" and \"upper_bounds\": a histogram over several chunks needs "
                             "both bounds on every column. Give them in the settings, or encrypt the data as one "
                             "chunk.");
  }
  const int needed = getMinFractionalBitsForMetadataRange();
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  for (const string& name : names)
    if (!hasBounds(name) && req.fractionalPartPrecision < needed)
      throw invalid_argument(
          "Histogram: column " + name + " has no \"lower_bounds\" and \"upper_bounds\", so its bins split the "
          "metadata's encrypted range, up to 2.1 x 2^" + to_string(req.integerPartPrecision) +
          " wide for values below 2^" + to_string(req.integerPartPrecision) + ". At " +
          to_string(req.fractionalPartPrecision) + " fractional bits and " + to_string(he.slotCount()) +
          " slots its encrypted scale is too coarse for the sign approximation, whose counts would diverge: the "
          "least that works is " + to_string(needed) + " fractional bits (integer bits + log2(slots) + " +
          to_string(METADATA_RANGE_MARGIN_BITS) + "). Take a context of at least " + to_string(needed) +
          " fractional bits, or give the column bounds (at most " +
          to_string(ldexp(1.0, req.fractionalPartPrecision - 1) / he.slotCount() / 1.05) + " apart).");
}

int Histogram::getMinFractionalBitsForMetadataRange() const
{
  const HeConfigRequirement& req = he.getHeConfigRequirement();
  if (he.getTraits().getIsMockup() || req.integerPartPrecision < 0 || req.fractionalPartPrecision <= 0)
    return 0;
  return req.integerPartPrecision + static_cast<int>(ceil(log2(he.slotCount()))) + METADATA_RANGE_MARGIN_BITS;
}

bool Histogram::hasBoundsForAll(const AnalysisMetadata& m) const
{
  for (const string& name : m.getColumnNames())
    if (!hasBounds(name))
      return false;
  return true;
}

int Histogram::getDataDepth(const CTileTensor&) const
{
  // The sign polynomials bootstrap where the context can; the steps around them fit the levels it leaves. A
  // scale in the clear also clears the slots past the last record; an encrypted one leaves that to a product.
  // A chunk too low for the steps is bootstrapped first, which holds the declared range only from the
  // bootstrapping minimum: below it, only the secret key could tell whether a chunk's values fit.
  if (he.getBootstrappable())
    return he.getMinChainIndexForBootstrapping();
  return 3 + 3 * (gRep + fRep) + (hasBoundsForAll(metadata) ? 0 : 1);
}

string Histogram::getDepthReason() const
{
  if (!he.getBootstrappable())
    return "";
  return " A chunk lower than its steps need is bootstrapped first, which holds the declared range from chain index " +
         to_string(he.getMinChainIndexForBootstrapping()) + ".";
}

int Histogram::getMetadataDepth(const AnalysisMetadata& m) const
{
  // Edges from the encrypted range take a level (the bin width) before the data meets them.
  if (he.getBootstrappable() || hasBoundsForAll(m))
    return 0;
  return 5 + 3 * (gRep + fRep);
}

void Histogram::setMetadata(const AnalysisMetadata& m)
{
  Statistic::setMetadata(m);
  initializeEmptyOutput();
}

void Histogram::initializeEmptyOutput()
{
  output->histograms.assign(metadata.getColumnNames().size(), HistogramBins(he));
  output->columnNames = metadata.getColumnNames();
  output->numTiles = 0;
  output->numRecords = 0;
}

bool Histogram::hasBounds(const string& name) const
{
  return lowerBounds.count(name) > 0 && upperBounds.count(name) > 0;
}

void Histogram::getHistogramBins(CTileTensor& binLowerEdges, CTileTensor& binUpperEdges, const AnalysisMetadata& m,
                                 int colIndex) const
{
  const string& s = m.getColumnNames().at(colIndex);
  if (hasBounds(s)) {
    TTShape shape({he.slotCount(), 1});
    shape.setOriginalSizes({1, numBins});
    shape.getDim(0).setNumDuplicated(he.slotCount());
    getHistogramBins(binLowerEdges, binUpperEdges, shape, lowerBounds.at(s), upperBounds.at(s));
  } else if (m.getNumChunks() < 2) {
    getHistogramBins(binLowerEdges, binUpperEdges, m.getHistogramLimit(colIndex, 0), m.getHistogramLimit(colIndex, 1));
  } else {
    throw runtime_error("The lower and upper bounds on column " + s +
                        " are not fully provided. Computing a histogram on more than one chunk of data requires "
                        "providing lower and upper bounds on all of the histogram columns.");
  }
}

void Histogram::getHistogramBins(CTileTensor& binLowerEdges, CTileTensor& binUpperEdges, const CTileTensor& lower,
                                 const CTileTensor& upper) const
{
  // Each edge on its own, lower (bins - k) / bins + upper k / bins: its error stays that of the range, where
  // adding up an encrypted width bin after bin would grow it with the bins.
  vector<CTileTensor> edges;
  for (int k = 0; k <= numBins; ++k) {
    CTileTensor a = lower;
    a.multiplyScalar(static_cast<double>(numBins - k) / numBins);
    CTileTensor b = upper;
    b.multiplyScalar(static_cast<double>(k) / numBins);
    a.add(b);
    edges.push_back(std::move(a));
  }
  vector<CTileTensor> lowers(edges.begin(), edges.end() - 1);
  vector<CTileTensor> uppers(edges.begin() + 1, edges.end());
  binLowerEdges = CTileTensor::combineAlongDim(lowers, 1);
  binUpperEdges = CTileTensor::combineAlongDim(uppers, 1);
}

void Histogram::getHistogramBins(CTileTensor& binLowerEdges, CTileTensor& binUpperEdges, const TTShape& shape,
                                 double lower, double upper) const
{
  double w = (upper - lower) / numBins;
  DoubleTensor lows(vector<int>{1, numBins});
  DoubleTensor ups(vector<int>{1, numBins});
  double a = lower;
  for (int k = 0; k < numBins; ++k) {
    lows.at(0, k) = a;
    a += w;
    ups.at(0, k) = a;
  }
  TTEncoder enc(he, NONE);
  enc.encodeEncrypt(binLowerEdges, shape, lows, -1);
  enc.encodeEncrypt(binUpperEdges, shape, ups, -1);
}

void Histogram::multiplyByScale(CTileTensor& values, const AnalysisMetadata& m, int colIndex) const
{
  const string& s = m.getColumnNames().at(colIndex);
  // Caller bounds: a value in [lower, upper] lies within upper - lower of every edge, so 1 / (1.05 (upper -
  // lower)) brings the differences into [-1, 1] with room to spare. The metadata's rule, widening each limit by
  // its magnitude, would make the scale far smaller than the bins wherever the range lies far from 0 (bounds
  // 1000 and 1010 would map a whole bin into [-0.02, 0.02]), where the sign polynomials cannot separate them.
  if (hasBounds(s))
    values.multiplyScalar(1.0 / (1.05 * (upperBounds.at(s) - lowerBounds.at(s))));
  else
    values.multiply(m.getScaleForHistogram(colIndex));
}

function<void()> Histogram::prepareData(const CTileTensor& given)
{
  validateData(given);
  // On a bootstrappable context a chunk may come at any chain index, but the steps before the first sign (the
  // edges, the scale, clearing the unknown slots) take up to three levels, and the sign must find the
  // bootstrapping minimum after them: a chunk below that is bootstrapped first.
  const CTileTensor* source = &given;
  CTileTensor raised(he);
  const int needed = he.getBootstrappable()
                         ? he.getMinChainIndexForBootstrapping() + 3 + (hasBoundsForAll(metadata) ? 0 : 1)
                         : 0;
  if (given.getChainIndex() < needed) {
    raised = given;
    raised.bootstrap();
    source = &raised;
  }
  const CTileTensor& chunk = *source;
  TTFunctionEvaluator fe(he);
  // Every column's counts first, then the sums: a column refused midway leaves the histogram as it was.
  vector<CTileTensor> counts;
  for (size_t i = 0; i < metadata.getColumnNames().size(); ++i) {
    HistogramBins& b = output->histograms[i];
    int col = static_cast<int>(i);
    getHistogramBins(b.binLowerEdges, b.binUpperEdges, metadata, col);
    CTileTensor values = chunk.getSlice(1, col, 1);
    CTileTensor d1 = values.getSub(b.binLowerEdges);
    multiplyByScale(d1, metadata, col);
    CTileTensor s1 = d1;
    s1.clearUnknowns();
    fe.signInPlace(s1, gRep, fRep, 1.0, true);
    CTileTensor d2 = b.binUpperEdges.getSub(values);
    multiplyByScale(d2, metadata, col);
    d2.clearUnknowns();
    fe.signInPlace(d2, gRep, fRep, 1.0, true);
    // The signs may end at the bootstrapping minimum, where their product and its clearing would run out of
    // levels (chunks at chain index 4 or 14 of a depth-30 context were refused here).
    if (he.getBootstrappable())
      for (CTileTensor* sign : {&s1, &d2})
        if (sign->getChainIndex() < 2)
          sign->bootstrap();
    s1.multiply(d2);
    s1.clearUnknowns();
    s1.sumTilesOverDim(0);
    counts.push_back(move(s1));
  }
  // The totals are formed in copies too: one that fails (out of memory) leaves every column's counts as they were.
  vector<CTileTensor> totals;
  for (size_t i = 0; i < counts.size(); ++i) {
    CTileTensor total = output->histograms[i].binCounts;
    addCounts(total, counts[i]);
    totals.push_back(std::move(total));
  }
  reserveAddedChunk();
  auto kept = make_shared<vector<CTileTensor>>(std::move(totals));
  const uint64_t fingerprint = chunkFingerprint(given);
  const int64_t rows = given.getShape().getDim(0).getOriginalSize();
  const int64_t tiles = chunk.getShape().getDim(0).getExternalSize();
  return [this, kept, fingerprint, rows, tiles]() {
    recordAddedChunk(fingerprint, rows);
    for (size_t i = 0; i < kept->size(); ++i)
      output->histograms[i].binCounts = std::move((*kept)[i]);
    output->numTiles += tiles;
    output->numRecords += rows;
  };
}

} // namespace ulvarix
