/*
 * Passes index reports from a walking iterator on to destination iterators, changing the dim or
 * the value on the way. Each set call handles a single dim and keeps no record of earlier calls,
 * so a destination's position is built up from separate reports. Constructors, setDimOrder and
 * validate do the checking beforehand, while the set methods mostly trust the maps they were
 * given. Destinations are held by reference or pointer and must outlive the target.
 */
#include "math/TensorIteratorTargets.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

void MultipleTensorIteratorTarget::set(int dim, int value)
{
  for (TensorIteratorTarget* t : targets)
    t->set(dim, value);
}

void ProjectingTensorIteratorTarget::set(int dim, int value)
{
  // The destination index of a size-1 dim stays where it was, so one element serves the whole
  // source range.
  if (it.getDims()[dim] < 2)
    return;
  it.set(dim, value);
}

void OffsettingTensorIteratorTarget::set(int d, int value)
{
  if (d == dim)
    value += offset;
  // Wrapping applies to every dim, not just the shifted one. With size 5 and offset 3, value 4
  // becomes 7 and wraps to 2; without wrap, 7 itself is forwarded.
  if (wrap)
    value = value % it.getDims()[d];
  it.set(d, value);
}

MultiDimOffsettingTensorIteratorTarget::MultiDimOffsettingTensorIteratorTarget(
    TensorIterator& it, const vector<int>& offsettedDims, const vector<int>& _offsets, bool wrap)
    : WrappingTensorIteratorTarget(it), wrap(wrap)
{
  always_assert(offsettedDims.size() == _offsets.size());
  always_assert(!offsettedDims.empty());
  const vector<int>& extents = it.getDims();
  // One entry per destination dim; the flag tells a dim that was listed from one that was not. If
  // a dim is listed twice, the later offset replaces the earlier.
  offsets.assign(extents.size(), make_pair(0, false));
  for (size_t i = 0; i < offsettedDims.size(); ++i) {
    int dim = offsettedDims[i];
    int offset = _offsets[i];
    always_assert(dim >= 0);
    // The assertion reports its condition as written; dim is not negative here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    always_assert(dim < extents.size());
#pragma GCC diagnostic pop
    always_assert(offset >= 0);
    always_assert(offset < extents.at(dim));
    offsets[dim] = make_pair(offset, true);
  }
}

void MultiDimOffsettingTensorIteratorTarget::set(int d, int value)
{
  const pair<int, bool>& o = offsets.at(d);
  if (o.second)
    value += o.first;
  if (wrap)
    value = value % it.getDims()[d];
  it.set(d, value);
}

void ReorderingTensorIteratorTarget::setDimOrder(const vector<int>& dimOrder)
{
  // Builds the inverse of dimOrder: {2,0,1} gives dimMap {1,2,0}. The -1 marks dims not yet named,
  // so a full-length order that repeats a dim leaves a -1 for the assertion below.
  dimMap.assign(it.getNumDims(), -1);
  for (size_t i = 0; i < dimOrder.size(); ++i)
    dimMap.at(dimOrder[i]) = static_cast<int>(i);
  for (size_t i = 0; i < dimOrder.size(); ++i)
    always_assert(dimMap[i] >= 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  always_assert(dimMap.size() == it.getNumDims());
#pragma GCC diagnostic pop
}

GeneralRemapIteratorTarget::GeneralRemapIteratorTarget(TensorIterator& it,
                                                       const vector<vector<int>>& map)
    : WrappingTensorIteratorTarget(it), dimMap(map)
{
  int numDst = it.getNumDims();
  vector<bool> seen(numDst, false);
  for (const vector<int>& list : dimMap) {
    for (int dim : list) {
      // The range test comes first because seen can only be indexed by a valid dim.
      if (dim >= 0 && dim < numDst && seen[dim])
        throw invalid_argument("Map  contains a duplicate target dimension " + to_string(dim));
      if (dim < 0 || dim >= numDst)
        throw invalid_argument("dimMap contains invalid dim " + to_string(dim) +
                               " for target size " + to_string(numDst));
      seen[dim] = true;
    }
  }
}

void GeneralRemapIteratorTarget::validate(const vector<int>& srcShape) const
{
  if (dimMap.size() != srcShape.size())
    throw runtime_error("Mapping dim has " + to_string(dimMap.size()) +
                        " dimensions, source shape has " + to_string(srcShape.size()) +
                        " dimensions");
  long long srcSize = 1;
  for (int s : srcShape)
    srcSize *= s;
  if (srcSize != it.getSize())
    throw runtime_error("Trying to map a tensor with " + to_string(srcSize) +
                        " elements to a tensor with " + to_string(it.getSize()) + " elements");
  const vector<int>& dstDims = it.getDims();
  // Equal totals alone would let {2,6} map onto groups of sizes 3 and 4, so each source dim is
  // compared with its own group. An empty group has product 1 and therefore suits only a source
  // dim of size 1.
  for (size_t i = 0; i < srcShape.size(); ++i) {
    long long prod = 1;
    for (int d : dimMap[i])
      prod *= dstDims[d];
    if (prod != srcShape[i]) {
      throw runtime_error("Input dim " + to_string(i) + " has size " + to_string(srcShape[i]) +
                          ", and is mapped to dimensions " + vectorToString<int>(dimMap[i], false, false) +
                          " having a total size of " + to_string(prod));
    }
  }
}

void GeneralRemapIteratorTarget::set(int d, int value)
{
  const vector<int>& list = dimMap.at(d);
  if (list.empty())
    return;
  // A single destination gets the value unreduced, so an out-of-range index reaches it as it is.
  if (list.size() == 1) {
    it.set(list[0], value);
    return;
  }
  const vector<int>& dstDims = it.getDims();
  int c = value;
  // Peels digits from the last listed dim backwards. For sizes {2,3}, value 5 sets the last dim to
  // 5 % 3 = 2, then the first to 1.
  for (size_t k = list.size(); k-- > 0;) {
    int s = dstDims[list[k]];
    it.set(list[k], c % s);
    c /= s;
  }
}

} // namespace ulvarix
