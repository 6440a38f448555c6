/*
 * Compares encrypted values through an approximate sign and derives maxima, minima and argmax
 * indicators. One pairwise step, maxOrMin, yields both the selected value and an indicator of
 * which side won. The tournaments repeat it in rounds that halve the candidates, over a list of
 * tiles or the slots of one tile, and multiply the round indicators so that a 1 is left for the
 * overall winner. argmax and approxArgmax instead use repeated normalizing and a threshold search.
 */
#include "math/MinMaxEvaluator.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/FunctionEvaluator.h"

namespace ulvarix {

// ---- Indicator ----

Indicator::Indicator(const HeContext& he) : he(&he), tile(he) {}

void Indicator::validate() const
{
  int numSetFlags = (isAllOnes ? 1 : 0) + (isAllZeros ? 1 : 0) + (tile.isEmpty() ? 0 : 1);
  always_assert(numSetFlags == 1);
}

void Indicator::multiply(const Indicator& other)
{
  validate();
  other.validate();
  if (other.isAllOnes)
    return;
  if (other.isAllZeros) {
    isAllOnes = false;
    isAllZeros = true;
    // The tile is emptied together with setting the flag, or validate() would count two states at
    // once.
    tile = CTile(*he);
    return;
  }
  // The other operand must hold a tile here, as its two constant states have returned above, so
  // one times it is a plain copy.
  if (isAllOnes) {
    tile = other.tile;
    isAllOnes = other.isAllOnes;
    isAllZeros = other.isAllZeros;
    return;
  }
  if (!tile.isEmpty())
    tile.multiply(other.tile);
}

void Indicator::negate()
{
  validate();
  if (isAllOnes) {
    isAllOnes = false;
    isAllZeros = true;
  } else if (isAllZeros) {
    isAllZeros = false;
    isAllOnes = true;
  } else {
    tile.negate();
    tile.addScalar(1);
  }
}

void Indicator::multiplyNeg(const Indicator& other)
{
  Indicator neg(other);
  neg.negate();
  multiply(neg);
}

// ---- MinMaxEvaluator ----

MinMaxEvaluator::MinMaxEvaluator(const HeContext& he, const FunctionEvaluator& fe, Verbosity verbosity)
    : he(he), fe(fe), verbosity(verbosity)
{}

CTile MinMaxEvaluator::encryptConstant(double value, int chainIndex) const
{
  CTile res(he);
  Encoder(he).encodeEncrypt(res, std::vector<double>(he.slotCount(), value), chainIndex);
  return res;
}

void MinMaxEvaluator::maxOrMin(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep,
                               double maxDiff, bool skipHalving, bool isMax) const
{
  if (gRep < 0)
    throw std::invalid_argument("Invalid gRep");
  if (fRep < 0)
    throw std::invalid_argument("Invalid fRep");
  CTile d(a);
  d.sub(b);
  CTile s = fe.sign(d, gRep, fRep, maxDiff, false);
  // Since d * sign(d) is |d|, a = 3 and b = 5 give d = -2, s = -1 and d * s = 2; the sum 8 then
  // leads to (8 + 2) / 2 = 5 for max and (8 - 2) / 2 = 3 for min.
  d.multiply(s);
  CTile r(a);
  r.add(b);
  if (isMax)
    r.add(d);
  else
    r.sub(d);
  if (!skipHalving)
    r.multiplyScalar(0.5);
  // The sign is mapped from [-1, 1] to [0, 1], with 1 meaning that a was selected; for min it is
  // flipped first. A sign of 0, from equal inputs, would give 0.5.
  if (!isMax)
    s.negate();
  s.multiplyScalar(0.5);
  s.addScalar(0.5);
  // Outputs are written only after the last read of a and b, so the tournament rounds can update
  // their work tiles in place.
  res = r;
  ind = s;
}

void MinMaxEvaluator::max(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep,
                          double maxDiff, bool skipHalving) const
{
  UlvarixTimer timer("MinMaxEvaluator::max");
  maxOrMin(res, ind, a, b, gRep, fRep, maxDiff, skipHalving, true);
}

void MinMaxEvaluator::min(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep,
                          double maxDiff, bool skipHalving) const
{
  UlvarixTimer timer("MinMaxEvaluator::min(...const CTile& a, const CTile& b...)");
  maxOrMin(res, ind, a, b, gRep, fRep, maxDiff, skipHalving, false);
}

void MinMaxEvaluator::min(CTile& res, Indicator& ind, const CTile& a, const CTile& b, int gRep, int fRep,
                          double maxDiff, bool skipHalving) const
{
  min(res, ind.tile, a, b, gRep, fRep, maxDiff, skipHalving);
  ind.isAllOnes = false;
  ind.isAllZeros = false;
}

void MinMaxEvaluator::min(CTile& res, std::vector<CTile>& inds, const std::vector<CTile>& cs, int gRep, int fRep,
                          double maxDiff) const
{
  UlvarixTimer timer("MinMaxEvaluator::min(...const vector<CTile>& cs...)");
  int n = static_cast<int>(cs.size());
  if (n == 0)
    throw std::invalid_argument("The minimum of a list of tiles needs at least one tile.");
  inds.assign(n, CTile(he));
  if (n == 1) {
    res = cs[0];
    inds[0] = encryptConstant(1, res.getChainIndex());
    return;
  }
  int h = static_cast<int>(MathUtils::roundUpToPowerOf2(n));
  std::vector<CTile> work(n, CTile(he));
  // Entries without an opponent keep the all-ones default and so act as a neutral factor. With n =
  // 3 and h = 4, element 1 has no partner in the first round and pair[3] stays all ones.
  std::vector<Indicator> pair(h, Indicator(he));
  std::vector<Indicator> path(h, Indicator(he));

  // A heap layout: the round with `half` pairs compares element j with
  // element j + half and stores the indicator at index half + j.
  for (int len = h; len >= 2; len /= 2) {
    int half = len / 2;
    // Decided before the inner loop, because its first step fills work[0].
    bool first = work[0].isEmpty();
    const std::vector<CTile>& op = first ? cs : work;
    for (int j = 0; j < half; ++j) {
      if (half + j < n) {
        min(work[j], pair[half + j], op[j], op[half + j], gRep, fRep, maxDiff, false);
      } else {
        work[j] = op[j];
      }
    }
  }
  res = work[0];

  for (int i = 0; i < n; ++i) {
    // Replays the rounds for element i, from the widest pairing to the final. With h = 4, i = 3
    // first takes the negation of pair[3] and moves to index 1, then takes the negation of pair[1]
    // and ends at index 0.
    int v = h;
    int index = i;
    Indicator& indicator = path[i];
    while (v > 1) {
      v /= 2;
      if (index < v) {
        indicator.multiply(pair[index + v]);
      } else {
        indicator.multiplyNeg(pair[index]);
        index -= v;
      }
    }
    if (indicator.isAllOnes || indicator.isAllZeros)
      inds[i] = encryptConstant(indicator.isAllOnes ? 1 : 0, res.getChainIndex());
    else
      inds[i] = indicator.tile;
  }
}

void MinMaxEvaluator::tournamentMax(CTile& src, CTile& ind, int startRot, int endRot, int gRep, int fRep,
                                    double maxDiff) const
{
  always_assert(MathUtils::isPowerOf2(startRot));
  always_assert(MathUtils::isPowerOf2(endRot));
  int slots = he.slotCount();
  always_assert(endRot <= slots);
  ind = CTile(he);
  Encoder enc(he);
  // After the round for r, the maximum of a group fills all its slots. Slots 1, 4, 2, 3 become 4,
  // 4, 3, 3 after r = 1 and 4, 4, 4, 4 after r = 2; the round indicators 0, 1, 0, 1 and 1, 1, 0, 0
  // multiply to 0, 1, 0, 0.
  for (int r = startRot; r < endRot; r *= 2) {
    CTile c(src);
    c.rotate(r);
    CTile mx(he);
    CTile t(he);
    max(mx, t, src, c, gRep, fRep, maxDiff, false);

    // Zero on the second half of every block of 2r slots.
    std::vector<double> maskValues(slots, 1.0);
    for (int i = 0; i < slots; ++i)
      if ((i / r) % 2 == 1)
        maskValues[i] = 0.0;
    PTile mask(he);
    enc.encode(mask, maskValues, std::max(mx.getChainIndex(), c.getChainIndex()));

    mx.multiplyPlain(mask);
    src = mx;
    src.rotate(-r);
    src.add(mx);

    t.multiplyPlain(mask);
    // The losing half needs 1 - t, but subtracting from the mask rather than from 1 keeps the
    // other half at zero, so the rotated copy can be added to t without overlap.
    CTile other(t);
    other.negate();
    other.addPlain(mask);
    other.rotate(-r);
    t.add(other);
    if (ind.isEmpty())
      ind = t;
    else
      ind.multiply(t);
  }
}

void MinMaxEvaluator::tournamentArgmax(CTile& src, int gRep, int fRep, double maxAbs) const
{
  if (maxAbs != 1)
    src.multiplyScalar(1 / maxAbs);
  CTile ind(he);
  // The difference bound passed on is 1, so after the scaling above two slots may differ by at
  // most 1.
  tournamentMax(src, ind, 1, he.slotCount(), gRep, fRep, 1);
  src = ind;
}

void MinMaxEvaluator::argmax(CTile& src, int bitResolution, int iterations, double maxAbs) const
{
  UlvarixTimer timer("MinMaxEvaluator::argmax");
  if (verbosity > VERBOSITY_LOW)
    std::cout << "Starting MinMaxEvaluator::argmax" << std::endl;
  src.debugPrint("src at start", verbosity, std::cout);
  int m = he.slotCount();
  // Values in [0, maxAbs] map into [0.5/M, 1.5/M], so the slot sum is in [0.5, 1.5].
  src.multiplyScalar(1 / (m * maxAbs));
  src.addScalar(0.5 / m);
  CTile t(src);
  for (int i = 0; i < iterations; ++i) {
    std::string it = std::to_string(i);
    src.debugPrint("src at start of iteration #" + it, verbosity, std::cout);
    t.innerSum(1, m, false);
    t.debugPrint("inv after inner sum iteration #" + it, verbosity, std::cout);
    // From the second iteration on, t is the sum of squares of shares that add up to about 1, so
    // it can fall to about 1/m.
    fe.inversePositiveWithoutScaling(t, bitResolution);
    t.debugPrint("inv after inverse iteration #" + it, verbosity, std::cout);
    src.multiply(t);
    src.debugPrint("src end of iteration #" + it, verbosity, std::cout);
    if (verbosity != VERBOSITY_NONE)
      std::cout << std::endl;
    // Squaring widens the lead of the largest share: 0.6 and 0.4 become 0.36 and 0.16, which the
    // next iteration normalizes to about 0.69 and 0.31. The last square is not normalized again,
    // so two equal maxima end near 0.25 each.
    src.square();
    t = src;
  }
  src.debugPrint("result", verbosity, std::cout);
}

void MinMaxEvaluator::approxArgmax(CTile& src, int n, int gRep, int fRep, double maxAbs) const
{
  UlvarixTimer timer("MinMaxEvaluator::approxArgmax");
  auto show = [&](const CTile& c, const std::string& title) { c.debugPrint(title, verbosity, std::cout); };
  if (maxAbs != 1)
    src.multiplyScalar(1 / maxAbs);
  CTile threshold = encryptConstant(0.5, -1);
  CTile t(src);
  int m = he.slotCount();
  // A binary search for a threshold just below the maximum.
  for (int i = 0; i <= n; ++i) {
    show(threshold, "threshold");
    t.sub(threshold);
    show(t, "tmp-threshold");
    fe.signInPlace(t, gRep, fRep, 1, false);
    show(t, "sign(tmp-threshold)");
    // With k slots above the threshold, the signs sum to 2k - m, and this offset turns that into
    // 2k - 1: -1 if no slot is above, at least 1 otherwise. Dividing by 2m - 1 then brings it into
    // [-1, 1] for the second sign.
    t.addScalar(1 - 1.0 / m);
    show(t, "tmp after offsetting range");
    t.innerSum(1, m, false);
    show(t, "tmp inner sum");
    t.multiplyScalar(1.0 / (2 * m - 1));
    show(t, "c0 * (1/(2M-1))");
    fe.signInPlace(t, gRep, fRep, 1, false);
    show(t, "sign(tmp * (1/(2M-1)))");
    if (i == n)
      break;
    t.multiplyScalar(std::pow(2.0, -(i + 2)));
    show(t, "sign(tmp * (1/(2M-1))) * 0.5^{" + std::to_string(i) + "+2}");
    threshold.add(t);
    t = src;
    if (verbosity > VERBOSITY_LOW)
      std::cout << std::endl;
  }
  // The last sign only corrects downwards: t - 1 is 0 if some slot is above the threshold and -2
  // if none is, which lowers it by 2^-(n+1). For n = 1, a threshold of 0.75 with nothing above it
  // drops back to 0.5.
  t.addScalar(-1);
  t.multiplyScalar(std::pow(2.0, -(n + 2)));
  show(t, "(final tmp - 1) * 0.5^{" + std::to_string(n) + "+2}");
  threshold.add(t);
  show(threshold, "threshold");
  src.sub(threshold);
  show(src, "src-threshold");
  fe.signInPlace(src, gRep, fRep, 1, true);
  show(src, "sign(src-threshold)");
}

} // namespace ulvarix
