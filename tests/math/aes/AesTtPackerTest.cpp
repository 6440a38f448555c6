/*
 * Checks the path that numbers take from clear tensors into AES blocks and back out as encrypted
 * tile tensors. A location plan assigns a number an index within a 16-byte block and a block
 * index, the number is written there as bytes, the blocks are encrypted under plain AES, and the
 * server decrypts them homomorphically and packs the results into tile tensors. The sender and the
 * packer must use the same plan, number layout, key and IV, otherwise numbers land in the wrong
 * tensor element or decode to other values. The tests cover the plan, the byte encoding, the
 * refusals on the sender's side, the full round trip, and the precision of packing numbers that
 * carry imaginary noise.
 */
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>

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
  // Four 32-bit numbers fit a 16-byte block, and the numbering runs on from one tensor to the next
  // without padding. The five numbers of the first tensor fill block 0 and index 0 of block 1, so
  // the three of the second take indexes 1 to 3 of block 1.
  auto plan = AesTtPacker::getDefaultLocationsForEncryption({5, 3}, NumberConfig::integer(SIZE_32_BIT, SIGNED));
  ASSERT_EQ(plan.size(), 2u);
  // Pairs of index in block and block index, in the order the nested loops below visit them.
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

  // The block count follows the highest block index and not the number of locations: one number in
  // block 9 needs blocks 0 to 9, which is 10. With one block per slot and 8 slots, 10 blocks round
  // up to 2 batches.
  AesLocationPlan sparse = {{NumberLocation{0, 9}, std::nullopt}};
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks(sparse), 10u);
  EXPECT_EQ(AesTtPacker::getNumRequiredBatches(sparse, 8), 2u);
  // A plan that places no number still counts as one block.
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks({{std::nullopt}}), 1u);
}

TEST(AesTtPackerTest, NumberBytes)
{
  // Bytes come out least significant first, after scaling by the fractional bits and dropping what
  // is left of the fraction. So 258.7 becomes 258 = 0x0102, 0.75 at 8 fractional bits becomes 192
  // = 0xC0, and 0.5 at 15 bits becomes 16384 = 0x4000.
  EXPECT_EQ(AesTtPacker::getBytes(-1.0, NumberConfig::integer(SIZE_16_BIT, SIGNED)), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(AesTtPacker::getBytes(258.7, NumberConfig::integer(SIZE_32_BIT, UNSIGNED)), (Bytes{0x02, 0x01, 0, 0}));
  EXPECT_EQ(AesTtPacker::getBytes(0.75, NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8)), (Bytes{0xC0}));
  EXPECT_EQ(AesTtPacker::getBytes(0.5, NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 15)), (Bytes{0x00, 0x40}));
  EXPECT_EQ(AesTtPacker::getBytes(1.0, NumberConfig::floatingPoint(SIZE_32_BIT)), (Bytes{0, 0, 0x80, 0x3F}));
  // An unsupported layout raises a runtime_error, while a bad value in a supported layout, such as
  // NaN below, raises an invalid_argument. Callers can tell the two apart by type.
  for (const auto& c : {NumberConfig::floatingPoint(SIZE_16_BIT), NumberConfig::bit()})
    try {
      AesTtPacker::getBytes(1.0, c);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Number config not supported for bytes extraction");
    }
  EXPECT_THROW(AesTtPacker::getBytes(std::nan(""), NumberConfig::integer(SIZE_8_BIT, SIGNED)), std::invalid_argument);
}

// A number its layout cannot hold would wrap into another one (or, as a float from 2^33 on, come back as 0): it is
// refused naming it, at the edges of each layout's range.
TEST(AesTtPackerTest, NumbersOutsideTheirLayoutAreRefused)
{
  struct Case
  {
    NumberConfig config;
    double inside;
    double outside;
    std::string range;
  };
  // The range applies to the number after scaling and truncation toward zero. That is why 255.9
  // passes as 255, and at 4 fractional bits -0.06 passes (-0.96 becomes 0) while -0.07 fails
  // (-1.12 becomes -1). A signed 15-bit fraction accepts -1 but not 1, since 32768 exceeds the
  // largest 16-bit value, 32767.
  const Case cases[] = {
      {NumberConfig::integer(SIZE_8_BIT, SIGNED), -128, 128, "8-bit signed integer: it must lie from -128 to 127"},
      {NumberConfig::integer(SIZE_8_BIT, UNSIGNED), 255.9, -1, "8-bit unsigned integer: it must lie from 0 to 255"},
      {NumberConfig::integer(SIZE_32_BIT, UNSIGNED), 4294967295.0, 4294967296.0,
       "32-bit unsigned integer: it must lie from 0 to 4294967295"},
      {NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 15), -1, 1,
       "16-bit signed fixed-point number of 15 fractional bits: it must lie from -1 to 0.999969482421875"},
      {NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 4), -0.06, -0.07,
       "8-bit unsigned fixed-point number of 4 fractional bits: it must lie from 0 to 15.9375"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    EXPECT_NO_THROW(AesTtPacker::getBytes(c.inside, c.config));
    try {
      AesTtPacker::getBytes(c.outside, c.config);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("cannot travel as a " + c.range), std::string::npos) << e.what();
    }
  }
  const NumberConfig f32 = NumberConfig::floatingPoint(SIZE_32_BIT);
  // This is -(2^33 - 512), the float of largest magnitude below 2^33: biased exponent 159 and a
  // mantissa of ones, 0xCFFFFFFF.
  EXPECT_EQ(AesTtPacker::getBytes(-8589934080.0, f32), (Bytes{0xFF, 0xFF, 0xFF, 0xCF}));
  // 2^33 - 1 is below the limit as a double but rounds up to 2^33 as a float, so the check has to
  // look at the rounded value.
  for (double x : {8589934592.0, 8589934591.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(AesTtPacker::getBytes(x, f32), std::invalid_argument) << x;
}

// The owner refuses, before writing any block, a number the context's integer bits cannot hold (it would spoil
// its neighbours after the AES decryption) and a layout the context cannot extract exactly.
TEST(AesTtPackerTest, PrepareRefusesWhatTheContextCannotHold)
{
  auto he = aestest::bootstrappable(4, 0, 20, true); // 42 fractional bits
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{3, 1});
  const std::vector<std::shared_ptr<const DoubleTensor>> inputs = {t};
  // Read from the context, so the limits below follow whatever integer precision it was given.
  const int i = he->getHeConfigRequirement().integerPartPrecision;
  const NumberConfig s32 = NumberConfig::integer(SIZE_32_BIT, SIGNED);
  t->data()[0] = 0;
  // With i integer bits the accepted magnitudes end just below 2^i. Both signs are tried at 2^i -
  // 1, then -2^i must be refused, although a signed 32-bit integer could hold it.
  t->data()[1] = -(std::ldexp(1.0, i) - 1);
  t->data()[2] = std::ldexp(1.0, i) - 1;
  EXPECT_EQ(prepareDefaultPlainBlocksForAesEncryption(inputs, s32, he.get()).size(), 1u);
  t->data()[2] = -std::ldexp(1.0, i);
  try {
    prepareDefaultPlainBlocksForAesEncryption(inputs, s32, he.get());
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "The number " + std::to_string(-(1 << i)) + " (element 2 of input 0) does not "
                                     "fit the context's " + std::to_string(i) + " integer bits: its magnitude must "
                                     "stay below 2^" + std::to_string(i));
  }
  // Without a context only the layout's own range applies.
  EXPECT_EQ(prepareDefaultPlainBlocksForAesEncryption(inputs, s32).size(), 1u);
  // Element 1 is still negative, which an unsigned layout would refuse with an invalid_argument.
  // Getting a runtime_error instead shows that the context's precision is checked before the
  // numbers: 31 fractional bits in 32 unsigned bits need more than the 42 this context has.
  t->data()[2] = 0.5;
  EXPECT_THROW(prepareDefaultPlainBlocksForAesEncryption(inputs, NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 31),
                                                         he.get()),
               std::runtime_error);
}

TEST(AesTtPackerTest, ClientBlocksToServerTileTensors)
{
  auto he = aestest::bootstrappable(4, 0, 20, true);
  const NumberConfig config = NumberConfig::integer(SIZE_32_BIT, SIGNED);
  auto a = std::make_shared<DoubleTensor>(std::vector<int>{6, 1});
  // Gives -25, -15, -5, 5, 15, 25, so both signs pass through the round trip. These six and the
  // two of b make eight 32-bit numbers, hence two blocks.
  for (int i = 0; i < 6; ++i)
    a->data()[i] = 10 * i - 25;
  auto b = std::make_shared<DoubleTensor>(std::vector<int>{2, 1});
  b->data()[0] = 7;
  b->data()[1] = -8;
  const std::vector<std::shared_ptr<const DoubleTensor>> inputs = {a, b};
  const auto plain = prepareDefaultPlainBlocksForAesEncryption(inputs, config);
  ASSERT_EQ(plain.size(), 2u);
  // Block 1 holds a[4], a[5], b[0] and b[1] at four bytes apiece, so the low byte of b[0] is byte
  // 8.
  EXPECT_EQ(plain[1][8], 7); // the second tensor starts in the middle of block 1

  const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  // The same IV goes to the encryption and to the homomorphic decryption. CTR derives its key
  // stream from it, so a different one would decrypt to unrelated bits.
  const Bytes iv = AesUtils::getEmptyIv();
  const auto encrypted = AesUtils::encryptUnderPlainAes(key, plain, AES_CTR, iv).first;
  AesKey aesKey(*he);
  aesKey.heEncrypt(key, false);

  DataPacking dp(2, 1);
  // The first argument is the number of slots and the second the tensor's index. These counts have
  // to match the input tensors, because the default plan is rebuilt from them to find where a
  // tensor starts.
  dp.setNumSlotsInOrigTensor(6, 0);
  dp.setNumSlotsInOrigTensor(2, 1);
  // A tile covers 4 elements of the first dimension, so the 6 numbers of a span two tiles. The two
  // of b need one.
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
  // b[1] is number 7 counting from 0 across both tensors: 7 / 4 gives block 1 and 7 % 4 gives
  // index 3.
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
  // 512 slots, depth 28, 42 fractional and 18 integer bits. The integer bits leave room for the
  // largest number below, 131071 = 2^17 - 1.
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 28, 42, 18);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  auto he = HeContext::create("SEAL_CKKS", req);
  const int low = he->getMinChainIndexForBootstrapping();
  const size_t numbersPerBlock = 4; // float32
  const std::vector<double> numbers = {0.0, -0.14229029, 3.5, 1e-3, -1.0, 65504.0, -2.5e-5, 131071.0};
  Encoder enc(*he);
  AesTtPacker::NumberBatches batches(1);
  // Builds the four tiles of one batch in the form the packer expects: one tile per index in a
  // block, one slot per block. Number n sits in slot n / 4 of tile n % 4, so numbers[5] is in slot
  // 1 of tile 1.
  for (size_t index = 0; index < numbersPerBlock; ++index) {
    // Slot k holds the number at this index of block k; the other slots the numbers of other samples.
    std::vector<std::complex<double>> slots(512);
    for (int k = 0; k < 512; ++k) {
      size_t n = k * numbersPerBlock + index;
      double real = n < numbers.size() ? numbers[n] : 1000.0 * std::sin(0.37 * n);
      // The imaginary part changes sign from slot to slot and from tile to tile, so it does not
      // act as one constant offset.
      slots[k] = {real, (k + index) % 2 ? 1e-4 : -1e-4};
    }
    auto tile = std::make_shared<CTile>(*he);
    // Encrypting at the lowest chain index that can be bootstrapped forces a bootstrap inside
    // pack.
    enc.encodeEncrypt(*tile, slots, low);
    // Encoding complex slots would leave the tile marked as complex. Clearing the mark has it
    // handled as real data while the imaginary noise stays in the ciphertext, which is the
    // situation under test.
    tile->setHoldsComplexData(false);
    batches[0].push_back(tile);
  }
  DataPacking dp(1, 1);
  dp.setNumSlotsInOrigTensor(static_cast<int>(numbers.size()), 0);
  // 8 x 64 fills the 512 slots, so the eight numbers land in a single tile.
  dp.at(0, 0).shape = TTShape({8, 64});
  dp.at(0, 0).shape.setOriginalSizes({static_cast<int>(numbers.size()), 1});
  dp.at(0, 0).origTensorShape = {static_cast<int>(numbers.size()), 1};
  const NumberConfig config = NumberConfig::floatingPoint(SIZE_32_BIT);
  const auto plan = AesTtPacker::getDefaultLocationsForEncryption(dp.getNumSlotsInOrigTensors(), config);
  EncryptedData res(*he);
  AesTtPacker::pack(res, dp, batches, plan);
  auto out = TTEncoder(*he).decryptDecodeDouble(*res.getBatch(0).getItem(0));
  // 2^-20 is about 9.5e-7, below the 6.5e-6 error described above, so that error would fail the
  // test.
  for (size_t i = 0; i < numbers.size(); ++i)
    EXPECT_NEAR(out.data()[i], numbers[i], std::ldexp(1.0, -20)) << i;
}
