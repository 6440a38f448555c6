// Element-wise arithmetic, reductions and matrix products of DoubleTensor.
#include "math/DoubleTensor.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "math/impl/DenseKernels.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"

#pragma GCC diagnostic ignored "-Wsign-compare"

using namespace std;

namespace ulvarix {

void DoubleTensor::elementAdd(const DoubleTensor& other)
{
  // Equal shapes are required, with no stretching of size-1 dims, so element i of both storage
  // runs has the same coordinates and one flat loop is enough.
  assertSameShape(other, "", -1);
  double* d = data();
  const double* o = other.data();
  for (int i = 0, n = size(); i < n; ++i)
    d[i] = o[i] + d[i];
}

void DoubleTensor::elementSub(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* d = data();
  const double* o = other.data();
  for (int i = 0, n = size(); i < n; ++i)
    d[i] = d[i] - o[i];
}

void DoubleTensor::elementMultiply(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* d = data();
  const double* o = other.data();
  for (int i = 0, n = size(); i < n; ++i)
    d[i] = o[i] * d[i];
}

void DoubleTensor::elementInverse()
{
  double* d = data();
  for (int i = 0, n = size(); i < n; ++i) {
    // Values within 1e-10 of zero count as zero. The work is in place, so a throw leaves the
    // elements before this one already inverted.
    if (MathUtils::isEqual(d[i], 0, 1e-10))
      throw runtime_error("Cannot apply element-wise inverse on a tensor with zero values");
    d[i] = 1 / d[i];
  }
}

void DoubleTensor::addScalar(double x)
{
  double* d = data();
  for (int i = 0, n = size(); i < n; ++i)
    d[i] += x;
}

void DoubleTensor::subtractScalar(double x)
{
  double* d = data();
  for (int i = 0, n = size(); i < n; ++i)
    d[i] -= x;
}

void DoubleTensor::multiplyScalar(double x)
{
  if (x == 1)
    return;
  double* d = data();
  for (int i = 0, n = size(); i < n; ++i)
    d[i] *= x;
}

void DoubleTensor::multiplyScalarsDimWise(int dim, const vector<double>& vals)
{
  always_assert(order() > dim);
  always_assert(vals.size() == getDimSize(dim));
  vector<int> shape = getShape();
  // stride is the distance in storage between neighbours along dim. For shape {2, 3, 4} and dim 1
  // it is 2, blocks of 6 start at 0, 6, 12 and 18, and vals[1] scales positions 2 and 3 of the
  // first block.
  size_t stride = 1;
  for (int i = 0; i < dim; ++i)
    stride *= shape[i];
  size_t n = vals.size();
  double* d = data();
  for (size_t start = 0; start < size(); start += stride * n)
    for (size_t j = 0; j < n; ++j) {
      double* p = d + start + j * stride;
      for (size_t k = 0; k < stride; ++k)
        p[k] *= vals[j];
    }
}

void DoubleTensor::addVector(const DoubleTensor& vector)
{
  always_assert(vector.order() == 2);
  always_assert(vector.getDimSize(1) == 1);
  always_assert(order() == 3);
  always_assert(getDimSize(0) == vector.getDimSize(0));
  always_assert(getDimSize(1) == 1);
  for (int i = 0; i < getDimSize(0); ++i)
    for (int j = 0; j < getDimSize(2); ++j)
      at(i, 0, j) = vector.at(i, 0) + at(i, 0, j);
}

void DoubleTensor::elementPolyEval(const std::vector<double>& coefs)
{
  double* d = data();
  for (int i = 0, n = size(); i < n; ++i) {
    // Powers by repeated multiplication, terms added from the lowest degree up.
    double x = d[i];
    // With x = 3 and coefs {1, 0, 2}, p runs 1, 3, 9 and r runs 1, 1, 19. Another order of
    // additions could change the last bits.
    double r = 0;
    double p = 1;
    for (double c : coefs) {
      double t = p * c;
      r = t + r;
      p = x * p;
    }
    d[i] = r;
  }
}

void DoubleTensor::sign()
{
  double* d = data();
  // Both zeros give 0; NaN fails both tests and gives -1.
  for (int i = 0, n = size(); i < n; ++i)
    d[i] = d[i] == 0 ? 0 : (d[i] > 0 ? 1 : -1);
}

void DoubleTensor::castToInt()
{
  double* d = data();
  for (int i = 0, n = size(); i < n; ++i) {
    double x = d[i];
    // NaN and out-of-range values are dealt with before the cast, because converting them to int
    // is undefined behaviour.
    if (std::isnan(x))
      d[i] = 0;
    else if (x >= 2147483647.0)
      d[i] = 2147483647.0;
    else if (x <= -2147483648.0)
      d[i] = -2147483648.0;
    else
      d[i] = static_cast<double>(static_cast<int>(x));
  }
}

void DoubleTensor::castToBool()
{
  double* d = data();
  for (int i = 0, n = size(); i < n; ++i)
    d[i] = d[i] == 0 ? 0 : 1;
}

double DoubleTensor::sumOfElements() const
{
  const double* d = data();
  double sum = 0;
  for (int i = 0, n = size(); i < n; ++i)
    sum = d[i] + sum;
  return sum;
}

void DoubleTensor::reduceDim(int dim, double (*f)(const vector<double>&))
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  vector<int> shape = getShape();
  // Storage is seen as outer blocks of n runs, each run stride long: the dims before dim make up
  // stride, those after it make up outer.
  size_t n = shape[dim];
  size_t stride = 1;
  for (int i = 0; i < dim; ++i)
    stride *= shape[i];
  vector<int> resShape = shape;
  resShape[dim] = 1;
  DoubleTensor res(resShape);
  double* out = res.data();
  const double* in = data();
  vector<double> vals(n);
  size_t outer = n == 0 ? 0 : size() / (stride * n);
  // An empty dim still yields results, so the block count comes from the result's shape: {2, 0, 3}
  // over dim 1 gives 6 / 2 = 3. f then gets an empty vector, for which sumOf returns 0 and
  // argMinOf returns -1.
  if (n == 0)
    outer = res.size() / stride;
  for (size_t o = 0; o < outer; ++o)
    for (size_t j = 0; j < stride; ++j) {
      // For shape {2, 3, 4} over dim 1, o = 1 and j = 0 gather positions 6, 8 and 10 and write
      // out[2].
      for (size_t k = 0; k < n; ++k)
        vals[k] = in[o * stride * n + k * stride + j];
      out[o * stride + j] = f(vals);
    }
  *this = std::move(res);
}

namespace {

// The strict < keeps the first of equal minima. NaN and +infinity are never below best, so a
// vector of just those gives -1, as an empty one does.
double argMinOf(const vector<double>& v)
{
  double best = numeric_limits<double>::infinity();
  int index = -1;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] < best) {
      best = v[i];
      index = static_cast<int>(i);
    }
  return index;
}

double sumOf(const vector<double>& v)
{
  double sum = 0;
  for (double x : v)
    sum += x;
  return sum;
}

} // namespace

void DoubleTensor::argMinOverDim(int dim) { reduceDim(dim, argMinOf); }

void DoubleTensor::sumOverDim(int dim) { reduceDim(dim, sumOf); }

int DoubleTensor::argmax() const
{
  int n = size();
  if (n == 0)
    return -1;
  const double* d = data();
  const double lowest = numeric_limits<double>::lowest();
  double best = lowest;
  int index = -1;
  // False for NaN and -infinity, which leaves index at -1 until a later element reaches lowest.
  if (d[0] >= lowest) {
    best = d[0];
    index = 0;
  }
  // The <= moves on to later equal values: {3, 5, 5} gives 2. best is never NaN, so a NaN element
  // fails the comparison and is skipped.
  for (int i = 1; i < n; ++i)
    if (best <= d[i]) {
      best = d[i];
      index = i;
    }
  return index;
}

double DoubleTensor::maxAbs() const
{
  const double* d = data();
  double m = 0;
  for (int i = 0, n = size(); i < n; ++i)
    if (abs(d[i]) > m)
      m = abs(d[i]);
  return m;
}

void DoubleTensor::validateFinite(const string& what) const
{
  const double* d = data();
  for (int i = 0, n = size(); i < n; ++i) {
    if (std::isfinite(d[i]))
      continue;
    // Storage order runs dim 0 fastest.
    string index;
    // Peels off one coordinate per dim: with shape {2, 3}, position 3 gives 3 % 2 = 1, then rest 1
    // gives 1 % 3 = 1, so the index is [1, 1].
    int rest = i;
    for (int dim = 0; dim < order(); ++dim) {
      index += (dim == 0 ? "" : ", ") + to_string(rest % getDimSize(dim));
      rest /= getDimSize(dim);
    }
    throw invalid_argument(what + " holds " + to_string(d[i]) + " at index [" + index +
                           "]: only finite numbers can be encoded");
  }
}

void DoubleTensor::getMatrixMultiply(const DoubleTensor& other, DoubleTensor& out) const
{
  if (&out == this || &out == &other) {
    // The output is reshaped before the operands are read: compute aside.
    DoubleTensor res;
    getMatrixMultiply(other, res);
    out = std::move(res);
    return;
  }
  if (order() == 3) {
    getMatrixMultiplyBatch(other, out);
    return;
  }
  always_assert(order() == 2);
  if (other.order() == 3) {
    // The order-2 left operand is repeated along a batch dim as long as other's, so the batch
    // version can pair them slice by slice.
    DoubleTensor copy = *this;
    copy.addDim(2, other.getDimSize(2));
    copy.duplicateOverDim(2);
    copy.getMatrixMultiplyBatch(other, out);
    return;
  }
  always_assert(other.order() == 2);
  always_assert(getDimSize(1) == other.getDimSize(0));
  int m = getDimSize(0);
  int K = getDimSize(1);
  int n = other.getDimSize(1);
  out.reshape({m, n}, true, true);
  // fmaAxpy accumulates onto out, so its old values must be cleared once the shape is set.
  out.impl.setVal(0);
  // Column-major: out(:, j) accumulates this(:, k) * other(k, j) for k ascending,
  // so every element sees its fused multiply-adds in the fixed order.
  const double* a = data();
  const double* b = other.data();
  double* c = out.data();
  // Column j of out starts at j * m, column k of this tensor at k * m. Widening to size_t first
  // keeps these offsets from overflowing int.
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < K; ++k)
      dense::fmaAxpy(c + static_cast<size_t>(j) * m, a + static_cast<size_t>(k) * m,
                     b[k + static_cast<size_t>(j) * K], m);
}

void DoubleTensor::getMatrixMultiplyBatch(const DoubleTensor& other, DoubleTensor& out) const
{
  if (&out == this || &out == &other) {
    DoubleTensor res;
    getMatrixMultiplyBatch(other, res);
    out = std::move(res);
    return;
  }
  // An order-2 right operand is repeated for each batch of this tensor, then the call is made
  // again with the order-3 copy.
  if (other.order() == 2) {
    DoubleTensor copy = other;
    copy.addDim(2, getDimSize(2));
    copy.duplicateOverDim(2);
    getMatrixMultiplyBatch(copy, out);
    return;
  }
  always_assert(other.order() <= 3);
  always_assert(order() == 3);
  always_assert(getDimSize(1) == other.getDimSize(0));
  always_assert(getDimSize(2) == other.getDimSize(2));
  int m = getDimSize(0);
  int K = getDimSize(1);
  int n = other.getDimSize(1);
  int batches = getDimSize(2);
  out.reshape({m, n, batches}, true, true);
  out.impl.setVal(0);
  for (int bi = 0; bi < batches; ++bi) {
    // Batches are the slowest dim, so slice bi is one contiguous matrix: with m = 2 and K = 3,
    // slice 1 of this tensor starts at 6.
    const double* a = data() + static_cast<size_t>(bi) * m * K;
    const double* b = other.data() + static_cast<size_t>(bi) * K * n;
    double* c = out.data() + static_cast<size_t>(bi) * m * n;
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < K; ++k)
        dense::fmaAxpy(c + static_cast<size_t>(j) * m, a + static_cast<size_t>(k) * m,
                       b[k + static_cast<size_t>(j) * K], m);
  }
}

void DoubleTensor::matrixMultiply(const DoubleTensor& other)
{
  DoubleTensor res;
  // The shape changes with the values: {2, 3} times {3, 4} leaves {2, 4} here.
  getMatrixMultiply(other, res);
  *this = std::move(res);
}

void DoubleTensor::matrixMultiplyLeft(const DoubleTensor& other)
{
  DoubleTensor res;
  // The roles swap, so for plain matrices the column count of other must equal the row count of
  // this tensor.
  other.getMatrixMultiply(*this, res);
  *this = std::move(res);
}

} // namespace ulvarix
