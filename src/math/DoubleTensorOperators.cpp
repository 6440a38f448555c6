/*
 * Implements broadcasting arithmetic, matrix products, reductions and shape operations on
 * DoubleTensor. The broadcasting operations first settle the result shape with
 * calcMatBroadcastingOutputShape, then turn each operand's shape into steps over that result, and
 * a single strided walk computes the elements. Their results are built in a separate tensor and
 * moved into the output at the end, so an output may be one of the inputs. Reductions, squeeze,
 * unsqueeze, expand and gather replace the tensor passed to them. Squeeze and unsqueeze first
 * normalise their axes, and the shape helpers depend on that.
 */
#include "math/DoubleTensorOperators.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/TensorIterator.h"
#include "math/impl/LayoutConvert.h"

#pragma GCC diagnostic ignored "-Wsign-compare"

using namespace std;

namespace ulvarix {

namespace {

// Aligns a shape to the last dims by putting ones in front, so [3, 4] at order 4 becomes [1, 1, 3,
// 4]. order must not be below the shape's own size, since the unsigned difference would wrap
// around.
vector<int> padShape(const vector<int>& shape, size_t order)
{
  vector<int> res(order - shape.size(), 1);
  res.insert(res.end(), shape.begin(), shape.end());
  return res;
}

using layout::columnMajorSteps;

// Steps of an operand over the result dims: the operand is aligned to the last
// dims, and dims where it has size 1 (or the given contracted dim) step by 0.
vector<size_t> broadcastSteps(const vector<int>& operandShape, size_t resultOrder, int heldDim)
{
  // heldDim counts in the operand's own dims, not the result's, and -1 holds none. An operand [3,
  // 1, 4] in a result of order 4 has own steps {1, 3, 3} and gets {0, 1, 0, 3}.
  vector<size_t> own = columnMajorSteps(operandShape);
  size_t skip = resultOrder - operandShape.size();
  vector<size_t> steps(resultOrder, 0);
  for (size_t i = 0; i < operandShape.size(); ++i)
    if (operandShape[i] != 1 && static_cast<int>(i) != heldDim)
      steps[skip + i] = own[i];
  return steps;
}

double sumOfValues(const vector<double>& v)
{
  double sum = 0.0;
  for (double x : v)
    sum += x;
  return sum;
}

} // namespace

void DoubleTensorOperators::broadcastingAdd(const DoubleTensor& a, const DoubleTensor& b,
                                            DoubleTensor& out)
{
  broadcastingElementWiseBinaryOp(a, b, add, out);
}

void DoubleTensorOperators::broadcastingSub(const DoubleTensor& a, const DoubleTensor& b,
                                            DoubleTensor& out)
{
  broadcastingElementWiseBinaryOp(a, b, sub, out);
}

void DoubleTensorOperators::broadcastingMul(const DoubleTensor& a, const DoubleTensor& b,
                                            DoubleTensor& out)
{
  broadcastingElementWiseBinaryOp(a, b, mul, out);
}

// Aligns both shapes to their last dims and merges them dim by dim. With isMatMul the last two
// dims follow the matrix product and the leading ones broadcast: [5, 2, 3] and [3, 4] give [5, 2,
// 4].
vector<int> DoubleTensorOperators::calcMatBroadcastingOutputShape(const vector<int>& shape1,
                                                                  const vector<int>& shape2,
                                                                  bool isMatMul)
{
  size_t order = max(shape1.size(), shape2.size());
  // Applies to element-wise operations too, so at least one operand must have two or more dims.
  always_assert(order > 1);
  if (isMatMul) {
    always_assert(shape1.size() > 1);
    always_assert(shape2.size() > 1);
  }
  vector<int> s1 = padShape(shape1, order);
  vector<int> s2 = padShape(shape2, order);
  if (isMatMul && s1[order - 1] != s2[order - 2])
    throw runtime_error("Cannot multiply two matrices of shapes " + vectorToString<int>(s1) +
                        " and " + vectorToString<int>(s2));
  vector<int> res(order);
  for (size_t i = 0; i < order; ++i) {
    if (isMatMul && i == order - 2)
      res[i] = s1[order - 2];
    else if (isMatMul && i == order - 1)
      res[i] = s2[order - 1];
    else {
      int x = s1[i], y = s2[i];
      if (x != y && x != 1 && y != 1)
        throw runtime_error("Cannot add/multiply tensors of shapes " + vectorToString<int>(s1) +
                            " and " + vectorToString<int>(s2));
      // The check above leaves sizes that are equal or paired with a 1, so the larger is the
      // broadcast size.
      res[i] = max(x, y);
    }
  }
  return res;
}

// Maps an index of a broadcast result to the matching index in tensor: surplus leading indexes are
// dropped and dims of size 1 are pinned to 0. The optional dim, counted in the tensor's own dims,
// is pinned as well, as a contraction needs for its starting point.
vector<int> DoubleTensorOperators::modifyBroadcastingIndexes(const vector<int>& indexes,
                                                             const vector<int>& outShape,
                                                             const DoubleTensor& tensor,
                                                             optional<int> dim)
{
  vector<int> shape = tensor.getShape();
  size_t skip = indexes.size() >= shape.size() ? indexes.size() - shape.size() : 0;
  vector<int> res(indexes.begin() + skip, indexes.end());
  always_assert(res.size() == shape.size());
  for (size_t i = 0; i < res.size(); ++i)
    if (shape[i] == 1)
      res[i] = 0;
  if (dim.has_value())
    res.at(*dim) = 0;
  return res;
}

void DoubleTensorOperators::broadcastingElementWiseBinaryOp(const DoubleTensor& a,
                                                            const DoubleTensor& b,
                                                            double (*op)(const double&,
                                                                         const double&),
                                                            DoubleTensor& out)
{
  // Incompatible shapes throw here, before out is touched.
  vector<int> shape = calcMatBroadcastingOutputShape(a.getShape(), b.getShape(), false);
  // Built aside so that an output aliasing an input is still read whole.
  DoubleTensor res(shape);
  if (res.size() == 0) {
    out = std::move(res);
    return;
  }
  // Operand positions follow the result walk with broadcast dims held at 0.
  const double* ad = a.data();
  const double* bd = b.data();
  double* od = res.data();
  layout::forEachStrided(shape, broadcastSteps(a.getShape(), shape.size(), -1),
                         broadcastSteps(b.getShape(), shape.size(), -1),
                         [&](size_t p, size_t pa, size_t pb) { od[p] = op(ad[pa], bd[pb]); });
  out = std::move(res);
}

// Contracts the last dim of mat1 with the second-to-last dim of mat2. Holding those dims at step 0
// makes p1 ignore the result column and p2 ignore the result row. For [2, 3] times [3, 4], result
// element (1, 2) has p1 = 1 and p2 = 6.
void DoubleTensorOperators::broadcastingMatMul(const DoubleTensor& mat1, const DoubleTensor& mat2,
                                               DoubleTensor& out)
{
  vector<int> shape = calcMatBroadcastingOutputShape(mat1.getShape(), mat2.getShape(), true);
  int dim1 = mat1.order() - 1;
  int dim2 = mat2.order() - 2;
  int commonSize = mat2.getDimSize(dim2);
  always_assert((dim1 >= 0 ? mat1.getDimSize(dim1) : 1) == commonSize);
  DoubleTensor res(shape);
  if (res.size() == 0) {
    out = std::move(res);
    return;
  }
  // Each result element starts both operands at index 0 of their contracted
  // dims and accumulates in ascending order of the contracted index.
  const size_t step1 = columnMajorSteps(mat1.getShape())[dim1];
  const size_t step2 = columnMajorSteps(mat2.getShape())[dim2];
  const double* d1 = mat1.data();
  const double* d2 = mat2.data();
  double* od = res.data();
  layout::forEachStrided(shape, broadcastSteps(mat1.getShape(), shape.size(), dim1),
                         broadcastSteps(mat2.getShape(), shape.size(), dim2),
                         [&](size_t p, size_t p1, size_t p2) {
                           double acc = 0;
                           // In that example the steps are 2 and 1, so the sum pairs positions 1,
                           // 3, 5 of mat1 with 6, 7, 8 of mat2. A contracted size of 0 leaves the
                           // element at 0.
                           for (int t = 0; t < commonSize; ++t)
                             acc = fma(d1[p1 + t * step1], d2[p2 + t * step2], acc);
                           od[p] = acc;
                         });
  out = std::move(res);
}

// reduceDim leaves dim with size 1, and without keepDims that dim is then dropped. Dropping needs
// at least two dims, so the result never ends up with none.
void DoubleTensorOperators::reduceSum(DoubleTensor& dt, int dim, bool keepDims)
{
  always_assert(dim < dt.order());
  always_assert(dim >= 0);
  dt.reduceDim(dim, sumOfValues);
  if (!keepDims) {
    vector<int> shape = dt.getShape();
    always_assert(shape.size() >= 2);
    always_assert(shape.at(dim) == 1);
    shape.erase(shape.begin() + dim);
    dt.reshape(shape, false, true);
  }
}

void DoubleTensorOperators::reduceMean(DoubleTensor& dt, int dim, bool keepDims)
{
  always_assert(dim < dt.order());
  always_assert(dim >= 0);
  // The size has to be read first, because reduceSum shrinks the dim to 1 or removes it.
  int n = dt.getDimSize(dim);
  reduceSum(dt, dim, keepDims);
  dt.multiplyScalar(1.0 / n);
}

// Undoes a broadcast by summing over the dims it added or stretched. Reducing [5, 2, 3] to [2, 1]
// first sums away the leading 5, then sums the 3 down to 1.
void DoubleTensorOperators::reduceSumToShape(DoubleTensor& dt, const vector<int>& shape)
{
  // Broadcasting aligns to the last dims, so the surplus dims are at the front and dim 0 is the
  // one to remove each time.
  while (dt.order() > static_cast<int>(shape.size()))
    reduceSum(dt, 0, false);
  for (int i = 0; i < dt.order(); ++i)
    if (shape.at(i) == 1)
      reduceSum(dt, i, true);
  // Catches targets that summing cannot reach, such as a differing size other than 1 or a target
  // with more dims. dt has already been changed by then.
  always_assert(dt.getShape() == shape);
}

// Turns the requested axes into non-negative ones and checks that each has size 1. No axes at all
// means every dim of size 1. Repeated axes stay in the list and do no harm, as
// getSqueezeOutputShape only tests membership.
vector<int> DoubleTensorOperators::modifySqueezeAxes(const vector<int>& axes,
                                                     const vector<int>& shape)
{
  int n = static_cast<int>(shape.size());
  vector<int> res;
  if (axes.empty()) {
    for (int i = 0; i < n; ++i)
      if (shape[i] == 1)
        res.push_back(i);
    return res;
  }
  for (int axis : axes) {
    if (axis < -n || axis >= n)
      throw runtime_error("Illegal axis " + to_string(axis) + " for squeeze with input " +
                          vectorToString<int>(shape, true));
    int a = DoubleTensor::computeDim(axis, n);
    if (shape[a] != 1)
      throw runtime_error("Illegal axis " + to_string(a) + " for squeeze with input " +
                          vectorToString<int>(shape, true) + ", dimension size is not 1");
    res.push_back(a);
  }
  return res;
}

// Expects axes already made non-negative by modifySqueezeAxes; a negative one would match no dim
// and be ignored.
vector<int> DoubleTensorOperators::getSqueezeOutputShape(const vector<int>& axes,
                                                         const vector<int>& shape)
{
  vector<int> res;
  for (size_t i = 0; i < shape.size(); ++i)
    if (find(axes.begin(), axes.end(), static_cast<int>(i)) == axes.end())
      res.push_back(shape[i]);
  return res;
}

void DoubleTensorOperators::squeeze(DoubleTensor& dt, const vector<int>& axes)
{
  vector<int> shape = dt.getShape();
  dt.reshape(getSqueezeOutputShape(modifySqueezeAxes(axes, shape), shape), false, true);
}

vector<int> DoubleTensorOperators::modifyUnsqueezeAxes(const vector<int>& axes,
                                                       const vector<int>& shape)
{
  if (axes.empty())
    throw runtime_error("Empty axes were provided to Unsqueeze");
  // Axes refer to the output, whose order is the input's plus one per axis. For shape [3, 4] and
  // axes {0, -1} this is 4, and the axes become {0, 3}.
  int r = static_cast<int>(shape.size() + axes.size());
  vector<int> res;
  for (int axis : axes) {
    if (axis < -r || axis >= r)
      throw runtime_error("Illegal axis " + to_string(axis) + " for unsqueeze with input of order " +
                          to_string(r));
    res.push_back(DoubleTensor::computeDim(axis, r));
  }
  // Ascending order lets getUnsqueezeOutputShape insert one by one at final positions: [3, 4]
  // becomes [1, 3, 4] and then [1, 3, 4, 1]. Starting with axis 3 would insert beyond the end of a
  // two-element shape.
  sort(res.begin(), res.end());
  return res;
}

vector<int> DoubleTensorOperators::getUnsqueezeOutputShape(const vector<int>& axes,
                                                           const vector<int>& shape)
{
  vector<int> res = shape;
  for (int axis : axes)
    res.insert(res.begin() + axis, 1);
  return res;
}

void DoubleTensorOperators::unsqueeze(DoubleTensor& dt, const vector<int>& axes)
{
  vector<int> shape = dt.getShape();
  dt.reshape(getUnsqueezeOutputShape(modifyUnsqueezeAxes(axes, shape), shape), false, true);
}

// Multiplies by a tensor of ones so that the broadcasting rules do the stretching. Those rules
// work both ways, so a 1 in shape keeps the size dt has: [3, 1] expanded to [2, 1, 4] gives [2, 3,
// 4].
void DoubleTensorOperators::expand(DoubleTensor& dt, const vector<int>& shape)
{
  DoubleTensor ones;
  ones.init(shape, 1.0);
  DoubleTensor res;
  broadcastingElementWiseBinaryOp(dt, ones, mul, res);
  dt = std::move(res);
}

// Picks entries of data along axis, so that the dims of indices take the place of that axis. Data
// [5, 6, 7] with indices [2, 3] and axis 1 gives [5, 2, 3, 7].
void DoubleTensorOperators::gather(DoubleTensor& data, const DoubleTensor& indices, int axis)
{
  int order = data.order();
  always_assert(order > 0);
  always_assert(axis < order);
  always_assert(axis >= -order);
  axis = DoubleTensor::computeDim(axis, order);
  int axisDimSize = data.getDimSize(axis);
  // The whole index tensor is checked before any copying: values must be whole numbers, and
  // negative ones down to -axisDimSize count from the end.
  for (int i = 0; i < indices.size(); ++i) {
    double index = indices.at(i);
    always_assert(index == int(index));
    always_assert(index >= -axisDimSize);
    always_assert(index < axisDimSize);
  }
  vector<int> dataShape = data.getShape();
  vector<int> indShape = indices.getShape();
  vector<int> resShape(dataShape.begin(), dataShape.begin() + axis);
  resShape.insert(resShape.end(), indShape.begin(), indShape.end());
  resShape.insert(resShape.end(), dataShape.begin() + axis + 1, dataShape.end());
  always_assert(resShape.size() == (indices.order() + order - 1));

  DoubleTensor res(resShape);
  if (res.size() > 0) {
    vector<size_t> dataSteps = columnMajorSteps(dataShape);
    vector<size_t> indSteps = columnMajorSteps(indShape);
    int indOrder = indices.order();
    TensorIterator it(resShape, true);
    do {
      const vector<int>& t = it.getIndices();
      size_t indPos = 0;
      // Dims axis to axis + indOrder - 1 of the result index address the index tensor.
      for (int k = 0; k < indOrder; ++k)
        indPos += t[axis + k] * indSteps[k];
      int value = DoubleTensor::computeDim(static_cast<int>(indices.data()[indPos]), axisDimSize);
      size_t dataPos = 0;
      for (int k = 0; k < axis; ++k)
        dataPos += t[k] * dataSteps[k];
      dataPos += value * dataSteps[axis];
      // Later data dims are shifted in the result because indOrder dims replaced one. With the
      // shapes above, data dim 2 is read from t[2 - 1 + 2] = t[3].
      for (int k = axis + 1; k < order; ++k)
        dataPos += t[k - 1 + indOrder] * dataSteps[k];
      res.data()[it.getPos()] = data.data()[dataPos];
    } while (it.next());
  }
  data = std::move(res);
}

} // namespace ulvarix
