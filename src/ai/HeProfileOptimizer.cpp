/*
 * Chooses the configuration a plain model should run with under a set of run requirements, and
 * reports in words why when none fits. The constructor settles the inputs of the search once:
 * batch size, context, table of estimated costs and memory bound, refusing an unusable explicit
 * requirement early. getOptimizedProfile then goes through the model's modes, and each mode passes
 * cheap compatibility checks before one search strategy is run for it. Candidates are ranked by a
 * single number, the largest ratio of an estimate to its limit, and by the optimisation target
 * once both are within limits. The const search methods still write shared members (best profile,
 * reasons, tried layouts, counter), so a search leaves state behind in the object.
 */
#include "ai/HeProfileOptimizer.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "ai/nn/NeuralNetErrorGrowth.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/MathUtils.h"

using namespace std;

namespace ulvarix {

namespace {

string gigabytes(int64_t bytes)
{
  ostringstream s;
  s << setprecision(3) << static_cast<double>(bytes) / 1e9 << " GB";
  return s.str();
}

} // namespace


// The order matters: the batch size is needed by the requirements' validation, and the cost table
// must be read before an explicit requirement can be checked against it.
HeProfileOptimizer::HeProfileOptimizer(const PlainModel& plain, const HeRunRequirements& heRunReq)
    : plain(plain), heRunReq(heRunReq)
{
  plain.validateInit();
  const PlainModelHyperParams& hp = plain.getHyperParams();
  // fixedBatchSize stays empty for a model whose inputs have no batch dimension; in fit mode the
  // batch size of the fit parameters takes precedence over one specified by the model.
  if (plain.getInputsBatchDim().has_value()) {
    if (plain.isFitMode())
      fixedBatchSize = hp.fitHyperParams.fitBatchSize;
    else if (hp.modelSpecifiedFixedBatchSize)
      fixedBatchSize = plain.getRequirementForFixedBatchSize();
  }
  noFixedTileBatchSize = heRunReq.noFixedBatchSize || hp.modelSpecifiedFixedBatchSize;
  // The this-> prefix selects the member, since the constructor's parameter has the same name.
  this->heRunReq.validate(plain.isFitMode(), fixedBatchSize);
  // One search works with exactly one context; its traits, limits and cost table are used
  // throughout.
  always_assert(this->heRunReq.getHeContextOptions().size() == 1);
  he = this->heRunReq.getHeContextOptions().front();
  if (this->heRunReq.explicitHeConfReq.has_value()) {
    // The context must be able to realise the explicit requirement unchanged; otherwise the
    // estimates would describe a configuration other than the requested one.
    always_assert(he->getActualConfigRequirement(*this->heRunReq.explicitHeConfReq) ==
                  *this->heRunReq.explicitHeConfReq);
    validateExplicitHeConfReqPublicFunctions();
  }
  estimatedMeasures = he->getEstimatedMeasures();
  if (this->heRunReq.explicitHeConfReq.has_value())
    validateExplicitHeConfReqPriced();
  // machineMemory is filled in only when the caller set no limit, so a positive value also tells
  // later code that the machine, not the caller, bounds inference memory.
  if (this->heRunReq.maxInferenceMemory == HeRunRequirements::NO_LIMIT)
    machineMemory = HeRunRequirements::getMachineMemory();
  // A network's values that are decrypted or bootstrapped must lie within the declared range, or they wrap and the
  // result comes back wrong as success. Training replaces the weights, so only prediction is read.
  if (const auto* net = dynamic_cast<const NeuralNetPlain*>(&plain); net != nullptr && !plain.isFitMode())
    netValueReach = getNeuralNetValueReach(*net);
}

// Looks up the size entries that the explicit requirement needs in estimatedMeasures, and throws
// with a list of the usable depths when one is absent. The constructor must have loaded the table
// first.
void HeProfileOptimizer::validateExplicitHeConfReqPriced() const
{
  static constexpr int MAX_PRICED_DEPTH = 128;
  // Every profile of an explicit requirement is priced at its depth and slots: a chain beyond the cost table
  // (deeper than its 128-bit chains) is refused here, before any simulation, rather than after it.
  const HeConfigRequirement& req = *heRunReq.explicitHeConfReq;
  // Which entries are needed depends on the kind of context: a bootstrappable one with default
  // rotations is looked up as a single object, the other kinds as a context and a separate
  // rotation key.
  vector<RunStats::ObjectType> types;
  if (req.bootstrappable && he->getTraits().getBootstrapRequiresDefaultRotations())
    types = {RunStats::OBJ_CONTEXT_BS_DEFAULT_ROT};
  else if (req.bootstrappable)
    types = {RunStats::OBJ_CONTEXT_BS, RunStats::OBJ_ROTATION_KEY_BS};
  else
    types = {RunStats::OBJ_CONTEXT, RunStats::OBJ_ROTATION_KEY};
  // A depth counts as priced only when all the needed objects have an entry at the requested slot
  // count; a context without its rotation key is not enough.
  auto priced = [&](int depth) {
    for (RunStats::ObjectType type : types)
      if (estimatedMeasures.count(RunStats::getSizeKey(type, depth, req.numSlots)) == 0)
        return false;
    return true;
  };
  if (priced(req.multiplicationDepth))
    return;
  // Reached only on failure: tries each depth from 0 to MAX_PRICED_DEPTH to tell the caller what
  // would work, for example "1, 2, 3", or "none" when the table has nothing at these slots.
  string held;
  for (int depth = 0; depth <= MAX_PRICED_DEPTH; ++depth)
    if (priced(depth))
      held += (held.empty() ? "" : ", ") + to_string(depth);
  throw invalid_argument("HE run requirements include an explicit HE config requirement of multiplication depth " +
                         to_string(req.multiplicationDepth) + " at " + to_string(req.numSlots) +
                         " slots, which the cost table of " + he->getContextFileHeaderCode() +
                         " does not price: its memory cannot be estimated. Use a depth the table holds at these "
                         "slots (" + (held.empty() ? string("none") : held) +
                         "), a bootstrappable requirement for a deeper model, or write its profile by hand");
}

// Checks that the explicit requirement asks for the keys the search relies on, throwing at the
// first one absent. The rotation check applies only to a bootstrappable requirement on a context
// whose bootstrap needs the default rotations.
void HeProfileOptimizer::validateExplicitHeConfReqPublicFunctions() const
{
  always_assert(heRunReq.explicitHeConfReq.has_value());
  const HeConfigRequirement& req = *heRunReq.explicitHeConfReq;
  const PublicFunctions& pf = req.publicFunctions;
  if (!pf.encrypt)
    throw runtime_error("Explicit HE config requirement in HE run requirements must contain encrypt key");
  if (!pf.relinearize)
    throw runtime_error("Explicit HE config requirement in HE run requirements must contain relinearize key");
  if (pf.conjugate != ConjugationSupport::DEFAULT)
    throw runtime_error("Explicit HE config requirement in HE run requirements must contain conjugate key");
  if (req.bootstrappable && he->getTraits().getBootstrapRequiresDefaultRotations() &&
      pf.rotate != DEFAULT_ROTATIONS)
    throw runtime_error("Explicit HE config requirement in HE run requirements that is bootstrappable must contain "
                        "default rotations for HE context of type " +
                        he->getContextFileHeaderCode());
}

// Returns a profile only if it meets every limit. An empty result covers two cases, told apart by
// the text written to out: nothing feasible was found, or the best feasible profile exceeds a
// limit. In the second case bestProfile keeps that profile.
optional<HeProfile> HeProfileOptimizer::getOptimizedProfile(bool verbose, ostream& out) const
{
  // Results of an earlier call must not compete with this one's, so the three members the searches
  // report through are cleared first.
  bestProfile.reset();
  leastRefusedError.reset();
  profileWithMoreBits.reset();
  vector<ModelMode> modes = plain.getEmptyHeModel(*he)->getModelModes(plain);
  // The first mode's result is taken even when empty; after that isBetter decides, and since it is
  // false for an empty candidate, a mode without a profile cannot displace one already found.
  for (size_t i = 0; i < modes.size(); ++i) {
    optional<HeProfile> p = searchProfilesForMode(modes[i], verbose, out);
    if (i == 0 || isBetter(p, bestProfile))
      bestProfile = p;
  }
  // The profile with more fractional bits is a last resort: it is used only when no mode produced
  // a profile, and it still has to pass the limit check below.
  if (!bestProfile.has_value() && profileWithMoreBits.has_value()) {
    bestProfile = profileWithMoreBits;
    if (verbose)
      out << "No bootstrappable chain completed for the default " << heRunReq.getFractionalPartPrecision()
          << " fractional bits is precise enough; one completed for more is: "
          << bestProfile->heConfReq.fractionalPartPrecision << " fractional bits at depth "
          << bestProfile->heConfReq.multiplicationDepth << endl;
  }

  if (!bestProfile.has_value()) {
    out << "Couldn't find any feasible HE profile. Consider using a different library, relaxing your security and "
           "precision requirements and/or simplifying your model."
        << endl;
    printReasons(out);
    // Printed even when verbose is false, like the reasons above, because the caller otherwise
    // gets only an empty optional.
    if (leastRefusedError.has_value())
      out << "The most precise chain found estimates an output error of " << leastRefusedError->first << ". "
          << leastRefusedError->second << "." << endl;
    return nullopt;
  }

  // A ratio of at most 1 means every estimate is within its limit. The circuit settings are copied
  // from the requirements only here, onto the winner, so candidates are compared without them.
  if (getMaxMeasuredToRequiredRatio(*bestProfile) <= 1) {
    bestProfile->circuitOptimization = heRunReq.circuitOptimization;
    bestProfile->circuitSchedulingStrategy = heRunReq.circuitSchedulingStrategy;
    bestProfile->circuitNumThreads = heRunReq.circuitNumThreads;
    bestProfile->circuitMemoryLimit = heRunReq.circuitMemoryLimit;
    bestProfile->circuitGpuWorkers = heRunReq.circuitGpuWorkers;
    bestProfile->circuitGpuMemoryLimit = heRunReq.circuitGpuMemoryLimit;
    if (verbose) {
      out << "Recommending the following HE profile:" << endl;
      out << *bestProfile << flush;
      const ModelMeasures& m = bestProfile->measures;
      // Training is judged by the fit time alone, prediction by the whole round trip of
      // encrypting, predicting and decrypting. Times are in microseconds, hence the division by
      // 1000000 below: 90000000 is shown as 90 seconds.
      long long c = plain.isFitMode() ? m.fitCpuTime
                                      : m.predictCpuTime + m.encryptInputCpuTime + m.decryptOutputCpuTime;
      if (c > longComputationThreshold)
        out << "Warning: the recommended profile computation time is expected to be long (" << c / 1000000
            << " seconds)" << endl;
    }
    // Said before anything is built, verbose or not: a context near the machine's memory makes it swap.
    const int64_t memory = bestProfile->measures.getInferenceMemory();
    // Applies only when the machine's memory is the bound. With 16 GB, an estimate of 9 GB passes
    // the limit but is warned about, since it exceeds 8 GB.
    if (machineMemory > 0 && memory > machineMemory / 2)
      out << "Warning: the recommended profile's context is estimated to take "
          << gigabytes(bestProfile->measures.contextMemory) << " and a prediction with it " << gigabytes(memory)
          << ", more than half of this machine's " << gigabytes(machineMemory)
          << " of memory. Set HeRunRequirements.set_max_inference_memory, or fewer slots or a smaller batch size, "
             "for a smaller one"
          << endl;
    return bestProfile;
  }

  // From here on a feasible profile exists but breaks at least one limit; it is printed for
  // guidance and not returned.
  out << "Couldn't find any HE profile that meets the HE run requirements with respect to memory and/or timing. "
         "Consider optimizing for a smaller batch size or relaxing your memory and/or timing HE run requirements."
      << endl;
  // Explains a limit the caller never set: machineMemory is positive only when it stands in for an
  // absent one.
  if (machineMemory > 0 && bestProfile->measures.getInferenceMemory() > machineMemory)
    out << "No inference memory limit was set, so this machine's memory bounds it: the best profile found is "
           "estimated to take "
        << gigabytes(bestProfile->measures.getInferenceMemory()) << " for a prediction, more than this machine's "
        << gigabytes(machineMemory) << " (" << machineMemory
        << " bytes). To compile for a larger machine, set HeRunRequirements.set_max_inference_memory to its memory."
        << endl;
  out << "Found the following feasible profile that does not meet the HE run requirements:" << endl;
  out << *bestProfile << endl;
  return nullopt;
}

// Rejects a mode that cannot fit the requirements before any costly evaluation, then hands it to
// one search strategy. An empty result means no feasible profile; a returned profile may still
// exceed the limits, which the caller checks.
optional<HeProfile> HeProfileOptimizer::searchProfilesForMode(const ModelMode& modelMode, bool verbose,
                                                              ostream& out) const
{
  const string modePrefix = "Model defines mode " + modelMode.name;
  // Records why the mode was rejected and yields an empty result, so each check can reject in a
  // single return statement.
  auto refuse = [&](const string& rest) {
    storeReason(modePrefix + rest, nullopt, nullopt, nullopt);
    return optional<HeProfile>();
  };

  if (verbose)
    out << "*** Searching profiles for mode " << modelMode.name << " ***" << endl;
  if (static_cast<int>(modelMode.degenerateDims.size()) == modelMode.tileDims)
    throw runtime_error("Internal error: " + plain.getClassNameImpl() + " defines mode " + modelMode.name +
                        " with degenerate tile dimensions only.");

  // A minimum of -1 means the mode has none. Otherwise it is rounded up to a power of two before
  // comparing: a minimum of 5000 needs 8192 slots, so a fixed count of 4096 is refused.
  if (modelMode.minNumSlotsInTile != -1) {
    const int h = static_cast<int>(MathUtils::roundUpToPowerOf2(modelMode.minNumSlotsInTile));
    if (he->getMaxSupportedNumSlots() < h)
      return refuse(" that requires minimal number of slots in a tile (" + to_string(h) +
                    ") that is not supported by " + he->getContextFileHeaderCode());
    if (heRunReq.hasFixedNumSlots() && heRunReq.getFixedNumSlots() < h)
      return refuse(" that requires minimal number of slots in a tile (" + to_string(h) +
                    ") that is higher than the requested fixed number of slots (" +
                    to_string(heRunReq.getFixedNumSlots()) + ")");
  }
  if (!modelMode.hasInputsBatchDim() && heRunReq.userProvidedBatchSize())
    return refuse(" with no batch dimension, cannot include a requirement for batch size");
  // Without a batch dimension samples cannot be packed together, so the only fixed batch size that
  // can be honoured is 1.
  if (!modelMode.hasInputsBatchDim() && fixedBatchSize.has_value() && *fixedBatchSize != 1)
    return refuse(" with no batch dimension, cannot include fixed batch size (fit batch size or model-specified "
                  "fixed batch size) for a value other than 1 as a parameter of the plain model. Given batch size "
                  "is " +
                  to_string(*fixedBatchSize));
  // Here the batch dimension exists but has tile size 1, so the request is ignored with a message
  // and the mode is still searched, unlike the refusals above.
  if (!modelMode.hasNonDegenerateInputsBatchDim() && heRunReq.userProvidedBatchSize())
    out << "The model defines a mode where the batch dimension is degenerate. Therefore the batch size can't be "
           "tuned. Ignoring the request for batch size."
        << endl;

  // A layout fixed by the caller must match the mode in number of dimensions, in minimum slots and
  // in having tile size 1 along every degenerate dimension.
  if (heRunReq.fixedTileLayout.has_value()) {
    const TTShape& layout = *heRunReq.fixedTileLayout;
    const string l = layout.toString(VERBOSITY_REGULAR);
    if (layout.getNumDims() != modelMode.tileDims)
      return refuse(" that requires " + to_string(modelMode.tileDims) +
                    "D tiles, which are not compatible with a fixed tile layout of " + l);
    if (modelMode.minNumSlotsInTile != -1 && layout.getNumSlotsInTile() < modelMode.minNumSlotsInTile)
      return refuse(" that requires a minimal number of slots in tile of " + to_string(modelMode.minNumSlotsInTile) +
                    ", which is not compatible with a fixed tile layout of " + l);
    for (int dim : modelMode.degenerateDims) {
      layout.validateDimExists(dim);
      if (layout.getDim(dim).getTileSize() != 1)
        return refuse(" that requires dimension " + to_string(dim) +
                      " to be degenerate, which is not compatible with a fixed tile layout of " + l);
    }
  }

  // Both are kept per mode: a layout tried for one mode must be evaluated again for the next, and
  // the summary below counts this mode's evaluations only.
  triedLayouts.clear();
  numProfilesEvaluated.store(0);
  optional<HeProfile> res;
  // The order of the tests decides: transformer mode has its own search even with a fixed layout,
  // and a fixed layout leaves nothing to search, so it is evaluated once. The 1D search is for
  // modes with a single non-degenerate dimension, such as 5 tile dimensions of which 4 are
  // degenerate.
  if (modelMode.name == ModelMode::TRANSFORMER_MODE)
    res = runTransformerSearch(modelMode, verbose, out);
  else if (heRunReq.fixedTileLayout.has_value())
    res = evaluateLayout(*heRunReq.fixedTileLayout, modelMode);
  else if (modelMode.tileDims - 1 == static_cast<int>(modelMode.degenerateDims.size()))
    res = run1DModeSearch(modelMode, verbose, out);
  else if (heRunReq.exhaustiveSearch)
    res = runExhaustiveSearch(modelMode, verbose, out);
  else
    res = runLocalSearch(modelMode, verbose, out);

  if (verbose) {
    out << "*** Search summary for mode " << modelMode.name << " ***" << endl;
    out << "Profiles evaluated: " << numProfilesEvaluated.load() << endl;
    if (!res.has_value())
      out << "No feasible profiles found" << endl;
    else if (getMaxMeasuredToRequiredRatio(*res) <= 1)
      out << "Best profile:" << endl << *res << flush;
    else
      out << "No profiles found to meet the HE run requirements, found the following feasible profile that does "
             "not meet the HE run requirements:"
          << endl
          << *res << flush;
  }
  return res;
}

// Reduces all limits to one number, the worst ratio of estimate to limit. With memory at 6 of 8
// and time at 3 of 2 the ratios are 0.75 and 1.5, so the result is 1.5 and the profile does not
// qualify.
double HeProfileOptimizer::getMaxMeasuredToRequiredRatio(const HeProfile& profile) const
{
  const ModelMeasures& m = profile.measures;
  // Some limits bound sums, so a profile can meet the input and output limits separately and still
  // break the one on both together. A new limit takes effect in ranking and acceptance once it is
  // added here.
  const pair<int64_t, int64_t> ratios[] = {
      {m.modelMemory, heRunReq.maxModelMemory},
      {m.inputMemory, heRunReq.maxInputMemory},
      {m.outputMemory, heRunReq.maxOutputMemory},
      {m.contextMemory, heRunReq.maxContextMemory},
      {m.inputMemory + m.outputMemory, heRunReq.maxBatchMemory},
      {m.contextMemory + m.inputMemory + m.outputMemory, heRunReq.maxClientInferenceMemory},
      {m.getInferenceMemory(), getEffectiveMaxInferenceMemory()},
      {m.predictCpuTime, heRunReq.maxPredictCpuTime},
      {m.fitCpuTime, heRunReq.maxFitCpuTime},
      {m.initModelCpuTime, heRunReq.maxInitModelCpuTime},
      {m.encryptInputCpuTime, heRunReq.maxEncryptInputCpuTime},
      {m.decryptOutputCpuTime, heRunReq.maxDecryptOutputCpuTime},
      {m.encryptInputCpuTime + m.decryptOutputCpuTime, heRunReq.maxClientInferenceCpuTime},
      {m.encryptInputCpuTime + m.decryptOutputCpuTime + m.predictCpuTime, heRunReq.maxInferenceCpuTime},
  };
  double res = 0;
  bool first = true;
  for (const auto& r : ratios) {
    // The conversion comes before the division because integer division would truncate: 3 over a
    // limit of 2 would give 1 and count as within it.
    double ratio = static_cast<double>(r.first) / static_cast<double>(r.second);
    if (first || ratio > res)
      res = ratio;
    first = false;
  }
  return res;
}

// The machine's memory takes the place of the requirement when the constructor recorded one;
// otherwise the caller's own limit applies.
int64_t HeProfileOptimizer::getEffectiveMaxInferenceMemory() const
{
  return machineMemory > 0 ? machineMemory : heRunReq.maxInferenceMemory;
}

bool HeProfileOptimizer::doesProfileSatisfiesLimitations(const HeProfile& profile) const
{
  return getMaxMeasuredToRequiredRatio(profile) <= 1;
}

// Orders candidates: any profile beats none, one within the limits beats one beyond them, two
// within them compare by target value (lower wins), and two beyond them by how far they overshoot,
// so 1.4 beats 2. Ties give false, which keeps the profile found earlier.
bool HeProfileOptimizer::isBetter(const optional<HeProfile>& a, const optional<HeProfile>& b) const
{
  if (!a.has_value())
    return false;
  if (!b.has_value())
    return true;
  const double ra = getMaxMeasuredToRequiredRatio(*a);
  const double rb = getMaxMeasuredToRequiredRatio(*b);
  if (ra <= 1 && rb <= 1)
    return a->getOptimizationTargetValue(heRunReq.optimizationTarget) <
           b->getOptimizationTargetValue(heRunReq.optimizationTarget);
  if (ra <= 1)
    return true;
  if (rb <= 1)
    return false;
  return ra < rb;
}

// Keeps one representative example per reason text, so that many rejected candidates do not flood
// the report.
void HeProfileOptimizer::storeReason(const string& reason, const optional<TTShape>& layout,
                                     const optional<HeConfigRequirement>& heConfReq, optional<int> depth) const
{
  string details;
  if (layout.has_value())
    details += "Tile layout:\n" + layout->toString(VERBOSITY_REGULAR) + "\n";
  if (heConfReq.has_value())
    details += heConfReq->toString(VERBOSITY_REGULAR);
  if (depth.has_value())
    details += "Multiplication depth required: " + to_string(*depth) + "\n";

  auto it = reasons.find(reason);
  if (it == reasons.end()) {
    // An unknown depth is stored as -1. No real depth is below that, so an example first stored
    // without a depth is kept.
    reasons[reason] = Reason{details, depth.value_or(-1)};
    return;
  }
  // The shallowest example wins, being the one closest to feasible: after depth 14, a candidate of
  // depth 11 replaces it and one of depth 17 is ignored.
  if (depth.has_value() && *depth < it->second.depth) {
    it->second.details = details;
    it->second.depth = *depth;
  }
}

// Writes each distinct reason with its stored example; reasons gathered from different modes
// appear together, and the collection is not emptied.
void HeProfileOptimizer::printReasons(ostream& out) const
{
  out << "Printing representative reasons for not finding a feasible HE profile:" << endl;
  out << endl;
  for (const auto& entry : reasons) {
    out << "**********" << endl;
    out << entry.first << endl;
    out << entry.second.details << endl;
  }
  out << flush;
}

// The text names slots, security and precisions but not the layout, so candidates differing only
// in layout share one entry and storeReason keeps the shallowest of them.
void HeProfileOptimizer::storeTooDeepModelReason(const HeProfile& profile) const
{
  const HeConfigRequirement& req = profile.heConfReq;
  string reason = "Model's multiplication depth is too high for non-bootstrappable computation (with " +
                  to_string(req.numSlots) + " slots, security level " + to_string(req.securityLevel) +
                  ", fractional precision " + to_string(req.fractionalPartPrecision) + " and integer precision " +
                  to_string(req.integerPartPrecision) + "). ";
  // The depth quoted as the ceiling is the explicit requirement's own when there is one, since the
  // search may not go beyond it; otherwise it is the best the context can reach for these
  // settings.
  if (heRunReq.explicitHeConfReq.has_value())
    reason += "Multiplication depth of the explicit HE config requirement is " +
              to_string(heRunReq.explicitHeConfReq->multiplicationDepth);
  else
    reason += "Maximal depth feasible for " + he->getContextFileHeaderCode() + " is " +
              to_string(he->getBestFeasibleMulDepth(req));
  const int depth = profile.measures.chainIndexConsumedTotal;
  // A consumed total of -1 means the depth is not known, and is passed on as an empty value so
  // that it is neither printed nor compared.
  storeReason(reason, profile.tileLayout, nullopt, depth == -1 ? optional<int>() : optional<int>(depth));
}

} // namespace ulvarix
