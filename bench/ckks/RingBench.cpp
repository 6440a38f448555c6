// Ring-level kernels: NTT per prime size and kernel, and the hybrid key switch core.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/ring/NttTables.h"
#include "ckks/ring/RnsPoly.h"
#include "ckks/word/Primes.h"

namespace {

using namespace ckks;

void nttBench(benchmark::State& state, bool inverse, SimdLevel level) {
  const size_t n = static_cast<size_t>(state.range(0));
  const int bits = static_cast<int>(state.range(1));
  SimdLevel saved = activeSimdLevel();
  if (setSimdLevel(level) != level) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  Modulus q = createPrimes(n, {bits})[0];
  NttTables t(n, q);
  std::mt19937_64 rng(1);
  std::vector<uint64_t> a(n);
  for (auto& x : a) x = rng() % q.value();
  for (auto _ : state) {
    if (inverse) {
      inverseNtt(a.data(), t);
    } else {
      forwardNtt(a.data(), t);
    }
    benchmark::DoNotOptimize(a.data());
  }
  setSimdLevel(saved);
}

void forwardPortable(benchmark::State& s) { nttBench(s, false, SimdLevel::Portable); }
void forwardAvx2(benchmark::State& s) { nttBench(s, false, SimdLevel::Avx2); }
void forwardBest(benchmark::State& s) { nttBench(s, false, detectedSimdLevel()); }
void inversePortable(benchmark::State& s) { nttBench(s, true, SimdLevel::Portable); }
void inverseBest(benchmark::State& s) { nttBench(s, true, detectedSimdLevel()); }

void nttArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : {8192, 16384, 32768}) {
    for (int64_t bits : {45, 60}) b->Args({n, bits});
  }
}

BENCHMARK(forwardPortable)->Name("Ring/ForwardNttPortable")->Apply(nttArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(forwardAvx2)->Name("Ring/ForwardNttAvx2")->Apply(nttArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(forwardBest)->Name("Ring/ForwardNtt")->Apply(nttArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(inversePortable)->Name("Ring/InverseNttPortable")->Apply(nttArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(inverseBest)->Name("Ring/InverseNtt")->Apply(nttArgs)->Unit(benchmark::kMicrosecond);

// Key switch core with the primes of the scheme benchmarks.
void keySwitch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<int> bits = {60};
  const int mid = n == 8192 ? 49 : n == 16384 ? 45 : 50;
  const size_t midCount = n == 8192 ? 2 : n == 16384 ? 7 : 15;
  for (size_t i = 0; i < midCount; ++i) bits.push_back(mid);
  bits.push_back(60);
  RnsBasis basis(n, createPrimes(n, bits));
  const size_t full = basis.size(), k = full - 1;
  HybridKeySwitch ks(basis, 1, 1);
  std::mt19937_64 rng(2);
  auto uniform = [&](size_t count) {
    RnsPoly p(n, count, true);
    for (size_t i = 0; i < count; ++i) {
      for (size_t c = 0; c < n; ++c) p.data(i)[c] = rng() % basis.prime(i).value();
    }
    return p;
  };
  std::vector<RnsPoly> keyPolys;
  for (size_t j = 0; j < 2 * k; ++j) keyPolys.push_back(uniform(full));
  std::vector<HybridKeySwitch::KeyDigit> keys;
  for (size_t j = 0; j < k; ++j) keys.push_back({keyPolys[2 * j].data(), keyPolys[2 * j + 1].data()});
  RnsPoly c = uniform(k), r0(n, k), r1(n, k);
  for (auto _ : state) {
    ks.apply(c.data(), k, keys.data(), keys.size(), r0.data(), r1.data());
    benchmark::DoNotOptimize(r0.data());
  }
}
BENCHMARK(keySwitch)->Name("Ring/KeySwitchCore")->Arg(8192)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);

}  // namespace
