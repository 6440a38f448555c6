#ifndef SRC_AI_HEMODEL_H_
#define SRC_AI_HEMODEL_H_

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/HeProfile.h"
#include "ai/HeTensorMetadata.h"
#include "ai/ModelMode.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/PlainTensorMetadata.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

class CTileTensor;
class DoubleTensor;
class EncryptedBatch;
class EncryptedData;
class HeContext;
class HeRunRequirements;
class ModelIoEncoder;
class ModelIoEncoderImpl;
class PlainModel;

namespace circuit {
class CtxtCache;
class Runner;
class Schedule;
} // namespace circuit

/// Ends a training run when the context's abort flag was raised.
class HeModelAbort : public std::exception
{
};

/// Passes when the run requirements ask for an encrypted model exactly when one is expected.
void validateModelEncryptedStatus(const HeRunRequirements& req, bool expectEncrypted);

/// The base of every encrypted model: the context it computes with, the profile it was built for,
/// its mode and hyper-parameters, and the tensor metadata of its inputs and outputs.
class HeModel : public Saveable
{
  friend class ModelIoEncoderImpl;

  const HeContext* he;
  std::shared_ptr<HeContext> ownedHeContext;

  /// Refuses an initialised model; then gives the model back the state it had when an encode started,
  /// unless the encode completes.
  class InitRollback;

  /// Compiles, then encodes or encrypts the weights as the requirements ask.
  void compileAndEncode(const PlainModel& plain, const HeRunRequirements& req,
                        const std::vector<std::shared_ptr<const DoubleTensor>>& inputs);

protected:
  HeProfile profile;
  ModelMode mode;
  bool initialized = false;
  bool circuitInitialized = false;
  bool fitMode = false;
  PlainModelHyperParams hyperParams;
  bool canSwitchBetweenPredictFitModes = false;
  std::optional<int> requirementForFixedBatchSize;
  std::vector<HeTensorMetadata> inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> outputsHeTensorMetadata;
  std::vector<PlainTensorMetadata> inputsPlainTensorMetadata;

  // Only a circuit-initialised model fills these: the scheduled recording of its forward pass,
  // the ciphertexts the recording captured, the encoder of the recorded model and the runner replaying it.
  std::shared_ptr<circuit::Schedule> schedule;
  std::shared_ptr<circuit::CtxtCache> ctxtCache;
  std::shared_ptr<ModelIoEncoder> ioEncoder;
  std::shared_ptr<circuit::Runner> runner;

  /// Records one prediction of an equal model on a circuit context, optimises and schedules it.
  virtual void initCircuit(const PlainModel& plain, const std::vector<std::shared_ptr<const DoubleTensor>>& inputs);
  void initCircuitRunner();
  /// Drops what the model's own init or load built, leaving its members as in a model never initialised.
  /// Called on a failed encode or load, so it must not throw.
  virtual void discardModelState() noexcept {}
  /// Runs a load into this uninitialised model; when it throws, the model is put back as it was before.
  void loadOrRollBack(const std::function<void()>& load);

public:
  explicit HeModel(const HeContext& he);
  /// A model bound to no context yet: the encode forms that compile bind it to a context they create,
  /// and loading binds it to the loader's context.
  HeModel();
  ~HeModel() override;

  // ---- Compilation and initialisation ----
  /// The best profile the optimiser finds for the plain model under the requirements, if any.
  static std::optional<HeProfile> compile(const PlainModel& plain, const HeRunRequirements& req);
  /// Refuses a profile read from text or a saved form that is below 128-bit security or names a context
  /// computing in the clear, unless allowInsecure (or the profile was allowed, HeProfile::allowInsecure).
  static std::shared_ptr<HeContext> createContext(const HeProfile& profile, bool allowInsecure = false);
  /// Compiles, then binds this model to a new context of the profile, which the model owns.
  std::optional<HeProfile> compileAndInitOwnedHeContext(const PlainModel& plain, const HeRunRequirements& req);

  void encode(const PlainModel& plain, const HeProfile& profile,
              const std::vector<std::shared_ptr<const DoubleTensor>>& inputs = {});
  void encodeEncrypt(const PlainModel& plain, const HeProfile& profile,
                     const std::vector<std::shared_ptr<const DoubleTensor>>& inputs = {});

  void encode(const std::vector<std::shared_ptr<std::istream>>& streams, const std::vector<std::string>& fileTypes,
              const HeRunRequirements& req, const PlainModelHyperParams& hyperParams,
              const std::vector<std::shared_ptr<const DoubleTensor>>& inputs = {});
  void encodeEncrypt(const std::vector<std::shared_ptr<std::istream>>& streams,
                     const std::vector<std::string>& fileTypes, const HeRunRequirements& req,
                     const PlainModelHyperParams& hyperParams,
                     const std::vector<std::shared_ptr<const DoubleTensor>>& inputs = {});
  void encode(const std::vector<std::string>& files, const HeRunRequirements& req,
              const PlainModelHyperParams& hyperParams,
              const std::vector<std::shared_ptr<const DoubleTensor>>& inputs = {});
  void encodeEncrypt(const std::vector<std::string>& files, const HeRunRequirements& req,
                     const PlainModelHyperParams& hyperParams,
                     const std::vector<std::shared_ptr<const DoubleTensor>>& inputs = {});

  void initRegularOrCircuit(const PlainModel& plain, const HeProfile& profile,
                            const std::vector<std::shared_ptr<const DoubleTensor>>& inputs);
  void initModelMode(const PlainModel& plain);
  void initInputsHeTensorMetadata(const PlainModel& plain);
  void validateBatchDimInfo(const PlainModel& plain) const;

  // ---- State ----
  void markInit();
  void markCircuitInit();
  void markNotInit();
  void validateNotInit() const;
  void validateInit() const;
  void validateCircuitInit() const;
  void validateAnyInit() const;
  void validateFitMode() const;
  void validatePredictMode() const;
  /// Refuses a fit run whose weight updates, without bootstrapping, need more depth than the context has.
  void validateFitDepth(const EncryptedData& inputs) const;
  /// Checks that the context is the one the profile was built for.
  void validateContext(bool checkPublicFunctions, bool warnOnDevice) const;

  // ---- Queries ----
  /// Throws std::runtime_error for a model bound to no context.
  const HeContext& getHeContext() const;
  std::shared_ptr<HeContext> getCreatedHeContext() const { return ownedHeContext; }
  int32_t getContextId() const override;
  bool isInitialized() const { return initialized; }
  const HeProfile& getProfile() const;
  const ModelMode& getMode() const;
  bool isFitMode() const;
  bool isVerbose() const;
  const FitHyperParams& getFitHyperParams() const;
  int getBaseChainIndex() const;
  bool getIsEncryptedMode() const;
  bool getIsCircuitOptimization() const;
  bool getCanSwitchBetweenPredictFitModes() const { return canSwitchBetweenPredictFitModes; }
  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const { return inputsHeTensorMetadata; }
  const std::vector<HeTensorMetadata>& getOutputsHeTensorMetadata() const { return outputsHeTensorMetadata; }
  const std::vector<PlainTensorMetadata>& getInputsPlainTensorMetadata() const { return inputsPlainTensorMetadata; }
  std::optional<int> getRequirementForFixedBatchSize() const { return requirementForFixedBatchSize; }

  /// Why circuit optimization cannot run `model` on its encoded input `batch` (public facts: counts and the tile
  /// layout), or "" where it can. Init refuses it, and compile leaves such layouts out: one rule, two callers.
  static std::string circuitFault(const HeModel& model, const EncryptedBatch& batch);

  /// The input/output policy clients use for this model.
  std::shared_ptr<ModelIoEncoderImpl> getIoEncoderImpl() const;
  /// The client-side encoder of this model's inputs and outputs.
  std::shared_ptr<ModelIoEncoder> createModelIoEncoder() const;

  // ---- Prediction and training ----
  void predict(EncryptedData& outputs, const EncryptedData& inputs) const;
  void predict(EncryptedBatch& outputs, const EncryptedBatch& inputs) const;
  std::vector<std::shared_ptr<const CTileTensor>>
  predict(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  std::vector<int> getNumBatchElements(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  std::vector<std::shared_ptr<const CTileTensor>>
  validateCiAndBootstrapInputs(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  std::vector<std::shared_ptr<const CTileTensor>>
  reinterpretInputs(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  std::vector<std::shared_ptr<const CTileTensor>>
  reinterpretOutputs(const std::vector<std::shared_ptr<const CTileTensor>>& outputs,
                     const std::vector<int>& numBatchElements) const;
  std::shared_ptr<const CTileTensor> runCircuit(std::shared_ptr<const CTileTensor> input) const;
  void fit(const EncryptedData& inputs);
  // The epochs of fit, after its checks.
  void fitEpochs(const EncryptedData& inputs);
  void fit(const std::vector<std::shared_ptr<const CTileTensor>>& inputs);

  std::shared_ptr<EncryptedData> loadEncryptedData(std::istream& in) const;
  std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const std::string& path) const;

  /// The memory of the model's weights, estimated on the empty context of a dry run.
  virtual int64_t getEstimatedModelMemoryUsageBytes() const;
  /// Throws std::invalid_argument where a profile that records no consumed levels starts the model lower than a
  /// prediction consumes.
  void validateBaseChainIndexByDryRun(const PlainModel& plain) const;
  /// Chain indexes a prediction's outputs should keep above the lowest: outputs that pass the declared range
  /// (k-means' squared distances) wrap around at chain index 0, and one level higher holds them. The optimiser
  /// gives them where the depth allows.
  virtual int getOutputLevelsKept() const { return 0; }

  // ---- The model's own operations ----
  virtual void init(const PlainModel& plain, const HeProfile& profile,
                    const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) = 0;
  virtual std::vector<ModelMode> getModelModes(const PlainModel& plain) const = 0;
  virtual std::map<int, int> getUsedTiles() const = 0;
  virtual std::vector<std::shared_ptr<const CTileTensor>>
  predictImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const = 0;
  virtual void fitImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs);
  /// Called once at the start of each fit, before its first batch.
  virtual void fitBegin() {}
  virtual void fitBatchEnd() {}
  virtual void fitEnd() {}
  /// Called as fit starts: what puts the trained state back as it was, run when the fit fails so that a refused
  /// fit leaves the model unchanged; empty for a model whose fit changes nothing before it succeeds.
  virtual std::function<void()> fitStateRestorer() { return {}; }
  virtual std::shared_ptr<PlainModel> getPlainModel() const = 0;
  virtual std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const;
  virtual std::shared_ptr<PlainModel> decryptDecode() const;
  virtual EncryptedBatch getEncryptedInternals() const;
  virtual std::shared_ptr<PlainModel>
  getPlainModelFromDecodedInternals(const std::vector<std::shared_ptr<const DoubleTensor>>& decoded) const;
  virtual void switchToPredictMode();

  /// The base part of every model's saved body: profile, mode, flags, hyper-parameters, tensor
  /// metadata, circuit schedule, ciphertext cache and encoder. Models write theirs after it.
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  void validateLoadTarget() const override;
  void discardFailedLoad() override;
};

} // namespace ulvarix

#endif /* SRC_AI_HEMODEL_H_ */
