#ifndef SRC_AI_MODELMODE_H_
#define SRC_AI_MODELMODE_H_

#include <optional>
#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

/// One way in which a model lays its inputs out in tiles: the number of tile dimensions, the
/// dimensions carrying the batch of inputs and outputs, the dimensions that must stay degenerate
/// (tile size 1), and the least number of slots a tile must offer.
class ModelMode : public SaveableBasic
{
  void assertBatchDimsConsistent() const;

public:
  static const std::string TRANSFORMER_MODE;
  static const int TRANSFORMER_ORDER;
  /// Whether the transformer mode splits the hidden values over two tile dims. Training needs a batch dim
  /// for its loss, so only prediction splits.
  static bool usesTransformerSplitDims(bool fitMode);

  std::string name;
  int tileDims = 0;
  std::optional<int> inputsBatchDim;
  std::optional<int> outputsBatchDim;
  /// -1: no requirement.
  int minNumSlotsInTile = -1;
  std::vector<int> degenerateDims;

  ModelMode() = default;
  ~ModelMode() override = default;

  bool hasInputsBatchDim() const;
  bool hasOutputsBatchDim() const;
  std::optional<int> getInputsBatchDim() const { return inputsBatchDim; }
  std::optional<int> getOutputsBatchDim() const { return outputsBatchDim; }
  bool isInputsBatchDim(int dim) const;
  bool isDimDegenerate(int dim) const;
  bool hasNonDegenerateInputsBatchDim() const;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

} // namespace ulvarix

#endif /* SRC_AI_MODELMODE_H_ */
