#ifndef TESTS_MATH_TENSORTESTUTILS_H_
#define TESTS_MATH_TENSORTESTUTILS_H_

#include <vector>

#include "math/DoubleTensor.h"

namespace ulvarix {

/// A tensor of `shape` holding `rowMajor` in row-major order.
inline DoubleTensor makeTensor(const std::vector<int>& shape, const std::vector<double>& rowMajor)
{
  DoubleTensor t(shape);
  t.init(rowMajor, false);
  return t;
}

/// The tensor's values in row-major order.
inline std::vector<double> rows(const DoubleTensor& t) { return t.getFlattened(false); }

} // namespace ulvarix

#endif /* TESTS_MATH_TENSORTESTUTILS_H_ */
