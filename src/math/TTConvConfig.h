#ifndef SRC_MATH_TTCONVCONFIG_H_
#define SRC_MATH_TTCONVCONFIG_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"
#include "math/Padding2d.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"

namespace ulvarix {

class HeContext;

/// Where one image axis lives in the input shape and how the convolution walks it.
struct ImageDimInfo
{
  int dim = -1;
  int stride = 1;
  /// The output keeps only every internalStride-th position, folded into a dimension of its own.
  int internalStride = 1;
  /// Slots between two consecutive positions of the dimension inside a tile.
  int rotateOffset = -1;
  int filterSize = -1;
  int outputSizeAfterInternalStride = -1;
  int outputSize = -1;

  std::streamoff save(std::ostream& out) const;
  std::streamoff load(std::istream& in);
};

/// Configuration of one 2D convolution (or window sum) over a tile tensor with interleaved image dims.
class TTConvConfig : public SaveableBasic
{
  const HeContext* he;

  void validateNoRepeatingDims() const;
  void validatePaddingAndSizes() const;
  void computeImageDimInfo(ImageDimInfo& info, int padBefore, int padAfter);
  void buildFilterShape();
  void buildBiasShape();
  void validateImageDim(const TTShape& shape, const ImageDimInfo& info) const;
  void splitImageDim(TTShape& shape, int index, int internalStride, int outputSizeAfterInternalStride) const;
  std::streamoff loadFields(std::istream& in);

public:
  TTShape inputShape;
  std::optional<TTShape> filterShape;
  std::optional<TTShape> biasShape;
  /// Entry 0 the rows, entry 1 the columns.
  std::vector<ImageDimInfo> imageDims = std::vector<ImageDimInfo>(2);
  std::vector<int> channelDims;
  int filtersDim = -1;
  int numFilters = -1;
  Padding2d padding;
  bool sumOverChannels = true;
  bool hasBias = false;
  int filtersChainIndex = -1;
  int biasesChainIndex = -1;
  bool allInterleaved = false;
  bool encrypted = true;
  LazyMode lazyMode = NONE;
  std::string filtersLazyFile;
  std::string biasesLazyFile;
  bool encodeOnTheFly = false;

  explicit TTConvConfig(const HeContext& he);
  TTConvConfig(const HeContext& he, const TTShape& inputShape, int filterRows, int filterCols, int numFilters,
               bool hasBias);
  TTConvConfig(const TTConvConfig& src) = default;
  TTConvConfig& operator=(const TTConvConfig& src) = default;
  ~TTConvConfig() override = default;

  const HeContext& getHeContext() const { return *he; }
  ImageDimInfo& rows() { return imageDims[0]; }
  ImageDimInfo& cols() { return imageDims[1]; }
  const ImageDimInfo& rows() const { return imageDims[0]; }
  const ImageDimInfo& cols() const { return imageDims[1]; }

  TTConvConfig& setStrides(int rows, int cols);
  TTConvConfig& setInternalStrides(int rows, int cols);
  TTConvConfig& setChainIndices(int filtersChainIndex, int biasesChainIndex);
  TTConvConfig& setSumOverChannels(bool val);
  TTConvConfig& setPadding(const Padding2d& padding);
  TTConvConfig& setAllInterleaved(bool val);
  TTConvConfig& setEncrypted(bool val);
  TTConvConfig& setEncodeOnTheFly(bool val);
  TTConvConfig& setLazyMode(LazyMode mode, const std::string& filtersLazyFile, const std::string& biasesLazyFile);
  TTConvConfig& setDims(int rowsDim, int colsDim, int filtersDim, const std::vector<int>& channelDims);
  /// true: channels {0}, rows 1, columns 2, filters 3; false: channels {3}, rows 1, columns 2, filters 0.
  TTConvConfig& setDefaultDims(bool channelsFirst);

  bool isChannelDim(int d) const;
  bool isImageDim(int d) const;
  bool isBatchDim(int d) const;
  static bool dimMatchesStride(const TTDim& dim, int stride);

  /// Validates the configuration against inputShape and derives the filter and bias shapes.
  void finalize();
  void validateInputShape(const TTShape& shape) const;
  TTShape computeOutputDimensions(const TTShape& shape) const;
  bool needMasks(const TTShape& shape) const;
  /// Rewrites the shape in place; returns the new index of each old dimension.
  std::map<int, int> splitShapeDueToInternalStrides(TTShape& shape) const;

  static bool supportsPhysicalPadding(const TTShape& shape, const Padding2d& padding, int rowsDim, int colsDim,
                                      bool verbose, std::string& reason);
  static bool supportsPhysicalPadding(const TTShape& shape, const Padding2d& padding, int rowsDim, int colsDim);

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

} // namespace ulvarix

#endif /* SRC_MATH_TTCONVCONFIG_H_ */
