#include "ai/HeProfile.h"

#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "hebase/MultiPartyConfig.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered =
    Saveable::internalRegisterSaveableNoContext("HeProfile", [](const SaveableHeader& header, istream& in) {
      auto res = make_shared<HeProfile>();
      res->loadAfterLoadingHeader(in, header);
      return static_pointer_cast<Saveable>(res);
    });

const int64_t MAX_STRING_LENGTH = 10240;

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

// The saved form keeps the circuit memory limits in 32 bits: a larger limit
// is refused rather than silently cut.
void writeMemoryLimit(ostream& out, int64_t limit, const string& what)
{
  if (limit < numeric_limits<int32_t>::min() || limit > numeric_limits<int32_t>::max())
    throw runtime_error("Cannot save an HE profile whose " + what + " (" + to_string(limit) +
                        ") exceeds the 32-bit range of the saved form");
  BinIoUtils::writeInt32(out, static_cast<int32_t>(limit));
}

} // namespace

void HeProfile::setNotSecure() { heConfReq.securityLevel = 0; }

void HeProfile::setNotSecureMockup()
{
  heConfReq.securityLevel = 0;
  contextName = MockupContext().getContextFileHeaderCode();
}

void HeProfile::setMultiPartyConfig(const MultiPartyConfig& config) { heConfReq.multiPartyConfig = config; }

double HeProfile::getOptimizationTargetValue(OPTIMIZATION_TARGET target) const
{
  double value;
  if (target == SERVER_SIDE_CPU_PER_SAMPLE) {
    value = static_cast<double>(fitMode ? measures.fitCpuTime : measures.predictCpuTime);
    if (useAesInputs)
      value += static_cast<double>(measures.decryptAesInputCpuTime + measures.packAesInputCpuTime);
    if (useGenericPackingInputs)
      value += static_cast<double>(measures.adjustGenericInputCpuTime);
  } else if (fitMode) {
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
  if (optimalBatchSize != -1)
    value /= optimalBatchSize;
  return value;
}

HeProfile HeProfile::createForTest(const HeConfigRequirement& req, const TTShape& layout, const string& modeName,
                                   int batchDim, bool isModelEncrypted, bool circuitOptimization, LazyMode lazyMode,
                                   bool, const string& contextName)
{
  HeProfile res;
  res.heConfReq = req;
  res.tileLayout = layout;
  res.modeName = modeName;
  res.isModelEncrypted = isModelEncrypted;
  res.circuitOptimization = circuitOptimization;
  res.lazyMode = lazyMode;
  res.contextName = contextName;
  if (batchDim != -1) {
    layout.validateDimExists(batchDim);
    res.optimalBatchSize = layout.getDim(batchDim).getTileSize();
  }
  if (req.bootstrappable) {
    if (!req.bootstrapConfig.has_value())
      throw invalid_argument("A bootstrappable requirement for a test profile must carry a bootstrap configuration");
    res.baseChainIndex = req.bootstrapConfig->targetChainIndex;
  } else {
    res.baseChainIndex = req.multiplicationDepth;
  }
  return res;
}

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
  jw.setInt("lazy_mode", static_cast<int>(lazyMode));
  jw.setString("lazy_load_dir", lazyLoadDir);
  jw.setInt("base_chain_index", baseChainIndex);
  jw.setBool("use_aes_inputs", useAesInputs);
  jw.setBool("use_generic_packing_inputs", useGenericPackingInputs);
  jw.setInt("optimized_device", static_cast<int>(optimizedDevice));
  jw.setBool("hybrid_device_utilization", hybridDeviceUtilization);
  return jw.toString();
}

void HeProfile::readJson(const string& text)
{
  JsonWrapper jw;
  jw.load(text);
  heConfReq.fromJson(jw, "he_conf_req.");
  measures.fromJson(jw, "measures.");
  contextName = jw.getString("context_name");
  fitMode = jw.getBool("fit_mode");
  tileLayout = TTShape();
  int numDims = jw.getDimInt("tile_layout.num_dims");
  for (int i = 1; i <= numDims; ++i)
    tileLayout.addDim(TTDim(-1, jw.getDimInt("tile_layout.t" + to_string(i)), 1, false, false, false), -1);
  modeName = jw.getString("mode_name");
  optimalBatchSize = jw.getInt("optimal_batch_size");
  isModelEncrypted = jw.getBool("model_encrypted");
  circuitOptimization = jw.getBool("circuit_optimization");
  circuitSchedulingStrategy = jw.getString("circuit_scheduling_strategy");
  circuitNumThreads = jw.getInt("circuit_num_threads");
  circuitMemoryLimit = jw.getInt64("circuit_memory_limit");
  circuitGpuWorkers = jw.getInt("circuit_gpu_workers");
  circuitGpuMemoryLimit = jw.getInt64("circuit_gpu_memory_limit");
  int mode = jw.getInt("lazy_mode");
  if (mode < NONE || mode > LAZY_LOADING)
    throw runtime_error("Invalid lazy mode: " + to_string(mode));
  lazyMode = static_cast<LazyMode>(mode);
  lazyLoadDir = jw.getString("lazy_load_dir");
  baseChainIndex = jw.getInt("base_chain_index");
  useAesInputs = jw.getBool("use_aes_inputs");
  useGenericPackingInputs = jw.getBool("use_generic_packing_inputs");
  optimizedDevice = static_cast<DeviceType>(jw.getInt("optimized_device"));
  hybridDeviceUtilization = jw.getBool("hybrid_device_utilization");
}

void HeProfile::fromString(const string& text)
{
  const string prefix = "Loading HE profile from string failed";
  try {
    readJson(text);
  } catch (const exception& e) {
    throw runtime_error(prefix + ": " + e.what());
  } catch (...) {
    throw runtime_error(prefix + ": unknown exception");
  }
}

void HeProfile::toJsonFile(const string& path) const
{
  ofstream out = FileUtils::openOfstream(path, ios::binary, ios::badbit | ios::failbit);
  out << toString();
}

void HeProfile::fromJsonFile(const string& path)
{
  ifstream in = FileUtils::openIfstream(path, ios::binary, ios::badbit | ios::failbit);
  stringstream text;
  text << in.rdbuf();
  fromString(text.str());
}

void HeProfile::saveImpl(ostream& out) const
{
  heConfReq.save(out);
  measures.save(out);
  BinIoUtils::writeString(out, contextName);
  BinIoUtils::writeBool(out, fitMode);
  tileLayout.save(out);
  BinIoUtils::writeString(out, modeName);
  BinIoUtils::writeDimInt(out, optimalBatchSize);
  BinIoUtils::writeBool(out, isModelEncrypted);
  BinIoUtils::writeBool(out, circuitOptimization);
  BinIoUtils::writeString(out, circuitSchedulingStrategy);
  BinIoUtils::writeInt32(out, circuitNumThreads);
  writeMemoryLimit(out, circuitMemoryLimit, "circuit memory limit");
  BinIoUtils::writeInt32(out, circuitGpuWorkers);
  writeMemoryLimit(out, circuitGpuMemoryLimit, "circuit GPU memory limit");
  BinIoUtils::writeInt32(out, static_cast<int32_t>(lazyMode));
  BinIoUtils::writeString(out, lazyLoadDir);
  BinIoUtils::writeInt32(out, baseChainIndex);
  BinIoUtils::writeBool(out, useAesInputs);
  BinIoUtils::writeBool(out, useGenericPackingInputs);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(optimizedDevice));
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
}

void HeProfile::loadImpl(istream& in)
{
  heConfReq.load(in);
  measures.load(in);
  contextName = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  fitMode = BinIoUtils::readBool(in);
  tileLayout.load(in);
  modeName = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  optimalBatchSize = BinIoUtils::readDimInt(in);
  isModelEncrypted = BinIoUtils::readBool(in);
  circuitOptimization = BinIoUtils::readBool(in);
  circuitSchedulingStrategy = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  circuitNumThreads = BinIoUtils::readInt32(in);
  circuitMemoryLimit = BinIoUtils::readInt32(in);
  circuitGpuWorkers = BinIoUtils::readInt32(in);
  circuitGpuMemoryLimit = BinIoUtils::readInt32(in);
  lazyMode = static_cast<LazyMode>(BinIoUtils::readInt32(in));
  lazyLoadDir = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  baseChainIndex = BinIoUtils::readInt32(in);
  useAesInputs = BinIoUtils::readBool(in);
  useGenericPackingInputs = BinIoUtils::readBool(in);
  optimizedDevice = static_cast<DeviceType>(BinIoUtils::readInt32(in));
  hybridDeviceUtilization = BinIoUtils::readBool(in);
}

void HeProfile::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "HE profile", title);
  out << (title.empty() ? ":" : "") << endl;
  heConfReq.debugPrint("", verbosity, out);
  out << "HE context name: " << contextName << endl;
  out << "Mode: " << (fitMode ? "fit" : "predict") << endl;
  out << "Tile layout: " << tileLayout.tileLayoutToString() << endl;
  out << "Mode name: " << modeName << endl;
  out << "Is model encrypted: " << PrintUtils::boolToString(isModelEncrypted) << endl;
  out << "Using circuit optimization: " << PrintUtils::boolToString(circuitOptimization) << endl;
  if (circuitOptimization) {
    out << "Circuit scheduling strategy: "
        << (circuitSchedulingStrategy.empty() ? "Default" : circuitSchedulingStrategy) << endl;
    out << "Circuit number of CPU workers: "
        << (circuitNumThreads < 0 ? "Default" : to_string(circuitNumThreads)) << endl;
    out << "Circuit RAM memory limit: " << (circuitMemoryLimit < 0 ? "Default" : to_string(circuitMemoryLimit))
        << endl;
    out << "Circuit number of GPU workers: " << circuitGpuWorkers << endl;
    out << "Circuit GPU memory limit: "
        << (circuitGpuMemoryLimit < 0 ? "Default" : to_string(circuitGpuMemoryLimit)) << endl;
  }
  out << "Lazy mode: " << lazyModeToString(lazyMode) << endl;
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
