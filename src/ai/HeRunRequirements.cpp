/*
 * Gathers the limits, precisions, packing choices and device preferences for a model run under
 * homomorphic encryption, and refuses settings that cannot work. The setters check a value on its
 * own before storing it, while validate checks the settings against each other and against the
 * chosen HE context, so it belongs after the last setter. In several integer settings -1 means
 * "not set", and the getters resolve it: an explicit HE config requirement wins, then the caller's
 * value, then a default. That explicit requirement is held twice, as asked for and as the context
 * option actually builds it, and the second is derived again when the context options change.
 */
#include "ai/HeRunRequirements.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// The setMax setters call this before they store, so a refused value leaves the earlier limit in
// place. Zero is refused along with negatives, and name is the label the caller sees in the
// message.
void checkLimit(long long v, const char* name)
{
  if (v <= 0)
    throw invalid_argument(string(name) + " is " + to_string(v) + ": a limit must be positive");
}

string lazyModeToString(LazyMode mode)
{
  switch (mode) {
  case LAZY_LOADING:
    return "lazy loading";
  case LAZY_ENCODING:
    return "lazy encoding";
  default:
    return "none";
  }
}

// The first number a file holds, or 0 where it holds none (a control group without a limit says "max").
int64_t readNumber(const char* path, const string& label = "")
{
  // A file that cannot be opened makes the first read fail, so the loop is skipped and the result
  // is 0, the same as for a file without a number.
  ifstream in(path);
  string word;
  while (in >> word) {
    // With a label, words are skipped until it turns up and the word after it is parsed. Without
    // one, the very first word decides the result.
    if (!label.empty() && word != label)
      continue;
    if (!label.empty() && !(in >> word))
      return 0;
    try {
      // stoll stops at the first character that is not part of the number, so "12abc" would pass
      // as 12. Comparing used (2) with the word's length (5) rejects it. A word such as "max", or
      // a number too large for long long, throws and ends as 0 in the handler.
      size_t used = 0;
      const long long v = stoll(word, &used);
      if (used != word.size() || v <= 0)
        return 0;
      // /proc/meminfo counts kB.
      return label.empty() ? v : v * 1024;
    } catch (const exception&) {
      return 0;
    }
  }
  return 0;
}

} // namespace

// A value given in the environment wins outright. Otherwise the result is the smallest of the
// physical memory and the control group limits that could be read, so a container gets its own
// limit and not the host's size. The result is 0 when no source gives a number, and callers must
// take that as unknown.
int64_t HeRunRequirements::getMachineMemory()
{
  // A variable that is set but empty counts as not set.
  if (const char* given = getenv(MACHINE_MEMORY_VARIABLE); given != nullptr && *given != '\0') {
    try {
      size_t used = 0;
      const long long v = stoll(given, &used);
      if (used == strlen(given) && v > 0)
        return v;
    } catch (const exception&) {
    }
    // Reached by trailing characters, by zero or a negative number, and by text that stoll
    // refuses. The throw stands outside the try block, as the handler there would otherwise
    // swallow it.
    throw invalid_argument(string(MACHINE_MEMORY_VARIABLE) + " must be a positive number of bytes, not \"" + given +
                           "\"");
  }
  int64_t res = 0;
  // Keeps the smallest positive reading; res == 0 means nothing has been taken yet. With 16 GiB of
  // physical memory and a 4 GiB group limit, res goes from 16 GiB to 4 GiB. Readings of 0 are
  // ignored, so a missing file does no harm.
  auto take = [&res](int64_t v) {
    if (v > 0 && (res == 0 || v < res))
      res = v;
  };
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 for a value it cannot give. The cast comes before the multiplication so
  // that the product is computed in 64 bits even where long has 32.
  if (pages > 0 && pageSize > 0)
    take(static_cast<int64_t>(pages) * pageSize);
  take(readNumber("/proc/meminfo", "MemTotal:"));
  take(readNumber("/sys/fs/cgroup/memory.max"));
  // Version 1 reports no limit as a number near 2^63.
  take(readNumber("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
  return res;
}

HeRunRequirements::HeRunRequirements()
{
  // The defaults are whichever of these contexts are registered, in this order, so there may be
  // none or several. As validate accepts exactly one option, a program with several registered has
  // to call setHeContextOptions.
  for (const char* name : {"HEaaN_CKKS", "SEAL_CKKS", "Lattigo_CKKS"})
    if (HeContext::isRegisteredHeContext(name))
      defaultHeContextOptions.push_back(HeContext::getRegisteredHeContext(name));
}

void HeRunRequirements::optimizeForBatchSize(int size)
{
  // Refused here, not at the optimiser's start after the model is built. -1 takes the default back.
  if (size < 1 && size != -1)
    throw invalid_argument("batch_size is " + to_string(size) + ": a batch holds at least one sample (-1 takes the "
                           "default)");
  // This mode and an explicit batch size exclude each other, and whichever is set first blocks the
  // other. Once the mode is on, even -1 is refused here.
  if (noFixedBatchSize)
    throw invalid_argument(
        "Cannot optimize for a specific batch size, \"no fixed batch size\" mode was set");
  batchSize = size;
}

void HeRunRequirements::setNoFixedBatchSize()
{
  // Calling optimizeForBatchSize(-1) first clears an explicit size and lets this mode be set.
  if (batchSize != -1)
    throw invalid_argument(
        "Cannot set \"no fixed batch size\" mode, optimization for an explicit batch size was already set");
  noFixedBatchSize = true;
}

void HeRunRequirements::setSecurityLevel(int level)
{
  if (level < 128)
    throw invalid_argument("Setting security level to below 128 is not allowed. If you intend to run a non-secure "
                           "example for fast experiments use the method setNotSecure() or set_not_secure() in "
                           "python.");
  // A simple generic packing builds its requirement at the security level, so a new level means
  // deriving it again. This runs before the level is stored: if the packing cannot take the level,
  // the exception leaves the old one in force.
  if (useSimpleGenericPacking && !getHeContextOptions().empty())
    initSimpleGenericPacking(*getHeContextOptions().front(), simpleGenericPackingLight, level);
  securityLevel = level;
}

// The way to go below the floor of 128 that setSecurityLevel enforces. It stores 0 and not -1,
// because -1 means "not set" and would bring back the default level.
void HeRunRequirements::setNotSecure()
{
  cerr << "Warning: security will be off in this run." << endl;
  if (useSimpleGenericPacking && !getHeContextOptions().empty())
    initSimpleGenericPacking(*getHeContextOptions().front(), simpleGenericPackingLight, 0);
  securityLevel = 0;
}

// The value only counts while no explicit HE config requirement is present: the getter then
// answers from that requirement, and validate refuses the two together.
void HeRunRequirements::setIntegerPartPrecision(int precision)
{
  if (precision < 1)
    throw invalid_argument("The integer part precision must be at least 1 bit, got " + to_string(precision));
  integerPartPrecision = precision;
}

void HeRunRequirements::setFractionalPartPrecision(int precision, bool useMaxFeasible)
{
  // The bound is on the bits asked for, not on the output error. By the rule in the message, 30
  // bits would ask for an error of 2^-10, about 0.001.
  if (precision < MIN_FRACTIONAL_PART_PRECISION)
    throw invalid_argument("The fractional part precision must be at least " +
                           to_string(MIN_FRACTIONAL_PART_PRECISION) + " bits (the output error asked is 2^-(bits / 3)), got " +
                           to_string(precision));
  fractionalPartPrecision = precision;
  useMaxFeasiblePrecision = useMaxFeasible;
}

// Range checks on the numbers and the strategy name apply even when optimization is false, while
// the checks on combinations apply only when it is true. Nothing is stored until all of them pass,
// so a refused call keeps the previous circuit settings.
void HeRunRequirements::setCircuitOptimization(bool optimization, const string& schedulingStrategy, int numThreads,
                                               int64_t memoryLimit, int gpuWorkers, int64_t gpuMemoryLimit)
{
  // Each circuit thread holds its own working set; beyond this a request is a mistake, not a machine.
  const int maxThreads = 1024;
  if (numThreads > maxThreads)
    throw invalid_argument("num_threads is " + to_string(numThreads) + ": a circuit runs on at most " +
                           to_string(maxThreads) + " threads (-1 takes one per CPU)");
  if (numThreads < -1)
    throw invalid_argument("num_threads is " + to_string(numThreads) + ": give a count of threads, or -1 for one per "
                           "CPU");
  if (gpuWorkers < 0)
    throw invalid_argument("gpu_workers is " + to_string(gpuWorkers) + ": the number of GPU workers cannot be "
                           "negative");
  // Refused here, not when the model is encrypted after a whole compile.
  requireKnownCircuitSchedulingStrategy(schedulingStrategy, "scheduling_strategy");
  requireMeaningfulCircuitMemoryLimit(memoryLimit, "memory_limit");
  requireMeaningfulCircuitMemoryLimit(gpuMemoryLimit, "gpu_memory_limit");
  // Only an exact 0 means no CPU threads; -1 passes, as it stands for one thread per CPU. A
  // GPU-only circuit is therefore numThreads 0 with at least one GPU worker.
  if (optimization && numThreads == 0 && gpuWorkers == 0)
    throw invalid_argument("num_threads and gpu_workers are 0: a circuit runs on CPU threads and GPU workers, and "
                           "needs at least one (-1 threads takes one per CPU)");
  if (optimization && schedulingStrategy == "gpu_mem" && gpuWorkers == 0)
    throw invalid_argument("The gpu_mem scheduler keeps the circuit's tiles in GPU memory: it needs GPU workers, and "
                           "gpu_workers is 0");
  // One GPU worker with -1 threads passes, while two workers, or one worker with 0 threads, are
  // refused. The test is on the name itself, so an empty strategy is not held to it.
  if (optimization && schedulingStrategy == "mtiles_on_cpu" && (gpuWorkers != 1 || numThreads == 0))
    throw invalid_argument("The mtiles_on_cpu scheduler builds tiles on CPU threads for one GPU: it needs exactly one "
                           "GPU worker and at least one CPU thread, and gpu_workers is " + to_string(gpuWorkers) +
                           " and num_threads " + to_string(numThreads));
  circuitOptimization = optimization;
  circuitSchedulingStrategy = schedulingStrategy;
  circuitNumThreads = numThreads;
  circuitMemoryLimit = memoryLimit;
  circuitGpuWorkers = gpuWorkers;
  circuitGpuMemoryLimit = gpuMemoryLimit;
}

// Zero is not a way to say "no limit": only -1 is. A limit of exactly MIN_CIRCUIT_MEMORY_LIMIT is
// accepted. The field name lets both memory arguments of setCircuitOptimization share the check.
void HeRunRequirements::requireMeaningfulCircuitMemoryLimit(int64_t limit, const string& field)
{
  if (limit == -1 || limit >= MIN_CIRCUIT_MEMORY_LIMIT)
    return;
  throw invalid_argument(field + " is " + to_string(limit) + " bytes: a circuit's memory limit is at least " +
                         to_string(MIN_CIRCUIT_MEMORY_LIMIT) + " bytes (1 MiB), or -1 for none");
}

const vector<string>& HeRunRequirements::getCircuitSchedulingStrategies()
{
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid. A new scheduler must be listed here to be accepted, and any demands it makes on
  // threads or GPU workers belong in setCircuitOptimization, which compares names literally.
  static const vector<string> names = {"heft", "emb", "dev_pres", "gpu_mem", "mtiles_on_cpu"};
  return names;
}

void HeRunRequirements::requireKnownCircuitSchedulingStrategy(const string& strategy, const string& field)
{
  const vector<string>& names = getCircuitSchedulingStrategies();
  // An empty name passes because it asks for the default scheduler, so callers must be ready to
  // meet it as a stored value.
  if (strategy.empty() || find(names.begin(), names.end(), strategy) != names.end())
    return;
  // Joins the names as "heft, emb, dev_pres, ...": the separator is left out only while known is
  // still empty, before the first name.
  string known;
  for (const string& n : names)
    known += (known.empty() ? "" : ", ") + n;
  throw invalid_argument(field + " \"" + strategy + "\" is not a circuit scheduler: give one of " + known +
                         ", or \"\" for the default one");
}

void HeRunRequirements::setLazyMode(LazyMode mode, const string& dir)
{
  // Checked before anything is stored: a refused call leaves the requirements as they were.
  if (mode == LAZY_LOADING && dir.empty())
    throw runtime_error(
        "Lazy loading of the model weights requires specifying a directory in disk to write the objects in.");
  lazyMode = mode;
  // The directory is kept for lazy loading only; in the other modes the argument is ignored.
  if (mode == LAZY_LOADING)
    lazyLoadDir = dir;
}

// Stored without checks, since the context options and circuit settings it must agree with may
// still change. validate tests that a GPU target has GPU measures and that hybrid use is not
// combined with circuit optimization.
void HeRunRequirements::setOptimizedDevice(DeviceType device, bool hybridUtilization)
{
  optimizedDevice = device;
  hybridDeviceUtilization = hybridUtilization;
}

void HeRunRequirements::setFixedNumSlots(int n)
{
  // Taken as a sign-extended 64-bit value, every negative n fails the check.
  unsigned long long asUnsigned = static_cast<unsigned long long>(static_cast<long long>(n));
  // A power of 2 is the only value that rounding down leaves unchanged: 8 stays 8, while 6 becomes
  // 4 and is refused. The slot range of the actual HE context may be narrower than this and is
  // checked in validate.
  if (n < 1 || n > HeConfigRequirement::MAX_NUM_SLOTS || asUnsigned != MathUtils::roundDownToPowerOf2(asUnsigned))
    throw invalid_argument("fixed_num_slots is " + to_string(n) + ": the number of slots must be a power of 2 from 1 "
                           "to " + to_string(HeConfigRequirement::MAX_NUM_SLOTS));
  fixedNumSlots = n;
}

// The parameter is signed so that a negative argument appears as such in the message instead of
// wrapping to a huge number; after the check the cast cannot change the value.
void HeRunRequirements::setAesKeySize(long long keySize)
{
  if (keySize != 128 && keySize != 192 && keySize != 256)
    throw invalid_argument("aes_key_size is " + to_string(keySize) + ": AES keys are 128, 192 or 256 bits");
  aesKeySize = static_cast<uint64_t>(keySize);
}

// All four values are checked before the first is stored. The flag set at the end matters to
// validate, which demands a system specification for the end-to-end latency target and refuses one
// for the others.
void HeRunRequirements::setSystemSpec(double clientSpeedup, double serverSpeedup, long long clientSpeed,
                                      long long serverSpeed)
{
  const pair<double, const char*> speedups[] = {{clientSpeedup, "client_parallelization_speedup"},
                                                {serverSpeedup, "server_parallelization_speedup"}};
  // Written as a negated comparison so that NaN is refused too; value <= 0 is false for NaN and
  // would let it through.
  for (const auto& [value, name] : speedups)
    if (!(value > 0)) {
      // A stream is used because to_string prints a double with six fixed decimals, which would
      // show -0.0000001 as -0.000000.
      ostringstream text;
      text << name << " is " << value << ": a speed-up must be positive";
      throw invalid_argument(text.str());
    }
  const pair<long long, const char*> speeds[] = {{clientSpeed, "client_upload_speed"},
                                                 {serverSpeed, "server_upload_speed"}};
  for (const auto& [value, name] : speeds)
    if (value <= 0)
      throw invalid_argument(string(name) + " is " + to_string(value) + ": an upload speed must be positive");
  clientParallelizationSpeedup = clientSpeedup;
  serverParallelizationSpeedup = serverSpeedup;
  clientUploadSpeed = clientSpeed;
  serverUploadSpeed = serverSpeed;
  systemSpecSet = true;
}

// The memory limits are in bytes. Each setter checks its own value only, and the limits are not
// compared with one another, here or in validate.
void HeRunRequirements::setMaxModelMemory(long long v)
{
  checkLimit(v, "max_model_memory");
  maxModelMemory = v;
}
void HeRunRequirements::setMaxInputMemory(long long v)
{
  checkLimit(v, "max_input_memory");
  maxInputMemory = v;
}
void HeRunRequirements::setMaxOutputMemory(long long v)
{
  checkLimit(v, "max_output_memory");
  maxOutputMemory = v;
}
void HeRunRequirements::setMaxContextMemory(long long v)
{
  checkLimit(v, "max_context_memory");
  maxContextMemory = v;
}
// Bounds input and output memory together, on top of any separate limit on either. validate
// refuses it in fit mode.
void HeRunRequirements::setMaxBatchMemory(long long v)
{
  checkLimit(v, "max_batch_memory");
  maxBatchMemory = v;
}
// Covers input, output and context memory, the client's share; setMaxInferenceMemory adds the
// model to that sum. validate refuses both in fit mode.
void HeRunRequirements::setMaxClientInferenceMemory(long long v)
{
  checkLimit(v, "max_client_inference_memory");
  maxClientInferenceMemory = v;
}
void HeRunRequirements::setMaxInferenceMemory(long long v)
{
  checkLimit(v, "max_inference_memory");
  maxInferenceMemory = v;
}
// This limit and the other CPU time limits are in microseconds.
void HeRunRequirements::setMaxPredictCpuTime(long long v)
{
  checkLimit(v, "max_predict_cpu_time");
  maxPredictCpuTime = v;
}
void HeRunRequirements::setMaxFitCpuTime(long long v)
{
  checkLimit(v, "max_fit_cpu_time");
  maxFitCpuTime = v;
}
void HeRunRequirements::setMaxInitModelCpuTime(long long v)
{
  checkLimit(v, "max_init_model_cpu_time");
  maxInitModelCpuTime = v;
}
// Cannot be combined with AES inputs: validate refuses the pair.
void HeRunRequirements::setMaxEncryptInputCpuTime(long long v)
{
  checkLimit(v, "max_encrypt_input_cpu_time");
  maxEncryptInputCpuTime = v;
}
void HeRunRequirements::setMaxDecryptOutputCpuTime(long long v)
{
  checkLimit(v, "max_decrypt_output_cpu_time");
  maxDecryptOutputCpuTime = v;
}
// Bounds encrypting the input plus decrypting the output. setMaxInferenceCpuTime also counts the
// prediction between them, and validate refuses both limits in fit mode.
void HeRunRequirements::setMaxClientInferenceCpuTime(long long v)
{
  checkLimit(v, "max_client_inference_cpu_time");
  maxClientInferenceCpuTime = v;
}
void HeRunRequirements::setMaxInferenceCpuTime(long long v)
{
  checkLimit(v, "max_inference_cpu_time");
  maxInferenceCpuTime = v;
}

// Replaces the whole list, defaults included. Requirements are derived from the first option only;
// a longer list is accepted here but refused by validate. An explicit requirement is derived from
// the one the caller gave, not from what the previous context made of it, so adjustments for one
// context do not carry over to the next.
void HeRunRequirements::setHeContextOptions(const vector<shared_ptr<const HeContext>>& options)
{
  if (options.empty())
    throw invalid_argument("No HE context options were given when setting HE context options. Please include at "
                           "least one HeContext object in the list of context options when calling "
                           "\"setHeContextOptions\".");
  // The requirements the new options give are derived first: a refusal leaves the object as it was.
  if (useSimpleGenericPacking)
    initSimpleGenericPacking(*options.front(), simpleGenericPackingLight, securityLevel);
  else if (origExplicitHeConfReq.has_value())
    explicitHeConfReq = options.front()->getActualConfigRequirement(*origExplicitHeConfReq);
  heContextOptions = options;
}

void HeRunRequirements::setExplicitHeConfigRequirement(const HeConfigRequirement& req)
{
  req.assertComplete();
  setOrigExplicitHeConfReq(req);
  // The caller's own requirement replaces a simple generic packing's: a later level or context option set must
  // not derive that one again over it.
  useSimpleGenericPacking = false;
}

void HeRunRequirements::setSimpleGenericPacking(bool light, const GenericPackingConfig& config)
{
  // The new light value is passed as an argument because the member still holds the old one: the
  // members change only after the derivation has succeeded. With no context option yet,
  // setHeContextOptions derives the requirement later, and until then getGenericPackingConfig
  // throws.
  if (!getHeContextOptions().empty())
    initSimpleGenericPacking(*getHeContextOptions().front(), light, securityLevel);
  useSimpleGenericPacking = true;
  simpleGenericPackingLight = light;
  genericPackingConfig = config;
}

void HeRunRequirements::setExplicitHeConfigRequirementForGenericPacking(const HeConfigRequirement& req,
                                                                        const GenericPackingConfig& config)
{
  req.assertComplete();
  setOrigExplicitHeConfReq(req);
  // Set directly here, as this path does not go through initSimpleGenericPacking, which sets it
  // for the simple packing.
  useGenericPackingInputs = true;
  useSimpleGenericPacking = false;
  genericPackingConfig = config;
}

void HeRunRequirements::setOrigExplicitHeConfReq(const HeConfigRequirement& req)
{
  // Derived before any member changes: a requirement the context option cannot build leaves the object as it was.
  optional<HeConfigRequirement> actual;
  // Without a context option only the caller's requirement is kept. The getters then go on using
  // the separate settings until setHeContextOptions derives the actual requirement.
  if (!getHeContextOptions().empty())
    actual = getHeContextOptions().front()->getActualConfigRequirement(req);
  origExplicitHeConfReq = req;
  if (actual.has_value())
    explicitHeConfReq = actual;
}

void HeRunRequirements::initSimpleGenericPacking(const HeContext& he, bool light, int level)
{
  // The caller's security level (set_not_secure for tests) is the packing context's: the two name one context.
  // Both requirements are derived before any member changes, so that a level the packing cannot take is refused
  // leaving the object as it was.
  HeConfigRequirement req = he.getConfigRequirementForGenericPacking(light, level != -1 ? level : 128);
  // A level of -1 has become 128 by now, while the 0 from setNotSecure went through as it is.
  req.assertComplete();
  HeConfigRequirement actual = he.getActualConfigRequirement(req);
  origExplicitHeConfReq = req;
  explicitHeConfReq = actual;
  useGenericPackingInputs = true;
}

// Here -1 means the batch size is not fixed, unlike in batchSize, where it means "not set" and
// yields the default. That default is returned as it is; only an explicit size is rounded and
// capped. A size of 100 becomes 64, and 32 if the slots are fixed at 32.
int HeRunRequirements::getEffectiveBatchSize() const
{
  if (noFixedBatchSize)
    return -1;
  if (batchSize == -1)
    return defaultBatchSize;
  // A size below 1 (set on the member itself) counts as none; validate refuses it.
  int res = batchSize <= 0 ? 0 : static_cast<int>(MathUtils::roundDownToPowerOf2(batchSize));
  int fixedSlots = getFixedNumSlots();
  if (fixedSlots != -1 && fixedSlots < res)
    res = fixedSlots;
  return res;
}

// The explicit requirement comes first here and in the next three getters. Returns -1 when neither
// source fixes the number of slots.
int HeRunRequirements::getFixedNumSlots() const
{
  return explicitHeConfReq.has_value() ? explicitHeConfReq->numSlots : fixedNumSlots;
}

int HeRunRequirements::getSecurityLevel() const
{
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->securityLevel;
  // The test is against -1 and not for a positive level, because 0 is a real setting: it means
  // security is off.
  return securityLevel != -1 ? securityLevel : defaultSecurityLevel;
}

int HeRunRequirements::getIntegerPartPrecision() const
{
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->integerPartPrecision;
  return integerPartPrecision != -1 ? integerPartPrecision : defaultIntegerPartPrecision;
}

int HeRunRequirements::getFractionalPartPrecision() const
{
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->fractionalPartPrecision;
  return fractionalPartPrecision != -1 ? fractionalPartPrecision : defaultFractionalPartPrecision;
}

// The caller's options replace the defaults and are not added to them. The result refers to a
// member, so setHeContextOptions can change the list under a caller that holds on to it.
const vector<shared_ptr<const HeContext>>& HeRunRequirements::getHeContextOptions() const
{
  return heContextOptions.empty() ? defaultHeContextOptions : heContextOptions;
}

const GenericPackingConfig& HeRunRequirements::getGenericPackingConfig() const
{
  if (!useGenericPackingInputs)
    throw runtime_error("Using generically-packed inputs is not enabled");
  return genericPackingConfig;
}

// Two things must be in place, AES inputs switched on and a number configuration given, and each
// has its own message.
const NumberConfig& HeRunRequirements::getAesNumberConfig() const
{
  if (!useAesInputs)
    throw runtime_error("Using AES inputs is not enabled");
  if (!aesNumberConfig.has_value())
    throw runtime_error("AES number configuration is not set. Please set AES number config.");
  return *aesNumberConfig;
}

// setAesKeySize accepts a size whether or not AES inputs are on; the switch is enforced here, on
// reading.
uint64_t HeRunRequirements::getAesKeySize() const
{
  if (!useAesInputs)
    throw runtime_error("Using AES inputs is not enabled");
  return aesKeySize;
}

bool HeRunRequirements::getCompressAesKey() const
{
  if (!useAesInputs)
    throw runtime_error("Using AES inputs is not enabled");
  return compressAesKey;
}

// Changes nothing and throws at the first rule broken. The count of context options is checked
// first because later rules read slot limits and traits from the single option.
// modelFixedBatchSize is the batch size the plain model itself prescribes, if it has one.
void HeRunRequirements::validate(bool fitMode, optional<int> modelFixedBatchSize) const
{
  const auto& options = getHeContextOptions();
  if (options.empty())
    throw invalid_argument("HE run requirements must indicate at least one HE context option.");
  if (options.size() > 1)
    throw invalid_argument("HE run requirements currently support indicating exactly one HE context option, while " +
                           to_string(options.size()) +
                           " options given. Please provide exactly one HE context option.");
  const HeContext& he = *options.front();
  const int minSlots = he.getMinSupportedNumSlots();
  const int maxSlots = he.getMaxSupportedNumSlots();
  const string systemSpecOnlyForLatency =
      "Specifying system specifications is only supported when optimization target is "
      "END_TO_END_LATENCY_PER_SAMPLE";

  if (fitMode) {
    if (optimizationTarget != SERVER_SIDE_CPU_PER_SAMPLE)
      throw invalid_argument("In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target supported");
    if (maxInferenceMemory != NO_LIMIT || maxClientInferenceMemory != NO_LIMIT || maxInferenceCpuTime != NO_LIMIT ||
        maxClientInferenceCpuTime != NO_LIMIT || maxBatchMemory != NO_LIMIT)
      throw invalid_argument("In fit mode, cannot set limitations related to inference, or to batch memory");
    // A circuit records a prediction: a profile offered with it failed at encode_encrypt.
    if (circuitOptimization)
      throw invalid_argument("In fit mode, circuit optimization is not supported: the model is set to fit "
                             "(trainable), so call set_circuit_optimization(False)");
  }

  // This chain ties the system specification to the latency target: the target needs one, and
  // every other target refuses it. AES inputs allow only the server-side CPU target, so they
  // refuse a specification as well.
  if (useAesInputs) {
    if (optimizationTarget != SERVER_SIDE_CPU_PER_SAMPLE)
      throw invalid_argument(
          "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target supported");
    if (maxEncryptInputCpuTime != NO_LIMIT)
      throw invalid_argument(
          "When using AES inputs, cannot set limitations related to inputs encryption time at client-side");
    if (systemSpecSet)
      throw invalid_argument(systemSpecOnlyForLatency);
  } else if (optimizationTarget == END_TO_END_LATENCY_PER_SAMPLE) {
    if (!systemSpecSet)
      throw invalid_argument("Must specify system specifications when optimization target is "
                             "END_TO_END_LATENCY_PER_SAMPLE");
  } else if (systemSpecSet) {
    throw invalid_argument(systemSpecOnlyForLatency);
  }

  // The number may come from the explicit requirement, so this range check covers both ways of
  // fixing the slots.
  const int n = getFixedNumSlots();
  if (n != -1) {
    if (n < minSlots)
      throw invalid_argument("Cannot fix " + to_string(n) + " slots, minimal number of slots supported is " +
                             to_string(minSlots));
    if (n > maxSlots)
      throw invalid_argument("Cannot fix " + to_string(n) + " slots, maximal number of slots supported is " +
                             to_string(maxSlots));
  }

  // The search divides the slots by the batch size.
  if (batchSize != -1 && batchSize < 1)
    throw invalid_argument("Cannot optimize for a batch size of " + to_string(batchSize) +
                           ": a batch holds at least one sample");
  if (modelFixedBatchSize.has_value() && *modelFixedBatchSize < 1)
    throw invalid_argument("The model's fixed batch size must be positive, while it is " +
                           to_string(*modelFixedBatchSize));

  // Compares the size after rounding: with a maximum of 16384 slots, 20000 rounds down to 16384
  // and passes, while 32768 is refused. A batch size that is not fixed gives -1 and passes.
  if (getEffectiveBatchSize() > maxSlots)
    throw invalid_argument(
        "Cannot set batch size to be more than the maximal number of supported slots, which is " +
        to_string(maxSlots));

  if (circuitOptimization && hybridDeviceUtilization)
    throw invalid_argument(
        "Hybrid devices utilization policy is currently not supported for a model with circuit optimization");

  // The getters answer from the explicit requirement, so a level, precision or slot count set
  // separately would be ignored without notice. It is refused instead.
  if (explicitHeConfReq.has_value()) {
    if (!he.isConfigRequirementFeasible(*explicitHeConfReq))
      throw invalid_argument("HE run requirements include an explicit HE config requirement which is not feasible "
                             "with the HE context option: " +
                             he.getContextFileHeaderCode());
    // set_simple_generic_packing builds its requirement at the level set; an explicit requirement carries its own.
    if (securityLevel != -1 && !useSimpleGenericPacking)
      throw invalid_argument("HE run requirements cannot include requirement for security level when setting an "
                             "explicit HE config requirement: the explicit requirement carries its own security "
                             "level (HeConfigRequirement.insecure(...) makes an insecure one), so leave out "
                             "set_security_level and set_not_secure, or declare generically packed inputs with "
                             "set_simple_generic_packing, which takes them.");
    if (integerPartPrecision != -1)
      throw invalid_argument("HE run requirements cannot include requirement for integer part precision when "
                             "setting an explicit HE config requirement.");
    if (fractionalPartPrecision != -1)
      throw invalid_argument("HE run requirements cannot include requirement for fractional part precision when "
                             "setting an explicit HE config requirement.");
    // Reads the member and not getFixedNumSlots(), which would return the explicit requirement's
    // own slots and make this fail each time.
    if (fixedNumSlots != -1)
      throw invalid_argument("HE run requirements cannot include requirement for fixed number of slots when setting "
                             "an explicit HE config requirement.");
  }

  // The model has already settled the batch size, so both an explicit size and the "no fixed batch
  // size" mode contradict it.
  if (modelFixedBatchSize.has_value()) {
    if (batchSize != -1)
      throw invalid_argument(
          "HE run requirements cannot include requirement to optimize for a specific batch size when the plain "
          "model defines a fixed batch size (fit batch size or model-specified fixed batch size) in its "
          "parameters.");
    if (noFixedBatchSize)
      throw invalid_argument(
          "HE run requirements cannot include requirement to optimize for non-fixed batch size when the plain "
          "model defines a fixed batch size (fit batch size or model-specified fixed batch size) in its "
          "parameters.");
  }

  if (optimizedDevice == DEVICE_GPU && !he.getTraits().getHasGpuMeasures())
    throw invalid_argument("HE run requirements cannot include requirement to optimize for GPU as GPU measures are "
                           "not present for the HE context option: " +
                           he.getContextFileHeaderCode());

  // The tile layout implies a slot count, which must lie in the context's range and agree with any
  // other source: a layout of 8192 slots with 16384 fixed slots is refused.
  if (fixedTileLayout.has_value()) {
    const int s = fixedTileLayout->getNumSlotsInTile();
    const string layout = fixedTileLayout->toString(VERBOSITY_REGULAR);
    if (s < minSlots)
      throw invalid_argument("Cannot fix tile layout to " + layout + ", minimal number of slots supported is " +
                             to_string(minSlots));
    if (s > maxSlots)
      throw invalid_argument("Cannot fix tile layout to " + layout + ", maximal number of slots supported is " +
                             to_string(maxSlots));
    if (batchSize != -1)
      throw invalid_argument("When using a fixed tile layout, cannot set a requirement to optimize for a given "
                             "batch size");
    if (noFixedBatchSize)
      throw invalid_argument("When using a fixed tile layout, cannot set a requirement for non-fixed batch size");
    if (fixedNumSlots != -1 && fixedNumSlots != s)
      throw invalid_argument("Cannot fix tile layout to " + layout + " while setting a fixed number of slots of " +
                             to_string(fixedNumSlots));
    if (explicitHeConfReq.has_value() && explicitHeConfReq->numSlots != s)
      throw invalid_argument("Cannot fix tile layout to " + layout +
                             " while setting a requirement for explicit HE config requirement with " +
                             to_string(explicitHeConfReq->numSlots) + " slots");
  }
}

// Prints what the getters resolve, so defaults appear as real values and not as -1. It does not
// call validate and also works on settings that validate would refuse.
void HeRunRequirements::debugPrint(ostream& out) const
{
  out << "*** Effective HE run requirements: ***" << endl;
  out << "Optimization target: ";
  switch (optimizationTarget) {
  case SERVER_SIDE_CPU_PER_SAMPLE:
    out << "server-side CPU consumption per sample";
    break;
  case CLIENT_SIDE_CPU_PER_SAMPLE:
    out << "client-side CPU consumption per sample";
    break;
  default:
    out << "end-to-end latency per sample";
  }
  out << endl;
  out << "Batch size: ";
  if (noFixedBatchSize)
    out << "not fixed";
  else
    out << getEffectiveBatchSize();
  out << endl;
  out << "Model encrypted: " << PrintUtils::boolToString(modelEncrypted) << endl;
  out << "Lazy mode: " << lazyModeToString(lazyMode) << endl;
  if (!lazyLoadDir.empty())
    out << "Lazy load dir: " << lazyLoadDir << endl;
  out << "Handle overflow: " << PrintUtils::boolToString(handleOverflow) << endl;
  out << "Use AES inputs: " << PrintUtils::boolToString(useAesInputs) << endl;
  out << "Use generically-packed inputs: " << PrintUtils::boolToString(useGenericPackingInputs) << endl;
  out << "Device to optimize: " << (optimizedDevice == DEVICE_GPU ? "GPU" : "CPU") << endl;
  out << "Hybrid device utilization: " << PrintUtils::boolToString(hybridDeviceUtilization) << endl;
  out << "HE context options: ";
  if (getHeContextOptions().empty())
    out << "None";
  for (const auto& he : getHeContextOptions())
    out << he->getContextFileHeaderCode() << " ";
  out << endl;
  // An explicit requirement is printed whole and replaces the separate lines, since it overrides
  // those settings.
  if (explicitHeConfReq.has_value()) {
    out << "Explicit HE config requirement:" << endl;
    out << *explicitHeConfReq;
  } else {
    out << "Security level: " << getSecurityLevel() << endl;
    out << "Integer part precision: " << getIntegerPartPrecision() << endl;
    out << "Fractional part precision: " << getFractionalPartPrecision() << endl;
  }
  const pair<const char*, int64_t> limits[] = {
      {"Maximal model memory (bytes): ", maxModelMemory},
      {"Maximal input memory (bytes): ", maxInputMemory},
      {"Maximal output memory (bytes): ", maxOutputMemory},
      {"Maximal context memory (bytes): ", maxContextMemory},
      {"Maximal batch memory (input + output, bytes): ", maxBatchMemory},
      {"Maximal client-side inference memory (input + output + context, bytes): ", maxClientInferenceMemory},
      {"Maximal inference memory (input + output + model + context, bytes): ", maxInferenceMemory},
      {"Maximal predict CPU time (micro-seconds): ", maxPredictCpuTime},
      {"Maximal fit CPU time (micro-seconds): ", maxFitCpuTime},
      {"Maximal init model CPU time (micro-seconds): ", maxInitModelCpuTime},
      {"Maximal encrypt input CPU time (micro-seconds): ", maxEncryptInputCpuTime},
      {"Maximal decrypt output CPU time (micro-seconds): ", maxDecryptOutputCpuTime},
      {"Maximal client-side inference CPU time (encrypt input + decrypt output, micro-seconds): ",
       maxClientInferenceCpuTime},
      {"Maximal inference CPU time (encrypt input + predict + decrypt output, micro-seconds): ", maxInferenceCpuTime},
  };
  // Only limits that were set are printed. A new limit needs a row in the table above to show up
  // here.
  for (const auto& limit : limits)
    if (limit.second != NO_LIMIT)
      out << limit.first << limit.second << endl;
  out << "Run exhaustive search: " << PrintUtils::boolToString(exhaustiveSearch) << endl;
  out << "Run parallel search: " << PrintUtils::boolToString(parallelSearch) << endl;
  out.flush();
}

} // namespace ulvarix
