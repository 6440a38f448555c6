#pragma once

#include <cstddef>
#include <cstdint>

namespace ckks {
namespace detail {

// b[i] = b[i] - a[i]·s[i] mod q for b, a, s in [0, q), with the Shoup quotients of s.
void subtractProduct(std::uint64_t* b, const std::uint64_t* a, const std::uint64_t* s, const std::uint64_t* sShoup,
                     std::size_t n, std::uint64_t q);

} // namespace detail
} // namespace ckks
