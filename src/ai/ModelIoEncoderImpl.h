#ifndef SRC_AI_MODELIOENCODERIMPL_H_
#define SRC_AI_MODELIOENCODERIMPL_H_

#include <memory>
#include <optional>
#include <vector>

#include "ai/HeTensorMetadata.h"
#include "ai/PlainTensorMetadata.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedBatch;
class HeContext;
class HeModel;

/// The per-model input/output policy behind ModelIoEncoder: validates inputs, moves them into the
/// packed order of their tile layout and scales them, encrypts and decrypts one batch, and tells
/// where every element of every input lands. Model types may specialise it.
class ModelIoEncoderImpl : public Saveable
{
protected:
  std::vector<PlainTensorMetadata> inputsPlainTensorMetadata;
  const HeContext* he;
  bool isFitMode = false;
  std::optional<int> fitBatchSize;
  std::optional<int> requirementForFixedBatchSize;
  std::vector<HeTensorMetadata> inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> outputsHeTensorMetadata;

public:
  /// An empty object, for loading.
  explicit ModelIoEncoderImpl(const HeContext& he);
  explicit ModelIoEncoderImpl(const HeModel& model);
  ~ModelIoEncoderImpl() override = default;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "ModelIoEncoderImpl"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

protected:
  /// Reads what saveImpl writes. A kind with fields of its own reads it into a copy of itself, then its own
  /// fields, and takes the copy over only once all has loaded.
  void loadFields(std::istream& in);

public:
  const HeContext& getHeContext() const { return *he; }
  void setHeContext(const HeContext& context) { he = &context; }
  bool getIsFitMode() const { return isFitMode; }
  std::optional<int> getFitBatchSize() const { return fitBatchSize; }
  std::optional<int> getRequirementForFixedBatchSize() const { return requirementForFixedBatchSize; }
  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const { return inputsHeTensorMetadata; }
  const std::vector<HeTensorMetadata>& getOutputsHeTensorMetadata() const { return outputsHeTensorMetadata; }
  const std::vector<PlainTensorMetadata>& getInputsPlainTensorMetadata() const { return inputsPlainTensorMetadata; }

  /// The plain batch dimension of input 0.
  std::optional<int> getBatchDim() const;

  virtual DataPacking getDataPacking(std::optional<int> numElements) const;
  DataPacking getDataPacking(const std::vector<std::vector<int>>& shapes, std::optional<int> numElements) const;
  virtual EncryptedBatch encodeEncryptBatch(const std::vector<std::shared_ptr<const DoubleTensor>>& batch) const;
  /// As encodeEncryptBatch, with every batch slot past the batch's last row holding a copy of a real row, and the
  /// shape saying those slots are unknown. For models whose batch rows never mix: those slots then hold values
  /// the data owner checked, where a zero could lie outside the range the model's comparisons approximate.
  EncryptedBatch encodeEncryptBatchRepeatingRows(const std::vector<std::shared_ptr<const DoubleTensor>>& batch) const;

protected:
  /// preprocess's work. With byOwnSizes, each input is laid out by its own sizes rather than by its layout's
  /// original sizes: for an encoder that rearranges the laid-out input into the encoded tensor afterwards, whose
  /// sizes the layout then describes.
  std::vector<std::shared_ptr<const DoubleTensor>>
  layOutAndScale(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs, bool skipScaling,
                 bool byOwnSizes) const;

private:
  // Each input on its layout; with repeatRows, a partial batch's unused rows hold copies of its rows.
  EncryptedBatch encodeEncryptRows(const std::vector<std::shared_ptr<const DoubleTensor>>& batch, bool repeatRows) const;

public:
  virtual void validateInputShapes(const std::vector<std::vector<int>>& shapes) const;
  /// Checks all the inputs of one encode call together, before any is split or encoded: for models whose result
  /// depends on statistics of the whole set.
  virtual void validateWholeInputs(const std::vector<std::shared_ptr<const DoubleTensor>>&) const {}
  virtual std::vector<std::shared_ptr<const DoubleTensor>>
  preprocess(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs, bool skipScaling) const;
  virtual std::vector<std::shared_ptr<const DoubleTensor>>
  postprocess(const std::vector<std::shared_ptr<const DoubleTensor>>& outputs) const;
  virtual std::vector<std::shared_ptr<const DoubleTensor>> decryptDecodeBatch(const EncryptedBatch& batch) const;

  void validateInputs(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const;
  void validateInputs(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  /// Refuses preprocessed inputs holding a value outside the range the context declares (|x| < 2^integer bits),
  /// or one that is not finite: decrypted, such a value spoils every value sharing its ciphertext.
  void validateEncodedValuesInRange(const std::vector<std::shared_ptr<const DoubleTensor>>& preprocessed) const;

  /// Accepts a given shape equal to the expected one up to trailing size-1 dimensions and the batch size.
  static void validateGivenInputShape(std::vector<int> given, const std::vector<int>& expected,
                                      std::optional<int> batchDim);
};

} // namespace ulvarix

#endif /* SRC_AI_MODELIOENCODERIMPL_H_ */
