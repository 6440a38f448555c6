/*
 * Describes how one dimension of a tensor is laid out over tiles: its original size, its share of
 * each tile, and whether it is duplicated, interleaved, complex packed or diagonalized. The fields
 * are private, so code elsewhere reads them through getters and alters them through setters, with
 * validateValues there to check the combination. A dim may start without an original size and have
 * it set later. The allowPacking methods let an operation list the tilings and special kinds it
 * accepts and name itself for the error report.
 */
#ifndef SRC_MATH_TTDIM_H_
#define SRC_MATH_TTDIM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

// This header only uses the shape through a pointer, so the declaration is enough and the shape's
// own header need not be included.
class TTShape;

/// The kind of element-wise operation whose shape compatibility is being judged.
enum ActionType
{
  ADDITIVE_ACTION_TYPE = 0,
  MULTIPLICATIVE_ACTION_TYPE = 1,
  OTHER_ACTION_TYPE = 2
};

/// Tilings an operation accepts for a dim.
// Saved as an int32; the fixed type keeps any stored integer a value that checks can refuse.
enum TTDimTilingMethod : int32_t
{
  // These numbers are what a saved dim holds, so renumbering them would change the meaning of data
  // already written.
  BASIC_TILING = 0,
  INTERLEAVED_TILING = 1
};

/// Special dim kinds an operation accepts.
enum TTDimFlag
{
  COMPLEX_PACKED_DIM = 0,
  DIAGONALIZED_DIM = 1,
  UNKNOWN_UNUSED_SLOTS = 2,
  FULLY_DUPLICATED_DIM = 3,
  CUSTOM_DUPLICATED_DIM = 4
};

/// One dimension of a tile-tensor shape.
class TTDim : public SaveableBasic
{
  // The value -1 means the size is not known yet, which isIncomplete tests. The encoder fills such
  // a dim from the size of the values it is given.
  int originalSize = -1;
  // External sizes count tiles along the dim, and the encoder sizes its tile array by them. The
  // initial -1 can't be a real count.
  int externalSize = -1;
  int tileSize = 1;
  int numDuplicated = 1;
  bool areUnusedSlotsUnknown = false;
  bool interleaved = false;
  bool isComplexPacked = false;
  bool diagonalized = false;
  // Like the dim index below, this starts at -1, and setDiagonalized takes both together with the
  // flag.
  int diagonalizedBlockSize = -1;
  int diagonalizedDimIndex = -1;

  int computeMinimalExternalSize() const;
  template <typename Change>
  void changeValidated(Change change);

public:
  // The first three parameters are int and the last three bool, so two swapped arguments still
  // compile. The original size comes first, then the tile size.
  TTDim(int originalSize, int tileSize, int numDuplicated = 1, bool areUnusedSlotsUnknown = false,
        bool interleaved = false, bool isComplexPacked = false);
  ~TTDim() override = default;

  void validateValues() const;

  int getOriginalSize() const { return originalSize; }
  int getTileSize() const { return tileSize; }
  int getNumDuplicated() const { return numDuplicated; }
  bool getAreUnusedSlotsUnknown() const { return areUnusedSlotsUnknown; }
  bool getIsComplexPacked() const { return isComplexPacked; }
  bool isInterleaved() const { return interleaved; }
  bool isDiagonalized() const { return diagonalized; }
  int getDiagonalizedBlockSize() const { return diagonalizedBlockSize; }
  int getDiagonalizedDimIndex() const { return diagonalizedDimIndex; }

  bool isIncomplete() const { return originalSize == -1; }
  bool isDegenerateTile() const { return tileSize == 1; }
  bool isFullyDuplicated() const;
  int getOriginalSizeSlots() const;
  int getNumDuplicatedSlots() const;
  int getNumUsedSlots() const;
  int getNumUnusedSlots() const;
  int getMinimalExternalSize() const;
  int getExternalSize() const;
  int getMaxUsedSlotsInTile() const;
  bool canBecomeFullyDuplicated(bool allowUnknown) const;
  bool isEqualOnOriginalSlots(const TTDim& other, bool enforceInterleavedExternalSize) const;
  bool isCompatible(const TTDim& other, ActionType actionType) const;
  TTDim getAsIncompleteTileSizeAndInterleaved() const;

  void setTileSize(int tileSize);
  void setNumDuplicated(int numDuplicated);
  void setFullyDuplicated();
  void setAreUnusedSlotsUnknown(bool val);
  void setUnusedSlotsUnknown();
  void setIsComplexPacked(bool val);
  void setIncomplete();
  void setOriginalSize(int size, bool keepInterleavedExternalSize = false);
  void reduceOriginalSize(int newOriginalSize, int newInterleavedExternalSize = -1);
  void setInterleaved(bool interleaved, int externalSizeDivisor = 1);
  void setInterleavedExternalSize(int size);
  void setDiagonalized(bool diagonalized, int blockSize, int dimIndex);
  void duplicate(int dup = -1);
  void reinterpretOriginalSize(int newSize);
  // The other dim is taken by const reference, so only this one can be adjusted.
  void applyCompatibilityAdjustments(const TTDim& other, ActionType actionType);

  void allowPacking(const std::vector<TTDimTilingMethod>& allowedTilings,
                    const std::vector<TTDimFlag>& allowedFlags, const std::string& operationName) const;
  void allowPackingImpl(const std::vector<TTDimTilingMethod>& allowedTilings,
                        const std::vector<TTDimFlag>& allowedFlags, const std::string& operationName,
                        const TTShape* shape, int dimIndex) const;
  // Being noreturn, it must leave by throwing or ending the program, so callers need no code after
  // it.
  [[noreturn]] void reportPackingError(const std::string& kind, const std::string& operationName,
                                       const TTShape* shape, int dimIndex) const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

private:
  // The body of load, reading into this object.
  std::streamoff loadFields(std::istream& in);

public:
  friend bool operator==(const TTDim& a, const TTDim& b);
};

// Declared again at namespace scope because a friend declaration alone is found only through its
// argument types.
bool operator==(const TTDim& a, const TTDim& b);
bool operator!=(const TTDim& a, const TTDim& b);

} // namespace ulvarix

#endif /* SRC_MATH_TTDIM_H_ */
