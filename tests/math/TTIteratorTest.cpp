/*
 * Walks the slots of tiled shapes and checks which original element each slot holds, first step by
 * step with TTIterator and then as whole tables from TTTileMapping. Flat element indexes and flat
 * tile indexes run fastest along the first dimension, while slots inside a tile run fastest along
 * the last. Both classes need a shape whose original sizes are known. The repository shares
 * mappings process-wide, so its test clears it before and after.
 */
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/utils/Assert.h"
#include "math/TTIterator.h"
#include "math/TTShape.h"
#include "math/TTTileMapping.h"

using namespace std;
using namespace ulvarix;

namespace {

TTShape shapeOf(const vector<TTDim>& dims)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  return s;
}

// Row t lists the slots of tile t: each entry is a flat element index, or -1 where the slot is
// unused.
vector<vector<int>> table(const TTShape& s)
{
  TTTileMapping m(s);
  vector<vector<int>> res;
  for (int t = 0; t < s.getNumUsedTiles(); ++t)
    res.push_back(m.getSlotIndices(t));
  return res;
}

} // namespace

TEST(TTIteratorTest, UsedSlotsOfPartialTile)
{
  TTShape s = shapeOf({TTDim(5, 4), TTDim(3, 2)});
  TTIterator it(s);
  int used = 0;
  // The iterator starts on the first slot, so it is counted before the first move.
  do
    used += it.isUsed() ? 1 : 0;
  while (it.nextInTile());
  EXPECT_EQ(used, 8);
  // Tile 1 holds the fifth row, so two of its slots are used. The second is element (4, 1), flat
  // index 4 + 5 * 1 = 9.
  it.setTile(1);
  EXPECT_TRUE(it.isUsed());
  ASSERT_TRUE(it.nextUsedInTile());
  EXPECT_EQ(it.getInternalPos(), 1);
  EXPECT_EQ(it.getOriginalPos(), 4 + 5 * 1);
  EXPECT_FALSE(it.nextUsedInTile());
  it.setTile(1);
  it.assertEquals(0, 1, 4, true, false);
  // Of the four tiles, 2 and 3 are still ahead; the third call returns false and wraps to tile 0,
  // and the fourth is not made.
  EXPECT_FALSE(it.nextTile() && it.nextTile() && it.nextTile() && it.nextTile());
  EXPECT_EQ(it.getExternalPos(), 0);
}

TEST(TTIteratorTest, InterleavedAndDuplicated)
{
  TTShape inter = shapeOf({TTDim(5, 4, 1, false, true), TTDim(1, 1)});
  TTIterator it(inter);
  it.setTile(1);
  it.nextInTile();
  // Interleaving deals five elements over two tiles in turn, so slot 1 of tile 1 holds 1 + 2 * 1 =
  // 3.
  EXPECT_EQ(it.getOriginalPos(), 3);

  TTDim dup(-1, 4);
  dup.duplicate();
  TTShape dupShape = shapeOf({dup, TTDim(2, 2)});
  TTIterator dit(dupShape);
  do
    EXPECT_TRUE(dit.isUsed());
  while (dit.nextInTile());
}

TEST(TTIteratorTest, RefusesIncompleteShape)
{
  TTShape s({4, 2});
  EXPECT_THROW(TTIterator it(s), assert_error);
}

TEST(TTTileMappingTest, SlotTables)
{
  EXPECT_EQ(table(shapeOf({TTDim(5, 4)})), (vector<vector<int>>{{0, 1, 2, 3}, {4, -1, -1, -1}}));
  EXPECT_EQ(table(shapeOf({TTDim(5, 4, 1, false, true)})),
            (vector<vector<int>>{{0, 2, 4, -1}, {1, 3, -1, -1}}));
  EXPECT_EQ(table(shapeOf({TTDim(2, 2), TTDim(3, 4)})),
            (vector<vector<int>>{{0, 2, 4, -1, 1, 3, 5, -1}}));
  TTDim dup(-1, 4);
  dup.duplicate(2);
  EXPECT_EQ(table(shapeOf({dup, TTDim(1, 1)})), (vector<vector<int>>{{0, 0, -1, -1}}));

  TTShape diag({1, 4});
  diag.setOriginalSizes({4, 4});
  diag.setDiagonalized(true);
  ASSERT_EQ(diag.getNumUsedTiles(), 4);
  // Each slot moves one row and one column on, wrapping at 4, so this tile holds one diagonal:
  // elements 9, 14, 3 and 4.
  EXPECT_EQ(table(diag)[3], (vector<int>{1 + 4 * 2, 2 + 4 * 3, 3 + 4 * 0, 0 + 4 * 1}));
}

TEST(TTTileMappingTest, RepositorySharesByText)
{
  TTTileMappingRepository& repo = TTTileMappingRepository::get();
  repo.clear();
  TTShape s = shapeOf({TTDim(5, 4), TTDim(3, 2)});
  auto a = repo.getTileMapping(s);
  auto b = repo.getTileMapping(shapeOf({TTDim(5, 4), TTDim(3, 2)}));
  EXPECT_EQ(a, b);
  // Counts requests, not distinct shapes: two requests for equal shapes give 2 here but one unique
  // shape in the text.
  EXPECT_EQ(repo.getNumTileTensors(), 2);
  string text = repo.toString();
  EXPECT_NE(text.find("Serving a total of 2 tensors."), string::npos);
  EXPECT_NE(text.find("1 unique shapes."), string::npos);
  repo.clear();
  EXPECT_EQ(repo.getNumTileTensors(), 0);
  EXPECT_THROW(TTTileMappingRepository::get().getTileMapping(TTShape({4})), assert_error);
}
