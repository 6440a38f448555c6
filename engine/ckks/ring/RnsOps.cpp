/*
 * Modular arithmetic on rows of words, and on polynomials stored as one row per prime. Each word
 * function takes a vector kernel when the active SIMD level, the row length and, where it matters,
 * the size of the prime allow it, and otherwise runs a scalar loop. The polynomial functions first
 * check shapes against the basis, then apply a word function to each row in parallel. Row i
 * belongs to prime i of the basis, so operands must list their primes in that order.
 */
#include "ckks/ring/RnsOps.h"

#include <cmath>
#include <stdexcept>

#include "ckks/ring/NttKernels.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Parallel.h"

namespace ckks {

namespace {

// The polynomial may have fewer primes than the basis, in which case it uses the first k of them.
void checkShapes(const RnsBasis& basis, size_t n, size_t k, ConstPolyView v) {
  if (v.n != n || v.primeCount != k) throw std::invalid_argument("polynomial shapes differ");
  if (n != basis.n() || k > basis.size()) throw std::invalid_argument("polynomial does not fit the basis");
}

}  // namespace

namespace {

// 64-bit AVX2 lanes: every vector level has them, and no wider kernel exists for these loops.
bool avx2Words(size_t n) { return activeSimdLevel() >= SimdLevel::Avx2 && n % 4 == 0; }

// The kernels behind this test take eight words at a time and have no tail loop to rely on, so
// other lengths go elsewhere.
bool vectorWords(size_t n) { return activeSimdLevel() >= SimdLevel::Avx512 && n % 8 == 0; }

// Below 2^50 is a precondition of the double-precision kernels, not only a matter of speed.
bool fmaWords(size_t n, const Modulus& q) {
  return activeSimdLevel() >= SimdLevel::Avx2 && q.value() < (uint64_t(1) << 50) && n % 4 == 0;
}

}  // namespace

void addWords(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, uint64_t q) {
  if (avx2Words(n) && q < (uint64_t(1) << 62)) {
    detail::addWordsAvx2(a, b, out, n, q);
    return;
  }
  for (size_t j = 0; j < n; ++j) {
    uint64_t s = a[j] + b[j];
    // With both inputs below q the sum is below 2q, so one subtraction is enough.
    out[j] = s >= q ? s - q : s;
  }
}

void subWords(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, uint64_t q) {
  if (avx2Words(n) && q < (uint64_t(1) << 62)) {
    detail::subWordsAvx2(a, b, out, n, q);
    return;
  }
  for (size_t j = 0; j < n; ++j) {
    // The difference may wrap below zero, and adding q wraps it back. With q = 17, 3 - 5 gives 15
    // directly, while 5 - 3 gives 19 and then 2.
    uint64_t s = a[j] - b[j] + q;
    out[j] = s >= q ? s - q : s;
  }
}

void negateWords(const uint64_t* a, uint64_t* out, size_t n, uint64_t q) {
  // Zero is kept apart because q - 0 would be q, which is not a reduced value.
  for (size_t j = 0; j < n; ++j) out[j] = a[j] == 0 ? 0 : q - a[j];
}

void multiplyWords(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, const Modulus& q) {
  // Tested before AVX-512, so small primes use double precision even where wider lanes exist, as
  // in the choice of transform kernel.
  if (fmaWords(n, q)) {
    detail::multiplyAddWordsFma(a, b, nullptr, out, n, q.value());
    return;
  }
  if (vectorWords(n)) {
    detail::multiplyWordsAvx512(a, b, out, n, q);
    return;
  }
  for (size_t j = 0; j < n; ++j) out[j] = q.reduceProduct(static_cast<uint128_t>(a[j]) * b[j]);
}

void reduceSignedWords(const int64_t* v, uint64_t* out, size_t n, const Modulus& q) {
  if (vectorWords(n)) {
    detail::reduceSignedWordsAvx512(v, out, n, q);
    return;
  }
  if (avx2Words(n)) {
    detail::reduceSignedWordsAvx2(v, out, n, q.value());
    return;
  }
  for (size_t j = 0; j < n; ++j) {
    // The magnitude as an unsigned word: 2^63 for the most negative value.
    const uint64_t magnitude = v[j] < 0 ? uint64_t(0) - static_cast<uint64_t>(v[j]) : static_cast<uint64_t>(v[j]);
    const uint64_t r = q.reduce(magnitude);
    // A zero remainder must stay zero instead of becoming q. With q = 17, v = -20 has magnitude 20
    // and r = 3, which gives 14.
    out[j] = v[j] < 0 && r != 0 ? q.value() - r : r;
  }
}

void multiplyAddWords(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, const Modulus& q) {
  // `out` serves as both addend and destination, so it must hold reduced words on entry.
  multiplyAddWords(a, b, out, out, n, q);
}

void reduceIntegralDoubles(const double* v, uint64_t* out, size_t n, const Modulus& q) {
  // When the kernel gives up it may have written part of `out`, so the loop below starts again
  // from the first word.
  if (fmaWords(n, q) && detail::reduceIntegralDoublesFma(v, out, n, q.value())) return;
  for (size_t i = 0; i < n; ++i) {
    // The magnitude has to be below 2^64 for this conversion to be defined. The sign is applied
    // after the reduction.
    const uint64_t r = q.reduce(static_cast<uint64_t>(std::fabs(v[i])));
    out[i] = v[i] < 0 ? negMod(r, q.value()) : r;
  }
}

void liftCentredWords(const uint64_t* c, uint64_t* out, size_t n, uint64_t p, const Modulus& t) {
  const uint64_t tv = t.value();
  // The kernel handles p above 4t only for t below 2^50; larger primes in that case go to the
  // reducing loop at the end.
  if (activeSimdLevel() >= SimdLevel::Avx2 && n % 4 == 0 && (p <= 4 * tv || tv < (uint64_t(1) << 50))) {
    detail::liftCentredAvx2(c, out, n, p, tv);
    return;
  }
  const uint64_t half = p >> 1;
  if (p <= 4 * tv) {
    // c - p + 2t: in [0, 4t) and congruent to c - p.
    const uint64_t shift = 2 * tv - p;
    // The shift may wrap when p exceeds 2t, but the sum wraps back, since c above p / 2 makes c -
    // p + 2t non-negative. With t = 5, p = 19 and c = 12, the shift is -9 as a wrapped word and
    // the result is 3, congruent to -7.
    for (size_t x = 0; x < n; ++x) out[x] = c[x] + (c[x] > half ? shift : 0);
    return;
  }
  // Reduced once for the whole row. With t = 5, p = 23 and c = 20, r is 0 and pMod is 3, which
  // gives 2, congruent to -3.
  const uint64_t pMod = t.reduce(p);
  for (size_t x = 0; x < n; ++x) {
    const uint64_t r = t.reduce(c[x]);
    out[x] = c[x] > half ? subMod(r, pMod, tv) : r;
  }
}

void multiplyAddWords(const uint64_t* a, const uint64_t* b, const uint64_t* c, uint64_t* out, size_t n,
                      const Modulus& q) {
  if (fmaWords(n, q)) {
    detail::multiplyAddWordsFma(a, b, c, out, n, q.value());
    return;
  }
  // The addend joins the 128-bit product before the single reduction. For reduced inputs the total
  // stays below q squared, so it cannot overflow.
  for (size_t j = 0; j < n; ++j) out[j] = q.reduceProduct(static_cast<uint128_t>(a[j]) * b[j] + c[j]);
}

void multiplyScalarWords(const uint64_t* a, uint64_t scalar, uint64_t* out, size_t n, uint64_t q) {
  // One quotient serves the whole row, replacing a division per word. The scalar must be below q,
  // or the quotient would not fit in 64 bits.
  const uint64_t s = shoupPrecompute(scalar, q);
  if (avx2Words(n)) {
    detail::multiplyScalarAddAvx2(a, scalar, s, nullptr, out, n, q);
    return;
  }
  for (size_t j = 0; j < n; ++j) out[j] = mulModShoup(a[j], scalar, s, q);
}

void multiplyScalarAddWords(const uint64_t* a, uint64_t scalar, const uint64_t* c, uint64_t* out, size_t n,
                            uint64_t q) {
  const uint64_t s = shoupPrecompute(scalar, q);
  if (avx2Words(n)) {
    detail::multiplyScalarAddAvx2(a, scalar, s, c, out, n, q);
    return;
  }
  // The product is fully reduced first, so with c below q a single modular addition finishes the
  // word.
  for (size_t j = 0; j < n; ++j) out[j] = addMod(c[j], mulModShoup(a[j], scalar, s, q), q);
}

void polyAdd(const RnsBasis& basis, ConstPolyView a, ConstPolyView b, PolyView out) {
  // The shape of `a` is the reference: comparing the others with it, and it with the basis, covers
  // all three operands.
  checkShapes(basis, a.n, a.primeCount, b);
  checkShapes(basis, a.n, a.primeCount, out);
  Parallel::parallelFor(0, a.primeCount, [&](size_t i) {
    addWords(a.prime(i), b.prime(i), out.prime(i), a.n, basis.prime(i).value());
  });
}

void polySub(const RnsBasis& basis, ConstPolyView a, ConstPolyView b, PolyView out) {
  checkShapes(basis, a.n, a.primeCount, b);
  checkShapes(basis, a.n, a.primeCount, out);
  Parallel::parallelFor(0, a.primeCount, [&](size_t i) {
    subWords(a.prime(i), b.prime(i), out.prime(i), a.n, basis.prime(i).value());
  });
}

void polyNegate(const RnsBasis& basis, ConstPolyView a, PolyView out) {
  checkShapes(basis, a.n, a.primeCount, out);
  Parallel::parallelFor(0, a.primeCount, [&](size_t i) {
    negateWords(a.prime(i), out.prime(i), a.n, basis.prime(i).value());
  });
}

void polyMultiply(const RnsBasis& basis, ConstPolyView a, ConstPolyView b, PolyView out) {
  checkShapes(basis, a.n, a.primeCount, b);
  checkShapes(basis, a.n, a.primeCount, out);
  Parallel::parallelFor(0, a.primeCount, [&](size_t i) {
    multiplyWords(a.prime(i), b.prime(i), out.prime(i), a.n, basis.prime(i));
  });
}

void polyMultiplyAdd(const RnsBasis& basis, ConstPolyView a, ConstPolyView b, PolyView out) {
  checkShapes(basis, a.n, a.primeCount, b);
  checkShapes(basis, a.n, a.primeCount, out);
  Parallel::parallelFor(0, a.primeCount, [&](size_t i) {
    // Accumulates into `out`, which is read as well as written and so must be initialised by the
    // caller.
    multiplyAddWords(a.prime(i), b.prime(i), out.prime(i), a.n, basis.prime(i));
  });
}

void polyMultiplyScalar(const RnsBasis& basis, ConstPolyView a, const uint64_t* scalars, PolyView out) {
  checkShapes(basis, a.n, a.primeCount, out);
  Parallel::parallelFor(0, a.primeCount, [&](size_t i) {
    // `scalars` needs one entry per prime of `a`, each already reduced modulo that prime; its
    // length is not checked here.
    multiplyScalarWords(a.prime(i), scalars[i], out.prime(i), a.n, basis.prime(i).value());
  });
}

void polyForwardNtt(const RnsBasis& basis, PolyView a) {
  // Comparing `a` with its own shape is trivially true; the useful part is the check against the
  // basis.
  checkShapes(basis, a.n, a.primeCount, a);
  basis.forwardNtt(a.data, a.primeCount);
}

void polyInverseNtt(const RnsBasis& basis, PolyView a) {
  checkShapes(basis, a.n, a.primeCount, a);
  // The basis steps through the data by n words per prime, so the rows must lie one after another
  // from a.data.
  basis.inverseNtt(a.data, a.primeCount);
}

}  // namespace ckks
