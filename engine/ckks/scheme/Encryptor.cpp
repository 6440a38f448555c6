/*
 * Encrypts by first building an encryption of zero in NTT form and then adding the plaintext's
 * rows to its first polynomial. The zero comes from the public key, at the key level and then
 * divided down, or from the secret key, directly at the wanted level. Plaintexts and level ids are
 * checked before any randomness is drawn, and the key shapes in the constructors, so the loops
 * index rows without further tests. Results are built in locals and moved to the output last,
 * which leaves the caller's ciphertext as it was when something throws.
 */
#include "ckks/scheme/Encryptor.h"

#include "ckks/ring/NttTables.h"
#include "ckks/ring/RnsOps.h"
#include "ckks/ring/Sampling.h"
#include "ckks/ring/BaseConverter.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"
#include "ckks/word/Blake2.h"
#include "ckks/word/RandomGenerator.h"
#include "ckks/word/Parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ckks {

namespace {

// The first letter of the label also selects the size: 'p' (public key) expects two polynomials,
// anything else one. With 4 key-level primes and degree 8192, a secret key must have 32768 words
// and a public key 65536. A new label must keep this convention.
void checkKeyShape(const CkksContext& ctx, const ParmsId& id, std::size_t words, const char* what) {
  const ContextLevel& key = ctx.keyLevel();
  if (id != key.parmsId || words != key.primeCount * ctx.polyDegree() * (what[0] == 'p' ? 2 : 1))
    throw std::invalid_argument(std::string(what) + " is not valid for this context");
}

} // namespace

Encryptor::Encryptor(std::shared_ptr<const CkksContext> context, const PublicKey& publicKey)
    : context_(std::move(context)), publicKey_(publicKey) {
  // Tests the member, because the parameter has already been moved from.
  if (!context_) throw std::invalid_argument("context is null");
  checkKeyShape(*context_, publicKey.parmsId(), publicKey.data().wordCount(), "public key");
  if (publicKey.data().size() != 2) throw std::invalid_argument("public key is not valid for this context");
}

Encryptor::Encryptor(std::shared_ptr<const CkksContext> context, const SecretKey& secretKey)
    : context_(std::move(context)), secretKey_(secretKey) {
  if (!context_) throw std::invalid_argument("context is null");
  checkKeyShape(*context_, secretKey.parmsId(), secretKey.wordCount(), "secret key");
}

// The delegated constructor receives a copy of the pointer and does the null and public-key
// checks, so context_ can be dereferenced here. The secret key is stored only once its shape has
// passed.
Encryptor::Encryptor(std::shared_ptr<const CkksContext> context, const PublicKey& publicKey, const SecretKey& secretKey)
    : Encryptor(context, publicKey) {
  checkKeyShape(*context_, secretKey.parmsId(), secretKey.wordCount(), "secret key");
  secretKey_ = secretKey;
}

Encryptor::~Encryptor() = default;

// Refuses the key level too, since ciphertexts live on the data levels only. The NTT form is
// required because addPlainRows adds word by word to rows that are already transformed.
const ContextLevel& Encryptor::plainLevel(const Plaintext& plain) const {
  const ContextLevel* level = context_->findLevel(plain.parmsId());
  if (plain.empty() || !level || level->isKeyLevel || plain.primeCount() != level->primeCount ||
      plain.polyDegree() != context_->polyDegree() || !plain.isNttForm())
    throw std::invalid_argument("plaintext is not valid for this context");
  return *level;
}

// Forms (pk0·u + e0, pk1·u + e1) over all key-level primes, with one ternary u shared by both
// halves and a separate Gaussian error for each. Sharing u is what lets the a·s parts cancel at
// decryption.
void Encryptor::encryptZeroPublic(const ContextLevel& target, Ciphertext& out, RandomGenerator& gen) const {
  if (!publicKey_) throw std::logic_error("encryptor has no public key");
  const CkksContext& ctx = *context_;
  const ContextLevel& key = ctx.keyLevel();
  std::size_t N = ctx.polyDegree(), k = key.primeCount;
  std::vector<std::int64_t> small(N);
  std::vector<std::uint64_t> u(N * k), e(N * k);
  // The order of draws is u, e0, e1; changing it changes the ciphertext a seeded generator
  // produces.
  sampling::ternary(gen, small.data(), N);
  sampling::smallToRns(small.data(), N, ctx.primes().data(), k, u.data());
  // Draws stay in order on this thread; the work per prime goes to the workers.
  Parallel::parallelFor(0, k, [&](std::size_t j) { forwardNtt(u.data() + j * N, ctx.nttTables(j)); });

  Ciphertext ct;
  ct.resize(key.parmsId, key.chainIndex, N, k, 2, false);
  const Ciphertext& pk = publicKey_->data();
  for (std::size_t p = 0; p < 2; ++p) {
    sampling::gaussian(gen, small.data(), N);
    sampling::smallToRns(small.data(), N, ctx.primes().data(), k, e.data());
    Parallel::parallelFor(0, k, [&](std::size_t j) {
      const Modulus& q = ctx.prime(j);
      std::uint64_t* er = e.data() + j * N;
      forwardNtt(er, ctx.nttTables(j));
      const std::uint64_t* pr = pk.row(p, j);
      const std::uint64_t* ur = u.data() + j * N;
      std::uint64_t* dst = ct.row(p, j);
      multiplyAddWords(pr, ur, er, dst, N, q);
    });
  }
  // Dividing by the special primes shrinks the noise u·e of the key to almost nothing.
  // Lower levels then just drop rows.
  std::size_t dataPrimes = ctx.parameters().dataPrimeCount();
  // The rows from dataPrimes onward belong to the special primes: with 3 data primes they start at
  // word 3N of each polynomial. The quotient overwrites the data rows, so this must come before
  // the copy below, which takes data rows only.
  for (std::size_t p = 0; p < 2; ++p)
    ctx.specialDivider().divideRound(ct.poly(p), ct.poly(p) + dataPrimes * N, ct.poly(p));
  Ciphertext result;
  result.resize(target.parmsId, target.chainIndex, N, target.primeCount, 2, false);
  // The strides differ: for k = 4 and a target of 2 primes, the second polynomial is read from
  // word 4N and written at word 2N.
  for (std::size_t p = 0; p < 2; ++p)
    Parallel::copyBytes(result.poly(p), ct.data() + p * N * k, sizeof(std::uint64_t) * N * target.primeCount);
  result.setNttForm(true);
  // Whoever knows u can subtract pk0·u from the first polynomial and is left with the message plus
  // small noise, so it must not linger in freed memory.
  secureWipe(u.data(), u.size() * sizeof(std::uint64_t));
  secureWipe(small.data(), small.size() * sizeof(std::int64_t));
  out = std::move(result);
}

// Draws a uniform a and sets b = e - a·s, so that b + a·s leaves only the small error e. No
// special primes are involved, hence no division and work on the target's primes alone.
void Encryptor::encryptZeroSymmetric(const ContextLevel& target, Ciphertext& out, RandomGenerator& gen) const {
  if (!secretKey_) throw std::logic_error("encryptor has no secret key");
  const CkksContext& ctx = *context_;
  std::size_t N = ctx.polyDegree(), k = target.primeCount;
  std::vector<std::int64_t> small(N);
  std::vector<std::uint64_t> e(N * k);
  sampling::gaussian(gen, small.data(), N);
  sampling::smallToRns(small.data(), N, ctx.primes().data(), k, e.data());
  Ciphertext result;
  result.resize(target.parmsId, target.chainIndex, N, k, 2, false);
  // Stays a plain loop because each prime draws from the shared generator, and parallel draws
  // would come in no fixed order.
  for (std::size_t j = 0; j < k; ++j) {
    const Modulus& q = ctx.prime(j);
    std::uint64_t* er = e.data() + j * N;
    forwardNtt(er, ctx.nttTables(j));
    std::uint64_t* a = result.row(1, j);
    std::uint64_t* b = result.row(0, j);
    // Drawn directly as NTT values: the transform is a bijection, so uniform values stand for a
    // uniform polynomial and need no transform.
    sampling::uniform(gen, a, N, q);
    const std::uint64_t* s = secretKey_->row(j);
    for (std::size_t i = 0; i < N; ++i) b[i] = subMod(er[i], mulMod(a[i], s[i], q), q.value());
  }
  result.setNttForm(true);
  out = std::move(result);
}

// Only the first polynomial changes, since decryption adds it unmultiplied by the secret. The
// ciphertext must already be at the plaintext's level.
void Encryptor::addPlainRows(const Plaintext& plain, Ciphertext& ct) const {
  std::size_t N = context_->polyDegree();
  Parallel::parallelFor(0, plain.primeCount(), [&](std::size_t j) {
    const Modulus& q = context_->prime(j);
    std::uint64_t* dst = ct.row(0, j);
    const std::uint64_t* src = plain.row(j);
    for (std::size_t i = 0; i < N; ++i) dst[i] = addMod(dst[i], src[i], q.value());
  });
  ct.setScale(plain.scale());
}

// The public key wins when both keys are held; encryptSymmetric is the way to force the secret
// key.
void Encryptor::encryptZeroAt(const ContextLevel& target, Ciphertext& out, RandomGenerator& gen) const {
  if (publicKey_)
    encryptZeroPublic(target, out, gen);
  else
    encryptZeroSymmetric(target, out, gen);
}

void Encryptor::encrypt(const Plaintext& plain, Ciphertext& out) const {
  RandomGenerator gen;
  encrypt(plain, out, gen);
}

void Encryptor::encrypt(const Plaintext& plain, Ciphertext& out, RandomGenerator& gen) const {
  const ContextLevel& level = plainLevel(plain);
  Ciphertext ct;
  encryptZeroAt(level, ct, gen);
  addPlainRows(plain, ct);
  out = std::move(ct);
}

void Encryptor::encryptSymmetric(const Plaintext& plain, Ciphertext& out) const {
  const ContextLevel& level = plainLevel(plain);
  RandomGenerator gen;
  Ciphertext ct;
  encryptZeroSymmetric(level, ct, gen);
  addPlainRows(plain, ct);
  out = std::move(ct);
}

// The scale is only recorded, not checked: zero encodes to zero at any scale.
void Encryptor::encryptZero(const ParmsId& parmsId, double scale, Ciphertext& out) const {
  const ContextLevel* level = context_->findLevel(parmsId);
  if (!level || level->isKeyLevel) throw std::invalid_argument("parameter id is not a level of this context");
  RandomGenerator gen;
  Ciphertext ct;
  encryptZeroAt(*level, ct, gen);
  ct.setScale(scale);
  out = std::move(ct);
}

void Encryptor::encryptZeroWithNoise(const ParmsId& parmsId, double scale, double noiseSigma, Ciphertext& out) const {
  const ContextLevel* level = context_->findLevel(parmsId);
  if (!level || level->isKeyLevel) throw std::invalid_argument("parameter id is not a level of this context");
  const CkksContext& ctx = *context_;
  std::size_t N = ctx.polyDegree(), k = level->primeCount;
  double bound = sampling::gaussianClip * noiseSigma;
  double smallestPrime = static_cast<double>(ctx.prime(0).value());
  for (std::size_t j = 1; j < k; ++j) smallestPrime = std::min(smallestPrime, static_cast<double>(ctx.prime(j).value()));
  // Written as negated comparisons so that a NaN deviation is refused as well. For a smallest
  // prime near 2^40, the clip must stay below about 2^38.
  if (!(noiseSigma > 0) || !std::isfinite(noiseSigma) || !(bound < smallestPrime / 4))
    throw std::invalid_argument("noise deviation must be positive and its clip below a quarter of the smallest prime");
  Ciphertext ct;
  encryptZero(parmsId, scale, ct);
  RandomGenerator gen;
  std::vector<std::int64_t> noise(N);
  sampling::gaussian(gen, noise.data(), N, noiseSigma);
  // |noise| < q/4 for every prime: one conditional addition brings a negative draw into [0, q).
  std::vector<std::uint64_t> row(N);
  // The same integer draw is reduced under each prime. Separate draws per prime would combine into
  // a huge value modulo the whole product instead of small noise.
  for (std::size_t j = 0; j < k; ++j) {
    const Modulus& q = ctx.prime(j);
    sampling::smallToRns(noise.data(), N, &q, 1, row.data());
    forwardNtt(row.data(), ctx.nttTables(j));
    std::uint64_t* dst = ct.row(0, j);
    for (std::size_t i = 0; i < N; ++i) dst[i] = addMod(dst[i], row[i], q.value());
  }
  secureWipe(noise.data(), noise.size() * sizeof(std::int64_t));
  out = std::move(ct);
}

} // namespace ckks
