/*
 * Evaluates polynomials and integer powers of encrypted values, with a[k] as the coefficient of
 * x^k. The strategies differ in how they reach x^k: a depth-first walk over doubled exponents,
 * memoized halving, products that absorb the coefficient first, or Horner's rule. The first two
 * skip negligible coefficients and throw if no term remains, assigning the result to x only at the
 * end.
 */
#include <cmath>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// Puts the value in each slot, so that slot-wise products and sums treat it as a scalar.
CTile encryptConstant(const HeContext& he, double value)
{
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, vector<double>(he.slotCount(), value), -1);
  return c;
}

// At the default scale such a coefficient amounts to at most one unit; the bound itself counts as
// negligible.
bool negligible(const HeContext& he, double a) { return fabs(a) <= 1.0 / he.getDefaultScale(); }

} // namespace

CTile SealBootstrapUtils::polyEval(const vector<double>& a, const CTile& x) const
{
  CTile r = x;
  polyEvalInPlace(a, r);
  return r;
}

void SealBootstrapUtils::polyEvalInPlace(const vector<double>& a, CTile& x) const
{
  // While this is true, result is just a placeholder copy of x, which the first term kept replaces
  // instead of adding to it.
  bool first = true;
  CTile base = x;
  CTile power = x;
  CTile result = x;
  polyEvalDFS(result, a, base, 0, power, first);
  if (first)
    throw runtime_error("Can't evaluate zero polynomial to Ctxt");
  x = std::move(result);
}

// For k >= 1, power holds x^k on entry, and the children are 2k (square) and 2k+1 (square times
// base), so each index is reached once. With six coefficients the order is 0, 1, 2, 4, 5, 3.
void SealBootstrapUtils::polyEvalDFS(CTile& result, const vector<double>& a, CTile& base, int k, CTile& power,
                                     bool& first) const
{
  int n = static_cast<int>(a.size());
  if (k >= n)
    return;
  if (!negligible(context, a[k])) {
    if (first) {
      result = encryptConstant(context, a[k]);
      if (k > 0)
        result.multiply(power);
      first = false;
    } else {
      CTile t = power;
      Encoder enc(context);
      PTile p(context);
      enc.encode(p, vector<double>(slots, a[k]), t.getChainIndex());
      t.multiplyPlain(p);
      result.add(t);
    }
  }
  // Index 0 is its own double, so it steps to 1 explicitly; power already holds x for that call.
  if (k == 0) {
    polyEvalDFS(result, a, base, 1, power, first);
    return;
  }
  if (2 * k < n) {
    power.multiply(power);
    CTile baseCopy = base;
    // The callee squares its power in place, but x^(2k) is still needed here to form x^(2k+1).
    CTile powerCopy = power;
    polyEvalDFS(result, a, baseCopy, 2 * k, powerCopy, first);
    if (2 * k + 1 < n) {
      power.multiply(base);
      polyEvalDFS(result, a, base, 2 * k + 1, power, first);
    }
  }
}

void SealBootstrapUtils::polyEvalInPlace2(const vector<double>& a, CTile& x) const
{
  CTile result(context);
  vector<shared_ptr<CTile>> memo(a.size());
  bool first = true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (negligible(context, a[i]))
      continue;
    if (first && i == 0) {
      result = encryptConstant(context, a[0]);
    } else {
      CTile t(context);
      recursiveExp(t, x, static_cast<int>(i), memo);
      t.multiplyScalar(a[i]);
      if (first)
        result = std::move(t);
      else
        result.add(t);
    }
    first = false;
  }
  if (first)
    throw runtime_error("Can't evaluate zero polynomial to Ctxt");
  x = std::move(result);
}

// Builds x^k from the halves floor(k/2) and ceil(k/2), which keeps the product tree shallow. For k
// = 5 it multiplies x^2 by x^3, and x^3 takes x^2 from the memo. The memo needs at least k+1
// entries.
void SealBootstrapUtils::recursiveExp(CTile& out, CTile& x, int k, vector<shared_ptr<CTile>>& memo) const
{
  if (memo.at(k)) {
    out = *memo[k];
    return;
  }
  // Must end the recursion here, since the upper half of 1 is 1 again.
  if (k == 1) {
    out = x;
    memo[1] = make_shared<CTile>(x);
    return;
  }
  if (k == 0) {
    out = encryptConstant(context, 1);
    memo[0] = make_shared<CTile>(out);
    return;
  }
  recursiveExp(out, x, k / 2, memo);
  CTile t(context);
  recursiveExp(t, x, (k + 1) / 2, memo);
  out.multiply(t);
  memo[k] = make_shared<CTile>(out);
}

CTile SealBootstrapUtils::polyEvalCoefFirst(const vector<double>& a, const CTile& x) const
{
  int n = static_cast<int>(a.size());
  if (n < 2)
    throw invalid_argument("polyEvalCoefFirst needs at least two coefficients");
  Encoder enc(context);
  vector<PTile> p(n, PTile(context));
  for (int i = 0; i < n; ++i)
    enc.encode(p[i], vector<double>(slots, a[i]), -1);
  vector<CTile> powers(n, CTile(context));
  powers[1] = x;
  CTile result(context);
  enc.encrypt(result, p[0]);
  if (!negligible(context, a[1])) {
    CTile t = x;
    t.multiplyPlain(p[1]);
    result.add(t);
  }
  for (int i = 2; i < n; ++i) {
    if (i % 2 == 0) {
      int h = i / 2;
      // Computed even when a[i] is negligible, because higher powers build on it.
      powers[i] = powers[h];
      powers[i].multiply(powers[h]);
      if (!negligible(context, a[i])) {
        CTile t = powers[h];
        t.multiplyPlain(p[i]);
        t.multiply(powers[h]);
        result.add(t);
      }
    } else {
      int h = (i - 1) / 2;
      powers[i] = powers[h];
      powers[i].multiply(powers[h]);
      powers[i].multiply(x);
      if (!negligible(context, a[i])) {
        // The coefficient goes into the lone x before the ciphertext products: for i = 7, h is 3
        // and the term is ((a[7]*x)*x^3)*x^3.
        CTile t = x;
        t.multiplyPlain(p[i]);
        t.multiply(powers[h]);
        t.multiply(powers[h]);
        result.add(t);
      }
    }
  }
  return result;
}

// Each step multiplies the running result by x, so the chain of dependent products grows linearly
// with the degree; {1, 2, 3} gives (3x + 2)x + 1.
CTile SealBootstrapUtils::polyEvalHorner(vector<double>& a, const CTile& x) const
{
  int n = static_cast<int>(a.size());
  if (n < 1)
    throw invalid_argument("polyEvalHorner needs at least one coefficient");
  CTile result = encryptConstant(context, a[n - 1]);
  for (int i = n - 2; i >= 0; --i) {
    CTile c = encryptConstant(context, a[i]);
    result.multiply(x);
    result.add(c);
  }
  return result;
}

double SealBootstrapUtils::polyEvalPlainHorner(vector<double> a, double x)
{
  if (a.empty())
    throw invalid_argument("polyEvalPlainHorner needs at least one coefficient");
  double r = a.back();
  for (int i = static_cast<int>(a.size()) - 2; i >= 0; --i)
    r = fma(r, x, a[i]);
  return r;
}

CTile SealBootstrapUtils::pow(const CTile& x, int d) const
{
  CTile r = x;
  powInPlace(r, d);
  return r;
}

void SealBootstrapUtils::powInPlace(CTile& x, int d) const
{
  if (d < 0)
    throw runtime_error("d must be >= 0");
  if (d == 0) {
    x = encryptConstant(context, 1);
    return;
  }
  if (d == 1)
    return;
  CTile acc(context);
  bool accSet = false;
  // acc sits idle while x is squared, so their chain indices can drift apart and must match before
  // a product.
  auto align = [&]() {
    if (acc.getChainIndex() != x.getChainIndex())
      acc.setChainIndex(x.getChainIndex());
  };
  // Each pass keeps acc * x^d equal to the requested power and stops once the remaining exponent
  // is 1. For d = 13: acc = x, then x^2, x^4, acc = x^5, x^8, and the final product gives x^13.
  while (true) {
    if (d % 2 == 0) {
      x.multiply(x);
      if (d <= 3)
        break;
      d /= 2;
    } else {
      if (!accSet) {
        acc = x;
        accSet = true;
      } else {
        align();
        acc.multiply(x);
      }
      x.multiply(x);
      if (d - 1 <= 3)
        break;
      d = (d - 1) / 2;
    }
  }
  // For a power of two no odd step occurs, so acc is unset and x is already the answer.
  if (accSet) {
    align();
    x.multiply(acc);
  }
}

} // namespace ulvarix
