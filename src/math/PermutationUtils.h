#ifndef SRC_MATH_PERMUTATIONUTILS_H_
#define SRC_MATH_PERMUTATIONUTILS_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

namespace ulvarix {

/// The address of one slot of a tile tensor: tile (storage order) then slot in the tile.
struct FlatIndexDetails
{
  int32_t tileIndex = 0;
  int32_t indexInTile = 0;

  FlatIndexDetails() = default;
  FlatIndexDetails(int tileIndex, int indexInTile) : tileIndex(tileIndex), indexInTile(indexInTile) {}

  bool operator<(const FlatIndexDetails& o) const
  {
    return tileIndex != o.tileIndex ? tileIndex < o.tileIndex : indexInTile < o.indexInTile;
  }
  bool operator==(const FlatIndexDetails& o) const
  {
    return tileIndex == o.tileIndex && indexInTile == o.indexInTile;
  }
  bool operator!=(const FlatIndexDetails& o) const { return !(*this == o); }
};

std::ostream& operator<<(std::ostream& out, const FlatIndexDetails& d);

/// Key of one rotation group: a source tile and a left rotation of it.
struct RotationDetails
{
  int32_t tileIndex = 0;
  int32_t rotation = 0;

  RotationDetails(int tileIndex, int rotation) : tileIndex(tileIndex), rotation(rotation) {}

  bool operator<(const RotationDetails& o) const
  {
    return tileIndex != o.tileIndex ? tileIndex < o.tileIndex : rotation < o.rotation;
  }
};

using FlatPermutation = std::vector<std::pair<FlatIndexDetails, FlatIndexDetails>>;

/// Helpers over permutations; pairs are (destination, source).
class PermutationUtils
{
public:
  static std::map<std::vector<int>, std::vector<int>> getIdentityPermutation(const std::vector<int>& sizes);
  static FlatPermutation getReversedPermutation(const FlatPermutation& perm);
  /// first applied first, then second: maps the destinations of second to the sources of first.
  static FlatPermutation composePermutations(const FlatPermutation& first, const FlatPermutation& second);
  static int cordsToFlat(const std::vector<int>& dimSizes, const std::vector<int>& cords, bool colMajor);
};

} // namespace ulvarix

#endif /* SRC_MATH_PERMUTATIONUTILS_H_ */
