/*
 * Checks key switching: a polynomial c that multiplies a source secret s' is turned into a pair
 * (r0, r1) with r0 + r1 s close to c s'. The parameterized test builds a real key and measures the
 * remaining error at every level. The other two use random words as keys and only require
 * identical output from different thread counts, kernels and call paths. Thread count and SIMD
 * level are global settings, so the tests save them and put them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/ring/NttTables.h"
#include "ckks/ring/RnsOps.h"
#include "ckks/ring/RnsPoly.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Parallel.h"
#include "ckks/word/Primes.h"

namespace ckks {
namespace {

// Small signed coefficients spread over every prime of the basis, NTT form.
RnsPoly smallPoly(const RnsBasis& basis, size_t count, std::mt19937_64& rng, int bound) {
  RnsPoly p(basis.n(), count, true);
  for (size_t c = 0; c < basis.n(); ++c) {
    // One draw from [-bound, bound] serves all primes, so the residues in a column stand for the
    // same integer; -1 becomes q - 1 in each row.
    int64_t v = static_cast<int64_t>(rng() % (2 * bound + 1)) - bound;
    for (size_t i = 0; i < count; ++i) {
      uint64_t q = basis.prime(i).value();
      p.data(i)[c] = v >= 0 ? uint64_t(v) : q - uint64_t(-v);
    }
  }
  basis.forwardNtt(p.data(), count);
  return p;
}

// No transform is needed: the NTT is a bijection, so uniform words are uniform in either form.
RnsPoly uniformPoly(const RnsBasis& basis, size_t count, std::mt19937_64& rng) {
  RnsPoly p(basis.n(), count, true);
  for (size_t i = 0; i < count; ++i) {
    for (size_t c = 0; c < basis.n(); ++c) p.data(i)[c] = rng() % basis.prime(i).value();
  }
  return p;
}

// The data primes come first in the basis and the special primes last; digitSize is the number of
// data primes grouped into one key digit.
struct Config {
  std::vector<int> dataBits;
  std::vector<int> specialBits;
  size_t digitSize;
  size_t n = 1024;
};

class HybridKeySwitchTest : public ::testing::TestWithParam<Config> {};

TEST_P(HybridKeySwitchTest, SwitchesToTheSecretWithSmallNoiseAtEveryLevel) {
  const Config cfg = GetParam();
  const size_t n = cfg.n;
  std::vector<int> bits = cfg.dataBits;
  bits.insert(bits.end(), cfg.specialBits.begin(), cfg.specialBits.end());
  RnsBasis basis(n, createPrimes(n, bits));
  const size_t L = cfg.dataBits.size(), s = cfg.specialBits.size(), full = L + s;
  HybridKeySwitch ks(basis, s, cfg.digitSize);
  // The seed depends only on the configuration, so a failure can be reproduced.
  std::mt19937_64 rng(L * 10 + s + cfg.digitSize);

  RnsPoly secret = smallPoly(basis, full, rng, 1);
  RnsPoly source = smallPoly(basis, full, rng, 1);
  // The key: b_j = -a_j s + e_j + g_j s'.
  std::vector<RnsPoly> bs, as;
  for (size_t j = 0; j < ks.digitCount(); ++j) {
    RnsPoly a = uniformPoly(basis, full, rng);
    // b starts out as the noise e_j, with coefficients in [-6, 6], and the other two terms are
    // then added in place.
    RnsPoly b = smallPoly(basis, full, rng, 6);
    RnsPoly tmp(n, full, true);
    polyMultiply(basis, a.view(), secret.view(), tmp.view());
    polySub(basis, b.view(), tmp.view(), b.view());
    std::vector<uint64_t> g(full);
    // The gadget factor differs from prime to prime, so each row of s' gets its own scalar.
    for (size_t i = 0; i < full; ++i) g[i] = ks.gadgetFactor(j, i);
    polyMultiplyScalar(basis, source.view(), g.data(), tmp.view());
    polyAdd(basis, b.view(), tmp.view(), b.view());
    bs.push_back(std::move(b));
    as.push_back(std::move(a));
  }
  std::vector<HybridKeySwitch::KeyDigit> keys;
  // The digits hold raw pointers into bs and as, so they are taken once both vectors have stopped
  // growing, and the vectors must outlive keys.
  for (size_t j = 0; j < bs.size(); ++j) keys.push_back({bs[j].data(), as[j].data()});

  for (size_t k = 1; k <= L; ++k) {
    // Level k keeps the first k data primes. The same key serves every level, although it was made
    // over the full basis.
    RnsBasis level = basis.prefix(k);
    RnsPoly c = uniformPoly(basis, k, rng);
    RnsPoly r0(n, k, true), r1(n, k, true);
    ks.apply(c.data(), k, keys.data(), keys.size(), r0.data(), r1.data());
    // e = r0 + r1 s - c s' must be small and the same integer modulo every prime.
    RnsPoly e(n, k, true), t(n, k, true);
    polyMultiply(level, r1.view(), secret.view(k), e.view());
    polyAdd(level, e.view(), r0.view(), e.view());
    polyMultiply(level, c.view(), source.view(k), t.view());
    polySub(level, e.view(), t.view(), e.view());
    level.inverseNtt(e.data(), k);
    int64_t worst = 0;
    for (size_t x = 0; x < n; ++x) {
      int64_t first = 0;
      for (size_t i = 0; i < k; ++i) {
        uint64_t q = level.prime(i).value(), v = e.data(i)[x];
        // Residues above q / 2 stand for negative numbers: with q = 17, 16 becomes -1 and 8 stays
        // 8.
        int64_t centred = v > q / 2 ? -static_cast<int64_t>(q - v) : static_cast<int64_t>(v);
        if (i == 0) first = centred;
        // A small error gives the same centred value for every prime. Differing values would mean
        // that the error is large or that some row is wrong.
        ASSERT_EQ(centred, first) << "level " << k << " coefficient " << x;
      }
      worst = std::max(worst, std::abs(first));
    }
    // The limit of 65536 is far below even the 30-bit data primes, so an error under it cannot
    // have wrapped around.
    EXPECT_LT(worst, 1 << 16) << "level " << k;

    // The portable kernels give the same words.
    if (k == L) {
      SimdLevel saved = activeSimdLevel();
      setSimdLevel(SimdLevel::Portable);
      RnsPoly p0(n, k, true), p1(n, k, true);
      ks.apply(c.data(), k, keys.data(), keys.size(), p0.data(), p1.data());
      setSimdLevel(saved);
      EXPECT_TRUE(p0 == r0 && p1 == r1);
    }

    // Accumulating form adds to what the outputs hold.
    RnsPoly a0 = r0, a1 = r1;
    // The final argument asks for accumulation. As a0 and a1 already hold the first result, they
    // must end up at exactly twice that.
    ks.apply(c.data(), k, keys.data(), keys.size(), a0.data(), a1.data(), true);
    // This overwrites r0 with the expected double, so the comparison with the portable kernels has
    // to come earlier.
    polyAdd(level, r0.view(), r0.view(), r0.view());
    polyAdd(level, r1.view(), r1.view(), r1.view());
    EXPECT_TRUE(a0 == r0 && a1 == r1);
  }
  // Level L + 1 would reach into the special primes, and the next call offers no key digits at
  // all. The null pointers show that both are refused before data is touched.
  EXPECT_THROW(ks.apply(nullptr, L + 1, keys.data(), keys.size(), nullptr, nullptr), std::invalid_argument);
  EXPECT_THROW(ks.apply(nullptr, L, keys.data(), 0, nullptr, nullptr), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Configs, HybridKeySwitchTest,
                         ::testing::Values(Config{{50, 40, 40, 40, 40}, {60}, 1}, Config{{50, 40, 40, 40, 40}, {60, 59}, 2},
                                           Config{{45, 30, 30, 30, 30, 30}, {60, 58}, 3},
                                           Config{{50, 40, 40, 40}, {60, 59, 58}, 1},
                                           // More digits than one cache-sized chunk of lifted rows.
                                           Config{{60, 49, 49, 49, 49, 49, 49, 49, 49, 49}, {60}, 1, 16384}),
                         [](const ::testing::TestParamInfo<Config>& info) {
                           // Test names may hold only letters and digits and must be unique; the
                           // first configuration becomes N1024Special1Digit1Data5.
                           return "N" + std::to_string(info.param.n) + "Special" +
                                  std::to_string(info.param.specialBits.size()) + "Digit" +
                                  std::to_string(info.param.digitSize) + "Data" +
                                  std::to_string(info.param.dataBits.size());
                         });

TEST(HybridKeySwitchThreadsTest, SameResultWithSeveralThreadsAndEveryKernel) {
  const size_t n = 2048;
  RnsBasis basis(n, createPrimes(n, {50, 40, 40, 40, 60}));
  // One special prime leaves four data primes, and with one prime per digit that makes four
  // digits, hence the eight polynomials paired up below.
  HybridKeySwitch ks(basis, 1, 1);
  std::mt19937_64 rng(3);
  std::vector<RnsPoly> polys;
  for (int i = 0; i < 8; ++i) polys.push_back(uniformPoly(basis, 5, rng));
  std::vector<HybridKeySwitch::KeyDigit> keys;
  for (int j = 0; j < 4; ++j) keys.push_back({polys[2 * j].data(), polys[2 * j + 1].data()});
  RnsPoly c = uniformPoly(basis, 4, rng);
  RnsPoly a0(n, 4), a1(n, 4), b0(n, 4), b1(n, 4);
  ks.apply(c.data(), 4, keys.data(), 4, a0.data(), a1.data());
  int saved = Parallel::getThreadCount();
  Parallel::setThreadCount(4);
  ks.apply(c.data(), 4, keys.data(), 4, b0.data(), b1.data());
  // The old thread count is restored before the checks, so the portable run below differs from the
  // first one only in its kernels.
  Parallel::setThreadCount(saved);
  EXPECT_TRUE(a0 == b0);
  EXPECT_TRUE(a1 == b1);
  // The portable kernels give the same words.
  SimdLevel saved2 = activeSimdLevel();
  setSimdLevel(SimdLevel::Portable);
  RnsPoly p0(n, 4), p1(n, 4);
  ks.apply(c.data(), 4, keys.data(), 4, p0.data(), p1.data());
  setSimdLevel(saved2);
  EXPECT_TRUE(a0 == p0);
  EXPECT_TRUE(a1 == p1);
  EXPECT_THROW(HybridKeySwitch(basis, 0, 1), std::invalid_argument);
  // A digit of five primes is larger than the four data primes available.
  EXPECT_THROW(HybridKeySwitch(basis, 1, 5), std::invalid_argument);
}

TEST(HybridKeySwitchThreadsTest, HoistedSwitchesGiveTheSameWordsAtAnyThreadCountAndKernel) {
  // Four extended rows: on 3 or 8 threads the hoisted inner products are cut into coefficient slices, and
  // the decomposition into one item per lifted row; the words must not change (and equal the plain
  // switch's), nor with the portable kernels. A wide prime among narrow ones is taken out of order by the
  // loops over rows, also in the divisions by P and the last prime and in a rescale of two polynomials.
  const size_t n = 8192;
  RnsBasis basis(n, createPrimes(n, {40, 60, 40, 60}));
  const size_t k = 3, s = 1;
  HybridKeySwitch ks(basis, s, 1);
  std::mt19937_64 rng(5);
  std::vector<RnsPoly> polys;
  for (int i = 0; i < 6; ++i) polys.push_back(uniformPoly(basis, 4, rng));
  std::vector<HybridKeySwitch::KeyDigit> keys;
  for (int j = 0; j < 3; ++j) keys.push_back({polys[2 * j].data(), polys[2 * j + 1].data()});
  RnsPoly c = uniformPoly(basis, k, rng);
  std::vector<uint32_t> permutation(n);
  for (size_t x = 0; x < n; ++x) permutation[x] = static_cast<uint32_t>(x);
  // Any reordering of the indices 0 to n - 1 will do here; it need not come from a Galois element,
  // because only equality between runs is tested.
  std::shuffle(permutation.begin(), permutation.end(), rng);

  struct Words {
    std::vector<RnsPoly> polys;
    // Compares position by position and takes the length from the left side, which is enough
    // because both sides come from run() and hold equally many polynomials.
    bool operator==(const Words& o) const {
      for (size_t i = 0; i < polys.size(); ++i)
        if (!(polys[i] == o.polys[i])) return false;
      return true;
    }
  };
  // Collects the outputs in a fixed order: two from the plain switch, then eight for each of the
  // two permutation choices, 18 in all. The checks below index into this order, so new outputs
  // belong at the end.
  auto run = [&]() {
    HybridKeySwitch::Decomposed d;
    ks.decompose(c.data(), k, d);
    Words w;
    // The plain switch, whole rows a work item.
    RnsPoly a0(n, k), a1(n, k);
    ks.apply(c.data(), k, keys.data(), keys.size(), a0.data(), a1.data());
    w.polys.push_back(a0);
    w.polys.push_back(a1);
    // The typed null stands for no permutation and lets the braced list have a single element
    // type.
    const uint32_t* none = nullptr;
    for (const uint32_t* perm : {none, static_cast<const uint32_t*>(permutation.data())}) {
      // The extended outputs keep the s special rows, since the division by P has not been done
      // yet; they therefore need k + s rows instead of k.
      RnsPoly o0(n, k), o1(n, k), e0(n, k + s), e1(n, k + s);
      ks.applyDecomposed(d, perm, keys.data(), keys.size(), o0.data(), o1.data());
      ks.applyDecomposedExtended(d, perm, keys.data(), keys.size(), e0.data(), e1.data());
      for (RnsPoly* p : {&o0, &o1, &e0, &e1}) w.polys.push_back(*p);
      RnsPoly d0(n, k - 1), d1(n, k - 1);
      // Removes the special prime and the last data prime in one step, which is why the results
      // have only k - 1 rows.
      ks.divideBySpecialAndLast(k, e0.data(), e1.data(), d0.data(), d1.data());
      RnsPoly r0(n, k - 1), r1(n, k - 1);
      const LastPrimesDivider rescale(basis.prefix(k - 1), basis.select({k - 1}));
      const uint64_t* keepIn[2] = {o0.data(), o1.data()};
      // Rows lie one after another, n words each, so the row of the last prime starts at word (k -
      // 1) * n = 16384.
      const uint64_t* dropIn[2] = {o0.data() + (k - 1) * n, o1.data() + (k - 1) * n};
      uint64_t* out[2] = {r0.data(), r1.data()};
      rescale.divideRound(2, keepIn, dropIn, out);
      for (RnsPoly* p : {&d0, &d1, &r0, &r1}) w.polys.push_back(*p);
    }
    return w;
  };
  const int saved = Parallel::getThreadCount();
  const SimdLevel savedSimd = activeSimdLevel();
  Parallel::setThreadCount(1);
  // Everything below is measured against this run on one thread with the SIMD level that was
  // active on entry.
  const Words reference = run();
  // Without a permutation the hoisted switch is the plain one.
  RnsPoly p0(n, k), p1(n, k);
  ks.apply(c.data(), k, keys.data(), keys.size(), p0.data(), p1.data());
  // Positions 2 and 3 hold the hoisted result without a permutation.
  EXPECT_TRUE(p0 == reference.polys[2] && p1 == reference.polys[3]);
  for (SimdLevel simd : {savedSimd, SimdLevel::Portable}) {
    setSimdLevel(simd);
    // The decomposition is made anew inside every run, so its own split into work items is covered
    // as well as that of the inner products.
    for (int threads : {1, 3, 8}) {
      Parallel::setThreadCount(threads);
      EXPECT_TRUE(run() == reference) << threads << " threads, SIMD level " << static_cast<int>(simd);
    }
  }
  setSimdLevel(savedSimd);
  Parallel::setThreadCount(saved);
}

}  // namespace
}  // namespace ckks
