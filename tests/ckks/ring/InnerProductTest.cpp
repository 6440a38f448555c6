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

// The smallest prime above 2^bits.
uint64_t primeAbove(int bits) {
  uint64_t p = (uint64_t(1) << bits) + 1;
  while (!isPrime(p)) p += 2;
  return p;
}

// Every kernel against the clear sums: moduli on both sides of 2^50 (where the kernels change) and of 2^60, up
// to 2^61 - 1 (the widest need intermediate reductions beyond a few terms), words at q - 1 (largest products),
// every term count of the unrolled kernels and beyond, lengths not a multiple of the kernels' blocks, and
// accumulation into earlier sums.
TEST(InnerProductTest, EveryKernelGivesTheExactSums) {
  const SimdLevel saved = activeSimdLevel();
  std::mt19937_64 rng(7);
  const std::vector<Modulus> moduli = {Modulus(3),                     createPrimes(64, {30})[0],      createPrimes(64, {49})[0],
                                       createPrimes(64, {50})[0],      Modulus(primeAbove(50)),
                                       createPrimes(64, {60})[0],      Modulus(primeAbove(60)),
                                       Modulus((uint64_t(1) << 61) - 1)};
  for (const Modulus& q : moduli)
  for (size_t n : {size_t(8), size_t(13), size_t(40), size_t(64)})
  for (size_t terms : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 70})
  for (bool extreme : {false, true})
  for (bool accumulate : {false, true}) {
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
        SCOPED_TRACE(testing::Message() << "q " << q.value() << " n " << n << " terms " << terms << " extreme "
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
