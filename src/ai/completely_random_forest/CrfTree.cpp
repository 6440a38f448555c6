/*
 * Draws the random splits of a tree and then counts, under encryption, how many samples of each
 * label reach each leaf. initRandomWeights must run first, or load must bring the structure back;
 * fit may then be called once per batch, and its counts add up in the leaves. decryptDecode turns
 * the fitted leaves into CrfLeafPlain objects. Inner nodes are not stored: a split exists only as
 * the column sets it leaves in the leaves below it.
 */
#include "ai/completely_random_forest/CrfTree.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {

namespace {

// Upper limits for the counts read back from a stream, passed to readSizeTChecked before the
// containers are filled. A tree of depth 11 has exactly 2048 leaves.
const uint64_t MAX_SAVED_LEAVES = 2048;
const uint64_t MAX_SAVED_SUBSETS = 100000;
const uint64_t MAX_SAVED_COLUMNS = 100000;

} // namespace

CrfLeaf::CrfLeaf(const HeContext& he) : sampleCounters{CTileTensor(he), CTileTensor(he)} {}

void CrfLeaf::updateSampleCounters(CTileTensor& inLeaf, const CTileTensor& labels)
{
  // Both counters are set together, so testing the first tells a first batch from a later one.
  if (sampleCounters[0].isPacked()) {
    // The product is taken before inLeaf is summed, because summing overwrites the per-sample
    // flags. With flags 1,1,0,1 and labels 1,0,1,0 the product sums to 1 and the flags to 3, so
    // label 1 gains 1 and label 0 gains 3 - 1 = 2.
    CTileTensor t = inLeaf.getMultiply(labels);
    t.sumOverDim(0);
    sampleCounters[1].add(t);
    inLeaf.sumOverDim(0);
    sampleCounters[0].add(inLeaf.getSub(t));
  } else {
    sampleCounters[1] = inLeaf.getMultiply(labels);
    inLeaf.sumOverDim(0);
    sampleCounters[1].sumOverDim(0);
    sampleCounters[0] = inLeaf.getSub(sampleCounters[1]);
  }
}

// The column sets stay; unpacked counters make the next batch start the counts afresh instead of
// adding to them.
void CrfLeaf::clearTrainingData()
{
  const HeContext& he = sampleCounters[0].getHeContext();
  sampleCounters = {CTileTensor(he), CTileTensor(he)};
}

void CrfLeaf::save(ostream& out) const
{
  BinIoUtils::writeSizeT(out, partitionSubsets.size());
  for (const set<int>& subset : partitionSubsets) {
    BinIoUtils::writeSizeT(out, subset.size());
    for (int col : subset)
      BinIoUtils::writeInt32(out, col);
  }
  sampleCounters[0].save(out);
  sampleCounters[1].save(out);
}

// Columns are read in the order save writes them. The counters are loaded into the two tensors the
// constructor made, so those must exist beforehand.
void CrfLeaf::load(istream& in)
{
  vector<set<int>> subsets(BinIoUtils::readSizeTChecked(in, MAX_SAVED_SUBSETS));
  for (set<int>& subset : subsets) {
    uint64_t count = BinIoUtils::readSizeTChecked(in, MAX_SAVED_COLUMNS);
    for (uint64_t i = 0; i < count; ++i)
      subset.insert(BinIoUtils::readInt32(in));
  }
  partitionSubsets = subsets;
  sampleCounters[0].load(in);
  sampleCounters[1].load(in);
}

// Covers the whole tree: depth 3 gives leaves 0 to 7, and depth 0 the single leaf 0.
CrfTree::SubTree::SubTree(int depth) : first(0), last(static_cast<int>(pow(2.0, depth)) - 1) {}

// Only addresses are kept, so the context, the predictor list and the generator must outlive the
// tree.
CrfTree::CrfTree(const HeContext& he, int depth, const vector<PredictorDescription>& predictors, mt19937& generator)
    : he(&he), depth(depth), predictors(&predictors), generator(&generator)
{
}

void CrfTree::initRandomWeights()
{
  SubTree whole(depth);
  // Replaces earlier leaves, so sets from a previous draw do not pile up in front of the new ones.
  leaves.assign(whole.last + 1, CrfLeaf(*he));
  initRandomWeights(whole);
  initialized = true;
}

// Recurses until one leaf remains. A predictor may be drawn again further down, so a path can hold
// disjoint sets such as {0} and {2} of one predictor, and its leaf then counts nothing. Each
// side's set is pushed before descending, which keeps a leaf's sets in root-first order. The left
// half uses the generator before the right, so swapping them changes the tree a given seed yields.
void CrfTree::initRandomWeights(const SubTree& subtree)
{
  if (subtree.first == subtree.last)
    return;
  int p = MathUtils::randInt(0, static_cast<int>(predictors->size()) - 1, *generator);
  PredictorDescription::Partition partition = predictors->at(p).getRandomPartition(*generator);
  SubTree left = subtree.getLeftSubTree();
  addPartitionSubsetToSubtree(partition.first, left);
  initRandomWeights(left);
  SubTree right = subtree.getRightSubTree();
  addPartitionSubsetToSubtree(partition.second, right);
  initRandomWeights(right);
}

void CrfTree::addPartitionSubsetToSubtree(const set<int>& subset, const SubTree& subtree)
{
  for (int l = subtree.first; l <= subtree.last; ++l)
    leaves.at(l).partitionSubsets.push_back(subset);
}

// For one-hot samples the sum is 1 where the sample's '1' lies in the set and 0 elsewhere. The set
// must not be empty, since its first column is the starting value.
CTileTensor CrfTree::sumCols(const CTileTensor& samples, const set<int>& columns)
{
  auto it = columns.begin();
  CTileTensor res = samples.getSlice(1, *it, 1);
  for (++it; it != columns.end(); ++it)
    res.add(samples.getSlice(1, *it, 1));
  return res;
}

void CrfTree::fit(const CTileTensor& samples, const CTileTensor& labels)
{
  if (!initialized)
    throw runtime_error("this CrfTree is not initialized. Can not fit.");
  for (CrfLeaf& leaf : leaves) {
    vector<CTileTensor> factors;
    for (const set<int>& subset : leaf.partitionSubsets)
      factors.push_back(sumCols(samples, subset));
    // The product acts as a logical AND over the levels: with sets {0,1} and {3}, a sample set at
    // columns 1 and 3 gives 1 x 1 = 1, one set at 1 and 4 gives 1 x 0 = 0.
    CTileTensor inLeaf = FunctionEvaluator::multiplyMany(factors);
    leaf.updateSampleCounters(inLeaf, labels);
  }
  fitted = true;
}

// The splits and the initialized flag are kept, so fit can run again on the same structure.
void CrfTree::clearTrainingData()
{
  for (CrfLeaf& leaf : leaves)
    leaf.clearTrainingData();
  fitted = false;
}

vector<CrfLeafPlain> CrfTree::decryptDecode() const
{
  if (!fitted)
    throw runtime_error("The tree is not fit yet. Can not decrypt.");
  TTEncoder encoder(*he, NONE);
  vector<CrfLeafPlain> res;
  for (const CrfLeaf& leaf : leaves) {
    CrfLeafPlain plain;
    plain.partitionSubsets = leaf.partitionSubsets;
    // Decryption yields doubles, so they are rounded: a plain cast would turn 6.9998 into 6
    // instead of 7.
    for (int i = 0; i < 2; ++i)
      plain.sampleCounters[i] = static_cast<int>(lround(encoder.decryptDecodeDouble(leaf.sampleCounters[i]).at(0)));
    res.push_back(plain);
  }
  return res;
}

// Depth, predictors and generator are not written; load expects a tree already constructed with
// them.
void CrfTree::save(ostream& out) const
{
  BinIoUtils::writeBool(out, fitted);
  BinIoUtils::writeSizeT(out, leaves.size());
  for (const CrfLeaf& leaf : leaves)
    leaf.save(out);
}

void CrfTree::load(istream& in)
{
  fitted = BinIoUtils::readBool(in);
  leaves.assign(BinIoUtils::readSizeTChecked(in, MAX_SAVED_LEAVES), CrfLeaf(*he));
  for (CrfLeaf& leaf : leaves)
    leaf.load(in);
  // The drawn structure comes back with the leaves, so training may continue.
  initialized = true;
}

} // namespace ulvarix
