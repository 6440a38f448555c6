// The encrypted tree as a model of the framework: layout, packing of inputs and outputs, the
// client encoder, and building straight from a tree JSON file.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

// The evaluator gets fixed settings, not ones derived from a features manager. No manager is
// attached here, and createIoEncoderImpl throws while there is none.
shared_ptr<HeModel> DTreePlain::getEmptyHeModel(const HeContext& he) const
{
  auto res = make_shared<DTree>(he);
  res->setEvaluator(make_shared<DTreeDefaultEvaluator>(he, 10.0, 4, 1));
  return res;
}

// One tile holds one feature column for as many samples as there are slots. parseInput relies on
// this when it takes tile (i, k) as column k of the i-th group of samples.
void DTree::validateTileLayout(const TTShape& shape) const
{
  if (shape.getNumDims() != 2)
    shape.reportError("a 2-dimensional tile layout is expected", -1);
  int slots = getHeContext().slotCount();
  if (shape.getDim(0).getTileSize() != slots || shape.getDim(1).getTileSize() != 1)
    shape.reportError("a tile layout of [" + to_string(slots) + ", 1] is expected", -1);
}

vector<ModelMode> DTree::getModelModes(const PlainModel&) const
{
  ModelMode mode;
  mode.name = "DEFAULT";
  mode.tileDims = 2;
  mode.inputsBatchDim = 0;
  mode.outputsBatchDim = 0;
  mode.degenerateDims = {1};
  return {mode};
}

void DTree::parseInput(vector<map<string, CTile>>& out, const CTileTensor& in) const
{
  TTShape shape = in.getShape();
  validateTileLayout(shape);
  // The external size counts tiles, not samples: with 8192 slots, a batch of 10000 samples gives n
  // = 2.
  int n = shape.getDim(0).getExternalSize();
  // Exactly the columns its encoder sends (one of zeros when no feature is tested): other data was encoded for
  // another model.
  const int columns = max(static_cast<int>(usedFeatures.size()), 1);
  if (shape.getDim(1).getExternalSize() != columns)
    throw invalid_argument("DTree: the input holds " + to_string(shape.getDim(1).getExternalSize()) +
                           " feature columns, while the tree uses " + to_string(columns) +
                           ": encrypt the data with this model's encoder");
  out.assign(n, map<string, CTile>());
  int k = 0;
  // Columns are packed in the order of usedFeatures, while the keys keep the feature numbers: with
  // used features 2, 5 and 9, columns 0, 1 and 2 become x2, x5 and x9. With no used features the
  // maps stay empty and the one column is not read.
  for (int f : usedFeatures) {
    for (int i = 0; i < n; ++i)
      out[i].emplace("x" + to_string(f), in.getTileAt({i, k}));
    ++k;
  }
}

vector<shared_ptr<const CTileTensor>> DTree::predictImpl(const vector<shared_ptr<const CTileTensor>>& inputs) const
{
  always_assert(inputs.size() == 1);
  // The tile maps no longer tell how many samples are real, so the count is taken from the input
  // for parseOutput.
  int batchSize = inputs[0]->getShape().getDim(0).getOriginalSize();
  vector<map<string, CTile>> maps;
  parseInput(maps, *inputs[0]);
  vector<CTile> tiles = predict(maps);
  shared_ptr<CTileTensor> res;
  parseOutput(res, tiles, batchSize);
  return {res};
}

void DTree::parseOutput(shared_ptr<CTileTensor>& out, const vector<CTile>& outputs, int batchSize) const
{
  TTShape shape({getHeContext().slotCount(), 1});
  shape.setOriginalSizes({batchSize, 1});
  // With 8 slots and a batch of 10, two tiles hold 16 slots, 6 of them unused. Those went through
  // the tree like the rest and may hold nonzero values, so they must not be taken for zeros.
  for (int i = 0; i < shape.getNumDims(); ++i)
    if (shape.getDim(i).getNumUnusedSlots() > 0)
      shape.getDim(i).setUnusedSlotsUnknown();
  out = make_shared<CTileTensor>(CTileTensor::internalCreateFromCTileVector(getHeContext(), shape, outputs));
}

shared_ptr<ModelIoEncoderImpl> DTree::createIoEncoderImpl() const
{
  if (!featuresManager)
    throw runtime_error("creating ModelIoEncoder failed: This DTree model was loaded from a buffer. Creating a "
                        "ModelIoEncoder is only supported for a DTree model initialized from plain files.");
  // The encoder is given the same usedFeatures that parseInput walks, so both sides agree on which
  // column holds which feature.
  auto res = make_shared<XGBoostIoEncoderImpl>(*this, usedFeatures);
  res->setFeaturesManager(featuresManager);
  return res;
}

shared_ptr<PlainModel> DTree::getPlainModel() const { return make_shared<DTreePlain>(); }

void DTree::encodeEncryptThreshold(CTile& out, double threshold, int chainIndex) const
{
  Encoder(out.getHeContext()).encodeEncrypt(out, threshold, chainIndex);
}

// Tiles are named by column number, so column i must be feature i, unlike the packed columns
// parseInput reads. Each column becomes a single tile, so the samples must fit in its slots. The
// values are encoded without the features manager's mapping, and a name already in the map keeps
// its old tile, as emplace does not overwrite.
void DTree::encodeEncryptInput(map<string, CTile>& out, const DoubleTensor& in) const
{
  Encoder enc(getHeContext());
  for (int i = 0; i < in.getDimSize(1); ++i) {
    vector<double> column = in.getSlice(1, i, 1).getFlattened(true);
    CTile tile(getHeContext());
    enc.encodeEncrypt(tile, column, -1);
    out.emplace("x" + to_string(i), tile);
  }
}

void DTree::initFromJsonFile(const string& path)
{
  ifstream in = FileUtils::openIfstream(path, ios::in | ios::binary);
  JsonWrapper json;
  json.load(in);
  JsonSubtree tree = json.getRoot().getChild("tree_");
  int n = tree.getInt("node_count");
  vector<JsonSubtree> nodeArrays = tree.getArrayChild("nodes");
  // Node 0 becomes the root, so at least one node is needed. Entries past node_count are ignored.
  if (n < 1 || static_cast<int>(nodeArrays.size()) < n)
    throw invalid_argument("DTree: \"nodes\" must hold node_count (" + to_string(n) + ") entries");
  vector<vector<double>> vals;
  for (int i = 0; i < n; ++i) {
    vals.push_back(nodeArrays[i].getDoubleArray(""));
    if (vals.back().size() < 4)
      throw invalid_argument("DTree: node " + to_string(i) + " has fewer than four numbers");
  }
  // An entry starts with left child, right child, feature number and threshold. Equal child
  // numbers mark a leaf: -1 and -1 is a leaf, 1 and 4 an inner node.
  auto isLeaf = [&](int i) { return static_cast<int>(vals[i][0]) == static_cast<int>(vals[i][1]); };
  vector<shared_ptr<DTreeNode>> nodes;
  // Leaves are numbered in node order: if nodes 1, 3 and 4 are the leaves, they get indices 0, 1
  // and 2.
  int nextLeaf = 0;
  Encoder enc(getHeContext());
  for (int i = 0; i < n; ++i) {
    if (isLeaf(i)) {
      auto value = make_shared<CTile>(getHeContext());
      enc.encodeEncrypt(*value, vector<int>(getHeContext().slotCount(), -1), -1);
      nodes.push_back(make_shared<DTreeLeaf>(getHeContext(), nextLeaf++, value));
    } else {
      nodes.push_back(make_shared<DTreeNode>(getHeContext()));
    }
  }
  // Children must come after their parents: node numbers are a pre-order numbering, which also
  // rules out cycles.
  for (int j = 0; j < n; ++j) {
    if (isLeaf(j))
      continue;
    int l = static_cast<int>(vals[j][0]);
    int r = static_cast<int>(vals[j][1]);
    if (l <= j || r <= j || l >= n || r >= n)
      throw invalid_argument("DTree: node " + to_string(j) + " has children outside the nodes that follow it");
    // Setting a child copies the parent's current depth plus one, so parents must be linked first.
    // Going up in j ensures this: node 2 has its depth from node 0 before it passes one on to
    // nodes 3 and 4.
    nodes[j]->setLeftChild(nodes[l]);
    nodes[j]->setRightChild(nodes[r]);
    auto t = make_shared<CTile>(getHeContext());
    encodeEncryptThreshold(*t, vals[j][3], -1);
    nodes[j]->threshold = t;
    // The name follows the key scheme of parseInput and encodeEncryptInput, which ties the node to
    // its input tile.
    nodes[j]->variableName = "x" + to_string(static_cast<int>(vals[j][2]));
  }
  setRoot(nodes[0]);
  fillAllNodesVec();
}

void DTree::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DTree", title);
  out << endl;
  if (!isInitialized())
    return;
  out << numNodes << " nodes." << endl;
  out << leaves.size() << " leaves." << endl;
  out << "max depth = " << getMaxDepth() << endl;
  out << usedFeatures.size() << " used features." << endl;
  out << "Expecting input of shape [batch," << usedFeatures.size() << "]." << endl;
}

} // namespace ulvarix
