#ifndef SRC_AI_DECISION_TREE_XGBOOSTPLAIN_H_
#define SRC_AI_DECISION_TREE_XGBOOSTPLAIN_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/PlainModel.h"

namespace ulvarix {

class DTreeFeaturesManager;
class DTreePlain;
class DTreePlainHist;
class JsonWrapper;

/// A clear-text gradient-boosted tree ensemble read from the booster's JSON model file: trees
/// grouped by output class, each class predicting the raw sum of its trees' leaf values.
class XGBoostPlain : public PlainModel
{
public:
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::vector<std::vector<std::shared_ptr<DTreePlain>>> trees;
  std::shared_ptr<DTreePlainHist> plainHist;

  XGBoostPlain();
  ~XGBoostPlain() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  void doInit(const PlainModelHyperParams& hyperParams, const std::vector<std::shared_ptr<std::istream>>& streams,
              const std::vector<std::string>& fileNames) override;
  void initFromJsonWrapper(const PlainModelHyperParams& hyperParams, const JsonWrapper& json);
  void addTree(std::shared_ptr<DTreePlain> tree, int classIndex);
  /// Adds the base margin of each class, taken from the model's base score and objective, to its margins.
  void addBaseMargins(const PlainModelHyperParams& hyperParams, const JsonWrapper& json);

  std::vector<std::set<double>> getAllThresholds() const;
  /// The number of features of the model's trees (its first tree's, in whichever class), 0 without trees.
  int getNumFeatures() const;
  std::set<int> getUsedFeatures() const;
  int getNumInternalNodes() const;
  int getNumClasses() const { return static_cast<int>(trees.size()); }

  std::vector<std::shared_ptr<DoubleTensor>>
  predictImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const override;
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;
  int getLeastIntegerPartPrecision() const override;
  void validateForCompile() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassNameImpl() const override { return "XGBoostPlain"; }
};

} // namespace ulvarix

#endif /* SRC_AI_DECISION_TREE_XGBOOSTPLAIN_H_ */
