#ifndef SRC_MATH_ENCRYPTEDBATCH_H_
#define SRC_MATH_ENCRYPTEDBATCH_H_

#include <memory>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace ulvarix {

class CTileTensor;
class HeContext;

/// The encrypted tensors of one batch of samples, one per model input or output.
class EncryptedBatch : public Saveable
{
  const HeContext* he;
  std::vector<std::shared_ptr<const CTileTensor>> items;

  void requireItemOfContext(const CTileTensor* item) const;

public:
  explicit EncryptedBatch(const HeContext& he);
  EncryptedBatch(const EncryptedBatch& src) = default;
  EncryptedBatch& operator=(const EncryptedBatch& src) = default;
  ~EncryptedBatch() override;

  size_t getNumItems() const { return items.size(); }
  /// Throws std::out_of_range naming the index and the count where i is past the items.
  std::shared_ptr<const CTileTensor> getItem(size_t i) const;
  std::vector<std::shared_ptr<const CTileTensor>> getItems() const { return items; }
  /// std::invalid_argument for an item of another context (or none); a refusal adds nothing.
  void addItem(std::shared_ptr<const CTileTensor> item);
  void addItems(const std::vector<std::shared_ptr<const CTileTensor>>& newItems);

  const HeContext& getHeContext() const { return *he; }
  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "EncryptedBatch"; }
  bool allowsStorage() const override { return false; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

} // namespace ulvarix

#endif /* SRC_MATH_ENCRYPTEDBATCH_H_ */
