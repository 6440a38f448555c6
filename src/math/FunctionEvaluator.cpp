/*
 * Evaluates polynomials on encrypted tiles, with clear or encrypted coefficients, where a
 * coefficient's index is its exponent. The main in-place path works on a copy of the tile, checks
 * the coefficients, bootstraps if too few levels are left, and then hands over to the chosen
 * strategy. The depth functions predict what a strategy consumes, so a change to how a strategy
 * multiplies must be matched there. Powers of x are shared between the terms of one evaluation.
 * Helpers at the end cover cubics, composed polynomials, coefficient scaling and products of many
 * tensors.
 */
#include "math/FunctionEvaluator.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "math/CTileTensor.h"
#include "math/PatersonStockmeyerHe.h"

namespace ulvarix {

// Cutoff of the cubic helper: a leading coefficient this small is refused, and smaller added
// constants are skipped.
const double FunctionEvaluator::epsilonMin = 1e-30;
const double FunctionEvaluator::epsilonMax = 1e-8;
// Coefficients of at most this magnitude count as zero, both when the degree is found and when
// terms are summed.
const double FunctionEvaluator::POLY_EVAL_EPS = 1e-8;
const int FunctionEvaluator::MAX_NUM_COEFS = 1000;

namespace {

// ceil(log2(n)), 0 for n <= 1.
int ceilLog2(long long n)
{
  int res = 0;
  // For n = 5 the powers 1, 2 and 4 are too small and 8 is not, so the result is 3.
  while ((1LL << res) < n)
    ++res;
  return res;
}

bool isSignificant(double c) { return std::abs(c) > FunctionEvaluator::POLY_EVAL_EPS; }

// Levels a tile has left before it must be bootstrapped.
int levelsLeft(const CTile& src) { return src.getChainIndex() - src.getHeContext().getMinChainIndexForBootstrapping(); }

} // namespace

FunctionEvaluator::FunctionEvaluator(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity), lazyRelinRescale(true)
{}

// Gives op a copy and moves it back only if op returns, so an exception leaves src as it was. The
// price is one tile copy per call, nested calls included.
void FunctionEvaluator::commitOnSuccess(CTile& src, const std::function<void(CTile&)>& op)
{
  CTile work(src);
  op(work);
  src = std::move(work);
}

// Fills every slot with value at the given chain index, which lets a constant polynomial keep the
// level of its source.
void FunctionEvaluator::encryptConstant(CTile& dst, double value, int chainIndex) const
{
  Encoder enc(he);
  enc.encodeEncrypt(dst, std::vector<double>(he.slotCount(), value), chainIndex);
}

// ---- depth ----

int FunctionEvaluator::polyEvalGetMaxExponent(const std::vector<double>& coefs)
{
  // Scanning from the top drops a negligible leading term: {1, 2, 1e-9} has degree 1.
  for (int i = static_cast<int>(coefs.size()) - 1; i >= 0; --i)
    if (isSignificant(coefs[i]))
      return i;
  throw std::runtime_error("Can't evaluate a zero polynomial (all coefficients are smaller than " +
                           MathUtils::toString(POLY_EVAL_EPS, 10) +
                           ") to a CTile: the result will be a clear-text zero");
}

int FunctionEvaluator::getPolyEvalMulDepth(const std::vector<double>& coefs, EvalType type)
{
  if (type == EFFICIENT_POWERS || type == MIN_DEPTH) {
    int a = polyEvalGetMaxExponent(coefs);
    if (a == 0)
      return 0;
    int d = ceilLog2(a);
    if (type == MIN_DEPTH) {
      // When the degree is a power of two, both factors of x^a already use all the levels below
      // the last product, so a non-integer leading coefficient costs one more: degree 4 with 0.5
      // needs 3 levels. Degree 3 with 0.5 needs only 2, because the coefficient fits into the
      // shallower factor.
      if (MathUtils::isPowerOf2(a))
        return MathUtils::isInt(coefs[a]) ? d : d + 1;
      return d;
    }
    // Only powers above the largest power of two below a reach the full depth, and here
    // coefficients are applied after the powers are built. One non-integer among them therefore
    // adds a level: for a = 6, coefficients 5 and 6 are checked.
    int i = static_cast<int>(MathUtils::roundDownToPowerOf2(a - 1)) + 1;
    while (i <= a && MathUtils::isInt(coefs[i]))
      ++i;
    return i <= a ? d + 1 : d;
  }
  if (type != NUMERICAL_STABILITY)
    always_assert(type == PATERSONSTOCKMAYER);

  // Measured by a dry run on a context that carries chain indexes but no data.
  EmptyContext dry;
  dry.init(HeConfigRequirement::insecure(1, 100, -1, -1));
  Encoder enc(dry);
  CTile x(dry);
  enc.encodeEncrypt(x, std::vector<double>(), -1);
  CTile y(x);
  if (type == NUMERICAL_STABILITY) {
    FunctionEvaluator fe(dry, VERBOSITY_NONE);
    fe.numericalStabilityPolyEvalInPlace(y, coefs);
  } else {
    PatersonStockmeyerHe ps(dry);
    y = ps.sp(x, coefs);
  }
  // x was left untouched as the reference, so the drop in chain index is the number of levels
  // used.
  return x.getChainIndex() - y.getChainIndex();
}

// Works from the degree alone, without looking at coefficient values: degree 4 gives 2, or 3 when
// normalized.
int FunctionEvaluator::getPolyEvalMulDepth(int degree, bool normalized)
{
  return ceilLog2(degree + (normalized ? 1 : 0));
}

// ---- the bootstrap-first rule ----

bool FunctionEvaluator::needsBootstrapFirst(const CTile& src, const std::vector<double>& coefs, EvalType type) const
{
  if (!he.getAutomaticBootstrapping())
    return false;
  int left = levelsLeft(src);
  // Settles the answer without computing the depth, which may take a dry run. With 10 levels left
  // and 4 coefficients, for example, it returns here.
  if (left < 0 || left > static_cast<int>(coefs.size()))
    return false;
  return left < getPolyEvalMulDepth(coefs, type);
}

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src, const std::vector<double>& coefs, EvalType type) const
{
  return needsBootstrapFirst(src, coefs, type);
}

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src, int degree, bool normalized) const
{
  // Unlike the overload above, a tile already below the bootstrapping minimum counts as needing a
  // bootstrap, as its negative level count is less than any depth.
  return he.getAutomaticBootstrapping() && levelsLeft(src) < getPolyEvalMulDepth(degree, normalized);
}

// ---- dispatch ----

void FunctionEvaluator::requireCoefficients(size_t count)
{
  if (count == 0)
    throw std::invalid_argument("A polynomial needs at least one coefficient, and the list of coefficients is empty");
}

void FunctionEvaluator::requireCoefficients(const std::vector<double>& coefs)
{
  requireCoefficients(coefs.size());
  // A NaN must be caught here: it compares false with the significance threshold, so its term
  // would silently be dropped as zero.
  for (size_t i = 0; i < coefs.size(); ++i)
    if (!std::isfinite(coefs[i]))
      throw std::invalid_argument("A polynomial's coefficients must be finite numbers, and coefficient " +
                                  std::to_string(i) + " is " + std::to_string(coefs[i]));
}

void FunctionEvaluator::polyEvalInPlace(CTile& target, const std::vector<double>& coefs, EvalType type) const
{
  commitOnSuccess(target, [&](CTile& src) {
    requireCoefficients(coefs);
    // Comes after the check, so a refused list costs no bootstrap, and before the strategies,
    // which take the tile at its current level.
    if (needsBootstrapFirst(src, coefs, type))
      src.bootstrap();
    // The returns below leave only the lambda, so commitOnSuccess still moves the result into
    // target.
    switch (type) {
    case PATERSONSTOCKMAYER: {
      PatersonStockmeyerHe ps(he);
      src = ps.sp(src, coefs);
      return;
    }
    case EFFICIENT_POWERS:
      efficientPowersPolyEvalInPlace(src, coefs);
      return;
    case MIN_DEPTH:
      minDepthPolyEvalInPlace(src, coefs);
      return;
    case NUMERICAL_STABILITY:
      numericalStabilityPolyEvalInPlace(src, coefs);
      return;
    }
    throw std::runtime_error("Evaluation type not supported");
  });
}

void FunctionEvaluator::polyEval(CTile& dst, const CTile& src, const std::vector<double>& coefs, EvalType type) const
{
  // Checked before dst is written, so a refused list leaves dst unchanged.
  requireCoefficients(coefs);
  if (type != PATERSONSTOCKMAYER) {
    dst = src;
    polyEvalInPlace(dst, coefs, type);
    return;
  }
  PatersonStockmeyerHe ps(he);
  if (needsBootstrapFirst(src, coefs, type)) {
    // src is const and bootstrapping changes a tile in place, so this branch needs a copy; the
    // other reads src directly.
    CTile copy(src);
    copy.bootstrap();
    dst = ps.sp(copy, coefs);
  } else {
    dst = ps.sp(src, coefs);
  }
}

// Goes straight to the evaluation, without the coefficient check and the bootstrap that polyEval
// makes.
CTile FunctionEvaluator::patersonStockmeyerPolyEval(const CTile& src, const std::vector<double>& coefs) const
{
  PatersonStockmeyerHe ps(he);
  return ps.sp(src, coefs);
}

// ---- EFFICIENT_POWERS ----

void FunctionEvaluator::polyEvalPowerDeps(int e, std::vector<int>& deps)
{
  // Marks the powers needed to build x^e by splitting off the largest power of two below e and
  // going on with the rest. For e = 7 it marks 4, 2 and 1, then the remainder 3, and so ends with
  // 1, 2, 3, 4 and 7.
  deps[e] = 1;
  while (e > 1) {
    int b = static_cast<int>(MathUtils::roundUpToPowerOf2(e));
    if (deps[b / 2] == 0)
      polyEvalPowerDeps(b / 2, deps);
    e -= b / 2;
    // A remainder already marked has had its own parts marked too, so the walk can stop.
    if (deps[e] == 1)
      return;
    deps[e] = 1;
  }
}

void FunctionEvaluator::efficientPowersPolyEvalInPlace(CTile& target, const std::vector<double>& coefs) const
{
  commitOnSuccess(target, [&](CTile& src) {
    int a = polyEvalGetMaxExponent(coefs);
    if (a == 0) {
      encryptConstant(src, coefs[0], src.getChainIndex());
      return;
    }
    std::vector<int> deps(a + 1, 0);
    for (int i = 1; i <= a; ++i)
      if (isSignificant(coefs[i]) && deps[i] == 0)
        polyEvalPowerDeps(i, deps);

    std::vector<std::shared_ptr<CTile>> powers(a + 1);
    powers[1] = std::make_shared<CTile>(src);
    // c is the largest power of two below i. The marking ensures that both c and i - c are built
    // before i: x^7 is x^4 times x^3.
    int c = 1;
    for (int i = 2; i <= a; ++i) {
      if (!deps[i])
        continue;
      auto p = std::make_shared<CTile>(*powers[c]);
      p->multiply(*powers[i - c]);
      powers[i] = p;
      if (MathUtils::isPowerOf2(i))
        c = i;
    }

    CTile result(*powers[a]);
    if (coefs[a] != 1)
      result.multiplyScalar(coefs[a]);
    if (isSignificant(coefs[0]))
      result.addScalar(coefs[0]);
    for (int i = 1; i < a; ++i) {
      if (!isSignificant(coefs[i]))
        continue;
      // Powers are scaled in place only now that all products are built; scaling earlier would
      // carry the coefficient into higher powers.
      if (coefs[i] != 1)
        powers[i]->multiplyScalar(coefs[i]);
      result.add(*powers[i]);
    }
    src = result;
  });
}

// ---- MIN_DEPTH ----

void FunctionEvaluator::minDepthPolyEvalInPlace(CTile& target, const std::vector<double>& coefs) const
{
  commitOnSuccess(target, [&](CTile& src) {
    int a = polyEvalGetMaxExponent(coefs);
    if (a == 0) {
      encryptConstant(src, coefs[0], src.getChainIndex());
      return;
    }
    // Indexed by exponent, with slot 0 unused. An empty tile means the power has not been computed
    // yet.
    std::vector<CTile> store(a + 1, CTile(he));
    store[1] = src;
    src = computeMonomial(a, store, coefs[a]);
    if (isSignificant(coefs[0]))
      src.addScalar(coefs[0]);
    for (int i = 1; i < a; ++i)
      if (isSignificant(coefs[i]))
        src.add(computeMonomial(i, store, coefs[i]));
  });
}

// Returns coef * x^exp and fills powersStore on the way. The caller must have put x in slot 1, and
// the store may hold only powers without a coefficient, as later terms reuse them.
CTile FunctionEvaluator::computeMonomial(int exp, std::vector<CTile>& powersStore, double coef) const
{
  always_assert(exp > 0 && exp < (int32_t)powersStore.size());
  if (exp == 1) {
    always_assert(!powersStore[1].isEmpty());
    CTile res(powersStore[1]);
    if (coef != 1)
      res.multiplyScalar(coef);
    return res;
  }
  if (coef == 1 && !powersStore[exp].isEmpty())
    return powersStore[exp];
  // Splits exp into the largest power of two below it and a remainder from 1 to d: 6 gives 4 and
  // 2, 8 gives 4 and 4.
  int d = static_cast<int>(MathUtils::roundDownToPowerOf2(exp - 1));
  int r = exp - d;
  if (r == d) {
    if (powersStore[exp].isEmpty()) {
      CTile half = computeMonomial(exp / 2, powersStore, 1);
      half.square();
      powersStore[exp] = half;
    }
    CTile res(powersStore[exp]);
    if (coef != 1)
      res.multiplyScalar(coef);
    return res;
  }
  CTile t = computeMonomial(d, powersStore, 1);
  CTile u(he);
  // If r is above d / 2, x^r is as deep as x^d and the coefficient must go further down: for exp
  // 7, x^3 becomes x^2 times (coef * x), keeping the total at 3 levels. Otherwise x^r is shallower
  // and can be scaled directly.
  if (d / 2 < r) {
    // The coefficient goes into the larger factor.
    u = computeMonomial(r, powersStore, coef);
  } else {
    u = computeMonomial(r, powersStore, 1);
    if (coef != 1)
      u.multiplyScalar(coef);
  }
  t.multiply(u);
  // A product that carries a coefficient must not enter the store.
  if (coef == 1)
    powersStore[exp] = t;
  return t;
}

// Encrypted counterpart of the method above. The coefficient counts as one more factor, so no
// shortcut for 1 exists, and a stored power is simply multiplied by it.
CTile FunctionEvaluator::computeMonomial(int exp, std::vector<CTile>& powersStore, const CTile& coef) const
{
  always_assert(exp > 0 && exp < (int32_t)powersStore.size());
  if (exp == 1) {
    always_assert(!powersStore[1].isEmpty());
    CTile res(powersStore[1]);
    res.multiply(coef);
    return res;
  }
  if (!powersStore[exp].isEmpty()) {
    CTile res(powersStore[exp]);
    res.multiply(coef);
    return res;
  }
  int d = static_cast<int>(MathUtils::roundDownToPowerOf2(exp - 1));
  int r = exp - d;
  if (r == d) {
    CTile half = computeMonomial(exp / 2, powersStore, 1);
    half.square();
    powersStore[exp] = half;
    CTile res(half);
    res.multiply(coef);
    return res;
  }
  CTile t = computeMonomial(d, powersStore, 1);
  // For exp 6, coef joins x^2 to reach depth 2, equal to x^4, and the product ends at 3 levels.
  // Multiplying x^6 by coef at the end would take 4.
  if (d / 2 < r) {
    t.multiply(computeMonomial(r, powersStore, coef));
  } else {
    CTile u = computeMonomial(r, powersStore, 1);
    u.multiply(coef);
    t.multiply(u);
  }
  return t;
}

void FunctionEvaluator::polyEvalInPlace(CTile& target, const std::vector<CTile>& coefs, bool normalized,
                                        bool ignoreFreeCoef) const
{
  commitOnSuccess(target, [&](CTile& src) {
    requireCoefficients(coefs.size());
    int n = static_cast<int>(coefs.size());
    if (he.getAutomaticBootstrapping() && levelsLeft(src) < ceilLog2(n + (normalized ? 1 : 0)))
      src.bootstrap();
    // Handled apart because computeMonomial asserts an exponent above 0, and without normalization
    // the top exponent would be n - 1 = 0.
    if (n == 1) {
      // c0, or x + c0 when normalised.
      always_assert(!ignoreFreeCoef);
      if (normalized)
        src.add(coefs[0]);
      else
        src = coefs[0];
      return;
    }
    std::vector<CTile> store(n + 2, CTile(he));
    store[1] = src;
    int m;
    // Normalized means an implied leading term x^n with coefficient 1, so n coefficients give
    // degree n instead of n - 1.
    if (normalized) {
      src = computeMonomial(n, store, 1.0);
      m = n;
    } else {
      src = computeMonomial(n - 1, store, coefs[n - 1]);
      m = n - 1;
    }
    // Even when ignored, coefs[0] must be present, because positions in the list are exponents.
    if (!ignoreFreeCoef)
      src.add(coefs[0]);
    for (int i = m - 1; i >= 1; --i)
      src.add(computeMonomial(i, store, coefs[i]));
  });
}

// ---- small helpers ----

void FunctionEvaluator::deg3PolyEvalInPlace(CTile& target, const std::vector<double>& coefs)
{
  commitOnSuccess(target, [&](CTile& src) {
    if (coefs.size() > 4)
      throw std::runtime_error("Expecting polynomial of degree 3 or lower");
    // A shorter list is read as if padded with zeros, though a missing cubic coefficient is then
    // refused since the method divides by it.
    auto coef = [&](size_t i) { return i < coefs.size() ? coefs[i] : 0.0; };
    double c0 = coef(0), c1 = coef(1), c2 = coef(2), c3 = coef(3);
    if (std::abs(c3) <= epsilonMin)
      throw std::runtime_error("Expecting non negligent coefficient for monom of degree 3");
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 2);

    // (c3 x + c2)(x^2 + c1/c3) + c0 - c2 c1/c3
    double ratio = c1 / c3;
    // The square needs the unscaled x, so the copy is taken before src is multiplied by c3. With
    // coefficients {1, 2, 3, 4}, ratio is 0.5 and free is -0.5: (4x + 3)(x^2 + 0.5) - 0.5.
    CTile t(src);
    t.square();
    src.multiplyScalar(c3);
    if (std::abs(c2) > epsilonMin)
      src.addScalar(c2);
    if (std::abs(ratio) > epsilonMin)
      t.addScalar(ratio);
    src.multiply(t);
    double free = std::fma(-c2, ratio, c0);
    if (std::abs(free) > epsilonMin)
      src.addScalar(free);
  });
}

void FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(CTile& src, int depth)
{
  const HeContext& he = src.getHeContext();
  // Depends on the context being bootstrappable, not on the automatic setting. With a minimum of 2
  // and depth 2, index 3 triggers a bootstrap and index 4 does not.
  if (he.getBootstrappable() && src.getChainIndex() < he.getMinChainIndexForBootstrapping() + depth)
    src.bootstrap();
}

void FunctionEvaluator::compositePolynomialEvaluationInPlace(CTile& target, const std::vector<std::vector<double>>& polys,
                                                              EvalType type) const
{
  // The outer commit covers the whole chain: each inner call commits its own stage, so a failure
  // in a later polynomial would otherwise leave target half evaluated. Polynomials apply in list
  // order, each to the previous result.
  commitOnSuccess(target, [&](CTile& src) {
    for (const auto& p : polys)
      polyEvalInPlace(src, p, type);
  });
}

void FunctionEvaluator::compositePolynomialEvaluation(CTile& dst, const CTile& src,
                                                      const std::vector<std::vector<double>>& polys,
                                                      EvalType type) const
{
  dst = src;
  compositePolynomialEvaluationInPlace(dst, polys, type);
}

// Turns p(x) into p(s * x) by multiplying coefficient i by s^i: {1, 2, 3} with s = 2 becomes {1,
// 4, 12}.
void FunctionEvaluator::scalePolyInput(std::vector<double>& coefs, double s) const
{
  double f = 1;
  for (double& c : coefs) {
    c *= f;
    f *= s;
  }
}

// Turns p(x) into s * p(x): {1, 2, 3} with s = 2 becomes {2, 4, 6}.
void FunctionEvaluator::scalePolyRes(std::vector<double>& coefs, double s) const
{
  for (double& c : coefs)
    c *= s;
}

CTileTensor FunctionEvaluator::multiplyMany(const std::vector<CTileTensor>& tensors)
{
  if (tensors.empty())
    throw std::invalid_argument("multiplyMany needs at least one tensor.");
  CTileTensor res(tensors[0].getHeContext());
  multiplyMany(res, tensors, 0, static_cast<int>(tensors.size()));
  return res;
}

// Multiplies the half-open range from..to, which must not be empty, into res. Seven tensors split
// into 4 and 3, five into 4 and 1.
void FunctionEvaluator::multiplyMany(CTileTensor& res, const std::vector<CTileTensor>& tensors, int from, int to)
{
  if (to == from + 1) {
    res = tensors[from];
    return;
  }
  // The left part has a power-of-two length, so n tensors cost ceil(log2(n)) levels.
  int b = static_cast<int>(MathUtils::roundDownToPowerOf2(to - from - 1));
  int c = from + b;
  multiplyMany(res, tensors, from, c);
  // A lone right factor is multiplied directly, which avoids copying it into a temporary.
  if (c + 1 == to) {
    res.multiply(tensors[c]);
    return;
  }
  CTileTensor right(tensors[from].getHeContext());
  multiplyMany(right, tensors, c, to);
  res.multiply(right);
}

} // namespace ulvarix
