/*
 * Checks that inputs reaching a logistic regression by two indirect routes end up in the same
 * slots as inputs packed by the model's own encoder. SetUp initialises the context first, then
 * encodes and encrypts a small plain model on it, then asks that model for its encoder, and each
 * step needs the one before. Each test sends the same samples through its route and through the
 * encoder, decrypts both tile tensors and compares them slot by slot. The model never predicts
 * here, so a failure points to packing or transciphering and not to the regression.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/DataPacking.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/GenericPackingUtils.h"
#include "math/TTEncoder.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/AesUtils.h"
#include "math/bootstrap/BootstrapConfig.h"

using namespace std;
using namespace ulvarix;

namespace {

/// A logistic regression of 5 features on a bootstrappable 32-slot mockup context, whose inputs
/// reach it either as AES blocks transciphered under the scheme or as generically packed tile tensors.
class LogisticRegressionAesTest : public ::testing::TestWithParam<int>
{
protected:
  // Five features do not fit the four feature slots of a tile, so the input spans two tiles and
  // the second is partly empty.
  static constexpr int numFeatures = 5;
  HeConfigRequirement req = requirement();
  shared_ptr<MockupContext> he = make_shared<MockupContext>();
  LogisticRegression model{*he};
  shared_ptr<ModelIoEncoder> encoder;

  static HeConfigRequirement requirement()
  {
    // The first argument sets 32 slots, which must equal the product of the tile shape used in
    // SetUp, 4 * 1 * 8.
    HeConfigRequirement r = HeConfigRequirement::insecure(32, 22, 40, 10);
    r.bootstrappable = true;
    r.automaticBootstrapping = true;
    BootstrapConfig bs;
    bs.minChainIndexForBootstrapping = 0;
    bs.targetChainIndex = 20;
    r.bootstrapConfig = bs;
    return r;
  }

  void SetUp() override
  {
    he->init(req);
    PlainModelHyperParams hp;
    hp.numberOfFeatures = numFeatures;
    LogisticRegressionPlain plain;
    DoubleTensor w({numFeatures, 1, 1});
    for (int i = 0; i < numFeatures; ++i)
      w.at(i, 0, 0) = 0.25 * i - 0.5;
    plain.initFromTensor(hp, w, 0.2);
    model.encodeEncrypt(plain, HeProfile::createForTest(req, TTShape({4, 1, 8}), "DEFAULT", -1, true, false, NONE,
                                                         false, "SEAL_CKKS"));
    encoder = model.createModelIoEncoder();
  }

  /// Samples whose every element differs, so any reordering shows.
  static shared_ptr<const DoubleTensor> samples(int n)
  {
    // Row s holds 10 * s + 1 to 10 * s + 5, so three samples end at 25. The values are whole and
    // below 128, as the signed 8-bit integer format of the AES test requires.
    auto x = make_shared<DoubleTensor>(vector<int>{n, numFeatures});
    for (int s = 0; s < n; ++s)
      for (int f = 0; f < numFeatures; ++f)
        x->at(s, f) = 10 * s + f + 1;
    return x;
  }

  /// The model's input tile tensor of x as the encoder itself packs it.
  DoubleTensor encodedByTheEncoder(shared_ptr<const DoubleTensor> x)
  {
    EncryptedData ref(*he);
    encoder->encodeEncrypt(ref, {x});
    return TTEncoder(*he).decryptDecodeDouble(*ref.getBatch(0).getItem(0));
  }

  static void expectSame(const DoubleTensor& actual, const DoubleTensor& expected)
  {
    // A fatal assertion leaves just this helper, but that is enough to keep the loop below from
    // indexing past the shorter vector.
    ASSERT_EQ(actual.getShape(), expected.getShape());
    const vector<double> a = actual.getFlattened(true);
    const vector<double> e = expected.getFlattened(true);
    for (size_t i = 0; i < a.size(); ++i)
      EXPECT_NEAR(a[i], e[i], 1e-6) << "at storage position " << i;
  }
};

TEST_P(LogisticRegressionAesTest, TranscipheredSamplesLandWhereTheEncoderPutsThem)
{
  const int n = GetParam();
  auto x = samples(n);
  const NumberConfig config = NumberConfig::integer(SIZE_8_BIT, SIGNED);
  // The plain blocks and the later decryption must share the same number config, or the bytes
  // would be read back as other values.
  const auto plain = prepareDefaultPlainBlocksForAesEncryption({x}, config);
  const AesBlock key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const AesBlock iv = AesUtils::getEmptyIv();
  const auto blocks = AesUtils::encryptUnderPlainAes(key, plain, AES_CTR, iv).first;
  AesKey aesKey(*he);
  aesKey.heEncrypt(key, false);

  EncryptedData res(*he);
  // The packing is requested for n samples, since the sample count decides how much of the
  // eight-slot dimension is filled.
  decryptDefaultAesEncryptedBlocksUnderFhe(res, blocks, aesKey, iv, config, encoder->getDataPacking(n));
  ASSERT_EQ(res.getNumBatches(), 1u);
  expectSame(TTEncoder(*he).decryptDecodeDouble(*res.getBatch(0).getItem(0)), encodedByTheEncoder(x));
}

TEST_P(LogisticRegressionAesTest, GenericallyPackedSamplesAreRepackedLikeTheEncoder)
{
  const int n = GetParam();
  auto x = samples(n);
  CTileTensor generic(*he);
  GenericPackingConfig config;
  // Dimension 0 of the {n, 5} tensor counts the samples, so it is the one marked as the batch.
  config.batchDim = 0;
  TTEncoder(*he).encodeEncryptGenericPacking(generic, *x, config);
  EncryptedData res(*he);
  encoder->adjustGenericPackingInputs(res, {make_shared<const CTileTensor>(generic)});
  ASSERT_EQ(res.getNumBatches(), 1u);
  expectSame(TTEncoder(*he).decryptDecodeDouble(*res.getBatch(0).getItem(0)), encodedByTheEncoder(x));
}

INSTANTIATE_TEST_SUITE_P(Samples, LogisticRegressionAesTest, ::testing::Values(1, 2, 3));

} // namespace
