/*
 * Holds the settings a model was compiled to, writes and reads them as JSON text or in a binary
 * form, and estimates cost and output error from them. Both readers fill a separate profile, check
 * its fields and only then replace this one, marking it as read from outside. That mark matters
 * later: validateForContextCreation then refuses a context that does not encrypt or a level below
 * 128 bits unless this was explicitly allowed. A field added to the profile has to be handled in
 * both writers and both readers, in matching order for the binary form.
 */
#include "ai/HeProfile.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "ai/HeRunRequirements.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {

namespace {

// The flag exists so that the registration runs during static initialisation; its value is not
// used here.
const bool registered = registerSaveableClassNoContext<HeProfile>("HeProfile");

// The text form's output_error_growth where it is not known.
const char* const UNKNOWN_GROWTH = "unknown";

// The saved form holds the circuit memory limits in 32 bits.
int32_t checkedInt32Limit(int64_t value, const string& name)
{
  // Both ends of the range are accepted: 2147483647 can be saved, 2147483648 is refused. Without
  // the test the cast would silently store a different limit.
  if (value < numeric_limits<int32_t>::min() || value > numeric_limits<int32_t>::max())
    throw invalid_argument("HE profile: the " + name + " (" + to_string(value) +
                           ") cannot be saved, it exceeds the 32-bit range of the saved form");
  return static_cast<int32_t>(value);
}

// A negative setting stands for one left to the default. Zero is a real value and is printed as a
// number.
string orDefault(long long value)
{
  return value < 0 ? "Default" : to_string(value);
}

} // namespace

// Dropping the mark is as important as the level: with it still set, validateForContextCreation
// would refuse level 0 for a profile that was read from text or a saved form.
void HeProfile::setNotSecure()
{
  heConfReq.securityLevel = 0;
  readFromOutside = false;
}

// Also switches the profile to the mockup context. A temporary one is built just to ask for the
// code that names it, so the name cannot drift from the class.
void HeProfile::setNotSecureMockup()
{
  heConfReq.securityLevel = 0;
  contextName = MockupContext().getContextFileHeaderCode();
  readFromOutside = false;
}

// The square root of the largest tile size: a layout of 16 by 512 gives about 22.6. A layout
// without dimensions gives 1, because the search starts there.
double HeProfile::getLayoutErrorFactor() const
{
  int largest = 1;
  for (int i = 0; i < tileLayout.getNumDims(); ++i)
    largest = std::max(largest, tileLayout.getDim(i).getTileSize());
  return std::sqrt(static_cast<double>(largest));
}

// Multiplies a rounding unit by the number of steps that add noise and by how much the weights
// enlarge it. Bootstrappable profiles use a formula of their own, as the depth no longer bounds
// the number of steps. A profile that lacks the needed numbers makes it throw rather than return a
// guess.
double HeProfile::getEstimatedOutputError() const
{
  const HeConfigRequirement& req = heConfReq;
  // Catches fields left at -1, which would otherwise give a meaningless but plausible number.
  if (req.numSlots < 1 || req.fractionalPartPrecision < 1 || req.multiplicationDepth < 0)
    throw invalid_argument("The profile's requirement is incomplete: its output error cannot be estimated");
  // The slot count times 2^-fraction: 8192 slots with 40 fractional bits give 2^13 * 2^-40 =
  // 2^-27, about 7.5e-9.
  const double unit = req.numSlots * std::ldexp(1.0, -req.fractionalPartPrecision);
  // A sum over a dimension adds up the rounding noise of every slot it covers, the unused ones included: about
  // the square root of their number, at most the largest tile size.
  const double sums = getLayoutErrorFactor();
  // A bootstrap refreshes the error, and leaves an error of its own, about 2^-20 or less, and 2^-(fraction - 14)
  // at narrow scales.
  // Weights that enlarge values enlarge the noise with them, and the noise of every step after.
  if (std::isnan(outputErrorGrowth))
    throw runtime_error("This profile's output error is not known: it was read from a saved model or profile, whose "
                        "binary form does not hold how the model's weights grow the error. Its text form, and the "
                        "profile the optimiser gives, hold it");
  // Growth below 1 counts as 1, so shrinking weights never lower the estimate. The NaN test has to
  // come before this line: std::max(1.0, NaN) returns 1.0, which would pass an unknown growth off
  // as none.
  const double growth = std::max(1.0, outputErrorGrowth);
  if (req.bootstrappable && !std::isfinite(growth))
    throw runtime_error("This profile's output error has no finite estimate");
  // The second term follows the scale: 40 fractional bits give min(20, 26), so 2^-20, while 30
  // bits give min(20, 16), so the coarser 2^-16.
  if (req.bootstrappable)
    return growth * (BOOTSTRAPPED_OUTPUT_ERROR * unit * (1 + sums) +
                     BOOTSTRAP_ERROR_FACTOR * std::ldexp(1.0, -std::min(20, req.fractionalPartPrecision - 14)));
  // The depth the model consumes when the optimiser measured it, else the whole chain; never less than the chain
  // index the model starts at, which the model uses all of (an edited text may lower the measure alone).
  const int depth = measures.chainIndexConsumedTotal >= 0
                        ? std::max(measures.chainIndexConsumedTotal, baseChainIndex)
                        : req.multiplicationDepth;
  // With depth 10 and a largest tile size of 256, sums is 16 and the bracket is 11 + 160 = 171
  // units. The extra 1 keeps some error even for a model of depth 0.
  const double error = growth * OUTPUT_ERROR_PER_STEP * unit * ((depth + 1) + sums * depth);
  // A large growth can overflow the product to infinity even when growth itself is finite.
  if (!std::isfinite(error))
    throw runtime_error("This profile's output error has no finite estimate");
  return error;
}

namespace {

// A context is built only from a complete requirement with a depth the model can start at; a text may say
// anything.
void validateReadRequirement(const HeConfigRequirement& req, const TTShape& tileLayout, int baseChainIndex,
                             int depthUsed, int depthUsedByModel)
{
  // Stricter than validateReadFields, which lets -1 through as unset: a profile may be read while
  // incomplete, but a context cannot be built from it. The same holds for the depth, the security
  // level and the precisions below.
  if (req.numSlots < 1)
    throw invalid_argument("The profile's number of slots must be positive, got " + to_string(req.numSlots));
  // The model's tiles fill the slots exactly: a context of another size could not hold them.
  if (tileLayout.getNumDims() > 0 && tileLayout.getNumSlotsInTile() != req.numSlots)
    throw invalid_argument("The profile's number of slots " + to_string(req.numSlots) +
                           " differs from the " + to_string(tileLayout.getNumSlotsInTile()) +
                           " slots of its tile layout " + tileLayout.tileLayoutToString());
  // This comes before the depth is compared with what the model uses, so an unset depth is
  // reported as such and not as too small.
  if (req.multiplicationDepth < 0)
    throw invalid_argument("The profile's multiplication depth must be 0 or more, got " +
                           to_string(req.multiplicationDepth));
  // A model that consumes no chain index runs at depth 0; one that starts higher cannot.
  if (!req.bootstrappable && (baseChainIndex > req.multiplicationDepth || depthUsed > req.multiplicationDepth))
    throw invalid_argument("The profile's multiplication depth " + to_string(req.multiplicationDepth) +
                           " is below what its model uses (base chain index " + to_string(baseChainIndex) +
                           ", chain indexes consumed " + to_string(depthUsed) + ")");
  // A model started lower than the levels it consumes runs out of them.
  if (!req.bootstrappable && depthUsedByModel >= 0 && baseChainIndex < depthUsedByModel)
    throw invalid_argument("The profile's base chain index " + to_string(baseChainIndex) +
                           " is below the " + to_string(depthUsedByModel) + " chain indexes its model consumes");
  if (req.securityLevel < 0)
    throw invalid_argument("The profile's security level must be 0 or more, got " + to_string(req.securityLevel));
  if (req.fractionalPartPrecision < 1)
    throw invalid_argument("The profile's fractional part precision must be positive, got " +
                           to_string(req.fractionalPartPrecision));
  if (req.integerPartPrecision < 0)
    throw invalid_argument("The profile's integer part precision must be 0 or more, got " +
                           to_string(req.integerPartPrecision));
}

// n & (n - 1) clears the lowest set bit, which leaves 0 only if there was just one: 8 & 7 is 0, 12
// & 11 is 8. Zero would pass that test too, so it is excluded first.
bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// A chain index a text or saved form states: -1 where the field is unset, else within the chain of the requirement's
// depth (when the depth is known).
void checkChainIndexField(const string& field, int value, int depth)
{
  // With depth 10, -1 to 10 pass and 11 is refused. A negative depth means the chain is not known,
  // and then only the lower end is checked.
  if (value < -1 || (depth >= 0 && value > depth))
    throw invalid_argument("The profile's " + field + " " + to_string(value) + " is out of range: it must lie in 0 to " +
                           (depth >= 0 ? "the multiplication depth " + to_string(depth) : string("the depth")) +
                           ", or be -1 where unset");
}

// The worker settings HeRunRequirements::setCircuitOptimization refuses, refused as read, naming the profile's fields.
void checkCircuitWorkers(const HeProfile& p)
{
  // The plain ranges are checked whether or not the profile uses a circuit; rules that combine the
  // fields apply only when it does.
  const int threads = p.getCircuitNumThreads();
  const int gpuWorkers = p.getCircuitGpuWorkers();
  const string& strategy = p.getCircuitSchedulingStrategy();
  const int maxThreads = 1024;
  if (threads > maxThreads)
    throw invalid_argument("The profile's circuit_num_threads " + to_string(threads) + " is out of range: a circuit "
                           "runs on at most " + to_string(maxThreads) + " threads (-1 takes one per CPU)");
  if (threads < -1)
    throw invalid_argument("The profile's circuit_num_threads " + to_string(threads) + " is out of range: give a "
                           "count of threads, or -1 for one per CPU");
  if (gpuWorkers < 0)
    throw invalid_argument("The profile's circuit_gpu_workers " + to_string(gpuWorkers) + " is negative: give a "
                           "count of GPU workers, 0 for none");
  // Without circuit optimization no worker is started, so zero threads and zero GPU workers are no
  // contradiction.
  if (!p.getCircuitOptimization())
    return;
  // Compares with exactly 0, because -1 threads is a valid request for one per CPU.
  if (threads == 0 && gpuWorkers == 0)
    throw invalid_argument("The profile's circuit_num_threads and circuit_gpu_workers are 0: a circuit needs at least "
                           "one CPU thread or GPU worker (-1 threads takes one per CPU)");
  if (strategy == "gpu_mem" && gpuWorkers == 0)
    throw invalid_argument("The profile's circuit_scheduling_strategy gpu_mem keeps the circuit's tiles in GPU "
                           "memory: it needs GPU workers, and circuit_gpu_workers is 0");
  // Exactly one GPU worker is accepted, not several. Any thread setting but 0 will do, including
  // -1.
  if (strategy == "mtiles_on_cpu" && (gpuWorkers != 1 || threads == 0))
    throw invalid_argument("The profile's circuit_scheduling_strategy mtiles_on_cpu builds tiles on CPU threads for "
                           "one GPU: it needs circuit_gpu_workers 1 and a CPU thread, and circuit_gpu_workers is " +
                           to_string(gpuWorkers) + " and circuit_num_threads " + to_string(threads));
}

// A text or saved form may say anything. The fields a context and a model are built from are checked as they are
// read, so that an edited value is refused here, naming its field, rather than failing deep inside an encode.
void validateReadFields(const HeProfile& p)
{
  // Checks both single fields and pairs that must agree, accepting -1 where a field may be unset.
  // It throws invalid_argument throughout, which fromString relies on to add its prefix. The first
  // failing check decides the message, so a text with several bad values reports one at a time.
  const HeConfigRequirement& req = p.heConfReq;
  HeRunRequirements::requireKnownCircuitSchedulingStrategy(p.circuitSchedulingStrategy,
                                                           "The profile's circuit_scheduling_strategy");
  HeRunRequirements::requireMeaningfulCircuitMemoryLimit(p.circuitMemoryLimit, "The profile's circuit_memory_limit");
  HeRunRequirements::requireMeaningfulCircuitMemoryLimit(p.circuitGpuMemoryLimit,
                                                         "The profile's circuit_gpu_memory_limit");
  checkCircuitWorkers(p);
  p.measures.validate("measures.");
  // For example, 8192 and -1 pass, while 0 and 6000 are refused.
  if (req.numSlots != -1 && !isPowerOfTwo(req.numSlots))
    throw invalid_argument("The profile's num_slots " + to_string(req.numSlots) +
                           " is not a power of two (or -1 where unset)");
  if (req.multiplicationDepth < -1)
    throw invalid_argument("The profile's multiplication_depth " + to_string(req.multiplicationDepth) +
                           " is negative (only -1 marks it unset)");
  // Written as two conditions because 0 lies between the unset mark and the smallest valid value
  // and must be refused.
  if (req.fractionalPartPrecision != -1 && req.fractionalPartPrecision < 1)
    throw invalid_argument("The profile's fractional_part_precision " + to_string(req.fractionalPartPrecision) +
                           " must be positive (or -1 where unset)");
  if (req.integerPartPrecision < -1)
    throw invalid_argument("The profile's integer_part_precision " + to_string(req.integerPartPrecision) +
                           " is negative (only -1 marks it unset)");
  // As a requirement takes it (0 for none, else 128 bits and up), and as far as a context is built (256 bits).
  if (req.securityLevel != 0 && (req.securityLevel < 128 || req.securityLevel > 256))
    throw invalid_argument("The profile's security_level " + to_string(req.securityLevel) +
                           " is not a level a context is built at: give 128 to 256 bits, or 0 for test parameters "
                           "without security");
  // May be -1 here, which checkChainIndexField takes as a chain of unknown length.
  const int depth = req.multiplicationDepth;
  // The model was laid out for the chain indexes its bootstrapping lands on and starts from: a profile that
  // states no bootstrapping configuration cannot say which, and no context built for it would match.
  if (req.bootstrappable && !req.bootstrapConfig)
    throw invalid_argument("The profile's bootstrap_config is absent (he_conf_req.bootstrap_config.exists is "
                           "false) while its he_conf_req is bootstrappable: a bootstrappable profile states the "
                           "target_chain_index and min_chain_index_for_bootstrapping its model was compiled for. "
                           "Compile the model again, or set bootstrappable false for a chain without bootstrapping");
  // Each index is held to the chain first, then the two are compared. Equal values pass; a target
  // of 8 with a minimum of 9 is refused. An unset target skips the comparison.
  if (req.bootstrapConfig) {
    const BootstrapConfig& bs = *req.bootstrapConfig;
    checkChainIndexField("target_chain_index", bs.targetChainIndex, depth);
    checkChainIndexField("min_chain_index_for_bootstrapping", bs.minChainIndexForBootstrapping, depth);
    // Bootstrapping lands on the target: below the index that triggers it, every result would bootstrap again.
    if (bs.targetChainIndex != -1 && bs.minChainIndexForBootstrapping > bs.targetChainIndex)
      throw invalid_argument("The profile's min_chain_index_for_bootstrapping " +
                             to_string(bs.minChainIndexForBootstrapping) + " is above its target_chain_index " +
                             to_string(bs.targetChainIndex));
  }
  // Allows -1 by itself; the next check withdraws that once the requirement states a depth.
  checkChainIndexField("base_chain_index", p.baseChainIndex, depth);
  // A model starts at a chain index of its context: with a chain stated, the base must be one of it.
  if (depth >= 0 && p.baseChainIndex < 0)
    throw invalid_argument("The profile's base_chain_index " + to_string(p.baseChainIndex) +
                           " is unset, while its requirement states a chain of depth " + to_string(depth) +
                           ": a model starts at a chain index from 0 to the depth");
  // Zero is refused because getOptimizationTargetValue divides by this value whenever it is not
  // -1.
  if (p.optimalBatchSize < -1 || p.optimalBatchSize == 0)
    throw invalid_argument("The profile's optimal_batch_size " + to_string(p.optimalBatchSize) +
                           " must be positive (or -1 where unset)");
  // NaN: not known, as for a profile read from the binary form.
  if (!std::isnan(p.outputErrorGrowth) &&
      (!(p.outputErrorGrowth >= 1) || !(p.outputErrorGrowth <= HeProfile::MAX_OUTPUT_ERROR_GROWTH)))
  {
    // A stream prints a huge value in short form, such as 1e+40, where to_string would spell out
    // all its digits.
    ostringstream value;
    value << p.outputErrorGrowth;
    throw invalid_argument("The profile's output_error_growth " + value.str() +
                           " must be a finite number of 1 or more, at most 1e30");
  }
  // The index is shifted by one so that the message names the field as the text form does,
  // starting at t1.
  for (int i = 0; i < p.tileLayout.getNumDims(); ++i)
    if (p.tileLayout.getDim(i).getTileSize() < 1)
      throw invalid_argument("The profile's tile_layout.t" + to_string(i + 1) + " " +
                             to_string(p.tileLayout.getDim(i).getTileSize()) + " must be positive");
}

} // namespace

// Works in two stages: the requirement must be complete and fit the model for any profile, and
// then a profile that came from outside must also ask for real encryption. Only the second stage
// can be waived, by allowInsecure or by the setters that clear the mark.
void HeProfile::validateForContextCreation(bool contextEncrypts, bool allowInsecure) const
{
  validateReadRequirement(heConfReq, tileLayout, baseChainIndex, measures.chainIndexConsumedTotal,
                          measures.chainIndexConsumedByModel);
  // A profile built within the program has its settings from the caller, so a low level there is
  // taken as intended.
  if (!readFromOutside || allowInsecure)
    return;
  if (!contextEncrypts)
    throw invalid_argument("The profile names context \"" + contextName +
                           "\", which does not encrypt: it computes in the clear. A profile read from text or a "
                           "saved form runs so only when allowed explicitly: call set_not_secure_mockup() or "
                           "allow_insecure() on it, or pass allow_insecure=True.");
  // Level 128 itself passes. The level is looked at only after the context is known to encrypt,
  // since it says nothing about one that computes in the clear.
  if (heConfReq.securityLevel < 128)
    throw invalid_argument("The profile asks for security level " + to_string(heConfReq.securityLevel) +
                           ", below 128 bits. A profile read from text or a saved form runs below 128 bits only "
                           "when allowed explicitly: call set_not_secure() or allow_insecure() on it, or pass "
                           "allow_insecure=True.");
}

void HeProfile::setMultiPartyConfig(const MultiPartyConfig& config) { heConfReq.multiPartyConfig = config; }

// Turns the measures into one number for the chosen target, per sample when a batch size is known.
// Only the server-side target covers fit mode and AES inputs; other combinations throw, so they
// cannot be ranked on incomplete figures.
double HeProfile::getOptimizationTargetValue(OPTIMIZATION_TARGET target) const
{
  double value;
  if (target == SERVER_SIDE_CPU_PER_SAMPLE) {
    value = static_cast<double>(fitMode ? measures.fitCpuTime : measures.predictCpuTime);
    // The model's own time does not include preparing the inputs, so work the server does for AES
    // or generic packing is added on top.
    if (useAesInputs)
      value += static_cast<double>(measures.decryptAesInputCpuTime + measures.packAesInputCpuTime);
    if (useGenericPackingInputs)
      value += static_cast<double>(measures.adjustGenericInputCpuTime);
  } else if (fitMode) {
    // Reached only for targets other than the server-side one, as that was handled above; the same
    // goes for the AES branch.
    throw runtime_error("In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only supported optimization target");
  } else if (useAesInputs) {
    throw runtime_error("When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only supported optimization target");
  } else if (target == CLIENT_SIDE_CPU_PER_SAMPLE) {
    value = static_cast<double>(measures.encryptInputCpuTime + measures.decryptOutputCpuTime);
  } else if (target == END_TO_END_LATENCY_PER_SAMPLE) {
    value = static_cast<double>(measures.latency);
  } else {
    throw runtime_error("Unknown optimization target: " + to_string(static_cast<int>(target)));
  }
  // The measures cover a whole batch: a time of 800 with a batch size of 16 gives 50 per sample.
  // With -1 the value stays as measured.
  if (optimalBatchSize != -1)
    value /= optimalBatchSize;
  return value;
}

// Fills a profile directly from the arguments, without the optimizer and without measures of its
// own. The unnamed bool is accepted but has no effect.
HeProfile HeProfile::createForTest(const HeConfigRequirement& req, const TTShape& layout, const string& modeName,
                                   int batchDim, bool isModelEncrypted, bool circuitOptimization, LazyMode lazyMode,
                                   bool, const string& contextName)
{
  HeProfile p;
  p.heConfReq = req;
  p.tileLayout = layout;
  p.modeName = modeName;
  p.isModelEncrypted = isModelEncrypted;
  p.circuitOptimization = circuitOptimization;
  p.lazyMode = lazyMode;
  p.contextName = contextName;
  // A batchDim of -1 means there is none, and the optimal batch size keeps its default. Otherwise
  // one tile's length along that dimension is taken as the batch.
  if (batchDim != -1) {
    layout.validateDimExists(batchDim);
    p.optimalBatchSize = layout.getDim(batchDim).getTileSize();
  }
  // A bootstrapping model starts where a bootstrap lands; one without starts at the top of the
  // chain, its full depth.
  if (req.bootstrappable && req.bootstrapConfig.has_value())
    p.baseChainIndex = req.bootstrapConfig->targetChainIndex;
  else
    p.baseChainIndex = req.multiplicationDepth;
  return p;
}

// The keys written here are the ones fromString looks up, so renaming one breaks reading texts
// already stored. Of the layout only the number of dimensions and their tile sizes are kept.
string HeProfile::toString() const
{
  JsonWrapper jw;
  jw.init();
  heConfReq.toJson(jw, "he_conf_req.");
  measures.toJson(jw, "measures.");
  jw.setString("context_name", contextName);
  jw.setBool("fit_mode", fitMode);
  jw.setDimImt("tile_layout.num_dims", tileLayout.getNumDims());
  for (int i = 0; i < tileLayout.getNumDims(); ++i)
    jw.setDimImt("tile_layout.t" + to_string(i + 1), tileLayout.getDim(i).getTileSize());
  jw.setString("mode_name", modeName);
  jw.setInt("optimal_batch_size", optimalBatchSize);
  jw.setBool("model_encrypted", isModelEncrypted);
  jw.setBool("circuit_optimization", circuitOptimization);
  jw.setString("circuit_scheduling_strategy", circuitSchedulingStrategy);
  jw.setInt("circuit_num_threads", circuitNumThreads);
  jw.setInt64("circuit_memory_limit", circuitMemoryLimit);
  jw.setInt("circuit_gpu_workers", circuitGpuWorkers);
  jw.setInt64("circuit_gpu_memory_limit", circuitGpuMemoryLimit);
  // Enumerations are written as their numbers, here and for the optimized device, so changing the
  // values of the enumerators changes what stored texts mean.
  jw.setInt("lazy_mode", lazyMode);
  jw.setString("lazy_load_dir", lazyLoadDir);
  jw.setInt("base_chain_index", baseChainIndex);
  jw.setBool("use_aes_inputs", useAesInputs);
  jw.setBool("use_generic_packing_inputs", useGenericPackingInputs);
  jw.setInt("optimized_device", optimizedDevice);
  jw.setBool("hybrid_device_utilization", hybridDeviceUtilization);
  // JSON has no way to write NaN, so an unknown growth is written as a word that fromString turns
  // back into NaN.
  if (std::isnan(outputErrorGrowth))
    jw.setString("output_error_growth", UNKNOWN_GROWTH);
  else
    jw.setDouble("output_error_growth", outputErrorGrowth);
  return jw.toString();
}

// Works in two steps with different errors: a text that cannot be parsed gives a runtime_error
// with the cause nested, one that parses but holds a bad value gives an invalid_argument. Only
// after both does the copy replace this profile.
void HeProfile::fromString(const string& text)
{
  const string prefix = "Loading HE profile from string failed";
  // Parse into a copy: a refused text leaves this profile as it was.
  HeProfile p(*this);
  int numDims = 0;
  try {
    JsonWrapper jw;
    jw.load(text);
    p.heConfReq.fromJson(jw, "he_conf_req.");
    p.measures.fromJson(jw, "measures.");
    p.contextName = jw.getString("context_name");
    p.fitMode = jw.getBool("fit_mode");
    numDims = jw.getDimInt("tile_layout.num_dims");
    p.tileLayout = TTShape();
    // Reads t1 up to the stated count, so a layout of 16 by 512 has the keys t1 and t2. A negative
    // count runs no round and is reported further down.
    for (int i = 1; i <= numDims; ++i)
      p.tileLayout.addDim(TTDim(-1, jw.getDimInt("tile_layout.t" + to_string(i)), 1, false, false, false));
    p.modeName = jw.getString("mode_name");
    p.optimalBatchSize = jw.getInt("optimal_batch_size");
    p.isModelEncrypted = jw.getBool("model_encrypted");
    p.circuitOptimization = jw.getBool("circuit_optimization");
    p.circuitSchedulingStrategy = jw.getString("circuit_scheduling_strategy");
    p.circuitNumThreads = jw.getInt("circuit_num_threads");
    p.circuitMemoryLimit = jw.getInt64("circuit_memory_limit");
    p.circuitGpuWorkers = jw.getInt("circuit_gpu_workers");
    p.circuitGpuMemoryLimit = jw.getInt64("circuit_gpu_memory_limit");
    int mode = jw.getInt("lazy_mode");
    // Checked before the cast, which would accept any number and leave a mode that no branch
    // expects.
    if (mode < 0 || mode > 2)
      throw runtime_error("Invalid lazy mode: " + to_string(mode));
    p.lazyMode = static_cast<LazyMode>(mode);
    p.lazyLoadDir = jw.getString("lazy_load_dir");
    p.baseChainIndex = jw.getInt("base_chain_index");
    p.useAesInputs = jw.getBool("use_aes_inputs");
    p.useGenericPackingInputs = jw.getBool("use_generic_packing_inputs");
    p.optimizedDevice = deviceTypeOf(jw.getInt("optimized_device"));
    p.hybridDeviceUtilization = jw.getBool("hybrid_device_utilization");
    // A text without the growth (written before it was kept, or edited) does not know it.
    if (!jw.doesKeyExist("output_error_growth"))
      p.outputErrorGrowth = std::numeric_limits<double>::quiet_NaN();
    else if (jw.getString("output_error_growth") == UNKNOWN_GROWTH)
      p.outputErrorGrowth = std::numeric_limits<double>::quiet_NaN();
    else
      p.outputErrorGrowth = jw.getDouble("output_error_growth");
  } catch (const exception& e) {
    // The parse error stays attached as the cause (Python's __cause__).
    throw_with_nested(runtime_error(prefix + ": " + e.what()));
  } catch (...) {
    throw_with_nested(runtime_error(prefix + ": unknown exception"));
  }
  // A text that parses but states a value out of range is the caller's mistake.
  try {
    // The count is tested apart from the other fields because the layout itself cannot show it: a
    // negative count leaves an empty layout, just like 0.
    if (numDims < 0)
      throw invalid_argument("The profile's tile_layout.num_dims " + to_string(numDims) +
                             " is negative: give the number of the layout's dimensions, 0 where unset");
    validateReadFields(p);
  } catch (const invalid_argument& e) {
    // Throws the same type again so that callers can still tell a bad value from a parse failure,
    // now with the prefix that says where it came from.
    throw invalid_argument(prefix + ": " + e.what());
  }
  // Set even if the text came from toString of a profile made here, since text can be edited in
  // between. It also undoes an earlier setNotSecure on this object.
  p.readFromOutside = true;
  *this = std::move(p);
}

void HeProfile::toJsonFile(const string& path) const
{
  // Binary mode keeps the bytes as they are, without line end translation on platforms that do it.
  ofstream out = FileUtils::openOfstream(path, ios::binary, ios::badbit | ios::failbit);
  out << toString();
}

void HeProfile::fromJsonFile(const string& path)
{
  ifstream in = FileUtils::openIfstream(path, ios::binary, ios::badbit | ios::failbit);
  // Reads the whole file including white space, which the >> operator would skip. The extra
  // parentheses around the first argument keep the line from being parsed as a function
  // declaration.
  string text((istreambuf_iterator<char>(in)), istreambuf_iterator<char>());
  fromString(text);
}

// Writes the fields one after another without names, so their order and widths are the format and
// must match loadImpl exactly.
void HeProfile::saveImpl(ostream& out) const
{
  // Both limits are narrowed before the first write, so a value that does not fit is refused with
  // nothing yet in the stream.
  int32_t memoryLimit = checkedInt32Limit(circuitMemoryLimit, "circuit memory limit");
  int32_t gpuMemoryLimit = checkedInt32Limit(circuitGpuMemoryLimit, "circuit GPU memory limit");
  heConfReq.save(out);
  measures.save(out);
  BinIoUtils::writeString(out, contextName);
  BinIoUtils::writeBool(out, fitMode);
  tileLayout.save(out);
  BinIoUtils::writeString(out, modeName);
  // Goes through the dimension writer, not writeInt32, and must be read back with readDimInt.
  BinIoUtils::writeDimInt(out, optimalBatchSize);
  BinIoUtils::writeBool(out, isModelEncrypted);
  BinIoUtils::writeBool(out, circuitOptimization);
  BinIoUtils::writeString(out, circuitSchedulingStrategy);
  BinIoUtils::writeInt32(out, circuitNumThreads);
  BinIoUtils::writeInt32(out, memoryLimit);
  BinIoUtils::writeInt32(out, circuitGpuWorkers);
  BinIoUtils::writeInt32(out, gpuMemoryLimit);
  BinIoUtils::writeInt32(out, lazyMode);
  BinIoUtils::writeString(out, lazyLoadDir);
  BinIoUtils::writeInt32(out, baseChainIndex);
  BinIoUtils::writeBool(out, useAesInputs);
  BinIoUtils::writeBool(out, useGenericPackingInputs);
  BinIoUtils::writeInt32(out, optimizedDevice);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
}

void HeProfile::loadImpl(istream& in)
{
  // Read into a copy: a refused load leaves this profile as it was.
  HeProfile p;
  // Starts from a fresh profile, whereas fromString starts from a copy of this one: whatever the
  // stream does not carry gets its default here and is not inherited.
  p.heConfReq.load(in);
  p.measures.load(in);
  // Strings are read with a limit of 10240, so a corrupted length cannot ask for a huge one.
  p.contextName = BinIoUtils::readString(in, 10240);
  p.fitMode = BinIoUtils::readBool(in);
  p.tileLayout.load(in);
  p.modeName = BinIoUtils::readString(in, 10240);
  p.optimalBatchSize = BinIoUtils::readDimInt(in);
  p.isModelEncrypted = BinIoUtils::readBool(in);
  p.circuitOptimization = BinIoUtils::readBool(in);
  p.circuitSchedulingStrategy = BinIoUtils::readString(in, 10240);
  p.circuitNumThreads = BinIoUtils::readInt32(in);
  // Saved in 32 bits but held in 64; widening keeps the sign, so a negative limit still reads as
  // the default.
  p.circuitMemoryLimit = BinIoUtils::readInt32(in);
  p.circuitGpuWorkers = BinIoUtils::readInt32(in);
  p.circuitGpuMemoryLimit = BinIoUtils::readInt32(in);
  // The range is checked as the number is read, so the cast only sees values from NONE to
  // LAZY_LOADING.
  p.lazyMode = static_cast<LazyMode>(BinIoUtils::readInt32Checked(in, NONE, LAZY_LOADING));
  p.lazyLoadDir = BinIoUtils::readString(in, 10240);
  p.baseChainIndex = BinIoUtils::readInt32(in);
  p.useAesInputs = BinIoUtils::readBool(in);
  p.useGenericPackingInputs = BinIoUtils::readBool(in);
  p.optimizedDevice = deviceTypeOf(BinIoUtils::readInt32(in));
  p.hybridDeviceUtilization = BinIoUtils::readBool(in);
  // The binary form does not hold the weights' growth of the error: its estimate is not known.
  p.outputErrorGrowth = std::numeric_limits<double>::quiet_NaN();
  // Both checks come before the assignment below, so a stream that fails either one leaves this
  // profile unchanged.
  requireContentReadWhole(in);
  validateReadFields(p);
  p.readFromOutside = true;
  *this = std::move(p);
}

// Prints the profile for people, not for reading back; toString is the form that can be parsed.
// With VERBOSITY_NONE nothing is written, not even the title.
void HeProfile::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "HE profile", title);
  out << endl;
  heConfReq.debugPrint("", verbosity, out);
  out << "HE context name: " << contextName << endl;
  out << "Mode: " << (fitMode ? "fit" : "predict") << endl;
  out << "Tile layout: " << tileLayout.tileLayoutToString() << endl;
  out << "Mode name: " << modeName << endl;
  out << "Is model encrypted: " << PrintUtils::boolToString(isModelEncrypted) << endl;
  out << "Using circuit optimization: " << PrintUtils::boolToString(circuitOptimization) << endl;
  // The worker settings have no effect without a circuit, so they are left out then.
  if (circuitOptimization) {
    out << "Circuit scheduling strategy: " << (circuitSchedulingStrategy.empty() ? "Default" : circuitSchedulingStrategy)
        << endl;
    out << "Circuit number of CPU workers: " << orDefault(circuitNumThreads) << endl;
    out << "Circuit RAM memory limit: " << orDefault(circuitMemoryLimit) << endl;
    // Printed as it stands, because this count has no default mark: 0 means no GPU workers.
    out << "Circuit number of GPU workers: " << circuitGpuWorkers << endl;
    out << "Circuit GPU memory limit: " << orDefault(circuitGpuMemoryLimit) << endl;
  }
  // A mode other than the two lazy ones is shown as none.
  out << "Lazy mode: " << (lazyMode == LAZY_LOADING ? "lazy loading" : lazyMode == LAZY_ENCODING ? "lazy encoding" : "none")
      << endl;
  if (!lazyLoadDir.empty())
    out << "Lazy load dir: " << lazyLoadDir << endl;
  out << "Base chain index: " << baseChainIndex << endl;
  out << "Use AES inputs: " << PrintUtils::boolToString(useAesInputs) << endl;
  out << "Use generically-packed inputs: " << PrintUtils::boolToString(useGenericPackingInputs) << endl;
  out << "Optimal batch size: " << (optimalBatchSize == -1 ? "N/A" : to_string(optimalBatchSize)) << endl;
  out << "Device optimized for: " << (optimizedDevice == DEVICE_GPU ? "GPU" : "CPU") << endl;
  out << "Hybrid device utilization: " << PrintUtils::boolToString(hybridDeviceUtilization) << endl;
  measures.debugPrint("", verbosity, out);
}

} // namespace ulvarix
