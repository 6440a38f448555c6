#ifndef ULVARIX_MATH_BOOTSTRAP_SEAL_CHEBYSHEV_H
#define ULVARIX_MATH_BOOTSTRAP_SEAL_CHEBYSHEV_H

#include <vector>

namespace ulvarix {

// Chebyshev-basis coefficients of sin(pi x) and cos(pi x) on [-1, 1]; row n holds n coefficients
// (4 <= n <= 50), rows 0-3 and 51 hold a single zero. Filled when the library loads.
extern const std::vector<std::vector<long double>> manyCsins;
extern const std::vector<std::vector<long double>> manyCcoss;

// Hands out rows minIndex..maxIndex of the two tables (absolute row numbers).
class Chebyshev
{
public:
  int minIndex;
  int maxIndex;

  Chebyshev(int minIndex, int maxIndex) : minIndex(minIndex), maxIndex(maxIndex) {}

  std::vector<long double> getCsin(int i) const;
  std::vector<long double> getCcos(int i) const;
  // The n coefficients of sin(a pi x) (sine set) or cos(a pi x) on [-1, 1], a = angleFactor, interpolated at
  // n Chebyshev-Gauss-Lobatto points; the rows above are those of a = 1.
  static std::vector<long double> interpolate(int n, bool sine, long double angleFactor);

private:
  void checkIndex(int i) const;
};

} // namespace ulvarix

#endif
