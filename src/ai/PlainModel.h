#ifndef SRC_AI_PLAINMODEL_H_
#define SRC_AI_PLAINMODEL_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/PlainModelHyperParams.h"
#include "ai/PlainTensorMetadata.h"
#include "hebase/utils/Printable.h"

namespace ulvarix {

class DoubleTensor;
class HeContext;
class HeModel;

/// The clear-text side of every model: initialisation from files or streams, prediction and
/// training in the clear, the description of its inputs, and the matching empty encrypted model.
class PlainModel : public Printable
{
  bool initialized = false;
  PlainModelHyperParams hyperParams;

  void initOrUndo(const std::function<void()>& initSteps);

  static std::shared_ptr<PlainModel> createHelper(const PlainModelHyperParams& hyperParams,
                                                  const std::vector<std::string>& files,
                                                  const std::vector<std::shared_ptr<std::istream>>& streams);

public:
  using ModelTypeFactory = std::function<std::shared_ptr<PlainModel>()>;

  static const std::string ONNX;
  static const std::string JSON;
  static const std::string CSV;
  static const std::string HDF5;

  PlainModel() = default;
  ~PlainModel() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  // ---- Factory and loading ----
  static std::shared_ptr<PlainModel> create(const PlainModelHyperParams& hyperParams);
  static std::shared_ptr<PlainModel> create(const PlainModelHyperParams& hyperParams,
                                            const std::vector<std::shared_ptr<std::istream>>& streams,
                                            const std::vector<std::string>& files);
  static std::shared_ptr<PlainModel> create(const PlainModelHyperParams& hyperParams,
                                            const std::vector<std::string>& files);
  /// Fresh, uninitialised instances of every registered model type, in trial order.
  static std::vector<std::shared_ptr<PlainModel>> getAllModelTypes();
  static std::string getModelMismatchReasons(const std::vector<std::shared_ptr<PlainModel>>& models,
                                             const std::vector<std::string>& errorMessages);

  /// Model types register themselves at start-up under their class name. The library's own types
  /// are tried in a fixed order; any other type follows in registration order.
  static bool registerModelType(const std::string& className, ModelTypeFactory factory);
  static void unregisterModelType(const std::string& className);

  void init(const PlainModelHyperParams& hyperParams, const std::vector<std::shared_ptr<std::istream>>& streams,
            const std::vector<std::string>& files);
  void initFromFiles(const PlainModelHyperParams& hyperParams, const std::vector<std::string>& files);

  // ---- Initialisation support ----
  void initCommon(const PlainModelHyperParams& hyperParams);
  void markInit();

  // ---- Use ----
  std::vector<std::shared_ptr<DoubleTensor>> predict(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const;
  void fit(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs);
  std::optional<int> getRequirementForFixedBatchSize() const;
  void validateBatchDim() const;

  // ---- State ----
  bool isInitialized() const { return initialized; }
  void validateInit() const;
  void validateNotInit() const;
  bool isFitMode() const;
  bool isVerbose() const;
  const PlainModelHyperParams& getHyperParams() const;
  void validateFitMode() const;
  void validatePredictMode() const;
  void setPredictMode();

  // ---- Virtual interface ----
  virtual void doInit(const PlainModelHyperParams& hyperParams,
                      const std::vector<std::shared_ptr<std::istream>>& streams,
                      const std::vector<std::string>& files) = 0;
  virtual void doInitFromFiles(const PlainModelHyperParams& hyperParams, const std::vector<std::string>& files);
  /// Drops what a failed doInit left behind, so that the model can be initialised again.
  virtual void clearPartialInit() {}
  virtual std::vector<std::shared_ptr<DoubleTensor>>
  predictImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const = 0;
  virtual void fitImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs);
  /// Called as fit starts: what puts the trained state back as it was, run when an epoch fails so that a
  /// refused fit leaves the model unchanged; empty for a model whose epochs change nothing before they succeed.
  virtual std::function<void()> fitStateRestorer() { return {}; }
  virtual void validateInputs(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const;
  virtual std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const = 0;
  virtual std::optional<int> getInputsBatchDim() const;
  virtual std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const = 0;
  virtual std::string getClassNameImpl() const = 0;
  virtual void compareWeights(const PlainModel& plain, bool verbose, double eps) const;
  /// The integer bits (|x| < 2^bits) the values the model itself encodes, and the inputs its encoder accepts, need
  /// as they are encrypted; 0 where the model sets no such floor. The optimiser takes at least these where the
  /// caller did not set the integer bits.
  virtual int getLeastIntegerPartPrecision() const { return 0; }
  /// Refuses (std::invalid_argument, naming the setting that would do) a model whose encrypted form would refuse
  /// inputs for a reason the model alone shows: checked by compile before any profile is searched.
  virtual void validateForCompile() const {}
};

} // namespace ulvarix

#endif /* SRC_AI_PLAINMODEL_H_ */
