#include "ai/decision_tree/XGBoostPlain.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlain.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = PlainModel::registerModelType(
    "XGBoostPlain", []() -> shared_ptr<PlainModel> { return make_shared<XGBoostPlain>(); });

// The base score of a model as xgboost writes it: "0.5", or one number per target or class in brackets.
vector<double> parseBaseScore(const string& text)
{
  string list = text;
  if (!list.empty() && list.front() == '[' && list.back() == ']')
    list = list.substr(1, list.size() - 2);
  vector<double> res;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == string::npos)
      end = list.size();
    const string item = list.substr(start, end - start);
    size_t used = 0;
    double v = NAN;
    try {
      v = stod(item, &used);
    } catch (const exception&) {
      used = 0;
    }
    if (used == 0 || used != item.size() || !isfinite(v))
      throw invalid_argument("XGBoost model: the base score \"" + text + "\" is not a list of numbers");
    res.push_back(v);
    start = end + 1;
  }
  return res;
}

// The margin a base score stands for: xgboost keeps it in the space of the objective's output (a probability for
// the logistic objectives, a mean count for the log-link ones) and starts every margin from its image. The raw
// logistic objective outputs margins: its base score is one.
double baseMargin(const string& objective, double score)
{
  static const set<string> logit = {"binary:logistic", "reg:logistic"};
  static const set<string> log = {"count:poisson", "reg:gamma", "reg:tweedie", "survival:cox"};
  static const set<string> identity = {"reg:squarederror", "reg:linear", "reg:pseudohubererror",
                                       "reg:absoluteerror", "reg:quantileerror", "binary:hinge", "binary:logitraw",
                                       "multi:softmax", "multi:softprob", "rank:pairwise", "rank:ndcg", "rank:map"};
  if (identity.count(objective))
    return score;
  if (logit.count(objective)) {
    if (!(score >= 0 && score <= 1))
      throw invalid_argument("XGBoost model: the base score " + to_string(score) + " of the objective " + objective +
                             " is not a probability in [0, 1]");
    // As xgboost takes it, in single precision: clamped to [1e-6, 1 - 1e-6] (labels all 0 or all 1 save a base
    // score of 0 or 1), then -log(1 / p - 1).
    const float p = std::min(std::max(static_cast<float>(score), 1e-6f), 1.0f - 1e-6f);
    return -std::log(1.0f / p - 1.0f);
  }
  if (log.count(objective)) {
    if (!(score > 0))
      throw invalid_argument("XGBoost model: the base score " + to_string(score) + " of the objective " + objective +
                             " is not positive");
    return std::log(score);
  }
  throw invalid_argument("XGBoost model: the objective \"" + objective + "\" with the base score " +
                         to_string(score) + " is not supported: its margins would start from an unknown value");
}

// The integers of the list under key, element k named by describe(k); xgboost writes its indices and flags as
// integers (older files its flags as true and false), and an element of another kind is refused (skipped, it moved
// the later entries onto other nodes).
vector<int> readIntegers(const JsonSubtree& parent, const string& key, const function<string(size_t)>& describe,
                         bool flags = false)
{
  vector<int> res;
  const vector<JsonSubtree> elements = parent.getArrayChild(key);
  for (size_t k = 0; k < elements.size(); ++k) {
    const JsonSubtree& e = elements[k];
    const string text = e.getArrayChild("").empty() ? e.getString("") : string();
    if (flags && (text == "true" || text == "false")) {
      res.push_back(text == "true");
      continue;
    }
    if (!e.getArrayChild("").empty() || !e.doesIntExist(""))
      throw invalid_argument(describe(k) + " is " + (e.getArrayChild("").empty() ? "\"" + text.substr(0, 32) + "\""
                                                                          : string("a list")) +
                             ", where an integer is expected");
    res.push_back(e.getInt(""));
  }
  return res;
}

// The number of outputs the file's learner declares, as xgboost counts them: its classes or its targets, at least
// one; 0 where it does not say.
int declaredOutputs(const JsonWrapper& json)
{
  JsonSubtree learner = json.getRoot().getChild("learner");
  if (!learner.doesChildExist("learner_model_param"))
    return 0;
  JsonSubtree param = learner.getChild("learner_model_param");
  int res = 1;
  for (const char* key : {"num_class", "num_target"}) {
    if (!param.doesChildExist(key))
      continue;
    if (!param.doesIntExist(key) || param.getInt(key) < 0)
      throw invalid_argument(string("XGBoost model: \"learner_model_param\".\"") + key + "\" is \"" +
                             param.getString(key).substr(0, 32) + "\", where a count is expected");
    res = max(res, param.getInt(key));
  }
  return res;
}

} // namespace

XGBoostPlain::XGBoostPlain() : plainHist(make_shared<DTreePlainHist>()) {}

void XGBoostPlain::doInit(const PlainModelHyperParams& hyperParams, const vector<shared_ptr<istream>>& streams,
                          const vector<string>& fileNames)
{
  DTreePlain::requireLoadableTreeParams(hyperParams, "XGBoost");
  if (streams.size() != 1)
    throw invalid_argument("XGBoostPlain::init() failed: expecting exactly one initialization stream, while " +
                           to_string(streams.size()) + " have been received.");
  string ext = FileUtils::extractExtension(fileNames.at(0));
  if (ext != PlainModel::JSON)
    throw runtime_error("XGBoost initialization: expecting JSON file/stream, " + ext + " given");
  // A refused file or setting leaves the model empty, to take a model again (its trees stayed, and a second
  // init added the file's trees to them: margins doubled).
  trees.clear();
  plainHist = make_shared<DTreePlainHist>();
  featuresManager.reset();
  try {
    JsonWrapper json;
    json.load(*streams[0]);
    initFromJsonWrapper(hyperParams, json);
    // Without stored thresholds the manager keeps only how far apart they lie, for the model's own mapping.
    featuresManager = make_shared<DTreeFeaturesManager>(hyperParams, getAllThresholds());
    for (auto& classTrees : trees)
      for (auto& tree : classTrees) {
        tree->featuresManager = featuresManager;
        tree->addPlainHistogram(plainHist);
      }
    plainHist->calcTop(hyperParams.numberOfCachedNodes);
  } catch (...) {
    trees.clear();
    plainHist = make_shared<DTreePlainHist>();
    featuresManager.reset();
    throw;
  }
}

void XGBoostPlain::initFromJsonWrapper(const PlainModelHyperParams& hyperParams, const JsonWrapper& json)
{
  JsonSubtree model = json.getRoot().getChild("learner").getChild("gradient_booster").getChild("model");
  vector<JsonSubtree> treeObjects = model.getArrayChild("trees");
  vector<int> treeInfo =
      readIntegers(model, "tree_info", [](size_t k) { return "XGBoost model: entry " + to_string(k) + " of \"tree_info\""; });
  if (treeInfo.size() < treeObjects.size())
    throw invalid_argument("XGBoost model: \"tree_info\" holds " + to_string(treeInfo.size()) +
                           " class indices for " + to_string(treeObjects.size()) + " trees");
  // A class index past the classes the learner declares gave margins of another shape as success. xgboost grows a
  // tree for each output every round: more outputs than trees is no file of it (and would size the margins).
  const int outputs = declaredOutputs(json);
  if (outputs > static_cast<int>(treeObjects.size()) && !treeObjects.empty())
    throw invalid_argument("XGBoost model: \"learner_model_param\" declares " + to_string(outputs) +
                           " outputs (num_class, num_target) for " + to_string(treeObjects.size()) +
                           " trees, where xgboost grows a tree for each output every round");
  plainHist->verbose = hyperParams.verbose;
  for (size_t i = 0; i < treeObjects.size(); ++i) {
    const JsonSubtree& t = treeObjects[i];
    auto entryOf = [i](const string& key) {
      return [i, key](size_t k) {
        return "XGBoost model: tree " + to_string(i) + ", entry " + to_string(k) + " of \"" + key + "\"";
      };
    };
    auto tree = make_shared<DTreePlain>();
    vector<double> conditions = DTreePlain::readNumbers(t.getChild("split_conditions"), entryOf("split_conditions"));
    tree->init(hyperParams, readIntegers(t, "left_children", entryOf("left_children")),
               readIntegers(t, "right_children", entryOf("right_children")),
               readIntegers(t, "split_indices", entryOf("split_indices")), conditions);
    tree->xgboostTreeIndex = static_cast<int>(i);
    tree->numFeatures = t.getChild("tree_param").getInt("num_feature");
    tree->maxDepth = -1;
    // A categorical split sends the categories it lists one way; read as x < threshold it was silently wrong.
    if (t.doesChildExist("split_type")) {
      const vector<int> types = readIntegers(t, "split_type", entryOf("split_type"));
      for (size_t j = 0; j < types.size() && j < tree->leftChildren.size(); ++j)
        if (types[j] != 0 && tree->leftChildren[j] >= 0)
          throw invalid_argument("XGBoost model: node " + to_string(j) + " of tree " + to_string(i) +
                                 " splits feature " + to_string(tree->splitIndices.at(j)) +
                                 " by categories: only numerical splits (feature < split value) are supported; "
                                 "train with the feature as a number or one-hot encoded");
    }
    // Where a missing value goes (xgboost sent NaN to the default child, the tree always right: other margins).
    if (t.doesChildExist("default_left")) {
      tree->defaultLeft = readIntegers(t, "default_left", entryOf("default_left"), true);
      if (tree->defaultLeft.size() != tree->leftChildren.size())
        throw invalid_argument("XGBoost model: tree " + to_string(i) + " has " + to_string(tree->defaultLeft.size()) +
                               " \"default_left\" entries for " + to_string(tree->leftChildren.size()) + " nodes");
    }
    if (i > 0 && getNumFeatures() != tree->numFeatures)
      throw invalid_argument("XGBoost model: tree " + to_string(i) + " has " + to_string(tree->numFeatures) +
                             " features, while the first tree has " + to_string(getNumFeatures()));
    // Rejects empty trees, arrays of unequal lengths, children out of range or in cycles, and
    // features beyond num_feature.
    tree->validateStructure();
    if (treeInfo[i] < 0)
      throw invalid_argument("XGBoost model: tree " + to_string(i) + " has the negative class index " +
                             to_string(treeInfo[i]));
    if (outputs > 0 && treeInfo[i] >= outputs)
      throw invalid_argument("XGBoost model: tree " + to_string(i) + " has the class index " + to_string(treeInfo[i]) +
                             " in \"tree_info\", past the " + to_string(outputs) + " output" +
                             (outputs == 1 ? "" : "s") + " \"learner_model_param\" declares (num_class, num_target)");
    addTree(tree, treeInfo[i]);
  }
  if (trees.empty())
    throw invalid_argument("XGBoost model: \"trees\" holds no trees");
  // A class without trees of its own still has its margin, the base score's.
  if (static_cast<int>(trees.size()) < outputs)
    trees.resize(outputs);
  addBaseMargins(hyperParams, json);
}

void XGBoostPlain::addBaseMargins(const PlainModelHyperParams& hyperParams, const JsonWrapper& json)
{
  // xgboost starts every margin from the base score; a file without one (not written by xgboost) starts from 0.
  JsonSubtree learner = json.getRoot().getChild("learner");
  if (!learner.doesChildExist("learner_model_param") ||
      !learner.getChild("learner_model_param").doesStringExist("base_score"))
    return;
  vector<double> scores = parseBaseScore(learner.getChild("learner_model_param").getString("base_score"));
  const int classes = static_cast<int>(trees.size());
  if (scores.size() != 1 && static_cast<int>(scores.size()) != classes)
    throw invalid_argument("XGBoost model: the base score holds " + to_string(scores.size()) + " numbers for " +
                           to_string(classes) + " classes");
  string objective;
  if (learner.doesChildExist("objective") && learner.getChild("objective").doesStringExist("name"))
    objective = learner.getChild("objective").getString("name");
  const int numFeatures = getNumFeatures();
  for (int c = 0; c < classes; ++c) {
    const double score = scores[scores.size() == 1 ? 0 : c];
    if (score == 0 && objective.empty())
      continue;
    const double margin = baseMargin(objective, score);
    if (margin == 0)
      continue;
    // A tree of one leaf adds the base margin to every margin of its class exactly, in the clear and under
    // encryption alike (added to the leaves of a tree, it would take the error of that tree's comparisons).
    auto base = make_shared<DTreePlain>();
    base->init(hyperParams, {-1}, {-1}, {0}, {margin});
    base->numFeatures = numFeatures;
    base->maxDepth = -1;
    base->validateStructure();
    addTree(base, c);
  }
}

void XGBoostPlain::addTree(shared_ptr<DTreePlain> tree, int classIndex)
{
  if (static_cast<int>(trees.size()) <= classIndex)
    trees.resize(classIndex + 1);
  trees[classIndex].push_back(std::move(tree));
}

int XGBoostPlain::getNumFeatures() const
{
  // A class may have no trees of its own (tree_info skips it), class 0 included.
  for (const auto& classTrees : trees)
    if (!classTrees.empty())
      return classTrees.front()->numFeatures;
  return 0;
}

vector<set<double>> XGBoostPlain::getAllThresholds() const
{
  vector<set<double>> res(getNumFeatures());
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees) {
      vector<set<double>> t = tree->getAllThresholds();
      for (size_t f = 0; f < t.size() && f < res.size(); ++f)
        res[f].insert(t[f].begin(), t[f].end());
    }
  return res;
}

set<int> XGBoostPlain::getUsedFeatures() const
{
  set<int> res;
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees) {
      set<int> used = tree->getUsedFeatures();
      res.insert(used.begin(), used.end());
    }
  return res;
}

int XGBoostPlain::getNumInternalNodes() const
{
  int res = 0;
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees)
      res += tree->getNumNodes() - tree->numLeaves;
  return res;
}

vector<shared_ptr<DoubleTensor>> XGBoostPlain::predictImpl(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  validateInit();
  always_assert(trees.size() > 0);
  int batch = inputs.at(0)->getDimSize(0);
  // xgboost refuses infinite features; NaN is a missing value and follows each node's default child.
  for (const shared_ptr<const DoubleTensor>& input : inputs)
    for (int i = 0; i < input->size(); ++i)
      if (std::isinf(input->data()[i]))
        throw invalid_argument("XGBoostPlain::predict - a feature is infinite; xgboost takes finite features, or "
                               "NaN for a missing one");
  int numClasses = static_cast<int>(trees.size());
  auto res = make_shared<DoubleTensor>(vector<int>{batch, numClasses});
  res->init({batch, numClasses}, 0.0);
  for (int c = 0; c < numClasses; ++c)
    for (const auto& tree : trees[c]) {
      vector<shared_ptr<DoubleTensor>> currOutput = tree->predict(inputs);
      always_assert(currOutput.size() == 1);
      for (int j = 0; j < batch; ++j)
        res->at(j, c) += currOutput[0]->at(j, 0);
    }
  return {res};
}

int XGBoostPlain::getLeastIntegerPartPrecision() const
{
  return featuresManager ? featuresManager->getLeastIntegerBits() : 0;
}

void XGBoostPlain::validateForCompile() const
{
  if (featuresManager)
    featuresManager->validateSplitValueSpans();
}

vector<PlainTensorMetadata> XGBoostPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(!isFitMode());
  return {PlainTensorMetadata({-1, getNumFeatures()}, true, 0)};
}

void XGBoostPlain::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "XGBoostPlain", title);
  out << endl;
  PlainModel::debugPrint("", verbosity, out);
  if (!isInitialized() || trees.empty())
    return;
  vector<set<double>> thresholds = getAllThresholds();
  out << "num internal nodes = " << getNumInternalNodes() << endl;
  bool stored = getHyperParams().storeThresholds;
  for (size_t i = 0; i < thresholds.size(); ++i) {
    int nodes = 0;
    for (const auto& classTrees : trees)
      for (const auto& tree : classTrees)
        nodes += tree->getNumNodesWithFeature(static_cast<int>(i));
    out << "num nodes using feature #" << i << " = " << nodes << endl;
    if (stored)
      out << "num unique thresholds for feature #" << i << " = "
          << featuresManager->getNumUniqueThresholds(static_cast<int>(i)) << endl;
    else
      out << "num thresholds for feature #" << i << " = " << thresholds[i].size() << endl;
    if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
      PrintOptions& po = getPrintOptions();
      int32_t saved = po.numPrintedElements;
      po.numPrintedElements = static_cast<int32_t>(thresholds[i].size());
      out << "thresholds #" << i << " (before encoding): ";
      printVector<double>(out, vector<double>(thresholds[i].begin(), thresholds[i].end())) << endl;
      po.numPrintedElements = saved;
    }
  }
  if (featuresManager)
    featuresManager->debugPrint("featuresManager", verbosity, out);
}

} // namespace ulvarix
