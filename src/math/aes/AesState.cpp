/*
 * Carries out the AES round steps on blocks encrypted bit by bit, in the encrypting or decrypting
 * direction chosen at construction. Byte moves only rearrange tile pointers, the S-box is
 * evaluated as a polynomial in the input bits, and XORs use up multiplication levels. addRoundKey,
 * subBytes and mixColumns therefore reserve their levels first, which may bootstrap the state. The
 * caller decides the order of the steps within a round.
 */
#include "math/aes/AesState.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesBitwiseKey.h"
#include "math/aes/AesUtils.h"
#include "math/aes/impl/AesTimerSection.h"

namespace ulvarix {

namespace {
constexpr int NUM_ROWS = 4;
}

AesState::AesState(const HeContext& he, bool forward, Verbosity verbosity, std::ostream& out)
    : AesElement(he, verbosity, out), forward(forward), zeroTile(he), oneTile(std::make_shared<CTile>(he))
{
  Encoder enc(he);
  enc.encodeEncrypt(zeroTile, 0, -1);
  enc.encodeEncrypt(*oneTile, 1, -1);
}

// A copy has a zeroTile of its own but shares oneTile, so oneTile must not be altered in place.
AesState::AesState(const AesState& src)
    : AesElement(src), sboxSize(src.sboxSize), forward(src.forward), zeroTile(src.zeroTile), oneTile(src.oneTile)
{
}

void AesState::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex)
{
  AesTimerSection section("AesState::heEncrypt");
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES state");
  if (blocks[0].size() != AesUtils::numBytesInAesBlock)
    throw std::runtime_error("AES state should have blocks of size " + std::to_string(AesUtils::numBytesInAesBlock) +
                             " bytes each. Received a block of size " + std::to_string(blocks[0].size()) +
                             " bytes");
  // The bit order is fixed because multByX takes bit 7 as the top bit, and subBytes reads bits 0
  // to 3 as the low half of the S-box input.
  AesElement::heEncrypt(blocks, chainIndex, true);
}

void AesState::shift(bool isRow, bool left, int index)
{
  always_assert(index >= 0 && index < static_cast<int>(AesUtils::numBytesInAesRow));
  // The four bytes are saved first, since the writes below overwrite bytes still to be read. Only
  // pointers move, so no level is spent. Shifting left turns b0 b1 b2 b3 into b1 b2 b3 b0.
  std::vector<std::vector<std::shared_ptr<CTile>>> old(NUM_ROWS);
  for (int k = 0; k < NUM_ROWS; ++k)
    old[k] = isRow ? getByte(index, k) : getByte(k, index);
  for (int k = 0; k < NUM_ROWS; ++k) {
    const int from = left ? (k + 1) % NUM_ROWS : (k + NUM_ROWS - 1) % NUM_ROWS;
    if (isRow)
      getByte(index, k) = old[from];
    else
      getByte(k, index) = old[from];
  }
}

void AesState::shiftRows()
{
  AesTimerSection section("AesState::shiftRows");
  validate(true);
  // Row r moves r places, left when encrypting and right when decrypting; row 0 stays.
  for (int r = 1; r < NUM_ROWS; ++r)
    for (int t = 0; t < r; ++t)
      shift(true, forward, r);
  debugPrintInternal("finished shiftRows");
}

void AesState::addRoundKey(const AesBitwiseKey& key)
{
  AesTimerSection section("AesState::addRoundKey");
  reserveLevels(1);
  const size_t numBits = AesUtils::numBitsInByte;
  // Job 19 handles bit 3 of byte 2. Each job changes a different state tile, so the jobs do not
  // depend on each other.
  AesUtils::forEachTileJob(he, AesUtils::numBytesInAesBlock * numBits, [&](size_t t) {
    AesUtils::bitwiseXor(tiles[t / numBits][t % numBits],
                         key.getBitByByte(static_cast<int>(t / numBits), static_cast<int>(t % numBits)));
  });
  debugPrintInternal("finished addRoundKey");
}

void AesState::xorAllBitsByOffsets(const AesState& other, const std::vector<int>& offsets)
{
  AesTimerSection section("AesState::xorAllBitsByOffsets");
  always_assert(offsets.size() == 2);
  // Each XOR takes a level. If this state lies lower, joining a and b first spends one on the
  // higher side: with this state at 5 and the other at 6, t ends at 5 and the result at 4, where
  // two XORs in a row would end at 3. At equal indexes both orders cost two levels, and the plain
  // one needs no extra copy.
  const bool combineFirst = getChainIndex() < other.getChainIndex();
  for (int c = 0; c < NUM_ROWS; ++c)
    for (int r = 0; r < NUM_ROWS; ++r)
      for (int j = 0; j < static_cast<int>(AesUtils::numBitsInByte); ++j) {
        const auto& a = other.getBitByRowCol((r + offsets[0]) % NUM_ROWS, c, j);
        const auto& b = other.getBitByRowCol((r + offsets[1]) % NUM_ROWS, c, j);
        auto& mine = getBitByRowCol(r, c, j);
        if (combineFirst) {
          CTile t(*a);
          AesUtils::bitwiseXor(t, *b);
          AesUtils::bitwiseXor(*mine, t);
        } else {
          AesUtils::bitwiseXor(mine, a);
          AesUtils::bitwiseXor(mine, b);
        }
      }
}

void AesState::multByX()
{
  AesTimerSection section("AesState::multByX");
  validate(true);
  // Multiplies by x in the AES field: the bits move up one place, and the old top bit, now in
  // place 0, is XORed into places 1, 3 and 4. For 0x80 the move gives 0x01 and the XORs make it
  // 0x1B.
  for (auto& byte : tiles) {
    auto top = byte[7];
    for (int k = 7; k > 0; --k)
      byte[k] = byte[k - 1];
    byte[0] = top;
  }
  for (auto& byte : tiles)
    for (int k : {1, 3, 4})
      AesUtils::bitwiseXor(byte[k], byte[0]);
  // Only three bits of each byte spent a level above. The next multByX validates for one common
  // index, and xorAllBitsByOffsets compares whole states by theirs.
  alignChainIndexes();
}

std::shared_ptr<CTile> AesState::getMultiply(const std::shared_ptr<CTile>& a, const std::shared_ptr<CTile>& b)
{
  // Works on a copy, because a is still needed by the state or by other products.
  auto res = std::make_shared<CTile>(*a);
  res->multiply(*b);
  return res;
}

std::vector<std::shared_ptr<CTile>> AesState::getLiterals(size_t byteIndex, bool low) const
{
  const auto& byte = tiles.at(byteIndex);
  const int base = low ? 0 : 4;
  const auto& x0 = byte.at(base);
  const auto& x1 = byte.at(base + 1);
  const auto& x2 = byte.at(base + 2);
  const auto& x3 = byte.at(base + 3);
  auto x01 = getMultiply(x0, x1);
  auto x02 = getMultiply(x0, x2);
  auto x03 = getMultiply(x0, x3);
  auto x12 = getMultiply(x1, x2);
  auto x13 = getMultiply(x1, x3);
  auto x23 = getMultiply(x2, x3);
  auto x012 = getMultiply(x01, x2);
  auto x013 = getMultiply(x01, x3);
  auto x023 = getMultiply(x02, x3);
  auto x123 = getMultiply(x12, x3);
  auto x0123 = getMultiply(x01, x23);
  // The place in the list is a bit mask of the factors: place 11, binary 1011, holds x0 x1 x3, and
  // place 0 the empty product. Building x0123 from two pairs keeps it two levels deep instead of
  // three. The single bits are the state's own tiles, not copies.
  return {oneTile, x0, x1, x01, x2, x02, x12, x012, x3, x03, x13, x013, x23, x023, x123, x0123};
}

int AesState::getLiteralCoeffInIndicator(size_t literal, size_t indicator, size_t numBits)
{
  // An indicator is the product of the bits it has set and of 1 - x for those it has clear.
  // Multiplied out, it contains only literals that include all its set bits, with a minus sign for
  // each extra one. Indicator 5 is x0 x2 (1 - x1)(1 - x3), so literal 5 gets 1, literal 7 gets -1,
  // literal 15 gets 1 and literal 1 gets 0.
  int extra = 0;
  for (size_t i = 0; i < numBits; ++i) {
    const bool inLit = (literal >> i) & 1;
    const bool inInd = (indicator >> i) & 1;
    if (inInd && !inLit)
      return 0;
    if (inLit && !inInd)
      ++extra;
  }
  return extra % 2 ? -1 : 1;
}

std::vector<std::vector<std::shared_ptr<CTile>>> AesState::calcFourBitIndicators(bool low) const
{
  AesTimerSection section("AesState::calcFourBitIndicators");
  std::vector<std::vector<std::shared_ptr<CTile>>> res(AesUtils::numBytesInAesBlock);
  AesUtils::forEachTileJob(he, AesUtils::numBytesInAesBlock, [&](size_t pos) {
    auto literals = getLiterals(pos, low);
    // The literals come at three chain indexes; lowered once here, the sums below need no aligning copies.
    int ci = literals[0]->getChainIndex();
    for (const auto& l : literals)
      ci = std::min(ci, l->getChainIndex());
    for (auto& l : literals)
      if (l->getChainIndex() != ci) {
        // Copied before lowering, since the list also points to the state's own bits and to the
        // shared oneTile.
        l = std::make_shared<CTile>(*l);
        l->setChainIndex(ci);
      }
    CTile zero(zeroTile);
    zero.setChainIndex(ci);
    res[pos].resize(16);
    // Afterwards res[pos][v] is 1 in the slots whose four bits equal v and 0 in the others, up to
    // noise.
    for (size_t v = 0; v < 16; ++v) {
      auto ind = std::make_shared<CTile>(zero);
      for (size_t m = 0; m < 16; ++m) {
        const int c = getLiteralCoeffInIndicator(m, v, 4);
        if (c == 1)
          ind->add(*literals[m]);
        else if (c == -1)
          ind->sub(*literals[m]);
      }
      res[pos][v] = ind;
    }
  });
  return res;
}

void AesState::subBytes()
{
  AesTimerSection section("AesState::subBytes");
  // The products of the literals take two levels and the products of the indicators a third.
  reserveLevels(3);
  // Both halves are finished before the loop below replaces the tiles they are computed from.
  const auto low = calcFourBitIndicators(true);
  const auto high = calcFourBitIndicators(false);
  const std::vector<uint8_t>& s = forward ? AesUtils::sbox : AesUtils::sboxInv;
  const int numBits = static_cast<int>(AesUtils::numBitsInByte);
  // The bytes are independent: side by side on the worker threads where the back end allows.
  AesUtils::forEachTileJob(he, AesUtils::numBytesInAesBlock, [&](size_t i) {
    // Output bit j sums the products high * low of the inputs whose S-box value has bit j set. The products
    // are summed before relinearising and rescaling, so each output bit pays one key switch and one rescale
    // rather than every one of the 256 products; each product is dropped once added.
    std::vector<std::shared_ptr<CTile>> sums(numBits);
    for (int k = 0; k < sboxSize; ++k) {
      // A zero entry sets no output bit; that is input 0x52 forward and 0x63 in the inverse.
      if (s[k] == 0)
        continue;
      // In a slot just one pair of indicators matches, so a plain sum of products stays 0 or 1 and
      // no XOR is needed. Input 0x53 makes high[5] times low[3] equal 1, and its forward value
      // 0xED adds that product to bits 0, 2, 3, 5, 6 and 7.
      CTile product(*high[i][getBits4to7(static_cast<uint8_t>(k))]);
      product.multiplyRaw(*low[i][getBits0to3(static_cast<uint8_t>(k))]);
      for (int j = 0; j < numBits; ++j) {
        if (!AesUtils::getBitAt(s[k], j, true))
          continue;
        if (sums[j] == nullptr)
          sums[j] = std::make_shared<CTile>(product);
        else
          sums[j]->addRaw(product);
      }
    }
    for (int j = 0; j < numBits; ++j) {
      always_assert(sums[j] != nullptr);
      sums[j]->relinearize();
      sums[j]->rescale();
      tiles[i][j] = sums[j];
    }
  });
  debugPrintInternal("finished subBytes");
}

void AesState::mixColumns()
{
  AesTimerSection section("AesState::mixColumns");
  // Chains of XORs, each a square: three deep forward, six in the inverse.
  reserveLevels(forward ? 3 : 6);
  // Keeps the old columns, which every row still needs while this state is being overwritten.
  AesState s(*this);
  for (int c = 0; c < NUM_ROWS; ++c)
    shift(false, true, c);
  // With a as the old column, row r holds a[r+1] after the shift. Adding a[r+2] and a[r+3], then
  // 2a[r] and 2a[r+1] from the doubled s, gives 2a[r] + 3a[r+1] + a[r+2] + a[r+3].
  xorAllBitsByOffsets(s, {2, 3});
  s.multByX();
  xorAllBitsByOffsets(s, {0, 1});
  // The inverse weights 14, 11, 13 and 9 exceed the forward 2, 3, 1 and 1 by 12, 8, 12 and 8. So
  // 4(a[r] + a[r+2]) is added first, one sum serving rows 0 and 2 and another rows 1 and 3, and
  // then 8 times the whole column's sum in every row.
  if (!forward) {
    s.multByX();
    for (int c = 0; c < NUM_ROWS; ++c)
      for (int j = 0; j < static_cast<int>(AesUtils::numBitsInByte); ++j) {
        CTile a(*s.getBitByRowCol(0, c, j));
        AesUtils::bitwiseXor(a, s.getBitByRowCol(2, c, j));
        CTile b(*s.getBitByRowCol(1, c, j));
        AesUtils::bitwiseXor(b, s.getBitByRowCol(3, c, j));
        AesUtils::bitwiseXor(getBitByRowCol(0, c, j), a);
        AesUtils::bitwiseXor(getBitByRowCol(2, c, j), a);
        AesUtils::bitwiseXor(getBitByRowCol(1, c, j), b);
        AesUtils::bitwiseXor(getBitByRowCol(3, c, j), b);
      }
    s.multByX();
    for (int c = 0; c < NUM_ROWS; ++c)
      for (int j = 0; j < static_cast<int>(AesUtils::numBitsInByte); ++j) {
        CTile d(*s.getBitByRowCol(0, c, j));
        AesUtils::bitwiseXor(d, s.getBitByRowCol(3, c, j));
        CTile e(*s.getBitByRowCol(1, c, j));
        AesUtils::bitwiseXor(e, s.getBitByRowCol(2, c, j));
        // Joining two pairs is two XORs deep, where a chain of four bits would be three and exceed
        // the six levels reserved.
        AesUtils::bitwiseXor(d, e);
        for (int r = 0; r < NUM_ROWS; ++r)
          AesUtils::bitwiseXor(getBitByRowCol(r, c, j), d);
      }
  }
  alignChainIndexes();
  debugPrintInternal("finished mixColumns");
}

void AesState::validate(bool validateSameChainIndex) const
{
  if (!packed)
    throw std::runtime_error("This AES element has not been packed yet");
  always_assert(tiles.size() == AesUtils::numBytesInAesBlock);
  AesElement::validate(validateSameChainIndex);
}

int AesState::getNumUsedTiles() const { return AesElement::getNumUsedTiles() + 1 + (oneTile != nullptr ? 1 : 0); }

std::streamoff AesState::save(std::ostream&) const { throw std::runtime_error("Saving AesState is not supported"); }

std::streamoff AesState::load(std::istream&) { throw std::runtime_error("Loading AesState is not supported"); }

} // namespace ulvarix
