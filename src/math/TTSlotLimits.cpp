#include "math/TTSlotLimits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "math/TTSlotBounds.h"

using namespace std;

namespace ulvarix {

double TTSlotLimits::freshErrorOf(bool bootstrappable, double slotCount, double defaultScale)
{
  // A bootstrappable chain's fresh encryptions carry about four times an ordinary chain's error (up to 8.5 S 2^-f
  // measured, and 11 S 2^-f in a product's zeroed slots): counted at 3 S 2^-f, a slice zeroed and multiplied by
  // 680000 kept 1716 in slots said to be zero where 996 was counted, past the 1024 of 10 integer bits.
  return (bootstrappable ? 16.0 : 3.0) * slotCount / defaultScale;
}

double TTSlotLimits::zeroingLimit(bool byPlaintext) const
{
  // An encryption's noise may zero the sum of two values of the declared range; a plaintext mask's rounding, about
  // the slot count's square root finer, that much more.
  return 2 * declared * (byPlaintext ? std::sqrt(slots) : 1.0);
}

double TTSlotLimits::heldAt(int chainIndex, double excess) const
{
  // Values of the declared range fit every chain index, the lowest included, at the default scale.
  return max(held.at(chainIndex), declared) / excess;
}

bool TTSlotLimits::leavesUnclearable(double bound, bool unbounded) const
{
  return follows && unbounded && std::isfinite(bound) && bound > zeroingLimit(true);
}

bool TTSlotLimits::leavesOnlyDecryptable(double bound, bool unbounded, int chainIndex, int minBsChainIndex) const
{
  // What a tensor does not say it holds is cleared on the caller's word; at chain index 0 of a chain that cannot
  // bootstrap no later product is possible anyway, and a decryption reads the used slots right.
  if (!follows || bound <= 0 || !std::isfinite(bound))
    return false;
  const bool masked = bound <= preciselyCleared() && !leavesUnclearable(bound, unbounded);
  // Where automatic bootstrapping is due, clearing and every product bootstrap first, which must hold them.
  if (chainIndex == minBsChainIndex)
    return !masked || bound > declared;
  return chainIndex > 0 && !masked;
}

string TTSlotLimits::clearingRemedy(double unbounded) const
{
  if (unbounded <= zeroingLimit(true))
    return "Clear them first (clear_unknowns, one chain index)";
  ostringstream remedy;
  remedy << "Clearing could not zero them precisely either: clear the unknown slots before the product or addition "
            "that took them past "
         << zeroingLimit(true);
  return remedy.str();
}

void TTSlotLimits::requireUnknownsFit(double bound, int chainIndex, double excess, bool wraps,
                                      const char* operation) const
{
  // Additions at the lowest chain indexes can take what the unknown slots hold past the level's modulus as
  // surely as products: 400 added three times at chain index 0 with 10 integer bits spoiled every slot.
  if (!std::isfinite(bound) || bound <= 0 || !wraps || chainIndex < 0)
    return;
  const double h = heldAt(chainIndex, excess);
  if (bound <= h)
    return;
  ostringstream message;
  message << "CTileTensor::" << operation << " - the unknown unused slots would hold up to " << bound << ", past the "
          << h << " that chain index " << chainIndex
          << " holds; that would spoil every slot. Clear them first (clear_unknowns, one chain index), or add "
             "scalars with keep_unknowns_clear";
  throw invalid_argument(message.str());
}

void TTSlotLimits::requireFactorsPrecise(double largestFactor, double unbounded, const char* operation) const
{
  // A product's noise grows with the largest value of its factors, unknown slots included: past the slot count
  // times the declared range (the windows of a sum over every slot) the used slots lose their precision (1.5
  // beside 900 squared three times came back 2.1e7 off, though the modulus held every value). What a tensor does
  // not say it holds is refused by the modulus check, at any chain index.
  if (!std::isfinite(largestFactor) || !follows)
    return;
  const double precise = preciseFactor();
  if (largestFactor <= precise)
    return;
  ostringstream message;
  message << "CTileTensor::" << operation << " - a factor's unknown unused slots may hold up to " << largestFactor
          << ", past the " << precise
          << " (the slot count times the declared range) beyond which the product's noise spoils the precision of "
             "every slot. "
          << clearingRemedy(unbounded);
  throw UnknownSlotsRefusal(message.str());
}

void TTSlotLimits::requireMaskPrecise(double windowSums, const char* operation) const
{
  // A product that zeroes the unknown slots (a mask, or a factor with known zeros there) still rounds what they
  // hold into every slot: slots added to themselves 30 times beside 1000s, cleared, left 462 off on values of
  // 10.74. Products leave no more than this limit there; additions and integral factors may.
  if (windowSums <= 0 || !std::isfinite(windowSums) || !follows)
    return;
  const double precise = preciselyCleared();
  if (windowSums <= precise)
    return;
  ostringstream message;
  message << "CTileTensor::" << operation << " - the unknown unused slots may hold up to " << windowSums
          << ", past the " << precise
          << " (the slot count times the square of the declared range) beyond which zeroing them (clear_unknowns, a "
             "mask, or a factor with known zeros there) spoils the precision of every slot; only a decryption reads "
             "this tensor right";
  throw invalid_argument(message.str());
}

void TTSlotLimits::requireLeftUnknownsPrecise(double bound, double unbounded, const char* operation) const
{
  // Whatever a later product or mask leaves of the unknown slots is their values times its noise: past the slot
  // count times the square of the declared range, slots said to be zero kept 2.1e4 after clear_unknowns, and a sum
  // over them gave -102230 for 101.25.
  if (!std::isfinite(bound) || bound <= 0 || !follows)
    return;
  const double precise = preciselyCleared();
  if (bound <= precise)
    return;
  ostringstream message;
  message << "CTileTensor::" << operation << " - the product would leave up to " << bound
          << " in the unknown unused slots, past the " << precise
          << " (the slot count times the square of the declared range) beyond which what clearing them leaves spoils "
             "the precision of every slot. "
          << clearingRemedy(unbounded);
  throw UnknownSlotsRefusal(message.str());
}

void TTSlotLimits::requireLeftUnknownsClearable(double bound, bool unbounded, const char* operation) const
{
  // Such values zeroed leave the mask's rounding times them in slots said to be zero, where a sum adds it in: a
  // duplicated mean's 1024 squared and zeroed by a factor of 1/n refused the variance that followed, and a square
  // that leaves them only a decryption reads. Refused here, the product clears them first where a level allows.
  if (!leavesUnclearable(bound, unbounded))
    return;
  ostringstream message;
  message << "CTileTensor::" << operation << " - this would leave up to " << bound
          << " in the unknown unused slots, values no used value bounds (a duplicated operand's, a slice's dropped "
             "elements, a scalar added there, or products of them), past the "
          << zeroingLimit(true)
          << " that a mask or clear_unknowns zeroes precisely: only a decryption would read the result. Clear them "
             "first (clear_unknowns, one chain index) while a level is left for it";
  throw UnknownSlotsRefusal(message.str());
}

void TTSlotLimits::requireReadableAfter(double bound, bool unbounded, int chainIndex, int minBsChainIndex,
                                        const char* operation) const
{
  if (!leavesOnlyDecryptable(bound, unbounded, chainIndex, minBsChainIndex))
    return;
  // Landing where automatic bootstrapping is due, the next product or clearing bootstraps first: past the declared
  // range the bootstrap spoils every slot, and only a decryption would read the result.
  ostringstream message;
  message << "CTileTensor::" << operation << " - this would leave up to " << bound
          << " in the unknown unused slots at chain index " << chainIndex << ", past the "
          << (chainIndex == minBsChainIndex && bound > declared ? declared : zeroingLimit(true))
          << (chainIndex == minBsChainIndex && bound > declared ? " that bootstrapping holds"
                                                                : " that a mask or clear_unknowns zeroes precisely")
          << ", and no later step could clear them: only a decryption would read the result. Clear them "
             "(clear_unknowns, one chain index) or run this step while a level is left for that";
  throw UnknownSlotsRefusal(message.str());
}

void TTSlotLimits::requireBootstrappable(double windowSums, int minBsChainIndex) const
{
  // The bootstrap holds the declared range in every slot, unknown ones included: past it, every slot comes back
  // spoiled (window sums of 7.3e8 gave 8337169.9 for 8 without the secret key to notice).
  if (!follows || windowSums <= declared)
    return;
  ostringstream message;
  message << "CTileTensor::bootstrap - the unknown unused slots may hold ";
  if (std::isfinite(windowSums))
    message << "up to " << windowSums;
  else
    message << "anything (a loaded or freshly encrypted tensor does not say what its unknown slots hold)";
  message << ", past the " << declared
          << " that bootstrapping holds; that would spoil every slot. Clear them first (clear_unknowns, one chain "
             "index) while the tensor is above chain index "
          << minBsChainIndex;
  throw invalid_argument(message.str());
}

void TTSlotLimits::requireProductLands(double bound, double held, int landing, double unbounded,
                                       const char* operation) const
{
  // One slot past what the landing chain index holds spoils its tile.
  if (bound <= held)
    return;
  ostringstream message;
  message << "CTileTensor::" << operation << " - the product lands at chain index " << landing
          << ", and the unknown unused slots hold the sums of the windows an earlier sum over a dimension added, "
             "a scalar add_scalar put there, or values of the declared range a slice, a pseudo rotation or a "
             "duplicated operand left there, which the product may take ";
  if (std::isfinite(bound))
    message << "to " << bound << ", past the " << held << " that chain index " << landing << " holds";
  else
    message << "past what any chain index holds (a loaded or freshly encrypted tensor does not say what its "
               "unknown slots hold)";
  message << "; that would spoil every slot. " << clearingRemedy(unbounded);
  if (landing == 0)
    message << ", or sum a level higher";
  throw UnknownSlotsRefusal(message.str());
}

void TTSlotLimits::requireSummedProductLands(double summed, int tiles, double held, int landing, double unbounded,
                                             const char* operation) const
{
  // 16 products of 900 squared each, summed over the tiles, taken for the 1024 a factor holds, came back as 1e13 in
  // every slot once squared.
  if (summed <= held)
    return;
  ostringstream message;
  message << "CTileTensor::" << operation << " - the product lands at chain index " << landing
          << ", and the products of the unknown unused slots, summed over " << tiles << " tiles, may reach " << summed
          << ", past the " << held << " it holds; that would spoil every slot. " << clearingRemedy(unbounded);
  throw UnknownSlotsRefusal(message.str());
}

void TTSlotLimits::requireSumFits(double sumBound, int slots, double slotBound, double held, int chainIndex,
                                  bool unknowns, bool unknownsOnly, const string& operation) const
{
  // A rotate-and-sum leaves in each slot the sum of a window of slots, which may cross into the next row, or hold
  // half of one row: one slot past what the chain index holds spoils every slot of its tile.
  if (sumBound <= held)
    return;
  ostringstream message;
  message << "CTileTensor::" << operation << " - the sum adds " << slots << " slots into each one";
  if (unknowns)
    message << ", unknown unused slots included";
  message << ": their partial sums may reach " << sumBound << " (" << slots << " times " << slotBound
          << ", what each may hold), past the " << held << " that chain index " << chainIndex
          << " holds, which would spoil every slot. Run it at a higher chain index";
  if (unknowns && unknownsOnly)
    message << ", or clear the unknowns (clearUnknowns) before the tensor reaches chain index 0";
  // What the unknown slots add, clearing them first may take away.
  if (unknowns)
    throw UnknownSlotsRefusal(message.str());
  throw invalid_argument(message.str());
}

double TTSlotLimits::requireZeroingPrecise(double values, double zerosNoise, bool byPlaintext,
                                           const char* operation) const
{
  // Zeroing unknown slots leaves the zeroing factor's noise times what they held, in slots said to be zero, and a
  // sum over them adds it to values it does not bound: a slice of values near 1 beside dropped 1000s, squared,
  // multiplied by a full tensor and summed, came back 4.4 off on 1.9.
  if (values == 0)
    return 0;
  // What a loaded tensor's unknown slots hold is not known: only clear_unknowns zeroes them (on trust). A product
  // by a plaintext mask had left the noise it kept unbounded, which switched every later check off (row sums 0.585
  // off on 40).
  if (!std::isfinite(values)) {
    throw invalid_argument(string("CTileTensor::") + operation +
                           " - this zeroes unknown unused slots that a loaded or freshly encrypted tensor does not say "
                           "what they hold, and leaves its noise times them in slots said to be zero, where sums over "
                           "them add it in. Clear them first (clear_unknowns, one chain index)");
  }
  // Slots that keep such noise already multiply it by the values they zero: slices of 1000s beside values near 1,
  // multiplied by a full tensor, then by a second slice, then summed, came back 3.7 off on a result of 2.
  const double left = values * max(1.0, zerosNoise);
  // Values up to 1 leave no more than the noise the zeroing factor's own values keep: a comparison's 0.5s zeroed by
  // a matrix product's known zeros, counted at 16448 fresh errors, had been refused.
  const double limit = max(zeroingLimit(byPlaintext), max(1.0, zerosNoise));
  if (left <= limit)
    return left;
  ostringstream message;
  message << "CTileTensor::" << operation << " - this zeroes unknown unused slots that may hold up to " << values
          << ", values no used value bounds (a slice's dropped elements, a pseudo rotation's, a duplicated operand's, "
             "or products of them)";
  if (zerosNoise > 0) {
    message << ", with slots that keep the noise of ";
    if (std::isfinite(zerosNoise))
      message << zerosNoise << " fresh encryption errors";
    else
      message << "any size (a loaded tensor does not say what its slots marked zero held)";
    message << ", grown by the factors, sums, additions, functions and rotations before, and by what a product or "
               "mask zeroed there";
  }
  message << ". That leaves its noise times them in slots said to be zero, where sums over them add it in: more "
             "than zeroing values up to "
          << limit << " leaves, past the precision of the values beside them. ";
  if (zerosNoise > 0)
    message << "Clear the other factor's unknown slots first (clear_unknowns, one chain index)";
  else if (!byPlaintext)
    message << clearingRemedy(values);
  else
    message << "Only a decryption reads this tensor right: clear the unknown slots before the product or addition "
               "that took them past that";
  throw UnknownSlotsRefusal(message.str());
}

double TTSlotLimits::requireMaskedNoiseInRange(double masked, const char* operation) const
{
  // What zeroed slots keep grows with every factor, as the other values do, but no used value shows it: past the
  // declared range it spoils its tile where the chain index cannot hold it (a slot said to be zero held 1420 at
  // 10 integer bits after two products by a duplicated 1000).
  if (!std::isfinite(masked) || !follows)
    return masked;
  const double noise = masked * freshError;
  if (noise <= declared)
    return masked;
  ostringstream message;
  // The function evaluator names itself.
  message << (string(operation).find("::") == string::npos ? "CTileTensor::" : "") << operation
          << " - slots said to be zero keep the noise of values a product or clear_unknowns zeroed there, and a "
             "fresh encryption's own, which later factors grow; this would take it to up to "
          << noise << " (" << masked << " times a fresh encryption's error), past the " << declared
          << " the declared range allows. Clear the unknown slots before zeroing them, so that they keep only the "
             "mask's rounding, and keep the factors within the range";
  throw invalid_argument(message.str());
}

void TTSlotLimits::requireZeroedSlotsWithin(double masked, double domain, const char* function) const
{
  // A function's polynomial meets every slot: the noise kept in slots said to be zero must lie in its domain too,
  // or it diverges there and spoils the tile (a sign over +-1e-3 beside zeroed slots keeping 0.0014 gave 7e31).
  if (masked == 0 || !std::isfinite(masked) || !follows)
    return;
  const double noise = masked * freshError;
  if (noise <= domain)
    return;
  ostringstream message;
  message << function << " - slots said to be zero keep the noise of values up to " << masked
          << " that a product or clear_unknowns zeroed there, up to " << noise
          << " (those values times a fresh encryption's error), past the " << domain
          << " the function's approximation takes, where it diverges and spoils every slot of its tile. Clear the "
             "unknown slots before the product that zeroes them, or take a wider input range";
  throw invalid_argument(message.str());
}

void TTSlotLimits::requireNoWrap(double coefficient, int chainIndex, const char* operation) const
{
  // A refusal here says the result is spoilt (a square of 40 slots of 300 among 1024 at 10 integer bits came back
  // 6e4 off in every slot, the 0.5s beside them too), or its values pass the declared range: a mean past 2^I at
  // chain index 0 has values past it, and so has one past what a higher chain index holds.
  if (held.empty() || chainIndex < 0 || chainIndex >= static_cast<int>(held.size()))
    return;
  const double limit = wrapsPast(chainIndex);
  if (!(coefficient > limit * (1 + 1e-6)))
    return;
  ostringstream message;
  // The function evaluator names itself.
  message << (string(operation).find("::") == string::npos ? "CTileTensor::" : "") << operation
          << " - a tile's slots would average at least " << coefficient
          << " (or its coefficients reach that), past the " << limit << " chain index " << chainIndex
          << " holds: the tile would wrap and every slot of it be spoilt, small values too. Keep the values "
             "smaller (multiply_scalar first), or take the step at a higher chain index or with more integer bits";
  throw invalid_argument(message.str());
}

double TTSlotLimits::raisedNoise(double bound, double coefficients, int degree) const
{
  // A polynomial with no free term takes noise r to at most the sum of its other coefficients times
  // max(r, r^degree): a power of 16 of noise past 1 left 1661 in slots said to be zero, and row sums 1.7e3 off.
  if (bound == 0 || !std::isfinite(bound))
    return bound;
  const double noise = bound * freshError;
  const double raised = noise >= 1 ? min(std::pow(noise, degree), numeric_limits<double>::max()) : noise;
  return TTSlotBounds::product(TTSlotBounds::product(coefficients, max(noise, raised)), 1 / freshError);
}

} // namespace ulvarix
