#ifndef SRC_MATH_TTTILEMOMENTS_H_
#define SRC_MATH_TTTILEMOMENTS_H_

#include <array>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <vector>

namespace ulvarix {

/// Bounds, over a tile tensor's tiles, on what their slots reach: enough to prove that some tile's constant
/// coefficient, the mean of its slots, passes what a chain index holds, where the tile wraps and every slot of it
/// is spoilt. Each bound holds for some tile, not always the same one. Exact for the values an encoder encodes;
/// lower bounds (upper for meanLow) once encrypted, which each operation maps to its result's. The default knows
/// nothing.
class TTTileMoments
{
public:
  static constexpr int numPowers = 6;

  // The largest mean of a tile's slots is at least meanHigh, the smallest at most meanLow.
  double meanHigh = -std::numeric_limits<double>::infinity();
  double meanLow = std::numeric_limits<double>::infinity();
  // powerSums[k]: the largest sum over a tile of its slots to the power 2^(k+1) is at least this; powerCeilings[k]:
  // the smallest is at most this (an upper bound on some tile's means after a square).
  std::array<double, numPowers> powerSums{};
  std::array<double, numPowers> powerCeilings = unknownCeilings();
  // Nonzero and equal in two tensors: they hold the same values (a copy, or steps that keep the values).
  uint64_t valuesId = 0;

  /// Takes in a tile holding values in its first slots and zeros in the rest of slots slots.
  void addTile(const std::vector<double>& values, double slots);
  /// What an encryption of tiles of these moments holds, each slot within error of its value.
  TTTileMoments encrypted(double slots, double error) const;
  /// After each slot is squared, within a few times error (a fresh encryption's).
  void square(double slots, double error);
  /// After each slot is raised to degree: squares for a power of 2; for another even degree only the mean, at least
  /// a power sum's mean raised to it (the power means grow with the power); nothing for an odd one.
  void power(int degree, double slots, double error);
  /// After each slot is multiplied by factor (an integer exactly; otherwise within a few times error of it).
  void scale(double factor, double error);
  /// After scalar is added to every slot.
  void shift(double scalar, double slots);
  /// After a plaintext of the given exact moments (an encoder's) is added, each tile of it to a tile of these;
  /// nothing is known after where the plaintext's are not.
  void shiftBy(const TTTileMoments& plain, double slots);
  /// After values of magnitude up to bound are taken out of some slots (unknown ones cleared).
  void withoutValuesUpTo(double bound, double slots);
  /// The moments of -x for these of x.
  TTTileMoments negated() const;

  /// Whether these are an encoder's exact moments (a tile always has a finite mean).
  bool exact() const { return meanHigh > -std::numeric_limits<double>::infinity(); }

  /// The least the largest coefficient of some tile reaches: its mean, and the root mean square of its
  /// coefficients, from its slots' squared sum.
  double coefficientAtLeast(double slots) const;

  /// An id no tensor holds yet.
  static uint64_t newValuesId();

  /// The saved form: the means, the power sums, then their ceilings (not the id: loaded values are new values).
  void save(std::ostream& out) const;
  /// Throws std::runtime_error for a NaN or negative power sum or ceiling, or a mean bound the other way infinite.
  void load(std::istream& in);

private:
  static std::array<double, numPowers> unknownCeilings();
  // Keeps the bounds valid where a step overflows them: a power sum past the largest double is at least that.
  void settle();
};

} // namespace ulvarix

#endif /* SRC_MATH_TTTILEMOMENTS_H_ */
