#ifndef ULVARIX_HEBASE_DECRYPTIONCHECK_H_
#define ULVARIX_HEBASE_DECRYPTIONCHECK_H_

#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ulvarix {

class HeContext;
class Tile;

/// The wrap DecryptionCheck found: public facts only (chain index, the limit it held, the declared integer bits)
/// and the remedies. A caller that knows where the values came from (a model's output) words the remedies in its
/// user's terms with withRemedies.
class DecryptionWrapError : public std::invalid_argument
{
public:
  DecryptionWrapError(int chainIndex, double heldLimit, int integerBits, const std::string& remedies,
                      const std::string& what = "Decryption");

  /// The same finding, said of `what` (such as "Decryption of the model's output") with other remedies.
  DecryptionWrapError withRemedies(const std::string& remedies, const std::string& what) const;

  int getIntegerBits() const { return integerBits; }

private:
  static std::string describe(int chainIndex, double heldLimit, int integerBits, const std::string& remedies,
                              const std::string& what);

  int chainIndex;
  double heldLimit;
  int integerBits;
};

/// What the holder of the secret key can tell, from decrypted slots, of a ciphertext that wrapped around its
/// modulus: a coefficient past half the modulus of its chain index came back shifted by a multiple of it, and
/// every slot with it. A slot whose modulus |z| passes what the chain index holds (half its modulus
/// over the scale: 2^integer bits at chain index 0, astronomically more above) cannot be a right result inside
/// the declared range. A wrap that leaves every slot inside the range (a shift of the constant coefficient
/// alone: 32.001^2 at 10 integer bits comes back 1024.06 - 2048; or of the middle one, where a tile filled with
/// a + bi keeps b: (25 + 22i)^2 comes back 141 + (1100 - 2048)i) decrypts to the very slots a right result inside
/// the range does, and cannot be told from it. Nor can
/// the imaginary parts of real data tell more: a wrap of a coefficient comes with its mirror's and the slots
/// stay real, and the noise they carry reaches what the real parts' does (about 1000 at 10 integer bits in
/// slots said to be zero; 3e17 beside data of 6e26 that a compaction takes). Contexts whose values never wrap
/// (the mockups) check nothing.
class DecryptionCheck
{
public:
  /// Limits for what a tile at this chain index and scale decrypts to.
  DecryptionCheck(const HeContext& he, int chainIndex, double scale);
  DecryptionCheck(const HeContext& he, const Tile& tile);

  bool isActive() const { return active; }
  /// The largest modulus |z| a slot can have without a wrap (with a small margin).
  double getRangeLimit() const { return rangeLimit; }

  /// Throws DecryptionWrapError (a std::invalid_argument) naming the likely cause and the remedies where a slot's
  /// modulus passes the range limit. The text holds the chain index and the limit, never a slot's
  /// value.
  void require(const std::vector<std::complex<double>>& slots) const;

private:
  [[noreturn]] void fail() const;

  bool active = false;
  int chainIndex = 0;
  int integerBits = 0;
  double heldLimit = 0;
  double rangeLimit = 0;
};

} // namespace ulvarix

#endif
