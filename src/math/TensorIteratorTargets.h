#ifndef SRC_MATH_TENSORITERATORTARGETS_H_
#define SRC_MATH_TENSORITERATORTARGETS_H_

#include <utility>
#include <vector>

#include "math/TensorIterator.h"

namespace ulvarix {

/// Forwards every report to several targets, in order of addition.
class MultipleTensorIteratorTarget : public TensorIteratorTarget
{
  std::vector<TensorIteratorTarget*> targets;

public:
  MultipleTensorIteratorTarget() = default;
  void addTarget(TensorIteratorTarget& target) { targets.push_back(&target); }
  void set(int dim, int value) override;
};

/// Base of the targets that forward to one destination iterator (not owned).
class WrappingTensorIteratorTarget : public TensorIteratorTarget
{
protected:
  TensorIterator& it;

public:
  explicit WrappingTensorIteratorTarget(TensorIterator& it) : it(it) {}
};

/// Drops the reports of dims in which the destination has size 1 (broadcasting).
class ProjectingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  explicit ProjectingTensorIteratorTarget(TensorIterator& it) : WrappingTensorIteratorTarget(it) {}
  void set(int dim, int value) override;
};

/// Adds an offset to one dim, optionally wrapping every dim around the destination size.
class OffsettingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
  int dim;
  int offset;
  bool wrap;

public:
  OffsettingTensorIteratorTarget(TensorIterator& it, int dim, int offset, bool wrap)
      : WrappingTensorIteratorTarget(it), dim(dim), offset(offset), wrap(wrap)
  {}
  void set(int d, int value) override;
};

/// Adds an offset to each of several dims.
class MultiDimOffsettingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
  std::vector<std::pair<int, bool>> offsets;
  bool wrap;

public:
  MultiDimOffsettingTensorIteratorTarget(TensorIterator& it, const std::vector<int>& offsettedDims,
                                         const std::vector<int>& offsets, bool wrap);
  void set(int d, int value) override;
};

/// Sends source dim s to destination dim dimMap[s].
class ReorderingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
  std::vector<int> dimMap;

public:
  explicit ReorderingTensorIteratorTarget(TensorIterator& it) : WrappingTensorIteratorTarget(it) {}

  /// Destination dim i is source dim dimOrder[i].
  void setDimOrder(const std::vector<int>& dimOrder);
  void setDimMap(const std::vector<int>& map) { dimMap = map; }
  const std::vector<int>& getDimMap() const { return dimMap; }
  void set(int d, int value) override { it.set(dimMap[d], value); }
};

/// Sends each source dim to an ordered list of destination dims; an index is
/// split into digits, the last listed dim least significant.
class GeneralRemapIteratorTarget : public WrappingTensorIteratorTarget
{
  std::vector<std::vector<int>> dimMap;

public:
  GeneralRemapIteratorTarget(TensorIterator& it, const std::vector<std::vector<int>>& dimMap);
  void validate(const std::vector<int>& srcShape) const;
  void set(int d, int value) override;
};

} // namespace ulvarix

#endif /* SRC_MATH_TENSORITERATORTARGETS_H_ */
