// Inverse, square root, ReLU, GeLU, one-hot and the minimum forwarding of FunctionEvaluator.

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/PTile.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CIBasedReducer.h"
#include "math/CTileReducer.h"
#include "math/FunctionEvaluator.h"
#include "math/MinMaxEvaluator.h"

namespace ulvarix {

// Factors of an inner odd degree-15 polynomial of a composite sign approximation.
const std::vector<std::vector<double>> FunctionEvaluator::sign15Apolys = {
    {0, -1081.2408837783098, 6345.1930279567705, -9782.41933892781},
    {-0.8482952842280321, -1.8468355250138357, -0.16359121479918542, 1.8349997174368853, 1},
    {0.05086566830713637, 0.4478958918044009, 1.4474400133977492, 2.0002593513959606, 1},
    {0.3878853760342909, -1.9837014652841354, 3.7832961729810104, -3.186626781857888, 1}};

// Factors of the outer polynomial, scaled so that the composition is about +-0.5 away from 0.
const std::vector<std::vector<double>> FunctionEvaluator::sign15Bpolys = {
    {0, -0.07631499019733343, 0.15510935079524313, -0.12106505012380851},
    {-6.755122171569739, -8.574544373244953, -0.36152121749465976, 3.0776147547004236, 1},
    {0.9785693096635195, 3.4680589999593727, 5.189063242057267, 3.627674969038233, 1},
    {3.763890113216552, -10.466853619564837, 11.198493717609175, -5.424083044877832, 1}};

namespace {

// Counts the chain indices src can still use up before it reaches the lowest one from which a
// bootstrap can start. Callers compare it with the depth of their next step and bootstrap first
// when it is too small.
int levelsLeft(const CTile& src) { return src.getChainIndex() - src.getHeContext().getMinChainIndexForBootstrapping(); }

} // namespace

// ---- inverse ----

void FunctionEvaluator::inverseValidateBounds(double lowerBound, double upperBound)
{
  // The first failing test sets the message, so a reversed range is reported even when a bound is
  // also negative. With ordinary numbers the last test is reached only by the pair (0, 0), which
  // would make the divisor in inversePositive zero.
  std::string msg;
  if (lowerBound > upperBound)
    msg = "The given \"lowerBound\" (" + std::to_string(lowerBound) + ") is larger than \"upperBound\" (" +
          std::to_string(upperBound) + ").";
  else if (lowerBound < 0)
    msg = "\"lowerBound\" must be non-negative, while the given \"lowerBound\" is " + std::to_string(lowerBound) + ".";
  else if (upperBound <= 0)
    msg = "\"upperBound\" must be strictly positive, while the given \"upperBound\" is " +
          std::to_string(upperBound) + ".";
  if (!msg.empty())
    throw std::invalid_argument("FunctionEvaluator::inversePositive() failed: " + msg);
}

void FunctionEvaluator::inversePositive(CTile& target, double lowerBound, double upperBound, int bitResolution) const
{
  commitOnSuccess(target, [&](CTile& src) {
    inverseValidateBounds(lowerBound, upperBound);
    // Maps the range around 1, inside (0, 2), where the iteration converges.
    double s = 2 / (lowerBound + upperBound);
    // Scaling by s before and after works because 1/x = s * 1/(s * x). For bounds 1 and 3, s is
    // 0.5, so inputs land in [0.5, 1.5] and the series variable 1 - s * x stays within +-0.5.
    src.multiplyScalar(s);
    inversePositiveWithoutScaling(src, bitResolution);
    src.multiplyScalar(s);
  });
}

void FunctionEvaluator::inversePositiveWithoutScaling(CTile& target, int bitResolution) const
{
  commitOnSuccess(target, [&](CTile& src) {
    if (verbosity > VERBOSITY_LOW)
      std::cout << "Starting FunctionEvaluator::inversePositiveWithoutScaling" << std::endl;
    src.debugPrint("src at start", verbosity, std::cout);
    // Goldschmidt: with c = 1 - x, 1/x = (1 + c)(1 + c^2)(1 + c^4)...
    CTile c(src);
    c.negate();
    c.addScalar(1);
    src = c;
    // src is now 1 + c, that is 2 - x, the first factor of the product. A bitResolution of 1 or
    // less skips the loop and returns this.
    src.addScalar(1);
    for (int i = 1; i < bitResolution; ++i) {
      src.debugPrint("src at start of iteration #" + std::to_string(i), verbosity, std::cout);
      c.debugPrint("c at start of iteration #" + std::to_string(i), verbosity, std::cout);
      // Squaring c before building the factor gives c^(2^i) in round i. The relative error left at
      // the end is c^(2^bitResolution): for x = 0.5 and bitResolution 3 the product is 1.5 * 1.25
      // * 1.0625 = 1.9921875, short of 2 by 1/256 of its value.
      c.square();
      CTile factor(c);
      factor.addScalar(1);
      src.multiply(factor);
    }
  });
}

// ---- square root ----

void FunctionEvaluator::sqrt(CTile& target, int iterations) const
{
  commitOnSuccess(target, [&](CTile& src) {
    // Wilkes: a converges to sqrt(x) while c, starting at x - 1, shrinks to 0.
    CTile c(src);
    // Every round keeps a^2 = x(1 + c), where a is the value in src, so a tends to sqrt(x) as c
    // vanishes. For x = 0.25 the first round turns a = 0.25, c = -0.75 into a = 0.34375, c =
    // -0.52734375.
    c.addScalar(-1);
    bool bootstrappable = he.getBootstrappable();
    for (int i = 0; i < iterations; ++i) {
      // The update of c has two multiplications in sequence, hence two levels. The product into
      // src needs one level from src but two from c, which is first halved; the next test covers
      // both operands.
      if (bootstrappable && levelsLeft(c) < 2)
        c.bootstrap();
      if (bootstrappable &&
          std::min(c.getChainIndex() - 2, src.getChainIndex() - 1) < he.getMinChainIndexForBootstrapping())
        src.bootstrap();
      CTile half(c);
      half.multiplyScalar(0.5);
      half.negate();
      half.addScalar(1);
      src.multiply(half);
      // The square is taken from the old c, before the next lines change it, because the update is
      // c^2 (c - 3) / 4. src likewise had to use the old c above.
      CTile sq(c);
      sq.square();
      c.addScalar(-3);
      c.multiplyScalar(0.25);
      c.multiply(sq);
    }
  });
}

// ---- ReLU and GeLU ----

void FunctionEvaluator::evalProductOfPolyDeg4Or3(CTile& target, const std::vector<std::vector<double>>& polys)
{
  commitOnSuccess(target, [&](CTile& src) {
    UlvarixTimer timer("FunctionEvaluator::evalProductOfPolyDeg4Or3");
    const HeContext& he = src.getHeContext();
    bool managed = he.getTraits().getArithmeticRequiresDefaultScale();
    // A factor takes two multiplications in sequence, and joining four factors in pairs takes two
    // more, which makes the four levels asked for here.
    if (he.getBootstrappable() && levelsLeft(src) < 4)
      src.bootstrap();

    CTile x2(src);
    CTile x4(he);
    if (managed) {
      x2.square();
      x4 = x2;
      x4.square();
    } else {
      x2.squareRaw();
      x2.relinearize();
      x4 = x2;
      x4.squareRaw();
      x4.relinearize();
    }

    // src becomes the target of the reducer, so each factor is built from this copy of the input.
    CTile x(src);
    CIBasedReducer reducer(src, &CTile::multiply);
    for (const auto& p : polys) {
      bool cubic = p.size() == 4;
      bool quartic = p.size() == 5 && p[4] == 1;
      if (!(cubic || quartic) || !(std::abs(p[3]) > epsilonMin))
        throw std::runtime_error("Expecting polynomial of degree 3 or a polynomial of degree 4 with a non-zero "
                                 "coefficient for x^3 and a coefficient of 1 for x^4.");
      // (p3 x + p2)(x^2 + p1/p3) + p0 - p2 p1/p3 [+ x^4]
      double ratio = p[1] / p[3];
      // Grouping the terms this way costs one ciphertext product per factor beyond the shared x^2
      // and x^4. For {1, 2, 3, 4, 1} the ratio is 0.5 and (4x + 3)(x^2 + 0.5) = 4x^3 + 3x^2 + 2x +
      // 1.5; the free term -0.5 then restores p[0] = 1.
      CTile f(x);
      f.multiplyScalar(p[3]);
      if (std::abs(p[2]) > epsilonMin)
        f.addScalar(p[2]);
      CTile e(x2);
      if (std::abs(ratio) > epsilonMin)
        e.addScalar(ratio);
      if (managed) {
        f.multiply(e);
      } else {
        f.multiplyRaw(e);
        f.relinearize();
      }
      double free = std::fma(-p[2], ratio, p[0]);
      if (std::abs(free) > epsilonMin)
        f.addScalar(free);
      if (quartic)
        f.add(x4);
      if (!managed)
        f.rescale();
      reducer.push(f);
    }
    reducer.flush();
  });
}

void FunctionEvaluator::reluBySign15(CTile& target, double range)
{
  commitOnSuccess(target, [&](CTile& src) {
    UlvarixTimer timer("reluBySign15");
    // The unscaled input is kept for the last product, so the result is not divided by range. The
    // two polynomials turn src / range into about +-0.5, and adding 0.5 makes a gate near 0 or 1:
    // with range 10, an input of 3 gives about 3 and -3 gives about 0. Inputs must lie within
    // +-range, and range must not be zero.
    CTile x(src);
    src.multiplyScalar(1 / range);
    evalProductOfPolyDeg4Or3(src, sign15Apolys);
    evalProductOfPolyDeg4Or3(src, sign15Bpolys);
    src.addScalar(0.5);
    src.multiply(x);
  });
}

void FunctionEvaluator::geluBySigmoid(CTile& target, double range)
{
  commitOnSuccess(target, [&](CTile& src) {
    UlvarixTimer timer("geluBySigmoid");
    // GeLU is approximated as x times a sigmoid of the scaled x. The copy is needed because the
    // sigmoid overwrites src.
    CTile x(src);
    sigmoidBySignScaled(src, range, 1.702);
    src.multiply(x);
  });
}

// ---- one-hot ----

void FunctionEvaluator::oneHot(std::vector<CTile>& result, const CTile& src, const std::vector<double>& values)
{
  // src must not be an element of result, since clearing destroys it. Output i is the Lagrange
  // polynomial that is 1 where a slot equals values[i] and 0 where it equals another listed value;
  // a slot holding none of the values gets no clean 0 or 1.
  result.clear();
  int m = static_cast<int>(values.size());
  if (m == 0)
    return;
  // Two equal values would make a denominator below zero, so they are refused before any
  // ciphertext work.
  for (int i = 0; i < m; ++i)
    for (int j = i + 1; j < m; ++j)
      if (values[i] == values[j])
        throw std::invalid_argument("oneHot needs distinct possible values; " + std::to_string(values[i]) +
                                    " is listed twice.");
  if (m == 1) {
    // The empty product: every slot is an instance of the only value.
    CTile ones(he);
    encryptConstant(ones, 1, src.getChainIndex());
    result.push_back(ones);
    return;
  }
  // b becomes the smallest power of two that is at least m, and d its logarithm: m = 3 gives b = 4
  // and d = 2.
  int b = 1;
  int d = 0;
  while (b < m) {
    b *= 2;
    ++d;
  }

  // Node b + i holds src - values[i]; an inner node the product of its subtree.
  Encoder enc(he);
  // The tree is stored as an array: the children of node j are 2j and 2j + 1, and the leaves start
  // at b. Slots without a value stay empty and are marked as not present.
  std::vector<CTile> node(2 * b, CTile(he));
  std::vector<bool> present(2 * b, false);
  for (int i = 0; i < m; ++i) {
    PTile v(he);
    enc.encode(v, values[i], -1);
    node[b + i] = src;
    node[b + i].subPlain(v);
    present[b + i] = true;
  }
  // The root is not computed, since no output needs the product of all the differences. With m = 2
  // the leaves already are nodes 2 and 3, so there is nothing to build.
  if (b >= 4) {
    for (int level = b / 2; level >= 2; level /= 2) {
      for (int j = level; j < 2 * level; ++j) {
        // Leaves are filled from the left, so a missing left child means the whole subtree is
        // missing. A missing right child counts as a factor of 1.
        if (!present[2 * j])
          continue;
        node[j] = node[2 * j];
        present[j] = true;
        if (present[2 * j + 1])
          node[j].multiply(node[2 * j + 1]);
      }
    }
  }

  for (int i = 0; i < m; ++i) {
    // Output i multiplies the siblings met on the path from the root to leaf b + i, which cover
    // every value but its own. Node 3 exists because m is larger than b / 2. For m = 3 and i = 0
    // this takes node 3 (src - values[2]) and then leaf 5 (src - values[1]).
    bool topBit = (i >> (d - 1)) & 1;
    CTile r(node[topBit ? 2 : 3]);
    for (int l = 2; l <= d; ++l) {
      int sibling = ((b + i) >> (d - l)) ^ 1;
      if (present[sibling])
        r.multiply(node[sibling]);
    }
    // Dividing by the product's value at values[i] makes the output 1 there. For values {1, 2, 4}
    // and i = 1 it is (2 - 1)(2 - 4) = -2.
    double denominator = 1;
    for (int j = 0; j < m; ++j)
      if (j != i)
        denominator *= values[i] - values[j];
    r.multiplyScalar(1 / denominator);
    result.push_back(r);
  }
}

// ---- minimum ----

void FunctionEvaluator::min(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep,
                            double maxDiff, bool skipHalving) const
{
  // The evaluator is made for this call and borrows this object for its polynomial work; it runs
  // silently whatever verbosity is set here.
  MinMaxEvaluator mme(he, *this, VERBOSITY_NONE);
  mme.min(res, ind, a, b, gRep, fRep, maxDiff, skipHalving);
}

void FunctionEvaluator::min(CTile& res, std::vector<CTile>& inds, const std::vector<CTile>& cs, int gRep, int fRep,
                            double maxDiff) const
{
  MinMaxEvaluator mme(he, *this, VERBOSITY_NONE);
  mme.min(res, inds, cs, gRep, fRep, maxDiff);
}

} // namespace ulvarix
