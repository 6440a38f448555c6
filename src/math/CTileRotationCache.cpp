/*
 * Rotates a tile by peeling off the highest power of two and recursing on the rest, down to the
 * unrotated tile stored at key 0.
 */
#include "math/CTileRotationCache.h"

namespace ulvarix {

CTileRotationCache::CTileRotationCache(const CTile& tile) { rotated.emplace(0, tile); }

void CTileRotationCache::rotate(CTile& out, int offset)
{
  int slots = rotated.begin()->second.slotCount();
  int k = offset % slots;
  if (k < 0)
    k += slots;
  auto found = rotated.find(k);
  if (found != rotated.end()) {
    out = found->second;
    return;
  }
  int e = 1;
  while (e * 2 <= k)
    e *= 2;
  // For 13 this builds 1, 5 and 13, storing each.
  rotate(out, k - e);
  out.rotate(e);
  rotated.emplace(k, out);
}

} // namespace ulvarix
