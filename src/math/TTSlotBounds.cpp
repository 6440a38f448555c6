#include "math/TTSlotBounds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {

TTSlotBounds TTSlotBounds::copied() const
{
  TTSlotBounds res(*this);
  res.usedScale = trustedUsedScale();
  res.moments = trustedMoments();
  res.tilesLent = false;
  return res;
}

void TTSlotBounds::setUsedScale(double scale) { usedScale = std::isnan(scale) ? 1.0 : min(1.0, scale); }

double TTSlotBounds::scaleOf(double largest, double declared, double error)
{
  if (!std::isfinite(largest) || !(declared > 0))
    return 1;
  return min(1.0, (largest + error) / declared);
}

double TTSlotBounds::scaleOfProduct(double a, double b, double declared, double error)
{
  // Fractions of the declared range D: (a D)(b D) is a b D of it.
  if (!(declared > 0))
    return 1;
  return min(1.0, product(product(a, b), declared) + error / declared);
}

double TTSlotBounds::product(double a, double b)
{
  const double p = a * b;
  return std::isfinite(a) && std::isfinite(b) ? min(p, numeric_limits<double>::max()) : p;
}

double TTSlotBounds::sum(double a, double b)
{
  const double s = a + b;
  return std::isfinite(a) && std::isfinite(b) ? min(s, numeric_limits<double>::max()) : s;
}

double TTSlotBounds::afterTileSum(int tiles, double unknownBound) { return product(tiles, unknownBound); }

double TTSlotBounds::afterWindowSum(int slots, double usedBound, double unknownBound)
{
  return product(slots, max(usedBound, unknownBound));
}

double TTSlotBounds::afterAddition(double mine, double theirs, bool followed, double broadcast)
{
  return max(followed ? mine + theirs : 0.0, broadcast);
}

void TTSlotBounds::followProduct(double bound, bool grows, double declared, bool follows)
{
  windowSums = bound;
  // Windows of +-1000s summing to 0, squared to 4.2e8 and cleared, left 6 in each slot said to be zero, and a sum
  // over 64 of them came back 15 off on 210. Within the declared range (scalars added to every slot, squared) they
  // zero as any value of the range does.
  if (grows && bound > 0 && follows && bound > declared)
    unbounded = true;
}

void TTSlotBounds::save(ostream& out) const
{
  BinIoUtils::writeDouble(out, windowSums);
  BinIoUtils::writeBool(out, unbounded);
  BinIoUtils::writeDouble(out, masked);
  BinIoUtils::writeDouble(out, zeroing);
  BinIoUtils::writeDouble(out, trustedUsedScale());
  trustedMoments().save(out);
}

void TTSlotBounds::load(istream& in, bool withZeroing, bool withUsedScale, bool withMoments)
{
  auto bound = [&in](const char* what) {
    const double v = BinIoUtils::readDouble(in);
    if (!(v >= 0))
      throw runtime_error(string("Loaded tile tensor holds an invalid bound on ") + what);
    return v;
  };
  // Read aside: a failed load leaves these bounds as they were.
  TTSlotBounds res;
  res.windowSums = bound("its unknown unused slots");
  res.unbounded = BinIoUtils::readBool(in);
  res.masked = bound("its slots said to be zero");
  // The form before it did not follow that noise's growth: not known.
  res.zeroing = withZeroing ? bound("the noise its slots said to be zero keep") : numeric_limits<double>::infinity();
  if (withUsedScale) {
    const double scale = BinIoUtils::readDouble(in);
    if (!(scale >= 0 && scale <= 1))
      throw runtime_error("Loaded tile tensor holds an invalid bound on its used values");
    res.usedScale = scale;
  }
  if (withMoments)
    res.moments.load(in);
  res.loaded = true;
  *this = res;
}

} // namespace ulvarix
