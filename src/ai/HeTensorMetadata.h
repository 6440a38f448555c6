#ifndef SRC_AI_HETENSORMETADATA_H_
#define SRC_AI_HETENSORMETADATA_H_

#include <optional>
#include <string>

#include "ai/PlainTensorMetadata.h"
#include "ai/TensorDimensionMapping.h"
#include "math/TTShape.h"

namespace ulvarix {

/// Describes one tensor an encrypted model receives or produces: its clear-text metadata, the
/// mapping of its original dimensions onto the tile layout, the layout itself, the chain index it
/// is expected at, and the scale of its encoded values. A part of order 0 is absent; without a
/// mapping, original dimension i and packed dimension i are the same.
class HeTensorMetadata : public SaveableBasic
{
  std::string text() const { return toString(VERBOSITY_REGULAR); }

public:
  PlainTensorMetadata plainTensorMetadata;
  TensorDimensionMapping tensorDimensionMapping;
  TTShape ttShape;
  int chainIndex = -1;
  double scale = 1.0;

  HeTensorMetadata() = default;
  HeTensorMetadata(const PlainTensorMetadata& plain, const TensorDimensionMapping& mapping, const TTShape& shape,
                   int chainIndex, double scale);
  ~HeTensorMetadata() override = default;

  void validate(bool requireAll) const;
  void populateSimpleTtShape();
  int getUnmappedPackedDimWithLargestTile() const;
  /// The number of batch elements one tile holds.
  int getSystemBatchSize() const;
  /// The layout dimension that carries the batch, if any.
  std::optional<int> getPackedBatchDim() const;
  void setBatchDimByPackedDim(int packedDim);
  void fillOrigSizesFromPlain();
  void fillPlainFromOrigSizes();

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_HETENSORMETADATA_H_ */
