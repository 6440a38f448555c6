/*
 * Checks the negacyclic number-theoretic transforms against slower references: direct evaluation
 * at powers of psi, schoolbook multiplication modulo X^n + 1, a centred lift done in the clear,
 * and the portable kernel. The usual path forces a SIMD level, builds the tables for a prime,
 * transforms random words and compares exact words or, for the lazy forms, residues and ranges.
 * The forced level is state shared with later tests, so a test that changes it first takes a
 * guard. Seeds are fixed, so a failing case can be run again with the same words.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ckks/ring/NttKernels.h"
#include "ckks/ring/NttTables.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Primes.h"

namespace ckks {
namespace {

// Restores the level from the destructor because a failed ASSERT returns from the test early, and
// the forced level would otherwise carry over into the next test.
struct SimdGuard {
  SimdLevel saved = activeSimdLevel();
  ~SimdGuard() { setSimdLevel(saved); }
};

// Relies on the enumerators being ordered from the narrowest level to the widest. Portable is
// present on every CPU, so the list is not empty.
std::vector<SimdLevel> availableLevels() {
  std::vector<SimdLevel> levels = {SimdLevel::Portable};
  if (detectedSimdLevel() >= SimdLevel::Avx2) levels.push_back(SimdLevel::Avx2);
  if (detectedSimdLevel() >= SimdLevel::Avx512) levels.push_back(SimdLevel::Avx512);
  if (detectedSimdLevel() >= SimdLevel::Avx512Ifma) levels.push_back(SimdLevel::Avx512Ifma);
  return levels;
}

// Schoolbook product modulo X^n + 1 in n * n word products. Both inputs have the same length and
// words below q.
std::vector<uint64_t> naiveNegacyclic(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, const Modulus& q) {
  size_t n = a.size();
  std::vector<uint64_t> r(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      uint64_t p = mulMod(a[i], b[j], q);
      size_t k = i + j;
      if (k < n) {
        r[k] = addMod(r[k], p, q.value());
      } else {
        // X^n equals -1, so a term of degree n or more wraps round with its sign flipped: with n =
        // 4, X^3 * X^2 = X^5 = -X, which is subtracted from word 1.
        r[k - n] = subMod(r[k - n], p, q.value());
      }
    }
  }
  return r;
}

// Takes bits from the low end of x and pushes them into r, so the first one taken ends up highest:
// bitrev(3, 3) turns 011 into 110, which is 6.
size_t bitrev(size_t x, int bits) {
  size_t r = 0;
  for (int i = 0; i < bits; ++i, x >>= 1) r = (r << 1) | (x & 1);
  return r;
}

// Pins down the output order, which a round trip alone would not show. Word r must be the
// polynomial's value at psi^(2 * bitrev(r) + 1); for n = 8, word 1 belongs to psi^9, since
// bitrev(1, 3) = 4.
TEST(NttTest, EvaluatesAtOddPowersInBitReversedOrder) {
  SimdGuard guard;
  for (SimdLevel level : availableLevels()) {
    setSimdLevel(level);
    for (size_t n : {8, 16, 32, 64}) {
      Modulus q = createPrimes(n, {45})[0];
      NttTables t(n, q);
      std::mt19937_64 rng(n);
      std::vector<uint64_t> a(n);
      for (auto& x : a) x = rng() % q.value();
      std::vector<uint64_t> h = a;
      forwardNtt(h.data(), t);
      // The degrees are powers of two, so the trailing zero count is the logarithm: 8 gives 3.
      int logN = __builtin_ctzll(n);
      for (size_t r = 0; r < n; ++r) {
        uint64_t pt = powMod(t.psi(), 2 * bitrev(r, logN) + 1, q);
        uint64_t v = 0, pw = 1;
        for (size_t i = 0; i < n; ++i) {
          v = addMod(v, mulMod(a[i], pw, q), q.value());
          pw = mulMod(pw, pt, q);
        }
        ASSERT_EQ(h[r], v) << "n=" << n << " r=" << r << " level=" << int(level);
      }
    }
  }
}

// Multiplying word by word between the transforms needs no reordering, because both factors come
// out in the same order and the inverse expects that order.
TEST(NttTest, ProductMatchesNaiveConvolutionForEveryKernelAndPrimeSize) {
  SimdGuard guard;
  for (SimdLevel level : availableLevels()) {
    setSimdLevel(level);
    for (size_t n : {16, 256, 1024}) {
      for (int bits : {30, 45, 49, 50, 55, 60}) {
        Modulus q = createPrimes(n, {bits})[0];
        NttTables t(n, q);
        std::mt19937_64 rng(n * 100 + bits);
        std::vector<uint64_t> a(n), b(n);
        for (auto& x : a) x = rng() % q.value();
        for (auto& x : b) x = rng() % q.value();
        std::vector<uint64_t> fa = a, fb = b;
        forwardNtt(fa.data(), t);
        forwardNtt(fb.data(), t);
        for (size_t i = 0; i < n; ++i) {
          // Being congruent is not enough for the exact form: its words must be fully reduced.
          // This has to be checked before the next line overwrites the word with the product.
          ASSERT_LT(fa[i], q.value());
          fa[i] = mulMod(fa[i], fb[i], q);
        }
        inverseNtt(fa.data(), t);
        ASSERT_EQ(fa, naiveNegacyclic(a, b, q)) << "n=" << n << " bits=" << bits << " level=" << int(level);
        // Round trip.
        std::vector<uint64_t> c = a;
        forwardNtt(c.data(), t);
        inverseNtt(c.data(), t);
        ASSERT_EQ(c, a);
      }
    }
  }
}

// The largest prime below 2^61 that is 1 mod 2n: the widest modulus the kernels take.
Modulus widestPrime(size_t n) {
  // The degree is a power of two, so 2n divides 2^61 and the first candidate is 1 mod 2n. Steps of
  // 2n keep that residue, and the search ends at the first prime.
  for (uint64_t c = (uint64_t(1) << 61) - 2 * n + 1;; c -= 2 * n) {
    if (isPrime(c)) return Modulus(c);
  }
}

// A lazy result may exceed q but must be congruent to the exact one, below 4q after the forward
// transform and below 2q after the inverse. With q just under 2^61, 4q stays below 2^63 and so
// fits a word.
TEST(NttTest, LazyFormsKeepTheirRangesFromWorstCaseInputs) {
  SimdGuard guard;
  for (SimdLevel level : availableLevels()) {
    setSimdLevel(level);
    for (int bits : {49, 60, 61}) {
      const size_t n = 1024;
      Modulus q = bits == 61 ? widestPrime(n) : createPrimes(n, {bits})[0];
      NttTables t(n, q);
      std::mt19937_64 rng(bits);
      // Inputs at the top of the accepted ranges: [0, 4q) forward, [0, 2q) inverse.
      std::vector<uint64_t> a(n), ref(n);
      for (size_t i = 0; i < n; ++i) {
        // Gives 4q - 1, 3q - 1 or 2q - 1, all congruent to q - 1, so each word of ref is q - 1.
        a[i] = 4 * q.value() - 1 - (rng() % 3) * q.value();
        ref[i] = a[i] % q.value();
      }
      std::vector<uint64_t> exact = ref;
      forwardNtt(exact.data(), t);
      forwardNttLazy(a.data(), t);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_LT(a[i], 4 * q.value());
        ASSERT_EQ(a[i] % q.value(), exact[i]);
      }
      // Adding q to about half of the words keeps their residues while spreading them over the
      // inverse's whole input range.
      for (size_t i = 0; i < n; ++i) a[i] = exact[i] + ((rng() & 1) ? q.value() : 0);
      inverseNttLazy(a.data(), t);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_LT(a[i], 2 * q.value());
        ASSERT_EQ(a[i] % q.value(), ref[i]);
      }
    }
  }
}

// Every kernel this CPU runs, called directly (the dispatcher may prefer another on this CPU), against the
// portable one: degrees from the smallest each takes to several blocks of the blocked kernels, primes from
// 20 bits to the widest, inputs at the top of the accepted ranges, outputs exact or, lazy, in their ranges.
TEST(NttTest, EveryKernelMatchesThePortableOneWithinItsRanges) {
  // A direct call bypasses the dispatcher, so the table carries the limits that the loops below
  // must respect: the CPU level, the smallest degree and the prime size. The bool of both
  // functions asks for lazy output.
  struct Kernel {
    const char* name;
    SimdLevel level;
    size_t minDegree;
    bool below50Bits;  // primes below 2^50 only
    void (*forward)(uint64_t*, const NttTables&, bool);
    void (*inverse)(uint64_t*, const NttTables&, bool);
  };
  // The fma functions take no lazy flag, so their wrappers drop it and both passes must meet the
  // exact range. The forward one has separate source and destination, and passing a twice runs it
  // in place.
  const Kernel kernels[] = {
      {"avx2", SimdLevel::Avx2, 8, false, detail::forwardNttAvx2, detail::inverseNttAvx2},
      {"fma", SimdLevel::Avx2, 8, true, [](uint64_t* a, const NttTables& t, bool) { detail::forwardNttFma(a, a, t); },
       [](uint64_t* a, const NttTables& t, bool) { detail::inverseNttFma(a, t); }},
      {"avx512", SimdLevel::Avx512, 16, false, detail::forwardNttAvx512, detail::inverseNttAvx512},
      {"avx512ifma", SimdLevel::Avx512Ifma, 16, true, detail::forwardNttIfma, detail::inverseNttIfma}};
  for (const Kernel& kernel : kernels) {
    // Running a kernel above the detected level would execute instructions this CPU lacks. The
    // active level is not changed in this test, so no guard is needed.
    if (kernel.level > detectedSimdLevel()) continue;
    for (size_t n : {size_t(8), size_t(16), size_t(64), size_t(2048), size_t(8192), size_t(65536)}) {
      if (n < kernel.minDegree) continue;
      for (int bits : {24, 30, 45, 48, 49, 50, 55, 60, 61}) {
        const Modulus q = bits == 61 ? widestPrime(n) : createPrimes(n, {bits})[0];
        // Compares the prime itself and not its nominal size, so the kernel's real limit decides.
        if (kernel.below50Bits && q.value() >= (uint64_t(1) << 50)) continue;
        SCOPED_TRACE(testing::Message() << kernel.name << " n " << n << " bits " << bits);
        const NttTables t(n, q);
        const uint64_t qv = q.value();
        std::mt19937_64 rng(n + bits);
        std::vector<uint64_t> in(n);
        // Starts from 4q - 1, 3q - 1 or 2q - 1 and lowers each fourth word by up to q - 1 more, so
        // the words lie between q and 4q - 1.
        for (size_t i = 0; i < n; ++i) in[i] = 4 * qv - 1 - (rng() % 3) * qv - (i % 4 == 0 ? rng() % qv : 0);
        std::vector<uint64_t> expected = in;
        detail::forwardNttPortable(expected.data(), t, false);
        for (bool lazy : {false, true}) {
          std::vector<uint64_t> a = in;
          kernel.forward(a.data(), t, lazy);
          for (size_t i = 0; i < n; ++i) {
            ASSERT_LT(a[i], lazy ? 4 * qv : qv) << "forward word " << i;
            ASSERT_EQ(a[i] % qv, expected[i]) << "forward word " << i;
          }
        }
        // Inverse inputs anywhere in [0, 2q).
        std::vector<uint64_t> back(n);
        for (size_t i = 0; i < n; ++i) back[i] = expected[i] + (rng() & 1 ? qv : 0);
        std::vector<uint64_t> inverseExpected = back;
        detail::inverseNttPortable(inverseExpected.data(), t, false);
        for (bool lazy : {false, true}) {
          std::vector<uint64_t> a = back;
          kernel.inverse(a.data(), t, lazy);
          for (size_t i = 0; i < n; ++i) {
            ASSERT_LT(a[i], lazy ? 2 * qv : qv) << "inverse word " << i;
            ASSERT_EQ(a[i] % qv, inverseExpected[i]) << "inverse word " << i;
            // Ties the portable inverse to the original input too, so the reference itself is
            // checked by a round trip and not only compared with the other kernels.
            ASSERT_EQ(inverseExpected[i], in[i] % qv) << "inverse word " << i;
          }
        }
        // Only the fma row meets both conditions. Its loop above ran in place, so separate buffers
        // are tried here.
        if (kernel.below50Bits && kernel.level == SimdLevel::Avx2) {
          // The copying form leaves its input as it was.
          std::vector<uint64_t> out(n);
          const std::vector<uint64_t> saved = in;
          detail::forwardNttFma(in.data(), out.data(), t);
          ASSERT_EQ(out, expected);
          ASSERT_EQ(in, saved);
        }
      }
    }
  }
}

// The transform of a centred lift from another prime, at every level, against the lift computed in the
// clear: source primes narrower and wider than the table's (up to the widest), residues at p / 2 and
// p / 2 + 1.
TEST(NttTest, CentredLiftTransformsMatchTheLiftedPolynomial) {
  SimdGuard guard;
  const size_t n = 4096;
  const uint64_t widest = widestPrime(n).value();
  for (SimdLevel level : availableLevels()) {
    setSimdLevel(level);
    for (int bits : {30, 45, 49, 60}) {
      const Modulus q = createPrimes(n, {bits})[0];
      const NttTables t(n, q);
      for (uint64_t p : {createPrimes(n, {40})[0].value(), createPrimes(n, {50})[0].value(),
                         createPrimes(n, {51})[0].value(), createPrimes(n, {59})[0].value(), widest}) {
        std::mt19937_64 rng(p + bits);
        std::vector<uint64_t> c(n), lifted(n), out(n);
        // The first two words sit on either side of the sign change. With p = 7, the residue 3
        // stays 3 and 4 becomes -3.
        for (size_t i = 0; i < n; ++i) c[i] = i == 0 ? p / 2 : i == 1 ? p / 2 + 1 : rng() % p;
        for (size_t i = 0; i < n; ++i) {
          const __int128 centred = c[i] > p / 2 ? static_cast<__int128>(c[i]) - p : static_cast<__int128>(c[i]);
          // The remainder takes the sign of the dividend, so a negative one needs q added: -3 with
          // q = 5 stays -3 and becomes 2.
          const __int128 r = centred % static_cast<__int128>(q.value());
          lifted[i] = static_cast<uint64_t>(r < 0 ? r + q.value() : r);
        }
        forwardNtt(lifted.data(), t);
        forwardNttCentred(c.data(), p, out.data(), t);
        ASSERT_EQ(out, lifted) << "level " << int(level) << " bits " << bits << " p " << p;
      }
    }
  }
}

TEST(NttTest, KernelsAgreeAtLargeDegree) {
  SimdGuard guard;
  const size_t n = 16384;
  for (int bits : {45, 60}) {
    Modulus q = createPrimes(n, {bits})[0];
    NttTables t(n, q);
    std::mt19937_64 rng(5);
    std::vector<uint64_t> a(n);
    for (auto& x : a) x = rng() % q.value();
    std::vector<uint64_t> p = a;
    // Must come before the reference transform, which would otherwise run at whatever level is
    // active.
    setSimdLevel(SimdLevel::Portable);
    forwardNtt(p.data(), t);
    for (SimdLevel level : availableLevels()) {
      setSimdLevel(level);
      std::vector<uint64_t> v = a;
      forwardNtt(v.data(), t);
      EXPECT_EQ(p, v);
      inverseNtt(v.data(), t);
      EXPECT_EQ(v, a);
    }
  }
}

// The copying form must accept words up to 4q - 1, give exact output and leave its source
// unchanged. The in-place reference starts from the reduced words.
TEST(NttTest, CopyingFormMatchesInPlaceFromInputsUpToFourQ) {
  SimdGuard guard;
  for (SimdLevel level : availableLevels()) {
    setSimdLevel(level);
    for (size_t n : {1024, 8192}) {
      for (int bits : {45, 60}) {
        Modulus q = createPrimes(n, {bits})[0];
        NttTables t(n, q);
        std::mt19937_64 rng(n + bits);
        std::vector<uint64_t> in(n), ref(n), out(n);
        for (size_t i = 0; i < n; ++i) {
          in[i] = rng() % (4 * q.value());
          ref[i] = in[i] % q.value();
        }
        const std::vector<uint64_t> saved = in;
        forwardNtt(ref.data(), t);
        forwardNttCopy(in.data(), out.data(), t);
        ASSERT_EQ(out, ref) << n << " " << bits << " " << int(level);
        ASSERT_EQ(in, saved);
      }
    }
  }
}

TEST(NttTest, StridedFormMatchesFullTransformOfSparsePolynomials) {
  SimdGuard guard;
  for (SimdLevel level : availableLevels()) {
    setSimdLevel(level);
    const size_t n = 4096;
    for (int bits : {45, 60}) {
      Modulus q = createPrimes(n, {bits})[0];
      NttTables t(n, q);
      // Stride 1 is the dense transform, n a constant polynomial; a zero polynomial of any stride.
      for (size_t stride : {size_t(1), size_t(2), size_t(16), n / 2, n}) {
        for (bool zero : {false, true}) {
          std::mt19937_64 rng(stride + bits);
          // Word i of compact is the coefficient of X^(i * stride). The output starts at 1 so that
          // a word left unwritten shows up, above all for the zero polynomial, whose transform is
          // all zeros.
          std::vector<uint64_t> compact(n / stride), full(n, 0), out(n, 1);
          for (size_t i = 0; i < compact.size(); ++i) {
            compact[i] = zero ? 0 : rng() % (4 * q.value());
            full[i * stride] = compact[i] % q.value();
          }
          forwardNtt(full.data(), t);
          forwardNttStrided(compact.data(), stride, out.data(), t);
          ASSERT_EQ(out, full) << stride << " " << bits << " " << int(level) << " " << zero;
        }
      }
    }
  }
  NttTables t(1024, createPrimes(1024, {40})[0]);
  std::vector<uint64_t> compact(1024), out(1024);
  // Zero, a stride that does not divide 1024, and one larger than the degree.
  for (size_t stride : {size_t(0), size_t(3), size_t(2048)})
    EXPECT_THROW(forwardNttStrided(compact.data(), stride, out.data(), t), std::invalid_argument);
}

TEST(NttTest, RejectsBadDegrees) {
  auto primes = createPrimes(1024, std::vector<int>(8, 40));
  EXPECT_THROW(NttTables(1000, primes[0]), std::invalid_argument);
  for (const Modulus& q : primes) {
    // Primes made for degree 1024 are only sure to be 1 mod 2048, and some may happen to be 1 mod
    // 8192 and so fit degree 4096. The loop looks for the first one that does not.
    if ((q.value() - 1) % 8192 != 0) {
      EXPECT_THROW(NttTables(4096, q), std::invalid_argument);
      break;
    }
  }
}

}  // namespace
}  // namespace ckks
