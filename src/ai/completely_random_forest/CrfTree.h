#ifndef SRC_AI_COMPLETELY_RANDOM_FOREST_CRFTREE_H_
#define SRC_AI_COMPLETELY_RANDOM_FOREST_CRFTREE_H_

#include <iosfwd>
#include <random>
#include <set>
#include <vector>

#include "ai/completely_random_forest/CrfPlain.h"
#include "ai/completely_random_forest/PredictorDescription.h"
#include "math/CTileTensor.h"

namespace ulvarix {

class HeContext;

/// A leaf of a random tree: the column sets on its path and encrypted counts of the training
/// samples of each label that reached it.
class CrfLeaf
{
public:
  std::vector<std::set<int>> partitionSubsets;
  // An empty, unpacked tensor until the first batch is counted.
  std::vector<CTileTensor> sampleCounters;

  explicit CrfLeaf(const HeContext& he);

  /// Adds one batch; inLeaf (1 for the samples reaching the leaf) is consumed.
  void updateSampleCounters(CTileTensor& inLeaf, const CTileTensor& labels);
  void clearTrainingData();

  void save(std::ostream& out) const;
  void load(std::istream& in);
};

/// A complete binary tree of fixed depth whose splits are drawn at random before any data is seen.
/// Training counts, per leaf, the encrypted samples that have their '1' in every set of its path.
class CrfTree
{
  const HeContext* he;
  bool initialized = false;
  bool fitted = false;
  int depth;
  const std::vector<PredictorDescription>* predictors;
  std::vector<CrfLeaf> leaves;
  std::mt19937* generator;

public:
  /// The leaves below a node, by their numbers, both ends inclusive.
  struct SubTree
  {
    int first;
    int last;

    SubTree(int first, int last) : first(first), last(last) {}
    explicit SubTree(int depth);
    SubTree getLeftSubTree() const { return SubTree(first, first + (last - first) / 2); }
    SubTree getRightSubTree() const { return SubTree(last - (last - first) / 2, last); }
  };

  CrfTree(const HeContext& he, int depth, const std::vector<PredictorDescription>& predictors,
          std::mt19937& generator);

  void initRandomWeights();
  void initRandomWeights(const SubTree& subtree);
  void addPartitionSubsetToSubtree(const std::set<int>& subset, const SubTree& subtree);
  static CTileTensor sumCols(const CTileTensor& samples, const std::set<int>& columns);

  void fit(const CTileTensor& samples, const CTileTensor& labels);
  void clearTrainingData();
  std::vector<CrfLeafPlain> decryptDecode() const;

  void save(std::ostream& out) const;
  void load(std::istream& in);

  bool isInitialized() const { return initialized; }
  bool isFitted() const { return fitted; }
  const std::vector<CrfLeaf>& getLeaves() const { return leaves; }
};

} // namespace ulvarix

#endif /* SRC_AI_COMPLETELY_RANDOM_FOREST_CRFTREE_H_ */
