#include "ckks/scheme/KeyGenerator.h"

#include "ckks/ring/Galois.h"
#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/ring/NttTables.h"
#include "ckks/ring/Sampling.h"
#include "ckks/word/Blake2.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"

#include <stdexcept>

namespace ckks {

namespace {

// Rows at the key level, NTT form, of a fresh encryption of zero: (b, a) with b = -a·s + e.
void encryptZeroAtKeyLevel(const CkksContext& ctx, const SecretKey& sk, RandomGenerator& gen, Ciphertext& out) {
  const ContextLevel& key = ctx.keyLevel();
  std::size_t N = ctx.polyDegree(), k = key.primeCount;
  out.resize(key.parmsId, key.chainIndex, N, k, 2);
  out.setNttForm(true);
  out.setScale(1.0);
  std::vector<std::int64_t> e(N);
  sampling::gaussian(gen, e.data(), N);
  std::vector<std::uint64_t> eRows(N * k);
  sampling::smallToRns(e.data(), N, ctx.primes().data(), k, eRows.data());
  for (std::size_t j = 0; j < k; ++j) {
    const Modulus& q = ctx.prime(j);
    std::uint64_t* a = out.row(1, j);
    std::uint64_t* b = out.row(0, j);
    sampling::uniform(gen, a, N, q);
    std::uint64_t* er = eRows.data() + j * N;
    forwardNtt(er, ctx.nttTables(j));
    const std::uint64_t* s = sk.row(j);
    for (std::size_t i = 0; i < N; ++i) b[i] = subMod(er[i], mulMod(a[i], s[i], q), q.value());
  }
}

} // namespace

SecretKey KeyGenerator::secretKeyFromSeed(const CkksContext& ctx, const Seed& seed, SecretKeyDistribution dist) {
  const ContextLevel& key = ctx.keyLevel();
  std::size_t N = ctx.polyDegree();
  RandomGenerator gen(seed);
  std::vector<std::int64_t> coeffs(N);
  if (dist.hammingWeight == 0)
    sampling::ternary(gen, coeffs.data(), N);
  else
    sampling::sparseTernary(gen, coeffs.data(), N, dist.hammingWeight);
  SecretKey sk;
  sk.resize(key.parmsId, N, key.primeCount);
  sampling::smallToRns(coeffs.data(), N, ctx.primes().data(), key.primeCount, sk.data());
  secureWipe(coeffs.data(), coeffs.size() * sizeof(std::int64_t));
  for (std::size_t j = 0; j < key.primeCount; ++j) forwardNtt(sk.row(j), ctx.nttTables(j));
  return sk;
}

KeyGenerator::KeyGenerator(std::shared_ptr<const CkksContext> context, SecretKeyDistribution dist)
    : KeyGenerator(std::move(context), randomSeed(), dist) {}

KeyGenerator::KeyGenerator(std::shared_ptr<const CkksContext> context, const Seed& seed, SecretKeyDistribution dist)
    : context_(std::move(context)), seed_(seed) {
  if (!context_) throw std::invalid_argument("context is null");
  secretKey_ = secretKeyFromSeed(*context_, seed, dist);
}

KeyGenerator::KeyGenerator(std::shared_ptr<const CkksContext> context, const SecretKey& secretKey)
    : context_(std::move(context)) {
  if (!context_) throw std::invalid_argument("context is null");
  const ContextLevel& key = context_->keyLevel();
  if (secretKey.parmsId() != key.parmsId || secretKey.primeCount() != key.primeCount ||
      secretKey.polyDegree() != context_->polyDegree() || secretKey.wordCount() != key.primeCount * context_->polyDegree())
    throw std::invalid_argument("secret key is not valid for this context");
  secretKey_ = secretKey;
}

KeyGenerator::~KeyGenerator() {
  if (seed_) secureWipe(seed_->data(), sizeof(std::uint64_t) * seed_->size());
}

void KeyGenerator::createPublicKey(PublicKey& out) const {
  RandomGenerator gen;
  Ciphertext ct;
  encryptZeroAtKeyLevel(*context_, secretKey_, gen, ct);
  out.data() = std::move(ct);
}

void KeyGenerator::createKeySwitchKey(const std::uint64_t* source, KeySwitchKey& out) const {
  // Digit d holds (b, a) with b + a·s = e + s'·g_d, the gadget factor g_d being the special modulus
  // P on the digit's own primes and 0 elsewhere: what the hybrid key switch expects.
  const CkksContext& ctx = *context_;
  const HybridKeySwitch& ks = ctx.keySwitch();
  std::size_t N = ctx.polyDegree(), digits = ks.digitCount();
  std::size_t dataPrimes = ks.dataPrimeCount(), w = ks.digitSize();
  RandomGenerator gen;
  std::vector<Ciphertext> keys(digits);
  for (std::size_t d = 0; d < digits; ++d) {
    encryptZeroAtKeyLevel(ctx, secretKey_, gen, keys[d]);
    for (std::size_t j = d * w; j < std::min(dataPrimes, (d + 1) * w); ++j) {
      const Modulus& q = ctx.prime(j);
      std::uint64_t factor = ks.gadgetFactor(d, j);
      std::uint64_t* b = keys[d].row(0, j);
      const std::uint64_t* s = source + j * N;
      for (std::size_t i = 0; i < N; ++i) b[i] = addMod(b[i], mulMod(s[i], factor, q), q.value());
    }
  }
  out.digits() = std::move(keys);
}

void KeyGenerator::createRelinKeys(RelinKeys& out) const {
  const ContextLevel& key = context_->keyLevel();
  std::size_t N = context_->polyDegree();
  std::vector<std::uint64_t> s2(N * key.primeCount);
  for (std::size_t j = 0; j < key.primeCount; ++j) {
    const Modulus& q = context_->prime(j);
    const std::uint64_t* s = secretKey_.row(j);
    for (std::size_t i = 0; i < N; ++i) s2[j * N + i] = mulMod(s[i], s[i], q);
  }
  createKeySwitchKey(s2.data(), out.key());
  secureWipe(s2.data(), s2.size() * sizeof(std::uint64_t));
}

std::uint64_t KeyGenerator::galoisElementOfStep(int steps) const {
  const GaloisTool& galois = context_->galoisTool();
  return steps == 0 ? galois.conjugationElement() : galois.rotationElement(steps);
}

std::vector<std::uint64_t> KeyGenerator::defaultGaloisElements() const {
  std::vector<std::uint64_t> e;
  for (std::size_t h = 1; h < context_->slotCount(); h <<= 1) {
    e.push_back(galoisElementOfStep(static_cast<int>(h)));
    e.push_back(galoisElementOfStep(-static_cast<int>(h)));
  }
  e.push_back(2 * context_->polyDegree() - 1);
  return e;
}

void KeyGenerator::createGaloisKeysForSteps(const std::vector<int>& steps, GaloisKeys& out) const {
  std::vector<std::uint64_t> e;
  for (int s : steps) e.push_back(galoisElementOfStep(s));
  createGaloisKeys(e, out);
}

void KeyGenerator::createGaloisKeys(const std::vector<std::uint64_t>& elements, GaloisKeys& out) const {
  const ContextLevel& key = context_->keyLevel();
  std::size_t N = context_->polyDegree();
  GaloisKeys result;
  std::vector<std::uint64_t> coeff(N), permuted(N * key.primeCount);
  for (std::uint64_t g : elements) {
    if (g % 2 == 0 || g >= 2 * N) throw std::invalid_argument("Galois element is not valid");
    if (result.has(g)) continue;
    // s(X^g) in NTT form, computed in coefficient form: X^i -> ±X^(i·g mod N).
    for (std::size_t j = 0; j < key.primeCount; ++j) {
      const Modulus& q = context_->prime(j);
      std::copy(secretKey_.row(j), secretKey_.row(j) + N, coeff.begin());
      inverseNtt(coeff.data(), context_->nttTables(j));
      std::uint64_t* dst = permuted.data() + j * N;
      for (std::size_t i = 0; i < N; ++i) {
        std::uint64_t t = (i * g) % (2 * N);
        if (t < N)
          dst[t] = coeff[i];
        else
          dst[t - N] = negMod(coeff[i], q.value());
      }
      forwardNtt(dst, context_->nttTables(j));
    }
    createKeySwitchKey(permuted.data(), result.insert(g));
  }
  secureWipe(coeff.data(), coeff.size() * sizeof(std::uint64_t));
  secureWipe(permuted.data(), permuted.size() * sizeof(std::uint64_t));
  out = std::move(result);
}

} // namespace ckks
