/*
 * Derives the GHASH key H from a plain AES key, encrypts its successive powers one slot vector at
 * a time and keeps the batches together with the size they were made for. The number of batches
 * follows from that size and the slot count, so validateLegal and loading both recompute it, and
 * the two fields must change together. An empty table is legal until heEncrypt or a load fills it,
 * but reading or setting the chain index needs a filled one.
 */
#include "math/aes/AesHTable.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

#include <openssl/crypto.h>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesBitwiseKey.h"
#include "math/aes/AesUtils.h"

namespace ulvarix {

namespace {

// Runs during static initialisation and ties the class name to a factory; the name must stay equal
// to what getClassNameImpl returns. The factory is handed a header already read, hence
// loadAfterLoadingHeader.
const bool registered = Saveable::internalRegisterSaveable(
    "AesHTable", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<AesHTable>(he, VERBOSITY_NONE);
      res->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(res);
    });

// One slot per power and one power more than the size, rounded up: with 512 slots, size 511 fits
// in one batch, while size 512 takes two, the second holding a single power.
size_t batchesFor(uint64_t sizeMaxAuthGroup, int slots)
{
  return static_cast<size_t>(std::ceil((static_cast<double>(sizeMaxAuthGroup) + 1) / slots));
}

} // namespace

AesHTable::AesHTable(const HeContext& he, Verbosity verbosity) : he(he), verbosity(verbosity) {}

AesHTable::~AesHTable() = default;

int32_t AesHTable::getContextId() const { return he.getContextId(); }

size_t AesHTable::getRequiredNumBatches() const { return batchesFor(sizeMaxAuthGroup, he.slotCount()); }

void AesHTable::heEncrypt(const std::vector<uint8_t>& plainKey, unsigned size)
{
  AesBitwiseKey::validateMasterKeySize(8 * plainKey.size());
  const uint32_t newSize = size == 0 ? static_cast<uint32_t>(he.slotCount()) : size;
  const AesBlock zero(AesUtils::numBytesInAesBlock, 0);
  // GCM defines H as the encryption of an all-zero block under the key.
  AesBlock h = AesUtils::encryptUnderPlainAes(plainKey, {zero}, AES_ECB, {}).first.at(0);
  std::vector<AesBlock> powers = AesUtils::generateHTable(h, newSize + 1);
  OPENSSL_cleanse(h.data(), h.size());
  const size_t slots = he.slotCount();
  std::vector<std::shared_ptr<AesBitwiseHTable>> batches(batchesFor(newSize, he.slotCount()));
  try {
    for (size_t i = 0; i < batches.size(); ++i) {
      // The last batch may be shorter, so its end is capped at the number of powers.
      std::vector<AesBlock> part(powers.begin() + i * slots,
                                 powers.begin() + std::min(powers.size(), (i + 1) * slots));
      batches[i] = std::make_shared<AesBitwiseHTable>(he, verbosity);
      batches[i]->heEncrypt(part, he.getTopChainIndex(), false);
      for (auto& p : part)
        OPENSSL_cleanse(p.data(), p.size());
    }
  } catch (...) {
    for (auto& p : powers)
      OPENSSL_cleanse(p.data(), p.size());
    throw;
  }
  for (auto& p : powers)
    OPENSSL_cleanse(p.data(), p.size());
  // Members change only after every batch is encrypted, so a failure leaves an earlier table as it
  // was.
  hTableBatches = std::move(batches);
  sizeMaxAuthGroup = newSize;
  initialized = true;
}

void AesHTable::validateInit() const { always_assert(initialized); }

void AesHTable::validateLegal() const
{
  if (!initialized) {
    always_assert(sizeMaxAuthGroup == 0 && hTableBatches.empty());
    return;
  }
  always_assert_msg(hTableBatches.size() == getRequiredNumBatches(),
                    "hTableBatches.size()= " + std::to_string(hTableBatches.size()) +
                        " while sizeMaxAuthGroup= " + std::to_string(sizeMaxAuthGroup) +
                        " and he.slotCount()= " + std::to_string(he.slotCount()));
  for (const auto& hTableBatch : hTableBatches) {
    always_assert(hTableBatch != nullptr);
    hTableBatch->validate(true);
  }
}

void AesHTable::setChainIndex(int chainIndex)
{
  validateInit();
  validateLegal();
  for (auto& b : hTableBatches)
    b->setChainIndex(chainIndex);
}

int AesHTable::getChainIndex() const
{
  // validateLegal lets an empty table pass, and there is then no first batch to ask.
  validateInit();
  validateLegal();
  // heEncrypt and setChainIndex give all batches one index, so the first answers for the rest.
  return hTableBatches.at(0)->getChainIndex();
}

int AesHTable::getNumUsedTiles() const
{
  validateLegal();
  if (!initialized)
    return 0;
  return hTableBatches.at(0)->getNumUsedTiles() * static_cast<int>(hTableBatches.size());
}

void AesHTable::debugPrint(const std::string& title, Verbosity v, std::ostream& os) const
{
  validateLegal();
  if (v < VERBOSITY_REGULAR)
    return;
  os << "AES H table " << title << ":" << std::endl;
  if (!initialized) {
    os << "Not initialized" << std::endl;
    return;
  }
  os << "Maximal number of AES blocks that can be authenticated: " << sizeMaxAuthGroup << std::endl;
  for (size_t i = 0; i < hTableBatches.size(); ++i)
    hTableBatches[i]->debugPrint("H table batch #" + std::to_string(i), v, os);
}

void AesHTable::saveImpl(std::ostream& os) const
{
  validateLegal();
  // loadImpl reads in this same order. The batch count is not written but recomputed from the
  // size, so the loading context has to arrive at the same count.
  BinIoUtils::writeBool(os, initialized);
  if (!initialized)
    return;
  BinIoUtils::writeInt32(os, static_cast<int32_t>(sizeMaxAuthGroup));
  for (const auto& b : hTableBatches)
    b->save(os);
}

void AesHTable::loadImpl(std::istream& in)
{
  const bool newInitialized = BinIoUtils::readBool(in);
  std::vector<std::shared_ptr<AesBitwiseHTable>> batches;
  uint32_t newSize = 0;
  if (newInitialized) {
    const int32_t stored = BinIoUtils::readInt32(in);
    if (stored < 0)
      throw std::runtime_error("Loaded H table size is negative: " + std::to_string(stored));
    newSize = static_cast<uint32_t>(stored);
    // Batches are created as they are read, so a corrupt size fails at the end of the data.
    const size_t numBatches = batchesFor(newSize, he.slotCount());
    for (size_t i = 0; i < numBatches; ++i) {
      auto b = std::make_shared<AesBitwiseHTable>(he, verbosity);
      b->load(in);
      batches.push_back(b);
    }
  }
  // The members stay untouched until the whole content has been read.
  requireContentReadWhole(in);
  initialized = newInitialized;
  sizeMaxAuthGroup = newSize;
  hTableBatches = std::move(batches);
  validateLegal();
}

} // namespace ulvarix
