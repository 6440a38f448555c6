#ifndef SRC_MATH_CTILEROTATIONCACHE_H_
#define SRC_MATH_CTILEROTATIONCACHE_H_

#include <map>

#include "hebase/CTile.h"

namespace ulvarix {

/// Rotations of one tile built from power-of-two steps, keeping every intermediate result.
class CTileRotationCache
{
  std::map<int, CTile> rotated;

public:
  explicit CTileRotationCache(const CTile& tile);

  /// Sets out to the base tile rotated by offset (any integer, taken modulo the slot count).
  void rotate(CTile& out, int offset);
};

} // namespace ulvarix

#endif /* SRC_MATH_CTILEROTATIONCACHE_H_ */
