// The saved form of the encrypted ensemble, whole or piecewise in a storage.
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/XGBoost.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedSection.h"
#include "hebase/utils/LoadUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const int64_t MAX_TREE_NAME_LENGTH = 10240;

const bool registered = Saveable::internalRegisterSaveable(
    "XGBoost", [](const HeContext& he, const SaveableHeader& header, istream& in) -> shared_ptr<Saveable> {
      auto res = make_shared<XGBoost>(he, nullptr);
      res->loadAfterLoadingHeader(in, header);
      return res;
    });

// Opens a tree buffer whose class index lies inside the checked section that holds the tree. A buffer written
// before has the index alone ahead of the tree: an index is below maxNumClasses, and a tag with a single damaged
// byte is still far above it or negative, so neither form is taken for the other.
const int32_t CHECKED_TREE_BUFFER_TAG = 0x54425853;

string tagBytes()
{
  ostringstream out;
  BinIoUtils::writeInt32(out, CHECKED_TREE_BUFFER_TAG);
  return out.str();
}

// A non-negative decimal number written without leading zeros, as to_string writes it; -1 for anything else.
long canonicalNumber(const string& s)
{
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != string::npos)
    return -1;
  const long value = stol(s);
  return to_string(value) == s ? value : -1;
}

} // namespace

int XGBoost::classOfTreeName(const string& name)
{
  const string prefix = "tree-";
  if (name.compare(0, prefix.size(), prefix) != 0)
    return -1;
  const size_t dash = name.find('-', prefix.size());
  if (dash == string::npos)
    return -1;
  const long classIndex = canonicalNumber(name.substr(prefix.size(), dash - prefix.size()));
  const long treeIndex = canonicalNumber(name.substr(dash + 1));
  return treeIndex < 0 ? -1 : static_cast<int>(classIndex);
}

void XGBoost::saveTreeBuffer(ostream& out, const DTree& tree, int classIndex)
{
  BinIoUtils::writeInt32(out, CHECKED_TREE_BUFFER_TAG);
  CheckedSection::write(out, tagBytes(), [&](ostream& o) {
    BinIoUtils::writeInt32(o, classIndex);
    tree.save(o);
  });
}

shared_ptr<DTree> XGBoost::loadTreeBuffer(istream& in, const string& name) const
{
  int32_t classIndex = BinIoUtils::readInt32(in);
  shared_ptr<DTree> tree;
  if (classIndex == CHECKED_TREE_BUFFER_TAG) {
    CheckedSection::read(in, tagBytes(), [&](istream& i) {
      classIndex = BinIoUtils::readInt32(i);
      tree = loadSaveableAs<DTree>(getHeContext(), i);
    }, "tree buffer " + name);
  }
  // The names were checked when the metadata was read: each gives a class of this model.
  if (classIndex != classOfTreeName(name))
    throw runtime_error("XGBoost: tree buffer " + name + " holds the class index " + to_string(classIndex) +
                        ", while its name gives class " + to_string(classOfTreeName(name)) +
                        ": the buffer is damaged or belongs to another model.");
  return tree ? tree : loadSaveableAs<DTree>(getHeContext(), in);
}

void XGBoost::saveHelper(ostream& out) const
{
  validateInit();
  if (!evaluator || !cache)
    throw runtime_error("XGBoost: cannot save a model without its node evaluator and cache");
  HeModel::saveImpl(out);
  BinIoUtils::writeDimInt(out, reserved0);
  BinIoUtils::writeDimInt(out, numClasses);
  BinIoUtils::writeInt32(out, reserved1);
  BinIoUtils::writeInt32(out, reserved2);
  BinIoUtils::writeInt32(out, reserved3);
  BinIoUtils::writeDimInt(out, numFeatures);
  BinIoUtils::writeSizeT(out, usedFeatures.size());
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(out, f);
  evaluator->save(out);
  BinIoUtils::writeSizeT(out, treeNames.size());
  for (const string& name : treeNames)
    BinIoUtils::writeString(out, name);
  cache->save(out);
}

void XGBoost::loadHelper(istream& in)
{
  HeModel::loadImpl(in);
  reserved0 = BinIoUtils::readDimInt(in);
  numClasses = BinIoUtils::readDimInt(in);
  if (numClasses < 0 || numClasses > maxNumClasses)
    throw runtime_error("XGBoost: invalid number of classes " + to_string(numClasses) + " in the saved model");
  reserved1 = BinIoUtils::readInt32(in);
  reserved2 = BinIoUtils::readInt32(in);
  reserved3 = BinIoUtils::readInt32(in);
  numFeatures = BinIoUtils::readDimInt(in);
  uint64_t numUsed = BinIoUtils::readSizeTChecked(in, maxNumFeatures);
  usedFeatures.clear();
  for (uint64_t i = 0; i < numUsed; ++i)
    usedFeatures.insert(BinIoUtils::readInt32(in));
  auto e = make_shared<DTreeDefaultEvaluator>(getHeContext(), 10, 4, 1);
  e->load(in);
  evaluator = e;
  uint64_t numNames = BinIoUtils::readSizeTChecked(in, maxNumTrees);
  vector<string> names;
  set<string> seen;
  for (uint64_t i = 0; i < numNames; ++i) {
    // A name is handed to the storage as is, and the class it gives is where the tree adds up: only names
    // of the form addTree writes, each of a class of this model and listed once, are taken.
    const string name = BinIoUtils::readString(in, MAX_TREE_NAME_LENGTH);
    const int classIndex = classOfTreeName(name);
    if (classIndex < 0)
      throw runtime_error("XGBoost: invalid tree name \"" + name + "\" in the saved model");
    if (classIndex >= numClasses)
      throw runtime_error("XGBoost: the tree name \"" + name + "\" in the saved model gives class " +
                          to_string(classIndex) + ", while the model has " + to_string(numClasses) + " classes");
    if (!seen.insert(name).second)
      throw runtime_error("XGBoost: the tree name \"" + name + "\" is listed twice in the saved model");
    names.push_back(name);
  }
  treeNames = std::move(names);
  cache = make_shared<DTreeCache>(getHeContext(), evaluator);
  cache->load(in);
  featuresManager.reset();
}

void XGBoost::saveMetadata(ostream& out) const
{
  if (isOutputStorageAttached())
    saveHelper(out);
}

void XGBoost::loadMetadata(istream& in)
{
  // Refused metadata (a forged tree name, a class count out of range) leaves the model uninitialised, so that the
  // intact storage can still be attached.
  if (isInputStorageAttached())
    loadOrRollBack([&] { loadHelper(in); });
}

void XGBoost::saveImpl(ostream& out) const
{
  saveHelper(out);
  BinIoUtils::writeSizeT(out, trees.size());
  for (const auto& classTrees : trees)
    BinIoUtils::writeSizeT(out, classTrees.size());
  for (const auto& classTrees : trees)
    for (const auto& tree : classTrees)
      tree->save(out);
}

void XGBoost::loadImpl(istream& in)
{
  loadHelper(in);
  uint64_t classes = BinIoUtils::readSizeTChecked(in, maxNumClasses);
  // Prediction writes each class's trees into the output of that class. A model whose trees live in a
  // storage saves no trees here.
  if (classes != 0 && classes != static_cast<uint64_t>(numClasses))
    throw runtime_error("XGBoost: the saved model holds trees of " + to_string(classes) + " classes, while it has " +
                        to_string(numClasses) + " classes");
  trees.assign(classes, {});
  vector<uint64_t> counts;
  for (uint64_t c = 0; c < classes; ++c)
    counts.push_back(BinIoUtils::readSizeTChecked(in, maxNumTrees));
  for (uint64_t c = 0; c < classes; ++c)
    for (uint64_t t = 0; t < counts[c]; ++t) {
      auto tree = make_shared<DTree>(getHeContext());
      tree->load(in);
      tree->setCache(cache);
      trees[c].push_back(tree);
    }
}

} // namespace ulvarix
