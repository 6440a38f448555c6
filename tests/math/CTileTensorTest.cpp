/*
 * Exercises tile tensors on simulated contexts: their state before packing, tile addressing,
 * building from ready tiles, saving, moving tiles out to a file and back, and the checks on
 * plaintext data. Tests that move or copy tiles start from counting values and decode or decrypt
 * at the end, which shows that both the tiles and their order survived. Where errorOf is used the
 * exact message matters; elsewhere only the exception type does.
 */
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "math/ComplexTensor.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class CTileTensorTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(16));
  TTEncoder enc{*he, NONE};

  // Packs counting values into a new tensor. With the default 4 x 4 tiles, sizes {3, 5} take 1 x 2
  // tiles, the two-tile tensor that several tests below rely on.
  CTileTensor encrypted(const vector<int>& sizes, const TTShape& shape = TTShape({4, 4}))
  {
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shape, counting(sizes));
    return res;
  }

  string tempFile(const string& name) { return ::testing::TempDir() + "ulvarix_tt_" + name; }
};

} // namespace

TEST_F(CTileTensorTest, FreshTensorIsUnpacked)
{
  CTileTensor t(*he);
  EXPECT_FALSE(t.isPacked());
  // With no tile to read a chain index from, the getter fails, whereas the memory estimate answers
  // -1 instead of throwing.
  EXPECT_EQ(errorOf([&] { t.getChainIndex(); }), "This tile tensor has not been packed");
  EXPECT_EQ(t.getEstimatedMemoryUsageBytes(), -1);
  ostringstream out;
  // The header reaches the stream before the exception is thrown, so the partial text is still
  // there to compare.
  EXPECT_THROW(t.printInfo("t", out), runtime_error);
  EXPECT_EQ(out.str(), "t: [C] [] tiles=");
  EXPECT_EQ(t.assertIntegrity(0), 1.0);
  ostringstream none;
  // A null tensor is a legal argument here and is reported as not initialized.
  TileTensor::printTtInfo(nullptr, "x", none);
  EXPECT_EQ(none.str(), "x:  not initialized\n");
}

TEST_F(CTileTensorTest, TileAddressing)
{
  TTShape s({4, 2, 2});
  s.setOriginalSizes({8, 6, 1});
  CTileTensor t(*he, s); // external sizes [2, 3, 1]
  // The third external size is 1, so two indices are enough. This is the last of the 2 x 3 tiles,
  // which is flat index 5 in either storage order (1 + 2 * 2 or 1 * 3 + 2).
  EXPECT_EQ(t.tileIndsToFlatInd({1, 2}), 5);
  // A single index would leave the second dim, with its three tiles, undetermined.
  EXPECT_EQ(errorOf([&] { t.tileIndsToFlatInd({1}); }),
            "Accessing a tensor with 1 indices, but the tensor has additional non-trivial dimensions");
  EXPECT_EQ(errorOf([&] { t.tileIndsToFlatInd({1, 2, 0, 0}); }), "Accessing a tensor with too many indices: 4");
  EXPECT_EQ(errorOf([&] { t.getTileByFlatIndex(6); }), "Accessing tensor by an illegal flat index 6");

  TTShape col({4, 4});
  col.setOriginalSizes({16, 1});
  CTileTensor c(*he, col); // external sizes [4, 1]
  // One index suffices here because the other external size is 1. Both ends of the range 0..3 are
  // then tested from outside.
  EXPECT_EQ(c.tileIndsToFlatInd({3}), 3);
  EXPECT_EQ(errorOf([&] { c.tileIndsToFlatInd({4}); }), "Accessing order 1 tensor with illegal tile index 4");
  EXPECT_EQ(errorOf([&] { c.tileIndsToFlatInd({-1}); }), "Accessing order 1 tensor with illegal tile index -1");
}

TEST_F(CTileTensorTest, CreateFromTiles)
{
  CTileTensor src = encrypted({3, 5});
  TTShape four({4, 4});
  // Thirteen columns in tiles of four need four tiles, one more than the vector below supplies.
  four.setOriginalSizes({3, 13});
  vector<CTile> three(3, src.getTileByFlatIndex(0));
  EXPECT_EQ(errorOf([&] { CTileTensor::internalCreateFromCTileVector(*he, four, three); }),
            "Number of tiles in the given shape doesn't match the vector size. The given shape has 4 tiles. While the "
            "given vector is of size 3.");
  // The tiles are handed over in flat index order under the source's own shape, so the values must
  // decrypt unchanged.
  CTileTensor two = CTileTensor::internalCreateFromCTileVector(*he, src.getShape(),
                                                               {src.getTileByFlatIndex(0), src.getTileByFlatIndex(1)});
  expectNear(enc.decryptDecodeDouble(two), counting({3, 5}));

  TTShape single({4, 4});
  single.setOriginalSizes({3, 2});
  EXPECT_EQ(errorOf([&] { CTileTensor::createSingleTile(*he, single, src.getTileByFlatIndex(0)); }),
            "Unused slots must be unknown");
  // Sizes 3 and 2 leave unused slots in both dims. Marking dim 0 as unknown admits it with its
  // size kept, printed as 3?/4, while the incomplete dim 1 ends up covering its whole tile,
  // printed as 4/4.
  single.getDim(0).setAreUnusedSlotsUnknown(true);
  single.getDim(1).setIncomplete();
  CTileTensor one = CTileTensor::createSingleTile(*he, single, src.getTileByFlatIndex(0));
  EXPECT_EQ(one.getShape().toString(), "[3?/4, 4/4]");
  EXPECT_TRUE(one.isPacked());
}

TEST_F(CTileTensorTest, SaveLoadKeepsTilesAndLazyFields)
{
  CTileTensor t = encrypted({3, 5});
  // The length limit on the stored file name acts when loading: 10239 characters pass, while 10240
  // are written by save without complaint and then refused by load.
  t.setLazyLoadFile(string(10239, 'a'));
  stringstream ss;
  t.save(ss);
  CTileTensor back(*he);
  back.load(ss);
  EXPECT_EQ(back.getShape(), t.getShape());
  EXPECT_EQ(back.getLazyLoadFile(), t.getLazyLoadFile());
  expectNear(enc.decryptDecodeDouble(back), counting({3, 5}));

  t.setLazyLoadFile(string(10240, 'a'));
  stringstream tooLong;
  t.save(tooLong);
  CTileTensor rejected(*he);
  EXPECT_THROW(rejected.load(tooLong), runtime_error);

  CTileTensor unpacked(*he);
  stringstream us;
  unpacked.save(us);
  // The static load gets only a context and a stream, so the concrete type has to come from what
  // save wrote. The cast proves that it did, even for a tensor without tiles.
  shared_ptr<Saveable> loaded = Saveable::load(*he, us);
  auto* asTensor = dynamic_cast<CTileTensor*>(loaded.get());
  ASSERT_NE(asTensor, nullptr);
  EXPECT_FALSE(asTensor->isPacked());
}

TEST_F(CTileTensorTest, SleepsToFileAndWakesUp)
{
  CTileTensor t = encrypted({3, 5});
  string file = tempFile("sleep.bin");
  t.setLazyLoadFile(file);
  // The chain index has to be read while the tiles are still in memory, so this comes before
  // sleep.
  t.setLazyChainIndex(t.getChainIndex());
  t.setLazyMode(LAZY_LOADING);
  t.sleep(true);
  EXPECT_TRUE(t.isSleeping());
  // The tile count must remain known while the tensor is asleep.
  EXPECT_EQ(t.getNumUsedTiles(), 2);
  t.wakeup();
  expectNear(enc.decryptDecodeDouble(t), counting({3, 5}));
  remove(file.c_str());

  CTileTensor unpacked(*he);
  unpacked.setLazyMode(LAZY_LOADING);
  unpacked.sleep(true); // nothing to do
  // Sleeping goes with lazy loading: a packed tensor in lazy encoding mode trips an assertion.
  CTileTensor lazyEnc = encrypted({3, 5});
  lazyEnc.setLazyMode(LAZY_ENCODING);
  EXPECT_THROW(lazyEnc.sleep(true), assert_error);
}

TEST_F(CTileTensorTest, EmptyContextFakesLazySaves)
{
  auto empty = sim::empty(sim::requirement(16));
  CTileTensor t(*empty);
  // Six rows in tiles of four give 2 x 1 tiles, so flat index 1 exists below.
  TTEncoder(*empty, NONE).encodeEncrypt(t, TTShape({4, 4}), counting({6, 4}));
  t.setLazyLoadFile("never-written");
  t.setLazyMode(LAZY_LOADING);
  t.setLazyChainIndex(t.getTileByFlatIndex(0).getChainIndex());
  // On the empty context sleeping shows only in the reported state: isPacked turns false although
  // tile 1 is still not empty, and wakeup turns it back.
  t.sleep(true);
  EXPECT_FALSE(t.isPacked());
  EXPECT_FALSE(t.getTileByFlatIndex(1).isEmpty());
  t.wakeup();
  EXPECT_TRUE(t.isPacked());
}

TEST_F(CTileTensorTest, PlaintextFromTilesAndChecks)
{
  PTileTensor pt(*he);
  enc.encode(pt, TTShape({4, 4}), counting({3, 5}));
  PTileTensor copy = PTileTensor::internalCreateFromPTileVector(
      *he, pt.getShape(), {pt.getTileByFlatIndex(0), pt.getTileByFlatIndex(1)});
  expectNear(enc.decodeDouble(copy), counting({3, 5}));
  EXPECT_EQ(errorOf([&] { PTileTensor::internalCreateFromPTileVector(*he, pt.getShape(), {}); }),
            "Number of tiles in the given shape doesn't match the vector size. The given shape has 2 tiles. While the "
            "given vector is of size 0.");
  EXPECT_EQ(errorOf([&] { pt.getTileByFlatIndex(-1); }), "Accessing tensor by an illegal flat index -1");

  stringstream ss;
  pt.save(ss);
  PTileTensor back(*he);
  back.load(ss);
  expectNear(enc.decodeDouble(back), counting({3, 5}));

  // A value planted in an unused slot is caught by the integrity check.
  Encoder raw(*he);
  vector<double> slots = raw.decodeDouble(pt.getTileByFlatIndex(0));
  // Three rows in a tile of four leave row 3 unused, and slot 15 is row 3, column 3 in either
  // storage order (3 + 4 * 3).
  slots[15] = 9;
  // This accessor must hand out the stored tile itself: encoding into a copy would leave pt
  // unchanged and give the check nothing to find.
  raw.encode(pt.getTileByFlatIndexImpl(0), slots);
  // The slot report goes to standard output, so the capture has to start before the check and be
  // collected after it.
  testing::internal::CaptureStdout();
  EXPECT_THROW(pt.assertIntegrity(1e-6), runtime_error);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("At an unused slot location"), string::npos);
}

TEST_F(CTileTensorTest, RawDataConflicts)
{
  PTileTensor pt(*he);
  pt.setRawData(counting({2, 2}));
  EXPECT_EQ(errorOf([&] { pt.setRawDataComplex(ComplexTensor({2, 2})); }),
            "Can not set complex raw data when non-complex raw data is set");
  // Raw data is either real or complex, never both. Clearing it first is what lets the other kind
  // be set.
  pt.clearRawData();
  pt.setRawDataComplex(ComplexTensor({2, 2}));
  EXPECT_EQ(errorOf([&] { pt.setRawData(counting({2, 2})); }),
            "Can not set non-complex raw data when complex raw data is set");
  PTileTensor lazy(*he);
  // In lazy encoding mode the chain index can be set and read before there are any tiles.
  lazy.setLazyMode(LAZY_ENCODING);
  lazy.setChainIndex(2);
  EXPECT_EQ(lazy.getChainIndex(), 2);
}
