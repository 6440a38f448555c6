#include "ckks/ring/NttKernels.h"
#include "ckks/word/ModArith.h"

namespace ckks {
namespace detail {

namespace {

// Harvey's butterflies: forward on [0, 4q), inverse on [0, 2q).
inline void forwardButterfly(uint64_t& x, uint64_t& y, uint64_t w, uint64_t ws, uint64_t q) {
  uint64_t u = x;
  u -= (u >= 2 * q) ? 2 * q : 0;
  const uint64_t v = mulModShoupLazy(y, w, ws, q);
  x = u + v;
  y = u - v + 2 * q;
}

inline void inverseButterfly(uint64_t& x, uint64_t& y, uint64_t w, uint64_t ws, uint64_t q) {
  uint64_t u = x + y;
  u -= (u >= 2 * q) ? 2 * q : 0;
  const uint64_t v = x - y + 2 * q;
  x = u;
  y = mulModShoupLazy(v, w, ws, q);
}

// Stages (m, t) and (2m, t / 2) in one pass over memory, t >= 2: each group of the first splits into
// quarters; it pairs quarters 0-2 and 1-3, the second 0-1 and 2-3. The inverse runs them backwards.
template <bool forward>
void twoStages(uint64_t* a, size_t m, size_t t, const uint64_t* roots, const uint64_t* rs, uint64_t q) {
  const size_t h = t / 2;
  for (size_t i = 0; i < m; ++i) {
    const uint64_t w1 = roots[m + i], ws1 = rs[m + i];
    const uint64_t w2 = roots[2 * m + 2 * i], ws2 = rs[2 * m + 2 * i];
    const uint64_t w3 = roots[2 * m + 2 * i + 1], ws3 = rs[2 * m + 2 * i + 1];
    uint64_t* p = a + 2 * i * t;
    for (size_t j = 0; j < h; ++j) {
      uint64_t x0 = p[j], x1 = p[h + j], x2 = p[2 * h + j], x3 = p[3 * h + j];
      if (forward) {
        forwardButterfly(x0, x2, w1, ws1, q);
        forwardButterfly(x1, x3, w1, ws1, q);
        forwardButterfly(x0, x1, w2, ws2, q);
        forwardButterfly(x2, x3, w3, ws3, q);
      } else {
        inverseButterfly(x0, x1, w2, ws2, q);
        inverseButterfly(x2, x3, w3, ws3, q);
        inverseButterfly(x0, x2, w1, ws1, q);
        inverseButterfly(x1, x3, w1, ws1, q);
      }
      p[j] = x0;
      p[h + j] = x1;
      p[2 * h + j] = x2;
      p[3 * h + j] = x3;
    }
  }
}

template <bool forward>
void stage(uint64_t* a, size_t m, size_t t, const uint64_t* roots, const uint64_t* rs, uint64_t q) {
  for (size_t i = 0; i < m; ++i) {
    const uint64_t w = roots[m + i], ws = rs[m + i];
    uint64_t* x = a + 2 * i * t;
    uint64_t* y = x + t;
    for (size_t j = 0; j < t; ++j) forward ? forwardButterfly(x[j], y[j], w, ws, q) : inverseButterfly(x[j], y[j], w, ws, q);
  }
}

}  // namespace

void forwardNttStages(uint64_t* a, size_t len, const NttTables& tb) {
  const uint64_t q = tb.modulus().value();
  const uint64_t* roots = tb.roots();
  const uint64_t* rs = tb.rootsShoup();
  size_t m = 1, t = len / 2;
  for (; t >= 2; m <<= 2, t >>= 2) twoStages<true>(a, m, t, roots, rs, q);
  if (t == 1) stage<true>(a, m, t, roots, rs, q);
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
  const uint64_t* rs = tb.invRootsShoup();
  // Every stage but the last, two per pass while two remain.
  size_t t = 1, m = n / 2;
  for (; m >= 4; m >>= 2, t <<= 2) twoStages<false>(a, m / 2, 2 * t, roots, rs, q);
  if (m == 2) {
    stage<false>(a, m, t, roots, rs, q);
    t <<= 1;
  }
  // Last stage with 1/n folded in.
  const uint64_t ni = tb.nInv(), nis = tb.nInvShoup();
  const uint64_t wl = tb.lastInvRootTimesNInv(), wls = tb.lastInvRootTimesNInvShoup();
  uint64_t* x = a;
  uint64_t* y = a + t;
  for (size_t j = 0; j < t; ++j) {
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
