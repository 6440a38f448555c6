/*
 * Holds a tensor cut into plaintext tiles, next to the unencoded values that lazy encoding works
 * from. The arithmetic calls take a ciphertext tensor as the other operand and either return a new
 * one or receive it by non-const reference to update it. Slicing, printing and the integrity check
 * are const and read the tiles that are already held. The shape, the packed flag and the lazy mode
 * they consult are not declared here but come from the base class.
 */
#ifndef SRC_MATH_PTILETENSOR_H_
#define SRC_MATH_PTILETENSOR_H_

#include <limits>
#include <memory>
#include <vector>

#include "hebase/PTile.h"
#include "hebase/utils/TextBox.h"
#include "math/TileTensor.h"

namespace ulvarix {

class CTileTensor;
class ComplexTensor;
class DoubleTensor;
class TTTileMapping;

/// A tile tensor whose tiles are plaintexts; in LAZY_ENCODING it keeps its raw values and encodes
/// tiles on demand.
class PTileTensor : public TileTensor
{
  friend class TTEncoder;

  // Kept in storage order: the flat position of the external iterator is the index into this
  // vector, and getSlice depends on that.
  std::vector<PTile> tiles;
  std::vector<int> tileExtents;
  // The unique_ptr members rule out a default copy, so copying is declared by hand below; a new
  // field has to be added to that copy path too.
  std::unique_ptr<DoubleTensor> rawData;
  std::unique_ptr<ComplexTensor> rawDataComplex;
  TTShape preprocessedShape;
  bool rawDataIsComplex = false;
  int valsId = -1;
  // Shared and const, so several tensors can point to one mapping without any of them changing it
  // through this pointer.
  std::shared_ptr<const TTTileMapping> tileMapping;

  void resizeTiles(const std::vector<int>& externalSizes);
  void clearTiles();
  void copyFrom(const PTileTensor& src);
  void loadInto(std::istream& in);

public:
  explicit PTileTensor(const HeContext& he);
  PTileTensor(const HeContext& he, const TTShape& shape);
  PTileTensor(const PTileTensor& src);
  PTileTensor& operator=(const PTileTensor& src);
  // Has to be defined where DoubleTensor and ComplexTensor are complete types, because deleting
  // the unique_ptr members needs their definitions and here they are only forward declared.
  ~PTileTensor() override;

  static PTileTensor internalCreateFromPTileVector(const HeContext& he, const TTShape& shape,
                                                   const std::vector<PTile>& tiles);

  std::string getClassNameImpl() const override { return "PTileTensor"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  std::vector<size_t> getTileStrides() const override;
  int getNumHeldTiles() const override { return static_cast<int>(tiles.size()); }
  PTile& getTileByFlatIndexImpl(int i) override;
  PTile& getTileAtImpl(const std::vector<int>& inds) override;
  const PTile& getTileByFlatIndex(int i) const override;
  std::shared_ptr<Tile> getTileByFlatIndexLazy(int index, const std::vector<int>& mask) const override;
  bool isEncrypted() const override { return false; }

  int getChainIndex() const override;
  void setChainIndex(int chainIndex);
  void setChainIndex(const PTileTensor& other);
  void reduceChainIndex();
  PTileTensor getSetChainIndex(int chainIndex) const;
  PTileTensor getSetChainIndex(const PTileTensor& other) const;
  PTileTensor getReduceChainIndex() const;

  void setRawData(const DoubleTensor& vals);
  void setRawDataComplex(const ComplexTensor& vals);
  void clearRawData();
  // Real or complex values both count. Only the pointers are tested, so the answer does not tell
  // whether tiles are encoded.
  bool hasRawData() const { return rawData != nullptr || rawDataComplex != nullptr; }

  void wakeup() override;
  void sleep(bool saveToFile) override;

  CTileTensor getMultiply(const CTileTensor& other) const override;
  CTileTensor getMultiplyRaw(const CTileTensor& other) const override;
  CTileTensor getAdd(const CTileTensor& other) const override;
  CTileTensor getAddRaw(const CTileTensor& other) const override;
  void addTo(CTileTensor& other) const override;
  void addToRaw(CTileTensor& other) const override;
  void subFrom(CTileTensor& other) const override;
  void subFromRaw(CTileTensor& other) const override;
  void multiplyTo(CTileTensor& other) const override;
  void multiplyToRaw(CTileTensor& other) const override;
  CTileTensor getMultiplyAndSum(const CTileTensor& other, int sumDim) const override;
  void multiplyAndSumTo(CTileTensor& other, int sumDim) const override;

  // Returns the largest difference found, or 0 for an unpacked tensor, and throws at the first
  // slot that is off by more than epsilon.
  double assertIntegrity(double epsilon) const override;

  // A negative dim counts from the end, so -1 is the last one. Tiles are taken whole, which is why
  // the start must lie on a tile boundary.
  PTileTensor getSlice(int dim, int startIndex, int sliceDepth) const;
  void debugPrintContent(std::ostream& out) const;
  // Returns false before writing anything if the layout does not suit, so the caller can fall back
  // to listing tiles singly.
  bool debugPrintTileArray(std::ostream& out) const;
  bool printTilesAsBoxed() const;
  TextBox getTileAsBox(int flatIndex) const;
};

} // namespace ulvarix

#endif /* SRC_MATH_PTILETENSOR_H_ */
