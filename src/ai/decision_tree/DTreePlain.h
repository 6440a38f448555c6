#ifndef SRC_AI_DECISION_TREE_DTREEPLAIN_H_
#define SRC_AI_DECISION_TREE_DTREEPLAIN_H_

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/PlainModel.h"

namespace ulvarix {

class DTreeFeaturesManager;
class JsonSubtree;
class DTreePlainHist;
class JsonWrapper;

/// A clear-text two-class decision tree as four parallel node arrays, node 0 the root. For an
/// inner node they hold the children, the feature and the threshold; for a leaf (negative left
/// child) the threshold slot holds the leaf's output value.
class DTreePlain : public PlainModel
{
public:
  std::vector<int> leftChildren;
  std::vector<int> rightChildren;
  std::vector<int> splitIndices;
  std::vector<double> splitConditions;
  /// Per node, whether a missing (NaN) feature goes left, as xgboost's "default_left"; empty: it goes right.
  std::vector<int> defaultLeft;
  /// False for a tree file that does not say where a missing value goes: NaN features are then refused.
  bool missingDirectionKnown = true;
  int numFeatures = 0;
  int numLeaves = 0;
  int maxDepth = -1;
  /// The index of the tree in an xgboost file, for errors and for the deleted nodes xgboost keeps; -1 otherwise.
  int xgboostTreeIndex = -1;
  /// The children of a leaf.
  static constexpr int LEAF_MARKER = -1;
  std::shared_ptr<DTreePlainHist> plainHist;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;

  DTreePlain() = default;
  ~DTreePlain() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  void doInit(const PlainModelHyperParams& hyperParams, const std::vector<std::shared_ptr<std::istream>>& streams,
              const std::vector<std::string>& fileNames) override;
  using PlainModel::init;
  void initFromJsonWrapper(const JsonWrapper& json);
  /// Refuses (std::invalid_argument) hyper-parameters a loaded tree model (kind names it) cannot take: training,
  /// and a features bin size below 1.
  static void requireLoadableTreeParams(const PlainModelHyperParams& hyperParams, const std::string& kind);
  void init(const PlainModelHyperParams& hyperParams, const std::vector<int>& left, const std::vector<int>& right,
            const std::vector<int>& indices, const std::vector<double>& conditions);
  /// Checks the node arrays: equal lengths, children in range or both the leaf marker, features in range, every
  /// node reached once from the root.
  void validateStructure() const;
  /// The numbers of a JSON list; an element of another kind is refused, describe(k) naming element k.
  static std::vector<double> readNumbers(const JsonSubtree& list, const std::function<std::string(size_t)>& describe);

  std::vector<std::set<double>> getAllThresholds() const;
  std::set<int> getUsedFeatures() const;
  int getNumNodesWithFeature(int feature) const;
  int getNumNodes() const { return static_cast<int>(leftChildren.size()); }
  bool isLeaf(int node) const { return leftChildren.at(node) < 0; }
  void addPlainHistogram(std::shared_ptr<DTreePlainHist> hist);
  std::string getNodeCode(int node) const;

  std::vector<std::shared_ptr<DoubleTensor>>
  predictImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const override;
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;
  int getLeastIntegerPartPrecision() const override;
  void validateForCompile() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassNameImpl() const override { return "DTreePlain"; }

private:
  std::string describeNode(int node) const;
  std::string describeChildEntry(bool left) const;
};

} // namespace ulvarix

#endif /* SRC_AI_DECISION_TREE_DTREEPLAIN_H_ */
