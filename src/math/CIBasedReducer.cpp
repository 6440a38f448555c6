/*
 * Reduces a stream of tiles in an order driven by chain index. A push files the tile in the map
 * and merges pairs while the newest index holds two; flush folds what remains from the highest
 * index down and only then writes the result.
 */
#include "math/CIBasedReducer.h"

#include <iterator>

#include "hebase/utils/Assert.h"

using namespace std;

namespace ulvarix {

void CIBasedReducer::push(const CTile& tile)
{
  ++count;
  cIToCTile.emplace(tile.getChainIndex(), tile);
  mergeLevels(tile.getChainIndex());
}

void CIBasedReducer::mergeLevels(int chainIndex)
{
  // If the operation costs one index, a fourth push at 5 combines to 4, which meets the waiting 4
  // and gives 3.
  int c = chainIndex;
  while (c != -1)
    c = reduceLevel(c);
}

int CIBasedReducer::reduceLevel(int chainIndex)
{
  auto it = cIToCTile.lower_bound(chainIndex);
  always_assert(it != cIToCTile.end() && it->first == chainIndex);
  auto second = next(it);
  if (second == cIToCTile.end() || second->first != chainIndex)
    return -1;
  runReduce(second->second, it->second);
  // The key is read again because combining may have changed the tile's chain index.
  int combined = second->second.getChainIndex();
  cIToCTile.emplace(combined, second->second);
  cIToCTile.erase(it);
  cIToCTile.erase(second);
  return combined;
}

void CIBasedReducer::flush()
{
  // Nothing pushed: the result keeps what the caller put there.
  if (cIToCTile.empty())
    return;
  while (cIToCTile.size() > 1) {
    auto first = cIToCTile.begin();
    auto second = next(first);
    runReduce(first->second, second->second);
    cIToCTile.emplace(first->second.getChainIndex(), first->second);
    cIToCTile.erase(first);
    cIToCTile.erase(second);
  }
  result = cIToCTile.begin()->second;
}

} // namespace ulvarix
