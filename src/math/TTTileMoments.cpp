#include "math/TTTileMoments.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const double infinity = numeric_limits<double>::infinity();

// The power powerSums[k] sums to.
double powerOf(int k) { return ldexp(1.0, k + 1); }

double positive(double x) { return x > 0 ? x : 0; }

// A power sum of power p over slots slots after each slot moves by up to shift: by Minkowski's inequality its root
// moves by at most shift times the root of the slots.
double movedBy(double sum, double p, double slots, double shift)
{
  if (!(sum > 0))
    return 0;
  const double root = pow(sum, 1 / p) - shift * pow(slots, 1 / p);
  return root > 0 ? pow(root, p) : 0;
}

// The same, bounding the sum from above: its root moves up by at most as much.
double movedUpBy(double sum, double p, double slots, double shift)
{
  if (!(sum < infinity))
    return infinity;
  return pow(pow(sum, 1 / p) + shift * pow(slots, 1 / p), p);
}

// What a step's rounding moves a slot by at most, in fresh errors, and the share of a factor it may take.
double stepSlack(double error) { return 4 * error; }
double stepShare(double error) { return min(0.5, stepSlack(error)); }

// x less share of its magnitude (nothing where share is 0, infinities included).
double lessShare(double x, double share) { return share > 0 ? x - fabs(x) * share : x; }

} // namespace

void TTTileMoments::addTile(const vector<double>& values, double slots)
{
  double sum = 0;
  array<double, numPowers> sums{};
  for (double v : values) {
    sum += v;
    double p = v * v;
    for (double& s : sums) {
      s += p;
      p *= p;
    }
  }
  meanHigh = max(meanHigh, sum / slots);
  meanLow = min(meanLow, sum / slots);
  for (int k = 0; k < numPowers; ++k) {
    powerSums[k] = max(powerSums[k], sums[k]);
    powerCeilings[k] = min(powerCeilings[k], sums[k]);
  }
  settle();
}

array<double, TTTileMoments::numPowers> TTTileMoments::unknownCeilings()
{
  array<double, numPowers> res;
  res.fill(infinity);
  return res;
}

TTTileMoments TTTileMoments::encrypted(double slots, double error) const
{
  TTTileMoments res(*this);
  res.meanHigh -= error;
  res.meanLow += error;
  for (int k = 0; k < numPowers; ++k) {
    res.powerSums[k] = movedBy(powerSums[k], powerOf(k), slots, error);
    res.powerCeilings[k] = movedUpBy(powerCeilings[k], powerOf(k), slots, error);
  }
  res.valuesId = 0;
  res.settle();
  return res;
}

void TTTileMoments::square(double slots, double error)
{
  const double slack = stepSlack(error);
  // A tile's squares average its squared sum over the slots, and at least its mean squared (Jensen): the tile of
  // the largest squared sum, and those of the extreme means.
  const double mean = max({powerSums[0] / slots, positive(meanHigh) * positive(meanHigh),
                           positive(-meanLow) * positive(-meanLow)}) -
                      slack;
  // The tile of the smallest squared sum averages at most its ceiling over the slots.
  const double lowMean = powerCeilings[0] / slots + slack;
  array<double, numPowers> next{}, ceilings{};
  // The squares' power sums are the next ones of the values; the last, by Cauchy-Schwarz, the one before squared
  // over the slots, and at most that one squared (no slot is negative); each at least the slots times the mean to
  // its power.
  for (int k = 0; k + 1 < numPowers; ++k) {
    next[k] = movedBy(powerSums[k + 1], powerOf(k), slots, slack);
    ceilings[k] = movedUpBy(powerCeilings[k + 1], powerOf(k), slots, slack);
  }
  next[numPowers - 1] = next[numPowers - 2] / slots * next[numPowers - 2];
  ceilings[numPowers - 1] = ceilings[numPowers - 2] * ceilings[numPowers - 2];
  for (int k = 0; k < numPowers; ++k)
    next[k] = max(next[k], slots * pow(positive(mean), powerOf(k)));
  powerSums = next;
  powerCeilings = ceilings;
  meanHigh = mean;
  meanLow = lowMean;
  settle();
}

void TTTileMoments::power(int degree, double slots, double error)
{
  if (degree < 2 || degree % 2 != 0) {
    if (degree != 1)
      *this = TTTileMoments();
    return;
  }
  if ((degree & (degree - 1)) == 0) {
    for (int d = degree; d > 1; d /= 2)
      square(slots, error);
    return;
  }
  double mean = 0;
  for (int k = 0; k < numPowers && powerOf(k) <= degree; ++k)
    mean = max(mean, pow(powerSums[k] / slots, degree / powerOf(k)));
  *this = TTTileMoments();
  meanHigh = mean - stepSlack(error);
  settle();
}

void TTTileMoments::scale(double factor, double error)
{
  if (factor == 0 || !isfinite(factor)) {
    *this = TTTileMoments();
    return;
  }
  const double share = nearbyint(factor) == factor ? 0.0 : stepShare(error);
  const double f = fabs(factor);
  // A negative factor turns the largest mean into the smallest.
  const double high = factor > 0 ? meanHigh : -meanLow;
  const double low = factor > 0 ? meanLow : -meanHigh;
  meanHigh = lessShare(f * high, share);
  meanLow = -lessShare(-f * low, share);
  for (int k = 0; k < numPowers; ++k) {
    powerSums[k] *= pow(f * (1 - share), powerOf(k));
    powerCeilings[k] *= pow(f * (1 + share), powerOf(k));
  }
  settle();
}

void TTTileMoments::shift(double scalar, double slots)
{
  // Every slot moves by the scalar: a plaintext of it in every slot.
  TTTileMoments plain;
  plain.meanHigh = plain.meanLow = scalar;
  for (int k = 0; k < numPowers; ++k)
    plain.powerSums[k] = plain.powerCeilings[k] = slots * pow(fabs(scalar), powerOf(k));
  plain.settle();
  shiftBy(plain, slots);
}

void TTTileMoments::shiftBy(const TTTileMoments& plain, double slots)
{
  if (!plain.exact()) {
    *this = TTTileMoments();
    return;
  }
  // Each tile's mean moves by the mean of the plaintext's tile added to it: by one between the plaintext's extremes.
  meanHigh += plain.meanLow;
  meanLow += plain.meanHigh;
  const double mean = max(positive(meanHigh), positive(-meanLow));
  // By Minkowski's inequality each power sum's root moves by at most the root of the plaintext's largest one; and
  // each is at least the slots times the mean to its power (Jensen).
  for (int k = 0; k < numPowers; ++k) {
    const double p = powerOf(k);
    const double norm = pow(plain.powerSums[k], 1 / p);
    powerSums[k] = max(movedBy(powerSums[k], p, 1, norm), slots * pow(mean, p));
    powerCeilings[k] = movedUpBy(powerCeilings[k], p, 1, norm);
  }
  settle();
}

void TTTileMoments::withoutValuesUpTo(double bound, double slots)
{
  if (!(bound < infinity)) {
    *this = TTTileMoments();
    return;
  }
  // Taking them out adds minus them: a plaintext of means within +-bound and power sums up to the slots times the
  // bound to their power.
  TTTileMoments taken;
  taken.meanHigh = bound;
  taken.meanLow = -bound;
  for (int k = 0; k < numPowers; ++k)
    taken.powerSums[k] = taken.powerCeilings[k] = slots * pow(bound, powerOf(k));
  taken.settle();
  shiftBy(taken, slots);
}

TTTileMoments TTTileMoments::negated() const
{
  TTTileMoments res(*this);
  res.meanHigh = -meanLow;
  res.meanLow = -meanHigh;
  return res;
}

double TTTileMoments::coefficientAtLeast(double slots) const
{
  // A tile's N = 2 slots coefficients square-sum to 2 / N of its slots' squared sum; the largest of them is at least
  // their root mean square.
  const double n = 2 * slots;
  return max({positive(meanHigh), positive(-meanLow), sqrt(2 * powerSums[0] / n) / sqrt(n)});
}

uint64_t TTTileMoments::newValuesId()
{
  static atomic<uint64_t> last{0};
  return ++last;
}

void TTTileMoments::settle()
{
  for (double& s : powerSums)
    s = std::isnan(s) ? 0 : min(s, numeric_limits<double>::max());
  for (double& c : powerCeilings)
    if (std::isnan(c))
      c = infinity;
  if (std::isnan(meanHigh))
    meanHigh = -infinity;
  if (std::isnan(meanLow))
    meanLow = infinity;
}

void TTTileMoments::save(ostream& out) const
{
  BinIoUtils::writeDouble(out, meanHigh);
  BinIoUtils::writeDouble(out, meanLow);
  for (double s : powerSums)
    BinIoUtils::writeDouble(out, s);
  for (double c : powerCeilings)
    BinIoUtils::writeDouble(out, c);
}

void TTTileMoments::load(istream& in)
{
  // Read aside: a failed load leaves these as they were.
  TTTileMoments res;
  res.meanHigh = BinIoUtils::readDouble(in);
  res.meanLow = BinIoUtils::readDouble(in);
  if (std::isnan(res.meanHigh) || std::isnan(res.meanLow) || res.meanHigh == infinity || res.meanLow == -infinity)
    throw runtime_error("Loaded tile tensor holds an invalid bound on its tiles' means");
  for (double& s : res.powerSums) {
    s = BinIoUtils::readDouble(in);
    if (!(s >= 0) || s == infinity)
      throw runtime_error("Loaded tile tensor holds an invalid bound on its tiles' power sums");
  }
  for (double& c : res.powerCeilings) {
    c = BinIoUtils::readDouble(in);
    if (!(c >= 0))
      throw runtime_error("Loaded tile tensor holds an invalid bound on its tiles' power sums");
  }
  *this = res;
}

} // namespace ulvarix
