/*
 * Walks the index tuples of a dense shape while keeping the flat position in step, and forwards
 * index changes to an optional target that follows along. Precomputed steps let a move adjust the
 * position by additions instead of recomputing it. Clamped dims stay fixed and are left out of the
 * scan. The permissive variant tolerates out-of-range values by marking dims invalid, and the
 * projector maps a flat position to those of two tensors whose dims either match the source or
 * have size 1.
 */
#include "math/TensorIterator.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

void TensorIteratorTarget::setIndexes(const vector<int>& indexes)
{
  for (size_t i = 0; i < indexes.size(); ++i)
    set(static_cast<int>(i), indexes[i]);
}

TensorIterator::TensorIterator(const vector<int>& dims, bool columnMajor)
    : dims(dims), columnMajor(columnMajor), indices(dims.size(), 0)
{
  calcDimSteps();
  calcScanDims();
}

void TensorIterator::calcDimSteps()
{
  int n = getNumDims();
  steps.assign(n, 1);
  wrapSteps.assign(n, 0);
  // The fastest dim has step 1: dims {3, 4} give steps {1, 3} in column-major order and {4, 1} in
  // row-major order.
  if (columnMajor) {
    for (int i = 1; i < n; ++i)
      steps[i] = steps[i - 1] * dims[i - 1];
  } else {
    for (int i = n - 2; i >= 0; --i)
      steps[i] = steps[i + 1] * dims[i + 1];
  }
  size = 1;
  for (int i = 0; i < n; ++i) {
    // What the position drops by when a dim goes from its last index back to 0.
    wrapSteps[i] = steps[i] * (dims[i] - 1);
    size *= dims[i];
  }
}

void TensorIterator::calcScanDims()
{
  scanDims.clear();
  int n = getNumDims();
  for (int k = 0; k < n; ++k) {
    // Lists dims from fastest to slowest, the order in which next() carries. Dims of size 1 are
    // left out because they would wrap on every step.
    int d = columnMajor ? k : n - 1 - k;
    if (dims[d] < 2 || isClamped(d))
      continue;
    scanDims.push_back(d);
  }
}

// The value isn't range-checked here. Setting a clamped dim to the value it already has is
// accepted, since the equality test comes first.
void TensorIterator::set(int dim, int value)
{
  int old = indices[dim];
  if (value == old)
    return;
  if (isClamped(dim))
    throw runtime_error("Cannot set value to clamped dim " + to_string(dim));
  pos += steps[dim] * (value - old);
  indices[dim] = value;
  if (target != nullptr)
    target->set(dim, value);
}

// Moves one dim like a digit of an odometer, with wrapped as the carry. With column-major dims {3,
// 4} at (2, 1), position 5, dim 0 wraps to position 3, and the carry into dim 1 gives (0, 2) at
// position 6.
inline void TensorIterator::advance(int d, bool& wrapped)
{
  if (indices[d] + 1 < dims[d]) {
    ++indices[d];
    pos += steps[d];
    wrapped = false;
  } else {
    indices[d] = 0;
    pos -= wrapSteps[d];
    wrapped = true;
  }
  if (target != nullptr)
    target->set(d, indices[d]);
}

bool TensorIterator::next()
{
  always_assert(isValid());
  for (int d : scanDims) {
    bool wrapped;
    advance(d, wrapped);
    if (!wrapped)
      return true;
  }
  // Every scanned dim has wrapped, so the iterator is back at index 0 in all of them and can start
  // another pass.
  return false;
}

bool TensorIterator::nextDim(int dim)
{
  if ((!clamped.empty() && clamped.at(dim)) || dims[dim] == 1)
    return false;
  return nextDimImpl(dim);
}

bool TensorIterator::nextDimImpl(int dim)
{
  bool wrapped;
  advance(dim, wrapped);
  return !wrapped;
}

// Like next(), but the carry starts at dim and runs towards the slower dims; the faster ones keep
// their indices.
bool TensorIterator::nextFromDim(int dim)
{
  always_assert(isValid());
  int n = getNumDims();
  int stepDir = columnMajor ? 1 : -1;
  for (int d = dim; d >= 0 && d < n; d += stepDir) {
    if (isClamped(d) || dims[d] < 2)
      continue;
    bool wrapped;
    advance(d, wrapped);
    if (!wrapped)
      return true;
  }
  return false;
}

void TensorIterator::setPos(int newPos)
{
  if (!clamped.empty())
    throw runtime_error("Setting flat index to a clamped iterator not supported");
  pos = newPos;
  int n = getNumDims();
  int p = newPos;
  for (int k = 0; k < n; ++k) {
    // Peels off the fastest dim first: position 7 in column-major dims {3, 4} gives 7 % 3 = 1,
    // then 7 / 3 = 2, hence (1, 2).
    int d = columnMajor ? k : n - 1 - k;
    int index = p % dims[d];
    indices[d] = index;
    if (target != nullptr)
      target->set(d, index);
    p /= dims[d];
  }
}

void TensorIterator::clamp(int dim, int value)
{
  if (clamped.empty())
    clamped.assign(dims.size(), false);
  if (clamped.at(dim)) {
    if (indices[dim] == value)
      return;
    throw invalid_argument("Can't clamp dim " + to_string(dim) + " to " + to_string(value) +
                           ", it is already clamped to a different value " +
                           to_string(indices[dim]));
  }
  set(dim, value);
  // Marked only after the index is set, because set() refuses to change a clamped dim.
  clamped[dim] = true;
  calcScanDims();
}

void TensorIterator::reset()
{
  bool hadClamps = !clamped.empty();
  // Clamps go first, or setting a clamped dim to 0 would throw.
  clamped.clear();
  for (int d = 0; d < getNumDims(); ++d)
    set(d, 0);
  if (hadClamps)
    calcScanDims();
}

void TensorIterator::setTarget(TensorIteratorTarget& t)
{
  target = &t;
  // Brings the new target up to date at once, as later moves report only the dims they touch.
  for (int d = 0; d < getNumDims(); ++d)
    target->set(d, indices[d]);
}

void TensorIterator::updateTarget(int dim)
{
  if (target != nullptr)
    target->set(dim, indices[dim]);
}

void TensorIterator::debugPrint(ostream& out) const
{
  out << "TensorIterator for " << dims << endl << "\tCurrent indices: " << indices << endl << "\tPos: " << pos;
  if (!clamped.empty()) {
    out << endl << "\tClamped:";
    for (bool c : clamped)
      out << " " << PrintUtils::boolToString(c);
  }
}

ostream& operator<<(ostream& out, const TensorIterator& it)
{
  it.debugPrint(out);
  return out;
}

PermissiveTensorIterator::PermissiveTensorIterator(const vector<int>& dims, bool columnMajor)
    : TensorIterator(dims, columnMajor), valid(dims.size(), true)
{}

// An out-of-range value only marks the dim invalid; its index and the position stay at the last
// valid ones. invalidCount changes only when a dim's validity flips, so repeated bad values count
// once.
void PermissiveTensorIterator::set(int dim, int value)
{
  if (isClamped(dim) && value != getIndices()[dim])
    throw runtime_error("Trying to change clamped dim " + to_string(dim));
  bool inRange = value >= 0 && value < getDims()[dim];
  if (inRange) {
    if (!valid[dim]) {
      valid[dim] = true;
      --invalidCount;
    }
    TensorIterator::set(dim, value);
  } else if (valid[dim]) {
    valid[dim] = false;
    ++invalidCount;
  }
}

void PermissiveTensorIterator::debugPrint(ostream& out) const
{
  out << "[Permissive]";
  TensorIterator::debugPrint(out);
  if (!isValid())
    out << "\tINVALID" << endl;
}

TensorProjector::TensorProjector(const vector<int>& srcShape, const vector<int>& shape1,
                                 const vector<int>& shape2)
    : srcShape(srcShape), shape1(shape1), shape2(shape2)
{
  if (shape1.size() != srcShape.size() || shape2.size() != srcShape.size())
    throw invalid_argument("Internal error: mismatching sizes");
  for (size_t i = 0; i < srcShape.size(); ++i) {
    if ((shape1[i] != 1 && shape1[i] != srcShape[i]) ||
        (shape2[i] != 1 && shape2[i] != srcShape[i]))
      throw invalid_argument("Internal error: projected tensors are incompatible with src tensor");
  }
  // Steps of the projected tensors, with dim 0 fastest; positions passed to project() must follow
  // the same order.
  steps1.assign(srcShape.size(), 1);
  steps2.assign(srcShape.size(), 1);
  for (size_t i = 1; i < srcShape.size(); ++i) {
    steps1[i] = steps1[i - 1] * shape1[i - 1];
    steps2[i] = steps2[i - 1] * shape2[i - 1];
  }
}

void TensorProjector::project(int pos, int& pos1, int& pos2) const
{
  pos1 = 0;
  pos2 = 0;
  // Once pos reaches 0 the remaining digits are all 0 and add nothing. For source {2, 3} with
  // shapes {2, 1} and {1, 3}, position 5 has digits 1 and 2, giving pos1 = 1 and pos2 = 2.
  for (size_t i = 0; i < srcShape.size() && pos > 0; ++i) {
    int digit = pos % srcShape[i];
    if (digit != 0) {
      if (shape1[i] != 1)
        pos1 += digit * steps1[i];
      if (shape2[i] != 1)
        pos2 += digit * steps2[i];
    }
    pos /= srcShape[i];
  }
}

} // namespace ulvarix
