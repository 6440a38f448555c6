/*
 * Evaluates a polynomial with clear coefficients, lowest degree first, on an encrypted input. sp
 * is the entry point: it sends short polynomials to the linear case, otherwise has sp0 fill the
 * power tables and sp1 recurse over them. sp1 reads babyStepDegree and the three tables, so sp0
 * must have run before it with the same x and a sufficient degree. horner is an independent,
 * slower route that does not touch the tables.
 */
#include "math/PatersonStockmeyerHe.h"

#include <cmath>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/MathUtils.h"

namespace ulvarix {

namespace {

// Coefficients at most this large in absolute value count as zero here.
const double PS_EPS = 1e-10;

// Splitting x^j at this power keeps the product depth logarithmic: x^7 is x^4 * x^3, and x^4 is
// x^2 * x^2.
int largestPowerOf2Below(int j) { return static_cast<int>(MathUtils::roundDownToPowerOf2(j - 1)); }

} // namespace

PatersonStockmeyerHe::PatersonStockmeyerHe(const HeContext& he) : he(he), encoder(he) {}

CTile PatersonStockmeyerHe::encryptConstant(double value, int chainIndex) const
{
  CTile res(he);
  encoder.encodeEncrypt(res, std::vector<double>(he.slotCount(), value), chainIndex);
  return res;
}

bool PatersonStockmeyerHe::isZeroPolynomial(const std::vector<double>& coefs)
{
  for (double c : coefs)
    if (std::abs(c) > PS_EPS)
      return false;
  return true;
}

CTile PatersonStockmeyerHe::sp(const CTile& x, const std::vector<double>& coefs)
{
  if (coefs.size() <= 2)
    return evalLinearPoly(x, coefs);
  int m = sp0(x, static_cast<int>(coefs.size()) - 1);
  return sp1(x, coefs, m);
}

// Expects at most two coefficients. An empty or all-zero list throws, so coefs[0] exists when the
// constant case is reached.
CTile PatersonStockmeyerHe::evalLinearPoly(const CTile& x, const std::vector<double>& coefs) const
{
  if (isZeroPolynomial(coefs))
    throw std::runtime_error("Can't evaluate a zero polynomial (all coefficients are smaller than " +
                             MathUtils::toString(PS_EPS, 10) + ") to a CTile: the result will be a clear-text zero");
  if (coefs.size() == 2 && std::abs(coefs[1]) > PS_EPS) {
    CTile res(x);
    res.multiplyScalar(coefs[1]);
    res.addScalar(coefs[0]);
    return res;
  }
  return encryptConstant(coefs[0], x.getChainIndex());
}

// Chooses k and m and fills the tables. n must be at least 2 so that k is not zero, which sp
// ensures. For n = 15, half is 7, k = round(2.65) = 3 and m = ceil(log2(6)) = 3, and 3 * 7 = 21
// covers the degree.
int PatersonStockmeyerHe::sp0(const CTile& x, int n)
{
  int half = n / 2;
  int k = static_cast<int>(std::round(std::sqrt(static_cast<double>(half))));
  babyStepDegree = k;
  int m = static_cast<int>(std::ceil(std::log2(static_cast<double>(n) / k + 1)));
  double root = std::sqrt(static_cast<double>(half));
  if (k < std::floor(root) || k > std::ceil(root))
    throw std::runtime_error("was expecting that k\approx sqrt(n/2)");
  if (static_cast<long long>(k) * ((1LL << m) - 1) < n)
    throw std::runtime_error("was expecting that k(2^m - 1) >= n");

  // Entry 0 is a placeholder, so that the index equals the exponent.
  babySteps.assign(1, CTile(he));
  babySteps.push_back(x);
  for (int j = 2; j <= k; ++j) {
    int g = largestPowerOf2Below(j);
    CTile p(babySteps[g]);
    p.multiply(babySteps[j - g]);
    babySteps.push_back(std::move(p));
  }

  // giantSteps[i] holds x^(k 2^i) and leadingTermPowers[i] holds x^(k (2^i - 1)), with entry 0 of
  // the latter a placeholder. For k = 3 and m = 3 the leading powers are x^3, x^9 and x^21.
  giantSteps.assign(1, babySteps[k]);
  leadingTermPowers.assign(1, CTile(he));
  CTile t(babySteps[k]);
  CTile s(babySteps[k]);
  for (int i = 0; i < m; ++i) {
    if (i > 0)
      t.multiply(s);
    leadingTermPowers.push_back(t);
    s.square();
    giantSteps.push_back(s);
  }
  return m;
}

// Writes p' as (x^(fk) + c) q + (x^((f-1)k) + s) and subtracts the added lead term at the end.
// Both q and the second part have degree k(2^(m-1) - 1), which is what the tables support at level
// m - 1. For k = 3 and m = 3, p' has degree 21, q has degree 9 and c has at most 3 coefficients.
CTile PatersonStockmeyerHe::sp1(const CTile& x, const std::vector<double>& coefs, int m) const
{
  int n = static_cast<int>(coefs.size()) - 1;
  if (n <= 1)
    return evalLinearPoly(x, coefs);
  int k = babyStepDegree;
  int d = (1 << m) - 1;
  int kd = k * d;

  // p' = p + lead x^(kd). The lead is normally 1; when that would cancel the
  // top coefficient, the divisor below would be zero, so 2 is used instead.
  std::vector<double> p(coefs);
  int lead = 1;
  if (kd > n) {
    p.resize(kd + 1, 0.0);
    p[kd] = 1;
  } else {
    if (std::abs(p[kd] + 1) <= PS_EPS)
      lead = 2;
    p[kd] += lead;
  }

  int f = 1 << (m - 1);
  std::vector<double> r(p.begin(), p.begin() + f * k);
  std::vector<double> q(p.begin() + f * k, p.end());
  // Taking x^((f-1)k) off before the division is balanced by the 1 appended to s, which gives the
  // remainder part a known nonzero top coefficient.
  r[(f - 1) * k] -= 1;

  // Long division r = c q + s, leading coefficient first.
  int qDeg = static_cast<int>(q.size()) - 1;
  std::vector<double> c(k, 0.0);
  for (int i = static_cast<int>(r.size()) - 1; i >= qDeg; --i) {
    double factor = r[i] / q[qDeg];
    c[i - qDeg] = factor;
    for (int j = 0; j <= qDeg; ++j)
      r[i - qDeg + j] -= factor * q[j];
  }
  std::vector<double> s(r.begin(), r.begin() + qDeg);
  s.push_back(1);

  CTile a = sp1(x, q, m - 1);
  CTile b = sp1(x, s, m - 1);

  CTile g(giantSteps[m - 1]);
  g.addScalar(c[0]);
  for (int i = 1; i < k; ++i) {
    // Skipping negligible terms saves a scalar multiplication each.
    if (std::abs(c[i]) >= PS_EPS) {
      CTile term(babySteps[i]);
      term.multiplyScalar(c[i]);
      g.add(term);
    }
  }
  g.multiply(a);
  g.add(b);
  if (lead == 1) {
    g.sub(leadingTermPowers[m]);
  } else {
    CTile top(leadingTermPowers[m]);
    top.multiplyScalar(lead);
    g.sub(top);
  }
  return g;
}

// Makes one ciphertext product per coefficient, one after another, so its depth grows with the
// degree. Unlike sp, it returns an encrypted zero for an empty list.
CTile PatersonStockmeyerHe::horner(const CTile& x, const std::vector<double>& coefs)
{
  CTile res = encryptConstant(0, x.getChainIndex());
  for (int i = static_cast<int>(coefs.size()) - 1; i >= 0; --i) {
    res.multiply(x);
    res.addScalar(coefs[i]);
  }
  return res;
}

void PatersonStockmeyerHe::psAssertEquals(const CTile& a, const CTile& b, const std::string& title) const
{
  encoder.assertEquals(b, title, encoder.decryptDecodeDouble(a));
}

} // namespace ulvarix
