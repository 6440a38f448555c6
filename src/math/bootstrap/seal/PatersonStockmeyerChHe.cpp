/*
 * Evaluates Chebyshev polynomials on a ciphertext in two ways that share the tables babySteps and
 * giantSteps. precompute fills them through sp0, and eval then recurses in sp1, which adds a top
 * term to the polynomial and subtracts it again using oddGiantSteps. precomputeSplit fills them
 * for evalComplex, which recurses in evalSplit down to linearCombination and needs no odd steps.
 * Both recursions divide coefficient vectors in plaintext with t_div. Either precomputation
 * replaces the other's tables, so an evaluation must follow its own, and splitDegree tells
 * evalComplex whether that holds.
 */
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace std;

namespace ulvarix {

void IMPORTANT_NOTE_ABOUT_PRECISION1() {}

void PatersonStockmeyerChHe::doubleInPlace(CTile& y) const
{
  y.multiplyPlainRaw(utils->encode(2, y.getChainIndex(), 1.0));
}

CTile PatersonStockmeyerChHe::doubledStep(const CTile& t) const
{
  // T_2j = 2 T_j T_j - 1: the doubled copy times the old step.
  CTile doubled = t;
  doubleInPlace(doubled);
  doubled.multiply(t);
  // Encoded after the multiplication, because the 1 must match the product's chain index and
  // scale, not those of t.
  doubled.subPlainRaw(utils->encode(1, doubled.getChainIndex(), doubled.getScale()));
  return doubled;
}

int PatersonStockmeyerChHe::sp0(int degree, const CTile& x)
{
  // Marks the split tables as gone, so evalComplex refuses to run on what follows.
  splitDegree = -1;
  chainIndex = x.getChainIndex();
  scale = x.getScale();
  int steps = 0;
  std::tie(k, steps) = stepsFor(degree);
  CTile one(*context);
  Encoder enc(*context);
  enc.encrypt(one, utils->encode(1, chainIndex, scale));
  // k must be set before this, and the baby steps built before the giant ones, which start from
  // T_k.
  calculateBs(x, k, one);
  calculateGs(steps, x, x, one);
  return steps;
}

// Picks about sqrt(degree / 2) baby steps, then enough giant steps that baby * (2^giant - 1)
// reaches the degree. Degree 27: 27 / 2 = 13, whose root rounds to 4; log2(27 / 4 + 1) is about
// 2.95, so 3 giant steps, and 4 * 7 = 28 covers 27.
pair<int, int> PatersonStockmeyerChHe::stepsFor(int degree)
{
  int baby = degree < 2 ? 1 : static_cast<int>(lround(sqrt(static_cast<double>(degree / 2))));
  int giant = static_cast<int>(ceil(log2(static_cast<double>(degree) / baby + 1)));
  return {baby, giant};
}

int PatersonStockmeyerChHe::depthOf(int degree)
{
  // The baby steps T_1..T_k take ceil(log2 k) levels, each giant step doubles once more.
  auto [baby, giant] = stepsFor(degree);
  // Degree 27 has 4 baby and 3 giant steps: 2 + 3 = 5 levels.
  return static_cast<int>(ceil(log2(static_cast<double>(baby)))) + giant;
}

void PatersonStockmeyerChHe::precompute(int n, const CTile& x)
{
  m = sp0(n - 1, x);
  numCoefficients = n;
}

CTile PatersonStockmeyerChHe::eval(const vector<long double>& c)
{
  // k, m and the tables were chosen for this exact length.
  if (static_cast<int>(c.size()) != numCoefficients)
    throw runtime_error("number of coefficients is different from the value declared in precompute method.");
  return sp1(c, m);
}

CTile PatersonStockmeyerChHe::eval(const vector<long double>& c, const CTile& x)
{
  // Rebuilds the tables for x, replacing those of an earlier precompute, while m and
  // numCoefficients keep their old values.
  return sp1(c, sp0(static_cast<int>(c.size()) - 1, x));
}

namespace {

// Coefficients below this are left out of the evaluation.
const long double NEGLIGIBLE = 1e-15L;

// Highest index where either part is not negligible, the shorter vector counting as zeros beyond
// its end. A constant gives 0 and two empty vectors give -1.
int degreeOf(const vector<long double>& re, const vector<long double>& im)
{
  int degree = static_cast<int>(max(re.size(), im.size())) - 1;
  auto at = [](const vector<long double>& v, int i) { return i < static_cast<int>(v.size()) ? fabsl(v[i]) : 0.0L; };
  while (degree > 0 && at(re, degree) <= NEGLIGIBLE && at(im, degree) <= NEGLIGIBLE)
    --degree;
  return degree;
}

// Cuts the negligible tail, so that t_div starts at the degree evalSplit found. A vector already
// shorter is copied whole.
vector<long double> upTo(const vector<long double>& v, int degree)
{
  vector<long double> r(v.begin(), v.begin() + min(v.size(), static_cast<size_t>(degree + 1)));
  return r;
}

long double constantOf(const vector<long double>& v) { return v.empty() ? 0.0L : v[0]; }

} // namespace

// Replays the recursion of evalSplit on degrees alone and returns the deepest path. Its branches
// must stay in step with evalSplit and linearCombination, or the check in precomputeSplit compares
// the wrong depth. Degree 27 (baby 4, giant 3) gives 5, the same as depthOf.
int PatersonStockmeyerChHe::splitDepthOf(int degree)
{
  if (degree < 1)
    return 0;
  // Plain variables, not a structured binding: the recursive lambda below captures them.
  const auto steps = stepsFor(degree);
  const int baby = steps.first;
  const int giant = steps.second;
  // Levels of T_1..T_k as calculateBs computes them, and of the giant steps T_k, T_2k, ...
  vector<int> babyDepth(baby + 1, 0);
  int d = 1;
  for (int i = 2; i <= baby; ++i) {
    babyDepth[i] = 1 + max(babyDepth[d], babyDepth[i - d]);
    if ((i & (i - 1)) == 0)
      d *= 2;
  }
  // -1: a constant, no ciphertext.
  function<int(int, int)> depth = [&](int deg, int p) -> int {
    if (deg < 1)
      return -1;
    // A linear combination costs one level below its deepest baby step, for the multiplication by
    // the constants.
    if (deg < baby || p == 0)
      return *max_element(babyDepth.begin() + 1, babyDepth.begin() + deg + 1) + 1;
    int half = (1 << (p - 1)) * baby;
    if (deg < half)
      return depth(deg, p - 1);
    // T_half is p - 1 doublings after T_k. The product sits one level below the deeper of its two
    // factors.
    int step = babyDepth[baby] + p - 1;
    int product = max(depth(deg - half, p - 1), step) + 1;
    // The remainder's true degree depends on the coefficients, so the largest possible one, half -
    // 1, is assumed.
    return max(product, depth(half - 1, p - 1));
  };
  return depth(degree, giant);
}

void PatersonStockmeyerChHe::precomputeSplit(int n, const CTile& x)
{
  int degree = n - 1;
  if (degree < 1)
    throw invalid_argument("the split evaluation needs a polynomial of degree 1 or more");
  // Both refusals come before any member changes, so a rejected call leaves the earlier tables
  // usable.
  if (splitDepthOf(degree) > depthOf(degree))
    throw invalid_argument("the split evaluation of degree " + to_string(degree) + " needs " +
                           to_string(splitDepthOf(degree)) + " levels, more than the " + to_string(depthOf(degree)) +
                           " planned");
  chainIndex = x.getChainIndex();
  scale = x.getScale();
  std::tie(k, m) = stepsFor(degree);
  // T_0 is never read: the baby steps subtract the constant 1 as a plaintext.
  calculateBs(x, k, CTile(*context));
  giantSteps.assign(1, babySteps.at(k));
  // Gives m steps, T_k to T_(k * 2^(m-1)); evalSplit reads no higher than index m - 1. calculateGs
  // makes one more.
  for (int i = 1; i < m; ++i)
    giantSteps.push_back(doubledStep(giantSteps.back()));
  oddGiantSteps.clear();
  imaginaryUnits.clear();
  numCoefficients = n;
  splitDegree = degree;
}

CTile PatersonStockmeyerChHe::evalComplex(const vector<long double>& re, const vector<long double>& im) const
{
  if (splitDegree < 0)
    throw runtime_error("evalComplex needs precomputeSplit first");
  if (static_cast<int>(max(re.size(), im.size())) > splitDegree + 1)
    throw invalid_argument("evalComplex: " + to_string(max(re.size(), im.size())) +
                           " coefficients, more than the " + to_string(splitDegree + 1) + " prepared for");
  if (degreeOf(re, im) < 1)
    throw invalid_argument("evalComplex: the polynomial is a constant");
  CTile result = evalSplit(re, im, m);
  // A polynomial of lower degree than prepared for may use fewer levels. Dropping to the planned
  // index makes results of the same precomputation land together.
  int planned = chainIndex - depthOf(splitDegree);
  if (result.getChainIndex() < planned)
    throw logic_error("evalComplex: landed below the planned chain index");
  result.setChainIndex(planned);
  return result;
}

// Relies on degree < k * 2^power. Dividing by T_half leaves a quotient and a remainder both below
// half = k * 2^(power-1), so the bound holds for the next call and power 0 is left with baby steps
// alone. With k = 4, degree 27 at power 3 splits at 16 into a quotient of degree 11 and a
// remainder of at most 15.
CTile PatersonStockmeyerChHe::evalSplit(const vector<long double>& re, const vector<long double>& im, int power) const
{
  int degree = degreeOf(re, im);
  if (degree < k)
    return linearCombination(re, im, degree);
  if (power == 0)
    throw logic_error("evalSplit: degree " + to_string(degree) + " beyond the giant steps");
  int half = (1 << (power - 1)) * k;
  if (degree < half)
    return evalSplit(re, im, power - 1);
  // c = q T_half + r, q and r both of degree below half.
  vector<long double> divisor(half + 1, 0.0L);
  // In the Chebyshev basis a lone 1 at index half is T_half.
  divisor.back() = 1;
  auto [qRe, rRe] = t_div(upTo(re, degree), divisor);
  vector<long double> qIm, rIm;
  // The divisor is real, so the two parts divide independently. An empty im leaves qIm and rIm
  // empty, which later reads take as zeros.
  if (!im.empty())
    std::tie(qIm, rIm) = t_div(upTo(im, degree), divisor);
  const CTile& step = giantSteps.at(power - 1);
  CTile product = step;
  if (degreeOf(qRe, qIm) == 0) {
    // A constant quotient: the step times it, as a one-term combination.
    CTile imaginary = step;
    multiplyByConstant(product, constantOf(qRe), imaginary, constantOf(qIm));
  } else {
    product.multiply(evalSplit(qRe, qIm, power - 1));
  }
  // linearCombination throws when it has no term above the constant, so a constant remainder is
  // added as a plaintext instead.
  if (degreeOf(rRe, rIm) >= 1)
    product.add(evalSplit(rRe, rIm, power - 1));
  else
    addConstant(product, constantOf(rRe), constantOf(rIm));
  return product;
}

CTile PatersonStockmeyerChHe::linearCombination(const vector<long double>& re, const vector<long double>& im,
                                                int degree) const
{
  CTile sum(*context);
  auto at = [](const vector<long double>& v, int i) { return i < static_cast<int>(v.size()) ? v[i] : 0.0L; };
  const auto* seal = dynamic_cast<const SealCkksContext*>(context);
  if (seal != nullptr && seal->getUseAccurateScaling()) {
    // All terms brought exactly (primes dropped, no rescale) to the lowest step's chain index, multiplied
    // by constants whose scales make every product land on one scale, summed, and rescaled once: one
    // rescale's noise instead of one per term and one per alignment.
    int target = numeric_limits<int>::max();
    // Negligible terms are skipped here as in the sum below, so they don't pull the target down.
    for (int i = 1; i <= degree; ++i)
      if (fabsl(at(re, i)) > NEGLIGIBLE || fabsl(at(im, i)) > NEGLIGIBLE)
        target = min(target, babySteps.at(i).getChainIndex());
    if (target == numeric_limits<int>::max())
      throw logic_error("linearCombination: no term above the constant");
    // The rescale divides by the prime at target, so this product scale lands on the table's scale
    // for target - 1.
    const double productScale = seal->getAccurateScale(target - 1) *
                                static_cast<double>(seal->getModulusChain()->at(target));
    CTile imaginary(*context);
    for (int i = 1; i <= degree; ++i) {
      for (auto [c, part] : {make_pair(at(re, i), &sum), make_pair(at(im, i), &imaginary)}) {
        if (fabsl(c) <= NEGLIGIBLE)
          continue;
        CTile v = babySteps.at(i);
        dynamic_cast<SealCkksCiphertext&>(v.getImpl()).setChainIndex(seal->getParmsId(target));
        // The constant's scale makes up the difference between this step's own scale and
        // productScale, which is what allows addRaw.
        v.multiplyPlainRaw(utils->encode(static_cast<double>(c), target, productScale / v.getScale()));
        if (part->isEmpty())
          *part = std::move(v);
        else
          part->addRaw(v);
      }
    }
    // The terms with imaginary coefficients are summed first and multiplied by i once, before the
    // shared rescale.
    if (!imaginary.isEmpty()) {
      imaginary.multiplyPlainRaw(imaginaryUnit(target));
      if (sum.isEmpty())
        sum = std::move(imaginary);
      else
        sum.addRaw(imaginary);
    }
    sum.rescale();
    // Added after the rescale, so the constant is encoded at the final scale and chain index.
    addConstant(sum, constantOf(re), constantOf(im));
    return sum;
  }
  // Without accurate scaling each term is multiplied separately, and add brings terms from
  // different baby steps together.
  for (int i = 1; i <= degree; ++i) {
    if (fabsl(at(re, i)) <= NEGLIGIBLE && fabsl(at(im, i)) <= NEGLIGIBLE)
      continue;
    CTile real = babySteps.at(i);
    CTile imaginary = babySteps.at(i);
    multiplyByConstant(real, at(re, i), imaginary, at(im, i));
    if (sum.isEmpty())
      sum = std::move(real);
    else
      sum.add(real);
  }
  if (sum.isEmpty())
    throw logic_error("linearCombination: no term above the constant");
  addConstant(sum, constantOf(re), constantOf(im));
  return sum;
}

void PatersonStockmeyerChHe::multiplyByConstant(CTile& real, long double re, CTile& imaginary, long double im) const
{
  // Real and imaginary parts by separate scalar products; i then multiplies exactly at scale 1.
  bool hasReal = fabsl(re) > NEGLIGIBLE;
  if (hasReal)
    real.multiplyPlain(utils->encode(static_cast<double>(re), real.getChainIndex(), real.getScale()));
  // real already holds the result here. Were both parts negligible, it would come back
  // unmultiplied, hence the precondition.
  if (fabsl(im) <= NEGLIGIBLE)
    return;
  imaginary.multiplyPlain(utils->encode(static_cast<double>(im), imaginary.getChainIndex(), imaginary.getScale()));
  imaginary.multiplyPlainRaw(imaginaryUnit(imaginary.getChainIndex()));
  if (hasReal)
    real.add(imaginary);
  else
    real = std::move(imaginary);
}

void PatersonStockmeyerChHe::addConstant(CTile& c, long double re, long double im) const
{
  if (fabsl(im) > NEGLIGIBLE) {
    Encoder enc(*context);
    enc.setDefaultScale(c.getScale());
    PTile p(*context);
    enc.encode(p, complex<double>(static_cast<double>(re), static_cast<double>(im)), c.getChainIndex());
    c.addPlain(p);
  } else if (fabsl(re) > NEGLIGIBLE) {
    c.addPlain(utils->encode(static_cast<double>(re), c.getChainIndex(), c.getScale()));
  }
}

// Encodes i once per chain index and reuses it. The reference survives later insertions, as
// std::map guarantees, until precomputeSplit clears the map.
const PTile& PatersonStockmeyerChHe::imaginaryUnit(int ci) const
{
  auto it = imaginaryUnits.find(ci);
  if (it == imaginaryUnits.end())
    it = imaginaryUnits.emplace(ci, utils->getScale1Encoding(complex<double>(0, 1), ci)).first;
  return it->second;
}

// Builds T_i = 2 T_d T_(i-d) - T_(2d-i), with d the largest power of two below i, which keeps the
// depth at ceil(log2 i). T_3 = 2 T_2 T_1 - T_1 and T_6 = 2 T_4 T_2 - T_2. At i = 2d the last term
// is T_0, subtracted as the plaintext 1.
void PatersonStockmeyerChHe::calculateBs(const CTile& x, int kk, const CTile& one)
{
  babySteps.clear();
  vector<CTile> t;
  t.push_back(one);
  t.push_back(x);
  int d = 1;
  for (int i = 2; i <= kk; ++i) {
    CTile f = t[d];
    doubleInPlace(f);
    f.multiply(t[i - d]);
    if (i == 2 * d)
      f.subPlain(utils->encode(1, f.getChainIndex(), f.getScale()));
    else
      f.sub(t[2 * d - i]);
    t.push_back(f);
    // d is the largest power of two below the next i.
    if ((i & (i - 1)) == 0)
      d *= 2;
  }
  t.resize(kk + 1, CTile(*context));
  babySteps = std::move(t);
}

// Fills giantSteps[i] with T_(k * 2^i) and oddGiantSteps[i] with T_(k * (2^i - 1)), both for i up
// to mm. With k = 4 and mm = 3 these are T_4, T_8, T_16, T_32 and T_0, T_4, T_12, T_28.
void PatersonStockmeyerChHe::calculateGs(int mm, const CTile&, const CTile&, const CTile& one)
{
  const CTile& tk = babySteps.at(k);
  giantSteps.clear();
  giantSteps.push_back(tk);
  CTile g = tk;
  oddGiantSteps.clear();
  oddGiantSteps.push_back(one);
  CTile h = one;
  for (int i = 0; i < mm; ++i) {
    if (i == 0) {
      h = tk;
      h.setChainIndex(h.getChainIndex() - 1);
    } else {
      doubleInPlace(h);
      // Uses 2 T_a T_b = T_(a+b) + T_(b-a), where the indices differ by k, so T_k is what must be
      // subtracted. g has to be doubled after this, not before.
      h.multiply(g);
      h.sub(giantSteps[0]);
    }
    oddGiantSteps.push_back(h);
    g = doubledStep(g);
    giantSteps.push_back(g);
  }
}

// Rewrites c as (T_half + l) q + sp - T_top and recurses on q and sp with p - 1. The degree of c
// must not exceed top = k * (2^p - 1), which stepsFor provides. For k = 4 and p = 3, top is 28,
// half 16 and halfTop 12.
CTile PatersonStockmeyerChHe::sp1(const vector<long double>& c, int p) const
{
  if (c.size() == 1)
    throw runtime_error("unexpected call to sp1 with a constant polynomial. Need to call sp1_deg0 instead in this "
                        "case.");
  int top = static_cast<int>((pow(2.0, p) - 1) * k);
  int halfPos = static_cast<int>(pow(2.0, p - 1) * k);
  int halfTop = static_cast<int>((pow(2.0, p - 1) - 1) * k);
  // Adding T_top fixes the degree of q at halfTop, the top degree of the next level down. The
  // subtraction at the end of the method takes it out again.
  vector<long double> cp = add_coef(c, top, 1);
  vector<long double> divisor(halfPos + 1, 0.0L);
  divisor.back() = 1;
  auto [q, r] = t_div(cp, divisor);
  // Taking T_halfTop out before dividing by q and putting it back into s gives sp degree halfTop
  // as well. l stays below degree k, so baby steps suffice for it.
  vector<long double> rp = add_coef(r, halfTop, -1);
  auto [l, s] = t_div(rp, q);
  CTile u(*context);
  PTile w(*context);
  bool f = true;
  sp1_eval(l, p, u, w, f);
  vector<long double> sp = add_coef(s, halfTop, 1);
  CTile t = giantSteps.at(p - 1);
  if (!u.isEmpty())
    t.add(u);
  else if (!f)
    t.addPlain(w);
  // At p = 1, halfTop is 0 and both q and sp are constants, so plaintexts replace the recursion.
  // The second is encoded after the multiplication, at the scale t has by then.
  if (p == 1) {
    t.multiplyPlain(sp1_deg0(q, t.getChainIndex(), t.getScale()));
    t.addPlain(sp1_deg0(sp, t.getChainIndex(), t.getScale()));
  } else {
    CTile a = sp1(q, p - 1);
    CTile b = sp1(sp, p - 1);
    t.multiply(a);
    t.add(b);
  }
  t.sub(oddGiantSteps.at(p));
  return t;
}

// Leaves the sum of l in u, or in w when l is just a constant. f is false while a constant waits
// in w; u empty with f true means l is zero.
void PatersonStockmeyerChHe::sp1_eval(const vector<long double>& l, int p, CTile& u, PTile& w, bool& f) const
{
  f = true;
  for (size_t i = 0; i < l.size(); ++i) {
    if (fabsl(l[i]) <= 1e-15L)
      continue;
    if (i == 0) {
      const CTile& g = giantSteps.at(p - 1);
      // Encoded to match the giant step, since the caller adds w straight to it when no other term
      // exists.
      w = utils->encode(static_cast<double>(l[0]), g.getChainIndex(), g.getScale());
      f = false;
      continue;
    }
    CTile v = babySteps.at(i);
    v.multiplyPlain(utils->encode(static_cast<double>(l[i]), v.getChainIndex(), v.getScale()));
    if (!u.isEmpty()) {
      u.add(v);
    } else if (f) {
      u = std::move(v);
    } else {
      // The first ciphertext term absorbs the waiting constant.
      v.addPlain(w);
      u = std::move(v);
      f = true;
    }
  }
}

PTile PatersonStockmeyerChHe::sp1_deg0(const vector<long double>& c, int ci, double sc) const
{
  if (c.size() != 1)
    throw runtime_error("sp1_deg0 can only be called with a polynomial of degree 0, and got degree = " +
                        to_string(static_cast<long>(c.size()) - 1));
  Encoder enc(*context);
  enc.setDefaultScale(sc);
  PTile p(*context);
  enc.encode(p, static_cast<double>(c[0]), ci);
  return p;
}

// Long division in the Chebyshev basis: A = Q B + R, with R shorter than B. T_3 divided by T_2
// gives Q = 2 T_1 and R = -T_1, since 2 T_1 T_2 = T_3 + T_1. An A shorter than B yields an empty Q
// and R = A.
pair<vector<long double>, vector<long double>> PatersonStockmeyerChHe::t_div(const vector<long double>& A,
                                                                             vector<long double> B)
{
  int a = static_cast<int>(A.size());
  int b = static_cast<int>(B.size());
  vector<long double> Q(a - b + 1 > 0 ? a - b + 1 : 0, 0.0L);
  vector<long double> R = A;
  int len = a;
  while (len >= b) {
    long double rho = R[len - 1];
    // A product T_i T_j puts half its weight on T_(i+j), so the leading quotient term is doubled,
    // except where one factor is T_0 and nothing is split.
    long double delta = (b == 1 || len == b) ? rho / B[b - 1] : 2 * rho / B[b - 1];
    Q[len - b] = delta;
    for (int j = 0; j < b; ++j)
      R[len - b + j] += delta * B[j] * (-0.5L);
    // The other half of the product falls on T_|i-j|, which abs folds back for negative
    // differences.
    for (int j = 0; j < b; ++j)
      R[abs(len - b - j)] += delta * B[j] * (-0.5L);
    --len;
  }
  R.resize(len);
  return {Q, R};
}

vector<long double> PatersonStockmeyerChHe::add_coef(const vector<long double>& c, int index, long double value)
{
  vector<long double> r = c;
  if (index >= static_cast<int>(r.size()))
    r.resize(index + 1, 0.0L);
  r[index] += value;
  return r;
}

} // namespace ulvarix
