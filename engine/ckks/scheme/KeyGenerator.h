#pragma once

#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Keys.h"
#include "ckks/word/RandomGenerator.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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
// key) and the public, relinearisation and Galois keys under it. Their randomness comes from streams
// keyed by the seed (fresh from the operating system when the secret key was given) and named by the
// key part, so a generator gives the same keys whatever the thread count. Galois and relinearisation
// key digits are drawn in parallel on the engine's threads.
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

  // One generator always gives the same key of each kind: calling again returns the same key.
  void createPublicKey(PublicKey& out) const;
  void createRelinKeys(RelinKeys& out) const;
  // Keys for the given Galois elements (odd, below 2N).
  void createGaloisKeys(const std::vector<std::uint64_t>& galoisElements, GaloisKeys& out) const;
  // Keys for left rotations by the given steps (0 stands for conjugation).
  void createGaloisKeysForSteps(const std::vector<int>& steps, GaloisKeys& out) const;
  // Every power-of-two rotation in both directions and conjugation.
  std::vector<std::uint64_t> defaultGaloisElements() const;
  std::uint64_t galoisElementOfStep(int steps) const;

  // The keys of sparse-secret encapsulation for a sparse secret of the given Hamming weight (1 to N),
  // drawn like the other keys: one generator and weight always give the same keys. The sparse
  // secret lives only in wiped scratch memory during the call.
  void createEncapsulationKeys(std::size_t hammingWeight, EncapsulationKeys& out) const;

  // The key-switching key from a source key (rows at the key level, NTT form) to the secret key. Its
  // randomness is named by a digest of the source, so two sources never share it.
  void createKeySwitchKey(const std::uint64_t* sourceKeyNtt, KeySwitchKey& out) const;

  // The uniform half a of a public or switching key (rows at the key level, NTT form) from its seed:
  // what generation drew, so keys can be saved as that seed and rebuilt on load.
  static void expandUniform(const CkksContext& context, const Seed& seed, std::uint64_t* rows);

  // The secret key drawn from a seed, as KeyGenerator(context, seed, dist) would hold it.
  static SecretKey secretKeyFromSeed(const CkksContext& context, const Seed& seed, SecretKeyDistribution dist = {});

private:
  // What a stream of key randomness is for; the values are part of the streams' names.
  enum : std::uint64_t {
    publicPurpose = 1,
    relinPurpose = 2,
    galoisPurpose = 3,
    switchPurpose = 4,
    sparseSecretPurpose = 5,
    toSparsePurpose = 6,
    toDensePurpose = 7
  };

  // One key-switching key to draw: its stream name (purpose, item, label), where it goes, and the
  // source key's row for a prime (written to the scratch row of N words, or pointing elsewhere).
  struct KeySwitchJob {
    std::uint64_t purpose;
    std::uint64_t item;
    std::vector<std::uint8_t> label;
    KeySwitchKey* out;
    std::function<const std::uint64_t*(std::size_t prime, std::uint64_t* scratch)> sourceRow;
  };

  Seed streamSeed(std::uint64_t purpose, std::uint64_t item, std::uint64_t digit, const std::uint8_t* extra = nullptr,
                  std::size_t extraBytes = 0) const;
  // The uniform half of a key part has its own stream, separate from the part's noise stream: its seed
  // is published with the key and must reveal nothing of the noise.
  static constexpr std::uint64_t uniformStream = std::uint64_t(1) << 63;
  // Draws the digits of all the keys, spread over the engine's threads.
  void createKeySwitchKeys(const std::vector<KeySwitchJob>& jobs) const;

  std::shared_ptr<const CkksContext> context_;
  SecretKey secretKey_;
  std::optional<Seed> seed_;
  // Keys the per-part streams of the public keys: derived from the seed, or fresh when the secret key
  // was given.
  Seed streamKey_{};
};

} // namespace ckks
