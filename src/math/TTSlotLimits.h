#ifndef SRC_MATH_TTSLOTLIMITS_H_
#define SRC_MATH_TTSLOTLIMITS_H_

#include <stdexcept>
#include <string>
#include <vector>

namespace ulvarix {

/// A refusal for what a tile tensor's unknown unused slots hold, which clearing them first may lift.
class UnknownSlotsRefusal : public std::invalid_argument
{
public:
  using std::invalid_argument::invalid_argument;
};

/// What a context lets the slots a tile tensor does not show hold, and the checks of TTSlotBounds against it: how far
/// a mask, a product or a chain index keeps them precise. A value built from numbers alone (the tensor supplies
/// them), so that the rules read, and are tested, without a context.
class TTSlotLimits
{
public:
  // What every slot holding a value of the declared range holds at most: what chain index 0 holds, twice.
  double declared = 2;
  // The slot count of a tile.
  double slots = 1;
  // What a fresh encryption's error may reach in a slot.
  double freshError = 0;
  // What each chain index holds at the default scale.
  std::vector<double> held;
  // Where the context tells its modulus chain: half of each chain index's modulus, at the default scale.
  std::vector<double> halfModuli;
  // Whether values left in unknown unused slots are followed: only ciphertexts taken modulo a level's modulus
  // wrap, and the library's own planned algorithms do not follow them.
  bool follows = true;

  /// The declared slot bound of a context whose chain index 0 holds maxAtZero.
  static double declaredSlotBound(double maxAtZero) { return 2 * (maxAtZero + 1); }
  /// What a fresh encryption's error reaches: 3 S 2^-f, 16 S 2^-f on a bootstrappable chain.
  static double freshErrorOf(bool bootstrappable, double slotCount, double defaultScale);

  /// The most a mask (byPlaintext: a plaintext one) zeroes precisely of values no used value bounds.
  double zeroingLimit(bool byPlaintext) const;
  /// The most unknown unused slots may hold where a mask or a later product is to zero them precisely.
  double preciselyCleared() const { return declared * declared * slots; }
  /// The largest factor a product takes before its noise spoils every slot's precision.
  double preciseFactor() const { return declared * slots; }
  /// What chainIndex holds of values whose scale is excess times the default one; at least the declared range.
  double heldAt(int chainIndex, double excess = 1) const;

  /// Whether a product leaving bound in the unknown unused slots leaves values no used value bounds there.
  bool productUnbounded(double bound) const { return follows && bound > 0 && bound > declared; }
  /// Whether a sum or product leaving bound there, of values no used value bounds, leaves what no mask clears
  /// precisely.
  bool leavesUnclearable(double bound, bool unbounded) const;
  /// Whether a step landing at chainIndex, bootstrapping from minBsChainIndex (-1: not bootstrappable), leaves its
  /// unknown unused slots (up to bound, unbounded as said) where no later mask may clear them: nothing but a
  /// decryption would read the tensor past that. A tensor with no such values is read as any other.
  bool leavesOnlyDecryptable(double bound, bool unbounded, int chainIndex, int minBsChainIndex) const;

  /// What to tell the caller where unknown slots holding unbounded (values no used value bounds) are refused.
  std::string clearingRemedy(double unbounded) const;

  // Checks before any work; operation names the refused step. Each throws std::invalid_argument, or
  // UnknownSlotsRefusal where clearing the unknown slots first may lift it.
  void requireUnknownsFit(double bound, int chainIndex, double excess, bool wraps, const char* operation) const;
  void requireFactorsPrecise(double largestFactor, double unbounded, const char* operation) const;
  void requireMaskPrecise(double windowSums, const char* operation) const;
  void requireLeftUnknownsPrecise(double bound, double unbounded, const char* operation) const;
  void requireLeftUnknownsClearable(double bound, bool unbounded, const char* operation) const;
  // Refuses a step that leaves only a decryption able to read the tensor (leavesOnlyDecryptable).
  void requireReadableAfter(double bound, bool unbounded, int chainIndex, int minBsChainIndex,
                            const char* operation) const;
  void requireBootstrappable(double windowSums, int minBsChainIndex) const;
  /// A product landing at landing, whose unknown unused slots would reach bound there, past held (what landing holds
  /// at the factors' scale); unbounded names the values no used value bounds they hold, for the remedy.
  void requireProductLands(double bound, double held, int landing, double unbounded, const char* operation) const;
  /// As requireProductLands, for products of unknown slots summed over tiles.
  void requireSummedProductLands(double summed, int tiles, double held, int landing, double unbounded,
                                 const char* operation) const;
  /// A rotate-and-sum adding slots slots into each (each up to slotBound), whose partial sums reach sumBound, past
  /// held at chainIndex. unknowns: unknown unused slots are among them, which clearing first may take away
  /// (UnknownSlotsRefusal); unknownsOnly: a duplication, which adds nothing but them.
  void requireSumFits(double sumBound, int slots, double slotBound, double held, int chainIndex, bool unknowns,
                      bool unknownsOnly, const std::string& operation) const;
  /// Zeroing values (up to values, no used value bounds) by a factor whose slots marked zero keep zerosNoise fresh
  /// errors (0: an encryption's own; byPlaintext: a plaintext mask); returns what the zeroed slots then keep.
  double requireZeroingPrecise(double values, double zerosNoise, bool byPlaintext, const char* operation) const;
  /// Slots said to be zero keeping the noise of masked values: refused past the declared range; returns masked.
  double requireMaskedNoiseInRange(double masked, const char* operation) const;
  void requireZeroedSlotsWithin(double masked, double domain, const char* function) const;

  /// What a tile's coefficient reaches at chainIndex before it passes half the modulus: there the tile wraps.
  double wrapsPast(int chainIndex) const
  {
    return halfModuli.empty() ? 2 * (held.at(chainIndex) + 1) : halfModuli.at(chainIndex);
  }
  /// A step leaving a tile at chainIndex with a coefficient of at least coefficient (TTSlotBounds::coefficientAtLeast):
  /// refused where that passes wrapsPast, since the tile then wraps and every slot of it is spoilt.
  void requireNoWrap(double coefficient, int chainIndex, const char* operation) const;

  /// Noise of bound fresh errors through a polynomial of degree, its coefficients but the free one summing to
  /// coefficients in magnitude, in fresh errors.
  double raisedNoise(double bound, double coefficients, int degree) const;
};

} // namespace ulvarix

#endif /* SRC_MATH_TTSLOTLIMITS_H_ */
