// Pricing a simulated run into model measures, and finalising a profile.

#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/PlainModel.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/nn/NeuralNetErrorGrowth.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/HeContext.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/GenericPackingUtils.h"
#include "math/bootstrap/BootstrapPasses.h"

using namespace std;

namespace ulvarix {

namespace {

long long objectSize(const map<string, long long>& measures, RunStats::ObjectType type, int chainIndex,
                     int numSlots)
{
  const string key = RunStats::getSizeKey(type, chainIndex, numSlots);
  if (measures.count(key) == 0)
    throw runtime_error("The estimated measures of the HE context have no size entry " + key);
  return RunStats::getObjectSize(measures, type, chainIndex, numSlots);
}

} // namespace

int64_t HeProfileOptimizer::getCTilesMemory(int numTiles, int chainIndex, int numSlots) const
{
  return numTiles * objectSize(estimatedMeasures, RunStats::OBJ_CTILE, chainIndex, numSlots);
}

int64_t HeProfileOptimizer::getPTilesMemory(int numTiles, int chainIndex, int numSlots) const
{
  return numTiles * objectSize(estimatedMeasures, RunStats::OBJ_PTILE, chainIndex, numSlots);
}

int64_t HeProfileOptimizer::tensorsMemory(const vector<shared_ptr<const CTileTensor>>& tensors, int offset,
                                          int numSlots) const
{
  int64_t res = 0;
  for (const auto& t : tensors)
    res += getCTilesMemory(t->getNumUsedTiles(), t->getChainIndex() - offset, numSlots);
  return res;
}

int64_t HeProfileOptimizer::inputsMemory(const EncryptedData& data, int offset, int numSlots) const
{
  int64_t res = 0;
  for (size_t b = 0; b < data.getNumBatches(); ++b)
    res += tensorsMemory(data.getBatch(b).getItems(), offset, numSlots);
  return res;
}

void HeProfileOptimizer::populateMeasures(
    HeProfile& profile, int numSlots, int indexOffset, shared_ptr<HeModel> model, const EncryptedData& inputs,
    const vector<shared_ptr<const CTileTensor>>& genericTensors, const EncryptedData& outputs,
    shared_ptr<const RunStats> initModelStats, shared_ptr<const RunStats> encryptInputStats,
    shared_ptr<const RunStats> runStats, shared_ptr<const RunStats> decryptModelStats,
    shared_ptr<const RunStats> decryptOutputStats, const vector<shared_ptr<const RunStats>>& aesDecryptStats,
    shared_ptr<const RunStats> aesPackStats, shared_ptr<const RunStats> genericAdjustStats) const
{
  const bool fitMode = plain.isFitMode();
  const int I = indexOffset;
  int E = indexOffset;
  if (heRunReq.useGenericPackingInputs && !profile.heConfReq.bootstrappable) {
    always_assert(heRunReq.explicitHeConfReq.has_value());
    always_assert(!genericTensors.empty());
    E = genericTensors.front()->getChainIndex() - GenericPackingUtils::getChainIndex(*heRunReq.explicitHeConfReq);
  }
  auto T = [&](const shared_ptr<const RunStats>& stats, int offset) {
    return stats->getTotalCpuTime(estimatedMeasures, offset);
  };
  ModelMeasures& m = profile.measures;

  m.initModelCpuTime = T(initModelStats, I);
  if (!aesDecryptStats.empty()) {
    long long sum = 0;
    for (const auto& s : aesDecryptStats) {
      long long t = T(s, I);
      if (t == -1) {
        sum = -1;
        break;
      }
      sum += t;
    }
    m.decryptAesInputCpuTime = sum;
  }
  if (aesPackStats)
    m.packAesInputCpuTime = T(aesPackStats, I);
  if (genericAdjustStats)
    m.adjustGenericInputCpuTime = T(genericAdjustStats, I);
  if (encryptInputStats)
    m.encryptInputCpuTime = T(encryptInputStats, E);
  (fitMode ? m.fitCpuTime : m.predictCpuTime) = T(runStats, I);
  if (decryptModelStats)
    m.decryptModelCpuTime = T(decryptModelStats, I);
  if (decryptOutputStats)
    m.decryptOutputCpuTime = T(decryptOutputStats, I);

  if (profile.optimalBatchSize != -1)
    m.throughput = static_cast<double>(profile.optimalBatchSize) * static_cast<double>(inputs.getNumBatches()) *
                   1000000.0 / static_cast<double>(fitMode ? m.fitCpuTime : m.predictCpuTime);

  vector<shared_ptr<const RunStats>> runTimeStats = aesDecryptStats;
  for (const auto& s : {runStats, aesPackStats, genericAdjustStats})
    if (s)
      runTimeStats.push_back(s);
  int bootstraps = 0;
  set<int> rotations;
  for (const auto& s : runTimeStats) {
    for (auto type : {RunStats::BOOTSTRAP, RunStats::BOOTSTRAP_REAL, RunStats::BOOTSTRAP_ONE_PASS,
                      RunStats::BOOTSTRAP_REAL_ONE_PASS})
      bootstraps += s->getOperationCount(type);
    set<int> r = s->getRotations();
    rotations.insert(r.begin(), r.end());
  }
  m.bootstraps = bootstraps;
  m.rotationSteps.assign(rotations.begin(), rotations.end());

  // A run the cost table cannot price is dropped by validateMeasures; its
  // sizes may be missing from the table as well, so they are not looked up.
  if (!hasAllPrices(profile))
    return;

  m.modelMemory = model->getEstimatedModelMemoryUsageBytes();
  if (!heRunReq.useAesInputs)
    m.inputMemory = heRunReq.useGenericPackingInputs ? tensorsMemory(genericTensors, E, numSlots)
                                                     : inputsMemory(inputs, E, numSlots);
  if (!fitMode)
    m.outputMemory = inputsMemory(outputs, I, numSlots);

  if (heRunReq.systemSpecSet) {
    always_assert(!plain.isFitMode());
    always_assert(!heRunReq.useAesInputs);
    m.clientLatency = static_cast<int64_t>(static_cast<double>(m.encryptInputCpuTime + m.decryptOutputCpuTime) /
                                           heRunReq.clientParallelizationSpeedup);
    m.serverLatency =
        static_cast<int64_t>(static_cast<double>(m.predictCpuTime) / heRunReq.serverParallelizationSpeedup);
    // Bytes at bytes per second, in microseconds.
    m.clientUploadTime = m.inputMemory * 1000000 / heRunReq.clientUploadSpeed;
    m.serverUploadTime = m.outputMemory * 1000000 / heRunReq.serverUploadSpeed;
    m.latency = m.clientLatency + m.serverLatency + m.clientUploadTime + m.serverUploadTime;
  }
}

bool HeProfileOptimizer::hasAllPrices(const HeProfile& profile) const
{
  const ModelMeasures& m = profile.measures;
  bool valid = m.initModelCpuTime != -1;
  if (heRunReq.useAesInputs)
    valid = valid && m.decryptAesInputCpuTime != -1 && m.packAesInputCpuTime != -1;
  else
    valid = valid && m.encryptInputCpuTime != -1;
  if (heRunReq.useGenericPackingInputs)
    valid = valid && m.adjustGenericInputCpuTime != -1;
  if (plain.isFitMode())
    valid = valid && m.fitCpuTime != -1 && m.decryptModelCpuTime != -1;
  else
    valid = valid && m.predictCpuTime != -1 && m.decryptOutputCpuTime != -1;
  // Chain indexes that only bootstrappable chains reach are priced as well, but an ordinary chain that deep
  // was not measured: its context has no size entry, and the profile cannot be compared.
  const HeConfigRequirement& req = profile.heConfReq;
  if (valid && !req.bootstrappable && !heRunReq.explicitHeConfReq.has_value() && m.chainIndexConsumedTotal != -1)
    valid = estimatedMeasures.count(
                RunStats::getSizeKey(RunStats::OBJ_CONTEXT, m.chainIndexConsumedTotal, req.numSlots)) > 0;
  return valid;
}

bool HeProfileOptimizer::validateMeasures(const HeProfile& profile) const
{
  if (hasAllPrices(profile))
    return true;

  const HeConfigRequirement& heConfReq = profile.heConfReq;
  const ModelMeasures& measures = profile.measures;
  if (heConfReq.automaticBootstrapping) {
    // A bootstrappable chain can be longer than the chains the back end's benchmarks measured.
    storeReason("Bootstrappable multiplication depth " + to_string(heConfReq.multiplicationDepth) +
                    " is higher than what's present in " + he->getContextFileHeaderCode() + " benchmarks (with " +
                    to_string(heConfReq.numSlots) + " slots)",
                profile.tileLayout, heConfReq, nullopt);
    return false;
  }
  always_assert(measures.chainIndexConsumedTotal != -1);
  storeReason("Model requires multiplication depth higher than what's present in " + he->getContextFileHeaderCode() +
                  " benchmarks (with " + to_string(heConfReq.numSlots) + " slots, security level " +
                  to_string(heConfReq.securityLevel) + ", fractional precision " +
                  to_string(heConfReq.fractionalPartPrecision) + " and integer precision " +
                  to_string(heConfReq.integerPartPrecision) + ")",
              profile.tileLayout, nullopt, measures.chainIndexConsumedTotal);
  return false;
}

optional<HeProfile> HeProfileOptimizer::finalizeProfile(HeProfile& profile) const
{
  HeConfigRequirement& heConfReq = profile.heConfReq;
  const ModelMeasures& m = profile.measures;
  if (heRunReq.explicitHeConfReq.has_value()) {
    heConfReq.multiplicationDepth = heRunReq.explicitHeConfReq->multiplicationDepth;
    if (!heConfReq.automaticBootstrapping)
      profile.baseChainIndex = m.chainIndexConsumedByModel;
  } else {
    if (!heConfReq.automaticBootstrapping) {
      heConfReq.multiplicationDepth = m.chainIndexConsumedTotal;
      profile.baseChainIndex = m.chainIndexConsumedByModel;
    }
    if (!heConfReq.bootstrappable) {
      heConfReq.publicFunctions.rotate = CUSTOM_ROTATIONS;
      heConfReq.publicFunctions.rotationSteps =
          RotateDependencyMapper::getUsedPowersOfTwoRotations(heConfReq.numSlots, m.rotationSteps);
    }
    // A bootstrappable profile's fractional precision was chosen before its dry run.
    if (heRunReq.useMaxFeasiblePrecision && !heConfReq.bootstrappable) {
      int bestFracPrec = he->getBestFeasibleFractionalPartPrecision(heConfReq);
      always_assert(profile.heConfReq.fractionalPartPrecision <= bestFracPrec);
      heConfReq.fractionalPartPrecision = bestFracPrec;
    }
    const HeConfigRequirement currHeConfReq = heConfReq;
    const HeConfigRequirement actual = he->getActualConfigRequirement(currHeConfReq);
    {
      const HeConfigRequirement& heConfReq = actual;
      always_assert(he->isConfigRequirementFeasible(heConfReq));
      always_assert(heConfReq.numSlots == currHeConfReq.numSlots);
      if (heConfReq.securityLevel < currHeConfReq.securityLevel)
        throw runtime_error("Requested config requirement has security level " +
                            to_string(currHeConfReq.securityLevel) +
                            " whereas the actual config requirement has a lower security level " +
                            to_string(heConfReq.securityLevel));
      always_assert(heConfReq.multiplicationDepth >= currHeConfReq.multiplicationDepth);
      always_assert(heConfReq.fractionalPartPrecision >= currHeConfReq.fractionalPartPrecision);
      always_assert(heConfReq.integerPartPrecision >= currHeConfReq.integerPartPrecision);
    }
    heConfReq = actual;
  }
  // The bound follows the model's own weights, which the optimiser sees in the clear.
  if (const auto* net = dynamic_cast<const NeuralNetPlain*>(&plain)) {
    const pair<int, bool> key(profile.heConfReq.numSlots, profile.heConfReq.bootstrappable);
    auto known = netGrowths.find(key);
    if (known == netGrowths.end())
      known = netGrowths.emplace(key, getNeuralNetOutputErrorGrowth(*net, key.first, key.second)).first;
    profile.outputErrorGrowth = known->second;
  }
  else if (const auto* lr = dynamic_cast<const LogisticRegressionPlain*>(&plain); lr != nullptr && !plain.isFitMode())
    profile.outputErrorGrowth = getLinearOutputErrorGrowth(*lr); // training starts from weights it replaces
  if (!isPrecisionSufficient(profile))
    return nullopt;
  profile.measures.contextMemory = getContextMemory(profile);
  return profile;
}

double HeProfileOptimizer::getRequiredOutputError() const
{
  return std::ldexp(1.0, -(heRunReq.getFractionalPartPrecision() / 3));
}

bool HeProfileOptimizer::isPrecisionSufficient(const HeProfile& profile) const
{
  // A chain too short on fractional bits for its slots and depth returns noise as results: refuse it here,
  // with its reason, rather than offer it.
  if (!(profile.outputErrorGrowth <= HeProfile::MAX_OUTPUT_ERROR_GROWTH)) {
    storeReason("The model's weights can grow the encryption noise without a known bound: no chain is precise enough",
                profile.tileLayout, nullopt, profile.heConfReq.multiplicationDepth);
    return false;
  }
  const double error = profile.getEstimatedOutputError();
  const double required = getRequiredOutputError();
  if (error <= required)
    return true;
  const HeConfigRequirement& req = profile.heConfReq;
  const string remedy = getPrecisionRemedy(profile, error);
  ostringstream reason;
  reason << "The estimated output error of a chain of " << req.numSlots << " slots, fractional precision "
         << req.fractionalPartPrecision << " and multiplication depth " << req.multiplicationDepth << " ("
         << error << ") is above the required " << required << " (2^-" << heRunReq.getFractionalPartPrecision() / 3
         << ", a third of the requested fractional part precision of " << heRunReq.getFractionalPartPrecision()
         << " bits): its results would be noise. " << remedy;
  storeReason(reason.str(), profile.tileLayout, nullopt, req.multiplicationDepth);
  if (!leastRefusedError.has_value() || error < leastRefusedError->first)
    leastRefusedError = make_pair(error, remedy);
  return false;
}

string HeProfileOptimizer::getPrecisionRemedy(const HeProfile& profile, double error) const
{
  const HeConfigRequirement& req = profile.heConfReq;
  if (heRunReq.explicitHeConfReq.has_value())
    return askForExplicitPrecision();
  // More fractional bits help only where the chain holds more; at the most it holds, what remains is to accept
  // the error it has: a request of fewer bits sets a looser bar and keeps the chain (the most feasible bits).
  const int most = he->getBestFeasibleFractionalPartPrecision(req);
  const int requested = heRunReq.getFractionalPartPrecision();
  ostringstream s;
  if (req.fractionalPartPrecision < most) {
    // The same estimate at the wider scale (a bootstrap's own error has a floor the scale does not lower).
    HeProfile widened = profile;
    widened.heConfReq.fractionalPartPrecision = most;
    const double wider = widened.getEstimatedOutputError();
    const string taking = "set_fractional_part_precision(" + std::to_string(requested) + ", True)";
    HeRunRequirements changed = heRunReq;
    changed.setFractionalPartPrecision(requested, true);
    s << "This chain holds up to " << most << " fractional bits: let it take them (" << taking
      << "), for an error of about " << wider;
    // Named only where the search under it finds a profile: it may take another chain, refused too.
    if (wider <= getRequiredOutputError() && findsProfile(taking, changed))
      return s.str() + orFewerSlots(profile);
    if (wider <= getRequiredOutputError()) {
      s.str("");
    } else {
      s << ", still above the bar; then ";
      error = wider;
    }
  } else {
    s << "The chain is at the most fractional bits it holds (" << req.fractionalPartPrecision
      << "), so more cannot be had: ";
  }
  const int bar = static_cast<int>(std::floor(-std::log2(error)));
  if (bar < 1)
    return s.str() + "its error is above 2^-1, which no requested precision accepts. Beside the chain's " +
           std::to_string(req.integerPartPrecision) +
           " integer bits too few fractional bits are left for this model over inputs in [-1, 1]: use a shallower "
           "model or weights of smaller norms, or write a profile by hand with the integer bits your own data need "
           "(check them with the plain model)";
  const int bits = 3 * bar + 2;
  if (req.bootstrappable) {
    // A bootstrappable chain is completed from the bits asked for: fewer may give a deeper chain that holds fewer,
    // whose error is larger still. Named only where the request keeps this chain.
    HeConfigRequirement asked = req;
    asked.fractionalPartPrecision = bits;
    const bool completed = completeBootstrappableRequirement(asked);
    const int held = completed ? std::max(bits, he->getBestFeasibleFractionalPartPrecision(asked)) : 0;
    const bool kept = completed && asked.multiplicationDepth == req.multiplicationDepth &&
                      held == std::max(req.fractionalPartPrecision, most);
    if (!kept)
      return s.str() + "no request of fewer fractional bits keeps this chain (the bootstrappable chain completed for " +
             std::to_string(bits) + " is " +
             (completed ? "of depth " + std::to_string(asked.multiplicationDepth) + " with " + std::to_string(held) +
                              " fractional bits, a larger error"
                        : "not feasible") +
             "): " + askForMoreBootstrappableBits(profile);
  }
  const string accepting = "set_fractional_part_precision(" + std::to_string(bits) + ", True)";
  HeRunRequirements changed = heRunReq;
  changed.setFractionalPartPrecision(bits, true);
  if (!findsProfile(accepting, changed))
    return s.str() + "no request of fewer fractional bits finds a profile (" + accepting +
           " does not): use a lower security level, or a model of fewer levels" + orFewerSlots(profile);
  s << "accept its error by asking for at most " << bits << " fractional bits (" << accepting << ": a bar of 2^-" << bar
    << ", results good to about " << error << ")" << orFewerSlots(profile);
  return s.str();
}

string HeProfileOptimizer::orFewerSlots(const HeProfile& profile) const
{
  // Fewer slots add less noise per slot, but a model may need a level more there, or no chain may exist.
  const int fewer = profile.heConfReq.numSlots / 2;
  if (fewer < 1)
    return "";
  const string setter = "set_fixed_num_slots(" + std::to_string(fewer) + ")";
  HeRunRequirements changed = heRunReq;
  changed.setFixedNumSlots(fewer);
  return findsProfile(setter, changed) ? ", or use fewer slots (" + setter + ")" : "";
}

string HeProfileOptimizer::askForMoreBootstrappableBits(const HeProfile& profile) const
{
  const string fallback = "use a lower security level, or a model of fewer levels";
  // A bootstrappable chain is completed as deep as the bits asked for allow: more bits may complete a shallower
  // chain that holds more of them, precise enough for their stricter bar. Named only once a search finds it.
  // (No chain's fractional bits pass its widest prime.)
  for (int more = heRunReq.getFractionalPartPrecision() + 1; more <= BootstrapPasses::widestPrimeBits; ++more) {
    HeConfigRequirement asked = profile.heConfReq;
    asked.fractionalPartPrecision = more;
    if (!completeBootstrappableRequirement(asked))
      return fallback;
    asked.fractionalPartPrecision = std::max(more, he->getBestFeasibleFractionalPartPrecision(asked));
    HeProfile shallower = profile;
    shallower.heConfReq = asked;
    const double error = shallower.getEstimatedOutputError();
    if (error > std::ldexp(1.0, -(more / 3)))
      continue;
    const string setter = "set_fractional_part_precision(" + std::to_string(more) + ", True)";
    HeRunRequirements changed = heRunReq;
    changed.setFractionalPartPrecision(more, true);
    if (checkRemedies) {
      const optional<HeProfile> found = findProfile(setter, changed);
      if (!found.has_value())
        return fallback;
      // Bits the caller left unset are the search's to choose: it offers this profile rather than none.
      if (heRunReq.fractionalPartPrecision == -1 && isBetter(found, profileWithMoreBits))
        profileWithMoreBits = found;
    }
    return "ask for " + std::to_string(more) + " fractional bits and let the chain take the most it holds (" +
           setter + "): the bootstrappable chain completed for them is of depth " +
           std::to_string(asked.multiplicationDepth) + " with " + std::to_string(asked.fractionalPartPrecision) +
           " fractional bits, an error of about " + shortNumber(error, 2) + "; or " + fallback;
  }
  return fallback;
}

int64_t HeProfileOptimizer::getContextMemory(const HeProfile& profile) const
{
  // A back end that reckons its contexts' resident memory (SEAL_CKKS: keys held whole where they are saved seeded,
  // the tables of each prime, a bootstrap's tables) states the figure its context refuses a requirement by, so
  // that the two agree; the others' cost tables hold resident sizes already.
  const long double own = he->estimatedResidentBytes(profile.heConfReq);
  if (own >= 0)
    return static_cast<int64_t>(own);
  return getSavedContextSize(profile);
}

int64_t HeProfileOptimizer::getSavedContextSize(const HeProfile& profile) const
{
  const HeConfigRequirement& req = profile.heConfReq;
  const int d = req.multiplicationDepth;
  const int n = req.numSlots;
  if (req.bootstrappable && he->getTraits().getBootstrapRequiresDefaultRotations()) {
    always_assert(profile.heConfReq.publicFunctions.rotate == DEFAULT_ROTATIONS);
    return objectSize(estimatedMeasures, RunStats::OBJ_CONTEXT_BS_DEFAULT_ROT, d, n);
  }
  return objectSize(estimatedMeasures, req.bootstrappable ? RunStats::OBJ_CONTEXT_BS : RunStats::OBJ_CONTEXT, d, n) +
         objectSize(estimatedMeasures, req.bootstrappable ? RunStats::OBJ_ROTATION_KEY_BS : RunStats::OBJ_ROTATION_KEY,
                    d, n) *
             req.getNumRotationKeys();
}

} // namespace ulvarix
