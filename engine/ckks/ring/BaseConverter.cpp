#include "ckks/ring/BaseConverter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ckks/ring/NttKernels.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Parallel.h"

namespace ckks {

namespace {

// Product of a basis' primes other than `skip`, modulo m (skip = size for all of them).
uint64_t productMod(const RnsBasis& b, size_t skip, const Modulus& m) {
  uint64_t r = 1 % m.value();
  for (size_t j = 0; j < b.size(); ++j) {
    if (j != skip) r = mulMod(r, m.reduce(b.prime(j).value()), m);
  }
  return r;
}

// x mod t for x below 2^64 t: Barrett's reduction with the top 64 bits of x, x >> L for t of L bits, and
// floor(2^(L + 64) / t) - 2^64 (the quotient's 65th bit, always set, added apart): one product where
// Modulus::reduce128 takes three, for a remainder below 4t brought down by two subtractions.
class SumReducer {
 public:
  explicit SumReducer(const Modulus& t)
      : t_(t.value()), bits_(t.bitCount()),
        m_(static_cast<uint64_t>((static_cast<uint128_t>(1) << (bits_ + 64)) / t_)) {}

  uint64_t operator()(uint128_t x) const {
    const uint64_t top = static_cast<uint64_t>(x >> bits_);
    const uint64_t qhat = top + static_cast<uint64_t>((static_cast<uint128_t>(top) * m_) >> 64);
    uint64_t r = static_cast<uint64_t>(x) - qhat * t_;
    r -= r >= 2 * t_ ? 2 * t_ : 0;
    return r >= t_ ? r - t_ : r;
  }

 private:
  uint64_t t_;
  int bits_;
  uint64_t m_;
};

// The sum of BaseConverter::sumTermsToOne two coefficients at a time (n is a power of two), their 128-bit
// sums in registers, reduced every 8 terms (which keeps them below 2^64 t) and at the end.
template <bool centred>
void sumTermsPortable(const uint64_t* terms, size_t k, size_t n, const uint64_t* hat, const uint64_t* halves,
                      uint64_t negB, const Modulus& ct, uint64_t* out) {
  const SumReducer reduce(ct);
  for (size_t c = 0; c < n; c += 2) {
    uint128_t acc0 = 0, acc1 = 0;
    for (size_t i0 = 0; i0 < k; i0 += 8) {
      // Centred: the terms above b_i / 2, each standing for itself minus b_i, whose product with B/b_i
      // loses B (added without a branch: half of them are, at random). At most 8 of -B mod c_t < 2^61.
      uint64_t neg0 = 0, neg1 = 0;
      const size_t i1 = std::min(k, i0 + 8);
      for (size_t i = i0; i < i1; ++i) {
        const uint64_t* row = terms + i * n + c;
        const uint64_t h = hat[i];
        const uint64_t v0 = row[0], v1 = row[1];
        acc0 += static_cast<uint128_t>(v0) * h;
        acc1 += static_cast<uint128_t>(v1) * h;
        if (centred) {
          neg0 += negB & (0 - static_cast<uint64_t>(v0 > halves[i]));
          neg1 += negB & (0 - static_cast<uint64_t>(v1 > halves[i]));
        }
      }
      acc0 = reduce(acc0 + neg0);
      acc1 = reduce(acc1 + neg1);
    }
    out[c] = static_cast<uint64_t>(acc0);
    out[c + 1] = static_cast<uint64_t>(acc1);
  }
}

}  // namespace

BaseConverter::BaseConverter(const RnsBasis& from, const RnsBasis& to, bool centred)
    : from_(from), to_(to), centred_(centred) {
  if (from.size() == 0 || to.size() == 0 || from.n() != to.n()) throw std::invalid_argument("bases cannot be converted");
  const size_t k = from.size();
  hatInv_.resize(k);
  hatInvShoup_.resize(k);
  for (size_t i = 0; i < k; ++i) {
    const Modulus& bi = from.prime(i);
    hatInv_[i] = invMod(productMod(from, i, bi), bi.value());
    hatInvShoup_[i] = shoupPrecompute(hatInv_[i], bi.value());
  }
  hatMod_.resize(to.size() * k);
  for (size_t i = 0; i < k; ++i) halves_.push_back(from.prime(i).value() >> 1);
  fromFits52_ = fromFits51_ = true;
  for (size_t i = 0; i < k; ++i) {
    fromFits52_ = fromFits52_ && from.prime(i).value() < (uint64_t(1) << 52);
    fromFits51_ = fromFits51_ && from.prime(i).value() < (uint64_t(1) << 51);
  }
  for (size_t t = 0; t < to.size(); ++t) {
    for (size_t i = 0; i < k; ++i) {
      hatMod_[t * k + i] = productMod(from, i, to.prime(t));
      const uint64_t ct = to.prime(t).value();
      hatModShoup52_.push_back(ct < (uint64_t(1) << 50)
                                   ? static_cast<uint64_t>((static_cast<uint128_t>(hatMod_[t * k + i]) << 52) / ct)
                                   : 0);
    }
    if (centred) {
      const uint64_t b = productMod(from, k, to.prime(t));
      negProductMod_.push_back(b == 0 ? 0 : to.prime(t).value() - b);
    }
    splitConstants(t);
  }
}

void BaseConverter::splitConstants(size_t t) {
  const size_t k = from_.size();
  const uint64_t ct = to_.prime(t).value();
  constexpr uint64_t low = (uint64_t(1) << 30) - 1;
  // The largest column increments of one term, y0 h0 + y1 g0 and y0 h1 + y1 g1, over the terms y < b_i.
  uint128_t aStep = 0, mStep = 0;
  for (size_t i = 0; i < k; ++i) {
    const uint64_t h = hatMod_[t * k + i];
    const uint64_t g = static_cast<uint64_t>((static_cast<uint128_t>(h) << 30) % ct);
    for (uint64_t w : {h & low, h >> 30, g & low, g >> 30}) hatSplit_.push_back(w);
    const uint64_t yMax = from_.prime(i).value() - 1;
    const uint128_t y0 = std::min(yMax, low), y1 = yMax >> 30;
    aStep = std::max(aStep, y0 * (h & low) + y1 * (g & low));
    mStep = std::max(mStep, y0 * (h >> 30) + y1 * (g >> 30));
  }
  // A group starts from a partial sum split at bit 30 (below 2^30 and 2^31) and may end with the centred
  // correction (at most k times -B mod c_t); a's carry into m comes on top when it is reduced.
  const uint64_t negB = centred_ ? negProductMod_[t] : 0;
  const uint128_t limit = static_cast<uint128_t>(1) << 64;
  size_t group = 1;
  while (group < k) {
    const uint128_t a = low + 1 + (group + 1) * aStep + k * static_cast<uint128_t>(negB & low);
    const uint128_t m = (uint128_t(1) << 31) + (group + 1) * mStep + k * static_cast<uint128_t>(negB >> 30) + (a >> 30);
    if (a >= limit || m >= limit) break;
    ++group;
  }
  sumGroup_.push_back(group);
}

void BaseConverter::convert(const uint64_t* in, uint64_t* out) const { convertRange(in, out, 0, from_.n()); }

void BaseConverter::convertRange(const uint64_t* in, uint64_t* out, size_t begin, size_t end) const {
  const size_t n = from_.n();
  const size_t k = from_.size();
  constexpr size_t block = 256;
  uint64_t scaled[block * 8];
  // Centred: the number of terms taken as t - b_i, each of which subtracts B from the sum.
  uint64_t negatives[block];
  for (size_t c0 = begin; c0 < end; c0 += block) {
    const size_t c1 = std::min(end, c0 + block);
    if (centred_) std::fill(negatives, negatives + (c1 - c0), 0);
    for (size_t i0 = 0; i0 < k; i0 += 8) {
      // Process at most 8 source primes at a time so the 128-bit sums keep a 64-bit quotient.
      const size_t i1 = std::min(k, i0 + 8);
      for (size_t i = i0; i < i1; ++i) {
        const uint64_t bi = from_.prime(i).value();
        const uint64_t* src = in + i * n;
        uint64_t* dst = scaled + (i - i0) * block;
        for (size_t c = c0; c < c1; ++c) dst[c - c0] = mulModShoup(src[c], hatInv_[i], hatInvShoup_[i], bi);
        if (centred_) {
          for (size_t c = c0; c < c1; ++c) negatives[c - c0] += dst[c - c0] > (bi >> 1);
        }
      }
      for (size_t t = 0; t < to_.size(); ++t) {
        const Modulus& ct = to_.prime(t);
        const uint64_t* hat = hatMod_.data() + t * k;
        uint64_t* dst = out + t * n;
        for (size_t c = c0; c < c1; ++c) {
          uint128_t acc = i0 == 0 ? 0 : dst[c];
          for (size_t i = i0; i < i1; ++i) acc += static_cast<uint128_t>(scaled[(i - i0) * block + c - c0]) * hat[i];
          if (centred_ && i1 == k) acc += static_cast<uint128_t>(negatives[c - c0]) * negProductMod_[t];
          dst[c] = ct.reduce128(acc);
        }
      }
    }
  }
}

void BaseConverter::convertToOne(const uint64_t* in, size_t target, uint64_t* out) const {
  const size_t n = from_.n();
  PoolBuffer terms = MemoryPool::global().acquire(from_.size() * n);
  for (size_t i = 0; i < from_.size(); ++i) scaleTerms(i, in + i * n, terms.data() + i * n);
  sumTermsToOne(terms.data(), target, out);
}

void BaseConverter::scaleTerms(size_t i, const uint64_t* in, uint64_t* out) const {
  const size_t n = from_.n();
  const uint64_t bi = from_.prime(i).value(), w = hatInv_[i], ws = hatInvShoup_[i];
  if (activeSimdLevel() == SimdLevel::Avx2 && n % 4 == 0) {
    detail::multiplyScalarAvx2(in, w, ws, out, n, bi);
    return;
  }
  for (size_t c = 0; c < n; ++c) out[c] = mulModShoup(in[c], w, ws, bi);
}

void BaseConverter::sumTermsToOne(const uint64_t* terms, size_t target, uint64_t* out) const {
  const size_t n = from_.n();
  const size_t k = from_.size();
  const Modulus& ct = to_.prime(target);
  const uint64_t* hat = hatMod_.data() + target * k;
  const uint64_t negB = centred_ ? negProductMod_[target] : 0;
  const SimdLevel simd = activeSimdLevel();
  if (simd == SimdLevel::Avx512Ifma && fromFits52_ && ct.value() < (uint64_t(1) << 50) && n % 8 == 0) {
    detail::sumTermsIfma(terms, k, n, hat, hatModShoup52_.data() + target * k, centred_ ? halves_.data() : nullptr,
                         negB, ct.value(), out);
    return;
  }
  // The 64-bit AVX-512 kernel runs as fast as the double-precision one: this one serves AVX2 CPUs.
  if (simd == SimdLevel::Avx2 && fromFits51_ && ct.value() < (uint64_t(1) << 50) && n % 4 == 0) {
    detail::sumTermsFma(terms, k, n, hat, hatModShoup52_.data() + target * k, centred_ ? halves_.data() : nullptr,
                        negB, ct.value(), out);
    return;
  }
  if (simd >= SimdLevel::Avx512 && n % 8 == 0) {
    detail::sumTermsAvx512(terms, k, n, hatSplit_.data() + 4 * target * k, sumGroup_[target],
                           centred_ ? halves_.data() : nullptr, negB, ct.value(), out);
    return;
  }
  if (simd == SimdLevel::Avx2 && n % 4 == 0) {
    detail::sumTermsAvx2(terms, k, n, hatSplit_.data() + 4 * target * k, sumGroup_[target],
                         centred_ ? halves_.data() : nullptr, negB, ct.value(), out);
    return;
  }
  if (centred_) {
    sumTermsPortable<true>(terms, k, n, hat, halves_.data(), negB, ct, out);
  } else {
    sumTermsPortable<false>(terms, k, n, hat, nullptr, 0, ct, out);
  }
}

LastPrimesDivider::LastPrimesDivider(const RnsBasis& keep, const RnsBasis& drop)
    : keep_(keep), drop_(drop), toKeep_(drop, keep, true) {
  const size_t s = drop.size();
  // floor(D/2) mod m from D mod m and the parity of D (every prime is odd, so D is odd): (D - 1) / 2.
  auto half = [&](const Modulus& m) {
    uint64_t d = productMod(drop, s, m);
    uint64_t dMinus1 = subMod(d, 1 % m.value(), m.value());
    return mulMod(dMinus1, invMod(2, m.value()), m);
  };
  for (size_t j = 0; j < s; ++j) halfDrop_.push_back(half(drop.prime(j)));
  for (size_t i = 0; i < keep.size(); ++i) {
    const Modulus& qi = keep.prime(i);
    halfKeep_.push_back(half(qi));
    uint64_t inv = invMod(productMod(drop, s, qi), qi.value());
    dInv_.push_back(inv);
    dInvShoup_.push_back(shoupPrecompute(inv, qi.value()));
    dInvShoup52_.push_back(static_cast<uint64_t>((static_cast<uint128_t>(inv) << 52) / qi.value()));
  }
}

void LastPrimesDivider::prepareDropped(uint64_t* dropRows) const { prepareDropped(1, &dropRows); }

void LastPrimesDivider::prepareDropped(size_t count, uint64_t* const* dropRows) const {
  const size_t n = keep_.n();
  const size_t s = drop_.size();
  Parallel::parallelFor(0, count * s, [&](size_t item) {
    const size_t j = item % s;
    prepareDroppedRow(j, nullptr, dropRows[item / s] + j * n);
  });
}

void LastPrimesDivider::prepareDroppedRow(size_t j, const uint64_t* from, uint64_t* p) const {
  const size_t n = keep_.n();
  if (from) std::memcpy(p, from, n * sizeof(uint64_t));
  inverseNtt(p, drop_.ntt(j));
  if (drop_.size() > 1) {
    toKeep_.scaleTerms(j, p, p);
    return;
  }
  const uint64_t pj = drop_.prime(j).value();
  const uint64_t h = halfDrop_[j];
  for (size_t c = 0; c < n; ++c) p[c] = addMod(p[c], h, pj);
}

void LastPrimesDivider::finishRow(size_t i, const uint64_t* keepRow, const uint64_t* preparedDrop, uint64_t* out,
                                  uint64_t* y, bool accumulate) const {
  const Modulus& qi = keep_.prime(i);
  // y = [x + floor(D/2)]_D - floor(D/2) per coefficient, mod q_i: the centred residue of x mod D. Several
  // dropped primes give it through the centred conversion, up to u D with u of mean 0.
  if (drop_.size() > 1) {
    toKeep_.sumTermsToOne(preparedDrop, i, y);
  } else {
    divisionPrepareRow(preparedDrop, y, keep_.n(), qi, halfKeep_[i], drop_.prime(0).value() > qi.value());
  }
  forwardNtt(y, keep_.ntt(i));
  // (x - y) / D mod q_i, exact since x - y is a multiple of D.
  divisionFinishRow(keepRow, y, out, keep_.n(), qi, dInv_[i], dInvShoup_[i], dInvShoup52_[i], accumulate);
}

void LastPrimesDivider::divideRound(const uint64_t* keepIn, const uint64_t* dropIn, uint64_t* out) const {
  divideRound(1, &keepIn, &dropIn, &out);
}

void LastPrimesDivider::divideRound(size_t count, const uint64_t* const* keepIn, const uint64_t* const* dropIn,
                                    uint64_t* const* out) const {
  const size_t n = keep_.n();
  const size_t s = drop_.size();
  const size_t k = keep_.size();
  PoolBuffer dropped = MemoryPool::global().acquire(count * s * n);
  // The polynomials' dropped rows copied and prepared side by side (a single dropped prime is one inverse
  // NTT each), then all their rows finished in one parallel loop.
  Parallel::parallelFor(0, count * s, [&](size_t item) {
    const size_t p = item / s, j = item % s;
    prepareDroppedRow(j, dropIn[p] + j * n, dropped.data() + item * n);
  });
  const std::vector<size_t> order = keep_.widestFirst(k);
  Parallel::parallelFor(0, count * k, [&](size_t r) {
    const size_t p = r / k, i = order[r % k];
    PoolBuffer tmp = MemoryPool::global().acquire(n);
    finishRow(i, keepIn[p] + i * n, dropped.data() + p * s * n, out[p] + i * n, tmp.data());
  });
}

namespace {

enum class RowKernel { Avx512, Fma, Avx2, Scalar };

RowKernel rowKernel(size_t n, uint64_t q) {
  const SimdLevel level = activeSimdLevel();
  if (level >= SimdLevel::Avx512 && n % 8 == 0) return RowKernel::Avx512;
  if (level >= SimdLevel::Avx2 && n % 4 == 0) return q < (uint64_t(1) << 50) ? RowKernel::Fma : RowKernel::Avx2;
  return RowKernel::Scalar;
}

}  // namespace

void divisionPrepareRow(const uint64_t* src, uint64_t* y, size_t n, const Modulus& qi, uint64_t h, bool reduce) {
  const uint64_t q = qi.value();
  switch (rowKernel(n, q)) {
    case RowKernel::Avx512:
      detail::divisionPrepareRowAvx512(src, y, n, qi, h, reduce);
      return;
    case RowKernel::Fma:
      detail::divisionPrepareRowFma(src, y, n, q, h, reduce);
      return;
    case RowKernel::Avx2:
      detail::divisionPrepareRowAvx2(src, y, n, q, h, reduce);
      return;
    case RowKernel::Scalar:
      break;
  }
  if (reduce) {
    for (size_t c = 0; c < n; ++c) y[c] = subMod(qi.reduce(src[c]), h, q);
  } else {
    for (size_t c = 0; c < n; ++c) y[c] = subMod(src[c], h, q);
  }
}

void divisionFinishRow(const uint64_t* x, const uint64_t* y, uint64_t* out, size_t n, const Modulus& qi, uint64_t d,
                       uint64_t dShoup, uint64_t dShoup52, bool accumulate) {
  const uint64_t q = qi.value();
  switch (rowKernel(n, q)) {
    case RowKernel::Avx512:
      detail::divisionFinishRowAvx512(x, y, out, n, q, d, dShoup, accumulate);
      return;
    case RowKernel::Fma:
      detail::divisionFinishRowFma(x, y, out, n, q, d, dShoup52, accumulate);
      return;
    case RowKernel::Avx2:
      detail::divisionFinishRowAvx2(x, y, out, n, q, d, dShoup, accumulate);
      return;
    case RowKernel::Scalar:
      break;
  }
  if (accumulate) {
    for (size_t c = 0; c < n; ++c) out[c] = addMod(out[c], mulModShoup(x[c] + q - y[c], d, dShoup, q), q);
  } else {
    for (size_t c = 0; c < n; ++c) out[c] = mulModShoup(x[c] + q - y[c], d, dShoup, q);
  }
}

}  // namespace ckks
