#ifndef SRC_MATH_CTILETENSOR_H_
#define SRC_MATH_CTILETENSOR_H_

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "hebase/CTile.h"
#include "math/TTSlotBounds.h"
#include "math/TileTensor.h"

namespace ulvarix {

class BitwiseEvaluator;
class PTileTensor;
class TTSlotLimits;
class UnknownSlotsRefusal;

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
  /// Within its scope, on the calling thread, values of the declared range that a slice drops, a pseudo rotation
  /// moves or a duplicated operand adds into unknown unused slots are not followed: for the library's own
  /// algorithms, whose levels were planned by a simulation that does not follow them.
  class UnfollowedUnknownValues
  {
  public:
    UnfollowedUnknownValues();
    ~UnfollowedUnknownValues();
    UnfollowedUnknownValues(const UnfollowedUnknownValues&) = delete;
    UnfollowedUnknownValues& operator=(const UnfollowedUnknownValues&) = delete;
  };

  using TileMethod = void (CTile::*)(const Tile&);
  using TileFunction = std::function<void(CTile&, const Tile&)>;
  using BitwiseMethod = CTile (BitwiseEvaluator::*)(const CTile&, const CTile&) const;

private:
  std::vector<CTile> tiles;
  std::vector<int> tileExtents;
  // What the tensor follows of the slots it does not show (TTSlotBounds).
  TTSlotBounds slotBounds;
  void tilesChanged() { slotBounds.tilesChanged(); }
  void setUsedScale(double scale) { slotBounds.setUsedScale(scale); }
  double trustedUsedScale() const { return slotBounds.trustedUsedScale(); }
  // The declared range, times usedScale: a bound on every used value and duplicated copy.
  double usedValuesBound() const;
  // The used values' scale after a product by values of scale theirs, or after a plaintext's product or addition.
  double productScale(double theirs) const;
  double plainScale(const PTileTensor& plain) const;
  // The used values' scale after a plaintext's addition.
  double plainAdditionScale(const PTileTensor& plain) const;
  // This tensor's moments (TTTileMoments) mapped by map, given a fresh encryption's error, as a step maps them; the
  // step is refused, before any work, where some tile would then wrap at chainIndex.
  TTTileMoments momentsAfter(const std::function<void(TTTileMoments&, double)>& map, int chainIndex,
                             const char* operation) const;
  // Refuses a step leaving moments at chainIndex where some tile then certainly wraps.
  void requireNoCertainWrap(const TTTileMoments& moments, int chainIndex, const char* operation) const;
  // The moments once the unknown unused slots are cleared (a mask's rounding included).
  TTTileMoments clearedMoments() const;
  // The moments after a plaintext's addition (subtracted: its subtraction), refused where a tile would then wrap.
  TTTileMoments plainAdditionMoments(const PTileTensor& other, bool subtracted, const char* operation) const;
  // Takes moments as the tensor's, for values no other tensor holds.
  void setMoments(const TTTileMoments& moments);
  // Whether other holds this tensor's values, slot for slot (itself, or a copy neither changed since).
  bool holdsSameValuesAs(const CTileTensor& other) const;
  // updateTiles for steps that keep the values (rescaling, a chain index, a bootstrap): their scale stays.
  void updateTilesKeepingValues(const std::function<void(CTile&)>& f);

  bool holdsWindowSums() const;
  // Follows bound, what a product leaves in the unknown unused slots; where it grew (grows) what they held past the
  // declared range, they hold values no used value bounds.
  void followProductOfUnknowns(double bound, bool grows = true);
  // Refuses an addition of a plaintext whose duplicated values, or unknown unused slots at chain index 0, would
  // leave unused slots past what the chain index holds; returns what a duplicated one leaves there.
  double requirePlainAdditionFits(const PTileTensor& other, const char* operation) const;
  void followPlainUnknowns(const PTileTensor& other, double broadcast);
  // Refuses a product with a plaintext whose unknown unused slots the product would keep.
  void requirePlainUnknownsCleared(const PTileTensor& other, const char* operation) const;
  // What this tensor's context lets its unknown unused slots hold (TTSlotLimits).
  TTSlotLimits slotLimits() const;
  // The chain index automatic bootstrapping starts from, -1 where it is off.
  int automaticBsChainIndex() const;
  // Refuses, before any work, a step landing at chainIndex that leaves up to bound in the unknown unused slots
  // (unbounded: values no used value bounds) where no later step could clear them.
  void requireReadableAfter(double bound, bool unbounded, int chainIndex, const char* operation) const;
  // Refuses, before any work, an operation after which the unknown unused slots would hold up to bound, past
  // what chainIndex holds.
  void requireUnknownsFit(double bound, int chainIndex, const char* operation) const;
  // What every slot holding a value of the declared range holds at most: what chain index 0 holds, twice.
  double declaredSlotBound() const;
  // How far the tiles' scale is above the default one (a raw product not yet rescaled): 1 at the default scale.
  double scaleExcess() const;
  // Whether values of the declared range left in unknown unused slots are followed (see UnfollowedUnknownValues).
  bool followsUnknownValues() const;
  // Where following them, the unknown unused slots' bound once values of the declared range are left there.
  void followDeclaredValues();
  // Marks every unused slot unknown where a function took the known zeros there to its value at 0, at most bound in
  // magnitude: followed, since no used value bounds it.
  void followFunctionValues(double bound);
  // Where an addition of other would leave a duplicated operand's values in unused slots no operand left
  // unknown, what those slots may then hold; 0 otherwise.
  double broadcastValuesBound(const TileTensor& other) const;
  // The largest magnitude a plaintext holds in any slot, its rounding included.
  double plainSlotsBound(const PTileTensor& plain) const;
  // The magnitude the unknown unused slots may reach: the window sums' bound, else (unknowns) twice the
  // declared range, else 0.
  double unknownSlotBound() const;
  // As unknownSlotBound, for a tensor at chainIndex: at chain index 0 what is not known holds the declared range.
  double unknownSlotBoundAt(int chainIndex) const;
  // Whether a product with other leaves unknown unused slots: a factor whose unused slots are known zeros
  // zeroes this tensor's unknown ones.
  bool productKeepsUnknowns(const TileTensor& other) const;
  // Whether a product with other zeroes some of this tensor's unknown unused slots where other marks them zero.
  bool unknownsZeroedBy(const TileTensor& other) const;
  static constexpr double otherUnknownSlots = -2;
  static constexpr double rescaledProduct = -3;
  // Refuses, before any work, a product of this tensor (or of its square when other is null) by factors of
  // otherBound at most that would take the window sums its unknown unused slots hold past what the chain index
  // it lands at holds: one slot past it spoils its tile. Returns the bound the product's unknown slots may
  // reach, 0 when no window sums are followed.
  // otherBound is a scalar factor's magnitude, or a plaintext's largest value (plainFactor), or names the other
  // factor: otherUnknownSlots (this tensor for a square, where other is null); rescaledProduct checks the rescale of
  // a raw product already taken.
  double requireProductFitsWindowSums(const CTileTensor* other, double otherBound, int landing,
                                      const char* operation, bool plainFactor = false) const;
  double requireProductFitsWindowSums(const CTileTensor* other, const char* operation) const;
  // Refuses a product that zeroes unknown unused slots holding more than its noise keeps precise.
  void requireMaskPrecise(const char* operation) const;
  // A refusal for what the unknown unused slots hold, which clearing them first may lift.
  using UnknownSlotsRefusal = ulvarix::UnknownSlotsRefusal;
  // Runs the product op (on t, with the other factor, null for a square); where it is refused for what a factor's
  // unknown unused slots hold, clears them first (one chain index) and runs it again, as automatic bootstrapping
  // refreshes a factor before a product. Where that fails too (no level left), the first refusal stands.
  void clearingFirstWhereRefused(const CTileTensor* other,
                                 const std::function<void(CTileTensor&, const CTileTensor*)>& op);
  void multiplyChecked(const CTileTensor& other, TileMethod method, const char* operation);
  void multiplyPlainChecked(const PTileTensor& other, TileMethod method, const char* operation);
  void multiplyAndSumChecked(const CTileTensor& other, int dim, bool checkRange);
  void multiplyScalarChecked(int scalar);
  // Multiplies every tile by n, past the tiles' own bound on the factor where the used values stay in range.
  void multiplyTilesByInteger(int n);
  void multiplyPlainAndSumChecked(const PTileTensor& other, int dim, bool checkRange);
  // The unknown unused slots' bound where they may hold values no used value bounds, 0 otherwise.
  double unboundedValues() const;
  // Refuses, before any work, zeroing such values by a factor (byPlaintext: a plaintext mask) whose slots marked
  // zero keep the noise of masked values up to zerosNoise (0: an encryption's own noise), where the noise it leaves
  // there would pass what zeroing values of the declared range leaves. Returns the masked values' bound the zeroed
  // slots then keep.
  double requireZeroingPrecise(double zerosNoise, bool byPlaintext, const char* operation) const;
  // requireZeroingPrecise for each factor of a product with other that zeroes the other's unknown unused slots;
  // returns the product's maskedValuesBound.
  double requireProductZeroingPrecise(const CTileTensor& other, const char* operation) const;
  // As requireProductZeroingPrecise, for a product with a plaintext.
  double plainProductMaskedValues(const PTileTensor& other, const char* operation) const;
  // Refuses an operation after which slots said to be zero would keep noise, of masked values up to masked, past
  // the declared range; returns masked.
  double requireMaskedNoiseInRange(double masked, const char* operation) const;
  // The noise slots said to be zero keep as they zero another factor's unknown slots, in fresh errors (see
  // zeroingNoise): at least a fresh encryption's own where there are known zeros, and what maskedValuesBound
  // counts.
  double zeroingNoiseBound() const;
  // What a rotation's key switching adds to every slot, in fresh errors: 5 to 6 measured after one at 512 and 4096
  // slots, 30 and 40 bits, less on a bootstrappable chain. Uncounted, weights rotated once zeroed a slice's
  // dropped 1000s and their row sums came back 0.0045 off on 0.0077.
  static constexpr double rotationError = 8;
  // zeroingNoiseBound() once a rotation has added its error.
  double rotatedZeroingNoise() const;
  // That noise once the slots said to be zero meet a product with other: other's values, or its own noise where
  // both mark them zero; at least masked, what the product's zeroing leaves.
  double productZeroingNoise(const CTileTensor& other, double masked) const;
  double plainProductZeroingNoise(const PTileTensor& other, double masked) const;
  // That noise through a polynomial of the given degree, its coefficients but the free one summing to
  // coefficients in magnitude.
  double raisedZeroingNoise(double coefficients, int degree) const;
  // a times b, and a plus b, saturated where both are finite.
  static double boundProduct(double a, double b) { return TTSlotBounds::product(a, b); }
  static double boundSum(double a, double b) { return TTSlotBounds::sum(a, b); }
  // Refuses, before any work, a polynomial of the given degree, its coefficients but the free one summing to
  // coefficients in magnitude, that would take the noise kept in slots said to be zero past the declared range;
  // returns the maskedValuesBound it leaves.
  double requireZeroedSlotsRaised(double coefficients, int degree, const char* operation) const;
  // Refuses a function whose approximation takes inputs within domain where slots said to be zero keep more noise.
  void requireZeroedSlotsWithin(double domain, const char* function) const;
  // What a tensor follows of its unknown unused slots and of the noise its slots said to be zero keep.
  struct FollowedBounds
  {
    double windowSums = 0;
    bool unbounded = false;
    double masked = 0;
    double zeroing = 0;
    // masked and zeroing where every slot went through a mask, whose zeros wipe what slots said to be zero kept
    // (zeroing still keeps the masks' rounding of the used values they zero).
    double wiped = 0;
    double wipedZeroing = 0;
  };
  // The bounds a tensor rebuilt from masked copies of this one's tiles, times factor, follows (masks take each
  // slot from a used one and zero the rest, unknown ones included); refuses, before any work, masks that would zero
  // more than a mask zeroes precisely.
  FollowedBounds requireMaskedRebuildPrecise(double factor, const char* operation) const;
  // The bounds a convolution of this image by filters, summing kernel products per slot, then adding biases (may be
  // null), leaves in its output; refuses, before any work, where the output could not hold them. filtersKeep: the
  // filters are duplicated past the image's values and keep its unused slots, which their known zeros zero
  // otherwise; biases duplicated past them write their values there.
  FollowedBounds requireConvolutionFollowed(const TileTensor& filters, const TileTensor* biases, int kernel,
                                            bool filtersKeep) const;
  // Refuses a bootstrap of unknown unused slots that may hold values past the declared range.
  void requireUnknownsBootstrappable() const;
  // The chain index a product takes this tensor at: the one its bootstrap lands at where one is due first.
  int multipliedAt() const;
  // Refuses, before any work, products of unknown slots (each up to product) that summed over the tiles along
  // dim would pass what the landing chain index holds; returns that sum, 0 where none is followed.
  double requireSummedProductFits(double product, const TileTensor& other, int dim, int landing,
                                  const char* operation) const;
  // How many tiles a product with other sums along dim: the larger factor's external size.
  int tilesAlongDim(const TileTensor& other, int dim) const;
  // The used values' scale after a product with other (productScale, for the product alone) summed over the tiles
  // along dim.
  double summedProductScale(double productScale, const TileTensor& other, int dim) const;
  // Whether unknown unused slots must be zeroed before this tensor goes down to chain index 0: they may hold
  // more than it holds (the window sums a rotate-and-sum leaves), and one slot past it spoils its tile. Only
  // where values are limited to the declared range.
  // Only ciphertexts taken modulo a level's modulus wrap; the simulating and recording back ends hold any value.
  bool valuesWrap() const;
  bool unknownSlotsMustBeClearedAtChainIndexZero() const;
  // add or sub (method) of other; aligning chain indexes lowers the higher operand, and one lowered to chain
  // index 0 has its unknown unused slots cleared first.
  void additiveOperation(const CTileTensor& other, TileMethod method);
  void alignedAdditiveOperation(const CTileTensor& other, TileMethod method);
  // Zeroes unknown unused slots holding a checked sum's window sums (one chain index): products and
  // polynomials would take them past any range, and one slot past what its level holds spoils its tile.
  void clearWindowSums();

  // Takes the unknown and masked values' bounds of the parts a tensor was combined from.
  void followBoundsOf(const std::vector<CTileTensor>& parts);
  // Reads the first tiles under shape, whose flags differ but whose slots are the same: what they hold stays
  // followed.
  void relabelSlots(const TTShape& sameSlots);
  void resizeTiles(const std::vector<int>& externalSizes);
  void clearTiles();
  std::shared_ptr<Tile> fetchOtherTile(const TileTensor& other, int i, const Tile*& tile) const;
  void groupByProjection(const std::vector<int>& fullSizes, const std::vector<int>& resultSizes,
                         std::vector<std::vector<int>>& groups) const;
  // This tensor's shape with dim reduced to the slots it uses in one tile: the shape after a sum or product of tiles.
  TTShape shapeWithDimAtMaxUsedSlots(int dim) const;
  // square or squareRaw (method, named operation) of every tile, with the bounds a square leaves.
  void squareTiles(void (CTile::*method)(), const char* operation);
  void squareTilesChecked(void (CTile::*method)(), const char* operation);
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
  // Whether a rotate-and-sum that adds slotsSummed slots into each one, valuesSummed of them values along the
  // dim, fits this tensor's chain index: each slot then holds the sum of a window, bounded only by the count
  // it adds (every slot where unused ones are unknown) times the declared range, and a slot past the level's
  // modulus spoils every slot of its tile. A duplication adds one value (valuesSummed 1) and zeros, unless
  // unused slots are unknown: true where those must be cleared first. Refuses with std::invalid_argument,
  // before any work, where the window sums may not fit.
  // tilesOnly: the sum adds the same slot of several tiles, so an unknown slot meets only the unknown slots at its
  // place, and the used ones add up to the sums asked for.
  bool sumNeedsHeadroom(int slotsSummed, int valuesSummed, const std::string& operation, bool tilesOnly = false);
  // What a sum whose range the caller did not check (check_range false) leaves in the unknown unused slots, followed
  // as sumNeedsHeadroom follows it, without refusing.
  void followUncheckedSum(int slotsSummed, int valuesSummed, bool tilesOnly = false);
  // How a sum follows what it leaves: checked, unchecked, or already followed by the sum it is part of.
  enum class SumRange { CHECKED, UNCHECKED, FOLLOWED };
  // What a sum adding slotsSummed slots into each leaves in the unknown unused slots, and whether that would hold
  // values no used value bounds past what a mask zeroes precisely.
  double sumLeft(int slotsSummed, bool tilesOnly) const;
  bool sumLeavesUnclearable(int slotsSummed, bool tilesOnly) const;
  void sumTiles(int dim, SumRange range);
  // A dim whose unused slots hold unknown values is summed only once they are cleared: where a level is left for
  // that, sum runs after clearing them (one chain index), and true is returned; the tensor is left as it was where
  // either fails.
  bool summedAfterClearingUnknownDim(int dim, const std::function<void(CTileTensor&)>& sum);
  void sumInTiles(int dim, SumRange range);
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

protected:
  bool savesFollowedBounds() const override { return packed; }
  void saveFollowedBounds(std::ostream& out) const override;
  void loadFollowedBounds(std::istream& in, bool withZeroingNoise, bool withUsedScale, bool withMoments) override;

public:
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
  // checkRange: refuse a sum whose window sums may pass what the chain index holds, and clear the unknown
  // unused slots before a duplication where theirs may (sumNeedsHeadroom). The library's own networks and
  // models plan the ranges of what they sum and leave it off; the Python module turns it on.
  void sumOverDim(int dim, bool checkRange = false);
  void sumTilesOverDim(int dim, bool checkRange = false);
  void sumInTilesOverDim(int dim, bool checkRange = false);
  void sumOrDuplicateOverDim(int dim, int n, bool reverse);
  void multiplyOverDim(int dim);
  void multiplyTilesOverDim(int dim);
  void duplicateOverDim(int dim, bool checkRange = false);
  void multiplyImaginaryUnit();
  void multiplyAndSum(const CTileTensor& other, int dim, bool checkRange = false);
  void multiplyPlainAndSum(const PTileTensor& other, int dim, bool checkRange = false);
  CTileTensor getMatrixMultiplication(const TileTensor& other, int sumDim) const;
  // checkRange as in multiplyAndSum, for products that are not diagonalized.
  CTileTensor getMatrixMultiplication(const TileTensor& other, int sumDim, bool checkRange) const;
  CTileTensor duplicateAndMaskTile(const CTile& tile) const;
  /// Convolution of a pixel-per-tile image [a/1, b/1, n/s]; biases may be null.
  CTileTensor getConvolution(const TileTensor& filters, const TileTensor* biases, int strideRows,
                             int strideCols) const;
  bool shouldParallelize() const;
  CTileTensor getSumOverDim(int dim, bool checkRange = false) const;
  CTileTensor getSumTilesOverDim(int dim, bool checkRange = false) const;
  CTileTensor getSumInTilesOverDim(int dim, bool checkRange = false) const;
  CTileTensor getDuplicateOverDim(int dim, bool checkRange = false) const;
  CTileTensor getMultiplyImaginaryUnit() const;
  CTileTensor getMultiplyAndSum(const CTileTensor& other, int sumDim) const override;
  CTileTensor getMultiplyAndSum(const CTileTensor& other, int sumDim, bool checkRange) const;
  virtual CTileTensor getMultiplyPlainAndSum(const PTileTensor& other, int sumDim, bool checkRange = false) const;
  void multiplyAndSumTo(CTileTensor& other, int sumDim, bool checkRange = false) const override;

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
