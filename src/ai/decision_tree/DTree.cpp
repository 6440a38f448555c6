/*
 * Builds an encrypted decision tree from a plain one, predicts with it, and saves or loads it.
 * init checks the plain model, creates the evaluator and lets fillTreeNodes make and link the
 * nodes; setRoot then derives depths and the leaf map, and fillAllNodesVec lists the inner nodes.
 * A prediction first stores a comparison result in each inner node, then classify turns these into
 * a score per leaf, and the leaf outputs are summed. Since the results live in the shared nodes,
 * predictions on one tree must not overlap.
 */
#include "ai/decision_tree/DTree.h"

#include <iostream>
#include <mutex>
#include <stdexcept>

#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/DTreePlain.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "hebase/utils/Timer.h"
#include "hebase/utils/UlvarixTimer.h"

using namespace std;

namespace ulvarix {

namespace {

// Initialised at program start for its side effect: it registers the class under its name.
const bool registered = registerSaveableClass<DTree>("DTree");

// Pairs push with pop by scope, so the timer stack stays balanced when an exception leaves the
// section.
struct TimerSection
{
  explicit TimerSection(const string& name) { UlvarixTimer::push(name); }
  ~TimerSection() { UlvarixTimer::pop(); }
};

} // namespace

DTree::DTree(const HeContext& he) : HeModel(he) {}

DTree::~DTree() = default;

void DTree::init(const PlainModel& plainBase, const HeProfile& prof, const vector<shared_ptr<const DoubleTensor>>&)
{
  const auto* plainOfType = dynamic_cast<const DTreePlain*>(&plainBase);
  if (plainOfType == nullptr)
    throw invalid_argument("DTree: the plain model is a " + plainBase.getClassNameImpl() +
                           ", while a DTree is built from a DTreePlain");
  const auto& plain = *plainOfType;
  // The layout and depth checks come before the members are filled, so a refused model costs no
  // encryption.
  validateTileLayout(prof.getTileLayout());
  requireDepthWithinPrecision(plain, getHeContext());
  numNodes = plain.getNumNodes();
  numFeatures = plain.numFeatures;
  // A tree of a single leaf tests no feature: its input still carries the batch size, so it takes one column
  // (the encoder sends zeros in it).
  const int numUsed = static_cast<int>(plain.getUsedFeatures().size());
  inputsHeTensorMetadata.at(0).plainTensorMetadata.setShape({-1, max(numUsed, 1)});
  // Must be set before the nodes are built: it creates the evaluator and maps the thresholds in
  // fillTreeNodes.
  featuresManager = plain.featuresManager;
  always_assert(featuresManager != nullptr);
  evaluator = featuresManager->createEvaluator(getHeContext(), hyperParams);
  fillTreeNodes(getHeContext(), plain, getBaseChainIndex());
}

// root, leaves and allNodes share ownership of the same nodes, so all three have to let go before
// the nodes are freed.
void DTree::discardModelState() noexcept
{
  // The comparison cache is kept: it is the owner's, set before the tree is encoded.
  root.reset();
  leaves.clear();
  evaluator.reset();
  usedFeatures.clear();
  numNodes = 0;
  numFeatures = 0;
  featuresManager.reset();
  allNodes.clear();
}

// Returns a CTile in encrypted mode and a PTile otherwise. Both travel as Tile, so nodes and
// leaves hold either kind in the same way.
shared_ptr<Tile> DTree::encodeAndEncryptIfNeeded(double value, int chainIndex) const
{
  Encoder enc(getHeContext());
  if (getIsEncryptedMode()) {
    auto res = make_shared<CTile>(getHeContext());
    enc.encodeEncrypt(*res, value, chainIndex);
    return res;
  }
  auto res = make_shared<PTile>(getHeContext());
  enc.encode(*res, value, chainIndex);
  return res;
}

// Works in two passes, because a node may name a child that comes later in the arrays: all nodes
// are created first and linked afterwards. Entry 0 becomes the root. Leaves are numbered in array
// order, so leftChildren {1,-1,-1} gives a root with leaves 0 and 1.
void DTree::fillTreeNodes(const HeContext& he, const DTreePlain& plain, int chainIndex)
{
  plain.validateStructure();
  size_t n = plain.leftChildren.size();
  vector<shared_ptr<DTreeNode>> nodes;
  nodes.reserve(n);
  int nextLeaf = 0;
  for (size_t i = 0; i < n; ++i) {
    // A negative left child marks a leaf, and its splitConditions entry is then the output value
    // rather than a threshold.
    if (plain.leftChildren[i] < 0) {
      nodes.push_back(
          make_shared<DTreeLeaf>(he, nextLeaf++, encodeAndEncryptIfNeeded(plain.splitConditions[i], chainIndex)));
      continue;
    }
    int feature = plain.splitIndices[i];
    double v = featuresManager->mapThresholdValue(plain.splitConditions[i], feature);
    auto node = make_shared<DTreeNode>(he);
    // The key under which the input map must hold this feature's tile: feature 3 is looked up as
    // "x3".
    node->variableName = "x" + to_string(feature);
    usedFeatures.insert(feature);
    if (cache)
      node->code = plain.getNodeCode(static_cast<int>(i));
    // A node without a code keeps its own threshold. A node with a code leaves its threshold unset
    // and relies on the cache entry, which is added only if no node with that code has put it
    // there yet. Codes are set only when a cache exists, so the cache is not null in the last
    // branch.
    if (node->code.empty())
      node->threshold = encodeAndEncryptIfNeeded(v, chainIndex);
    else if (!cache->hasEntry(node->code))
      cache->addEntry(node->code, encodeAndEncryptIfNeeded(v, chainIndex));
    nodes.push_back(node);
  }
  for (size_t j = 0; j < n; ++j) {
    if (plain.leftChildren[j] < 0)
      continue;
    nodes[j]->setLeftChild(nodes.at(plain.leftChildren[j]));
    nodes[j]->setRightChild(nodes.at(plain.rightChildren[j]));
  }
  // Comes after linking, since depths and leaves are found by following the child links.
  setRoot(nodes.at(0));
  fillAllNodesVec();
}

void DTree::requireDepthWithinPrecision(const DTreePlain& plain, const HeContext& he)
{
  plain.validateStructure();
  // The depth the links give, whatever the file claims.
  int depth = 0;
  // An explicit stack of node index and level, with the root at level 0. Visited nodes are not
  // recorded, so the walk ends only because the links form a tree.
  vector<pair<int, int>> pending = {{0, 0}};
  while (!pending.empty()) {
    auto [node, level] = pending.back();
    pending.pop_back();
    depth = max(depth, level);
    if (plain.leftChildren.at(node) >= 0) {
      pending.emplace_back(plain.leftChildren[node], level + 1);
      pending.emplace_back(plain.rightChildren.at(node), level + 1);
    }
  }
  // Measured against the clear trees: chains of stored thresholds held within 0.02 x depth up to 10 levels at
  // 30 fractional bits and 12 at 40, but bushy scikit-learn and xgboost trees passed it from 9 levels at 30 bits,
  // 8 at 26 and 6 at 20 (3.25 at 7). The leaf polynomials' error grows about eightfold a level and shrinks by half a
  // fractional bit: about a level more for every 4 bits.
  const int frac = he.getHeConfigRequirement().fractionalPartPrecision;
  // Integer division rounds down: 30 bits allow (30 - 2) / 4 = 7 levels and 40 bits allow 9. The
  // message below inverts this: depth 8 asks for 4 x 8 + 2 = 34 bits, and (34 - 2) / 4 is 8 again.
  const int deepest = (frac - 2) / 4;
  if (depth <= deepest)
    return;
  throw invalid_argument("A decision tree " + to_string(depth) + " levels deep is refused: at " + to_string(frac) +
                         " fractional bits the encrypted leaf scoring holds at most " + to_string(deepest) +
                         " (past that its error grows about eightfold a level, beyond 0.02 x depth): use at least " +
                         to_string(4 * depth + 2) + " fractional bits, or a shallower tree");
}

// The node must not be null. Depths already stored in the nodes are overwritten.
void DTree::setRoot(shared_ptr<DTreeNode> node)
{
  root = std::move(node);
  // Depths follow the links down from the root, whatever order the nodes were numbered in: linked in index
  // order, a child listed before its parent took its depth from a parent not yet placed, and the leaf below it
  // scored with the wrong polynomial.
  root->depth = 0;
  vector<DTreeNode*> pending = {root.get()};
  while (!pending.empty()) {
    DTreeNode* n = pending.back();
    pending.pop_back();
    for (DTreeNode* child : {n->left.get(), n->right.get()})
      if (child) {
        child->depth = n->depth + 1;
        pending.push_back(child);
      }
  }
  leaves = root->getAllLeaves();
}

// The list holds inner nodes only, root first, and stays empty for a lone leaf. loadImpl counts on
// this when it expects one leaf more than inner nodes.
void DTree::fillAllNodesVec()
{
  allNodes.clear();
  if (root && !root->isLeaf()) {
    allNodes.push_back(root);
    root->getSubTreeNodes(allNodes);
  }
}

// Looking at leaves is enough, as the deepest node of a tree is a leaf. Without leaves the result
// is 0.
int DTree::getMaxDepth() const
{
  int res = 0;
  for (const auto& e : leaves)
    res = max(res, e.second->depth);
  return res;
}

map<int, int> DTree::getUsedTiles() const
{
  validateInit();
  if (!root)
    return {};
  return root->getUsedTiles();
}

// Checks all inputs up front, so a missing one fails before any comparison is computed.
void DTree::verifyAllVariableValuesExist(const map<string, CTile>& inputs) const
{
  for (const shared_ptr<DTreeNode>& node : allNodes)
    if (inputs.count(node->variableName) == 0)
      throw runtime_error("DTree: Classification failed because value of the variable: " + node->variableName +
                          " is not found in the given input.");
}

void DTree::doComparisons(const map<string, CTile>& inputs, shared_ptr<DTreeNodeEvaluator> eval) const
{
  TimerSection section("DTree::doComparisons");
  // A lone leaf has no inner nodes and must not get here; predict returns before this call for
  // such a tree.
  always_assert(!allNodes.empty());
  verifyAllVariableValuesExist(inputs);
  for (const shared_ptr<DTreeNode>& node : allNodes) {
    const CTile& x = inputs.at(node->variableName);
    if (!node->code.empty()) {
      if (!cache)
        throw runtime_error("DTree: node " + node->code + " shares a comparison, but the tree has no cache");
      // A copy: classification changes compRes in place, and other trees still read the cached result.
      node->compRes = *cache->calcComparisonResult(node->code, x, node->calculatedByCache);
    } else {
      node->compRes = eval->compare(x, *node->threshold);
    }
  }
}

// Reads the comparison results left in the nodes, so doComparisons must have run on the same
// inputs. The result is keyed by leaf index, the same key as in leaves.
map<int, CTile> DTree::classify(const map<string, CTile>& inputs, shared_ptr<DTreeNodeEvaluator> eval) const
{
  if (!root)
    return {};
  if (root->isLeaf()) {
    // A lone leaf has no node on its path where the sample could go the other way, so its score is
    // an encryption of zero.
    CTile zero(getHeContext());
    Encoder(getHeContext()).encodeEncrypt(zero, vector<double>());
    return {{static_cast<const DTreeLeaf&>(*root).leafIndex, zero}};
  }
  // The root has no parent to take a score from, so an empty tile is passed down.
  CTile empty(getHeContext());
  return root->classify(inputs, empty, false, eval);
}

void DTree::predict(CTile& out, const map<string, CTile>& inputs, shared_ptr<DTreeNodeEvaluator> eval) const
{
  Timer timer(lastPredictTime);
  TimerSection section("DTree::predict");
  if (!eval)
    throw runtime_error("DTree: predicting requires a node evaluator");
  if (!root)
    throw runtime_error("DTree: the tree has no nodes");
  // The output is the same constant for any input, so the leaf value is encrypted directly and the
  // inputs are not read.
  if (root->isLeaf()) {
    Encoder(getHeContext()).encryptTile(out, *static_cast<const DTreeLeaf&>(*root).value);
    return;
  }
  doComparisons(inputs, eval);
  TimerSection leavesSection("DTree::leaves");
  map<int, CTile> scores = classify(inputs, eval);
  mutex outLock;
  for (const auto& e : scores) {
    const shared_ptr<DTreeLeaf>& leaf = leaves.at(e.first);
    // The score can run from 0 to the leaf's depth, so the polynomial depends on that depth and a
    // wrong one would spoil the sum.
    CTile o = eval->computeLeafOutput(e.second, *leaf->value, leaf->depth);
    lock_guard<mutex> guard(outLock);
    // An empty out takes the first leaf's output. A tile that already holds something is added to,
    // so callers pass a fresh one for each prediction.
    if (out.isEmpty())
      out = o;
    else
      out.add(o);
  }
}

vector<CTile> DTree::predict(const vector<map<string, CTile>>& inputs) const
{
  // Each input map gets its own empty tile, as the summing in the other overload requires.
  vector<CTile> res(inputs.size(), CTile(getHeContext()));
  for (size_t i = 0; i < inputs.size(); ++i)
    predict(res[i], inputs[i], evaluator);
  return res;
}

void DTree::printPredictStats() const
{
  int cached = 0;
  int calculated = 0;
  for (const shared_ptr<DTreeNode>& node : allNodes)
    if (!node->code.empty()) {
      // Nodes with a code take their result from the cache; calculatedByCache is filled by the
      // cache call in doComparisons, so the second count describes the last prediction.
      ++cached;
      if (node->calculatedByCache)
        ++calculated;
    }
  cout << "Leaves: " << leaves.size() << ", nodes=" << allNodes.size() << " cached=" << cached
       << " calculated=" << calculated << endl;
  cout << "Last predict time: " << lastPredictTime / 1024.0 << " millis" << endl;
}

void DTree::saveImpl(ostream& out) const
{
  HeModel::saveImpl(out);
  if (!root)
    throw runtime_error("DTree: cannot save a tree without nodes");
  // Written ahead of the root because loadImpl must know whether to create a leaf or an inner node
  // before reading it.
  BinIoUtils::writeBool(out, root->isLeaf());
  root->save(out);
  BinIoUtils::writeBool(out, evaluator != nullptr);
  if (evaluator)
    evaluator->save(out);
  BinIoUtils::writeInt32Vector(out, vector<int32_t>(usedFeatures.begin(), usedFeatures.end()));
  BinIoUtils::writeInt32(out, numNodes);
  BinIoUtils::writeInt32(out, numFeatures);
}

void DTree::loadImpl(istream& in)
{
  HeModel::loadImpl(in);
  shared_ptr<DTreeNode> r;
  if (BinIoUtils::readBool(in))
    r = make_shared<DTreeLeaf>(getHeContext());
  else
    r = make_shared<DTreeNode>(getHeContext());
  r->load(in);
  if (r->depth != 0)
    throw runtime_error("DTree: the saved tree's root is recorded at depth " + to_string(r->depth) + ", not 0");
  setRoot(r);
  fillAllNodesVec();
  // Scores are gathered by leaf index: two leaves of one index would lose one leaf's output.
  if (!r->isLeaf() && leaves.size() != allNodes.size() + 1)
    throw runtime_error("DTree: the saved tree has " + to_string(allNodes.size() + 1) + " leaves but " +
                        to_string(leaves.size()) + " distinct leaf indexes");
  evaluator.reset();
  if (BinIoUtils::readBool(in)) {
    // Becomes the tree's evaluator only once its load has succeeded.
    auto e = make_shared<DTreeDefaultEvaluator>(getHeContext(), 10, 4, 1);
    e->load(in);
    evaluator = e;
  }
  vector<int32_t> used = BinIoUtils::readInt32Vector(in, maxNumUsedFeatures);
  usedFeatures = set<int>(used.begin(), used.end());
  numNodes = BinIoUtils::readInt32(in);
  numFeatures = BinIoUtils::readInt32(in);
  // The manager is not in the stream, and one left from an earlier init would belong to another
  // tree. setFeaturesManager can supply a new one.
  featuresManager.reset();
}

} // namespace ulvarix
