#include <cmath>
#include <complex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "AesTestContexts.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/AesUtils.h"

using namespace ulvarix;
using aestest::hex;

namespace {

using Bytes = std::vector<uint8_t>;

} // namespace

TEST(AesTtPackerTest, DefaultLocationsAndBlockCounts)
{
  auto plan = AesTtPacker::getDefaultLocationsForEncryption({5, 3}, NumberConfig::integer(SIZE_32_BIT, SIGNED));
  ASSERT_EQ(plan.size(), 2u);
  const std::vector<std::pair<size_t, size_t>> expected = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1},
                                                           {1, 1}, {2, 1}, {3, 1}};
  size_t e = 0;
  for (const auto& locs : plan)
    for (const auto& l : locs) {
      ASSERT_TRUE(l.has_value());
      EXPECT_EQ(l->indexInBlock, expected[e].first);
      EXPECT_EQ(l->blockIndex, expected[e].second);
      ++e;
    }
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks(plan), 2u);

  AesLocationPlan sparse = {{NumberLocation{0, 9}, std::nullopt}};
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks(sparse), 10u);
  EXPECT_EQ(AesTtPacker::getNumRequiredBatches(sparse, 8), 2u);
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks({{std::nullopt}}), 1u);
}

TEST(AesTtPackerTest, NumberBytes)
{
  EXPECT_EQ(AesTtPacker::getBytes(-1.0, NumberConfig::integer(SIZE_16_BIT, SIGNED)), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(AesTtPacker::getBytes(258.7, NumberConfig::integer(SIZE_32_BIT, UNSIGNED)), (Bytes{0x02, 0x01, 0, 0}));
  EXPECT_EQ(AesTtPacker::getBytes(0.75, NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8)), (Bytes{0xC0}));
  EXPECT_EQ(AesTtPacker::getBytes(0.5, NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 15)), (Bytes{0x00, 0x40}));
  EXPECT_EQ(AesTtPacker::getBytes(1.0, NumberConfig::floatingPoint(SIZE_32_BIT)), (Bytes{0, 0, 0x80, 0x3F}));
  for (const auto& c : {NumberConfig::floatingPoint(SIZE_16_BIT), NumberConfig::bit()})
    try {
      AesTtPacker::getBytes(1.0, c);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Number config not supported for bytes extraction");
    }
  EXPECT_THROW(AesTtPacker::getBytes(std::nan(""), NumberConfig::integer(SIZE_8_BIT, SIGNED)), std::invalid_argument);
}

TEST(AesTtPackerTest, ClientBlocksToServerTileTensors)
{
  auto he = aestest::bootstrappable(4, 0, 20, true);
  const NumberConfig config = NumberConfig::integer(SIZE_32_BIT, SIGNED);
  auto a = std::make_shared<DoubleTensor>(std::vector<int>{6, 1});
  for (int i = 0; i < 6; ++i)
    a->data()[i] = 10 * i - 25;
  auto b = std::make_shared<DoubleTensor>(std::vector<int>{2, 1});
  b->data()[0] = 7;
  b->data()[1] = -8;
  const std::vector<std::shared_ptr<const DoubleTensor>> inputs = {a, b};
  const auto plain = prepareDefaultPlainBlocksForAesEncryption(inputs, config);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1][8], 7); // the second tensor starts in the middle of block 1

  const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes iv = AesUtils::getEmptyIv();
  const auto encrypted = AesUtils::encryptUnderPlainAes(key, plain, AES_CTR, iv).first;
  AesKey aesKey(*he);
  aesKey.heEncrypt(key, false);

  DataPacking dp(2, 1);
  dp.setNumSlotsInOrigTensor(6, 0);
  dp.setNumSlotsInOrigTensor(2, 1);
  dp.at(0, 0).shape = TTShape({4, 1});
  dp.at(0, 0).shape.setOriginalSizes({6, 1});
  dp.at(0, 0).origTensorShape = {6, 1};
  dp.at(1, 0).shape = TTShape({4, 1});
  dp.at(1, 0).shape.setOriginalSizes({2, 1});
  dp.at(1, 0).origTensorShape = {2, 1};

  EncryptedData res(*he);
  decryptDefaultAesEncryptedBlocksUnderFhe(res, encrypted, aesKey, iv, config, dp);
  ASSERT_EQ(res.getNumBatches(), 1u);
  TTEncoder enc(*he);
  auto outA = enc.decryptDecodeDouble(*res.getBatch(0).getItem(0));
  auto outB = enc.decryptDecodeDouble(*res.getBatch(0).getItem(1));
  for (int i = 0; i < 6; ++i)
    EXPECT_NEAR(outA.data()[i], a->data()[i], 1e-9);
  EXPECT_NEAR(outB.data()[0], 7, 1e-9);
  EXPECT_NEAR(outB.data()[1], -8, 1e-9);

  // The plan that follows the packing matches the default one for unpermuted items.
  auto plan = AesTtPacker::getLocationsForEncryption(dp, config);
  EXPECT_EQ(plan[1][1]->blockIndex, 1u);
  EXPECT_EQ(plan[1][1]->indexInBlock, 3u);

  // Decrypted numbers of another slot count do not fit the tiles.
  auto wide = aestest::bootstrappable(8, 0, 20, true);
  AesTtPacker::NumberBatches numbers = {{std::make_shared<CTile>(*wide)}};
  CTileTensor t(*wide);
  EXPECT_THROW(AesTtPacker::pack(t, dp.at(0, 0), numbers, plan[0]), assert_error);
}

// The numbers the converter extracts carry their bits' noise times weights up to 2^17 (float32), part of it
// imaginary. Packed into a model's layout from the bootstrapping minimum, they are bootstrapped first, as real
// data: that imaginary part used to fold into every real value (0 came back as -6.5e-6). They must come back as
// the converter gave them.
TEST(AesTtPackerTest, NumbersWithImaginaryNoiseReachTheModelLayoutExactly)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 28, 42, 18);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  auto he = HeContext::create("SEAL_CKKS", req);
  const int low = he->getMinChainIndexForBootstrapping();
  const size_t numbersPerBlock = 4; // float32
  const std::vector<double> numbers = {0.0, -0.14229029, 3.5, 1e-3, -1.0, 65504.0, -2.5e-5, 131071.0};
  Encoder enc(*he);
  AesTtPacker::NumberBatches batches(1);
  for (size_t index = 0; index < numbersPerBlock; ++index) {
    // Slot k holds the number at this index of block k; the other slots the numbers of other samples.
    std::vector<std::complex<double>> slots(512);
    for (int k = 0; k < 512; ++k) {
      size_t n = k * numbersPerBlock + index;
      double real = n < numbers.size() ? numbers[n] : 1000.0 * std::sin(0.37 * n);
      slots[k] = {real, (k + index) % 2 ? 1e-4 : -1e-4};
    }
    auto tile = std::make_shared<CTile>(*he);
    enc.encodeEncrypt(*tile, slots, low);
    tile->setHoldsComplexData(false);
    batches[0].push_back(tile);
  }
  DataPacking dp(1, 1);
  dp.setNumSlotsInOrigTensor(static_cast<int>(numbers.size()), 0);
  dp.at(0, 0).shape = TTShape({8, 64});
  dp.at(0, 0).shape.setOriginalSizes({static_cast<int>(numbers.size()), 1});
  dp.at(0, 0).origTensorShape = {static_cast<int>(numbers.size()), 1};
  const NumberConfig config = NumberConfig::floatingPoint(SIZE_32_BIT);
  const auto plan = AesTtPacker::getDefaultLocationsForEncryption(dp.getNumSlotsInOrigTensors(), config);
  EncryptedData res(*he);
  AesTtPacker::pack(res, dp, batches, plan);
  auto out = TTEncoder(*he).decryptDecodeDouble(*res.getBatch(0).getItem(0));
  for (size_t i = 0; i < numbers.size(); ++i)
    EXPECT_NEAR(out.data()[i], numbers[i], std::ldexp(1.0, -20)) << i;
}
