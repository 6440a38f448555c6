#pragma once

#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/EncryptionParameters.h"
#include "ckks/word/RandomGenerator.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace ckks {

// The secret polynomial s at the key level (every prime), in NTT form, rows of N words per prime.
// The words are wiped when the key is destroyed or overwritten.
class SecretKey {
public:
  SecretKey() = default;
  SecretKey(const SecretKey& o);
  SecretKey& operator=(const SecretKey& o);
  SecretKey(SecretKey&& o) noexcept;
  SecretKey& operator=(SecretKey&& o) noexcept;
  ~SecretKey();

  void resize(const ParmsId& parmsId, std::size_t polyDegree, std::size_t primeCount);
  bool empty() const { return data_.empty(); }
  const ParmsId& parmsId() const { return parmsId_; }
  std::size_t polyDegree() const { return polyDegree_; }
  std::size_t primeCount() const { return primeCount_; }
  std::uint64_t* data() { return data_.data(); }
  const std::uint64_t* data() const { return data_.data(); }
  std::uint64_t* row(std::size_t prime) { return data_.data() + prime * polyDegree_; }
  const std::uint64_t* row(std::size_t prime) const { return data_.data() + prime * polyDegree_; }
  std::size_t wordCount() const { return data_.size(); }

  bool operator==(const SecretKey& o) const;

private:
  void wipe();

  ParmsId parmsId_{};
  std::size_t polyDegree_ = 0;
  std::size_t primeCount_ = 0;
  std::vector<std::uint64_t> data_;
};

// An encryption of zero under the secret key at the key level: (b, a) with b = -a·s + e, NTT form.
// A generated key also holds the seed its uniform half a was drawn from (see
// KeyGenerator::expandUniform), which lets it be saved at half the size; the seed is public, like a.
class PublicKey {
public:
  Ciphertext& data() { return data_; }
  const Ciphertext& data() const { return data_; }
  const ParmsId& parmsId() const { return data_.parmsId(); }
  bool empty() const { return data_.empty(); }
  std::optional<Seed>& uniformSeed() { return uniformSeed_; }
  const std::optional<Seed>& uniformSeed() const { return uniformSeed_; }

private:
  Ciphertext data_;
  std::optional<Seed> uniformSeed_;
};

// A key-switching key from a source key s' to the secret s: one ciphertext of size 2 at the key
// level per digit of the data primes, encrypting s' times the digit's gadget factor. A generated key
// also holds, per digit, the public seed of its uniform half (empty when unknown).
class KeySwitchKey {
public:
  std::vector<Ciphertext>& digits() { return digits_; }
  const std::vector<Ciphertext>& digits() const { return digits_; }
  std::vector<Seed>& uniformSeeds() { return uniformSeeds_; }
  const std::vector<Seed>& uniformSeeds() const { return uniformSeeds_; }
  bool empty() const { return digits_.empty(); }

private:
  std::vector<Ciphertext> digits_;
  std::vector<Seed> uniformSeeds_;
};

// Key switching s² → s, used by relinearisation.
class RelinKeys {
public:
  KeySwitchKey& key() { return key_; }
  const KeySwitchKey& key() const { return key_; }
  bool empty() const { return key_.empty(); }

private:
  KeySwitchKey key_;
};

// Key switching s(X^g) → s for a set of Galois elements g.
class GaloisKeys {
public:
  bool has(std::uint64_t galoisElement) const { return keys_.count(galoisElement) != 0; }
  // Throws std::invalid_argument when the element has no key.
  const KeySwitchKey& key(std::uint64_t galoisElement) const;
  KeySwitchKey& insert(std::uint64_t galoisElement) { return keys_[galoisElement]; }
  std::vector<std::uint64_t> elements() const;
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  const std::map<std::uint64_t, KeySwitchKey>& all() const { return keys_; }

private:
  std::map<std::uint64_t, KeySwitchKey> keys_;
};

// The keys of sparse-secret encapsulation: they let a ciphertext at chain index 0 be raised to a high
// level through a sparse ternary secret s' of small Hamming weight h, whose small overflow keeps the
// modular reduction of bootstrapping cheap, while nothing at a large modulus is ever under s'.
//  - toSparse switches s -> s'. It is an RLWE sample under s' over the first prime and the special
//    primes only (one digit; rows: the first prime, then the special primes). A sparse secret is
//    weak at a large modulus but secure at a small one: the attacks that exploit sparsity (guessing
//    the zero positions, then a lattice reduction) gain a factor of a few in the modulus they can
//    afford, and q0 times the special modulus (some 240 bits at degree 2^16, against the 1747 bits
//    a dense secret may have there) stays far below that. Keep that product small (one data prime
//    and a few special primes) when choosing parameters.
//  - toDense switches s' -> s at the full key level: an encryption of s' under the dense secret s,
//    as secure as every other switching key, since the attacked secret is dense.
// A ciphertext raised under s' is a public function of the one at chain index 0 (under s' at q0, as
// secure as the toSparse sample), and it is switched back to s before it is returned. The sparse
// secret itself is not kept.
class EncapsulationKeys {
public:
  std::size_t hammingWeight() const { return hammingWeight_; }
  void setHammingWeight(std::size_t h) { hammingWeight_ = h; }
  // Size 2, 1 + special-prime-count rows, NTT form; not a ciphertext of any level (its id is zero).
  Ciphertext& toSparse() { return toSparse_; }
  const Ciphertext& toSparse() const { return toSparse_; }
  KeySwitchKey& toDense() { return toDense_; }
  const KeySwitchKey& toDense() const { return toDense_; }
  bool empty() const { return toSparse_.empty() || toDense_.empty(); }

private:
  std::size_t hammingWeight_ = 0;
  Ciphertext toSparse_;
  KeySwitchKey toDense_;
};

} // namespace ckks
