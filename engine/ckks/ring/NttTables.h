#pragma once

#include <cstddef>
#include <cstdint>

#include "ckks/word/AlignedBuffer.h"
#include "ckks/word/Modulus.h"
#include "ckks/word/SimdLevel.h"

namespace ckks {

// Precomputed powers of a primitive 2n-th root psi modulo one prime, for the negacyclic NTT of degree n.
// Index k of the root tables holds psi^bitrev(k) (and its inverse), with Shoup quotients for 64-bit words
// and, for primes below 2^50, 52-bit quotients for the IFMA kernels.
class NttTables {
 public:
  NttTables(size_t n, const Modulus& q);

  size_t n() const { return n_; }
  int logN() const { return logN_; }
  const Modulus& modulus() const { return q_; }
  uint64_t psi() const { return psi_; }

  const uint64_t* roots() const { return roots_.data(); }
  const uint64_t* rootsShoup() const { return rootsShoup_.data(); }
  const uint64_t* invRoots() const { return invRoots_.data(); }
  const uint64_t* invRootsShoup() const { return invRootsShoup_.data(); }
  uint64_t nInv() const { return nInv_; }
  uint64_t nInvShoup() const { return nInvShoup_; }
  // invRoots()[1] * nInv(), merged into the last inverse stage.
  uint64_t lastInvRootTimesNInv() const { return lastRootNInv_; }
  uint64_t lastInvRootTimesNInvShoup() const { return lastRootNInvShoup_; }

  // 52-bit variants, present when fitsIfma().
  bool fitsIfma() const { return fitsIfma_; }
  const uint64_t* rootsShoup52() const { return rootsShoup52_.data(); }
  const uint64_t* invRootsShoup52() const { return invRootsShoup52_.data(); }
  uint64_t nInvShoup52() const { return nInvShoup52_; }
  uint64_t lastInvRootTimesNInvShoup52() const { return lastRootNInvShoup52_; }

 private:
  size_t n_;
  int logN_;
  Modulus q_;
  uint64_t psi_;
  AlignedBuffer<uint64_t> roots_, rootsShoup_, invRoots_, invRootsShoup_;
  uint64_t nInv_, nInvShoup_, lastRootNInv_, lastRootNInvShoup_;
  bool fitsIfma_;
  AlignedBuffer<uint64_t> rootsShoup52_, invRootsShoup52_;
  uint64_t nInvShoup52_ = 0, lastRootNInvShoup52_ = 0;
};

// Forward negacyclic NTT in place, natural-order coefficients to bit-reversed evaluations at odd powers
// of psi. Input in [0, 4q). Output in [0, q), or [0, 4q) for the lazy form.
void forwardNtt(uint64_t* a, const NttTables& tables);
void forwardNttLazy(uint64_t* a, const NttTables& tables);
// forwardNtt of `in` written to `out` (no overlap), saving a copy. Input in [0, 4q), output in [0, q).
void forwardNttCopy(const uint64_t* in, uint64_t* out, const NttTables& tables);

// forwardNtt of a polynomial whose coefficients vanish off the multiples of `stride`, a power of two
// dividing n: `compact` holds the n / stride coefficients at those multiples (in [0, 4q)) and is
// overwritten; `out` receives the n evaluations in [0, q), exactly those of forwardNtt. The stages that
// pair coefficients at least `stride` apart run on the compact ones alone; every later stage pairs a value
// with a zero and leaves both equal, so each result fills its block of `stride` evaluations.
void forwardNttStrided(uint64_t* compact, size_t stride, uint64_t* out, const NttTables& tables);

// forwardNtt of the centred lift of residues modulo another prime p (odd, below 2^61): `in` holds words
// below p, those above p / 2 standing for themselves minus p; `out` (no overlap) receives the evaluations
// of that polynomial modulo the table's prime, reduced. Some kernels lift as they load.
void forwardNttCentred(const uint64_t* in, uint64_t p, uint64_t* out, const NttTables& tables);

// Inverse of forwardNtt including the 1/n factor. Input in [0, 2q). Output in [0, q), or [0, 2q) lazy.
void inverseNtt(uint64_t* a, const NttTables& tables);
void inverseNttLazy(uint64_t* a, const NttTables& tables);

// The kernel that transforms with these tables at the active SIMD level: "portable", "avx2" (64-bit
// products), "fma" (double precision, primes below 2^50), "avx512" or "avx512ifma". For reports.
const char* nttKernelName(const NttTables& tables);


}  // namespace ckks
