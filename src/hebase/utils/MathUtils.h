#ifndef SRC_HEBASE_UTILS_MATHUTILS_H
#define SRC_HEBASE_UTILS_MATHUTILS_H

#include <random>
#include <string>
#include <vector>

namespace ulvarix {

// Small numeric helpers shared by the whole library. Stateless.
class MathUtils
{
public:
  // a modulo m, in 0..m-1 for m > 0 (the sign of a does not matter).
  static int mod(int a, int m);
  static double mod(double a, double m);

  // The exact ceiling of a / b, for every combination of signs.
  static int integerDivisionCeil(int a, int b);

  // Output size of a convolution along one dimension.
  static int getConvolutionOutputSize(int inputSize, int filterSize, int stride, int paddingBefore, int paddingAfter);

  // The highest power of two not above x (0 for 0).
  static unsigned long long roundDownToPowerOf2(unsigned long long x);

  // The smallest power of two not below x (0 for 0).
  static unsigned long long roundUpToPowerOf2(unsigned long long x);

  static bool isPowerOf2(unsigned long long x);

  // Whether x is an integer strictly inside the int range.
  static bool isInt(double x);

  // A uniform integer in [lo, hi] from a freshly seeded engine.
  static int randInt(int lo, int hi);

  // A uniform integer in [lo, hi] from the caller's engine (reproducible).
  static int randInt(int lo, int hi, std::mt19937& engine);

  // |a - b| within eps relative to the larger magnitude, or within eps absolutely when
  // either side is zero.
  static bool isEqual(double a, double b, double eps);
  static bool isLess(double a, double b, double eps);
  static bool isLessOrEqual(double a, double b, double eps);

  // |a - b| relative to the larger magnitude; 0 when both are 0.
  static double getRelativeError(double a, double b);

  // Element-wise reciprocals; a zero element throws std::invalid_argument.
  static std::vector<double> getInverse(const std::vector<double>& v);

  // x with the given number of significant digits, in the stream's default format.
  static std::string toString(double x, int precision);

  // Completes a partial permutation of 0..n-1 in place: -1 entries are free. Free positions
  // take their own index when it is missing, the others take the smallest missing values.
  static void fillPerm(std::vector<int>& v);
};

} // namespace ulvarix

#endif
