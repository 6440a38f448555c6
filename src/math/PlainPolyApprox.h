#ifndef ULVARIX_MATH_PLAINPOLYAPPROX_H_
#define ULVARIX_MATH_PLAINPOLYAPPROX_H_

#include <vector>

namespace ulvarix {

class DoubleTensor;

/// The clear-text counterparts of the polynomial approximations run on
/// ciphertexts, so that a model run in the clear gives the values its
/// encrypted run gives rather than the exact functions.
class PlainPolyApprox
{
public:
  static double goldschmitInverseSqrt(double x, int iterations, double maxVal);
  static void goldschmitInverseSqrt(DoubleTensor& t, int iterations, double maxVal);
  /// The smallest fraction of maxVal from which `iterations` Goldschmidt steps come within relativeError of
  /// 1/sqrt for every input up to maxVal. Below it the steps stop before the iteration has converged.
  static double goldschmitInverseSqrtLowestFraction(int iterations, double relativeError);
  static void polyEvalPlainInPlace(DoubleTensor& t, const std::vector<double>& coefs);
  static void reluBySign15(DoubleTensor& t, double range);
  static void geluBySigmoid(DoubleTensor& t, double range);
};

} // namespace ulvarix

#endif
