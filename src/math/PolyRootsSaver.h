#ifndef ULVARIX_MATH_POLYROOTSSAVER_H_
#define ULVARIX_MATH_POLYROOTSSAVER_H_

#include <complex>
#include <vector>

namespace ulvarix {

/// A polynomial kept together with its roots, so that it can be evaluated
/// from them. The coefficients are normalised to a leading coefficient of 1.
class PolyRootsSaver
{
public:
  PolyRootsSaver() = default;
  PolyRootsSaver(const std::vector<double>& coefs, const std::vector<std::complex<double>>& roots);

  /// Whether coefs, divided by its own last coefficient, matches the stored
  /// coefficients within tolerance each.
  bool isEqual(const std::vector<double>& coefs, double tolerance) const;

  const std::vector<double>& getCoefs() const { return coefs; }
  const std::vector<std::complex<double>>& getRoots() const { return roots; }

private:
  std::vector<double> coefs;
  std::vector<std::complex<double>> roots;
};

} // namespace ulvarix

#endif
