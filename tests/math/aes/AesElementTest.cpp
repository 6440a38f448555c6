/*
 * Checks that an AesElement keeps AES blocks as one tile per bit, with slot k of each tile holding
 * that bit of block k. The mockup cases pack plain blocks, then decrypt single tiles or print
 * whole blocks to compare them with the clear bytes, and also cover refused input, chain indexes
 * and stream round trips. The last case runs on a SEAL context, where real noise and the number of
 * bootstrapping passes are measured. An element is packed once, by heEncrypt or load, before its
 * tiles are read.
 */
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "../../hebase/SimContexts.h"
#include "AesTestContexts.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assert.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/aes/AesElement.h"
#include "math/bootstrap/BootstrapEvaluator.h"

#include "ckks/word/Parallel.h"

using namespace ulvarix;

namespace {

std::vector<std::vector<uint8_t>> twoBlocks()
{
  std::vector<std::vector<uint8_t>> blocks(2, std::vector<uint8_t>(16));
  for (int i = 0; i < 16; ++i) {
    // Block 0 wraps at i = 15, where 258 becomes 2. Bytes within a block are distinct, so a
    // misplaced byte shows up.
    blocks[0][i] = static_cast<uint8_t>(i * 17 + 3);
    blocks[1][i] = static_cast<uint8_t>(255 - i * 5);
  }
  return blocks;
}

// The whole message must match. An exception of another type escapes the handler and fails the
// calling test, while FAIL returns from this helper only.
void expectRuntimeError(const std::function<void()>& f, const std::string& msg)
{
  try {
    f();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), msg);
  }
}

} // namespace

TEST(AesElementTest, EncryptsBitsInBothOrders)
{
  auto he = sim::mockup(sim::requirement(8, 8));
  Encoder enc(*he);
  auto blocks = twoBlocks();
  for (bool lsb : {true, false}) {
    AesElement e(*he);
    e.heEncrypt(blocks, -1, lsb);
    // 16 bytes of 8 bits take 128 tiles; further blocks fill slots, not tiles.
    EXPECT_EQ(e.getNumUsedTiles(), 128);
    for (int i : {0, 5, 15})
      for (int j = 0; j < 8; ++j) {
        auto vals = enc.decryptDecodeInt(*e.getBitByByte(i, j));
        // Byte 5 of block 0 is 88, binary 01011000, so tile j = 1 holds 0 with the least
        // significant bit first and 1 in the other order.
        for (int k = 0; k < 2; ++k)
          EXPECT_EQ(vals[k], lsb ? (blocks[k][i] >> j) & 1 : (blocks[k][i] >> (7 - j)) & 1);
        // Slot 2 is the first one past the two blocks and must decrypt to zero.
        EXPECT_EQ(vals[2], 0);
      }
    // Row/column addressing is column-major.
    EXPECT_EQ(e.getBitByRowCol(1, 2, 3), e.getBitByByte(9, 3));
    // Row 1, column 2 is byte 1 + 4 * 2 = 9, and its bit 3 is flattened index 75. These compare
    // the returned handles, not decrypted values.
    EXPECT_EQ(e.getBitFlattened(8 * 9 + 3), e.getBitByByte(9, 3));
    std::ostringstream os;
    e.debugPrintAesBlock(1, os, false, false);
    // The same text is expected in both passes of the loop, so printing has to undo the bit order.
    EXPECT_EQ(os.str(), "1: fffaf5f0ebe6e1dcd7d2cdc8c3beb9b4\n");
  }
}

TEST(AesElementTest, RefusesBadData)
{
  auto he = sim::mockup(sim::requirement(4, 4));
  AesElement e(*he);
  expectRuntimeError([&] { e.heEncrypt({}, -1, true); }, "No data was given to encrypt in AES element");
  // Each slot carries one block, so five blocks cannot fit in four slots.
  expectRuntimeError([&] { e.heEncrypt(std::vector<std::vector<uint8_t>>(5, std::vector<uint8_t>(16)), -1, true); },
                     "Number of AES blocks exceeds the maximal number (determined by the number of slots of the "
                     "HeContext). Number of given AES blocks= 5. Maximal possible number of AES blocks= 4");
  expectRuntimeError([&] { e.heEncrypt({{}}, -1, true); }, "An empty AES block was given");
  expectRuntimeError([&] { e.heEncrypt({std::vector<uint8_t>(16), std::vector<uint8_t>(15)}, -1, true); },
                     "All AES blocks should be of the same size. Received first block of size 16 bytes and another "
                     "block exists with size 15 bytes");
  expectRuntimeError([&] { e.debugPrint("x", VERBOSITY_NONE); }, "This AES element has not been packed yet");
  // The refused calls above must leave the element unpacked, or the valid call below would be
  // turned away as a second packing.
  EXPECT_FALSE(e.isPacked());
  e.heEncrypt(std::vector<std::vector<uint8_t>>(4, std::vector<uint8_t>(16)), -1, true);
  expectRuntimeError([&] { e.heEncrypt({std::vector<uint8_t>(16)}, -1, true); },
                     "This AES element has already been packed");
}

TEST(AesElementTest, ChainIndexesNoiseAndBootstrap)
{
  auto he = sim::mockup(sim::requirement(8, 8, true));
  Encoder enc(*he);
  AesElement e(*he);
  e.heEncrypt(twoBlocks(), 7, true);
  e.getBitByByte(3, 2)->setChainIndex(5);
  // One tile is now at 5 and the others at 7, so there is no common index to return.
  EXPECT_THROW(e.getChainIndex(), assert_error);
  // Alignment settles on the lowest index present, here 5.
  e.alignChainIndexes();
  EXPECT_EQ(e.getChainIndex(), 5);

  AesElement copy(e);
  copy.reduceNoise();
  // Cleaning uses two levels, 5 to 3, and the source staying at 5 shows that the copy has its own
  // tiles.
  EXPECT_EQ(copy.getChainIndex(), 3);
  EXPECT_EQ(e.getChainIndex(), 5);
  EXPECT_EQ(enc.decryptDecodeInt(*copy.getBitByByte(0, 0)), enc.decryptDecodeInt(*e.getBitByByte(0, 0)));

  copy.bootstrap();
  EXPECT_EQ(copy.getChainIndex(), he->getChainIndexAfterBootstrapping());
  std::ostringstream a, b;
  copy.debugPrintAesBlocks(a, true, true);
  e.debugPrintAesBlocks(b, true, true);
  EXPECT_EQ(a.str(), b.str());
}

TEST(AesElementTest, SaveAndLoad)
{
  auto he = sim::mockup(sim::requirement(8, 8));
  AesElement e(*he);
  e.heEncrypt(twoBlocks(), -1, false);
  std::stringstream ss;
  const auto written = e.save(ss);
  EXPECT_EQ(written, static_cast<std::streamoff>(ss.str().size()));
  AesElement f(*he);
  // Equal counts show that load consumes exactly the bytes that save wrote.
  EXPECT_EQ(f.load(ss), written);
  EXPECT_TRUE(f.isPacked());
  EXPECT_EQ(f.getNumBlocks(), 2u);
  // The bit order travels with the saved data, since f was built without being told it.
  EXPECT_FALSE(f.isLsbFirst());
  std::ostringstream a, b;
  e.debugPrintAesBlocks(a, false, false);
  f.debugPrintAesBlocks(b, false, false);
  EXPECT_EQ(a.str(), b.str());

  // Too many byte positions are refused on load only.
  AesElement big(*he);
  big.heEncrypt({std::vector<uint8_t>(33, 1)}, -1, true);
  std::stringstream bs;
  big.save(bs);
  AesElement g(*he);
  EXPECT_THROW(g.load(bs), assert_error);
}

// The bit tiles are bootstrapped in pairs side by side on the worker threads: every bit must come back in its
// own tile (no pair swapped or mixed up), refreshed and close to 0 or 1.
TEST(AesElementSealTest, BootstrapsBitTilesSideBySide)
{
  // The thread count is shared by the whole process, so the destructor restores it even when a
  // failed ASSERT leaves the test early.
  struct ThreadCountGuard
  {
    int saved = ckks::Parallel::getThreadCount();
    ~ThreadCountGuard() { ckks::Parallel::setThreadCount(saved); }
  } guard;
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 26, 40, 20);
  req.bootstrappable = true;
  aestest::PassCountingSealContext he;
  he.init(req);
  // The context declares 20 integer bits, which take two passes; bits take one under its 60-bit first prime.
  ASSERT_EQ(he.getBootstrapEvaluator().passCount(), 2);
  // Two-byte blocks give 16 bit tiles, and every slot is filled. The odd multipliers make each
  // byte sequence repeat only after 256 slots, so mixed-up tiles or slots would be noticed.
  std::vector<std::vector<uint8_t>> blocks(he.slotCount(), std::vector<uint8_t>(2));
  for (size_t k = 0; k < blocks.size(); ++k)
    blocks[k] = {static_cast<uint8_t>(k * 37 + 11), static_cast<uint8_t>(k * 101 + 5)};
  Encoder enc(he);
  // One thread gives the serial result; three do not divide the 8 pairs evenly.
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    ckks::Parallel::setThreadCount(threads);
    AesElement e(he);
    e.heEncrypt(blocks, he.getMinChainIndexForBootstrapping(), true);
    // The counter accumulates over the context's life, so only the difference around the bootstrap
    // counts. Two passes per pair would give 16.
    const long long passes = he.passesRun();
    e.bootstrap();
    EXPECT_EQ(he.passesRun() - passes, 8) << "16 bit tiles in 8 real pairs, one pass each";
    EXPECT_EQ(e.getChainIndex(), he.getChainIndexAfterBootstrapping());
    double worst = 0;
    for (int byte = 0; byte < 2; ++byte)
      for (int bit = 0; bit < 8; ++bit) {
        // Decoding to doubles keeps the error visible that rounding to integers would hide.
        std::vector<double> got = enc.decryptDecodeDouble(*e.getBitByByte(byte, bit));
        for (size_t k = 0; k < blocks.size(); ++k)
          worst = std::max(worst, std::abs(got[k] - ((blocks[k][byte] >> bit) & 1)));
      }
    EXPECT_LT(worst, 1e-4);
  }
}
