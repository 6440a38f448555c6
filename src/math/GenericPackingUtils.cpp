/*
 * Picks tile sizes for a tensor that no model laid out, and the chain index for it. The tile
 * starts at one slot and is doubled along one dimension at a time until the slots are used up:
 * first along dimensions the data still fill, then, when none is left, along the one with the most
 * data per slot. The configuration is validated before that, and may keep the batch dimension out
 * of the tile or give it all the slots.
 */
#include "math/GenericPackingUtils.h"

#include <stdexcept>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/TensorUtils.h"

using namespace std;

namespace ulvarix {

void GenericPackingUtils::validateConfig(const vector<int>& plainShape, const GenericPackingConfig& config)
{
  if (config.option == LOW_SPACE)
    return;
  if (!config.batchDim.has_value())
    throw runtime_error("Generic packing configuration with generic packing option of SEPARATE_ELEMENTS or "
                        "BATCH_PACKING must indicate a batch dimension");
  int b = *config.batchDim;
  if (b < 0 || b >= static_cast<int>(plainShape.size()))
    throw runtime_error("Generic packing configuration indicates a batch dimension of " + to_string(b) +
                        " which is not a valid dimension for a tensor of shape " +
                        TensorUtils::shapeToString(plainShape, -1));
  // The batch dimension gets no slots under this option, so a 1D tensor would have no dimension
  // left to pack.
  if (config.option == SEPARATE_ELEMENTS && plainShape.size() == 1)
    throw runtime_error("Cannot generically pack a 1D tensor with generic packing option of SEPARATE_ELEMENTS");
}

// A dimension qualifies while its data fill the doubled tile: size 3 allows a tile of 2 but not of
// 4. Ties go to the lowest index, and -1 means that none qualifies.
int GenericPackingUtils::getSmallestTileDimThatCanBeDoubled(const vector<int>& plainShape,
                                                            const vector<int>& tileSizes,
                                                            const set<int>& dimsToSkip)
{
  int best = -1;
  for (int i = 0; i < static_cast<int>(plainShape.size()); ++i) {
    if (dimsToSkip.count(i) || plainShape[i] < 2 * tileSizes[i])
      continue;
    if (best < 0 || tileSizes[i] < tileSizes[best])
      best = i;
  }
  return best;
}

int GenericPackingUtils::getHighestExternalSizeDim(const vector<int>& plainShape, const vector<int>& tileSizes,
                                                   const set<int>& dimsToSkip)
{
  int best = -1;
  double bestRatio = -1;
  for (int i = 0; i < static_cast<int>(plainShape.size()); ++i) {
    if (dimsToSkip.count(i))
      continue;
    double ratio = static_cast<double>(plainShape[i]) / tileSizes[i];
    if (ratio > bestRatio) {
      bestRatio = ratio;
      best = i;
    }
  }
  return best;
}

TTShape GenericPackingUtils::getShape(const vector<int>& plainShape, const GenericPackingConfig& config,
                                      int numSlots)
{
  validateConfig(plainShape, config);
  vector<int> tileSizes(plainShape.size(), 1);
  if (config.option == BATCH_PACKING) {
    tileSizes[*config.batchDim] = numSlots;
    return TTShape(tileSizes);
  }
  set<int> dimsToSkip;
  if (config.option == SEPARATE_ELEMENTS)
    dimsToSkip.insert(*config.batchDim);
  int rank = static_cast<int>(plainShape.size());
  // Trailing dimensions of size 1 keep a tile size of 1, but one dimension stays available to
  // carry the slots: for shape [1, 1] it is dimension 0.
  for (int i = rank - 1; i >= 0; --i) {
    if (plainShape[i] > 1 || static_cast<int>(dimsToSkip.size()) >= rank - 1)
      break;
    dimsToSkip.insert(i);
  }
  always_assert(dimsToSkip.size() < plainShape.size());
  int doublings = 0;
  for (int s = numSlots; s > 1; s /= 2)
    ++doublings;
  // Shape [3, 2] with 16 slots goes [2, 1], [2, 2], then, with nothing left to fill, [4, 2] (ratio
  // 1.5 against 1) and [4, 4] (0.75 against 1).
  for (int k = 0; k < doublings; ++k) {
    int d = getSmallestTileDimThatCanBeDoubled(plainShape, tileSizes, dimsToSkip);
    if (d < 0)
      d = getHighestExternalSizeDim(plainShape, tileSizes, dimsToSkip);
    tileSizes[d] *= 2;
  }
  return TTShape(tileSizes);
}

int GenericPackingUtils::getChainIndex(const HeContext& he)
{
  always_assert(he.isInitialized());
  return getChainIndex(he.getHeConfigRequirement());
}

int GenericPackingUtils::getChainIndex(const HeConfigRequirement& req)
{
  if (!req.bootstrappable)
    return req.multiplicationDepth;
  // One level above the bootstrapping minimum leaves a multiplication before a bootstrap is due.
  always_assert(req.bootstrapConfig.has_value());
  return req.bootstrapConfig->minChainIndexForBootstrapping + 1;
}

} // namespace ulvarix
