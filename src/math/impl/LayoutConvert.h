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

/// Walks the column-major positions of `shape` in order and calls f(pos, offA, offB)
/// where offA and offB are the sums of index times stepsA and stepsB over the dims:
/// positions in two other layouts of the same logical element (a step of 0 holds a
/// broadcast dim at index 0).
template <typename F>
void forEachStrided(const std::vector<int>& shape, const std::vector<std::size_t>& stepsA,
                    const std::vector<std::size_t>& stepsB, F f)
{
  std::size_t n = shape.size();
  for (int d : shape)
    if (d == 0)
      return;
  std::size_t d0 = n == 0 ? 1 : shape[0];
  std::size_t a0 = n == 0 ? 0 : stepsA[0];
  std::size_t b0 = n == 0 ? 0 : stepsB[0];
  std::vector<int> idx(n, 0);
  std::size_t p = 0, a = 0, b = 0;
  while (true) {
    for (std::size_t i = 0; i < d0; ++i)
      f(p++, a + i * a0, b + i * b0);
    std::size_t d = 1;
    for (; d < n; ++d) {
      a += stepsA[d];
      b += stepsB[d];
      if (++idx[d] < shape[d])
        break;
      a -= stepsA[d] * shape[d];
      b -= stepsB[d] * shape[d];
      idx[d] = 0;
    }
    if (d >= n)
      return;
  }
}

/// Column-major steps of a shape (step of dim 0 is 1).
inline std::vector<std::size_t> columnMajorSteps(const std::vector<int>& shape)
{
  std::vector<std::size_t> steps(shape.size(), 1);
  for (std::size_t i = 1; i < shape.size(); ++i)
    steps[i] = steps[i - 1] * shape[i - 1];
  return steps;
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
