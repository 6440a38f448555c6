/*
 * Keeps a sequence of encrypted batches under one context, in memory or in numbered buffers of an
 * attached storage. Batches are added at the end and read back by index, except that an output
 * storage only takes batches and an input storage only gives them.
 */
#ifndef SRC_MATH_ENCRYPTEDDATA_H_
#define SRC_MATH_ENCRYPTEDDATA_H_

#include <memory>
#include <vector>

#include "math/EncryptedBatch.h"

namespace ulvarix {

/// The encrypted inputs or outputs of a model: its batches, in memory or in storage buffers.
class EncryptedData : public Saveable
{
  // Not owned: the context must outlive this object and its copies.
  const HeContext* he;
  std::vector<EncryptedBatch> batches;
  // Counts batches in storage too, so it can exceed batches.size(); an in-memory save requires the
  // two to be equal.
  size_t numBatches = 0;

public:
  explicit EncryptedData(const HeContext& he);
  EncryptedData(const EncryptedData& src) = default;
  EncryptedData& operator=(const EncryptedData& src) = default;
  ~EncryptedData() override;

  size_t getNumBatches() const { return numBatches; }
  EncryptedBatch getBatch(size_t i) const;
  std::shared_ptr<const CTileTensor> getFirstItem() const;
  void addBatch(const EncryptedBatch& batch);
  void addEncryptedData(const EncryptedData& other);

  const HeContext& getHeContext() const { return *he; }
  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "EncryptedData"; }
  bool allowsStorage() const override { return true; }
  void saveMetadata(std::ostream& out) const override;
  void loadMetadata(std::istream& in) override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_MATH_ENCRYPTEDDATA_H_ */
