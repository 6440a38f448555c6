#include "math/aes/AesConverter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesState.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumbersExtractor.h"
#include "math/aes/impl/AesTimerSection.h"

namespace ulvarix {

AesConverter::AesConverter(const HeContext& he, const AesKey& key, Verbosity verbosity, std::ostream& out)
    : he(he), key(key), plan(he), verbosity(verbosity), out(out)
{
  if (!he.getBootstrappable())
    throw std::runtime_error("AES converter requires bootstrappable HE context");
  key.validatePrepared();
  numRounds = key.getNumRoundKeys() - 1;
}

void AesConverter::setHTable(std::shared_ptr<const AesHTable> table) { hTable = std::move(table); }

AesConverter::Blocks AesConverter::getBatch(const Blocks& list, size_t batch, size_t batchSize)
{
  if (batch * batchSize >= list.size())
    throw std::invalid_argument("Cannot get batch number " + std::to_string(batch) + " with batch size " +
                                std::to_string(batchSize) + ", vector contains only " +
                                std::to_string(list.size()) + "elements");
  return Blocks(list.begin() + batch * batchSize, list.begin() + std::min(list.size(), (batch + 1) * batchSize));
}

size_t AesConverter::getNumBatches(size_t n) const
{
  return static_cast<size_t>(std::ceil(static_cast<double>(n) / he.slotCount()));
}

AesConverter::BitTiles AesConverter::encryptAesBatchEcb(const Blocks& blocks) const
{
  if (!plan.shouldManuallyHandleCi() && !he.getAutomaticBootstrapping())
    throw std::runtime_error(
        "AES converter requires HE context with automatic bootstrapping for the given HE context");
  AesTimerSection section("AesConverter::encryptAesBatchEcb");
  AesState state(he, true, verbosity, out);
  {
    AesTimerSection round("round 0");
    state.heEncrypt(blocks, plan.getCiToEncrypt());
    state.addRoundKey(*key.getRoundKeyForRound(0));
  }
  for (int r = 1; r < numRounds; ++r) {
    AesTimerSection round("round " + std::to_string(r));
    printStepTitle("round " + std::to_string(r));
    state.subBytes();
    plan.handleCiAfterSubBytes(state);
    state.shiftRows();
    state.mixColumns();
    plan.handleCiAfterMixColumns(state);
    // Under automatic bootstrapping nothing else cleans the bits, and a round multiplies their noise by some
    // 10 to 60 (the S-box sums, then three XORs deep in MixColumns: measured, a deviation of 5e-9 after a bootstrap
    // becomes 6e-8, the largest 2e-8 becomes 1.2e-6): within six rounds a bit would leave the range its bootstrap
    // covers. Cleaned once a round, where the noise peaks, it falls to 1.4e-10, below the bootstraps' own; the
    // margin of that cleaning, far below 2^-40 per bit, is worked out at AesElement::reduceNoise.
    if (!plan.shouldManuallyHandleCi())
      state.reduceNoise();
    state.addRoundKey(*key.getRoundKeyForRound(r));
    plan.handleCiAfterAddRoundKey(state);
  }
  AesTimerSection round("round " + std::to_string(numRounds));
  printStepTitle("round " + std::to_string(numRounds));
  state.subBytes();
  state.shiftRows();
  if (plan.shouldManuallyHandleCi())
    state.bootstrap();
  state.addRoundKey(*key.getRoundKeyForRound(numRounds));
  state.reduceNoise();
  return state.getFlattenedCTiles();
}

std::vector<std::shared_ptr<CTile>> AesConverter::decryptAesBatchEcb(const Blocks& blocks,
                                                                     const NumberConfig& config) const
{
  AesTimerSection section("AesConverter::decryptAesBatchEcb");
  NumbersExtractor::validateContext(he, config);
  if (!he.getAutomaticBootstrapping())
    throw std::runtime_error("AES decryption in ECB mode requires HE context with automatic bootstrapping");
  AesState state(he, false, verbosity, out);
  state.heEncrypt(blocks, -1);
  state.addRoundKey(*key.getRoundKeyForRound(numRounds));
  for (int r = numRounds - 1; r >= 1; --r) {
    printStepTitle("round " + std::to_string(r));
    state.shiftRows();
    state.subBytes();
    state.addRoundKey(*key.getRoundKeyForRound(r));
    // InvMixColumns chains six XORs and more, each doubling the noise, after the S-box's sums: at the fewest
    // fractional bits the layouts take (26/14) the bits left the range their bootstraps cover by the third round.
    // They are cleaned on the way in as well, with the levels the chain takes behind the cleaning where the
    // bootstrap gap allows, so that the chain starts from a cleaning's noise.
    state.reserveLevels(8);
    state.reduceNoise();
    state.mixColumns();
    state.reduceNoise();
  }
  printStepTitle("round 0");
  state.shiftRows();
  state.subBytes();
  state.addRoundKey(*key.getRoundKeyForRound(0));
  state.reduceNoise();
  BitTiles bits = state.getFlattenedCTiles();
  // Slots past the blocks hold the inverse cipher of a zero block; as numbers they may lie far beyond the context's
  // integer bits, and the chain's error on every other slot of their tile grows with them. Set to 0 first.
  if (blocks.size() < he.slotCount()) {
    std::vector<int> used(he.slotCount(), 0);
    std::fill(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(blocks.size()), 1);
    const int m = he.getMinChainIndexForBootstrapping();
    Encoder enc(he);
    for (auto& t : bits) {
      if (t->getChainIndex() == m)
        AesUtils::bootstrapBit(*t);
      PTile p(he);
      enc.encode(p, used, t->getChainIndex());
      t->multiplyPlain(p);
    }
  }
  return NumbersExtractor::extract(bits, config);
}

std::vector<std::vector<std::shared_ptr<CTile>>> AesConverter::decryptAesEcb(const Blocks& blocks,
                                                                             const NumberConfig& config) const
{
  AesTimerSection section("AesConverter::decryptAesEcb");
  AesUtils::validateAesBlocks(blocks);
  std::vector<std::vector<std::shared_ptr<CTile>>> res;
  const size_t slots = he.slotCount();
  for (size_t i = 0; i < getNumBatches(blocks.size()); ++i)
    res.push_back(decryptAesBatchEcb(getBatch(blocks, i, slots), config));
  return res;
}

AesConverter::BitTiles AesConverter::doDecryptAesBatchCtr(const Blocks& blocks, const Blocks& counters) const
{
  AesTimerSection section("AesConverter::doDecryptAesBatchCtr");
  BitTiles bits = encryptAesBatchEcb(counters);
  AesTimerSection xorSection("AesConverter::xorCiphertext");
  Encoder enc(he);
  const int m = he.getMinChainIndexForBootstrapping();
  const size_t slots = he.slotCount();
  // Slots past the counters hold the cipher of a zero block. Taken as numbers, they may lie far beyond the
  // context's integer bits, and the chain's error on every other slot of their tile grows with them: a batch that
  // is not full takes the XOR as b (1 - 2c) + c, a plain product as deep as the square, 0 past the counters.
  const bool full = counters.size() >= slots;
  std::vector<int> vals(slots, 0);
  std::vector<int> factors(slots, 0);
  for (size_t k = 0; k < counters.size(); ++k)
    factors.at(k) = 1;
  for (size_t b = 0; b < AesUtils::numBytesInAesBlock; ++b)
    for (size_t j = 0; j < AesUtils::numBitsInByte; ++j) {
      for (size_t k = 0; k < blocks.size(); ++k) {
        vals.at(k) = AesUtils::getBitAt(blocks[k].at(b), j, true);
        factors.at(k) = 1 - 2 * vals[k];
      }
      CTile& t = *bits[8 * b + j];
      PTile p(he);
      if (full) {
        enc.encode(p, vals, t.getChainIndex());
        t.subPlain(p);
      }
      // The difference lies in {-1, 0, 1}, the bit in {0, 1}: bootstrapped here within the bits' bound, in
      // automatic mode too.
      if (t.getChainIndex() == m)
        AesUtils::bootstrapBit(t);
      if (full) {
        t.square();
        continue;
      }
      PTile f(he);
      enc.encode(f, factors, t.getChainIndex());
      t.multiplyPlain(f);
      enc.encode(p, vals, t.getChainIndex());
      t.addPlain(p);
    }
  return bits;
}

std::vector<AesConverter::BitTiles> AesConverter::decryptAesCtrBits(const std::vector<uint8_t>& iv,
                                                                   const Blocks& blocks) const
{
  AesTimerSection section("AesConverter::decryptAesCtrBits");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(blocks);
  Blocks counters;
  AesUtils::generateCounters(counters, iv, static_cast<int>(blocks.size()), false);
  std::vector<BitTiles> res;
  const size_t slots = he.slotCount();
  for (size_t i = 0; i < getNumBatches(blocks.size()); ++i)
    res.push_back(doDecryptAesBatchCtr(getBatch(blocks, i, slots), getBatch(counters, i, slots)));
  return res;
}

std::vector<std::vector<std::shared_ptr<CTile>>> AesConverter::decryptAesCtr(const std::vector<uint8_t>& iv,
                                                                             const Blocks& blocks,
                                                                             const NumberConfig& config) const
{
  AesTimerSection section("AesConverter::decryptAesCtr");
  NumbersExtractor::validateContext(he, config);
  std::vector<std::vector<std::shared_ptr<CTile>>> res;
  for (const BitTiles& bits : decryptAesCtrBits(iv, blocks)) {
    AesTimerSection extractSection("NumbersExtractor::extract");
    res.push_back(NumbersExtractor::extract(bits, config));
  }
  return res;
}

void AesConverter::printStepTitle(const std::string& title) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (verbosity >= VERBOSITY_REGULAR)
    out << std::endl;
  out << "*** Starting AES " << title << " ***" << std::endl;
}

bool AesConverter::shouldParallelize() const { return he.getDefaultDevice().first != DEVICE_GPU; }

int AesConverter::getNumUsedTiles() const
{
  return key.getNumUsedTiles() + (hTable != nullptr ? hTable->getNumUsedTiles() : 0);
}

} // namespace ulvarix
