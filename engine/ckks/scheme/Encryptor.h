#pragma once

#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Keys.h"
#include "ckks/scheme/Plaintext.h"
#include "ckks/word/RandomGenerator.h"

#include <memory>
#include <optional>

namespace ckks {

// Encrypts plaintexts with the public key (and, where a secret key is given, with the secret key,
// which is cheaper and less noisy). Every call draws fresh randomness from the operating system.
class Encryptor {
public:
  Encryptor(std::shared_ptr<const CkksContext> context, const PublicKey& publicKey);
  Encryptor(std::shared_ptr<const CkksContext> context, const SecretKey& secretKey);
  Encryptor(std::shared_ptr<const CkksContext> context, const PublicKey& publicKey, const SecretKey& secretKey);
  ~Encryptor();

  // Public-key encryption at the plaintext's level and scale.
  void encrypt(const Plaintext& plain, Ciphertext& out) const;
  // The same, drawing its randomness from the caller's generator: a seeded generator makes the ciphertext
  // reproducible (tests that compare kernels). Never reuse a seed for data that must stay private.
  void encrypt(const Plaintext& plain, Ciphertext& out, RandomGenerator& gen) const;
  // An encryption of zero at a level, with the given scale.
  void encryptZero(const ParmsId& parmsId, double scale, Ciphertext& out) const;
  // An encryption of zero whose decryption carries, besides the fresh noise, a rounded Gaussian of standard
  // deviation noiseSigma on every coefficient, redrawn beyond sampling::gaussianClip·noiseSigma. Added to a
  // ciphertext, it drowns the noise that ciphertext's computation left. noiseSigma must be positive and its
  // clip below a quarter of the level's smallest prime.
  void encryptZeroWithNoise(const ParmsId& parmsId, double scale, double noiseSigma, Ciphertext& out) const;
  void encryptSymmetric(const Plaintext& plain, Ciphertext& out) const;

  const CkksContext& context() const { return *context_; }

private:
  // Public-key encryption of zero at the key level, divided by the special primes and dropped to
  // the target level.
  void encryptZeroPublic(const ContextLevel& target, Ciphertext& out, RandomGenerator& gen) const;
  void encryptZeroSymmetric(const ContextLevel& target, Ciphertext& out, RandomGenerator& gen) const;
  void encryptZeroAt(const ContextLevel& target, Ciphertext& out, RandomGenerator& gen) const;
  const ContextLevel& plainLevel(const Plaintext& plain) const;
  void addPlainRows(const Plaintext& plain, Ciphertext& ct) const;

  std::shared_ptr<const CkksContext> context_;
  std::optional<PublicKey> publicKey_;
  std::optional<SecretKey> secretKey_;
};

} // namespace ckks
