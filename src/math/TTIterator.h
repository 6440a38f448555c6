#ifndef SRC_MATH_TTITERATOR_H_
#define SRC_MATH_TTITERATOR_H_

#include <memory>
#include <ostream>
#include <vector>

#include "math/TensorIterator.h"

namespace ulvarix {

class TTShape;
class TTDiagUtils;

/// Walks the slots of a tile-tensor shape tile by tile, telling for every slot which dense element
/// it holds and whether it is used or unknown. The shape must outlive the iterator, unchanged.
class TTIterator : private TensorIteratorTarget
{
  TensorIterator internalIterator;
  TensorIterator externalIterator;
  std::vector<int> logicalSizes;
  std::vector<int> logicalAtTileStart;
  std::vector<int> logicalCurrent;
  std::vector<bool> logicalValid;
  int numInvalidDims = 0;
  int numUnknownDims = 0;
  int complexPackedDim = -1;
  int complexPackedDimStride = 0;
  bool diagonalized = false;
  // Set when some dim of the current tile starts beyond its elements: no slot of the tile is used.
  bool tileOutside = false;
  TensorIterator originalIterator;
  const TTShape& shape;
  std::shared_ptr<const TTDiagUtils> diagUtils;

  void set(int dim, int value) override;
  int computeTileStart(int dim) const;
  int computeLogical(int dim, int inTile) const;
  void updateLogicalCurrent(int dim, int logical);
  void updateDiagonal();
  void recordDim(int dim, int logical);

public:
  explicit TTIterator(const TTShape& shape);
  // The iterator keeps a reference to its shape: a temporary would be gone before the first step.
  explicit TTIterator(const TTShape&& shape) = delete;
  TTIterator(const TTIterator& other);
  TTIterator& operator=(const TTIterator&) = delete;
  ~TTIterator() override;

  bool nextInTile();
  bool nextUsedInTile();
  bool nextTile();
  void setTile(int flatIndex);
  void setExternalIndex(int dim, int index);
  void resetDataForNewTile();

  int getInternalPos() const { return internalIterator.getPos(); }
  int getExternalPos() const { return externalIterator.getPos(); }
  int getOriginalPos() const { return originalIterator.getPos(); }
  int getOriginalComplexPackedImaginaryPos() const
  {
    return originalIterator.getPos() + complexPackedDimStride;
  }
  bool isUsed() const { return numInvalidDims == 0; }
  bool isUnknown() const { return numUnknownDims > 0; }

  void debugPrint(std::ostream& out) const;
  void assertEquals(int internalPos, int externalPos, int originalPos, bool used, bool unknown);
};

std::ostream& operator<<(std::ostream& out, const TTIterator& it);

} // namespace ulvarix

#endif /* SRC_MATH_TTITERATOR_H_ */
