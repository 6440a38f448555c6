#ifndef SRC_AI_TENSORDIMENSIONMAPPING_H_
#define SRC_AI_TENSORDIMENSIONMAPPING_H_

#include <optional>
#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

class DoubleTensor;
class PlainTensorMetadata;
class TTShape;

/// Records which packed (tile-layout) dimensions each original dimension of a model tensor
/// occupies. A general mapping may split one original dimension over several packed dimensions,
/// the last listed one varying fastest; a packed dimension holds at most one original dimension.
class TensorDimensionMapping : public SaveableBasic
{
  std::vector<std::vector<int>> originalToPackedMap;
  int packedOrder = 0;
  bool isGeneral = false;
  std::vector<std::optional<int>> packedToOriginalMap;

  std::string text() const { return toString(VERBOSITY_REGULAR); }

public:
  TensorDimensionMapping() = default;
  /// A simple mapping given from the packed side: per packed dimension its original dimension, if any.
  explicit TensorDimensionMapping(const std::vector<std::optional<int>>& packedToOriginal);
  ~TensorDimensionMapping() override = default;

  static TensorDimensionMapping createOriginalToPackedGeneral(const std::vector<std::vector<int>>& originalToPacked,
                                                              int packedOrder);
  /// Per packed dimension its original dimension, -1 for none.
  static TensorDimensionMapping createFromPerm(const std::vector<int>& perm);

  void computeInverseMap();

  int getOrigOrder() const { return static_cast<int>(originalToPackedMap.size()); }
  int getOrder() const { return packedOrder; }
  bool getIsGeneral() const { return isGeneral; }
  std::optional<int> packedToOrigDim(int packedDim) const { return packedToOriginalMap.at(packedDim); }
  int origToPackedDim(int origDim) const;
  std::vector<int> origToPackedDims(int origDim) const { return originalToPackedMap.at(origDim); }
  const std::vector<std::optional<int>>& getPackedToOrigMapping() const;
  std::vector<int> getOrigToPackedMapping() const;
  int getFirstUnmappedPackedDim() const;
  int getUnmappedPackedDimWithLargestTile(const TTShape& tileLayout) const;
  /// The packed size of every packed dimension for a tensor of originalShape laid out with tile sizes tileShape.
  std::vector<int> defaultSplitSizes(const std::vector<int>& originalShape, const std::vector<int>& tileShape) const;
  TTShape buildSimpleTtShape(const PlainTensorMetadata& metadata, const TTShape& tileLayout) const;
  std::vector<int> computeOriginalShape(const std::vector<int>& packedShape) const;
  void convertPermFromOrigToPacked(std::vector<int>& perm) const;

  void removeDimsFromOrig(const std::vector<int>& dims);
  void reorderOriginalDims(const std::vector<int>& newOrder);

  void convertTensorFromOrigToPacked(DoubleTensor& tensor) const;
  void convertTensorFromOrigToPacked(DoubleTensor& tensor, const TTShape& shape) const;
  void mapTensor(DoubleTensor& tensor, const std::vector<int>& packedShape) const;
  void convertTensorFromPackedToOrig(DoubleTensor& tensor) const;

  bool operator==(const TensorDimensionMapping& other) const;
  bool operator!=(const TensorDimensionMapping& other) const { return !(*this == other); }

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

/// Features packed on dim 2 and the batch on dim 1 of a three-dimensional layout.
extern const TensorDimensionMapping TENSOR_DIM_MAPPING_XB;
/// Images of (batch, channels, rows, columns): rows, columns and batch packed; channels unmapped.
extern const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C;
/// Images of (batch, rows, columns, channels): rows, columns and batch packed; channels unmapped.
extern const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST;

} // namespace ulvarix

#endif /* SRC_AI_TENSORDIMENSIONMAPPING_H_ */
