// Sign, comparison, absolute value and the sigmoids of FunctionEvaluator.

#include <cmath>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/FunctionEvaluator.h"

namespace ulvarix {

const double FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE = 51.06005478143692;
const double FunctionEvaluator::SIGMOID_POLY_RANGE = 8;
// Each factor scales the input before its table is applied, so the sign of sig7Factor and the
// signs of the odd sig7Coeffs belong together: the slope at 0 is -0.125 * -1.73496 = 0.21687.
// Changing one without the other mirrors the curve.
const double FunctionEvaluator::sig3Factor = 0.125;
const double FunctionEvaluator::sig7Factor = -0.125;
const double FunctionEvaluator::sig9Factor = 0.1;
const std::vector<double> FunctionEvaluator::sig3Coeffs = {0.5, 1.20096, 0, -0.81562};
const std::vector<double> FunctionEvaluator::sig7Coeffs = {0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739};
const std::vector<double> FunctionEvaluator::sig9Coeffs = {
    0.5, 2.318583878945927, 0, -11.622557469576737, 0, 37.47469955977713, 0, -58.559563142590484, 0, 34.36770115907552};

namespace {

// g1(x) = (2126 x - 1359 x^3) / 1024 and its [0, 1] form.
const std::vector<double> G1 = {0, 2.076171875, 0, -1.3271484375};
// Half of G1 plus 0.5: g1(1) = 0.7490234375 becomes 0.87451171875, and 0 becomes 0.5.
const std::vector<double> G1_BINARY = {0.5, 1.0380859375, 0, -0.66357421875};

// An odd degree-7 polynomial in the factored form
// lead * x * (x^2 + u) * ((x^2 + v) x^2 + w).
struct FactoredOdd7
{
  double lead;
  // Half of lead; with 0.5 added at the end it turns p(x) into (p(x) + 1) / 2 without another
  // multiplication.
  double binaryLead;
  double u;
  double v;
  double w;
};

// g3(x) = (4589 x - 16577 x^3 + 25614 x^5 - 12860 x^7) / 1024
const FactoredOdd7 G3 = {-12.55859375, -6.279296875, -1.1309851054301223, -0.8607722818171561, 0.3155151399266237};
// f3(x) = (35 x - 35 x^3 + 21 x^5 - 5 x^7) / 16
const FactoredOdd7 F3 = {-0.3125, -0.15625, -2.525847987286031, -1.6741520127139695, 2.7713465082755633};

// Levels src can still spend before it reaches the bootstrapping minimum; negative once it is
// below that.
int levelsLeft(const CTile& src) { return src.getChainIndex() - src.getHeContext().getMinChainIndexForBootstrapping(); }

// Spends three levels: the square and the scaled src sit one level down, v * t and src * u two,
// the last product three. At x = 1 with F3 it gives -0.3125 * -1.525848 * 2.097195 = 1, so f3
// keeps 1 in place.
void evalFactoredOdd7(CTile& src, const FactoredOdd7& p, bool binary)
{
  const HeContext& he = src.getHeContext();
  if (he.getBootstrappable() && levelsLeft(src) < 3)
    src.bootstrap();
  CTile t(src);
  t.square();
  // Folding the factor into src here costs no depth, since the square has used a level on the
  // other operand anyway.
  src.multiplyScalar(binary ? p.binaryLead : p.lead);
  CTile u(t);
  u.addScalar(p.u);
  CTile v(t);
  v.addScalar(p.v);
  v.multiply(t);
  v.addScalar(p.w);
  src.multiply(u);
  src.multiply(v);
  if (binary)
    src.addScalar(0.5);
}

// The factor spends a level: from the bootstrapping minimum it would take src to chain index 0, whose bootstrap
// holds less than the declared range, so a bootstrappable context bootstraps src first there.
void scaleByInverse(CTile& src, double bound)
{
  double s = 1 / bound;
  if (s == 1)
    return;
  if (src.getHeContext().getBootstrappable() && levelsLeft(src) < 1)
    src.bootstrap();
  src.multiplyScalar(s);
}

void bootstrapIfFewerLevels(CTile& src, int depth)
{
  // depth is what the caller's polynomial spends. A context that cannot bootstrap is left alone,
  // so there the input must bring the levels itself.
  const HeContext& he = src.getHeContext();
  if (he.getBootstrappable() && levelsLeft(src) < depth)
    src.bootstrap();
}

// (u + a) u + (u + b)(t c) + e with t = x^2, u = x^4.
CTile quarticForm(const CTile& t, const CTile& u, double a, double b, double c, double e)
{
  // Expands to x^8 + c x^6 + a x^4 + b c x^2 + e, so the coefficient of x^2 is b * c and not b.
  CTile first(u);
  first.addScalar(a);
  first.multiply(u);
  CTile tc(t);
  // t lies one level above u, so scaling brings it to u's level and the whole form ends one level
  // below u.
  tc.multiplyScalar(c);
  CTile second(u);
  second.addScalar(b);
  second.multiply(tc);
  first.add(second);
  first.addScalar(e);
  return first;
}

// u + a t + e with t = x^2, u = x^4.
CTile quadraticInSquare(const CTile& t, const CTile& u, double a, double e)
{
  CTile res(t);
  res.multiplyScalar(a);
  res.add(u);
  res.addScalar(e);
  return res;
}

} // namespace

// ---- sign ----

void FunctionEvaluator::signGiant(CTile& target, int index, bool binary) const
{
  commitOnSuccess(target, [&](CTile& src) {
    if (index == 1) {
      deg3PolyEvalInPlace(src, binary ? G1_BINARY : G1);
      return;
    }
    if (index != 3)
      throw std::runtime_error(
          "Giant step functions for sign (g1, g2, ...) supported only for index 1 or 3 (i.e. g1 or g3)");
    evalFactoredOdd7(src, G3, binary);
  });
}

void FunctionEvaluator::signBaby(CTile& target, int index, bool binary) const
{
  commitOnSuccess(target, [&](CTile& src) {
    if (index != 3)
      throw std::runtime_error("baby step functions for sign (f1, f2, ...) supported only for index 3 (i.e. f3)");
    evalFactoredOdd7(src, F3, binary);
  });
}

void FunctionEvaluator::validateSignArguments(int gRep, int fRep, double bound, const std::string& caller)
{
  if (gRep < 0 || fRep < 0 || (gRep == 0 && fRep == 0))
    throw std::invalid_argument(caller + " - given gRep and fRep are invalid.");
  // NaN <= 0 is false, so it takes the finiteness test to refuse a NaN bound.
  if (!std::isfinite(bound) || bound <= 0)
    throw std::invalid_argument(caller + " - the bound on the absolute values must be a positive finite number, got " +
                                std::to_string(bound));
}

// Scales the values into [-1, 1], then applies g3 gRep times to push them away from 0 and f3 fRep
// times to draw them to -1 or 1. With gRep 2, fRep 1 and bound 1, 0.1 goes to 0.432, 0.972 and
// 1.000. Each step spends three levels, and a bound other than 1 spends one more.
void FunctionEvaluator::signInPlace(CTile& target, int gRep, int fRep, double bound, bool binary) const
{
  commitOnSuccess(target, [&](CTile& src) {
    validateSignArguments(gRep, fRep, bound, "FunctionEvaluator::signInPlace");
    scaleByInverse(src, bound);
    auto refresh = [&]() {
      // The threshold is the three levels evalFactoredOdd7 needs, so under automatic bootstrapping
      // the refresh happens here, before the check there, and the imaginary part is cleared along
      // with it.
      if (he.getAutomaticBootstrapping() && src.getChainIndex() < he.getMinChainIndexForBootstrapping() + 3) {
        src.bootstrap();
        src.nullifyImaginaryPart();
      }
    };
    for (int i = 0; i < gRep; ++i) {
      refresh();
      // Just the very last step may map to [0, 1]. Done earlier, it would turn -1 into 0 and 0
      // into 0.5, and the steps after it would read the wrong signs.
      signGiant(src, 3, binary && i == gRep - 1 && fRep == 0);
    }
    for (int i = 0; i < fRep; ++i) {
      refresh();
      signBaby(src, 3, binary && i == fRep - 1);
    }
  });
}

// Plain counterpart of signInPlace with the same factored polynomials, but without the scaling by
// a bound and without the [0, 1] form: x must already lie in [-1, 1].
double FunctionEvaluator::signInClear(double x, int gRep, int fRep)
{
  auto eval = [](double y, const FactoredOdd7& p) {
    const double t = y * y;
    return p.lead * y * (t + p.u) * ((t + p.v) * t + p.w);
  };
  for (int i = 0; i < gRep; ++i)
    x = eval(x, G3);
  for (int i = 0; i < fRep; ++i)
    x = eval(x, F3);
  return x;
}

CTile FunctionEvaluator::sign(const CTile& src, int gRep, int fRep, double bound, bool binary) const
{
  CTile res(src);
  signInPlace(res, gRep, fRep, bound, binary);
  return res;
}

CTile FunctionEvaluator::compare(const CTile& a, const Tile& b, int gRep, int fRep, double bound) const
{
  CTile res(a);
  compareInPlace(res, b, gRep, fRep, bound);
  return res;
}

// Gives about 1 where a > b, about 0 where a < b and 0.5 where they are equal. The bound has to
// cover |a - b|, not the operands: values in [-10, 10] need a bound of 20.
void FunctionEvaluator::compareInPlace(CTile& target, const Tile& b, int gRep, int fRep, double bound) const
{
  commitOnSuccess(target, [&](CTile& a) {
    a.subTile(b);
    signInPlace(a, gRep, fRep, bound, true);
  });
}

CTile FunctionEvaluator::abs(const CTile& src, int gRep, int fRep, double bound)
{
  CTile res = sign(src, gRep, fRep, bound, false);
  // The sign was taken of src / bound, but the product uses src itself, so the result has the full
  // magnitude.
  res.multiply(src);
  return res;
}

// ---- composite Remez sign ----

void FunctionEvaluator::compositeRemezDepth12SignInPlace(CTile& target, double bound, bool flag) const
{
  commitOnSuccess(target, [&](CTile& src) {
    UlvarixTimer timer("FunctionEvaluator::compositeRemezDepth12SignInPlace");
    // The counts 1, 1 are there to pass the repetition test; what is checked is the bound.
    validateSignArguments(1, 1, bound, "FunctionEvaluator::compositeRemezDepth12SignInPlace");
    scaleByInverse(src, bound);
    // The three polynomials are one composition and must run in this order, each on the output of
    // the one before. They spend 3 + 4 + 5 = 12 levels, not counting the scaling by the bound.
    compositeRemezDepth12Poly1(src);
    compositeRemezDepth12Poly2(src);
    compositeRemezDepth12Poly3(src, flag);
  });
}

CTile FunctionEvaluator::compositeRemezDepth12Sign(const CTile& src, double bound, bool flag) const
{
  CTile res(src);
  compositeRemezDepth12SignInPlace(res, bound, flag);
  return res;
}

void FunctionEvaluator::compositeRemezDepth12Poly1(CTile& target)
{
  commitOnSuccess(target, [&](CTile& src) {
    bootstrapIfFewerLevels(src, 3);
    CTile t(src);
    t.square();
    CTile w(t);
    w.addScalar(-0.81359646924872);
    w.multiply(t);
    w.addScalar(0.1671002894451792);
    // w needed the unshifted square, so t takes its own shift after w is done.
    t.addScalar(-1.001733934208482);
    src.multiplyScalar(-69.0142908232934);
    src.multiply(t);
    src.multiply(w);
  });
}

// Degree 15 in four levels: x, one factor quadratic in x and three quartic ones. p and q are
// multiplied with each other first; taking them into src one after the other would cost a fifth
// level.
void FunctionEvaluator::compositeRemezDepth12Poly2(CTile& target)
{
  commitOnSuccess(target, [&](CTile& src) {
    bootstrapIfFewerLevels(src, 4);
    CTile a(src);
    a.square();
    CTile u(a);
    u.square();
    CTile p = quadraticInSquare(a, u, -6.4381750271689, 10.406028342626783);
    CTile q = quadraticInSquare(a, u, -3.47207737258835, 3.091802281317467);
    CTile r = quadraticInSquare(a, u, -0.76712865592315, 0.174711594942524);
    a.addScalar(-3.8532403201229966);
    src.multiplyScalar(-0.445613365723361);
    src.multiply(a);
    src.multiply(r);
    p.multiply(q);
    src.multiply(p);
  });
}

// Degree 27 in five levels: x, one quadratic factor and three of degree 8 that share the powers d
// = x^2 and c = x^4. As in the second polynomial, two large factors are paired before they meet
// src.
void FunctionEvaluator::compositeRemezDepth12Poly3(CTile& target, bool flag)
{
  commitOnSuccess(target, [&](CTile& src) {
    bootstrapIfFewerLevels(src, 5);
    CTile d(src);
    d.square();
    CTile c(d);
    c.square();
    CTile b = quarticForm(d, c, 36.4861437325013, 6.258944948035531, -9.796892953070389, 39.35615139861883);
    CTile t2 = quarticForm(d, c, 11.22399988819429, 2.230094843225788, -5.19814652056648, 5.24849575098608);
    CTile f0 = quarticForm(d, c, 0.677433236415669, 0.12732207930330736, -0.865259918121674, 0.0480959247884507);
    d.addScalar(-2.8141339555685962);
    // With the flag the result is mapped to [0, 1], as the binary forms of g3 and f3 are.
    src.multiplyScalar(flag ? -0.0940509182789395 : -0.188101836557879);
    src.multiply(d);
    src.multiply(f0);
    b.multiply(t2);
    src.multiply(b);
    if (flag)
      src.addScalar(0.5);
  });
}

// ---- sigmoid ----

void FunctionEvaluator::sigmoidInPlace(CTile& target, SigmoidType type) const
{
  commitOnSuccess(target, [&](CTile& src) {
    const std::vector<double>* table;
    double factor;
    switch (type) {
    case SIGMOID_DEGREE_3_POLYNOMIAL:
      table = &sig3Coeffs;
      factor = sig3Factor;
      break;
    case SIGMOID_DEGREE_7_POLYNOMIAL:
      table = &sig7Coeffs;
      factor = sig7Factor;
      break;
    case SIGMOID_DEGREE_9_POLYNOMIAL:
      table = &sig9Coeffs;
      factor = sig9Factor;
      break;
    default:
      always_assert(false);
    }
    // The scaling spends a level, so it comes before the bootstrap check, which then judges the
    // chain index the polynomial really starts from.
    src.multiplyScalar(factor);
    if (needsBootstrapFirst(src, *table, MIN_DEPTH))
      src.bootstrap();
    minDepthPolyEvalInPlace(src, *table);
  });
}

void FunctionEvaluator::sigmoid(CTile& dst, const CTile& src, SigmoidType type) const
{
  dst = src;
  sigmoidInPlace(dst, type);
}

void FunctionEvaluator::sigmoid3InPlace(CTile& src) const { sigmoidInPlace(src, SIGMOID_DEGREE_3_POLYNOMIAL); }

void FunctionEvaluator::sigmoid7InPlace(CTile& src) const { sigmoidInPlace(src, SIGMOID_DEGREE_7_POLYNOMIAL); }

void FunctionEvaluator::sigmoid9InPlace(CTile& src) const { sigmoidInPlace(src, SIGMOID_DEGREE_9_POLYNOMIAL); }

// Approximates the sigmoid by a soft sign: the scaled input goes through g3, g1 and the [0, 1]
// form of f3, so 0 gives 0.5. The range takes part in nothing but the check; the steepness comes
// from scale.
void FunctionEvaluator::sigmoidBySignScaled(CTile& target, double range, double scale)
{
  commitOnSuccess(target, [&](CTile& src) {
    UlvarixTimer timer("sigmoidBySignScaled");
    if (range != 30)
      throw std::runtime_error("Sigmoid approximation currently supports only range of [-30,30]");
    src.multiplyScalar(scale / SIGMOID_FROM_SIGN_SCALE);
    signGiant(src, 3, false);
    deg3PolyEvalInPlace(src, G1);
    signBaby(src, 3, true);
  });
}

} // namespace ulvarix
