#ifndef SRC_HEBASE_UTILS_PSEUDORANDOMGENERATOR_H
#define SRC_HEBASE_UTILS_PSEUDORANDOMGENERATOR_H

#include <memory>
#include <vector>

namespace ckks {
class RandomGenerator;
}

namespace ulvarix {

/// A seeded cryptographic pseudo-random byte generator (BLAKE2Xb keyed by a 512-bit seed).
/// The same seed always yields the same stream; copies share one generator and so draw from one
/// stream. Not thread-safe.
class PseudoRandomGenerator
{
  std::shared_ptr<ckks::RandomGenerator> generator;

public:
  /// Seeded with eight words from the operating system's random source.
  PseudoRandomGenerator();

  /// Seeded with the given words followed by zero words up to eight.
  /// @throws std::invalid_argument for more than eight words.
  explicit PseudoRandomGenerator(const std::vector<unsigned long long>& seed);

  /// Fills count bytes from the stream.
  void generate(unsigned char* buffer, unsigned long count);

  /// The next eight bytes of the stream as one little-endian 64-bit value.
  unsigned long long generate();
};

} // namespace ulvarix

#endif
