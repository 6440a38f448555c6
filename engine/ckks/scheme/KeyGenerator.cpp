#include "ckks/scheme/KeyGenerator.h"

#include "ckks/ring/Galois.h"
#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/ring/NttTables.h"
#include "ckks/ring/Sampling.h"
#include "ckks/scheme/KeyGeneratorKernels.h"
#include "ckks/word/Blake2.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"
#include "ckks/word/Parallel.h"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace ckks {

namespace {

// Words wiped when the scope ends: scratch derived from the secret key.
class WipedWords {
public:
  explicit WipedWords(std::size_t n) : words_(n) {}
  ~WipedWords() {
    if (!words_.empty()) secureWipe(words_.data(), words_.size() * sizeof(std::uint64_t));
  }
  WipedWords(const WipedWords&) = delete;
  WipedWords& operator=(const WipedWords&) = delete;
  std::uint64_t* data() { return words_.data(); }
  const std::uint64_t* data() const { return words_.data(); }

private:
  std::vector<std::uint64_t> words_;
};

// Shoup quotients of the secret key's words, so the many products a·s of a batch of keys cost two
// multiplications each.
void secretKeyShoup(const CkksContext& ctx, const SecretKey& sk, std::uint64_t* out) {
  std::size_t N = ctx.polyDegree();
  Parallel::parallelFor(0, sk.primeCount(), [&](std::size_t j) {
    std::uint64_t q = ctx.prime(j).value();
    const std::uint64_t* s = sk.row(j);
    std::uint64_t* o = out + j * N;
    for (std::size_t i = 0; i < N; ++i) o[i] = shoupPrecompute(s[i], q);
  });
}

// Rows at the key level, NTT form, of a fresh encryption of zero: (b, a) with b = -a·s + e, the noise
// e drawn from noiseGen and a expanded from uniformSeed. skShoup holds the key's Shoup quotients, or is
// null.
void encryptZeroAtKeyLevel(const CkksContext& ctx, const SecretKey& sk, const std::uint64_t* skShoup,
                           RandomGenerator& noiseGen, const Seed& uniformSeed, Ciphertext& out) {
  const ContextLevel& key = ctx.keyLevel();
  std::size_t N = ctx.polyDegree(), k = key.primeCount;
  out.resize(key.parmsId, key.chainIndex, N, k, 2, false);
  out.setNttForm(true);
  out.setScale(1.0);
  KeyGenerator::expandUniform(ctx, uniformSeed, out.poly(1));
  std::vector<std::int64_t> e(N);
  sampling::gaussian(noiseGen, e.data(), N);
  for (std::size_t j = 0; j < k; ++j) {
    const Modulus& q = ctx.prime(j);
    const std::uint64_t* a = out.row(1, j);
    std::uint64_t* b = out.row(0, j);
    sampling::smallToRns(e.data(), N, &q, 1, b);
    forwardNtt(b, ctx.nttTables(j));
    const std::uint64_t* s = sk.row(j);
    std::uint64_t qv = q.value();
    if (skShoup) {
      detail::subtractProduct(b, a, s, skShoup + j * N, N, qv);
    } else {
      for (std::size_t i = 0; i < N; ++i) b[i] = subMod(b[i], mulMod(a[i], s[i], q), qv);
    }
  }
  secureWipe(e.data(), e.size() * sizeof(std::int64_t));
}

void putU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

void KeyGenerator::expandUniform(const CkksContext& ctx, const Seed& seed, std::uint64_t* rows) {
  RandomGenerator gen(seed);
  const std::size_t N = ctx.polyDegree();
  for (std::size_t j = 0; j < ctx.keyLevel().primeCount; ++j) sampling::uniform(gen, rows + j * N, N, ctx.prime(j));
}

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
  // The randomness of the public keys follows from the seed and the secret key itself: the same seed
  // drawn for other parameters or another distribution gives a different secret and so other streams.
  Blake2b h(64, seed.data(), sizeof(std::uint64_t) * seed.size());
  const char tag[] = "ulvckks key streams";
  h.update(tag, sizeof(tag));
  h.update(secretKey_.parmsId().data(), sizeof(std::uint64_t) * secretKey_.parmsId().size());
  h.update(secretKey_.data(), secretKey_.wordCount() * sizeof(std::uint64_t));
  std::uint8_t digest[64];
  h.final(digest);
  for (int i = 0; i < 8; ++i) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | digest[8 * i + b];
    streamKey_[i] = v;
  }
  secureWipe(digest, sizeof(digest));
}

KeyGenerator::KeyGenerator(std::shared_ptr<const CkksContext> context, const SecretKey& secretKey)
    : context_(std::move(context)), streamKey_(randomSeed()) {
  if (!context_) throw std::invalid_argument("context is null");
  const ContextLevel& key = context_->keyLevel();
  if (secretKey.parmsId() != key.parmsId || secretKey.primeCount() != key.primeCount ||
      secretKey.polyDegree() != context_->polyDegree() || secretKey.wordCount() != key.primeCount * context_->polyDegree())
    throw std::invalid_argument("secret key is not valid for this context");
  secretKey_ = secretKey;
}

KeyGenerator::~KeyGenerator() {
  if (seed_) secureWipe(seed_->data(), sizeof(std::uint64_t) * seed_->size());
  secureWipe(streamKey_.data(), sizeof(std::uint64_t) * streamKey_.size());
}

Seed KeyGenerator::streamSeed(std::uint64_t purpose, std::uint64_t item, std::uint64_t digit, const std::uint8_t* extra,
                              std::size_t extraBytes) const {
  // Every key part has its own stream, keyed by the generator's stream key and named by what it is
  // for: parts can be drawn in any order or at once, and a stream never serves two different keys.
  Blake2b h(64, streamKey_.data(), sizeof(std::uint64_t) * streamKey_.size());
  std::uint8_t label[24];
  putU64(label, purpose);
  putU64(label + 8, item);
  putU64(label + 16, digit);
  h.update(label, sizeof(label));
  if (extraBytes > 0) h.update(extra, extraBytes);
  std::uint8_t digest[64];
  h.final(digest);
  Seed s;
  for (int i = 0; i < 8; ++i) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | digest[8 * i + b];
    s[i] = v;
  }
  secureWipe(digest, sizeof(digest));
  return s;
}

void KeyGenerator::createPublicKey(PublicKey& out) const {
  Seed seed = streamSeed(publicPurpose, 0, 0);
  RandomGenerator gen(seed);
  secureWipe(seed.data(), sizeof(std::uint64_t) * seed.size());
  PublicKey result;
  result.uniformSeed() = streamSeed(publicPurpose, 0, uniformStream);
  encryptZeroAtKeyLevel(*context_, secretKey_, nullptr, gen, *result.uniformSeed(), result.data());
  out = std::move(result);
}

void KeyGenerator::createKeySwitchKeys(const std::vector<KeySwitchJob>& jobs) const {
  // Digit d holds (b, a) with b + a·s = e + s'·g_d, the gadget factor g_d being the special modulus
  // P on the digit's own primes and 0 elsewhere: what the hybrid key switch expects. Every digit of
  // every key is drawn from its own stream, so the keys do not depend on how the work is spread.
  const CkksContext& ctx = *context_;
  const HybridKeySwitch& ks = ctx.keySwitch();
  std::size_t N = ctx.polyDegree(), digits = ks.digitCount();
  std::size_t dataPrimes = ks.dataPrimeCount(), w = ks.digitSize();
  if (jobs.empty()) return;
  WipedWords skShoup(secretKey_.wordCount());
  secretKeyShoup(ctx, secretKey_, skShoup.data());
  for (const KeySwitchJob& job : jobs) {
    job.out->digits().assign(digits, Ciphertext());
    job.out->uniformSeeds().clear();
    for (std::size_t d = 0; d < digits; ++d)
      job.out->uniformSeeds().push_back(
          streamSeed(job.purpose, job.item, d | uniformStream, job.label.data(), job.label.size()));
  }
  Parallel::parallelFor(0, jobs.size() * digits, [&](std::size_t task) {
    const KeySwitchJob& job = jobs[task / digits];
    std::size_t d = task % digits;
    Seed seed = streamSeed(job.purpose, job.item, d, job.label.data(), job.label.size());
    RandomGenerator gen(seed);
    secureWipe(seed.data(), sizeof(std::uint64_t) * seed.size());
    Ciphertext& ct = job.out->digits()[d];
    encryptZeroAtKeyLevel(ctx, secretKey_, skShoup.data(), gen, job.out->uniformSeeds()[d], ct);
    WipedWords source(N);
    for (std::size_t j = d * w; j < std::min(dataPrimes, (d + 1) * w); ++j) {
      std::uint64_t q = ctx.prime(j).value();
      std::uint64_t factor = ks.gadgetFactor(d, j);
      std::uint64_t factorShoup = shoupPrecompute(factor, q);
      const std::uint64_t* s = job.sourceRow(j, source.data());
      std::uint64_t* b = ct.row(0, j);
      for (std::size_t i = 0; i < N; ++i) b[i] = addMod(b[i], mulModShoup(s[i], factor, factorShoup, q), q);
    }
  });
}

void KeyGenerator::createKeySwitchKey(const std::uint64_t* source, KeySwitchKey& out) const {
  // Named by a digest of the source key: the same source gives the same key, another source another
  // stream.
  std::size_t N = context_->polyDegree();
  std::vector<std::uint8_t> digest(32);
  Blake2b::hash(digest.data(), digest.size(), source, secretKey_.wordCount() * sizeof(std::uint64_t));
  KeySwitchKey result;
  KeySwitchJob job{switchPurpose, 0, digest, &result,
                   [source, N](std::size_t j, std::uint64_t*) { return source + j * N; }};
  createKeySwitchKeys({job});
  secureWipe(digest.data(), digest.size());
  out = std::move(result);
}

void KeyGenerator::createRelinKeys(RelinKeys& out) const {
  const ContextLevel& key = context_->keyLevel();
  std::size_t N = context_->polyDegree();
  WipedWords s2(N * key.primeCount);
  Parallel::parallelFor(0, key.primeCount, [&](std::size_t j) {
    const Modulus& q = context_->prime(j);
    const std::uint64_t* s = secretKey_.row(j);
    std::uint64_t* o = s2.data() + j * N;
    for (std::size_t i = 0; i < N; ++i) o[i] = mulMod(s[i], s[i], q);
  });
  RelinKeys result;
  const std::uint64_t* rows = s2.data();
  KeySwitchJob job{relinPurpose, 0, {}, &result.key(),
                   [rows, N](std::size_t j, std::uint64_t*) { return rows + j * N; }};
  createKeySwitchKeys({job});
  out = std::move(result);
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
  std::size_t N = context_->polyDegree();
  const GaloisTool& galois = context_->galoisTool();
  GaloisKeys result;
  std::vector<KeySwitchJob> jobs;
  for (std::uint64_t g : elements) {
    if (g % 2 == 0 || g >= 2 * N) throw std::invalid_argument("Galois element is not valid");
    if (result.has(g)) continue;
    // The source s(X^g) in NTT form is a permutation of s's words, made per prime where a digit needs it.
    const SecretKey* sk = &secretKey_;
    jobs.push_back({galoisPurpose, g, {}, &result.insert(g), [sk, &galois, g](std::size_t j, std::uint64_t* scratch) {
                      galois.applyNtt(sk->row(j), g, scratch);
                      return static_cast<const std::uint64_t*>(scratch);
                    }});
  }
  createKeySwitchKeys(jobs);
  out = std::move(result);
}

void KeyGenerator::createEncapsulationKeys(std::size_t hammingWeight, EncapsulationKeys& out) const {
  const CkksContext& ctx = *context_;
  const ContextLevel& key = ctx.keyLevel();
  const std::size_t N = ctx.polyDegree(), k = key.primeCount;
  if (hammingWeight == 0 || hammingWeight > N) throw std::invalid_argument("Hamming weight out of range");
  const HybridKeySwitch& ks = ctx.keySwitch();
  const std::size_t dataPrimes = ks.dataPrimeCount(), special = ks.specialCount();

  // The sparse secret s' at every prime of the key level, NTT form.
  WipedWords sparse(N * k);
  {
    Seed seed = streamSeed(sparseSecretPurpose, hammingWeight, 0);
    RandomGenerator gen(seed);
    secureWipe(seed.data(), sizeof(std::uint64_t) * seed.size());
    WipedWords coeffs(N);
    std::int64_t* c = reinterpret_cast<std::int64_t*>(coeffs.data());
    sampling::sparseTernary(gen, c, N, hammingWeight);
    sampling::smallToRns(c, N, ctx.primes().data(), k, sparse.data());
    Parallel::parallelFor(0, k, [&](std::size_t j) { forwardNtt(sparse.data() + j * N, ctx.nttTables(j)); });
  }

  // toSparse: over q0 and the special primes, b = -a·s' + e + P·s on q0 (the gadget factor of the only
  // digit at chain index 0) and b = -a·s' + e on the special primes.
  EncapsulationKeys result;
  result.setHammingWeight(hammingWeight);
  Ciphertext& toSparse = result.toSparse();
  toSparse.resize(ParmsId{}, 0, N, 1 + special, 2, false);
  toSparse.setNttForm(true);
  {
    Seed seed = streamSeed(toSparsePurpose, hammingWeight, 0);
    RandomGenerator gen(seed);
    secureWipe(seed.data(), sizeof(std::uint64_t) * seed.size());
    WipedWords noise(N);
    std::int64_t* e = reinterpret_cast<std::int64_t*>(noise.data());
    sampling::gaussian(gen, e, N);
    for (std::size_t r = 0; r <= special; ++r) {
      const std::size_t prime = r == 0 ? 0 : dataPrimes + r - 1;
      const Modulus& q = ctx.prime(prime);
      const std::uint64_t qv = q.value();
      std::uint64_t* a = toSparse.row(1, r);
      std::uint64_t* b = toSparse.row(0, r);
      sampling::uniform(gen, a, N, q);
      sampling::smallToRns(e, N, &q, 1, b);
      forwardNtt(b, ctx.nttTables(prime));
      const std::uint64_t* s2 = sparse.data() + prime * N;
      for (std::size_t i = 0; i < N; ++i) b[i] = subMod(b[i], mulMod(a[i], s2[i], q), qv);
      if (r == 0) {
        const std::uint64_t factor = ks.gadgetFactor(0, 0);
        const std::uint64_t* s = secretKey_.row(0);
        for (std::size_t i = 0; i < N; ++i) b[i] = addMod(b[i], mulMod(s[i], factor, q), qv);
      }
    }
  }

  // toDense: the ordinary switching key from s' to s.
  const std::uint64_t* rows = sparse.data();
  KeySwitchJob job{toDensePurpose, hammingWeight, {}, &result.toDense(),
                   [rows, N](std::size_t j, std::uint64_t*) { return rows + j * N; }};
  createKeySwitchKeys({job});
  out = std::move(result);
}

} // namespace ckks
