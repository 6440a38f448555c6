/*
 * Checks tile tensors below the level of their values: the chain indexes of single tiles, slices
 * of encoded tensors and the debug output. The fixture supplies a mockup context and an encoder on
 * it. Each test encodes counted values, works on the tensor, then looks at its shape, tiles or
 * text, decoding where the values matter.
 */
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class TileTensorInspectTest : public testing::Test
{
protected:
  // Must stay above enc, which dereferences it: members are initialized in the order they are
  // declared.
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(8, 8));
  TTEncoder enc{*he, NONE};
};

} // namespace

TEST_F(TileTensorInspectTest, ChainIndexControl)
{
  CTileTensor t(*he);
  enc.encodeEncrypt(t, TTShape({4, 2}), counting({12, 2}), 5);
  // 12 rows in tiles of 4 give three tiles. They now stand at 5, 3 and 4, and aligning takes them
  // all to the lowest, 3.
  t.getTileByFlatIndexImpl(1).setChainIndex(3);
  t.getTileByFlatIndexImpl(2).setChainIndex(4);
  t.alignChainIndexes();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(t.getTileByFlatIndex(i).getChainIndex(), 3);
  t.adjustChainIndex(4); // above the current: re-encrypts to the top first
  EXPECT_EQ(t.getChainIndex(), 4);
  expectNear(enc.decryptDecodeDouble(t), counting({12, 2}));
  EXPECT_EQ(t.getReduceChainIndex().getChainIndex(), 3);

  t.setLazyMode(LAZY_LOADING);
  t.setLazyChainIndex(4);
  t.setChainIndex(2);
  EXPECT_EQ(t.getChainIndex(), 2);
  EXPECT_EQ(t.getTileByFlatIndex(0).getChainIndex(), 2);
  EXPECT_THROW(t.getSize(), runtime_error);
}

TEST_F(TileTensorInspectTest, PlainSlicesCopyWholeTiles)
{
  PTileTensor p(*he);
  enc.encode(p, TTShape({4, 2}), counting({8, 3}));
  PTileTensor s = p.getSlice(0, 4, 4);
  EXPECT_EQ(s.getShape().toString(), "[4/4, 3/2]");
  // Rows 4 to 7 fill one tile along dim 0, and 3 columns in tiles of 2 need two, so 1 * 2 tiles.
  EXPECT_EQ(s.getNumUsedTiles(), 2);
  expectNear(enc.decodeDouble(s), counting({8, 3}).getSlice(0, 4, 4));
  EXPECT_EQ(p.getSlice(-1, 0, 2).getShape().toString(), "[8/4, 2/2]");
  // Depth 5 ends inside the second tile. As that tile is copied whole, its slots past row 4 still
  // hold old values, which the question mark in the shape records.
  EXPECT_EQ(p.getSlice(0, 0, 5).getShape().toString(), "[5?/4, 3/2]");
  EXPECT_EQ(errorOf([&] { p.getSlice(0, 2, 2); }), "StartIndex must be a multiple of dim tile size");
  EXPECT_EQ(errorOf([&] { p.getSlice(2, 0, 1); }), "Invalid dim");
  // The start is allowed, but 4 + 5 runs past the 8 rows.
  EXPECT_EQ(errorOf([&] { p.getSlice(0, 4, 5); }), "Invalid sliceDepth");

  PTileTensor inter(*he);
  enc.encode(inter, shapeOf({TTDim(-1, 4, 1, false, true), TTDim(-1, 2)}), counting({10, 1}));
  PTileTensor is = inter.getSlice(0, 0, 4);
  // Here 4 of 10 rows still need all three tiles (10 / 4 rounded up), unlike the slices above,
  // which dropped tiles.
  EXPECT_EQ(is.getNumUsedTiles(), 3);
  EXPECT_TRUE(is.getShape().getDim(0).getAreUnusedSlotsUnknown());
}

TEST_F(TileTensorInspectTest, Prints)
{
  CTileTensor t(*he);
  enc.encodeEncrypt(t, TTShape({4, 2}), counting({3, 2}));
  ostringstream low;
  t.debugPrint("x", VERBOSITY_LOW, low);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(low.str().rfind("CTileTensor x: [3/4, 2/2] packed=1", 0), 0u) << low.str();
  ostringstream regular;
  t.debugPrint("x", VERBOSITY_REGULAR, regular);
  EXPECT_NE(regular.str().find("(MOCKUP)"), string::npos);
  EXPECT_NE(regular.str().find("Tile tensor logical content:"), string::npos);

  PTileTensor p(*he);
  enc.encode(p, TTShape({4, 2}), counting({3, 2}));
  ostringstream plow;
  p.debugPrint("p", VERBOSITY_LOW, plow);
  EXPECT_EQ(plow.str(), "PTileTensor p: [3/4, 2/2] packed=1");
  // The options outlive this test, so the flag is cleared right after the print to keep later
  // output unchanged.
  getPrintOptions().ttDemoTiles = true;
  ostringstream tiles;
  p.debugPrint("p", VERBOSITY_REGULAR, tiles);
  getPrintOptions().ttDemoTiles = false;
  EXPECT_NE(tiles.str().find("Tile"), string::npos);
}
