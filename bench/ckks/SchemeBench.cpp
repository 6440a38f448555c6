// Scheme-level operations per degree, single-threaded: N<degree>/<Operation>.

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Decryptor.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/Encryptor.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/word/Primes.h"

namespace {

using namespace ckks;

// A standard chain: a 60-bit first and special prime, 40-bit primes between, within the 128-bit bound.
std::vector<int> chainBits(std::size_t n) {
  std::size_t middle = n == 8192 ? 2 : n == 16384 ? 7 : 19;
  std::vector<int> bits{60};
  bits.insert(bits.end(), middle, 40);
  bits.push_back(60);
  return bits;
}

struct Setup {
  std::shared_ptr<const CkksContext> ctx;
  std::unique_ptr<KeyGenerator> keygen;
  PublicKey pk;
  std::unique_ptr<Encoder> encoder;
  std::unique_ptr<Encryptor> encryptor, symmetric;
  std::unique_ptr<Decryptor> decryptor;
  std::unique_ptr<Evaluator> evaluator;
  std::vector<double> values;
  Plaintext plain;
  Ciphertext ct;
  RelinKeys relinKeys;
  GaloisKeys galoisKeys;
  bool haveSwitchKeys = false;

  // Key-switching keys are made only for the benchmarks that use them.
  void switchKeys() {
    if (haveSwitchKeys) return;
    keygen->createRelinKeys(relinKeys);
    keygen->createGaloisKeysForSteps({1}, galoisKeys);
    haveSwitchKeys = true;
  }
  double scale = std::pow(2.0, 40);

  explicit Setup(std::size_t n) {
    std::vector<std::uint64_t> primes;
    for (const auto& q : createPrimes(n, chainBits(n))) primes.push_back(q.value());
    ctx = CkksContext::create(EncryptionParameters(n, primes), SecurityLevel::tc128);
    keygen = std::make_unique<KeyGenerator>(ctx);
    keygen->createPublicKey(pk);
    encoder = std::make_unique<Encoder>(ctx);
    encryptor = std::make_unique<Encryptor>(ctx, pk);
    symmetric = std::make_unique<Encryptor>(ctx, keygen->secretKey());
    decryptor = std::make_unique<Decryptor>(ctx, keygen->secretKey());
    evaluator = std::make_unique<Evaluator>(ctx);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> d(-1, 1);
    values.resize(ctx->slotCount());
    for (auto& v : values) v = d(rng);
    encoder->encode(values, ctx->topLevel().parmsId, scale, plain);
    encryptor->encrypt(plain, ct);
  }
};

Setup& setup(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Setup>> cache;
  auto& s = cache[n];
  if (!s) s = std::make_unique<Setup>(n);
  return *s;
}

template <class F>
void run(benchmark::State& state, std::size_t n, F&& body) {
  Setup& s = setup(n);
  for (auto _ : state) body(s);
}

void encryptSecret(benchmark::State& st, std::size_t n) {
  run(st, n, [](Setup& s) {
    Ciphertext c;
    s.symmetric->encryptSymmetric(s.plain, c);
    benchmark::DoNotOptimize(c.data());
  });
}
void encryptPublic(benchmark::State& st, std::size_t n) {
  run(st, n, [](Setup& s) {
    Ciphertext c;
    s.encryptor->encrypt(s.plain, c);
    benchmark::DoNotOptimize(c.data());
  });
}
void decrypt(benchmark::State& st, std::size_t n) {
  run(st, n, [](Setup& s) {
    Plaintext p;
    s.decryptor->decrypt(s.ct, p);
    benchmark::DoNotOptimize(p.data());
  });
}
void encodeDouble(benchmark::State& st, std::size_t n) {
  run(st, n, [](Setup& s) {
    Plaintext p;
    s.encoder->encode(s.values, s.ctx->topLevel().parmsId, s.scale, p);
    benchmark::DoNotOptimize(p.data());
  });
}
void decodeDouble(benchmark::State& st, std::size_t n) {
  run(st, n, [](Setup& s) {
    std::vector<double> out;
    s.encoder->decode(s.plain, out);
    benchmark::DoNotOptimize(out.data());
  });
}
void addCt(benchmark::State& st, std::size_t n) {
  Setup& s = setup(n);
  Ciphertext c = s.ct;
  for (auto _ : st) s.evaluator->add(c, s.ct);
}
void addPt(benchmark::State& st, std::size_t n) {
  Setup& s = setup(n);
  Ciphertext c = s.ct;
  for (auto _ : st) s.evaluator->addPlain(c, s.plain);
}
void mulCt(benchmark::State& st, std::size_t n) {
  run(st, n, [](Setup& s) {
    Ciphertext c = s.ct;
    s.evaluator->multiply(c, s.ct);
    benchmark::DoNotOptimize(c.data());
  });
}
void mulPt(benchmark::State& st, std::size_t n) {
  run(st, n, [](Setup& s) {
    Ciphertext c = s.ct;
    s.evaluator->multiplyPlain(c, s.plain);
    benchmark::DoNotOptimize(c.data());
  });
}
void square(benchmark::State& st, std::size_t n) {
  run(st, n, [](Setup& s) {
    Ciphertext c = s.ct;
    s.evaluator->square(c);
    benchmark::DoNotOptimize(c.data());
  });
}
void rescale(benchmark::State& st, std::size_t n) {
  Setup& s = setup(n);
  Ciphertext product = s.ct;
  s.evaluator->multiplyPlain(product, s.plain);
  for (auto _ : st) {
    Ciphertext c = product;
    s.evaluator->rescaleToNext(c);
    benchmark::DoNotOptimize(c.data());
  }
}

void relinearize(benchmark::State& st, std::size_t n) {
  Setup& s = setup(n);
  s.switchKeys();
  Ciphertext product = s.ct;
  s.evaluator->multiply(product, s.ct);
  for (auto _ : st) {
    Ciphertext c = product;
    s.evaluator->relinearize(c, s.relinKeys);
    benchmark::DoNotOptimize(c.data());
  }
}
void rotate(benchmark::State& st, std::size_t n) {
  Setup& s = setup(n);
  s.switchKeys();
  for (auto _ : st) {
    Ciphertext c = s.ct;
    s.evaluator->rotate(c, 1, s.galoisKeys);
    benchmark::DoNotOptimize(c.data());
  }
}

void registerAll() {
  struct Op {
    const char* name;
    void (*fn)(benchmark::State&, std::size_t);
  } ops[] = {{"EncryptSecret", encryptSecret}, {"EncryptPublic", encryptPublic}, {"Decrypt", decrypt},
             {"EncodeDouble", encodeDouble},   {"DecodeDouble", decodeDouble},   {"AddCt", addCt},
             {"AddPt", addPt},                 {"MulCt", mulCt},                 {"MulPt", mulPt},
             {"Square", square},               {"Rescale", rescale},             {"Relinearize", relinearize},
             {"Rotate", rotate}};
  for (std::int64_t n : {8192, 16384, 32768})
    for (const Op& op : ops)
      benchmark::RegisterBenchmark(("N" + std::to_string(n) + "/" + op.name).c_str(),
                                   [fn = op.fn, n](benchmark::State& st) { fn(st, static_cast<std::size_t>(n)); })
          ->Unit(benchmark::kMillisecond);
}

const int registered = (registerAll(), 0);

}  // namespace
