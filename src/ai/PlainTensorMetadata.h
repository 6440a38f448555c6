#ifndef SRC_AI_PLAINTENSORMETADATA_H_
#define SRC_AI_PLAINTENSORMETADATA_H_

#include <optional>
#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

/// Describes one clear-text model tensor: its shape, an optional batch dimension (whose size
/// may be -1, a batch size fixed only when data arrives) and the channel order of images.
class PlainTensorMetadata : public SaveableBasic
{
  std::vector<int> shape;
  bool channelsLast = true;
  std::optional<int> batchDim;

  [[noreturn]] void throwSizesError() const;

public:
  PlainTensorMetadata() = default;
  PlainTensorMetadata(const std::vector<int>& shape, bool channelsLast, std::optional<int> batchDim);
  ~PlainTensorMetadata() override = default;

  void validate() const;
  void validateNewDimSize(int dim, int size) const;
  void padToDimNum(int n);

  void setShape(const std::vector<int>& newShape);
  void setBatchDim(std::optional<int> newBatchDim);
  void setDimSize(int dim, int size);

  const std::vector<int>& getShape() const { return shape; }
  std::optional<int> getBatchDim() const { return batchDim; }
  bool getChannelsLast() const { return channelsLast; }
  int getOrder() const { return static_cast<int>(shape.size()); }
  int getDimSize(int dim) const { return shape.at(dim); }
  bool isBatchDim(int dim) const { return batchDim.has_value() && *batchDim == dim; }
  /// The product of the sizes, a dynamic batch size counting as 1.
  int getNumElements() const;

  std::vector<int> getShapeWithBatchSize(int batchSize) const;
  /// A dynamic batch size becomes 2, so that the batch dimension stays visible in the shape.
  std::vector<int> getShapeWithNonDegenerateBatchSize() const;

  int getHeightDim() const;
  int getWidthDim() const;
  int getChannelsDim() const;
  int getHeight() const { return shape.at(getHeightDim()); }
  int getWidth() const { return shape.at(getWidthDim()); }
  int getNumChannels() const { return shape.at(getChannelsDim()); }
  void setHeight(int size) { setDimSize(getHeightDim(), size); }
  void setWidth(int size) { setDimSize(getWidthDim(), size); }
  void setNumChannels(int size) { setDimSize(getChannelsDim(), size); }

  bool operator==(const PlainTensorMetadata& other) const;
  bool operator!=(const PlainTensorMetadata& other) const { return !(*this == other); }

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_PLAINTENSORMETADATA_H_ */
