/*
 * Converts int shapes to ublas extents, compares and prints shapes, and computes flat column-major
 * positions.
 */
#include "math/TensorUtils.h"

#include <stdexcept>

#include <boost/numeric/ublas/tensor.hpp>

using namespace std;

namespace ulvarix {

TensorUtils::Extents TensorUtils::getExtents(const vector<int>& shape)
{
  vector<size_t> sizes(shape.begin(), shape.end());
  return Extents(std::move(sizes));
}

TensorUtils::Extents TensorUtils::toExtents(const vector<int>& shape) { return getExtents(shape); }

void TensorUtils::assertShapeEquals(const vector<int>& expected, const vector<int>& actual,
                                    int anyValue)
{
  // The order is compared first, and ok also guards the loop, so actual is never indexed past its
  // end and the scan stops at the first mismatch.
  bool ok = expected.size() == actual.size();
  for (size_t i = 0; ok && i < expected.size(); ++i)
    ok = expected[i] == anyValue || expected[i] == actual[i];
  if (!ok)
    throw runtime_error("Expecting shape " + shapeToString(expected, anyValue) + " but found " +
                        shapeToString(actual, -1));
}

string TensorUtils::shapeToString(const vector<int>& shape, int anyValue)
{
  string res = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0)
      res += ",";
    res += shape[i] == anyValue ? "any" : to_string(shape[i]);
  }
  return res + "]";
}

int TensorUtils::columnMajorIndex(const vector<int>& indices, const vector<int>& extents)
{
  // Indices are not range-checked, and extents needs at least as many entries as indices. For
  // extents {2,3}, indices {1,2} give 1 + 2 * 2 = 5.
  int res = 0;
  int stride = 1;
  for (size_t k = 0; k < indices.size(); ++k) {
    res += indices[k] * stride;
    stride *= extents[k];
  }
  return res;
}

} // namespace ulvarix
