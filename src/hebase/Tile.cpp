#include "hebase/Tile.h"

#include "hebase/utils/MathUtils.h"

namespace ulvarix {

int Tile::mod(int n, int m)
{
  if (-m < n && n < m)
    return n;
  int r = MathUtils::mod(n, m);
  if (n >= m)
    return r;
  return r == 0 ? 0 : r - m;
}

} // namespace ulvarix
