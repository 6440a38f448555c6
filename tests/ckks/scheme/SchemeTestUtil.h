/*
 * Shared helpers for the scheme tests: prime chains, contexts, repeatable random slot values, an
 * error measure and a ready set of keys and tools. A test usually builds a context, wraps it in a
 * Kit, then encrypts and decrypts through it. Fixed seeds keep inputs and keys the same from run
 * to run.
 */
#pragma once

#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Decryptor.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/Encryptor.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/word/Primes.h"

#include <complex>
#include <memory>
#include <random>
#include <vector>

namespace ckkstest {

using Complex = std::complex<double>;

inline std::vector<std::uint64_t> primeValues(std::size_t N, const std::vector<int>& bits) {
  std::vector<std::uint64_t> v;
  for (const auto& q : ckks::createPrimes(N, bits)) v.push_back(q.value());
  return v;
}

// No security level is enforced by default, because the small ring degrees that keep tests fast
// could not carry such long prime chains under one.
inline std::shared_ptr<const ckks::CkksContext> makeContext(std::size_t N, const std::vector<int>& bits,
                                                            ckks::SecurityLevel sec = ckks::SecurityLevel::none) {
  return ckks::CkksContext::create(ckks::EncryptionParameters(N, primeValues(N, bits)), sec);
}

inline std::vector<Complex> randomComplex(std::size_t n, std::uint64_t seed, double bound = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-bound, bound);
  std::vector<Complex> v(n);
  for (auto& x : v) x = {d(rng), d(rng)};
  return v;
}

// Largest absolute slot difference. It walks the length of a, so b must be at least as long.
inline double maxError(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  double e = 0;
  for (std::size_t i = 0; i < a.size(); ++i) e = std::max(e, std::abs(a[i] - b[i]));
  return e;
}

// Everything one test needs around a context: keys, encoder, encryptor, decryptor, evaluator.
struct Kit {
  std::shared_ptr<const ckks::CkksContext> ctx;
  // Must stay declared before decryptor: members are initialized in declaration order, and the
  // decryptor is built from this generator's secret key.
  ckks::KeyGenerator keygen;
  ckks::PublicKey pk;
  ckks::Encoder encoder;
  // Held by pointer because it needs the public key, which exists only once the constructor body
  // has run.
  std::unique_ptr<ckks::Encryptor> encryptor;
  ckks::Decryptor decryptor;
  ckks::Evaluator evaluator;

  explicit Kit(std::shared_ptr<const ckks::CkksContext> c)
      : ctx(c), keygen(c, ckks::Seed{7, 7, 7}), encoder(c), decryptor(c, keygen.secretKey()), evaluator(c) {
    keygen.createPublicKey(pk);
    encryptor = std::make_unique<ckks::Encryptor>(c, pk);
  }

  ckks::Ciphertext encrypt(const std::vector<Complex>& v, double scale, std::size_t chainIndex) const {
    ckks::Plaintext p;
    // The level's parmsId fixes how many primes the plaintext has, and the ciphertext follows it.
    encoder.encode(v, ctx->level(chainIndex).parmsId, scale, p);
    ckks::Ciphertext ct;
    encryptor->encrypt(p, ct);
    return ct;
  }

  std::vector<Complex> decrypt(const ckks::Ciphertext& ct) const {
    ckks::Plaintext p;
    decryptor.decrypt(ct, p);
    std::vector<Complex> v;
    encoder.decode(p, v);
    return v;
  }
};

} // namespace ckkstest
