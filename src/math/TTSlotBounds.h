#ifndef SRC_MATH_TTSLOTBOUNDS_H_
#define SRC_MATH_TTSLOTBOUNDS_H_

#include <algorithm>
#include <iosfwd>

#include "math/TTTileMoments.h"

namespace ulvarix {

/// What a ciphertext tile tensor follows of the slots it does not show: the largest magnitude its unknown unused
/// slots may reach, whether they may hold values no used value bounds, the noise its slots said to be zero keep,
/// and what its used values may reach as a fraction of the declared range. A value the tensor holds; each
/// operation maps it to its result's. The rules here take numbers only; the tensor supplies its shape's facts.
class TTSlotBounds
{
public:
  // A checked sum left in the unknown unused slots the sums of its windows, which may pass the declared range:
  // the largest magnitude they may reach, followed through products, scalars and additions; 0 when nothing is
  // followed. Clearing the unknowns ends it.
  double windowSums = 0;
  // Whether the unknown unused slots may hold values no used value bounds (a slice's dropped elements, a pseudo
  // rotation's, a duplicated operand's) or products of them, beside window sums and scalars added to all slots.
  bool unbounded = false;
  // Such values that a product zeroed (a mask, clear_unknowns, or a factor with known zeros there): the slots now
  // marked zero keep that product's noise times them. Their largest magnitude; 0 when none.
  double masked = 0;
  // The noise slots said to be zero keep, in fresh errors, as it zeroes what a product meets there: a fresh
  // encryption's own, grown by every factor, sum, addition, function and rotation.
  double zeroing = 0;
  // Whether a load read the bounds above from the saved form (earlier forms lack them).
  bool loaded = false;
  // What the used values, and the copies of them a duplication holds, may reach, as a fraction of the declared
  // range: the encoder sets it from the largest value it encrypts, products multiply it, additions add it, a scalar
  // factor scales it and a sum over k values multiplies it by k. Any other change of the tiles takes it back to 1
  // (tilesChanged). Never past 1: the used values stay within the declared range.
  double usedScale = 1;
  // Whether a tile was handed out for change: what changes it there is not seen, so usedScale is not trusted
  // from then on for these tiles (views follow them through later operations).
  bool tilesLent = false;
  // What the tiles' slots reach, to prove a tile wraps (TTTileMoments): set by the encoder, mapped by the steps
  // CTileTensor follows them through, kept by steps that keep the values, forgotten by any other change.
  TTTileMoments moments;

  /// The bounds a copy of the tensor starts with: its tiles are new, lent to no one.
  TTSlotBounds copied() const;
  /// The tiles changed in a way that keeps no scale of the used values.
  void tilesChanged()
  {
    usedScale = 1;
    moments = TTTileMoments();
  }
  /// The moments, where the tiles were not handed out for change.
  TTTileMoments trustedMoments() const { return tilesLent ? TTTileMoments() : moments; }
  void setUsedScale(double scale);
  double trustedUsedScale() const { return tilesLent ? 1.0 : usedScale; }
  /// The scale of values up to largest (their rounding, error, included): 1 where it is not known.
  static double scaleOf(double largest, double declared, double error);
  /// The used values' scale after a product of values of scales a and b (its rounding, error, included), and after
  /// an addition of them.
  static double scaleOfProduct(double a, double b, double declared, double error);
  static double scaleOfSum(double a, double b) { return std::min(1.0, a + b); }

  /// a times b, and a plus b, saturated where both are finite: an overflow is past every range, not the unknown
  /// that an infinite bound stands for.
  static double product(double a, double b);
  static double sum(double a, double b);
  /// What n tiles summed slot by slot leave in unknown slots that each held up to unknownBound: an unknown slot
  /// meets only the unknown slots at its place in the other tiles.
  static double afterTileSum(int tiles, double unknownBound);
  /// What a rotate-and-sum adding `slots` slots into each leaves at most in a slot: each slot added holds a used
  /// value (up to usedBound) or an unknown one (up to unknownBound).
  static double afterWindowSum(int slots, double usedBound, double unknownBound);
  /// What an addition leaves in the unknown unused slots: the sum of both operands' bounds where either follows
  /// window sums (followed), at least what a duplicated operand's values put there (broadcast).
  static double afterAddition(double mine, double theirs, bool followed, double broadcast);
  /// What a product leaves in the unknown unused slots: up to bound; where it grows (grows) what they held past
  /// declared, and values there are followed (follows), they hold values no used value bounds: a window's sum
  /// bounds no used sum beside it, and its products grow past what they do.
  void followProduct(double bound, bool grows, double declared, bool follows);
  /// Noise in fresh errors that meets noise in a product (slots both factors mark zero), as fresh errors.
  static double noiseTimesNoise(double a, double b, double freshError) { return product(product(a, b), freshError); }
  /// The used values' scale after a sum of `values` of them (their dim's unused slots known zeros).
  double scaleAfterSum(int values) const { return trustedUsedScale() * values; }

  /// The saved form: windowSums, unbounded, masked, zeroing, the trusted usedScale, then the trusted moments.
  void save(std::ostream& out) const;
  /// Reads the saved form; one written before zeroing was followed lacks it (it is then not known: infinite), and
  /// one written before the used values' scale was saved lacks that (the declared range: 1), and one written before
  /// the moments were saved lacks them (nothing known).
  /// Throws std::runtime_error for a negative or NaN bound, or a scale outside [0, 1].
  void load(std::istream& in, bool withZeroing, bool withUsedScale, bool withMoments);
};

} // namespace ulvarix

#endif /* SRC_MATH_TTSLOTBOUNDS_H_ */
