#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ckks/ring/RnsOps.h"
#include "ckks/word/Primes.h"
#include "ckks/word/SimdLevel.h"

namespace ckks {
namespace {

// The vector word kernels against clear 128-bit arithmetic, on every SIMD level this CPU has: primes of
// several widths up to 2^61 - 1, the extreme words (q - 1, the most negative and positive signed words)
// and lengths that are and are not multiples of the vector width.
TEST(WordKernelsTest, ProductsAndSignedReductionsAreExact) {
  const SimdLevel saved = activeSimdLevel();
  std::mt19937_64 rng(11);
  for (uint64_t qv : {createPrimes(64, {30})[0].value(), createPrimes(64, {60})[0].value(), (uint64_t(1) << 61) - 1})
  for (size_t n : {size_t(16), size_t(21)}) {
    const Modulus q(qv);
    std::vector<uint64_t> a(n), b(n);
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = i < 2 ? qv - 1 : rng() % qv;
      b[i] = i < 3 ? qv - 1 : rng() % qv;
      v[i] = static_cast<int64_t>(rng());
    }
    v[0] = std::numeric_limits<int64_t>::min();
    v[1] = std::numeric_limits<int64_t>::max();
    v[2] = -static_cast<int64_t>(qv);  // a negative multiple of q: 0, not q
    v[3] = -1;
    for (SimdLevel level : {SimdLevel::Portable, SimdLevel::Avx512, detectedSimdLevel()}) {
      setSimdLevel(level);
      std::vector<uint64_t> product(n), reduced(n);
      multiplyWords(a.data(), b.data(), product.data(), n, q);
      reduceSignedWords(v.data(), reduced.data(), n, q);
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << "q " << qv << " n " << n << " word " << i << " level "
                                        << static_cast<int>(activeSimdLevel()));
        EXPECT_EQ(product[i], static_cast<uint64_t>(static_cast<unsigned __int128>(a[i]) * b[i] % qv));
        __int128 r = static_cast<__int128>(v[i]) % static_cast<__int128>(qv);
        if (r < 0) r += qv;
        EXPECT_EQ(reduced[i], static_cast<uint64_t>(r));
      }
    }
  }
  setSimdLevel(saved);
}

}  // namespace
}  // namespace ckks
