#ifndef SRC_MATH_TENSORITERATOR_H_
#define SRC_MATH_TENSORITERATOR_H_

#include <ostream>
#include <vector>

namespace ulvarix {

/// Receives the index changes of a TensorIterator, one dim at a time.
class TensorIteratorTarget
{
public:
  virtual ~TensorIteratorTarget() = default;

  /// The index of `dim` is now `value`.
  virtual void set(int dim, int value) = 0;

  /// Calls set(i, indexes[i]) for every i in order.
  void setIndexes(const std::vector<int>& indexes);
};

/// Walks every index tuple of a shape in column-major (dim 0 fastest) or
/// row-major (last dim fastest) order, keeping the flat position of the
/// current tuple. Index changes are forwarded to an optional target, which
/// may be another iterator: the pair then maps one layout onto another.
class TensorIterator : public TensorIteratorTarget
{
  std::vector<int> dims;
  bool columnMajor;
  int pos = 0;
  std::vector<int> indices;
  std::vector<int> steps;
  std::vector<int> wrapSteps;
  std::vector<int> scanDims;
  std::vector<bool> clamped;
  int size = 1;
  TensorIteratorTarget* target = nullptr;

  void advance(int d, bool& wrapped);

protected:
  bool isClamped(int dim) const { return !clamped.empty() && clamped[dim]; }
  void calcDimSteps();
  void calcScanDims();

public:
  TensorIterator(const std::vector<int>& dims, bool columnMajor);
  ~TensorIterator() override = default;
  TensorIterator(const TensorIterator&) = default;
  TensorIterator& operator=(const TensorIterator&) = default;

  void set(int dim, int value) override;
  virtual void debugPrint(std::ostream& out) const;
  virtual bool isValid() const { return true; }

  int getPos() const { return pos; }
  int getNumDims() const { return static_cast<int>(dims.size()); }
  const std::vector<int>& getDims() const { return dims; }
  const std::vector<int>& getIndices() const { return indices; }
  int getSize() const { return size; }
  bool isColumnMajor() const { return columnMajor; }

  /// Moves to the next tuple; false after the last one (all indices back at 0).
  bool next();

  /// Advances one dim alone, without carrying; false when it wraps or cannot move.
  bool nextDim(int dim);
  bool nextDimImpl(int dim);

  /// Advances starting at `dim`, carrying into the slower dims only.
  bool nextFromDim(int dim);

  void setPos(int pos);
  void clamp(int dim, int value);
  void reset();

  void setTarget(TensorIteratorTarget& target);
  void updateTarget(int dim);
};

std::ostream& operator<<(std::ostream& out, const TensorIterator& it);

/// An iterator that, used as a target, accepts indices outside its dims and
/// then reports itself invalid until they come back in range.
class PermissiveTensorIterator : public TensorIterator
{
  std::vector<bool> valid;
  int invalidCount = 0;

public:
  PermissiveTensorIterator(const std::vector<int>& dims, bool columnMajor);

  void set(int dim, int value) override;
  void debugPrint(std::ostream& out) const override;
  bool isValid() const override { return invalidCount == 0; }
};

/// Maps a column-major position of a broadcast result onto the column-major
/// positions of its two operands (size-1 dims held at 0).
class TensorProjector
{
  std::vector<int> srcShape;
  std::vector<int> shape1;
  std::vector<int> steps1;
  std::vector<int> shape2;
  std::vector<int> steps2;

public:
  TensorProjector(const std::vector<int>& srcShape, const std::vector<int>& shape1,
                  const std::vector<int>& shape2);

  void project(int pos, int& pos1, int& pos2) const;
};

} // namespace ulvarix

#endif /* SRC_MATH_TENSORITERATOR_H_ */
