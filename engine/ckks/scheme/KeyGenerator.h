#pragma once

#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Keys.h"
#include "ckks/word/RandomGenerator.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ckks {

// How the secret key's coefficients are drawn: uniform ternary, or ternary with a fixed number of
// non-zero coefficients (sparse secrets keep bootstrapping cheap).
struct SecretKeyDistribution {
  std::size_t hammingWeight = 0; // 0: uniform ternary
};

// Creates the secret key (from a 512-bit seed: same seed, parameters and distribution give the same
// key) and the public, relinearisation and Galois keys under it (drawn with fresh randomness).
class KeyGenerator {
public:
  // A secret key from a fresh operating-system seed.
  explicit KeyGenerator(std::shared_ptr<const CkksContext> context, SecretKeyDistribution dist = {});
  KeyGenerator(std::shared_ptr<const CkksContext> context, const Seed& seed, SecretKeyDistribution dist = {});
  // Keys under an existing secret key; throws std::invalid_argument when it is not of this context.
  KeyGenerator(std::shared_ptr<const CkksContext> context, const SecretKey& secretKey);
  ~KeyGenerator();

  const SecretKey& secretKey() const { return secretKey_; }
  // The seed the secret key was drawn from; empty when the key was given.
  const std::optional<Seed>& seed() const { return seed_; }

  void createPublicKey(PublicKey& out) const;
  void createRelinKeys(RelinKeys& out) const;
  // Keys for the given Galois elements (odd, below 2N).
  void createGaloisKeys(const std::vector<std::uint64_t>& galoisElements, GaloisKeys& out) const;
  // Keys for left rotations by the given steps (0 stands for conjugation).
  void createGaloisKeysForSteps(const std::vector<int>& steps, GaloisKeys& out) const;
  // Every power-of-two rotation in both directions and conjugation.
  std::vector<std::uint64_t> defaultGaloisElements() const;
  std::uint64_t galoisElementOfStep(int steps) const;

  // The key-switching key from a source key (rows at the key level, NTT form) to the secret key.
  void createKeySwitchKey(const std::uint64_t* sourceKeyNtt, KeySwitchKey& out) const;

  // The secret key drawn from a seed, as KeyGenerator(context, seed, dist) would hold it.
  static SecretKey secretKeyFromSeed(const CkksContext& context, const Seed& seed, SecretKeyDistribution dist = {});

private:
  std::shared_ptr<const CkksContext> context_;
  SecretKey secretKey_;
  std::optional<Seed> seed_;
};

} // namespace ckks
