#ifndef ULVARIX_MATH_PATERSONSTOCKMEYERHE_H_
#define ULVARIX_MATH_PATERSONSTOCKMEYERHE_H_

#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"

namespace ulvarix {

/// Evaluates a real polynomial on a ciphertext with O(sqrt(n)) ciphertext
/// products: baby-step powers x^1..x^k and giant-step powers x^(k 2^i) are
/// computed once and the polynomial is split recursively by long division in
/// the clear. One object evaluates one polynomial at a time.
class PatersonStockmeyerHe
{
public:
  explicit PatersonStockmeyerHe(const HeContext& he);

  CTile sp(const CTile& x, const std::vector<double>& coefs);
  int sp0(const CTile& x, int n);
  CTile sp1(const CTile& x, const std::vector<double>& coefs, int m) const;
  CTile evalLinearPoly(const CTile& x, const std::vector<double>& coefs) const;
  static bool isZeroPolynomial(const std::vector<double>& coefs);
  CTile horner(const CTile& x, const std::vector<double>& coefs);
  void psAssertEquals(const CTile& a, const CTile& b, const std::string& title) const;

private:
  CTile encryptConstant(double value, int chainIndex) const;

  const HeContext& he;
  Encoder encoder;
  int babyStepDegree = 0;
  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;
  std::vector<CTile> leadingTermPowers;
};

} // namespace ulvarix

#endif
