#ifndef SRC_AI_AML_AML_H_
#define SRC_AI_AML_AML_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "math/TTShape.h"

namespace ulvarix {

class CTileTensor;

/// Encrypted risk propagation: the initial risks arrive encrypted, the transaction graph stays in
/// the clear on the server. fitImpl accumulates the batches, fitEnd propagates. Fit-only.
class Aml : public HeModel
{
  double delta = 0.5;
  int iterations = 1;
  int numAccounts = 0;
  std::map<int, std::map<int, int>> transactions;
  std::shared_ptr<CTileTensor> risks;
  // Accounts along dimension 1, repeated along dimension 0; the batch along dimension 2.
  TTShape inputShape;
  TTShape evenMatrixShape;
  TTShape oddMatrixShape;
  TTShape evenChunkShape;
  TTShape oddChunkShape;

  void validateFitted() const;

  void discardModelState() noexcept override;

public:
  /// Bound to no context until compiled or loaded.
  Aml();
  explicit Aml(const HeContext& context);
  ~Aml() override;

  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "Aml"; }

  int squareRootNumSlotsFloor(int numSlots) const;
  int squareRootNumSlotsCeil(int numSlots) const;

  void init(const PlainModel& plain, const HeProfile& profile,
            const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  std::vector<std::shared_ptr<const CTileTensor>>
  predictImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  void fitImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) override;
  void fitEnd() override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<PlainModel> decryptDecode() const override;
  EncryptedBatch getEncryptedInternals() const override;
  std::shared_ptr<PlainModel>
  getPlainModelFromDecodedInternals(const std::vector<std::shared_ptr<const DoubleTensor>>& internals) const override;

  bool isFitted() const { return risks != nullptr; }
  std::shared_ptr<const CTileTensor> getRisks() const { return risks; }
  const TTShape& getInputShape() const { return inputShape; }
  const TTShape& getOddChunkShape() const { return oddChunkShape; }
};

} // namespace ulvarix

#endif /* SRC_AI_AML_AML_H_ */
