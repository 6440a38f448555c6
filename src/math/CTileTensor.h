#ifndef SRC_MATH_CTILETENSOR_H_
#define SRC_MATH_CTILETENSOR_H_

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "hebase/CTile.h"
#include "math/TileTensor.h"

namespace ulvarix {

class BitwiseEvaluator;
class PTileTensor;

/// A tile tensor whose tiles are ciphertexts.
class CTileTensor : public TileTensor
{
  friend class TTEncoder;
  friend class TTDiagUtils;
  friend class TTFunctionEvaluator;
  friend class TTRemapOps;
  friend class TTConvolution;
  friend class TTPermutator;

public:
  using TileMethod = void (CTile::*)(const Tile&);
  using TileFunction = std::function<void(CTile&, const Tile&)>;
  using BitwiseMethod = CTile (BitwiseEvaluator::*)(const CTile&, const CTile&) const;

private:
  std::vector<CTile> tiles;
  std::vector<int> tileExtents;

  // add or sub (method) of other; the operand at the higher chain index is lowered to the other's.
  void additiveOperation(const CTileTensor& other, TileMethod method);
  // Reads the first tiles under shape sameSlots, whose flags differ but whose slots are the same.
  void relabelSlots(const TTShape& sameSlots);
  // A dim whose unused slots hold unknown values is summed only once they are cleared: where a level is left for
  // that, sum runs after clearing them (one chain index), and true is returned; the tensor is left as it was where
  // either fails.
  bool summedAfterClearingUnknownDim(int dim, const std::function<void(CTileTensor&)>& sum);
  void resizeTiles(const std::vector<int>& externalSizes);
  void clearTiles();
  std::shared_ptr<Tile> fetchOtherTile(const TileTensor& other, int i, const Tile*& tile) const;
  void groupByProjection(const std::vector<int>& fullSizes, const std::vector<int>& resultSizes,
                         std::vector<std::vector<int>>& groups) const;
  // This tensor's shape with dim reduced to the slots it uses in one tile: the shape after a sum or product of tiles.
  TTShape shapeWithDimAtMaxUsedSlots(int dim) const;
  // square or squareRaw (method, named operation) of every tile.
  void squareTiles(void (CTile::*method)(), const char* operation);
  // product of every tile by other's (method), bootstrapping either factor first where automatic bootstrapping is due.
  void multiplyTiles(const CTileTensor& other, TileMethod method);
  void multiplyPlainTiles(const PTileTensor& other, TileMethod method);
  // Multiplies every tile by n exactly, at no chain index.
  void multiplyTilesByInteger(int n);
  // Applies f to a copy of every tile and keeps the copies only when every call succeeded: a refused or
  // failed operation leaves the tensor as it was.
  void updateTiles(const std::function<void(CTile&)>& f);
  // Runs op on a copy of this tensor and takes the copy's state only when op succeeded; for operations
  // made of several steps, each of which may fail.
  void commitOnSuccess(const std::function<void(CTileTensor&)>& op);
  // op on this tensor, bootstrapped first when automatic bootstrapping is due; then both on a copy
  // (commitOnSuccess), so that a failed op does not leave the tensor bootstrapped. op must itself leave
  // the tensor as it was when it fails.
  void afterAutomaticBs(const std::function<void(CTileTensor&)>& op);
  // multiplyScalar(double) of a tensor with a complex-packed dim: the used halves of every slot are
  // scaled and the unused ones zeroed.
  void multiplyComplexPackedByScalar(double scalar);

public:
  explicit CTileTensor(const HeContext& he);
  CTileTensor(const HeContext& he, const TTShape& shape);
  CTileTensor(const CTileTensor& src);
  CTileTensor(CTileTensor&& src) noexcept;
  CTileTensor& operator=(const CTileTensor& src);
  CTileTensor& operator=(CTileTensor&& src) noexcept;
  ~CTileTensor() override;

  static CTileTensor createSingleTile(const HeContext& he, const TTShape& shape, const CTile& tile);
  static CTileTensor internalCreateFromCTileVector(const HeContext& he, const TTShape& shape,
                                                   const std::vector<CTile>& tiles);
  static void verifyAndCompleteTileShape(TTShape& shape);
  void internalSetPacked();

  // Saveable
  std::string getClassNameImpl() const override { return "CTileTensor"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  // Tile access
  std::vector<size_t> getTileStrides() const override;
  int getNumHeldTiles() const override { return static_cast<int>(tiles.size()); }
  CTile& getTileByFlatIndexImpl(int i) override;
  CTile& getTileAtImpl(const std::vector<int>& inds) override;
  const CTile& getTileByFlatIndex(int i) const override;
  const CTile& getTileAt(const std::vector<int>& inds) const;
  std::shared_ptr<Tile> getTileByFlatIndexLazy(int i, const std::vector<int>& masks) const override;
  bool isEncrypted() const override { return true; }

  int getChainIndex() const override;
  void wakeup() override;
  void sleep(bool saveToFile) override;

  // Shape rules and the tile-wise engines
  void validateActionValidity(const TileTensor& other, ActionType action) const;
  void binaryOperation(const TileTensor& other, ActionType action, TileMethod method,
                       const TileFunction& function);
  void binaryOperationAndSum(const TileTensor& other, ActionType action, TileMethod method,
                             const TileFunction& function, int sumDim);
  /// Replaces every tile a by (evaluator.*method)(a, b), b the matching tile of other, under the engine's
  /// shape rules for the action. Throws std::bad_cast when other's tiles are not ciphertexts.
  void applyBitwiseMethod(const CTileTensor& other, const BitwiseEvaluator& evaluator, BitwiseMethod method,
                          ActionType action);

  // Element-wise arithmetic
  void add(const CTileTensor& other);
  void addRaw(const CTileTensor& other);
  void sub(const CTileTensor& other);
  void subTileTensor(const TileTensor& other);
  void subRaw(const CTileTensor& other);
  void multiply(const CTileTensor& other);
  void multiplyRaw(const CTileTensor& other);
  void addPlain(const PTileTensor& other);
  void addPlainRaw(const PTileTensor& other);
  void subPlain(const PTileTensor& other);
  void subPlainRaw(const PTileTensor& other);
  void multiplyPlain(const PTileTensor& other);
  void multiplyPlainRaw(const PTileTensor& other);
  void addScalar(double scalar, bool keepUnknownsClear = false);
  void multiplyScalar(double scalar);
  void multiplyScalarRaw(double scalar);
  void multiplyScalar(int scalar);
  void square();
  void squareRaw();
  void negate();
  /// Every tile: CTile::floodNoise.
  void floodNoise(double slotDeviation);
  void conjugate();
  void relinearize();
  void rescale();
  void relinearizeAndRescale();
  PTileTensor getPlainScalarMask(double scalar) const;
  void clearUnknowns();

  bool shouldBootstrap() const;
  void bootstrap();
  void handleAutomaticBs();
  std::shared_ptr<CTileTensor> handleAutomaticBs(const CTileTensor& other);

  // Copying twins and forwarding forms
  CTileTensor getAdd(const CTileTensor& other) const override;
  CTileTensor getAddRaw(const CTileTensor& other) const override;
  CTileTensor getSub(const CTileTensor& other) const;
  CTileTensor getSubRaw(const CTileTensor& other) const;
  CTileTensor getMultiply(const CTileTensor& other) const override;
  CTileTensor getMultiplyRaw(const CTileTensor& other) const override;
  CTileTensor getSubTileTensor(const TileTensor& other) const;
  CTileTensor getAddPlain(const PTileTensor& other) const;
  CTileTensor getAddPlainRaw(const PTileTensor& other) const;
  CTileTensor getSubPlain(const PTileTensor& other) const;
  CTileTensor getSubPlainRaw(const PTileTensor& other) const;
  CTileTensor getMultiplyPlain(const PTileTensor& other) const;
  CTileTensor getMultiplyPlainRaw(const PTileTensor& other) const;
  CTileTensor getAddScalar(double scalar) const;
  CTileTensor getMultiplyScalar(double scalar) const;
  CTileTensor getSquare() const;
  CTileTensor getSquareRaw() const;
  CTileTensor getRelinearize() const;
  CTileTensor getRescale() const;
  CTileTensor getConjugate() const;
  CTileTensor getClearUnknowns() const;
  void addTo(CTileTensor& other) const override;
  void addToRaw(CTileTensor& other) const override;
  void subFrom(CTileTensor& other) const override;
  void subFromRaw(CTileTensor& other) const override;
  void multiplyTo(CTileTensor& other) const override;
  void multiplyToRaw(CTileTensor& other) const override;

  // Sums, products and duplication over a dim
  void sumOverDim(int dim);
  void sumTilesOverDim(int dim);
  void sumInTilesOverDim(int dim);
  void sumOrDuplicateOverDim(int dim, int n, bool reverse);
  void multiplyOverDim(int dim);
  void multiplyTilesOverDim(int dim);
  void duplicateOverDim(int dim);
  void multiplyImaginaryUnit();
  void multiplyAndSum(const CTileTensor& other, int dim);
  void multiplyPlainAndSum(const PTileTensor& other, int dim);
  CTileTensor getMatrixMultiplication(const TileTensor& other, int sumDim) const;
  CTileTensor duplicateAndMaskTile(const CTile& tile) const;
  /// Convolution of a pixel-per-tile image [a/1, b/1, n/s]; biases may be null.
  CTileTensor getConvolution(const TileTensor& filters, const TileTensor* biases, int strideRows,
                             int strideCols) const;
  bool shouldParallelize() const;
  CTileTensor getSumOverDim(int dim) const;
  CTileTensor getSumTilesOverDim(int dim) const;
  CTileTensor getSumInTilesOverDim(int dim) const;
  CTileTensor getDuplicateOverDim(int dim) const;
  CTileTensor getMultiplyImaginaryUnit() const;
  CTileTensor getMultiplyAndSum(const CTileTensor& other, int sumDim) const override;
  virtual CTileTensor getMultiplyPlainAndSum(const PTileTensor& other, int sumDim) const;
  void multiplyAndSumTo(CTileTensor& other, int sumDim) const override;

  // Dim layout changes
  void internalChangeMetadata(const TTShape& newShape);
  void flatten(int startDim, int endDim);
  CTileTensor getFlatten(int startDim, int endDim) const;
  void flattenFullDims(int startDim, int endDim);
  void reorderDims(const std::vector<int>& dimOrder);
  void addDim(int pos = -1);
  void removeDim(int dim);
  void resizeOriginalDim(int dim, int size);
  void setDimInterleaved(int dim, bool interleaved);

  // Slices and combining
  CTileTensor getSlice(int dim, int startIndex, int sliceDepth) const;
  static bool computeUnknownFlagAfterSlice(int startIndex, int sliceDepth, const TTDim& dim);
  static CTileTensor combineAlongDim(const std::vector<CTileTensor>& tensors, int dim);
  static CTileTensor combine(const std::vector<std::vector<std::vector<CTileTensor>>>& cts);

  // Rotations along dims
  void rotateAlongDim(int dim, int offset);
  void pseudoRotateAlongDim(int dim, int offset, bool real);
  CTileTensor getPseudoRotateAlongDim(int dim, int offset, bool real) const;
  void pseudoRotateAlongInterleavedDim(int dim, int offset, bool real);
  void prepareRotateOffsets(std::vector<int>& tileIndices, std::vector<int>& rotations, int dim,
                            int offset) const;
  void doRotations(const std::vector<int>& tileIndices, const std::vector<int>& rotations);
  bool isRealRotate(int dim) const;
  void rotateTilesAlongDim(int dim, int n);

  // Chain index, re-encryption and integrity
  void reduceChainIndex();
  void setChainIndex(int chainIndex);
  void setChainIndex(const CTileTensor& other);
  void adjustChainIndex(int chainIndex);
  void alignChainIndexes();
  double getScale() const;
  int getSize() const;
  void reEncrypt();
  void fakeBootstrap();
  CTileTensor getReduceChainIndex() const;
  CTileTensor getSetChainIndex(int chainIndex) const;
  CTileTensor getSetChainIndex(const CTileTensor& other) const;
  double assertIntegrity(double epsilon) const override;
};

} // namespace ulvarix

#endif /* SRC_MATH_CTILETENSOR_H_ */
