#ifndef ULVARIX_MATH_BOOTSTRAP_SEAL_PATERSONSTOCKMEYERCHHE_H
#define ULVARIX_MATH_BOOTSTRAP_SEAL_PATERSONSTOCKMEYERCHHE_H

#include <complex>
#include <map>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/PTile.h"

namespace ulvarix {

class HeContext;
class SealBootstrapUtils;

// Evaluates polynomials written in the Chebyshev basis on one ciphertext by Paterson-Stockmeyer: the baby
// and giant steps are computed once per input and shared by every polynomial of the same length.
struct PatersonStockmeyerChHe
{
  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;
  std::vector<CTile> oddGiantSteps;
  const HeContext* context;
  const SealBootstrapUtils* utils;
  int k = 0;
  int m = 0;
  int numCoefficients = 0;
  int chainIndex = 0;
  double scale = 0;
  // Set by precomputeSplit: the degree it prepared for, and i at the chain indexes the evaluation met.
  int splitDegree = -1;
  mutable std::map<int, PTile> imaginaryUnits{};

  void precompute(int n, const CTile& x);
  CTile eval(const std::vector<long double>& c);
  CTile eval(const std::vector<long double>& c, const CTile& x);
  int sp0(int degree, const CTile& x);
  CTile sp1(const std::vector<long double>& c, int power) const;
  void sp1_eval(const std::vector<long double>& l, int power, CTile& u, PTile& w, bool& f) const;
  PTile sp1_deg0(const std::vector<long double>& c, int chainIndex, double scale) const;
  void calculateBs(const CTile& x, int k, const CTile& one);
  void calculateGs(int m, const CTile& unused1, const CTile& unused2, const CTile& one);

  // Sum of (re_n + i im_n) T_n(x), split on the giant steps without the added top terms of eval: the
  // quotients and remainders are evaluated directly, so no step enters and leaves again with its noise.
  // Needs precomputeSplit; the result lands on the chain index eval's would (depthOf).
  void precomputeSplit(int n, const CTile& x);
  CTile evalComplex(const std::vector<long double>& re, const std::vector<long double>& im) const;
  // Chain indexes the split evaluation of that degree consumes: precomputeSplit needs it not to exceed depthOf.
  static int splitDepthOf(int degree);

  // Baby-step count and giant-step count for a degree, as precompute chooses them.
  static std::pair<int, int> stepsFor(int degree);
  // Chain indexes an evaluation of that degree consumes.
  static int depthOf(int degree);

  static std::pair<std::vector<long double>, std::vector<long double>> t_div(const std::vector<long double>& a,
                                                                             std::vector<long double> b);
  static std::vector<long double> add_coef(const std::vector<long double>& c, int index, long double value);

private:
  CTile evalSplit(const std::vector<long double>& re, const std::vector<long double>& im, int power) const;
  // c_0 + sum of c_n T_n for 0 < n < k, the real and imaginary parts side by side.
  CTile linearCombination(const std::vector<long double>& re, const std::vector<long double>& im, int degree) const;
  // real := real * re + imaginary * i im, both copies of the same tile (at least one part not negligible).
  void multiplyByConstant(CTile& real, long double re, CTile& imaginary, long double im) const;
  void addConstant(CTile& c, long double re, long double im) const;
  // i encoded at scale 1 at a chain index: multiplying by it is exact.
  const PTile& imaginaryUnit(int chainIndex) const;

  // y times the integer 2 encoded at scale 1: no level and no scale change.
  void doubleInPlace(CTile& y) const;
  // T_2j from T_j.
  CTile doubledStep(const CTile& t) const;
};

// Kept for compatibility; does nothing.
void IMPORTANT_NOTE_ABOUT_PRECISION1();

} // namespace ulvarix

#endif
