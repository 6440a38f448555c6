#include "math/aes/AesBitwiseHTable.h"

#include <algorithm>
#include <iostream>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/impl/AesTimerSection.h"

namespace ulvarix {

AesBitwiseHTable::AesBitwiseHTable(const HeContext& he, Verbosity verbosity) : AesElement(he, verbosity, std::cout)
{
}

void AesBitwiseHTable::debugPrint(const std::string& title, Verbosity v, std::ostream& os) const
{
  AesElement::debugPrint(title, std::min(v, VERBOSITY_DETAILED), os);
}

// The GHASH bits meet only products by plain bits and XORs between their cleanings. An XOR (a - b)^2 squares its
// operands' noise where the result is 0 and doubles it where the result is 1; a 1 comes from a 0, whose noise an
// earlier XOR squared, and a 1, so each XOR level doubles the noise a bit carries. Every bootstrap here is
// followed by a cleaning, so that the chains start from a cleaning's noise, not a bootstrap's five times larger,
// and a bit is cleaned again before it passes getMaxXorLevels() XOR levels. Measured on the real back end
// (tools/AesNoiseMargin, XOR chains on 128 tiles of 512 random bits, 512 slots, the fewest fractional bits the
// layouts take, 26/14, twice): a cleaning leaves a deviation of 9.0e-6 (largest 9.3e-5), which doubles per level to
// 2.9e-3 (largest 3.3e-2) after 8 levels. 7.5 deviations (2^-40) reach 0.022 there, six times below the 0.137
// under which a cleaning contracts a bit (AesElement::reduceNoise); a ninth level would leave three times, a tenth
// 1.4. The noise a cleaning leaves halves with each fractional bit (8.7e-6 at 26 bits, 1.4e-10 at 42, after the
// AES rounds' cleanings), and the layouts take 1.2 bits more per doubling of the slots for the chain's growing
// error: each fractional bit beyond the fewest the layouts take leaves room for one more level.
int AesBitwiseHTable::getMaxXorLevels() const
{
  const int beyond = he.getHeConfigRequirement().fractionalPartPrecision -
                     NumberConfig::getFewestFractionalBits(static_cast<int>(he.slotCount()));
  return maxXorLevelsAtFewestBits + std::max(0, beyond);
}

void AesBitwiseHTable::refresh(int levelsAfter)
{
  validate(true);
  if (getChainIndex() < he.getMinChainIndexForBootstrapping() + 2 + levelsAfter)
    AesElement::bootstrap();
  AesElement::reduceNoise();
  xorLevels = 0;
}

void AesBitwiseHTable::prepareXorLevel(int operandLevels)
{
  const int most = getMaxXorLevels();
  always_assert(operandLevels < most);
  if (std::max(xorLevels, operandLevels) + 1 > most ||
      getChainIndex() <= he.getMinChainIndexForBootstrapping())
    refresh(1);
}

void AesBitwiseHTable::xorLevelDone(int operandLevels) { xorLevels = std::max(xorLevels, operandLevels) + 1; }

void AesBitwiseHTable::gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks)
{
  AesTimerSection section("AesBitwiseHTable::gfMultInplace");
  validate(true);
  const int m = he.getMinChainIndexForBootstrapping();
  const int numBits = static_cast<int>(AesUtils::numBitsInAesBlock);
  AesElement v(*this);
  // XOR levels of each bit of V since its last cleaning (V's bits are cleaned one by one).
  std::vector<int> vLevels(numBits, xorLevels);
  Encoder enc(he);
  std::vector<int> sel(he.slotCount(), 0);
  // A bit of V is kept three levels up, so that its product and the XOR below leave this element at the minimum
  // at least; a refreshed bit lands two below where a bootstrap brings it.
  const int keep = std::min(m + 3, he.getChainIndexAfterBootstrapping() - 2);
  always_assert(keep > m + 1);
  // V's bits are cleaned before their own XORs pass half of what this element may, so that the products leave
  // this element XOR levels to spend.
  const int vMax = getMaxXorLevels() / 2;
  for (int i = 0; i < numBits; ++i) {
    // Each step XORs into three of V's bits only, so its bits keep their own chain indexes and are refreshed
    // one by one as they come near the bootstrapping minimum: most last the 128 steps without a bootstrap,
    // where V as a whole would be refreshed with this element every few steps.
    std::vector<CTile*> low;
    std::vector<CTile*> clean;
    for (int k = 0; k < numBits; ++k) {
      CTile* bit = v.getBitByByte(k / 8, k % 8).get();
      const bool due = vLevels[k] >= vMax;
      if (bit->getChainIndex() < keep || (due && bit->getChainIndex() < keep + 2))
        low.push_back(bit);
      if (bit->getChainIndex() < keep || due) {
        clean.push_back(bit);
        vLevels[k] = 0;
      }
    }
    AesUtils::bootstrapTiles(low);
    AesElement::cleanBits(he, clean);
    int top = m;
    for (const auto& bit : v.getFlattenedCTiles())
      top = std::max(top, bit->getChainIndex());
    const int operandLevels = *std::max_element(vLevels.begin(), vLevels.end());
    if (i > 0)
      prepareXorLevel(operandLevels);
    for (size_t s = 0; s < blocks.size(); ++s)
      sel.at(s) = AesUtils::getBitAt(blocks[s], i, false);
    PTile p(he);
    enc.encode(p, sel, top);
    for (int j = 0; j < numBits; ++j) {
      CTile t(*v.getBitByByte(j / 8, j % 8));
      t.multiplyPlain(p);
      auto& mine = getBitByByte(j / 8, j % 8);
      if (i == 0)
        *mine = t;
      else
        AesUtils::bitwiseXor(*mine, t);
    }
    if (i == 0)
      xorLevels = operandLevels;
    else
      xorLevelDone(operandLevels);
    alignChainIndexes();
    // V >>= 1 in GCM order, folding the dropped bit back in through R = 0xE1 00 ... 00.
    std::shared_ptr<CTile> last = v.getBitByByte(15, 7);
    const int lastLevels = vLevels[numBits - 1];
    for (int f = numBits - 1; f >= 1; --f) {
      v.getBitByByte(f / 8, f % 8) = v.getBitByByte((f - 1) / 8, (f - 1) % 8);
      vLevels[f] = vLevels[f - 1];
    }
    v.getBitByByte(0, 0) = last;
    vLevels[0] = lastLevels;
    for (int f : {1, 2, 7}) {
      AesUtils::bitwiseXor(v.getBitByByte(f / 8, f % 8), *last);
      vLevels[f] = std::max(vLevels[f], lastLevels) + 1;
    }
  }
}

void AesBitwiseHTable::rotateAndXorInplace()
{
  AesTimerSection section("AesBitwiseHTable::rotateAndXorInplace");
  validate(true);
  for (int a = 1; a < he.slotCount(); a *= 2) {
    // The operand is this element rotated: its XOR levels are this element's own.
    prepareXorLevel(0);
    for (const auto& bit : getFlattenedCTiles()) {
      CTile rotated(*bit);
      rotated.rotate(a);
      AesUtils::bitwiseXor(*bit, rotated);
    }
    xorLevelDone(0);
  }
  numBlocks = he.slotCount();
}

void AesBitwiseHTable::xorInplace(const AesBitwiseHTable& other)
{
  AesTimerSection section("AesBitwiseHTable::xorInplace(const AesBitwiseHTable&)");
  validate(true);
  other.validate(true);
  prepareXorLevel(other.xorLevels);
  for (size_t i = 0; i < tiles.size(); ++i)
    for (size_t j = 0; j < AesUtils::numBitsInByte; ++j)
      AesUtils::bitwiseXor(tiles[i][j], other.tiles.at(i).at(j));
  xorLevelDone(other.xorLevels);
}

void AesBitwiseHTable::xorInplace(const std::vector<std::shared_ptr<CTile>>& stateBits)
{
  AesTimerSection section("AesBitwiseHTable::xorInplace(const vector<shared_ptr<CTile>>&)");
  validate(true);
  // The state's bits were cleaned by the cipher's last round and may have been bootstrapped since.
  prepareXorLevel(bootstrappedLevels);
  for (size_t i = 0; i < AesUtils::numBitsInAesBlock; ++i)
    AesUtils::bitwiseXor(tiles.at(i / 8).at(i % 8), stateBits.at(i ^ 7));
  xorLevelDone(bootstrappedLevels);
}

void AesBitwiseHTable::xnorInplace(const std::vector<uint8_t>& tag)
{
  AesTimerSection section("AesBitwiseHTable::xnorInplace");
  validate(true);
  // 1 - (b - t)^2 treats the noise as an XOR does.
  prepareXorLevel(0);
  for (size_t i = 0; i < AesUtils::numBitsInAesBlock; ++i) {
    CTile& b = *tiles.at(i / 8).at(i % 8);
    b.addScalar(AesUtils::getBitAt(tag, i, false) ? -1 : 0);
    b.square();
    b.negate();
    b.addScalar(1);
  }
  xorLevelDone(0);
}

} // namespace ulvarix
