/*
 * Evaluates polynomials and approximations of sign, sigmoid, square root, inverse, ReLU and GeLU
 * over encrypted tile tensors. Most methods hand commitOnSuccess a lambda that checks the tensor,
 * scales it into the domain of the approximation, bootstraps it as a whole if too few levels
 * remain, and then runs the tile-level evaluator fe on each used tile. That order matters, since
 * scaling can itself spend a level and the tiles must stay at a common chain index. Composite
 * functions call the simpler ones on their working tensor, as compare does with signInPlace and
 * geluBySigmoid with sigmoidBySignScaled. Beyond he and fe, set at construction, no state passes
 * between calls.
 */
#include "math/TTFunctionEvaluator.h"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "math/CTileTensor.h"

using namespace std;

namespace ulvarix {

namespace {

// A product about to be bootstrapped is made this many times smaller and multiplied back
// afterwards: 1500 goes through as 0.5. It is a whole number, so the cast to int on the way back
// loses nothing.
const double BOOTSTRAP_SCALE = 3000;
// Just above 1.702 * 30 = 51.06, so with the scale geluBySigmoid passes, an input of 30 lands just
// below 1, inside the sign steps' domain.
const double SIGN_SCALED_DIVISOR = 51.06005478143692;

// Every function here works slot by slot, and a complex-packed slot holds two elements: a non-linear
// function of the slot is not that function of each element.
void refuseComplexPacked(const TileTensor& src, const string& operation)
{
  src.getShape().validateNotComplexPacked(operation);
}

} // namespace

TTFunctionEvaluator::TTFunctionEvaluator(const HeContext& he) : he(he), fe(he, VERBOSITY_NONE) {}

// f gets each tile by reference and changes it in place. Callers pass the number of used tiles as
// count, and tiles from count on are left alone.
template <typename F>
void TTFunctionEvaluator::forTiles(CTileTensor& src, int count, F f) const
{
  for (int i = 0; i < count; ++i)
    f(src.getTileByFlatIndexImpl(i));
}

void TTFunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(CTileTensor& src, int depth)
{
  const HeContext& he = src.getHeContext();
  // With a minimum of 3 and a depth of 3, an src at chain index 5 is bootstrapped and one at 6 is
  // not. A context that cannot bootstrap goes on with the levels it has.
  if (he.getBootstrappable() && src.getChainIndex() < he.getMinChainIndexForBootstrapping() + depth)
    src.bootstrap();
}

void TTFunctionEvaluator::multiplyScalarAboveBootstrappingMinimum(CTileTensor& src, double factor)
{
  // The factor spends a level: from the bootstrapping minimum it would take src to chain index 0, whose bootstrap
  // holds less than the declared range, so a bootstrappable context bootstraps src first there.
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 1);
  src.multiplyScalar(factor);
}

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& target, const vector<double>& coefs, EvalType type) const
{
  target.commitOnSuccess([&](CTileTensor& src) {
    TimerSection timer("TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<double>, EvalType)");
    refuseComplexPacked(src, "polyEvalInPlace");
    src.validatePacked();
    // Runs before the first read of coefs[0] below.
    FunctionEvaluator::requireCoefficients(coefs);
    // Refuses the zero polynomial by the single-tile rule; a constant one is an encrypted constant at each
    // tile's chain index, with the constant in the used slots only (the free coefficient is not removed
    // from a polynomial that has nothing else, as that would leave the zero polynomial).
    if (FunctionEvaluator::polyEvalGetMaxExponent(coefs) == 0) {
      // Each tile becomes a fresh encryption of zeros at its own chain index, so the result no
      // longer depends on the input, and the constant is then added under the used-slot mask.
      Encoder enc(he);
      forTiles(src, src.getNumUsedTiles(), [&](CTile& t) {
        enc.encodeEncrypt(t, vector<double>(he.slotCount(), 0), t.getChainIndex());
      });
      src.addScalar(coefs[0], true);
      return;
    }
    vector<double> copy = coefs;
    double c0 = copy[0];
    // Without its free coefficient the polynomial takes 0 to 0, so zeros in unused slots survive
    // the tile evaluation. For 2 + 3x the tiles compute 3x and the 2 is added to the used slots
    // afterwards. A coefficient within 1e-10 of zero is left in place, which saves the addition.
    bool addFree = !MathUtils::isEqual(c0, 0, 1e-10);
    if (addFree)
      copy[0] = 0;
    // Tile 0 decides for the whole tensor, so that all tiles are bootstrapped together and keep
    // one chain index.
    if (fe.polyEvalNeedBs(src.getTileByFlatIndex(0), copy, type))
      src.bootstrap();
    forTiles(src, src.getNumUsedTiles(), [&](CTile& t) { fe.polyEvalInPlace(t, copy, type); });
    if (addFree)
      src.addScalar(c0, true);
  });
}

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& target, const vector<CTile>& coefs, bool normalized) const
{
  target.commitOnSuccess([&](CTileTensor& src) {
    TimerSection timer("TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<CTile>, bool)");
    refuseComplexPacked(src, "polyEvalInPlace");
    src.validatePacked();
    FunctionEvaluator::requireCoefficients(coefs.size());
    // The free coefficient goes into the used slots only, as a masked tensor of src's shape.
    if (coefs.size() == 1 && !normalized) {
      // The polynomial is the constant c0.
      src = src.duplicateAndMaskTile(coefs[0]);
      return;
    }
    // A single coefficient gets here only when normalized: the polynomial is then x + c0, src
    // already holds x, and only the addition below is left to do.
    if (coefs.size() >= 2) {
      if (fe.polyEvalNeedBs(src.getTileByFlatIndex(0), static_cast<int>(coefs.size()), normalized))
        src.bootstrap();
      forTiles(src, src.getNumUsedTiles(), [&](CTile& t) { fe.polyEvalInPlace(t, coefs, normalized, true); });
    }
    src.add(src.duplicateAndMaskTile(coefs[0]));
  });
}

void TTFunctionEvaluator::powInPlace(CTileTensor& target, int degree) const
{
  target.commitOnSuccess([&](CTileTensor& src) {
    TimerSection timer("TTFunctionEvaluator::powInPlace");
    refuseComplexPacked(src, "powInPlace");
    src.validatePacked();
    forTiles(src, src.getNumUsedTiles(), [&](CTile& t) { fe.powInPlace(t, degree, false, false, 0); });
    // x^0 is 1 in the unused slots too.
    if (degree == 0)
      src.shape.setAllUnusedSlotsUnknown();
  });
}

void TTFunctionEvaluator::sigmoid3InPlace(CTileTensor& target) const
{
  target.commitOnSuccess([&](CTileTensor& src) {
    TimerSection timer("TTFunctionEvaluator::sigmoid3InPlace");
    refuseComplexPacked(src, "sigmoid3InPlace");
    src.validatePacked();
    // Equivalent to asking for a depth of 2: one level for the square and the scalar products,
    // which run side by side, and one for the product that joins them.
    if (he.getBootstrappable() && src.getChainIndex() - he.getMinChainIndexForBootstrapping() <= 1)
      src.bootstrap();
    const vector<double>& c = FunctionEvaluator::sig3Coeffs;
    if (c.size() < 4)
      throw out_of_range("vector");
    double c0 = c.at(0), c1 = c.at(1), c3 = c.at(3);
    double f = FunctionEvaluator::sig3Factor;
    CTileTensor t = src.getSquare();
    // Computes (c3 * f^3 * x) * x^2 + c1 * f * x + c0. Folding f into the coefficients avoids the
    // extra level that scaling x first would spend.
    CTileTensor u = src.getMultiplyScalar(c3 * f * f * f);
    u.multiply(t);
    CTileTensor v = src.getMultiplyScalar(c1 * f);
    u.add(v);
    u.addScalar(c0, true);
    src = u;
  });
}

void TTFunctionEvaluator::sigmoid7InPlace(CTileTensor& target) const
{
  target.commitOnSuccess([&](CTileTensor& src) {
    TimerSection timer("TTFunctionEvaluator::sigmoid7InPlace");
    refuseComplexPacked(src, "sigmoid7InPlace");
    // Spends a level ahead of the polynomial, so polyEvalInPlace makes its bootstrapping decision
    // on the chain index that is left. It also does the packing check.
    src.multiplyScalar(FunctionEvaluator::sig7Factor);
    polyEvalInPlace(src, FunctionEvaluator::sig7Coeffs, MIN_DEPTH);
  });
}

void TTFunctionEvaluator::sigmoid9InPlace(CTileTensor& target) const
{
  target.commitOnSuccess([&](CTileTensor& src) {
    TimerSection timer("TTFunctionEvaluator::sigmoid9InPlace");
    refuseComplexPacked(src, "sigmoid9InPlace");
    src.multiplyScalar(FunctionEvaluator::sig9Factor);
    polyEvalInPlace(src, FunctionEvaluator::sig9Coeffs, MIN_DEPTH);
  });
}

void TTFunctionEvaluator::sigmoidInPlace(CTileTensor& src, SigmoidType type) const
{
  switch (type) {
  case SIGMOID_DEGREE_3_POLYNOMIAL:
    sigmoid3InPlace(src);
    return;
  case SIGMOID_DEGREE_7_POLYNOMIAL:
    sigmoid7InPlace(src);
    return;
  case SIGMOID_DEGREE_9_POLYNOMIAL:
    sigmoid9InPlace(src);
    return;
  }
  // Reached only by a type that matches none of the cases above.
  always_assert_fail("false", __FILE__, __LINE__, "sigmoidInPlace");
}

void TTFunctionEvaluator::signInPlace(CTileTensor& target, int gRep, int fRep, double maxAbsVal, bool binaryRes) const
{
  // Without a step the scaled input would come back as its own sign, in compare as a - b instead of a 0/1.
  FunctionEvaluator::validateSignArguments(gRep, fRep, maxAbsVal, "TTFunctionEvaluator::signInPlace");
  target.commitOnSuccess([&](CTileTensor& src) {
    TimerSection timer("TTFunctionEvaluator::signInPlace");
    refuseComplexPacked(src, "signInPlace");
    src.validatePacked();
    // Brings [-maxAbsVal, maxAbsVal] into [-1, 1]: with 8, an input of 4 becomes 0.5. A bound of 1
    // needs no scaling and spends no level.
    if (maxAbsVal != 1)
      multiplyScalarAboveBootstrappingMinimum(src, 1 / maxAbsVal);
    // After the scaling, whose mask clears the flags: the step takes the unused slots' zeros to 0 or 0.5.
    src.shape.setAllUnusedSlotsUnknown();
    int used = src.getNumUsedTiles();
    for (int i = 0; i < gRep; ++i) {
      // Only the very last step of the whole sequence may map to 0/1, as the steps before it need
      // values around -1 and 1. With fRep 0 that is the last giant step, otherwise the last baby
      // step below.
      bool last = binaryRes && fRep == 0 && i == gRep - 1;
      bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
      forTiles(src, used, [&](CTile& t) { fe.signGiant(t, 3, last); });
    }
    for (int i = 0; i < fRep; ++i) {
      bool last = binaryRes && i == fRep - 1;
      bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
      forTiles(src, used, [&](CTile& t) { fe.signBaby(t, 3, last); });
    }
  });
}

CTileTensor TTFunctionEvaluator::compare(const CTileTensor& a, const TileTensor& b, int gRep, int fRep,
                                         double maxDiff) const
{
  TimerSection timer("TTFunctionEvaluator::compare");
  refuseComplexPacked(a, "compare");
  refuseComplexPacked(b, "compare");
  // maxDiff must bound |a - b|, not the operands: 5 against 3 with maxDiff 4 enters the sign steps
  // as 0.5. Equal entries give a difference of 0 and come out near 0.5.
  CTileTensor r = a.getSubTileTensor(b);
  signInPlace(r, gRep, fRep, maxDiff, true);
  return r;
}

void TTFunctionEvaluator::sqrt(CTileTensor& target, int numIterations) const
{
  target.commitOnSuccess([&](CTileTensor& src) {
    TimerSection timer("TTFunctionEvaluator::sqrt");
    refuseComplexPacked(src, "sqrt");
    src.validatePacked();
    forTiles(src, src.getNumUsedTiles(), [&](CTile& t) { fe.sqrt(t, numIterations); });
  });
}

void TTFunctionEvaluator::inversePositive(CTileTensor& target, double lowerBound, double upperBound,
                                          int bitResolution) const
{
  target.commitOnSuccess([&](CTileTensor& src) {
    TimerSection timer("TTFunctionEvaluator::inversePositive");
    refuseComplexPacked(src, "inversePositive");
    src.validatePacked();
    // Unused slots known to be zero would take the approximation of 1/0, past the declared range (1365 at 10
    // bits with bounds 0.5 and 1), and spoil every slot where the result lands at chain index 0: they take the
    // middle of the bounds instead (two additions, no level), and come back near its inverse.
    if (!src.getShape().containsUnknownUnusedSlots()) {
      // With bounds 0.5 and 1 the middle is 0.75: the first addition reaches every slot and the
      // second takes it back from the used ones, so a used 0.6 stays 0.6 while an unused 0 becomes
      // 0.75.
      const double middle = (lowerBound + upperBound) / 2;
      src.addScalar(middle, false);
      src.addScalar(-middle, true);
    }
    // The unused slots no longer hold zeros. Marking them has to follow the check above, which
    // reads the same flag.
    src.shape.setAllUnusedSlotsUnknown();
    forTiles(src, src.getNumUsedTiles(),
             [&](CTile& t) { fe.inversePositive(t, lowerBound, upperBound, bitResolution); });
  });
}

void TTFunctionEvaluator::multiplyAndBootstrapIfNeeded(CTileTensor& target, const CTileTensor& b,
                                                       int chainIndexForBootstrapping) const
{
  target.commitOnSuccess([&](CTileTensor& a) {
    bool bootstrappable = he.getBootstrappable();
    int m = bootstrappable ? he.getMinChainIndexForBootstrapping() : 0;
    if (bootstrappable && chainIndexForBootstrapping < m)
      always_assert_fail("chainIndexForBootstrapping >= he.getMinChainIndexForBootstrapping()", __FILE__, __LINE__,
                         "multiplyAndBootstrapIfNeeded");
    int ca = a.getChainIndex();
    int cb = b.getChainIndex();
    // The product is expected one level below the lower operand. If that reaches the threshold a
    // bootstrap will follow, so the product is shrunk first, provided the higher operand has a
    // level above the minimum to spend. With m 2, threshold 3 and operands at 5 and 4, the first
    // is scaled down to 4, the product lands at 3 and is bootstrapped.
    bool scale = bootstrappable && min(ca, cb) - 1 <= chainIndexForBootstrapping && max(ca, cb) > m;
    // The scaling falls on the operand with the higher chain index, whose spare level would be
    // lost in the product anyway. When both are equal, the product lands one level lower.
    if (ca >= cb) {
      if (scale)
        a.multiplyScalar(1 / BOOTSTRAP_SCALE);
      a.multiply(b);
    } else {
      CTileTensor bc = b;
      if (scale)
        bc.multiplyScalar(1 / BOOTSTRAP_SCALE);
      a.multiply(bc);
    }
    if (bootstrappable && a.getChainIndex() <= chainIndexForBootstrapping)
      a.bootstrap();
    // Undoes the scaling, and must stay after the bootstrap, which is meant to see the small
    // values.
    if (scale)
      a.multiplyScalar(static_cast<int>(BOOTSTRAP_SCALE));
  });
}

void TTFunctionEvaluator::multiplyMany(CTileTensor& res, const vector<CTileTensor>& src) const
{
  // Sorted by decreasing chain index, so begin() is the tensor with the most levels left.
  multimap<int, CTileTensor, greater<int>> byChainIndex;
  auto combineFirstTwo = [&](multimap<int, CTileTensor, greater<int>>::iterator first) {
    auto second = next(first);
    CTileTensor prod = first->second;
    prod.multiply(second->second);
    int c = prod.getChainIndex();
    byChainIndex.erase(first);
    byChainIndex.erase(second);
    byChainIndex.emplace(c, move(prod));
    return c;
  };
  for (const CTileTensor& t : src) {
    int c = t.getChainIndex();
    byChainIndex.emplace(c, t);
    // Keeps at most one tensor per chain index, merging like carries in a binary counter. Four
    // tensors at 5 give two products at 4 and then one at 3, where multiplying them one after
    // another would end at 2.
    for (;;) {
      auto it = byChainIndex.lower_bound(c);
      if (it == byChainIndex.end() || it->first != c)
        always_assert_fail("it != cIToCTileTensor.end()", __FILE__, __LINE__, "multiplyMany");
      auto after = next(it);
      if (after == byChainIndex.end() || after->first != c)
        break;
      c = combineFirstTwo(it);
    }
  }
  // The leftovers all differ in chain index. Joining the two highest first spends levels that the
  // lower ones do not have: 5, 4 and 3 become 3 and 3, then 2.
  while (byChainIndex.size() >= 2)
    combineFirstTwo(byChainIndex.begin());
  if (byChainIndex.empty())
    always_assert_fail("!cIToCTileTensor.empty()", __FILE__, __LINE__, "multiplyMany");
  res = byChainIndex.begin()->second;
}

void TTFunctionEvaluator::goldschmitInverseSqrt(CTileTensor& target, int numIterations, double maxAbsVal,
                                                double inputFactor, double outputFactor) const
{
  refuseComplexPacked(target, "goldschmitInverseSqrt");
  target.commitOnSuccess([&](CTileTensor& src) {
    if (maxAbsVal <= 0)
      throw invalid_argument("1/sqrt approximation failed: the given maxAbsVal (" + to_string(maxAbsVal) +
                             ") is not positive.");
    CTileTensor x = src;
    // The iteration needs x in (0, 1], so the input is divided by its largest possible value.
    double range = maxAbsVal * inputFactor;
    if (!MathUtils::isEqual(range, 1, 1e-10))
      multiplyScalarAboveBootstrappingMinimum(x, 1 / range);
    bool bootstrappable = he.getBootstrappable();
    int d = bootstrappable ? he.getMinChainIndexForBootstrapping() : 0;
    if (bootstrappable && x.getChainIndex() < d + 2)
      x.bootstrap();

    vector<CTileTensor> factors;
    CTileTensor y0 = x;
    y0.negate();
    y0.addScalar(2, true);
    // With P the product of the factors so far, h is x * P^2 / 2. As h nears 1/2 the next factor
    // 1.5 - h nears 1 and P nears 1/sqrt(x). For x = 0.5 the factors are 1.5 and 0.9375, whose
    // product 1.40625 is already close to 1.41421.
    CTileTensor h = x.getMultiplyScalar(0.5);
    h.multiply(y0.getSquare());
    factors.push_back(y0);
    auto oneAndHalfMinus = [](const CTileTensor& t) {
      CTileTensor r = t;
      r.negate();
      r.addScalar(1.5, true);
      return r;
    };
    factors.push_back(oneAndHalfMinus(h));
    // Starts at 1 because two factors are already in the list. Each round first brings h up to
    // date with the latest factor, then derives the next one from it.
    for (int i = 1; i < numIterations; ++i) {
      multiplyAndBootstrapIfNeeded(h, factors.back().getSquare(), d + 1);
      factors.push_back(oneAndHalfMinus(h));
    }
    multiplyMany(src, factors);
    // Makes up for the division by range: with maxAbsVal 4 and both factors 1, an input of 2 is
    // iterated as 0.5, giving about 1.414, and c = 0.5 turns that into 0.707, which is 1/sqrt(2).
    // The std:: is needed because the member sqrt hides the library function here.
    double c = outputFactor / std::sqrt(maxAbsVal);
    if (!MathUtils::isEqual(c, 1, 1e-10))
      src.multiplyScalar(c);
  });
}

void TTFunctionEvaluator::relu(CTileTensor& target, double minInput, double maxInput) const
{
  refuseComplexPacked(target, "relu");
  target.commitOnSuccess([&](CTileTensor& src) {
    // Taken before the scaling, because the step computed from src must multiply the original
    // values at the end.
    CTileTensor copy = src;
    // The larger bound in magnitude serves both sides: for [-2, 8] everything is divided by 8.
    multiplyScalarAboveBootstrappingMinimum(src, 1 / max(abs(minInput), abs(maxInput)));
    int used = src.getNumUsedTiles();
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
    forTiles(src, used, [&](CTile& t) { fe.evalProductOfPolyDeg4Or3(t, FunctionEvaluator::sign15Apolys); });
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
    forTiles(src, used, [&](CTile& t) { fe.evalProductOfPolyDeg4Or3(t, FunctionEvaluator::sign15Bpolys); });
    // Turns values near -0.5 and 0.5 into a step near 0 and 1, so the product below keeps positive
    // inputs and brings negative ones close to 0.
    src.addScalar(0.5, true);
    src.multiply(copy);
  });
}

void TTFunctionEvaluator::sigmoidBySignScaled(CTileTensor& target, double maxAbsVal, double scale) const
{
  refuseComplexPacked(target, "sigmoidBySignScaled");
  target.commitOnSuccess([&](CTileTensor& src) {
    // The divisor and the fixed sequence of steps below fit this range only, so any other bound is
    // refused.
    if (maxAbsVal != 30)
      throw runtime_error("GeLU approximation currently supports only range of [-30,30]");
    multiplyScalarAboveBootstrappingMinimum(src, scale / SIGN_SCALED_DIVISOR);
    int used = src.getNumUsedTiles();
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    forTiles(src, used, [&](CTile& t) { fe.signGiant(t, 3, false); });
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 2);
    forTiles(src, used, [&](CTile& t) { fe.signGiant(t, 1, false); });
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    // Only this last step maps to 0/1; the two giant steps before it stay around zero.
    forTiles(src, used, [&](CTile& t) { fe.signBaby(t, 3, true); });
    // The step takes the unused slots' zeros to 0.5.
    src.shape.setAllUnusedSlotsUnknown();
  });
}

void TTFunctionEvaluator::geluBySigmoid(CTileTensor& target, double maxAbsVal) const
{
  refuseComplexPacked(target, "geluBySigmoid");
  target.commitOnSuccess([&](CTileTensor& src) {
    CTileTensor copy = src;
    // Approximates GeLU as x * sigmoid(1.702 * x): for x = 1 that is about 0.846. The copy keeps
    // the unscaled x, since this call overwrites src with the sigmoid.
    sigmoidBySignScaled(src, maxAbsVal, 1.702);
    src.multiply(copy);
  });
}

} // namespace ulvarix
