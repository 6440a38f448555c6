#ifndef TESTS_MATH_TILETENSORTESTUTILS_H_
#define TESTS_MATH_TILETENSORTESTUTILS_H_

#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace ulvarix {
namespace tt {

/// A shape from dims given in order.
inline TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  return s;
}

/// A tensor of the given sizes with distinct values (row-major 1, 2, 3, ...).
inline DoubleTensor counting(const std::vector<int>& sizes, double start = 1)
{
  DoubleTensor t(sizes);
  std::vector<double> vals(t.size());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = start + static_cast<double>(i);
  t.init(vals, false);
  return t;
}

inline void expectNear(const DoubleTensor& actual, const DoubleTensor& expected, double eps = 1e-6)
{
  ASSERT_EQ(actual.getShape(), expected.getShape());
  std::vector<double> a = actual.getFlattened(true);
  std::vector<double> e = expected.getFlattened(true);
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_NEAR(a[i], e[i], eps) << "at storage index " << i;
}

/// The message of what f throws; empty when nothing is thrown.
template <typename F>
std::string errorOf(F f)
{
  std::string res;
  try {
    f();
  } catch (const std::exception& e) {
    res = e.what();
  }
  return res;
}

} // namespace tt
} // namespace ulvarix

#endif /* TESTS_MATH_TILETENSORTESTUTILS_H_ */
