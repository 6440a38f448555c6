/*
 * Builds the root tables for one prime and degree, and runs each transform on the kernel that
 * suits them. The choice is made again on each call from the active SIMD level, the prime's size
 * and the degree, so the same tables serve any level. Callers pass through small dispatchers that
 * hand the lazy flag to the kernels that take one. The copying, centred and strided transforms add
 * their own preparation, then reuse the same kernels or the portable stages.
 */
#include "ckks/ring/NttTables.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "ckks/ring/NttKernels.h"
#include "ckks/ring/RnsOps.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Primes.h"

namespace ckks {

namespace {

// Moves the lowest bit of x to the top of a field of `bits` bits, one bit a turn: x = 3 with bits
// = 4 makes r go 1, 3, 6, 12, so 0011 becomes 1100.
size_t bitReverse(size_t x, int bits) {
  size_t r = 0;
  for (int i = 0; i < bits; ++i) {
    r = (r << 1) | (x & 1);
    x >>= 1;
  }
  return r;
}

// Needs 128 bits for the shifted w. With w below q the quotient stays below 2^52, the width the
// 52-bit products work on.
uint64_t shoup52(uint64_t w, uint64_t q) { return static_cast<uint64_t>((static_cast<uint128_t>(w) << 52) / q); }

}  // namespace

NttTables::NttTables(size_t n, const Modulus& q) : n_(n), q_(q) {
  // Checked first because the count of trailing zeros below equals log2(n) only for a power of
  // two.
  if (n < 2 || (n & (n - 1)) != 0) throw std::invalid_argument("NTT degree must be a power of two");
  logN_ = __builtin_ctzll(n);
  const uint64_t p = q.value();
  // A root of order 2n exists modulo p only when 2n divides p - 1.
  psi_ = minimalPrimitiveRoot(2 * n, q);
  const uint64_t psiInv = invMod(psi_, p);
  roots_.resize(n);
  rootsShoup_.resize(n);
  invRoots_.resize(n);
  invRootsShoup_.resize(n);
  uint64_t pw = 1, ipw = 1;
  // Powers are produced in natural order and scattered to bit-reversed places, which costs one
  // product per entry. For n = 8, i = 1 goes to index 4 and i = 4 to index 1, so roots_[1] holds
  // psi^4. The butterflies can then read the roots of each stage consecutively from index m.
  for (size_t i = 0; i < n; ++i) {
    size_t r = bitReverse(i, logN_);
    roots_[r] = pw;
    invRoots_[r] = ipw;
    pw = mulMod(pw, psi_, q);
    ipw = mulMod(ipw, psiInv, q);
  }
  for (size_t i = 0; i < n; ++i) {
    rootsShoup_[i] = shoupPrecompute(roots_[i], p);
    invRootsShoup_[i] = shoupPrecompute(invRoots_[i], p);
  }
  nInv_ = invMod(n % p, p);
  nInvShoup_ = shoupPrecompute(nInv_, p);
  // Index 1 is the only root of the inverse stage with m = 1. Multiplying it by 1/n beforehand
  // spares a separate scaling pass over the data.
  lastRootNInv_ = mulMod(invRoots_[1], nInv_, q);
  lastRootNInvShoup_ = shoupPrecompute(lastRootNInv_, p);
  // For larger primes the 52-bit tables are never filled, so fitsIfma() has to be checked before
  // they are read.
  fitsIfma_ = p < (uint64_t(1) << 50);
  if (fitsIfma_) {
    rootsShoup52_.resize(n);
    invRootsShoup52_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      rootsShoup52_[i] = shoup52(roots_[i], p);
      invRootsShoup52_[i] = shoup52(invRoots_[i], p);
    }
    nInvShoup52_ = shoup52(nInv_, p);
    lastRootNInvShoup52_ = shoup52(lastRootNInv_, p);
  }
}

namespace {

// Whether the AVX2 kernel for primes up to 2^61 (64-bit products built from 32-bit ones) beats the scalar
// one on this CPU: it does on some, not on others. Settled once by timing both on a small transform.
bool avx2WordNttIsFaster() {
  // The kernels are called directly: forwardNtt could come back through nttKernel to this function
  // while its static is still being initialised. Threads that arrive during the first call wait
  // for the result.
  static const bool faster = [] {
    const size_t n = 4096;
    const NttTables t(n, createPrimes(n, {60})[0]);
    AlignedBuffer<uint64_t> a(n);
    for (size_t i = 0; i < n; ++i) a[i] = i;
    double best[2] = {1e300, 1e300};
    // The kernels take turns and each keeps its best time, so one interrupted round does not
    // decide the outcome. The inverse returns reduced values, which are valid input for the next
    // forward transform.
    for (int round = 0; round < 6; ++round) {
      for (int kernel = 0; kernel < 2; ++kernel) {
        const auto start = std::chrono::steady_clock::now();
        for (int rep = 0; rep < 2; ++rep) {
          if (kernel) {
            detail::forwardNttAvx2(a.data(), t, true);
            detail::inverseNttAvx2(a.data(), t, false);
          } else {
            detail::forwardNttPortable(a.data(), t, true);
            detail::inverseNttPortable(a.data(), t, false);
          }
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best[kernel] = std::min(best[kernel], took.count());
      }
    }
    return best[1] < best[0];
  }();
  return faster;
}

enum class NttKernel { Portable, Avx2, Fma, Avx512, Ifma };

// The fastest kernel the active level allows for this table: on primes below 2^50, the 52-bit integer
// kernel where the CPU has IFMA, else the double-precision one (ahead of 64-bit AVX-512 products too).
NttKernel nttKernel(const NttTables& t) {
  const SimdLevel level = activeSimdLevel();
  // The order of the tests matters, since a higher level also satisfies the later ones. At the
  // IFMA level with a prime below 2^50, n = 16 takes the IFMA kernel, n = 8 falls to the
  // double-precision one and n = 4 to the portable one.
  if (level == SimdLevel::Avx512Ifma && t.fitsIfma() && t.n() >= 16) return NttKernel::Ifma;
  if (level >= SimdLevel::Avx2 && t.fitsIfma() && t.n() >= 8) return NttKernel::Fma;
  if (level >= SimdLevel::Avx512 && t.n() >= 16) return NttKernel::Avx512;
  // The timing test stands last in the condition, so it runs only when its answer is needed.
  if (level >= SimdLevel::Avx2 && t.n() >= 8 && avx2WordNttIsFaster()) return NttKernel::Avx2;
  return NttKernel::Portable;
}

const char* kernelName(NttKernel kernel) {
  switch (kernel) {
  case NttKernel::Ifma: return "avx512ifma";
  case NttKernel::Fma: return "fma";
  case NttKernel::Avx512: return "avx512";
  case NttKernel::Avx2: return "avx2";
  case NttKernel::Portable: return "portable";
  }
  return "portable";
}

inline void forwardDispatch(uint64_t* a, const NttTables& t, bool lazy) {
  switch (nttKernel(t)) {
  case NttKernel::Ifma: detail::forwardNttIfma(a, t, lazy); return;
  // This kernel has no lazy form. Its reduced outputs also lie within the lazy range, so the flag
  // can be dropped.
  case NttKernel::Fma: detail::forwardNttFma(a, a, t); return;
  case NttKernel::Avx512: detail::forwardNttAvx512(a, t, lazy); return;
  case NttKernel::Avx2: detail::forwardNttAvx2(a, t, lazy); return;
  case NttKernel::Portable: detail::forwardNttPortable(a, t, lazy); return;
  }
}

inline void inverseDispatch(uint64_t* a, const NttTables& t, bool lazy) {
  switch (nttKernel(t)) {
  case NttKernel::Ifma: detail::inverseNttIfma(a, t, lazy); return;
  case NttKernel::Fma: detail::inverseNttFma(a, t); return;
  case NttKernel::Avx512: detail::inverseNttAvx512(a, t, lazy); return;
  case NttKernel::Avx2: detail::inverseNttAvx2(a, t, lazy); return;
  case NttKernel::Portable: detail::inverseNttPortable(a, t, lazy); return;
  }
}

}  // namespace

void forwardNtt(uint64_t* a, const NttTables& t) { forwardDispatch(a, t, false); }
void forwardNttLazy(uint64_t* a, const NttTables& t) { forwardDispatch(a, t, true); }

void forwardNttCopy(const uint64_t* in, uint64_t* out, const NttTables& t) {
  switch (nttKernel(t)) {
  case NttKernel::Ifma: detail::forwardNttCopyIfma(in, out, t); return;
  case NttKernel::Fma: detail::forwardNttFma(in, out, t); return;
  case NttKernel::Avx512: detail::forwardNttCopyAvx512(in, out, t); return;
  // The AVX2 and portable kernels work only in place, so the input is copied first; memcpy is why
  // the two buffers must not overlap.
  default:
    std::memcpy(out, in, t.n() * sizeof(uint64_t));
    forwardDispatch(out, t, false);
  }
}

void forwardNttCentred(const uint64_t* in, uint64_t p, uint64_t* out, const NttTables& t) {
  if (nttKernel(t) == NttKernel::Fma && p < (uint64_t(1) << 52)) {
    detail::forwardNttFma(in, out, t, p);
    return;
  }
  // The lift leaves words below 4q in `out`, which is the range the forward transform accepts, so
  // no reduction is needed in between.
  liftCentredWords(in, out, t.n(), p, t.modulus());
  forwardDispatch(out, t, false);
}

void forwardNttStrided(uint64_t* compact, size_t stride, uint64_t* out, const NttTables& tb) {
  const size_t n = tb.n();
  // Zero needs its own test because 0 & (0 - 1) is 0 and would pass as a power of two.
  if (stride == 0 || (stride & (stride - 1)) != 0 || stride > n)
    throw std::invalid_argument("NTT stride must be a power of two dividing the degree");
  // With no zeros to skip, the full dispatch gives a vector kernel where there is one.
  if (stride == 1) {
    forwardNttCopy(compact, out, tb);
    return;
  }
  const size_t m = n / stride;
  const uint64_t q = tb.modulus().value();
  const uint64_t twoQ = 2 * q;
  // For n = 8 and stride = 2, m is 4: two stages run on four words, and each result then fills two
  // neighbouring outputs.
  detail::forwardNttStages(compact, m, tb);
  for (size_t i = 0; i < m; ++i) {
    uint64_t u = compact[i];
    // The stages leave values below 4q, so two conditional subtractions reduce them. With q = 17,
    // u = 60 becomes 26, then 9.
    u -= (u >= twoQ) ? twoQ : 0;
    u -= (u >= q) ? q : 0;
    std::fill(out + i * stride, out + (i + 1) * stride, u);
  }
}

void inverseNtt(uint64_t* a, const NttTables& t) { inverseDispatch(a, t, false); }
const char* nttKernelName(const NttTables& t) { return kernelName(nttKernel(t)); }
void inverseNttLazy(uint64_t* a, const NttTables& t) { inverseDispatch(a, t, true); }

}  // namespace ckks
