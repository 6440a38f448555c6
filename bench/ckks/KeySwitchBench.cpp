// Key switching at bootstrapping sizes, named N<degree>/Deep<Operation>: one rotation, four rotations of one
// input one after the other, the same four hoisted, and the sum of the four times plaintexts with one
// division by the special modulus. Degree 2^15 uses 14 data primes with 2 special
// primes and digits of 2 primes (830 of 881 bits); degree 2^16 uses 27 data primes with 3 special
// primes and digits of 3 primes (1540 of 1747 bits). Inputs and keys are made outside the timed loops;
// CKKS_BENCH_THREADS sets the thread count.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/Encryptor.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/word/Parallel.h"
#include "ckks/word/Primes.h"

namespace {

using namespace ckks;

const std::vector<int> rotationSteps = {1, 2, 3, 4};

struct DeepSetup {
  std::shared_ptr<const CkksContext> context;
  std::unique_ptr<KeyGenerator> keygen;
  GaloisKeys galoisKeys;
  std::unique_ptr<Evaluator> evaluator;
  Ciphertext ct;
  std::vector<Plaintext> keyLevelPlains;

  explicit DeepSetup(std::size_t n) {
    const bool big = n == 65536;
    std::vector<int> bits = {60};
    bits.insert(bits.end(), big ? 26 : 13, 50);
    const std::size_t special = big ? 3 : 2;
    bits.insert(bits.end(), special, 60);
    std::vector<std::uint64_t> primes;
    for (const Modulus& q : createPrimes(n, bits)) primes.push_back(q.value());
    context = CkksContext::create(EncryptionParameters(n, primes, special, special), SecurityLevel::tc128);
    keygen = std::make_unique<KeyGenerator>(context);
    keygen->createGaloisKeysForSteps(rotationSteps, galoisKeys);
    PublicKey pk;
    keygen->createPublicKey(pk);
    Encoder encoder(context);
    Encryptor encryptor(context, pk);
    std::vector<double> values(context->slotCount());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<double>(i));
    Plaintext plain;
    encoder.encode(values, context->topLevel().parmsId, std::ldexp(1.0, 50), plain);
    encryptor.encrypt(plain, ct);
    keyLevelPlains.resize(rotationSteps.size());
    for (Plaintext& p : keyLevelPlains) encoder.encode(values, context->keyLevel().parmsId, std::ldexp(1.0, 50), p);
    evaluator = std::make_unique<Evaluator>(context);
  }
};

DeepSetup& setup(std::size_t n) {
  static std::mutex mutex;
  static std::map<std::size_t, std::unique_ptr<DeepSetup>> setups;
  std::lock_guard<std::mutex> lock(mutex);
  auto& s = setups[n];
  if (!s) {
    // One size at a time: the keys of degree 2^16 take over a gigabyte.
    setups.clear();
    if (const char* t = std::getenv("CKKS_BENCH_THREADS")) Parallel::setThreadCount(std::max(1, std::atoi(t)));
    auto& fresh = setups[n];
    fresh = std::make_unique<DeepSetup>(n);
    return *fresh;
  }
  return *s;
}

void rotate(benchmark::State& st, DeepSetup& s) {
  Ciphertext a = s.ct;
  for (auto _ : st) s.evaluator->rotate(a, 1, s.galoisKeys);
}

void rotateFour(benchmark::State& st, DeepSetup& s) {
  std::vector<Ciphertext> outs(rotationSteps.size());
  for (auto _ : st) {
    for (std::size_t r = 0; r < rotationSteps.size(); ++r) {
      outs[r] = s.ct;
      s.evaluator->rotate(outs[r], rotationSteps[r], s.galoisKeys);
    }
  }
}

void rotateFourHoisted(benchmark::State& st, DeepSetup& s) {
  std::vector<Ciphertext> outs;
  for (auto _ : st) s.evaluator->rotateHoisted(s.ct, rotationSteps, s.galoisKeys, outs);
}

void linearCombinationFour(benchmark::State& st, DeepSetup& s) {
  Ciphertext out;
  for (auto _ : st) s.evaluator->hoistedLinearCombination(s.ct, rotationSteps, s.keyLevelPlains, s.galoisKeys, out);
}

using Op = void (*)(benchmark::State&, DeepSetup&);

const int registered = [] {
  const std::vector<std::pair<const char*, Op>> ops = {
      {"Rotate", rotate},
      {"RotateFour", rotateFour},
      {"RotateFourHoisted", rotateFourHoisted},
      {"LinearCombinationFour", linearCombinationFour}};
  for (std::size_t n : {32768, 65536}) {
    for (const auto& [name, op] : ops) {
      std::string full = "N" + std::to_string(n) + "/Deep" + name;
      Op f = op;
      benchmark::RegisterBenchmark(full.c_str(), [n, f](benchmark::State& st) { f(st, setup(n)); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}();

}  // namespace
