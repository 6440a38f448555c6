// The rules a tile tensor follows for the slots it does not show, taken alone.

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/utils/BinIoUtils.h"
#include "math/TTSlotBounds.h"

using namespace std;
using namespace ulvarix;

namespace {

const double inf = numeric_limits<double>::infinity();

TEST(TTSlotBoundsTest, ProductsAndSumsSaturateWhereFiniteAndKeepWhatIsNotKnown)
{
  EXPECT_EQ(TTSlotBounds::product(3, 4), 12);
  EXPECT_EQ(TTSlotBounds::product(1e200, 1e200), numeric_limits<double>::max());
  EXPECT_EQ(TTSlotBounds::sum(numeric_limits<double>::max(), numeric_limits<double>::max()),
            numeric_limits<double>::max());
  EXPECT_EQ(TTSlotBounds::product(inf, 2), inf);
  EXPECT_EQ(TTSlotBounds::sum(inf, 1), inf);
}

TEST(TTSlotBoundsTest, SumsCountWhatTheyAdd)
{
  // 64 tiles of -0.25 in their unknown slots leave 16 there, not 64 times the declared range, nor 64^2 times it.
  EXPECT_EQ(TTSlotBounds::afterTileSum(64, 0.25), 16);
  EXPECT_EQ(TTSlotBounds::afterTileSum(32, 1024), 32768);
  // A window of 128 slots holds used values or unknown ones: the larger bound counts.
  EXPECT_EQ(TTSlotBounds::afterWindowSum(128, 1024, 0), 131072);
  EXPECT_EQ(TTSlotBounds::afterWindowSum(4, 1, 100), 400);
}

TEST(TTSlotBoundsTest, AScalarFactorScalesWhatASumAfterItAdds)
{
  TTSlotBounds b;
  EXPECT_EQ(b.trustedUsedScale(), 1);
  b.setUsedScale(1.0 / 1000);
  EXPECT_DOUBLE_EQ(b.scaleAfterSum(1000), 1);
  EXPECT_DOUBLE_EQ(b.scaleAfterSum(10), 0.01);
  // Never past the declared range: the used values stay within it.
  b.setUsedScale(5);
  EXPECT_EQ(b.trustedUsedScale(), 1);
  b.setUsedScale(0.5);
  b.tilesChanged();
  EXPECT_EQ(b.trustedUsedScale(), 1);
}

TEST(TTSlotBoundsTest, LentTilesAreNotTrustedButTheirCopiesStartAfresh)
{
  TTSlotBounds b;
  b.setUsedScale(0.25);
  b.tilesLent = true;
  EXPECT_EQ(b.trustedUsedScale(), 1);
  EXPECT_EQ(b.scaleAfterSum(2), 2);
  const TTSlotBounds copy = b.copied();
  EXPECT_FALSE(copy.tilesLent);
  EXPECT_EQ(copy.trustedUsedScale(), 1);
  b.tilesLent = false;
  EXPECT_EQ(b.copied().trustedUsedScale(), 0.25);
}

TEST(TTSlotBoundsTest, TheSavedFormLoadsAndEarlierFormsLackTheZeroingNoise)
{
  TTSlotBounds b;
  b.windowSums = 2048;
  b.unbounded = true;
  b.masked = 3;
  b.zeroing = 7;
  b.setUsedScale(0.5);
  stringstream out;
  b.save(out);
  TTSlotBounds loaded;
  loaded.load(out, true);
  EXPECT_EQ(loaded.windowSums, 2048);
  EXPECT_TRUE(loaded.unbounded);
  EXPECT_EQ(loaded.masked, 3);
  EXPECT_EQ(loaded.zeroing, 7);
  EXPECT_TRUE(loaded.loaded);
  // The scale of the used values is not saved: a loaded tensor counts the declared range.
  EXPECT_EQ(loaded.trustedUsedScale(), 1);

  stringstream earlier;
  BinIoUtils::writeDouble(earlier, 5);
  BinIoUtils::writeBool(earlier, false);
  BinIoUtils::writeDouble(earlier, 0);
  TTSlotBounds old;
  old.load(earlier, false);
  EXPECT_EQ(old.windowSums, 5);
  EXPECT_EQ(old.zeroing, inf);
}

TEST(TTSlotBoundsTest, AnInvalidSavedBoundIsRefusedAndLeavesTheBoundsAsTheyWere)
{
  for (double bad : {-1.0, numeric_limits<double>::quiet_NaN()}) {
    stringstream in;
    BinIoUtils::writeDouble(in, 1);
    BinIoUtils::writeBool(in, false);
    BinIoUtils::writeDouble(in, bad);
    BinIoUtils::writeDouble(in, 0);
    TTSlotBounds b;
    b.windowSums = 9;
    EXPECT_THROW(b.load(in, true), runtime_error);
    EXPECT_EQ(b.windowSums, 9);
    EXPECT_FALSE(b.loaded);
  }
}

} // namespace
