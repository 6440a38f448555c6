/*
 * Keeps a polynomial's coefficients, scaled so that the last one is 1, together with its roots,
 * and compares other polynomials with it.
 */
#include "math/PolyRootsSaver.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace ulvarix {

PolyRootsSaver::PolyRootsSaver(const std::vector<double>& coefs, const std::vector<std::complex<double>>& roots)
    : coefs(coefs), roots(roots)
{
  if (!this->coefs.empty()) {
    double lead = this->coefs.back();
    for (double& c : this->coefs)
      c /= lead;
  }
  // The degree must equal the number of roots, so an empty coefficient list is rejected even
  // without roots.
  if (roots.size() + 1 != this->coefs.size())
    throw std::invalid_argument(
        "Can not create PolyRootsSaver: The number of coefficients should be greater by one than the number of "
        "roots. " +
        std::to_string(this->coefs.size()) + " coefficients are given, while " + std::to_string(roots.size()) +
        " roots are given.");
}

// Compares up to a common factor: {2, 4} equals {1, 2}. The negated test makes a NaN, such as from
// 0 / 0, count as unequal.
bool PolyRootsSaver::isEqual(const std::vector<double>& other, double tolerance) const
{
  if (other.size() != coefs.size())
    return false;
  if (other.empty())
    return true;
  double a = other.back();
  for (size_t i = 0; i < coefs.size(); ++i)
    if (!(std::abs(coefs[i] - other[i] / a) <= tolerance))
      return false;
  return true;
}

} // namespace ulvarix
