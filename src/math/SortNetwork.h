#ifndef SRC_MATH_SORTNETWORK_H_
#define SRC_MATH_SORTNETWORK_H_

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "math/DoubleTensor.h"

namespace ulvarix {

/// One stage of a sorting network: disjoint pairs (i, i + dist) compared and ordered together.
class SortNetworkStage
{
  /// 1-based positions of the first element of each pair.
  std::vector<int32_t> indices;
  int32_t dist = 0;
  std::shared_ptr<DoubleTensor> leftEntriesMask;
  std::shared_ptr<DoubleTensor> rightEntriesMask;
  std::shared_ptr<DoubleTensor> notTouchedMask;

  // The mask of the given kind for size positions, leaving out pairs whose partner does not fit.
  DoubleTensor buildMask(int size, bool left, bool right, bool notTouched) const;

public:
  SortNetworkStage() = default;
  SortNetworkStage(int dist, const std::vector<int32_t>& indices) : indices(indices), dist(dist) {}

  /// Reads one line "dist, ind_1, ..., ind_m"; false when no line was left.
  static bool loadFromTxt(SortNetworkStage& stage, std::istream& in);
  void computeMasks(int size);
  int computeLargestEntry() const;

  DoubleTensor getLeftEntriesMask(std::optional<int> size = std::nullopt) const;
  DoubleTensor getRightEntriesMask(std::optional<int> size = std::nullopt) const;
  DoubleTensor getNotTouchedMask(std::optional<int> size = std::nullopt) const;
  int getDist() const { return dist; }
  const std::vector<int32_t>& getIndices() const { return indices; }
  void addIndex(int index) { indices.push_back(index); }
};

/// A data-independent sequence of compare-and-swap stages.
class SortNetwork
{
  int32_t numEntries = 0;
  std::vector<SortNetworkStage> stages;

public:
  /// Batcher's odd-even merge sort of 2^logN positions.
  static SortNetwork createBatcherSort(int logN);
  void loadFromTxt(const std::string& path);
  /// Appends the stages read, then recomputes every stage's masks.
  void loadFromTxt(std::istream& in);

  int getNumEntries() const { return numEntries; }
  const std::vector<SortNetworkStage>& getStages() const { return stages; }
};

} // namespace ulvarix

#endif /* SRC_MATH_SORTNETWORK_H_ */
