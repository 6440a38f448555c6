#ifndef SRC_MATH_GENERICPACKINGUTILS_H_
#define SRC_MATH_GENERICPACKINGUTILS_H_

#include <optional>
#include <set>
#include <vector>

#include "math/TTShape.h"

namespace ulvarix {

class HeContext;
class HeConfigRequirement;

enum GenericPackingOption
{
  LOW_SPACE = 0,
  SEPARATE_ELEMENTS = 1,
  BATCH_PACKING = 2
};

/// How to pack a tensor whose tile layout no model chose.
struct GenericPackingConfig
{
  GenericPackingOption option = LOW_SPACE;
  std::optional<int> batchDim;
};

/// Chooses tile sizes and the chain index for generically packed tensors.
class GenericPackingUtils
{
public:
  static TTShape getShape(const std::vector<int>& plainShape, const GenericPackingConfig& config, int numSlots);
  static void validateConfig(const std::vector<int>& plainShape, const GenericPackingConfig& config);
  static int getSmallestTileDimThatCanBeDoubled(const std::vector<int>& plainShape,
                                                const std::vector<int>& tileSizes, const std::set<int>& dimsToSkip);
  static int getHighestExternalSizeDim(const std::vector<int>& plainShape, const std::vector<int>& tileSizes,
                                       const std::set<int>& dimsToSkip);
  static int getChainIndex(const HeContext& he);
  static int getChainIndex(const HeConfigRequirement& req);
};

} // namespace ulvarix

#endif /* SRC_MATH_GENERICPACKINGUTILS_H_ */
