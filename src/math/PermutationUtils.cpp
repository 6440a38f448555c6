/*
 * Builds, inverts and composes slot permutations stored as pair lists, and flattens coordinates.
 * Composition looks up each source of the second permutation among the destinations of the first,
 * using a table instead of a search.
 */
#include "math/PermutationUtils.h"

#include <algorithm>

#include "hebase/utils/Assert.h"
#include "math/TensorIterator.h"

using namespace std;

namespace ulvarix {

ostream& operator<<(ostream& out, const FlatIndexDetails& d)
{
  return out << "Tile index: " << d.tileIndex << ", index in tile: " << d.indexInTile;
}

map<vector<int>, vector<int>> PermutationUtils::getIdentityPermutation(const vector<int>& sizes)
{
  map<vector<int>, vector<int>> res;
  TensorIterator it(sizes, true);
  do
    res[it.getIndices()] = it.getIndices();
  while (it.next());
  return res;
}

FlatPermutation PermutationUtils::getReversedPermutation(const FlatPermutation& perm)
{
  FlatPermutation res;
  res.reserve(perm.size());
  for (const auto& p : perm)
    res.emplace_back(p.second, p.first);
  return res;
}

FlatPermutation PermutationUtils::composePermutations(const FlatPermutation& first, const FlatPermutation& second)
{
  // An empty first permutation is treated as the identity.
  if (first.empty())
    return second;
  int numTiles = 0;
  int numSlots = 0;
  auto grow = [&](const FlatIndexDetails& d) {
    numTiles = max(numTiles, d.tileIndex + 1);
    numSlots = max(numSlots, d.indexInTile + 1);
  };
  for (const auto& p : first)
    grow(p.first);
  for (const auto& p : second)
    grow(p.second);
  // A dense grid indexed by tile and slot, large enough for the destinations of first and the
  // sources of second. If first repeats a destination, the last pair wins.
  vector<vector<FlatIndexDetails>> cell(numTiles, vector<FlatIndexDetails>(numSlots));
  vector<vector<bool>> isSet(numTiles, vector<bool>(numSlots, false));
  for (const auto& p : first) {
    cell.at(p.first.tileIndex).at(p.first.indexInTile) = p.second;
    isSet[p.first.tileIndex][p.first.indexInTile] = true;
  }
  FlatPermutation res;
  for (const auto& p : second) {
    const FlatIndexDetails& s = p.second;
    // Pairs whose source first does not write are dropped. With first (0,1) from (2,3) and second
    // (5,0) from (0,1), the result is (5,0) from (2,3).
    if (s.tileIndex >= 0 && s.indexInTile >= 0 && isSet.at(s.tileIndex).at(s.indexInTile))
      res.emplace_back(p.first, cell[s.tileIndex][s.indexInTile]);
  }
  return res;
}

// In column-major order the first dimension varies fastest. Sizes {2, 3} and coordinates {1, 0}
// give 1 in column-major and 3 in row-major order. No dimensions give 0.
int PermutationUtils::cordsToFlat(const vector<int>& dimSizes, const vector<int>& cords, bool colMajor)
{
  int n = static_cast<int>(dimSizes.size());
  if (n == 0)
    return 0;
  int res = 0;
  int stride = 1;
  for (int k = 0; k < n; ++k) {
    int dim = colMajor ? k : n - 1 - k;
    always_assert(cords.at(dim) < dimSizes.at(dim));
    res += cords.at(dim) * stride;
    stride *= dimSizes.at(dim);
  }
  return res;
}

} // namespace ulvarix
