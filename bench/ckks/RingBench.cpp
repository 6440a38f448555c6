// Ring-level kernels: NTT per prime size and kernel, and the hybrid key switch core.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ckks/ring/BaseConverter.h"
#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/ring/InnerProduct.h"
#include "ckks/ring/NttTables.h"
#include "ckks/ring/RnsPoly.h"
#include "ckks/word/Primes.h"

namespace {

using namespace ckks;

// Times one transform direction at a forced kernel level. The transform works in place on one
// buffer, so each iteration takes the previous output as its input and no refill enters the
// measurement.
void nttBench(benchmark::State& state, bool inverse, SimdLevel level) {
  const size_t n = static_cast<size_t>(state.range(0));
  const int bits = static_cast<int>(state.range(1));
  SimdLevel saved = activeSimdLevel();
  // setSimdLevel returns the level actually in force. If it differs from the request, the run is
  // reported as skipped rather than timed under the wrong name.
  if (setSimdLevel(level) != level) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  Modulus q = createPrimes(n, {bits})[0];
  // The tables are built after the level is set, so that both they and the transforms see the
  // requested level.
  NttTables t(n, q);
  std::mt19937_64 rng(1);
  std::vector<uint64_t> a(n);
  // Residues have to lie in [0, q) for the transform; the fixed seed above gives the same ones in
  // every run.
  for (auto& x : a) x = rng() % q.value();
  for (auto _ : state) {
    if (inverse) {
      inverseNtt(a.data(), t);
    } else {
      forwardNtt(a.data(), t);
    }
    benchmark::DoNotOptimize(a.data());
  }
  // The level is shared by the whole library: without this, the benchmarks that run at the active
  // level, such as the key switch core, would inherit the one forced here.
  setSimdLevel(saved);
}

void forwardPortable(benchmark::State& s) { nttBench(s, false, SimdLevel::Portable); }
void forwardAvx2(benchmark::State& s) { nttBench(s, false, SimdLevel::Avx2); }
void forwardBest(benchmark::State& s) { nttBench(s, false, detectedSimdLevel()); }
void inversePortable(benchmark::State& s) { nttBench(s, true, SimdLevel::Portable); }
void inverseAvx2(benchmark::State& s) { nttBench(s, true, SimdLevel::Avx2); }
void inverseBest(benchmark::State& s) { nttBench(s, true, detectedSimdLevel()); }

// Four degrees by two prime sizes: eight runs for each benchmark it is applied to.
void nttArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : {8192, 16384, 32768, 65536}) {
    for (int64_t bits : {45, 60}) b->Args({n, bits});
  }
}

BENCHMARK(forwardPortable)->Name("Ring/ForwardNttPortable")->Apply(nttArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(forwardAvx2)->Name("Ring/ForwardNttAvx2")->Apply(nttArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(forwardBest)->Name("Ring/ForwardNtt")->Apply(nttArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(inversePortable)->Name("Ring/InverseNttPortable")->Apply(nttArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(inverseAvx2)->Name("Ring/InverseNttAvx2")->Apply(nttArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(inverseBest)->Name("Ring/InverseNtt")->Apply(nttArgs)->Unit(benchmark::kMicrosecond);

// Key switch core with the primes of the scheme benchmarks, or with 60-bit primes throughout (as a
// bootstrapping chain) where `wide`.
void keySwitchOn(benchmark::State& state, bool wide) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<int> bits = {60};
  const int mid = wide ? 60 : n == 8192 ? 49 : n == 16384 ? 45 : 50;
  // With the two outer 60-bit primes this makes 4, 9 or 17 primes. At degree 16384 the normal
  // chain has 60 + 7 * 45 + 60 = 435 bits, the wide one 9 * 60 = 540.
  const size_t midCount = n == 8192 ? 2 : n == 16384 ? 7 : 15;
  for (size_t i = 0; i < midCount; ++i) bits.push_back(mid);
  bits.push_back(60);
  RnsBasis basis(n, createPrimes(n, bits));
  // The last prime is the special one and the k before it carry data: at degree 8192, full is 4
  // and k is 3.
  const size_t full = basis.size(), k = full - 1;
  HybridKeySwitch ks(basis, 1, 1);
  std::mt19937_64 rng(2);
  // Fills row i with residues of prime i. Uniform words are enough here, as the result is never
  // decrypted or checked.
  auto uniform = [&](size_t count) {
    RnsPoly p(n, count, true);
    for (size_t i = 0; i < count; ++i) {
      for (size_t c = 0; c < n; ++c) p.data(i)[c] = rng() % basis.prime(i).value();
    }
    return p;
  };
  std::vector<RnsPoly> keyPolys;
  // Two polynomials per digit, each over the full basis including the special prime. All are in
  // place before the next loop takes raw pointers into them, since growing the vector later could
  // invalidate those; it must also outlive `keys`.
  for (size_t j = 0; j < 2 * k; ++j) keyPolys.push_back(uniform(full));
  std::vector<HybridKeySwitch::KeyDigit> keys;
  // Digit j takes polynomials 2j and 2j + 1, so with k = 3 the last digit uses 4 and 5.
  for (size_t j = 0; j < k; ++j) keys.push_back({keyPolys[2 * j].data(), keyPolys[2 * j + 1].data()});
  // Input and outputs have only the k data rows: the special prime exists in the keys and inside
  // the switch.
  RnsPoly c = uniform(k), r0(n, k), r1(n, k);
  for (auto _ : state) {
    ks.apply(c.data(), k, keys.data(), keys.size(), r0.data(), r1.data());
    benchmark::DoNotOptimize(r0.data());
  }
}
void keySwitch(benchmark::State& s) { keySwitchOn(s, false); }
void keySwitchWide(benchmark::State& s) { keySwitchOn(s, true); }
BENCHMARK(keySwitch)->Name("Ring/KeySwitchCore")->Arg(8192)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(keySwitchWide)->Name("Ring/KeySwitchCoreWide")->Arg(16384)->Unit(benchmark::kMillisecond);

// The sums of key switching and base conversion on one prime of `bits` bits, at the active kernel level:
// an inner product pair over 3 digits, and a centred conversion from 4 primes of that size (the sum of
// its terms on one target, and the scaling of those terms).
void innerProduct2Bench(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)), terms = 3;
  const Modulus q = createPrimes(n, {static_cast<int>(state.range(1))})[0];
  std::mt19937_64 rng(3);
  // Nine rows in three groups: 0 to 2 are the digits, 3 to 5 the first key half and 6 to 8 the
  // second. The pointer arrays below index into them.
  std::vector<std::vector<uint64_t>> rows(3 * terms, std::vector<uint64_t>(n));
  for (auto& r : rows)
    for (auto& x : r) x = rng() % q.value();
  std::vector<const uint64_t*> src, b, a;
  for (size_t j = 0; j < terms; ++j) {
    src.push_back(rows[j].data());
    b.push_back(rows[terms + j].data());
    a.push_back(rows[2 * terms + j].data());
  }
  std::vector<uint64_t> out0(n), out1(n);
  for (auto _ : state) {
    innerProduct2(src.data(), b.data(), a.data(), terms, n, q, out0.data(), out1.data());
    benchmark::DoNotOptimize(out0.data());
  }
}

void conversionBench(benchmark::State& state, bool scale) {
  const size_t n = static_cast<size_t>(state.range(0)), from = 4;
  const int bits = static_cast<int>(state.range(1));
  // Five primes of equal size: the first four are the source basis and the fifth is the only
  // target, which makes it target 0 of the converter.
  RnsBasis all(n, createPrimes(n, std::vector<int>(from + 1, bits)));
  std::vector<size_t> fi = {0, 1, 2, 3}, ti = {4};
  BaseConverter conv(all.select(fi), all.select(ti), true);
  std::mt19937_64 rng(4);
  std::vector<uint64_t> terms(from * n), out(n);
  // Each row stays below its own source prime, the range scaleTerms leaves its output in, so the
  // same data serves as input to the scaling or directly as scaled terms for the sum.
  for (size_t i = 0; i < from; ++i)
    for (size_t c = 0; c < n; ++c) terms[i * n + c] = rng() % all.prime(i).value();
  for (auto _ : state) {
    if (scale) {
      // All four scalings write to the same output row, since only their time matters. Together
      // with the sum below they make up the work of convertToOne.
      for (size_t i = 0; i < from; ++i) conv.scaleTerms(i, terms.data() + i * n, out.data());
    } else {
      conv.sumTermsToOne(terms.data(), 0, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
}
void conversionSumBench(benchmark::State& s) { conversionBench(s, false); }
void conversionScaleBench(benchmark::State& s) { conversionBench(s, true); }

void sumArgs(benchmark::internal::Benchmark* b) {
  // The two sizes lie on either side of 2^50, where sumTermsToOne changes its path: on AVX2,
  // 45-bit primes go to sumTermsFma and 60-bit ones to sumTermsAvx2. The scaling chooses by level
  // alone.
  for (int64_t bits : {45, 60}) b->Args({16384, bits});
}
BENCHMARK(innerProduct2Bench)->Name("Ring/InnerProduct2")->Apply(sumArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(conversionSumBench)->Name("Ring/ConversionSum")->Apply(sumArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(conversionScaleBench)->Name("Ring/ConversionScale")->Apply(sumArgs)->Unit(benchmark::kMicrosecond);

}  // namespace
