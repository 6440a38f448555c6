#pragma once

// Which vector instructions the engine's kernels use. Detected once from the CPU; the environment variable
// ULVARIX_SIMD_LEVEL ("portable", "avx2", "avx512" or "avx512ifma") lowers it, for example to reproduce a
// user's older machine or to test every kernel family on one CPU. A level above what the CPU runs is
// clamped to the CPU's level (a program set up for another machine still runs); an unknown name is refused
// with std::invalid_argument by the first operation that needs the level. Every level gives bit-identical
// results: the kernels differ in speed only.

#include <string>

namespace ckks {

enum class SimdLevel { Portable = 0, Avx2 = 1, Avx512 = 2, Avx512Ifma = 3 };

// The best level the CPU runs (AVX2 means AVX2 with FMA; AVX-512 means the F, DQ, VL and BW extensions
// together). A level names the instructions a kernel may use, not the kernel: where a narrower one runs
// faster on this CPU (a double-precision kernel for primes below 2^50, say), the dispatcher takes that.
SimdLevel detectedSimdLevel();
// The level the kernels use now: detected, lowered by ULVARIX_SIMD_LEVEL or setSimdLevel.
SimdLevel activeSimdLevel();
// Lowers or restores the level (never above what the CPU runs); returns the level now active.
SimdLevel setSimdLevel(SimdLevel level);

// "portable", "avx2", "avx512" or "avx512ifma".
const char* simdLevelName(SimdLevel level);
// The level of one of those names; std::invalid_argument for any other.
SimdLevel parseSimdLevel(const std::string& name);

}  // namespace ckks
