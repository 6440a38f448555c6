#ifndef SRC_AI_HERUNREQUIREMENTS_H_
#define SRC_AI_HERUNREQUIREMENTS_H_

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/HeProfile.h"
#include "hebase/DeviceType.h"
#include "hebase/HeConfigRequirement.h"
#include "math/GenericPackingUtils.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"
#include "math/aes/NumberConfig.h"

namespace ulvarix {

class HeContext;

/// What a caller requires of an encrypted model run before a profile is
/// chosen. Numeric settings have a default member and a user member (-1 until
/// set), so that validate can tell which settings the caller made.
class HeRunRequirements
{
public:
  static constexpr int64_t NO_LIMIT = std::numeric_limits<int64_t>::max();

  OPTIMIZATION_TARGET optimizationTarget = SERVER_SIDE_CPU_PER_SAMPLE;
  int defaultBatchSize = 1;
  int batchSize = -1;
  bool noFixedBatchSize = false;
  int defaultSecurityLevel = 128;
  int securityLevel = -1;
  int defaultIntegerPartPrecision = 10;
  int integerPartPrecision = -1;
  int defaultFractionalPartPrecision = 36;
  int fractionalPartPrecision = -1;
  bool useMaxFeasiblePrecision = true;
  int fixedNumSlots = -1;
  std::vector<std::shared_ptr<const HeContext>> defaultHeContextOptions;
  std::vector<std::shared_ptr<const HeContext>> heContextOptions;
  std::optional<HeConfigRequirement> explicitHeConfReq;
  std::optional<HeConfigRequirement> origExplicitHeConfReq;
  bool useAesInputs = false;
  std::optional<NumberConfig> aesNumberConfig;
  uint64_t aesKeySize = 256;
  bool compressAesKey = true;
  bool useGenericPackingInputs = false;
  bool useSimpleGenericPacking = false;
  bool simpleGenericPackingLight = false;
  GenericPackingConfig genericPackingConfig;
  std::optional<TTShape> fixedTileLayout;
  bool exhaustiveSearch = false;
  bool parallelSearch = true;
  bool modelEncrypted = true;
  bool circuitOptimization = false;
  std::string circuitSchedulingStrategy;
  int circuitNumThreads = -1;
  int64_t circuitMemoryLimit = -1;
  int circuitGpuWorkers = 0;
  int64_t circuitGpuMemoryLimit = -1;
  LazyMode lazyMode = NONE;
  std::string lazyLoadDir;
  bool handleOverflow = false;
  DeviceType optimizedDevice = DEVICE_CPU;
  bool hybridDeviceUtilization = false;
  bool systemSpecSet = false;
  double clientParallelizationSpeedup = 0;
  double serverParallelizationSpeedup = 0;
  int64_t clientUploadSpeed = 0;
  int64_t serverUploadSpeed = 0;
  int64_t maxModelMemory = NO_LIMIT;
  int64_t maxInputMemory = NO_LIMIT;
  int64_t maxOutputMemory = NO_LIMIT;
  int64_t maxContextMemory = NO_LIMIT;
  int64_t maxBatchMemory = NO_LIMIT;
  int64_t maxClientInferenceMemory = NO_LIMIT;
  int64_t maxInferenceMemory = NO_LIMIT;
  int64_t maxPredictCpuTime = NO_LIMIT;
  int64_t maxFitCpuTime = NO_LIMIT;
  int64_t maxInitModelCpuTime = NO_LIMIT;
  int64_t maxEncryptInputCpuTime = NO_LIMIT;
  int64_t maxDecryptOutputCpuTime = NO_LIMIT;
  int64_t maxClientInferenceCpuTime = NO_LIMIT;
  int64_t maxInferenceCpuTime = NO_LIMIT;

  /// Defaults, with the registered context kinds as default options.
  HeRunRequirements();

  void setOptimizationTarget(OPTIMIZATION_TARGET target) { optimizationTarget = target; }
  void optimizeForBatchSize(int batchSize);
  void setNoFixedBatchSize();
  void setSecurityLevel(int securityLevel);
  void setNotSecure();
  /// At least 1 bit: no chain holds values without an integer part. Refused with std::invalid_argument otherwise.
  void setIntegerPartPrecision(int precision);
  /// At least MIN_FRACTIONAL_PART_PRECISION bits: the optimiser asks for an output error of 2^-(bits / 3), which
  /// below that is 1 or more, no precision at all. Refused with std::invalid_argument otherwise.
  void setFractionalPartPrecision(int precision, bool useMaxFeasible);
  static constexpr int MIN_FRACTIONAL_PART_PRECISION = 4;
  void setExhaustiveSearch(bool b) { exhaustiveSearch = b; }
  void setParallelSearch(bool b) { parallelSearch = b; }
  void setModelEncrypted(bool b) { modelEncrypted = b; }
  void setHandleOverflow(bool b) { handleOverflow = b; }
  void setUseAesInputs(bool b) { useAesInputs = b; }
  void setCompressAesKey(bool b) { compressAesKey = b; }
  /// 128, 192 or 256 bits, the sizes AES defines; refused with std::invalid_argument otherwise.
  void setAesKeySize(long long keySize);
  void setCircuitOptimization(bool circuitOptimization, const std::string& schedulingStrategy = "",
                              int numThreads = -1, int64_t memoryLimit = -1, int gpuWorkers = 0,
                              int64_t gpuMemoryLimit = -1);
  /// The least memory limit a circuit worker takes, in bytes: below it a worker holds no more than a couple of tiles
  /// at 32768 slots. -1 leaves the limit unset.
  static constexpr int64_t MIN_CIRCUIT_MEMORY_LIMIT = int64_t{1} << 20;
  /// Throws std::invalid_argument, naming field, for a memory limit that is neither -1 nor MIN_CIRCUIT_MEMORY_LIMIT
  /// or more.
  static void requireMeaningfulCircuitMemoryLimit(int64_t limit, const std::string& field);
  /// The circuit schedulers by name ("" selects the default one).
  static const std::vector<std::string>& getCircuitSchedulingStrategies();
  /// Throws std::invalid_argument, naming field, for a strategy that is none of them.
  static void requireKnownCircuitSchedulingStrategy(const std::string& strategy, const std::string& field);
  void setLazyMode(LazyMode mode, const std::string& lazyLoadDir = "");
  void setOptimizedDevice(DeviceType device, bool hybridUtilization = false);
  void setFixedNumSlots(int n);
  void setFixedTileLayout(const TTShape& layout) { fixedTileLayout = layout; }
  void setSystemSpec(double clientParallelizationSpeedup, double serverParallelizationSpeedup,
                     long long clientUploadSpeed, long long serverUploadSpeed);

  void setMaxModelMemory(long long v);
  void setMaxInputMemory(long long v);
  void setMaxOutputMemory(long long v);
  void setMaxContextMemory(long long v);
  void setMaxBatchMemory(long long v);
  void setMaxClientInferenceMemory(long long v);
  void setMaxInferenceMemory(long long v);
  void setMaxPredictCpuTime(long long v);
  void setMaxFitCpuTime(long long v);
  void setMaxInitModelCpuTime(long long v);
  void setMaxEncryptInputCpuTime(long long v);
  void setMaxDecryptOutputCpuTime(long long v);
  void setMaxClientInferenceCpuTime(long long v);
  void setMaxInferenceCpuTime(long long v);

  void setHeContextOptions(const std::vector<std::shared_ptr<const HeContext>>& options);
  void setExplicitHeConfigRequirement(const HeConfigRequirement& req);
  void setSimpleGenericPacking(bool light, const GenericPackingConfig& config);
  void setExplicitHeConfigRequirementForGenericPacking(const HeConfigRequirement& req,
                                                       const GenericPackingConfig& config);
  void setAesNumberConfig(const NumberConfig& config) { aesNumberConfig = config; }

  int getEffectiveBatchSize() const;
  bool userProvidedBatchSize() const { return batchSize != -1; }
  int getFixedNumSlots() const;
  bool hasFixedNumSlots() const { return getFixedNumSlots() != -1; }
  int getSecurityLevel() const;
  int getIntegerPartPrecision() const;
  int getFractionalPartPrecision() const;
  const std::vector<std::shared_ptr<const HeContext>>& getHeContextOptions() const;
  bool getModelEncrypted() const { return modelEncrypted; }
  DeviceType getOptimizedDevice() const { return optimizedDevice; }
  bool getUseAesInputs() const { return useAesInputs; }
  bool getUseGenericPackingInputs() const { return useGenericPackingInputs; }
  std::optional<HeConfigRequirement> getExplicitHeConfigRequirement() const { return explicitHeConfReq; }
  const GenericPackingConfig& getGenericPackingConfig() const;
  const NumberConfig& getAesNumberConfig() const;
  uint64_t getAesKeySize() const;
  bool getCompressAesKey() const;

  /// The memory of the machine, in bytes, that bounds what the optimiser picks where the caller sets no inference
  /// memory limit: the environment's ULVARIX_MACHINE_MEMORY where set (a positive number of bytes, for another
  /// machine), else the least of the physical memory and the control group's limit; 0 where none can be read.
  static int64_t getMachineMemory();
  /// The variable that names another machine's memory.
  static constexpr const char* MACHINE_MEMORY_VARIABLE = "ULVARIX_MACHINE_MEMORY";

  /// Checks the whole object against its single context option; throws
  /// std::invalid_argument for the first inconsistency.
  void validate(bool fitMode, std::optional<int> modelFixedBatchSize) const;

  void debugPrint(std::ostream& out) const;

private:
  void setOrigExplicitHeConfReq(const HeConfigRequirement& req);
  void initSimpleGenericPacking(const HeContext& he, bool light, int level);
};

} // namespace ulvarix

#endif /* SRC_AI_HERUNREQUIREMENTS_H_ */
