#include "ckks/ring/HybridKeySwitch.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ckks/ring/InnerProduct.h"
#include "ckks/ring/NttKernels.h"
#include "ckks/ring/RnsOps.h"
#include "ckks/word/MemoryPool.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Parallel.h"

namespace ckks {

HybridKeySwitch::HybridKeySwitch(const RnsBasis& keyBasis, size_t specialCount, size_t digitSize)
    : keyBasis_(keyBasis), specialCount_(specialCount), digitSize_(digitSize) {
  if (specialCount == 0 || specialCount >= keyBasis.size()) {
    throw std::invalid_argument("key switching needs at least one special prime and one data prime");
  }
  dataCount_ = keyBasis.size() - specialCount;
  if (digitSize == 0 || digitSize > dataCount_) throw std::invalid_argument("key switching digit size out of range");
  std::vector<size_t> specialIdx;
  for (size_t j = 0; j < specialCount; ++j) specialIdx.push_back(dataCount_ + j);
  const RnsBasis special = keyBasis.select(specialIdx);
  for (size_t i = 0; i < dataCount_; ++i) {
    const Modulus& qi = keyBasis.prime(i);
    uint64_t p = 1;
    for (size_t j = 0; j < specialCount; ++j) p = mulMod(p, qi.reduce(special.prime(j).value()), qi);
    specialProductMod_.push_back(p);
  }
  for (size_t k = 1; k <= dataCount_; ++k) {
    auto level = std::make_unique<Level>();
    level->k = k;
    const RnsBasis data = keyBasis.prefix(k);
    level->modDown = LastPrimesDivider(data, special);
    if (k >= 2) {
      const Modulus& last = keyBasis.prime(k - 1);
      level->specialToData = BaseConverter(special, data, true);
      level->specialInvLast = invMod(specialProductMod_[k - 1], last.value());
      level->specialInvLastShoup = shoupPrecompute(level->specialInvLast, last.value());
      for (size_t i = 0; i + 1 < k; ++i) {
        const Modulus& qi = keyBasis.prime(i);
        level->halfLast.push_back(qi.reduce(last.value() >> 1));
        const uint64_t inv = invMod(mulMod(specialProductMod_[i], qi.reduce(last.value()), qi), qi.value());
        level->bothInv.push_back(inv);
        level->bothInvShoup.push_back(shoupPrecompute(inv, qi.value()));
        level->bothInvShoup52.push_back(static_cast<uint64_t>((static_cast<unsigned __int128>(inv) << 52) / qi.value()));
      }
    }
    if (digitSize > 1) {
      const size_t ext = k + specialCount;
      const size_t digits = digitCount(k);
      level->targetIndex.assign(digits * ext, SIZE_MAX);
      for (size_t j = 0; j < digits; ++j) {
        std::vector<size_t> from, to;
        for (size_t i = j * digitSize; i < std::min(k, (j + 1) * digitSize); ++i) from.push_back(i);
        for (size_t t = 0; t < ext; ++t) {
          bool inDigit = t < k && t >= j * digitSize && t < (j + 1) * digitSize;
          if (!inDigit) {
            level->targetIndex[j * ext + t] = to.size();
            to.push_back(t < k ? t : dataCount_ + (t - k));
          }
        }
        level->digitConverters.emplace_back(keyBasis.select(from), keyBasis.select(to), true);
      }
    }
    levels_.push_back(std::move(level));
  }
}

uint64_t HybridKeySwitch::gadgetFactor(size_t digit, size_t prime) const {
  if (digit >= digitCount() || prime >= keyBasis_.size()) throw std::invalid_argument("digit or prime out of range");
  if (prime >= dataCount_) return 0;
  return prime / digitSize_ == digit ? specialProductMod_[prime] : 0;
}

const uint64_t* HybridKeySwitch::liftDigit(const Level& level, const uint64_t* target, const uint64_t* coeff, size_t j,
                                           size_t t, uint64_t* lift) const {
  const size_t n = keyBasis_.n();
  const size_t k = level.k;
  if (t < k && t / digitSize_ == j) return target + t * n;
  const size_t basisRow = t < k ? t : dataCount_ + (t - k);
  if (digitSize_ == 1) {
    // Lifted centred: a residue above q_j / 2 stands for c - q_j. Lifting [0, q_j) as is would add
    // q_j / 2 to every coefficient, a constant polynomial whose product with the key's noise is
    // concentrated on the slots nearest 1 (errors hundreds of times the mean there).
    forwardNttCentred(coeff + j * n, keyBasis_.prime(j).value(), lift, keyBasis_.ntt(basisRow));
    return lift;
  } else {
    const size_t ext = k + specialCount_;
    level.digitConverters[j].sumTermsToOne(coeff + j * digitSize_ * n, level.targetIndex[j * ext + t], lift);
  }
  forwardNtt(lift, keyBasis_.ntt(basisRow));
  return lift;
}

void HybridKeySwitch::innerProductRow(const Level& level, size_t t, size_t x0, size_t len, const LiftFn& lift,
                                      const KeyDigit* keys, uint64_t* row0, uint64_t* row1) const {
  const size_t n = keyBasis_.n();
  const size_t k = level.k;
  const Modulus& mt = keyBasis_.prime(t < k ? t : dataCount_ + (t - k));
  const size_t digits = digitCount(k);

  // Lift the digits onto prime t (NTT form) a chunk at a time, each chunk small enough to stay in the
  // second-level cache until its inner products are added up.
  const size_t chunk = std::max<size_t>(1, std::min(digits, (size_t(1) << 17) / len));
  PoolBuffer liftBuf = MemoryPool::global().acquire(chunk * len);
  const uint64_t* srcs[3 * 64];
  std::vector<const uint64_t*> heapPtrs;
  const uint64_t** ptrs = srcs;
  if (chunk > 64) {
    heapPtrs.resize(3 * chunk);
    ptrs = heapPtrs.data();
  }
  const uint64_t** lifted = ptrs;
  const uint64_t** bs = ptrs + chunk;
  const uint64_t** as = ptrs + 2 * chunk;
  for (size_t j0 = 0; j0 < digits; j0 += chunk) {
    const size_t j1 = std::min(digits, j0 + chunk);
    for (size_t j = j0; j < j1; ++j) {
      lifted[j - j0] = lift(j, t, x0, len, liftBuf.data() + (j - j0) * len);
      const size_t specialRow = keys[j].specialRow == SIZE_MAX ? dataCount_ : keys[j].specialRow;
      const size_t keyRow = t < k ? t : specialRow + (t - k);
      bs[j - j0] = keys[j].b + keyRow * n + x0;
      as[j - j0] = keys[j].a + keyRow * n + x0;
    }
    innerProduct2(lifted, bs, as, j1 - j0, len, mt, row0 + x0, row1 + x0, j0 > 0);
  }
}

void HybridKeySwitch::innerProducts(const Level& level, const LiftFn& lift, bool sliceable, const KeyDigit* keys,
                                    uint64_t* ext0, uint64_t* ext1) const {
  const size_t n = keyBasis_.n();
  const size_t s = specialCount_;
  const size_t k = level.k;
  // Every coefficient's sums are independent of the others: slicing a row changes no result. Slices stay
  // long (n / 8 words at the least) so that each item still streams whole pages of the keys.
  const size_t slices = sliceable && n % 64 == 0 ? Parallel::balancedParts(k + s, std::min<size_t>(8, n / 1024)) : 1;
  const size_t len = n / slices;
  // The special rows are scheduled first: dividing by P needs all of them before any data row can finish.
  // The data rows follow, the wide primes' first.
  const std::vector<size_t> order = keyBasis_.widestFirst(k);
  Parallel::parallelFor(0, (k + s) * slices, [&](size_t item) {
    const size_t r = item / slices, x0 = (item % slices) * len;
    const size_t t = r < s ? k + r : order[r - s];
    innerProductRow(level, t, x0, len, lift, keys, ext0 + t * n, ext1 + t * n);
  });
}

void HybridKeySwitch::divideBySpecial(const Level& level, uint64_t* ext0, uint64_t* ext1, uint64_t* out0,
                                      uint64_t* out1, bool accumulate) const {
  const size_t n = keyBasis_.n();
  const size_t k = level.k;
  // Both polynomials' rows in one loop each: twice the work items of one polynomial fill the threads better.
  uint64_t* const dropped[2] = {ext0 + k * n, ext1 + k * n};
  level.modDown.prepareDropped(2, dropped);
  const std::vector<size_t> order = keyBasis_.widestFirst(k);
  Parallel::parallelFor(0, 2 * k, [&](size_t item) {
    const size_t i = order[item >> 1];
    PoolBuffer scratch = MemoryPool::global().acquire(n);
    if (item & 1) {
      level.modDown.finishRow(i, ext1 + i * n, ext1 + k * n, out1 + i * n, scratch.data(), accumulate);
    } else {
      level.modDown.finishRow(i, ext0 + i * n, ext0 + k * n, out0 + i * n, scratch.data(), accumulate);
    }
  });
}

void HybridKeySwitch::switchRows(const Level& level, const LiftFn& lift, bool sliceable, const KeyDigit* keys,
                                 uint64_t* out0, uint64_t* out1, bool accumulate) const {
  const size_t ext = (level.k + specialCount_) * keyBasis_.n();
  PoolBuffer products = MemoryPool::global().acquire(2 * ext);
  innerProducts(level, lift, sliceable, keys, products.data(), products.data() + ext);
  divideBySpecial(level, products.data(), products.data() + ext, out0, out1, accumulate);
}

const HybridKeySwitch::Level& HybridKeySwitch::checkedLevel(size_t k, size_t keyCount) const {
  if (k == 0 || k > dataCount_) throw std::invalid_argument("level out of range for key switching");
  if (keyCount < digitCount(k)) throw std::invalid_argument("key switching key has too few digits");
  return *levels_[k - 1];
}

// The target's digits in coefficient form; for digits of several primes, the terms of their conversion.
PoolBuffer HybridKeySwitch::coefficients(const Level& level, const uint64_t* target) const {
  const size_t n = keyBasis_.n();
  const size_t k = level.k;
  PoolBuffer coeff = MemoryPool::global().acquire(k * n);
  const std::vector<size_t> order = keyBasis_.widestFirst(k);
  Parallel::parallelFor(0, k, [&](size_t item) {
    const size_t i = order[item];
    uint64_t* row = coeff.data() + i * n;
    std::memcpy(row, target + i * n, n * sizeof(uint64_t));
    inverseNtt(row, keyBasis_.ntt(i));
    if (digitSize_ > 1) level.digitConverters[i / digitSize_].scaleTerms(i % digitSize_, row, row);
  });
  return coeff;
}

void HybridKeySwitch::apply(const uint64_t* target, size_t k, const KeyDigit* keys, size_t keyCount, uint64_t* out0,
                            uint64_t* out1, bool accumulate) const {
  const Level& level = checkedLevel(k, keyCount);
  PoolBuffer coeff = coefficients(level, target);
  const uint64_t* c = coeff.data();
  // A lift is a whole row (its NTT needs every coefficient): rows are not sliced.
  auto lift = [&](size_t j, size_t t, size_t, size_t, uint64_t* scratch) {
    return liftDigit(level, target, c, j, t, scratch);
  };
  switchRows(level, lift, false, keys, out0, out1, accumulate);
}

void HybridKeySwitch::decompose(const uint64_t* target, size_t k, Decomposed& out) const {
  const Level& level = checkedLevel(k, digitCount(k));
  const size_t n = keyBasis_.n();
  const size_t digits = digitCount(k), ext = k + specialCount_;
  PoolBuffer coeff = coefficients(level, target);
  PoolBuffer rows = MemoryPool::global().acquire(ext * digits * n);
  // A work item per lifted row: (k + s) x digits of them balance the threads better than k + s.
  // The special rows first, then the data rows, the wide primes' first.
  const std::vector<size_t> order = keyBasis_.widestFirst(k);
  Parallel::parallelFor(0, ext * digits, [&](size_t item) {
    const size_t r = item / digits, j = item % digits;
    const size_t t = r < specialCount_ ? k + r : order[r - specialCount_];
    uint64_t* row = rows.data() + (t * digits + j) * n;
    const uint64_t* lifted = liftDigit(level, target, coeff.data(), j, t, row);
    if (lifted != row) std::memcpy(row, lifted, n * sizeof(uint64_t));
  });
  out.k_ = k;
  out.digits_ = digits;
  out.n_ = n;
  out.rows_ = std::move(rows);
}

HybridKeySwitch::LiftFn HybridKeySwitch::decomposedLift(const Decomposed& d, const uint32_t* permutation) const {
  if (d.n_ != keyBasis_.n() || d.empty()) throw std::invalid_argument("decomposition is not of this key switch");
  const size_t n = d.n_;
  const bool vector = activeSimdLevel() >= SimdLevel::Avx512 && n % 8 == 0;
  return [&d, permutation, vector](size_t j, size_t t, size_t x0, size_t len, uint64_t* scratch) -> const uint64_t* {
    const uint64_t* row = d.row(t, j);
    if (!permutation) return row + x0;
    if (vector && len % 8 == 0) {
      detail::permuteAvx512(row, permutation + x0, scratch, len);
    } else {
      for (size_t x = 0; x < len; ++x) scratch[x] = row[permutation[x0 + x]];
    }
    return scratch;
  };
}

void HybridKeySwitch::applyDecomposed(const Decomposed& d, const uint32_t* permutation, const KeyDigit* keys,
                                      size_t keyCount, uint64_t* out0, uint64_t* out1, bool accumulate) const {
  const LiftFn lift = decomposedLift(d, permutation);
  switchRows(checkedLevel(d.k_, keyCount), lift, true, keys, out0, out1, accumulate);
}

void HybridKeySwitch::applyDecomposedExtended(const Decomposed& d, const uint32_t* permutation, const KeyDigit* keys,
                                              size_t keyCount, uint64_t* ext0, uint64_t* ext1) const {
  const LiftFn lift = decomposedLift(d, permutation);
  innerProducts(checkedLevel(d.k_, keyCount), lift, true, keys, ext0, ext1);
}

void HybridKeySwitch::divideBySpecial(size_t k, uint64_t* ext0, uint64_t* ext1, uint64_t* out0, uint64_t* out1) const {
  divideBySpecial(checkedLevel(k, digitCount(k)), ext0, ext1, out0, out1, false);
}

void HybridKeySwitch::applyExtended(const uint64_t* target, size_t k, const KeyDigit* keys, size_t keyCount,
                                    uint64_t* ext0, uint64_t* ext1) const {
  const Level& level = checkedLevel(k, keyCount);
  PoolBuffer coeff = coefficients(level, target);
  const uint64_t* c = coeff.data();
  auto lift = [&](size_t j, size_t t, size_t, size_t, uint64_t* scratch) {
    return liftDigit(level, target, c, j, t, scratch);
  };
  innerProducts(level, lift, false, keys, ext0, ext1);
}

void HybridKeySwitch::addTimesSpecial(size_t k, const uint64_t* c, uint64_t* ext) const {
  checkedLevel(k, digitCount(k));
  const size_t n = keyBasis_.n();
  Parallel::parallelFor(0, k, [&](size_t i) {
    multiplyScalarAddWords(c + i * n, specialProductMod_[i], ext + i * n, ext + i * n, n, keyBasis_.prime(i).value());
  });
}

void HybridKeySwitch::divideBySpecialAndLast(size_t k, uint64_t* ext0, uint64_t* ext1, uint64_t* out0,
                                             uint64_t* out1) const {
  if (k < 2) throw std::invalid_argument("rescaling needs a level of two primes or more");
  const Level& level = checkedLevel(k, digitCount(k));
  const size_t n = keyBasis_.n();
  const size_t s = specialCount_;
  const size_t last = k - 1;
  const BaseConverter& toData = level.specialToData;
  uint64_t* const ext[2] = {ext0, ext1};
  uint64_t* const out[2] = {out0, out1};
  // With x the extended rows and y the centred residue of x mod P, the switch gives r = (x - y) / P, and
  // the rescale (r - z) / q_last with z the centred residue of r mod q_last. Both at once:
  // (x - (y + P z)) / (P q_last), so that each kept row takes one forward transform instead of two. z is
  // read from r's last row in coefficient form, where it is found without a transform either.
  // 1. The special rows in coefficient form, as the terms of their conversion (as the division by P alone),
  // and the last data rows in coefficient form, these first: the threads that transform them go on to
  // special rows, where a step of their own would keep all but two threads waiting.
  Parallel::parallelFor(0, 2 * s + 2, [&](size_t item) {
    if (item < 2) {
      inverseNtt(ext[item] + last * n, keyBasis_.ntt(last));
      return;
    }
    const size_t j = (item - 2) % s;
    uint64_t* row = ext[(item - 2) / s] + (k + j) * n;
    inverseNtt(row, keyBasis_.ntt(dataCount_ + j));
    toData.scaleTerms(j, row, row);
  });
  // 2. r's last row plus floor(q_last / 2), in coefficient form.
  const uint64_t ql = keyBasis_.prime(last).value();
  PoolBuffer lastRows = MemoryPool::global().acquire(2 * n);
  Parallel::parallelFor(0, 2, [&](size_t p) {
    PoolBuffer y = MemoryPool::global().acquire(n);
    const uint64_t* x = ext[p] + last * n;
    uint64_t* z = lastRows.data() + p * n;
    toData.sumTermsToOne(ext[p] + k * n, last, y.data());
    const uint64_t inv = level.specialInvLast, invShoup = level.specialInvLastShoup;
    const uint64_t half = ql >> 1;
    for (size_t c = 0; c < n; ++c) z[c] = addMod(mulModShoup(x[c] + ql - y.data()[c], inv, invShoup, ql), half, ql);
  });
  // 3. Every other row: y + P z, transformed, subtracted and divided.
  const std::vector<size_t> order = keyBasis_.widestFirst(last);
  Parallel::parallelFor(0, 2 * last, [&](size_t item) {
    const size_t p = item & 1, i = order[item >> 1];
    const Modulus& qi = keyBasis_.prime(i);
    const uint64_t q = qi.value();
    PoolBuffer scratch = MemoryPool::global().acquire(2 * n);
    uint64_t* w = scratch.data();
    uint64_t* zi = w + n;
    toData.sumTermsToOne(ext[p] + k * n, i, w);
    divisionPrepareRow(lastRows.data() + p * n, zi, n, qi, level.halfLast[i], ql > q);
    multiplyScalarAddWords(zi, specialProductMod_[i], w, w, n, q);
    forwardNtt(w, keyBasis_.ntt(i));
    divisionFinishRow(ext[p] + i * n, w, out[p] + i * n, n, qi, level.bothInv[i], level.bothInvShoup[i],
                      level.bothInvShoup52[i], false);
  });
}

uint64_t HybridKeySwitch::specialProductMod(size_t prime) const {
  if (prime >= dataCount_) throw std::invalid_argument("digit or prime out of range");
  return specialProductMod_[prime];
}

}  // namespace ckks
