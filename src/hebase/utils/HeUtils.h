#ifndef SRC_HEBASE_UTILS_HEUTILS_H
#define SRC_HEBASE_UTILS_HEUTILS_H

#include <vector>

namespace ulvarix {

// Helpers about CKKS parameters.
class HeUtils
{
public:
  // The power-of-two rotation offsets a slot count needs: 1, -1, 2, -2, ... below n, without
  // -n/2 (the same rotation as n/2).
  static std::vector<int> getPowerOf2Rotations(int n);

  // Bit length of a coefficient modulus chain: a * c + 2 * (b + c).
  static int getCkksPolyModulusLength(int a, int b, int c);
};

} // namespace ulvarix

#endif
