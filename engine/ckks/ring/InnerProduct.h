#pragma once

#include <cstddef>
#include <cstdint>

#include "ckks/word/Modulus.h"

namespace ckks {

// Two inner products over the same left operands, word by word modulo q:
//   out0[x] = sum_j src[j][x] * b[j][x],  out1[x] = sum_j src[j][x] * a[j][x].
// Every input word is below q; outputs are reduced. With `accumulate`, the sums are added to what the
// outputs hold (reduced words). The key-switching hot loop: 128-bit sums reduced once per word (in registers,
// or in 64-bit vector lanes on CPUs with AVX-512 for many terms), double-precision multiply-adds on CPUs with
// AVX2 and 52-bit ones on CPUs with AVX-512 IFMA for primes below 2^50.
void innerProduct2(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a, size_t terms,
                   size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1, bool accumulate = false);

// One inner product: out[x] = sum_j src[j][x] * b[j][x] mod q, with the same conventions.
void innerProduct(const uint64_t* const* src, const uint64_t* const* b, size_t terms, size_t n, const Modulus& q,
                  uint64_t* out, bool accumulate = false);

namespace detail {
void innerProductPortable(const uint64_t* const* src, const uint64_t* const* b, size_t terms, size_t n,
                          const Modulus& q, uint64_t* out, bool accumulate);
void innerProduct2Portable(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a,
                           size_t terms, size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1,
                           bool accumulate);
// The scalar kernels compiled for BMI2 (CPUs with AVX2).
void innerProductBmi2(const uint64_t* const* src, const uint64_t* const* b, size_t terms, size_t n,
                      const Modulus& q, uint64_t* out, bool accumulate);
void innerProduct2Bmi2(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a,
                       size_t terms, size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1, bool accumulate);
// q below 2^50, n a multiple of 8.
void innerProduct2Ifma(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a, size_t terms,
                       size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1, bool accumulate);
// Double-precision lanes (AVX2 and FMA): q below 2^50, n a multiple of 4.
void innerProductFma(const uint64_t* const* src, const uint64_t* const* b, size_t terms, size_t n, uint64_t q,
                     uint64_t* out, bool accumulate);
void innerProduct2Fma(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a, size_t terms,
                      size_t n, uint64_t q, uint64_t* out0, uint64_t* out1, bool accumulate);
// Exact 128-bit sums in 64-bit lanes, any prime below 2^61; n a multiple of 8.
void innerProductAvx512(const uint64_t* const* src, const uint64_t* const* b, size_t terms, size_t n,
                        const Modulus& q, uint64_t* out, bool accumulate);
void innerProduct2Avx512(const uint64_t* const* src, const uint64_t* const* b, const uint64_t* const* a,
                         size_t terms, size_t n, const Modulus& q, uint64_t* out0, uint64_t* out1, bool accumulate);
}  // namespace detail

}  // namespace ckks
