#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ckks {

// The canonical embedding of a real polynomial of degree N into N/2 complex slots, slot j holding
// the value at ω^(5^j), ω = e^(iπ/N). A real polynomial m is folded into n = N/2 complex numbers
// w_i = m_i + i·m_(i+n) (X^n is i at every slot point), so both directions are one complex FFT of
// size n between a twist by ω^i and the slot permutation.
class SlotFft {
public:
  explicit SlotFft(std::size_t polyDegree);

  std::size_t slotCount() const { return n_; }

  // Slots (n values) to folded coefficients w (n values), in place.
  void slotsToCoeffs(std::complex<double>* values) const;
  // Folded coefficients w (n values) to slots, in place.
  void coeffsToSlots(std::complex<double>* values) const;

private:
  // In-place FFT of size n; sign +1 evaluates with e^(+2πi/n), -1 with its inverse (unscaled).
  void transform(std::complex<double>* a, int sign) const;

  std::size_t n_;
  int logN_;
  std::vector<std::complex<double>> roots_;   // e^(2πik/n), k < n
  std::vector<std::complex<double>> twist_;   // ω^i, i < n
  std::vector<std::uint32_t> slotIndex_;      // slot j sits at FFT output (5^j mod 2N - 1) / 4
  std::vector<std::uint32_t> bitReverse_;
};

} // namespace ckks
