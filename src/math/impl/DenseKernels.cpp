#include "math/impl/DenseKernels.h"

#include <cmath>

namespace ulvarix {
namespace dense {

namespace {

using AxpyFn = void (*)(double* __restrict, const double* __restrict, double, std::size_t);
using StridedFn = void (*)(double*, std::size_t, const double*, std::size_t, double, std::size_t);

void axpyPortable(double* __restrict c, const double* __restrict a, double b, std::size_t n)
{
  for (std::size_t i = 0; i < n; ++i)
    c[i] = std::fma(a[i], b, c[i]);
}

void stridedPortable(double* c, std::size_t cs, const double* a, std::size_t as, double b,
                     std::size_t n)
{
  for (std::size_t i = 0; i < n; ++i)
    c[i * cs] = std::fma(a[i * as], b, c[i * cs]);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Without -mfma std::fma is a library call; these copies are compiled for the
// FMA instruction set and chosen at start-up when the processor has it.
__attribute__((target("avx2,fma"), optimize("tree-vectorize"))) void
axpyFma(double* __restrict c, const double* __restrict a, double b, std::size_t n)
{
  for (std::size_t i = 0; i < n; ++i)
    c[i] = __builtin_fma(a[i], b, c[i]);
}

__attribute__((target("avx2,fma"))) void stridedFma(double* c, std::size_t cs, const double* a,
                                                    std::size_t as, double b, std::size_t n)
{
  for (std::size_t i = 0; i < n; ++i)
    c[i * cs] = __builtin_fma(a[i * as], b, c[i * cs]);
}

bool hasFma()
{
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
}

// Chosen on first use, so that callers running during static initialisation are served too.
AxpyFn axpyImpl()
{
  static const AxpyFn f = hasFma() ? axpyFma : axpyPortable;
  return f;
}

StridedFn stridedImpl()
{
  static const StridedFn f = hasFma() ? stridedFma : stridedPortable;
  return f;
}
#else
AxpyFn axpyImpl() { return axpyPortable; }
StridedFn stridedImpl() { return stridedPortable; }
#endif

} // namespace

void fmaAxpy(double* c, const double* a, double b, std::size_t n)
{
  if (c == a) {
    // Aliased operands: the restrict-qualified kernels do not apply.
    stridedImpl()(c, 1, a, 1, b, n);
    return;
  }
  axpyImpl()(c, a, b, n);
}

void fmaAxpyStrided(double* c, std::size_t cStride, const double* a, std::size_t aStride,
                    double b, std::size_t n)
{
  stridedImpl()(c, cStride, a, aStride, b, n);
}

} // namespace dense
} // namespace ulvarix
