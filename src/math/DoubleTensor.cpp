/*
 * Builds, fills, flattens and reshapes dense tensors, and checks their shapes. Values sit in
 * column-major order, so the fill and flatten paths convert to and from row-major lists unless the
 * caller passes storageOrder. The init overloads that take a shape reshape first and fill second;
 * a row-major reshape is a flatten in the old shape followed by an init in the new one. Random
 * fills create their own default-seeded engines, so repeated calls share no state.
 */
#include "math/DoubleTensor.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "math/TensorIterator.h"
#include "math/impl/LayoutConvert.h"
#include "math/TensorUtils.h"
#include "hebase/utils/Assert.h"

using namespace std;

namespace ulvarix {

namespace {

// One draw of the standard 53-bit canonical number over a minimal-standard
// engine, written out so that every C++ library gives the same bits.
double canonical(minstd_rand& engine)
{
  const double range = 2147483646.0;
  // Two draws form one number in base 2147483646, the first as the low digit and the second as the
  // high one: (a + b * range) / (range * range). The engine yields 1 to 2147483646, hence the - 1.
  double sum = static_cast<double>(engine() - 1);
  double scale = range;
  sum += static_cast<double>(engine() - 1) * scale;
  scale *= range;
  double res = sum / scale;
  // The largest sums can round up to 1, which has to stay outside the interval.
  if (res >= 1.0)
    res = nextafter(1.0, 0.0);
  return res;
}

} // namespace

DoubleTensor::DoubleTensor() : impl({0}) {}

DoubleTensor::DoubleTensor(const vector<int>& shape) : impl(shape) {}

DoubleTensor::DoubleTensor(initializer_list<int> shape) : impl(vector<int>(shape)) {}

string DoubleTensor::getShapeAsString() const
{
  return TensorUtils::shapeToString(getShape(), -1);
}

// The assertions report their conditions as written: sizes read as int against container sizes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
void DoubleTensor::init(const vector<double>& vals, bool storageOrder)
{
  always_assert(size() == vals.size());
  double* d = data();
  // Below order 2 both orders are the same sequence.
  if (storageOrder || order() < 2) {
    copy(vals.begin(), vals.end(), d);
    return;
  }
  // For shape {2, 3} the list 1 2 3 4 5 6 is stored as 1 4 2 5 3 6.
  layout::rowMajorToStorage(vals.data(), d, getShape());
}

void DoubleTensor::init(const vector<int>& shape, const vector<double>& vals, bool storageOrder)
{
  impl.reshape(shape, true);
  init(vals, storageOrder);
}

void DoubleTensor::init(const vector<int>& shape, double value)
{
  impl.reshape(shape, true);
  impl.setVal(value);
}

void DoubleTensor::init(const vector<vector<double>>& matrix)
{
  always_assert(order() == 2);
  always_assert(getDimSize(0) == matrix.size());
  for (size_t row = 0; row < matrix.size(); ++row) {
    always_assert(getDimSize(1) == matrix.at(row).size());
    for (size_t col = 0; col < matrix[row].size(); ++col)
      at(static_cast<int>(row), static_cast<int>(col)) = matrix[row][col];
  }
}
#pragma GCC diagnostic pop

void DoubleTensor::initRandom() { initRandom(-0.5, 0.5, 0); }

void DoubleTensor::initRandom(double min, double max, double sparseRate)
{
  always_assert(sparseRate >= 0 && sparseRate <= 1);
  if (!std::isfinite(min) || !std::isfinite(max))
    throw invalid_argument("Random values are drawn from a finite range, while [" + to_string(min) + ", " +
                           to_string(max) + ") is not");
  always_assert(min <= max);
  // Both engines start from the same default seed. One draw of sparsity per element decides on
  // zero, and values advances only for elements that are kept, so the kept numbers follow the same
  // sequence at any sparseRate.
  minstd_rand sparsity;
  minstd_rand values;
  double* d = data();
  int n = size();
  // The width of a range of both signs may pass the largest double: the values are then drawn between the
  // bounds directly.
  double width = max - min;
  for (int i = 0; i < n; ++i) {
    double u = canonical(sparsity);
    if (u < sparseRate)
      d[i] = 0;
    else {
      const double v = canonical(values);
      // With min == max the width is 0 and each kept value is min; the rounding step below then
      // leaves it alone.
      d[i] = std::isfinite(width) ? fma(width, v, min) : min * (1 - v) + max * v;
      // Rounding may reach max, which the range leaves out.
      if (d[i] >= max && max > min)
        d[i] = nextafter(max, min);
    }
  }
}

vector<double> DoubleTensor::getFlattened(bool storageOrder) const
{
  const double* d = data();
  if (storageOrder || order() < 2)
    return vector<double>(d, d + size());
  vector<double> res(size());
  layout::storageToRowMajor(d, res.data(), getShape());
  return res;
}

void DoubleTensor::reshape(const vector<int>& shape, bool allowSizeChange, bool storageOrder)
{
  if (storageOrder) {
    impl.reshape(shape, allowSizeChange);
    return;
  }
  // Reading order is kept rather than memory order: {2, 3} with rows 1 2 3 and 4 5 6 becomes {3,
  // 2} with rows 1 2, 3 4 and 5 6.
  vector<double> v = getFlattened(false);
  impl.reshape(shape, allowSizeChange);
  init(v, false);
}

void DoubleTensor::reshape(initializer_list<int> shape, bool allowSizeChange, bool storageOrder)
{
  reshape(vector<int>(shape), allowSizeChange, storageOrder);
}

void DoubleTensor::reshapeLastOrder(const vector<int>& shape, bool allowSizeChange)
{
  reshape(shape, allowSizeChange, false);
}

void DoubleTensor::assertSameShape(const DoubleTensor& other, const string& title,
                                   int ignoreDim) const
{
  string detail;
  if (order() != other.order())
    detail = "Orders mismatch: " + to_string(order()) + " vs " + to_string(other.order());
  else {
    vector<int> s1 = getShape();
    vector<int> s2 = other.getShape();
    // ignoreDim excuses a size difference in one dim, but the orders must still agree; -1 excuses
    // none.
    for (int i = 0; i < order(); ++i) {
      if (i == ignoreDim)
        continue;
      if (s1[i] != s2[i]) {
        detail = "Dimension " + to_string(i) + " size mismatch";
        break;
      }
    }
  }
  if (detail.empty())
    return;
  string msg = title.empty() ? "" : title + ": ";
  msg += "Tensors shape mismatch: " + getShapeAsString() + " vs " + other.getShapeAsString() +
         ": " + detail;
  throw invalid_argument(msg);
}

void DoubleTensor::assertShapeEquals(const vector<int>& shape) const
{
  TensorUtils::assertShapeEquals(shape, getShape(), 0);
}

int DoubleTensor::computeDim(int dim, int order)
{
  always_assert(order >= 0);
  // Negative dims count from the end: -1 with order 4 gives 3.
  return dim < 0 ? dim + order : dim;
}

} // namespace ulvarix
