// The rules a tile tensor follows for the slots it does not show, taken alone.

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/utils/BinIoUtils.h"
#include "math/TTSlotBounds.h"
#include "math/TTSlotLimits.h"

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

TEST(TTSlotBoundsTest, TheUsedValuesFollowWhatWasEncryptedThroughProductsAndAdditions)
{
  // 10 encrypted beside a declared range of 1024, within an error of 0.5: 10.5 of it.
  EXPECT_DOUBLE_EQ(TTSlotBounds::scaleOf(10, 1024, 0.5), 10.5 / 1024);
  // Not known, or past the range: the declared range.
  EXPECT_EQ(TTSlotBounds::scaleOf(inf, 1024, 0), 1);
  EXPECT_EQ(TTSlotBounds::scaleOf(5000, 1024, 0), 1);
  // A product of values up to 8 and 4 reaches 32 (plus its rounding), not the square of the range.
  EXPECT_DOUBLE_EQ(TTSlotBounds::scaleOfProduct(8.0 / 1024, 4.0 / 1024, 1024, 1), 33.0 / 1024);
  EXPECT_EQ(TTSlotBounds::scaleOfProduct(0.5, 0.5, 1024, 0), 1);
  // An addition adds what both reach, within the range.
  EXPECT_DOUBLE_EQ(TTSlotBounds::scaleOfSum(0.25, 0.125), 0.375);
  EXPECT_EQ(TTSlotBounds::scaleOfSum(0.75, 0.5), 1);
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

TEST(TTSlotBoundsTest, TheSavedFormLoadsAndEarlierFormsLackTheZeroingNoiseAndTheUsedScale)
{
  TTSlotBounds b;
  b.windowSums = 2048;
  b.unbounded = true;
  b.masked = 3;
  b.zeroing = 7;
  b.setUsedScale(0.5);
  b.moments.addTile({3, 4}, 4);
  b.moments.valuesId = 12;
  stringstream out;
  b.save(out);
  TTSlotBounds loaded;
  loaded.load(out, true, true, true);
  EXPECT_EQ(loaded.windowSums, 2048);
  EXPECT_TRUE(loaded.unbounded);
  EXPECT_EQ(loaded.masked, 3);
  EXPECT_EQ(loaded.zeroing, 7);
  EXPECT_TRUE(loaded.loaded);
  EXPECT_EQ(loaded.trustedUsedScale(), 0.5);
  EXPECT_EQ(loaded.moments.meanHigh, 1.75);
  EXPECT_EQ(loaded.moments.powerSums[0], 25);
  // Loaded values are new values: no id says another tensor holds them.
  EXPECT_EQ(loaded.moments.valuesId, 0u);
  // Lent tiles save the declared range, and no moments.
  b.tilesLent = true;
  stringstream lent;
  b.save(lent);
  loaded.load(lent, true, true, true);
  EXPECT_EQ(loaded.trustedUsedScale(), 1);
  EXPECT_EQ(loaded.moments.coefficientAtLeast(4), 0);

  // The form before it: the used values count the declared range.
  stringstream withoutScale;
  BinIoUtils::writeDouble(withoutScale, 5);
  BinIoUtils::writeBool(withoutScale, false);
  BinIoUtils::writeDouble(withoutScale, 0);
  BinIoUtils::writeDouble(withoutScale, 2);
  TTSlotBounds before;
  before.load(withoutScale, true, false, false);
  EXPECT_EQ(before.zeroing, 2);
  EXPECT_EQ(before.trustedUsedScale(), 1);

  stringstream earlier;
  BinIoUtils::writeDouble(earlier, 5);
  BinIoUtils::writeBool(earlier, false);
  BinIoUtils::writeDouble(earlier, 0);
  TTSlotBounds old;
  old.load(earlier, false, false, false);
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
    EXPECT_THROW(b.load(in, true, false, false), runtime_error);
    EXPECT_EQ(b.windowSums, 9);
    EXPECT_FALSE(b.loaded);
  }
  // A scale of the used values outside [0, 1] is no bound either.
  for (double bad : {-0.5, 1.5, numeric_limits<double>::quiet_NaN()}) {
    stringstream in;
    BinIoUtils::writeDouble(in, 1);
    BinIoUtils::writeBool(in, false);
    BinIoUtils::writeDouble(in, 0);
    BinIoUtils::writeDouble(in, 0);
    BinIoUtils::writeDouble(in, bad);
    TTSlotBounds b;
    b.setUsedScale(0.25);
    EXPECT_THROW(b.load(in, true, true, false), runtime_error);
    EXPECT_EQ(b.trustedUsedScale(), 0.25);
  }
}

TEST(TTSlotBoundsTest, AdditionsAndProductsMapTheirOperandsBounds)
{
  // Both operands' bounds add where either follows window sums; a duplicated operand's values count beside them.
  EXPECT_EQ(TTSlotBounds::afterAddition(3, 4, true, 0), 7);
  EXPECT_EQ(TTSlotBounds::afterAddition(3, 4, false, 0), 0);
  EXPECT_EQ(TTSlotBounds::afterAddition(3, 4, true, 100), 100);
  EXPECT_EQ(TTSlotBounds::afterAddition(inf, 4, true, 0), inf);
  struct Case
  {
    double bound;
    bool grows, follows, unboundedAfter;
  };
  // Past the declared range (2050) a growing product leaves values no used value bounds, where they are followed.
  for (const Case& c : {Case{3000, true, true, true}, Case{2000, true, true, false}, Case{3000, false, true, false},
                        Case{3000, true, false, false}, Case{0, true, true, false}}) {
    TTSlotBounds b;
    b.followProduct(c.bound, c.grows, 2050, c.follows);
    EXPECT_EQ(b.windowSums, c.bound);
    EXPECT_EQ(b.unbounded, c.unboundedAfter) << c.bound << " " << c.grows << " " << c.follows;
  }
  TTSlotBounds already;
  already.unbounded = true;
  already.followProduct(1, true, 2050, true);
  EXPECT_TRUE(already.unbounded);
  EXPECT_DOUBLE_EQ(TTSlotBounds::noiseTimesNoise(2, 3, 0.5), 3);
}

// 4096 slots, chain index 0 holding 1024 (declared range 2050), chain indexes 1 to 3 holding more.
TTSlotLimits limitsOf4096()
{
  TTSlotLimits l;
  l.held = {1024, 1e6, 1e9, 1e12};
  l.declared = TTSlotLimits::declaredSlotBound(l.held.at(0));
  l.slots = 4096;
  l.freshError = TTSlotLimits::freshErrorOf(false, 4096, std::ldexp(1.0, 30));
  return l;
}

TEST(TTSlotLimitsTest, AStepIsRefusedWhereSomeTileWouldWrap)
{
  // 10 integer bits: chain index 0 holds 2^9 - 1 at encoding, and a tile's coefficients wrap past 2^10.
  TTSlotLimits l;
  l.held = {511, 511 * 1024.0 * 1024 * 1024 * 1024};
  EXPECT_EQ(l.wrapsPast(0), 1024);
  EXPECT_NO_THROW(l.requireNoWrap(1024, 0, "square"));
  EXPECT_NO_THROW(l.requireNoWrap(3515, 1, "square"));
  try {
    l.requireNoWrap(3515, 0, "square");
    FAIL() << "a tile past what chain index 0 holds was accepted";
  } catch (const UnknownSlotsRefusal&) {
    FAIL() << "clearing the unknown slots does not mend a wrap";
  } catch (const invalid_argument& e) {
    EXPECT_NE(string(e.what()).find("CTileTensor::square - a tile's slots would average at least 3515"), string::npos)
        << e.what();
    EXPECT_NE(string(e.what()).find("past the 1024 chain index 0 holds"), string::npos) << e.what();
  }
  // Where the context tells its moduli, they say it; a context that holds no values wraps nothing.
  l.halfModuli = {1023.5, 1e15};
  EXPECT_THROW(l.requireNoWrap(1024, 0, "square"), invalid_argument);
  EXPECT_NO_THROW(TTSlotLimits().requireNoWrap(1e300, 0, "square"));
}

TEST(TTSlotLimitsTest, ChainIndexZeroHoldsTheDeclaredRangeForProductsAsForSums)
{
  // 10 integer bits: encoding at chain index 0 takes values below 2^9 (511), but values below 2^10 are valid there
  // once computed. A product landing there with up to 1024 in its unknown slots fits; one past it does not.
  TTSlotLimits l;
  l.held = {511, 1e6};
  l.declared = TTSlotLimits::declaredSlotBound(l.held.at(0));
  l.slots = 512;
  EXPECT_EQ(l.declared, 1024);
  EXPECT_EQ(l.heldAt(0), 1024);
  EXPECT_EQ(l.heldAt(1), 1e6);
  EXPECT_EQ(l.heldAt(0, 2), 512);
  EXPECT_NO_THROW(l.requireProductLands(1024, l.heldAt(0), 0, 0, "multiply"));
  EXPECT_THROW(l.requireProductLands(1025, l.heldAt(0), 0, 0, "multiply"), UnknownSlotsRefusal);
  EXPECT_NO_THROW(l.requireSummedProductLands(1024, 2, l.heldAt(0), 0, 0, "multiplyAndSum"));
}

TEST(TTSlotLimitsTest, WhatMasksProductsAndChainIndexesKeepPrecise)
{
  const TTSlotLimits l = limitsOf4096();
  EXPECT_EQ(l.declared, 2050);
  EXPECT_DOUBLE_EQ(l.freshError, 3 * 4096 / std::ldexp(1.0, 30));
  EXPECT_DOUBLE_EQ(TTSlotLimits::freshErrorOf(true, 4096, std::ldexp(1.0, 30)), 16 * 4096 / std::ldexp(1.0, 30));
  // An encryption's noise zeroes two values of the range; a plaintext mask the slot count's square root more.
  EXPECT_EQ(l.zeroingLimit(false), 4100);
  EXPECT_EQ(l.zeroingLimit(true), 4100 * 64);
  EXPECT_EQ(l.preciselyCleared(), 2050.0 * 2050 * 4096);
  EXPECT_EQ(l.preciseFactor(), 2050.0 * 4096);
  // Every chain index holds the declared range; a raw product's excess scale leaves that much less room.
  EXPECT_EQ(l.heldAt(0), 2050);
  EXPECT_EQ(l.heldAt(2), 1e9);
  EXPECT_EQ(l.heldAt(2, 1000), 1e6);
  EXPECT_TRUE(l.productUnbounded(2051));
  EXPECT_FALSE(l.productUnbounded(2050));
}

TEST(TTSlotLimitsTest, AStepIsReadableUnlessNoLaterStepCouldClearWhatItLeaves)
{
  struct Case
  {
    double bound;
    bool unbounded;
    int chainIndex, minBs;
    bool onlyDecryptable;
  };
  const double mask = 4100 * 64;
  const Case cases[] = {
      {mask, true, 1, -1, false},     // a mask zeroes it precisely
      {mask * 2, true, 1, -1, true},  // values no used value bounds, past what a mask zeroes
      {mask * 2, false, 1, -1, false}, // window sums of used values: a mask zeroes them
      {1.8e10, false, 2, -1, true},   // past the slot count times the square of the range
      {mask * 2, true, 0, -1, false}, // chain index 0 cannot multiply anyway: a decryption is all that is left
      {3000, false, 2, 2, true},      // where a bootstrap is due it must hold them, and it holds the range
      {2000, true, 2, 2, false},
      {3000, false, 3, 2, false},     // above it a mask clears them
      {3000, false, 1, 2, false},     // below it no bootstrap starts: a mask clears them
      {inf, true, 2, -1, false},      // what a tensor does not say it holds is cleared on the caller's word
      {0, true, 2, 2, false},
  };
  const TTSlotLimits l = limitsOf4096();
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.bound) + " at chain index " + to_string(c.chainIndex));
    EXPECT_EQ(l.leavesOnlyDecryptable(c.bound, c.unbounded, c.chainIndex, c.minBs), c.onlyDecryptable);
    if (c.onlyDecryptable)
      EXPECT_THROW(l.requireReadableAfter(c.bound, c.unbounded, c.chainIndex, c.minBs, "square"), UnknownSlotsRefusal);
    else
      EXPECT_NO_THROW(l.requireReadableAfter(c.bound, c.unbounded, c.chainIndex, c.minBs, "square"));
  }
  try {
    l.requireReadableAfter(3000, false, 2, 2, "square");
  } catch (const UnknownSlotsRefusal& e) {
    EXPECT_NE(string(e.what()).find("CTileTensor::square - this would leave up to 3000 in the unknown unused slots at "
                                    "chain index 2, past the 2050 that bootstrapping holds"),
              string::npos)
        << e.what();
  }
  // Where values are not followed (a planned algorithm), nothing is refused.
  TTSlotLimits unfollowed = l;
  unfollowed.follows = false;
  EXPECT_FALSE(unfollowed.leavesOnlyDecryptable(1.8e10, true, 2, -1));
  EXPECT_FALSE(unfollowed.leavesUnclearable(mask * 2, true));
}

TEST(TTSlotLimitsTest, ChecksRefuseOnlyPastTheirLimitAndSayWhetherClearingFirstMayHelp)
{
  const TTSlotLimits l = limitsOf4096();
  // Chain index 0 holds the declared range; only wrapping back ends spoil past it.
  EXPECT_NO_THROW(l.requireUnknownsFit(2050, 0, 1, true, "add"));
  EXPECT_THROW(l.requireUnknownsFit(2051, 0, 1, true, "add"), invalid_argument);
  EXPECT_NO_THROW(l.requireUnknownsFit(2051, 0, 1, false, "add"));
  EXPECT_NO_THROW(l.requireUnknownsFit(inf, 0, 1, true, "add"));
  // Zeroing values no used value bounds keeps its noise times them.
  EXPECT_EQ(l.requireZeroingPrecise(0, 0, true, "multiply"), 0);
  EXPECT_EQ(l.requireZeroingPrecise(100, 0, true, "multiply"), 100);
  EXPECT_EQ(l.requireZeroingPrecise(100, 5, false, "multiply"), 500);
  EXPECT_THROW(l.requireZeroingPrecise(4101, 0, false, "multiply"), UnknownSlotsRefusal);
  EXPECT_NO_THROW(l.requireZeroingPrecise(4101, 0, true, "multiply"));
  EXPECT_THROW(l.requireZeroingPrecise(4100 * 64 + 1, 0, true, "multiply"), UnknownSlotsRefusal);
  // Not known: refused, and no clearing first (it would be taken on trust).
  try {
    l.requireZeroingPrecise(inf, 0, true, "multiply");
    ADD_FAILURE();
  } catch (const UnknownSlotsRefusal&) {
    ADD_FAILURE();
  } catch (const invalid_argument&) {
  }
  EXPECT_NO_THROW(l.requireMaskPrecise(2050.0 * 2050 * 4096, "square"));
  EXPECT_THROW(l.requireMaskPrecise(2050.0 * 2050 * 4096 * 2, "square"), invalid_argument);
  EXPECT_NO_THROW(l.requireFactorsPrecise(2050.0 * 4096, 0, "square"));
  EXPECT_THROW(l.requireFactorsPrecise(2050.0 * 4096 * 2, 0, "square"), UnknownSlotsRefusal);
  EXPECT_THROW(l.requireLeftUnknownsPrecise(2050.0 * 2050 * 4096 * 2, 0, "square"), UnknownSlotsRefusal);
  EXPECT_THROW(l.requireLeftUnknownsClearable(4100 * 64 + 1, true, "add"), UnknownSlotsRefusal);
  EXPECT_NO_THROW(l.requireLeftUnknownsClearable(4100 * 64 + 1, false, "add"));
  EXPECT_NO_THROW(l.requireBootstrappable(2050, 3));
  EXPECT_THROW(l.requireBootstrappable(2051, 3), invalid_argument);
  // A product or sum one slot past what its chain index holds spoils its tile; where unknown slots take part,
  // clearing them first may lift the refusal.
  EXPECT_NO_THROW(l.requireProductLands(1e6, 1e6, 1, 0, "square"));
  EXPECT_THROW(l.requireProductLands(1e6 + 1, 1e6, 1, 0, "square"), UnknownSlotsRefusal);
  EXPECT_THROW(l.requireProductLands(inf, 1e12, 3, 0, "square"), UnknownSlotsRefusal);
  EXPECT_NO_THROW(l.requireSummedProductLands(1e6, 16, 1e6, 1, 0, "multiplyAndSum"));
  EXPECT_THROW(l.requireSummedProductLands(2e6, 16, 1e6, 1, 0, "multiplyAndSum"), UnknownSlotsRefusal);
  EXPECT_NO_THROW(l.requireSumFits(2050, 64, 32, 2050, 0, true, false, "sumOverDim"));
  EXPECT_THROW(l.requireSumFits(4096, 64, 64, 2050, 0, true, false, "sumOverDim"), UnknownSlotsRefusal);
  try {
    l.requireSumFits(4096, 2, 2048, 2050, 0, false, false, "sumOverDim");
    ADD_FAILURE();
  } catch (const UnknownSlotsRefusal&) {
    ADD_FAILURE() << "used values alone: clearing the unknown slots cannot help";
  } catch (const invalid_argument& e) {
    EXPECT_NE(string(e.what()).find("CTileTensor::sumOverDim - the sum adds 2 slots into each one: their partial "
                                    "sums may reach 4096 (2 times 2048, what each may hold), past the 2050 that "
                                    "chain index 0 holds"),
              string::npos)
        << e.what();
  }
  // What clearing cannot zero precisely, the remedy says to clear earlier.
  EXPECT_EQ(l.clearingRemedy(10), "Clear them first (clear_unknowns, one chain index)");
  EXPECT_NE(l.clearingRemedy(1e9).find("Clearing could not zero them precisely either"), string::npos);
}

TEST(TTSlotLimitsTest, NoiseInSlotsSaidToBeZeroStaysWithinTheDeclaredRange)
{
  const TTSlotLimits l = limitsOf4096();
  const double atRange = l.declared / l.freshError;
  EXPECT_EQ(l.requireMaskedNoiseInRange(atRange, "add"), atRange);
  EXPECT_THROW(l.requireMaskedNoiseInRange(atRange * 1.01, "add"), invalid_argument);
  EXPECT_EQ(l.requireMaskedNoiseInRange(inf, "add"), inf);
  EXPECT_NO_THROW(l.requireZeroedSlotsWithin(atRange, l.declared, "sign"));
  EXPECT_THROW(l.requireZeroedSlotsWithin(atRange, 1, "sign"), invalid_argument);
  // Noise below 1 grows linearly through a polynomial; past 1, by its degree.
  EXPECT_DOUBLE_EQ(l.raisedNoise(10, 3, 4), 30);
  const double big = 2 / l.freshError;
  EXPECT_NEAR(l.raisedNoise(big, 1, 3), 8 / l.freshError, 1e-6 / l.freshError);
  EXPECT_EQ(l.raisedNoise(0, 3, 4), 0);
  EXPECT_EQ(l.raisedNoise(inf, 3, 4), inf);
}

} // namespace
