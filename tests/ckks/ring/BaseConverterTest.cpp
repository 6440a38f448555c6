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
