/*
 * Models an encrypted binary decision tree whose inner nodes and leaves share one interface, so a
 * tree can be walked, saved and loaded from its root through virtual calls. Nodes hold their
 * children by shared pointer and have no link to a parent. Classification takes the encrypted
 * inputs by name, the score of the path so far and a DTreeNodeEvaluator for the homomorphic steps,
 * and returns ciphertexts under integer keys.
 */
#ifndef SRC_AI_DECISION_TREE_DTREENODE_H_
#define SRC_AI_DECISION_TREE_DTREENODE_H_

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"

namespace ulvarix {

class DTreeLeaf;
class DTreeNodeEvaluator;
class HeContext;
class Tile;

/// An inner node of an encrypted tree: the compared variable ("x" and the feature index) and its
/// mapped threshold, or a cache code when the comparison is shared across an ensemble.
class DTreeNode
{
protected:
  // Held by reference, so the context must outlive the node.
  const HeContext& he;

public:
  std::string variableName;
  std::shared_ptr<Tile> threshold;
  /// The comparison of the current prediction; reused in place as the score of the left path.
  mutable CTile compRes;
  // Children are null until set; destroying a node drops its share in them, so a subtree survives
  // only while something else holds it.
  std::shared_ptr<DTreeNode> left;
  std::shared_ptr<DTreeNode> right;
  // Mutable like compRes, so const methods can change it. As compRes belongs to the current
  // prediction, one tree cannot serve two predictions at the same time.
  mutable bool calculatedByCache = false;
  int depth = 0;
  std::string code;

  explicit DTreeNode(const HeContext& he);
  DTreeNode(const HeContext& he, const std::string& name, std::shared_ptr<Tile> threshold);

  // currentScore is a non-const reference: a call may change the caller's ciphertext, so copy it
  // first if the old value is still needed.
  virtual std::map<int, CTile> classify(const std::map<std::string, CTile>& inputs, CTile& currentScore,
                                        bool scoreInitialized, std::shared_ptr<DTreeNodeEvaluator> evaluator) const;
  virtual ~DTreeNode() = default;
  virtual void setLeftChild(std::shared_ptr<DTreeNode> child);
  virtual std::shared_ptr<DTreeNode> createLeftChild(const std::string& name, std::shared_ptr<Tile> threshold);
  virtual std::shared_ptr<DTreeNode> createLeftChild(int leafIndex, std::shared_ptr<Tile> value);
  virtual void setRightChild(std::shared_ptr<DTreeNode> child);
  virtual std::shared_ptr<DTreeNode> createRightChild(const std::string& name, std::shared_ptr<Tile> threshold);
  virtual std::shared_ptr<DTreeNode> createRightChild(int leafIndex, std::shared_ptr<Tile> value);
  virtual bool isLeaf() const { return false; }
  virtual std::map<int, std::shared_ptr<DTreeLeaf>> getAllLeaves() const;
  virtual void getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& out) const;
  virtual std::map<int, int> getUsedTiles() const;
  virtual void save(std::ostream& out) const;
  virtual void load(std::istream& in);

  void loadChild(std::istream& in, std::shared_ptr<DTreeNode>& child);
};

/// A leaf: its id and its output value in every slot.
class DTreeLeaf : public DTreeNode
{
public:
  static const std::string CANT_CREATE_CHILD_ERROR;

  int leafIndex = 0;
  std::shared_ptr<Tile> value;

  explicit DTreeLeaf(const HeContext& he);
  DTreeLeaf(const HeContext& he, int leafIndex, std::shared_ptr<Tile> value);

  std::map<int, CTile> classify(const std::map<std::string, CTile>& inputs, CTile& currentScore,
                                bool scoreInitialized, std::shared_ptr<DTreeNodeEvaluator> evaluator) const override;
  void setLeftChild(std::shared_ptr<DTreeNode> child) override;
  // Both overloads are overridden, since declaring only one here would hide the other from calls
  // made through DTreeLeaf.
  std::shared_ptr<DTreeNode> createLeftChild(const std::string& name, std::shared_ptr<Tile> threshold) override;
  std::shared_ptr<DTreeNode> createLeftChild(int leafIndex, std::shared_ptr<Tile> value) override;
  void setRightChild(std::shared_ptr<DTreeNode> child) override;
  std::shared_ptr<DTreeNode> createRightChild(const std::string& name, std::shared_ptr<Tile> threshold) override;
  std::shared_ptr<DTreeNode> createRightChild(int leafIndex, std::shared_ptr<Tile> value) override;
  bool isLeaf() const override { return true; }
  // A leaf does not report itself, so a tree that is a single leaf gives an empty map;
  // getSubTreeNodes likewise appends nothing.
  std::map<int, std::shared_ptr<DTreeLeaf>> getAllLeaves() const override { return {}; }
  void getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>&) const override {}
  std::map<int, int> getUsedTiles() const override;
  void save(std::ostream& out) const override;
  void load(std::istream& in) override;
};

} // namespace ulvarix

#endif /* SRC_AI_DECISION_TREE_DTREENODE_H_ */
