#ifndef SRC_AI_NN_LAYERS_HE_CONVINFO_H_
#define SRC_AI_NN_LAYERS_HE_CONVINFO_H_

#include <vector>

#include "hebase/utils/Saveable.h"

namespace ulvarix {

/// How an interleaved input is re-laid before a convolution and which strides the convolution runs with.
class ConvInfo : public SaveableBasic
{
public:
  /// Per packed dim the interleaved external size to switch to, or -1; empty when nothing changes.
  std::vector<int> modifiedExternalSizes;
  int rowsStride = -1;
  int colsStride = -1;
  int rowsInternalStride = -1;
  int colsInternalStride = -1;

  bool hasInternalStrides() const { return rowsInternalStride != 1 || colsInternalStride != 1; }

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_CONVINFO_H_ */
