#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ckks {

class Blake2xb;

// A 512-bit seed: eight words, word 0 first.
using Seed = std::array<std::uint64_t, 8>;

// Fills the buffer from the operating system's CSPRNG (getrandom); throws std::runtime_error when
// the kernel refuses.
void osRandomBytes(void* out, std::size_t bytes);
// A fresh seed from the operating system.
Seed randomSeed();

// Deterministic stream of bytes from a 512-bit seed: the seed keys BLAKE2Xb, whose output of
// unspecified length is the stream. The same seed always gives the same stream. Not thread-safe:
// every user draws from its own generator.
class RandomGenerator {
public:
  explicit RandomGenerator(const Seed& seed);
  // Seeded from the operating system.
  RandomGenerator();
  ~RandomGenerator();

  RandomGenerator(const RandomGenerator&) = delete;
  RandomGenerator& operator=(const RandomGenerator&) = delete;

  const Seed& seed() const { return seed_; }

  void generate(void* out, std::size_t bytes);
  std::uint64_t nextU64();
  // Uniform in [0, bound) without bias (rejection sampling); bound > 0.
  std::uint64_t uniformBelow(std::uint64_t bound);
  // Uniform in [0, 1) with 53 random bits.
  double uniformDouble();

private:
  void refill();
  void restartStream();

  Seed seed_;
  std::uint64_t streamIndex_ = 0; // streams are chained when one BLAKE2Xb output runs out
  std::uint64_t streamBytes_ = 0;
  std::unique_ptr<Blake2xb> xof_;
  static constexpr std::size_t bufferBytes = 4096;
  std::uint8_t buffer_[bufferBytes];
  std::size_t used_ = bufferBytes;
};

} // namespace ckks
