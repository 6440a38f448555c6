#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ckks/BigIntForTests.h"
#include "ckks/ring/BaseConverter.h"
#include "ckks/ring/NttTables.h"
#include "ckks/ring/RnsPoly.h"
#include "ckks/word/Primes.h"

namespace ckks {
namespace {

using testing::BigUint;

std::vector<uint64_t> values(const RnsBasis& b) {
  std::vector<uint64_t> v;
  for (size_t i = 0; i < b.size(); ++i) v.push_back(b.prime(i).value());
  return v;
}

BigUint product(const std::vector<uint64_t>& v) {
  BigUint r(1);
  for (uint64_t p : v) r = r * BigUint(p);
  return r;
}

TEST(BaseConverterTest, ResultIsValuePlusSmallMultipleOfSourceProduct) {
  const size_t n = 256;
  const SimdLevel saved = activeSimdLevel();
  // Wide primes, and primes narrow enough for the 52-bit kernels.
  for (const std::vector<int>& bits : {std::vector<int>{60, 50, 45, 45, 60, 55, 40}, std::vector<int>{51, 49, 45, 50, 49, 30, 40}})
  for (SimdLevel level : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512, detectedSimdLevel()})
  for (bool centred : {false, true})
  for (size_t fromCount : {1, 2, 3, 4}) {
    auto primes = createPrimes(n, bits);
    RnsBasis all(n, primes);
    setSimdLevel(level);
    std::vector<size_t> fi, ti;
    for (size_t i = 0; i < primes.size(); ++i) (i < fromCount ? fi : ti).push_back(i);
    RnsBasis from = all.select(fi), to = all.select(ti);
    BaseConverter conv(from, to, centred);
    std::mt19937_64 rng(fromCount);
    auto fromPrimes = values(from);
    BigUint b = product(fromPrimes);
    std::vector<BigUint> xs(n);
    RnsPoly in(n, from.size()), out(n, to.size()), one(n, to.size());
    for (size_t c = 0; c < n; ++c) {
      xs[c] = testing::randomBelowProduct(fromPrimes, rng);
      for (size_t i = 0; i < from.size(); ++i) in.data(i)[c] = xs[c].mod(fromPrimes[i]);
    }
    conv.convert(in.data(), out.data());
    // Every target through the single-prime path too: its kernels differ with the target's width.
    for (size_t t = 0; t < to.size(); ++t) conv.convertToOne(in.data(), t, one.data(t));
    // Plain: out = x + u B with u in [0, |B|). Centred: out = x' + u B with x' the centred residue
    // (x or x - B) and |u| <= |B| / 2, u of mean 0.
    const int64_t lo = centred ? -static_cast<int64_t>(from.size() / 2) - 1 : 0;
    const int64_t hi = centred ? static_cast<int64_t>(from.size() / 2) : static_cast<int64_t>(from.size()) - 1;
    int64_t uSum = 0;
    for (size_t c = 0; c < n; ++c) {
      bool found = false;
      const bool upper = centred && xs[c].compare(b.half()) > 0;
      for (int64_t u = lo; u <= hi && !found; ++u) {
        // x + (u - upper) B, kept non-negative by adding |B| B.
        BigUint v = xs[c] + BigUint(static_cast<uint64_t>(u - (upper ? 1 : 0) + static_cast<int64_t>(from.size()))) * b;
        bool all = true;
        for (size_t t = 0; t < to.size(); ++t) {
          BigUint sub = BigUint(from.size()) * b;
          uint64_t q = to.prime(t).value();
          uint64_t expect = (v.mod(q) + q - sub.mod(q)) % q;
          all = all && out.data(t)[c] == expect;
          all = all && one.data(t)[c] == expect;
        }
        found = all;
        if (found) uSum += u;
      }
      ASSERT_TRUE(found) << "coefficient " << c << " from " << fromCount << " centred " << centred;
    }
    if (centred && fromCount > 1) {
      EXPECT_LT(std::abs(static_cast<double>(uSum) / n), 0.15) << fromCount;
    }
  }
  setSimdLevel(saved);
}

// `count` primes that are 1 modulo 2n, above or below `start` (a power of two; up to 61 bits, past
// createPrimes).
std::vector<Modulus> primesFrom(size_t n, uint64_t start, size_t count, bool up) {
  std::vector<Modulus> r;
  for (uint64_t c = up ? start + 1 : start - 2 * n + 1; r.size() < count; up ? c += 2 * n : c -= 2 * n) {
    if (isPrime(c)) r.emplace_back(c);
  }
  return r;
}

uint64_t mulModForTests(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

// The sum on one target against its definition, sum_i y_i (B/b_i) mod t with y_i taken in (-b_i/2, b_i/2]
// when centred: many terms (several groups between reductions), primes just below 2^61, around 2^50 and
// below 2^30, and terms at the edges of their ranges and of the kernels' splits.
TEST(BaseConverterTest, SumOfTermsMatchesItsDefinitionAtTheEdges) {
  struct Case {
    size_t n;
    std::vector<Modulus> from, to;
  };
  std::vector<Case> cases;
  for (size_t n : {4, 32}) {
    const auto top = primesFrom(n, uint64_t(1) << 61, 16, false);
    const auto above50 = primesFrom(n, uint64_t(1) << 50, 4, true);
    const auto below50 = primesFrom(n, uint64_t(1) << 50, 2, false);
    const auto narrow = primesFrom(n, uint64_t(1) << 30, 2, false);
    cases.push_back({n, {top.begin(), top.begin() + 12}, {top[12], above50[0], below50[0], narrow[0]}});
    cases.push_back({n, {top.begin(), top.begin() + 8}, {top[13], above50[1], narrow[1]}});
    cases.push_back({n, {above50[2], above50[3], below50[1], narrow[1]}, {top[14], top[15], above50[0]}});
    cases.push_back({n, {top[15]}, {above50[1], narrow[0]}});
  }
  const SimdLevel saved = activeSimdLevel();
  for (const Case& cs : cases)
  for (SimdLevel level : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512, detectedSimdLevel()})
  for (bool centred : {false, true}) {
    setSimdLevel(level);
    const size_t n = cs.n;
    std::vector<Modulus> all = cs.from;
    all.insert(all.end(), cs.to.begin(), cs.to.end());
    std::vector<size_t> fi, ti;
    for (size_t i = 0; i < all.size(); ++i) (i < cs.from.size() ? fi : ti).push_back(i);
    RnsBasis basis(n, all);
    BaseConverter conv(basis.select(fi), basis.select(ti), centred);
    const size_t k = cs.from.size();
    std::mt19937_64 rng(k + n);
    std::vector<uint64_t> terms(k * n);
    for (size_t i = 0; i < k; ++i) {
      const uint64_t b = cs.from[i].value();
      const uint64_t edges[] = {0, 1, b / 2, b / 2 + 1, b - 1, b - 2, (uint64_t(1) << 30) - 1, uint64_t(1) << 30};
      for (size_t c = 0; c < n; ++c) {
        // Coefficient 0 all at the top, 1 all just above the half, the rest mixed.
        const uint64_t pick = c == 0 ? b - 1 : c == 1 ? b / 2 + 1 : c % 3 == 0 ? rng() % b : edges[rng() % 8];
        terms[i * n + c] = pick % b;
      }
    }
    for (size_t t = 0; t < cs.to.size(); ++t) {
      const uint64_t q = cs.to[t].value();
      std::vector<uint64_t> out(n);
      conv.sumTermsToOne(terms.data(), t, out.data());
      for (size_t c = 0; c < n; ++c) {
        uint64_t expect = 0;
        for (size_t i = 0; i < k; ++i) {
          const uint64_t b = cs.from[i].value();
          uint64_t hat = 1 % q;
          for (size_t j = 0; j < k; ++j) {
            if (j != i) hat = mulModForTests(hat, cs.from[j].value() % q, q);
          }
          const uint64_t y = terms[i * n + c];
          const uint64_t v = centred && y > b / 2 ? (y % q + q - b % q) % q : y % q;
          expect = (expect + mulModForTests(v, hat, q)) % q;
        }
        ASSERT_EQ(out[c], expect) << simdLevelName(level) << " from " << k << " onto " << q << " centred "
                                  << centred << " coefficient " << c;
      }
    }
  }
  setSimdLevel(saved);
}

TEST(BaseConverterTest, DividerRoundsToNearestForOneAndSeveralDroppedPrimes) {
  const size_t n = 256;
  auto primes = createPrimes(n, {50, 45, 45, 60, 59, 58});
  RnsBasis all(n, primes);
  const SimdLevel saved = activeSimdLevel();
  for (SimdLevel level : {SimdLevel::Portable, SimdLevel::Avx2, detectedSimdLevel()})
  for (size_t dropCount : {1, 2, 3}) {
    setSimdLevel(level);
    std::vector<size_t> ki, di;
    for (size_t i = 0; i < primes.size(); ++i) (i < primes.size() - dropCount ? ki : di).push_back(i);
    RnsBasis keep = all.select(ki), drop = all.select(di);
    LastPrimesDivider divider(keep, drop);
    auto kp = values(keep), dp = values(drop);
    BigUint d = product(dp);
    BigUint halfD = d.half();
    std::mt19937_64 rng(dropCount);
    RnsPoly x(n, keep.size()), dx(n, drop.size());
    std::vector<BigUint> ys(n);
    std::vector<bool> roundUp(n);
    for (size_t c = 0; c < n; ++c) {
      // x = y D + r with r near the rounding boundary in some coefficients.
      ys[c] = testing::randomBelowProduct(kp, rng);
      BigUint r = testing::randomBelowProduct(dp, rng);
      if (c % 4 == 0) r = halfD;
      if (c % 4 == 1) r = halfD + BigUint(1);
      roundUp[c] = r.compare(halfD) > 0;
      BigUint xv = ys[c] * d + r;
      for (size_t i = 0; i < keep.size(); ++i) x.data(i)[c] = xv.mod(kp[i]);
      for (size_t j = 0; j < drop.size(); ++j) dx.data(j)[c] = xv.mod(dp[j]);
    }
    keep.forwardNtt(x.data(), keep.size());
    drop.forwardNtt(dx.data(), drop.size());
    RnsPoly out(n, keep.size());
    divider.divideRound(x.data(), dx.data(), out.data());
    keep.inverseNtt(out.data(), keep.size());
    // One dropped prime: exact rounding. Several: the centred conversion may leave round(x/D) - u with
    // |u| <= s / 2 and u of mean 0 (no bias common to all coefficients).
    size_t exact = 0;
    int64_t uSum = 0;
    const int64_t reach = static_cast<int64_t>(dropCount / 2);
    for (size_t c = 0; c < n; ++c) {
      bool found = false;
      for (int64_t u = -reach; u <= reach && !found; ++u) {
        BigUint expect = ys[c] + BigUint(roundUp[c] ? 1 : 0) + BigUint(static_cast<uint64_t>(reach));
        bool all = true;
        for (size_t i = 0; i < keep.size(); ++i) {
          uint64_t back = static_cast<uint64_t>(u + reach) % kp[i];
          uint64_t e = (expect.mod(kp[i]) + kp[i] - back) % kp[i];
          all = all && out.data(i)[c] == e;
        }
        found = all;
        exact += all && u == 0;
        if (all) uSum += u;
      }
      ASSERT_TRUE(found) << c << " drop " << dropCount;
    }
    if (dropCount == 1) {
      EXPECT_EQ(exact, n);
    }
    EXPECT_LT(std::abs(static_cast<double>(uSum) / n), 0.15) << "drop " << dropCount;
    // In place.
    divider.divideRound(x.data(), dx.data(), x.data());
    keep.inverseNtt(x.data(), keep.size());
    EXPECT_EQ(std::vector<uint64_t>(x.data(), x.data() + x.wordCount()),
              std::vector<uint64_t>(out.data(), out.data() + out.wordCount()));
  }
  setSimdLevel(saved);
}

}  // namespace
}  // namespace ckks
