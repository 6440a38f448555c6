#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ckks/ring/InnerProduct.h"
#include "ckks/word/Primes.h"
#include "ckks/word/SimdLevel.h"

namespace ckks {
namespace {

// Sum of products modulo q, one exact reduction per product.
uint64_t clearSum(const std::vector<std::vector<uint64_t>>& x, const std::vector<std::vector<uint64_t>>& y, size_t i,
                  uint64_t start, uint64_t q) {
  uint64_t sum = start;
  for (size_t j = 0; j < x.size(); ++j)
    sum = static_cast<uint64_t>((static_cast<uint128_t>(x[j][i]) * y[j][i] + sum) % q);
  return sum;
}

// Every kernel against the clear sums: primes up to 61 bits (the widest ones need an intermediate reduction
// beyond 64 terms), words at q - 1 (largest products), lengths not a multiple of the kernels' blocks, and
// accumulation into earlier sums.
TEST(InnerProductTest, EveryKernelGivesTheExactSums) {
  const SimdLevel saved = activeSimdLevel();
  std::mt19937_64 rng(7);
  for (int bits : {30, 49, 50, 60, 61})
  for (size_t n : {size_t(8), size_t(40), size_t(64)})
  for (size_t terms : {size_t(1), size_t(5), size_t(70)})
  for (bool extreme : {false, true})
  for (bool accumulate : {false, true}) {
    // The kernels take any odd modulus below 2^61: the widest here is 2^61 - 1.
    const Modulus q = bits > 60 ? Modulus((uint64_t(1) << 61) - 1) : createPrimes(64, {bits})[0];
    auto draw = [&] { return extreme ? q.value() - 1 - rng() % 2 : rng() % q.value(); };
    std::vector<std::vector<uint64_t>> src(terms, std::vector<uint64_t>(n)), b = src, a = src;
    for (size_t j = 0; j < terms; ++j)
      for (size_t i = 0; i < n; ++i) {
        src[j][i] = draw();
        b[j][i] = draw();
        a[j][i] = draw();
      }
    std::vector<const uint64_t*> sp, bp, ap;
    for (size_t j = 0; j < terms; ++j) {
      sp.push_back(src[j].data());
      bp.push_back(b[j].data());
      ap.push_back(a[j].data());
    }
    std::vector<uint64_t> start0(n), start1(n);
    for (size_t i = 0; i < n; ++i) {
      start0[i] = accumulate ? draw() : 0;
      start1[i] = accumulate ? draw() : 0;
    }
    for (SimdLevel level : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512, detectedSimdLevel()}) {
      setSimdLevel(level);
      std::vector<uint64_t> one = start0, out0 = start0, out1 = start1;
      innerProduct(sp.data(), bp.data(), terms, n, q, one.data(), accumulate);
      innerProduct2(sp.data(), bp.data(), ap.data(), terms, n, q, out0.data(), out1.data(), accumulate);
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << "bits " << bits << " n " << n << " terms " << terms << " extreme "
                                        << extreme << " accumulate " << accumulate << " level "
                                        << static_cast<int>(activeSimdLevel()) << " word " << i);
        ASSERT_EQ(one[i], clearSum(src, b, i, start0[i], q.value()));
        ASSERT_EQ(out0[i], clearSum(src, b, i, start0[i], q.value()));
        ASSERT_EQ(out1[i], clearSum(src, a, i, start1[i], q.value()));
      }
    }
  }
  setSimdLevel(saved);
}

}  // namespace
}  // namespace ckks
