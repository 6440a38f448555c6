#ifndef SRC_MATH_TTSHAPE_H_
#define SRC_MATH_TTSHAPE_H_

#include <initializer_list>
#include <string>
#include <vector>

#include "math/TTDim.h"

namespace ulvarix {

/// The shape of a tile tensor: an ordered list of dims and a flag marking dims 0 and 1 diagonalized.
class TTShape : public SaveableBasic
{
  bool diagonalized = false;
  std::vector<TTDim> dims;

  template <typename Change>
  void changeAtomically(Change change);

public:
  TTShape() = default;
  TTShape(std::initializer_list<int> tileSizes);
  explicit TTShape(const std::vector<int>& tileSizes);
  ~TTShape() override = default;

  int getNumDims() const { return static_cast<int>(dims.size()); }
  const std::vector<TTDim>& getDims() const { return dims; }
  const TTDim& getDim(int i) const;
  TTDim& getDim(int i);
  void validateDimExists(int i) const;

  void addDim(const TTDim& dim, int pos = -1);
  void insertDimAt(const TTDim& dim, int pos);
  void removeDim(int i);
  void reorderDims(const std::vector<int>& order);
  TTShape getSubShape(int first, int last) const;

  std::vector<int> getOriginalSizes(bool includeDuplications = false) const;
  std::vector<int> getTileSizes() const;
  std::vector<int> getExternalSizes() const;
  int getNumUsedTiles() const;
  int getNumSlotsInTile() const;
  int getNumOriginalSlots() const;
  int getRotateOffsetOfDim(int i) const;
  std::string tileLayoutToString() const;

  bool isIncomplete() const;
  bool areAllDimsIncomplete() const;
  int getNumIncompleteDims() const;
  void setOriginalSizes(const std::vector<int>& sizes, bool keepInterleavedExternalSizes = false);
  void setOriginalSizes(std::initializer_list<int> sizes, bool keepInterleavedExternalSizes = false);
  void assertOriginalSizes(const std::vector<int>& sizes) const;
  TTShape getIncompleteTileSizesAndInterleaved() const;

  bool containsUnknownUnusedSlots() const;
  // Whether some dim has unused slots known to be zero.
  bool containsZeroUnusedSlots() const;
  void setAllUnusedSlotsUnknown();
  void clearUnknowns();
  bool includesDuplicatedSlots() const;
  void removeDuplications();
  TTShape getWithDuplicatedDim(int i) const;
  TTShape getWithDuplicatedDims(const std::vector<int>& indices) const;
  TTShape getWithDuplicatedDims(std::initializer_list<int> indices) const;
  void setAllInterleaved();
  int getNumComplexPackedDims() const;
  int getComplexPackedDim() const;
  /// Refuses an operation that works slot by slot but not element by element on a complex-packed shape,
  /// where one slot holds two elements (squares, products of two packed tensors, non-linear functions).
  void validateNotComplexPacked(const std::string& operation) const;
  bool isDiagonalized() const { return diagonalized; }
  void setDiagonalized(bool flag = true);
  void validate() const;
  bool isFirstNonDegenerateTileDim(int i) const;
  bool isBatchPacking(int expectedNumDims = -1) const;

  bool isCompatible(const TTShape& other, ActionType actionType) const;
  void assertCompatible(const TTShape& other, ActionType actionType, const std::string& text = "") const;
  void applyCompatibilityAdjustments(const TTShape& other, ActionType actionType);

  void allowDimPacking(int dim, const std::vector<TTDimTilingMethod>& allowedTilings,
                       const std::vector<TTDimFlag>& allowedFlags, const std::string& operationName) const;

  /// Writes the message with the shape (and the dim) to standard error; a debugging aid: reportError
  /// does not print, it puts the message in the exception.
  void printError(const std::string& message, int dim = -1) const;
  [[noreturn]] void reportError(const std::string& message, int dim = -1) const;
  [[noreturn]] void reportError(const std::string& message, const TTShape& expected) const;
  [[noreturn]] void reportError(const std::string& message, int dim, const TTDim& expected) const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

private:
  // The body of load, reading into this object.
  std::streamoff loadFields(std::istream& in);
};

bool operator==(const TTShape& a, const TTShape& b);
bool operator!=(const TTShape& a, const TTShape& b);

} // namespace ulvarix

#endif /* SRC_MATH_TTSHAPE_H_ */
