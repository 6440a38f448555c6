#pragma once

// Internal to the BLAKE2 sources: the compression function and the kernels that compute many
// BLAKE2Xb output blocks at once.

#include <cstddef>
#include <cstdint>

namespace ckks {
namespace detail {

extern const std::uint64_t blake2Iv[8];

// Message word order of each of the twelve rounds.
inline constexpr std::uint8_t blake2Sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// F on chaining value h, the sixteen message words m and the byte counter; last sets the final flag.
void blake2Compress(std::uint64_t* h, const std::uint64_t* m, std::uint64_t t0, std::uint64_t t1, bool last);

// Full 64-byte output blocks of BLAKE2Xb. Every output node has the same parameter block except its
// node offset (the block index, which sits in the low half of word 1), and the same input: the root
// digest in the first eight message words, zero padding after it. Block i of the run uses the
// chaining value `h` with word 1 xored by firstIndex + i and writes its 64 bytes to out + 64 i.
// firstIndex + count - 1 must stay below 2^32.
void blake2xbBlocksPortable(const std::uint64_t* h, const std::uint64_t* rootDigest, std::uint64_t firstIndex,
                            std::size_t count, std::uint8_t* out);
void blake2xbBlocksAvx2(const std::uint64_t* h, const std::uint64_t* rootDigest, std::uint64_t firstIndex,
                        std::size_t count, std::uint8_t* out);
void blake2xbBlocksAvx512(const std::uint64_t* h, const std::uint64_t* rootDigest, std::uint64_t firstIndex,
                          std::size_t count, std::uint8_t* out);

bool blake2CpuRunsAvx2();
bool blake2CpuRunsAvx512();

} // namespace detail
} // namespace ckks
