#pragma once

#include <cstdint>
#include <vector>

#include "ckks/ring/RnsBasis.h"
#include "ckks/word/MemoryPool.h"

namespace ckks {

// Fast base conversion of coefficient-form residues from one basis B = {b_i} to another C = {c_t}:
// out_t = sum_i [x_i * (B/b_i)^-1]_{b_i} * (B/b_i) mod c_t, which equals x + u * B for some 0 <= u < |B|
// (no correction of the overflow u: hybrid key switching absorbs it). A centred converter takes the terms
// [x_i * (B/b_i)^-1]_{b_i} in (-b_i/2, b_i/2] instead: it gives x' + u * B with x' the centred residue of
// x and -|B|/2 <= u <= |B|/2, an error without the bias (|B| - 1)/2 that would otherwise land on every
// coefficient alike.
class BaseConverter {
 public:
  BaseConverter() = default;
  BaseConverter(const RnsBasis& from, const RnsBasis& to, bool centred = false);

  const RnsBasis& from() const { return from_; }
  const RnsBasis& to() const { return to_; }

  // in: from.size() x n words, out: to.size() x n words, both coefficient form, prime-major.
  void convert(const uint64_t* in, uint64_t* out) const;
  // Converts only the coefficients [begin, end) of every prime.
  void convertRange(const uint64_t* in, uint64_t* out, size_t begin, size_t end) const;
  // Converts to the single target prime `target` (n words out).
  void convertToOne(const uint64_t* in, size_t target, uint64_t* out) const;

  // The two halves of convertToOne, for callers that convert one input to many targets: the terms
  // [x_i * (B/b_i)^-1]_{b_i} of source prime i (n words; out may be in), then their sum on one target.
  void scaleTerms(size_t i, const uint64_t* in, uint64_t* out) const;
  void sumTermsToOne(const uint64_t* terms, size_t target, uint64_t* out) const;

 private:
  void splitConstants(size_t t);

  RnsBasis from_, to_;
  std::vector<uint64_t> hatInv_, hatInvShoup_;  // (B/b_i)^-1 mod b_i
  std::vector<uint64_t> hatMod_;                // (B/b_i) mod c_t at [t * |B| + i]
  std::vector<uint64_t> hatModShoup52_;         // floor(hat * 2^52 / c_t) where c_t < 2^50, else 0
  bool fromFits52_ = false;                     // every b_i below 2^52
  bool fromFits51_ = false;                     // every b_i below 2^51
  std::vector<uint64_t> hatSplit_;              // hat split at bit 30 for the vector sums (4 words each)
  std::vector<size_t> sumGroup_;                // the vector sums' terms between reductions, for each c_t
  std::vector<uint64_t> halves_;                // floor(b_i / 2)
  bool centred_ = false;
  std::vector<uint64_t> negProductMod_;         // -B mod c_t (centred only)
};

// Division with rounding by the product D of the trailing primes of a polynomial: from x over K ∪ D (NTT
// form), out = round(x / D) over K (NTT form). Used to rescale (D one prime) and to leave the special
// primes after key switching. Exact for one dropped prime; with s of them the centred fast conversion may
// give round(x / D) - u with |u| <= s / 2, which key switching absorbs as noise.
class LastPrimesDivider {
 public:
  LastPrimesDivider() = default;
  LastPrimesDivider(const RnsBasis& keep, const RnsBasis& drop);

  const RnsBasis& keep() const { return keep_; }
  const RnsBasis& drop() const { return drop_; }

  // keepIn: keep.size() x n (may equal out), dropIn: drop.size() x n; both NTT form. dropIn is left as is.
  void divideRound(const uint64_t* keepIn, const uint64_t* dropIn, uint64_t* out) const;
  // The same on `count` polynomials at once, their rows spread over the threads together.
  void divideRound(size_t count, const uint64_t* const* keepIn, const uint64_t* const* dropIn,
                   uint64_t* const* out) const;

  // The two steps of divideRound, for callers that produce the keep rows one prime at a time.
  // 1. In place on the dropped rows (NTT form in, coefficient form out): x + floor(D/2) over D for one
  //    dropped prime; for several, the terms of the (centred) conversion of x.
  void prepareDropped(uint64_t* dropRows) const;
  // The same on the dropped rows of `count` polynomials, all their rows spread over the threads together.
  void prepareDropped(size_t count, uint64_t* const* dropRows) const;
  // 2. Row i of the result from row i of x (NTT form) and the prepared dropped rows; `scratch` holds n
  //    words. out may equal keepRow. With `accumulate`, the result is added to out instead.
  void finishRow(size_t i, const uint64_t* keepRow, const uint64_t* preparedDrop, uint64_t* out, uint64_t* scratch,
                 bool accumulate = false) const;

 private:
  // Step 1 on dropped row j (at `row`), copied first from `from` unless that is null.
  void prepareDroppedRow(size_t j, const uint64_t* from, uint64_t* row) const;

  RnsBasis keep_, drop_;
  BaseConverter toKeep_;
  std::vector<uint64_t> halfDrop_;     // floor(D/2) mod each drop prime
  std::vector<uint64_t> halfKeep_;     // floor(D/2) mod each keep prime
  std::vector<uint64_t> dInv_, dInvShoup_;  // D^-1 mod each keep prime
  std::vector<uint64_t> dInvShoup52_;       // floor(D^-1 * 2^52 / q_i)
};

// The two row steps of a division with rounding by dropped primes, on one kept prime q, at the best kernel
// level: y = ([src]_q - h) mod q, src reduced first when `reduce` (below 2^61; else below q); and
// out (+)= (x + q - y) d mod q for reduced x and y, with dShoup = floor(d 2^64 / q) and
// dShoup52 = floor(d 2^52 / q).
void divisionPrepareRow(const uint64_t* src, uint64_t* y, size_t n, const Modulus& q, uint64_t h, bool reduce);
void divisionFinishRow(const uint64_t* x, const uint64_t* y, uint64_t* out, size_t n, const Modulus& q, uint64_t d,
                       uint64_t dShoup, uint64_t dShoup52, bool accumulate);

}  // namespace ckks
