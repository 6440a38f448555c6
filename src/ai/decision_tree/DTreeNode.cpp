/*
 * Links inner nodes and leaves into a binary tree, turns the comparison results held in the inner
 * nodes into one score tile per leaf, and writes and reads the tree as a nested record.
 * Classification starts at the root and carries a path score down: each inner node passes its
 * comparison result to the left and the negated one to the right, and a leaf returns what reaches
 * it under its leaf index. The comparison results are not computed here, so compRes must be filled
 * in every inner node before classify runs. Depths are handed from parent to child while the tree
 * is built, and are checked again on loading.
 */
#include "ai/decision_tree/DTreeNode.h"

#include <iostream>
#include <stdexcept>

#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/Tile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoadUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const int64_t MAX_NAME_LENGTH = 10240;
// Far deeper than any real tree; stops a corrupted file from exhausting the stack.
const int MAX_LOADED_DEPTH = 10000;

// One counter per thread, so trees loaded at the same time on different threads do not add to each
// other's nesting.
thread_local int loadNesting = 0;

// Counts the nesting of node records being read, whatever depths the records claim.
struct NestingGuard
{
  NestingGuard()
  {
    if (++loadNesting > MAX_LOADED_DEPTH) {
      // The destructor does not run for an object whose constructor throws, so the count is taken
      // back here; otherwise later loads on this thread would start too high.
      --loadNesting;
      throw runtime_error("DTreeNode: the saved tree is nested too deeply");
    }
  }
  ~NestingGuard() { --loadNesting; }
};

} // namespace

const string DTreeLeaf::CANT_CREATE_CHILD_ERROR = "Can't create a child for a leaf";

DTreeNode::DTreeNode(const HeContext& he) : he(he), compRes(he) {}

DTreeNode::DTreeNode(const HeContext& he, const string& name, shared_ptr<Tile> threshold)
    : he(he), variableName(name), threshold(std::move(threshold)), compRes(he)
{
}

// Only the child itself gets a new depth, not the nodes already below it, so a tree has to be
// linked from the root down. If a child at depth 1 already has a child at depth 2 and is then
// moved to depth 3, the lower one stays at 2, and load would refuse the saved tree. The child must
// not be null.
void DTreeNode::setLeftChild(shared_ptr<DTreeNode> child)
{
  child->depth = depth + 1;
  left = std::move(child);
}

void DTreeNode::setRightChild(shared_ptr<DTreeNode> child)
{
  child->depth = depth + 1;
  right = std::move(child);
}

shared_ptr<DTreeNode> DTreeNode::createLeftChild(const string& name, shared_ptr<Tile> t)
{
  auto child = make_shared<DTreeNode>(he, name, std::move(t));
  setLeftChild(child);
  return child;
}

shared_ptr<DTreeNode> DTreeNode::createLeftChild(int leafIndex, shared_ptr<Tile> value)
{
  shared_ptr<DTreeNode> child = make_shared<DTreeLeaf>(he, leafIndex, std::move(value));
  setLeftChild(child);
  return child;
}

shared_ptr<DTreeNode> DTreeNode::createRightChild(const string& name, shared_ptr<Tile> t)
{
  auto child = make_shared<DTreeNode>(he, name, std::move(t));
  setRightChild(child);
  return child;
}

shared_ptr<DTreeNode> DTreeNode::createRightChild(int leafIndex, shared_ptr<Tile> value)
{
  shared_ptr<DTreeNode> child = make_shared<DTreeLeaf>(he, leafIndex, std::move(value));
  setRightChild(child);
  return child;
}

map<int, CTile> DTreeNode::classify(const map<string, CTile>& inputs, CTile& currentScore, bool scoreInitialized,
                                    shared_ptr<DTreeNodeEvaluator> evaluator) const
{
  if (!left || !right)
    throw runtime_error("Tree structure is not complete. Can not classify.");
  // The negation is taken before compRes goes to addScore, so the right side starts from this
  // node's own result and not from one already combined with the path. At the root there is no
  // path score yet, and both results are passed on as they are.
  CTile rightScore = evaluator->negateCompRes(compRes);
  if (scoreInitialized)
    evaluator->addScore(compRes, currentScore);
  map<int, CTile> res = left->classify(inputs, compRes, true, evaluator);
  if (scoreInitialized)
    evaluator->addScore(rightScore, currentScore);
  map<int, CTile> rightMap = right->classify(inputs, rightScore, true, evaluator);
  // insert keeps the entry already there, so leaf indices must be unique in the tree: a repeated
  // index would lose the score from the right side.
  res.insert(rightMap.begin(), rightMap.end());
  return res;
}

// Collects the leaves below this node, keyed and ordered by leaf index. Missing children are
// skipped, so this also works on a tree still being built; a leaf called directly returns an empty
// map.
map<int, shared_ptr<DTreeLeaf>> DTreeNode::getAllLeaves() const
{
  map<int, shared_ptr<DTreeLeaf>> res;
  for (const shared_ptr<DTreeNode>& child : {left, right}) {
    if (!child)
      continue;
    if (child->isLeaf()) {
      auto leaf = static_pointer_cast<DTreeLeaf>(child);
      res.emplace(leaf->leafIndex, leaf);
    } else {
      map<int, shared_ptr<DTreeLeaf>> sub = child->getAllLeaves();
      res.insert(sub.begin(), sub.end());
    }
  }
  return res;
}

// Appends the inner nodes below this one, each before its descendants and left before right. The
// node itself is not included, so a caller that needs it must add it.
void DTreeNode::getSubTreeNodes(vector<shared_ptr<DTreeNode>>& out) const
{
  for (const shared_ptr<DTreeNode>& child : {left, right}) {
    if (!child || child->isLeaf())
      continue;
    out.push_back(child);
    child->getSubTreeNodes(out);
  }
}

// Counts the leaf value tiles by chain index; thresholds are not counted. Left {3: 2} and right
// {3: 1, 5: 1} add up to {3: 3, 5: 1}.
map<int, int> DTreeNode::getUsedTiles() const
{
  if (!left || !right)
    throw runtime_error("Tree structure is not complete");
  map<int, int> res = left->getUsedTiles();
  for (const auto& e : right->getUsedTiles())
    res[e.first] += e.second;
  return res;
}

void DTreeNode::save(ostream& out) const
{
  BinIoUtils::writeString(out, variableName);
  BinIoUtils::writeString(out, code);
  // A node has either a code or its own threshold, never both. The empty code string tells load
  // that a threshold tile follows, so the code must be written first.
  if (code.empty()) {
    if (!threshold)
      throw runtime_error("DTreeNode: cannot save a node without a threshold");
    threshold->save(out);
  } else {
    always_assert(threshold == nullptr);
  }
  BinIoUtils::writeInt32(out, depth);
  if (!left || !right)
    throw runtime_error("Tree structure is not complete");
  BinIoUtils::writeBool(out, left->isLeaf());
  left->save(out);
  BinIoUtils::writeBool(out, right->isLeaf());
  right->save(out);
}

void DTreeNode::load(istream& in)
{
  variableName = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  code = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  // Clears a threshold left from earlier use, since a node with a code has none in its record.
  threshold.reset();
  if (code.empty())
    threshold = loadSaveableAs<Tile>(he, in, "Tile");
  depth = BinIoUtils::readInt32(in);
  if (depth < 0 || depth > MAX_LOADED_DEPTH)
    throw runtime_error("DTreeNode: invalid depth " + to_string(depth) + " in the saved tree");
  loadChild(in, left);
  loadChild(in, right);
}

void DTreeNode::loadChild(istream& in, shared_ptr<DTreeNode>& child)
{
  // Held while the whole subtree is read. The depth check below runs only after the child has
  // returned, so it could not stop a runaway recursion by itself.
  NestingGuard guard;
  if (BinIoUtils::readBool(in))
    child = make_shared<DTreeLeaf>(he);
  else
    child = make_shared<DTreeNode>(he);
  child->load(in);
  // A leaf's depth chooses its output polynomial: one that disagrees with its place would weigh its path wrongly.
  if (child->depth != depth + 1)
    throw runtime_error("DTreeNode: a node at depth " + to_string(depth) + " has a child recorded at depth " +
                        to_string(child->depth) + " in the saved tree");
}

DTreeLeaf::DTreeLeaf(const HeContext& he) : DTreeNode(he) {}

DTreeLeaf::DTreeLeaf(const HeContext& he, int leafIndex, shared_ptr<Tile> value)
    : DTreeNode(he), leafIndex(leafIndex), value(std::move(value))
{
}

map<int, CTile> DTreeLeaf::classify(const map<string, CTile>&, CTile& currentScore, bool scoreInitialized,
                                    shared_ptr<DTreeNodeEvaluator>) const
{
  // A leaf has no comparison of its own and can only pass on a path score, so a tree that is a
  // single leaf cannot be classified this way.
  always_assert(scoreInitialized);
  return {{leafIndex, currentScore}};
}

void DTreeLeaf::setLeftChild(shared_ptr<DTreeNode>) { throw runtime_error(CANT_CREATE_CHILD_ERROR); }
shared_ptr<DTreeNode> DTreeLeaf::createLeftChild(const string&, shared_ptr<Tile>)
{
  throw runtime_error(CANT_CREATE_CHILD_ERROR);
}
shared_ptr<DTreeNode> DTreeLeaf::createLeftChild(int, shared_ptr<Tile>) { throw runtime_error(CANT_CREATE_CHILD_ERROR); }
void DTreeLeaf::setRightChild(shared_ptr<DTreeNode>) { throw runtime_error(CANT_CREATE_CHILD_ERROR); }
shared_ptr<DTreeNode> DTreeLeaf::createRightChild(const string&, shared_ptr<Tile>)
{
  throw runtime_error(CANT_CREATE_CHILD_ERROR);
}
shared_ptr<DTreeNode> DTreeLeaf::createRightChild(int, shared_ptr<Tile>)
{
  throw runtime_error(CANT_CREATE_CHILD_ERROR);
}

map<int, int> DTreeLeaf::getUsedTiles() const { return {{value->getChainIndex(), 1}}; }

void DTreeLeaf::save(ostream& out) const
{
  BinIoUtils::writeInt32(out, depth);
  BinIoUtils::writeInt32(out, leafIndex);
  value->save(out);
}

// Reads the fields in the order save writes them. The leaf flag is not among them: the parent has
// already read it to choose this type.
void DTreeLeaf::load(istream& in)
{
  depth = BinIoUtils::readInt32(in);
  if (depth < 0 || depth > MAX_LOADED_DEPTH)
    throw runtime_error("DTreeLeaf: invalid depth " + to_string(depth) + " in the saved tree");
  leafIndex = BinIoUtils::readInt32(in);
  value = loadSaveableAs<Tile>(he, in, "Tile");
}

} // namespace ulvarix
