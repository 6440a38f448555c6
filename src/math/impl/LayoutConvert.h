#ifndef SRC_MATH_IMPL_LAYOUTCONVERT_H_
#define SRC_MATH_IMPL_LAYOUTCONVERT_H_

#include <cstddef>
#include <vector>

namespace ulvarix {
namespace layout {

/// Walks the column-major positions of `shape` in order and calls
/// f(columnMajorPos, rowMajorPos) for each, without index arithmetic per element
/// beyond one add: the same pairing a row-major and a column-major iterator give.
template <typename F>
void forEachColumnMajor(const std::vector<int>& shape, F f)
{
  std::size_t n = shape.size();
  std::size_t total = 1;
  for (int d : shape)
    total *= static_cast<std::size_t>(d);
  if (total == 0)
    return;
  std::vector<std::size_t> rowStep(n, 1);
  for (std::size_t i = n; i-- > 1;)
    rowStep[i - 1] = rowStep[i] * shape[i];
  std::size_t d0 = n == 0 ? 1 : shape[0];
  std::size_t step0 = n == 0 ? 0 : rowStep[0];
  std::vector<int> idx(n, 0);
  std::size_t p = 0;
  std::size_t q = 0;
  while (true) {
    for (std::size_t i = 0; i < d0; ++i)
      f(p++, q + i * step0);
    // Odometer over dims 1 and up.
    std::size_t d = 1;
    for (; d < n; ++d) {
      q += rowStep[d];
      if (++idx[d] < shape[d])
        break;
      q -= rowStep[d] * shape[d];
      idx[d] = 0;
    }
    if (d >= n)
      return;
  }
}

/// Row-major values into a column-major run.
template <typename T>
void rowMajorToStorage(const T* rowMajor, T* storage, const std::vector<int>& shape)
{
  forEachColumnMajor(shape, [&](std::size_t p, std::size_t q) { storage[p] = rowMajor[q]; });
}

/// A column-major run into row-major values.
template <typename T>
void storageToRowMajor(const T* storage, T* rowMajor, const std::vector<int>& shape)
{
  forEachColumnMajor(shape, [&](std::size_t p, std::size_t q) { rowMajor[q] = storage[p]; });
}

} // namespace layout
} // namespace ulvarix

#endif /* SRC_MATH_IMPL_LAYOUTCONVERT_H_ */
