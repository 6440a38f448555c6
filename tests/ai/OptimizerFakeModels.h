/*
 * Supplies a small pair of models, one plain and one encrypted, whose cost and result can be set
 * by a test without real model files. A test configures the plain model, and getEmptyHeModel()
 * copies that configuration into a new encrypted model for a given context. The encrypted model
 * then computes by squaring and optionally summing, or throws for tiles it is told to refuse. A
 * helper builds the modes that both sides carry.
 */
#ifndef TESTS_AI_OPTIMIZERFAKEMODELS_H_
#define TESTS_AI_OPTIMIZERFAKEMODELS_H_

#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"

namespace ulvarix {

/// An encrypted model for the optimiser tests: squares its input
/// (`numSquares` times) and optionally sums it over one dimension.
/// In the mode named `refusedMode` it refuses tiles with fewer than `minRowsInTile` slots in dim 0.
class OptFakeHeModel : public HeModel
{
public:
  std::vector<ModelMode> modes;
  // Each squaring doubles the exponent, so 2 turns x into x^4, and 0 leaves the values as they
  // are.
  int numSquares = 1;
  // A negative value skips the sum.
  int sumDim = -1;
  std::string refusedMode;
  // At 0 no tile size is small enough to be refused, so the refusal is off until a test raises
  // this.
  int minRowsInTile = 0;

  OptFakeHeModel(const HeContext& he, std::vector<ModelMode> modes, int numSquares, int sumDim)
      : HeModel(he), modes(std::move(modes)), numSquares(numSquares), sumDim(sumDim)
  {
  }

  void init(const PlainModel&, const HeProfile&, const std::vector<std::shared_ptr<const DoubleTensor>>&) override {}
  std::vector<ModelMode> getModelModes(const PlainModel&) const override { return modes; }
  // Reports a single tile, placed at the base chain index.
  std::map<int, int> getUsedTiles() const override { return {{getBaseChainIndex(), 1}}; }
  std::vector<std::shared_ptr<const CTileTensor>>
  predictImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override
  {
    // The inputs are shared and const, so the work is done on a copy. at() throws if no input was
    // given.
    auto res = std::make_shared<CTileTensor>(*inputs.at(0));
    // The refusal comes before any homomorphic work and depends on the profile's mode, so the same
    // model can fail in one mode and succeed in another.
    if (getProfile().modeName == refusedMode && res->getShape().getDim(0).getTileSize() < minRowsInTile)
      throw std::invalid_argument("Too few rows in a tile");
    // Inputs of a bootstrapping context arrive ready to be refreshed.
    if (getHeContext().getAutomaticBootstrapping())
      res->bootstrap();
    for (int i = 0; i < numSquares; ++i)
      res->square();
    if (sumDim >= 0)
      res->sumOverDim(sumDim);
    return {res};
  }
  /// Training squares each batch; the result is the model's one weight.
  void fitImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) override
  {
    // Goes through the same steps as a prediction, including the refusal and the sum. Each call
    // replaces the weight of the previous batch instead of adding to it.
    weight = predictImpl(inputs).at(0);
  }
  std::shared_ptr<PlainModel> decryptDecode() const override { return nullptr; }
  std::shared_ptr<PlainModel> getPlainModel() const override { return nullptr; }
  std::string getClassNameImpl() const override { return "OptFakeHeModel"; }

  // Null until the first fit.
  std::shared_ptr<const CTileTensor> weight;
  void saveImpl(std::ostream&) const override {}
  void loadImpl(std::istream&) override {}
};

/// The plain side of OptFakeHeModel: one input of the given shape.
class OptFakePlainModel : public PlainModel
{
public:
  std::vector<PlainTensorMetadata> inputs;
  std::vector<ModelMode> modes;
  int numSquares = 1;
  int sumDim = -1;
  std::string refusedMode;
  int minRowsInTile = 0;

  // Needs no streams or files: the hyperparameters go to initCommon() here, and doInit() has
  // nothing to do.
  OptFakePlainModel(const PlainTensorMetadata& input, std::vector<ModelMode> modes,
                    const PlainModelHyperParams& hp = PlainModelHyperParams())
      : inputs({input}), modes(std::move(modes))
  {
    initCommon(hp);
  }

  void doInit(const PlainModelHyperParams&, const std::vector<std::shared_ptr<std::istream>>&,
              const std::vector<std::string>&) override
  {
  }
  std::vector<std::shared_ptr<DoubleTensor>>
  predictImpl(const std::vector<std::shared_ptr<const DoubleTensor>>&) const override
  {
    return {};
  }
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override { return inputs; }
  // The settings are copied at the time of the call, so a test must set the fields of this object
  // beforehand; later changes do not reach models already created.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override
  {
    auto model = std::make_shared<OptFakeHeModel>(he, modes, numSquares, sumDim);
    // The constructor does not take the two refusal settings, so they are handed over separately.
    model->refusedMode = refusedMode;
    model->minRowsInTile = minRowsInTile;
    return model;
  }
  std::string getClassNameImpl() const override { return "OptFakePlainModel"; }
};

// Uses one batch dimension for both inputs and outputs, which keeps the two consistent; nullopt
// leaves both unset.
inline ModelMode makeMode(const std::string& name, int tileDims, std::optional<int> batchDim,
                          std::vector<int> degenerateDims = {}, int minNumSlotsInTile = -1)
{
  ModelMode m;
  m.name = name;
  m.tileDims = tileDims;
  m.inputsBatchDim = batchDim;
  m.outputsBatchDim = batchDim;
  m.degenerateDims = std::move(degenerateDims);
  m.minNumSlotsInTile = minNumSlotsInTile;
  return m;
}

} // namespace ulvarix

#endif /* TESTS_AI_OPTIMIZERFAKEMODELS_H_ */
