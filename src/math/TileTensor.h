#ifndef SRC_MATH_TILETENSOR_H_
#define SRC_MATH_TILETENSOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hebase/DeviceType.h"
#include "hebase/utils/Saveable.h"
#include "math/TTShape.h"

/// How a tile tensor holds its tiles.
enum LazyMode
{
  NONE = 0,
  LAZY_ENCODING = 1,
  LAZY_LOADING = 2
};

namespace ulvarix {

class CTileTensor;
class HeContext;
class PTileTensor;
class TensorIterator;
class Tile;

/// Common base of ciphertext and plaintext tile tensors: the context, the packed flag, the shape and
/// the lazy-mode fields. Tiles sit in a column-major array over the shape's external sizes.
class TileTensor : public Saveable
{
protected:
  const HeContext* he;
  bool packed = false;
  TTShape shape;
  // Earlier saved forms of ciphertext tensors wrote, after the fields saveImpl writes, bounds on what their slots
  // held, flagged in the lazy mode's high bits: loads skip them (they spoke of the encrypted values).
  static constexpr int32_t followedBoundsFlag = 1 << 16;
  static constexpr int32_t zeroingNoiseFlag = 1 << 17;
  static constexpr int32_t usedScaleFlag = 1 << 18;
  static constexpr int32_t momentsFlag = 1 << 19;
  // Skips those bounds in a saved form flagged with mode.
  static void skipEarlierSlotBounds(std::istream& in, int32_t mode);
  LazyMode lazyMode = NONE;
  int lazyChainIndex = -1;
  std::string lazyLoadFile;

  explicit TileTensor(const HeContext& he);
  TileTensor(const HeContext& he, const TTShape& shape);
  TileTensor(const TileTensor& src) = default;
  TileTensor& operator=(const TileTensor& src) = default;

  void fakeSaveToFile();
  void fakeLoadFromFile();

  /// The extents of a tile array over the given external sizes, as the tile container accepts them.
  static std::vector<int> tileArrayExtents(const std::vector<int>& externalSizes);
  static std::vector<size_t> columnMajorStrides(const std::vector<int>& extents);
  static size_t tileCount(const std::vector<int>& extents);
  /// Fresh empty tiles on this context, one for each position of the given extents.
  template <typename T>
  std::vector<T> makeTiles(const std::vector<int>& extents) const
  {
    const size_t n = tileCount(extents);
    std::vector<T> res;
    res.reserve(n);
    for (size_t i = 0; i < n; ++i)
      res.emplace_back(*he);
    return res;
  }
  /// Before a loader allocates the tiles its loaded shape names: each of them is stored in what follows in
  /// the input, so more tiles than the bytes left mean damaged or foreign input (not a huge allocation).
  void checkLoadedTileCountFits(std::istream& in) const;
  /// The shape's tiles hold as many slots as the context's.
  void checkSlotsInTile() const;
  /// Reports an index outside the held tiles through the shape.
  void checkFlatIndex(int i) const;

public:
  ~TileTensor() override;

  int32_t getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  bool allowsStorage() const override { return false; }

  virtual std::vector<size_t> getTileStrides() const = 0;
  /// The number of tiles the tensor holds now (0 when it holds none, as when unpacked or asleep).
  virtual int getNumHeldTiles() const = 0;
  virtual Tile& getTileByFlatIndexImpl(int i) = 0;
  virtual Tile& getTileAtImpl(const std::vector<int>& inds) = 0;
  virtual const Tile& getTileByFlatIndex(int i) const = 0;

  virtual CTileTensor getMultiply(const CTileTensor& other) const = 0;
  virtual CTileTensor getMultiplyRaw(const CTileTensor& other) const = 0;
  virtual CTileTensor getAdd(const CTileTensor& other) const = 0;
  virtual void addTo(CTileTensor& other) const = 0;
  virtual void addToRaw(CTileTensor& other) const = 0;
  virtual void subFrom(CTileTensor& other) const = 0;
  virtual void subFromRaw(CTileTensor& other) const = 0;
  virtual void multiplyTo(CTileTensor& other) const = 0;
  virtual void multiplyToRaw(CTileTensor& other) const = 0;
  virtual CTileTensor getAddRaw(const CTileTensor& other) const = 0;
  virtual double assertIntegrity(double epsilon) const = 0;
  virtual CTileTensor getMultiplyAndSum(const CTileTensor& other, int sumDim) const = 0;
  // checkRange as in CTileTensor::multiplyAndSum.
  virtual void multiplyAndSumTo(CTileTensor& other, int sumDim) const = 0;
  virtual int getChainIndex() const = 0;
  virtual void toDevice(DeviceType type, int deviceId);
  virtual std::pair<DeviceType, int> getCurrentDevice() const;
  virtual void wakeup() = 0;
  virtual void sleep(bool saveToFile) = 0;
  virtual std::shared_ptr<Tile> getTileByFlatIndexLazy(int i, const std::vector<int>& masks) const = 0;
  virtual bool isEncrypted() const = 0;

  const HeContext& getHeContext() const { return *he; }
  bool isPacked() const { return packed; }
  bool isSleeping() const { return lazyMode != NONE && !packed; }
  LazyMode getLazyMode() const { return lazyMode; }
  int getLazyChainIndex() const { return lazyChainIndex; }
  const std::string& getLazyLoadFile() const { return lazyLoadFile; }

  void validatePacked() const;
  const TTShape& getShape() const { return shape; }
  int getNumUsedTiles() const;
  TensorIterator getExternalIterator() const;
  int64_t getEstimatedMemoryUsageBytes() const;
  void setLazyMode(LazyMode mode) { lazyMode = mode; }
  void setLazyChainIndex(int chainIndex) { lazyChainIndex = chainIndex; }
  void setLazyLoadFile(const std::string& file) { lazyLoadFile = file; }
  void reinterpretOriginalSize(int dim, int newSize);
  int tileIndsToFlatInd(const std::vector<int>& inds) const;
  void setDimUnknown(int dim);

  void printInfo(const std::string& title = "", std::ostream& out = defaultOut()) const;
  static void printTtInfo(std::shared_ptr<const TileTensor> tt, const std::string& title = "",
                          std::ostream& out = defaultOut());
};

} // namespace ulvarix

#endif /* SRC_MATH_TILETENSOR_H_ */
