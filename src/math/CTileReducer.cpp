#include "math/CTileReducer.h"

#include <utility>

namespace ulvarix {

void SimpleCTileReducer::push(const CTile& tile)
{
  if (count == 0)
    result = tile;
  else
    (result.*op)(tile);
  ++count;
}

void CIBasedReducer::push(const CTile& tile) { store(tile); }

void CIBasedReducer::store(CTile tile)
{
  for (;;) {
    auto it = byChainIndex.find(tile.getChainIndex());
    if (it == byChainIndex.end())
      break;
    CTile other = std::move(it->second);
    byChainIndex.erase(it);
    (other.*op)(tile);
    tile = std::move(other);
  }
  int ci = tile.getChainIndex();
  byChainIndex.emplace(ci, std::move(tile));
}

void CIBasedReducer::flush()
{
  while (byChainIndex.size() > 1) {
    auto first = byChainIndex.begin();
    CTile low = std::move(first->second);
    byChainIndex.erase(first);
    auto second = byChainIndex.begin();
    CTile next = std::move(second->second);
    byChainIndex.erase(second);
    (low.*op)(next);
    store(std::move(low));
  }
  if (!byChainIndex.empty()) {
    result = std::move(byChainIndex.begin()->second);
    byChainIndex.clear();
  }
}

} // namespace ulvarix
