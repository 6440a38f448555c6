#include "math/aes/AesBitwiseHTable.h"

#include <algorithm>
#include <iostream>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/aes/AesUtils.h"
#include "math/aes/impl/AesTimerSection.h"

namespace ulvarix {

AesBitwiseHTable::AesBitwiseHTable(const HeContext& he, Verbosity verbosity) : AesElement(he, verbosity, std::cout)
{
}

void AesBitwiseHTable::debugPrint(const std::string& title, Verbosity v, std::ostream& os) const
{
  AesElement::debugPrint(title, std::min(v, VERBOSITY_DETAILED), os);
}

// The GHASH bits meet only products by plain bits and XORs between their refreshes: an XOR adds its operands'
// noises and doubles them where the result is 1, and squares them where it is 0. Measured on the real back end
// (tools/AesNoiseMargin, 512 slots, 42/18 bits, gap 14), the bits leave the product by a table batch with a
// deviation of 4e-8 (largest 3.4e-7) and the fold over the slots with 9e-9 (largest 5e-8): 7.5 deviations lie
// some 2^18 times below the 0.137 under which a cleaning contracts a bit (AesElement::reduceNoise), so each
// cleaning here ends on the wrong side with a probability far below 2^-40 per bit.
void AesBitwiseHTable::cleanAndRefresh()
{
  reduceNoise();
  bootstrap();
}

bool AesBitwiseHTable::isTwoAboveMin() const
{
  return getChainIndex() == he.getMinChainIndexForBootstrapping() + 2;
}

void AesBitwiseHTable::gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks)
{
  AesTimerSection section("AesBitwiseHTable::gfMultInplace");
  validate(true);
  const int m = he.getMinChainIndexForBootstrapping();
  AesElement v(*this);
  Encoder enc(he);
  std::vector<int> sel(he.slotCount(), 0);
  for (unsigned long i = 0; i < AesUtils::numBitsInAesBlock; ++i) {
    // Each step XORs into three of V's bits only, so its bits keep their own chain indexes and are refreshed
    // one by one as they come near the bootstrapping minimum: most last the 128 steps without a bootstrap,
    // where V as a whole would be refreshed with this element every few steps. A bit is kept four levels up, so
    // that its product and the XOR below leave this element the two levels its cleaning takes (or as far up as
    // a bootstrap brings it).
    const int keep = std::min(m + 4, he.getChainIndexAfterBootstrapping());
    std::vector<CTile*> low;
    int top = m;
    for (const auto& bit : v.getFlattenedCTiles()) {
      if (bit->getChainIndex() < keep)
        low.push_back(bit.get());
      top = std::max(top, bit->getChainIndex());
    }
    AesUtils::bootstrapTiles(low);
    if (!low.empty())
      top = std::max(top, he.getChainIndexAfterBootstrapping());
    for (size_t s = 0; s < blocks.size(); ++s)
      sel.at(s) = AesUtils::getBitAt(blocks[s], i, false);
    PTile p(he);
    enc.encode(p, sel, top);
    for (unsigned long j = 0; j < AesUtils::numBitsInAesBlock; ++j) {
      CTile t(*v.getBitByByte(j / 8, j % 8));
      t.multiplyPlain(p);
      auto& mine = getBitByByte(j / 8, j % 8);
      if (i == 0)
        *mine = t;
      else
        AesUtils::bitwiseXor(*mine, t);
    }
    alignChainIndexes();
    // V >>= 1 in GCM order, folding the dropped bit back in through R = 0xE1 00 ... 00.
    std::shared_ptr<CTile> last = v.getBitByByte(15, 7);
    for (int f = 127; f >= 1; --f)
      v.getBitByByte(f / 8, f % 8) = v.getBitByByte((f - 1) / 8, (f - 1) % 8);
    v.getBitByByte(0, 0) = last;
    for (int f : {1, 2, 7})
      AesUtils::bitwiseXor(v.getBitByByte(f / 8, f % 8), *last);
    if (getChainIndex() <= m + 2)
      cleanAndRefresh();
  }
}

void AesBitwiseHTable::rotateAndXorInplace()
{
  AesTimerSection section("AesBitwiseHTable::rotateAndXorInplace");
  validate(true);
  for (int a = 1; a < he.slotCount(); a *= 2) {
    if (isTwoAboveMin())
      cleanAndRefresh();
    for (const auto& bit : getFlattenedCTiles()) {
      CTile rotated(*bit);
      rotated.rotate(a);
      AesUtils::bitwiseXor(*bit, rotated);
    }
  }
  numBlocks = he.slotCount();
}

void AesBitwiseHTable::xorInplace(const AesBitwiseHTable& other)
{
  AesTimerSection section("AesBitwiseHTable::xorInplace(const AesBitwiseHTable&)");
  validate(true);
  other.validate(true);
  if (getChainIndex() == he.getMinChainIndexForBootstrapping())
    bootstrap();
  for (size_t i = 0; i < tiles.size(); ++i)
    for (size_t j = 0; j < AesUtils::numBitsInByte; ++j)
      AesUtils::bitwiseXor(tiles[i][j], other.tiles.at(i).at(j));
}

void AesBitwiseHTable::xorInplace(const std::vector<std::shared_ptr<CTile>>& stateBits)
{
  AesTimerSection section("AesBitwiseHTable::xorInplace(const vector<shared_ptr<CTile>>&)");
  validate(true);
  if (isTwoAboveMin())
    cleanAndRefresh();
  for (size_t i = 0; i < AesUtils::numBitsInAesBlock; ++i)
    AesUtils::bitwiseXor(tiles.at(i / 8).at(i % 8), stateBits.at(i ^ 7));
}

void AesBitwiseHTable::xnorInplace(const std::vector<uint8_t>& tag)
{
  AesTimerSection section("AesBitwiseHTable::xnorInplace");
  validate(true);
  if (isTwoAboveMin())
    cleanAndRefresh();
  for (size_t i = 0; i < AesUtils::numBitsInAesBlock; ++i) {
    CTile& b = *tiles.at(i / 8).at(i % 8);
    b.addScalar(AesUtils::getBitAt(tag, i, false) ? -1 : 0);
    b.square();
    b.negate();
    b.addScalar(1);
  }
}

} // namespace ulvarix
