/*
 * Implements numeric helpers that keep no state between calls: modulo and ceiling division that
 * settle what the built-in operators do with signs, power-of-two rounding, comparison within a
 * tolerance, random draws and the completion of partial permutations. Several build on one
 * another: rounding up starts from rounding down, the ordering tests use isEqual, and the draw
 * without an engine seeds one and hands it to the draw that takes it.
 */
#include "hebase/utils/MathUtils.h"

#include "hebase/utils/Assert.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <set>
#include <sstream>
#include <stdexcept>

namespace ulvarix {

int MathUtils::mod(int a, int modulus)
{
  always_assert(modulus != 0);
  int r = a % modulus;
  // The built-in remainder takes the sign of a, so -3 % 5 is -3 and becomes 2 here.
  return r < 0 ? r + modulus : r;
}

double MathUtils::mod(double a, double modulus)
{
  always_assert(modulus != 0.0);
  double r = std::fmod(a, modulus);
  return r < 0 ? r + modulus : r;
}

int MathUtils::integerDivisionCeil(int numerator, int denominator)
{
  always_assert(denominator != 0);
  // Adding as unsigned keeps two large ints from overflowing. For 7 / 2 this is (7 + 2 - 1) / 2 =
  // 4.
  if (numerator >= 0 && denominator > 0)
    return static_cast<int>((static_cast<uint32_t>(numerator) + static_cast<uint32_t>(denominator) - 1) /
                            static_cast<uint32_t>(denominator));
  if (numerator <= 0 && denominator < 0) {
    // In 64 bits: negating INT_MIN would overflow.
    int64_t res = (-static_cast<int64_t>(numerator) - denominator - 1) / (-static_cast<int64_t>(denominator));
    // Reached for INT_MIN / -1, whose quotient 2147483648 is one above INT_MAX.
    if (res > INT_MAX)
      throw std::overflow_error("integerDivisionCeil: result does not fit in an int");
    return static_cast<int>(res);
  }
  // The signs differ here, so truncation toward zero is already the ceiling: -7 / 2 gives -3.
  return numerator / denominator;
}

int MathUtils::getConvolutionOutputSize(int inputSize, int filterSize, int stride, int paddingBefore,
                                        int paddingAfter)
{
  if (paddingBefore < 0 || paddingAfter < 0)
    throw std::invalid_argument("Illegal padding");
  if (stride <= 0)
    throw std::invalid_argument("Illegal stride");
  // The division drops an incomplete last step: input 6, filter 3, stride 2 and no padding give 3
  // / 2 + 1 = 2.
  return (inputSize - filterSize + paddingBefore + paddingAfter) / stride + 1;
}

unsigned long long MathUtils::roundDownToPowerOf2(unsigned long long x)
{
  if (x == 0)
    return 0;
  unsigned long long res = 1;
  // Doubles res once for each bit above the lowest: 20 shifts through 10, 5, 2 and 1, so res ends
  // at 16.
  while (x >>= 1)
    res <<= 1;
  return res;
}

unsigned long long MathUtils::roundUpToPowerOf2(unsigned long long x)
{
  if (x <= 1)
    return x;
  // The next power of two above 2^63 does not fit in 64 bits.
  if (x > (1ULL << 63))
    throw std::invalid_argument("Can't round up, value to large: " + std::to_string(x));
  unsigned long long down = roundDownToPowerOf2(x);
  return down == x ? x : down << 1;
}

bool MathUtils::isPowerOf2(unsigned long long x) { return x != 0 && (x & (x - 1)) == 0; }

bool MathUtils::isInt(double x) { return x > -2147483648.0 && x < 2147483647.0 && x == std::round(x); }

int MathUtils::randInt(int lo, int hi)
{
  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  return randInt(lo, hi, engine);
}

int MathUtils::randInt(int lo, int hi, std::mt19937& engine)
{
  if (lo > hi)
    throw std::invalid_argument("randInt: empty range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
  // A fixed rule instead of std::uniform_int_distribution, whose algorithm differs between standard
  // libraries: draws seeded alike must agree on every platform.
  if (lo == hi)
    return lo;
  // Computed in 64 bits because hi - lo can exceed an int. The full int range has 2^32 values,
  // which wraps to 0 and is handled next by taking a raw draw.
  uint32_t range = static_cast<uint32_t>(static_cast<int64_t>(hi) - lo + 1);
  if (range == 0)
    return static_cast<int>(static_cast<uint32_t>(engine()));
  int bits = 0;
  while (bits < 32 && ((range - 1) >> bits) != 0)
    ++bits;
  uint32_t mask = bits >= 32 ? 0xffffffffu : ((1u << bits) - 1);
  uint32_t u;
  // Draws outside the range are rejected, not folded back, which would favour some values. With
  // range 6 the mask is 7, so 6 and 7 are drawn again.
  do
    u = static_cast<uint32_t>(engine()) & mask;
  while (u >= range);
  return static_cast<int>(static_cast<int64_t>(lo) + u);
}

bool MathUtils::isEqual(double a, double b, double eps)
{
  // Against zero a relative tolerance would scale with the other value itself, so eps is then
  // taken as it is.
  double tolerance = (a != 0 && b != 0) ? eps * std::max(std::abs(a), std::abs(b)) : eps;
  return std::abs(a - b) <= tolerance;
}

bool MathUtils::isLess(double a, double b, double eps) { return a < b && !isEqual(a, b, eps); }

bool MathUtils::isLessOrEqual(double a, double b, double eps) { return a < b || isEqual(a, b, eps); }

double MathUtils::getRelativeError(double a, double b)
{
  // Avoids dividing 0 by 0 below.
  if (a == 0 && b == 0)
    return 0;
  return std::abs(a - b) / std::max(std::abs(a), std::abs(b));
}

std::vector<double> MathUtils::getInverse(const std::vector<double>& v)
{
  std::vector<double> res;
  res.reserve(v.size());
  for (double x : v) {
    if (x == 0)
      throw std::invalid_argument("Cannot inverse vector that contains zero value(s)");
    res.push_back(1 / x);
  }
  return res;
}

std::string MathUtils::toString(double x, int precision)
{
  std::ostringstream out;
  out.precision(precision);
  out << x;
  return out.str();
}

void MathUtils::fillPerm(std::vector<int>& v)
{
  // Two passes, so that a free position gets its own index before the leftovers are dealt out. For
  // {-1, 0, -1} the missing values are 1 and 2: the first pass sets position 2 to 2, the second
  // sets position 0 to 1, giving {1, 0, 2}.
  int n = static_cast<int>(v.size());
  std::set<int> missing;
  for (int i = 0; i < n; ++i)
    missing.insert(i);
  for (int x : v)
    if (x != -1)
      missing.erase(x);
  for (int k = 0; k < n; ++k) {
    if (v[k] == -1 && missing.erase(k) > 0)
      v[k] = k;
  }
  for (int k = 0; k < n; ++k) {
    if (v[k] == -1 && !missing.empty()) {
      v[k] = *missing.begin();
      missing.erase(missing.begin());
    }
  }
}

} // namespace ulvarix
