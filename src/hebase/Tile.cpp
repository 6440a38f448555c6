/*
 * Supplies two argument helpers for tiles, one normalising rotation offsets and one refusing
 * unusable scales.
 */
#include "hebase/Tile.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/MathUtils.h"

namespace ulvarix {

int Tile::mod(int n, int m)
{
  if (-m < n && n < m)
    return n;
  int r = MathUtils::mod(n, m);
  if (n >= m)
    return r;
  // For n = -11 and m = 8, r is 5, and 5 - 8 = -3 restores the sign.
  return r == 0 ? 0 : r - m;
}

void Tile::requireValidScale(double scale, const char* caller)
{
  // isfinite turns away NaN and both infinities, the comparison zero and negatives.
  if (std::isfinite(scale) && scale > 0)
    return;
  std::ostringstream msg;
  msg << caller << " - the scale " << scale << " is not a positive finite number";
  throw std::invalid_argument(msg.str());
}

} // namespace ulvarix
