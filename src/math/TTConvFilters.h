#ifndef SRC_MATH_TTCONVFILTERS_H_
#define SRC_MATH_TTCONVFILTERS_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"
#include "math/TTConvConfig.h"

namespace ulvarix {

class DoubleTensor;
class TensorIterator;
class Tile;
class TileTensor;
class TTInterleavedTileMask;

/// Filters and biases of one interleaved convolution, packed to fit the input its configuration describes.
class TTConvFilters : public Saveable
{
  TTConvConfig config;
  int maxCachedTiles = 1000;
  mutable std::mutex cacheMutex;
  /// Encode-on-the-fly cache by flat filter-tile index; empty outside a convolution.
  mutable std::vector<std::shared_ptr<Tile>> filterTileCache;
  std::shared_ptr<TileTensor> filters;
  std::shared_ptr<TileTensor> biases;
  std::vector<int> onesMask;

  std::vector<std::vector<int>> getFiltersMapping() const;
  /// Sets shape to the packed biases' shape.
  std::vector<std::vector<int>> getBiasesMapping(TTShape& shape) const;
  std::shared_ptr<const Tile> getOnTheFlyTile(bool& isZero, bool& owned, int filterTileIndex,
                                              const std::vector<int>& mask, bool useMask, bool masked) const;

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

public:
  /// A bare object over a bare configuration; the loader fills it.
  explicit TTConvFilters(const HeContext& he);
  TTConvFilters(const TTConvConfig& config, const DoubleTensor* plainFilters, const DoubleTensor* plainBiases);
  ~TTConvFilters() override = default;

  const TTConvConfig& getConfig() const { return config; }
  std::shared_ptr<TileTensor> getFilters() const { return filters; }
  std::shared_ptr<TileTensor> getBiases() const { return biases; }
  int getMaxCachedTiles() const { return maxCachedTiles; }
  void setMaxCachedTiles(int n) { maxCachedTiles = n; }

  /// The filter tile for one contribution. isZero: the contribution vanishes (null returned).
  /// owned: the tile was made for this call rather than held by this object.
  std::shared_ptr<const Tile> getMaskedFilterTile(bool& isZero, bool& owned, int chainIndex, int filterTileIndex,
                                                  const TTInterleavedTileMask& mask, int rowOffset, int colOffset,
                                                  bool useMask, int outputTileIndex) const;
  void multiplyFilterWithMask(Tile& filterTile, const std::vector<int>& mask) const;
  bool requiresMultiplication(const TTShape& inputShape) const;
  TensorIterator getFiltersExternalIterator(const std::vector<int>& inputTileCoords) const;
  int getChainIndex() const;
  /// The values given to the constructor, read back (decrypted when encrypted).
  DoubleTensor decodeFilters(const std::vector<int>& plainShape) const;
  DoubleTensor decodeBiases(int numBiases) const;

  void initCache() const;
  void clearCache() const;
  void wakeup();
  void sleep();
  static bool allZeroes(const std::vector<int>& v);

  std::shared_ptr<TileTensor> encodeConditionalEncrypt(bool encrypt, const TTShape& shape, const DoubleTensor& vals,
                                                       int chainIndex, const std::string& lazyFile) const;
  std::shared_ptr<TileTensor> encodeMappedConditionalEncrypt(bool encrypt, const TTShape& shape,
                                                             const DoubleTensor& vals,
                                                             const std::vector<std::vector<int>>& mapping,
                                                             int chainIndex, const std::string& lazyFile) const;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "TTConvFilters"; }
  bool allowsStorage() const override { return false; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_MATH_TTCONVFILTERS_H_ */
