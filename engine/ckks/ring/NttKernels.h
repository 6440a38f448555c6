#pragma once

// Kernels behind forwardNtt / inverseNtt; callers use NttTables.h.

#include <cstdint>

#include "ckks/ring/NttTables.h"

namespace ckks {
namespace detail {

void forwardNttPortable(uint64_t* a, const NttTables& t, bool lazy);
// The first log2(len) stages of the forward transform, with its roots, on a[0, len) (lazy, in [0, 4q)):
// the whole transform when len = n, and that of the nonzero coefficients of a polynomial whose
// coefficients are nonzero only every n / len positions, gathered into a.
void forwardNttStages(uint64_t* a, size_t len, const NttTables& t);
void inverseNttPortable(uint64_t* a, const NttTables& t, bool lazy);

// Any prime below 2^61, n >= 16.
void forwardNttAvx512(uint64_t* a, const NttTables& t, bool lazy);
void inverseNttAvx512(uint64_t* a, const NttTables& t, bool lazy);
void forwardNttCopyAvx512(const uint64_t* in, uint64_t* out, const NttTables& t);

// Rows of the rounding division (LastPrimesDivider), n a multiple of 8:
// y = ([src]_q - h) mod q, src reduced first when `reduce` (else src < q); out (+)= (x + q - y) * d mod q.
void divisionPrepareRowAvx512(const uint64_t* src, uint64_t* y, size_t n, const Modulus& q, uint64_t h, bool reduce);
void divisionFinishRowAvx512(const uint64_t* x, const uint64_t* y, uint64_t* out, size_t n, uint64_t q, uint64_t d,
                             uint64_t dShoup, bool accumulate);

// Sum of the terms of a base conversion on one target prime t < 2^61, n a multiple of 8: out = sum over
// the count rows i of terms (each below its prime) of [terms_i * hat[i]]_t, plus negB for each term above
// halves[i] when halves is not null (a centred conversion). The constants come split at bit 30:
// split[4i .. 4i + 3] = h mod 2^30, h >> 30, g mod 2^30, g >> 30 for h = hat[i] and g = 2^30 h mod t.
// y h = y0 h + y1 g mod t with y = y0 + 2^30 y1: the 32-bit products are summed in two 64-bit columns,
// reduced every `group` terms (few enough that the columns, a partial sum below 2^61 and the centred
// correction cannot overflow) and at the end.
void sumTermsAvx512(const uint64_t* terms, size_t count, size_t n, const uint64_t* split, size_t group,
                    const uint64_t* halves, uint64_t negB, uint64_t t, uint64_t* out);

// Word kernels on one modulus q < 2^61, n a multiple of 8, results reduced: out = a * b mod q (a, b any
// words whose product has a 64-bit quotient by q); out = v mod q for signed words v.
void multiplyWordsAvx512(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, const Modulus& q);
void reduceSignedWordsAvx512(const int64_t* v, uint64_t* out, size_t n, const Modulus& q);

// The same with 52-bit multiplications and the constants whole: t below 2^50, every term below 2^52,
// hatShoup52 the quotients floor(hat * 2^52 / t).
void sumTermsIfma(const uint64_t* terms, size_t count, size_t n, const uint64_t* hat, const uint64_t* hatShoup52,
                  const uint64_t* halves, uint64_t negB, uint64_t t, uint64_t* out);

// out[i] = in[perm[i]], n a multiple of 8.
void permuteAvx512(const uint64_t* in, const uint32_t* perm, uint64_t* out, size_t n);

// Require t.fitsIfma() and n >= 16.
void forwardNttIfma(uint64_t* a, const NttTables& t, bool lazy);
void inverseNttIfma(uint64_t* a, const NttTables& t, bool lazy);
void forwardNttCopyIfma(const uint64_t* in, uint64_t* out, const NttTables& t);

// Double-precision kernels (AVX2 and FMA): t.fitsIfma() (a prime below 2^50) and n >= 8. Outputs are
// reduced, lazy or not; in and out of the forward one may be the same. With a centredModulus p (odd,
// below 2^52), the forward one transforms the centred lift of residues modulo p (forwardNttCentred).
void forwardNttFma(const uint64_t* in, uint64_t* out, const NttTables& t, uint64_t centredModulus = 0);
void inverseNttFma(uint64_t* a, const NttTables& t);

// Word kernels in double-precision lanes (AVX2 and FMA): the prime (q, t) below 2^50, every input word
// reduced unless said, n a multiple of 4, outputs reduced.
// out = a * b + c (c may be null: out = a * b); out may alias any input.
void multiplyAddWordsFma(const uint64_t* a, const uint64_t* b, const uint64_t* c, uint64_t* out, size_t n, uint64_t q);
// As sumTermsIfma in double-precision lanes, with every source prime below 2^51 (the terms below it need
// not be below t).
void sumTermsFma(const uint64_t* terms, size_t count, size_t n, const uint64_t* hat, const uint64_t* hatShoup52,
                 const uint64_t* halves, uint64_t negB, uint64_t t, uint64_t* out);
// As divisionPrepareRowAvx512 (src below 2^61).
void divisionPrepareRowFma(const uint64_t* src, uint64_t* y, size_t n, uint64_t q, uint64_t h, bool reduce);
// As divisionFinishRowAvx512, with dShoup52 = floor(d * 2^52 / q).
void divisionFinishRowFma(const uint64_t* x, const uint64_t* y, uint64_t* out, size_t n, uint64_t q, uint64_t d,
                          uint64_t dShoup52, bool accumulate);

// out = v mod q for integral doubles v below 2^52 in magnitude; false (out partly written) where one is not.
bool reduceIntegralDoublesFma(const double* v, uint64_t* out, size_t n, uint64_t q);

// out = c - p where c > p / 2, else c, modulo t, for words c below p < 2^61: in [0, 4t) where p <= 4t,
// else reduced (which needs t below 2^50). AVX2 (and FMA), n a multiple of 4.
void liftCentredAvx2(const uint64_t* c, uint64_t* out, size_t n, uint64_t p, uint64_t t);

// Any prime below 2^61, n >= 8.
void forwardNttAvx2(uint64_t* a, const NttTables& t, bool lazy);
void inverseNttAvx2(uint64_t* a, const NttTables& t, bool lazy);
// As sumTermsAvx512 in AVX2 lanes, n a multiple of 4.
void sumTermsAvx2(const uint64_t* terms, size_t count, size_t n, const uint64_t* split, size_t group,
                  const uint64_t* halves, uint64_t negB, uint64_t t, uint64_t* out);
// out = in * w mod q for words in below 2^63 and wShoup = floor(w * 2^64 / q), q below 2^61; out may be in.
// AVX2, n a multiple of 4.
void multiplyScalarAvx2(const uint64_t* in, uint64_t w, uint64_t wShoup, uint64_t* out, size_t n, uint64_t q);

// Word kernels in 64-bit AVX2 lanes, any prime q below 2^61 (addWordsAvx2 and subWordsAvx2: below 2^62), n a
// multiple of 4, inputs and outputs reduced unless said; outputs may alias inputs.
void addWordsAvx2(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, uint64_t q);
void subWordsAvx2(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, uint64_t q);
// out = in * w + add mod q (add may be null), for words in below 2^63 and wShoup = floor(w * 2^64 / q).
void multiplyScalarAddAvx2(const uint64_t* in, uint64_t w, uint64_t wShoup, const uint64_t* add, uint64_t* out,
                           size_t n, uint64_t q);
// As divisionPrepareRowAvx512 (src below 2^63 where reduced) and divisionFinishRowAvx512.
void divisionPrepareRowAvx2(const uint64_t* src, uint64_t* y, size_t n, uint64_t q, uint64_t h, bool reduce);
void divisionFinishRowAvx2(const uint64_t* x, const uint64_t* y, uint64_t* out, size_t n, uint64_t q, uint64_t d,
                           uint64_t dShoup, bool accumulate);
// out = v mod q for signed words.
void reduceSignedWordsAvx2(const int64_t* v, uint64_t* out, size_t n, uint64_t q);

}  // namespace detail
}  // namespace ckks
