#include "math/bootstrap/BootstrapPasses.h"

#include <algorithm>
#include <cmath>

#include "hebase/HeConfigRequirement.h"

namespace ulvarix {

int BootstrapPasses::firstPrimeBits(int fractionalBits, int integerBits)
{
  int widened = fractionalBits + integerBits + rangeHeadroomBits;
  if (integerBits < fullLiftBits && widened <= widestPrimeBits)
    return widened;
  // The bit that keeps values below 2^integerBits signed at chain index 0, as every first prime has.
  return fractionalBits + integerBits + 1;
}

int BootstrapPasses::boostBits(double headroom)
{
  int headroomBits = static_cast<int>(std::floor(std::log2(headroom)));
  return std::max(0, headroomBits - fullLiftBits);
}

int BootstrapPasses::rangeExcessBits(double headroom, double bound)
{
  return static_cast<int>(std::ceil(std::log2(bound / headroom))) + rangeHeadroomBits;
}

int BootstrapPasses::liftBits(double headroom, double bound)
{
  return std::max(0, std::min(boostBits(headroom), -rangeExcessBits(headroom, bound)));
}

bool BootstrapPasses::holdsInOnePass(double headroom, double bound)
{
  return rangeExcessBits(headroom, bound) <= 0 && liftBits(headroom, bound) >= boostBits(headroom) - onePassLiftSlackBits;
}

int BootstrapPasses::passCount(const HeConfigRequirement& given, int boundBits)
{
  const HeConfigRequirement req = given.withDefaultPrecisions();
  const BootstrapConfig config = req.bootstrapConfig.value_or(BootstrapConfig());
  if (config.duplicateRealInput)
    return 0;
  if (config.useMockSinMod || config.useMockMod || !config.scaleInMatrices)
    return 1;
  const int frac = req.fractionalPartPrecision;
  const int integerBits = req.integerPartPrecision;
  // Powers of two stand for q0 and the scale: the chain's primes lie just below them, the scale's the
  // furthest, so the exact ratio lies just above and rounds as this one does.
  const double headroom = std::ldexp(1.0, firstPrimeBits(frac, integerBits) - frac);
  const int bits = boundBits < 0 ? integerBits : std::min(integerBits, boundBits);
  return holdsInOnePass(headroom, std::ldexp(1.0, bits)) ? 1 : 2;
}

} // namespace ulvarix
