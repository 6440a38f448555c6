/*
 * Scalar forward and inverse negacyclic transforms modulo one prime, worked in place on the root
 * tables. Butterflies let values grow to a small multiple of q instead of reducing each one: below
 * 4q going forward, below 2q going back. A closing reduction runs only when the caller did not ask
 * for lazy output. The inverse undoes the forward stages in reverse order.
 */
#include "ckks/ring/NttKernels.h"
#include "ckks/word/ModArith.h"

namespace ckks {
namespace detail {

void forwardNttStages(uint64_t* a, size_t len, const NttTables& tb) {
  const uint64_t q = tb.modulus().value();
  const uint64_t twoQ = 2 * q;
  const uint64_t* roots = tb.roots();
  const uint64_t* rootsShoup = tb.rootsShoup();
  size_t t = len;
  for (size_t m = 1; m < len; m <<= 1) {
    t >>= 1;
    for (size_t i = 0; i < m; ++i) {
      const uint64_t w = roots[m + i];
      const uint64_t ws = rootsShoup[m + i];
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; ++j) {
        uint64_t u = x[j];
        // x[j] may be anywhere below 4q. This brings u below 2q, and with v below 2q both u + v
        // and u - v + 2q stay below 4q for the next stage.
        u -= (u >= twoQ) ? twoQ : 0;
        uint64_t v = mulModShoupLazy(y[j], w, ws, q);
        x[j] = u + v;
        y[j] = u - v + twoQ;
      }
    }
  }
}

void forwardNttPortable(uint64_t* a, const NttTables& tb, bool lazy) {
  const size_t n = tb.n();
  const uint64_t q = tb.modulus().value();
  const uint64_t twoQ = 2 * q;
  forwardNttStages(a, n, tb);
  if (!lazy) {
    for (size_t j = 0; j < n; ++j) {
      uint64_t u = a[j];
      u -= (u >= twoQ) ? twoQ : 0;
      a[j] = u - ((u >= q) ? q : 0);
    }
  }
}

void inverseNttPortable(uint64_t* a, const NttTables& tb, bool lazy) {
  const size_t n = tb.n();
  const uint64_t q = tb.modulus().value();
  const uint64_t twoQ = 2 * q;
  const uint64_t* roots = tb.invRoots();
  const uint64_t* rootsShoup = tb.invRootsShoup();
  size_t t = 1;
  // Stops before m = 1, because that stage is done separately below.
  for (size_t m = n >> 1; m > 1; m >>= 1) {
    for (size_t i = 0; i < m; ++i) {
      const uint64_t w = roots[m + i];
      const uint64_t ws = rootsShoup[m + i];
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; ++j) {
        uint64_t u = x[j] + y[j];
        u -= (u >= twoQ) ? twoQ : 0;
        // x[j] must still hold its old value here, so u is stored only afterwards. Adding 2q keeps
        // the difference from going negative.
        uint64_t v = x[j] - y[j] + twoQ;
        x[j] = u;
        y[j] = mulModShoupLazy(v, w, ws, q);
      }
    }
    t <<= 1;
  }
  // Last stage with 1/n folded in.
  const uint64_t ni = tb.nInv(), nis = tb.nInvShoup();
  const uint64_t wl = tb.lastInvRootTimesNInv(), wls = tb.lastInvRootTimesNInvShoup();
  uint64_t* x = a;
  uint64_t* y = a + t;
  for (size_t j = 0; j < t; ++j) {
    // The sum is left below 4q, since the Shoup product that follows does its own reduction.
    uint64_t u = x[j] + y[j];
    uint64_t v = x[j] - y[j] + twoQ;
    uint64_t r0 = mulModShoupLazy(u, ni, nis, q);
    uint64_t r1 = mulModShoupLazy(v, wl, wls, q);
    if (!lazy) {
      r0 -= (r0 >= q) ? q : 0;
      r1 -= (r1 >= q) ? q : 0;
    }
    x[j] = r0;
    y[j] = r1;
  }
}

}  // namespace detail
}  // namespace ckks
