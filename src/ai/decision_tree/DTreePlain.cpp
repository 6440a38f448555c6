#include "ai/decision_tree/DTreePlain.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered =
    PlainModel::registerModelType("DTreePlain", []() -> shared_ptr<PlainModel> { return make_shared<DTreePlain>(); });

// Node numbers are written as JSON numbers: accept only values within rounding noise of an integer.
int safeCast(double v, int node, const char* entry)
{
  const double eps = 1e-6;
  const int res = std::fabs(v) < 2147483647.0 ? static_cast<int>(v) : 0;
  if (!(std::fabs(v - res) < eps)) {
    ostringstream text;
    text << "DTreePlain: node " << node << " holds " << setprecision(10) << v << " as its " << entry
         << ", where a whole number is expected";
    throw invalid_argument(text.str());
  }
  return res;
}

// A JSON value as an error shows it: a list or object by its kind, text by its first characters.
string shownJsonValue(const JsonSubtree& value)
{
  if (!value.getArrayChild("").empty())
    return "a list";
  const string text = value.getString("");
  if (text == "null" || text == "true" || text == "false")
    return text;
  return "\"" + (text.size() > 32 ? text.substr(0, 32) + "..." : text) + "\"";
}

} // namespace

vector<double> DTreePlain::readNumbers(const JsonSubtree& list, const function<string(size_t)>& describe)
{
  vector<double> res;
  const vector<JsonSubtree> elements = list.getArrayChild("");
  for (size_t k = 0; k < elements.size(); ++k) {
    if (!elements[k].doesDoubleExist("") || !std::isfinite(elements[k].getDouble("")))
      throw invalid_argument(describe(k) + " is " + shownJsonValue(elements[k]) + ", where a finite number is expected");
    res.push_back(elements[k].getDouble(""));
  }
  return res;
}

namespace {

// A tree file sends x <= t left, comparing the single-precision feature (promoted to double) with the double
// threshold t. For single-precision x that is x < t', t' the next single-precision number above the largest one not
// above t: the strict comparison of the library's trees, with t' a single-precision number the rounding of
// features and thresholds keeps as it is. Thresholds past the single-precision range stay: no feature lies between.
double lessOrEqualAsStrictThreshold(double t)
{
  if (!(fabs(t) <= numeric_limits<float>::max()))
    return t;
  float below = static_cast<float>(t);
  if (static_cast<double>(below) > t)
    below = nextafter(below, -numeric_limits<float>::infinity());
  return nextafter(below, numeric_limits<float>::infinity());
}

// Entry 7 of a node, in scikit-learn's node record (left, right, feature, threshold, impurity, samples, weighted
// samples, missing_go_to_left).
const size_t MISSING_GO_TO_LEFT_ENTRY = 7;

} // namespace

void DTreePlain::doInit(const PlainModelHyperParams& hyperParams, const vector<shared_ptr<istream>>& streams,
                        const vector<string>&)
{
  requireLoadableTreeParams(hyperParams, "DTree");
  featuresManager = make_shared<DTreeFeaturesManager>(hyperParams, vector<set<double>>());
  if (streams.size() != 1)
    throw invalid_argument("DTreePlain::init() failed: expecting exactly one initialization stream, while " +
                           to_string(streams.size()) + " have been received.");
  JsonWrapper json;
  json.load(*streams[0]);
  initFromJsonWrapper(json);
  // Without stored thresholds the manager keeps only how far apart they lie, for the model's own mapping.
  featuresManager = make_shared<DTreeFeaturesManager>(hyperParams, getAllThresholds());
}

void DTreePlain::requireLoadableTreeParams(const PlainModelHyperParams& hyperParams, const string& kind)
{
  if (hyperParams.trainable)
    throw invalid_argument(kind + " models are loaded from a saved tree, not trained: set trainable to False");
  if (hyperParams.featuresBinSize <= 0)
    throw invalid_argument(kind + " requires features_bin_size to be a positive number, while it is set to " +
                           to_string(hyperParams.featuresBinSize));
}

void DTreePlain::initFromJsonWrapper(const JsonWrapper& json)
{
  leftChildren.clear();
  rightChildren.clear();
  splitIndices.clear();
  splitConditions.clear();
  JsonSubtree root = json.getRoot();
  numFeatures = root.getInt("n_features_");
  JsonSubtree tree = root.getChild("tree_");
  int n = tree.getInt("node_count");
  maxDepth = tree.getInt("max_depth");
  if (n < 1)
    throw invalid_argument("DTreePlain: a tree must have at least one node, while node_count is " + to_string(n));
  vector<JsonSubtree> nodes = tree.getArrayChild("nodes");
  if (static_cast<int>(nodes.size()) < n)
    throw invalid_argument("DTreePlain: \"nodes\" holds " + to_string(nodes.size()) + " entries, fewer than the " +
                           to_string(n) + " nodes of the tree");
  // Where a missing (NaN) feature goes: "tree_"."missing_go_to_left", else entry 7 of every node. A file without
  // either does not tell, and NaN features are refused.
  defaultLeft.clear();
  missingDirectionKnown = false;
  if (tree.doesChildExist("missing_go_to_left")) {
    vector<double> flags = tree.getDoubleArray("missing_go_to_left");
    if (static_cast<int>(flags.size()) < n)
      throw invalid_argument("DTreePlain: \"missing_go_to_left\" holds " + to_string(flags.size()) +
                             " entries, fewer than the " + to_string(n) + " nodes of the tree");
    for (int i = 0; i < n; ++i)
      defaultLeft.push_back(flags[i] != 0);
    missingDirectionKnown = true;
  }
  bool everyNodeTellsMissing = true;
  vector<int> nodeMissingLeft;
  static const char* const entryNames[] = {"left child", "right child", "feature index", "threshold"};
  for (int i = 0; i < n; ++i) {
    vector<double> vals = readNumbers(nodes[i], [i](size_t k) {
      return "DTreePlain: entry " + to_string(k) + " of node " + to_string(i) +
             (k < 4 ? string(" (its ") + entryNames[k] + ")" : string());
    });
    if (vals.size() < 4)
      throw invalid_argument("DTreePlain: node " + to_string(i) + " holds " + to_string(vals.size()) +
                             " numbers, where a node is [left child, right child, feature index, threshold, ...]");
    leftChildren.push_back(safeCast(vals[0], i, "left child"));
    rightChildren.push_back(safeCast(vals[1], i, "right child"));
    splitIndices.push_back(safeCast(vals[2], i, "feature index"));
    splitConditions.push_back(lessOrEqualAsStrictThreshold(vals[3]));
    if (vals.size() <= MISSING_GO_TO_LEFT_ENTRY) {
      everyNodeTellsMissing = false;
      continue;
    }
    double flag = vals[MISSING_GO_TO_LEFT_ENTRY];
    if (flag != 0 && flag != 1)
      throw invalid_argument("DTreePlain: node " + to_string(i) + " holds " + to_string(flag) +
                             " in entry 7, where a node of eight numbers holds missing_go_to_left, 0 or 1");
    nodeMissingLeft.push_back(flag != 0);
  }
  if (!missingDirectionKnown && everyNodeTellsMissing) {
    defaultLeft = nodeMissingLeft;
    missingDirectionKnown = true;
  }
  // Which nodes are leaves follows from the children: checked before the leaves' values are read.
  validateStructure();
  numLeaves = 0;
  vector<JsonSubtree> values = tree.getArrayChild("values");
  if (static_cast<int>(values.size()) < n)
    throw invalid_argument("DTreePlain: \"values\" holds " + to_string(values.size()) + " entries, fewer than the " +
                           to_string(n) + " nodes of the tree");
  for (int i = 0; i < n; ++i) {
    vector<JsonSubtree> rows = values[i].getArrayChild("");
    if (rows.empty())
      throw invalid_argument("DTreePlain: the \"values\" entry of node " + to_string(i) + " has no rows");
    // Each node holds a list of output rows, the first of which a two-class classifier's counts: [[c0, c1]].
    // A tree of several outputs holds a row for each: reading the first alone predicted another model.
    vector<JsonSubtree> firstRow = rows[0].getArrayChild("");
    if (firstRow.empty() || rows.size() != 1 || firstRow.size() != 2)
      throw invalid_argument("DTreePlain: the \"values\" entry of node " + to_string(i) + " must be [[c0, c1]], a "
                             "list holding one row of the two class counts (or weights) of a two-class classifier, "
                             "as a fitted tree saves them; " +
                             (firstRow.empty()     ? "it is a flat list of " + to_string(rows.size()) + " numbers"
                              : rows.size() != 1 ? "it holds " + to_string(rows.size()) +
                                                       " rows, one for each output of a tree of several outputs"
                                                 : "its first row holds " + to_string(firstRow.size()) + " entries"));
    vector<double> currOutputValues = readNumbers(rows[0], [i](size_t k) {
      return "DTreePlain: class count " + to_string(k) + " in the \"values\" entry of node " + to_string(i);
    });
    if (leftChildren[i] < 0) {
      const double c0 = currOutputValues[0];
      const double c1 = currOutputValues[1];
      if (!(c0 >= 0 && c1 >= 0 && c0 + c1 > 0 && std::isfinite(c0 + c1)))
        throw invalid_argument("DTreePlain: leaf node " + to_string(i) + " has the class counts [" + to_string(c0) +
                               ", " + to_string(c1) + "]: a leaf needs finite counts, not negative, not both zero");
      splitConditions[i] = c1 / (c0 + c1);
      ++numLeaves;
    }
  }
}

void DTreePlain::init(const PlainModelHyperParams& hyperParams, const vector<int>& left, const vector<int>& right,
                      const vector<int>& indices, const vector<double>& conditions)
{
  initCommon(hyperParams);
  leftChildren = left;
  rightChildren = right;
  splitIndices = indices;
  splitConditions = conditions;
  defaultLeft.clear();
  missingDirectionKnown = true;
  numLeaves = 0;
  for (int l : leftChildren)
    if (l < 0)
      ++numLeaves;
}

string DTreePlain::describeNode(int node) const
{
  return (xgboostTreeIndex >= 0 ? "XGBoost model: tree " + to_string(xgboostTreeIndex) + ", node "
                                : string("DTreePlain: node ")) +
         to_string(node);
}

string DTreePlain::describeChildEntry(bool left) const
{
  if (xgboostTreeIndex >= 0)
    return left ? "entry in \"left_children\"" : "entry in \"right_children\"";
  return left ? "left child (entry 0 of its record in \"nodes\")" : "right child (entry 1 of its record in \"nodes\")";
}

void DTreePlain::validateStructure() const
{
  size_t n = leftChildren.size();
  if (n == 0 || rightChildren.size() != n || splitIndices.size() != n || splitConditions.size() != n)
    throw invalid_argument("DTreePlain: the node arrays must be non-empty and of equal length");
  const string childForm = ", where a child is a node index from 0 to " + to_string(n - 1) + ", or " +
                           to_string(LEAF_MARKER) + " on both sides for a leaf";
  // Another negative number, or the leaf marker on one side only, read as a leaf: another tree as success.
  for (size_t i = 0; i < n; ++i) {
    const int node = static_cast<int>(i);
    for (bool left : {true, false}) {
      const int child = left ? leftChildren[i] : rightChildren[i];
      if ((child < 0 && child != LEAF_MARKER) || (child >= 0 && static_cast<size_t>(child) >= n))
        throw invalid_argument(describeNode(node) + " has " + to_string(child) + " as its " + describeChildEntry(left) +
                               childForm);
    }
    if ((leftChildren[i] == LEAF_MARKER) != (rightChildren[i] == LEAF_MARKER))
      throw invalid_argument(describeNode(node) + " has " + to_string(leftChildren[i]) + " as its " +
                             describeChildEntry(true) + " and " + to_string(rightChildren[i]) + " as its " +
                             describeChildEntry(false) + childForm);
  }
  // Walk from the root: every node is reached at most once, so a cycle or a shared child fails.
  vector<bool> seen(n, false);
  vector<int> stack = {0};
  while (!stack.empty()) {
    int i = stack.back();
    stack.pop_back();
    if (seen[i])
      throw invalid_argument(describeNode(i) + " is reached twice from the root; the nodes do not form a tree");
    seen[i] = true;
    if (leftChildren[i] == LEAF_MARKER)
      continue;
    if (splitIndices[i] < 0 || splitIndices[i] >= numFeatures)
      throw invalid_argument(describeNode(i) + " compares feature " + to_string(splitIndices[i]) + " outside the " +
                             to_string(numFeatures) + " features");
    stack.push_back(rightChildren[i]);
    stack.push_back(leftChildren[i]);
  }
  // xgboost keeps the nodes its pruning deleted, leaves of feature 2147483647 no link reaches; any other node the
  // root does not reach means the links are not the tree's.
  for (size_t i = 0; i < n; ++i)
    if (!seen[i] && !(xgboostTreeIndex >= 0 && leftChildren[i] == LEAF_MARKER &&
                      splitIndices[i] == numeric_limits<int32_t>::max()))
      throw invalid_argument(describeNode(static_cast<int>(i)) + " is reached from no node of the tree (the root " +
                             "is node 0); the nodes do not form a tree");
}

vector<set<double>> DTreePlain::getAllThresholds() const
{
  vector<set<double>> res(numFeatures);
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      res.at(splitIndices[i]).insert(splitConditions[i]);
  return res;
}

set<int> DTreePlain::getUsedFeatures() const
{
  set<int> res;
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      res.insert(splitIndices[i]);
  return res;
}

int DTreePlain::getNumNodesWithFeature(int feature) const
{
  int res = 0;
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0 && splitIndices[i] == feature)
      ++res;
  return res;
}

void DTreePlain::addPlainHistogram(shared_ptr<DTreePlainHist> hist)
{
  always_assert(featuresManager != nullptr);
  plainHist = std::move(hist);
  for (size_t i = 0; i < leftChildren.size(); ++i)
    if (leftChildren[i] >= 0)
      plainHist->add(splitIndices[i], featuresManager->mapThresholdValue(splitConditions[i], splitIndices[i]));
}

string DTreePlain::getNodeCode(int node) const
{
  if (plainHist == nullptr)
    return "";
  if (isLeaf(node))
    throw invalid_argument("Internal error: Leaves can't be shared.");
  int feature = splitIndices.at(node);
  return plainHist->getCode(feature, featuresManager->mapThresholdValue(splitConditions.at(node), feature));
}

vector<shared_ptr<DoubleTensor>> DTreePlain::predictImpl(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  validateInit();
  always_assert(!inputs.empty());
  const DoubleTensor& x = *inputs[0];
  int batch = x.getDimSize(0);
  auto res = make_shared<DoubleTensor>(vector<int>{batch, 1});
  for (int r = 0; r < batch; ++r) {
    int node = 0;
    while (leftChildren[node] >= 0) {
      // Compared in single precision, as the trained trees compare: a feature equal to a threshold there goes
      // right (a tree file's thresholds were made strict when read). A missing (NaN) value takes the node's default
      // direction: right unless the tree says left; refused where the tree file does not tell.
      double v = DTreeFeaturesManager::asTreeFeature(x.at(r, splitIndices[node]));
      if (std::isnan(v) && !missingDirectionKnown)
        throw invalid_argument("DTreePlain: the sample at row " + to_string(r) + " holds NaN in feature " +
                               to_string(splitIndices[node]) + ", and the tree file does not say where a missing "
                               "value goes (no missing_go_to_left)");
      bool left = std::isnan(v) ? static_cast<size_t>(node) < defaultLeft.size() && defaultLeft[node] != 0
                                : v < DTreeFeaturesManager::asTreeFeature(splitConditions[node]);
      node = left ? leftChildren[node] : rightChildren[node];
    }
    res->at(r, 0) = splitConditions[node];
  }
  return {res};
}

int DTreePlain::getLeastIntegerPartPrecision() const
{
  return featuresManager ? featuresManager->getLeastIntegerBits() : 0;
}

void DTreePlain::validateForCompile() const
{
  if (featuresManager)
    featuresManager->validateSplitValueSpans();
}

vector<PlainTensorMetadata> DTreePlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(!isFitMode());
  return {PlainTensorMetadata({-1, numFeatures}, true, 0)};
}

void DTreePlain::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DTreePlain", title);
  out << endl;
  PlainModel::debugPrint("", verbosity, out);
  if (!isInitialized())
    return;
  out << leftChildren.size() << " nodes." << endl;
  out << numLeaves << " leaves." << endl;
  out << numFeatures << " features." << endl;
  if (verbosity >= VERBOSITY_DETAILED) {
    PrintOptions& po = getPrintOptions();
    int32_t saved = po.numPrintedElements;
    po.numPrintedElements = static_cast<int32_t>(leftChildren.size());
    out << "leftChildren:" << endl;
    printVector<int>(out, leftChildren) << endl;
    out << "rightChildren:" << endl;
    printVector<int>(out, rightChildren) << endl;
    out << "splitIndices:" << endl;
    printVector<int>(out, splitIndices) << endl;
    out << "splitConditions:" << endl;
    printVector<double>(out, splitConditions) << endl;
    po.numPrintedElements = saved;
  }
  if (featuresManager)
    out << *featuresManager;
  out << "Expecting input of shape [batch," << numFeatures << "]." << endl;
  out << "Returning output of shape [batch, 1], where the i'th element is the output value of the leaf reached by "
         "the i'th input sample."
      << endl;
}

} // namespace ulvarix
