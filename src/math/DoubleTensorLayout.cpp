// Slices and layout operations of DoubleTensor.
#include "math/DoubleTensor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "math/TensorIterator.h"
#include "math/TensorIteratorTargets.h"
#include "math/impl/LayoutConvert.h"
#include "hebase/utils/Assert.h"

#pragma GCC diagnostic ignored "-Wsign-compare"

using namespace std;

namespace ulvarix {

// Rebuilds the tensor in the shape walked by it, reading old values through src. The caller must
// have made src the target of it, since only it is advanced here. Positions where src is not valid
// become 0.
void DoubleTensor::reshapeByIterators(TensorIterator& it, TensorIterator& src)
{
  DoubleTensor res(it.getDims());
  // The loop body runs before the first test of next(), so an empty result must bypass it.
  if (res.size() > 0) {
    double* out = res.data();
    const double* in = data();
    do {
      out[it.getPos()] = src.isValid() ? in[src.getPos()] : 0;
    } while (it.next());
  }
  *this = std::move(res);
}

void DoubleTensor::reorderDims(const vector<int>& dimOrder)
{
  vector<int> oldShape = getShape();
  if (dimOrder.size() > oldShape.size())
    throw out_of_range("reorderDims: more dims given than the tensor has");
  vector<int> newShape;
  vector<bool> seen(oldShape.size(), false);
  for (int d : dimOrder) {
    // The checked at() has to come first: it rejects an index outside the shape, negative ones
    // included, before seen[d] is accessed unchecked.
    newShape.push_back(oldShape.at(d));
    if (seen[d])
      throw invalid_argument("reorderDims: the dim order must be a permutation of the dims");
    seen[d] = true;
  }
  // Together with the size check above and the duplicate check in the loop, this leaves only full
  // permutations.
  if (dimOrder.size() < oldShape.size())
    throw invalid_argument("reorderDims: the dim order must be a permutation of the dims");
  // New dim i steps through the old storage as old dim dimOrder[i] does.
  vector<size_t> oldSteps = layout::columnMajorSteps(oldShape);
  // For shape [2, 3, 4] and dimOrder {2, 0, 1}, the old steps {1, 2, 6} become {6, 1, 2} over the
  // new shape [4, 2, 3].
  vector<size_t> srcSteps(dimOrder.size());
  for (size_t i = 0; i < dimOrder.size(); ++i)
    srcSteps[i] = oldSteps[dimOrder[i]];
  DoubleTensor res(newShape);
  const double* in = data();
  double* out = res.data();
  layout::forEachStrided(newShape, srcSteps, vector<size_t>(newShape.size(), 0),
                         [&](size_t p, size_t q, size_t) { out[p] = in[q]; });
  *this = std::move(res);
}

// Swaps two entries of the identity order and lets reorderDims move the data. The checked at()
// throws for a dim outside the tensor.
void DoubleTensor::transpose(int dim1, int dim2)
{
  always_assert(order() >= 2);
  vector<int> perm(order());
  for (int i = 0; i < order(); ++i)
    perm[i] = i;
  swap(perm.at(dim1), perm.at(dim2));
  reorderDims(perm);
}

// Inserting a dim of size 1 leaves element positions unchanged, so a reshape is enough for that
// step. The growth to size is left to resizeDim, so the old values land at index 0 and are not
// repeated; duplicateOverDim can do that afterwards.
void DoubleTensor::addDim(int dim, int size)
{
  always_assert(order() >= dim);
  always_assert(dim >= 0);
  vector<int> shape = getShape();
  shape.insert(shape.begin() + dim, 1);
  impl.reshape(shape, false);
  resizeDim(dim, size);
}

// Shrinking drops the indexes from size upward, and growing fills the new ones with 0. The source
// iterator keeps the old shape while following the new one, so it can stand outside the old data,
// and reshapeByIterators turns such positions into zeros.
void DoubleTensor::resizeDim(int dim, int size)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  if (size == getDimSize(dim))
    return;
  vector<int> oldShape = getShape();
  vector<int> newShape = oldShape;
  newShape[dim] = size;
  TensorIterator it(newShape, true);
  PermissiveTensorIterator src(oldShape, true);
  it.setTarget(src);
  reshapeByIterators(it, src);
}

// Dropping a dim of size 1 moves no element, so only the shape changes.
void DoubleTensor::removeDim(int dim)
{
  if (dim < 0 || dim >= order())
    throw invalid_argument("DoubleTensor::removeDim - given dim is out of range.");
  if (getDimSize(dim) != 1)
    throw invalid_argument("DoubleTensor::removeDim - given dim is not of size 1, this is not supported.");
  vector<int> shape = getShape();
  shape.erase(shape.begin() + dim);
  impl.reshape(shape, false);
}

// Copies index 0 of dim over the other indexes, overwriting whatever they held. For shape [2, 3]
// and dim 1, elements 0 and 1 are copied to positions 2 to 3 and 4 to 5.
void DoubleTensor::duplicateOverDim(int dim)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  vector<int> shape = getShape();
  int n = shape[dim];
  if (n == 1)
    return;
  size_t stride = 1;
  for (int i = 0; i < dim; ++i)
    stride *= shape[i];
  size_t block = stride * n;
  double* d = data();
  for (size_t start = 0; start < size(); start += block)
    for (int j = 1; j < n; ++j)
      copy_n(d + start, stride, d + start + j * stride);
}

// Adds or removes trailing dims of size 1, which leaves the element order alone. A trailing dim of
// another size trips the assertion before the tensor is touched.
void DoubleTensor::changeOrder(int numDims)
{
  always_assert(numDims > 0);
  if (numDims == order())
    return;
  vector<int> newShape = getShape();
  while (static_cast<int>(newShape.size()) < numDims)
    newShape.push_back(1);
  while (static_cast<int>(newShape.size()) > numDims) {
    always_assert(newShape.back() == 1);
    newShape.pop_back();
  }
  impl.reshape(newShape, false);
}

// Collapses the dims before axis into the first dim and the rest into the second. Shape [2, 3, 4]
// becomes [2, 12] for axis 1, [1, 24] for axis 0 and [24, 1] for axis 3, as an empty product is 1.
void DoubleTensor::flatten(int axis, bool storageOrder)
{
  always_assert(axis <= order());
  always_assert(axis >= 0);
  vector<int> shape = getShape();
  int before = 1;
  int after = 1;
  for (int i = 0; i < order(); ++i)
    (i < axis ? before : after) *= shape[i];
  reshape({before, after}, false, storageOrder);
}

DoubleTensor DoubleTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  dim = computeDim(dim, order());
  always_assert(dim < order());
  always_assert(startIndex + sliceDepth <= getDimSize(dim));
  if (startIndex == 0 && sliceDepth == getDimSize(dim))
    return *this;
  return getMultiDimSlice({startIndex}, {startIndex + sliceDepth}, {dim});
}

// Cuts the half-open range [starts[i], ends[i]) out of each listed axis and keeps the other axes
// whole. Empty ranges are rejected.
DoubleTensor DoubleTensor::getMultiDimSlice(const vector<int>& starts, const vector<int>& ends,
                                            const vector<int>& axes) const
{
  always_assert(starts.size() == ends.size());
  always_assert(starts.size() == axes.size());
  always_assert(!starts.empty());
  always_assert(starts.size() <= order());
  vector<int> shape = getShape();
  vector<int> resShape = shape;
  for (size_t i = 0; i < starts.size(); ++i) {
    int axis = axes[i];
    always_assert(axis >= 0);
    always_assert(axis < order());
    always_assert(starts.at(i) >= 0);
    always_assert(starts.at(i) < getDimSize(axis));
    always_assert(ends.at(i) <= getDimSize(axis));
    always_assert(starts.at(i) < ends.at(i));
    resShape[axis] = ends[i] - starts[i];
  }
  DoubleTensor res(resShape);
  TensorIterator it(resShape, true);
  TensorIterator src(shape, true);
  // Ties src to the result walk, with the starts added on the listed axes. Each step of it
  // therefore also moves src to the matching source element.
  MultiDimOffsettingTensorIteratorTarget offsetting(src, axes, starts, false);
  it.setTarget(offsetting);
  double* out = res.data();
  const double* in = data();
  do {
    out[it.getPos()] = in[src.getPos()];
  } while (it.next());
  return res;
}

vector<shared_ptr<DoubleTensor>> DoubleTensor::getSlices(int dim, int sliceDepth) const
{
  dim = computeDim(dim, order());
  always_assert(dim < order());
  always_assert(sliceDepth > 0);
  vector<int> shape = getShape();
  int dimSize = shape.at(dim);
  if (dimSize == 0)
    throw out_of_range("Cannot split an empty dim into slices");
  // Rounds up so that a remainder gets its own, shorter slice. A dim of 7 with depth 3 gives 3
  // slices of sizes 3, 3 and 1.
  int n = static_cast<int>(ceil(static_cast<double>(dimSize) / sliceDepth));
  if (n == 1)
    return {make_shared<DoubleTensor>(*this)};
  vector<shared_ptr<DoubleTensor>> slices;
  vector<TensorIterator> its;
  its.reserve(n);
  for (int k = 0; k < n; ++k) {
    vector<int> s = shape;
    s[dim] = k < n - 1 ? sliceDepth : dimSize - sliceDepth * (n - 1);
    slices.push_back(make_shared<DoubleTensor>(s));
    its.emplace_back(s, true);
  }
  TensorIterator it(shape, true);
  const double* in = data();
  do {
    // The walk over the whole tensor meets the elements of any one slice in that slice's own
    // order, so each slice needs only its own iterator, advanced when it receives a value.
    int k = it.getIndices()[dim] / sliceDepth;
    slices[k]->data()[its[k].getPos()] = in[it.getPos()];
    its[k].next();
  } while (it.next());
  return slices;
}

// The reverse of getSlices. The slices must agree in shape except along dim, and a single slice is
// returned as a copy.
shared_ptr<DoubleTensor> DoubleTensor::joinSlices(const vector<shared_ptr<const DoubleTensor>>& slices,
                                                  int dim)
{
  always_assert(!slices.empty());
  dim = computeDim(dim, slices.at(0)->order());
  always_assert(dim < slices.at(0)->order());
  if (slices.size() == 1)
    return make_shared<DoubleTensor>(*slices[0]);
  vector<TensorIterator> its;
  vector<int> totals;
  int total = 0;
  for (const auto& s : slices) {
    s->assertSameShape(*slices[0], "", dim);
    its.emplace_back(s->getShape(), true);
    total += s->getDimSize(dim);
    // Running totals give the end index of each slice along dim, exclusive. Sizes 2, 0 and 3 give
    // 2, 2 and 5.
    totals.push_back(total);
  }
  vector<int> shape = slices[0]->getShape();
  shape[dim] = total;
  auto res = make_shared<DoubleTensor>(shape);
  if (res->size() == 0)
    return res;
  TensorIterator it(shape, true);
  double* out = res->data();
  do {
    int x = it.getIndices()[dim];
    size_t i = 0;
    // Finds the first slice ending beyond x. With totals 2, 2 and 5, x = 2 passes the first two
    // and lands in the third, so an empty slice is never read.
    while (x >= totals[i])
      ++i;
    out[it.getPos()] = slices[i]->data()[its[i].getPos()];
    its[i].next();
  } while (it.next());
  return res;
}

// Overwrites part of the tensor and grows dim when the slice reaches past its end; a startIndex of
// -1 appends. Putting 2 indexes at position 2 of a dim of size 3 first resizes it to 4.
void DoubleTensor::putSlice(int dim, int startIndex, const DoubleTensor& slice)
{
  dim = computeDim(dim, order());
  always_assert(dim < order());
  assertSameShape(slice, "", dim);
  if (startIndex == -1)
    startIndex = getDimSize(dim);
  // Starting at the end is allowed but starting beyond it is not, so growth cannot leave a gap of
  // unset indexes.
  always_assert(startIndex <= getDimSize(dim));
  always_assert(startIndex >= 0);
  int e = startIndex + slice.getDimSize(dim);
  if (e > getDimSize(dim))
    resizeDim(dim, e);
  if (slice.size() == 0)
    return;
  TensorIterator sliceIt(slice.getShape(), true);
  TensorIterator dst(getShape(), true);
  OffsettingTensorIteratorTarget offsetting(dst, dim, startIndex, false);
  sliceIt.setTarget(offsetting);
  // The pointer is taken only after the possible resize, which replaces the storage.
  double* out = data();
  const double* in = slice.data();
  do {
    out[dst.getPos()] = in[sliceIt.getPos()];
  } while (sliceIt.next());
}

// The slice is read only to obtain a tensor of the right shape, and its values are then
// overwritten. getSlice also rejects an index at or past the end, so this cannot grow the tensor
// as putSlice could.
void DoubleTensor::fillSlice(int dim, int index, double value)
{
  DoubleTensor slice = getSlice(dim, index, 1);
  slice.impl.setVal(value);
  putSlice(dim, index, slice);
}

void DoubleTensor::removeSlice(int dim, int startIndex, int sliceDepth)
{
  dim = computeDim(dim, order());
  if (dim >= order())
    throw invalid_argument("dim does not exist.");
  // Negative bounds would shrink the copied range below the result's size.
  if (startIndex + sliceDepth > getDimSize(dim) || startIndex < 0 || sliceDepth < 0)
    throw invalid_argument("slice out of range");
  // Removing every index leaves a default-constructed tensor, not one that keeps its other dims.
  if (startIndex == 0 && sliceDepth == getDimSize(dim)) {
    *this = DoubleTensor();
    return;
  }
  vector<int> shape = getShape();
  vector<int> resShape = shape;
  resShape[dim] -= sliceDepth;
  DoubleTensor res(resShape);
  double* out = res.data();
  const double* in = data();
  int next = 0;
  TensorIterator it(shape, true);
  do {
    int x = it.getIndices()[dim];
    // Kept elements are written one after another, which relies on the walk following storage
    // order; the result then has the right layout without computing target indexes.
    if (x < startIndex || x >= startIndex + sliceDepth)
      out[next++] = in[it.getPos()];
  } while (it.next());
  *this = std::move(res);
}

void DoubleTensor::rotateAlongDim(int dim)
{
  always_assert(dim < order());
  always_assert(dim >= 0);
  vector<int> shape = getShape();
  size_t stride = 1;
  for (int i = 0; i < dim; ++i)
    stride *= shape[i];
  // The run spans dim and all later dims together. For shape [2, 3] and dim 0 the stride is 1 and
  // the run has 6 elements, so 0 1 2 3 4 5 becomes 5 0 1 2 3 4. The zero test avoids dividing by
  // an empty stride.
  size_t blockLen = stride == 0 ? 0 : size() / stride;
  if (blockLen < 2)
    return;
  double* d = data();
  // Each block (one index combination of the faster dims) is a strided run;
  // shifting it one place forward carries the last element to the front.
  for (size_t o = 0; o < stride; ++o) {
    double last = d[o + (blockLen - 1) * stride];
    // Going downward reads each element before it is overwritten; going upward would smear the
    // first value over the run.
    for (size_t p = blockLen - 1; p > 0; --p)
      d[o + p * stride] = d[o + (p - 1) * stride];
    d[o] = last;
  }
}

} // namespace ulvarix
