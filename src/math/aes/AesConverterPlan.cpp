// Chain-index plan of the forward cipher: where the state is encrypted, lowered, cleaned and
// bootstrapped when the context's bootstrap gap is too short for automatic bootstrapping.
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesBitwiseKey.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesState.h"

namespace ulvarix {

namespace {

// Levels above the bootstrapping minimum m at which getCiToEncrypt places the state once the key
// has at least 7 to spare; gap 8, and gaps 12 and 13 with a key at m + 10 or higher, are settled
// before this is asked. Gap 9 gives m + 4.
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

int AesConverter::getBootstrapGap() const
{
  return he.getChainIndexAfterBootstrapping() - he.getMinChainIndexForBootstrapping();
}

bool AesConverter::shouldManuallyHandleCi() const
{
  const int g = getBootstrapGap();
  return g >= 5 && g <= 13;
}

// A chain index exactly levels above the minimum already counts as enough.
bool AesConverter::isAboveMinBsCi(int chainIndex, int levels) const
{
  return chainIndex - he.getMinChainIndexForBootstrapping() >= levels;
}

int AesConverter::getChainIndexAtAddRoundKey(int gap, int m)
{
  if (gap < 5 || gap > 13)
    return gap + m;
  if (gap == 8)
    return m + 8;
  if (gap == 12 || gap == 13)
    return m + 10;
  return m + 4;
}

// Under the manual plan the result is never above round key 0's chain index, because an offset is
// chosen only when the key has that many levels. With gap 12, a key at m + 12 gives m + 10, one at
// m + 8 gives m + 7 and one at m + 5 gives m + 4.
int AesConverter::getCiToEncrypt() const
{
  const int keyCi = key.getRoundKey(0).getChainIndex();
  const int m = he.getMinChainIndexForBootstrapping();
  const int g = getBootstrapGap();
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

void AesConverter::handleCiAfterSubBytes(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int m = he.getMinChainIndexForBootstrapping();
  const int g = getBootstrapGap();
  const int ci0 = state.getChainIndex();
  // The cleaning spends the two levels left and reaches m; the bootstrap then restores m + 8,
  // which is trimmed to m + 7.
  if (g == 8 && ci0 - m == 2) {
    state.reduceNoise();
    state.bootstrap();
    state.setChainIndex(m + 7);
    return;
  }
  if (ci0 == m)
    state.bootstrap();
  // Computed after the bootstrap above, so a state refreshed here counts as fresh too. Gap 7 then
  // goes from m + 7 to m + 6 by lowering and to m + 4 by cleaning; gap 13 ends at m + 10 in the
  // same way.
  const bool fresh = state.getChainIndex() == m + g;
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

void AesConverter::handleCiAfterMixColumns(AesState& state) const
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
    // ci0 is the level on entry, before any bootstrap: a state that came in with three levels left
    // is cleaned down to m + 1.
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

void AesConverter::handleCiAfterAddRoundKey(AesState& state) const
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
  // The cleaning can itself end at m, as with gap 8 and two levels left, so the minimum is tested
  // again after it.
  if (state.getChainIndex() == m)
    state.bootstrap();
}

// Refreshes the state whatever level it has left, while the round handlers bootstrap only at m or,
// with gap 8, from m + 2.
void AesConverter::handleCiAtEnd(AesState& state) const
{
  if (shouldManuallyHandleCi())
    state.bootstrap();
}

void AesConverter::handleCiCtrMode(CTile& tile) const
{
  if (shouldManuallyHandleCi() && tile.getChainIndex() == he.getMinChainIndexForBootstrapping())
    tile.bootstrap();
}

} // namespace ulvarix
