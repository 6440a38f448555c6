#include "hebase/DecryptionCheck.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/Tile.h"

using namespace std;

namespace ulvarix {

DecryptionCheck::DecryptionCheck(const HeContext& he, int chainIndex, double scale) : chainIndex(chainIndex)
{
  if (!he.getTraits().getValuesWrapPastRange() || !(scale > 0))
    return;
  const shared_ptr<vector<uint64_t>> primes = he.getModulusChain();
  if (!primes || chainIndex < 0 || chainIndex >= static_cast<int>(primes->size()))
    return;
  active = true;
  integerBits = he.getHeConfigRequirement().withDefaultPrecisions().integerPartPrecision;
  // Half the modulus over the scale, in logs: the modulus of a high chain index passes what a double holds.
  double log2Held = -1 - log2(scale);
  for (int k = 0; k <= chainIndex; ++k)
    log2Held += log2(static_cast<double>((*primes)[k]));
  const double held = log2Held > 1000 ? numeric_limits<double>::infinity() : exp2(log2Held);
  // A first prime a little short of 2^(fractional + integer + 1) must not refuse values inside the declared
  // range; the margin keeps a right value at the edge, with its noise, in.
  heldLimit = max(held, ldexp(1.0, integerBits));
  rangeLimit = heldLimit * (1 + ldexp(1.0, -10));
}

DecryptionCheck::DecryptionCheck(const HeContext& he, const Tile& tile)
    : DecryptionCheck(he, tile.getChainIndex(), tile.getScale())
{
}

void DecryptionCheck::require(const vector<complex<double>>& slots) const
{
  if (!active)
    return;
  for (const complex<double>& v : slots)
    // By the modulus, as the encoder bounds complex values. Not-a-number fails the comparison, and is no result
    // either.
    if (!(abs(v) <= rangeLimit))
      fail();
}

namespace {

const char* const remedies =
    "Keep the values, and what unused slots hold (a sum's partial sums, their squares after a product), within "
    "the declared range at every step: clear_unknowns before a product of sums, or give the context more "
    "integer bits, or stop at a higher chain index";

} // namespace

void DecryptionCheck::fail() const { throw DecryptionWrapError(chainIndex, heldLimit, integerBits, remedies); }

DecryptionWrapError::DecryptionWrapError(int chainIndex, double heldLimit, int integerBits, const string& remedies,
                                         const string& what)
    : invalid_argument(describe(chainIndex, heldLimit, integerBits, remedies, what)), chainIndex(chainIndex),
      heldLimit(heldLimit), integerBits(integerBits)
{
}

DecryptionWrapError DecryptionWrapError::withRemedies(const string& remedies, const string& what) const
{
  return DecryptionWrapError(chainIndex, heldLimit, integerBits, remedies, what);
}

string DecryptionWrapError::describe(int chainIndex, double heldLimit, int integerBits, const string& remedies,
                                     const string& what)
{
  ostringstream why;
  why << what << " found a value past what its chain index held (|x| < " << heldLimit << " at chain index "
      << chainIndex << " and this scale): the ciphertext wrapped around its modulus, which spoils every slot. "
      << remedies << " (the declared range is |x| < 2^" << integerBits << ")";
  return why.str();
}

} // namespace ulvarix
