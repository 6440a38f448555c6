#ifndef SRC_MATH_TENSORUTILS_H_
#define SRC_MATH_TENSORUTILS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace boost {
namespace numeric {
namespace ublas {
template <class int_type>
class basic_extents;
}
} // namespace numeric
} // namespace boost

namespace ulvarix {

/// Static helpers for shapes (vectors of int, dim 0 first).
class TensorUtils
{
public:
  using Extents = boost::numeric::ublas::basic_extents<std::size_t>;

  /// The extents of a column-major ublas tensor of this shape; callers include
  /// <boost/numeric/ublas/tensor.hpp> themselves to use the result. Shapes of
  /// order below 2 or with a 0 dim are refused with std::length_error.
  static Extents getExtents(const std::vector<int>& shape);
  static Extents toExtents(const std::vector<int>& shape);

  /// Throws std::runtime_error unless `actual` matches `expected`, where an
  /// expected dim equal to `anyValue` matches any size.
  static void assertShapeEquals(const std::vector<int>& expected, const std::vector<int>& actual,
                                int anyValue);

  /// "[2,3]"; entries equal to `anyValue` are written "any".
  static std::string shapeToString(const std::vector<int>& shape, int anyValue);

  /// The position of `indices` in a column-major array of these extents (dim 0 varies fastest).
  static int columnMajorIndex(const std::vector<int>& indices, const std::vector<int>& extents);
};

} // namespace ulvarix

#endif /* SRC_MATH_TENSORUTILS_H_ */
