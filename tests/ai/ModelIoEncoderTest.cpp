/*
 * Tests ModelIoEncoder from end to end: plain tensors are split into batches, encrypted, decrypted
 * and joined again along the output's batch dimension. The encrypted inputs also serve as the
 * model's outputs, so a correct round trip must return the original values. Further tests align or
 * repack generically packed inputs to fit the model. The last one saves and loads encoders,
 * including one whose implementation class has to be found again by its registered name.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/FakeHeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/LoadUtils.h"
#include "math/DataPacking.h"
#include "math/GenericPackingUtils.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"

using namespace std;
using namespace ulvarix;

namespace {

/// An implementation a model type specialises, saved under its own class name.
class SpecialIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  using ModelIoEncoderImpl::ModelIoEncoderImpl;
  // This name is written to the stream and must equal the registered one, or loading could not
  // find the factory below.
  std::string getClassNameImpl() const override { return "SpecialIoEncoderImpl"; }
};

// The constant exists so that its initialiser registers the factory before the tests use it. The
// factory receives a header that has already been read, so it continues with
// loadAfterLoadingHeader() and must not read the header again.
const bool specialRegistered = Saveable::internalRegisterSaveable(
    "SpecialIoEncoderImpl", [](const HeContext& he, const SaveableHeader& header, istream& in) -> shared_ptr<Saveable> {
      auto res = make_shared<SpecialIoEncoderImpl>(he);
      res->loadAfterLoadingHeader(in, header);
      return res;
    });

class SpecialModel : public FakeHeModel
{
public:
  using FakeHeModel::FakeHeModel;
  // An encoder made from this model gets its implementation through this override, which is how
  // the special class ends up in the saved stream.
  shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override
  {
    return make_shared<SpecialIoEncoderImpl>(*this);
  }
};

shared_ptr<DoubleTensor> randomTensor(const vector<int>& shape)
{
  auto t = make_shared<DoubleTensor>(shape);
  t->initRandom(-1, 1, 0);
  return t;
}

void expectNear(const DoubleTensor& actual, const DoubleTensor& expected)
{
  // A shape mismatch ends this helper at once, which keeps the loop below from indexing past the
  // end of the expected values.
  ASSERT_EQ(actual.getShape(), expected.getShape());
  vector<double> a = actual.getFlattened(false);
  vector<double> e = expected.getFlattened(false);
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_NEAR(a[i], e[i], 1e-6) << i;
}

/// A 16-slot mockup context and a model of one input of shape [3, batch] laid out as
/// [features 4, batch 4], whose single output has its batch on dimension 1.
class ModelIoEncoderTest : public ::testing::Test
{
protected:
  // Has to come before he, whose initialiser uses it.
  HeConfigRequirement req = fake::requirement();
  shared_ptr<MockupContext> he = fake::mockup(req);

  template <typename Model = FakeHeModel>
  shared_ptr<Model> model(double scale = 1)
  {
    auto m = make_shared<Model>(*he);
    m->encodeEncrypt(*fake::plainModel(), fake::profile(req));
    // Set after encodeEncrypt(), once the model has its input metadata. The output gets the same
    // scale, so decoding divides by the factor that encoding multiplied by.
    m->inputsMetadata()[0].scale = scale;
    HeTensorMetadata out;
    // Makes decoding join the batches along dimension 1, the samples.
    out.plainTensorMetadata.setBatchDim(1);
    out.scale = scale;
    m->outputsMetadata() = {out};
    return m;
  }

  /// The model's "outputs": its encrypted inputs, batch by batch.
  EncryptedData asOutputs(const EncryptedData& inputs)
  {
    // Builds new batches that carry just the first item, matching the single output of the model.
    EncryptedData res(*he);
    for (size_t i = 0; i < inputs.getNumBatches(); ++i) {
      EncryptedBatch batch(*he);
      batch.addItem(inputs.getBatch(i).getItem(0));
      res.addBatch(batch);
    }
    return res;
  }
};

TEST_F(ModelIoEncoderTest, EncryptsInBatchesAndJoinsOutputs)
{
  // The model is a temporary that is released after this statement, so the encoder has to work
  // without it from here on.
  ModelIoEncoder encoder(*model(2));
  auto input = randomTensor({3, 10});
  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {input});
  ASSERT_EQ(data.getNumBatches(), 3u);
  vector<int> sizes;
  for (size_t i = 0; i < 3; ++i)
    sizes.push_back(data.getBatch(i).getItem(0)->getShape().getDim(1).getOriginalSize());
  // 10 samples with 4 per batch leave 2 in the last batch.
  EXPECT_EQ(sizes, vector<int>({4, 4, 2}));
  EXPECT_EQ(encoder.getInputChainIndexes(), vector<int>({5}));

  // The encrypted values are scaled; decoding undoes it and joins the batches in order.
  auto outputs = encoder.decryptDecodeOutputs(asOutputs(data));
  ASSERT_EQ(outputs.size(), 1u);
  expectNear(*outputs[0], *input);
  expectNear(*encoder.decryptDecodeOutput(asOutputs(data)), *input);
  // Decoding one batch returns that batch alone, with 4 samples, and joins nothing.
  auto firstBatch = encoder.decryptDecodeOutputs(asOutputs(data).getBatch(0));
  EXPECT_EQ(firstBatch[0]->getShape(), vector<int>({3, 4}));

  // The tensor has 4 features where the model expects 3.
  EXPECT_THROW(encoder.encodeEncrypt(data, {randomTensor({4, 10})}), runtime_error);
  EXPECT_EQ(encoder.getDataPacking(10).getNumBatches(), 3u);
  EXPECT_EQ(model()->createModelIoEncoder()->getInputChainIndexes(), vector<int>({5}));
}

TEST_F(ModelIoEncoderTest, WithoutBatchDimensionOneBatch)
{
  auto m = make_shared<FakeHeModel>(*he);
  auto plain = make_shared<FakePlainModel>();
  // There is no batch dimension, so the input cannot be split and has to fit in one batch.
  plain->inputs = {PlainTensorMetadata({3, 4}, true, nullopt)};
  plain->initCommon(PlainModelHyperParams());
  HeProfile p = fake::profile(req);
  p.modeName = "plain";
  m->encodeEncrypt(*plain, p);
  HeTensorMetadata out;
  m->outputsMetadata() = {out, out};
  ModelIoEncoder encoder(*m);
  auto input = randomTensor({3, 4});
  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {input});
  ASSERT_EQ(data.getNumBatches(), 1u);
  expectNear(*encoder.decryptDecodeOutputs(data.getBatch(0))[0], *input);

  // Two outputs cannot be decoded as one.
  EncryptedData twoOutputs(*he);
  EncryptedBatch batch = data.getBatch(0);
  // Adds the same item again, so the batch decodes to two outputs.
  batch.addItem(batch.getItem(0));
  twoOutputs.addBatch(batch);
  try {
    encoder.decryptDecodeOutput(twoOutputs);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "Decrypt decode of a single output failed: the decrypted result contains2 outputs. "
                                "Use decryptDecodeOutputs() instead");
  }
  // Two batches cannot be joined when the output metadata has no batch dimension.
  twoOutputs.addBatch(batch);
  EXPECT_THROW(encoder.decryptDecodeOutputs(twoOutputs), invalid_argument);
}

TEST_F(ModelIoEncoderTest, RandomInputs)
{
  ModelIoEncoder encoder(*model());
  EncryptedData data(*he);
  // The count is in batches, not samples: 2 gives two full batches of shape [3,4].
  encoder.encodeEncryptRandomInputs(data, 2);
  ASSERT_EQ(data.getNumBatches(), 2u);
  EXPECT_EQ(data.getBatch(1).getItem(0)->getShape().getOriginalSizes(false), vector<int>({3, 4}));
}

TEST_F(ModelIoEncoderTest, AlignGenericPackingInputs)
{
  auto m = model();
  // Encrypts a tensor in the model's own tile layout at a chosen chain index, so the chain index
  // is what differs between the inputs.
  auto encryptedAt = [&](int chainIndex) {
    auto t = make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*t, TTShape({4, 4}), *randomTensor({3, 4}), chainIndex);
    return shared_ptr<const CTileTensor>(t);
  };
  auto input = encryptedAt(5);
  // The input is at chain index 5 and may be at most one above the expected index. Expected 5 or 4
  // needs no work, as 5 <= 4 + 1, and the same object comes back. Expected 2 gives a new tensor at
  // 2 + 1 = 3, while the caller's tensor stays at 5.
  for (int expected : {5, 4, 2}) {
    SCOPED_TRACE(expected);
    m->inputsMetadata()[0].chainIndex = expected;
    // Built anew in each round, after the expected chain index in the model has changed.
    ModelIoEncoder encoder(*m);
    auto aligned = encoder.alignGenericPackingInputsCi({input});
    ASSERT_EQ(aligned.size(), 1u);
    if (expected >= 4) {
      EXPECT_EQ(aligned[0], input);
    } else {
      EXPECT_NE(aligned[0], input);
      EXPECT_EQ(aligned[0]->getChainIndex(), expected + 1);
      EXPECT_EQ(input->getChainIndex(), 5);
    }
  }
  ModelIoEncoder encoder(*m);
  // The model still expects index 2 from the last round. An input at 4 is refused, although it
  // lies above the target of 3; the accepted inputs were at 5.
  EXPECT_THROW(encoder.alignGenericPackingInputsCi({encryptedAt(4)}), assert_error);
}

TEST_F(ModelIoEncoderTest, AdjustGenericPackingInputs)
{
  auto m = model();
  ModelIoEncoder encoder(*m);
  auto input = randomTensor({3, 6});
  auto generic = make_shared<CTileTensor>(*he);
  GenericPackingConfig config;
  // Tells the generic packing that the samples run along dimension 1, as in the model's input.
  config.batchDim = 1;
  TTEncoder(*he).encodeEncryptGenericPacking(*generic, *input, config);
  EncryptedData data(*he);
  bool changed = encoder.adjustGenericPackingInputs(data, {generic});
  // The generic tensor holds 6 samples, which are repacked into tiles of 4 by 4: one batch of 4
  // samples and one of 2.
  ASSERT_EQ(data.getNumBatches(), 2u);
  EXPECT_EQ(data.getBatch(0).getItem(0)->getShape().getTileSizes(), vector<int>({4, 4}));
  EXPECT_EQ(data.getBatch(1).getItem(0)->getShape().getOriginalSizes(false), vector<int>({3, 2}));
  // The return value reports whether the chain index was changed, so it is compared with the
  // actual indexes instead of a fixed answer.
  EXPECT_EQ(changed, data.getBatch(0).getItem(0)->getChainIndex() != generic->getChainIndex());
  EXPECT_LE(data.getBatch(0).getItem(0)->getChainIndex(), 5);
  expectNear(*encoder.decryptDecodeOutput(asOutputs(data)), *input);
  // The model has one input, so two generic tensors are refused.
  EXPECT_THROW(encoder.adjustGenericPackingInputs(data, {generic, generic}), runtime_error);
}

TEST_F(ModelIoEncoderTest, SaveLoad)
{
  ModelIoEncoder encoder(*model(2));
  stringstream ss;
  encoder.save(ss);
  auto loaded = loadSaveableAs<ModelIoEncoder>(*he, ss, "ModelIoEncoder");
  EXPECT_EQ(loaded->getInputChainIndexes(), vector<int>({5}));
  EXPECT_EQ(loaded->getInputsHeTensorMetadata()[0].scale, 2);

  // The loaded encoder encrypts and the original decrypts. The values agree only if the scale of 2
  // survived the round trip, since a lost scale would return them at half size.
  auto input = randomTensor({3, 6});
  EncryptedData data(*he);
  loaded->encodeEncrypt(data, {input});
  expectNear(*encoder.decryptDecodeOutputs(asOutputs(data))[0], *input);

  ModelIoEncoder special(*model<SpecialModel>());
  stringstream ss2;
  special.save(ss2);
  // Starts with a context and no implementation. load() picks the class from the name in the
  // stream, and saving again shows that the special class was kept, not the base class.
  ModelIoEncoder reloaded(*he);
  reloaded.load(ss2);
  stringstream ss3;
  reloaded.save(ss3);
  EXPECT_NE(ss3.str().find("SpecialIoEncoderImpl"), string::npos);

  // A header of the form without a checksum, followed by another object.
  stringstream wrong;
  // The header names ModelIoEncoder and carries the right context id, so reading gets past it. The
  // failure then comes from the object that follows, an EncryptedBatch where the encoder's own
  // content should be.
  SaveableHeader header("ModelIoEncoder", encoder.getContextId());
  header.magicNumber = SaveableHeader::MAGIC_NUMBER;
  header.save(wrong);
  EncryptedBatch(*he).save(wrong);
  ModelIoEncoder target(*he);
  try {
    target.load(wrong);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "Expected input to contain an object of type ModelIoEncoder. Instead found EncryptedBatch");
  }
  // An encoder made from a context alone has no input metadata until load() has run, so the query
  // throws.
  EXPECT_THROW(ModelIoEncoder(*he).getInputChainIndexes(), runtime_error);
}

} // namespace
