/*
 * Drives prediction, training and encrypted-data loading through a model that does no arithmetic
 * but records its calls. The fixture builds a mockup context, models on it and random encrypted
 * inputs; ProbeModel's hooks then note batch sizes, chain indexes and the points where a fit batch
 * ends. Tests compare these records with counts worked out from batch sizes, iterations and
 * epochs, and match refusal messages. The model does not clear its records, so a test that runs
 * several passes must reset them or count on from the earlier total.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/FakeHeModel.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/EncryptedData.h"

using namespace std;
using namespace ulvarix;

namespace {

/// Records what its forward pass and training steps see.
class ProbeModel : public FakeHeModel
{
public:
  // Mutable because predictImpl is const yet has to record.
  mutable vector<int> seenBatchSizes;
  vector<int> seenFitChainIndexes;
  int fitBatchEnds = 0;
  int fitEnds = 0;
  vector<int> eventsAtBatchEnd;

  using FakeHeModel::FakeHeModel;

  // Returning the inputs unchanged makes decrypted outputs comparable with decrypted inputs, so a
  // difference comes from the loop around the forward pass.
  vector<shared_ptr<const CTileTensor>> predictImpl(const vector<shared_ptr<const CTileTensor>>& inputs) const override
  {
    seenBatchSizes.push_back(inputs.at(0)->getShape().getDim(1).getOriginalSize());
    return inputs;
  }
  void fitImpl(const vector<shared_ptr<const CTileTensor>>& inputs) override
  {
    seenFitChainIndexes.push_back(inputs.at(0)->getChainIndex());
  }
  void fitBatchEnd() override
  {
    ++fitBatchEnds;
    // Stores how many steps have run so far, not how many this fit batch had: two steps per fit
    // batch give 2, 4, 6.
    eventsAtBatchEnd.push_back(static_cast<int>(seenFitChainIndexes.size()));
  }
  void fitEnd() override { ++fitEnds; }
  PlainModelHyperParams& params() { return hyperParams; }
};

using hetest::errorOf;

class HeModelPredictTest : public ::testing::Test
{
protected:
  HeConfigRequirement req = fake::requirement();
  shared_ptr<MockupContext> he = fake::mockup(req);

  shared_ptr<ProbeModel> model(bool trainable = false, int featureTile = 4, int batchTile = 4)
  {
    auto m = make_shared<ProbeModel>(*he);
    m->encodeEncrypt(*fake::plainModel(trainable), fake::profile(req, true, featureTile, batchTile));
    if (!trainable) {
      HeTensorMetadata out;
      // The outputs are the inputs passed through, with the batch in dim 1, so the metadata must
      // say so for the decoder to read them.
      out.plainTensorMetadata.setBatchDim(1);
      m->outputsMetadata() = {out};
    }
    return m;
  }

  EncryptedData encrypt(const HeModel& m, int numElements)
  {
    // With the default batch tile of 4, 10 elements become batches of 4, 4 and 2.
    auto input = make_shared<DoubleTensor>(vector<int>{3, numElements});
    input->initRandom(-1, 1, 0);
    EncryptedData data(*he);
    ModelIoEncoder(m).encodeEncrypt(data, {input});
    return data;
  }

  /// One batch of n elements (n at most 8) for training.
  EncryptedBatch batchOf(int n) { return encrypt(*model(false, 2, 8), n).getBatch(0); }
};

TEST_F(HeModelPredictTest, BatchByBatchWithReinterpretedBatchSizes)
{
  auto m = model();
  EncryptedData inputs = encrypt(*m, 10);
  EncryptedData outputs(*he);
  m->predict(outputs, inputs);
  ASSERT_EQ(outputs.getNumBatches(), 3u);
  // The last batch of 2 is computed over every slot of the batch dimension and reported as 2 again.
  EXPECT_EQ(m->seenBatchSizes, vector<int>({4, 4, 4}));
  EXPECT_EQ(outputs.getBatch(2).getItem(0)->getShape().getDim(1).getOriginalSize(), 2);
  EXPECT_EQ(inputs.getBatch(2).getItem(0)->getShape().getDim(1).getOriginalSize(), 2);
  auto decoded = ModelIoEncoder(*m).decryptDecodeOutput(outputs);
  auto expected = ModelIoEncoder(*m).decryptDecodeOutput(inputs);
  EXPECT_EQ(decoded->getFlattened(false), expected->getFlattened(false));

  // A model with a fixed batch size sees the batch as given.
  m->params().modelSpecifiedFixedBatchSize = true;
  m->seenBatchSizes.clear();
  m->predict(inputs.getBatch(2).getItems());
  EXPECT_EQ(m->seenBatchSizes, vector<int>({2}));

  // Nothing to predict is refused: the outputs would hold nothing an encoder can decrypt.
  EncryptedData none(*he);
  EXPECT_THROW(m->predict(outputs, none), invalid_argument);
  // The refused call leaves the outputs of the earlier prediction in place.
  EXPECT_EQ(outputs.getNumBatches(), 3u);
}

TEST_F(HeModelPredictTest, InputChecks)
{
  auto m = model();
  auto item = encrypt(*m, 4).getBatch(0).getItem(0);
  EXPECT_EQ(errorOf([&] { m->predict({item, item}); }), "The model requires 1 input(s), 2 input(s) given");

  // A copy, so that item stays at chain index 5 for the checks further down.
  auto low = make_shared<CTileTensor>(*item);
  low->setChainIndex(4);
  EXPECT_EQ(errorOf([&] { m->predict({low}); }),
            "FakeHeModel was provided with an input at chain index 4, below the minimum chain-index expected by the "
            "model 5");

  // An input above the expected chain index is lowered on a copy.
  m->inputsMetadata()[0].chainIndex = 3;
  auto adjusted = m->validateCiAndBootstrapInputs({item});
  EXPECT_EQ(adjusted[0]->getChainIndex(), 3);
  EXPECT_EQ(item->getChainIndex(), 5);
  m->inputsMetadata()[0].chainIndex = 5;
  // Already at the expected index: the same pointer comes back, with no copy made.
  EXPECT_EQ(m->validateCiAndBootstrapInputs({item})[0], item);

  EXPECT_NE(errorOf([&] { model(true)->predict({item}); }).find("cannot perform predict-related operations"),
            string::npos);
  EXPECT_NE(errorOf([&] { m->fit(encrypt(*m, 4)); }).find("cannot perform fit-related operations"), string::npos);
  EXPECT_NE(errorOf([&] { FakeHeModel(*he).predict({item}); }).find("has not been initialized yet"), string::npos);
}

TEST_F(HeModelPredictTest, BootstrapsInputsBelowTheChainIndexAfterBootstrapping)
{
  HeConfigRequirement bsReq = fake::requirement(true);
  auto bsHe = fake::mockup(bsReq);
  FakeHeModel m(*bsHe);
  m.encodeEncrypt(*fake::plainModel(), fake::profile(bsHe->getHeConfigRequirement()));
  ASSERT_EQ(m.getInputsHeTensorMetadata()[0].chainIndex, 2);
  EncryptedData data(*bsHe);
  auto input = make_shared<DoubleTensor>(vector<int>{3, 4});
  ModelIoEncoder(m).encodeEncrypt(data, {input});
  auto at2 = make_shared<CTileTensor>(*data.getBatch(0).getItem(0));
  // Index 2 is the lowest this model takes, and bootstrapping lifts a copy to the index reached
  // after bootstrapping; an input at 1 is below that minimum, so the call throws.
  at2->setChainIndex(2);
  auto res = m.validateCiAndBootstrapInputs({at2});
  EXPECT_EQ(res[0]->getChainIndex(), bsHe->getChainIndexAfterBootstrapping());
  EXPECT_EQ(at2->getChainIndex(), 2);
  auto at1 = make_shared<CTileTensor>(*at2);
  at1->setChainIndex(1);
  EXPECT_THROW(m.validateCiAndBootstrapInputs({at1}), runtime_error);
}

TEST_F(HeModelPredictTest, TrainingLoopAndFitBatchAccounting)
{
  auto m = model(true);
  // A reference into the model, so each later change to fhp applies to the next fit call.
  FitHyperParams& fhp = m->params().fitHyperParams;
  fhp.numberOfIterations = 3;
  fhp.numberOfEpochs = 2;
  fhp.fitBatchSize = 8;
  EncryptedData data(*he);
  for (int i = 0; i < 3; ++i)
    data.addBatch(batchOf(4));
  m->fit(data);
  // Counts 4, 8 | 4, 8 | 4, 8 over the two epochs' six steps; none left for the final call.
  EXPECT_EQ(m->seenFitChainIndexes, vector<int>(6, 5));
  EXPECT_EQ(m->eventsAtBatchEnd, vector<int>({2, 4, 6}));
  EXPECT_EQ(m->fitEnds, 1);

  fhp.numberOfEpochs = 1;
  m->eventsAtBatchEnd.clear();
  m->fit(data);
  // Steps 7 to 9 belong to this run: the count reaches 8 elements after step 8, and the 4 left
  // over are closed by one final call after step 9.
  EXPECT_EQ(m->eventsAtBatchEnd, vector<int>({8, 9}));

  fhp.numberOfIterations = 2;
  EXPECT_EQ(errorOf([&] { m->fit(data); }),
            "FakeHeModel::fit was called with inputs divided into 3 batches, while the number of iterations defined "
            "in the model hyperparameters per epoch is 2. Please provide a different number of elements or set a "
            "different number of iterations or fit batch size in the model hyperparameters");

  EncryptedData uneven(*he);
  // Two batches satisfy the two iterations set above, so the size check is reached: 4 and then 10
  // elements pass 8 without landing on it.
  uneven.addBatch(batchOf(4));
  uneven.addBatch(batchOf(6));
  EXPECT_EQ(errorOf([&] { m->fit(uneven); }),
            "HeModel::fit - expecting the fit batch size to be a multiple of the system batch size.");

  // Without a fit batch size every batch ends a fit batch; no epochs is refused before any step (it returned the
  // model untrained).
  fhp.fitBatchSize.reset();
  m->fitBatchEnds = 0;
  m->fitEnds = 0;
  m->fit(uneven);
  EXPECT_EQ(m->fitBatchEnds, 2);
  fhp.numberOfEpochs = 0;
  size_t steps = m->seenFitChainIndexes.size();
  EXPECT_THROW(m->fit(uneven), std::invalid_argument);
  EXPECT_EQ(m->seenFitChainIndexes.size(), steps);
  EXPECT_EQ(m->fitEnds, 1);

  // A raised abort flag ends training at the batch boundary.
  fhp.numberOfEpochs = 1;
  he->raiseAbortFlag();
  EXPECT_THROW(m->fit(uneven), HeModelAbort);
  // One step runs before the flag takes effect, hence steps + 1, although two batches were given.
  EXPECT_EQ(m->seenFitChainIndexes.size(), steps + 1);
}

TEST_F(HeModelPredictTest, DefaultsAndEncryptedDataLoading)
{
  auto m = model();
  auto item = encrypt(*m, 4).getBatch(0).getItem(0);
  FakeHeModel plainFit(*he);
  plainFit.encodeEncrypt(*fake::plainModel(true), fake::profile(req));
  EXPECT_EQ(errorOf([&] { plainFit.fit({item}); }), "Fit is not supported for FakeHeModel model");
  // Both results are alive during the comparison, so unequal pointers mean each call builds its
  // own encoder.
  EXPECT_NE(m->getIoEncoderImpl(), m->getIoEncoderImpl());

  EncryptedData data = encrypt(*m, 6);
  stringstream ss;
  data.save(ss);
  data.save(ss);
  item->save(ss);
  // Each load consumes exactly one saved object, so two equal sets of 6 elements (batches of 4 and
  // 2) come out in turn and the third read meets the lone tile tensor.
  EXPECT_EQ(m->loadEncryptedData(ss)->getNumBatches(), 2u);
  EXPECT_EQ(m->loadEncryptedData(ss)->getNumBatches(), 2u);
  EXPECT_EQ(errorOf([&] { m->loadEncryptedData(ss); }),
            "Expected input to contain an object of type EncryptedData. Instead found CTileTensor");
}

} // namespace
