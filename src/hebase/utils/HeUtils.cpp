#include "hebase/utils/HeUtils.h"

namespace ulvarix {

std::vector<int> HeUtils::getPowerOf2Rotations(int n)
{
  std::vector<int> res;
  // 64 bits so that doubling never overflows for any int n.
  for (long long c = 1; c < n; c *= 2) {
    res.push_back(static_cast<int>(c));
    if (2 * c != n)
      res.push_back(static_cast<int>(-c));
  }
  return res;
}

int HeUtils::getCkksPolyModulusLength(int a, int b, int c) { return a * c + 2 * (b + c); }

} // namespace ulvarix
