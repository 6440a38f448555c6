/*
 * Holds a batch of equally long byte blocks as encrypted bits, one tile for each bit position,
 * with block k in slot k of every tile. An element starts unpacked and is filled once by heEncrypt
 * or replaced by load; most other methods call validate first and throw on an unpacked element.
 * Operations change the tiles in place, and many require them to share one chain index, which
 * alignChainIndexes restores after they drift apart. Bits are approximate numbers near 0 and 1, so
 * reduceNoise pulls them back at a cost of two levels, and bootstrap regains levels.
 */
#include "math/aes/AesElement.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <map>
#include <stdexcept>

#include <openssl/crypto.h>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/aes/AesUtils.h"
#include "math/aes/impl/AesTimerSection.h"

namespace ulvarix {

AesElement::AesElement(const HeContext& he, Verbosity verbosity, std::ostream& out)
    : he(he), verbosity(verbosity), out(out)
{
}

// lastPrintTime is not taken over, so the copy's first detailed print shows no elapsed time.
AesElement::AesElement(const AesElement& src)
    : he(src.he), packed(src.packed), numBlocks(src.numBlocks), lsbFirst(src.lsbFirst), verbosity(src.verbosity),
      out(src.out)
{
  deepCopyFromOther(src);
}

// The source keeps its packed flag but has no tiles left, so validate rejects it until it is
// assigned or loaded again.
AesElement::AesElement(AesElement&& src) noexcept
    : he(src.he), packed(src.packed), numBlocks(src.numBlocks), lsbFirst(src.lsbFirst), tiles(std::move(src.tiles)),
      verbosity(src.verbosity), out(src.out)
{
  src.tiles.clear();
}

// The context and the output stream stay those of the target, so both elements have to be built on
// the same context.
AesElement& AesElement::operator=(const AesElement& src)
{
  if (this == &src)
    return *this;
  packed = src.packed;
  numBlocks = src.numBlocks;
  lsbFirst = src.lsbFirst;
  verbosity = src.verbosity;
  deepCopyFromOther(src);
  return *this;
}

AesElement& AesElement::operator=(AesElement&& src) noexcept
{
  if (this == &src)
    return *this;
  packed = src.packed;
  numBlocks = src.numBlocks;
  lsbFirst = src.lsbFirst;
  verbosity = src.verbosity;
  tiles = std::move(src.tiles);
  src.tiles.clear();
  return *this;
}

AesElement::~AesElement() = default;

// Clones each tile instead of sharing its pointer, since later operations work in place and would
// otherwise change both elements. Null entries stay null.
void AesElement::deepCopyFromOther(const AesElement& other)
{
  if (&other == this)
    return;
  tiles.assign(other.tiles.size(), {});
  for (size_t i = 0; i < other.tiles.size(); ++i) {
    tiles[i].resize(other.tiles[i].size());
    for (size_t j = 0; j < other.tiles[i].size(); ++j)
      if (other.tiles[i][j] != nullptr)
        tiles[i][j] = std::make_shared<CTile>(*other.tiles[i][j]);
  }
}

void AesElement::validateData(const std::vector<std::vector<uint8_t>>& blocks) const
{
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES element");
  // Each block occupies one slot, so the slot count is the limit of a batch.
  if (blocks.size() > static_cast<size_t>(he.slotCount()))
    throw std::runtime_error("Number of AES blocks exceeds the maximal number (determined by the number of slots of "
                             "the HeContext). Number of given AES blocks= " +
                             std::to_string(blocks.size()) +
                             ". Maximal possible number of AES blocks= " + std::to_string(he.slotCount()));
  if (blocks[0].empty())
    throw std::runtime_error("An empty AES block was given");
  for (const auto& b : blocks)
    if (b.size() != blocks[0].size())
      throw std::runtime_error("All AES blocks should be of the same size. Received first block of size " +
                               std::to_string(blocks[0].size()) + " bytes and another block exists with size " +
                               std::to_string(b.size()) + " bytes");
}

// Tile (i, j) receives bit j of byte i from all blocks: byte 2 of block 3 lands in slot 3 of the
// eight tiles of byte 2. Slots past the last block hold 0. The lsb flag decides whether j counts
// from the low or the high end of the byte, and is remembered for decryptBlocks.
void AesElement::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex, bool lsb)
{
  if (packed)
    throw std::runtime_error("This AES element has already been packed");
  validateData(blocks);
  const size_t numBytes = blocks[0].size();
  const int slots = he.slotCount();
  Encoder enc(he);
  std::vector<std::vector<std::shared_ptr<CTile>>> newTiles(numBytes);
  std::vector<int> vals(slots, 0);
  for (size_t i = 0; i < numBytes; ++i) {
    newTiles[i].resize(AesUtils::numBitsInByte);
    for (unsigned long j = 0; j < AesUtils::numBitsInByte; ++j) {
      std::fill(vals.begin(), vals.end(), 0);
      for (size_t k = 0; k < blocks.size(); ++k)
        vals[k] = AesUtils::getBitAt(blocks[k][i], j, lsb);
      newTiles[i][j] = std::make_shared<CTile>(he);
      enc.encodeEncrypt(*newTiles[i][j], vals, chainIndex);
    }
  }
  // The bits may belong to a key.
  OPENSSL_cleanse(vals.data(), vals.size() * sizeof(int));
  // Members change only once every tile is encrypted, so an exception before this point leaves the
  // element unpacked. The packed flag must be set before debugPrint, which validates it.
  lsbFirst = lsb;
  numBlocks = static_cast<uint32_t>(blocks.size());
  tiles = std::move(newTiles);
  packed = true;
  debugPrint("encrypted under FHE", verbosity, out);
}

// Bytes run down the columns of the AES state: row 1, column 2 is byte 9.
std::vector<std::shared_ptr<CTile>>& AesElement::getByte(int row, int col) { return tiles.at(row + 4 * col); }

const std::vector<std::shared_ptr<CTile>>& AesElement::getByte(int row, int col) const
{
  return tiles.at(row + 4 * col);
}

std::shared_ptr<CTile>& AesElement::getBitByByte(int byte, int bit) { return tiles.at(byte).at(bit); }

const std::shared_ptr<CTile>& AesElement::getBitByByte(int byte, int bit) const { return tiles.at(byte).at(bit); }

std::shared_ptr<CTile>& AesElement::getBitByRowCol(int row, int col, int bit)
{
  return getBitByByte(row + 4 * col, bit);
}

const std::shared_ptr<CTile>& AesElement::getBitByRowCol(int row, int col, int bit) const
{
  return getBitByByte(row + 4 * col, bit);
}

// Bit j of byte i is entry 8i + j. The pointers are shared, so changing a returned tile changes
// this element. Mixed chain indexes are allowed here.
std::vector<std::shared_ptr<CTile>> AesElement::getFlattenedCTiles() const
{
  validate(false);
  std::vector<std::shared_ptr<CTile>> res;
  res.reserve(tiles.size() * AesUtils::numBitsInByte);
  for (const auto& byte : tiles)
    for (const auto& bit : byte)
      res.push_back(bit);
  return res;
}

std::shared_ptr<CTile> AesElement::getBitFlattened(int index) const { return getFlattenedCTiles().at(index); }

int AesElement::getChainIndex() const
{
  validate(true);
  return tiles[0][0]->getChainIndex();
}

void AesElement::setChainIndex(int chainIndex)
{
  validate(true);
  for (auto& byte : tiles)
    for (auto& bit : byte)
      bit->setChainIndex(chainIndex);
}

// Brings all tiles down to the lowest chain index, since going up would take a bootstrap: tiles at
// 7 and 5 all end at 5.
void AesElement::alignChainIndexes()
{
  int lo = tiles.at(0).at(0)->getChainIndex();
  int hi = lo;
  for (const auto& byte : tiles)
    for (const auto& bit : byte) {
      always_assert(bit != nullptr);
      lo = std::min(lo, bit->getChainIndex());
      hi = std::max(hi, bit->getChainIndex());
    }
  if (lo == hi)
    return;
  for (auto& byte : tiles)
    for (auto& bit : byte) {
      always_assert(bit != nullptr);
      bit->setChainIndex(lo);
    }
}

std::pair<DeviceType, int> AesElement::getCurrentDevice() const
{
  validate(false);
  return tiles[0][0]->getCurrentDevice();
}

bool AesElement::shouldParallelize() const { return getCurrentDevice().first != DEVICE_GPU; }

void AesElement::bootstrap()
{
  AesTimerSection section("AesElement::bootstrap");
  validate(true);
  std::vector<CTile*> bits;
  for (auto& byte : tiles)
    for (auto& bit : byte)
      bits.push_back(bit.get());
  AesUtils::bootstrapTiles(bits);
  debugPrint("finished bootstrap", verbosity, out);
}

// Acts only when the context bootstraps automatically; otherwise the caller has to keep enough
// levels itself. With the minimum at 3 and the tiles at 4, asking for 2 levels triggers a
// bootstrap.
void AesElement::reserveLevels(int levels)
{
  validate(true);
  if (he.getAutomaticBootstrapping() && getChainIndex() - he.getMinChainIndexForBootstrapping() < levels)
    bootstrap();
}

void AesElement::reduceNoise()
{
  AesTimerSection section("AesElement::reduceNoise");
  reserveLevels(2);
  std::vector<CTile*> bits;
  // Covers the 16 bytes of one AES block; at() throws if the element has fewer.
  for (size_t k = 0; k < AesUtils::numBytesInAesBlock * AesUtils::numBitsInByte; ++k)
    bits.push_back(tiles.at(k / AesUtils::numBitsInByte).at(k % AesUtils::numBitsInByte).get());
  cleanBits(he, bits);
  debugPrint("finished reduceNoise", verbosity, out);
}

// Replaces each bit b by b * b * (3 - 2b), which fixes 0 and 1 and shrinks small errors around
// them roughly to 3 times their square: 0.01 becomes 0.000298 and 0.99 becomes 0.999702. The
// square and the product take a level each. The tiles must be distinct, because each one is
// overwritten.
void AesElement::cleanBits(const HeContext& he, const std::vector<CTile*>& bits)
{
  // An encrypted 3 at each bit's chain index: 3 - 2b by two subtractions then takes no level.
  std::map<int, CTile> threes;
  // One 3 is encrypted per distinct chain index, before the jobs start; the jobs only read the map
  // and copy from it.
  for (const CTile* b : bits)
    if (threes.count(b->getChainIndex()) == 0) {
      CTile three(he);
      Encoder(he).encodeEncrypt(three, 3, b->getChainIndex());
      threes.emplace(b->getChainIndex(), std::move(three));
    }
  AesUtils::forEachTileJob(he, bits.size(), [&](size_t k) {
    CTile& b = *bits[k];
    CTile t(threes.at(b.getChainIndex()));
    // 3 - 2b has to be formed before b is squared, as it needs the original value.
    t.sub(b);
    t.sub(b);
    b.square();
    b.multiply(t);
  });
}

// Requires eight non-null, non-empty tiles per byte. The chain index check is optional, for
// callers that can work with tiles at different levels.
void AesElement::validate(bool validateSameChainIndex) const
{
  if (!packed)
    throw std::runtime_error("This AES element has not been packed yet");
  always_assert(!tiles.empty());
  always_assert(tiles.at(0).size() == AesUtils::numBitsInByte);
  const auto& first = tiles[0][0];
  always_assert(first != nullptr);
  const int chainIndex = first->getChainIndex();
  for (const auto& vec : tiles) {
    always_assert(vec.size() == AesUtils::numBitsInByte);
    for (const auto& ptr : vec) {
      always_assert(ptr != nullptr);
      always_assert(!ptr->isEmpty());
      always_assert(!validateSameChainIndex || ptr->getChainIndex() == chainIndex);
    }
  }
}

int AesElement::getNumUsedTiles() const
{
  validate(true);
  return static_cast<int>(tiles.size() * AesUtils::numBitsInByte);
}

void AesElement::debugPrintInternal(const std::string& title) const { debugPrint(title, verbosity, out); }

void AesElement::debugPrint(const std::string& title, Verbosity v, std::ostream& os) const
{
  // Runs even when nothing is printed, so a broken element throws at any verbosity.
  validate(true);
  if (v < VERBOSITY_REGULAR)
    return;
  if (v > VERBOSITY_REGULAR)
    os << std::endl;
  os << "AES " << title << ", chain index: " << tiles[0][0]->getChainIndex() << std::endl;
  if (v == VERBOSITY_REGULAR)
    return;
  const auto now = std::chrono::steady_clock::now();
  if (lastPrintTime.has_value()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *lastPrintTime).count();
    // Integer division drops the fraction: 1.9 seconds prints as 1.
    os << "Time since last print (s): " << ns / 1000000000LL << std::endl;
  }
  lastPrintTime = now;
  os << "Memory used (MB): " << MemoryUtils::getUsedRam() << std::endl;
  if (he.hasSecretKey()) {
    Encoder enc(he);
    double sum = 0;
    double maxNoise = 0;
    for (const auto& byte : tiles)
      for (const auto& bit : byte)
        for (const std::complex<double>& v : enc.decryptDecodeComplex(*bit)) {
          // A print: what it reads is never checked for a wrap.
          const double x = v.real();
          // Noise is the distance to the nearest integer, so 0.98 counts as 0.02. Unused slots
          // enter the average as well.
          const double noise = std::abs(x - std::round(x));
          sum += noise;
          maxNoise = std::max(maxNoise, noise);
        }
    os << "Average noise: " << sum / (tiles.size() * AesUtils::numBitsInByte * he.slotCount()) << std::endl;
    os << "Max noise: " << maxNoise << std::endl;
  }
  if (v == VERBOSITY_DETAILED)
    return;
  os << "AES blocks (hex):" << std::endl;
  debugPrintAesBlocks(os, false, false);
}

// Needs the secret key and at least 16 bytes of tiles. Only the first numBlocks slots are turned
// into blocks.
std::vector<std::vector<uint8_t>> AesElement::decryptBlocks() const
{
  Encoder enc(he);
  std::vector<std::vector<int>> bits(AesUtils::numBitsInAesBlock);
  for (size_t i = 0; i < AesUtils::numBytesInAesBlock; ++i)
    for (size_t j = 0; j < AesUtils::numBitsInByte; ++j)
      bits[i * 8 + j] = enc.decryptDecodeInt(*tiles.at(i).at(j));
  std::vector<std::vector<uint8_t>> blocks(numBlocks, std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0));
  for (uint32_t k = 0; k < numBlocks; ++k)
    for (size_t i = 0; i < AesUtils::numBytesInAesBlock; ++i) {
      int byte = 0;
      for (size_t j = 0; j < AesUtils::numBitsInByte; ++j)
        byte ^= bits[i * 8 + j][k] << (lsbFirst ? j : 7 - j);
      blocks[k][i] = static_cast<uint8_t>(byte);
    }
  return blocks;
}

void AesElement::debugPrintAesBlocks(std::ostream& os, bool matrix, bool binary) const
{
  const auto blocks = decryptBlocks();
  for (size_t k = 0; k < blocks.size(); ++k)
    AesUtils::printAesBlock(blocks[k], static_cast<int>(k), os, matrix, binary);
}

// Decrypts the whole batch even for one block; an index of numBlocks or more throws.
void AesElement::debugPrintAesBlock(unsigned index, std::ostream& os, bool matrix, bool binary) const
{
  const auto blocks = decryptBlocks();
  AesUtils::printAesBlock(blocks.at(index), static_cast<int>(index), os, matrix, binary);
}

// load reads the fields in exactly this order, so the two must change together. Returns the number
// of bytes written.
std::streamoff AesElement::save(std::ostream& os) const
{
  validate(true);
  const auto start = os.tellp();
  BinIoUtils::writeBool(os, packed);
  BinIoUtils::writeUint32(os, numBlocks);
  BinIoUtils::writeBool(os, lsbFirst);
  BinIoUtils::writeDimInt(os, static_cast<int32_t>(tiles.size()));
  BinIoUtils::writeDimInt(os, static_cast<int32_t>(AesUtils::numBitsInByte));
  for (const auto& byte : tiles)
    for (const auto& bit : byte)
      bit->save(os);
  return os.tellp() - start;
}

std::streamoff AesElement::load(std::istream& in)
{
  const auto start = in.tellg();
  const bool newPacked = BinIoUtils::readBool(in);
  const uint32_t newNumBlocks = BinIoUtils::readUint32(in);
  const bool newLsbFirst = BinIoUtils::readBool(in);
  const int32_t bytesSize = BinIoUtils::readDimInt(in);
  const int32_t bitsSize = BinIoUtils::readDimInt(in);
  // The sizes come from the stream, so they are bounded before anything is allocated from them.
  always_assert(bytesSize <= static_cast<int32_t>(AesUtils::maxNumBytesInElement));
  always_assert(bytesSize > 0);
  always_assert(bitsSize == static_cast<int32_t>(AesUtils::numBitsInByte));
  // decryptBlocks reads one slot per block, so a larger count would index past the decoded slots.
  if (newNumBlocks > static_cast<uint32_t>(he.slotCount()))
    throw std::runtime_error("Loaded AES element holds more blocks than the context has slots");
  std::vector<std::vector<std::shared_ptr<CTile>>> newTiles(bytesSize);
  for (auto& byte : newTiles) {
    byte.resize(bitsSize);
    for (auto& bit : byte) {
      bit = std::make_shared<CTile>(he);
      bit->Saveable::load(in);
    }
  }
  // Everything was read into locals first, so a failed read leaves the element as it was.
  packed = newPacked;
  numBlocks = newNumBlocks;
  lsbFirst = newLsbFirst;
  tiles = std::move(newTiles);
  // Checks the loaded packed flag and that all tiles share a chain index; if it throws, the old
  // contents are already gone.
  validate(true);
  return in.tellg() - start;
}

} // namespace ulvarix
