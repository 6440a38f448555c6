#include "ckks/ring/InnerProduct.h"

#include <algorithm>

#include "ckks/ring/NttTables.h"

namespace ckks {

namespace detail {

void innerProductPortable(const uint64_t* const* src, const uint64_t* const* b, size_t terms, size_t n,
                          const Modulus& q, uint64_t* out, bool accumulate) {
  if (terms == 2 && !accumulate) {
    // Two terms (a product of ciphertexts): the sum in registers, one reduction.
    const uint64_t *s0 = src[0], *s1 = src[1], *b0 = b[0], *b1 = b[1];
    for (size_t x = 0; x < n; ++x)
      out[x] = q.reduce128(static_cast<uint128_t>(s0[x]) * b0[x] + static_cast<uint128_t>(s1[x]) * b1[x]);
    return;
  }
  const size_t maxTerms = std::max<uint64_t>(1, (~uint64_t(0) / q.value()) - 1);
  constexpr size_t block = 256;
  uint128_t acc[block];
  for (size_t x0 = 0; x0 < n; x0 += block) {
    const size_t len = std::min(block, n - x0);
    size_t pending = accumulate ? 1 : 0;
    for (size_t x = 0; x < len; ++x) acc[x] = accumulate ? out[x0 + x] : 0;
    for (size_t j = 0; j < terms; ++j) {
      if (pending == maxTerms) {
        for (size_t x = 0; x < len; ++x) acc[x] = q.reduce128(acc[x]);
        pending = 1;
      }
      const uint64_t* s = src[j] + x0;
      const uint64_t* bj = b[j] + x0;
      for (size_t x = 0; x < len; ++x) acc[x] += static_cast<uint128_t>(s[x]) * bj[x];
      ++pending;
    }
    for (size_t x = 0; x < len; ++x) out[x0 + x] = q.reduce128(acc[x]);
  }
}

void innerProduct2Portable(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a,
                           size_t terms, size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1,
                           bool accumulate) {
  // Products stay below q^2: this many of them keep the sum's quotient by q within 64 bits.
  const size_t maxTerms = std::max<uint64_t>(1, (~uint64_t(0) / q.value()) - 1);
  constexpr size_t block = 128;
  uint128_t acc0[block], acc1[block];
  for (size_t x0 = 0; x0 < n; x0 += block) {
    const size_t len = std::min(block, n - x0);
    size_t pending = 0;
    if (accumulate) {
      for (size_t x = 0; x < len; ++x) {
        acc0[x] = out0[x0 + x];
        acc1[x] = out1[x0 + x];
      }
      pending = 1;
    } else {
      for (size_t x = 0; x < len; ++x) acc0[x] = acc1[x] = 0;
    }
    for (size_t j = 0; j < terms; ++j) {
      if (pending == maxTerms) {
        for (size_t x = 0; x < len; ++x) {
          acc0[x] = q.reduce128(acc0[x]);
          acc1[x] = q.reduce128(acc1[x]);
        }
        pending = 1;
      }
      const uint64_t* s = src[j] + x0;
      const uint64_t* bj = b[j] + x0;
      const uint64_t* aj = a[j] + x0;
      // Key rows stream from memory: fetch the next block of this term ahead of the hardware prefetcher.
      for (size_t x = 0; x < len; x += 8) {
        __builtin_prefetch(bj + block + x);
        __builtin_prefetch(aj + block + x);
      }
      for (size_t x = 0; x < len; ++x) {
        acc0[x] += static_cast<uint128_t>(s[x]) * bj[x];
        acc1[x] += static_cast<uint128_t>(s[x]) * aj[x];
      }
      ++pending;
    }
    for (size_t x = 0; x < len; ++x) {
      out0[x0 + x] = q.reduce128(acc0[x]);
      out1[x0 + x] = q.reduce128(acc1[x]);
    }
  }
}

}  // namespace detail

namespace {

bool fitsFma(const Modulus& q, size_t n) {
  return activeSimdLevel() >= SimdLevel::Avx2 && q.value() < (uint64_t(1) << 50) && n % 4 == 0;
}

}  // namespace

void innerProduct2(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a, size_t terms,
                   size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1, bool accumulate) {
  if (activeSimdLevel() == SimdLevel::Avx512Ifma && q.value() < (uint64_t(1) << 50) && n % 8 == 0 &&
      terms < 4096) {
    detail::innerProduct2Ifma(src, b, a, terms, n, q, out0, out1, accumulate);
  } else if (fitsFma(q, n)) {
    detail::innerProduct2Fma(src, b, a, terms, n, q.value(), out0, out1, accumulate);
  } else if (activeSimdLevel() >= SimdLevel::Avx512 && q.value() < (uint64_t(1) << 61) && n % 8 == 0) {
    detail::innerProduct2Avx512(src, b, a, terms, n, q, out0, out1, accumulate);
  } else {
    detail::innerProduct2Portable(src, b, a, terms, n, q, out0, out1, accumulate);
  }
}

void innerProduct(const uint64_t* const* src, const uint64_t* const* b, size_t terms, size_t n, const Modulus& q,
                  uint64_t* out, bool accumulate) {
  if (fitsFma(q, n)) {
    detail::innerProductFma(src, b, terms, n, q.value(), out, accumulate);
  } else if (activeSimdLevel() >= SimdLevel::Avx512 && q.value() < (uint64_t(1) << 61) && n % 8 == 0) {
    detail::innerProductAvx512(src, b, terms, n, q, out, accumulate);
  } else {
    detail::innerProductPortable(src, b, terms, n, q, out, accumulate);
  }
}

}  // namespace ckks
