// One benchmark per operation and degree, named N<degree>/<Operation>. Inputs are made outside the timed
// loops; everything runs on one thread unless CKKS_BENCH_THREADS asks for more.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ckks/ring/NttTables.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Decryptor.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/Encryptor.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/word/Parallel.h"
#include "ckks/word/Primes.h"
#include "ckks/word/SimdLevel.h"

namespace {

using namespace ckks;

// A 60-bit first prime and special prime around data primes of the scale's size, within the 128-bit
// security bound of each degree: 218 of 218, 435 of 438 and 870 of 881 bits.
std::vector<int> primeBits(size_t n) {
  // Gives 4, 9 or 17 primes for the three benchmarked degrees; a degree other than 8192 and 16384
  // falls through to the values for 32768.
  std::vector<int> bits = {60};
  const int mid = n == 8192 ? 49 : n == 16384 ? 45 : 50;
  const size_t count = n == 8192 ? 2 : n == 16384 ? 7 : 15;
  bits.insert(bits.end(), count, mid);
  bits.push_back(60);
  return bits;
}

// Everything the operations need for one degree, built once and reused. The operations work on
// their own copies or outputs and leave these members unchanged, so the order in which benchmarks
// run does not alter their inputs.
struct Setup {
  std::shared_ptr<const CkksContext> context;
  std::unique_ptr<KeyGenerator> keygen;
  PublicKey publicKey;
  RelinKeys relinKeys;
  GaloisKeys galoisKeys;
  std::unique_ptr<Encoder> encoder;
  std::unique_ptr<Encryptor> encryptor;
  std::unique_ptr<Encryptor> secretEncryptor;
  std::unique_ptr<Decryptor> decryptor;
  std::unique_ptr<Evaluator> evaluator;
  double scale = 0;
  std::vector<double> values;
  Plaintext plain;
  Ciphertext ct1, ct2;

  explicit Setup(size_t n) {
    std::vector<uint64_t> primes;
    for (const Modulus& q : createPrimes(n, primeBits(n))) primes.push_back(q.value());
    context = CkksContext::create(EncryptionParameters(n, primes), SecurityLevel::tc128);
    keygen = std::make_unique<KeyGenerator>(context);
    keygen->createPublicKey(publicKey);
    keygen->createRelinKeys(relinKeys);
    // Only the key for step 1 is made, the one step that the rotation benchmark uses; another step
    // there needs its key added here.
    keygen->createGaloisKeysForSteps({1}, galoisKeys);
    encoder = std::make_unique<Encoder>(context);
    encryptor = std::make_unique<Encryptor>(context, publicKey);
    secretEncryptor = std::make_unique<Encryptor>(context, keygen->secretKey());
    decryptor = std::make_unique<Decryptor>(context, keygen->secretKey());
    evaluator = std::make_unique<Evaluator>(context);
    // Entry 1 is the first data prime, so the scale is 2^49, 2^45 or 2^50 by degree. A product at
    // 2^45 * 2^45 = 2^90 comes back to about 2^45 when rescaling divides by a 45-bit prime.
    scale = std::ldexp(1.0, primeBits(n)[1]);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> dist(-1, 1);
    values.resize(context->slotCount());
    for (auto& v : values) v = dist(rng);
    encoder->encode(values, context->topLevel().parmsId, scale, plain);
    encryptor->encrypt(plain, ct1);
    encryptor->encrypt(plain, ct2);
  }
};

// Returns the setup of a degree, building it on first use and keeping it until the process ends.
// The lock is held during construction, so a second caller waits instead of building another. If
// the constructor throws, the slot stays null and the next call tries again.
Setup& setup(size_t n) {
  static std::mutex mutex;
  static std::map<size_t, std::unique_ptr<Setup>> setups;
  std::lock_guard<std::mutex> lock(mutex);
  auto& s = setups[n];
  if (!s) {
    // Set before the setup is built, so that key generation already runs with the requested
    // threads.
    if (const char* t = std::getenv("CKKS_BENCH_THREADS")) Parallel::setThreadCount(std::max(1, std::atoi(t)));
    s = std::make_unique<Setup>(n);
  }
  return *s;
}

using Op = void (*)(benchmark::State&, Setup&);

void encryptSecret(benchmark::State& st, Setup& s) {
  Ciphertext out;
  for (auto _ : st) s.secretEncryptor->encryptSymmetric(s.plain, out);
}

void encryptPublic(benchmark::State& st, Setup& s) {
  Ciphertext out;
  for (auto _ : st) s.encryptor->encrypt(s.plain, out);
}

// The flooding encryption of zero at the bottom level, with the deviation a sixteenth of a slot takes there.
void encryptZeroWithNoise(benchmark::State& st, Setup& s) {
  Ciphertext out;
  // A slot's real part sums the n coefficients weighted by cosines, which multiplies their
  // deviation by sqrt(n / 2); dividing by that here leaves scale / 16 in the slot. At degree 8192:
  // 2^49 / 2^4 / 2^6 = 2^39.
  const double sigma = s.scale / 16 / std::sqrt(static_cast<double>(s.context->polyDegree()) / 2);
  for (auto _ : st) s.encryptor->encryptZeroWithNoise(s.context->level(0).parmsId, s.scale, sigma, out);
}

void decrypt(benchmark::State& st, Setup& s) {
  Plaintext out;
  for (auto _ : st) s.decryptor->decrypt(s.ct1, out);
}

void encodeDouble(benchmark::State& st, Setup& s) {
  Plaintext out;
  for (auto _ : st) s.encoder->encode(s.values, s.context->topLevel().parmsId, s.scale, out);
}

void decodeDouble(benchmark::State& st, Setup& s) {
  std::vector<double> out;
  for (auto _ : st) s.encoder->decode(s.plain, out);
}

void addCt(benchmark::State& st, Setup& s) {
  Ciphertext a = s.ct1;
  // The sum builds up in `a` over the iterations. Addition keeps level, scale and size, and
  // residues stay reduced, so every pass does the same work and no fresh copy is needed.
  for (auto _ : st) s.evaluator->add(a, s.ct2);
}

void addPt(benchmark::State& st, Setup& s) {
  Ciphertext a = s.ct1;
  for (auto _ : st) s.evaluator->addPlain(a, s.plain);
}

// Operations that change their operand for good run on a fresh copy made with the clock stopped.
template <typename F>
void onCopy(benchmark::State& st, const Ciphertext& input, F f) {
  Ciphertext a;
  for (auto _ : st) {
    // Keeps the copy out of the measurement. Stopping and restarting the clock has a small cost of
    // its own, which weighs most on the shortest operations.
    st.PauseTiming();
    a = input;
    st.ResumeTiming();
    f(a);
  }
}

void mulCt(benchmark::State& st, Setup& s) {
  // The product is left unrelinearized, so only the multiplication is timed; relinearization has
  // its own benchmark.
  onCopy(st, s.ct1, [&](Ciphertext& a) { s.evaluator->multiply(a, s.ct2); });
}

void mulPt(benchmark::State& st, Setup& s) {
  onCopy(st, s.ct1, [&](Ciphertext& a) { s.evaluator->multiplyPlain(a, s.plain); });
}

void square(benchmark::State& st, Setup& s) {
  onCopy(st, s.ct1, [&](Ciphertext& a) { s.evaluator->square(a); });
}

void rescale(benchmark::State& st, Setup& s) {
  // The product is prepared once, before the loop. Relinearizing it first means that the rescaling
  // is timed on a ciphertext of ordinary size, as it would follow a multiplication in use.
  Ciphertext product = s.ct1;
  s.evaluator->multiply(product, s.ct2);
  s.evaluator->relinearize(product, s.relinKeys);
  onCopy(st, product, [&](Ciphertext& a) { s.evaluator->rescaleToNext(a); });
}

void relinearize(benchmark::State& st, Setup& s) {
  // Left unrelinearized on purpose: the extra component of the product is what the timed call
  // removes.
  Ciphertext product = s.ct1;
  s.evaluator->multiply(product, s.ct2);
  onCopy(st, product, [&](Ciphertext& a) { s.evaluator->relinearize(a, s.relinKeys); });
}

void rotate(benchmark::State& st, Setup& s) {
  Ciphertext a = s.ct1;
  // Rotating in place keeps level and scale, so the output can be rotated again without a copy.
  for (auto _ : st) s.evaluator->rotate(a, 1, s.galoisKeys);
}

// The instruction level the kernels ran at, and the NTT kernels it picked for the benchmark's two prime
// sizes (the kernel for primes from 2^50 up may depend on a timing at start).
void reportSimdPath() {
  // Not one of the benchmarked degrees: the tables are built only to ask which kernel they get,
  // and the primes come in the order of the requested sizes.
  const size_t n = 4096;
  const std::vector<Modulus> primes = createPrimes(n, {45, 60});
  benchmark::AddCustomContext("simd_level", simdLevelName(activeSimdLevel()));
  benchmark::AddCustomContext("ntt_kernel_45_bit_primes", nttKernelName(NttTables(n, primes[0])));
  benchmark::AddCustomContext("ntt_kernel_60_bit_primes", nttKernelName(NttTables(n, primes[1])));
}

// Initialising this constant registers the benchmarks before main runs: 14 operations at 3 degrees
// make 42. The value itself carries nothing.
const int registered = [] {
  reportSimdPath();
  const std::vector<std::pair<const char*, Op>> ops = {
      {"EncryptSecret", encryptSecret}, {"EncryptPublic", encryptPublic},
      {"EncryptZeroWithNoise", encryptZeroWithNoise}, {"Decrypt", decrypt},
      {"EncodeDouble", encodeDouble},   {"DecodeDouble", decodeDouble},   {"AddCt", addCt},
      {"AddPt", addPt},                 {"MulCt", mulCt},                 {"MulPt", mulPt},
      {"Square", square},               {"Rescale", rescale},             {"Relinearize", relinearize},
      {"Rotate", rotate}};
  for (size_t n : {8192, 16384, 32768}) {
    for (const auto& [name, op] : ops) {
      std::string full = "N" + std::to_string(n) + "/" + name;
      // A plain copy of the function pointer, because a lambda cannot portably capture a
      // structured binding before C++20.
      Op f = op;
      // setup(n) is called when the benchmark runs, not when it is registered, so degrees excluded
      // by a filter never build their keys. The library may call the function several times to
      // settle on an iteration count; the cached setup makes that cheap.
      benchmark::RegisterBenchmark(full.c_str(), [n, f](benchmark::State& st) { f(st, setup(n)); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return 0;
}();

}  // namespace
