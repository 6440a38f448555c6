#ifndef SRC_AI_TC_NNDATASHAPE_H_
#define SRC_AI_TC_NNDATASHAPE_H_

#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

/// Shape of a tensor flowing between network nodes: sizes with the batch dimension first (0 when
/// the batch size is not fixed by the model), and the image layout.
class NnDataShape : public SaveableBasic
{
  std::vector<int> dimSizes;
  bool channelsLast = true;
  bool modelSpecifiedFixedBatchSize = false;

  int namedDim(int (*pick)(int order, bool channelsLast), const char* what) const;

public:
  NnDataShape() = default;
  NnDataShape(const std::vector<int>& dimSizes, bool channelsLast, bool modelSpecifiedFixedBatchSize);
  ~NnDataShape() override = default;

  NnDataShape copyWithNewDimSizes(const std::vector<int>& dimSizes) const;

  bool getChannelsLast() const { return channelsLast; }
  bool getModelSpecifiedFixedBatchSize() const { return modelSpecifiedFixedBatchSize; }
  int getOrder() const { return static_cast<int>(dimSizes.size()); }
  int getDimSize(int i) const { return dimSizes.at(i); }
  const std::vector<int>& getDimSizes() const { return dimSizes; }
  int getNumElements() const;
  std::vector<int> getDimSizesWithBatchSize(int batchSize) const;
  /// A batch of 2 when unset, so that a simulated layout never sees a degenerate batch dimension.
  std::vector<int> getDimSizesWithNonDegenerateBatchSize() const;

  int getHeightDim() const;
  int getWidthDim() const;
  int getChannelsDim() const;
  int getHeight() const { return dimSizes.at(getHeightDim()); }
  int getWidth() const { return dimSizes.at(getWidthDim()); }
  int getNumChannels() const { return dimSizes.at(getChannelsDim()); }

  void setDimSize(int i, int size);
  void setHeight(int size) { setDimSize(getHeightDim(), size); }
  void setWidth(int size) { setDimSize(getWidthDim(), size); }
  void setNumChannels(int size) { setDimSize(getChannelsDim(), size); }

  bool operator==(const NnDataShape& other) const;
  bool operator!=(const NnDataShape& other) const { return !(*this == other); }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NNDATASHAPE_H_ */
