#ifndef ULVARIX_MATH_BOOTSTRAP_BOOTSTRAPPASSES_H
#define ULVARIX_MATH_BOOTSTRAP_BOOTSTRAPPASSES_H

#include <string>

namespace ulvarix {

class HeConfigRequirement;

// Whether a CKKS bootstrap of values within a bound runs in one pass or two, from the first prime q0 and the
// data scale at chain index 0 alone. The real evaluator decides with its own chain; the counting back ends and
// the profile optimiser, which have no chain, decide with the one a requirement's chain builder would pick.
class BootstrapPasses
{
public:
  // Bits the input boost leaves between values near 1 and q0, where q0 leaves room for them.
  static constexpr int fullLiftBits = 10;
  // Bits between the bound's coefficient and q0 where the sine is linear enough for a pass.
  static constexpr int rangeHeadroomBits = 12;
  // One pass serves a bound whose lift is at most this many bits short of the full one.
  static constexpr int onePassLiftSlackBits = 3;
  // The widest prime the engine builds.
  static constexpr int widestPrimeBits = 60;

  // The first prime of a new bootstrappable chain of this split: wide enough to hold the declared bound
  // 2^rangeHeadroomBits below it where that fits in a prime and the integer bits leave the lift short, else
  // fractional plus integer bits plus the sign's bit.
  static int firstPrimeBits(int fractionalBits, int integerBits);

  // For a chain whose q0 over the data scale at chain index 0 is headroom: the input boost's bits, and for
  // values within |x| < bound the bits by which one pass misses the headroom (positive: it cannot hold them),
  // the lift one pass can give them, and whether one pass holds them.
  static int boostBits(double headroom);
  static int rangeExcessBits(double headroom, double bound);
  static int liftBits(double headroom, double bound);
  static bool holdsInOnePass(double headroom, double bound);

  // 1 or 2: the passes the real back end takes to bootstrap, on a new chain built for req, values within
  // |x| < 2^boundBits (-1, or at or above the declared integer bits: the declared range). 1 also where req's
  // bootstrap configuration replaces the reduction by a mock, 0 where it duplicates real inputs (no pass runs).
  static int passCount(const HeConfigRequirement& req, int boundBits);

  // What a bootstrap from chain index 0 holds on a new chain built for req: values whose coefficients stay 2^9
  // below q0 at the scale (each part of complex values half a bit less). Infinite where req's configuration
  // takes any input in one pass (mock reductions, unscaled transforms).
  static double chainIndex0Bound(const HeConfigRequirement& req, bool complexData);
  // The refusal of a bootstrap at chain index 0 of values within |x| < bound, past the held one there.
  static std::string chainIndex0Refusal(double bound, bool declaredRange, double held, bool complexData,
                                        int minChainIndex);
};

} // namespace ulvarix

#endif
