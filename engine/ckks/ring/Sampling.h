#pragma once

#include <cstddef>
#include <cstdint>

namespace ckks {

class Modulus;
class RandomGenerator;

// Samplers of the small and uniform polynomials of the scheme. Small polynomials are drawn once as
// signed coefficients and then written into each prime's row, so every row holds the same integer.
namespace sampling {

constexpr double gaussianSigma = 3.2;
// Draws beyond this many standard deviations are redrawn.
constexpr double gaussianClip = 6.0;

// Each coefficient uniform in {-1, 0, 1}.
void ternary(RandomGenerator& gen, std::int64_t* out, std::size_t n);
// Exactly hammingWeight coefficients in {-1, 1} at uniformly chosen positions, the rest 0.
void sparseTernary(RandomGenerator& gen, std::int64_t* out, std::size_t n, std::size_t hammingWeight);
// Rounded Gaussian of standard deviation sigma, redrawn beyond clip·sigma.
void gaussian(RandomGenerator& gen, std::int64_t* out, std::size_t n, double sigma = gaussianSigma,
              double clip = gaussianClip);
// Uniform residues modulo q.
void uniform(RandomGenerator& gen, std::uint64_t* out, std::size_t n, const Modulus& q);

// Writes the signed coefficients into rows of n words for each of the primeCount primes.
void smallToRns(const std::int64_t* in, std::size_t n, const Modulus* primes, std::size_t primeCount,
                std::uint64_t* out);

} // namespace sampling
} // namespace ckks
