#ifndef SRC_MATH_TTCONVOLUTIONINTERLEAVED_H_
#define SRC_MATH_TTCONVOLUTIONINTERLEAVED_H_

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/CTileTensor.h"
#include "math/TTConvConfig.h"

namespace ulvarix {

class CTileRotationCache;
class TensorIterator;
class TTConvFilters;

/// Per-slot 0/1 masks of output tiles: which output positions survive the internal strides, lie inside
/// the output, and read an input position inside the image.
class TTInterleavedTileMask : public Printable
{
  const TTConvConfig& config;
  TTShape shape;
  /// (row, column) of every slot of tile 0, in slot order.
  std::vector<std::pair<int, int>> firstTileSlots;
  /// (row, column) of slot 0 of every tile, in flat tile order.
  std::vector<std::pair<int, int>> tileOffsets;

public:
  explicit TTInterleavedTileMask(const TTConvConfig& config) : config(config) {}
  ~TTInterleavedTileMask() override = default;

  void init(const TTShape& outputShape);
  /// Fills mask for output tile t read at the given filter offsets; returns whether some slot is 0.
  bool genMask(std::vector<int>& mask, int rowOffset, int colOffset, int outputTileIndex) const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

/// One image dimension while an input tile is processed.
struct ImageDimRunInfo
{
  const ImageDimInfo* info = nullptr;
  int inputIndex = 0;
  int filterOffset = 0;
  int outputIndex = 0;
  int rotation = 0;
};

/// 2D convolution (or window sum) of a tile tensor whose image rows and columns are interleaved.
class TTConvolutionInterleaved
{
  const HeContext& he;
  std::shared_ptr<const CTileTensor> input;
  const TTConvFilters& filters;
  TTConvConfig config;
  TTShape outputShape;

public:
  TTConvolutionInterleaved(std::shared_ptr<const CTileTensor> input, const TTConvFilters& filters);

  const TTShape& getOutputShape() const { return outputShape; }
  CTileTensor getConvolution();
  void checkAndValidateChainIndexes();
  /// imageDim 0 for rows, 1 for columns. False when this filter position feeds no output tile.
  bool findOutputIndexAndInputRotation(int imageDim, ImageDimRunInfo& info,
                                       const TensorIterator& filterPosition) const;
  void addContributionToOutputTile(CTile& outputTile, std::mutex& outputMutex, CTileRotationCache& rotations,
                                   const Tile* filterTile, int rotation) const;
};

} // namespace ulvarix

#endif /* SRC_MATH_TTCONVOLUTIONINTERLEAVED_H_ */
