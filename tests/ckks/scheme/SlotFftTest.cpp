/*
 * Checks the transform between N/2 complex slots and N real coefficients, where coefficient i is
 * the real part and coefficient i + N/2 the imaginary part of entry i. Small degrees are compared
 * with a slow direct evaluation, which also fixes the slot order. A large degree, too costly for
 * that, is checked by going to coefficients and back.
 */
#include "ckks/scheme/SlotFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

// Direct evaluation of a real polynomial at ω^(5^j).
std::vector<std::complex<double>> evaluate(const std::vector<double>& m) {
  std::size_t N = m.size(), n = N / 2;
  std::vector<std::complex<double>> z(n);
  std::uint64_t g = 1;
  for (std::size_t j = 0; j < n; ++j) {
    std::complex<long double> acc = 0;
    for (std::size_t i = 0; i < N; ++i) {
      // The exponent is reduced modulo 2N because ω has order 2N, which keeps the angle below 2π.
      // With N = 4, j = 1 and i = 3, 5 * 3 = 15 becomes 7 and the angle is 7π/4.
      long double angle = 3.14159265358979323846264338327950288L * static_cast<long double>((g * i) % (2 * N)) / N;
      acc += static_cast<long double>(m[i]) * std::complex<long double>(std::cos(angle), std::sin(angle));
    }
    z[j] = {static_cast<double>(acc.real()), static_cast<double>(acc.imag())};
    g = g * 5 % (2 * N);
  }
  return z;
}

} // namespace

TEST(SlotFftTest, MatchesDirectEvaluationInSlotOrder) {
  for (std::size_t N : {4u, 16u, 64u}) {
    std::mt19937_64 rng(N);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> m(N);
    for (auto& x : m) x = d(rng);
    ckks::SlotFft fft(N);
    std::vector<std::complex<double>> w(N / 2);
    for (std::size_t i = 0; i < N / 2; ++i) w[i] = {m[i], m[i + N / 2]};
    fft.coeffsToSlots(w.data());
    auto z = evaluate(m);
    for (std::size_t j = 0; j < N / 2; ++j) EXPECT_LT(std::abs(w[j] - z[j]), 1e-12) << N << " slot " << j;
  }
}

TEST(SlotFftTest, RoundTripAtLargeDegree) {
  std::size_t N = 1 << 14;
  ckks::SlotFft fft(N);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<std::complex<double>> z(N / 2);
  for (auto& x : z) x = {d(rng), d(rng)};
  auto w = z;
  fft.slotsToCoeffs(w.data());
  fft.coeffsToSlots(w.data());
  double err = 0;
  for (std::size_t j = 0; j < z.size(); ++j) err = std::max(err, std::abs(w[j] - z[j]));
  EXPECT_LT(err, 1e-13);
  // 12 is not a power of two, so no transform exists for it.
  EXPECT_THROW(ckks::SlotFft(12), std::invalid_argument);
}
