#pragma once

#include <cstdint>

namespace ckks {

using uint128_t = unsigned __int128;

// A prime (or any odd modulus) below 2^61 with the constants that its reductions need.
// Below 2^61 leaves room for the lazy ranges [0, 4q) of the NTT kernels in 64-bit words.
class Modulus {
 public:
  static constexpr int maxBitCount = 61;

  Modulus() = default;
  explicit Modulus(uint64_t value);

  uint64_t value() const { return value_; }
  int bitCount() const { return bitCount_; }
  // floor(2^128 / value) as two words.
  uint64_t barrettLo() const { return barrettLo_; }
  uint64_t barrettHi() const { return barrettHi_; }

  // x mod q for any 64-bit x.
  uint64_t reduce(uint64_t x) const {
    uint64_t qhat = static_cast<uint64_t>((static_cast<uint128_t>(x) * barrettHi_) >> 64);
    uint64_t r = x - qhat * value_;
    return r >= value_ ? r - value_ : r;
  }

  // x mod q for any 128-bit x whose quotient by q fits in 64 bits (always true for x < q * 2^64).
  uint64_t reduce128(uint128_t x) const {
    uint64_t x0 = static_cast<uint64_t>(x);
    uint64_t x1 = static_cast<uint64_t>(x >> 64);
    uint128_t a = (static_cast<uint128_t>(x0) * barrettLo_) >> 64;
    uint128_t b = static_cast<uint128_t>(x0) * barrettHi_;
    uint128_t c = static_cast<uint128_t>(x1) * barrettLo_;
    uint128_t mid = a + static_cast<uint64_t>(b) + static_cast<uint64_t>(c);
    uint64_t qhat = x1 * barrettHi_ + static_cast<uint64_t>(b >> 64) + static_cast<uint64_t>(c >> 64) +
                    static_cast<uint64_t>(mid >> 64);
    uint64_t r = x0 - qhat * value_;
    return r >= value_ ? r - value_ : r;
  }

  // x mod q for x below 2^(2 bitCount()), such as a product of two reduced words plus a reduced word:
  // Barrett's reduction with floor(2^(2 bitCount()) / q), two products where reduce128 takes five.
  uint64_t reduceProduct(uint128_t x) const {
    const uint64_t top = static_cast<uint64_t>(x >> (bitCount_ - 1));
    const uint64_t qhat = static_cast<uint64_t>((static_cast<uint128_t>(top) * productBarrett_) >> (bitCount_ + 1));
    uint64_t r = static_cast<uint64_t>(x) - qhat * value_;  // below 3q: the quotient falls short by at most 2
    r -= r >= 2 * value_ ? 2 * value_ : 0;
    return r >= value_ ? r - value_ : r;
  }

  bool operator==(const Modulus& o) const { return value_ == o.value_; }
  bool operator!=(const Modulus& o) const { return value_ != o.value_; }

 private:
  uint64_t value_ = 0;
  int bitCount_ = 0;
  uint64_t barrettLo_ = 0;
  uint64_t barrettHi_ = 0;
  uint64_t productBarrett_ = 0;  // floor(2^(2 bitCount) / q)
};

}  // namespace ckks
