#include "ckks/word/SimdLevel.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace ckks {

namespace {

SimdLevel detect() {
  __builtin_cpu_init();
  // Every level from AVX2 up may run the AVX2 and FMA kernels.
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
  if (avx512 && __builtin_cpu_supports("avx512ifma")) return SimdLevel::Avx512Ifma;
  if (avx512) return SimdLevel::Avx512;
  if (avx2) return SimdLevel::Avx2;
  return SimdLevel::Portable;
}

SimdLevel clamped(SimdLevel level) {
  return static_cast<int>(level) > static_cast<int>(detectedSimdLevel()) ? detectedSimdLevel() : level;
}

// The start level: the CPU's, or the environment's when it names a lower one. A bad name throws here, and
// again on every later call, since the static is initialised only once that succeeds.
int startLevel() {
  const char* requested = std::getenv("ULVARIX_SIMD_LEVEL");
  if (requested == nullptr || *requested == '\0') return static_cast<int>(detectedSimdLevel());
  return static_cast<int>(clamped(parseSimdLevel(requested)));
}

std::atomic<int>& activeLevel() {
  static std::atomic<int> level{startLevel()};
  return level;
}

}  // namespace

SimdLevel detectedSimdLevel() {
  static const SimdLevel level = detect();
  return level;
}

SimdLevel activeSimdLevel() { return static_cast<SimdLevel>(activeLevel().load(std::memory_order_relaxed)); }

SimdLevel setSimdLevel(SimdLevel level) {
  level = clamped(level);
  activeLevel().store(static_cast<int>(level));
  return level;
}

const char* simdLevelName(SimdLevel level) {
  switch (level) {
  case SimdLevel::Portable: return "portable";
  case SimdLevel::Avx2: return "avx2";
  case SimdLevel::Avx512: return "avx512";
  case SimdLevel::Avx512Ifma: return "avx512ifma";
  }
  return "portable";
}

SimdLevel parseSimdLevel(const std::string& name) {
  for (SimdLevel level : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512, SimdLevel::Avx512Ifma})
    if (name == simdLevelName(level)) return level;
  throw std::invalid_argument("ULVARIX_SIMD_LEVEL is '" + name +
                              "': it must be one of portable, avx2, avx512 or avx512ifma");
}

}  // namespace ckks
