/*
 * Folds scalar arithmetic into a sparse polynomial, held as a map from power to coefficient over
 * one named source. The factories start a state as x, as a constant or as a power of x, and the
 * static operators return a new state and leave their operands unchanged. Multiplication, addition
 * and subtraction first settle which source the result belongs to, then merge equal powers through
 * addOrAssign. Raising to a power needs a single stored term, and inverting needs a constant.
 */
#include "ai/nn/CoefficientsState.h"

#include <cmath>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"

namespace ulvarix {

namespace {
// Magnitudes at or below this count as zero when dividing or inverting.
const double zeroEps = 1e-10;
} // namespace

CoefficientsState CoefficientsState::getDefault(const std::string& source) { return getPow(source, 1); }

CoefficientsState CoefficientsState::getConstant(const std::string& source, double value)
{
  CoefficientsState res;
  res.source = source;
  res.coeffs[0] = value;
  return res;
}

CoefficientsState CoefficientsState::getPow(const std::string& source, int power)
{
  CoefficientsState res;
  res.source = source;
  res.coeffs[power] = 1.0;
  return res;
}

// Counts stored terms, including those whose coefficient is zero: x - x leaves {1: 0}, which is
// still a monomial of degree 1 and not a constant.
bool CoefficientsState::isMonomial() const { return coeffs.size() == 1; }

bool CoefficientsState::isConstant() const { return isMonomial() && coeffs.begin()->first == 0; }

// The coefficient is compared exactly with 1.0, without the tolerance used for division.
bool CoefficientsState::isDefault() const
{
  return isMonomial() && coeffs.begin()->first == 1 && coeffs.begin()->second == 1.0;
}

double CoefficientsState::readConstant() const
{
  always_assert(isConstant());
  return coeffs.begin()->second;
}

std::vector<double> CoefficientsState::getCoeffs() const
{
  // An empty map has no last element, so rbegin() must not be read.
  if (coeffs.empty())
    return {};
  // Absent powers stay 0: {0: 3, 2: 5} becomes [3, 0, 5].
  std::vector<double> res(static_cast<size_t>(coeffs.rbegin()->first) + 1, 0.0);
  for (const auto& [power, coeff] : coeffs)
    res.at(power) = coeff;
  return res;
}

void CoefficientsState::addOrAssign(int power, double coeff)
{
  auto it = coeffs.find(power);
  if (it == coeffs.end())
    coeffs.emplace(power, coeff);
  else
    it->second += coeff;
}

// A constant adopts the source of the other operand, since it does not depend on x. Two constants
// with different sources keep the first one's.
std::string CoefficientsState::getBinaryOpSource(const CoefficientsState& a, const CoefficientsState& b)
{
  if (a.source == b.source)
    return a.source;
  if (a.isConstant() && !b.isConstant())
    return b.source;
  if (b.isConstant())
    return a.source;
  throw std::runtime_error("Cannot perform binary operation between outputs " + a.source + " and " + b.source);
}

bool CoefficientsState::areDifferentBranches(const CoefficientsState& a, const CoefficientsState& b)
{
  return a.source != b.source && !a.isConstant() && !b.isConstant();
}

// Products landing on the same power are summed: (2 + x)(3 + x) adds 2x and 3x into 5x, giving {0:
// 6, 1: 5, 2: 1}.
CoefficientsState CoefficientsState::multiply(const CoefficientsState& a, const CoefficientsState& b)
{
  CoefficientsState res;
  res.source = getBinaryOpSource(a, b);
  for (const auto& [pa, ca] : a.coeffs)
    for (const auto& [pb, cb] : b.coeffs)
      res.addOrAssign(pa + pb, ca * cb);
  return res;
}

CoefficientsState CoefficientsState::add(const CoefficientsState& a, const CoefficientsState& b)
{
  CoefficientsState res;
  res.source = getBinaryOpSource(a, b);
  res.coeffs = a.coeffs;
  for (const auto& [p, c] : b.coeffs)
    res.addOrAssign(p, c);
  return res;
}

CoefficientsState CoefficientsState::sub(const CoefficientsState& a, const CoefficientsState& b)
{
  CoefficientsState res;
  res.source = getBinaryOpSource(a, b);
  res.coeffs = a.coeffs;
  for (const auto& [p, c] : b.coeffs)
    res.addOrAssign(p, -c);
  return res;
}

CoefficientsState CoefficientsState::divide(const CoefficientsState& cs, double val)
{
  if (MathUtils::isEqual(val, 0, zeroEps))
    always_assert_fail("!MathUtils::isEqual(val, 0)", __FILE__, __LINE__, __func__);
  CoefficientsState res = cs;
  for (auto& entry : res.coeffs)
    entry.second /= val;
  return res;
}

CoefficientsState CoefficientsState::pow(const CoefficientsState& cs, int n)
{
  // Sums are not expanded. The check also stops an empty state before its first term is
  // dereferenced.
  always_assert(cs.isMonomial());
  const auto& [p, c] = *cs.coeffs.begin();
  CoefficientsState res;
  res.source = cs.source;
  if (n == 0)
    res.coeffs[0] = 1.0;
  else
    res.coeffs[p * n] = std::pow(c, n);
  return res;
}

CoefficientsState CoefficientsState::inverse(const CoefficientsState& cs)
{
  // readConstant asserts that the state is a constant, so a term in x never gets inverted.
  double c = cs.readConstant();
  if (MathUtils::isEqual(c, 0, zeroEps))
    throw std::runtime_error("Cannot apply inverse on a scalar with zero value");
  return getConstant(cs.source, 1.0 / c);
}

CoefficientsState CoefficientsState::negate(const CoefficientsState& cs)
{
  CoefficientsState res = cs;
  for (auto& entry : res.coeffs)
    entry.second = -entry.second;
  return res;
}

} // namespace ulvarix
