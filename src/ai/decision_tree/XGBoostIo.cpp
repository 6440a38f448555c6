// The saved form of the encrypted ensemble, whole or piecewise in a storage.
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/XGBoost.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"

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

// A tree name read from saved bytes is handed to the storage as is: it must stay a plain name within it.
void validateTreeName(const string& name)
{
  if (name.empty() || FileUtils::pathHasSeparators(name) || name.find("..") != string::npos ||
      name.find('\0') != string::npos)
    throw runtime_error("XGBoost: invalid tree name \"" + name + "\" in the saved model");
}

} // namespace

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
  for (uint64_t i = 0; i < numNames; ++i) {
    names.push_back(BinIoUtils::readString(in, MAX_TREE_NAME_LENGTH));
    validateTreeName(names.back());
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
  if (isInputStorageAttached())
    loadHelper(in);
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
