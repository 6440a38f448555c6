// Key generation and the seeded byte stream behind it, at the largest degree with a depth-10 chain
// (a 60-bit first and special prime around ten 40-bit primes). Runs on one thread unless
// CKKS_BENCH_THREADS asks for more.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/word/Blake2.h"
#include "ckks/word/Parallel.h"
#include "ckks/word/Primes.h"
#include "ckks/word/RandomGenerator.h"

namespace {

using namespace ckks;

constexpr size_t degree = 32768;

// The initialiser of the function-local static runs once per process, so repeated calls cost
// nothing. Text that atoi cannot read gives 0, which the max raises to one thread; with the
// variable unset, the library's own thread count stays.
void applyThreadCount() {
  static const bool done = [] {
    if (const char* t = std::getenv("CKKS_BENCH_THREADS")) Parallel::setThreadCount(std::max(1, std::atoi(t)));
    return true;
  }();
  (void)done;
}

struct KeySetup {
  std::shared_ptr<const CkksContext> context;
  std::unique_ptr<KeyGenerator> keygen;

  KeySetup() {
    applyThreadCount();
    // Twelve entries of 40 with both ends then overwritten by 60: 60 + 10 * 40 + 60 = 520 bits in
    // all.
    std::vector<int> bits(12, 40);
    bits.front() = bits.back() = 60;
    std::vector<uint64_t> primes;
    for (const Modulus& q : createPrimes(degree, bits)) primes.push_back(q.value());
    context = CkksContext::create(EncryptionParameters(degree, primes), SecurityLevel::tc128);
    // A fixed seed, so that every run starts key generation from the same point.
    Seed seed{};
    seed[0] = 1;
    keygen = std::make_unique<KeyGenerator>(context, seed);
  }
};

// Built on the first call and then shared by the key generation benchmarks. They call it ahead of
// their timed loops, so context creation is never measured.
KeySetup& keySetup() {
  static KeySetup s;
  return s;
}

// The argument picks the kernel (lowered to what the CPU runs).
void blake2xbStream(benchmark::State& st) {
  Blake2Kernel kernel = setBlake2Kernel(static_cast<Blake2Kernel>(st.range(0)));
  // The label is taken from the kernel that setBlake2Kernel returned, not from the argument: a
  // request that was lowered shows up under the kernel that really ran.
  st.SetLabel(kernel == Blake2Kernel::Avx512 ? "avx512" : kernel == Blake2Kernel::Avx2 ? "avx2" : "portable");
  Seed seed{};
  RandomGenerator gen(seed);
  std::vector<uint8_t> out(1 << 20);
  for (auto _ : st) {
    gen.generate(out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(out.size()));
  // The kernel choice outlives this function, so the detected one is put back; otherwise
  // blake2bHash would run with whatever the last argument selected.
  setBlake2Kernel(blake2DetectedKernel());
}

void blake2bHash(benchmark::State& st) {
  std::vector<uint8_t> in(1 << 20, 7);
  uint8_t digest[64];
  for (auto _ : st) {
    Blake2b::hash(digest, 64, in.data(), in.size());
    benchmark::DoNotOptimize(digest);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(in.size()));
}

void keyGenGalois(benchmark::State& st) {
  KeySetup& s = keySetup();
  std::vector<uint64_t> one = {s.keygen->galoisElementOfStep(1)};
  for (auto _ : st) {
    // An empty key set in each iteration makes every pass generate its key anew; constructing and
    // destroying the set is part of the measured time.
    GaloisKeys keys;
    s.keygen->createGaloisKeys(one, keys);
  }
}

void keyGenDefaultGalois(benchmark::State& st) {
  KeySetup& s = keySetup();
  std::vector<uint64_t> all = s.keygen->defaultGaloisElements();
  for (auto _ : st) {
    GaloisKeys keys;
    s.keygen->createGaloisKeys(all, keys);
  }
  // The number of keys made per iteration: the reported time divided by it gives the cost of one
  // key, to compare with keyGenGalois.
  st.counters["keys"] = static_cast<double>(all.size());
}

void keyGenRelin(benchmark::State& st) {
  KeySetup& s = keySetup();
  for (auto _ : st) {
    RelinKeys keys;
    s.keygen->createRelinKeys(keys);
  }
}

void keyGenPublic(benchmark::State& st) {
  KeySetup& s = keySetup();
  for (auto _ : st) {
    PublicKey key;
    s.keygen->createPublicKey(key);
  }
}

BENCHMARK(blake2xbStream)->Name("Blake2xb/Stream1MiB")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(blake2bHash)->Name("Blake2b/Hash1MiB")->Unit(benchmark::kMicrosecond);
BENCHMARK(keyGenPublic)->Name("N32768/KeyGenPublic")->Unit(benchmark::kMillisecond);
BENCHMARK(keyGenRelin)->Name("N32768/KeyGenRelin")->Unit(benchmark::kMillisecond);
BENCHMARK(keyGenGalois)->Name("N32768/KeyGenGalois")->Unit(benchmark::kMillisecond);
// A fixed count of two iterations replaces the library's search for a count that fills its minimum
// time, which would repeat the whole key set more often.
BENCHMARK(keyGenDefaultGalois)->Name("N32768/KeyGenDefaultGalois")->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
