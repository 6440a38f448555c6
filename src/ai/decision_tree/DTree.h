/*
 * Declares the encrypted tree model: its node graph, the helpers that build it and the steps of a
 * prediction. init or loadImpl fills root, and from it the leaf map and the inner-node list are
 * derived, so these three must change together. The evaluator compares and computes leaf outputs,
 * while an optional cache lets trees share comparisons. doComparisons must precede classify, and
 * predict runs both in that order.
 */
#ifndef SRC_AI_DECISION_TREE_DTREE_H_
#define SRC_AI_DECISION_TREE_DTREE_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/decision_tree/DTreeNode.h"

namespace ulvarix {

// These types appear here only by reference or in declarations of pointers and functions, so their
// headers are not needed.
class CTileTensor;
class DTreeCache;
class DTreeFeaturesManager;
class DTreeNodeEvaluator;
class DTreePlain;
class TTShape;

/// An encrypted decision tree. A prediction never branches on the data: every inner node
/// compares, every leaf gets a path score (the number of nodes on its path where the sample went
/// the other way), turns it into its output by the leaf polynomial, and the outputs are summed.
class DTree : public HeModel
{
protected:
  // Bounds the used-feature list that loadImpl reads from a stream.
  const int maxNumUsedFeatures = 10000;
  // Owns the nodes through their child links; leaves and allNodes point to the same objects, not
  // to copies.
  std::shared_ptr<DTreeNode> root;
  // May be null, in which case each inner node keeps its own threshold. Neither saveImpl nor
  // loadImpl touches it.
  std::shared_ptr<DTreeCache> cache;
  // Keyed by leaf index, which must be unique: with two leaves of one index the map would keep one
  // and the other's output would be missing from the sum.
  std::map<int, std::shared_ptr<DTreeLeaf>> leaves;
  // Comes from the features manager in init or from the stream in loadImpl, where it may also be
  // absent; predicting without one throws.
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  // Features tested by at least one inner node. A feature tested in several nodes appears once.
  std::set<int> usedFeatures;
  int numNodes = 0;
  // The plain model's feature count. The input tensor is sized by the used features instead.
  int numFeatures = 0;
  // Set by init and null after loadImpl.
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::vector<std::shared_ptr<DTreeNode>> allNodes;
  // Mutable because the const predict records its time here.
  mutable long long lastPredictTime = 0;

  void discardModelState() noexcept override;

public:
  explicit DTree(const HeContext& he);
  ~DTree() override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "DTree"; }

  void init(const PlainModel& plain, const HeProfile& profile,
            const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  std::vector<std::shared_ptr<const CTileTensor>>
  predictImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  virtual void encodeEncryptThreshold(CTile& out, double threshold, int chainIndex) const;
  virtual void encodeEncryptInput(std::map<std::string, CTile>& out, const DoubleTensor& in) const;

  // Needs featuresManager to be set, and adds to usedFeatures without clearing it first.
  void fillTreeNodes(const HeContext& he, const DTreePlain& plain, int chainIndex);
  std::shared_ptr<Tile> encodeAndEncryptIfNeeded(double value, int chainIndex) const;
  // Call it once the children are linked: nodes attached later would have no depth set and be
  // missing from leaves. fillAllNodesVec has to follow, as the inner-node list is not refreshed
  // here.
  void setRoot(std::shared_ptr<DTreeNode> node);
  void fillAllNodesVec();
  // Uses the evaluator passed in, not the stored one, and throws if it is null.
  void predict(CTile& out, const std::map<std::string, CTile>& inputs,
               std::shared_ptr<DTreeNodeEvaluator> evaluator) const;
  // Runs one prediction per input map with the stored evaluator and returns the results in the
  // same order.
  std::vector<CTile> predict(const std::vector<std::map<std::string, CTile>>& inputs) const;
  void doComparisons(const std::map<std::string, CTile>& inputs, std::shared_ptr<DTreeNodeEvaluator> evaluator) const;
  void verifyAllVariableValuesExist(const std::map<std::string, CTile>& inputs) const;
  std::map<int, CTile> classify(const std::map<std::string, CTile>& inputs,
                                std::shared_ptr<DTreeNodeEvaluator> evaluator) const;
  void printPredictStats() const;
  int getMaxDepth() const;
  /// Refuses, before any work, a tree deeper than the leaf scoring holds at the context's fractional bits: a
  /// leaf's polynomial multiplies the comparisons' noise about eightfold with each level.
  static void requireDepthWithinPrecision(const DTreePlain& plain, const HeContext& he);

  void validateTileLayout(const TTShape& shape) const;
  void parseInput(std::vector<std::map<std::string, CTile>>& out, const CTileTensor& in) const;
  void parseOutput(std::shared_ptr<CTileTensor>& out, const std::vector<CTile>& outputs, int batchSize) const;
  void initFromJsonFile(const std::string& path);

  void setEvaluator(std::shared_ptr<DTreeNodeEvaluator> e) { evaluator = std::move(e); }
  std::shared_ptr<DTreeNodeEvaluator> getEvaluator() const { return evaluator; }
  // Set it before init: nodes get their codes while they are built, so a cache given later is not
  // used by existing nodes.
  void setCache(std::shared_ptr<DTreeCache> c) { cache = std::move(c); }
  void setFeaturesManager(std::shared_ptr<DTreeFeaturesManager> m) { featuresManager = std::move(m); }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }
  const std::map<int, std::shared_ptr<DTreeLeaf>>& getLeaves() const { return leaves; }
  // Inner nodes only; the leaves are reached through getLeaves.
  const std::vector<std::shared_ptr<DTreeNode>>& getAllNodes() const { return allNodes; }
  // Hands out the live node, so a change made through it changes this tree.
  std::shared_ptr<DTreeNode> getRoot() const { return root; }
  int getNumNodes() const { return numNodes; }
  long long getLastPredictTime() const { return lastPredictTime; }
};

} // namespace ulvarix

#endif /* SRC_AI_DECISION_TREE_DTREE_H_ */
