// Numerically stable evaluation, integer powers and evaluation by roots of FunctionEvaluator.

#include <cmath>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "math/CIBasedReducer.h"
#include "math/CTileReducer.h"
#include "math/FunctionEvaluator.h"

namespace ulvarix {

// Polynomials known with their roots; the numerically stable strategy evaluates them from the roots.
const std::vector<PolyRootsSaver> FunctionEvaluator::savedPolynomials = {
    // (x + 1)(x + 2)
    PolyRootsSaver({2, 3, 1}, {{-1, 0}, {-2, 0}}),
    // (x - 1)(x - 2)
    PolyRootsSaver({2, -3, 1}, {{1, 0}, {2, 0}}),
    // degree 27
    PolyRootsSaver({-9.27991756967991e-46, 16.8285511926011, 8.32408114686671e-44, -339.811750495659, -1.2775656662581101e-42, 2790.6999879384703, 7.70152836729131e-42, -11351.415157378999, -2.4115991880599e-41, 26623.001028374503, 4.4880705621387394e-41, -39384.0328661975, -5.34821622972202e-41, 38788.423034806, 4.25722502798559e-41, -26239.530384498798, -2.31146624263347e-41, 12365.620701653199, 8.58571463533718e-42, -4053.3646008999904, -2.14564940301255e-42, 906.0428809510871, 3.44803367899992e-43, -131.687649208288, -3.21717059336602e-44, 11.217607903362302, 1.32425600403443e-45, -0.424938020467471},
                   {{-1.9759747116073094, 0}, {1.9759747115146362, 0}, {0.0, 0}, {-1.9228968288496602, 0.01949321832941973}, {-1.9228968288496602, -0.01949321832941973}, {-1.7665564687194637, 0.03792315036086542}, {-1.7665564687194637, -0.03792315036086542}, {-1.5155002501222274, 0.05427422964962413}, {-1.5155002501222274, -0.05427422964962413}, {-1.1835732685900666, 0.06760664952831218}, {-1.1835732685900666, -0.06760664952831218}, {-0.7896182449600535, 0.07696857988038266}, {-0.7896182449600535, -0.07696857988038266}, {1.9228968288639012, 0.019493218056675136}, {1.9228968288639012, -0.019493218056675136}, {1.7665564687502675, 0.03792315029492107}, {1.7665564687502675, -0.03792315029492107}, {1.5155002501238113, 0.05427422965121103}, {1.5155002501238113, -0.05427422965121103}, {1.1835732685897762, 0.06760664952877547}, {1.1835732685897762, -0.06760664952877547}, {-0.3594380265636999, 0.08001278279820419}, {-0.3594380265636999, -0.08001278279820419}, {0.7896182449600473, 0.07696857988039492}, {0.7896182449600473, -0.07696857988039492}, {0.35943802656369905, 0.08001278279820492}, {0.35943802656369905, -0.08001278279820492}}),
    // degree 15
    PolyRootsSaver({-3.38572283433492e-47, 24.905214319375403, 7.67064296707865e-45, -682.3830575824301, -1.33318527258859e-43, 6809.42845390599, 9.194645680020432e-43, -31250.7100017105, -3.02547883089949e-42, 74765.9388363757, 5.0242602757177003e-42, -96504.6838475839, -4.05931240321443e-42, 63697.7923778246, 1.2667142782789701e-42, -16860.262134719},
                   {{-1.000116534166613, 0}, {1.000116534166613, 0}, {0.0, 0}, {-0.9143020470594374, 0.006183075513114595}, {-0.9143020470594374, -0.006183075513114595}, {-0.6721341059251655, 0.011258738049274731}, {-0.6721341059251655, -0.011258738049274731}, {-0.31863232670715796, 0.014101200019231685}, {-0.31863232670715796, -0.014101200019231685}, {0.9143020470593994, 0.006183075514082338}, {0.9143020470593994, -0.006183075514082338}, {0.6721341059251571, 0.011258738049340303}, {0.6721341059251571, -0.011258738049340303}, {0.31863232670715763, 0.01410120001923187}, {0.31863232670715763, -0.01410120001923187}}),
    // degree 29
    PolyRootsSaver({6.7287496871653e-48, 5.31755497689391, 5.68199275801086e-46, -35.4371531531577, -1.35187813155454e-44, 184.12244132914, 1.05531766289589e-43, -655.386830146253, -4.1426651887176e-43, 1638.7833542806002, 9.630973611663162e-43, -2953.86237048226, -1.4455668840936e-42, 3908.06423362418, 1.47265013864485e-42, -3834.9673916513098, -1.04728251169615e-42, 2799.6065476651697, 5.2610872878627606e-43, -1512.8623188669198, -1.86083902222546e-43, 596.160139340009, 4.53644110199468e-44, -166.321739302958, -7.257822876553129e-45, 31.098836973988398, 6.85800520634485e-46, -3.4934937450619, -2.8984981120663697e-47, 0.17814215695649502},
                   {{0.0, 0}, {-1.6505820509731162, 0.05533426276357618}, {-1.6505820509731162, -0.05533426276357618}, {-1.5793610011123254, 0.16281779343654423}, {-1.5793610011123254, -0.16281779343654423}, {-1.4407143423949642, 0.26065744039053396}, {-1.4407143423949642, -0.26065744039053396}, {-1.2420992155578645, 0.3419505131042966}, {-1.2420992155578645, -0.3419505131042966}, {-0.9942208416286555, 0.39825419492115793}, {-0.9942208416286555, -0.39825419492115793}, {-0.7094778440220669, 0.4161361322367052}, {-0.7094778440220669, -0.4161361322367052}, {-0.39387186486767, 0.36423352342647725}, {-0.39387186486767, -0.36423352342647725}, {1.6505820509527493, 0.05533426272835233}, {1.6505820509527493, -0.05533426272835233}, {1.5793610011352124, 0.16281779343470296}, {1.5793610011352124, -0.16281779343470296}, {1.440714342392668, 0.26065744039586597}, {1.440714342392668, -0.26065744039586597}, {1.2420992155575998, 0.3419505131036456}, {1.2420992155575998, -0.3419505131036456}, {0.9942208416287004, 0.3982541949211847}, {0.9942208416287004, -0.3982541949211847}, {0.7094778440220649, 0.4161361322367053}, {0.7094778440220649, -0.4161361322367053}, {0.39387186486767023, 0.3642335234264774}, {0.39387186486767023, -0.3642335234264774}}),
};

namespace {

// Lowers a tile to a target chain index before a last raw product. A target of
// 0 means none; a tile already below the target is left where it is.
void lowerTo(CTile& src, int targetChainIndex)
{
  if (targetChainIndex != 0 && src.getChainIndex() > targetChainIndex)
    src.setChainIndex(targetChainIndex);
}

} // namespace

// ---- integer powers ----

bool FunctionEvaluator::multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(CTile& src, double x, bool raw) const
{
  // A unit factor is skipped and costs no level. The result tells the caller whether src holds a
  // usable term (true) or the term is to be dropped (false).
  if (x == 1)
    return true;
  if (std::abs(x) >= epsilonMax) {
    if (raw)
      src.multiplyScalarRaw(x);
    else
      src.multiplyScalar(x);
    return true;
  }
  // A tiny factor goes in as a plaintext; an unchanged chain index tells it
  // encoded to zero and the product is an absent term.
  int before = src.getChainIndex();
  Encoder enc(he);
  PTile p(he);
  enc.encode(p, x, -1);
  if (raw)
    src.multiplyPlainRaw(p);
  else
    src.multiplyPlain(p);
  return src.getChainIndex() != before;
}

void FunctionEvaluator::powInPlace(CTile& target, int degree, bool rescaleBeforeRelin, bool lastMultiplyRaw,
                                   int targetChainIndex) const
{
  commitOnSuccess(target, [&](CTile& src) {
    // Square-and-multiply from the lowest bit, keeping acc * src^n equal to the input raised to
    // degree, with an empty acc standing for 1. Degree 6 goes src = x^2, n = 3; then acc = x^2,
    // src = x^4, n = 1; and the final product is x^6.
    if (degree < 0)
      throw std::runtime_error("degree must be >= 0");
    // Nothing is multiplied for degree 1, so the raw, rescale and target arguments have no effect
    // on it, nor on degree 0 below.
    if (degree == 1)
      return;
    if (degree == 0) {
      encryptConstant(src, 1, src.getChainIndex());
      return;
    }
    int n = degree;
    CTile acc(he);
    for (;;) {
      if (n % 2 == 1) {
        if (acc.isEmpty())
          acc = src;
        else
          acc.multiply(src);
        src.square();
        n = (n - 1) / 2;
        // Stopping at n = 1 leaves exactly one product, src * acc, outside the loop. That is what
        // lets the last multiplication be treated differently from the others.
        if (n == 1)
          break;
      } else {
        // Reached only when degree is a power of two: acc is still empty, so no product with it
        // follows and this squaring has to honour the options for the last multiplication.
        if (n == 2 && acc.isEmpty()) {
          // The last multiplication is this squaring.
          if (lastMultiplyRaw) {
            // Lowering comes before the raw product so that the result lands at the chain index
            // the caller wants to add it at. Relinearizing and rescaling are left to the caller.
            lowerTo(src, targetChainIndex);
            src.squareRaw();
          } else if (rescaleBeforeRelin) {
            src.squareRaw();
            src.rescale();
            src.relinearize();
          } else {
            src.square();
          }
          return;
        }
        src.square();
        n /= 2;
        if (n == 1)
          break;
      }
    }
    if (acc.isEmpty())
      return;
    if (lastMultiplyRaw) {
      lowerTo(src, targetChainIndex);
      src.multiplyRaw(acc);
    } else if (rescaleBeforeRelin) {
      // Rescaling first lets the relinearization run on a ciphertext that is already one level
      // lower, which is less work.
      src.multiplyRaw(acc);
      src.rescale();
      src.relinearize();
    } else {
      src.multiply(acc);
    }
  });
}

void FunctionEvaluator::pow(CTile& dst, const CTile& src, int degree) const
{
  // The in-place call commits only on success, so if it throws, dst is left as a plain copy of
  // src.
  dst = src;
  powInPlace(dst, degree);
}

// ---- NUMERICAL_STABILITY ----

bool FunctionEvaluator::numericallyStableComputeMonomial(CTile& res, double coef, const CTile& src, int exp,
                                                         bool rescaleBeforeRelin, bool lastMultiplyRaw,
                                                         int targetChainIndex) const
{
  res = src;
  // The coefficient is spread over the powers: coef * x^exp is computed as (s * x)^exp with |s|
  // the exp-th root of |coef|, so no large or tiny factor meets the ciphertext at once. exp must
  // be at least 1. For coef = -8 and exp = 3, s is -2.
  double r = std::pow(std::abs(coef), 1.0 / exp);
  if (r < epsilonMin)
    throw std::runtime_error("expRootOfCoef: " + std::to_string(r) + " smaller than epsilon: " +
                             std::to_string(epsilonMin));
  double s = (exp % 2 == 1 && coef < 0) ? -r : r;
  // For exponent 1 the scaling is itself the last multiplication, so the raw option and the target
  // chain index apply to it directly.
  if (exp == 1) {
    if (lastMultiplyRaw)
      lowerTo(res, targetChainIndex);
    return multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(res, s, lastMultiplyRaw);
  }
  // This scaling is never raw, because powers of the result follow. On false the monomial is
  // absent and res must not be used.
  if (!multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(res, s, false))
    return false;
  powInPlace(res, exp, rescaleBeforeRelin, lastMultiplyRaw, targetChainIndex);
  // An even power loses the sign of s, so it is put back at the end: for coef = -16 and exp = 4,
  // (2x)^4 gives 16x^4, which is then negated.
  if (coef < 0 && exp % 2 == 0)
    res.negate();
  return true;
}

void FunctionEvaluator::numericalStabilityPolyEvalInPlace(CTile& target, const std::vector<double>& coefs) const
{
  commitOnSuccess(target, [&](CTile& src) {
    if (coefs.empty())
      throw std::invalid_argument("A polynomial needs at least one coefficient.");
    // The lazy form keeps the products raw and rescales their sum once. It is ruled out when the
    // input has to be bootstrapped first.
    bool lazy = lazyRelinRescale && !needsBootstrapFirst(src, coefs, NUMERICAL_STABILITY);

    // A match within the tolerance switches to the stored roots; of the given coefficients only
    // the leading one is still used, as the scalar of the product.
    for (const PolyRootsSaver& saved : savedPolynomials) {
      if (saved.isEqual(coefs, 0.01)) {
        polyEvalByRootsInPlace(src, saved.getRoots(), coefs.back(), -1);
        return;
      }
    }
    // A lower monomial can need more levels than the top one (a fractional coefficient costs a level
    // that a unit one does not); its raw product then lands at another chain index and scale, and the
    // raw terms cannot be summed. Such polynomials are evaluated term by term.
    if (!numericalStabilitySum(src, coefs, lazy))
      numericalStabilitySum(src, coefs, false);
  });
}

bool FunctionEvaluator::numericalStabilitySum(CTile& src, const std::vector<double>& coefs, bool lazy) const
{
  int n = static_cast<int>(coefs.size()) - 1;
  // Terms are judged by the root of their coefficient, not by the coefficient itself, since the
  // root is what gets encoded. A coefficient of 1e-10 at exponent 10 has root 0.1.
  auto rootOf = [&](int e) { return std::pow(std::abs(coefs[e]), 1.0 / e); };
  CTile sum(he);
  SimpleCTileReducer reducer(sum, &CTile::add);
  // In the lazy form every raw term must share the first one's chain index and scale.
  auto joins = [&](const CTile& term) {
    return !lazy || reducer.getCount() == 0 ||
           (term.getChainIndex() == sum.getChainIndex() && term.getScale() == sum.getScale());
  };
  int ci = 0;
  int top = n;
  if (n >= 2) {
    top = 1;
    // The highest usable term is computed first because its chain index becomes the target for the
    // others. Terms that are negligible or encode to zero are passed over; top records the one
    // taken, so that the later loop stops below it. If none is found, top stays 1 and that loop
    // does not run.
    for (int e = n; e >= 2; --e) {
      if (rootOf(e) <= epsilonMin)
        continue;
      CTile m(he);
      if (numericallyStableComputeMonomial(m, coefs[e], src, e, true, lazy, 0)) {
        reducer.push(m);
        // Outside the lazy form ci stays 0, which means no target.
        if (lazy)
          ci = m.getChainIndex();
        top = e;
        break;
      }
    }
  }

  double c1 = coefs.size() >= 2 ? coefs[1] : 0.0;
  CTile lin(he);
  bool linPresent = false;
  // The linear term is prepared here but added last: it has no ciphertext product, so it needs no
  // relinearization. With c1 = 1 it is not even scaled, only lowered to ci in the lazy form.
  if (coefs.size() >= 2 && std::abs(c1) > epsilonMin)
    linPresent = numericallyStableComputeMonomial(lin, c1, src, 1, false, lazy, ci);

  for (int i = 2; i < top; ++i) {
    if (rootOf(i) <= epsilonMin)
      continue;
    CTile m(he);
    if (numericallyStableComputeMonomial(m, coefs[i], src, i, true, lazy, ci)) {
      // Giving up here is harmless to src, since everything so far went into the local sum; the
      // caller then repeats the evaluation with lazy off.
      if (!joins(m))
        return false;
      reducer.push(m);
    }
  }
  if (linPresent && c1 != 1 && !joins(lin))
    return false;

  // One relinearization serves the sum of all raw products instead of one for each term.
  if (reducer.getCount() > 0)
    sum.relinearize();
  if (c1 == 1) {
    // x needs no multiplication, so it joins after the single rescale.
    if (lazy && reducer.getCount() > 0)
      sum.rescale();
    if (reducer.getCount() == 0)
      sum = lin;
    else
      sum.add(lin);
  } else {
    // A scaled linear term in the lazy form is still raw, so it must join before the rescale that
    // follows; a unit one was never multiplied and joins after it.
    if (linPresent)
      reducer.push(lin);
    if (lazy && reducer.getCount() > 0)
      sum.rescale();
  }

  // No term survived, so the polynomial is its free coefficient, encrypted afresh at the chain
  // index of src.
  if (sum.isEmpty()) {
    encryptConstant(src, coefs[0], src.getChainIndex());
    return true;
  }
  sum.addScalar(coefs[0]);
  src = sum;
  return true;
}

// ---- evaluation by roots ----

std::vector<std::complex<double>> FunctionEvaluator::expandPoly(const std::vector<std::complex<double>>& roots)
{
  int k = static_cast<int>(roots.size());
  always_assert(k <= 30);
  std::vector<std::complex<double>> res(k + 1, 0.0);
  // Each j picks the factors (x - root) that contribute -root; the others contribute x, so the
  // product belongs to degree k - bits. Roots {1, 2} give 1 for x^2, -1 - 2 = -3 for x and 2 for
  // the free term, that is {2, -3, 1}. The work doubles with each root, hence the limit on k.
  for (long long j = 0; j < (1LL << k); ++j) {
    std::complex<double> prod = 1.0;
    int bits = 0;
    for (int b = 0; b < k; ++b) {
      if (j & (1LL << b)) {
        prod *= -roots[b];
        ++bits;
      }
    }
    res[k - bits] += prod;
  }
  return res;
}

void FunctionEvaluator::polyEvalInPlace(CTile& target, const std::vector<std::complex<double>>& coefs,
                                        std::vector<CTile>& powersStore)
{
  commitOnSuccess(target, [&](CTile& res) {
    always_assert(coefs.size() > 1);
    always_assert((coefs.back().real() != 0) || (coefs.back().imag() != 0));
    always_assert(powersStore.size() >= coefs.size());
    // powersStore[i] supplies the i-th power, and entry 0 is not read, so it may be empty. The
    // whole store is checked, even entries above the degree of coefs.
    for (size_t i = 1; i < powersStore.size(); ++i)
      always_assert(!powersStore[i].isEmpty());
    int d = static_cast<int>(coefs.size()) - 1;
    // The previous content of res is not used; the sum starts from the top power, whose
    // coefficient was checked to be non-zero.
    res = powersStore[d];
    res.multiplyScalar(coefs[d]);
    const std::complex<double> zero(0, 0), one(1, 0);
    for (int i = d - 1; i >= 1; --i) {
      if (coefs[i] == zero)
        continue;
      // A coefficient of exactly 1 needs no multiplication, so the power is added as it is.
      if (coefs[i] == one) {
        res.add(powersStore[i]);
      } else {
        CTile term(powersStore[i]);
        term.multiplyScalar(coefs[i]);
        res.add(term);
      }
    }
    res.addScalar(coefs[0]);
  });
}

void FunctionEvaluator::polyEvalByRootsInPlace(CTile& target, const std::vector<std::complex<double>>& roots,
                                               double scalar, int blockSize) const
{
  commitOnSuccess(target, [&](CTile& src) {
    int r = static_cast<int>(roots.size());
    // A single root needs no powers or blocks: the result is scalar * (x - root).
    if (r == 1) {
      src.addScalar(-roots[0]);
      if (scalar != 1)
        src.multiplyScalar(scalar);
      return;
    }
    always_assert(roots.size() > 0);
    if (blockSize < 1) {
      // A block size near sqrt(r) balances the powers to prepare against the blocks to multiply.
      // With 27 roots it is 5, giving 6 blocks, the last holding 2 roots.
      blockSize = std::min(16, static_cast<int>(std::round(std::sqrt(static_cast<double>(r)))));
      always_assert(blockSize >= 1);
    } else if (blockSize > 30) {
      throw std::invalid_argument("polyEvalByRoots requires \"blockSize\" to be no more than 30. The given value is " +
                                  std::to_string(blockSize));
    }
    int numBlocks = MathUtils::integerDivisionCeil(r, blockSize);
    // Each block carries an equal share of the scalar.
    double t = std::pow(std::abs(scalar), 1.0 / numBlocks);

    // store[k] holds x^k, except that the top entry, store[blockSize], holds t * x^blockSize. With
    // blockSize 1 that is store[1] itself.
    std::vector<CTile> store(blockSize + 1, CTile(he));
    store[1] = src;
    if (blockSize == 1 && t != 1)
      store[1].multiplyScalar(t);
    for (int k = 2; k <= blockSize; ++k) {
      // Splitting off the largest power of two below k keeps the depth of x^k at about log2(k):
      // x^5 is x * x^4 and x^4 is x^2 * x^2. Both indices are below k, so no entry built from
      // others picks up t twice.
      int g = static_cast<int>(MathUtils::roundDownToPowerOf2(k - 1));
      CTile p(store[k - g]);
      if (k == blockSize && t != 1)
        p.multiplyScalar(t);
      p.multiply(store[g]);
      store[k] = p;
    }

    CIBasedReducer reducer(src, &CTile::multiply);
    for (int start = 0; start < r; start += blockSize) {
      // A block may end between two conjugate roots, which is why its coefficients are kept
      // complex.
      std::vector<std::complex<double>> block(roots.begin() + start, roots.begin() + std::min(r, start + blockSize));
      std::vector<std::complex<double>> coefs = expandPoly(block);
      // The top coefficient of a full block is left at 1 because the store already carries its t;
      // scaling it too would apply t twice. For roots {1, 2} and t = 4 the coefficients become {8,
      // -12, 1}, and with 4x^2 in the store the block is 4x^2 - 12x + 8. A shorter last block does
      // not reach that entry, so all its coefficients are scaled.
      for (int i = 0; i < static_cast<int>(coefs.size()) && i < blockSize; ++i)
        coefs[i] *= t;
      CTile value(he);
      polyEvalInPlace(value, coefs, store);
      reducer.push(value);
    }
    reducer.flush();
    // The shares were taken from the absolute value, since a negative scalar has no real even
    // root; the sign is applied once here.
    if (scalar < 0)
      src.negate();
  });
}

void FunctionEvaluator::polyEvalByRoots(CTile& dst, const CTile& src, const std::vector<std::complex<double>>& roots,
                                        double scalar, int blockSize) const
{
  dst = src;
  polyEvalByRootsInPlace(dst, roots, scalar, blockSize);
}

bool FunctionEvaluator::findSavedPolynomial(PolyRootsSaver& out, const std::vector<double>& coefs)
{
  // The first match in list order wins, by the same tolerance as in
  // numericalStabilityPolyEvalInPlace. Without a match out is left unchanged.
  for (const PolyRootsSaver& saved : savedPolynomials) {
    if (saved.isEqual(coefs, 0.01)) {
      out = saved;
      return true;
    }
  }
  return false;
}

} // namespace ulvarix
