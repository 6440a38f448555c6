#ifndef TESTS_AI_FAKEHEMODEL_H_
#define TESTS_AI_FAKEHEMODEL_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/FakePlainModel.h"
#include "ai/HeModel.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"

namespace ulvarix {

/// An encrypted model for tests: its forward pass returns its inputs; `init` counts its calls and
/// may declare outputs.
class FakeHeModel : public HeModel
{
public:
  std::vector<ModelMode> modes;
  int initCalls = 0;
  size_t outputsSeenAtInit = 0;
  std::vector<HeTensorMetadata> outputsToSet;
  bool setOutputs = false;

  explicit FakeHeModel(const HeContext& he) : HeModel(he)
  {
    ModelMode batch;
    batch.name = "batch";
    batch.tileDims = 2;
    batch.inputsBatchDim = 1;
    modes.push_back(batch);
    ModelMode plain;
    plain.name = "plain";
    plain.tileDims = 2;
    modes.push_back(plain);
  }

  void init(const PlainModel&, const HeProfile&, const std::vector<std::shared_ptr<const DoubleTensor>>&) override
  {
    ++initCalls;
    outputsSeenAtInit = outputsHeTensorMetadata.size();
    if (setOutputs)
      outputsHeTensorMetadata = outputsToSet;
  }
  std::vector<ModelMode> getModelModes(const PlainModel&) const override { return modes; }
  std::map<int, int> getUsedTiles() const override { return {}; }
  std::vector<std::shared_ptr<const CTileTensor>>
  predictImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override
  {
    return inputs;
  }
  std::shared_ptr<PlainModel> getPlainModel() const override { return std::make_shared<FakePlainModel>(); }
  std::string getClassNameImpl() const override { return "FakeHeModel"; }
  void saveImpl(std::ostream&) const override {}
  void loadImpl(std::istream&) override {}

  std::vector<HeTensorMetadata>& inputsMetadata() { return inputsHeTensorMetadata; }
  std::vector<HeTensorMetadata>& outputsMetadata() { return outputsHeTensorMetadata; }
};

namespace fake {

/// A mockup requirement of 16 slots and depth 5.
inline HeConfigRequirement requirement(bool bootstrappable = false)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 5, 40, 10);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    BootstrapConfig bs;
    bs.minChainIndexForBootstrapping = 2;
    req.bootstrapConfig = bs;
  }
  return req;
}

inline std::shared_ptr<MockupContext> mockup(const HeConfigRequirement& req)
{
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

/// A profile for the "batch" mode of FakeHeModel: a layout of tile sizes [features, batch].
inline HeProfile profile(const HeConfigRequirement& req, bool encrypted = true, int featureTile = 4, int batchTile = 4)
{
  return HeProfile::createForTest(req, TTShape({featureTile, batchTile}), "batch", 1, encrypted, false, NONE, false,
                                  "SEAL_CKKS");
}

/// A plain model with one input of shape [batch, 3] whose batch dimension is 1 (features first).
inline std::shared_ptr<FakePlainModel> plainModel(bool trainable = false)
{
  auto plain = std::make_shared<FakePlainModel>();
  plain->inputs = {PlainTensorMetadata({3, -1}, true, 1)};
  PlainModelHyperParams hp;
  hp.trainable = trainable;
  plain->initCommon(hp);
  return plain;
}

} // namespace fake

} // namespace ulvarix

#endif /* TESTS_AI_FAKEHEMODEL_H_ */
