/*
 * Tests ModelIoEncoderImpl on a mockup context: splitting samples into batches, scaling,
 * validation, encryption round trips and saving. The fake model must run encodeEncrypt() before
 * createIoEncoderImpl(), because the impl is built from the metadata the model holds by then. A
 * trainable plain model puts the impl into fit mode, where the batch size comes from the fit
 * hyperparameters instead of the tile size.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/FakeHeModel.h"
#include "ai/ModelIoEncoderImpl.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/LoadUtils.h"
#include "math/DataPacking.h"

using namespace std;
using namespace ulvarix;

namespace {

/// A model of two inputs of shapes [3, batch] and [2, batch] on a 16-slot mockup context,
/// laid out as [features 4, batch 4]: a system batch size of 4.
class ModelIoEncoderImplTest : public ::testing::Test
{
protected:
  // Must be declared before he, because members are initialised in declaration order and the
  // context is built from this requirement.
  HeConfigRequirement req = fake::requirement();
  shared_ptr<MockupContext> he = fake::mockup(req);

  shared_ptr<FakeHeModel> model(bool trainable = false, optional<int> fitBatch = nullopt)
  {
    auto plain = make_shared<FakePlainModel>();
    // The size -1 leaves the number of samples open; the last argument puts the batch on dimension
    // 1.
    plain->inputs = {PlainTensorMetadata({3, -1}, true, 1), PlainTensorMetadata({2, -1}, true, 1)};
    PlainModelHyperParams hp;
    hp.trainable = trainable;
    hp.fitHyperParams.fitBatchSize = fitBatch;
    plain->initCommon(hp);
    auto m = make_shared<FakeHeModel>(*he);
    m->encodeEncrypt(*plain, fake::profile(req));
    return m;
  }
};

TEST_F(ModelIoEncoderImplTest, DataPackingInBatches)
{
  auto impl = model()->createIoEncoderImpl();
  DataPacking packing = impl->getDataPacking(10);
  // 10 samples in batches of 4 need 3 batches, holding 4, 4 and 2 samples. The original tensors
  // hold 3 * 10 = 30 and 2 * 10 = 20 values.
  ASSERT_EQ(packing.getNumBatches(), 3u);
  ASSERT_EQ(packing.getNumItems(), 2u);
  EXPECT_EQ(packing.getNumSlotsInOrigTensors(), vector<int>({30, 20}));
  for (size_t item = 0; item < 2; ++item) {
    vector<int> sizes;
    for (size_t b = 0; b < 3; ++b)
      sizes.push_back(packing.at(item, b).shape.getDim(1).getOriginalSize());
    EXPECT_EQ(sizes, vector<int>({4, 4, 2}));
    // The recorded original shape is that of the whole tensor with its 10 samples, even for the
    // last batch, which covers 2.
    EXPECT_EQ(packing.at(item, 2).origTensorShape, vector<int>({item == 0 ? 3 : 2, 10}));
  }
  // The last batch of input 0 covers samples 8 and 9 of each of the 3 features; slots and original
  // positions both run in storage order, the feature fastest.
  EXPECT_EQ(packing.at(0, 2).packedToOrigTensorMapping, vector<int>({24, 25, 26, 27, 28, 29}));
  // Input 1 has 2 features, so the first 4 samples take positions 0 to 2 * 4 - 1 = 7.
  EXPECT_EQ(packing.at(1, 0).packedToOrigTensorMapping, vector<int>({0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(ModelIoEncoderImplTest, FitModeWithoutFitBatchSizeIsOneBatch)
{
  auto impl = model(true)->createIoEncoderImpl();
  DataPacking packing = impl->getDataPacking(10);
  // With no fit batch size the 10 samples stay together, giving one batch of 3 * 10 = 30
  // positions, although a tile holds 4 samples.
  EXPECT_EQ(packing.getNumBatches(), 1u);
  EXPECT_EQ(packing.at(0, 0).packedToOrigTensorMapping.size(), 30u);

  // A fit batch size of 4 brings the split back: 4, 4 and 2 samples.
  auto withBatch = model(true, 4)->createIoEncoderImpl();
  EXPECT_EQ(withBatch->getDataPacking(10).getNumBatches(), 3u);
}

TEST_F(ModelIoEncoderImplTest, ScalingAndValidation)
{
  auto m = model();
  // Scales the first input alone, so that the second shows values passing through unchanged. It is
  // set before the impl is created from the model.
  m->inputsMetadata()[0].scale = 2;
  auto impl = m->createIoEncoderImpl();
  auto input = make_shared<const DoubleTensor>(vector<int>{3, 5});
  auto other = make_shared<DoubleTensor>(vector<int>{2, 5});
  other->init(vector<double>(10, 1.5), false);
  auto scaled = impl->preprocess({input, other}, false);
  EXPECT_EQ(scaled[1]->getFlattened(false), other->getFlattened(false));
  auto ones = make_shared<DoubleTensor>(vector<int>{3, 5});
  ones->init(vector<double>(15, 1.0), false);
  EXPECT_EQ(impl->preprocess({ones, other}, false)[0]->at(2, 4), 2.0);
  // Passing true as the second argument skips the scaling, so 1.0 stays 1.0 instead of becoming
  // 2.0.
  EXPECT_EQ(impl->preprocess({ones, other}, true)[0]->at(2, 4), 1.0);

  EXPECT_NO_THROW(impl->validateInputs({input, other}));
  EXPECT_THROW(impl->validateInputs({input}), runtime_error);
  // The count is right here, but the second tensor has 3 features where the model expects 2.
  EXPECT_THROW(impl->validateInputs({input, input}), runtime_error);
}

TEST_F(ModelIoEncoderImplTest, PostprocessUnscales)
{
  HeTensorMetadata out;
  out.scale = 2;
  auto m2 = make_shared<FakeHeModel>(*he);
  // The outputs are configured before encodeEncrypt() and createIoEncoderImpl(), so the impl sees
  // an output with scale 2.
  m2->setOutputs = true;
  m2->outputsToSet = {out};
  auto plain = make_shared<FakePlainModel>();
  plain->inputs = {PlainTensorMetadata({3, -1}, true, 1)};
  plain->initCommon(PlainModelHyperParams());
  m2->encodeEncrypt(*plain, fake::profile(req));
  auto impl = m2->createIoEncoderImpl();
  auto t = make_shared<DoubleTensor>(vector<int>{2, 2});
  t->init(vector<double>(4, 3.0), false);
  // Postprocessing divides by the output scale: 3.0 / 2 = 1.5.
  EXPECT_EQ(impl->postprocess({t})[0]->at(1, 1), 1.5);
}

TEST_F(ModelIoEncoderImplTest, FitModeRefusesOutputs)
{
  auto m = make_shared<FakeHeModel>(*he);
  m->setOutputs = true;
  m->outputsToSet = {HeTensorMetadata()};
  // A trainable plain model means fit mode, in which an output makes the creation of the impl
  // fail.
  m->encodeEncrypt(*fake::plainModel(true), fake::profile(req));
  try {
    m->createIoEncoderImpl();
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "ModelIoEncoderImpl: No outputs should exist in fit mode, 1 outputs are given");
  }
}

TEST_F(ModelIoEncoderImplTest, EncryptDecryptBatch)
{
  auto impl = model()->createIoEncoderImpl();
  // Four samples fill exactly one batch, the unit that encodeEncryptBatch() handles.
  auto a = make_shared<DoubleTensor>(vector<int>{3, 4});
  auto b = make_shared<DoubleTensor>(vector<int>{2, 4});
  a->initRandom(-1, 1, 0);
  b->initRandom(-1, 1, 0);
  EncryptedBatch batch = impl->encodeEncryptBatch({a, b});
  ASSERT_EQ(batch.getNumItems(), 2u);
  EXPECT_EQ(batch.getItem(0)->getChainIndex(), 5);
  auto decoded = impl->decryptDecodeBatch(batch);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0]->getShape(), a->getShape());
  for (int f = 0; f < 3; ++f)
    for (int s = 0; s < 4; ++s)
      EXPECT_NEAR(decoded[0]->at(f, s), a->at(f, s), 1e-6);
  // A batch needs one tensor per model input, so one tensor for two inputs trips the assertion.
  EXPECT_THROW(impl->encodeEncryptBatch({a}), assert_error);
}

TEST_F(ModelIoEncoderImplTest, SaveLoad)
{
  // Fit mode with a fit batch size gives the saved object values that differ from the defaults, so
  // a field lost on the way would show.
  auto m = model(true, 4);
  auto impl = m->createIoEncoderImpl();
  stringstream ss;
  impl->save(ss);
  auto loaded = loadSaveableAs<ModelIoEncoderImpl>(*he, ss, "ModelIoEncoderImpl");
  EXPECT_TRUE(loaded->getIsFitMode());
  EXPECT_EQ(loaded->getFitBatchSize(), 4);
  EXPECT_FALSE(loaded->getRequirementForFixedBatchSize().has_value());
  ASSERT_EQ(loaded->getInputsHeTensorMetadata().size(), 2u);
  EXPECT_EQ(loaded->getInputsHeTensorMetadata()[1].plainTensorMetadata,
            impl->getInputsHeTensorMetadata()[1].plainTensorMetadata);
  EXPECT_EQ(loaded->getInputsHeTensorMetadata()[1].chainIndex, 5);
  EXPECT_EQ(loaded->getInputsPlainTensorMetadata(), impl->getInputsPlainTensorMetadata());
  EXPECT_TRUE(loaded->getOutputsHeTensorMetadata().empty());
}

} // namespace
