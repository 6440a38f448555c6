#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ckks/ring/BaseConverter.h"
#include "ckks/ring/RnsBasis.h"
#include "ckks/word/MemoryPool.h"

namespace ckks {

// Hybrid key switching over a key basis of L data primes followed by s special primes (product P).
// The data primes are cut into digits of d consecutive primes. A key for a source secret s' holds, per
// digit j, a pair (b_j, a_j) over the whole key basis in NTT form with
//   b_j + a_j * s = e_j + s' * g_j,   g_j = P on the primes of digit j, 0 elsewhere.
// Switching a polynomial c at a level of k data primes lifts each digit of c to the data and special
// primes (fast base conversion), takes the inner product with the key, and divides by P with rounding:
// the result (r0, r1) satisfies r0 + r1 * s = c * s' + small noise modulo the level's primes.
class HybridKeySwitch {
 public:
  // One digit of a key: b and a, each (L + s) x n words, key basis order, NTT form. A key made for
  // low levels only may hold fewer data rows: its special rows then start at row specialRow.
  struct KeyDigit {
    const uint64_t* b;
    const uint64_t* a;
    size_t specialRow = SIZE_MAX;  // SIZE_MAX: after all L data rows
  };

  HybridKeySwitch(const RnsBasis& keyBasis, size_t specialCount, size_t digitSize);

  const RnsBasis& keyBasis() const { return keyBasis_; }
  size_t n() const { return keyBasis_.n(); }
  size_t dataPrimeCount() const { return dataCount_; }
  size_t specialCount() const { return specialCount_; }
  size_t digitSize() const { return digitSize_; }
  // Digits of a level with k data primes (all of them for k = L): ceil(k / d).
  size_t digitCount(size_t k) const { return (k + digitSize_ - 1) / digitSize_; }
  size_t digitCount() const { return digitCount(dataCount_); }

  // g_j modulo key-basis prime i.
  uint64_t gadgetFactor(size_t digit, size_t prime) const;

  // target: k rows, NTT form. keys: at least digitCount(k) digits. out0 and out1: k rows, NTT form,
  // written, or added to when `accumulate` is set. target must not alias the outputs.
  void apply(const uint64_t* target, size_t k, const KeyDigit* keys, size_t keyCount, uint64_t* out0,
             uint64_t* out1, bool accumulate = false) const;

  // The digits of a target lifted to every prime of its level's extended basis, NTT form: the costly
  // half of apply, kept to serve several keys (hoisting). (k + s) x digits rows of n words.
  class Decomposed {
   public:
    bool empty() const { return rows_.size() == 0; }
    size_t primeCount() const { return k_; }
    // Row of digit j on extended-basis prime t (t < k: data prime t, else special prime t - k).
    const uint64_t* row(size_t t, size_t j) const { return rows_.data() + (t * digits_ + j) * n_; }

   private:
    friend class HybridKeySwitch;
    size_t k_ = 0, digits_ = 0, n_ = 0;
    PoolBuffer rows_;  // from the pool: rotations at large degrees would otherwise fault in fresh pages
  };
  void decompose(const uint64_t* target, size_t k, Decomposed& out) const;
  // apply on a decomposed target, each lifted row first permuted (row'[x] = row[permutation[x]], the
  // NTT-form Galois automorphism, which commutes with the decomposition) unless permutation is null.
  void applyDecomposed(const Decomposed& d, const uint32_t* permutation, const KeyDigit* keys, size_t keyCount,
                       uint64_t* out0, uint64_t* out1, bool accumulate = false) const;
  // applyDecomposed stopped before the division by P: ext0 and ext1 receive k + s rows each (the
  // level's data primes, then the special primes), NTT form, with ext0 + ext1 s = P c s' + small. Sums of
  // such results (times plaintexts) are divided once by divideBySpecial, which leaves ext0 and ext1
  // undefined.
  void applyDecomposedExtended(const Decomposed& d, const uint32_t* permutation, const KeyDigit* keys,
                               size_t keyCount, uint64_t* ext0, uint64_t* ext1) const;
  void divideBySpecial(size_t k, uint64_t* ext0, uint64_t* ext1, uint64_t* out0, uint64_t* out1) const;
  // apply stopped before the division by P, as applyDecomposedExtended: for a target switched once.
  void applyExtended(const uint64_t* target, size_t k, const KeyDigit* keys, size_t keyCount, uint64_t* ext0,
                     uint64_t* ext1) const;
  // divideBySpecial, then the division with rounding by the level's last prime (a rescale), in one pass:
  // out0 and out1 receive k - 1 rows, the very words the two divisions give one after the other, for about
  // the cost of the first alone. Needs k >= 2; leaves ext0 and ext1 undefined.
  void divideBySpecialAndLast(size_t k, uint64_t* ext0, uint64_t* ext1, uint64_t* out0, uint64_t* out1) const;
  // ext's k data rows += P times c's (k rows, NTT form): the extended form of a term added after the switch.
  void addTimesSpecial(size_t k, const uint64_t* c, uint64_t* ext) const;
  // P modulo data prime i.
  uint64_t specialProductMod(size_t prime) const;

 private:
  struct Level {
    size_t k = 0;
    // Digit j of the level: data primes [j d, min(j d + d, k)). For d > 1, a converter from the digit's
    // primes to every other prime of the level's extended basis (data primes then special primes).
    std::vector<BaseConverter> digitConverters;
    // Target index of extended-basis prime t in the converter of digit j: [j * (k + s) + t].
    std::vector<size_t> targetIndex;
    LastPrimesDivider modDown;
    // For divideBySpecialAndLast (k >= 2): the centred conversion of the special rows to the data primes
    // (the one modDown makes), P^-1 modulo the last prime, and modulo each other prime floor(q_last / 2)
    // and (P q_last)^-1 with its Shoup quotients (64- and 52-bit).
    BaseConverter specialToData;
    uint64_t specialInvLast = 0, specialInvLastShoup = 0;
    std::vector<uint64_t> halfLast, bothInv, bothInvShoup, bothInvShoup52;
  };

  // Coefficients [x0, x0 + len) of row t of digit j lifted (NTT form): returns them in place when the
  // row is at hand, else writes len words to scratch and returns it.
  using LiftFn = std::function<const uint64_t*(size_t j, size_t t, size_t x0, size_t len, uint64_t* scratch)>;
  const uint64_t* liftDigit(const Level& level, const uint64_t* target, const uint64_t* coeff, size_t j, size_t t,
                            uint64_t* lift) const;
  // Inner product of the lifted digits with the key on extended-basis prime t (t < k: data prime t,
  // else special prime t - k), coefficients [x0, x0 + len), written to row0 / row1 (reduced).
  void innerProductRow(const Level& level, size_t t, size_t x0, size_t len, const LiftFn& lift,
                       const KeyDigit* keys, uint64_t* row0, uint64_t* row1) const;
  // Every row's inner product into ext0 / ext1 ((k + s) rows, data primes first), then the division by P
  // into the outputs; switchRows does both. `sliceable`: lift serves slices of a row (rows may then be
  // cut into coefficient slices to balance the threads); else it is asked for whole rows only.
  void innerProducts(const Level& level, const LiftFn& lift, bool sliceable, const KeyDigit* keys, uint64_t* ext0,
                     uint64_t* ext1) const;
  void divideBySpecial(const Level& level, uint64_t* ext0, uint64_t* ext1, uint64_t* out0, uint64_t* out1,
                       bool accumulate) const;
  void switchRows(const Level& level, const LiftFn& lift, bool sliceable, const KeyDigit* keys, uint64_t* out0,
                  uint64_t* out1, bool accumulate) const;
  LiftFn decomposedLift(const Decomposed& d, const uint32_t* permutation) const;
  const Level& checkedLevel(size_t k, size_t keyCount) const;
  PoolBuffer coefficients(const Level& level, const uint64_t* target) const;

  RnsBasis keyBasis_;
  size_t dataCount_;
  size_t specialCount_;
  size_t digitSize_;
  std::vector<uint64_t> specialProductMod_;  // P mod data prime i
  std::vector<std::unique_ptr<Level>> levels_;  // index k - 1
};

}  // namespace ckks
