/*
 * Keeps the round keys of an AES key under encryption in one of two forms: a bitwise key per
 * round, or a single ciphertext with every round key bit in a slot of its own. heEncrypt expands
 * the plain key and fills one form, and uncompress turns the single ciphertext into separate round
 * keys. A cipher round asks getRoundKeyForRound, which returns the stored key or rebuilds one from
 * the single ciphertext. validateLegal keeps the two forms apart, and accessors that choose
 * between them run it first, so the fields must agree before those are called.
 */
#include "math/aes/AesKey.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesChainPlan.h"
#include "math/aes/AesUtils.h"
#include "math/aes/impl/AesTimerSection.h"

namespace ulvarix {

namespace {

const bool registered = Saveable::internalRegisterSaveable(
    "AesKey", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<AesKey>(he, VERBOSITY_NONE);
      res->loadAfterLoadingHeader(in, header);
      return std::static_pointer_cast<Saveable>(res);
    });

// Caps the count read from a stream before loadImpl compares it with the key size.
constexpr uint64_t MAX_ROUND_KEYS = 100000;

void wipe(std::vector<std::vector<uint8_t>>& blocks)
{
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away.
  for (auto& b : blocks)
    OPENSSL_cleanse(b.data(), b.size());
}

} // namespace

AesKey::AesKey(const HeContext& he, Verbosity verbosity) : he(he), verbosity(verbosity) {}

AesKey::~AesKey() = default;

int32_t AesKey::getContextId() const { return he.getContextId(); }

namespace {

// A round key is rebuilt from the compressed bits by repeating its 128 slots over the slot vector, doubling
// them at each rotation: the slot count must be 128 times a power of two.
bool isWindowDoubling(int slots)
{
  // With 2048 slots there are 16 windows and 16 & 15 is 0, so they pass; 384 slots make 3 windows,
  // and 3 & 2 is 2, so they fail. Below 128 slots there is no whole window.
  const int windows = slots / static_cast<int>(AesUtils::numBitsInAesRoundKey);
  return slots % static_cast<int>(AesUtils::numBitsInAesRoundKey) == 0 && windows > 0 && (windows & (windows - 1)) == 0;
}

} // namespace

int AesKey::getSlotsForCompressed(int keySizeBits)
{
  AesBitwiseKey::validateMasterKeySize(keySizeBits);
  const int bits = AesUtils::keySizeToNumRoundKeys.at(keySizeBits) * static_cast<int>(AesUtils::numBitsInAesRoundKey);
  int slots = static_cast<int>(AesUtils::numBitsInAesRoundKey);
  // AES-128 has 11 round keys, so 1408 bits, and AES-256 has 15, so 1920; doubling from 128 stops
  // at 2048 for both.
  while (slots < bits)
    slots *= 2;
  return slots;
}

bool AesKey::fitsCompressed(const HeContext& he, int keySizeBits)
{
  return he.slotCount() >= getSlotsForCompressed(keySizeBits) && isWindowDoubling(he.slotCount());
}

void AesKey::heEncrypt(const std::vector<uint8_t>& plainKey)
{
  const int bits = static_cast<int>(8 * plainKey.size());
  AesBitwiseKey::validateMasterKeySize(bits);
  heEncrypt(plainKey, fitsCompressed(he, bits));
}

void AesKey::heEncrypt(const std::vector<uint8_t>& plainKey, bool compress)
{
  const int32_t bits = static_cast<int32_t>(8 * plainKey.size());
  AesBitwiseKey::validateMasterKeySize(bits);
  if (compress && !fitsCompressed(he, bits))
    throw std::invalid_argument(
        "A compressed " + std::to_string(bits) + "-bit AES key holds the bits of its " +
        std::to_string(AesUtils::keySizeToNumRoundKeys.at(bits)) + " round keys in the slots of one ciphertext and "
        "needs a context of " + std::to_string(getSlotsForCompressed(bits)) + " slots or more; this context has " +
        std::to_string(he.slotCount()) + ": encrypt the key uncompressed or choose a context of more slots");
  // Built aside and taken over once complete: a failure leaves an earlier key as it was.
  AesKey fresh(he, verbosity);
  fresh.keySize = bits;
  fresh.initialized = true;
  fresh.compressed = compress;
  std::vector<std::vector<uint8_t>> plainRoundKeys = AesUtils::expandPlain(plainKey);
  try {
    if (compress) {
      fresh.encryptCompressed(plainRoundKeys);
    } else {
      // Separate round keys are encrypted at the very index validateLegal later checks them
      // against.
      const int ci = fresh.getChainIndexAtAddRoundKey();
      for (const auto& rk : plainRoundKeys) {
        auto k = std::make_shared<AesBitwiseKey>(he, verbosity);
        k->heEncrypt(rk, ci);
        fresh.roundKeys.push_back(k);
      }
    }
  } catch (...) {
    // Expanded round keys give away as much as the key itself, so they are wiped on failure as
    // well as on success.
    wipe(plainRoundKeys);
    throw;
  }
  wipe(plainRoundKeys);
  roundKeys = std::move(fresh.roundKeys);
  compressedBits = std::move(fresh.compressedBits);
  keySize = bits;
  initialized = true;
  compressed = compress;
}

// Least significant bit first, so 0x05 gives 1, 0, 1 and five zeros. Once encryptCompressed has
// joined the round keys, bit j of byte b of round key r sits in slot 128r + 8b + j; bit 3 of byte
// 2 of round key 1 is in slot 147.
std::vector<int> AesKey::extractBits(const std::vector<uint8_t>& bytes)
{
  std::vector<int> bits;
  bits.reserve(bytes.size() * 8);
  for (uint8_t b : bytes)
    for (int j = 0; j < 8; ++j)
      bits.push_back((b >> j) & 1);
  return bits;
}

void AesKey::encryptCompressed(const std::vector<std::vector<uint8_t>>& plainRoundKeys)
{
  std::vector<int> bits;
  for (const auto& rk : plainRoundKeys) {
    std::vector<int> b = extractBits(rk);
    bits.insert(bits.end(), b.begin(), b.end());
    OPENSSL_cleanse(b.data(), b.size() * sizeof(int));
  }
  try {
    encryptBits(bits);
  } catch (...) {
    OPENSSL_cleanse(bits.data(), bits.size() * sizeof(int));
    throw;
  }
  OPENSSL_cleanse(bits.data(), bits.size() * sizeof(int));
}

void AesKey::encryptBits(const std::vector<int>& bits)
{
  // Slots may be left over, 640 of 2048 for AES-128. What they hold does not matter to
  // getRoundKeyForRound, whose mask covers only one round key's own slots.
  always_assert_msg(bits.size() <= static_cast<size_t>(he.slotCount()),
                    "bits.size()= " + std::to_string(bits.size()) +
                        " while he.slotCount()= " + std::to_string(he.slotCount()));
  auto tile = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*tile, bits, -1);
  compressedBits = tile;
}

void AesKey::uncompress()
{
  if (!compressed)
    throw std::runtime_error("AesKey::uncompress - this AES key is not compressed");
  const int n = getNumRoundKeys();
  // All round keys are built before a field changes: each one is read from compressedBits, and a
  // failure on the way leaves the compressed form intact. The ciphertext must be dropped
  // afterwards, since validateLegal refuses a key that holds both forms.
  std::vector<std::shared_ptr<AesBitwiseKey>> keys;
  const int ci = getChainIndexAtAddRoundKey();
  for (int i = 0; i < n; ++i) {
    auto k = std::make_shared<AesBitwiseKey>(he, VERBOSITY_NONE);
    k->initFromCompressed(*compressedBits, AesUtils::numBitsInAesRoundKey, AesUtils::numBitsInAesRoundKey * i, ci);
    keys.push_back(k);
  }
  roundKeys = std::move(keys);
  compressedBits.reset();
  compressed = false;
  validateLegal();
}

std::shared_ptr<const AesBitwiseKey> AesKey::getRoundKeyForRound(int i) const
{
  validateLegal();
  if (i < 0 || i >= getNumRoundKeys())
    throw std::out_of_range("Round key " + std::to_string(i) + " of a key with " +
                            std::to_string(getNumRoundKeys()) + " round keys");
  // A stored key is shared with the caller, whereas a rebuilt one belongs to the caller alone.
  if (!compressed)
    return roundKeys.at(i);
  AesTimerSection section("AesKey::expandRoundKey");
  // Round key i's 128 slots, masked out and repeated over every window of 128 slots by doubling; a bit tile
  // is then one mask and seven rotations away (the per-bit extraction of uncompress takes one mask and a
  // rotation per doubling of the slot count).
  const int ci = getChainIndexAtAddRoundKey();
  const int slots = he.slotCount();
  const int n = static_cast<int>(AesUtils::numBitsInAesRoundKey);
  // The rebuild ends two levels below its start, so starting at ci + 2 lands exactly on ci, and a
  // higher start would only make the operations larger. With ci = 10, bits at 15 are lowered to 12
  // and end at 10; bits at 11 start there, end at 9 and take the bootstrap branch below.
  const int work = std::min(compressedBits->getChainIndex(), ci + 2);
  CTile pattern = *compressedBits;
  pattern.setChainIndex(work);
  std::vector<int> mask(slots, 0);
  // For i = 2 the ones fill slots 256 to 383. All other slots have to become 0, or the additions
  // below would mix other round keys into the windows.
  std::fill(mask.begin() + n * i, mask.begin() + n * (i + 1), 1);
  PTile p(he);
  Encoder(he).encode(p, mask, work);
  pattern.multiplyPlain(p);
  // At 2048 slots the steps are 128, 256, 512 and 1024, and the filled windows grow from 1 to 2,
  // 4, 8 and 16. Rotation is cyclic, so it does not matter which window was filled first, but with
  // a window count that is no power of two the copies would overlap and add bits twice.
  for (int step = n; step < slots; step *= 2) {
    CTile shifted = pattern;
    shifted.rotate(step);
    pattern.add(shifted);
  }
  auto key = std::make_shared<AesBitwiseKey>(he, VERBOSITY_NONE);
  key->initFromPattern(pattern, work - 2);
  if (work - 2 < ci) {
    // Too few chain indexes above the round keys': the bits are refreshed up to theirs.
    key->bootstrap();
    // Brings refreshed bits to the index of stored round keys, so a round meets both forms at the
    // same level.
    key->setChainIndex(ci);
  }
  key->validateRoundKey(ci);
  return key;
}

int AesKey::getNumRoundKeys() const
{
  // A key that was never filled has size -1, which is no AES key size.
  AesBitwiseKey::validateMasterKeySize(keySize);
  return AesUtils::keySizeToNumRoundKeys.at(keySize);
}

int AesKey::getChainIndexAtAddRoundKey() const
{
  // The plan gets the levels between a fresh bootstrap and the lowest index that still allows one:
  // indexes 12 and 3 give it 9 levels above 3. Only the context enters, so all keys on one context
  // share the answer.
  const int m = he.getMinChainIndexForBootstrapping();
  return AesChainPlan::getChainIndexAtAddRoundKey(he.getChainIndexAfterBootstrapping() - m, m);
}

void AesKey::setChainIndex(int chainIndex)
{
  // Lowering compressed bits below getChainIndexAtAddRoundKey() + 2 makes getRoundKeyForRound
  // bootstrap each key it rebuilds.
  validateLegal();
  if (compressed)
    compressedBits->setChainIndex(chainIndex);
  else
    for (auto& k : roundKeys)
      k->setChainIndex(chainIndex);
}

int AesKey::getChainIndex() const
{
  validateLegal();
  return compressed ? compressedBits->getChainIndex() : roundKeys.at(0)->getChainIndex();
}

void AesKey::validateLegal() const
{
  always_assert(initialized);
  always_assert(keySize != -1);
  // Other methods pick the form by this flag alone, so the form it denies has to be empty.
  if (compressed) {
    always_assert(roundKeys.empty());
    always_assert(compressedBits != nullptr);
    always_assert(!compressedBits->isEmpty());
    return;
  }
  always_assert(compressedBits == nullptr);
  AesBitwiseKey::validateMasterKeySize(keySize);
  always_assert(roundKeys.size() == static_cast<size_t>(getNumRoundKeys()));
  const int ci = getChainIndexAtAddRoundKey();
  for (const auto& key : roundKeys) {
    always_assert(key != nullptr);
    key->validateRoundKey(ci);
  }
}

void AesKey::validatePrepared() const { validateLegal(); }

int AesKey::getNumUsedTiles() const
{
  // Without a call to validateLegal, a key that was never filled simply counts 0 tiles. The first
  // round key's count stands for the others.
  int n = compressedBits != nullptr ? 1 : 0;
  if (!roundKeys.empty())
    n += static_cast<int>(roundKeys.size()) * roundKeys[0]->getNumUsedTiles();
  return n;
}

void AesKey::debugPrint(const std::string& title, Verbosity v, std::ostream& os) const
{
  // An empty key would fail the check, yet it can still be described below.
  if (initialized)
    validateLegal();
  if (v < VERBOSITY_REGULAR)
    return;
  os << "AES key " << title << ":" << std::endl;
  if (!initialized) {
    os << "Not initialized" << std::endl;
    return;
  }
  if (compressed) {
    // The compressed key is one tile of key bits: describing it must not decrypt it.
    os << "AES compressed bits, chain index: " << compressedBits->getChainIndex() << std::endl;
    return;
  }
  for (size_t i = 0; i < roundKeys.size(); ++i)
    roundKeys[i]->debugPrint("round key #" + std::to_string(i), v, os);
}

void AesKey::saveImpl(std::ostream& os) const
{
  // Refuses an uninitialised key, so the first flag is written as true. loadImpl depends on this
  // order of fields.
  validateLegal();
  BinIoUtils::writeBool(os, initialized);
  BinIoUtils::writeBool(os, compressed);
  BinIoUtils::writeInt32(os, keySize);
  BinIoUtils::writeSizeT(os, roundKeys.size());
  for (const auto& k : roundKeys)
    k->save(os);
  BinIoUtils::writeBool(os, compressedBits != nullptr);
  if (compressedBits != nullptr)
    compressedBits->save(os);
}

void AesKey::loadImpl(std::istream& in)
{
  // Read into locals, then checked in place: a refused key puts the old fields back, leaving this key as it was.
  bool newInitialized = BinIoUtils::readBool(in);
  bool newCompressed = BinIoUtils::readBool(in);
  int32_t newKeySize = BinIoUtils::readInt32(in);
  const uint64_t numRoundKeys = BinIoUtils::readSizeTChecked(in, MAX_ROUND_KEYS);
  AesBitwiseKey::validateMasterKeySize(newKeySize);
  // A compressed key stores no round keys, hence the 0. Whether the count suits the compressed
  // flag is settled by validateLegal after the swap.
  always_assert(numRoundKeys == static_cast<uint64_t>(AesUtils::keySizeToNumRoundKeys.at(newKeySize)) ||
                numRoundKeys == 0);
  // Round keys are built from the compressed bits by slot masks that this context must hold.
  if (newCompressed && !fitsCompressed(he, newKeySize))
    throw std::runtime_error("The saved AES key is compressed, which takes a context of " +
                             std::to_string(getSlotsForCompressed(newKeySize)) + " slots or more; this context has " +
                             std::to_string(he.slotCount()));
  std::vector<std::shared_ptr<AesBitwiseKey>> newRoundKeys;
  for (uint64_t i = 0; i < numRoundKeys; ++i) {
    auto k = std::make_shared<AesBitwiseKey>(he, verbosity);
    k->load(in);
    newRoundKeys.push_back(k);
  }
  std::shared_ptr<CTile> newBits;
  if (BinIoUtils::readBool(in)) {
    newBits = std::make_shared<CTile>(he);
    newBits->Saveable::load(in);
  }
  requireContentReadWhole(in);
  // Swapping undoes itself: the first call installs the loaded fields and parks the old ones in
  // the locals, and a second call brings them back.
  auto swapFields = [&] {
    std::swap(initialized, newInitialized);
    std::swap(compressed, newCompressed);
    std::swap(keySize, newKeySize);
    roundKeys.swap(newRoundKeys);
    compressedBits.swap(newBits);
  };
  swapFields();
  try {
    // A compressed key stays compressed: each round key is built when its round runs.
    validateLegal();
  } catch (...) {
    swapFields();
    throw;
  }
}

} // namespace ulvarix
