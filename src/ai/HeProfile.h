#ifndef SRC_AI_HEPROFILE_H_
#define SRC_AI_HEPROFILE_H_

#include <cstdint>
#include <string>

#include "ai/ModelMeasures.h"
#include "hebase/DeviceType.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/Saveable.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"

namespace ulvarix {

/// What the profile optimiser may aim for.
enum OPTIMIZATION_TARGET
{
  SERVER_SIDE_CPU_PER_SAMPLE = 0,
  CLIENT_SIDE_CPU_PER_SAMPLE = 1,
  END_TO_END_LATENCY_PER_SAMPLE = 2
};

/// The configuration a model runs with: the context requirement and registered context name, the
/// tile layout, the model mode, how the model executes, and its estimated measures.
class HeProfile : public Saveable
{
public:
  HeConfigRequirement heConfReq;
  ModelMeasures measures;
  std::string contextName;
  bool fitMode = false;
  TTShape tileLayout;
  std::string modeName;
  int32_t optimalBatchSize = -1;
  bool isModelEncrypted = true;
  bool circuitOptimization = false;
  std::string circuitSchedulingStrategy;
  int32_t circuitNumThreads = -1;
  int64_t circuitMemoryLimit = -1;
  int32_t circuitGpuWorkers = 0;
  int64_t circuitGpuMemoryLimit = -1;
  LazyMode lazyMode = NONE;
  std::string lazyLoadDir;
  int32_t baseChainIndex = -1;
  bool useAesInputs = false;
  bool useGenericPackingInputs = false;
  DeviceType optimizedDevice = DEVICE_CPU;
  bool hybridDeviceUtilization = false;
  /// How much the model's weights can enlarge the noise (1: they keep values' size), read by the optimiser from the
  /// plain model; multiplies the estimated output error. The text form holds it (unknown, NaN, when a text lacks it),
  /// the binary form does not.
  double outputErrorGrowth = 1;
  /// Set when the profile was read from a text or saved form, which anyone may have edited; never saved.
  /// Creating a context from such a profile refuses a security level below 128 or a context that does not
  /// encrypt until the caller allows it (setNotSecure, setNotSecureMockup or allowInsecure).
  bool readFromOutside = false;

  HeProfile() = default;
  HeProfile(const HeProfile&) = default;
  HeProfile& operator=(const HeProfile&) = default;
  ~HeProfile() override = default;

  const HeConfigRequirement& getHeConfigRequirement() const { return heConfReq; }
  const ModelMeasures& getModelMeasures() const { return measures; }
  const std::string& getContextName() const { return contextName; }
  const TTShape& getTileLayout() const { return tileLayout; }
  const std::string& getModeName() const { return modeName; }
  const std::string& getLazyLoadDir() const { return lazyLoadDir; }
  std::string getCircuitSchedulingStrategy() const { return circuitSchedulingStrategy; }
  int getOptimalBatchSize() const { return optimalBatchSize; }
  bool getIsModelEncrypted() const { return isModelEncrypted; }
  bool getCircuitOptimization() const { return circuitOptimization; }
  int getCircuitNumThreads() const { return circuitNumThreads; }
  int64_t getCircuitMemoryLimit() const { return circuitMemoryLimit; }
  int getCircuitGpuWorkers() const { return circuitGpuWorkers; }
  int64_t getCircuitGpuMemoryLimit() const { return circuitGpuMemoryLimit; }
  LazyMode getLazyMode() const { return lazyMode; }
  DeviceType getOptimizedDevice() const { return optimizedDevice; }
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }
  int getBaseChainIndex() const { return baseChainIndex; }

  void setNotSecure();
  /// Insecure, and creates a mockup context in place of the named one.
  void setNotSecureMockup();
  /// The caller accepts running this profile as it is, even below 128-bit security or in the clear.
  void allowInsecure() { readFromOutside = false; }
  bool isInsecureAllowed() const { return !readFromOutside; }
  /// Refuses, with a message, a profile a context cannot be created from as it stands: an incomplete or
  /// non-positive requirement, and (unless allowed) a read profile below 128-bit security or naming a
  /// context that computes in the clear.
  void validateForContextCreation(bool contextEncrypts, bool allowInsecure = false) const;
  void setNoCircuitOptimization() { circuitOptimization = false; }
  void setMultiPartyConfig(const MultiPartyConfig& config);

  double getOptimizationTargetValue(OPTIMIZATION_TARGET target) const;

  /// An upper bound on the absolute error of the outputs of a model run with this profile on inputs of
  /// magnitude up to 1, for weights that keep values' size (a signed permutation, rows whose squares sum to 1 or
  /// less), times outputErrorGrowth for the model's own weights (an estimate fitted on measurements, not a proof). A fresh encryption's error grows linearly with
  /// the slot count and halves with every fractional bit: unit = slots * 2^-fraction. Every chain index the model consumes adds about as much again, and every sum over
  /// a dimension (a matrix product's) adds the rounding noise of the slots it covers, unused ones included, about
  /// the square root of their number, bounded here by sqrt(t), t the layout's largest tile size:
  /// OUTPUT_ERROR_PER_STEP * unit * ((depth used + 1) + sqrt(t) * depth used). A bootstrap refreshes the error,
  /// so a bootstrappable profile's bound is BOOTSTRAPPED_OUTPUT_ERROR * unit * (1 + sqrt(t)) plus
  /// BOOTSTRAP_ERROR_FACTOR times the bootstrap's own error, 2^-min(20, fraction - 14). Both are multiplied by
  /// outputErrorGrowth.
  double getEstimatedOutputError() const;
  // Twice and more the worst factor measured over Gemm chains of 1 to 8 layers (signed permutations and dense
  // rows), 4096 and 8192 slots, 2 to 10 integer bits and the layouts the optimiser chose or was given
  // (tools/check_output_error.py); the former bound, without the sums, was passed up to 8 times.
  static constexpr double OUTPUT_ERROR_PER_STEP = 12.0;
  static constexpr double BOOTSTRAPPED_OUTPUT_ERROR = 32.0;
  static constexpr double BOOTSTRAP_ERROR_FACTOR = 4.0;
  /// A larger growth means the model's weights have no useful bound: a text stating one is refused, and the
  /// optimiser offers no profile.
  static constexpr double MAX_OUTPUT_ERROR_GROWTH = 1e30;
  /// sqrt(t), t the largest tile size of the layout (1 without a layout).
  double getLayoutErrorFactor() const;

  static HeProfile createForTest(const HeConfigRequirement& req, const TTShape& layout, const std::string& modeName,
                                 int batchDim, bool isModelEncrypted, bool circuitOptimization, LazyMode lazyMode,
                                 bool unused, const std::string& contextName);

  std::string toString() const;
  void fromString(const std::string& text);
  void toJsonFile(const std::string& path) const;
  void fromJsonFile(const std::string& path);

  int32_t getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "HeProfile"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_HEPROFILE_H_ */
