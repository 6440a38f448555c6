#include "ckks/scheme/Encoder.h"

#include "ckks/ring/NttTables.h"
#include "ckks/ring/RnsOps.h"
#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"
#include "ckks/word/Parallel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ckks {

namespace {

// Residue of the integer-valued double c modulo q, exact for every magnitude: c = m·2^e with a
// 53-bit integer m, so c mod q = (m mod q)·(2^e mod q).
std::uint64_t residueOf(double c, const Modulus& q) {
  bool negative = c < 0;
  double a = negative ? -c : c;
  std::uint64_t r;
  if (a < 0x1.0p63) {
    r = q.reduce(static_cast<std::uint64_t>(a));
  } else {
    int e;
    double frac = std::frexp(a, &e); // a = frac·2^e, frac in [0.5, 1)
    std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    r = mulMod(q.reduce(m), powMod(2, static_cast<std::uint64_t>(e - 53), q), q);
  }
  return negative ? negMod(r, q.value()) : r;
}

// Correctly rounded double of the magnitude held in words[0..count) (least significant first).
double wordsToDouble(const std::uint64_t* words, std::size_t count) {
  std::size_t top = count;
  while (top > 0 && words[top - 1] == 0) --top;
  if (top == 0) return 0.0;
  if (top == 1) return static_cast<double>(words[0]);
  std::uint64_t hi = words[top - 1];
  int lead = 63 - __builtin_clzll(hi); // bit index of the leading one within hi
  // Take the 64 bits starting at the leading one; everything below goes to a sticky bit.
  std::uint64_t mant;
  bool sticky = false;
  int shift = 63 - lead;
  if (shift == 0) {
    mant = hi;
    for (std::size_t i = 0; i + 1 < top; ++i) sticky |= words[i] != 0;
  } else {
    std::uint64_t next = words[top - 2];
    mant = (hi << shift) | (next >> (64 - shift));
    sticky = (next << shift) != 0;
    for (std::size_t i = 0; i + 2 < top; ++i) sticky |= words[i] != 0;
  }
  // 64 bits are rounded to 53 by the conversion; a sticky one in bit 0 breaks false ties.
  if (sticky) mant |= 1;
  return std::ldexp(static_cast<double>(mant), static_cast<int>(64 * (top - 1)) - shift);
}

// Centred CRT lift of coefficient i over the primes of a level (rows of N words, first prime first):
// writes |x| into acc (primeCount + 1 words) and returns whether x is negative.
// x = Σ y_j·(Q/q_j) with y_j = r_j·(Q/q_j)^-1 mod q_j lies in [0, kQ); subtracting round(Σ y_j/q_j)·Q
// leaves the centred value in (-Q/2, Q/2].
bool centredLift(const std::uint64_t* rows, std::size_t N, std::size_t i, const ContextLevel& level,
                 const CkksContext& ctx, const double* invPrime, std::uint64_t* acc) {
  std::size_t k = level.primeCount;
  std::fill(acc, acc + k + 1, 0);
  double estimate = 0;
  for (std::size_t j = 0; j < k; ++j) {
    std::uint64_t y = mulMod(rows[j * N + i], level.inversePunctured[j], ctx.prime(j));
    estimate += static_cast<double>(y) * invPrime[j];
    const std::uint64_t* P = level.puncturedProducts.data() + j * k;
    uint128_t carry = 0;
    for (std::size_t w = 0; w < k; ++w) {
      carry += static_cast<uint128_t>(P[w]) * y + acc[w];
      acc[w] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    acc[k] += static_cast<std::uint64_t>(carry);
  }
  std::uint64_t multiple = static_cast<std::uint64_t>(std::nearbyint(estimate));
  // acc -= multiple·Q, in k + 1 words of two's complement.
  const std::uint64_t* Q = level.modulusProduct.data();
  uint128_t product = 0;
  std::uint64_t borrow = 0;
  for (std::size_t w = 0; w <= k; ++w) {
    product += static_cast<uint128_t>(w < k ? Q[w] : 0) * multiple;
    std::uint64_t sub = static_cast<std::uint64_t>(product);
    product >>= 64;
    std::uint64_t before = acc[w], d = before - sub;
    std::uint64_t b1 = before < sub;
    std::uint64_t d2 = d - borrow;
    std::uint64_t b2 = d < borrow;
    acc[w] = d2;
    borrow = b1 | b2;
  }
  bool negative = (acc[k] >> 63) != 0;
  if (negative) {
    std::uint64_t c = 1;
    for (std::size_t w = 0; w <= k; ++w) {
      std::uint64_t v = ~acc[w] + c;
      c = (c && v == 0) ? 1 : 0;
      acc[w] = v;
    }
  }
  return negative;
}

} // namespace

Encoder::Encoder(std::shared_ptr<const CkksContext> context) : context_(std::move(context)), fft_(context_->polyDegree()) {}

const ContextLevel& Encoder::levelFor(const ParmsId& parmsId) const {
  const ContextLevel* level = context_->findLevel(parmsId);
  if (!level) throw std::invalid_argument("parameter id is not a level of this context");
  return *level;
}

void Encoder::checkScale(const ContextLevel& level, double scale) const {
  if (!(scale > 0) || !std::isfinite(scale) || static_cast<int>(std::log2(scale)) + 1 >= level.totalBits)
    throw std::invalid_argument("scale out of bounds");
}

void Encoder::reduceCoefficients(const double* rounded, std::size_t count, const Modulus& q, std::uint64_t* row) {
  double maxAbs = 0;
  for (std::size_t i = 0; i < count; ++i) maxAbs = std::max(maxAbs, std::fabs(rounded[i]));
  if (maxAbs < 0x1.0p63) {
    reduceIntegralDoubles(rounded, row, count, q);
    return;
  }
  // Values of 2^63 and more are m·2^e with a 53-bit m: one table of 2^(e - 53) mod q serves them all.
  std::vector<std::uint64_t> powers(static_cast<std::size_t>(std::max(0, std::ilogb(maxAbs) - 51)));
  for (std::size_t e = 0; e < powers.size(); ++e) powers[e] = e == 0 ? 1 : mulMod(powers[e - 1], 2, q);
  for (std::size_t i = 0; i < count; ++i) {
    double c = rounded[i];
    double a = std::fabs(c);
    std::uint64_t r;
    if (a < 0x1.0p63) {
      r = q.reduce(static_cast<std::uint64_t>(a));
    } else {
      int e;
      double frac = std::frexp(a, &e);
      std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
      r = mulMod(q.reduce(m), powers[static_cast<std::size_t>(e - 53)], q);
    }
    row[i] = c < 0 ? negMod(r, q.value()) : r;
  }
}

namespace {

// 2^(totalBits - 2): the bound of Encoder::coefficientBound.
double boundOfBits(int totalBits) { return std::ldexp(1.0, totalBits - 2); }

// Rounds coefficients in place; throws when one does not fit a level of totalBits.
void roundCoefficients(double* coeffs, std::size_t count, int totalBits) {
  double maxAbs = 0;
  for (std::size_t i = 0; i < count; ++i) {
    double r = std::nearbyint(coeffs[i]);
    if (!std::isfinite(r)) throw std::invalid_argument("encoded values are too large");
    coeffs[i] = r;
    maxAbs = std::max(maxAbs, std::fabs(r));
  }
  if (maxAbs >= boundOfBits(totalBits)) throw std::invalid_argument("encoded values are too large");
}

} // namespace

std::vector<double> Encoder::roundedCoefficients(const std::complex<double>* values, std::size_t count,
                                                 const ContextLevel& level, double scale) const {
  std::size_t n = slotCount();
  if (count > n) throw std::invalid_argument("values_size is too large");
  checkScale(level, scale);
  std::vector<std::complex<double>> w(n);
  for (std::size_t j = 0; j < count; ++j) {
    if (!std::isfinite(values[j].real()) || !std::isfinite(values[j].imag()))
      throw std::invalid_argument("encoded values are too large");
    w[j] = values[j];
  }
  fft_.slotsToCoeffs(w.data());
  std::vector<double> coeffs(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    coeffs[i] = w[i].real() * scale;
    coeffs[i + n] = w[i].imag() * scale;
  }
  roundCoefficients(coeffs.data(), coeffs.size(), level.totalBits);
  return coeffs;
}

std::vector<double> Encoder::encodeToCoefficients(const std::vector<std::complex<double>>& values,
                                                  const ParmsId& parmsId, double scale) const {
  return roundedCoefficients(values.data(), values.size(), levelFor(parmsId), scale);
}

void Encoder::encodeComplex(const std::complex<double>* values, std::size_t count, const ParmsId& parmsId,
                            double scale, Plaintext& out) const {
  const ContextLevel& level = levelFor(parmsId);
  std::vector<double> rounded = roundedCoefficients(values, count, level, scale);
  Plaintext result;
  result.resize(level.parmsId, context_->polyDegree(), level.primeCount, false);
  Parallel::parallelFor(0, level.primeCount, [&](std::size_t j) {
    reduceCoefficients(rounded.data(), rounded.size(), context_->prime(j), result.row(j));
  });
  level.basis.forwardNtt(result.data(), level.primeCount);
  result.setNttForm(true);
  result.setScale(scale);
  out = std::move(result);
}

void Encoder::encode(const std::vector<double>& values, const ParmsId& parmsId, double scale, Plaintext& out) const {
  if (values.size() > slotCount()) throw std::invalid_argument("values_size is too large");
  std::vector<std::complex<double>> c(values.begin(), values.end());
  encodeComplex(c.data(), c.size(), parmsId, scale, out);
}

void Encoder::encode(const std::vector<std::complex<double>>& values, const ParmsId& parmsId, double scale,
                     Plaintext& out) const {
  encodeComplex(values.data(), values.size(), parmsId, scale, out);
}

void Encoder::encode(double value, const ParmsId& parmsId, double scale, Plaintext& out) const {
  const ContextLevel& level = levelFor(parmsId);
  checkScale(level, scale);
  double c = value * scale;
  // A constant polynomial: its NTT is the constant in every position.
  double r = std::nearbyint(c);
  if (!std::isfinite(r) || std::fabs(r) >= boundOfBits(level.totalBits))
    throw std::invalid_argument("encoded values are too large");
  Plaintext result;
  result.resize(level.parmsId, context_->polyDegree(), level.primeCount, r == 0);
  Parallel::parallelFor(0, r == 0 ? 0 : level.primeCount, [&](std::size_t j) {
    std::uint64_t v = residueOf(r, context_->prime(j));
    std::uint64_t* row = result.row(j);
    std::fill(row, row + context_->polyDegree(), v);
  });
  result.setNttForm(true);
  result.setScale(scale);
  out = std::move(result);
}

void Encoder::encode(std::int64_t value, const ParmsId& parmsId, double scale, Plaintext& out) const {
  encode(static_cast<double>(value), parmsId, scale, out);
}

double Encoder::coefficientBound(const ParmsId& parmsId) const { return boundOfBits(levelFor(parmsId).totalBits); }

void Encoder::decode(const Plaintext& plain, std::vector<std::complex<double>>& out) const {
  if (plain.empty()) throw std::invalid_argument("plaintext is not valid for this context");
  const ContextLevel& level = levelFor(plain.parmsId());
  if (plain.primeCount() != level.primeCount || plain.polyDegree() != context_->polyDegree())
    throw std::invalid_argument("plaintext is not valid for this context");
  if (!(plain.scale() > 0)) throw std::invalid_argument("scale out of bounds");
  std::size_t N = context_->polyDegree(), n = N / 2, k = level.primeCount;
  std::vector<std::uint64_t> rows(plain.data(), plain.data() + plain.wordCount());
  if (plain.isNttForm()) level.basis.inverseNtt(rows.data(), k);

  // Most coefficients are far below Q: lift them over the first few primes only, and keep the
  // result when every other prime agrees with it (then it is the centred value modulo Q as well).
  const ContextLevel* small = nullptr;
  for (std::size_t t = 1; t < k; ++t)
    if (context_->level(t - 1).totalBits >= 120) {
      small = &context_->level(t - 1);
      break;
    }
  std::vector<double> coeffs(N);
  std::vector<double> invPrime(k);
  for (std::size_t j = 0; j < k; ++j) invPrime[j] = 1.0 / static_cast<double>(context_->prime(j).value());
  double inverseScale = 1.0 / plain.scale();
  // Coefficients lift independently: blocks of them over the workers.
  constexpr std::size_t block = 1024;
  Parallel::parallelFor(0, (N + block - 1) / block, [&](std::size_t b) {
    std::vector<std::uint64_t> acc(k + 1);
    for (std::size_t i = b * block; i < std::min(N, (b + 1) * block); ++i) {
      const ContextLevel* used = &level;
      bool negative;
      if (small) {
        negative = centredLift(rows.data(), N, i, *small, *context_, invPrime.data(), acc.data());
        std::size_t t = small->primeCount;
        for (std::size_t j = t; j < k && used; ++j) {
          const Modulus& q = context_->prime(j);
          std::uint64_t r = 0;
          for (std::size_t w = t + 1; w-- > 0;) r = q.reduce128((static_cast<uint128_t>(r) << 64) | acc[w]);
          if (negative) r = negMod(r, q.value());
          if (r != rows[j * N + i]) used = nullptr;
        }
        if (used) used = small;
        else used = &level;
      }
      if (used == &level) negative = centredLift(rows.data(), N, i, level, *context_, invPrime.data(), acc.data());
      double v = wordsToDouble(acc.data(), used->primeCount + 1);
      coeffs[i] = (negative ? -v : v) * inverseScale;
    }
  });
  std::vector<std::complex<double>> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = {coeffs[i], coeffs[i + n]};
  fft_.coeffsToSlots(w.data());
  out = std::move(w);
}

void Encoder::decode(const Plaintext& plain, std::vector<double>& out) const {
  std::vector<std::complex<double>> c;
  decode(plain, c);
  out.resize(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) out[i] = c[i].real();
}

} // namespace ckks
