#ifndef SRC_AI_MODELIOENCODER_H_
#define SRC_AI_MODELIOENCODER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace ulvarix {

class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedBatch;
class EncryptedData;
class HeContext;
class HeModel;
class HeTensorMetadata;
class ModelIoEncoderImpl;

/// The client-side encoder of a model: encrypts inputs batch by batch into EncryptedData and
/// decrypts and decodes outputs. It needs no weights, only the model's input and output
/// descriptions, held by its ModelIoEncoderImpl.
class ModelIoEncoder : public Saveable
{
  friend class HeModel;

  const HeContext* he;
  std::shared_ptr<ModelIoEncoderImpl> impl;
  // Made from a model: it takes only that model's saved encoder.
  bool madeFromModel = false;

  const ModelIoEncoderImpl& getImpl() const;

public:
  /// An encoder without implementation, for loading.
  explicit ModelIoEncoder(const HeContext& he);
  explicit ModelIoEncoder(const HeModel& model);
  ~ModelIoEncoder() override = default;

  static void validateNumInputs(int given, int required);

  const HeContext& getHeContext() const { return *he; }
  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const;
  void setHeContext(const HeContext& context);

  void encodeEncrypt(EncryptedData& data, const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const;
  void encodeEncryptRandomInputs(EncryptedData& data, size_t numBatches) const;
  std::vector<std::shared_ptr<const DoubleTensor>> decryptDecodeOutputs(const EncryptedData& outputs) const;
  std::vector<std::shared_ptr<const DoubleTensor>> decryptDecodeOutputs(const EncryptedBatch& batch) const;
  std::shared_ptr<const DoubleTensor> decryptDecodeOutput(const EncryptedData& outputs) const;
  virtual DataPacking getDataPacking(std::optional<int> numElements) const;
  /// Re-packs inputs encrypted in the generic layout into the model's layouts, batch by batch, appending
  /// the batches to data; true when re-packing consumed a level.
  bool adjustGenericPackingInputs(EncryptedData& data, const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  /// Brings generic-layout inputs to a chain index from which re-packing can reach the model's.
  std::vector<std::shared_ptr<const CTileTensor>>
  alignGenericPackingInputsCi(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  std::vector<int> getInputChainIndexes() const;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "ModelIoEncoder"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

} // namespace ulvarix

#endif /* SRC_AI_MODELIOENCODER_H_ */
