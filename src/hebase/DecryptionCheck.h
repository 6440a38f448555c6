#ifndef ULVARIX_HEBASE_DECRYPTIONCHECK_H_
#define ULVARIX_HEBASE_DECRYPTIONCHECK_H_

#include <complex>
#include <vector>

namespace ulvarix {

class HeContext;
class Tile;

/// What the holder of the secret key can tell, from decrypted slots, of a ciphertext that wrapped around its
/// modulus: a coefficient past half the modulus of its chain index came back shifted by a multiple of it, and
/// every slot with it. A slot past what the chain index holds (half its modulus over the scale: 2^integer bits
/// at chain index 0, astronomically more above) cannot be a right result inside the declared range, and an
/// imaginary part of real data past the declared range, far above the noise, is no result at all (a failed
/// bootstrap; for real data a wrap of a coefficient comes with its mirror's, and the slots stay real). A wrap that leaves every slot inside
/// the range (a shift of the constant coefficient alone: 32.001^2 at 10 integer bits comes back 1024.06 - 2048)
/// cannot be told from a right result. Contexts whose values never wrap (the mockups) check nothing.
class DecryptionCheck
{
public:
  /// Limits for what a tile at this chain index and scale decrypts to.
  DecryptionCheck(const HeContext& he, int chainIndex, double scale);
  DecryptionCheck(const HeContext& he, const Tile& tile);

  bool isActive() const { return active; }
  /// The largest magnitude a slot's real or imaginary part can have without a wrap (with a small margin).
  double getRangeLimit() const { return rangeLimit; }
  /// The largest imaginary part real data can carry: the declared range (noise a right result keeps within
  /// it), or 2^-12 of the largest real part among all the slots where that is more (noise grows with the values).
  double getImaginaryLimit(double largest) const;

  /// Throws std::invalid_argument naming the likely cause and the remedies where a slot shows a wrap: a real or
  /// imaginary part past the range limit, or, for realData, an imaginary part past the imaginary limit.
  /// positions lists the slots to check (the used ones); nullptr checks them all. The text holds the chain
  /// index and the limit, never a slot's value.
  void require(const std::vector<std::complex<double>>& slots, bool realData,
               const std::vector<int>* positions = nullptr) const;

private:
  [[noreturn]] void failRange() const;
  [[noreturn]] void failImaginary() const;

  bool active = false;
  int chainIndex = 0;
  int integerBits = 0;
  double heldLimit = 0;
  double rangeLimit = 0;
  double imaginaryFloor = 0;
};

} // namespace ulvarix

#endif
