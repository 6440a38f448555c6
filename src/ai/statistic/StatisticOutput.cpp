/*
 * Reads saved statistic outputs back, bundles several into one, and computes the error bounds that
 * tell a real variance from noise. A StatisticOutputs saves its count followed by each output in
 * full, and loadImpl reads them back through loadStatisticOutput, the same path a single output
 * takes. The bounds all scale with the context's precision unit; isZeroVariance combines them with
 * the bootstrap error into the final decision.
 */
#include "ai/statistic/StatisticOutput.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedSection.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {

namespace {

// Initialised for its side effect: the class is registered during static initialisation. The
// string equals what getClassNameImpl returns, and the two must change together.
const bool registered = registerSaveableClass<StatisticOutputs>("StatisticOutputs");

} // namespace

void refuseEarlierSavedLayout(istream& in, const string& className)
{
  // Only the checked form is read inside a section; the earlier form held fewer fields.
  if (!CheckedSection::encloses(in))
    throw runtime_error("This " + className +
                        " was saved by an earlier version of the library, in a layout this version does not read "
                        "(it lacks the record and tile counts and the column means): compute the statistics again.");
}

shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he, istream& in)
{
  return loadSaveableAs<StatisticOutput>(he, in, "StatisticOutput");
}

shared_ptr<StatisticOutput> loadStatisticOutputFromFile(const HeContext& he, const string& path)
{
  ifstream in = Saveable::openBinaryIfstream(path);
  return loadStatisticOutput(he, in);
}

StatisticOutputs::StatisticOutputs(const HeContext& he) : he(he) {}

int32_t StatisticOutputs::getContextId() const { return he.getContextId(); }

nlohmann::json StatisticOutputs::decryptDecode() const
{
  // Starts as JSON null and becomes an object with the first key, so a bundle without outputs
  // decodes to null.
  nlohmann::json res;
  for (const auto& o : outputs) {
    // One output refused need not cost the others: the message says how to reach them.
    const string prefix = "The " + o->getStatisticType() +
                          " output was refused (the others decrypt one by one, get_output(type)): ";
    // Each error is thrown again as the kind it was caught as, with the prefix added, so callers
    // can still tell a bad argument from a runtime failure. Other exceptions pass through
    // unchanged. The first refusal ends the loop and the results decoded so far are dropped.
    try {
      res[o->getStatisticType()] = o->decryptDecode();
    } catch (const invalid_argument& e) {
      throw invalid_argument(prefix + e.what());
    } catch (const runtime_error& e) {
      throw runtime_error(prefix + e.what());
    }
  }
  return res;
}

shared_ptr<StatisticOutput> StatisticOutputs::getOutput(const string& statisticType) const
{
  // The last of a type, as in decryptDecode, where a later output replaces an earlier one.
  shared_ptr<StatisticOutput> found;
  string held;
  for (const auto& o : outputs) {
    // The loop does not stop at a match: later ones must replace it, and held has to list every
    // type for the message.
    if (o->getStatisticType() == statisticType)
      found = o;
    held += (held.empty() ? "" : ", ") + o->getStatisticType();
  }
  if (!found)
    throw invalid_argument("These outputs hold no " + statisticType + " output; they hold " +
                           (held.empty() ? "none" : held) + ".");
  return found;
}

void StatisticOutputs::saveImpl(ostream& out) const
{
  BinIoUtils::writeSizeT(out, outputs.size());
  for (const auto& o : outputs)
    o->save(out);
}

void StatisticOutputs::loadImpl(istream& in)
{
  uint64_t n = BinIoUtils::readSizeTChecked(in, 100000);
  // Read into a local list first: a refused load leaves these outputs as they were.
  vector<shared_ptr<StatisticOutput>> loaded;
  for (uint64_t i = 0; i < n; ++i)
    loaded.push_back(loadStatisticOutput(he, in));
  requireContentReadWhole(in);
  outputs = std::move(loaded);
}

namespace {

// 2^-f for the context's fractional bits f; 0 for a context that states none.
double precisionUnit(const HeContext& he)
{
  const int bits = he.getHeConfigRequirement().fractionalPartPrecision;
  return bits > 0 ? std::ldexp(1.0, -bits) : 0.0;
}

} // namespace

double momentSumNoiseBound(const HeContext& he, double mean, int64_t numTiles)
{
  const double unit = precisionUnit(he);
  const double slots = he.slotCount();
  const double m = std::max(1.0, std::fabs(mean));
  // With 1024 slots, 30 fractional bits, mean 0 and one tile this is 8 * 2^15 * 2^-30 = 2^-12,
  // about 0.00024; the last factor adds almost nothing. Four tiles double it. A tile count of 0 is
  // taken as 1, so the bound does not vanish.
  return 8 * std::sqrt(static_cast<double>(std::max<int64_t>(numTiles, 1))) * std::pow(slots, 1.5) * unit *
         (1 + m * m * std::sqrt(slots) * unit / 4);
}

// For 1000 records of mean 50 at 30 fractional bits this gives 50,000 * 2^-30, about 4.7e-5. Means
// of magnitude below 1 count as 1.
double meanErrorBound(const HeContext& he, double mean, int64_t numSamples)
{
  return static_cast<double>(numSamples) * std::max(1.0, std::fabs(mean)) * precisionUnit(he);
}

double varianceNoiseBound(const HeContext& he, double mean, int64_t numSamples, int64_t numTiles)
{
  const double meanError = meanErrorBound(he, mean, numSamples);
  return momentSumNoiseBound(he, mean, numTiles) + meanError * meanError;
}

double maskRelativeError(const HeContext& he, int64_t numSamples)
{
  // For 4096 records and 1024 slots at 30 fractional bits: 4 * 2^11 * 2^-30 = 2^-17, about 7.6e-6.
  return 4 * std::sqrt(static_cast<double>(std::max<int64_t>(numSamples, 1)) * he.slotCount()) * precisionUnit(he);
}

bool isZeroVariance(const HeContext& he, double variance, double mean, int64_t numSamples, int64_t numTiles,
                    double recordError)
{
  // Written as a negated comparison so that a NaN variance also counts as zero; variance <= bound
  // would be false for it. Where the context states no precision and recordError is 0, the bound
  // is 0 and only a positive variance passes. A recordError of 0.01 raises the bound by 0.0008.
  return !(variance > varianceNoiseBound(he, mean, numSamples, numTiles) + 8 * recordError * recordError);
}

} // namespace ulvarix
