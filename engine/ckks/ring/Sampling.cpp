#include "ckks/ring/Sampling.h"

#include "ckks/word/ModArith.h"
#include "ckks/word/Modulus.h"
#include "ckks/word/RandomGenerator.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace ckks {
namespace sampling {

void ternary(RandomGenerator& gen, std::int64_t* out, std::size_t n) {
  // One byte per coefficient; bytes of 255 are redrawn so the three values are equally likely.
  std::uint8_t buf[256];
  std::size_t have = 0, used = 0;
  for (std::size_t i = 0; i < n;) {
    if (used == have) {
      gen.generate(buf, sizeof(buf));
      have = sizeof(buf);
      used = 0;
    }
    std::uint8_t b = buf[used++];
    if (b == 255) continue;
    out[i++] = static_cast<std::int64_t>(b % 3) - 1;
  }
}

void sparseTernary(RandomGenerator& gen, std::int64_t* out, std::size_t n, std::size_t hammingWeight) {
  if (hammingWeight > n) throw std::invalid_argument("Hamming weight larger than the polynomial degree");
  for (std::size_t i = 0; i < n; ++i) out[i] = 0;
  // Partial Fisher-Yates over the positions: the first hammingWeight of a random permutation.
  std::vector<std::uint32_t> pos(n);
  for (std::size_t i = 0; i < n; ++i) pos[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i < hammingWeight; ++i) {
    std::size_t j = i + static_cast<std::size_t>(gen.uniformBelow(n - i));
    std::swap(pos[i], pos[j]);
    out[pos[i]] = (gen.nextU64() & 1) ? 1 : -1;
  }
}

void gaussian(RandomGenerator& gen, std::int64_t* out, std::size_t n, double sigma, double clip) {
  if (!(sigma > 0) || !(clip > 0)) throw std::invalid_argument("Gaussian parameters must be positive");
  double bound = clip * sigma;
  const double twoPi = 6.283185307179586476925286766559;
  std::size_t i = 0;
  while (i < n) {
    // Box-Muller: two independent normal draws per pair of uniforms. 32 bits per uniform reach
    // beyond 6.6σ, past the usual clip.
    std::uint64_t bits = gen.nextU64();
    double u1 = (static_cast<double>(bits & 0xFFFFFFFFu) + 1.0) * 0x1.0p-32; // (0, 1]
    double u2 = static_cast<double>(bits >> 32) * 0x1.0p-32;
    double r = std::sqrt(-2.0 * std::log(u1)) * sigma;
    double draws[2] = {r * std::cos(twoPi * u2), r * std::sin(twoPi * u2)};
    for (double d : draws) {
      if (i == n) break;
      if (std::fabs(d) > bound) continue;
      out[i++] = static_cast<std::int64_t>(std::nearbyint(d));
    }
  }
}

void uniform(RandomGenerator& gen, std::uint64_t* out, std::size_t n, const Modulus& q) {
  // Rejection below the largest multiple of q under 2^64 keeps the residues unbiased. The words are
  // drawn straight into the output and reduced in place; the rare rejected word closes the gap and the
  // missing tail is drawn again, so out holds the accepted words in stream order.
  std::uint64_t qv = q.value();
  std::uint64_t limit = std::uint64_t(0) - (std::uint64_t(0) - qv) % qv;
  std::size_t filled = 0;
  while (filled < n) {
    gen.generate(out + filled, (n - filled) * sizeof(std::uint64_t));
    std::size_t kept = filled;
    for (std::size_t i = filled; i < n; ++i) {
      std::uint64_t v = out[i];
      if (limit != 0 && v >= limit) continue;
      out[kept++] = q.reduce(v);
    }
    filled = kept;
  }
}

void smallToRns(const std::int64_t* in, std::size_t n, const Modulus* primes, std::size_t primeCount,
                std::uint64_t* out) {
  for (std::size_t j = 0; j < primeCount; ++j) {
    std::uint64_t q = primes[j].value();
    std::uint64_t* row = out + j * n;
    // Negative values get q added through the sign mask: no branch, so the loop vectorises.
    for (std::size_t i = 0; i < n; ++i)
      row[i] = static_cast<std::uint64_t>(in[i]) + (q & static_cast<std::uint64_t>(in[i] >> 63));
  }
}

} // namespace sampling
} // namespace ckks
