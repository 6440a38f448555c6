#ifndef SRC_AI_DECISION_TREE_XGBOOSTIOENCODERIMPL_H_
#define SRC_AI_DECISION_TREE_XGBOOSTIOENCODERIMPL_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/ModelIoEncoderImpl.h"

namespace ulvarix {

class DTreeFeaturesManager;

/// The client-side input policy of the encrypted tree models: keeps only the features the trees
/// test, in increasing feature order, and maps every value into the comparison domain, so the
/// server sees neither unused features nor raw values.
class XGBoostIoEncoderImpl : public ModelIoEncoderImpl
{
  const int maxNumFeatures = 10000;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::set<int> usedFeatures;

public:
  explicit XGBoostIoEncoderImpl(const HeContext& he);
  XGBoostIoEncoderImpl(const HeModel& model, const std::set<int>& usedFeatures);
  ~XGBoostIoEncoderImpl() override = default;

  void setFeaturesManager(std::shared_ptr<DTreeFeaturesManager> manager) { featuresManager = std::move(manager); }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }

  std::string getClassNameImpl() const override { return "XGBoostIoEncoderImpl"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  /// Raw inputs hold all features, packed ones only the used: only the count and order are checked.
  void validateInputShapes(const std::vector<std::vector<int>>& shapes) const override;
  /// Raw inputs must hold every feature of the model, no more: the encoder picks the used ones by index, so an
  /// extra column (an ID in front) would shift them and predict wrong as success.
  void validateWholeInputs(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const override;
  std::vector<std::shared_ptr<const DoubleTensor>>
  preprocess(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs, bool keepValues) const override;
  /// Unused batch rows repeat real ones: a zero there may lie past the bound of the comparisons (a split value
  /// far from zero), and the diverging comparison would spoil the real rows sharing its ciphertext.
  EncryptedBatch encodeEncryptBatch(const std::vector<std::shared_ptr<const DoubleTensor>>& batch) const override;
  /// Refused (std::invalid_argument): inputs packed on the server (generic packing, AES) skip the mapping and the
  /// checks of each feature value, which only this encoder makes, in the clear.
  using ModelIoEncoderImpl::getDataPacking;
  DataPacking getDataPacking(std::optional<int> numElements) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_DECISION_TREE_XGBOOSTIOENCODERIMPL_H_ */
