/*
 * Builds the stages of a sorting network, either generated for a power-of-two size or read from
 * comma-separated lines, and turns them into masks that select the two sides of the compared
 * pairs. A network first gathers its stages while tracking the largest position they reach, then
 * has the stages compute masks for that common size. The mask getters assert that this second step
 * has run.
 */
#include "math/SortNetwork.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/TextIoUtils.h"

using namespace std;

namespace ulvarix {

bool SortNetworkStage::loadFromTxt(SortNetworkStage& stage, istream& in)
{
  vector<int> nums;
  if (!TextIoUtils::parseCsvLine(nums, in, ','))
    return false;
  // A distance without an index is refused, so a stage that was read holds at least one pair.
  if (nums.size() < 2)
    throw runtime_error("Invalid format for SortNetworkStage. Expected format is: dist, ind_1, ..., ind_m.");
  if (nums[0] <= 0)
    throw runtime_error("Invalid format for SortNetworkStage. A positive distance is expected. The read distance is " +
                        to_string(nums[0]) + ".");
  for (size_t i = 1; i < nums.size(); ++i)
    if (nums[i] <= 0)
      throw runtime_error("Invalid format for SortNetworkStage. All compare entries must be strictly positive, "
                          "while the following entry has been read: " +
                          to_string(nums[i]) + ".");
  stage.dist = nums[0];
  stage.indices.assign(nums.begin() + 1, nums.end());
  return true;
}

// Indices are 1-based, so the largest one plus dist is the 1-based position of the furthest
// partner, which is also the number of entries needed. Distance 2 with indices 1 and 4 gives 6.
int SortNetworkStage::computeLargestEntry() const
{
  int largest = 0;
  for (int m : indices)
    largest = max(largest, m);
  return largest + dist;
}

// The untouched mask starts from ones and has both ends of its pairs cleared, while the other
// kinds start from zeros. For size 4, distance 2 and index 1, left is 1,0,0,0, right is 0,0,1,0
// and untouched is 0,1,0,1.
DoubleTensor SortNetworkStage::buildMask(int size, bool left, bool right, bool notTouched) const
{
  DoubleTensor mask;
  mask.init({size, 1}, notTouched ? 1.0 : 0.0);
  for (int m : indices) {
    int first = m - 1;
    int partner = first + dist;
    if (partner >= size)
      continue;
    if (left)
      mask.at(first, 0) = 1;
    if (right)
      mask.at(partner, 0) = 1;
    if (notTouched) {
      mask.at(first, 0) = 0;
      mask.at(partner, 0) = 0;
    }
  }
  return mask;
}

void SortNetworkStage::computeMasks(int size)
{
  for (int m : indices)
    if (m - 1 + dist >= size)
      throw invalid_argument("Sorting network stage touches position " + to_string(m + dist) + " beyond " +
                             to_string(size) + " entries");
  // New tensors replace the pointers instead of being written in place, so copies of this stage
  // that share the old masks keep them.
  leftEntriesMask = make_shared<DoubleTensor>(buildMask(size, true, false, false));
  rightEntriesMask = make_shared<DoubleTensor>(buildMask(size, false, true, false));
  notTouchedMask = make_shared<DoubleTensor>(buildMask(size, false, false, true));
}

DoubleTensor SortNetworkStage::getLeftEntriesMask(optional<int> size) const
{
  always_assert(leftEntriesMask != nullptr);
  // Another size gets a mask built for this call, leaving the stored one alone. Pairs that do not
  // fit are dropped here, whereas computeMasks throws for them.
  if (size && *size != leftEntriesMask->size())
    return buildMask(*size, true, false, false);
  return *leftEntriesMask;
}

DoubleTensor SortNetworkStage::getRightEntriesMask(optional<int> size) const
{
  always_assert(rightEntriesMask != nullptr);
  if (size && *size != rightEntriesMask->size())
    return buildMask(*size, false, true, false);
  return *rightEntriesMask;
}

DoubleTensor SortNetworkStage::getNotTouchedMask(optional<int> size) const
{
  always_assert(notTouchedMask != nullptr);
  if (size && *size != notTouchedMask->size())
    return buildMask(*size, false, false, true);
  return *notTouchedMask;
}

// For logN = 2 this yields three stages: distance 1 at {1,3}, distance 2 at {1,2}, then distance 1
// at {2}.
SortNetwork SortNetwork::createBatcherSort(int logN)
{
  if (logN <= 0)
    throw invalid_argument("createBatcherSort requires logN to be positive. The given logN is " + to_string(logN) +
                           ". ");
  SortNetwork net;
  int n = 1 << logN;
  for (int p = 1; p < n; p *= 2)
    for (int k = p; k >= 1; k /= 2) {
      SortNetworkStage stage(k, {});
      // A pair is kept when both ends lie in the same block of 2p positions. With n = 8, p = 2, k
      // = 1, the 0-based pairs (1,2) and (5,6) stay, while (3,4) crosses blocks and is skipped.
      for (int j = k % p; j < n - k; j += 2 * k)
        for (int i = 0; i <= min(k - 1, n - j - k - 1); ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
            stage.addIndex(i + j + 1);
            net.numEntries = max(net.numEntries, i + j + k + 1);
          }
      if (!stage.getIndices().empty())
        net.stages.push_back(stage);
    }
  for (SortNetworkStage& s : net.stages)
    s.computeMasks(net.numEntries);
  return net;
}

void SortNetwork::loadFromTxt(const string& path)
{
  // Reading to the end sets failbit: only a bad stream is an error here.
  ifstream in = FileUtils::openIfstream(path, 0, ios::badbit);
  loadFromTxt(in);
}

void SortNetwork::loadFromTxt(istream& in)
{
  SortNetworkStage stage;
  while (SortNetworkStage::loadFromTxt(stage, in)) {
    stages.push_back(stage);
    numEntries = max(numEntries, stage.computeLargestEntry());
  }
  // Masks wait until the input is exhausted, because a later line can raise numEntries and the
  // stages must agree on one size.
  for (SortNetworkStage& s : stages)
    s.computeMasks(numEntries);
}

} // namespace ulvarix
