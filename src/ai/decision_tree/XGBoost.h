#ifndef SRC_AI_DECISION_TREE_XGBOOST_H_
#define SRC_AI_DECISION_TREE_XGBOOST_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "hebase/CTile.h"

namespace ulvarix {

class CTileTensor;
class DTree;
class DTreeCache;
class DTreeFeaturesManager;
class DTreeNodeEvaluator;
class TTShape;
class XGBoostPlain;

/// An encrypted gradient-boosted tree ensemble: every member tree is an encrypted DTree, the
/// trees of a class are summed, and all trees share one node evaluator and one comparison cache.
/// With an output storage attached, each encrypted tree goes to a buffer of its own as soon as it
/// is built, and prediction reloads the trees one at a time.
class XGBoost : public HeModel
{
  const int maxNumTrees = 10000;
  const int maxNumClasses = 10000;
  const int maxNumFeatures = 10000;
  int32_t reserved0 = 0;
  int numClasses = 0;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  int32_t reserved3 = 0;
  int numFeatures = 0;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::vector<std::vector<std::shared_ptr<DTree>>> trees;
  std::shared_ptr<DTreeCache> cache;
  std::vector<std::string> treeNames;
  std::set<int> usedFeatures;

  void discardModelState() noexcept override;

public:
  /// Bound to no context until compiled or loaded (and without a node evaluator until then).
  XGBoost();
  XGBoost(const HeContext& he, std::shared_ptr<DTreeNodeEvaluator> evaluator);
  ~XGBoost() override;

  void saveMetadata(std::ostream& out) const override;
  void loadMetadata(std::istream& in) override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  void saveHelper(std::ostream& out) const;
  void loadHelper(std::istream& in);
  std::string getClassNameImpl() const override { return "XGBoost"; }
  bool allowsStorage() const override { return true; }

  void init(const PlainModel& plain, const HeProfile& profile,
            const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  std::vector<std::shared_ptr<const CTileTensor>>
  predictImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  void encodeTrees(const HeContext& he, const XGBoostPlain& plain);
  void addTree(std::shared_ptr<DTree> tree, int treeIndex, int classIndex);
  /// The class in a tree buffer's name ("tree-" class "-" index, in decimal as addTree writes it); -1 for a
  /// name of any other form.
  static int classOfTreeName(const std::string& name);
  /// A tree buffer: a tag, then the tree's class index and the tree in one checked section.
  static void saveTreeBuffer(std::ostream& out, const DTree& tree, int classIndex);
  /// Reads a tree buffer of that form, or of the form written before it (the class index alone ahead of the
  /// tree); either way the index must be the class the buffer's name gives (std::runtime_error otherwise).
  std::shared_ptr<DTree> loadTreeBuffer(std::istream& in, const std::string& name) const;
  void parseInput(std::vector<std::map<std::string, CTile>>& out, const CTileTensor& input) const;
  std::vector<std::vector<CTile>> predict(const std::vector<std::map<std::string, CTile>>& inputs) const;
  void parseOutput(std::shared_ptr<CTileTensor>& out, const std::vector<std::vector<CTile>>& results,
                   int batchSize) const;
  void addTreeContribution(std::vector<std::vector<CTile>>& results, int& minChainIndex, DTree& tree,
                           const std::map<std::string, CTile>& input, int classIndex, int inputIndex) const;
  void reportStats(const DTree& tree, int treeIndex, int numTrees, int batchIndex, int numBatches) const;
  void validateTileLayout(const TTShape& shape) const;
  void validateInputTensor(const DoubleTensor& input) const;

  int getNumClasses() const { return numClasses; }
  int getNumFeatures() const { return numFeatures; }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }
  const std::vector<std::string>& getTreeNames() const { return treeNames; }
  const std::vector<std::vector<std::shared_ptr<DTree>>>& getTrees() const { return trees; }
  std::shared_ptr<DTreeCache> getCache() const { return cache; }
};

} // namespace ulvarix

#endif /* SRC_AI_DECISION_TREE_XGBOOST_H_ */
