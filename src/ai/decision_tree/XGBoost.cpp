/*
 * Turns a plain XGBoost ensemble into encrypted trees and evaluates them on encrypted batches.
 * Building runs from init through encodeTrees to addTree, which either keeps a tree in memory or
 * writes it to the attached output storage under a name that carries its class. Prediction splits
 * the input tensor into one feature map per row of tiles, sums the tree outputs per class, brings
 * the sums to one chain index and packs them into an output tensor. The set of used features ties
 * the two halves together: its ascending order fixes which input column belongs to which feature,
 * here and in the encoder.
 */
#include "ai/decision_tree/XGBoost.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/Storage.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

// The result has no evaluator or trees yet; init or a load must fill it before predict accepts it.
shared_ptr<HeModel> XGBoostPlain::getEmptyHeModel(const HeContext& he) const
{
  return make_shared<XGBoost>(he, nullptr);
}

XGBoost::XGBoost() = default;

XGBoost::XGBoost(const HeContext& he, shared_ptr<DTreeNodeEvaluator> evaluator)
    : HeModel(he), evaluator(std::move(evaluator))
{
}

XGBoost::~XGBoost() = default;

void XGBoost::init(const PlainModel& plainBase, const HeProfile& prof, const vector<shared_ptr<const DoubleTensor>>&)
{
  const auto* plainOfType = dynamic_cast<const XGBoostPlain*>(&plainBase);
  if (plainOfType == nullptr)
    throw invalid_argument("XGBoost: the plain model is a " + plainBase.getClassNameImpl() +
                           ", while a XGBoost is built from a XGBoostPlain");
  const auto& plain = *plainOfType;
  validateTileLayout(prof.getTileLayout());
  // predict would find no tile for such a class and throw, so the model is refused here, before
  // any encryption work.
  for (size_t c = 0; c < plain.trees.size(); ++c)
    if (plain.trees[c].empty())
      throw invalid_argument("XGBoost: class " + to_string(c) + " has no trees");
  // An ensemble of single leaves tests no feature: its margins are constant, yet its input still carries the batch
  // size, so it takes one column (the encoder sends zeros in it).
  const int numUsed = static_cast<int>(plain.getUsedFeatures().size());
  // The batch dimension stays open (-1), while the column count must equal the one parseInput
  // later demands.
  inputsHeTensorMetadata.at(0).plainTensorMetadata.setShape({-1, max(numUsed, 1)});
  featuresManager = plain.featuresManager;
  always_assert(featuresManager != nullptr);
  // The evaluator has to exist before encodeTrees, which builds the shared cache around it.
  evaluator = featuresManager->createEvaluator(getHeContext(), plain.getHyperParams());
  encodeTrees(getHeContext(), plain);
}

// Returns the fields to their state before init. numClasses and usedFeatures only grow while trees
// are added, so leftovers would leak into the next model: a stale count of 3 classes would make a
// one-class model fail in predict for lack of trees.
void XGBoost::discardModelState() noexcept
{
  numClasses = 0;
  numFeatures = 0;
  featuresManager.reset();
  evaluator.reset();
  trees.clear();
  cache.reset();
  treeNames.clear();
  usedFeatures.clear();
}

void XGBoost::encodeTrees(const HeContext& he, const XGBoostPlain& plain)
{
  // Every tree is checked before any is encrypted.
  for (const auto& classTrees : plain.trees)
    for (const auto& t : classTrees)
      DTree::requireDepthWithinPrecision(*t, he);
  cache = make_shared<DTreeCache>(he, evaluator);
  int classes = static_cast<int>(plain.trees.size());
  for (int i = 0; i < classes; ++i) {
    int numTrees = static_cast<int>(plain.trees[i].size());
    for (int j = 0; j < numTrees; ++j) {
      const DTreePlain& plainTree = *plain.trees[i][j];
      auto tree = make_shared<DTree>(he);
      tree->setCache(cache);
      if (getIsEncryptedMode())
        tree->encodeEncrypt(plainTree, getProfile());
      else
        tree->encode(plainTree, getProfile());
      // A left child of -1 marks a leaf, whose split index means nothing. With left children {1,
      // -1, -1} and split indices {7, 0, 0} only feature 7 is recorded, not 0.
      for (size_t n = 0; n < plainTree.leftChildren.size(); ++n)
        if (plainTree.leftChildren[n] != -1)
          usedFeatures.insert(plainTree.splitIndices[n]);
      addTree(tree, j, i);
      // One tree is enough to know the feature count: XGBoostPlain refuses files whose trees
      // disagree on it.
      if (i == 0 && j == 0)
        numFeatures = plainTree.numFeatures;
      // Reports every tenth tree and the last one: 25 trees give lines at 10, 20 and 25.
      if (isVerbose() && ((j + 1) % 10 == 0 || j + 1 == numTrees))
        cout << "Encrypted class " << i + 1 << " / " << classes << " tree " << j + 1 << " / " << numTrees << endl;
    }
  }
}

// With an output storage, the tree is written out and not kept, so `trees` stays empty and
// treeNames becomes the only list of what to predict with. Tree 0 of class 1 is stored as
// "tree-1-0", the form classOfTreeName parses back.
void XGBoost::addTree(shared_ptr<DTree> tree, int treeIndex, int classIndex)
{
  numClasses = max(numClasses, classIndex + 1);
  if (isOutputStorageAttached()) {
    string name = "tree-" + to_string(classIndex) + "-" + to_string(treeIndex);
    treeNames.push_back(name);
    Buffer buf = getOutputStorage().openForWrite(name);
    // The class index goes into the buffer as well as into its name, so that loadTreeBuffer can
    // tell when the two disagree.
    saveTreeBuffer(buf.out(), *tree, classIndex);
    buf.close();
    return;
  }
  if (static_cast<int>(trees.size()) <= classIndex)
    trees.resize(classIndex + 1);
  trees[classIndex].push_back(std::move(tree));
}

void XGBoost::validateTileLayout(const TTShape& shape) const
{
  if (shape.getNumDims() != 2)
    shape.reportError("a 2-dimensional tile layout is expected", -1);
  int slots = getHeContext().slotCount();
  if (shape.getDim(0).getTileSize() != slots || shape.getDim(1).getTileSize() != 1)
    shape.reportError("a tile layout of [" + to_string(slots) + ", 1] is expected", -1);
}

void XGBoost::validateInputTensor(const DoubleTensor& input) const
{
  if (input.order() != 2)
    throw invalid_argument("Two dimensional input tensor is expected. The given tensor has " +
                           to_string(input.order()) + " dimensions");
}

vector<ModelMode> XGBoost::getModelModes(const PlainModel&) const
{
  ModelMode mode;
  mode.name = "DEFAULT";
  mode.tileDims = 2;
  // Dimension 1 has tile size 1, which matches the [slots, 1] layout validateTileLayout insists
  // on: a ciphertext holds one feature for many samples.
  mode.degenerateDims = {1};
  mode.inputsBatchDim = 0;
  mode.outputsBatchDim = 0;
  return {mode};
}

void XGBoost::parseInput(vector<map<string, CTile>>& out, const CTileTensor& input) const
{
  const TTShape& shape = input.getShape();
  validateTileLayout(shape);
  // Counts tiles along the batch, not samples: with 4 slots, a batch of 6 gives 2 rows of tiles.
  int rows = shape.getDim(0).getExternalSize();
  // Exactly the columns its encoder sends (one of zeros when no feature is tested): other data was encoded for
  // another model.
  const int columns = max(static_cast<int>(usedFeatures.size()), 1);
  if (shape.getDim(1).getExternalSize() != columns)
    throw invalid_argument("XGBoost: the input holds " + to_string(shape.getDim(1).getExternalSize()) +
                           " feature columns, while the model uses " + to_string(columns) +
                           ": encrypt the data with this model's encoder");
  // One map per tile row is made even if no feature is used, because predict takes the number of
  // output tiles from the number of maps.
  out.assign(rows, map<string, CTile>());
  int c = 0;
  // The set iterates in ascending order, the order in which the encoder laid out the columns. For
  // used features {2, 5}, column 0 becomes "x2" and column 1 "x5".
  for (int f : usedFeatures) {
    string key = "x" + to_string(f);
    for (int r = 0; r < rows; ++r)
      out[r].emplace(key, input.getTileAt({r, c}));
    ++c;
  }
}

void XGBoost::addTreeContribution(vector<vector<CTile>>& results, int& minChainIndex, DTree& tree,
                                  const map<string, CTile>& input, int classIndex, int inputIndex) const
{
  // A tree fresh from loadTreeBuffer has no shared cache yet; for one held in memory this sets the
  // same cache again.
  tree.setCache(cache);
  CTile tile(getHeContext());
  tree.predict(tile, input, evaluator);
  minChainIndex = min(minChainIndex, tile.getChainIndex());
  CTile& res = results.at(classIndex).at(inputIndex);
  // The first tree of a class supplies the starting value, so no encrypted zero is needed to begin
  // the sum.
  if (res.isEmpty())
    res = tile;
  else
    res.add(tile);
}

vector<vector<CTile>> XGBoost::predict(const vector<map<string, CTile>>& inputs) const
{
  if (!evaluator || !cache)
    throw runtime_error("XGBoost: the model has no node evaluator; initialize or load it first");
  // Ends up as the lowest chain index of all tree outputs, starting from the base: outputs at 5, 3
  // and 4 give 3.
  int m = getBaseChainIndex();
  vector<vector<CTile>> results(numClasses, vector<CTile>(inputs.size(), CTile(getHeContext())));
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Cached results belong to one input. The next one uses the same feature keys with other
    // ciphertexts, so keeping them would mix samples of different tile rows.
    cache->clearResults();
    if (!isInputStorageAttached()) {
      for (int k = 0; k < static_cast<int>(trees.size()); ++k)
        for (const shared_ptr<DTree>& tree : trees[k])
          addTreeContribution(results, m, *tree, inputs[i], k, static_cast<int>(i));
      continue;
    }
    // Each tile row reads all stored trees again, so only one tree is in memory at a time: 2 rows
    // and 100 trees cost 200 reads.
    for (size_t t = 0; t < treeNames.size(); ++t) {
      shared_ptr<DTree> tree;
      getInputStorage().read(treeNames[t], "tree", [&](istream& in) { tree = loadTreeBuffer(in, treeNames[t]); });
      addTreeContribution(results, m, *tree, inputs[i], classOfTreeName(treeNames[t]), static_cast<int>(i));
      reportStats(*tree, static_cast<int>(t), static_cast<int>(treeNames.size()), static_cast<int>(i),
                  static_cast<int>(inputs.size()));
    }
  }
  // Runs after all sums are complete, since the last tree may still lower m. A ciphertext can go
  // down the chain but not simply back up, hence the minimum is the common level.
  for (auto& classResults : results)
    for (CTile& tile : classResults) {
      if (tile.isEmpty())
        throw runtime_error("XGBoost: a class has no trees to predict with");
      tile.setChainIndex(m);
    }
  return results;
}

void XGBoost::parseOutput(shared_ptr<CTileTensor>& out, const vector<vector<CTile>>& results, int batchSize) const
{
  TTShape shape({getHeContext().slotCount(), 1});
  shape.setOriginalSizes({batchSize, numClasses});
  // The slots past the end of the batch went through the trees too, so they can't be assumed to be
  // zero.
  for (int i = 0; i < shape.getNumDims(); ++i)
    if (shape.getDim(i).getNumUnusedSlots() > 0)
      shape.getDim(i).setUnusedSlotsUnknown();
  // Tiles are laid out class by class: with 2 classes and 2 tile rows the order is (0,0), (1,0),
  // (0,1), (1,1), as (row, class).
  vector<CTile> tiles;
  for (const auto& classResults : results)
    tiles.insert(tiles.end(), classResults.begin(), classResults.end());
  out = make_shared<CTileTensor>(CTileTensor::internalCreateFromCTileVector(getHeContext(), shape, tiles));
}

vector<shared_ptr<const CTileTensor>> XGBoost::predictImpl(const vector<shared_ptr<const CTileTensor>>& inputs) const
{
  always_assert(inputs.size() == 1);
  // The true sample count must come from the input shape, because the maps only tell the number of
  // tile rows.
  int batchSize = inputs[0]->getShape().getDim(0).getOriginalSize();
  vector<map<string, CTile>> maps;
  parseInput(maps, *inputs[0]);
  vector<vector<CTile>> results = predict(maps);
  shared_ptr<CTileTensor> out;
  parseOutput(out, results, batchSize);
  return {out};
}

void XGBoost::reportStats(const DTree& tree, int treeIndex, int numTrees, int batchIndex, int numBatches) const
{
  if (!isVerbose())
    return;
  UlvarixTimer::printMeasuresSummary(cout);
  cout << "Finished tree evaluation " << treeIndex + 1 << " / " << numTrees << " for batch " << batchIndex + 1
       << " / " << numBatches << endl;
  cout << "Cache: size=" << cache->getNumEntries() << endl;
  tree.printPredictStats();
  MemoryUtils::printMemoryStatus("", cout);
}

map<int, int> XGBoost::getUsedTiles() const
{
  validateInit();
  map<int, int> res;
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees)
      for (const auto& e : tree->getUsedTiles())
        res[e.first] += e.second;
  return res;
}

// The encoder receives the same feature set that parseInput iterates, which keeps the column order
// equal on both sides. It also needs the features manager to map raw values, and loadHelper drops
// that one.
shared_ptr<ModelIoEncoderImpl> XGBoost::createIoEncoderImpl() const
{
  validateInit();
  if (!featuresManager)
    throw runtime_error("creating ModelIoEncoder failed: This XGBoost model was loaded from a buffer. Creating a "
                        "ModelIoEncoder is only supported for an XGBoost model initialized from plain files.");
  auto res = make_shared<XGBoostIoEncoderImpl>(*this, usedFeatures);
  res->setFeaturesManager(featuresManager);
  return res;
}

shared_ptr<PlainModel> XGBoost::getPlainModel() const { return make_shared<XGBoostPlain>(); }

} // namespace ulvarix
