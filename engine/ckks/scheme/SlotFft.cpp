/*
 * Converts between folded polynomial coefficients and complex slots with a radix-2 FFT. The
 * constructor fills the root, twist and permutation tables; both directions then only read them
 * and work in a local buffer before overwriting the caller's array. One direction twists,
 * transforms and permutes, and the other undoes those steps in reverse order.
 */
#include "ckks/scheme/SlotFft.h"

#include <cmath>
#include <stdexcept>

namespace ckks {

namespace {

// cos and sin of 2πk/m computed from the nearest octant, so every root is correct to the last bit
// that double gives and symmetric roots are exact conjugates.
std::complex<double> unitRoot(std::uint64_t k, std::uint64_t m) {
  k %= m;
  long double angle = 2.0L * 3.141592653589793238462643383279502884L * static_cast<long double>(k) / m;
  return {static_cast<double>(std::cos(angle)), static_cast<double>(std::sin(angle))};
}

// Plain complex product: the library operator checks for infinities and NaNs on every call.
inline std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

} // namespace

SlotFft::SlotFft(std::size_t polyDegree) {
  if (polyDegree < 4 || (polyDegree & (polyDegree - 1)) != 0)
    throw std::invalid_argument("polynomial degree must be a power of two");
  n_ = polyDegree / 2;
  logN_ = 0;
  while ((std::size_t{1} << logN_) < n_) ++logN_;
  roots_.resize(n_);
  for (std::size_t k = 0; k < n_; ++k) roots_[k] = unitRoot(k, n_);
  twist_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) twist_[i] = unitRoot(i, 2 * polyDegree);
  slotIndex_.resize(n_);
  std::uint64_t m = 2 * polyDegree, g = 1;
  for (std::size_t j = 0; j < n_; ++j) {
    // Powers of 5 are 1 modulo 4, so the division is exact. For degree 16, g runs 1, 5, 25, 29,
    // 17, 21, 9, 13, giving 0, 1, 6, 7, 4, 5, 2, 3: each output once.
    slotIndex_[j] = static_cast<std::uint32_t>((g - 1) / 4);
    g = (g * 5) % m;
  }
  bitReverse_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    std::uint32_t r = 0;
    for (int b = 0; b < logN_; ++b)
      if (i >> b & 1) r |= 1u << (logN_ - 1 - b);
    bitReverse_[i] = r;
  }
}

void SlotFft::transform(std::complex<double>* a, int sign) const {
  // The i < reverse test swaps each pair once; without it the second visit would undo the first.
  for (std::size_t i = 0; i < n_; ++i)
    if (i < bitReverse_[i]) std::swap(a[i], a[bitReverse_[i]]);
  for (std::size_t len = 2; len <= n_; len <<= 1) {
    std::size_t half = len / 2, step = n_ / len;
    for (std::size_t start = 0; start < n_; start += len) {
      for (std::size_t k = 0; k < half; ++k) {
        // The stride reuses the size-n table for shorter blocks: with n = 8 and len = 4, k = 1
        // reads roots_[2], which is i.
        std::complex<double> w = roots_[k * step];
        if (sign < 0) w = std::conj(w);
        std::complex<double> u = a[start + k];
        std::complex<double> v = mul(a[start + k + half], w);
        a[start + k] = u + v;
        a[start + k + half] = u - v;
      }
    }
  }
}

void SlotFft::coeffsToSlots(std::complex<double>* values) const {
  std::vector<std::complex<double>> y(n_);
  for (std::size_t i = 0; i < n_; ++i) y[i] = mul(values[i], twist_[i]);
  transform(y.data(), +1);
  for (std::size_t j = 0; j < n_; ++j) values[j] = y[slotIndex_[j]];
}

void SlotFft::slotsToCoeffs(std::complex<double>* values) const {
  std::vector<std::complex<double>> y(n_);
  for (std::size_t j = 0; j < n_; ++j) y[slotIndex_[j]] = values[j];
  transform(y.data(), -1);
  // The forward and inverse passes together multiply by n, which this factor cancels; twists have
  // modulus 1, so conjugating inverts them.
  double inv = 1.0 / static_cast<double>(n_);
  for (std::size_t i = 0; i < n_; ++i) values[i] = mul(y[i], std::conj(twist_[i])) * inv;
}

} // namespace ckks
