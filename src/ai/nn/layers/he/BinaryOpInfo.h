#ifndef SRC_AI_NN_LAYERS_HE_BINARYOPINFO_H_
#define SRC_AI_NN_LAYERS_HE_BINARYOPINFO_H_

#include <vector>

#include "ai/TensorDimensionMapping.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

/// How a two-operand layer moves its other operand into the stable operand's packed layout,
/// decided once when the layer is built.
class BinaryOpInfo : public SaveableBasic
{
public:
  /// Per packed dimension of the stable layout: the dimension of the other operand moved there, or -1.
  std::vector<int> permToApplyOnOther;
  /// The mapping in which a weight operand is packed; not saved.
  TensorDimensionMapping otherLayout;
  std::vector<int> dimsToDupInOther;
  std::vector<int> dimsToDupInStable;
  int opDim = -1;
  TensorDimensionMapping outputMapping;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_LAYERS_HE_BINARYOPINFO_H_ */
