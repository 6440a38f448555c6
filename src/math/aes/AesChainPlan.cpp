/*
 * Keeps the encrypted AES state supplied with chain indexes when the gap between a bootstrap's
 * result and the bootstrapping minimum m is 5 to 13. The handlers are called in round order, after
 * SubBytes, MixColumns and AddRoundKey, and read the state's current index to choose between
 * lowering, cleaning and bootstrapping. For other gaps they leave the state untouched. The plan
 * keeps no progress of its own, so each decision rests on the gap and the index found.
 */
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesChainPlan.h"
#include "math/aes/AesUtils.h"
#include "math/aes/AesState.h"

namespace ulvarix {

namespace {

int stateOffset(int gap)
{
  switch (gap) {
  case 6:
  case 7:
  case 12:
  case 13:
    return 7;
  default:
    return 4;
  }
}

void lower(AesState& state, int levels) { state.setChainIndex(state.getChainIndex() - levels); }

} // namespace

int AesChainPlan::getBootstrapGap() const
{
  return he.getChainIndexAfterBootstrapping() - he.getMinChainIndexForBootstrapping();
}

bool AesChainPlan::shouldManuallyHandleCi() const
{
  const int g = getBootstrapGap();
  return g >= 5 && g <= 13;
}

bool AesChainPlan::isAboveMinBsCi(int chainIndex, int levels) const
{
  return chainIndex - he.getMinChainIndexForBootstrapping() >= levels;
}

// Gap 8 and the gaps outside 5 to 13 give the index a bootstrap reaches. With m = 3, gap 9 gives 7
// and gap 12 gives 13.
int AesChainPlan::getChainIndexAtAddRoundKey(int gap, int m)
{
  if (gap < 5 || gap > 13)
    return gap + m;
  if (gap == 8)
    return m + 8;
  if (gap == 12 || gap == 13)
    return m + 10;
  return m + 4;
}

int AesChainPlan::getCiToEncrypt() const
{
  const int m = he.getMinChainIndexForBootstrapping();
  const int g = getBootstrapGap();
  // Where the round keys are encrypted (an AesKey checks that its round keys stay there).
  const int keyCi = getChainIndexAtAddRoundKey(g, m);
  // d is the height of the round keys above m: 8 for gap 8, 10 for gaps 12 and 13, 4 for the other
  // manual gaps. The state thus starts level with the round keys.
  const int d = keyCi - m;
  if (!shouldManuallyHandleCi())
    return keyCi;
  if (g == 8) {
    always_assert(isAboveMinBsCi(keyCi, 7));
    return d > 7 ? m + 8 : m + 7;
  }
  always_assert(isAboveMinBsCi(keyCi, 4));
  if (d >= 10 && (g == 12 || g == 13))
    return m + 10;
  if (d < 7 || g == 5)
    return m + 4;
  return m + stateOffset(g);
}

void AesChainPlan::handleCiAfterSubBytes(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int m = he.getMinChainIndexForBootstrapping();
  const int g = getBootstrapGap();
  const int ci0 = state.getChainIndex();
  // A cleaning takes two levels, so at m + 2 it just fits before the bootstrap.
  if (g == 8 && ci0 - m == 2) {
    state.reduceNoise();
    state.bootstrap();
    state.setChainIndex(m + 7);
    return;
  }
  if (ci0 == m)
    state.bootstrap();
  // Computed after the possible bootstrap, so it holds for a state raised just now as well as one
  // already at that height.
  const bool fresh = state.getChainIndex() == m + g;
  // Gaps 5, 9, 10 and 11 clean on every call, the others only a fresh state. Lowering first evens
  // out the heights: from fresh, gaps 9, 10 and 11 all end at m + 7, as in 11 - 2 - 2 = 7.
  switch (g) {
  case 5:
  case 9:
    state.reduceNoise();
    break;
  case 6:
  case 12:
    if (fresh)
      state.reduceNoise();
    break;
  case 7:
  case 13:
    if (fresh) {
      lower(state, 1);
      state.reduceNoise();
    }
    break;
  case 8:
    if (fresh) {
      lower(state, 2);
      state.reduceNoise();
    }
    break;
  case 10:
    lower(state, 1);
    state.reduceNoise();
    break;
  case 11:
    lower(state, 2);
    state.reduceNoise();
    break;
  default:
    break;
  }
}

void AesChainPlan::handleCiAfterMixColumns(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int m = he.getMinChainIndexForBootstrapping();
  const int g = getBootstrapGap();
  const int ci0 = state.getChainIndex();
  if (g == 8 && ci0 - m == 2) {
    state.reduceNoise();
    state.bootstrap();
    return;
  }
  if (ci0 == m)
    state.bootstrap();
  const bool fresh = state.getChainIndex() == m + g;
  // For gaps 6, 7, 12 and 13 a fresh state comes down to the round keys' index: gap 13 goes from m
  // + 13 to m + 12, then cleaning leaves m + 10.
  switch (g) {
  case 5:
    lower(state, 1);
    break;
  case 6:
  case 8:
    if (fresh)
      state.reduceNoise();
    break;
  case 7:
    if (fresh) {
      lower(state, 1);
      state.reduceNoise();
    }
    break;
  case 12:
    if (fresh || ci0 - m == 3)
      state.reduceNoise();
    break;
  case 13:
    if (fresh) {
      lower(state, 1);
      state.reduceNoise();
    } else if (ci0 - m == 3) {
      state.reduceNoise();
    }
    break;
  default:
    break;
  }
}

void AesChainPlan::handleCiAfterAddRoundKey(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int m = he.getMinChainIndexForBootstrapping();
  const int g = getBootstrapGap();
  const int ci0 = state.getChainIndex();
  if (ci0 == m)
    state.bootstrap();
  const bool fresh = state.getChainIndex() == m + g;
  if (g == 7 && fresh)
    lower(state, 1);
  if ((g == 8 && (fresh || ci0 - m == 2)) || (g == 12 && fresh))
    state.reduceNoise();
  // For gap 8, the cleaning above takes a state at m + 2 down to m, so the minimum is checked a
  // second time.
  if (state.getChainIndex() == m)
    state.bootstrap();
}

void AesChainPlan::handleCiAtEnd(AesState& state) const
{
  if (shouldManuallyHandleCi())
    state.bootstrap();
}

void AesChainPlan::handleCiCtrMode(CTile& tile) const
{
  // Works on a single bit tile, and only at the minimum, where no level is left for a further
  // product.
  if (shouldManuallyHandleCi() && tile.getChainIndex() == he.getMinChainIndexForBootstrapping())
    AesUtils::bootstrapBit(tile);
}

} // namespace ulvarix
