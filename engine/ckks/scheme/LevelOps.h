#pragma once

#include <cstddef>
#include <cstdint>

namespace ckks {

class CkksContext;

// Level changes on one polynomial of k rows (prime-major, NTT form), shared by the encryptor and
// the evaluator.
namespace levelops {

// Divides by the last prime q_(k-1) with rounding, leaving k - 1 rows (the last row is scratch
// afterwards).
void divideByLastPrime(std::uint64_t* poly, std::size_t polyDegree, std::size_t k, const CkksContext& context);

} // namespace levelops
} // namespace ckks
