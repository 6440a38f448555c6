/*
 * Works out from bit widths whether a bootstrap takes one pass or two, and which values chain
 * index 0 can hold. Both queries on a requirement fill in default precisions, size the first prime
 * and take its ratio to the scale as headroom. The pass decision then weighs the bound against
 * that headroom and the lift left for the input.
 */
#include "math/bootstrap/BootstrapPasses.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "hebase/HeConfigRequirement.h"

namespace ulvarix {

// With 40 fractional and 8 integer bits the widened size is 60 and is used; 45 and 5 would need
// 62, past the widest prime, so the result is 51.
int BootstrapPasses::firstPrimeBits(int fractionalBits, int integerBits)
{
  int widened = fractionalBits + integerBits + rangeHeadroomBits;
  if (integerBits < fullLiftBits && widened <= widestPrimeBits)
    return widened;
  // The bit that keeps values below 2^integerBits signed at chain index 0, as every first prime has.
  return fractionalBits + integerBits + 1;
}

// Rounds down: headroom 2^20 gives 10 bits, and anything below 2^11 gives 0.
int BootstrapPasses::boostBits(double headroom)
{
  int headroomBits = static_cast<int>(std::floor(std::log2(headroom)));
  return std::max(0, headroomBits - fullLiftBits);
}

// Rounds up so that a part of a bit counts against the bound: headroom 2^20 and bound 2^8 give -12
// + 12 = 0, which just fits.
int BootstrapPasses::rangeExcessBits(double headroom, double bound)
{
  return static_cast<int>(std::ceil(std::log2(bound / headroom))) + rangeHeadroomBits;
}

int BootstrapPasses::liftBits(double headroom, double bound)
{
  return std::max(0, std::min(boostBits(headroom), -rangeExcessBits(headroom, bound)));
}

// At headroom 2^20 the boost is 10, so the lift must reach 7: bound 2^1 has excess -7 and holds,
// 2^2 has excess -6 and does not.
bool BootstrapPasses::holdsInOnePass(double headroom, double bound)
{
  return rangeExcessBits(headroom, bound) <= 0 && liftBits(headroom, bound) >= boostBits(headroom) - onePassLiftSlackBits;
}

int BootstrapPasses::passCount(const HeConfigRequirement& given, int boundBits)
{
  const HeConfigRequirement req = given.withDefaultPrecisions();
  const BootstrapConfig config = req.bootstrapConfig.value_or(BootstrapConfig());
  // Tested before the mocks, so a configuration that sets both still gives 0.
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

double BootstrapPasses::chainIndex0Bound(const HeConfigRequirement& given, bool complexData)
{
  const HeConfigRequirement req = given.withDefaultPrecisions();
  const BootstrapConfig config = req.bootstrapConfig.value_or(BootstrapConfig());
  if (config.duplicateRealInput || config.useMockSinMod || config.useMockMod || !config.scaleInMatrices)
    return std::numeric_limits<double>::infinity();
  const int frac = req.fractionalPartPrecision;
  // For 40 fractional and 8 integer bits this is 2^(60 - 40 - 9) = 2048, or about 1448 for complex
  // data.
  const double held = std::ldexp(1.0, firstPrimeBits(frac, req.integerPartPrecision) - frac - 9);
  return complexData ? held / std::sqrt(2.0) : held;
}

std::string BootstrapPasses::chainIndex0Refusal(double bound, bool declaredRange, double held, bool complexData,
                                               int minChainIndex)
{
  // Rounded down so that the message does not promise more than is held: 1448 is reported as 2^10.
  const int heldBits = static_cast<int>(std::floor(std::log2(held)));
  std::ostringstream message;
  message << "Cannot bootstrap at chain index 0 the values this call covers, |x| < 2^" << std::ilogb(bound)
          << (declaredRange ? " (the declared range)" : " (the bound given)")
          << ": chain index 0 has no level left to scale them down, and from there this context bootstraps "
          << (complexData ? "complex values whose real and imaginary parts stay" : "values") << " below 2^"
          << heldBits << " only (its first prime over the scale, less 9 bits). Bootstrap the tile at chain index "
          << minChainIndex << " or above, before the step that brings it to chain index 0";
  // With 45 fractional and 8 integer bits, complex data holds about 0.71, so heldBits is -1 and no
  // bound can be suggested.
  if (heldBits >= 0)
    message << ", or, where its values are known to stay below 2^" << heldBits << ", call bootstrap_bounded("
            << heldBits << ")";
  else
    message << ": a bound below 2^0 cannot be given (a negative bound_bits stands for the declared range), so "
               "this chain does not bootstrap from chain index 0";
  return message.str();
}

} // namespace ulvarix
