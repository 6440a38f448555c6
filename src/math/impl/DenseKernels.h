#ifndef SRC_MATH_IMPL_DENSEKERNELS_H_
#define SRC_MATH_IMPL_DENSEKERNELS_H_

#include <cstddef>

namespace ulvarix {
namespace dense {

/// c[i] = fma(a[i], b, c[i]) for i < n: one rounding per step, so results
/// match a plain loop of std::fma bit for bit, on hardware FMA when present.
void fmaAxpy(double* c, const double* a, double b, std::size_t n);

/// The same over strided runs: c[i * cStride] = fma(a[i * aStride], b, c[i * cStride]).
void fmaAxpyStrided(double* c, std::size_t cStride, const double* a, std::size_t aStride,
                    double b, std::size_t n);

} // namespace dense
} // namespace ulvarix

#endif /* SRC_MATH_IMPL_DENSEKERNELS_H_ */
